/*
 * Runs each scan as a chain: check the hub and the access right, find the meeting window, check
 * that it is visible, walk its tree, parse it and ingest one report. A step that fails gives a gap
 * parse with a word naming the step, and that word ends up in the diagnostics line. For Teams, a
 * slower pass over the other windows maintains the profile name handed to the parser, and a
 * floating call window can stand in for a hidden meeting window. Between scans the object keeps
 * the last line written and the profile name with its read time, process and window.
 */
#pragma once

// The native cue source: for a Zoom or Teams desktop meeting it reads the
// meeting window through the Accessibility interface a few times a second
// within a strict budget, decides whether what it sees can be trusted,
// parses it with the application's parser and hands the result to the cue
// hub as a report of `nativeReader(surface, pid)`. The desktop meeting
// observer drives it (one `scan` per tick, `stop` when it lets the meeting
// go), one call at a time from its own task; the scanner has no lock.
//
// One "platform_speakers" line is written per change of outcome. A scan
// that overruns its budget is reported as gap, and its line says gap
// rather than ok.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CaptureClientCore/cues/PlatformAXNode.h"
#include "CaptureClientCore/cues/PlatformAXTreeWalker.h"
#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "CaptureClientCore/cues/PlatformWindowVisibility.h"
#include "CaptureClientCore/cues/TeamsDesktopSpeakerParser.h"
#include "CaptureClientCore/cues/ZoomDesktopSpeakerParser.h"
#include "CaptureClientCore/desktop/PlatformSpeakerScanning.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

// Writes a scanner line to the diagnostics stage "platform_speakers".
void platformAXSpeakerScannerDefaultReport(const std::string& line);

template <class Reader>
class PlatformAXSpeakerScanner final : public PlatformSpeakerScanning {
public:
    using Element = typename Reader::Element;
    using Report = std::function<void(const std::string&)>;
    using Walker = PlatformAXTreeWalker<Reader>;

    // For one process and window, the profile name is read again only after this time, whether or
    // not the last read succeeded.
    static constexpr int64_t profileRefreshMs = 30000;

    // Without a budget: interval 100, scan budget 80, nodes 3000, depth 60,
    // children 256.
    static PlatformAXScanBudget defaultBudget() { return PlatformAXScanBudget{100, 80, 3000, 60, 256}; }

    // The reader, hub, window listing and clock are used without a null check, so all four must be
    // set. An empty report function selects the diagnostics default.
    PlatformAXSpeakerScanner(PlatformSurface surface, std::shared_ptr<const Reader> reader,
                             std::shared_ptr<PlatformCueHub> hub,
                             std::shared_ptr<const PlatformWindowListing> windowListing,
                             std::shared_ptr<const CaptureClock> clock,
                             std::optional<PlatformAXScanBudget> budget = std::nullopt, Report report = {})
        : surface_(surface), reader_(std::move(reader)), hub_(std::move(hub)), windowListing_(std::move(windowListing)),
          clock_(std::move(clock)), budget_(budget.value_or(defaultBudget())),
          report_(report ? std::move(report) : Report(&platformAXSpeakerScannerDefaultReport)) {}

    PlatformSurface surface() const { return surface_; }
    int64_t intervalMs() const override { return budget_.intervalMs; }
    const std::optional<std::string>& profileName() const { return profileName_; }

