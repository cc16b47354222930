// The spool soaked under storage faults and kills. A child appends records
// of two sources, acknowledges them, records gaps and lets eviction and
// compaction (whole and staged) run, with the fault library failing its
// writes, forced writes and renames at random, and is SIGKILLed at a random
// moment; then the file is loaded here, without faults, and held against
// everything the child reported before it died:
// - the file always loads (a torn tail is cut away);
// - an acknowledgement of records that returned is kept (one carried by a
//   taken gap may be taken back by a kill before the rewrite that writes it
//   commits), and none is found that failed or was never made;
// - every record whose append returned is still pending, unless it was
//   acknowledged or evicted into a gap; none comes back that was
//   acknowledged, whose append failed, or that was never appended, and
//   every record that comes back is whole (bit for bit what was appended);
// - every gap recorded is kept until the gateway takes it; a gap whose
//   recording failed is not found, and no pending record lies inside a gap
//   that stands in for its sequences (spoolFull and the like);
// - a gap of another reason comes only from the load itself: a record cut
//   after its checkpoint is lost to a spoolCorrupt gap, which stands for
//   the audio, not the sequence (the next append numbers it again). It
//   names only an append that did not return, and covers no record that did.
// - after the load, no temporary file of a killed rewrite is left.
// The next round's child loads the file and goes on from it.
//
// CAPTURE_CHAOS_SOAK_ROUNDS sets the number of rounds (default 100; several
// hundred for a long local run), CAPTURE_CHAOS_SOAK_SEED the first seed;
// CAPTURE_CHAOS_SOAK_KEEP names a directory that gets the file and the
// child's lines of the first round with a finding.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "tests/support/TemporaryDirectory.h"
#include "tests/tools/chaos/faults/ChaosChild.h"
#include "tests/tools/chaos/faults/ChaosSpoolFiles.h"

namespace CaptureChaosFaultsTesting {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxBytes = 96 * 1024;

int64_t environmentNumber(const char* name, int64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoll(text, nullptr, 10) : fallback;
}

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

bool covered(const Ranges& ranges, int64_t sequence) {
    for (const auto& [first, last] : ranges) {
        if (first <= sequence && sequence <= last) return true;
    }
    return false;
}

// What the parent knows of one source between two loads.
struct SourceModel {
    std::set<int64_t> held;           // appended (returned) and not known released
    std::set<int64_t> everAppended;   // appends that returned, this round or loaded
    std::set<int64_t> failedAppends;  // failed and not appended since
    // Record acknowledgements that returned are durable; a taken gap
    // advances the acknowledgement too, but in memory first and in the file
    // at the next rewrite's commit, so a kill before it may take that back.
    int64_t acknowledged = 0;
    int64_t acknowledgedAtMost = 0;
    std::optional<int64_t> appendInFlight;
    std::optional<int64_t> acknowledgementInFlight;
    Ranges gaps;        // recorded (returned) or loaded
    Ranges failedGaps;  // failed, this round
    std::optional<std::pair<int64_t, int64_t>> gapInFlight;
    // Gaps the gateway took (acknowledged, or in flight at the kill): they
    // may leave the file, and what they cover is accounted for, in every
    // later round too.
    Ranges released;
};

struct Figures {
    int64_t rounds = 0;
    int64_t kills = 0;
    int64_t killsMidLoad = 0;
    int64_t operationsReturned = 0;
    int64_t operationsFailed = 0;
    std::map<std::string, int64_t> failures;  // by error case
    int64_t loadFailures = 0;                 // child loads failed by a fault (retried)
    int64_t faultsInjected = 0;
    std::map<std::string, int64_t> faultsByOperation;  // "<op> <errno>"
    int64_t evicted = 0;
    int64_t cutAfterCheckpoint = 0;  // appends the load found cut after their checkpoint
    std::vector<std::string> findings;
};

class SoakRound {
public:
    SoakRound(std::map<std::string, SourceModel>& models, Figures& figures, int64_t round)
        : models_(models), figures_(figures), round_(round) {}

