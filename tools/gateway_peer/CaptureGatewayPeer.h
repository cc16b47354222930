#pragma once

// The loopback gateway peer: a real HTTP and WebSocket server that speaks
// the capture gateway protocol well enough to drive the client end to end.
//
// - POST <base>/v1/capture/handshake opens (or resumes) a session and grants
//   a session token, acknowledgements per source and capabilities
//   (dual watermarks with durable ingress when configured and offered).
//   A session whose stop was requested gets the stopped-session reply.
// - <base>/v1/capture/stream (subprotocol "capture-gateway.v1", authorized by
//   the session token) takes frames, frame batches, gaps and freshness
//   updates and answers them: accepted acknowledgements (under the event id
//   of a batch's last frame), durable ones after them when dual watermarks
//   are on, and gap acknowledgements. Each reply can be scripted: dropped,
//   delayed, duplicated, held back to swap with the next one, replaced by an
//   error or a stop control, or the connection closed instead; or drawn
//   from a seed at given rates.
// - The control plane: finalize, finalization jobs (queued, running, then
//   complete over successive reads), the control poll, and evidence uploads.
// - Control, error and platform-evidence messages can be pushed at any time.
//
// Everything it saw is recorded for the test to inspect. All members may be
// called from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureFinalizationJob.h"
#include "CaptureClientCore/model/CaptureGapRequest.h"
#include "CaptureClientCore/model/CaptureGatewayMessage.h"
#include "CaptureClientCore/model/CaptureHandshakeRequest.h"
#include "CaptureClientCore/model/CaptureHandshakeResponse.h"
#include "CaptureClientCore/model/CaptureIngestFrame.h"
#include "CaptureClientCore/model/CaptureSourceFreshness.h"
#include "CaptureClientCore/model/CaptureStopControlMessage.h"
#include "tools/gateway_peer/CaptureGatewayPeerDeliveryRecord.h"
#include "tools/gateway_peer/CaptureGatewayPeerMisbehaviour.h"
#include "tools/gateway_peer/CaptureGatewayPeerRecorder.h"
#include "tools/gateway_peer/CaptureLoopbackServer.h"

namespace CaptureTools {

// What the peer does in place of (or with) the reply to one stream request.
struct CaptureGatewayPeerReply {
    enum class Kind {
        acknowledge,      // the normal answer
        drop,             // no answer at all
        duplicate,        // the answer twice
        holdForReorder,   // keep it back and send it right after the next answer
        closeConnection,  // no answer; the closing handshake (1011)
        abortConnection,  // no answer; the TCP connection dropped
        error,            // an "error" message instead of the answer
        stopControl,      // a "control" message carrying the acknowledgement
    };

    Kind kind = Kind::acknowledge;
    int64_t delayMilliseconds = 0;  // real time before the answer leaves
    std::string errorCode = "internal_error";
    bool retryable = false;
    CaptureClientCore::CaptureStopFinalization finalization = CaptureClientCore::CaptureStopFinalization::awaitingClientStop;

    static CaptureGatewayPeerReply acknowledge(int64_t delayMilliseconds = 0);
    static CaptureGatewayPeerReply of(Kind kind);
    static CaptureGatewayPeerReply error(std::string code, bool retryable = false);
};

struct CaptureGatewayPeerOptions {
    CaptureLoopbackServerOptions server;
    // When set, HTTP calls must carry "Authorization: Bearer <token>".
    std::optional<std::string> bearerToken;
    // Grant dual watermarks (with durable ingress) to a client that offers them.
    bool grantDualWatermarks = false;
    // With dual watermarks, follow each accepted acknowledgement with a durable one.
    bool sendDurableAcknowledgements = true;
    int64_t writerGeneration = 1;
    // Grant the meeting-mix and the microphone-only features to a client
    // that offers them.
    bool grantMeetingMix = false;
    bool grantMicrophoneOnly = false;
    // Where writeRecording() puts the WAV files and summaries; each
    // finalization writes them there too.
    std::optional<std::filesystem::path> recordingDirectory;
    // The clock of the recording's times (an outage's start and end), in
    // milliseconds; none: milliseconds since the peer was made. Called under
    // the peer's lock, from any thread.
    std::function<int64_t()> recordingClockMilliseconds;
    // The client's wall-clock reading (Unix epoch ms) at the recording
    // clock's zero. When set, the client's own times in the recording (each
    // finalization's end) are put on the recording's clock; none: as sent.
    std::optional<int64_t> clientWallAtRecordingZeroMs;
};

// What passed over one stream so far, as the peer saw it. A test that moves
// a virtual clock compares it with what its client sent and received, so
// that time moves only while nothing is in flight between the two.
struct CaptureGatewayPeerStreamTraffic {
    int64_t identifier = 0;
    // The headers of the upgrade that opened the stream.
    CaptureLoopbackHeaderFields upgradeHeaders;
    // Messages read and handled in full: answered, dropped, held back for a
    // reorder or scheduled to leave after a delay.
    int64_t messagesHandled = 0;
    // Messages queued to the client while the stream was open.
    int64_t messagesSent = 0;
    // Answers still waiting out a scripted delay.
    int64_t delayedAnswers = 0;
    // The peer closed or dropped the stream, or it ended: whatever the
    // client still waits for on it will not come.
    bool ending = false;
};

struct CaptureGatewayPeerFinalization {
    std::string sessionId;
    int64_t endedAtMs = 0;
};

class CaptureGatewayPeer {
public:
    explicit CaptureGatewayPeer(CaptureGatewayPeerOptions options = {});
    ~CaptureGatewayPeer();
    CaptureGatewayPeer(const CaptureGatewayPeer&) = delete;
    CaptureGatewayPeer& operator=(const CaptureGatewayPeer&) = delete;

