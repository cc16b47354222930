// The loopback gateway peer speaks the protocol: what it grants, how it
// acknowledges, what it refuses, and what it records.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"
#include "CaptureClientCore/model/CaptureSessionControlSnapshot.h"
#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "foundation/Json.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "CaptureClientCore/model/CaptureAudioFormat.h"
#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "tools/gateway_peer/CaptureGatewayPeerReplyChooser.h"
#include "tests/support/TemporaryDirectory.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTools;
using boost::asio::awaitable;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::Url;
namespace json = CaptureFoundation::json;

// Talks to a gateway peer on the loopback interface through the real HTTP and WebSocket client,
// and checks both what the client sees and what the peer recorded. A handshake comes first, since
// its answer carries the token that opens a stream; exchange() then sends frames or gaps and
// collects the replies, and the peer's accessors show watermarks, durable times, copies and
// summaries. Sessions live inside the peer, so a second handshake finds the earlier state, while
// restart() begins with a new peer and a new client. Options take effect through restart(), ahead
// of the handshake that relies on them.
class PeerTests : public ::testing::Test {
protected:
    void SetUp() override { restart({}); }

    // Replaces the peer that SetUp started, and with it the tokens, watermarks and records held
    // there. The client is rebuilt too, so no connection to the former peer is carried over.
    void restart(CaptureGatewayPeerOptions options) {
        peer = std::make_unique<CaptureGatewayPeer>(options);
        CaptureHTTPClientConfiguration configuration;
        configuration.tls.trustSystemRoots = false;
        client.emplace(runtime, configuration);
    }

    // Blocks until the answer is in. An error status comes back as a response and does not throw,
    // which is how the tests read 401, 404 and 503. Without a bearer no Authorization header is
    // sent.
    CaptureHTTPResponse request(std::string method, std::string path, std::string body = {},
                                std::optional<std::string> bearer = std::string("b")) {
        CaptureHTTPRequest http;
        http.method = std::move(method);
        http.url = *Url::parse(peer->baseURL() + path);
        if (bearer) http.setHeader("Authorization", "Bearer " + *bearer);
        http.body = std::move(body);
        auto c = *client;
        // The coroutine reads c and http from the lambda's captures, so the lambda has to outlive
        // it; blockOn holds on until the response is there.
        return runtime.blockOn([c, http]() -> awaitable<CaptureHTTPResponse> { co_return co_await c.load(http); });
    }

    // Names session s-1 on every call, so a repeated handshake is a reconnect to the same session.
    // With nothing offered, the request carries no capabilities at all.
    CaptureHandshakeResponse handshake(bool offerDual = false, bool offerMix = false) {
        CaptureHandshakeRequest request;
        request.sessionId = "s-1";
        request.meetingId = "m-1";
        request.sources = {CaptureSourceDescriptor{"mic", CaptureSourceKind::microphone, 1}};
        if (offerDual || offerMix) {
            CaptureClientCapabilities capabilities;
            if (offerDual) capabilities.dualWatermarkVersion = 1;
            if (offerMix) capabilities.meetingMixVersion = 1;
            request.capabilities = capabilities;
        }
        // this-> is needed because the local variable request hides the method of that name.
        auto response = this->request("POST", "/v1/capture/handshake", CaptureGatewayWireCodec::encodeHandshake(request));
        EXPECT_EQ(response.statusCode, 200);
        return CaptureGatewayWireCodec::decodeHandshakeResponse(response.body);
    }

    // Opens the stream with the token; sends each text and collects `expected` replies.
    std::vector<CaptureGatewayMessage> exchange(const std::string& token, const std::vector<std::string>& texts,
                                                size_t expected, std::string subprotocol = "capture-gateway.v1") {
        // A call opens one stream and closes it again. All texts are sent before the first reply
        // is read. Replies beyond the expected count are not looked at, and with 0 the call
        // returns without knowing that the peer has read anything, so such callers wait on the
        // peer afterwards.
        CaptureHTTPRequest upgrade;
        upgrade.url = *Url::parse(peer->baseURL() + "/v1/capture/stream");
        upgrade.setHeader("Authorization", "Bearer " + token);
        upgrade.setHeader("Sec-WebSocket-Protocol", subprotocol);
        auto socket = client->makeWebSocketTask(upgrade);
        socket->resume();
        auto replies = runtime.blockOn([socket, texts, expected]() -> awaitable<std::vector<CaptureGatewayMessage>> {
            for (const auto& text : texts) co_await socket->send(CaptureWebSocketMessage::text(text));
            std::vector<CaptureGatewayMessage> out;
            while (out.size() < expected) {
                auto message = co_await socket->receive();
                out.push_back(CaptureGatewayWireCodec::decodeServerMessage(message.bytes));
            }
            co_return out;
        });
        socket->cancel(CaptureWebSocketCloseCode::normalClosure, std::nullopt);
        // The condition is never true, so this just runs the loop for 2 ms to let the close go out
        // before the socket is dropped.
        runtime.runUntil([]() { return false; }, std::chrono::milliseconds(2));
        return replies;
    }