    void take(const std::string& line) {
        std::istringstream fields(line);
        std::string tag;
        fields >> tag;
        if (tag == "loaded") {
            loaded_ = true;
            return;
        }
        if (tag == "load-failed") {
            ++figures_.loadFailures;
            return;
        }
        if (tag == "t") {
            std::string what, source;
            int64_t first = 0, last = 0;
            fields >> what >> source >> first;
            SourceModel& model = models_[source];
            if (what == "A") model.appendInFlight = first;
            if (what == "K") model.acknowledgementInFlight = first;
            if (what == "G") {
                fields >> last;
                model.gapInFlight = std::pair(first, last);
            }
            if (what == "Q") {
                // A taken gap also acknowledges its source through its end.
                fields >> last;
                model.released.push_back({first, last});
                model.acknowledgementInFlight = last;
            }
            return;
        }
        std::string source, outcome;
        int64_t first = 0, last = 0;
        fields >> source >> first;
        if (tag == "G" || tag == "Q" || tag == "P") fields >> last;
        fields >> outcome;
        SourceModel& model = models_[source];
        const bool ok = outcome == "ok";
        ok ? ++figures_.operationsReturned : ++figures_.operationsFailed;
        if (!ok) ++figures_.failures[tag + " " + outcome];
        if (tag == "A") {
            model.appendInFlight.reset();
            if (ok) {
                model.held.insert(first);
                model.everAppended.insert(first);
                model.failedAppends.erase(first);
            } else {
                model.failedAppends.insert(first);
            }
        } else if (tag == "K") {
            model.acknowledgementInFlight.reset();
            if (ok) {
                model.acknowledged = std::max(model.acknowledged, first);
                model.acknowledgedAtMost = std::max(model.acknowledgedAtMost, first);
                std::erase_if(model.held, [&](int64_t s) { return s <= model.acknowledged; });
            }
        } else if (tag == "G") {
            model.gapInFlight.reset();
            (ok ? model.gaps : model.failedGaps).push_back({first, last});
        } else if (tag == "Q") {
            // Taken into `released` when tried.
            model.acknowledgementInFlight.reset();
            if (ok) model.acknowledgedAtMost = std::max(model.acknowledgedAtMost, last);
        } else {
            finding("unexpected line \"" + line + "\"");
        }
    }

    bool loaded() const { return loaded_; }

