/*
 * Checks how a microphone button's attributes become a mute state, and how the reader below the
 * adapters turns raw accessibility results into present, absent or failed reads. The adapters
 * depend on that split: an absent enabled flag gives an unknown state, while a failed read makes
 * the control unreachable. Further tests cover element tokens, process liveness, the trust prompt,
 * the system interface, and the provider and budget tables.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "CaptureClientCore/desktop/DesktopAccessibilityGate.h"
#include "CaptureClientCore/desktop/DesktopMeetingApplications.h"
#include "platform/workspace/InProcessWorkspace.h"
#include <unistd.h>
#include "tests/CaptureClientCore/desktop/DesktopAXTreeFixture.h"

using namespace CaptureClientCore;
using namespace DesktopTestSupport;
using CapturePlatform::AXErrorCode::cannotComplete;
using State = MeetingObserverMicrophoneState;

namespace {

// Inherits the in-process tree and both adapters; the tests here call readState and press on
// single buttons, without a scan.
class MuteReadTest : public ::testing::Test, public AXFixture {};

TEST_F(MuteReadTest, Table) {
    // Labels name the action a click would take, so "Unmute my audio" means the microphone is
    // muted now. Zoom also demands the exact identifier "audio"; Teams needs none. Teams labels
    // are trimmed of surrounding white space but compared with case, so " Mute mic\n" is live and
    // "mute mic" is unknown.
    struct Case {
        bool teams;
        std::optional<std::string> description;  // none: attribute absent
        std::optional<bool> enabled;             // none: attribute absent
        std::optional<std::string> identifier;
        bool failEnabled;
        DesktopMuteRead expected;
    };
    const Case cases[] = {
        {false, "Unmute my audio", true, "audio", false, DesktopMuteRead::state(State::muted)},
        {false, "Unmute my audio", true, "Audio", false, DesktopMuteRead::state(State::unknown)},
        {false, "Unmute my audio", true, std::nullopt, false, DesktopMuteRead::state(State::unknown)},
        {false, "自分のオーディオをミュートする", true, "audio", false, DesktopMuteRead::state(State::live)},
        {true, " Mute mic\n", true, std::nullopt, false, DesktopMuteRead::state(State::live)},
        {true, "mute mic", true, std::nullopt, false, DesktopMuteRead::state(State::unknown)},
        {true, std::nullopt, true, std::nullopt, false, DesktopMuteRead::unreachable()},
        {true, "Unmute mic", std::nullopt, std::nullopt, false, DesktopMuteRead::state(State::unknown)},
        {true, "Unmute mic", false, std::nullopt, false, DesktopMuteRead::state(State::unknown)},
        {true, "Unmute mic", true, std::nullopt, true, DesktopMuteRead::unreachable()},
    };
    int row = 0;
    for (const auto& c : cases) {
        // Made from a bare element so that each attribute can be truly absent, which a row
        // expresses with nullopt.
        auto b = element("AXButton");
        if (c.description) b.set("AXDescription", *c.description);
        if (c.enabled) b.set("AXEnabled", *c.enabled);
        if (c.identifier) b.set("AXIdentifier", *c.identifier);
        // Set after the value on purpose: the failure wins over the stored flag, and the row
        // becomes unreachable instead of muted.
        if (c.failEnabled) b.failRead("AXEnabled", cannotComplete);
        auto read = c.teams ? teams().readState(ref(b), *reader) : zoom().readState(ref(b), *reader);
        EXPECT_EQ(read, c.expected) << "row " << row;
        ++row;
    }
    // A missing label is accepted and gives unknown.
    EXPECT_EQ(DesktopMeetingControlMatching::zoom().microphoneState(nullptr), State::unknown);
    EXPECT_TRUE(zoom().isVerified());
    EXPECT_TRUE(teams().isVerified());
    EXPECT_EQ(teams().provider(), MeetingObserverProvider::teams);
}

TEST_F(MuteReadTest, DestroyedControlIsUnreachableAndPressReturnsTheCode) {
    auto b = button("Mute mic");
    // The reference outlives the element. Reading reports unreachable, while press passes on the
    // accessibility error code itself, so the caller can see why it failed.
    b.destroy();
    EXPECT_TRUE(teams().readState(ref(b), *reader).isUnreachable());
    EXPECT_EQ(teams().press(ref(b), *reader), CapturePlatform::AXErrorCode::invalidUIElement);
}

class ReaderTest : public ::testing::Test, public AXFixture {};

TEST_F(ReaderTest, ScalarReads) {
    auto e = element("AXButton");
    // A number is not a supported scalar here, so it reads as absent, not as a failure; the opaque
    // value set below is treated the same way.
    e.set("AXValue", 3.0);
    e.set("AXEnabled", true);
    e.set("AXTitle", std::string(""));
    e.set("AXSubrole", CapturePlatform::AXOpaqueValue{"AXPoint"});
    using A = AccessibilityScalarAttribute;
    EXPECT_EQ(reader->attribute(A::value, ref(e)), AccessibilityAttributeRead::absent());
    EXPECT_EQ(reader->attribute(A::enabled, ref(e)),
              AccessibilityAttributeRead::present(AccessibilityAttributeValue::flag(true)));
    EXPECT_EQ(reader->attribute(A::title, ref(e)),
              AccessibilityAttributeRead::present(AccessibilityAttributeValue::string("")));
    EXPECT_EQ(reader->attribute(A::subrole, ref(e)), AccessibilityAttributeRead::absent());
    EXPECT_EQ(reader->attribute(A::description, ref(e)), AccessibilityAttributeRead::absent());
    // An unsupported attribute means the element simply has no such value, so it maps to absent.
    // The disabled interface below says nothing about the element and maps to failure.
    e.failRead("AXDescription", CapturePlatform::AXErrorCode::attributeUnsupported);
    EXPECT_EQ(reader->attribute(A::description, ref(e)), AccessibilityAttributeRead::absent());
    e.failRead("AXDescription", CapturePlatform::AXErrorCode::apiDisabled);
    EXPECT_EQ(reader->attribute(A::description, ref(e)), AccessibilityAttributeRead::failure());
    // Must come last, because every read after it fails, even that of the enabled flag, which was
    // present above.
    ax->terminate(kPid);
    EXPECT_EQ(reader->attribute(A::enabled, ref(e)), AccessibilityAttributeRead::failure());
    // The null pointer only selects the overload for this enum by its type. Names must match
    // exactly, including case.
    EXPECT_EQ(fromString("AXDOMIdentifier", static_cast<A*>(nullptr)), A::domIdentifier);
    EXPECT_EQ(fromString("AXdomIdentifier", static_cast<A*>(nullptr)), std::nullopt);
}

TEST_F(ReaderTest, OversizedTextIsBoundedOnACharacterBoundary) {
    auto e = element("AXButton");
    // Leaves room for one byte, but "é" takes two in UTF-8. Cutting at the limit would split it,
    // so the whole character is dropped and the length ends at the maximum minus one.
    std::string huge(kAccessibilityTextMaxBytes - 1, 'a');
    huge += "é and more";  // "é" straddles the limit
    e.set("AXDescription", huge);
    auto read = reader->attribute(AccessibilityScalarAttribute::description, ref(e));
    ASSERT_TRUE(read.string());
    EXPECT_EQ(read.string()->size(), kAccessibilityTextMaxBytes - 1);
}

TEST_F(ReaderTest, ListsProcessesAndTokens) {
    // No list and an empty list are different answers: the first is absent, the second is present
    // with zero elements.
    EXPECT_TRUE(reader->windows(appElement()).isAbsent());
    app.setWindows({});
    EXPECT_TRUE(reader->windows(appElement()).isPresent());
    EXPECT_TRUE(reader->windows(appElement()).elements().empty());

    // Registers process 77 only, so 78 shows the unknown case: not alive, and no application
    // element for it.
    ax->addForeignProcess(77);
    EXPECT_TRUE(reader->isProcessAlive(77));
    EXPECT_FALSE(reader->isProcessAlive(78));
    EXPECT_FALSE(reader->applicationElement(78));

    auto a = element("AXButton");
    auto b = element("AXButton");
    // Tokens are numbered from 0 in the order elements are first asked about. Asking again returns
    // the old number and adds nothing, which keeps the count at 2; the window reads above used up
    // no token.
    EXPECT_EQ(reader->elementToken(ref(a)), 0u);
    EXPECT_EQ(reader->elementToken(ref(b)), 1u);
    EXPECT_EQ(reader->elementToken(ref(a)), 0u);  // another reference to the same element
    EXPECT_EQ(reader->tokenCount(), 2u);
}

TEST_F(ReaderTest, TrustGateAndPrompt) {
    ax->setTrusted(false);
    ax->setGrantOnPrompt(true);
    // The gate and the reader share `ax`, so trust granted through one is visible to the other.
    SystemDesktopAccessibilityGate gate(ax, std::make_shared<CapturePlatform::InProcessWorkspace>());
    EXPECT_FALSE(gate.isTrusted(false));
    EXPECT_EQ(ax->promptCount(), 0);
    // Passing true may show the prompt. The grant set up above takes effect at once, so the same
    // call already returns true.
    EXPECT_TRUE(reader->isTrusted(true));
    EXPECT_EQ(ax->promptCount(), 1);
    // The gate answered false before and now answers true without prompting, so it must not hold
    // on to its first answer.
    EXPECT_TRUE(gate.isTrusted(false));
}

TEST(SystemAccessibility, ProductionInterfaceHereIsNeverTrusted) {
    // Uses the system interface instead of the fixture's tree, so the results are those of the
    // platform the tests run on.
    SystemAccessibilityReader reader(DesktopMeetingAXBudget::defaultBudget(), CapturePlatform::AccessibilityAPI::system());
    EXPECT_FALSE(reader.isTrusted(false));
    EXPECT_FALSE(reader.isTrusted(true));
    // Liveness and the application element do not depend on trust; only reading the windows and
    // observing the control fail.
    EXPECT_TRUE(reader.isProcessAlive(::getpid()));
    auto app = reader.applicationElement(::getpid());
    ASSERT_TRUE(app);
    EXPECT_TRUE(reader.windows(*app).isFailure());
    EXPECT_EQ(reader.observeControl(*app, ::getpid(), [] {}), nullptr);
}

TEST(DesktopMeetingApplicationsTest, ProvidersBudgetAndAvailability) {
    EXPECT_EQ(DesktopMeetingApplications::provider("com.microsoft.teams2"), MeetingObserverProvider::teams);
    // Bundle identifiers are matched with case, so the capitalized form finds no provider.
    EXPECT_EQ(DesktopMeetingApplications::provider("US.ZOOM.XOS"), std::nullopt);
    EXPECT_EQ(DesktopMeetingApplications::bundleIdentifiers().size(), 3u);
    // The arguments are positional and mostly plain numbers, so a swapped pair would still
    // compile; the second one, 400, is checked by name below.
    auto budget = DesktopMeetingAXBudget::make(0.1f, 400, 2000, 1500, 2000, 60, 256, 100, 2500, std::nullopt, 2000, 500);
    EXPECT_EQ(budget.verifyStabilityMs, 400);
    auto other = DesktopMeetingAXBudget::defaultBudget();
    EXPECT_EQ(other, DesktopMeetingAXBudget{});
    // Changing a single field must break equality, which shows that the time-out takes part in the
    // comparison.
    other.messagingTimeoutSeconds = 0.2f;
    EXPECT_NE(other, DesktopMeetingAXBudget{});
    // Only the camel-case spelling is a valid name; an unknown one yields nullopt, not a default
    // value.
    EXPECT_EQ(fromString("permission_missing", static_cast<DesktopMuteSyncAvailability*>(nullptr)), std::nullopt);
    EXPECT_EQ(toString(DesktopMuteSyncAvailability::permissionMissing), "permissionMissing");
}

}  // namespace
