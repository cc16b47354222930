// Credential validation against its handoff challenge: the passing case,
// then each check failing alone.

#include <gtest/gtest.h>

#include <functional>

#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "CaptureClientCore/webapi/CaptureScopedCredentialValidation.h"
#include "tests/CaptureClientCore/webapi/WebAPITestSupport.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureWebAPITestSupport;

// Checks that a credential is accepted only when it fits the challenge it was issued for, the
// installation given and the current time. credentialFor derives a matching credential from a
// challenge, and passes turns the validation's exception into a bool. The failure table starts
// from such a matching pair and alters it per row, so a row that fails points at the check it
// names.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr const char* kInstallation = "install-1";

// Copies the five fields that tie a credential to its challenge. The observer binding and the
// panel address are not copied, so a test that sets them on the challenge must set them on the
// credential too.
CaptureScopedCredential credentialFor(const CaptureHandoffChallenge& challenge) {
    CaptureScopedCredential credential;
    credential.accessToken = "token";
    credential.hostId = challenge.hostId;
    credential.meetingId = challenge.meetingId;
    credential.sessionId = challenge.sessionId;
    credential.installId = challenge.installId;
    credential.protocolVersion = challenge.protocolVersion;
    credential.allowedOperations = {"stream", "handshake"};
    // One millisecond past the check time is the smallest expiry that passes; an expiry equal to
    // kNow is refused in the table below.
    credential.expiresAt = kNow + 1;
    return credential;
}

// Each refusal has to be the same binding mismatch error, whichever check failed. An exception of
// another type is not caught here and fails the test.
bool passes(const CaptureScopedCredential& credential, const CaptureHandoffChallenge& challenge,
            const std::string& installation = kInstallation) {
    try {
        validate(credential, challenge, installation, kNow);
        return true;
    } catch (const CaptureHandoffError& error) {
        EXPECT_EQ(error, CaptureHandoffError::credentialBindingMismatch());
        return false;
    }
}

TEST(CaptureScopedCredentialValidationTests, MatchingCredentialPasses) {
    const CaptureHandoffChallenge challenge = sampleChallenge();
    EXPECT_TRUE(passes(credentialFor(challenge), challenge));

    CaptureHandoffChallenge bound = sampleChallenge();
    bound.observerBinding = sampleBinding();
    bound.companionPanelUrl = "https://app.example.com/m/meeting-1";
    CaptureScopedCredential credential = credentialFor(bound);
    credential.observerBinding = sampleBinding();
    credential.companionPanelUrl = "https://app.example.com/m/meeting-1";
    EXPECT_TRUE(passes(credential, bound));

    // A challenge without a panel accepts a credential with a valid one.
    CaptureScopedCredential withPanel = credentialFor(challenge);
    // The space, the line break and the different host are accepted because the challenge names no
    // panel to compare with. The address still has to point to the same meeting and carry no
    // query.
    withPanel.companionPanelUrl = " https://other.example.com/m/meeting-1\n";
    EXPECT_TRUE(passes(withPanel, challenge));
}

// A row may change both sides, which lets it keep them equal to each other and still break a
// different rule.
struct FailureCase {
    const char* name;
    std::function<void(CaptureScopedCredential&, CaptureHandoffChallenge&)> change;
};

TEST(CaptureScopedCredentialValidationTests, EachCheckFailsAlone) {
    const std::vector<FailureCase> cases{
        {"host", [](auto& c, auto&) { c.hostId = "host-2"; }},
        {"meeting", [](auto& c, auto&) { c.meetingId = "meeting-2"; }},
        {"session", [](auto& c, auto&) { c.sessionId = "session-2"; }},
        {"installationOtherThanGiven",
         [](auto& c, auto& h) {
             // Both sides move to the same installation, so they agree and only the comparison
             // with the installation given to validate can fail.
             c.installId = "install-2";
             h.installId = "install-2";
         }},
        {"installationOfChallenge", [](auto&, auto& h) { h.installId = "install-2"; }},
        {"protocolVersion", [](auto& c, auto&) { c.protocolVersion = 2; }},
        {"expiresNow", [](auto& c, auto&) { c.expiresAt = kNow; }},
        {"emptyToken", [](auto& c, auto&) { c.accessToken.clear(); }},
        {"noHandshake", [](auto& c, auto&) { c.allowedOperations = {"stream"}; }},
        {"noStream", [](auto& c, auto&) { c.allowedOperations = {"handshake", "Stream"}; }},
        {"bindingOnlyOnChallenge", [](auto&, auto& h) { h.observerBinding = sampleBinding(); }},
        {"bindingOnlyOnCredential", [](auto& c, auto&) { c.observerBinding = sampleBinding(); }},
        {"bindingsDiffer",
         [](auto& c, auto& h) {
             c.observerBinding = sampleBinding(true);
             h.observerBinding = sampleBinding(false);
         }},
        {"equalBindingsInvalid",
         [](auto& c, auto& h) {
             CaptureMeetingObserverBinding shortId = sampleBinding();
             // Equal bindings are not enough: with the same short id on both sides, only the check
             // of the binding itself can refuse the pair.
             shortId.bindingId = "short";
             c.observerBinding = shortId;
             h.observerBinding = shortId;
         }},
        {"credentialPanelForOtherMeeting",
         [](auto& c, auto&) { c.companionPanelUrl = "https://app.example.com/m/meeting-2"; }},
        {"credentialPanelWithQuery",
         [](auto& c, auto&) { c.companionPanelUrl = "https://app.example.com/m/meeting-1?"; }},
        {"challengePanelMissingOnCredential",
         [](auto&, auto& h) { h.companionPanelUrl = "https://app.example.com/m/meeting-1"; }},
        {"challengePanelDiffersByTrailingSpace",
         [](auto& c, auto& h) {
             // Once the challenge names a panel, the texts are compared as they stand, and a
             // trailing space that passes without a challenge panel is a mismatch here.
             h.companionPanelUrl = "https://app.example.com/m/meeting-1";
             c.companionPanelUrl = "https://app.example.com/m/meeting-1 ";
         }},
        {"challengePanelInvalid",
         [](auto& c, auto& h) {
             h.companionPanelUrl = "http://app.example.com/m/meeting-1";
             c.companionPanelUrl = "https://app.example.com/m/meeting-1";
         }},
    };
    for (const FailureCase& c : cases) {
        // Adds the row's name to failures reported inside passes, which does not know which row it
        // serves.
        SCOPED_TRACE(c.name);
        CaptureHandoffChallenge challenge = sampleChallenge();
        // The credential is built before the change. In the other order it would copy an altered
        // challenge field, and the two sides would agree again.
        CaptureScopedCredential credential = credentialFor(challenge);
        c.change(credential, challenge);
        EXPECT_FALSE(passes(credential, challenge));
    }
}

}  // namespace