    static std::string frameText(int64_t sequence) {
        CaptureIngestFrame frame;
        frame.sessionId = "s-1";
        frame.writerGeneration = 1;
        frame.sourceId = "mic";
        frame.sequence = sequence;
        frame.eventId = "e" + std::to_string(sequence);
        // Decodes to a single byte, not a frame of audio. The peer still acknowledges it but
        // counts a protocol violation, so tests that expect none use audioFrameText.
        frame.audioBase64 = "AA==";
        return CaptureGatewayWireCodec::encodeFrame(frame);
    }

    // A frame with one 100 ms frame of audio, every sample `value`.
    static std::string audioFrameText(int64_t sequence, int16_t value) {
        CaptureIngestFrame frame;
        frame.sessionId = "s-1";
        frame.writerGeneration = 1;
        frame.sourceId = "mic";
        frame.sourceEpoch = 1;
        frame.sequence = sequence;
        frame.eventId = "e" + std::to_string(sequence);
        std::vector<uint8_t> audio;
        for (int i = 0; i < 1600; ++i) {
            // Low byte first, going through unsigned so that both halves are plain bit patterns:
            // 10 becomes 0a 00, and -100 would become 9c ff.
            audio.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xff));
            audio.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
        }
        frame.audioBase64 = CaptureFoundation::base64::encode(audio);
        frame.audioFormat = CaptureAudioFormat::engineFormat();
        return CaptureGatewayWireCodec::encodeFrame(frame);
    }

    // Members are destroyed in reverse order, so the client goes before the peer and both go
    // before the runtime the client works on.
    CaptureTestRuntime runtime;
    std::unique_ptr<CaptureGatewayPeer> peer;
    std::optional<CaptureHTTPClient> client;
};

TEST_F(PeerTests, AcknowledgesTheContiguousRunAndRemembersItAcrossHandshakes) {
    const auto first = handshake();
    EXPECT_EQ(first.acknowledgements, (std::map<std::string, int64_t>{{"mic", 0}}));
    auto replies = exchange(first.sessionToken, {frameText(1), frameText(3), frameText(2)}, 3);
    std::vector<int64_t> acknowledged;
    for (const auto& reply : replies) acknowledged.push_back(reply.asAcknowledgement()->acknowledgedSequence);
    // 3 arrives over a hole: the watermark stays at 1 until 2 fills it.
    EXPECT_EQ(acknowledged, (std::vector<int64_t>{1, 1, 3}));
    const auto second = handshake();
    EXPECT_EQ(second.acknowledgements.at("mic"), 3);
    EXPECT_NE(second.sessionToken, first.sessionToken);
}

TEST_F(PeerTests, WithDualWatermarksADurableAcknowledgementFollowsTheAcceptedOne) {
    CaptureGatewayPeerOptions options;
    options.grantDualWatermarks = true;
    restart(options);
    const auto granted = handshake(true);
    ASSERT_TRUE(granted.capabilities);
    EXPECT_EQ(granted.capabilities->dualWatermarkVersion, 1);
    EXPECT_EQ(granted.capabilities->durableIngress, true);
    // One frame gives two replies here, accepted first and durable second, hence the 2.
    auto replies = exchange(granted.sessionToken, {frameText(1)}, 2);
    const CaptureIngestAck* accepted = replies[0].asAcknowledgement();
    const CaptureIngestAck* durable = replies[1].asAcknowledgement();
    ASSERT_TRUE(accepted && durable);
    EXPECT_EQ(accepted->phase, CaptureIngestAcknowledgementPhase::accepted);
    EXPECT_EQ(durable->phase, CaptureIngestAcknowledgementPhase::durable);
    EXPECT_EQ(durable->durableThrough, durable->acknowledgedSequence);
    // Not offered by the client: not granted.
    const auto plain = handshake(false);
    // The grant is decided anew at each handshake, although the session had it before.
    EXPECT_EQ(plain.capabilities->dualWatermarkVersion, std::nullopt);
}

