/*
 * Plays the capture gateway in process: HTTP requests and stream messages arrive through the
 * loopback server's handlers, change one shared State under one mutex, and are answered from it. A
 * client first makes a handshake, which creates its session and token; the token then opens the
 * stream, and the frames, batches and gaps on it advance a contiguous watermark per source. The
 * answer to each of those is shaped by a scripted reply, a seeded chooser or the default. The
 * recorder and the delivery record keep what arrived and what the client was told, for the
 * accessors to copy out under the same mutex.
 */
#include "tools/gateway_peer/CaptureGatewayPeer.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "CaptureClientCore/model/CaptureGapAcknowledgement.h"
#include "CaptureClientCore/model/CaptureGatewayCapabilities.h"
#include "CaptureClientCore/model/CaptureGatewayErrorMessage.h"
#include "CaptureClientCore/model/CaptureIngestAck.h"
#include "CaptureClientCore/model/CaptureSessionControlSnapshot.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Hex.h"
#include "foundation/Json.h"
#include "foundation/LogFieldSanitizer.h"
#include "tools/gateway_peer/CaptureGatewayPeerReplyChooser.h"

namespace CaptureTools {

using namespace CaptureClientCore;
namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;
using CaptureFoundation::sanitizeLogField;

namespace {

// Must be in the client's Sec-WebSocket-Protocol offer, and is the value the accepted upgrade
// names back.
constexpr std::string_view subprotocol = "capture-gateway.v1";

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Makes a session token of 32 lowercase hex digits from 16 random bytes, high half first: the byte
// 0xa7 becomes "a7". It throws when OpenSSL gives no random bytes, so a token is never built from
// an unfilled buffer.
std::string randomToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("gateway peer: no random bytes");
    std::string out;
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Used for HTTP bodies and for error messages on the stream alike, so both have one shape. The
// retryable field is written only when true; a client sees a final error as a body without the
// field, not as retryable false.
std::string errorBody(std::string_view code, bool retryable = false) {
    JsonValue body = JsonValue::object();
    body["type"] = "error";
    body["error"] = std::string(code);
    if (retryable) body["retryable"] = true;
    return json::encode(body);
}

// The path after the base prefix, from the first "/v1/capture/".
std::optional<std::string> protocolPath(const CaptureLoopbackHTTPRequest& request) {
    // Searching for the prefix rather than comparing the start lets the peer be reached under a
    // base path: "/base/v1/capture/handshake" is handled as "/v1/capture/handshake". A path
    // without the prefix gives none, which the callers answer with 404.
    const std::string path = request.path();
    const auto at = path.find("/v1/capture/");
    if (at == std::string::npos) return std::nullopt;
    return path.substr(at);
}

}  // namespace

// Sets only the delay and leaves the kind at the reply's default.
CaptureGatewayPeerReply CaptureGatewayPeerReply::acknowledge(int64_t delayMilliseconds) {
    CaptureGatewayPeerReply reply;
    reply.delayMilliseconds = delayMilliseconds;
    return reply;
}

CaptureGatewayPeerReply CaptureGatewayPeerReply::of(Kind kind) {
    CaptureGatewayPeerReply reply;
    reply.kind = kind;
    return reply;
}

// The code and the flag are kept as given and become a message only when the reply is used, in
// answer(), through errorBody().
CaptureGatewayPeerReply CaptureGatewayPeerReply::error(std::string code, bool retryable) {
    CaptureGatewayPeerReply reply;
    reply.kind = Kind::error;
    reply.errorCode = std::move(code);
    reply.retryable = retryable;
    return reply;
}

// Everything the handlers and the public methods share. The server's handlers hold it by shared
// pointer, so it outlives any handler still held by the server. References into its maps stay good
// while other entries are added, which the message path relies on when it keeps a Session
// reference across calls.
struct CaptureGatewayPeer::State {
    struct Source {
        // Every sequence from 1 up to this one was received, declared a gap or seeded; 0 means
        // nothing yet. This is the number the handshake and the acknowledgements report.
        int64_t contiguous = 0;
        std::set<int64_t> ahead;  // received above a hole

        // Takes the run first...last, both ends included, and then moves the watermark over
        // whatever has become contiguous. With contiguous 4, frame 6 only enters the set and the
        // watermark stays at 4; when 5 arrives, or a gap covers it, both are consumed and the
        // watermark becomes 6. Sequences at or below the watermark are skipped, so a resent frame
        // changes nothing. A run that starts at 0 or below adds nothing, since the loop ends at
        // once.
        void accept(int64_t first, int64_t last) {
            for (int64_t s = first; s <= last && s > 0; ++s) {
                if (s <= contiguous) continue;
                ahead.insert(s);
            }
            // The set is ordered, so looking at its smallest member is enough: if that one is not
            // next in line, nothing above it can be.
            while (!ahead.empty() && *ahead.begin() == contiguous + 1) {
                ahead.erase(ahead.begin());
                ++contiguous;
            }
            // A run that starts past a hole still counts from its end once the
            // hole is declared; holes stay until then.
        }
    };
    struct Session {
        std::string sessionId;
        std::string meetingId;
        // Empty until a handshake grants one. Only the latest token granted is kept here, so that
        // the next handshake can take it out of the token table.
        std::string sessionToken;
        std::map<std::string, Source> sources;
        bool stopRequested = false;
        std::string stopReason;
        int64_t stopRequestedAt = 0;
        // Settled again at each handshake. It decides whether a frame is answered with one plain
        // acknowledgement or with the accepted and durable phases.
        bool dualWatermarks = false;
    };
    struct Job {
        CaptureFinalizationJobStatus status;
        // Makes job creation repeatable: a second request for the same session with the same key
        // finds this job instead of making another.
        std::string requestKey;
    };

    CaptureGatewayPeerOptions options;
    // Guards every member below. The on... handlers, the delayed answers and the public methods
    // take it; the other methods here expect it to be held. It is not recursive, so a callback run
    // under it, such as the handshake editor or the recording clock, must not call back into the
    // peer.
    mutable std::mutex mutex;
    // Wakes waitUntil() when a request, a message, an opening, a closing or an outage change comes
    // in. Not every change signals it: a refused upgrade and a delayed answer going out do not,
    // which is why the waiter also wakes by itself.
    mutable std::condition_variable changed;

