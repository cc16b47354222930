// The request contract: endpoint joins and refusals, golden body bytes of
// every builder, headers, and the refusals made before anything is built.

#include <gtest/gtest.h>

#include <functional>

#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "CaptureClientCore/webapi/CaptureHandoffHTTPContract.h"

namespace {

using namespace CaptureClientCore;
namespace Contract = CaptureClientCore::CaptureHandoffHTTPContract;
using CaptureFoundation::Url;

// The parse result is dereferenced unchecked, so pass only text that is known to parse. That holds
// for refused bases too: they must be well-formed URLs that the contract itself turns down.
Url url(std::string_view text) { return *Url::parse(text); }

// One base and path pair. A null expected value sends the row down the throwing branch of the
// loop; otherwise it is the full text of the joined URL.
struct JoinCase {
    const char* base;
    const char* path;
    const char* expected;  // nullptr: refused
};

// The accepted rows fix how slashes are handled: those at either end of the base path and of the
// added path are dropped, and a single one goes between. So "//base//" with "//capture/x//" gives
// "/base/capture/x", and a path without a leading slash joins the same way. An empty path and "/"
// both end as the bare root "/".
TEST(CaptureHandoffHTTPContractTests, EndpointJoinsAndRefusals) {
    // The refused rows cover schemes other than https, even for a loopback address, and a base
    // with a query or fragment. A bare "?" or "#" with nothing after it counts as one, so testing
    // for non-empty text would not be enough.
    const std::vector<JoinCase> cases{
        {"https://api.example.com", "/capture/handoff/exchange", "https://api.example.com/capture/handoff/exchange"},
        {"HTTPS://api.example.com", "/capture/x", "https://api.example.com/capture/x"},
        {"https://api.example.com/base", "/capture/handoff/exchange",
         "https://api.example.com/base/capture/handoff/exchange"},
        {"https://api.example.com//base//", "//capture/x//", "https://api.example.com/base/capture/x"},
        {"https://api.example.com/base/", "capture/x", "https://api.example.com/base/capture/x"},
        {"https://api.example.com", "", "https://api.example.com/"},
        {"https://api.example.com:8443/", "/", "https://api.example.com:8443/"},
        {"http://127.0.0.1:8080", "/capture/x", nullptr},
        {"http://api.example.com", "/capture/x", nullptr},
        {"wss://api.example.com", "/capture/x", nullptr},
        {"https://api.example.com/?", "/capture/x", nullptr},
        {"https://api.example.com/?a=b", "/capture/x", nullptr},
        {"https://api.example.com/#", "/capture/x", nullptr},
    };
    for (const JoinCase& c : cases) {
        if (c.expected) {
            EXPECT_EQ(Contract::endpoint(url(c.base), c.path).toString(), c.expected) << c.base << " + " << c.path;
        } else {
            // This expectation checks only the exception's type, so the call is repeated below to
            // catch the error and compare its value. If nothing is thrown, this line has already
            // recorded the failure.
            EXPECT_THROW(Contract::endpoint(url(c.base), c.path), CaptureHandoffError) << c.base;
            try {
                Contract::endpoint(url(c.base), c.path);
            } catch (const CaptureHandoffError& error) {
                EXPECT_EQ(error, CaptureHandoffError::transportFailure());
            }
        }
    }
}

// One builder call and what it must produce. The path is what follows the base's own path, and an
// authorization of nullopt means the header must be absent, not merely empty.
struct BuilderCase {
    const char* name;
    std::function<CaptureHandoffHTTPRequest(const Url&)> build;
    const char* path;
    const char* body;
    std::optional<std::string> authorization;
};

// Bodies are compared byte for byte, so key order and escaping are part of the contract. Keys come
// out in alphabetical order whatever the argument order, and a slash is written as "\/": the
// signature "ab/c+==" becomes "ab\/c+==", with plus and equals signs left alone.
TEST(CaptureHandoffHTTPContractTests, BuildersWriteGoldenBodies) {
    // The "pending" row's lambda captures this by reference, so it has to be declared before the
    // table and outlive it. The values land in the body as installId, protocolVersion, requestedAt
    // and requestNonce.
    const CapturePendingHandoffRequest pendingRequest{"i-1", 1, 1'700'000'000'000, "n-1"};
    // The three registration rows show how optional arguments pick the body. Install id and public
    // key together make the setup form, a challenge id makes the lookup form, and an install id
    // without its key is left out when a challenge id is present.
    const std::vector<BuilderCase> cases{
        {"challenge", [](const Url& b) { return Contract::challenge(b, "h-1", "i-1", 1); }, "/capture/handoff/challenge",
         R"({"handoffId":"h-1","installId":"i-1","protocolVersion":1})", std::nullopt},
        {"exchange", [](const Url& b) { return Contract::exchange(b, "h-1", "i-1", 1, "ab/c+=="); },
         "/capture/handoff/exchange",
         R"({"handoffId":"h-1","installId":"i-1","protocolVersion":1,"signature":"ab\/c+=="})", std::nullopt},
        {"pending", [&](const Url& b) { return Contract::pending(b, pendingRequest, "sig"); },
         "/capture/handoff/pending",
         R"({"installId":"i-1","protocolVersion":1,"requestNonce":"n-1","requestedAt":1700000000000,"signature":"sig"})",
         std::nullopt},
        {"registrationSetup",
         [](const Url& b) { return Contract::registrationChallenge(b, "i-1", "BPk=", std::nullopt, 1); },
         "/capture/registration/challenge", R"({"installId":"i-1","protocolVersion":1,"publicKey":"BPk="})",
         std::nullopt},
        {"registrationLookup",
         [](const Url& b) { return Contract::registrationChallenge(b, std::nullopt, std::nullopt, "c-1", 1); },
         "/capture/registration/challenge", R"({"challengeId":"c-1","protocolVersion":1})", std::nullopt},
        {"registrationLoneInstallIdDropped",
         [](const Url& b) { return Contract::registrationChallenge(b, "i-1", std::nullopt, "c-1", 1); },
         "/capture/registration/challenge", R"({"challengeId":"c-1","protocolVersion":1})", std::nullopt},
        {"registrationComplete", [](const Url& b) { return Contract::registrationComplete(b, "c-1", 1, "sig"); },
         "/capture/registration/complete", R"({"challengeId":"c-1","protocolVersion":1,"signature":"sig"})",
         std::nullopt},
        {"rotate", [](const Url& b) { return Contract::rotate(b, "i-1", 1, "tok"); }, "/capture/credential/rotate",
         R"({"installId":"i-1","protocolVersion":1})", "Bearer tok"},
        {"recoveryChallenge", [](const Url& b) { return Contract::recoveryChallenge(b, "s-1", "i-1", 1); },
         "/capture/credential/recovery/challenge", R"({"installId":"i-1","protocolVersion":1,"sessionId":"s-1"})",
         std::nullopt},
        {"recover", [](const Url& b) { return Contract::recover(b, "c-1", "s-1", "i-1", 1, "sig"); },
         "/capture/credential/recover",
         R"({"challengeId":"c-1","installId":"i-1","protocolVersion":1,"sessionId":"s-1","signature":"sig"})",
         std::nullopt},
        {"revoke", [](const Url& b) { return Contract::revoke(b, "i-1", 1, "tok"); }, "/capture/credential/revoke",
         R"({"installId":"i-1","protocolVersion":1})", "Bearer tok"},
    };
    // The base carries a path of its own, so a builder that replaced the path instead of joining
    // to it would lose "/v1" and fail the URL check.
    const Url base = url("https://api.example.com/v1");
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CaptureHandoffHTTPRequest request = c.build(base);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.url.toString(), std::string("https://api.example.com/v1") + c.path);
        EXPECT_EQ(request.body, c.body);
        // The whole header map is compared, so an unexpected header fails as surely as a missing
        // one. Of these rows only rotate and revoke carry a bearer token.
        std::map<std::string, std::string> headers{{"Accept", "application/json"}, {"Content-Type", "application/json"}};
        if (c.authorization) headers["Authorization"] = *c.authorization;
        EXPECT_EQ(request.headers, headers);
        // Identical inputs, identical bytes.
        EXPECT_EQ(c.build(base), request);
    }
}

