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

std::vector<CaptureChaosInFlight> inFlightAtKills(const CaptureChaosEngineRecord& engine,
                                                  const std::vector<CaptureChaosKill>& kills, double boundSeconds) {
    std::set<std::string> sources;
    for (const auto& frame : engine.spooled) sources.insert(frame.sourceId);
    std::vector<CaptureChaosInFlight> out;
    for (const auto& kill : kills) {
        CaptureChaosInFlight entry;
        // The launch the kill ended.
        const CaptureChaosLaunchRecord* launch = nullptr;
        int64_t launchEnd = kill.monotonicNs;
        for (const auto& l : engine.launches) {
            if (l.monotonicNs <= kill.monotonicNs && (!launch || l.monotonicNs >= launch->monotonicNs)) launch = &l;
        }
        if (!launch) {
            out.push_back(entry);
            continue;
        }
        const auto inLaunch = [&](int64_t at) { return at >= launch->monotonicNs && at <= launchEnd; };
        // The position at a moment of the launch: the last one written before it.
        const auto positionAt = [&](int64_t at) -> std::optional<double> {
            std::optional<double> position;
            for (const auto& p : engine.positions) {
                if (p.monotonicNs >= launch->monotonicNs && p.monotonicNs <= at) position = p.meetingSeconds;
            }
            return position;
        };
        std::optional<std::string> phase;
        for (const auto& p : engine.phases) {
            if (inLaunch(p.monotonicNs)) phase = p.name;
        }
        entry.positionSeconds = positionAt(kill.monotonicNs);
        if (!entry.positionSeconds || phase != "capturing") {
            out.push_back(entry);
            continue;
        }
        for (const auto& source : sources) {
            std::optional<int64_t> lastSpooled;
            for (const auto& frame : engine.spooled) {
                if (frame.sourceId == source && inLaunch(frame.monotonicNs)) lastSpooled = frame.monotonicNs;
            }
            double from = launch->fromSeconds;
            if (lastSpooled) from = positionAt(*lastSpooled).value_or(launch->fromSeconds);
            const double seconds = std::max(0.0, *entry.positionSeconds - from);
            entry.secondsPerSource[source] = seconds;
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

    bool holds(int64_t at) const { return at >= begin && at < end; }
    // The position written last at or before `at` (the launch's start before the first).
    double positionAt(int64_t at) const {
        const auto after = std::upper_bound(positions.begin(), positions.end(), at,
                                            [](int64_t value, const auto& entry) { return value < entry.first; });
        return after == positions.begin() ? launch->fromSeconds : std::prev(after)->second;
    }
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
            if (window.holds(phase.monotonicNs) && phase.name == "capturing" && !window.capturingFrom) {
                window.capturingFrom = window.positionAt(phase.monotonicNs);
                window.capturingFromNs = phase.monotonicNs;
            }
        }
        window.killed = std::any_of(kills.begin(), kills.end(),
                                    [&](const CaptureChaosKill& kill) { return window.holds(kill.monotonicNs); });
        windows.push_back(std::move(window));
    }
    return windows;
}

std::string describeFault(const CaptureChaosStorageFault& fault, const LaunchWindow& window) {
    const char* name = ::strerrorname_np(fault.errorNumber);
    return fault.operation + " " + (name ? std::string(name) : "errno " + std::to_string(fault.errorNumber)) +
           " on " + std::filesystem::path(fault.path).filename().string() + " at " +
           formatToolNumber(window.positionAt(fault.monotonicNs)) + " s";
}