    // Used up one per answered frame, batch or gap, ahead of the chooser and the default reply.
    std::deque<CaptureGatewayPeerReply> queuedReplies;
    CaptureGatewayPeerReply defaultReply;
    std::deque<CaptureLoopbackHTTPReply> handshakeReplies;
    std::deque<CaptureLoopbackHTTPReply> controlPlaneReplies;
    std::function<void(CaptureHandshakeResponse&)> handshakeEditor;
    // One message of an answer and what it tells the client is durable.
    struct Outgoing {
        std::string text;
        std::string sessionId;
        std::string sourceId;
        int64_t durableThrough = 0;  // an acknowledgement's watermark (0: none)
        std::optional<std::pair<int64_t, int64_t>> durableRange;  // a gap acknowledgement's run
    };
    // Answers kept back so that they go out after a later one. Nothing here names a stream: they
    // leave on the stream of the answer that releases them. Their watermarks are not noted as told
    // to the client until then.
    std::optional<std::vector<Outgoing>> heldReply;
    std::optional<CaptureGatewayPeerReplyChooser> chooser;
    // When each frame arrived and when the client was first in a position to know a sequence was
    // durable, on the peer's monotonic clock. Setting the two against a client's own record shows
    // whether it let go of something too early.
    CaptureGatewayPeerDeliveryRecord delivery;

    std::map<std::string, Session> sessions;
    // Holds the tokens that may open a stream. A new grant for a session replaces its old entry,
    // while streams already open are unaffected, because they are looked up by stream identifier
    // instead.
    std::map<std::string, std::string> sessionByToken;
    std::map<int64_t, std::string> sessionOfStream;  // stream identifier -> session id
    std::map<std::string, Job> jobs;
    int64_t nextJob = 1;

    // Weak: a session lives as long as its connection on the server thread.
    std::vector<std::weak_ptr<CaptureLoopbackWebSocketSession>> streams;
    std::vector<CaptureHandshakeRequest> handshakes;
    std::vector<CaptureIngestFrame> frames;
    std::vector<CaptureIngestFrameBatch> batches;
    std::vector<CaptureGapRequest> gaps;
    std::vector<CaptureSourceFreshnessUpdate> freshness;
    std::vector<CaptureGatewayPeerFinalization> finalizations;
    std::vector<CaptureLoopbackHTTPRequest> httpRequests;
    std::vector<std::string> evidence;
    // Counts messages that do not parse or decode, have an unknown type, or are batches without
    // frames. The recorder is told of each one too; a malformed handshake goes to the recorder
    // alone.
    int64_t unreadable = 0;
    int64_t streamsOpened = 0;
    // What passed over each stream, by its identifier.
    struct StreamRecord {
        std::weak_ptr<CaptureLoopbackWebSocketSession> stream;
        CaptureGatewayPeerStreamTraffic traffic;
    };
    // Entries stay after a stream has closed, so its counts can still be read then.
    std::map<int64_t, StreamRecord> traffic;
    std::unique_ptr<CaptureGatewayPeerRecorder> recorder;
    bool down = false;
    // Counts both HTTP requests and stream upgrades turned away while the peer is down.
    int64_t outageRefusals = 0;
    std::chrono::steady_clock::time_point createdAt = std::chrono::steady_clock::now();

    // The recording's clock.
    int64_t recordingNowMs() const {
        // Without a clock in the options, time runs from the creation of the state, so a recording
        // starts near 0. The steady clock keeps it from jumping when the system time is set.
        if (options.recordingClockMilliseconds) return options.recordingClockMilliseconds();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - createdAt).count();
    }
    // A client's wall-clock time on the recording's clock.
    int64_t recordingTimeOfClientWall(int64_t wallMs) const {
        // With no known zero point the wall time is passed on as it is. With one, it is shifted: a
        // zero of 1,000 ms and a client time of 4,500 ms give 3,500 ms. The subtraction saturates
        // because the client's time comes straight from a request and may be any 64-bit number.
        if (!options.clientWallAtRecordingZeroMs) return wallMs;
        return CaptureFoundation::saturatingSub(wallMs, *options.clientWallAtRecordingZeroMs);
    }
    // Failures of the writes made during a finalization. They are collected here because the
    // client's answer does not mention them.
    std::vector<std::string> recordingWriteFailures;

    // Not owned: the peer owns the server, and the server's handlers share this state, so an
    // owning pointer here would close a cycle. It is used to schedule delayed answers.
    CaptureLoopbackServer* server = nullptr;

    // With no bearer token configured every request passes. This covers the HTTP side only; a
    // stream is authorized by its session token in onUpgrade().
    bool authorized(const CaptureLoopbackHTTPRequest& request) const {
        if (!options.bearerToken) return true;
        return request.header("Authorization") == "Bearer " + *options.bearerToken;
    }

    // Under the lock, as are the two below.
    CaptureGatewayPeerStreamTraffic* trafficOf(const CaptureLoopbackWebSocketSession& stream) {
        // Gives null for a stream that onOpen() has not registered, so callers test it. The
        // pointer leads into the map and stays good while other streams are added.
        auto it = traffic.find(stream.identifier());
        return it == traffic.end() ? nullptr : &it->second.traffic;
    }

    // Queues one message to the client.
    void write(const std::shared_ptr<CaptureLoopbackWebSocketSession>& stream, CaptureLoopbackWebSocketMessage message) {
        // Only messages for an open stream are counted, so the count does not grow for messages
        // sent after the stream has gone.
        if (stream->isOpen()) {
            if (auto* counts = trafficOf(*stream)) ++counts->messagesSent;
        }
        stream->send(std::move(message));
    }

    // The closing handshake with `code`, or (none) the TCP connection dropped.
    void end(const std::shared_ptr<CaptureLoopbackWebSocketSession>& stream, std::optional<int64_t> code) {
        // Marked before the close is asked for, so that a reader of the traffic already sees the
        // stream as ending while the close is still under way.
        if (auto* counts = trafficOf(*stream)) counts->ending = true;
        if (code) {
            stream->close(*code);
        } else {
            stream->abort();
        }
    }

