/*
 * These tests check what a capture handoff keeps from its constructor arguments and which actions
 * it then permits. Construction silently discards observer bindings that fail validation, and a
 * document binding survives only beside a valid observer binding that it matches. The other
 * arguments are stored as given, even when blank. Validity and permissions are asked of the
 * finished object, from its three required strings and its set of allowed operations. The helpers
 * supply a matching pair of bindings so that each case can spoil one property.
 */
#include "CaptureClientCore/model/CaptureHandoff.h"

#include <gtest/gtest.h>

namespace CaptureClientCore {
namespace {

// The 26 letters and 6 digits make 32 characters, which follow the "zoom:" prefix in the default
// locators.
const std::string kToken32 = "abcdefghijklmnopqrstuvwxyz012345";

// The defaults form a valid binding. The id has exactly 16 characters, so removing one digit in a
// test case is enough to cross the lower length limit.
CaptureMeetingObserverBinding binding(std::string id = "binding_id-00001", MeetingObserverProvider provider = MeetingObserverProvider::zoom,
                                      std::string locator = "zoom:" + kToken32) {
    return {std::move(id), provider, std::move(locator), false};
}

// Provider and locator default to the same values as in binding(), since the two must agree for
// the document to be kept.
MeetingObserverDocumentBinding document(MeetingObserverProvider provider = MeetingObserverProvider::zoom,
                                        std::string locator = "zoom:" + kToken32) {
    return {"profile_id-000001", provider, 4, 0, "doc-1", "epoch-1", std::move(locator)};
}

CaptureHandoff handoffWith(std::optional<CaptureMeetingObserverBinding> observer,
                           std::optional<MeetingObserverDocumentBinding> doc) {
    return CaptureHandoff("s", "m", "t", std::nullopt, std::nullopt, {"handshake", "stream"}, std::nullopt,
                          std::move(observer), std::move(doc));
}

TEST(CaptureHandoffTests, InitializerFiltersBindings) {
    struct Case {
        const char* name;
        std::optional<CaptureMeetingObserverBinding> observer;
        std::optional<MeetingObserverDocumentBinding> doc;
        bool keepsObserver;
        bool keepsDocument;
    };
    // Dropping runs one way. A bad observer takes the document with it, as with the 15-character
    // id or a teams provider paired with a "zoom:" locator. A mismatched document is removed alone
    // and leaves the observer in place. The locator of 32 x characters has the usual length, so
    // that case turns on the difference from the observer's locator.
    const Case cases[] = {
        {"valid pair", binding(), document(), true, true},
        {"observer without document", binding(), std::nullopt, true, false},
        {"binding id of 15 characters drops both", binding("binding_id-0001"), document(), false, false},
        {"invalid locator drops both", binding("binding_id-00001", MeetingObserverProvider::teams), document(), false, false},
        {"document of another provider", binding(), document(MeetingObserverProvider::teams, "zoom:" + kToken32), true, false},
        {"document with another locator", binding(), document(MeetingObserverProvider::zoom, "zoom:" + std::string(32, 'x')), true,
         false},
        {"document without observer", std::nullopt, document(), false, false},
    };
    for (const auto& c : cases) {
        // The case is const, so these arguments are copied and the originals stay intact for the
        // comparisons below.
        auto handoff = handoffWith(c.observer, c.doc);
        EXPECT_EQ(handoff.observerBinding.has_value(), c.keepsObserver) << c.name;
        EXPECT_EQ(handoff.observerDocumentBinding.has_value(), c.keepsDocument) << c.name;
        // A surviving binding must also equal its input, which shows that construction filters
        // whole bindings and does not rewrite their fields.
        if (c.keepsObserver) {
            EXPECT_EQ(handoff.observerBinding, c.observer) << c.name;
        }
        if (c.keepsDocument) {
            EXPECT_EQ(handoff.observerDocumentBinding, c.doc) << c.name;
        }
    }
}

TEST(CaptureHandoffTests, StoresOtherArgumentsUnchanged) {
    // The spaces around the session id must survive, because construction does not trim.
    CaptureHandoff handoff(" s ", "m", "t", "Title", 1234, {"stop"}, "https://x/m/m", std::nullopt, std::nullopt);
    EXPECT_EQ(handoff.sessionId, " s ");
    EXPECT_EQ(handoff.meetingTitle, "Title");
    EXPECT_EQ(handoff.credentialExpiresAtMs, 1234);
    EXPECT_EQ(handoff.allowedOperations, std::set<std::string>{"stop"});
    EXPECT_EQ(handoff.companionPanelURL, "https://x/m/m");
}

TEST(CaptureHandoffTests, IsValidNeedsThreeNonEmptyStrings) {
    struct Case {
        const char* session;
        const char* meeting;
        const char* token;
        bool expected;
    };
    // Only the empty string fails. A single space counts as content, and one empty value among the
    // three is enough to make the handoff invalid.
    const Case cases[] = {
        {"s", "m", "t", true}, {" ", " ", " ", true}, {"", "m", "t", false}, {"s", "", "t", false}, {"s", "m", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureHandoff(c.session, c.meeting, c.token).isValid(), c.expected)
            << "'" << c.session << "' '" << c.meeting << "' '" << c.token << "'";
    }
}

TEST(CaptureHandoffTests, OperationPermissions) {
    struct Case {
        std::set<std::string> operations;
        bool capture;
        bool stopOnly;
    };
    // Capture needs both "handshake" and "stream", and an added "stop" does no harm. Stop-only
    // recovery needs "session_read" and "stop" together, but is refused once "stream" is present,
    // so {"session_read", "stop", "stream"} permits neither: it lacks "handshake" for capture and
    // holds too much for recovery.
    const Case cases[] = {
        {{"handshake"}, false, false},
        {{"handshake", "stream"}, true, false},
        {{"handshake", "stream", "stop"}, true, false},
        {{"session_read", "stop"}, false, true},
        {{"stop"}, false, false},
        {{"session_read", "stop", "stream"}, false, false},
        {{}, false, false},
    };
    for (const auto& c : cases) {
        CaptureHandoff handoff("s", "m", "t", std::nullopt, std::nullopt, c.operations);
        EXPECT_EQ(handoff.permitsCapture(), c.capture) << c.operations.size();
        EXPECT_EQ(handoff.permitsStopOnlyRecovery(), c.stopOnly) << c.operations.size();
    }
}

}  // namespace
}  // namespace CaptureClientCore