    // Past the access check, every scan ingests a report, including one that found no window, so
    // the hub gets a fresh health value on each tick.
    void scan(int32_t pid, std::optional<uint64_t> windowIdentity) override {
        using CaptureFoundation::saturatingAdd;
        using CaptureFoundation::saturatingSub;
        if (!hub_->isAccepting()) return;
        const auto source = PlatformCueSourceIdentity::nativeReader(surface_, pid);
        if (!reader_->isTrustedWithoutPrompt()) {
            // Without the access right the source is taken off the hub instead of being reported
            // as gap.
            hub_->unbind(source);
            note("untrusted");
            return;
        }
        // This runs before start is taken, so the profile read has its own deadline and does not
        // eat into the scan's. A tick that refreshes the name can therefore use both budgets.
        if (isTeams() && windowIdentity) refreshProfileName(pid, *windowIdentity);
        const int64_t start = clock_->nowMilliseconds();
        const int64_t deadline = saturatingAdd(start, budget_.scanBudgetMs);
        auto [parse, outcome] = scanOnce(pid, deadline, windowIdentity);
        const int64_t end = clock_->nowMilliseconds();
        const int64_t elapsed = saturatingSub(end, start);
        PlatformCueHealth health = parse.health;
        const bool overran = elapsed > budget_.scanBudgetMs;
        // An overrun turns ok into gap, which also drops the speakers and the roster, since only
        // an ok report carries them. Hidden stays hidden.
        if (overran && health != PlatformCueHealth::hidden) health = PlatformCueHealth::gap;
        // The report is dated to the middle of the read: start 1000 and end 1060 give 1030.
        const int64_t at = saturatingAdd(start, elapsed / 2);

        PlatformCueReport report;
        report.surface = surface_;
        report.aliveAtMs = at;
        report.health = health;
        if (health == PlatformCueHealth::ok) {
            report.changes.push_back(PlatformCueReport::Change{at, parse.active});
            if (parse.roster) report.rosters.push_back(*parse.roster);
        }
        hub_->ingest(report, source, end);

        std::string line;
        if (health != PlatformCueHealth::ok) {
            // An ok parse that overran is a gap, and its line says so.
            line = outcome == "ok" || outcome == "ok_call_window" ? std::string("gap") : outcome;
        } else {
            // Any other word that comes with ok health, such as a "no_pair_" one, is written as
            // plain ok.
            line = outcome == "ok_call_window" ? outcome : "ok";
        }
        // The roster reason is part of the line that note compares, so a change in it alone writes
        // a new line.
        if (parse.rosterReason) line += " roster=" + *parse.rosterReason;
        note(line);
    }

    // Only the hub binding ends here. The profile name and the last outcome stay for a later scan.
    void stop(int32_t pid) override { hub_->unbind(PlatformCueSourceIdentity::nativeReader(surface_, pid)); }

private:
    using Outcome = std::pair<PlatformAXParse, std::string>;

    bool isTeams() const { return surface_ == PlatformSurface::teamsDesktop; }

    static Outcome gapOutcome(std::string word) { return {PlatformAXParse::gap(), std::move(word)}; }
    static std::string healthWord(PlatformCueHealth health) { return std::string(toString(health)); }

    // The deadline is a point in time, not a duration, so several walkers made with the same one
    // share the time that is left.
    Walker makeWalker(int64_t deadline) const {
        if (isTeams()) return Walker(*reader_, *clock_, budget_, deadline, true, false, false, false, {});
        std::set<std::string> frameRoles(ZoomDesktopSpeakerParser::containerRoles().begin(),
                                         ZoomDesktopSpeakerParser::containerRoles().end());
        frameRoles.insert("AXButton");
        return Walker(*reader_, *clock_, budget_, deadline, false, true, true, true, std::move(frameRoles));
    }

    void note(const std::string& line) {
        // Only the previous line is compared: ok, gap, ok writes three lines, while ok, ok writes
        // one.
        if (lastOutcome_ == line) return;
        lastOutcome_ = line;
        report_("op=scan surface=" + std::string(toString(surface_)) + " outcome=" + line);
    }