struct UpgradeCase {
    const char* name;
    bool validToken;
    const char* subprotocol;
};

// Uses WithParamInterface because PeerTests already derives from ::testing::Test; TestWithParam
// would bring in a second one.
class PeerUpgradeTests : public PeerTests, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(PeerUpgradeTests, TheStreamNeedsTheTokenAndTheSubprotocol) {
    const UpgradeCase& c = GetParam();
    // Made for both cases, so the forged token is refused while a valid one exists.
    const auto granted = handshake();
    try {
        exchange(c.validToken ? granted.sessionToken : "forged", {frameText(1)}, 1, c.subprotocol);
        FAIL() << "the stream opened";
    } catch (const CaptureURLError& error) {
        // The refused upgrade is an HTTP answer instead of a switch to WebSocket, which the client
        // reports as a bad server response.
        EXPECT_EQ(error.errorCode(), CaptureURLError::Code::badServerResponse);
    }
    EXPECT_EQ(peer->streamsOpened(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, PeerUpgradeTests,
                         ::testing::Values(UpgradeCase{"ForgedToken", false, "capture-gateway.v1"},
                                           UpgradeCase{"OtherSubprotocol", true, "chat.v2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerTests, FinalizationJobsAreFoundAgainByTheirRequestKey) {
    handshake();
    // The same key is posted twice; the second call must find the first job instead of starting
    // another.
    const std::string body = R"({"protocolVersion":1,"finalizationJobVersion":1,"requestKey":"k"})";
    auto first = request("POST", "/v1/capture/sessions/s-1/finalization-jobs", body);
    auto again = request("POST", "/v1/capture/sessions/s-1/finalization-jobs", body);
    ASSERT_EQ(first.statusCode, 200);
    EXPECT_EQ(CaptureFinalizationJobStatus::fromJson(json::parse(first.body)).jobId,
              CaptureFinalizationJobStatus::fromJson(json::parse(again.body)).jobId);
    auto unknown = request("GET", "/v1/capture/finalization-jobs/job-999");
    EXPECT_EQ(unknown.statusCode, 404);
    EXPECT_EQ(CaptureGatewayErrorMessage::fromJson(json::parse(unknown.body)).code,
              CaptureGatewayWireErrorCode::notFound());
}

TEST_F(PeerTests, RecordsEvidenceUploadsAndRefusesAWrongBearer) {
    CaptureGatewayPeerOptions options;
    // Matches the bearer that request() sends by default, so the first upload passes and the one
    // naming another is refused.
    options.bearerToken = "b";
    restart(options);
    EXPECT_EQ(request("POST", "/v1/capture/evidence", R"({"batchOrdinal":0})").statusCode, 202);
    EXPECT_EQ(request("POST", "/v1/capture/evidence", "{}", std::string("wrong")).statusCode, 401);
    EXPECT_EQ(peer->evidenceBodies(), std::vector<std::string>{R"({"batchOrdinal":0})"});
}

TEST_F(PeerTests, AScriptedControlPlaneReplyIsUsedOnce) {
    handshake();
    // Answers the next control-plane call in place of the normal handling; the second GET then
    // reaches the real session.
    peer->queueControlPlaneReply(CaptureLoopbackHTTPReply::json(503, R"({"type":"error","error":"gateway_draining"})"));
    EXPECT_EQ(request("GET", "/v1/capture/sessions/s-1").statusCode, 503);
    auto snapshot = request("GET", "/v1/capture/sessions/s-1");
    ASSERT_EQ(snapshot.statusCode, 200);
    EXPECT_EQ(CaptureSessionControlSnapshot::fromJson(json::parse(snapshot.body)).sessionId, "s-1");
}

TEST_F(PeerTests, WritesWhatItReceivedWhenTheSessionIsFinalized) {
    CaptureTestSupport::TemporaryDirectory temporary;
    CaptureGatewayPeerOptions options;
    options.grantDualWatermarks = true;
    options.recordingDirectory = temporary.path() / "received";
    restart(options);
    const auto granted = handshake(true);
    CaptureGapRequest gap;
    gap.sessionId = "s-1";
    gap.writerGeneration = 1;
    gap.sourceId = "mic";
    gap.sourceEpoch = 1;
    gap.startSequence = 4;
    gap.endSequence = 4;
    gap.reason = CaptureGapReason::spoolFull;
    // Reordered, one repeat, a gap: two replies per frame, one per gap.
    exchange(granted.sessionToken,
             {audioFrameText(1, 10), audioFrameText(3, 30), audioFrameText(2, 20), audioFrameText(2, 20),
              CaptureGatewayWireCodec::encodeGap(gap), audioFrameText(5, 50)},
             11);
    // Finalizing makes the peer write its files, so the checks on disk have to come after this
    // call.
    EXPECT_EQ(request("POST", "/v1/capture/sessions/s-1", R"({"endedAtMs":99})").statusCode, 204);
    EXPECT_TRUE(peer->recordingWriteFailures().empty());

    const auto samples = peer->recordedSamples("s-1", "mic");
    // Frames 1, 2, 3 and 5 plus the gap at 4 give five frame lengths; the repeat of 2 adds none.
    ASSERT_EQ(samples.size(), 5u * 1600);
    // Looks at the middle sample of each frame. f counts from zero, so f == 3 is sequence 4, the
    // silent gap, and f == 4 is sequence 5 with 50.
    for (int64_t f = 0; f < 5; ++f) EXPECT_EQ(samples[static_cast<size_t>(f * 1600 + 800)], f == 3 ? 0 : 10 * (f + 1));
    const auto wav = temporary.path() / "received" / "s-1" / "mic.wav";
    ASSERT_TRUE(std::filesystem::exists(wav));
    EXPECT_EQ(std::filesystem::file_size(wav), 44u + 5 * 3200);
    const auto summaries = peer->recordingSummaries();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0].handshakes, 1);
    EXPECT_EQ(summaries[0].finalizations, std::vector<int64_t>{99});
    const auto& mic = summaries[0].sources.at(0);
    EXPECT_EQ(mic.framesOffered, 5);
    EXPECT_EQ(mic.framesAccepted, 4);
    EXPECT_EQ(mic.framesDurable, 4);
    EXPECT_EQ(mic.gapFrames, 1);
    EXPECT_TRUE(mic.missing.empty());
    EXPECT_EQ(peer->protocolViolations(), 0);
    EXPECT_TRUE(std::filesystem::exists(temporary.path() / "received" / "summary.json"));
}

TEST_F(PeerTests, GrantsTheMeetingMixOnlyWhenConfiguredAndOffered) {
    EXPECT_EQ(handshake(false, true).capabilities->meetingMixVersion, std::nullopt);
    CaptureGatewayPeerOptions options;
    options.grantMeetingMix = true;
    restart(options);
    EXPECT_EQ(handshake(false, false).capabilities->meetingMixVersion, std::nullopt);
    EXPECT_EQ(handshake(false, true).capabilities->meetingMixVersion, 1);
    // The first handshake of this session had no mix; the later grant is what the summary shows.
    EXPECT_TRUE(peer->recordingSummaries().at(0).meetingMix);
}

TEST_F(PeerTests, DuringAnOutageEveryCallAndUpgradeIsRefusedAndTheOutageIsRecorded) {
    const auto granted = handshake();
    exchange(granted.sessionToken, {frameText(1)}, 1);
    peer->setOutage(true);
    EXPECT_TRUE(peer->isDown());
    // Built by hand because handshake() expects status 200.
    CaptureHandshakeRequest again;
    again.sessionId = "s-1";
    again.meetingId = "m-1";
    auto refused = request("POST", "/v1/capture/handshake", CaptureGatewayWireCodec::encodeHandshake(again));
    EXPECT_EQ(refused.statusCode, 503);
    const auto error = CaptureGatewayErrorMessage::fromJson(json::parse(refused.body));
    EXPECT_EQ(error.code, CaptureGatewayWireErrorCode::gatewayDraining());
    EXPECT_EQ(error.retryable, true);
    EXPECT_EQ(request("GET", "/v1/capture/sessions/s-1").statusCode, 503);
    EXPECT_THROW(exchange(granted.sessionToken, {frameText(2)}, 1), CaptureURLError);
    // The handshake, the GET and the stream upgrade count one each.
    EXPECT_EQ(peer->outageRefusals(), 3);
    peer->setOutage(false);
    const auto back = handshake();
    // What was acknowledged before the outage is kept, and frame 2 did not get in.
    EXPECT_EQ(back.acknowledgements.at("mic"), 1);
    EXPECT_NE(peer->recordingSummaryText().find("outage from "), std::string::npos);
}

TEST_F(PeerTests, TheRecordingsTimesAreOnTheClockItIsGiven) {
    // A run on its own time base: the outage at 8000 and 13000 ms of it,
    // the client's finalization at 1,700,000,029,500 ms of its wall clock
    // whose reading at the run's zero is 1,700,000,000,000.
    auto now = std::make_shared<std::atomic<int64_t>>(8000);
    CaptureGatewayPeerOptions options;
    // Captures the shared pointer by value: the peer is a fixture member and outlives this test
    // body, so the clock has to live as long.
    options.recordingClockMilliseconds = [now] { return now->load(); };
    options.clientWallAtRecordingZeroMs = 1'700'000'000'000;
    restart(options);
    handshake();
    peer->setOutage(true);
    // Moved between the two calls, since the peer reads the clock as the outage starts and as it
    // ends.
    now->store(13000);
    peer->setOutage(false);
    EXPECT_EQ(request("POST", "/v1/capture/sessions/s-1", R"({"endedAtMs":1700000029500})").statusCode, 204);
    // 1,700,000,029,500 minus the reading at zero, 1,700,000,000,000, is 29,500.
    EXPECT_EQ(peer->recordingSummaries().at(0).finalizations, std::vector<int64_t>{29500});
    EXPECT_NE(peer->recordingSummaryText().find("outage from 8000 ms to 13000 ms"), std::string::npos)
        << peer->recordingSummaryText();
    EXPECT_EQ(peer->finalizations().at(0).endedAtMs, 1'700'000'029'500) << "what the client sent stays as sent";
}

TEST_F(PeerTests, AnUnreadableStreamMessageIsAProtocolViolation) {
    const auto granted = handshake();
    // A single reply is awaited for three messages, and the count of three below shows that the
    // stream stayed open through to the frame.
    exchange(granted.sessionToken, {"[1]", R"({"type":"nonsense"})", frameText(1)}, 1);
    // "[1]", the unknown type, and the frame's one-byte audio.
    EXPECT_EQ(peer->protocolViolations(), 3);
    EXPECT_NE(peer->recordingSummaryText().find("unknown type nonsense"), std::string::npos);
}

TEST_F(PeerTests, ADurableTimeIsNotedOnlyWhenAnAnswerOrAHandshakeTellsTheClient) {
    CaptureGatewayPeerOptions options;
    options.grantDualWatermarks = true;
    restart(options);
    const auto granted = handshake(true);
    // Accepted, but the answer is dropped: the client was told nothing.
    peer->queueReplies({CaptureGatewayPeerReply::of(CaptureGatewayPeerReply::Kind::drop)});
    exchange(granted.sessionToken, {audioFrameText(1, 10)}, 0);
    // The call above returned without a reply to wait for, so the frame may still be on its way.
    ASSERT_TRUE(peer->waitUntil([](const CaptureGatewayPeer& p) { return p.frames().size() == 1; }));
    // Accepting and reporting are separate: the watermark moves even though the client heard
    // nothing.
    EXPECT_EQ(peer->acceptedThrough("s-1", "mic"), 1);
    EXPECT_EQ(peer->durableAt("s-1", "mic", 1), std::nullopt);

    // The answer to 2 reports 1 and 2 durable as it leaves.
    const int64_t before = capturePeerMonotonicNowNs();
    exchange(granted.sessionToken, {audioFrameText(2, 20)}, 2);
    // Read on the same clock after both replies arrived, so the time noted for each sequence must
    // fall between before and this.
    const int64_t answered = capturePeerMonotonicNowNs();
    for (int64_t sequence : {1, 2}) {
        const auto at = peer->durableAt("s-1", "mic", sequence);
        ASSERT_TRUE(at) << sequence;
        EXPECT_GE(*at, before);
        EXPECT_LE(*at, answered);
    }
    // A gap over a hole: its run is durable once acknowledged, the hole is not.
    CaptureGapRequest gap;
    gap.sessionId = "s-1";
    gap.writerGeneration = 1;
    gap.sourceId = "mic";
    gap.sourceEpoch = 1;
    gap.startSequence = 5;
    gap.endSequence = 6;
    gap.reason = CaptureGapReason::spoolFull;
    // The frames end at 2, so 5-6 leaves 3 and 4 open and the watermark cannot move over them.
    exchange(granted.sessionToken, {CaptureGatewayWireCodec::encodeGap(gap)}, 1);
    const int64_t gapAnswered = capturePeerMonotonicNowNs();
    EXPECT_GE(peer->durableAt("s-1", "mic", 5).value_or(0), answered);
    EXPECT_LE(peer->durableAt("s-1", "mic", 6).value_or(0), gapAnswered);
    EXPECT_EQ(peer->durableAt("s-1", "mic", 4), std::nullopt);

    // Sent again, 2 counts as one copy received twice; a handshake reporting 2 changes no time.
    const auto firstTime = peer->durableAt("s-1", "mic", 2);
    exchange(granted.sessionToken, {audioFrameText(2, 20)}, 2);
    handshake(true);
    EXPECT_EQ(peer->durableAt("s-1", "mic", 2), firstTime);
    const auto copies = peer->receivedFrames();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].sequence, 1);
    EXPECT_EQ(copies[0].receptions, 1);
    EXPECT_EQ(copies[1].sequence, 2);
    EXPECT_EQ(copies[1].receptions, 2);
    EXPECT_EQ(copies[1].eventId, "e2");
    EXPECT_EQ(copies[1].sourceEpoch, 1);
    std::vector<uint8_t> audio;
    for (int i = 0; i < 1600; ++i) audio.insert(audio.end(), {20, 0});
    // The digest covers the decoded samples, not the base64 text; 20 is stored low byte first as
    // 20, 0.
    EXPECT_EQ(copies[1].sha256, CaptureFoundation::crypto::sha256Hex(audio));
}