// Why a lane did not capture from `fromNs` to `toNs` of a launch: the
// capture the engine recorded last by then, and the storage fault injected
// last in the stretch (or, where nothing captured any more, the last one
// before capture changed).
std::string whyUncaptured(const CaptureChaosEngineRecord& engine, const std::vector<CaptureChaosStorageFault>& faults,
                          const LaunchWindow& window, int64_t fromNs, int64_t toNs) {
    const CaptureChaosCaptureRecord* state = nullptr;
    for (const auto& capture : engine.captures) {
        if (window.holds(capture.monotonicNs) && capture.monotonicNs <= toNs) state = &capture;
    }
    const CaptureChaosStorageFault* fault = nullptr;
    const int64_t faultsFrom = state && state->capturing.empty() ? window.begin : fromNs;
    const int64_t faultsTo = state && state->capturing.empty() ? state->monotonicNs : toNs;
    for (const auto& candidate : faults) {
        if (window.holds(candidate.monotonicNs) && candidate.monotonicNs >= faultsFrom &&
            candidate.monotonicNs <= faultsTo) {
            fault = &candidate;
        }
    }
    std::string why = fault ? "after " + describeFault(*fault, window) + ": " : "no storage fault in that launch; ";
    if (!state) {
        why += "no capture state recorded";
    } else {
        std::string sources;
        for (const auto& source : state->capturing) sources += (sources.empty() ? "" : ", ") + source;
        why += "lifecycle " + state->lifecycle + ", " +
               (sources.empty() ? std::string("no source capturing") : "capturing " + sources) + " (from " +
               formatToolNumber(state->meetingSeconds) + " s)";
    }
    if (!window.capturingFrom) {
        // A launch that ended capture without capturing: what it did instead.
        std::string phases;
        for (const auto& phase : engine.phases) {
            if (window.holds(phase.monotonicNs)) phases += (phases.empty() ? "" : ", ") + phase.name;
        }
        why += "; the launch from " + formatToolNumber(window.launch->fromSeconds) + " s did not capture (" +
               (phases.empty() ? std::string("no phase") : phases) + ")";
    }
    return why;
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
                                                  double meetingSeconds, double allowanceSeconds) {
    const std::vector<LaunchWindow> windows = launchWindows(engine, kills);
    std::set<std::string> sources;
    for (const auto& frame : engine.spooled) sources.insert(frame.sourceId);
    std::vector<CaptureChaosLaneCapture> lanes;
    for (const auto& source : sources) {
        CaptureChaosLaneCapture lane;
        lane.sourceId = source;
        // How far the meeting is accounted for (captured, or a kill's), and
        // whether a kill's down time runs from there.
        // How far the meeting is accounted for (captured, or a kill's), in
        // which launch and at what moment of it, and whether a kill's down
        // time runs from there. A stretch counted is told by the launch it
        // began in.
        double accounted = 0;
        const LaunchWindow* accountedIn = windows.empty() ? nullptr : &windows.front();
        int64_t accountedNs = accountedIn ? accountedIn->begin : 0;
        bool killDowntime = false;
        const auto account = [&](const LaunchWindow& window, double to, int64_t toNs) {
            if (to - accounted > allowanceSeconds) {
                lane.uncaptured.push_back({accounted, to, whyUncaptured(engine, faults, *accountedIn, accountedNs, toNs)});
            }
            if (to >= accounted) {
                accounted = to;
                accountedIn = &window;
                accountedNs = std::min(toNs, window.end - 1);
            }
        };
        for (const auto& window : windows) {
            if (!window.capturingFrom) {
                // A launch that never captured: one killed in its restore
                // (still the kill's), one that finished a stopped session,
                // one that failed.
                if (!killDowntime) {
                    account(window, window.reached, window.end);
                } else {
                    accounted = std::max(accounted, window.reached);
                    if (!window.killed) {
                        // The kill's down time ends where this launch gave up capture.
                        accountedIn = &window;
                        accountedNs = window.begin;
                    }
                }
            } else {
                if (killDowntime) {
                    accounted = std::max(accounted, *window.capturingFrom);
                    accountedIn = &window;
                    accountedNs = window.begin;
                }
                // Frames a restore spools before capture goes on (a meeting-mix
                // session mixing what it held) carry audio from before: they
                // say nothing of how far capture got.
                for (const auto& frame : engine.spooled) {
                    if (frame.sourceId != source || !window.holds(frame.monotonicNs) ||
                        frame.monotonicNs < window.capturingFromNs) {
                        continue;
                    }
                    const double at = window.positionAt(frame.monotonicNs);
                    account(window, at, frame.monotonicNs);
                    lane.capturedUntilSeconds = std::max(lane.capturedUntilSeconds.value_or(at), at);
                }
                account(window, window.reached, window.end);
            }
            killDowntime = window.killed;
        }
        if (accountedIn && !killDowntime) account(*accountedIn, meetingSeconds, accountedIn->end);
        lanes.push_back(std::move(lane));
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