    // Streams are listed in the order they opened, so the search runs from the back and skips
    // those that are closed or gone. The session plays no part: with several sessions connected,
    // the newest open stream of any of them is returned.
    std::shared_ptr<CaptureLoopbackWebSocketSession> newestStream() const {
        for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
            auto stream = it->lock();
            if (stream && stream->isOpen()) return stream;
        }
        return nullptr;
    }

    // Fills the message from the session's stored stop. For a session on which no stop was
    // requested, the time is 0 and the reason is empty.
    CaptureStopControlMessage stopControl(const Session& session, CaptureStopFinalization finalization) const {
        CaptureStopControlMessage control;
        control.sessionId = session.sessionId;
        control.stopRequestedAt = session.stopRequestedAt;
        control.stopReason = session.stopReason;
        control.finalization = finalization;
        return control;
    }

    // ---- HTTP

    CaptureLoopbackHTTPReply onRequest(const CaptureLoopbackHTTPRequest& request) {
        // Requests are logged before anything is decided, so those refused during an outage,
        // unknown or unauthorized appear in httpRequests() as well. Stream upgrades do not pass
        // here and are not in that list.
        std::lock_guard guard(mutex);
        httpRequests.push_back(request);
        changed.notify_all();
        // Tested before the scripted replies, so an outage does not use any of them up. The error
        // is marked retryable, which tells the client to come back.
        if (down) {
            ++outageRefusals;
            return CaptureLoopbackHTTPReply::json(503, errorBody("gateway_draining", true));
        }
        auto path = protocolPath(request);
        if (!path) return CaptureLoopbackHTTPReply::json(404, errorBody("not_found"));
        // Handshakes are routed ahead of the control-plane script and have a queue of their own,
        // so a reply queued for one kind of request is not taken by the other.
        if (*path == "/v1/capture/handshake" && request.method == "POST") return handshake(request);
        // A scripted reply stands in for the whole handling: authorization is not checked, and no
        // session, job or finalization changes.
        if (!controlPlaneReplies.empty()) {
            CaptureLoopbackHTTPReply reply = std::move(controlPlaneReplies.front());
            controlPlaneReplies.pop_front();
            return reply;
        }
        if (!authorized(request)) return CaptureLoopbackHTTPReply::json(401, errorBody("unauthorized"));
        if (*path == "/v1/capture/evidence" && request.method == "POST") {
            evidence.push_back(request.body);
            return CaptureLoopbackHTTPReply::empty(202);
        }
        static constexpr std::string_view sessionsPrefix = "/v1/capture/sessions/";
        static constexpr std::string_view jobsPrefix = "/v1/capture/finalization-jobs/";
        if (path->rfind(sessionsPrefix, 0) == 0) {
            // What follows the prefix is a session id, optionally with "/finalization-jobs". The
            // job form must be tried first, because any slash left after it is answered as not
            // found: "s1/finalization-jobs" creates a job for s1, "s1" with POST finalizes it, and
            // "s1" with GET polls it.
            std::string rest = path->substr(sessionsPrefix.size());
            if (endsWith(rest, "/finalization-jobs") && request.method == "POST") {
                return createJob(rest.substr(0, rest.size() - std::string_view("/finalization-jobs").size()), request);
            }
            if (rest.find('/') != std::string::npos) return CaptureLoopbackHTTPReply::json(404, errorBody("not_found"));
            if (request.method == "POST") return finalize(rest, request);
            if (request.method == "GET") return controlPoll(rest);
        }
        if (path->rfind(jobsPrefix, 0) == 0 && request.method == "GET") return jobStatus(path->substr(jobsPrefix.size()));
        return CaptureLoopbackHTTPReply::json(404, errorBody("not_found"));
    }

    // Opens a session or resumes one: the reply carries the watermark of each source the client
    // names, so a relaunched client learns where to go on. A scripted reply comes before
    // authorization and decoding and leaves no session behind. Only requests that were authorized
    // and decoded reach handshakes().
    CaptureLoopbackHTTPReply handshake(const CaptureLoopbackHTTPRequest& http) {
        if (!handshakeReplies.empty()) {
            CaptureLoopbackHTTPReply reply = std::move(handshakeReplies.front());
            handshakeReplies.pop_front();
            return reply;
        }
        if (!authorized(http)) return CaptureLoopbackHTTPReply::json(401, errorBody("unauthorized"));
        CaptureHandshakeRequest request;
        try {
            request = CaptureHandshakeRequest::fromJson(json::parse(http.body));
        } catch (...) {
            recorder->noteViolation(std::nullopt, "a handshake that is not a handshake request");
            return CaptureLoopbackHTTPReply::json(400, errorBody("invalid_handshake"));
        }
        handshakes.push_back(request);
        // Creates the session on first sight. One that already exists, from an earlier handshake,
        // a seed or a stop request, keeps its sources and its stop.
        Session& session = sessions[request.sessionId];
        session.sessionId = request.sessionId;
        session.meetingId = request.meetingId;

        CaptureHandshakeResponse response;
        response.protocolVersion = 1;
        response.sessionId = request.sessionId;
        response.writerGeneration = options.writerGeneration;
        for (const auto& source : request.sources) {
            // A source not seen before is created here with watermark 0, so every source the
            // client names gets an entry in the reply.
            response.acknowledgements[source.sourceId] = session.sources[source.sourceId].contiguous;
        }
        CaptureGatewayCapabilities capabilities;
        capabilities.gapReconciliationVersion = 1;
        capabilities.frameBatchVersion = 1;
        capabilities.finalizationJobVersion = 1;
        // Dual watermarks need both sides: the option must allow them and the client must offer
        // version 1. The outcome is stored in the session because acknowledgements are built from
        // it later, when the request is no longer at hand. Durable ingress is announced only
        // together with them.
        const bool offeredDual = request.capabilities && request.capabilities->dualWatermarkVersion == 1;
        session.dualWatermarks = options.grantDualWatermarks && offeredDual;
        if (session.dualWatermarks) {
            capabilities.dualWatermarkVersion = 1;
            capabilities.durableIngress = true;
        }
        if (request.capabilities && request.capabilities->sourceFreshnessVersion == 1) {
            capabilities.sourceFreshnessVersion = 1;
        }
        const bool grantedMix =
            options.grantMeetingMix && request.capabilities && request.capabilities->meetingMixVersion == 1;
        if (grantedMix) capabilities.meetingMixVersion = 1;
        if (options.grantMicrophoneOnly && request.capabilities && request.capabilities->microphoneOnlyVersion == 1) {
            capabilities.microphoneOnlyVersion = 1;
        }
        recorder->noteHandshake(request, grantedMix);
        response.capabilities = capabilities;
        // A session asked to stop gets no new token. The client learns of the stop from the state,
        // the reason and the control message, and still receives its watermarks, so it can tell
        // what is left to send.
        if (session.stopRequested) {
            response.sessionToken = "";
            response.state = CaptureSessionState::stopping;
            response.stopRequested = true;
            response.stopRequestedAt = session.stopRequestedAt;
            response.stopReason = session.stopReason;
            response.control = stopControl(session, CaptureStopFinalization::awaitingClientStop);
        } else {
            // The old token leaves the table before the new one enters, so one granted token per
            // session opens streams. A client that still holds the earlier one gets 401 on its
            // next upgrade and must use the new one.
            if (!session.sessionToken.empty()) sessionByToken.erase(session.sessionToken);
            session.sessionToken = randomToken();
            sessionByToken[session.sessionToken] = session.sessionId;
            response.sessionToken = session.sessionToken;
            response.state = CaptureSessionState::active;
        }
        // Runs last, so a test can alter any field of the finished reply. The session and the
        // token table keep the values from before the edit.
        if (handshakeEditor) handshakeEditor(response);
        // Taken from the reply after the edit, since that is what the client may act on: a
        // watermark here lets it release frames just as an acknowledgement does.
        const int64_t now = capturePeerMonotonicNowNs();
        for (const auto& [sourceId, through] : response.acknowledgements) {
            delivery.noteDurableThrough(response.sessionId, sourceId, through, now);
        }
        return CaptureLoopbackHTTPReply::json(200, json::encode(response.toJson()));
    }

    // Records the end of a session. The body is checked before the session, so malformed JSON
    // gives 400 even for an unknown id. Each valid call is appended, repeated ones included, which
    // lets a caller count how often a client finalized.
    CaptureLoopbackHTTPReply finalize(const std::string& sessionId, const CaptureLoopbackHTTPRequest& request) {
        int64_t endedAtMs = 0;
        try {
            endedAtMs = json::required<int64_t>(json::parse(request.body), "endedAtMs");
        } catch (...) {
            return CaptureLoopbackHTTPReply::json(400, errorBody("invalid_json"));
        }
        if (!sessions.contains(sessionId)) return CaptureLoopbackHTTPReply::json(404, errorBody("unknown_session"));
        finalizations.push_back({sessionId, endedAtMs});
        recorder->noteFinalization(sessionId, recordingTimeOfClientWall(endedAtMs));
        // The whole recording is written again at each finalization, under the lock. A failed
        // write is noted and the client still gets its 204, so a full disk on the peer's side does
        // not look like a gateway refusal.
        if (options.recordingDirectory) {
            try {
                recorder->write(*options.recordingDirectory);
            } catch (const std::exception& error) {
                recordingWriteFailures.push_back(error.what());
            }
        }
        return CaptureLoopbackHTTPReply::empty(204);
    }

    CaptureLoopbackHTTPReply createJob(const std::string& sessionId, const CaptureLoopbackHTTPRequest& request) {
        CaptureFinalizationJobCreateRequest create;
        try {
            create = CaptureFinalizationJobCreateRequest::fromJson(json::parse(request.body));
        } catch (...) {
            return CaptureLoopbackHTTPReply::json(400, errorBody("invalid_finalization_job"));
        }
        if (!sessions.contains(sessionId)) return CaptureLoopbackHTTPReply::json(404, errorBody("unknown_session"));
        // The key is compared within the session only, so two sessions may use the same one. A
        // repeated request gets the job's present status and does not move it on, unlike a status
        // read.
        for (auto& [id, job] : jobs) {
            if (job.status.sessionId == sessionId && job.requestKey == create.requestKey) {
                return CaptureLoopbackHTTPReply::json(200, json::encode(job.status.toJson()));
            }
        }
        Job job;
        job.requestKey = create.requestKey;
        job.status.jobId = "job-" + std::to_string(nextJob++);
        job.status.sessionId = sessionId;
        job.status.sourceFenced = true;
        job.status.state = CaptureFinalizationJobState::queued;
        job.status.stage = CaptureFinalizationStage::queued;
        job.status.updatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        // Encoded before the job is moved into the map, after which the local copy can no longer
        // be relied on.
        std::string body = json::encode(job.status.toJson());
        jobs[job.status.jobId] = std::move(job);
        recorder->noteFinalizationJob(sessionId);
        return CaptureLoopbackHTTPReply::json(200, std::move(body));
    }

    CaptureLoopbackHTTPReply jobStatus(const std::string& jobId) {
        auto it = jobs.find(jobId);
        if (it == jobs.end()) return CaptureLoopbackHTTPReply::json(404, errorBody("not_found"));
        CaptureFinalizationJobStatus& status = it->second.status;
        // The body is made before the step, so the client sees the state as it was: the first read
        // says queued, the second running, the third and all later ones complete. A client
        // therefore has to poll at least three times.
        std::string body = json::encode(status.toJson());
        // Each read moves the job one step on: queued, running, complete.
        if (status.state == CaptureFinalizationJobState::queued) {
            status.state = CaptureFinalizationJobState::running;
            status.stage = CaptureFinalizationStage::persistingTranscript;
            status.attemptCount = 1;
        } else if (status.state == CaptureFinalizationJobState::running) {
            status.state = CaptureFinalizationJobState::complete;
            status.stage = CaptureFinalizationStage::complete;
        }
        return CaptureLoopbackHTTPReply::json(200, std::move(body));
    }

    // The way a client without an open stream hears of a stop: the snapshot turns from active to
    // stopping once requestStop() has been called. Polling changes nothing, and an unknown session
    // gives 404 rather than being created.
    CaptureLoopbackHTTPReply controlPoll(const std::string& sessionId) {
        auto it = sessions.find(sessionId);
        if (it == sessions.end()) return CaptureLoopbackHTTPReply::json(404, errorBody("unknown_session"));
        const Session& session = it->second;
        CaptureSessionControlSnapshot snapshot;
        snapshot.sessionId = session.sessionId;
        snapshot.meetingId = session.meetingId;
        snapshot.state = session.stopRequested ? CaptureSessionState::stopping : CaptureSessionState::active;
        snapshot.controlPollAfterMs = 5000;
        snapshot.stopRequested = session.stopRequested;
        if (session.stopRequested) {
            snapshot.stopRequestedAt = session.stopRequestedAt;
            snapshot.stopReason = session.stopReason;
            snapshot.control = stopControl(session, CaptureStopFinalization::awaitingClientStop);
        }
        return CaptureLoopbackHTTPReply::json(200, json::encode(snapshot.toJson()));
    }

    // ---- Stream

    CaptureLoopbackWebSocketAcceptance onUpgrade(const CaptureLoopbackHTTPRequest& request) {
        std::lock_guard guard(mutex);
        if (down) {
            ++outageRefusals;
            return CaptureLoopbackWebSocketAcceptance::refusing(503, errorBody("gateway_draining", true));
        }
        auto path = protocolPath(request);
        if (!path || *path != "/v1/capture/stream") return CaptureLoopbackWebSocketAcceptance::refusing(404);
        auto offered = request.header("Sec-WebSocket-Protocol");
        // The header may list several protocols, so the name is searched for within it instead of
        // being compared with the whole value.
        if (!offered || offered->find(subprotocol) == std::string::npos) {
            return CaptureLoopbackWebSocketAcceptance::refusing(400, errorBody("unsupported_protocol"));
        }
        auto authorization = request.header("Authorization").value_or("");
        static constexpr std::string_view bearer = "Bearer ";
        // The token must be one a handshake granted and no later one replaced. The configured
        // bearer token of the HTTP side does not open a stream.
        if (authorization.rfind(bearer, 0) != 0 || !sessionByToken.contains(authorization.substr(bearer.size()))) {
            return CaptureLoopbackWebSocketAcceptance::refusing(401, errorBody("unauthorized"));
        }
        return CaptureLoopbackWebSocketAcceptance::accepting(std::string(subprotocol));
    }

    void onOpen(const std::shared_ptr<CaptureLoopbackWebSocketSession>& stream) {
        std::lock_guard guard(mutex);
        auto authorization = stream->upgradeRequest().header("Authorization").value_or("");
        // Cutting off the scheme relies on onUpgrade() having checked the prefix; substr would
        // throw on a shorter value.
        auto token = authorization.substr(std::string_view("Bearer ").size());
        // The lock was free between the upgrade and this call, so a new handshake may have
        // replaced the token meanwhile. The stream is then registered without a session, and its
        // messages are counted but not processed.
        if (auto it = sessionByToken.find(token); it != sessionByToken.end()) {
            sessionOfStream[stream->identifier()] = it->second;
            recorder->noteStreamOpened(it->second);
        }
        streams.push_back(stream);
        ++streamsOpened;
        StreamRecord record;
        record.stream = stream;
        record.traffic.identifier = stream->identifier();
        record.traffic.upgradeHeaders = stream->upgradeRequest().headers;
        traffic[stream->identifier()] = std::move(record);
        changed.notify_all();
    }

    void onClose(const std::shared_ptr<CaptureLoopbackWebSocketSession>& stream) {
        std::lock_guard guard(mutex);
        if (auto* counts = trafficOf(*stream)) counts->ending = true;
        changed.notify_all();
    }

    // Picks one reply per answered message: the queue first, then the chooser, then the default.
    // The chooser is not asked while queued replies remain, so its seeded sequence is not advanced
    // by them.
    CaptureGatewayPeerReply nextReply() {
        if (queuedReplies.empty()) return chooser ? chooser->next() : defaultReply;
        CaptureGatewayPeerReply reply = queuedReplies.front();
        queuedReplies.pop_front();
        return reply;
    }

    // Sends `messages` as the answer to one request, as the script says.
    void answer(const std::shared_ptr<CaptureLoopbackWebSocketSession>& stream, std::vector<Outgoing> messages,
                const CaptureGatewayPeerReply& reply, const std::optional<CaptureIngestAck>& acknowledgement,
                const std::string& sessionId) {
        using Kind = CaptureGatewayPeerReply::Kind;
        // By now the frame or gap has already moved the watermark; the reply kind changes only
        // what the client hears. After a drop, an error or a lost connection the client may send
        // the same frame again, and it is answered with the watermark already reached.
        switch (reply.kind) {
            case Kind::drop:
                return;
            case Kind::closeConnection:
                end(stream, 1011);
                return;
            case Kind::abortConnection:
                end(stream, std::nullopt);
                return;
            case Kind::error:
                // The error takes the place of the acknowledgements and carries no watermark, so
                // nothing is noted as durable for it.
                messages = {Outgoing{errorBody(reply.errorCode, reply.retryable), sessionId, {}, 0, std::nullopt}};
                break;
            case Kind::stopControl:
                // The stop message carries the acknowledgement inside it and replaces the separate
                // ones. A gap has no such acknowledgement to carry, so its answer goes out
                // unchanged.
                if (acknowledgement) {
                    Session& session = sessions[sessionId];
                    CaptureStopControlMessage control = stopControl(session, reply.finalization);
                    control.acknowledgement = acknowledgement;
                    messages = {Outgoing{json::encode(control.toJson()), sessionId, acknowledgement->sourceId,
                                         acknowledgement->acknowledgedSequence, std::nullopt}};
                }
                break;
            case Kind::duplicate: {
                // Copied first, because a vector's own elements may not be the source of an insert
                // into it. Accepted and durable become accepted, durable, accepted, durable.
                auto copy = messages;
                messages.insert(messages.end(), copy.begin(), copy.end());
                break;
            }
            case Kind::holdForReorder:
                if (!messages.empty()) {
                    // Whatever else belongs to this answer waits with it.
                    if (!heldReply) heldReply.emplace();
                    // Several holds in a row pile up in order and leave together behind the first
                    // answer that is really sent. A drop or a closed connection in between returns
                    // earlier and leaves them waiting.
                    heldReply->insert(heldReply->end(), messages.begin(), messages.end());
                    return;
                }
                break;
            case Kind::acknowledge:
                break;
        }
        if (heldReply) {
            // The held answer goes right after this one.
            messages.insert(messages.end(), heldReply->begin(), heldReply->end());
            heldReply.reset();
        }
        // The delay covers the whole answer, with any held messages now attached to it. Later
        // answers do not wait for it, so one without a delay can overtake it.
        if (reply.delayMilliseconds > 0) {
            if (auto* counts = trafficOf(*stream)) ++counts->delayedAnswers;
            // Runs after this call has released the lock, so it takes the lock itself. The
            // captured stream pointer keeps the session object alive until then, and the messages
            // are copied because the local ones are gone by that time. The count of delayed
            // answers goes down under the same lock as the send, so a reader never sees it at zero
            // with the answer still unsent.
            server->postAfter(reply.delayMilliseconds, [this, stream, messages]() {
                std::lock_guard guard(mutex);
                if (auto* counts = trafficOf(*stream)) --counts->delayedAnswers;
                send(stream, messages);
            });
        } else {
            send(stream, messages);
        }
    }

    // Under the lock. What goes out on an open stream is what the client
    // may act on: its durable watermarks are noted as they leave.
    void send(const std::shared_ptr<CaptureLoopbackWebSocketSession>& stream, const std::vector<Outgoing>& messages) {
        for (const auto& message : messages) {
            // If the stream closed while the answer was delayed, the client cannot have learned
            // the watermark from it, so nothing is noted. Noting it before the write keeps the
            // recorded time no later than the client's receipt.
            if (stream->isOpen()) {
                const int64_t now = capturePeerMonotonicNowNs();
                if (message.durableThrough > 0) {
                    delivery.noteDurableThrough(message.sessionId, message.sourceId, message.durableThrough, now);
                }
                if (message.durableRange) {
                    delivery.noteDurableRange(message.sessionId, message.sourceId, message.durableRange->first,
                                              message.durableRange->second, now);
                }
            }
            write(stream, {true, message.text});
        }
    }

    // Advances the source over first...last.sequence and builds the acknowledgement for it. A
    // single frame passes its own sequence as first; a batch passes that of its first frame and is
    // acknowledged once, in the name of its last. The accepted argument returns the
    // acknowledgement that a stop message may carry.
    std::vector<Outgoing> acknowledgementsFor(Session& session, const CaptureIngestFrame& last, int64_t first,
                                              std::optional<CaptureIngestAck>& accepted) {
        Source& source = session.sources[last.sourceId];
        source.accept(first, last.sequence);
        // The last argument is the durable watermark the client is told. It is 0 when dual
        // watermarks are on but durable acknowledgements are held back by the options.
        recorder->noteWatermarks(session.sessionId, last.sourceId, source.contiguous,
                                 !session.dualWatermarks || options.sendDurableAcknowledgements ? source.contiguous : 0);
        std::vector<Outgoing> out;
        // The watermark noted at sending is the acknowledged sequence, not the accepted one. With
        // durable acknowledgements off it is 0, and send() then notes nothing.
        auto outgoing = [&](const CaptureIngestAck& sent) {
            return Outgoing{json::encode(sent.toJson()), session.sessionId, last.sourceId, sent.acknowledgedSequence,
                            std::nullopt};
        };
        // Names the frame answered and, separately, how far the source is contiguous. After frames
        // 1 to 4, frame 6 is answered as sequence 6 with watermark 4.
        CaptureIngestAck ack("ack", 1, session.sessionId, last.sourceId, last.sequence, source.contiguous, last.eventId);
        if (session.dualWatermarks) {
            // With the watermark at 9 and durable acknowledgements on, the client gets an accepted
            // and then a durable message, both saying 9. With them off it gets only the first,
            // saying accepted through 9 and durable through 0, so it must keep its frames.
            const int64_t durableBefore = options.sendDurableAcknowledgements ? source.contiguous : 0;
            ack.phase = CaptureIngestAcknowledgementPhase::accepted;
            ack.acceptedThrough = source.contiguous;
            ack.durableThrough = durableBefore;
            ack.acknowledgedSequence = durableBefore;
            accepted = ack;
            out.push_back(outgoing(ack));
            if (options.sendDurableAcknowledgements) {
                CaptureIngestAck durable = ack;
                durable.phase = CaptureIngestAcknowledgementPhase::durable;
                out.push_back(outgoing(durable));
            }
        } else {
            accepted = ack;
            out.push_back(outgoing(ack));
        }
        return out;
    }

    // Handles one message from arrival to answer under the lock. A message without a type is a
    // single frame; batches, gaps and freshness updates name theirs. Frames, batches and gaps each
    // use one reply from nextReply(); freshness updates and unreadable messages get no answer and
    // use none.
    void onMessage(const std::shared_ptr<CaptureLoopbackWebSocketSession>& stream, CaptureLoopbackWebSocketMessage message) {
        std::lock_guard guard(mutex);
        changed.notify_all();
        // Counted on entry: the lock is held until the message is handled.
        if (auto* counts = trafficOf(*stream)) ++counts->messagesHandled;
        auto owner = sessionOfStream.find(stream->identifier());
        // A stream that opened with a token no longer in the table has no session to file the
        // message under.
        if (owner == sessionOfStream.end()) return;
        Session& session = sessions[owner->second];
        std::optional<JsonValue> parsed = json::tryParse(message.bytes);
        if (!parsed || !parsed->is_object()) {
            ++unreadable;
            recorder->noteUnreadable(session.sessionId, parsed ? "not a JSON object" : "not JSON");
            return;
        }
        const std::string type = json::lenient<std::string>(*parsed, "type").value_or("");
        try {
            if (type.empty()) {
                CaptureIngestFrame frame = CaptureIngestFrame::fromJson(*parsed);
                frames.push_back(frame);
                recorder->noteFrame(session.sessionId, frame);
                delivery.noteFrame(session.sessionId, frame, capturePeerMonotonicNowNs());
                std::optional<CaptureIngestAck> accepted;
                auto replies = acknowledgementsFor(session, frame, frame.sequence, accepted);
                answer(stream, std::move(replies), nextReply(), accepted, session.sessionId);
            } else if (type == "frame_batch") {
                CaptureIngestFrameBatch batch = CaptureIngestFrameBatch::fromJson(*parsed);
                // Must come before the batch is used: the acknowledgement reads its first and last
                // frame, which an empty list does not have.
                if (batch.frames.empty()) {
                    ++unreadable;
                    recorder->noteUnreadable(session.sessionId, "a frame batch without frames");
                    return;
                }
                batches.push_back(batch);
                recorder->noteBatch(session.sessionId, batch);
                const int64_t receivedAt = capturePeerMonotonicNowNs();
                for (const auto& frame : batch.frames) delivery.noteFrame(session.sessionId, frame, receivedAt);
                // Batched frames are also added to the flat list, so frames() shows every decoded
                // frame whichever way it came, while batches() keeps the grouping.
                frames.insert(frames.end(), batch.frames.begin(), batch.frames.end());
                std::optional<CaptureIngestAck> accepted;
                auto replies = acknowledgementsFor(session, batch.frames.back(), batch.frames.front().sequence, accepted);
                answer(stream, std::move(replies), nextReply(), accepted, session.sessionId);
            } else if (type == "gap") {
                CaptureGapRequest gap = CaptureGapRequest::fromJson(*parsed);
                gaps.push_back(gap);
                recorder->noteGap(session.sessionId, gap);
                Source& gapSource = session.sources[gap.sourceId];
                // A declared gap counts like received frames, which is how a hole gets closed.
                // With the watermark at 4 and 8 waiting above it, a gap of 5...7 moves it to 8.
                gapSource.accept(gap.startSequence, gap.endSequence);
                recorder->noteWatermarks(session.sessionId, gap.sourceId, gapSource.contiguous,
                                         !session.dualWatermarks || options.sendDurableAcknowledgements
                                             ? gapSource.contiguous
                                             : 0);
                // Answers for the gap's own run, not for a watermark. The run travels as a durable
                // range, with 0 as the watermark, so only the sequences the client declared are
                // noted as settled.
                const CaptureGapAcknowledgement ack = CaptureGapAcknowledgement::answering(gap);
                answer(stream,
                       {Outgoing{json::encode(ack.toJson()), session.sessionId, gap.sourceId, 0,
                                 std::make_pair(gap.startSequence, gap.endSequence)}},
                       nextReply(), std::nullopt, session.sessionId);
            } else if (type == "source_freshness") {
                freshness.push_back(CaptureSourceFreshnessUpdate::fromJson(*parsed));
            } else {
                ++unreadable;
                recorder->noteUnreadable(session.sessionId, "unknown type " + sanitizeLogField(type, 32));
            }
        } catch (...) {
            // Decoding throws on a malformed message. It is counted and the stream stays open, so
            // one bad message does not cut off those behind it. The type is sanitized and cut to
            // 32 characters, since it is text from the client.
            ++unreadable;
            recorder->noteUnreadable(session.sessionId, "a " + (type.empty() ? std::string("frame") : sanitizeLogField(type, 32)) +
                                                            " that does not decode");
        }
    }
};

