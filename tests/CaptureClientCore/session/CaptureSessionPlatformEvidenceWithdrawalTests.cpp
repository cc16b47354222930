// Platform evidence through a meeting-mix session's whole life, with the
// real encrypted spool: granted at the start, the mixed frames are spooled
// and sent with the hub's evidence; a later handshake of the same session
// that no longer grants it (a reconnect, or the stopped session's own
// connection) withdraws it once, scrubs what the spool still holds, sends
// nothing more with evidence, and the stop still finalizes. After a
// relaunch evidence is neither offered nor sent.

#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;

const PlatformCueSourceIdentity document = PlatformCueSourceIdentity::extensionDocument("doc-1");

class FixedSpoolKey final : public CaptureSpoolKeyProvider {
public:
    CaptureFoundation::SecureBytes loadOrCreateKey() override {
        CaptureFoundation::SecureBytes key(32);
        for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i * 11 + 3);
        return key;
    }
};

std::shared_ptr<CaptureEncryptedSpool> openSpool(const std::filesystem::path& directory) {
    static FixedSpoolKey key;
    return std::make_shared<CaptureEncryptedSpool>(std::make_shared<FileCaptureSpoolStorage>(directory / "capture.spool"),
                                                   key, std::make_shared<AESGCMCaptureSpoolCrypto>(),
                                                   CaptureEncryptedSpool::defaultMaxBytes, [] { return int64_t{0}; });
}

// A mixed session's answer; `evidence` grants platform evidence.
void scriptHandshake(CaptureSessionTestBundle& bundle, bool evidence) {
    bundle.transport->handshakes.enqueue([evidence](const CaptureHandshakeRequest& request, const std::string&,
                                                    const int64_t&) {
        CaptureGatewayCapabilities capabilities;
        capabilities.meetingMixVersion = 1;
        if (evidence) capabilities.platformEvidenceVersion = 1;
        return activeResponse(request, "token", capabilities);
    });
}

CaptureIngestAck acknowledgementOf(const CaptureIngestFrame& frame) {
    return CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId);
}

// Every mixed frame the gateway was sent, in order of sending.
std::vector<CaptureIngestFrame> mixedFramesSent(const FakeCaptureGatewayTransport& transport) {
    std::vector<CaptureIngestFrame> frames;
    for (const auto& call : transport.messages.calls()) {
        if (std::get<0>(call).sourceId == "meeting-1") frames.push_back(std::get<0>(call));
    }
    for (const auto& call : transport.batches.calls()) {
        for (const auto& frame : std::get<0>(call).frames) {
            if (frame.sourceId == "meeting-1") frames.push_back(frame);
        }
    }
    return frames;
}

std::vector<int64_t> sequencesOf(const std::vector<CaptureIngestFrame>& frames, bool withEvidence) {
    std::vector<int64_t> sequences;
    for (const CaptureIngestFrame& frame : frames) {
        if (frame.platformEvidence.has_value() == withEvidence) sequences.push_back(frame.sequence);
    }
    return sequences;
}

// A meeting-mix session on a real spool, with a cue hub whose document
// source is bound and alive: every mixed window rendered while evidence is
// granted carries the hub's evidence (chunks without a host time get gap
// evidence at once, so nothing waits in the hub).
struct EvidenceSession {
    explicit EvidenceSession(const std::filesystem::path& directory)
        : bundle({CaptureSourcePlan::microphoneAndApplication, Spool::none}) {
        bundle.configuration.meetingMixEnabled = true;
        spool = openSpool(directory);
        bundle.configuration.spool = spool;
        hub = std::make_shared<PlatformCueHub>([](const std::string&) {});
        bundle.configuration.platformCueHub = hub;
    }

    void bindCueSource() {
        const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
        PlatformCueReport report;
        report.surface = PlatformSurface::teamsWeb;
        report.aliveAtMs = now - 1000;
        ASSERT_TRUE(hub->ingest(report, document, now - 1000));
        report.aliveAtMs = now;
        ASSERT_TRUE(hub->ingest(report, document, now));
        ASSERT_TRUE(hub->boundSource());
    }

    void deliverWindow(int64_t window) {
        CaptureAudioChunk chunk;
        chunk.data = std::vector<uint8_t>(3200, static_cast<uint8_t>(window + 1));
        chunk.sourceTimestampMs = window * 100;
        ASSERT_TRUE(bundle.microphone->deliver(chunk));
        ASSERT_TRUE(bundle.meetingAudio->deliver(chunk));
        bundle.runtime().runUntilIdle();
    }

