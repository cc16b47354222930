/*
 * Checks which audio processes are gathered for a selected application, by the general grouper and
 * by the browser-only one. Small wrappers turn either a group or a thrown CaptureCapabilityError
 * into a comparable Outcome, so a single table row can state what both groupers give for the same
 * input. The tests go from the supported identifiers, through the naming rules of an application
 * family, to whole groups that depend on ownership evidence and process ids.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture_capability/BrowserProcessGrouper.h"
#include "capture_capability/CapturableApplicationProcessGrouper.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"

using namespace CaptureCapability;

namespace {

// By default a process has pid 100, is not running and carries default ownership, so a row that
// depends on evidence has to pass it explicitly.
AudioProcess process(uint32_t objectID, std::string bundle, int32_t pid = 100, bool running = false,
                     AudioProcessOwnership ownership = {}) {
    return AudioProcess{objectID, pid, std::move(bundle), running, std::move(ownership)};
}

// The group's object ids, or the error's case and detail.
struct Outcome {
    std::vector<uint32_t> ids;
    // Empty when a group was formed. It keeps a failure apart from a group, because a failure also
    // has no ids.
    std::optional<CaptureCapabilityError::Case> error;
    std::string detail;
    // The vectors compare element by element, so an expected Outcome checks the order of the
    // object ids too.
    bool operator==(const Outcome&) const = default;
};

Outcome groupCapturable(const std::string& selected, const std::vector<AudioProcess>& processes,
                        const std::vector<int32_t>& pids = {}) {
    // Only CaptureCapabilityError becomes an Outcome; an exception of another type leaves this
    // function and is not mistaken for an expected failure.
    try {
        return {CapturableApplicationProcessGrouper::group(selected, processes, pids).objectIDs(), std::nullopt, ""};
    } catch (const CaptureCapabilityError& error) {
        return {{}, error.errorCase(), error.detail()};
    }
}

Outcome groupBrowser(const std::string& selected, const std::vector<AudioProcess>& processes,
                     const std::vector<int32_t>& pids = {}) {
    try {
        return {BrowserProcessGrouper::group(selected, processes, pids).objectIDs(), std::nullopt, ""};
    } catch (const CaptureCapabilityError& error) {
        return {{}, error.errorCase(), error.detail()};
    }
}

Outcome ids(std::vector<uint32_t> v) { return {std::move(v), std::nullopt, ""}; }
Outcome failure(CaptureCapabilityError::Case c, std::string detail) { return {{}, c, std::move(detail)}; }

// The verified ancestor is 500. It counts for Safari only when 500 is the pid of a listed Safari
// process or is among the process ids passed to the grouper.
const AudioProcessOwnership kProvenBySafariParent{{500}, true, {}, false, false};
// Proof by signing alone: there are no ancestors and the lineage flag is false.
const AudioProcessOwnership kSignedBySafari{{}, false, {"com.apple.Safari"}, true, false};
// Carries both proofs, but the last flag marks it ambiguous, which cancels them for a WebKit
// process.
const AudioProcessOwnership kAmbiguous{{500}, true, {"com.apple.Safari"}, true, true};

}  // namespace

TEST(CapturableApplicationProcessGrouperTest, SupportedSets) {
    // The sizes are pinned, so adding or removing a supported identifier also means changing the
    // number here.
    EXPECT_EQ(BrowserProcessGrouper::supportedBundleIdentifiers().size(), 8u);
    EXPECT_EQ(CapturableApplicationProcessGrouper::supportedBundleIdentifiers().size(), 11u);
    EXPECT_TRUE(CapturableApplicationProcessGrouper::isSupportedApplication("us.zoom.xos"));
    EXPECT_TRUE(CapturableApplicationProcessGrouper::isSupportedApplication("com.apple.Safari"));
    // Identifiers are compared with case, so the upper-case spelling is not supported.
    EXPECT_FALSE(CapturableApplicationProcessGrouper::isSupportedApplication("US.ZOOM.XOS"));
    EXPECT_FALSE(BrowserProcessGrouper::isSupportedBrowser("us.zoom.xos"));
}

// A family is more than a shared text prefix. For meeting applications the root must be followed
// by a dot, so teams.helper and even a bare trailing dot match while teams2 does not. Browsers are
// stricter: Brave accepts helper and helper.Renderer but neither helperX nor the beta and nightly
// identifiers. Safari also takes two WebKit identifiers that do not start with its own, but not
// the GPU one.
TEST(CapturableApplicationProcessGrouperTest, FamilyRules) {
    struct Case {
        const char* root;
        const char* candidate;
        // The two answers are independent, and in this table no pair is expected to match both. An
        // unsupported root such as com.example.Browser does not match even itself.
        bool meeting;
        bool browser;
    };
    const Case cases[] = {
        {"com.microsoft.teams", "com.microsoft.teams", true, false},
        {"com.microsoft.teams", "com.microsoft.teams2", false, false},
        {"com.microsoft.teams", "com.microsoft.teams.helper", true, false},
        {"com.microsoft.teams", "com.microsoft.teams.", true, false},
        {"us.zoom.xos", "us.zoom.xos.Helper", true, false},
        {"com.brave.Browser", "com.brave.Browser", false, true},
        {"com.brave.Browser", "com.brave.Browser.beta", false, false},
        {"com.brave.Browser", "com.brave.Browser.nightly", false, false},
        {"com.brave.Browser", "com.brave.Browser.helper", false, true},
        {"com.brave.Browser", "com.brave.Browser.helperX", false, false},
        {"com.brave.Browser", "com.brave.Browser.helper.Renderer", false, true},
        {"com.google.Chrome", "com.google.Chrome.helper.GPU", false, true},
        {"org.mozilla.firefox", "org.mozilla.firefox.plugincontainer", false, true},
        {"org.mozilla.firefox", "org.mozilla.firefox.helper", false, true},
        {"com.apple.Safari", "com.apple.WebKit.WebContent", false, true},
        {"com.apple.Safari", "com.apple.WebKit.Networking", false, true},
        {"com.apple.Safari", "com.apple.WebKit.GPU", false, false},
        {"com.apple.Safari", "com.apple.Safari.SafeBrowsing", false, true},
        {"com.example.Browser", "com.example.Browser", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CapturableApplicationProcessGrouper::matchesMeetingApplicationFamily(c.root, c.candidate), c.meeting)
            << c.root << " / " << c.candidate;
        EXPECT_EQ(BrowserProcessGrouper::matchesBrowserFamily(c.root, c.candidate), c.browser)
            << c.root << " / " << c.candidate;
    }
}

// For Chrome and Firefox a matching name is enough, even with ambiguous or absent evidence. A
// WebKit identifier does not name the application it works for, so Safari's WebKit processes are
// taken only when their ownership proves it.
TEST(CapturableApplicationProcessGrouperTest, Groups) {
    using Case_ = CaptureCapabilityError::Case;
    struct Case {
        const char* what;
        std::string selected;
        std::vector<AudioProcess> processes;
        // Process ids known to belong to the selected application. With 500 here, a WebKit process
        // descended from 500 is grouped although no Safari process is listed; without it the same
        // process gives noCapturableProcessGroup. For Zoom such an id adds nothing: object 6
        // shares pid 100 but is left out.
        std::vector<int32_t> pids;
        Outcome capturable;
        Outcome browser;
    };
    // Expected ids ascend whatever the input order: 30, 10, 20 becomes 10, 30 once teams2 is left
    // out, and 4, 4, 2 becomes 2, 4. In the large Safari row, 2 is proven by ancestor 500, the pid
    // of process 1, and 5 by signing. Process 3 is ambiguous, 4 has no evidence, and 6 has a
    // proven parent but an identifier outside the family, which leaves 1, 2, 5.
    const Case cases[] = {
        {"teams helpers, not teams2",
         "com.microsoft.teams",
         {process(30, "com.microsoft.teams.helper"), process(10, "com.microsoft.teams"), process(20, "com.microsoft.teams2")},
         {},
         ids({10, 30}),
         failure(Case_::unsupportedApplication, "com.microsoft.teams")},
        {"helpers without a root",
         "us.zoom.xos",
         {process(7, "us.zoom.xos.AudioHelper", 9, true)},
         {},
         ids({7}),
         failure(Case_::unsupportedApplication, "us.zoom.xos")},
        {"a meeting app never by process id alone",
         "us.zoom.xos",
         {process(5, "us.zoom.xos", 100), process(6, "com.example.Child", 100)},
         {100},
         ids({5}),
         failure(Case_::unsupportedApplication, "us.zoom.xos")},
        {"the first of two equal object ids wins",
         "com.google.Chrome",
         {process(4, "com.google.Chrome.helper", 1), process(4, "com.google.Chrome", 2), process(2, "com.google.Chrome", 3)},
         {},
         ids({2, 4}),
         ids({2, 4})},
        {"chrome helper with ambiguous ownership is still grouped",
         "com.google.Chrome",
         {process(8, "com.google.Chrome.helper", 1, false, kAmbiguous)},
         {},
         ids({8}),
         ids({8})},
        {"firefox helpers without evidence",
         "org.mozilla.firefox",
         {process(3, "org.mozilla.firefox.plugincontainer")},
         {},
         ids({3}),
         ids({3})},
        {"safari webkit only when ownership proves it",
         "com.apple.Safari",
         {process(1, "com.apple.Safari", 500), process(2, "com.apple.WebKit.WebContent", 600, true, kProvenBySafariParent),
          process(3, "com.apple.WebKit.WebContent", 601, true, kAmbiguous),
          process(4, "com.apple.WebKit.WebContent", 602, true, {}),
          process(5, "com.apple.WebKit.Networking", 603, false, kSignedBySafari),
          process(6, "com.apple.WebKit.GPU", 604, false, kProvenBySafariParent)},
         {},
         ids({1, 2, 5}),
         ids({1, 2, 5})},
        {"safari lineage through a running application's process id",
         "com.apple.Safari",
         {process(2, "com.apple.WebKit.WebContent", 600, true, kProvenBySafariParent)},
         {500},
         ids({2}),
         ids({2})},
        {"safari lineage without a known safari process",
         "com.apple.Safari",
         {process(2, "com.apple.WebKit.WebContent", 600, true, kProvenBySafariParent)},
         {},
         failure(Case_::noCapturableProcessGroup, "com.apple.Safari"),
         failure(Case_::noCapturableProcessGroup, "com.apple.Safari")},
        {"empty list",
         "com.microsoft.edgemac",
         {},
         {},
         failure(Case_::noCapturableProcessGroup, "com.microsoft.edgemac"),
         failure(Case_::noCapturableProcessGroup, "com.microsoft.edgemac")},
        {"unsupported even with matching processes",
         "com.example.Meet",
         {process(1, "com.example.Meet")},
         {},
         failure(Case_::unsupportedApplication, "com.example.Meet"),
         failure(Case_::unsupportedApplication, "com.example.Meet")},
    };
    for (const auto& c : cases) {
        // Support is checked apart from matching: an unsupported selection fails as
        // unsupportedApplication even when a process carries exactly its name.
        EXPECT_EQ(groupCapturable(c.selected, c.processes, c.pids), c.capturable) << c.what;
        EXPECT_EQ(groupBrowser(c.selected, c.processes, c.pids), c.browser) << c.what;
    }
}

TEST(CapturableApplicationProcessGrouperTest, GroupCountsPlayingMembers) {
    auto group = CapturableApplicationProcessGrouper::group(
        "us.zoom.xos", {process(9, "us.zoom.xos", 1, true), process(3, "us.zoom.xos.Helper", 2, false)}, {});
    EXPECT_EQ(group.selectedBundleIdentifier, "us.zoom.xos");
    // Passed as 9, 3 and returned as 3, 9, so the helper with object id 3 is the first member
    // below.
    EXPECT_EQ(group.objectIDs(), (std::vector<uint32_t>{3, 9}));
    // Only object 9 was created as running; the silent helper is a member but is not counted.
    EXPECT_EQ(group.runningOutputCount(), 1);
    EXPECT_EQ(group.processes[0].bundleIdentifier, "us.zoom.xos.Helper");
    auto quiet = CapturableApplicationProcessGrouper::group("us.zoom.xos", {process(3, "us.zoom.xos")}, {});
    EXPECT_EQ(quiet.runningOutputCount(), 0);
}
