// Platform evidence on the wire, against the loopback gateway peer over real
// sockets: a meeting-mix session granted evidence sends its mixed frames
// with it; the gateway's "platform_evidence_stopped" on the stream, or a
// reconnect whose handshake no longer grants it, withdraws it (the spool is
// scrubbed), the frames the peer receives afterwards carry none, and the
// stop finalizes with the peer.

#include <gtest/gtest.h>

#include <atomic>

#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;

// Hands out the same 32 bytes on every call, computed rather than stored: byte i is i * 5 + 9, so
// the first is 9 and the last, at i = 31, is 164, and none overflows its uint8_t. Having no state,
// one instance can serve both passes of the test.
class FixedSpoolKey final : public CaptureSpoolKeyProvider {
public:
    CaptureFoundation::SecureBytes loadOrCreateKey() override {
        CaptureFoundation::SecureBytes key(32);
        for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 5 + 9);
        return key;
    }
};

// Picks out the frames the peer received under the meeting source's id, which is the id the mixed
// frames travel under here. The result is a copy in the peer's own order and is empty until one
// arrives, so callers wait for a frame through hasMixedFrame before using at(0) or back().
std::vector<CaptureIngestFrame> mixedFrames(const CaptureTools::CaptureGatewayPeer& peer) {
    std::vector<CaptureIngestFrame> frames;
    for (const CaptureIngestFrame& frame : peer.frames()) {
        if (frame.sourceId == "meeting-1") frames.push_back(frame);
    }
    return frames;
}

// Looks for one sequence number instead of counting frames, so a wait on it can't be satisfied by
// some other mixed frame. It serves as the condition of the peer's waitUntil and is evaluated
// afresh on the frames seen so far.
bool hasMixedFrame(const CaptureTools::CaptureGatewayPeer& peer, int64_t sequence) {
    for (const CaptureIngestFrame& frame : mixedFrames(peer)) {
        if (frame.sequence == sequence) return true;
    }
    return false;
}

