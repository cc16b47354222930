#include "tools/chaos/runner/CaptureChaosChecks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <tuple>

#include "tools/arguments/CaptureToolArguments.h"

namespace CaptureTools {

namespace {

constexpr size_t kDescribedFindings = 50;

using SourceKey = std::pair<std::string, std::string>;  // session, source

struct Copy {
    std::string eventId;
    std::string sha256;
    bool operator<(const Copy& other) const { return std::tie(eventId, sha256) < std::tie(other.eventId, other.sha256); }
    bool operator==(const Copy&) const = default;
};

class Findings {
public:
    explicit Findings(CaptureChaosCheckReport& report) : report_(report) {}
    void add(std::string text) {
        ++report_.findingCount;
        if (report_.findings.size() < kDescribedFindings) report_.findings.push_back(std::move(text));
    }

private:
    CaptureChaosCheckReport& report_;
};

std::string where(const SourceKey& key, int64_t sequence) {
    return key.first + "/" + key.second + " #" + std::to_string(sequence);
}

bool inAnyGap(const std::vector<CaptureChaosGapRecord>& gaps, const SourceKey& key, int64_t sequence) {
    return std::any_of(gaps.begin(), gaps.end(), [&](const CaptureChaosGapRecord& gap) {
        return gap.sessionId == key.first && gap.sourceId == key.second && sequence >= gap.first &&
               sequence <= gap.last;
    });
}

}  // namespace

CaptureChaosCheckReport checkCaptureChaosRun(const CaptureChaosEngineRecord& engine,
                                             const CaptureChaosPeerRecord& peer) {
    CaptureChaosCheckReport report;
    Findings findings(report);

    // What the engine numbered: every distinct frame per sequence.
    std::map<SourceKey, std::map<int64_t, std::set<Copy>>> spooled;
    for (const auto& frame : engine.spooled) {
        spooled[{frame.sessionId, frame.sourceId}][frame.sequence].insert({frame.eventId, frame.sha256});
    }
    // What the peer holds, per sequence.
    std::map<SourceKey, std::map<int64_t, std::set<Copy>>> received;
    for (const auto& copy : peer.received) {
        received[{copy.sessionId, copy.sourceId}][copy.sequence].insert({copy.eventId, copy.sha256});
    }

    for (const auto& [key, sequences] : received) {
        for (const auto& [sequence, copies] : sequences) {
            if (copies.size() < 2) continue;
            ++report.duplicates;
            std::set<std::string> eventIds;
            for (const auto& copy : copies) eventIds.insert(copy.eventId);
            findings.add(where(key, sequence) + " reached the peer as " + std::to_string(copies.size()) +
                         (eventIds.size() > 1 ? " frames under different event ids" : " frames with different audio"));
        }
    }

    std::vector<CaptureChaosGapRecord> allGaps = engine.gaps;
    allGaps.insert(allGaps.end(), peer.gaps.begin(), peer.gaps.end());

    for (const auto& [key, sequences] : spooled) {
        const auto atPeer = received.find(key);
        for (const auto& [sequence, copies] : sequences) {
            ++report.framesSpooled;
            if (copies.size() > 1) {
                ++report.duplicates;
                findings.add(where(key, sequence) + " was spooled as " + std::to_string(copies.size()) +
                             " different frames");
            }
            const std::set<Copy>* peerCopies = nullptr;
            if (atPeer != received.end()) {
                auto it = atPeer->second.find(sequence);
                if (it != atPeer->second.end()) peerCopies = &it->second;
            }
            const bool delivered = peerCopies && std::any_of(copies.begin(), copies.end(), [&](const Copy& copy) {
                                       return peerCopies->contains(copy);
                                   });
            if (delivered) {
                ++report.delivered;
            } else if (inAnyGap(allGaps, key, sequence)) {
                ++report.inGaps;
            } else if (peerCopies) {
                ++report.lost;
                ++report.digestMismatches;
                findings.add(where(key, sequence) + " is at the peer only as another frame (event id " +
                             peerCopies->begin()->eventId + ")");
            } else {
                ++report.lost;
                findings.add(where(key, sequence) + " was spooled and is neither at the peer nor in a gap");
            }
        }
    }
    for (const auto& [key, sequences] : received) {
        const auto known = spooled.find(key);
        for (const auto& [sequence, copies] : sequences) {
            if (known == spooled.end() || !known->second.contains(sequence)) ++report.receivedNotSpooled;
        }
    }

    // Nothing leaves the spool before the peer reported it durable: for each
    // sequence spooled or released, the first release reaching it must come
    // at or after its durable time.
    std::map<SourceKey, std::vector<const CaptureChaosRelease*>> releases;
    for (const auto& release : engine.released) releases[{release.sessionId, release.sourceId}].push_back(&release);
    for (auto& [key, list] : releases) {
        std::sort(list.begin(), list.end(), [](const auto* a, const auto* b) { return a->sequence < b->sequence; });
        // Earliest release at or above each entry's sequence.
        std::vector<int64_t> earliestFrom(list.size());
        int64_t earliest = std::numeric_limits<int64_t>::max();
        for (size_t i = list.size(); i-- > 0;) {
            earliest = std::min(earliest, list[i]->monotonicNs);
            earliestFrom[i] = earliest;
        }
        std::set<int64_t> checked;
        if (auto it = spooled.find(key); it != spooled.end()) {
            for (const auto& entry : it->second) checked.insert(entry.first);
        }
        for (const auto* release : list) checked.insert(release->sequence);
        const auto durable = peer.durable.find(key);
        for (int64_t sequence : checked) {
            auto first = std::lower_bound(list.begin(), list.end(), sequence,
                                          [](const auto* r, int64_t value) { return r->sequence < value; });
            if (first == list.end()) continue;  // never released
            const int64_t releasedAt = earliestFrom[static_cast<size_t>(first - list.begin())];
            std::optional<int64_t> durableAt;
            if (durable != peer.durable.end()) durableAt = durable->second.durableAt(sequence);
            if (!durableAt || *durableAt > releasedAt) {
                ++report.releasedBeforeDurable;
                findings.add(where(key, sequence) + (durableAt ? " was released " +
                                                                     std::to_string((*durableAt - releasedAt) / 1000) +
                                                                     " us before the peer reported it durable"
                                                               : " was released and never reported durable"));
            }
        }
    }

    // Finalized: by the engine and at the peer, and nothing spooled after.
    std::set<std::string> sessions;
    for (const auto& frame : engine.spooled) sessions.insert(frame.sessionId);
    for (const auto& finalized : engine.finalized) sessions.insert(finalized.sessionId);
    report.finalized = !sessions.empty();
    for (const auto& session : sessions) {
        std::optional<int64_t> firstFinalized;
        for (const auto& finalized : engine.finalized) {
            if (finalized.sessionId == session && (!firstFinalized || finalized.monotonicNs < *firstFinalized)) {
                firstFinalized = finalized.monotonicNs;
            }
        }
        const auto atPeer = peer.finalizations.find(session);
        const int64_t peerCount = atPeer == peer.finalizations.end() ? 0 : atPeer->second;
        report.peerFinalizations += peerCount;
        if (!firstFinalized || peerCount < 1) {
            report.finalized = false;
            findings.add("session " + session + (firstFinalized ? " is not finalized at the peer"
                                                                : " was never finalized by the engine"));
        }
        if (!firstFinalized) continue;
        for (const auto& frame : engine.spooled) {
            if (frame.sessionId == session && frame.monotonicNs > *firstFinalized) {
                ++report.spooledAfterFinalization;
                findings.add(where({session, frame.sourceId}, frame.sequence) + " was spooled after finalization");
            }
        }
    }
    return report;
}

namespace {

// One launch's stretch of the ledger: from its launch line to the next one.
struct LaunchWindow {
    const CaptureChaosLaunchRecord* launch = nullptr;
    int64_t begin = 0;
    int64_t end = 0;  // the next launch's line (exclusive)
    std::vector<std::pair<int64_t, double>> positions;  // (monotonic time, meeting second)
    double reached = 0;                                  // the last position written
    std::optional<double> capturingFrom;                 // where its capturing phase began
    int64_t capturingFromNs = 0;
    bool killed = false;
    std::vector<const CaptureChaosPhaseRecord*> phases;
    std::vector<const CaptureChaosCaptureRecord*> captures;
    std::vector<const CaptureChaosRefusalRecord*> refusals;