// Options and recorder are in place before the server is made, because the handlers use both. Each
// handler holds its own shared pointer to the state and forwards to the method of the same name,
// which does the locking.
CaptureGatewayPeer::CaptureGatewayPeer(CaptureGatewayPeerOptions options) : state_(std::make_shared<State>()) {
    state_->options = options;
    state_->recorder = std::make_unique<CaptureGatewayPeerRecorder>(options.writerGeneration);
    auto state = state_;
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [state](const CaptureLoopbackHTTPRequest& request) { return state->onRequest(request); };
    handlers.onUpgrade = [state](const CaptureLoopbackHTTPRequest& request) { return state->onUpgrade(request); };
    handlers.onOpen = [state](const std::shared_ptr<CaptureLoopbackWebSocketSession>& s) { state->onOpen(s); };
    handlers.onMessage = [state](const std::shared_ptr<CaptureLoopbackWebSocketSession>& s,
                                 CaptureLoopbackWebSocketMessage m) { state->onMessage(s, std::move(m)); };
    handlers.onClose = [state](const std::shared_ptr<CaptureLoopbackWebSocketSession>& s) { state->onClose(s); };
    server_ = std::make_unique<CaptureLoopbackServer>(options.server, std::move(handlers));
    state_->server = server_.get();
}

