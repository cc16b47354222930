#include "tools/chaos/runner/CaptureChaosChecks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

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
