// Base-address resolution: the candidate rule, the order environment ->
// bundle -> default, and the shape of the deployment configuration.

#include <gtest/gtest.h>

#include <mutex>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureClientDeploymentConfiguration.h"
#include "CaptureClientCore/model/CaptureClientEndpoints.h"

namespace {

using namespace CaptureClientCore;
using CaptureFoundation::Url;

struct CandidateCase {
    const char* name;
    const char* text;
    bool accepted;
};

class CaptureClientEndpointsCandidateTests : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CaptureClientEndpointsCandidateTests, AppliesTheCandidateRule) {
    const CandidateCase& c = GetParam();
    EXPECT_EQ(CaptureClientEndpoints::candidate(c.text).has_value(), c.accepted) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureClientEndpointsCandidateTests,
    ::testing::Values(CandidateCase{"Https", "https://api.example.com", true},
                      CandidateCase{"HttpsWithPathPortQuery", "https://api.example.com:8443/base?x=1", true},
                      CandidateCase{"HttpLocalhost", "http://localhost:8080", true},
                      CandidateCase{"HttpIPv4Loopback", "http://127.0.0.1:9000/api", true},
                      CandidateCase{"HttpIPv6Loopback", "http://[::1]:9000", true},
                      CandidateCase{"HttpOtherHost", "http://api.example.com", false},
                      CandidateCase{"HttpLoopbackInCapitals", "http://LOCALHOST:8080", false},
                      CandidateCase{"HttpOtherLoopbackAddress", "http://127.0.0.2", false},
                      CandidateCase{"SchemeInCapitals", "HTTPS://api.example.com", false},
                      CandidateCase{"OtherScheme", "wss://api.example.com", false},
                      CandidateCase{"NoHost", "https://", false},
                      CandidateCase{"NoScheme", "api.example.com", false},
                      CandidateCase{"Empty", "", false},
                      CandidateCase{"User", "https://user@api.example.com", false},
                      CandidateCase{"EmptyUser", "https://@api.example.com", false},
                      CandidateCase{"Password", "https://user:secret@api.example.com", false},
                      CandidateCase{"Fragment", "https://api.example.com/#top", false},
                      CandidateCase{"EmptyFragment", "https://api.example.com/#", false},
                      CandidateCase{"SurroundingSpace", " https://api.example.com", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureClientEndpointsTests, EmptyDictionariesGiveTheDefaults) {
    const CaptureClientEndpoints endpoints = CaptureClientEndpoints::resolve({}, {});
    EXPECT_EQ(endpoints.webAppURL, CaptureClientEndpoints::productionWebAppURL());
    EXPECT_EQ(endpoints.apiBaseURL, CaptureClientEndpoints::productionAPIBaseURL());
    EXPECT_EQ(endpoints.gatewayBaseURL, CaptureClientEndpoints::productionGatewayBaseURL());
}

TEST(CaptureClientEndpointsTests, EnvironmentWinsThenBundleThenDefault) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::map<std::string, std::string> bundle;
        std::string expectedAPI;
    };
    const std::vector<Case> cases{
        {{{"KELBRIN_CAPTURE_API_URL", "https://env.example.com"}},
         {{"KelbrinAPIBaseURL", "https://bundle.example.com"}},
         "https://env.example.com"},
        {{{"KELBRIN_CAPTURE_API_URL", "https://user@env.example.com"}},
         {{"KelbrinAPIBaseURL", "https://bundle.example.com"}},
         "https://bundle.example.com"},
        {{{"KELBRIN_CAPTURE_API_URL", "https://env.example.com/#"}},
         {{"KelbrinAPIBaseURL", "https://bundle.example.com/v2?tenant=a"}},
         "https://bundle.example.com/v2?tenant=a"},
        {{{"KELBRIN_CAPTURE_API_URL", "ftp://env.example.com"}},
         {{"KelbrinAPIBaseURL", "HTTPS://bundle.example.com"}},
         CaptureClientEndpoints::productionAPIBaseURL().toString()},
        // A bundle key under the environment variable's name is not read.
        {{}, {{"KELBRIN_CAPTURE_API_URL", "https://bundle.example.com"}},
         CaptureClientEndpoints::productionAPIBaseURL().toString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureClientEndpoints::resolve(c.environment, c.bundle).apiBaseURL.toString(), c.expectedAPI);
    }
}