// Stops the server while the state and the server object both still exist, since a delayed answer
// uses the state through a plain pointer.
CaptureGatewayPeer::~CaptureGatewayPeer() { server_->stop(); }

std::string CaptureGatewayPeer::baseURL(std::optional<std::string> host) const { return server_->baseURL(std::move(host)); }

CaptureLoopbackServer& CaptureGatewayPeer::server() { return *server_; }

void CaptureGatewayPeer::queueReplies(std::vector<CaptureGatewayPeerReply> replies) {
    std::lock_guard guard(state_->mutex);
    state_->queuedReplies.insert(state_->queuedReplies.end(), replies.begin(), replies.end());
}

void CaptureGatewayPeer::setDefaultReply(CaptureGatewayPeerReply reply) {
    std::lock_guard guard(state_->mutex);
    state_->defaultReply = std::move(reply);
}

void CaptureGatewayPeer::queueHandshakeReply(CaptureLoopbackHTTPReply reply) {
    std::lock_guard guard(state_->mutex);
    state_->handshakeReplies.push_back(std::move(reply));
}

void CaptureGatewayPeer::setHandshakeEditor(std::function<void(CaptureHandshakeResponse&)> editor) {
    std::lock_guard guard(state_->mutex);
    state_->handshakeEditor = std::move(editor);
}