    Outcome scanOnce(int32_t pid, int64_t deadline, std::optional<uint64_t> windowIdentity) {
        auto app = reader_->applicationElement(pid);
        if (!app) return gapOutcome("app_gone");
        auto windowsRead = reader_->windows(*app);
        if (!windowsRead.isPresent()) return gapOutcome("windows_unreadable");
        const auto& windows = windowsRead.elements();

        // These pointers refer to elements of windows, which must stay unchanged until the scan is
        // done.
        std::vector<const Element*> candidates;
        // Teams looks for the window the caller bound, by its token; Zoom finds its window by the
        // identifier attribute and ignores windowIdentity.
        if (isTeams()) {
            if (!windowIdentity) return gapOutcome("no_bound_window");
            for (const auto& w : windows) {
                if (reader_->elementToken(w) == *windowIdentity) candidates.push_back(&w);
            }
        } else {
            for (const auto& w : windows) {
                auto identifier = reader_->attribute(AccessibilityScalarAttribute::identifier, w);
                // The unreadable window might be the meeting or a second match, so it cannot
                // simply be skipped.
                if (identifier.isFailure()) return gapOutcome("window_unreadable");
                if (auto* t = identifier.string(); t && *t == ZoomDesktopSpeakerParser::windowIdentifier) {
                    candidates.push_back(&w);
                }
            }
        }
        if (candidates.empty()) return gapOutcome("no_meeting_window");
        if (candidates.size() > 1) return gapOutcome("several_meeting_windows");
        const Element& meeting = *candidates.front();

        // One listing serves both the meeting window and the call window search, so they are
        // judged against the same snapshot.
        auto onScreen = windowListing_->onScreenWindows();
        // Tested before the frame is read, so a minimized window counts as hidden even when its
        // frame is unreadable.
        if (reader_->attribute(AccessibilityScalarAttribute::minimized, meeting).isFlagTrue()) {
            return hiddenOrCallWindow(windows, meeting, pid, onScreen, deadline);
        }
        auto frame = reader_->frame(meeting);
        if (!frame) return gapOutcome("window_frame_unreadable");
        if (PlatformWindowVisibility::health(*frame, pid, onScreen) != PlatformCueHealth::ok) {
            return hiddenOrCallWindow(windows, meeting, pid, onScreen, deadline);
        }
        Walker walker = makeWalker(deadline);
        auto tree = walker.read(meeting);
        if (!tree) return gapOutcome(walker.overBudget() ? "over_budget" : "read_failure");
        // The root gets the same frame that the visibility check has just judged.
        tree->frame = *frame;
        PlatformAXParse parse = isTeams() ? TeamsDesktopSpeakerParser::parse(*tree, profileName_)
                                          : ZoomDesktopSpeakerParser::parse(*tree);
        std::string word;
        // The window count is capped at nine: 3 windows end the word in "_windows3", 12 in
        // "_windows9".
        if (parse.reason && parse.reason->rfind("no_pair_", 0) == 0) {
            word = *parse.reason + "_windows" + std::to_string(std::min<std::size_t>(windows.size(), 9));
        } else if (parse.reason) {
            // A parse can be ok and still carry a reason; the word then stays ok.
            word = parse.health == PlatformCueHealth::ok ? std::string("ok") : *parse.reason;
        } else {
            word = healthWord(parse.health);
        }
        return {std::move(parse), std::move(word)};
    }