    bool holds(int64_t at) const { return at >= begin && at < end; }
    // The position written last at or before `at` (the launch's start before the first).
    double positionAt(int64_t at) const {
        const auto after = std::upper_bound(positions.begin(), positions.end(), at,
                                            [](int64_t value, const auto& entry) { return value < entry.first; });
        return after == positions.begin() ? launch->fromSeconds : std::prev(after)->second;
    }
    bool hasPositionBy(int64_t at) const { return !positions.empty() && positions.front().first <= at; }
    // The phase written last at or before `at`; none before the first.
    std::optional<std::string> phaseAt(int64_t at) const {
        std::optional<std::string> phase;
        for (const auto* entry : phases) {
            if (entry->monotonicNs <= at) phase = entry->name;
        }
        return phase;
    }
    // Where the launch stopped being about to capture: its capturing phase, or its end.
    int64_t captureStartsNs() const { return capturingFrom ? capturingFromNs : end; }
};

std::vector<LaunchWindow> launchWindows(const CaptureChaosEngineRecord& engine,
                                        const std::vector<CaptureChaosKill>& kills) {
    std::vector<LaunchWindow> windows;
    for (size_t i = 0; i < engine.launches.size(); ++i) {
        LaunchWindow window;
        window.launch = &engine.launches[i];
        window.begin = engine.launches[i].monotonicNs;
        window.end = i + 1 < engine.launches.size() ? engine.launches[i + 1].monotonicNs
                                                    : std::numeric_limits<int64_t>::max();
        for (const auto& position : engine.positions) {
            if (window.holds(position.monotonicNs)) window.positions.emplace_back(position.monotonicNs, position.meetingSeconds);
        }
        window.reached = window.positions.empty() ? window.launch->fromSeconds : window.positions.back().second;
        for (const auto& phase : engine.phases) {
            if (!window.holds(phase.monotonicNs)) continue;
            window.phases.push_back(&phase);
            if (phase.name == "capturing" && !window.capturingFrom) {
                window.capturingFrom = window.positionAt(phase.monotonicNs);
                window.capturingFromNs = phase.monotonicNs;
            }
        }
        for (const auto& capture : engine.captures) {
            if (window.holds(capture.monotonicNs)) window.captures.push_back(&capture);
        }
        for (const auto& refusal : engine.refusals) {
            if (window.holds(refusal.monotonicNs)) window.refusals.push_back(&refusal);
        }
        window.killed = std::any_of(kills.begin(), kills.end(),
                                    [&](const CaptureChaosKill& kill) { return window.holds(kill.monotonicNs); });
        windows.push_back(std::move(window));
    }
    return windows;
}

// A source's stream id as the engine's `capture` lines name the source ("meeting-audio": meeting_audio).
std::string sourceKindOf(const std::string& sourceId) {
    std::string kind = sourceId;
    std::replace(kind.begin(), kind.end(), '-', '_');
    return kind;
}

// The lanes asked for, and any other stream the ledger spooled, in name order.
std::vector<CaptureChaosLane> lanesOf(const CaptureChaosEngineRecord& engine, std::vector<CaptureChaosLane> lanes) {
    for (const auto& frame : engine.spooled) {
        const bool known = std::any_of(lanes.begin(), lanes.end(),
                                       [&](const CaptureChaosLane& lane) { return lane.sourceId == frame.sourceId; });
        if (!known) lanes.push_back({frame.sourceId, {sourceKindOf(frame.sourceId)}, false});
    }
    std::sort(lanes.begin(), lanes.end(),
              [](const CaptureChaosLane& a, const CaptureChaosLane& b) { return a.sourceId < b.sourceId; });
    return lanes;
}

bool feeds(const CaptureChaosLane& lane, const CaptureChaosCaptureRecord& capture) {
    return std::any_of(lane.sources.begin(), lane.sources.end(), [&](const std::string& source) {
        return std::find(capture.capturing.begin(), capture.capturing.end(), source) != capture.capturing.end();
    });
}

}  // namespace

std::vector<CaptureChaosLane> captureChaosLanes(bool meetingMix) {
    if (meetingMix) return {{"meeting-audio", {"microphone", "meeting_audio"}, true}};
    return {{"meeting-audio", {"meeting_audio"}, false}, {"microphone", {"microphone"}, false}};
}

std::vector<CaptureChaosInFlight> inFlightAtKills(const CaptureChaosEngineRecord& engine,
                                                  const std::vector<CaptureChaosKill>& kills, double boundSeconds,
                                                  const std::vector<CaptureChaosLane>& given) {
    const std::vector<LaunchWindow> windows = launchWindows(engine, kills);
    const std::vector<CaptureChaosLane> lanes = lanesOf(engine, given);
    std::vector<CaptureChaosInFlight> out;
    for (const auto& kill : kills) {
        CaptureChaosInFlight entry;
        const auto window = std::find_if(windows.begin(), windows.end(),
                                         [&](const LaunchWindow& w) { return w.holds(kill.monotonicNs); });
        if (window == windows.end() || !window->hasPositionBy(kill.monotonicNs)) {
            out.push_back(entry);
            continue;
        }
        entry.positionSeconds = window->positionAt(kill.monotonicNs);
        if (window->phaseAt(kill.monotonicNs) != "capturing" || !window->capturingFrom) {
            out.push_back(entry);
            continue;
        }
        for (const auto& lane : lanes) {
            // From where the lane last began to capture, or its last frame.
            double since = *window->capturingFrom;
            for (const auto& frame : engine.spooled) {
                if (frame.sourceId == lane.sourceId && frame.monotonicNs >= window->capturingFromNs &&
                    frame.monotonicNs <= kill.monotonicNs) {
                    since = std::max(since, window->positionAt(frame.monotonicNs));
                }
            }
            // Until the kill, or where the session stopped the lane's capture.
            bool capturing = true;
            double stoppedAt = *entry.positionSeconds;
            for (const auto* capture : window->captures) {
                if (capture->monotonicNs < window->capturingFromNs || capture->monotonicNs > kill.monotonicNs) continue;
                const bool now = feeds(lane, *capture);
                if (now && !capturing) since = std::max(since, capture->meetingSeconds);
                if (!now && capturing) stoppedAt = capture->meetingSeconds;
                capturing = now;
            }
            const double until = capturing ? *entry.positionSeconds : std::min(stoppedAt, *entry.positionSeconds);
            const double seconds = std::max(0.0, until - since);
            entry.secondsPerSource[lane.sourceId] = seconds;
            // Meeting times are bounded (the ledger's reader takes at most the longest meeting).
            entry.frames += static_cast<int64_t>(std::floor(seconds * 10 + 1e-9));
            if (seconds > boundSeconds) entry.overBound = true;
        }
        out.push_back(entry);
    }
    return out;
}

std::vector<std::optional<int64_t>> recoveryTimesNs(const CaptureChaosEngineRecord& engine, bool fromFirstPosition) {
    std::vector<std::optional<int64_t>> out;
    for (size_t i = 0; i < engine.launches.size(); ++i) {
        const auto& launch = engine.launches[i];
        if (!launch.relaunch) continue;
        const int64_t end = i + 1 < engine.launches.size() ? engine.launches[i + 1].monotonicNs
                                                            : std::numeric_limits<int64_t>::max();
        std::optional<int64_t> start;
        if (!fromFirstPosition) {
            start = launch.monotonicNs;
        } else {
            for (const auto& position : engine.positions) {
                if (position.monotonicNs >= launch.monotonicNs && position.monotonicNs < end) {
                    start = position.monotonicNs;
                    break;
                }
            }
        }
        std::optional<int64_t> first;
        const auto consider = [&](int64_t at) {
            if (start && at > *start && at < end && (!first || at < *first)) first = at;
        };
        for (const auto& frame : engine.spooled) consider(frame.monotonicNs);
        for (const auto& finalized : engine.finalized) consider(finalized.monotonicNs);
        out.push_back(first ? std::optional<int64_t>(*first - *start) : std::nullopt);
    }
    return out;
}

namespace {

std::string describeFault(const CaptureChaosStorageFault& fault, const LaunchWindow& window) {
    const char* name = ::strerrorname_np(fault.errorNumber);
    return fault.operation + " " + (name ? std::string(name) : "errno " + std::to_string(fault.errorNumber)) +
           " on " + std::filesystem::path(fault.path).filename().string() + " at " +
           formatToolNumber(window.positionAt(fault.monotonicNs)) + " s";
}

std::string describeCapture(const CaptureChaosCaptureRecord* state) {
    if (!state) return "no capture state recorded";
    std::string sources;
    for (const auto& source : state->capturing) sources += (sources.empty() ? "" : ", ") + source;
    return "lifecycle " + state->lifecycle + ", " +
           (sources.empty() ? std::string("no source capturing") : "capturing " + sources) + " (from " +
           formatToolNumber(state->meetingSeconds) + " s)";
}

// What a launch did before its capturing phase, up to `toNs`: starting, or
// restoring and how often the gateway refused the restore.
std::string describeBeforeCapture(const LaunchWindow& window, int64_t toNs) {
    std::string phase = "launching";
    for (const auto* entry : window.phases) {
        if (entry->monotonicNs < window.captureStartsNs() && entry->name != "capturing") phase = entry->name;
        if (entry->monotonicNs >= window.captureStartsNs()) break;
    }
    int64_t refused = 0;
    for (const auto* refusal : window.refusals) {
        if (refusal->monotonicNs < window.captureStartsNs() && refusal->monotonicNs <= toNs) ++refused;
    }
    std::string text = phase;
    if (window.capturingFrom) text += " until " + formatToolNumber(*window.capturingFrom) + " s";
    if (refused > 0) {
        text += ": the gateway refused the restore " + std::to_string(refused) + (refused == 1 ? " time" : " times");
    }
    return text;
}

// Why a lane did not capture from `from` to `to` (meeting seconds; `fromNs`
// to `toNs` of the ledger) in a launch: what the launch was doing for most
// of the stretch (before its capturing phase, its start or restore; in it,
// the session's capture as the engine recorded it), and the storage fault
// injected last in the stretch (or, where nothing captured any more, the
// last one before capture changed).
std::string whyUncaptured(const std::vector<CaptureChaosStorageFault>& faults, const LaunchWindow& window,
                          int64_t fromNs, int64_t toNs, double from, double to) {
    // The capture state held for the longest part of the stretch in the
    // capturing phase (none: before the launch's first `capture` line).
    const CaptureChaosCaptureRecord* state = nullptr;
    double stateSeconds = -std::numeric_limits<double>::infinity();
    if (window.capturingFrom) {
        const double a = std::max(from, *window.capturingFrom);
        std::vector<const CaptureChaosCaptureRecord*> records;
        for (const auto* capture : window.captures) {
            if (capture->monotonicNs >= window.capturingFromNs) records.push_back(capture);
        }
        for (size_t i = 0; i <= records.size(); ++i) {
            const CaptureChaosCaptureRecord* held = i == 0 ? nullptr : records[i - 1];
            const double heldFrom = held ? held->meetingSeconds : *window.capturingFrom;
            const double heldTo = i < records.size() ? records[i]->meetingSeconds : std::numeric_limits<double>::max();
            const double overlap = std::min(heldTo, to) - std::max(heldFrom, a);
            if (overlap > stateSeconds) {
                state = held;
                stateSeconds = overlap;
            }
        }
    } else {
        // A launch that did not capture: the state it recorded (a restored
        // session that does not capture).
        for (const auto* capture : window.captures) {
            if (capture->monotonicNs <= toNs) state = capture;
        }
    }
    const double beforeCapture =
        window.capturingFrom ? std::min(to, *window.capturingFrom) - from : to - from;
    const bool restoreOrStart = window.capturingFrom ? beforeCapture > 0 && beforeCapture >= stateSeconds : !state;

    const CaptureChaosStorageFault* fault = nullptr;
    const bool fenced = !restoreOrStart && state && state->capturing.empty();
    const int64_t faultsFrom = fenced ? window.begin : fromNs;
    const int64_t faultsTo = fenced ? state->monotonicNs : toNs;
    for (const auto& candidate : faults) {
        if (window.holds(candidate.monotonicNs) && candidate.monotonicNs >= faultsFrom &&
            candidate.monotonicNs <= faultsTo) {
            fault = &candidate;
        }
    }
    std::string why = fault ? "after " + describeFault(*fault, window) + ": " : "no storage fault in that launch; ";
    why += restoreOrStart ? describeBeforeCapture(window, toNs) : describeCapture(state);
    if (!window.capturingFrom) {
        // A launch that ended capture without capturing: what it did instead.
        std::string phases;
        for (const auto* phase : window.phases) phases += (phases.empty() ? "" : ", ") + phase->name;
        why += "; the launch from " + formatToolNumber(window.launch->fromSeconds) + " s did not capture (" +
               (phases.empty() ? std::string("no phase") : phases) + ")";
    }
    return why;
}

// Where a kill's down time ends at the latest for the launch after it: its
// start, or where the gateway answered again after an outage under way in
// its restore (the meeting second the outage was to end at, or the one the
// launch had reached when it ended, if later), plus the restore's retry and
// its handshake.
double downTimeBound(const LaunchWindow& window, const CaptureChaosCaptureRules& rules) {
    double answered = window.launch->fromSeconds;
    for (const auto& outage : rules.outages) {
        if (outage.fromNs >= window.captureStartsNs() || outage.toNs <= window.begin) continue;
        const double endedAt = outage.toNs < window.end ? window.positionAt(outage.toNs) : window.reached;
        answered = std::max({answered, outage.untilSeconds, endedAt});
    }
    return answered + rules.restoreRetrySeconds + rules.restoreHandshakeSeconds;
}

}  // namespace

double CaptureChaosLaneCapture::uncapturedSeconds() const {
    double seconds = 0;
    for (const auto& stretch : uncaptured) seconds += stretch.toSeconds - stretch.fromSeconds;
    return seconds;
}

std::vector<CaptureChaosLaneCapture> laneCaptures(const CaptureChaosEngineRecord& engine,
                                                  const std::vector<CaptureChaosKill>& kills,
                                                  const std::vector<CaptureChaosStorageFault>& faults,
                                                  const CaptureChaosCaptureRules& rules) {
    const std::vector<LaunchWindow> windows = launchWindows(engine, kills);
    std::vector<CaptureChaosLaneCapture> lanes;
    for (const auto& lane : lanesOf(engine, rules.lanes)) {
        CaptureChaosLaneCapture capture;
        capture.sourceId = lane.sourceId;
        if (lane.mix) capture.mixOf = lane.sources;
        // How far the meeting is accounted for (captured, or a kill's), in
        // which launch and at what moment of it, and whether a kill's down
        // time runs from there. A stretch counted is told by the launch it
        // began in.
        double accounted = 0;
        const LaunchWindow* accountedIn = windows.empty() ? nullptr : &windows.front();
        int64_t accountedNs = accountedIn ? accountedIn->begin : 0;
        bool killDowntime = false;
        const auto account = [&](const LaunchWindow& window, double to, int64_t toNs) {
            if (to - accounted > rules.allowanceSeconds) {
                capture.uncaptured.push_back(
                    {accounted, to, whyUncaptured(faults, *accountedIn, accountedNs, toNs, accounted, to)});
            }
            if (to >= accounted) {
                accounted = to;
                accountedIn = &window;
                accountedNs = std::min(toNs, window.end - 1);
            }
        };
        for (const auto& window : windows) {
            if (killDowntime) {
                // The kill's down time: until this launch captures, gives up
                // capture or is killed in its restore, at most to its bound;
                // what the restore took beyond it counts.
                const double bound = std::max(accounted, downTimeBound(window, rules));
                const double restoredAt = window.capturingFrom ? *window.capturingFrom : window.reached;
                const int64_t restoredNs = window.capturingFrom ? window.capturingFromNs : window.end;
                if (restoredAt > bound && (window.capturingFrom || window.killed)) {
                    capture.uncaptured.push_back(
                        {bound, restoredAt, whyUncaptured(faults, window, window.begin, restoredNs, bound, restoredAt)});
                    accounted = restoredAt;
                } else {
                    accounted = std::max(accounted, std::min(restoredAt, bound));
                }
                accountedIn = &window;
                accountedNs = window.capturingFrom ? window.capturingFromNs : window.begin;
            }
            if (!window.capturingFrom) {
                // A launch that never captured: one killed in its restore
                // (the kill's, to its bound), one that finished a stopped
                // session, one that failed.
                if (!killDowntime) account(window, window.reached, window.end);
            } else {
                // Frames a restore spools before capture goes on (a meeting-mix
                // session mixing what it held) carry audio from before: they
                // say nothing of how far capture got.
                for (const auto& frame : engine.spooled) {
                    if (frame.sourceId != lane.sourceId || !window.holds(frame.monotonicNs) ||
                        frame.monotonicNs < window.capturingFromNs) {
                        continue;
                    }
                    const double at = window.positionAt(frame.monotonicNs);
                    account(window, at, frame.monotonicNs);
                    capture.capturedUntilSeconds = std::max(capture.capturedUntilSeconds.value_or(at), at);
                }
                account(window, window.reached, window.end);
            }
            killDowntime = window.killed;
        }
        if (accountedIn && !killDowntime) account(*accountedIn, rules.meetingSeconds, accountedIn->end);
        lanes.push_back(std::move(capture));
    }
    return lanes;
}

std::optional<int64_t> medianOf(std::vector<int64_t> values) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) / 2];
}

std::optional<int64_t> maximumOf(const std::vector<int64_t>& values) {
    if (values.empty()) return std::nullopt;
    return *std::max_element(values.begin(), values.end());
}

}  // namespace CaptureTools