void CaptureGatewayPeer::queueControlPlaneReply(CaptureLoopbackHTTPReply reply) {
    std::lock_guard guard(state_->mutex);
    state_->controlPlaneReplies.push_back(std::move(reply));
}

// Sets a source's watermark as if everything up to the sequence had arrived, for a session that
// may not have made a handshake yet. After a seed of 10 the next handshake reports 10 and frame 11
// is next in line. Sequences waiting above a hole are forgotten.
void CaptureGatewayPeer::seedAcknowledgement(const std::string& sessionId, const std::string& sourceId,
                                             int64_t sequence) {
    std::lock_guard guard(state_->mutex);
    auto& session = state_->sessions[sessionId];
    session.sessionId = sessionId;
    auto& source = session.sources[sourceId];
    source.contiguous = sequence;
    source.ahead.clear();
}

// Takes the peer down or brings it back. Going down drops the open streams without a closing
// handshake, as a failed gateway would, and refuses what comes next with 503. Sessions, tokens and
// watermarks are kept, so a client can resume afterwards, but it has to open a new stream itself.
// Asking for the state already in force does nothing, so the recording gets one entry per change.
void CaptureGatewayPeer::setOutage(bool down) {
    std::lock_guard guard(state_->mutex);
    if (state_->down == down) return;
    state_->down = down;
    state_->recorder->noteOutage(state_->recordingNowMs(), down);
    if (down) {
        for (const auto& weak : state_->streams) {
            if (auto stream = weak.lock(); stream && stream->isOpen()) state_->end(stream, std::nullopt);
        }
    }
    state_->changed.notify_all();
}