TEST(CaptureClientEndpointsTests, FieldsResolveIndependently) {
    const CaptureClientEndpoints endpoints = CaptureClientEndpoints::resolve(
        {{"KELBRIN_CAPTURE_GATEWAY_URL", "http://127.0.0.1:7000/gw"}},
        {{"KelbrinWebAppURL", "https://app.test.example"}});
    EXPECT_EQ(endpoints.gatewayBaseURL.toString(), "http://127.0.0.1:7000/gw");
    EXPECT_EQ(endpoints.webAppURL.toString(), "https://app.test.example");
    EXPECT_EQ(endpoints.apiBaseURL, CaptureClientEndpoints::productionAPIBaseURL());
}

class RecordingReporter final : public CaptureDiagnosticsReporting {
public:
    void reportFailure(const std::string&, const std::string&, std::exception_ptr) override {}
    void reportEvent(const std::string& stage, const std::string& detail, bool) override {
        std::lock_guard guard(mutex);
        events.push_back(stage + " " + detail);
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// An environment override that is used is logged with its source and host;
// its path and query (which could carry a secret) and bundle values are not.
TEST(CaptureClientEndpointsTests, UsedEnvironmentOverridesAreLoggedWithTheirSource) {
    auto reporter = std::make_shared<RecordingReporter>();
    CaptureDiagnostics::install(reporter);
    CaptureClientEndpoints::resolve({{"KELBRIN_CAPTURE_API_URL", "https://env.example.com/p?token=s3cret"},
                                     {"KELBRIN_CAPTURE_WEB_APP_URL", "ftp://ignored.example.com"}},
                                    {{"KelbrinCaptureGatewayURL", "https://bundle.example.com"}});
    CaptureDiagnostics::flush();
    CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>{});
    std::lock_guard guard(reporter->mutex);
    ASSERT_EQ(reporter->events.size(), 1u);
    EXPECT_EQ(reporter->events[0],
              "client_endpoints field=api source=environment variable=KELBRIN_CAPTURE_API_URL host=env.example.com");
}

// Deployment values are placeholders: only their shape is checked.
TEST(CaptureClientEndpointsTests, DeploymentConfigurationHasTheAgreedShape) {
    for (const Url& url : {CaptureClientEndpoints::productionWebAppURL(), CaptureClientEndpoints::productionAPIBaseURL(),
                           CaptureClientEndpoints::productionGatewayBaseURL()}) {
        EXPECT_EQ(url.scheme, "https");
        EXPECT_FALSE(url.host.empty());
        EXPECT_FALSE(url.query || url.fragment);
    }
    const auto isTag = [](std::string_view tag) {
        for (char c : tag) {
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
        }
        const size_t v = tag.rfind("-v");
        return v != std::string_view::npos && v + 2 < tag.size() &&
               tag.substr(v + 2).find_first_not_of("0123456789") == std::string_view::npos;
    };
    EXPECT_TRUE(isTag(deployment::kHandoffChallengeDomainTag));
    EXPECT_TRUE(isTag(deployment::kPendingHandoffDomainTag));
    EXPECT_TRUE(isTag(deployment::kCredentialRecoveryDomainTag));
    EXPECT_TRUE(isTag(deployment::kRegistrationDomainTag));
    EXPECT_TRUE(isTag(deployment::kObserverBindingMarker));
    for (std::string_view host : {deployment::kGoogleMeetWebHost, deployment::kZoomWebHost, deployment::kTeamsWebHost,
                                  deployment::kTeamsCloudHost, deployment::kTeamsConsumerHost}) {
        EXPECT_EQ(host.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ/:"), std::string_view::npos) << host;
    }
}

}  // namespace
