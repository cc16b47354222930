/*
 * Reports pass a row of gates in ingest and reach the tracker, while outgoingFrame queues frame
 * start times and asks the tracker about them from the oldest on. Both need acceptance to be on,
 * and frames also need a bound source. When the bound source is taken away, the frames still
 * waiting for it are given up and counted. Log lines are collected under the lock and emitted
 * after it is released.
 */
#include "CaptureClientCore/cues/PlatformCueHub.h"

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/PlatformSpeakerWire.h"
#include "foundation/CheckedArithmetic.h"

namespace CaptureClientCore {

using CaptureFoundation::saturatingAdd;
using CaptureFoundation::saturatingSub;

namespace {

// The carried roster c merged with the newer n.
std::optional<CapturePlatformRoster> mergeRosters(const std::optional<CapturePlatformRoster>& c,
                                                  const std::optional<CapturePlatformRoster>& n) {
    // With both present the newer roster wins, but it stays complete only if the carried one was
    // complete too. An incomplete c and a complete n give n's roster passed through
    // platformRosterNotComplete. Without n, c is returned unchanged.
    if (!c) return n;
    const CapturePlatformRoster& taken = n ? *n : *c;
    if (taken.complete && !c->complete) return platformRosterNotComplete(taken);
    return taken;
}

}  // namespace

PlatformCueHub::PlatformCueHub(Report report) : report_(std::move(report)) {}

// Call this without lock_ held: the mutex is not recursive, so a report callback that calls back
// into the hub would deadlock.
void PlatformCueHub::emit(const std::vector<std::string>& lines) const {
    for (const auto& line : lines) {
        if (report_) {
            report_(line);
        } else {
            CaptureDiagnostics::event(stage, line);
        }
    }
}

bool PlatformCueHub::isAccepting() const {
    std::lock_guard lock(lock_);
    return accepting_;
}

std::optional<PlatformCueSourceIdentity> PlatformCueHub::boundSource() const {
    std::lock_guard lock(lock_);
    return tracker_.source();
}

int64_t PlatformCueHub::pendingFrameCount() const {
    std::lock_guard lock(lock_);
    return static_cast<int64_t>(pendingFrames_.size());
}

PlatformCueHub::Counters PlatformCueHub::counters() const {
    std::lock_guard lock(lock_);
    return counters_;
}

PlatformCueTracker PlatformCueHub::trackerSnapshot() const {
    std::lock_guard lock(lock_);
    return tracker_;
}

void PlatformCueHub::setAcceptingObserver(AcceptingObserver observer) {
    std::lock_guard lock(lock_);
    acceptingObserver_ = std::move(observer);
}

void PlatformCueHub::flushPending() {
    // The count is taken from the queue's size, so it must come before the clear.
    counters_.undescribedFrames = saturatingAdd(counters_.undescribedFrames, static_cast<int64_t>(pendingFrames_.size()));
    pendingFrames_.clear();
}

void PlatformCueHub::setAccepting(bool accepting, const std::optional<std::string>& sessionId) {
    std::vector<std::string> lines;
    bool changed = false;
    AcceptingObserver observer;
    {
        std::lock_guard lock(lock_);
        const bool wasAccepting = accepting_;
        const bool sessionChanges = sessionId != sessionId_;
        const bool staysOn = sessionId.has_value() && accepting;
        // Runs when the session id changes or an accepting period ends. The flush comes first so
        // that frames still waiting are part of the summary's undescribed count.
        if (sessionChanges || (wasAccepting && !staysOn)) {
            flushPending();
            carriedRoster_.reset();
            // An accepting period gets a summary even if all its counters are zero; otherwise at
            // least one counted frame is needed. The slot figure comes from the old tracker, so
            // this has to precede its replacement below.
            if (wasAccepting || counters_.forcedGapFrames + counters_.skippedUnhealthyFrames +
                                        counters_.undescribedFrames >= 1) {
                lines.push_back("event=session_summary forced_gap_frames=" + std::to_string(counters_.forcedGapFrames) +
                                " skipped_unhealthy_frames=" + std::to_string(counters_.skippedUnhealthyFrames) +
                                " undescribed_frames=" + std::to_string(counters_.undescribedFrames) +
                                " slot_exhaustions=" + std::to_string(tracker_.slotExhaustions()));
            }
            counters_ = Counters{};
        }
        if (sessionId || sessionId_) {
            if (sessionChanges) {
                // Only a changed session id replaces the tracker; switching acceptance off and on
                // within one session keeps it. The logged exhaustion total restarts with it,
                // because it is compared with the tracker's own count.
                tracker_ = PlatformCueTracker{};
                sessionId_ = sessionId;
                loggedSlotExhaustions_ = 0;
            }
            // Acceptance needs a session id; without one the request to accept is ignored.
            accepting_ = sessionId ? accepting : false;
        } else {
            accepting_ = false;
        }
        if (!accepting_ && tracker_.source()) tracker_.unbind(*tracker_.source());
        changed = accepting_ != wasAccepting;
        if (changed) observer = acceptingObserver_;
    }
    emit(lines);
    // isAccepting() takes the lock again, so this must stay outside the locked block. The observer
    // gets the state at this moment, which another thread may have changed since.
    if (changed && observer) observer(isAccepting());
}

void PlatformCueHub::setAllowedSources(std::optional<std::vector<PlatformCueSourceIdentity>> sources) {
    std::lock_guard lock(lock_);
    allowedSources_ = std::move(sources);
    // Without a set there is nothing to enforce, so the bound source stays. An empty set is
    // different: it matches no source, so it unbinds the current one and refuses every report.
    if (!allowedSources_ || !tracker_.source()) return;
    const auto& bound = *tracker_.source();
    if (std::find(allowedSources_->begin(), allowedSources_->end(), bound) != allowedSources_->end()) return;
    tracker_.unbind(bound);
    flushPending();
}

bool PlatformCueHub::ingest(const PlatformCueReport& report, const PlatformCueSourceIdentity& from, int64_t nowMs) {
    std::vector<std::string> lines;
    bool accepted = false;
    {
        std::lock_guard lock(lock_);
        // Each drop is noted, but a line is logged only when the counter returns one.
        auto drop = [&](std::string_view reason) {
            if (auto line = drops_.note(reason)) lines.push_back(std::move(*line));
        };
        if (!accepting_) {
            drop("not_accepting");
        } else if (allowedSources_ &&
                   std::find(allowedSources_->begin(), allowedSources_->end(), from) == allowedSources_->end()) {
            drop("not_allowed");
        } else if (!PlatformCueTracker::isWithinClockWindow(report, nowMs)) {
            // Checked before binding, so such a report cannot take the
            // tracker from the source it is bound to.
            drop("out_of_window");
        } else {
            // The tracker judges the report only after its source is bound; a refusal is counted
            // as a drop and does not undo the binding here.
            tracker_.bind(from, report.surface);
            accepted = tracker_.ingest(report, from, nowMs);
            if (!accepted) drop("refused");
            for (const auto& [reason, count] : tracker_.generationRenewals()) {
                lines.push_back("event=roster_generation_renewed reason=" + reason + " count=" + std::to_string(count));
            }
            int64_t exhaustions = tracker_.slotExhaustions();
            // The first exhaustion is logged at once, later ones only after at least 100 more: a
            // total of 1 is logged, 2 to 100 stay silent, and 101 is logged.
            if (exhaustions > loggedSlotExhaustions_ &&
                (loggedSlotExhaustions_ == 0 || saturatingSub(exhaustions, loggedSlotExhaustions_) >= 100)) {
                loggedSlotExhaustions_ = exhaustions;
                lines.push_back("event=slot_exhausted total=" + std::to_string(exhaustions));
            }
        }
    }
    emit(lines);
    return accepted;
}

bool PlatformCueHub::ingest(const MeetingObserverSpeakingMessage& message, const std::string& documentKey,
                            int64_t nowMs) {
    return ingest(PlatformCueReport::fromMessage(message), PlatformCueSourceIdentity::extensionDocument(documentKey),
                  nowMs);
}

void PlatformCueHub::noteDropped(std::string_view reason) {
    std::optional<std::string> line;
    {
        std::lock_guard lock(lock_);
        line = drops_.note(reason);
    }
    if (line) emit({*line});
}

void PlatformCueHub::unbind(const PlatformCueSourceIdentity& source) {
    std::lock_guard lock(lock_);
    tracker_.unbind(source);
    // While a source is still bound, the waiting frames can still be described and are kept.
    if (!tracker_.source()) flushPending();
}

void PlatformCueHub::unbindExtensionDocuments() {
    std::lock_guard lock(lock_);
    if (!tracker_.source() || !tracker_.source()->isExtensionDocument()) return;
    tracker_.unbind(*tracker_.source());
    flushPending();
}

std::optional<PlatformFrameEvidence> PlatformCueHub::outgoingFrame(std::optional<int64_t> wallStartMs, int64_t nowMs) {
    std::lock_guard lock(lock_);
    // The current frame is neither queued nor counted here; only frames already waiting count as
    // undescribed.
    if (!accepting_ || !tracker_.source()) {
        flushPending();
        return std::nullopt;
    }
    pendingFrames_.push_back(wallStartMs);
    // A frame is vouched for once the tracker covers its end, start plus frameMs. A frame without
    // a start time never waits.
    auto vouched = [&](const std::optional<int64_t>& start) {
        return !start || tracker_.isVouched(saturatingAdd(*start, PlatformSpeakerWire::frameMs));
    };
    while (!pendingFrames_.empty()) {
        const std::optional<int64_t> oldest = pendingFrames_.front();
        if (!vouched(oldest)) {
            // The size includes the frame just queued. With a limit of 10, ten frames may wait;
            // the eleventh forces the oldest out as a gap although it is not vouched for.
            if (static_cast<int64_t>(pendingFrames_.size()) <= PlatformSpeakerWire::evidenceLagMaxFrames) {
                return std::nullopt;
            }
            counters_.forcedGapFrames = saturatingAdd(counters_.forcedGapFrames, 1);
        }
        // Removed before measuring, so the lag is the number of frames queued behind it: of four
        // waiting frames the oldest gets lag 3.
        pendingFrames_.erase(pendingFrames_.begin());
        const auto lag = static_cast<int64_t>(pendingFrames_.size());
        auto e = tracker_.frame(oldest, lag, nowMs);
        if (!e) return std::nullopt;
        // A frame is skipped only if it is unhealthy, has no transitions, and the next one can be
        // described right away. With three such frames waiting, all vouched for, the first two are
        // skipped and the third is released with lag 0, because the queue is then empty. Each call
        // returns at most one frame's evidence; the rest stays queued.
        const bool release = pendingFrames_.empty() || e->evidence.health == PlatformCueHealth::ok ||
                             !vouched(pendingFrames_.front()) || !e->evidence.transitions.empty();
        if (release) {
            // Rosters of skipped frames leave with the released one; the carry is then cleared so
            // that they are not merged again into a later frame.
            e->roster = mergeRosters(carriedRoster_, e->roster);
            carriedRoster_.reset();
            return e;
        }
        carriedRoster_ = mergeRosters(carriedRoster_, e->roster);
        counters_.skippedUnhealthyFrames = saturatingAdd(counters_.skippedUnhealthyFrames, 1);
    }
    return std::nullopt;
}

}  // namespace CaptureClientCore