TEST_F(PeerTests, AHandshakeReportingAcknowledgementsMakesThemDurable) {
    // Sets a watermark without any frame, and the client offers no dual watermarks, so the
    // handshake's answer is the sole source of the time.
    peer->seedAcknowledgement("s-1", "mic", 4);
    const int64_t before = capturePeerMonotonicNowNs();
    handshake();
    const auto at = peer->durableAt("s-1", "mic", 4);
    ASSERT_TRUE(at);
    EXPECT_GE(*at, before);
    EXPECT_EQ(peer->durableAt("s-1", "mic", 5), std::nullopt);
}

TEST_F(PeerTests, TheSeededChooserAnswersWhatIsNotScripted) {
    const auto granted = handshake();
    CaptureGatewayPeerMisbehaviour rates;
    rates.duplicate = 1;
    peer->setReplyChooser(rates);
    // Scripted replies come first; then every answer is sent twice.
    peer->queueReplies({CaptureGatewayPeerReply::of(CaptureGatewayPeerReply::Kind::drop)});
    // The scripted drop uses up frame 1's answer; frame 2's is sent twice, and both copies report
    // 2 because frame 1 was accepted all the same.
    auto replies = exchange(granted.sessionToken, {frameText(1), frameText(2)}, 2);
    for (const auto& reply : replies) EXPECT_EQ(reply.asAcknowledgement()->acknowledgedSequence, 2);
    EXPECT_EQ(peer->misbehaviourCounts().duplicated, 1);
    rates.duplicate = 0;
    rates.drop = 1;
    // A new chooser starts its counts at zero, which is why duplicated is 0 again below.
    peer->setReplyChooser(rates);
    exchange(granted.sessionToken, {frameText(3)}, 0);
    ASSERT_TRUE(peer->waitUntil([](const CaptureGatewayPeer& p) { return p.frames().size() == 3; }));
    EXPECT_EQ(peer->misbehaviourCounts().dropped, 1);
    EXPECT_EQ(peer->misbehaviourCounts().duplicated, 0);
    // Without a chooser, the default reply again.
    peer->setReplyChooser(std::nullopt);
    EXPECT_EQ(peer->misbehaviourCounts().misbehaviours(), 0);
    replies = exchange(granted.sessionToken, {frameText(4)}, 1);
    // Reaches 4 because frame 3 was accepted even though its answer was dropped.
    EXPECT_EQ(replies.at(0).asAcknowledgement()->acknowledgedSequence, 4);
    rates.drop = 2;
    EXPECT_THROW(peer->setReplyChooser(rates), std::invalid_argument);
}

}  // namespace