// Each road gets its own peer, spool directory, runtime and controller. The first audio window
// must reach the peer with evidence before the evidence is withdrawn; the second window then shows
// what the wire looks like afterwards, and the stop comes last so that frames sent while stopping
// are checked too.
TEST(CaptureSessionPlatformEvidencePeerTests, WithdrawnEvidenceLeavesTheWireAndTheStopFinalizes) {
    enum class Road { streamMessage, reconnect };
    for (const Road road : {Road::streamMessage, Road::reconnect}) {
        const bool byMessage = road == Road::streamMessage;
        SCOPED_TRACE(byMessage ? "platform_evidence_stopped on the stream" : "a reconnect that no longer grants it");
        auto diagnostics = RecordedDiagnostics::install();
        CaptureTools::CaptureGatewayPeerOptions options;
        options.grantMeetingMix = true;
        CaptureTools::CaptureGatewayPeer peer(options);
        // Atomic because the test flips it while the peer may be answering a handshake; the editor
        // holds its own shared reference, so the flag lives as long as the editor does.
        auto granting = std::make_shared<std::atomic<bool>>(true);
        peer.setHandshakeEditor([granting](CaptureHandshakeResponse& response) {
            if (granting->load() && response.capabilities) response.capabilities->platformEvidenceVersion = 1;
        });
        // Declared outside the inner block so that the spool file's directory outlives the spool,
        // the controller and the runtime using it.
        TemporaryDirectory directory("evidence-peer");
        {
            // First in its block, hence destroyed last: the transport, sleeper and controller
            // below are all built on it.
            CaptureFoundation::CaptureRuntime runtime(4);
            CaptureHTTPClientConfiguration http;
            http.tls.trustSystemRoots = false;
            auto transport = URLSessionCaptureGatewayTransport::create(
                runtime, *CaptureFoundation::Url::parse(peer.baseURL()), CaptureHTTPClient(runtime, http), std::nullopt);
            // Static, so the key provider outlives the spool of either pass.
            static FixedSpoolKey key;
            auto spool = std::make_shared<CaptureEncryptedSpool>(
                std::make_shared<FileCaptureSpoolStorage>(directory.path() / "capture.spool"), key,
                std::make_shared<AESGCMCaptureSpoolCrypto>(), CaptureEncryptedSpool::defaultMaxBytes,
                [] { return int64_t{0}; });
            auto microphone = std::make_shared<FakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone);
            auto meeting = std::make_shared<FakeCaptureAudioSource>("meeting-1", CaptureSourceKind::meetingAudio);
            auto hub = std::make_shared<PlatformCueHub>([](const std::string&) {});
            // One sleeper on the runtime serves retries, the initial handshake and control
            // polling. With the system clocks below, time passes for real here, as the sockets
            // require; nothing advances it by hand.
            auto sleeper = std::make_shared<TaskCaptureRetrySleeper>(runtime);
            CaptureSessionController::Configuration configuration;
            configuration.sources = {microphone, meeting};
            configuration.identityStore = std::make_shared<FakeIdentityStore>();
            configuration.transport = transport;
            configuration.persistence = std::make_shared<ScriptedSessionPersistence>();
            configuration.clock = std::make_shared<SystemCaptureClock>();
            configuration.monotonicClock = std::make_shared<SystemCaptureMonotonicClock>();
            configuration.livenessClock = std::make_shared<SystemCaptureContinuousClock>();
            configuration.spool = spool;
            configuration.retrySleeper = sleeper;
            configuration.initialHandshakeRetrySleeper = sleeper;
            configuration.controlPollSleeper = sleeper;
            // The mix takes both sides: this setting and the peer's grantMeetingMix option above.
            configuration.meetingMixEnabled = true;
            configuration.platformCueHub = hub;
            configuration.reconnectJitter = [](int64_t) { return int64_t{0}; };
            configuration.retryPolicy = CaptureRetryPolicy(3, 10, 10);
            auto controller = CaptureSessionController::create(runtime, configuration);
            runtime.blockOn([controller]() -> awaitable<void> {
                co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
            });
            ASSERT_TRUE(hub->isAccepting());
            // This reads the client's request, so it proves the offer; the hub accepting reports,
            // checked just before, shows that the grant came back.
            ASSERT_EQ(peer.handshakes().at(0).capabilities->platformEvidenceVersion, 1) << "offered on the wire";
            // The same reading is used as the report's time and as the time of ingestion, so the
            // report is zero milliseconds old when the hub judges it. It has to be ingested before
            // the first window, or frame 1 would have no evidence to carry.
            const int64_t now = SystemCaptureClock().nowMilliseconds();
            const PlatformCueSourceIdentity document = PlatformCueSourceIdentity::extensionDocument("doc-1");
            PlatformCueReport alive;
            alive.surface = PlatformSurface::teamsWeb;
            alive.aliveAtMs = now;
            ASSERT_TRUE(hub->ingest(alive, document, now));

            // Gives both sources the same chunk for one window. Window 0 is filled with 1 and
            // stamped 0 ms, window 1 is filled with 2 and stamped 100 ms; their mixed frames are
            // awaited as sequences 1 and 2.
            auto deliverWindow = [&](int64_t window) {
                CaptureAudioChunk chunk;
                chunk.data = std::vector<uint8_t>(3200, static_cast<uint8_t>(window + 1));
                chunk.sourceTimestampMs = window * 100;
                ASSERT_TRUE(microphone->deliver(chunk));
                ASSERT_TRUE(meeting->deliver(chunk));
            };
            deliverWindow(0);
            ASSERT_TRUE(peer.waitUntil([](const auto& seen) { return hasMixedFrame(seen, 1); }));
            ASSERT_TRUE(mixedFrames(peer).at(0).platformEvidence) << "the peer read the evidence off the frame";
            EXPECT_EQ(mixedFrames(peer).at(0).platformEvidence->surface, PlatformSurface::teamsWeb);

            // What was still owed when it was withdrawn depends on the
            // acknowledgements in flight: the count is not compared.
            const std::string line = byMessage ? "event=platform_evidence_stopped reason=revoked scrubbed_records="
                                               : "event=platform_evidence_stopped reason=not_granted scrubbed_records=";
            // Compares only the start of each detail, so any number after "scrubbed_records="
            // matches. The details are fetched anew on each call because the waits below call it
            // repeatedly while the controller works.
            auto withdrawn = [&diagnostics, &line]() {
                for (const std::string& detail : diagnostics->details("platform_speakers")) {
                    if (detail.rfind(line, 0) == 0) return true;
                }
                return false;
            };
            // The stream stays up on this road, so the withdrawal must be seen before the next
            // window is delivered; otherwise frame 2 could leave with evidence still attached.
            if (byMessage) {
                ASSERT_TRUE(peer.pushPlatformEvidenceStopped("session-1", "revoked"));
                ASSERT_TRUE(peer.waitUntil([&withdrawn](const auto&) { return withdrawn(); }));
            } else {
                // The grant is dropped before the stream is aborted, because the client may
                // reconnect at once and that handshake must already be answered without it. The
                // next window doesn't wait for the withdrawal here, so it may be delivered while
                // the client is disconnected.
                granting->store(false);
                ASSERT_TRUE(peer.abortStream());
            }
            deliverWindow(1);
            ASSERT_TRUE(peer.waitUntil([](const auto& seen) { return hasMixedFrame(seen, 2); }));
            // On the message road this already holds; on the reconnect road it is the first wait
            // for the withdrawal, and the diagnostics read below depend on it.
            ASSERT_TRUE(peer.waitUntil([&withdrawn](const auto&) { return withdrawn(); }));
            // The transport reports the stream's notice, then the controller
            // its withdrawal, once.
            const std::vector<std::string> lines = diagnostics->details("platform_speakers");
            ASSERT_EQ(lines.size(), byMessage ? 2u : 1u) << ::testing::PrintToString(lines);
            if (byMessage) {
                EXPECT_EQ(lines[0], "event=gateway_stopped reason=revoked");
            }
            EXPECT_EQ(lines.back().rfind(line, 0), 0u) << lines.back();
            EXPECT_FALSE(hub->isAccepting());
            if (!byMessage) {
                EXPECT_GE(peer.handshakes().size(), 2u) << "the reconnect's handshake";
            }

            runtime.blockOn([controller]() -> awaitable<void> { co_await controller->stop(); });
            for (const CaptureIngestFrame& frame : mixedFrames(peer)) {
                // Sequence 1 was sent while evidence was granted and may carry it. Skipping by
                // sequence rather than by position also covers that frame turning up more than
                // once.
                if (frame.sequence == 1) continue;
                EXPECT_FALSE(frame.platformEvidence) << "sequence " << frame.sequence;
                EXPECT_FALSE(frame.platformRoster) << "sequence " << frame.sequence;
            }
            // Nothing the peer received is left unaccepted: its accepted mark stands at the last
            // mixed frame. back() is valid because frame 2 was awaited above.
            EXPECT_EQ(peer.acceptedThrough("session-1", "meeting-1"), mixedFrames(peer).back().sequence);
            ASSERT_EQ(peer.finalizations().size(), 1u);
            EXPECT_EQ(peer.finalizations()[0].sessionId, "session-1");
            const std::vector<CaptureHandshakeRequest> handshakes = peer.handshakes();
            for (size_t at = 1; at < handshakes.size(); ++at) {
                const auto& capabilities = handshakes[at].capabilities;
                ASSERT_TRUE(capabilities);
                // The first handshake was checked at the start. On the reconnect road the second
                // one (at = 1) is the very handshake whose answer withdraws the evidence, so the
                // client may still offer it there, and only later ones must not. On the message
                // road the withdrawal came earlier, so each handshake after the first must leave
                // it out.
                if (byMessage || at > 1) {
                    EXPECT_FALSE(capabilities->platformEvidenceVersion) << "handshake " << at + 1 << " after the withdrawal";
                }
            }
            const CaptureClientSnapshot snapshot = runtime.blockOn(
                [controller]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
            EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
            EXPECT_FALSE(snapshot.finalizationPending);
            // Shut down while the runtime still exists to run it, before the block's end destroys
            // both.
            runtime.blockOn([controller]() -> awaitable<void> { co_await controller->shutdown(); });
        }
        // After the block, so whatever is reported during teardown still goes to this pass's
        // recorder and not into the next one's list.
        RecordedDiagnostics::uninstall();
    }
}

}  // namespace
