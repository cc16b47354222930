/*
 * Drives a scripted accessibility API whose processes, elements and trust are set up by the test
 * and then read back through AX-style calls that return error codes. Elements made on the
 * fixture's object act as handles for scripting, while references taken from them go into the
 * calls under test. Notifications travel from a post through the fixture's runtime to a callback,
 * so nothing arrives until the runtime is run. The last test also checks the answers of the
 * built-in system interface.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "foundation/async/CaptureTestRuntime.h"
#include "platform/accessibility/InProcessAccessibility.h"

using namespace CapturePlatform;

namespace {

// The observer hands back the registered context pointer, so a Recorder has to outlive its
// registrations. Names are copied because the callback gets only a view.
struct Recorder {
    std::vector<std::string> names;
    static void callback(const AXObserverRef&, const AXUIElement&, std::string_view name, void* context) {
        static_cast<Recorder*>(context)->names.emplace_back(name);
    }
};

class InProcessAccessibilityTest : public ::testing::Test {
protected:
    // Declared before ax, which takes a strand from it while the members are being constructed.
    CaptureFoundation::CaptureTestRuntime runtime;
    InProcessAccessibility ax{runtime.makeStrand()};
};

TEST_F(InProcessAccessibilityTest, TreeReadsFailuresAndProcesses) {
    auto app = ax.addApplication(5);
    auto window = ax.makeElement(5, "AXWindow");
    auto button = ax.makeElement(5, "AXButton");
    window.setChildren({button});
    app.setWindows({window});
    std::optional<AXValue> value;
    auto appRef = ax.createApplication(5);
    ASSERT_EQ(ax.copyAttributeValue(appRef, "AXWindows", value), AXErrorCode::success);
    auto windows = std::get<std::vector<AXUIElement>>(*value);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], window.reference());  // another reference, the same element
    EXPECT_EQ(ax.copyAttributeValue(windows[0], "AXTitle", value), AXErrorCode::noValue);
    // The optional still held the window list from the read above, so a failed read must clear it.
    EXPECT_FALSE(value);
    button.failRead("AXRole", AXErrorCode::cannotComplete);
    EXPECT_EQ(ax.copyAttributeValue(button.reference(), "AXRole", value), AXErrorCode::cannotComplete);
    // The scripted failure belongs to AXRole alone; another attribute of the same button still
    // gives its ordinary answer.
    EXPECT_EQ(ax.copyAttributeValue(button.reference(), "AXChildren", value), AXErrorCode::noValue);
    EXPECT_EQ(ax.performAction(button.reference(), "AXPress"), AXErrorCode::success);
    EXPECT_EQ(button.actionCount("AXPress"), 1);
    button.destroy();
    EXPECT_EQ(ax.performAction(button.reference(), "AXPress"), AXErrorCode::invalidUIElement);
    ax.addForeignProcess(6);
    EXPECT_EQ(ax.signalZero(5), 0);
    // The errno value itself is returned: EPERM means that the process exists but may not be
    // signalled, ESRCH that there is none.
    EXPECT_EQ(ax.signalZero(6), EPERM);
    EXPECT_EQ(ax.signalZero(7), ESRCH);
    ax.terminate(5);
    EXPECT_EQ(ax.signalZero(5), ESRCH);
    EXPECT_EQ(ax.copyAttributeValue(appRef, "AXWindows", value), AXErrorCode::invalidUIElement);
}

TEST_F(InProcessAccessibilityTest, ObserversDeliverOnMainInOrderUntilRemoved) {
    ax.addApplication(5);
    auto button = ax.makeElement(5, "AXButton");
    AXObserverRef observer;
    ASSERT_EQ(ax.observerCreate(5, &Recorder::callback, observer), AXErrorCode::success);
    Recorder recorder;
    ASSERT_EQ(ax.observerAddNotification(observer, button.reference(), "AXValueChanged", &recorder), AXErrorCode::success);
    EXPECT_EQ(ax.observerAddNotification(observer, button.reference(), "AXValueChanged", &recorder),
              AXErrorCode::notificationAlreadyRegistered);
    ASSERT_EQ(ax.observerAddNotification(observer, button.reference(), "AXUIElementDestroyed", &recorder),
              AXErrorCode::success);
    ax.postNotification(button, "AXValueChanged");  // not on the run loop yet: dropped
    ax.addObserverToMainRunLoop(observer);
    ax.postNotification(button, "AXUIElementDestroyed");
    ax.postNotification(button, "AXValueChanged");
    EXPECT_TRUE(recorder.names.empty());
    runtime.runUntilIdle();
    // Posting order is kept, and the post made before the observer joined the run loop never shows
    // up.
    EXPECT_EQ(recorder.names, (std::vector<std::string>{"AXUIElementDestroyed", "AXValueChanged"}));
    ax.postNotification(button, "AXValueChanged");
    ax.removeObserverFromMainRunLoop(observer);  // a queued delivery ends here
    runtime.runUntilIdle();
    EXPECT_EQ(recorder.names.size(), 2u);
    EXPECT_EQ(ax.observerCreate(99, &Recorder::callback, observer), AXErrorCode::invalidUIElement);
}

TEST_F(InProcessAccessibilityTest, TrustAndTheBuiltInInterface) {
    EXPECT_FALSE(ax.isProcessTrusted());
    EXPECT_FALSE(ax.isProcessTrustedWithOptions({{"AXTrustedCheckOptionPrompt", true}}));
    // The plain check asked for no prompt, so one prompt is counted.
    EXPECT_EQ(ax.promptCount(), 1);
    ax.setGrantOnPrompt(true);
    // Granting hangs on a prompt being shown, so a check without one still answers false.
    EXPECT_FALSE(ax.isProcessTrustedWithOptions({{"AXTrustedCheckOptionPrompt", false}}));
    EXPECT_TRUE(ax.isProcessTrustedWithOptions({{"AXTrustedCheckOptionPrompt", true}}));
    auto system = AccessibilityAPI::system();
    EXPECT_FALSE(system->isProcessTrusted());
    std::optional<AXValue> value;
    EXPECT_EQ(system->copyAttributeValue(system->createApplication(1), "AXWindows", value), AXErrorCode::apiDisabled);
    AXObserverRef observer;
    EXPECT_EQ(system->observerCreate(1, &Recorder::callback, observer), AXErrorCode::apiDisabled);
    EXPECT_EQ(system->signalZero(0), ESRCH);
}

}  // namespace
