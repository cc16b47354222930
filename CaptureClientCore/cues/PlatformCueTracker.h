#pragma once

// Turns the cue reports of one source at a time into speaking timelines,
// participant slots and rosters, and describes outgoing 100 ms frames from
// them. A plain value: no thread, clock, lock or log of its own; every time
// comes in as an argument. Its owner (the cue hub) touches it under a lock.
//
// Vocabulary: a *lifetime* is one continuous appearance of a reference on
// a surface, with a generation and (while one was free) a slot 0 to 255; a
// *span* is a stretch whose health is worse than ok; a *point* is the
// speaking state (ascending slots, or unrepresentable) from an instant on;
// *suppressed* references speak but are not reported, because the start of
// their speech was not observed.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/cues/PlatformCueReport.h"

namespace CaptureClientCore {

class PlatformCueTracker {
public:
    static constexpr int64_t stallMs = 1000;
    static constexpr int64_t nativeStallMs = 300;
    static constexpr int64_t unverifiedLimitMs = 10000;
    static constexpr int64_t futureSkewMs = 1000;
    // Every time a report carries must lie within this distance of the time
    // it is received; a report outside is refused whole, so that one far
    // future alive time cannot make every later report look backwards.
    static constexpr int64_t clockWindowMs = 60000;
    static constexpr std::size_t spansMax = 1024;
    static constexpr std::size_t pointsMax = 4096;
    static constexpr std::size_t pointsKept = 2048;
    static constexpr std::size_t rosterStatesMax = 256;

    PlatformCueTracker() = default;

    const std::optional<PlatformCueSourceIdentity>& source() const { return source_; }
    const std::optional<PlatformSurface>& surface() const { return surface_; }
    int64_t epoch() const { return epoch_; }
    int64_t slotExhaustions() const { return slotExhaustions_; }
    const std::map<std::string, int64_t>& generationRenewals() const { return generationRenewals_; }
    int64_t droppedReports() const { return droppedReports_; }
    bool isBound() const { return source_.has_value(); }

    // A different source or surface starts a new epoch with a fresh
    // timeline and the empty roster of that epoch; the same pair changes
    // nothing.
    void bind(const PlatformCueSourceIdentity& source, PlatformSurface surface);
    // Unbinds and resets the timeline when `source` is the bound one.
    void unbind(const PlatformCueSourceIdentity& source);
    // Applies one report; false (and counted) when refused.
    bool ingest(const PlatformCueReport& report, const PlatformCueSourceIdentity& from, int64_t receivedAtMs);

    // True when every time of the report lies within `clockWindowMs` of
    // `receivedAtMs`.
    static bool isWithinClockWindow(const PlatformCueReport& report, int64_t receivedAtMs);

    // The output side: whether the source vouched up to a frame's end, and
    // the evidence (and due roster) of the frame starting at `wallStartMs`.
    bool isVouched(int64_t frameEndMs) const;
    std::optional<PlatformFrameEvidence> frame(std::optional<int64_t> wallStartMs, int64_t lagFrames, int64_t nowMs);

    // Read-outs for tests and diagnostics.
    struct LifetimeView {
        int64_t gen = 0;
        std::optional<int64_t> slot;
        bool alive = false;
        std::optional<int64_t> lastSeenMs;
        bool observationGap = false;
        bool operator==(const LifetimeView&) const = default;
    };
    std::optional<LifetimeView> lifetime(PlatformSurface surface, const std::string& ref) const;
    const std::optional<CapturePlatformRoster>& currentRoster() const { return currentRoster_; }
    std::optional<int64_t> unverifiedSinceMs() const { return unverifiedSinceMs_; }
    bool unverifiedReportBoundary() const { return unverifiedReportBoundary_; }
    std::optional<int64_t> lastAliveMs() const { return lastAliveMs_; }
    PlatformCueHealth lastHealth() const { return lastHealth_; }
    std::optional<int64_t> coveredFromMs() const { return coveredFromMs_; }
    const std::set<std::string>& suppressed() const { return suppressed_; }
    std::size_t spanCount() const { return spans_.size(); }
    std::size_t pointCount() const { return points_.size(); }
    std::size_t rosterStateCount() const { return rosterStates_.size(); }
    int64_t emittedThroughMs() const { return emittedThroughMs_; }