    // Holds the loaded state against the model, then makes it the model.
    void check(const CaptureEncryptedSpool::Snapshot& state) {
        for (const auto& source : kSources) {
            SourceModel& model = models_[source];
            const CaptureSpoolCursor cursor{kSession, source};
            const int64_t acknowledged =
                state.acknowledgements.count(cursor) ? state.acknowledgements.at(cursor) : int64_t{0};
            std::set<int64_t> pending;
            for (const auto& [key, record] : state.records) {
                if (key.sourceId != source) continue;
                pending.insert(key.sequence);
                if (!(record == chaosRecord(source, key.sequence))) {
                    finding(source + " " + std::to_string(key.sequence) + " came back altered");
                }
            }
            Ranges gaps;
            Ranges consuming;  // the gaps that stand in for the sequences they cover
            if (auto list = state.gapRecords.find(kSession); list != state.gapRecords.end()) {
                for (const auto& gap : list->second) {
                    if (gap.sourceId != source) continue;
                    gaps.push_back({gap.startSequence, gap.endSequence});
                    if (CaptureEncryptedSpool::consumesSequences(gap.reason)) {
                        consuming.push_back({gap.startSequence, gap.endSequence});
                        continue;
                    }
                    for (int64_t s = gap.startSequence; s <= gap.endSequence; ++s) {
                        const bool explained = covered(model.gaps, s) || model.appendInFlight == s ||
                                               model.failedAppends.count(s);
                        if (!explained) {
                            finding(source + ": " + std::string(toString(gap.reason)) + " gap at " +
                                    std::to_string(s) + " stands for no append that failed or was cut");
                        } else if (!covered(model.gaps, s)) {
                            ++figures_.cutAfterCheckpoint;
                        }
                    }
                }
            }
            const std::string where = source + ": ";
            if (acknowledged < model.acknowledged) {
                finding(where + "acknowledgement through " + std::to_string(model.acknowledged) + " lost (loaded " +
                        std::to_string(acknowledged) + ")");
            }
            if (acknowledged > model.acknowledgedAtMost && acknowledged != model.acknowledgementInFlight.value_or(-1)) {
                finding(where + "acknowledged through " + std::to_string(acknowledged) + ", never acknowledged (" +
                        std::to_string(model.acknowledgedAtMost) + " was)");
            }
            for (int64_t sequence : pending) {
                if (sequence <= acknowledged) finding(where + std::to_string(sequence) + " acknowledged but pending");
                if (covered(consuming, sequence)) finding(where + std::to_string(sequence) + " pending inside a gap");
                const bool appended = model.everAppended.count(sequence) || model.appendInFlight == sequence;
                if (!appended && model.failedAppends.count(sequence)) {
                    finding(where + std::to_string(sequence) + " came back after its append failed");
                } else if (!appended) {
                    finding(where + std::to_string(sequence) + " came back, never appended");
                }
            }
            for (int64_t sequence : model.held) {
                if (sequence <= acknowledged || pending.count(sequence)) continue;
                if (covered(consuming, sequence) || covered(model.released, sequence)) {
                    ++figures_.evicted;
                } else {
                    finding(where + std::to_string(sequence) + " lost (appended, not acknowledged, in no gap)");
                }
            }
            for (const auto& [first, last] : model.gaps) {
                for (int64_t s = first; s <= last; ++s) {
                    if (!covered(gaps, s) && !covered(model.released, s)) {
                        finding(where + "gap at " + std::to_string(s) + " lost");
                    }
                }
            }
            for (const auto& [first, last] : model.failedGaps) {
                for (int64_t s = first; s <= last; ++s) {
                    const bool explained = covered(model.gaps, s) || model.everAppended.count(s) ||
                                           (model.gapInFlight && model.gapInFlight->first <= s &&
                                            s <= model.gapInFlight->second);
                    if (!explained && covered(consuming, s)) {
                        finding(where + "gap at " + std::to_string(s) + " found after its recording failed");
                    }
                }
            }
            SourceModel next;
            next.held = pending;
            next.everAppended = pending;
            next.acknowledged = acknowledged;
            next.acknowledgedAtMost = acknowledged;
            next.gaps = gaps;
            next.released = model.released;
            model = next;
        }
    }