    // For Zoom the answer is always hidden. For Teams it searches the other windows for exactly
    // one visible system dialog with gallery tiles and returns its parse, or hidden when there is
    // none.
    Outcome hiddenOrCallWindow(const std::vector<Element>& windows, const Element& bound, int32_t pid,
                               const std::optional<std::vector<PlatformWindowInfo>>& onScreen, int64_t deadline) {
        Outcome hidden{PlatformAXParse{PlatformCueHealth::hidden, {}, std::nullopt, std::nullopt, std::nullopt}, "hidden"};
        if (!isTeams()) return hidden;
        const uint64_t boundToken = reader_->elementToken(bound);
        std::vector<PlatformAXParse> kept;
        for (const auto& w : windows) {
            if (reader_->elementToken(w) == boundToken) continue;
            // Windows skipped below never reach a walker, so the deadline is also checked here.
            if (clock_->nowMilliseconds() > deadline) return gapOutcome("over_budget");
            auto subrole = reader_->attribute(AccessibilityScalarAttribute::subrole, w);
            if (!subrole.string() || *subrole.string() != "AXSystemDialog") continue;
            if (reader_->attribute(AccessibilityScalarAttribute::minimized, w).isFlagTrue()) continue;
            auto frame = reader_->frame(w);
            // Unlike the meeting window, a dialog without a readable frame is passed over and does
            // not make the scan a gap.
            if (!frame) continue;
            if (PlatformWindowVisibility::floatingHealth(*frame, pid, onScreen) != PlatformCueHealth::ok) continue;
            Walker walker = makeWalker(deadline);
            auto tree = walker.read(w);
            // The unread dialog might be the call window, so the answer is gap and not hidden.
            if (!tree) return gapOutcome(walker.overBudget() ? "over_budget" : "read_failure");
            if (!TeamsDesktopSpeakerParser::hasGalleryTiles(*tree)) continue;
            tree->frame = *frame;
            kept.push_back(TeamsDesktopSpeakerParser::parse(*tree, profileName_));
        }
        if (kept.empty()) return hidden;
        if (kept.size() > 1) return gapOutcome("several_call_windows");
        PlatformAXParse parse = std::move(kept.front());
        std::string word = parse.health == PlatformCueHealth::ok ? std::string("ok_call_window")
                           : parse.reason                       ? *parse.reason
                                                                : healthWord(parse.health);
        return {std::move(parse), std::move(word)};
    }

    // Gathers the profile names shown in the windows other than the meeting and keeps a name only
    // when the whole pass finds exactly one.
    void refreshProfileName(int32_t pid, uint64_t meetingWindow) {
        using CaptureFoundation::saturatingAdd;
        using CaptureFoundation::saturatingSub;
        const int64_t now = clock_->nowMilliseconds();
        // A new process or window drops the old name at once, so it is not applied to another
        // meeting, and makes a read due immediately.
        if (profileForPid_ != pid || profileForWindow_ != meetingWindow) {
            profileForPid_ = pid;
            profileForWindow_ = meetingWindow;
            profileName_.reset();
            profileReadAtMs_.reset();
        }
        if (profileReadAtMs_ && saturatingSub(now, *profileReadAtMs_) < profileRefreshMs) return;
        // Set before the read, so a failed attempt also waits out the full interval.
        profileReadAtMs_ = now;
        const int64_t deadline = saturatingAdd(now, budget_.scanBudgetMs);
        auto app = reader_->applicationElement(pid);
        if (!app) return;
        auto windowsRead = reader_->windows(*app);
        if (!windowsRead.isPresent()) return;
        std::set<std::string> names;
        for (const auto& w : windowsRead.elements()) {
            if (reader_->elementToken(w) == meetingWindow) continue;
            Walker walker = makeWalker(deadline);
            auto tree = walker.read(w);
            if (tree) {
                auto found = TeamsDesktopSpeakerParser::profileNames(*tree);
                names.insert(found.begin(), found.end());
            }
            // Two different names leave it open which one is right, so the stored name is cleared.
            // This comes before the test for a failed tree, which would keep it.
            if (names.size() > 1) {
                profileName_.reset();
                return;
            }
            // An unfinished pass proves neither that a name is gone nor that it is the only one,
            // so the earlier name stays. The deadline test below does the same.
            if (!tree) return;
            if (clock_->nowMilliseconds() > deadline) return;
        }
        // After a full pass without any name, the old one is cleared.
        profileName_ = names.size() == 1 ? std::optional<std::string>(*names.begin()) : std::nullopt;
    }

    const PlatformSurface surface_;
    const std::shared_ptr<const Reader> reader_;
    const std::shared_ptr<PlatformCueHub> hub_;
    const std::shared_ptr<const PlatformWindowListing> windowListing_;
    const std::shared_ptr<const CaptureClock> clock_;
    const PlatformAXScanBudget budget_;
    const Report report_;
    std::optional<std::string> lastOutcome_;
    std::optional<std::string> profileName_;
    std::optional<int64_t> profileReadAtMs_;
    std::optional<int32_t> profileForPid_;
    std::optional<uint64_t> profileForWindow_;
};

}  // namespace CaptureClientCore