bool CaptureGatewayPeer::isDown() const {
    std::lock_guard guard(state_->mutex);
    return state_->down;
}

int64_t CaptureGatewayPeer::outageRefusals() const {
    std::lock_guard guard(state_->mutex);
    return state_->outageRefusals;
}

// Replaces the chooser, or with none returns to the default reply. The counts live in the chooser,
// so setting a new one starts them again from 0; read misbehaviourCounts() before that.
void CaptureGatewayPeer::setReplyChooser(std::optional<CaptureGatewayPeerMisbehaviour> rates) {
    std::optional<CaptureGatewayPeerReplyChooser> chooser;
    if (rates) chooser.emplace(*rates);
    std::lock_guard guard(state_->mutex);
    state_->chooser = std::move(chooser);
}

// Covers what the chooser picked; replies queued by a script are not among them.
CaptureGatewayPeerMisbehaviourCounts CaptureGatewayPeer::misbehaviourCounts() const {
    std::lock_guard guard(state_->mutex);
    return state_->chooser ? state_->chooser->counts() : CaptureGatewayPeerMisbehaviourCounts{};
}

std::vector<CaptureGatewayPeerReceivedFrame> CaptureGatewayPeer::receivedFrames() const {
    std::lock_guard guard(state_->mutex);
    return state_->delivery.receivedFrames();
}

std::optional<int64_t> CaptureGatewayPeer::durableAt(const std::string& sessionId, const std::string& sourceId,
                                                     int64_t sequence) const {
    std::lock_guard guard(state_->mutex);
    return state_->delivery.durableAt(sessionId, sourceId, sequence);
}

std::map<std::pair<std::string, std::string>, CaptureGatewayPeerDurableTimes> CaptureGatewayPeer::durableTimes() const {
    std::lock_guard guard(state_->mutex);
    return state_->delivery.durableTimes();
}

// Only records the stop; no message goes out. The client hears of it at its next control poll or
// handshake, or through pushControl() or a stop-control reply. The time is wall-clock
// milliseconds, and a second call replaces both time and reason.
void CaptureGatewayPeer::requestStop(const std::string& sessionId, std::string reason) {
    std::lock_guard guard(state_->mutex);
    auto& session = state_->sessions[sessionId];
    session.sessionId = sessionId;
    session.stopRequested = true;
    session.stopReason = std::move(reason);
    session.stopRequestedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
}

// Sends a stop message unasked, with the reason and time that requestStop() stored, so that is
// normally called first. It does not itself mark the session as stopping. Like the other push
// methods it uses the newest open stream and returns false when there is none.
bool CaptureGatewayPeer::pushControl(const std::string& sessionId, CaptureStopFinalization finalization) {
    std::lock_guard guard(state_->mutex);
    auto stream = state_->newestStream();
    if (!stream) return false;
    auto& session = state_->sessions[sessionId];
    session.sessionId = sessionId;
    state_->write(stream, {true, json::encode(state_->stopControl(session, finalization).toJson())});
    return true;
}

bool CaptureGatewayPeer::pushError(const std::string& code, bool retryable) {
    std::lock_guard guard(state_->mutex);
    auto stream = state_->newestStream();
    if (!stream) return false;
    state_->write(stream, {true, errorBody(code, retryable)});
    return true;
}