    // The spooled mixed records still owed, and how many carry evidence.
    std::vector<CaptureSpoolRecord> pending() { return spool->pending("session-1", std::string("meeting-1")); }
    size_t pendingWithEvidence() {
        size_t count = 0;
        for (const CaptureSpoolRecord& record : pending()) {
            if (record.platformEvidence || record.platformRoster) ++count;
        }
        return count;
    }

    void advance(int64_t milliseconds) {
        for (int64_t step = 0; step < milliseconds; step += 100) {
            bundle.clocks.advance(100);
            bundle.runtime().runUntilIdle();
        }
    }

    CaptureFoundation::CaptureTask<void> spawnStop(const std::shared_ptr<CaptureSessionController>& controller) {
        return bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->stop(); });
    }

    CaptureSessionTestBundle bundle;
    std::shared_ptr<CaptureEncryptedSpool> spool;
    std::shared_ptr<PlatformCueHub> hub;
};

// The road through a reconnect: the gateway grants evidence at the start,
// frames 2 and 3 wait in the spool behind a lost connection, and the new
// connection's handshake no longer grants it.
TEST(CaptureSessionPlatformEvidenceWithdrawalTests, AReconnectThatNoLongerGrantsItScrubsTheSpoolAndTheStopFinalizes) {
    TemporaryDirectory directory("evidence-reconnect");
    EvidenceSession mix(directory.path());
    CaptureSessionTestBundle& bundle = mix.bundle;
    scriptHandshake(bundle, true);
    auto controller = bundle.startedController();
    ASSERT_TRUE(mix.hub->isAccepting());
    ASSERT_EQ(Probe::negotiatedVersions(bundle, controller).platformEvidenceVersion, 1);
    EXPECT_EQ(std::get<0>(*bundle.transport->handshakes.lastCall()).capabilities->platformEvidenceVersion, 1);
    mix.bindCueSource();

    mix.deliverWindow(0);
    ASSERT_EQ(sequencesOf(mixedFramesSent(*bundle.transport), true), std::vector<int64_t>{1})
        << "the first mixed frame goes out with the hub's evidence";
    EXPECT_EQ(mixedFramesSent(*bundle.transport)[0].platformEvidence->health, PlatformCueHealth::gap);

    // The gateway stops answering: frames 2 and 3 stay owed, with evidence.
    auto lost = bundle.transport->messages.enqueueSuspended();
    mix.deliverWindow(1);
    mix.deliverWindow(2);
    ASSERT_TRUE(lost.isWaiting());
    ASSERT_EQ(mix.pending().size(), 2u);
    ASSERT_EQ(mix.pendingWithEvidence(), 2u);
    const size_t sentBeforeWithdrawal = mixedFramesSent(*bundle.transport).size();
    ASSERT_EQ(sequencesOf(mixedFramesSent(*bundle.transport), true), (std::vector<int64_t>{1, 2}))
        << "frame 2 went out once with its evidence before the connection was lost";

    // The connection drops; the new one answers without platform evidence.
    scriptHandshake(bundle, false);
    auto resent = bundle.transport->messages.enqueueSuspended();
    lost.fail(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("closed")));
    mix.advance(3000);
    ASSERT_EQ(bundle.transport->handshakes.callCount(), 2u) << "one reconnect";
    EXPECT_EQ(bundle.diagnostics->details("platform_speakers"),
              std::vector<std::string>{"event=platform_evidence_stopped reason=not_granted scrubbed_records=2"});
    EXPECT_FALSE(mix.hub->isAccepting());
    EXPECT_FALSE(Probe::negotiatedVersions(bundle, controller).platformEvidenceVersion);
    EXPECT_FALSE(Probe::negotiatedVersions(bundle, controller).platformEvidenceAdmittedSessionId);
    ASSERT_TRUE(resent.isWaiting()) << "the owed frame is sent again over the new connection";
    EXPECT_EQ(mix.pending().size(), 2u);
    EXPECT_EQ(mix.pendingWithEvidence(), 0u) << "the spool no longer holds the withdrawn evidence";
    const CaptureIngestFrame again = std::get<0>(*bundle.transport->messages.lastCall());
    EXPECT_EQ(again.sequence, 2);
    EXPECT_FALSE(again.platformEvidence);
    EXPECT_FALSE(again.platformRoster);
    resent.resolve(CaptureGatewayMessage::acknowledgement(acknowledgementOf(again)));
    bundle.runtime().runUntilIdle();

    // A window after the withdrawal is not given evidence at all; it is
    // still owed when the session stops.
    auto unanswered = bundle.transport->messages.enqueueSuspended();
    mix.deliverWindow(3);
    EXPECT_EQ(mix.hub->pendingFrameCount(), 0);
    ASSERT_EQ(mix.pending().size(), 1u);
    EXPECT_EQ(mix.pendingWithEvidence(), 0u);
    auto task = mix.spawnStop(controller);
    scriptHandshake(bundle, true);  // the stopped session's connection would grant it again
    mix.advance(1000);
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    ASSERT_EQ(bundle.transport->handshakes.callCount(), 3u) << "the owed frame goes out on the stopped connection";
    EXPECT_FALSE(Probe::negotiatedVersions(bundle, controller).platformEvidenceVersion)
        << "not offered, so not adopted";

    const std::vector<CaptureIngestFrame> sent = mixedFramesSent(*bundle.transport);
    const std::vector<CaptureIngestFrame> after(sent.begin() + static_cast<std::ptrdiff_t>(sentBeforeWithdrawal),
                                                sent.end());
    EXPECT_TRUE(sequencesOf(after, true).empty()) << "nothing after the withdrawal carries evidence";
    std::set<int64_t> delivered;
    for (const CaptureIngestFrame& frame : after) delivered.insert(frame.sequence);
    EXPECT_EQ(delivered, (std::set<int64_t>{2, 3, 4}));
    EXPECT_TRUE(mix.pending().empty());
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
    EXPECT_FALSE(snapshot.finalizationPending);
    // The reconnect was offered evidence and not granted it; withdrawn for
    // this session, no later handshake of it offers evidence, so none
    // withdraws it again.
    for (size_t call = 1; call < bundle.transport->handshakes.callCount(); ++call) {
        const CaptureHandshakeRequest request = std::get<0>(bundle.transport->handshakes.calls()[call]);
        ASSERT_TRUE(request.capabilities);
        EXPECT_EQ(request.capabilities->platformEvidenceVersion, call == 1 ? std::optional<int64_t>(1) : std::nullopt)
            << "handshake " << call + 1;
    }
    EXPECT_EQ(bundle.diagnostics->details("platform_speakers").size(), 1u);
    bundle.finish(controller);
}