// Each case must throw the same transportFailure value, so a caller cannot tell from the error
// which input was refused.
TEST(CaptureHandoffHTTPContractTests, BuildersRefuseBeforeBuilding) {
    const Url base = url("https://api.example.com");
    // Loopback does not excuse plain http here. The "pendingEmptyNonce" row combines this base
    // with an empty nonce, and two faults at once still give the one error.
    const Url insecure = url("http://127.0.0.1:9");
    // The registration row gives an install id but neither key nor challenge id, which leaves
    // nothing to send. The "notUtf8" row passes an explicit length of 2 and ends in byte 0xFF,
    // which cannot occur in UTF-8.
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"pendingEmptyInstall", [&] { Contract::pending(base, {"", 1, 5, "n"}, "sig"); }},
        {"pendingEmptyNonce", [&] { Contract::pending(insecure, {"i", 1, 5, ""}, "sig"); }},
        {"pendingEmptySignature", [&] { Contract::pending(base, {"i", 1, 5, "n"}, ""); }},
        {"registrationNothingGiven",
         [&] { Contract::registrationChallenge(base, "i-1", std::nullopt, std::nullopt, 1); }},
        {"recoveryChallengeEmptySession", [&] { Contract::recoveryChallenge(base, "", "i", 1); }},
        {"recoveryChallengeEmptyInstall", [&] { Contract::recoveryChallenge(base, "s", "", 1); }},
        {"recoverEmptyChallenge", [&] { Contract::recover(base, "", "s", "i", 1, "sig"); }},
        {"recoverEmptySignature", [&] { Contract::recover(base, "c", "s", "i", 1, ""); }},
        {"notUtf8", [&] { Contract::challenge(base, std::string("h\xff", 2), "i", 1); }},
        {"insecureBase", [&] { Contract::challenge(insecure, "h", "i", 1); }},
    };
    for (const auto& [name, build] : cases) {
        SCOPED_TRACE(name);
        try {
            build();
            // Reached only when the builder returned normally. An exception of another type is not
            // caught below and fails the test by leaving it.
            ADD_FAILURE() << "built";
        } catch (const CaptureHandoffError& error) {
            EXPECT_EQ(error, CaptureHandoffError::transportFailure());
        }
    }
    // An empty text counts as given: an empty challenge id still builds.
    EXPECT_EQ(Contract::registrationChallenge(base, std::nullopt, std::nullopt, "", 1).body,
              R"({"challengeId":"","protocolVersion":1})");
}

}  // namespace