bool CaptureGatewayPeer::pushPlatformEvidenceStopped(const std::string& sessionId, const std::string& reason) {
    std::lock_guard guard(state_->mutex);
    auto stream = state_->newestStream();
    if (!stream) return false;
    JsonValue body = JsonValue::object();
    body["type"] = "platform_evidence_stopped";
    body["protocolVersion"] = 1;
    body["sessionId"] = sessionId;
    body["reason"] = reason;
    state_->write(stream, {true, json::encode(body)});
    return true;
}

// Sends the text as it is, without any check, so a client can be given malformed messages. The
// message's first field is true for text, hence the negation.
bool CaptureGatewayPeer::pushRaw(std::string text, bool binary) {
    std::lock_guard guard(state_->mutex);
    auto stream = state_->newestStream();
    if (!stream) return false;
    state_->write(stream, {!binary, std::move(text)});
    return true;
}

bool CaptureGatewayPeer::closeStream(int64_t code) {
    std::lock_guard guard(state_->mutex);
    auto stream = state_->newestStream();
    if (!stream) return false;
    state_->end(stream, code);
    return true;
}

bool CaptureGatewayPeer::abortStream() {
    std::lock_guard guard(state_->mutex);
    auto stream = state_->newestStream();
    if (!stream) return false;
    state_->end(stream, std::nullopt);
    return true;
}

bool CaptureGatewayPeer::pauseStream(bool paused) {
    std::lock_guard guard(state_->mutex);
    auto stream = state_->newestStream();
    if (!stream) return false;
    stream->pauseReading(paused);
    return true;
}

std::vector<CaptureHandshakeRequest> CaptureGatewayPeer::handshakes() const {
    std::lock_guard guard(state_->mutex);
    return state_->handshakes;
}

std::vector<CaptureIngestFrame> CaptureGatewayPeer::frames() const {
    std::lock_guard guard(state_->mutex);
    return state_->frames;
}

std::vector<CaptureIngestFrameBatch> CaptureGatewayPeer::batches() const {
    std::lock_guard guard(state_->mutex);
    return state_->batches;
}

std::vector<CaptureGapRequest> CaptureGatewayPeer::gaps() const {
    std::lock_guard guard(state_->mutex);
    return state_->gaps;
}

std::vector<CaptureSourceFreshnessUpdate> CaptureGatewayPeer::freshnessUpdates() const {
    std::lock_guard guard(state_->mutex);
    return state_->freshness;
}

std::vector<CaptureGatewayPeerFinalization> CaptureGatewayPeer::finalizations() const {
    std::lock_guard guard(state_->mutex);
    return state_->finalizations;
}

std::vector<CaptureLoopbackHTTPRequest> CaptureGatewayPeer::httpRequests() const {
    std::lock_guard guard(state_->mutex);
    return state_->httpRequests;
}

std::vector<std::string> CaptureGatewayPeer::evidenceBodies() const {
    std::lock_guard guard(state_->mutex);
    return state_->evidence;
}

int64_t CaptureGatewayPeer::unreadableMessages() const {
    std::lock_guard guard(state_->mutex);
    return state_->unreadable;
}

int64_t CaptureGatewayPeer::streamsOpened() const {
    std::lock_guard guard(state_->mutex);
    return state_->streamsOpened;
}

// Asks each stream now instead of keeping a counter, so a stream that closed or was destroyed
// drops out even before its closing has been handled.
int64_t CaptureGatewayPeer::openStreams() const {
    std::lock_guard guard(state_->mutex);
    int64_t open = 0;
    for (const auto& weak : state_->streams) {
        auto stream = weak.lock();
        open += stream && stream->isOpen() ? 1 : 0;
    }
    return open;
}

// Returns copies, and marks as ending any stream that is gone or closed, even when no closing was
// recorded for it. A caller can thus tell streams that may still carry answers from finished ones.
std::vector<CaptureGatewayPeerStreamTraffic> CaptureGatewayPeer::streamTraffic() const {
    std::lock_guard guard(state_->mutex);
    std::vector<CaptureGatewayPeerStreamTraffic> out;
    for (const auto& [identifier, record] : state_->traffic) {
        CaptureGatewayPeerStreamTraffic traffic = record.traffic;
        auto stream = record.stream.lock();
        if (!stream || !stream->isOpen()) traffic.ending = true;
        out.push_back(std::move(traffic));
    }
    return out;
}

// Looks up with find, not with the index operator, so asking about an unknown session or source
// gives 0 and creates neither.
int64_t CaptureGatewayPeer::acceptedThrough(const std::string& sessionId, const std::string& sourceId) const {
    std::lock_guard guard(state_->mutex);
    auto session = state_->sessions.find(sessionId);
    if (session == state_->sessions.end()) return 0;
    auto source = session->second.sources.find(sourceId);
    return source == session->second.sources.end() ? 0 : source->second.contiguous;
}

std::vector<CaptureGatewayPeerRecorder::SessionSummary> CaptureGatewayPeer::recordingSummaries() const {
    std::lock_guard guard(state_->mutex);
    return state_->recorder->summaries();
}

std::vector<int16_t> CaptureGatewayPeer::recordedSamples(const std::string& sessionId,
                                                         const std::string& sourceId) const {
    std::lock_guard guard(state_->mutex);
    return state_->recorder->samples(sessionId, sourceId);
}

std::vector<CaptureSequenceRange> CaptureGatewayPeer::unaccounted(const std::string& sessionId, const std::string& sourceId,
                                                                  int64_t capturedThrough) const {
    std::lock_guard guard(state_->mutex);
    return state_->recorder->unaccounted(sessionId, sourceId, capturedThrough);
}

std::string CaptureGatewayPeer::recordingSummaryText() const {
    std::lock_guard guard(state_->mutex);
    return state_->recorder->summaryText();
}

int64_t CaptureGatewayPeer::protocolViolations() const {
    std::lock_guard guard(state_->mutex);
    return state_->recorder->violationCount();
}

// The folder given wins over the one in the options; with neither it throws std::invalid_argument.
// Unlike the write at finalization, a failure here reaches the caller.
std::vector<std::filesystem::path> CaptureGatewayPeer::writeRecording(std::optional<std::filesystem::path> directory) const {
    std::lock_guard guard(state_->mutex);
    if (!directory) directory = state_->options.recordingDirectory;
    if (!directory) throw std::invalid_argument("gateway peer: no recording folder");
    return state_->recorder->write(*directory);
}

std::vector<std::string> CaptureGatewayPeer::recordingWriteFailures() const {
    std::lock_guard guard(state_->mutex);
    return state_->recordingWriteFailures;
}

// The condition runs without the lock, because it calls the accessors and they take it themselves.
// A change that lands between the check and the wait would go unnoticed, so each wait lasts at
// most 2 ms and the condition is then checked again. It is checked at least once, even with 0
// milliseconds.
bool CaptureGatewayPeer::waitUntil(const std::function<bool(const CaptureGatewayPeer&)>& condition,
                                   int64_t milliseconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (condition(*this)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::milliseconds(2));
    }
}

}  // namespace CaptureTools