    void finding(const std::string& text) {
        figures_.findings.push_back("round " + std::to_string(round_) + ": " + text);
    }

private:
    std::map<std::string, SourceModel>& models_;
    Figures& figures_;
    int64_t round_;
    bool loaded_ = false;
};

// The parent's model against small hand-made rounds: what a load may
// legitimately show passes, what loses or invents data is a finding.
CaptureEncryptedSpool::Snapshot loadedState(const std::vector<int64_t>& pending,
                                            const std::vector<CaptureSessionGap>& gaps) {
    CaptureEncryptedSpool::Snapshot state;
    for (int64_t sequence : pending) {
        const CaptureSpoolRecord record = chaosRecord("meeting", sequence);
        state.records.emplace(CaptureSpoolRecordKey::of(record), record);
    }
    if (!gaps.empty()) state.gapRecords[kSession] = gaps;
    return state;
}

CaptureSessionGap gapOf(int64_t first, int64_t last, CaptureGapReason reason) {
    CaptureSessionGap gap = chaosGap("meeting", first, last);
    gap.reason = reason;
    return gap;
}

TEST(CaptureChaosSpoolSoakTests, TheModelTellsALoadsOwnGapsFromLostRecords) {
    using R = CaptureGapReason;
    struct Round {
        std::vector<std::string> lines;
        std::vector<int64_t> pending;
        std::vector<CaptureSessionGap> gaps;
        std::string finding;  // empty: none expected
    };
    struct Case {
        const char* name;
        std::vector<Round> rounds;
    };
    const std::vector<Case> cases{
        // Killed inside the append of 3 after its checkpoint: the load holds
        // a spoolCorrupt gap for it, and the next child appends 3 again.
        {"cut append numbered again",
         {{{"loaded", "t A meeting 1", "A meeting 1 ok", "t A meeting 2", "A meeting 2 ok", "t A meeting 3"},
           {1, 2},
           {gapOf(3, 3, R::spoolCorrupt)},
           ""},
          {{"loaded", "t A meeting 3", "A meeting 3 ok"}, {1, 2, 3}, {gapOf(3, 3, R::spoolCorrupt)}, ""}}},
        {"failed append lost to a corrupt gap",
         {{{"loaded", "t A meeting 1", "A meeting 1 diskFull"}, {}, {gapOf(1, 1, R::spoolCorrupt)}, ""}}},
        // A record inside a gap that stands in for its sequence is a finding.
        {"pending inside a capacity gap",
         {{{"loaded", "t A meeting 1", "A meeting 1 ok"}, {1}, {gapOf(1, 1, R::spoolFull)}, "1 pending inside a gap"}}},
        // A spoolCorrupt gap never explains a record whose append returned.
        {"returned record gone under a corrupt gap",
         {{{"loaded", "t A meeting 1", "A meeting 1 ok", "t A meeting 2"},
           {},
           {gapOf(1, 2, R::spoolCorrupt)},
           "1 lost (appended, not acknowledged, in no gap)"}}},
        {"corrupt gap with no append behind it",
         {{{"loaded", "t A meeting 1", "A meeting 1 ok"}, {1}, {gapOf(2, 2, R::spoolCorrupt)}, "gap at 2 stands for no append"}}},
        {"returned record evicted into a capacity gap",
         {{{"loaded", "t A meeting 1", "A meeting 1 ok", "t A meeting 2", "A meeting 2 ok"},
           {2},
           {gapOf(1, 1, R::spoolFull)},
           ""}}},
    };
    for (const auto& c : cases) {
        Figures figures;
        std::map<std::string, SourceModel> models;
        for (size_t i = 0; i < c.rounds.size(); ++i) {
            const Round& round = c.rounds[i];
            const size_t before = figures.findings.size();
            SoakRound soak(models, figures, static_cast<int64_t>(i));
            for (const auto& line : round.lines) soak.take(line);
            soak.check(loadedState(round.pending, round.gaps));
            std::string found;
            for (size_t f = before; f < figures.findings.size(); ++f) found += figures.findings[f] + "; ";
            if (round.finding.empty()) {
                EXPECT_EQ(found, "") << c.name << ", round " << i;
            } else {
                EXPECT_NE(found.find(round.finding), std::string::npos) << c.name << ", round " << i << ": " << found;
            }
        }
    }
}

TEST(CaptureChaosSpoolSoakTests, NothingKeptIsLostOrAlteredUnderFaultsAndKills) {
    CaptureTestSupport::TemporaryDirectory directory("chaos-spool-soak");
    const fs::path root = directory.path() / "spool";
    const fs::path spoolPath = root / "capture.spool";
    const fs::path faultLog = directory.path() / "faults.log";
    const int64_t rounds = environmentNumber("CAPTURE_CHAOS_SOAK_ROUNDS", 100);
    const uint64_t seed = static_cast<uint64_t>(environmentNumber("CAPTURE_CHAOS_SOAK_SEED", 2026));
    std::mt19937_64 random(seed);
    const std::vector<std::string> rates{"0.002", "0.01", "0.03", "0.08"};

    Figures figures;
    std::map<std::string, SourceModel> models;
    for (int64_t round = 0; round < rounds && figures.findings.size() < 20; ++round) {
        ++figures.rounds;
        const std::map<std::string, std::string> settings{
            {"CAPTURE_CHAOS_FAULT_ROOT", root.string()},
            {"CAPTURE_CHAOS_FAULT_SEED", std::to_string(random())},
            {"CAPTURE_CHAOS_FAULT_RATE", rates[random() % rates.size()]},
            {"CAPTURE_CHAOS_FAULT_KINDS", "enospc,fsync,rename"},
            {"CAPTURE_CHAOS_FAULT_SKIP", std::to_string(random() % 40)},
            {"CAPTURE_CHAOS_FAULT_LOG", faultLog.string()},
        };
        SoakRound soak(models, figures, round);
        std::vector<std::string> transcript;
        {
            ChaosChild child(CAPTURE_CHAOS_FAULTS_PROBE,
                             {"soak", spoolPath.string(), std::to_string(random()), std::to_string(kMaxBytes)}, settings,
                             CAPTURE_CHAOS_FAULTS_LIBRARY);
            // Killed after a number of reported lines, or after a few
            // milliseconds of its life (which can fall inside its load).
            const bool byLines = random() % 2 == 0;
            const int64_t lines = 1 + static_cast<int64_t>(random() % 240);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 40000);
            for (int64_t read = 0; !byLines || read < lines; ++read) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (!byLines && left.count() <= 0) break;
                auto line = child.readLine(byLines ? std::chrono::milliseconds(60000) : left);
                if (!line) break;
                transcript.push_back(*line);
                soak.take(*line);
            }
            child.kill();
            for (const auto& line : child.readAll()) {
                transcript.push_back(line);
                soak.take(line);
            }
            const int status = child.wait();
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
                ++figures.kills;
                if (!soak.loaded()) ++figures.killsMidLoad;
            } else if (!(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 4))) {
                soak.finding("the child ended with status " + std::to_string(status));
            }
        }
        const size_t before = figures.findings.size();
        // The file as the child left it, for a finding to be looked into.
        std::vector<uint8_t> left;
        if (fs::exists(spoolPath)) {
            std::ifstream in(spoolPath, std::ios::binary);
            left.assign(std::istreambuf_iterator<char>(in), {});
        }
        try {
            ChaosSpool reloaded(spoolPath, kMaxBytes);
            soak.check(reloaded.spool->snapshot());
            // The load removed what killed rewrites left behind.
            std::error_code noDirectory;  // killed before it made one
            for (const auto& entry : fs::directory_iterator(root, noDirectory)) {
                if (entry.path() != spoolPath) soak.finding("left in the spool's directory: " + entry.path().filename().string());
            }
        } catch (const CaptureSpoolError& error) {
            soak.finding(std::string("the file does not load: ") + std::string(CaptureSpoolError::caseName(error.errorCase())));
        }
        if (figures.findings.size() != before) {
            std::string tail;
            for (size_t i = transcript.size() > 30 ? transcript.size() - 30 : 0; i < transcript.size(); ++i) {
                tail += "  " + transcript[i] + "\n";
            }
            ADD_FAILURE() << figures.findings[before] << "\nthe child's last lines:\n" << tail;
            if (const char* keep = std::getenv("CAPTURE_CHAOS_SOAK_KEEP"); keep && *keep && before == 0) {
                fs::create_directories(keep);
                std::ofstream(fs::path(keep) / "left.spool", std::ios::binary)
                    .write(reinterpret_cast<const char*>(left.data()), static_cast<std::streamsize>(left.size()));
                std::ofstream lines(fs::path(keep) / "transcript.txt");
                for (const auto& line : transcript) lines << line << "\n";
            }
            if (!fs::exists(spoolPath)) break;
            // A file that does not load ends the soak.
            if (figures.findings.back().find("does not load") != std::string::npos) break;
        }
    }
    {
        std::ifstream in(faultLog);
        std::string line;
        while (std::getline(in, line)) {
            ++figures.faultsInjected;
            std::istringstream fields(line);
            std::string mono, op, error;
            fields >> mono >> op >> error;
            ++figures.faultsByOperation[op + " " + error];
        }
    }
    std::ostringstream report;
    report << "rounds " << figures.rounds << ", kills " << figures.kills << " (" << figures.killsMidLoad
           << " before the load finished), faults injected " << figures.faultsInjected << ", operations returned "
           << figures.operationsReturned << ", failed " << figures.operationsFailed << ", loads failed by a fault "
           << figures.loadFailures << ", records evicted into gaps " << figures.evicted
           << ", appends cut after their checkpoint " << figures.cutAfterCheckpoint << ", findings "
           << figures.findings.size() << "\n";
    report << "  faults:";
    for (const auto& [what, count] : figures.faultsByOperation) report << " " << what << " x" << count << ";";
    report << "\n";
    for (const auto& [what, count] : figures.failures) report << "  " << what << ": " << count << "\n";
    for (const auto& finding : figures.findings) report << "  finding: " << finding << "\n";
    std::cout << report.str();
    EXPECT_TRUE(figures.findings.empty()) << report.str();
    EXPECT_GT(figures.kills, rounds / 2);
    EXPECT_GT(figures.faultsInjected, 0);
}

}  // namespace
}  // namespace CaptureChaosFaultsTesting