    // Timeline primitives, also used by the roster and frame sides.
    void resetTimeline();
    void markSpan(int64_t fromMs, int64_t toMs, PlatformCueHealth health);
    void suppressAll(int64_t atMs);
    void appendPoint(int64_t atMs, const std::set<std::string>& refs);
    void applyRoster(const PlatformRosterReport& roster, int64_t atMs);

    bool operator==(const PlatformCueTracker&) const = default;

private:
    struct LifetimeKey {
        PlatformSurface surface = PlatformSurface::meetWeb;
        std::string ref;
        auto operator<=>(const LifetimeKey&) const = default;
        bool operator==(const LifetimeKey&) const = default;
    };
    struct Lifetime {
        int64_t gen = 0;
        std::optional<int64_t> slot;
        bool alive = false;
        std::optional<int64_t> lastSeenMs;
        bool observationGap = false;
        bool operator==(const Lifetime&) const = default;
    };
    struct Span {
        int64_t fromMs = 0;
        int64_t toMs = 0;
        PlatformCueHealth health = PlatformCueHealth::gap;
        bool operator==(const Span&) const = default;
    };
    struct Point {
        int64_t atMs = std::numeric_limits<int64_t>::min();
        std::vector<int64_t> slots;
        bool unrepresentable = false;
        bool operator==(const Point&) const = default;
    };
    struct RosterState {
        int64_t atMs = 0;
        CapturePlatformRoster roster;
        bool operator==(const RosterState&) const = default;
    };

    // Starts a lifetime for a ref of the bound surface that has no alive one.
    Lifetime& startLifetime(const std::string& ref);
    PlatformCueHealth health(int64_t fromMs, int64_t toMs) const;
    void prune(int64_t beforeMs);
    std::optional<CapturePlatformRoster> rosterSnapshot(int64_t frameEndMs);
    void markUnverified(int64_t atMs);
    std::optional<CapturePlatformRoster> emptyRoster() const;

    std::optional<PlatformCueSourceIdentity> source_;
    std::optional<PlatformSurface> surface_;
    int64_t epoch_ = 0;
    std::map<LifetimeKey, Lifetime> lifetimes_;
    int64_t nextSlot_ = 0;
    int64_t slotExhaustions_ = 0;
    std::optional<int64_t> unverifiedSinceMs_;
    bool unverifiedReportBoundary_ = false;
    std::set<std::string> observedRosterRefs_;
    std::map<std::string, int64_t> generationRenewals_;
    std::optional<int64_t> lastSeq_;
    std::optional<int64_t> coveredFromMs_;
    std::optional<int64_t> lastAliveMs_;
    PlatformCueHealth lastHealth_ = PlatformCueHealth::gap;
    std::vector<Span> spans_;
    Point base_;
    std::vector<Point> points_;
    std::set<std::string> sourceActive_;
    bool activeKnown_ = false;
    std::set<std::string> suppressed_;
    bool needBaseline_ = true;
    std::vector<RosterState> rosterStates_;
    std::optional<CapturePlatformRoster> currentRoster_;
    std::optional<CapturePlatformRoster> lastEmittedRoster_;
    std::optional<int64_t> lastRosterEmittedAtMs_;
    int64_t emittedThroughMs_ = std::numeric_limits<int64_t>::min();
    int64_t droppedReports_ = 0;
};

// The worse of two healths, and a health raised to at least gap.
inline PlatformCueHealth worse(PlatformCueHealth a, PlatformCueHealth b) { return a < b ? b : a; }
inline PlatformCueHealth atLeastGap(PlatformCueHealth h) { return worse(h, PlatformCueHealth::gap); }

// The same roster with complete false when that is valid, else unchanged.
inline CapturePlatformRoster platformRosterNotComplete(CapturePlatformRoster roster) {
    if (roster.complete && CapturePlatformRoster::isValid(roster.epoch, false, roster.count, roster.entries)) {
        roster.complete = false;
    }
    return roster;
}

// A Meet device reference: "devices/", 9 to 20 bytes, ASCII digits after
// the first 8 bytes.
bool isPlatformDeviceReference(const std::string& ref);

}  // namespace CaptureClientCore
