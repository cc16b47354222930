// The client layer's refusals that need no peer: schemes, plain traffic off
// loopback, unsafe request fields, unusable trust roots.

#include <gtest/gtest.h>

#include <string>

#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "foundation/async/CaptureTestRuntime.h"

namespace {

using namespace CaptureClientCore;
using boost::asio::awaitable;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::Url;

// Shared starting point for the client tests: system roots are off and every other setting keeps
// its default. It returns by value, so a test that needs more, such as an extra root, changes its
// own copy.
CaptureHTTPClientConfiguration plainConfiguration() {
    CaptureHTTPClientConfiguration configuration;
    configuration.tls.trustSystemRoots = false;
    return configuration;
}

// The code the exchange failed with, or nothing when it did not fail with a URL error.
std::optional<CaptureURLError::Code> loadFailure(CaptureTestRuntime& runtime, const CaptureHTTPClient& client,
                                                 CaptureHTTPRequest request) {
    // Only CaptureURLError is turned into a value. Another exception type passes through and fails
    // the test, and a load that succeeds yields nothing, which compares unequal to every code a
    // caller expects.
    try {
        runtime.blockOn([&client, request]() -> awaitable<CaptureHTTPResponse> { co_return co_await client.load(request); });
    } catch (const CaptureURLError& error) {
        return error.errorCode();
    }
    return std::nullopt;
}

// One row of the refusal table. A null headerName means the request carries no extra field, and
// headerValue is then not read. The pointers refer to string literals, so they stay valid however
// late the parameterised test runs.
struct RefusalCase {
    const char* name;
    const char* url;
    const char* method;
    const char* headerName;
    const char* headerValue;
    CaptureURLError::Code expected;
};

class CaptureHTTPClientRefusalTests : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CaptureHTTPClientRefusalTests, RefusesBeforeConnecting) {
    const RefusalCase& c = GetParam();
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, plainConfiguration());
    CaptureHTTPRequest request;
    request.method = c.method;
    // Each URL in the table has to parse, because the result is dereferenced directly. The refusal
    // under test must come from the client, not from the parser.
    request.url = *Url::parse(c.url);
    // The field is appended straight to the list instead of through setHeader, so the malformed
    // name or value reaches load as written. The null check matters because a std::string cannot
    // be built from a null pointer.
    if (c.headerName) request.headers.emplace_back(c.headerName, c.headerValue);
    EXPECT_EQ(loadFailure(runtime, client, request), c.expected);
}

// The bad-field rows aim at loopback port 9 on purpose. Plain traffic is allowed there, so the
// scheme rule cannot explain the failure, and a request that slipped past the field check would
// give cannotConnectToHost instead of badURL. Row names become test names, so they must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureHTTPClientRefusalTests,
    ::testing::Values(
        RefusalCase{"PlainHTTPToPublicHost", "http://gateway.example.com/v1", "GET", nullptr, nullptr,
                    CaptureURLError::Code::appTransportSecurityRequiresSecureConnection},
        RefusalCase{"PlainHTTPToPrivateAddress", "http://10.1.2.3:8080/", "GET", nullptr, nullptr,
                    CaptureURLError::Code::appTransportSecurityRequiresSecureConnection},
        RefusalCase{"PlainHTTPToLookalikeHost", "http://localhost.example.com/", "GET", nullptr, nullptr,
                    CaptureURLError::Code::appTransportSecurityRequiresSecureConnection},
        RefusalCase{"WebSocketSchemeForLoad", "ws://127.0.0.1:9/", "GET", nullptr, nullptr,
                    CaptureURLError::Code::unsupportedURL},
        RefusalCase{"HeaderValueWithLineBreak", "http://127.0.0.1:9/", "GET", "X-Note", "a\r\nInjected: yes",
                    CaptureURLError::Code::badURL},
        RefusalCase{"HeaderNameWithColon", "http://127.0.0.1:9/", "GET", "X:Bad", "v", CaptureURLError::Code::badURL},
        RefusalCase{"MethodWithSpace", "http://127.0.0.1:9/", "GE T", nullptr, nullptr,
                    CaptureURLError::Code::badURL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureHTTPClientTests, LoopbackPlainTrafficIsAllowedAndFailsOnlyForWantOfAListener) {
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, plainConfiguration());
    CaptureHTTPRequest request;
    // Port 9 (discard) has no listener in the test environment.
    request.url = *Url::parse("http://127.0.0.1:9/");
    // A connection error, not a transport security one, shows that the request got past the policy
    // and as far as connecting.
    EXPECT_EQ(loadFailure(runtime, client, request), CaptureURLError::Code::cannotConnectToHost);
}

TEST(CaptureHTTPClientTests, UnparsableRootCertificateIsRefusedAtConstruction) {
    CaptureTestRuntime runtime;
    CaptureHTTPClientConfiguration configuration = plainConfiguration();
    // The PEM markers are well formed and only the body is broken, so the refusal has to come from
    // decoding the certificate itself.
    configuration.tls.additionalTrustedRootsPEM = {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"};
    try {
        CaptureHTTPClient client(runtime, configuration);
        FAIL() << "a broken root was accepted";
    } catch (const CaptureURLError& error) {
        EXPECT_EQ(error.errorCode(), CaptureURLError::Code::secureConnectionFailed);
    }
}

TEST(CaptureHTTPClientTests, WebSocketRefusalSurfacesOnFirstReceive) {
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, plainConfiguration());
    CaptureHTTPRequest request;
    request.url = *Url::parse("https://gateway.example.com/v1/capture/stream");
    // The scheme is swapped after parsing, so host and path stay those of a valid URL and only the
    // plain scheme is left to object to.
    request.url.scheme = "http";  // plain, to a public host
    auto socket = client.makeWebSocketTask(request);
    // Creating and resuming the task stay outside the try block: an exception from either would
    // fail the test, since the refusal may only appear at receive.
    socket->resume();
    try {
        runtime.blockOn([socket]() -> awaitable<CaptureWebSocketMessage> { co_return co_await socket->receive(); });
        FAIL() << "the stream opened";
    } catch (const CaptureURLError& error) {
        EXPECT_EQ(error.errorCode(), CaptureURLError::Code::appTransportSecurityRequiresSecureConnection);
    }
}

TEST(CaptureHTTPClientTests, ErrorsCarryThePlatformDomainAndCodeWithoutRequestData) {
    CaptureURLError error(CaptureURLError::Code::timedOut);
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
    // -1001 is the value Apple's URL loading system gives a timeout, so code and domain together
    // must match what callers on that platform know.
    EXPECT_EQ(error.code(), -1001);
    EXPECT_EQ(std::string(error.what()), "timedOut");
}

TEST(CaptureHTTPClientTests, SetHeaderReplacesFieldsOfAnyLetterCase) {
    CaptureHTTPRequest request;
    request.headers = {{"authorization", "Bearer old"}, {"Accept", "*/*"}, {"AUTHORIZATION", "Bearer older"}};
    request.setHeader("Authorization", "Bearer new");
    // Both old spellings are gone and the new field stands after Accept. The comparison is
    // ordered, so it also fixes that the replacement goes to the end of the list.
    EXPECT_EQ(request.headers,
              (CaptureHTTPHeaderFields{{"Accept", "*/*"}, {"Authorization", "Bearer new"}}));
    EXPECT_EQ(request.header("AUTHORIZATION"), "Bearer new");
    // An absent field reads as nullopt, which keeps it distinct from a field with an empty value.
    EXPECT_EQ(request.header("Missing"), std::nullopt);
}

}  // namespace