// The road through the stop: frames still owed when the session stops go
// out on the stopped session's own connection, with or without the
// evidence as that connection's handshake decides.
TEST(CaptureSessionPlatformEvidenceWithdrawalTests, TheStoppedSessionsConnectionDecidesTheEvidenceOfTheOwedFrames) {
    struct Row {
        const char* name;
        bool grants;                         // the stopped session's handshake
        std::vector<std::string> lines;      // "platform_speakers"
        std::vector<int64_t> drainedWithEvidence;
    };
    const Row rows[] = {
        {"still granted: the owed frames keep their evidence", true, {}, {2, 3}},
        {"no longer granted: withdrawn, scrubbed, sent without", false,
         {"event=platform_evidence_stopped reason=not_granted scrubbed_records=2"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory directory("evidence-stop");
        EvidenceSession mix(directory.path());
        CaptureSessionTestBundle& bundle = mix.bundle;
        scriptHandshake(bundle, true);
        auto controller = bundle.startedController();
        mix.bindCueSource();
        mix.deliverWindow(0);
        auto lost = bundle.transport->messages.enqueueSuspended();
        mix.deliverWindow(1);
        mix.deliverWindow(2);
        ASSERT_TRUE(lost.isWaiting());
        ASSERT_EQ(mix.pendingWithEvidence(), 2u);

        scriptHandshake(bundle, row.grants);
        const size_t sentBefore = mixedFramesSent(*bundle.transport).size();
        auto firstOwed = bundle.transport->messages.enqueueSuspended();
        auto task = mix.spawnStop(controller);
        mix.advance(1000);
        ASSERT_TRUE(firstOwed.isWaiting()) << "the stopped session's drain sends the first owed frame";
        EXPECT_EQ(mix.pendingWithEvidence(), row.grants ? 2u : 0u) << "scrubbed before anything was sent";
        firstOwed.resolve(
            CaptureGatewayMessage::acknowledgement(acknowledgementOf(std::get<0>(*bundle.transport->messages.lastCall()))));
        mix.advance(1000);
        ASSERT_TRUE(task.isFinished());
        EXPECT_FALSE(task.error());
        EXPECT_TRUE(lost.wasCancelled()) << "the stop quiesced the live drain";

        ASSERT_EQ(bundle.transport->handshakes.callCount(), 2u);
        const CaptureHandshakeRequest stopped = std::get<0>(*bundle.transport->handshakes.lastCall());
        EXPECT_EQ(stopped.hasPendingLocalAudio, true);
        ASSERT_TRUE(stopped.capabilities);
        EXPECT_EQ(stopped.capabilities->platformEvidenceVersion, 1) << "not withdrawn yet: still offered";
        EXPECT_FALSE(mix.hub->isAccepting()) << "a stopped session's connection never takes cues";
        EXPECT_EQ(bundle.diagnostics->details("platform_speakers"), row.lines);

        std::vector<CaptureIngestFrame> sent = mixedFramesSent(*bundle.transport);
        const std::vector<CaptureIngestFrame> drained(sent.begin() + static_cast<std::ptrdiff_t>(sentBefore), sent.end());
        std::vector<int64_t> drainedSequences;
        for (const CaptureIngestFrame& frame : drained) drainedSequences.push_back(frame.sequence);
        EXPECT_EQ(drainedSequences, (std::vector<int64_t>{2, 3}));
        EXPECT_EQ(sequencesOf(drained, true), row.drainedWithEvidence);
        EXPECT_TRUE(mix.pending().empty());
        EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        EXPECT_FALSE(snapshot.finalizationPending);
        const auto stored = bundle.persistence->stored();
        ASSERT_TRUE(stored && stored->stopIntent);
        EXPECT_EQ(stored->session.state, CaptureSessionState::ended);
        bundle.finish(controller);
    }
}

// The road through a relaunch: the evidence spooled before the process
// ended stays in the spool (this process never admitted it), but the
// relaunched session neither offers nor sends it, even to a gateway that
// would grant it; the stop finalizes.
TEST(CaptureSessionPlatformEvidenceWithdrawalTests, ARelaunchedSessionNeitherOffersNorSendsTheSpooledEvidence) {
    TemporaryDirectory directory("evidence-relaunch");
    EvidenceSession mix(directory.path());
    CaptureSessionTestBundle& bundle = mix.bundle;
    scriptHandshake(bundle, true);
    auto first = bundle.startedController();
    mix.bindCueSource();
    mix.deliverWindow(0);
    auto lost = bundle.transport->messages.enqueueIgnoringCancellation();
    mix.deliverWindow(1);
    ASSERT_EQ(mix.pendingWithEvidence(), 1u);
    // The process ends here: nothing is stopped, the spool is read anew.
    lost.fail(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("closed")));
    bundle.finish(first);
    first.reset();

    bundle.configuration.spool = openSpool(directory.path());
    scriptHandshake(bundle, true);
    const size_t handshakesBefore = bundle.transport->handshakes.callCount();
    const size_t sentBefore = mixedFramesSent(*bundle.transport).size();
    auto second = bundle.makeController();
    bundle.run([second]() -> awaitable<void> { co_await second->restoreOnAppLaunch(CaptureSessionTestBundle::handoff()); });
    bundle.runtime().runUntilIdle();
    ASSERT_EQ(bundle.transport->handshakes.callCount(), handshakesBefore + 1);
    const CaptureHandshakeRequest relaunched = std::get<0>(*bundle.transport->handshakes.lastCall());
    ASSERT_TRUE(relaunched.capabilities);
    EXPECT_FALSE(relaunched.capabilities->platformEvidenceVersion) << "a restored session is not offered evidence";
    EXPECT_FALSE(Probe::negotiatedVersions(bundle, second).platformEvidenceVersion);
    EXPECT_FALSE(mix.hub->isAccepting());
    EXPECT_TRUE(bundle.diagnostics->details("platform_speakers").empty()) << "nothing was admitted to withdraw";

    mix.deliverWindow(2);
    auto task = mix.spawnStop(second);
    scriptHandshake(bundle, true);
    mix.advance(1000);
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    std::vector<CaptureIngestFrame> sent = mixedFramesSent(*bundle.transport);
    const std::vector<CaptureIngestFrame> after(sent.begin() + static_cast<std::ptrdiff_t>(sentBefore), sent.end());
    std::set<int64_t> delivered;
    for (const CaptureIngestFrame& frame : after) delivered.insert(frame.sequence);
    EXPECT_EQ(delivered, (std::set<int64_t>{2, 3})) << "the owed frame and the one mixed after the relaunch";
    EXPECT_TRUE(sequencesOf(after, true).empty()) << "no frame of the relaunched session carries evidence";
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    EXPECT_EQ(snapshotNow(bundle, second).lifecycle, CaptureClientLifecycle::ended);
    bundle.finish(second);
}

}  // namespace