    std::string baseURL(std::optional<std::string> host = std::nullopt) const;
    CaptureLoopbackServer& server();

    // ---- Scripting
    // Replies for the next stream requests, in order; afterwards the default.
    void queueReplies(std::vector<CaptureGatewayPeerReply> replies);
    void setDefaultReply(CaptureGatewayPeerReply reply);
    // The next handshake gets this HTTP reply instead of the protocol's.
    void queueHandshakeReply(CaptureLoopbackHTTPReply reply);
    // Edits every handshake response before it is sent.
    void setHandshakeEditor(std::function<void(CaptureClientCore::CaptureHandshakeResponse&)> editor);
    // The next control-plane call (finalize, jobs, poll, evidence) gets this reply.
    void queueControlPlaneReply(CaptureLoopbackHTTPReply reply);
    // The highest acknowledged sequence the next handshake reports for a source.
    void seedAcknowledgement(const std::string& sessionId, const std::string& sourceId, int64_t sequence);
    // An outage of the whole gateway: while it lasts every HTTP call is
    // answered 503 with a retryable "gateway_draining" error, stream
    // upgrades are refused with 503, and the streams open when it begins
    // are dropped (TCP). Its start and end, on the recording's clock (see
    // CaptureGatewayPeerOptions), go into the recording's summary.
    void setOutage(bool down);
    bool isDown() const;
    // Calls and upgrades refused by outages so far.
    int64_t outageRefusals() const;
    // Replies not scripted by queueReplies are drawn from `rates` by a
    // seeded chooser (none: the default reply again). Throws
    // std::invalid_argument for rates the chooser refuses.
    void setReplyChooser(std::optional<CaptureGatewayPeerMisbehaviour> rates);
    // What the chooser drew so far (zero without one).
    CaptureGatewayPeerMisbehaviourCounts misbehaviourCounts() const;
    // Marks the session as stopped by the service.
    void requestStop(const std::string& sessionId, std::string reason = "user");

    // ---- Pushes to the newest open stream (false when none is open)
    bool pushControl(const std::string& sessionId, CaptureClientCore::CaptureStopFinalization finalization);
    bool pushError(const std::string& code, bool retryable = false);
    bool pushPlatformEvidenceStopped(const std::string& sessionId, const std::string& reason);
    bool pushRaw(std::string text, bool binary = false);
    bool closeStream(int64_t code = 1000);
    bool abortStream();
    // While paused the stream is not read: no answers, no pongs.
    bool pauseStream(bool paused);

    // ---- What it saw
    std::vector<CaptureClientCore::CaptureHandshakeRequest> handshakes() const;
    // Every frame, singly or in batches, in arrival order.
    std::vector<CaptureClientCore::CaptureIngestFrame> frames() const;
    std::vector<CaptureClientCore::CaptureIngestFrameBatch> batches() const;
    std::vector<CaptureClientCore::CaptureGapRequest> gaps() const;
    std::vector<CaptureClientCore::CaptureSourceFreshnessUpdate> freshnessUpdates() const;
    std::vector<CaptureGatewayPeerFinalization> finalizations() const;
    std::vector<CaptureLoopbackHTTPRequest> httpRequests() const;
    std::vector<std::string> evidenceBodies() const;
    // Stream messages that could not be read as any request.
    int64_t unreadableMessages() const;
    int64_t streamsOpened() const;
    int64_t openStreams() const;
    // Every stream opened so far, in opening order.
    std::vector<CaptureGatewayPeerStreamTraffic> streamTraffic() const;
    // The highest sequence accepted without a hole, per source of a session.
    int64_t acceptedThrough(const std::string& sessionId, const std::string& sourceId) const;

    // ---- Frame by frame (see CaptureGatewayPeerDeliveryRecord)
    // Each distinct copy of a frame received, with its audio digest and receptions.
    std::vector<CaptureGatewayPeerReceivedFrame> receivedFrames() const;
    // The CLOCK_MONOTONIC time the peer first told the client the sequence was durable.
    std::optional<int64_t> durableAt(const std::string& sessionId, const std::string& sourceId,
                                     int64_t sequence) const;
    std::map<std::pair<std::string, std::string>, CaptureGatewayPeerDurableTimes> durableTimes() const;

    // ---- What it recorded (see CaptureGatewayPeerRecorder)
    std::vector<CaptureGatewayPeerRecorder::SessionSummary> recordingSummaries() const;
    std::vector<int16_t> recordedSamples(const std::string& sessionId, const std::string& sourceId) const;
    // The sequences 1...capturedThrough of a source neither durable here nor
    // declared as gaps (see CaptureGatewayPeerRecorder::unaccounted).
    std::vector<CaptureSequenceRange> unaccounted(const std::string& sessionId, const std::string& sourceId,
                                                  int64_t capturedThrough) const;
    std::string recordingSummaryText() const;
    int64_t protocolViolations() const;
    // Writes the recording to `directory`, or to the configured folder;
    // the paths written. Throws std::system_error; std::invalid_argument
    // without any folder.
    std::vector<std::filesystem::path> writeRecording(std::optional<std::filesystem::path> directory = std::nullopt) const;
    // Failures of the writes after finalizations.
    std::vector<std::string> recordingWriteFailures() const;

    // Waits (real time) until `condition` holds for the peer's state.
    bool waitUntil(const std::function<bool(const CaptureGatewayPeer&)>& condition,
                   int64_t milliseconds = 10000) const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<CaptureLoopbackServer> server_;
};

}  // namespace CaptureTools
