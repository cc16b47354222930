// The chaos engine process killed and launched again: a first launch of the
// real program against the loopback gateway peer is sent SIGKILL (during
// capture, or while its stopped session still owes the gateway audio), and
// a relaunch from where it was killed (run here, in this process) restores
// the session, finishes the meeting and finalizes it once. Every record the
// ledger says the engine spooled is then at the peer bit for bit, or in a
// gap, and no sequence reached the peer under two identities.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/chaos/engine/CaptureChaosEngine.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

#ifndef CAPTURE_CHAOS_ENGINE_PROGRAM
#error "CAPTURE_CHAOS_ENGINE_PROGRAM names the engine program under test"
#endif

extern char** environ;

namespace {

using namespace CaptureTools;
using Kind = CaptureChaosLedgerEntry::Kind;

constexpr const char* kSession = "chaos-test-1";
constexpr double kMeetingSeconds = 8;

// A first launch of the program, its output in a file beside the state.
class EngineChild {
public:
    EngineChild(const std::filesystem::path& state, const std::string& gateway, bool meetingMix) {
        std::vector<std::string> arguments = {CAPTURE_CHAOS_ENGINE_PROGRAM, "--state", state.string(), "--gateway", gateway,
                                              "--launch", "first", "--meeting-seconds", std::to_string(kMeetingSeconds),
                                              "--session-id", kSession};
        if (meetingMix) arguments.push_back("--meeting-mix");
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = (state.parent_path() / "engine-output.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) pid_ = -1;
    }
    ~EngineChild() {
        if (pid_ > 0) kill();
    }

    bool started() const { return pid_ > 0; }
    // Whether the child has ended (collecting it when it has).
    bool ended() {
        if (pid_ <= 0) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::vector<CaptureChaosLedgerEntry> entriesOf(const std::vector<CaptureChaosLedgerEntry>& ledger, Kind kind) {
    std::vector<CaptureChaosLedgerEntry> found;
    for (const auto& entry : ledger) {
        if (entry.kind == kind) found.push_back(entry);
    }
    return found;
}

// Waits (real time, on the child) until the ledger shows `condition`; false
// when the child ended first or a minute went by.
bool awaitLedger(EngineChild& child, const std::filesystem::path& ledger,
                 const std::function<bool(const std::vector<CaptureChaosLedgerEntry>&)>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition(readCaptureChaosLedger(ledger))) return true;
        if (child.ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The phases a launch went through.
std::vector<std::string> phasesFrom(const std::vector<CaptureChaosLedgerEntry>& ledger, const CaptureChaosLedgerEntry& launch) {
    std::vector<std::string> phases;
    for (auto it = std::find(ledger.begin(), ledger.end(), launch); it != ledger.end(); ++it) {
        if (it->kind == Kind::launch && !(*it == launch)) break;
        if (it->kind == Kind::phase) phases.emplace_back(toString(it->phase));
    }
    return phases;
}

double lastPosition(const std::vector<CaptureChaosLedgerEntry>& ledger) {
    double position = 0;
    for (const auto& entry : entriesOf(ledger, Kind::position)) position = entry.meetingSeconds;
    return position;
}

// The check of a whole run: finalized once, and every spooled record at the
// peer as it was spooled or inside a gap; no sequence at the peer under
// two identities or two audios.
void expectNothingLost(const std::vector<CaptureChaosLedgerEntry>& ledger, const CaptureGatewayPeer& peer) {
    EXPECT_TRUE(entriesOf(ledger, Kind::error).empty()) << entriesOf(ledger, Kind::error).front().text;
    EXPECT_EQ(entriesOf(ledger, Kind::finalized).size(), 1u);
    bool finalizedAtPeer = false;
    for (const auto& finalization : peer.finalizations()) finalizedAtPeer = finalizedAtPeer || finalization.sessionId == kSession;
    EXPECT_TRUE(finalizedAtPeer);

    // What the peer received: per source and sequence, the identities and digests.
    std::map<std::pair<std::string, int64_t>, std::set<std::pair<std::string, std::string>>> received;
    for (const auto& frame : peer.frames()) {
        if (frame.sessionId != kSession) continue;
        const auto audio = CaptureFoundation::base64::decode(frame.audioBase64);
        ASSERT_TRUE(audio) << frame.eventId;
        received[{frame.sourceId, frame.sequence}].insert({frame.eventId, CaptureFoundation::crypto::sha256Hex(*audio)});
    }
    for (const auto& [key, identities] : received) {
        EXPECT_EQ(identities.size(), 1u) << key.first << " sequence " << key.second << " reached the peer twice over";
    }
    // The gaps: the engine's own and those the peer was told of.
    std::vector<std::tuple<std::string, int64_t, int64_t>> gaps;
    for (const auto& gap : entriesOf(ledger, Kind::gap)) gaps.emplace_back(gap.sourceId, gap.first, gap.last);
    for (const auto& gap : peer.gaps()) {
        if (gap.sessionId == kSession) gaps.emplace_back(gap.sourceId, gap.startSequence, gap.endSequence);
    }
    const auto inGap = [&](const std::string& sourceId, int64_t sequence) {
        for (const auto& [source, first, last] : gaps) {
            if (source == sourceId && sequence >= first && sequence <= last) return true;
        }
        return false;
    };
    // Durable at the peer, not only received: per source, the sequences
    // through the last one spooled that are neither durable nor in a gap
    // there may only be ones the engine never spooled.
    std::map<std::string, int64_t> spooledThrough;
    for (const auto& spooled : entriesOf(ledger, Kind::spooled)) {
        spooledThrough[spooled.sourceId] = std::max(spooledThrough[spooled.sourceId], spooled.sequence);
    }
    std::map<std::string, std::vector<CaptureSequenceRange>> notDurable;
    for (const auto& [sourceId, through] : spooledThrough) notDurable[sourceId] = peer.unaccounted(kSession, sourceId, through);
    int64_t delivered = 0;
    for (const auto& spooled : entriesOf(ledger, Kind::spooled)) {
        for (const auto& range : notDurable[spooled.sourceId]) {
            EXPECT_FALSE(spooled.sequence >= range.first && spooled.sequence <= range.last)
                << spooled.eventId << " was spooled and is not durable at the peer";
        }
        const auto found = received.find({spooled.sourceId, spooled.sequence});
        const bool atPeer = found != received.end() && found->second.count({spooled.eventId, spooled.sha256}) == 1;
        delivered += atPeer ? 1 : 0;
        EXPECT_TRUE(atPeer || inGap(spooled.sourceId, spooled.sequence))
            << spooled.eventId << " was spooled and is neither at the peer nor in a gap";
    }
    EXPECT_GT(delivered, 0);

    // Each launch's clock starts past where the last one's could have got
    // to: a source's timestamps rise with its sequences across launches.
    std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> lastOf;  // (source, epoch) -> (sequence, timestamp)
    for (const auto& spooled : entriesOf(ledger, Kind::spooled)) {
        auto [it, first] = lastOf.try_emplace({spooled.sourceId, spooled.epoch}, spooled.sequence, spooled.sourceTimestampMs);
        if (first) continue;
        EXPECT_GT(spooled.sequence, it->second.first) << spooled.eventId;
        EXPECT_GT(spooled.sourceTimestampMs, it->second.second) << spooled.eventId << " is not later than the record before it";
        it->second = {spooled.sequence, spooled.sourceTimestampMs};
    }
}

class CaptureChaosEngineRelaunchTest : public ::testing::TestWithParam<bool> {
protected:
    CaptureChaosEngineOptions relaunchOptions(const std::vector<CaptureChaosLedgerEntry>& ledger) const {
        CaptureChaosEngineOptions options;
        options.stateDirectory = state;
        options.gatewayURL = gateway;
        options.launch = CaptureChaosLaunchKind::relaunch;
        options.meetingSeconds = kMeetingSeconds;
        options.fromSeconds = lastPosition(ledger);
        options.meetingMix = GetParam();
        options.sessionId = kSession;
        return options;
    }

    CaptureTestSupport::TemporaryDirectory directory{"chaos-engine"};
    std::filesystem::path state = directory.path() / "state";
    std::filesystem::path ledgerPath = state / "ledger.txt";
    std::unique_ptr<CaptureGatewayPeer> peer = [] {
        CaptureGatewayPeerOptions options;
        options.grantDualWatermarks = true;
        options.grantMeetingMix = true;
        return std::make_unique<CaptureGatewayPeer>(options);
    }();
    std::string gateway = peer->baseURL() + "/gw/";
};

TEST_P(CaptureChaosEngineRelaunchTest, KilledWhileCapturingTheRelaunchRestoresFinishesAndLosesNothing) {
    EngineChild child(state, gateway, GetParam());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(awaitLedger(child, ledgerPath, [](const auto& ledger) { return lastPosition(ledger) >= 3; }))
        << "the first launch did not capture for three seconds";
    child.kill();

    const auto killed = readCaptureChaosLedger(ledgerPath);
    ASSERT_FALSE(entriesOf(killed, Kind::spooled).empty());
    EXPECT_TRUE(entriesOf(killed, Kind::finalized).empty());
    EXPECT_EQ(runCaptureChaosEngineLaunch(relaunchOptions(killed)), 0);

    const auto ledger = readCaptureChaosLedger(ledgerPath);
    const auto launches = entriesOf(ledger, Kind::launch);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].launchKind, CaptureChaosLaunchKind::relaunch);
    EXPECT_EQ(launches[1].fromSeconds, lastPosition(killed));
    // Draining shows when the stop found audio still owed, as a slow
    // machine may.
    std::vector<std::string> relaunchPhases = phasesFrom(ledger, launches[1]);
    std::erase(relaunchPhases, "draining");
    EXPECT_EQ(relaunchPhases, (std::vector<std::string>{"restoring", "capturing", "stopping", "finalizing", "finalized"}));
    EXPECT_GT(entriesOf(ledger, Kind::spooled).size(), entriesOf(killed, Kind::spooled).size())
        << "the relaunch captured the rest of the meeting";
    EXPECT_GE(lastPosition(ledger), kMeetingSeconds);
    expectNothingLost(ledger, *peer);
}

TEST_P(CaptureChaosEngineRelaunchTest, KilledWhileTheStoppedSessionOwesAudioTheRelaunchDrainsAndFinalizes) {
    EngineChild child(state, gateway, GetParam());
    ASSERT_TRUE(child.started());
    // Near the meeting's end the gateway stops answering: the stop finds
    // audio it cannot deliver, and the engine is killed while it drains.
    ASSERT_TRUE(awaitLedger(child, ledgerPath, [](const auto& ledger) { return lastPosition(ledger) >= kMeetingSeconds - 2; }));
    peer->setDefaultReply(CaptureGatewayPeerReply::of(CaptureGatewayPeerReply::Kind::drop));
    ASSERT_TRUE(awaitLedger(child, ledgerPath, [](const auto& ledger) {
        for (const auto& entry : entriesOf(ledger, Kind::phase)) {
            if (entry.phase == CaptureChaosPhase::draining) return true;
        }
        return false;
    })) << "the stopped session did not drain";
    child.kill();
    peer->setDefaultReply(CaptureGatewayPeerReply::acknowledge());

    const auto killed = readCaptureChaosLedger(ledgerPath);
    EXPECT_TRUE(entriesOf(killed, Kind::finalized).empty());
    EXPECT_EQ(runCaptureChaosEngineLaunch(relaunchOptions(killed)), 0);

    const auto ledger = readCaptureChaosLedger(ledgerPath);
    const auto launches = entriesOf(ledger, Kind::launch);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(phasesFrom(ledger, launches[1]), (std::vector<std::string>{"restoring", "draining", "finalizing", "finalized"}));
    EXPECT_EQ(entriesOf(killed, Kind::spooled).size(), entriesOf(ledger, Kind::spooled).size())
        << "a stopped session captures nothing more";
    EXPECT_FALSE(entriesOf(ledger, Kind::released).empty());
    expectNothingLost(ledger, *peer);

    // A third launch finds the session finalized and has nothing to do.
    auto again = relaunchOptions(ledger);
    EXPECT_EQ(runCaptureChaosEngineLaunch(again), 0);
    const auto after = readCaptureChaosLedger(ledgerPath);
    EXPECT_EQ(entriesOf(after, Kind::finalized).size(), 1u);
    EXPECT_EQ(entriesOf(after, Kind::spooled).size(), entriesOf(ledger, Kind::spooled).size());
}

// A relaunch while the gateway is down: each restore the gateway refuses
// gets a `refused` line at its meeting second, a meeting second apart, and
// once the gateway answers the restore goes through and the session ends
// finalized.
TEST_P(CaptureChaosEngineRelaunchTest, EachRefusedRestoreHasItsLine) {
    EngineChild child(state, gateway, GetParam());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(awaitLedger(child, ledgerPath, [](const auto& ledger) { return lastPosition(ledger) >= 2; }));
    child.kill();
    peer->setOutage(true);

    const auto killed = readCaptureChaosLedger(ledgerPath);
    std::atomic<bool> done{false};
    std::thread gateway([&] {
        // Back after three refusals.
        while (!done && entriesOf(readCaptureChaosLedger(ledgerPath), Kind::refused).size() < 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        peer->setOutage(false);
    });
    const int status = runCaptureChaosEngineLaunch(relaunchOptions(killed));
    done = true;
    gateway.join();
    EXPECT_EQ(status, 0);

    const auto ledger = readCaptureChaosLedger(ledgerPath);
    const auto refused = entriesOf(ledger, Kind::refused);
    ASSERT_GE(refused.size(), 3u);
    EXPECT_GE(refused.front().meetingSeconds, lastPosition(killed));
    EXPECT_LT(refused.front().meetingSeconds, lastPosition(killed) + 0.5);
    for (size_t i = 1; i < refused.size(); ++i) {
        EXPECT_GE(refused[i].meetingSeconds - refused[i - 1].meetingSeconds, 1.0) << "asked again a meeting second later";
    }
    const auto launches = entriesOf(ledger, Kind::launch);
    ASSERT_EQ(launches.size(), 2u);
    for (const auto& line : refused) EXPECT_GT(line.mono, launches[1].mono) << "written by the relaunch";
    expectNothingLost(ledger, *peer);
}

INSTANTIATE_TEST_SUITE_P(Sessions, CaptureChaosEngineRelaunchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "MeetingMix" : "PerSource"; });

}  // namespace
