// Construction, the bounded HTTP exchange and its error mapping, the
// handshake, the connection lifecycle and the HTTP control plane.

#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "CaptureClientCore/model/CaptureGatewayErrorMessage.h"
#include "CaptureClientCore/model/CaptureGatewayProtocol.h"
#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"
#include "CaptureClientCore/transport/CaptureAnswerQueue.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransportSupport.h"
#include "foundation/Json.h"
#include "foundation/async/CaptureTimerService.h"
#include "foundation/async/CaptureFirstOutcome.h"
#include "foundation/async/ContinuousClock.h"

namespace CaptureClientCore {

using boost::asio::awaitable;
using CaptureFoundation::CaptureContinuation;
using CaptureFoundation::CaptureRuntime;
using CaptureFoundation::Url;
using namespace transport_detail;

// ---------------------------------------------------------------------------
// HTTP error mapping

CaptureClientError captureHTTPError(std::string_view data, const CaptureHTTPResponse& response) {
    // The body is asked first, so a well-formed gateway error message decides even on a 401 or
    // 403. Anything that does not parse, or parses into something else, falls through to the
    // status.
    if (auto parsed = CaptureFoundation::json::tryParse(data)) {
        try {
            return CaptureGatewayErrorMessage::fromJson(*parsed).clientError();
        } catch (...) {
            // Not an error message: the status decides.
        }
    }
    // The two statuses lead to different kinds of error: 403 becomes a terminal one, 401 a
    // protocol error that names an expired credential. Any other status without a readable message
    // ends as a protocol mismatch.
    if (response.statusCode == 403) return CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::scopeMismatch());
    if (response.statusCode == 401) {
        return CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::credentialExpired());
    }
    return CaptureClientError::transportProtocolMismatch();
}

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<URLSessionCaptureGatewayTransport> URLSessionCaptureGatewayTransport::create(
    CaptureRuntime& runtime, Url baseURL, CaptureHTTPClient urlSession,
    std::optional<CaptureLiveTransportPolicy> liveTransportPolicy) {
    // Both closures hold their own copy of the client, so the transport depends only on two
    // functions. The longer create() overload takes such functions directly, which allows another
    // loader or socket maker to be put in.
    LoadData load = [urlSession](CaptureHTTPRequest request) { return urlSession.load(std::move(request)); };
    MakeWebSocketTask make = [urlSession](CaptureHTTPRequest request) {
        return urlSession.makeWebSocketTask(std::move(request));
    };
    // The nullopt for the request timeout leaves the choice to the constructor, which takes it
    // from the policy or from the protocol default.
    return create(runtime, std::move(baseURL), std::move(load), std::move(make), liveTransportPolicy,
                  defaultFinalizationTimeoutMilliseconds, std::nullopt, defaultBatchTurnWaitTimeoutMilliseconds,
                  std::make_shared<SystemCaptureMonotonicClock>());
}

std::shared_ptr<URLSessionCaptureGatewayTransport> URLSessionCaptureGatewayTransport::create(
    CaptureRuntime& runtime, const CaptureClientEndpoints& endpoints, CaptureHTTPClient urlSession,
    std::optional<CaptureLiveTransportPolicy> liveTransportPolicy) {
    return create(runtime, endpoints.gatewayBaseURL, std::move(urlSession), liveTransportPolicy);
}

std::shared_ptr<URLSessionCaptureGatewayTransport> URLSessionCaptureGatewayTransport::create(
    CaptureRuntime& runtime, Url baseURL, LoadData loadData, MakeWebSocketTask makeWebSocketTask,
    std::optional<CaptureLiveTransportPolicy> liveTransportPolicy, int64_t finalizationTimeoutMilliseconds,
    std::optional<int64_t> requestTimeoutMilliseconds, int64_t batchTurnWaitTimeoutMilliseconds,
    std::shared_ptr<const CaptureMonotonicClock> batchTurnWaitClock) {
    // The deadline task reads the clock without a null check, so a missing clock is replaced here.
    if (!batchTurnWaitClock) batchTurnWaitClock = std::make_shared<SystemCaptureMonotonicClock>();
    // The object has to be owned by a shared_ptr from the start, because the public calls use
    // shared_from_this().
    return std::shared_ptr<URLSessionCaptureGatewayTransport>(new URLSessionCaptureGatewayTransport(
        runtime, std::move(baseURL), std::move(loadData), std::move(makeWebSocketTask), liveTransportPolicy,
        finalizationTimeoutMilliseconds, requestTimeoutMilliseconds, batchTurnWaitTimeoutMilliseconds,
        std::move(batchTurnWaitClock)));
}

// An explicit request timeout wins over the policy's deadline, and that wins over the protocol
// default: 5000 passed with a policy of 8000 gives 5000. The acknowledgement timeout comes from
// the policy alone; without a policy it stays empty, and installConnection starts no liveness
// monitor.
URLSessionCaptureGatewayTransport::URLSessionCaptureGatewayTransport(
    CaptureRuntime& runtime, Url baseURL, LoadData loadData, MakeWebSocketTask makeWebSocketTask,
    std::optional<CaptureLiveTransportPolicy> policy, int64_t finalizationTimeoutMilliseconds,
    std::optional<int64_t> requestTimeoutMilliseconds, int64_t batchTurnWaitTimeoutMilliseconds,
    std::shared_ptr<const CaptureMonotonicClock> batchTurnWaitClock)
    : CaptureActor(runtime),
      runtime_(runtime),
      baseURL_(std::move(baseURL)),
      loadData_(std::move(loadData)),
      makeWebSocketTask_(std::move(makeWebSocketTask)),
      acknowledgementTimeoutMilliseconds_(policy ? std::optional<int64_t>(policy->acknowledgementDeadlineMilliseconds())
                                                 : std::nullopt),
      requestTimeoutMilliseconds_(requestTimeoutMilliseconds.value_or(
          policy ? policy->acknowledgementDeadlineMilliseconds()
                 : CaptureGatewayProtocol::defaultRequestTimeoutMilliseconds)),
      finalizationTimeoutMilliseconds_(finalizationTimeoutMilliseconds),
      batchTurnWaitTimeoutMilliseconds_(batchTurnWaitTimeoutMilliseconds),
      batchTurnWaitClock_(std::move(batchTurnWaitClock)),
      providerPolicyEnabled_(policy.has_value()),
      answers_(CaptureAnswerQueue::create()) {}

URLSessionCaptureGatewayTransport::~URLSessionCaptureGatewayTransport() = default;

// ---------------------------------------------------------------------------
// Handlers

void URLSessionCaptureGatewayTransport::setDurableProgressHandler(DurableProgressHandler handler) {
    // An empty handler must stay empty. Wrapping it would produce a function that tests as set but
    // throws std::bad_function_call when called.
    ConnectionScopedDurableProgressHandler wrapped;
    if (handler) {
        wrapped = [handler = std::move(handler)](CaptureIngestAck ack, std::optional<std::string>) {
            return handler(std::move(ack));
        };
    }
    // Both setters write the same slot, so whichever was applied last is in force.
    setConnectionScopedDurableProgressHandler(std::move(wrapped));
}

void URLSessionCaptureGatewayTransport::setConnectionScopedDurableProgressHandler(
    ConnectionScopedDurableProgressHandler handler) {
    auto self = shared_from_this();
    // Handlers are touched on the strand only, so the change is posted and takes effect after this
    // call has returned. Work already queued on the strand still sees the previous handler.
    boost::asio::post(strand(), [self, handler = std::move(handler)]() mutable {
        self->durableProgressHandler_ = std::move(handler);
    });
}

void URLSessionCaptureGatewayTransport::setControlHandler(ControlHandler handler) {
    auto self = shared_from_this();
    boost::asio::post(strand(), [self, handler = std::move(handler)]() mutable {
        self->controlHandler_ = std::move(handler);
    });
}

void URLSessionCaptureGatewayTransport::setPlatformEvidenceStoppedHandler(PlatformEvidenceStoppedHandler handler) {
    auto self = shared_from_this();
    boost::asio::post(strand(), [self, handler = std::move(handler)]() mutable {
        self->platformEvidenceStoppedHandler_ = std::move(handler);
    });
}

// ---------------------------------------------------------------------------
// The bounded HTTP exchange

namespace {

// Only the field that belongs to the kind is filled: response for a response, error for a failure.
// The other two kinds carry nothing.
struct CaptureBoundedLoadOutcome {
    enum class Kind { response, failure, timedOut, cancelled };
    Kind kind = Kind::cancelled;
    CaptureHTTPResponse response;
    std::exception_ptr error;
};

// The meeting point of one exchange, its timer and its waiter: the first
// outcome reported wins, the waiter is woken once, outside the lock.
using CaptureBoundedLoadRace = CaptureFoundation::CaptureFirstOutcome<CaptureBoundedLoadOutcome>;

}  // namespace

// Runs the load and a timer as separate tasks and returns the first outcome. The caller's strand
// is free while this is suspended, so other calls of the transport can run in between, and state
// read before the wait may have changed after it.
awaitable<CaptureHTTPResponse> URLSessionCaptureGatewayTransport::loadBoundedData(CaptureHTTPRequest request,
                                                                                  int64_t timeoutMilliseconds) {
    auto race = std::make_shared<CaptureBoundedLoadRace>();
    // A copy, so the load task needs the function and the race but no reference to the transport.
    LoadData load = loadData_;
    auto loadTask = runtime_.spawn([race, load, request]() -> awaitable<void> {
        CaptureBoundedLoadOutcome outcome;
        try {
            // Anything the loader throws is caught and turned into an outcome. An exception that
            // escaped the task would leave the waiter to the timer.
            outcome.response = co_await load(request);
            outcome.kind = CaptureBoundedLoadOutcome::Kind::response;
        } catch (...) {
            outcome.kind = CaptureBoundedLoadOutcome::Kind::failure;
            outcome.error = std::current_exception();
        }
        race->finish(std::move(outcome));
    });
    CaptureFoundation::CaptureTimerService& timers = runtime_.timers();
    auto timerTask = runtime_.spawn([race, &timers, timeoutMilliseconds]() -> awaitable<void> {
        const bool passed = co_await timers.sleepFor(timeoutMilliseconds);
        // The timer is cancelled below as soon as another outcome has won, and it must then report
        // nothing.
        if (!passed || CaptureFoundation::isCurrentTaskCancelled()) co_return;
        CaptureBoundedLoadOutcome outcome;
        outcome.kind = CaptureBoundedLoadOutcome::Kind::timedOut;
        race->finish(std::move(outcome));
    });
    // Finishes the race itself rather than relying on the cancelled load to report back, so the
    // caller wakes promptly even if the loader is slow to react.
    std::function<void()> onCancel = [race, loadTask, timerTask]() {
        loadTask.cancel();
        timerTask.cancel();
        CaptureBoundedLoadOutcome outcome;
        outcome.kind = CaptureBoundedLoadOutcome::Kind::cancelled;
        race->finish(std::move(outcome));
    };
    CaptureBoundedLoadOutcome outcome = co_await CaptureFoundation::withTaskCancellationHandler<CaptureBoundedLoadOutcome>(
        race->wait(), std::move(onCancel));
    // Stops the timer whatever the outcome was; left alone, it would sleep out its full time after
    // a quick response.
    timerTask.cancel();
    switch (outcome.kind) {
        case CaptureBoundedLoadOutcome::Kind::response:
            co_return std::move(outcome.response);
        case CaptureBoundedLoadOutcome::Kind::failure:
            std::rethrow_exception(outcome.error);
        case CaptureBoundedLoadOutcome::Kind::timedOut:
            // The load is still running at this point. If it reports later it has already lost the
            // race, and its outcome is dropped.
            loadTask.cancel();
            throw CaptureURLError(CaptureURLError::Code::timedOut);
        case CaptureBoundedLoadOutcome::Kind::cancelled:
            break;
    }
    loadTask.cancel();
    throw CaptureFoundation::CancellationError();
}

CaptureHTTPRequest URLSessionCaptureGatewayTransport::makeHTTPRequest(std::string_view method,
                                                                      std::string_view pathAndQuery,
                                                                      const std::string& bearerToken,
                                                                      int64_t timeoutMilliseconds) const {
    // The path goes below the base path (one "/" between them); the base's
    // query and fragment are dropped. The paths are this file's constants
    // with validated or percent-encoded identifiers. The scheme is left to
    // the loader, which refuses what it cannot load.
    Url url = baseURL_;
    url.query.reset();
    url.fragment.reset();
    // Trailing slashes are cut so that exactly one remains at the joint: base path "/api/" with
    // "v1/capture/handshake" gives "/api/v1/capture/handshake", and an empty base path gives
    // "/v1/capture/handshake".
    std::string path = url.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    url.path = path + "/" + std::string(pathAndQuery);
    CaptureHTTPRequest request;
    request.method = std::string(method);
    request.url = std::move(url);
    request.setHeader("Authorization", "Bearer " + bearerToken);
    // This limit is for the loader itself. Calls that go through loadBoundedData are also cut off
    // by its timer, whatever the loader does with the value.
    request.timeoutIntervalMilliseconds = timeoutMilliseconds;
    return request;
}

// ---------------------------------------------------------------------------
// The handshake

awaitable<CaptureHandshakeResponse> URLSessionCaptureGatewayTransport::handshake(CaptureHandshakeRequest request,
                                                                                 std::string bearerToken) {
    // Without a limit from the caller, the longest one allowed applies.
    return handshake(std::move(request), std::move(bearerToken), maximumHandshakeTimeoutMilliseconds);
}

awaitable<CaptureHandshakeResponse> URLSessionCaptureGatewayTransport::handshake(CaptureHandshakeRequest request,
                                                                                 std::string bearerToken,
                                                                                 int64_t timeoutMilliseconds) {
    auto self = shared_from_this();
    auto body = [self, request = std::move(request), bearerToken = std::move(bearerToken),
                 timeoutMilliseconds]() -> awaitable<CaptureHandshakeResponse> {
        co_return co_await self->handshakeIsolated(request, bearerToken, timeoutMilliseconds);
    };
    return isolated(std::move(body));
}

// Does the exchange, checks the reply and only then touches the connection. An existing stream
// stays in use during the HTTP wait and survives a failed handshake, because it is dropped only by
// installConnection or by the reply of a stopped session.
awaitable<CaptureHandshakeResponse> URLSessionCaptureGatewayTransport::handshakeIsolated(
    CaptureHandshakeRequest request, std::string bearerToken, int64_t timeoutMilliseconds) {
    const int64_t start = runtime_.timers().nowNanoseconds();
    // The stage affects only the log lines; both kinds of handshake take the same path.
    const std::string_view stage =
        request.zeroAudioTerminalReconciliation.value_or(false) ? stageCleanupHandshake : stageStartHandshake;

    // Zero and negative limits become 1 ms, and larger ones are cut to the maximum, so no caller
    // can switch the bound off.
    const int64_t limit = std::clamp<int64_t>(timeoutMilliseconds, 1, maximumHandshakeTimeoutMilliseconds);
    CaptureHTTPRequest http = makeHTTPRequest("POST", "v1/capture/handshake", bearerToken, limit);
    http.setHeader("Content-Type", "application/json");
    http.body = CaptureGatewayWireCodec::encodeHandshake(request);

    logEvent(stage,
             "phase=begin timeout_ms=" + std::to_string(limit) + " source_count=" +
                 std::to_string(request.sources.size()),
             functionHandshake);

    auto duration = [this, start]() {
        return CaptureFoundation::elapsedWholeMilliseconds(start, runtime_.timers().nowNanoseconds());
    };
    // Each path after the begin line writes one end line, either here directly or through failed.
    // Keep that pairing when adding an exit.
    auto endLine = [&](std::string_view outcome, int64_t status, size_t bytes) {
        logEvent(stage,
                 "phase=end outcome=" + std::string(outcome) + " duration_ms=" + std::to_string(duration()) +
                     " status=" + std::to_string(status) + " response_bytes=" + std::to_string(bytes),
                 functionHandshake);
    };
    // Logs the failure and returns the same error, so the places below can log and rethrow in a
    // single expression.
    auto failed = [&](int64_t status, size_t bytes, std::exception_ptr error) {
        endLine("failure", status, bytes);
        logFailure(stage, error, functionHandshake);
        return error;
    };

    CaptureHTTPResponse response;
    std::exception_ptr loadError;
    try {
        response = co_await loadBoundedData(std::move(http), limit);
    } catch (...) {
        loadError = std::current_exception();
    }
    // Status 0 and 0 bytes in the log mean that no response arrived at all.
    if (loadError) std::rethrow_exception(failed(0, 0, loadError));

    const int64_t status = response.statusCode;
    const size_t bytes = response.body.size();
    if (!response.isSuccess()) {
        std::rethrow_exception(failed(status, bytes, clientError(captureHTTPError(response.body, response))));
    }

    CaptureHandshakeResponse reply;
    try {
        reply = CaptureGatewayWireCodec::decodeHandshakeResponse(response.body);
    } catch (...) {
        std::rethrow_exception(failed(status, bytes, std::current_exception()));
    }
    // A lambda and not a ready value, because calling it writes the failure lines; it may be
    // evaluated only on the way out.
    const auto mismatch = [&]() { return failed(status, bytes, clientError(CaptureClientError::transportProtocolMismatch())); };
    // A reply for another session must be stopped here, since its token and acknowledgements would
    // otherwise be installed under the requested session id.
    if (reply.protocolVersion != CaptureGatewayProtocol::version || reply.sessionId != request.sessionId) {
        std::rethrow_exception(mismatch());
    }
    // Each acknowledgement seeds the next batch sequence as its value + 1.
    for (const auto& [sourceId, acknowledged] : reply.acknowledgements) {
        (void)sourceId;
        // 0 is valid and makes 1 the next sequence. A negative value would give a turn below 1,
        // which no batch can start at, and the largest int64_t would overflow when one is added.
        if (acknowledged < 0 || acknowledged == std::numeric_limits<int64_t>::max()) std::rethrow_exception(mismatch());
    }

    if (reply.sessionToken.empty()) {
        // A reply without a token cannot open a stream. It is accepted only from a session that is
        // stopping or ended, was asked to stop and brings its control state; any other is a
        // mismatch.
        const bool stopped = (reply.state == CaptureSessionState::stopping || reply.state == CaptureSessionState::ended) &&
                             reply.stopRequested && reply.control.has_value();
        if (!stopped) std::rethrow_exception(mismatch());
        // A stopped session gets no new stream, so a connection still open from before is closed
        // too. The handshake itself counts as a success, and the caller learns of the stop from
        // the reply.
        disconnect(clientError(CaptureClientError::invalidState()), reasonClientClose);
        endLine("success", status, bytes);
        co_return reply;
    }

    // A base URL with an unsuitable scheme or a socket that cannot be made is reported as a failed
    // handshake, although the HTTP part went through.
    try {
        installConnection(request, reply);
    } catch (...) {
        std::rethrow_exception(failed(status, bytes, std::current_exception()));
    }
    endLine("success", status, bytes);
    co_return reply;
}

// Turns the HTTP base into the stream address: https becomes wss and http becomes ws, in any
// letter case. Other schemes and an empty host are refused.
Url URLSessionCaptureGatewayTransport::makeStreamURL(const Url& baseURL) {
    Url url = baseURL;
    std::string scheme;
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold.
    for (char c : baseURL.scheme) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (scheme == "https") {
        url.scheme = "wss";
    } else if (scheme == "http") {
        url.scheme = "ws";
    } else {
        throw CaptureClientError::transportProtocolMismatch();
    }
    if (url.host.empty()) throw CaptureClientError::transportProtocolMismatch();
    // Slashes are trimmed at both ends, so a base path of "/gw/" gives "/gw" followed by the
    // stream path, and "/" alone gives just the stream path.
    std::string_view path = baseURL.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    url.path = path.empty() ? std::string(CaptureGatewayProtocol::streamPath)
                            : "/" + std::string(path) + std::string(CaptureGatewayProtocol::streamPath);
    return url;
}

// Opens the stream of a successful handshake. Nothing here awaits: no other
// call of the transport sees the connection half installed.
void URLSessionCaptureGatewayTransport::installConnection(const CaptureHandshakeRequest& request,
                                                          const CaptureHandshakeResponse& response) {
    // The steps that can refuse the reply, building the address and making the socket, come before
    // the old connection is given up, so a refusal leaves that connection as it was.
    const Url streamURL = makeStreamURL(baseURL_);
    const CaptureGatewayWebSocketRequest descriptor =
        CaptureGatewayProtocol::webSocketRequest(streamURL.toString(), response.sessionToken);
    CaptureHTTPRequest upgrade;
    upgrade.method = "GET";
    upgrade.url = streamURL;
    upgrade.setHeader("Authorization", descriptor.authorization);
    upgrade.setHeader("Sec-WebSocket-Protocol", descriptor.subprotocol);
    upgrade.timeoutIntervalMilliseconds = 60000;
    Socket socket = makeWebSocketTask_(std::move(upgrade));
    if (!socket) throw CaptureClientError::transportProtocolMismatch();

    // Has to run before webSocket_ is assigned: the teardown cancels whatever is stored there and
    // clears the token and the turns, so a later call would destroy the new connection.
    disconnectForReplacement();
    socket->resume();
    webSocket_ = socket;
    sessionToken_ = response.sessionToken;
    // Needs agreement from both sides: the request must have offered version 1, and the response
    // must confirm it and also report durable ingress. Absent capabilities on either side turn it
    // off.
    dualWatermarksNegotiated_ = request.capabilities && request.capabilities->dualWatermarkVersion == 1 &&
                                response.capabilities && response.capabilities->dualWatermarkVersion == 1 &&
                                response.capabilities->durableIngress == true;
    // Built afresh from the sources of the request. A source acknowledged up to 41 continues at
    // 42, and one without an acknowledgement starts at 1. The keys use the writer generation of
    // the response, so a batch still carrying another generation finds no turn and is refused.
    std::map<CaptureBatchSendKey, int64_t> turns;
    for (const auto& source : request.sources) {
        auto acknowledged = response.acknowledgements.find(source.sourceId);
        const int64_t next = acknowledged == response.acknowledgements.end() ? 1 : acknowledged->second + 1;
        turns.insert_or_assign(CaptureBatchSendKey{request.sessionId, response.writerGeneration, source.sourceId}, next);
    }
    nextBatchSequenceBySource_ = std::move(turns);
    // Started once the fields it may depend on are set. It gets a weak reference, so the loop does
    // not keep an otherwise unused transport alive.
    receiveTask_ = startReceiveLoop(weak_from_this(), runtime_, socket);
    if (acknowledgementTimeoutMilliseconds_) {
        socketLivenessTask_ = startLivenessMonitor(weak_from_this(), runtime_, socket, *acknowledgementTimeoutMilliseconds_);
    }
    logEvent(stageTransport, "state=connected pending=0", functionHandshake);
}

// ---------------------------------------------------------------------------
// Ending a connection

void URLSessionCaptureGatewayTransport::teardownConnection(std::exception_ptr error) {
    // Tolerates being called with nothing connected, since each handle is tested first. It clears
    // all state tied to one connection, so a new per-connection field needs its reset here as
    // well.
    if (webSocket_) webSocket_->cancel(CaptureWebSocketCloseCode::goingAway, std::nullopt);
    // Reset before any waiter is resumed, so a resumed caller finds no usable connection and
    // cannot send on the cancelled socket.
    webSocket_.reset();
    sessionToken_.reset();
    dualWatermarksNegotiated_ = false;
    if (receiveTask_) receiveTask_->cancel();
    if (socketLivenessTask_) socketLivenessTask_->cancel();
    if (socketSendChain_) socketSendChain_->cancel();
    receiveTask_.reset();
    socketLivenessTask_.reset();
    socketSendChain_.reset();
    cancelledResponseKeys_.clear();
    // The containers are moved into locals before they are walked. A resumed waiter may cause
    // entries to be added or removed, which must not disturb the loop. The clear() is there
    // because a moved-from map is only guaranteed to be valid, not empty.
    auto timeouts = std::move(pendingResponseTimeoutTasks_);
    pendingResponseTimeoutTasks_.clear();
    for (auto& [key, task] : timeouts) task.cancel();
    // Without turns, batch sends fail with invalidState until the next handshake sets them again.
    nextBatchSequenceBySource_.clear();
    auto pending = std::move(pendingResponses_);
    pendingResponses_.clear();
    // No request is left hanging: each one ends with the error that brought the connection down.
    for (auto& [key, waiter] : pending) waiter.resumeThrowing(error);
    auto deadlines = std::move(batchTurnDeadlineTasks_);
    batchTurnDeadlineTasks_.clear();
    for (auto& [key, tasks] : deadlines) {
        for (auto& [first, task] : tasks) task.cancel();
    }
    auto parked = std::move(batchTurnWaiters_);
    batchTurnWaiters_.clear();
    for (auto& [key, senders] : parked) {
        // Parked batches have not been written yet. The error ends their wait, and they stop
        // before reaching sendRequest.
        for (auto& [first, sender] : senders) sender.waiter.resumeThrowing(error);
    }
}

void URLSessionCaptureGatewayTransport::disconnect(std::exception_ptr error, std::string_view reason) {
    // With no socket and nothing pending there is nothing worth logging, so a repeated disconnect
    // stays silent. The teardown still runs, to clear anything left over.
    if (!webSocket_ && pendingResponses_.empty()) {
        teardownConnection(error);
        return;
    }
    logFailure(stageDisconnect, error, functionDisconnect);
    // Written before the teardown, which would bring the pending count to zero.
    logEvent(stageTransport,
             "state=disconnected reason=" + std::string(reason) + " code=" + logCode(error) +
                 " pending=" + std::to_string(pendingResponses_.size()),
             functionDisconnect);
    teardownConnection(error);
}

// Replacement by a new handshake is normal, so it gets a state line but no failure line. Requests
// still waiting on the old socket end with invalidState.
void URLSessionCaptureGatewayTransport::disconnectForReplacement() {
    if (webSocket_ || !pendingResponses_.empty()) {
        logEvent(stageTransport,
                 "state=disconnected reason=replaced pending=" + std::to_string(pendingResponses_.size()),
                 functionDisconnectForReplacement);
    }
    teardownConnection(clientError(CaptureClientError::invalidState()));
}

// Goes through the strand like any other call, so it takes effect after the strand work queued
// before it. Closing with no connection succeeds.
awaitable<void> URLSessionCaptureGatewayTransport::close() {
    auto self = shared_from_this();
    auto body = [self]() -> awaitable<void> {
        self->disconnect(clientError(CaptureClientError::invalidState()), reasonClientClose);
        co_return;
    };
    return isolated(std::move(body));
}

// ---------------------------------------------------------------------------
// The HTTP control plane

bool URLSessionCaptureGatewayTransport::isBoundedOpaqueFinalizationIdentifier(std::string_view identifier) {
    // Accepts 1 to 256 ASCII letters, digits, "_" and "-". Characters with a meaning in a path,
    // such as "/", "." or "%", are excluded, so an accepted id needs no escaping. The explicit
    // ranges keep the result independent of the locale.
    if (identifier.empty() || identifier.size() > 256) return false;
    for (char c : identifier) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

namespace {

// A session id goes into a path only when it is a plain bounded identifier,
// so that it can never name another resource.
void requireSessionIdentifier(const std::string& sessionId) {
    if (!URLSessionCaptureGatewayTransport::isBoundedOpaqueFinalizationIdentifier(sessionId)) {
        throw CaptureClientError::invalidState();
    }
}

// Has no leading slash, because makeHTTPRequest puts one in front. The id goes in unescaped, so
// requireSessionIdentifier has to come first.
std::string sessionPath(const std::string& sessionId) { return "v1/capture/sessions/" + sessionId; }

}  // namespace

// An expected id that is left out is not compared: createFinalizationJob knows only the session,
// finalizationJobStatus only the job. Unreadable JSON and a status that fails the checks end in
// the same error, so callers need to handle one case.
CaptureFinalizationJobStatus URLSessionCaptureGatewayTransport::decodeFinalizationJobStatus(
    std::string_view data, std::optional<std::string> expectedSessionId, std::optional<std::string> expectedJobId) {
    CaptureFinalizationJobStatus status;
    try {
        status = CaptureFinalizationJobStatus::fromJson(CaptureFoundation::json::parse(data));
    } catch (...) {
        throw CaptureClientError::transportProtocolMismatch();
    }
    const bool accepted = status.protocolVersion == 1 && status.finalizationJobVersion == 1 && status.sourceFenced &&
                          status.attemptCount >= 0 && isBoundedOpaqueFinalizationIdentifier(status.jobId) &&
                          (!expectedSessionId || status.sessionId == *expectedSessionId) &&
                          (!expectedJobId || status.jobId == *expectedJobId);
    if (!accepted) throw CaptureClientError::transportProtocolMismatch();
    return status;
}

// Done when the gateway answers with success; the body of that answer is not read.
awaitable<void> URLSessionCaptureGatewayTransport::finalizeSession(std::string sessionId, std::string bearerToken,
                                                                   int64_t endedAtMs) {
    auto self = shared_from_this();
    auto body = [self, sessionId = std::move(sessionId), bearerToken = std::move(bearerToken),
                 endedAtMs]() -> awaitable<void> {
        // Checked inside the body, so a bad id shows up when the call is awaited, as the other
        // errors do, and before any request is made.
        requireSessionIdentifier(sessionId);
        CaptureHTTPRequest request = self->makeHTTPRequest("POST", sessionPath(sessionId), bearerToken, 15000);
        request.setHeader("Content-Type", "application/json");
        CaptureFoundation::JsonValue json = CaptureFoundation::JsonValue::object();
        json["endedAtMs"] = endedAtMs;
        request.body = CaptureFoundation::json::encode(json);
        CaptureHTTPResponse response =
            co_await self->loadBoundedData(std::move(request), self->finalizationTimeoutMilliseconds_);
        if (!response.isSuccess()) throw captureHTTPError(response.body, response);
    };
    return isolated(std::move(body));
}

awaitable<CaptureFinalizationJobStatus> URLSessionCaptureGatewayTransport::createFinalizationJob(
    std::string sessionId, std::string bearerToken, std::string requestKey, std::optional<int64_t> writerGeneration,
    int64_t timeoutMilliseconds) {
    auto self = shared_from_this();
    auto body = [self, sessionId = std::move(sessionId), bearerToken = std::move(bearerToken),
                 requestKey = std::move(requestKey), writerGeneration,
                 timeoutMilliseconds]() -> awaitable<CaptureFinalizationJobStatus> {
        requireSessionIdentifier(sessionId);
        // Only the lower end is bounded, unlike the handshake: zero or less becomes 1 ms, and a
        // long limit is taken as given. The same value goes to the loader and to the timer.
        const int64_t limit = std::max<int64_t>(timeoutMilliseconds, 1);
        CaptureHTTPRequest request =
            self->makeHTTPRequest("POST", sessionPath(sessionId) + "/finalization-jobs", bearerToken, limit);
        request.setHeader("Content-Type", "application/json");
        CaptureFinalizationJobCreateRequest create;
        create.protocolVersion = 1;
        create.finalizationJobVersion = 1;
        create.requestKey = requestKey;
        create.writerGeneration = writerGeneration;
        request.body = CaptureFoundation::json::encode(create.toJson());
        CaptureHTTPResponse response = co_await self->loadBoundedData(std::move(request), limit);
        if (!response.isSuccess()) throw captureHTTPError(response.body, response);
        // The job id is new to the caller, so only the session is compared. The id must still pass
        // the identifier check within the decoding.
        co_return decodeFinalizationJobStatus(response.body, sessionId, std::nullopt);
    };
    return isolated(std::move(body));
}

awaitable<CaptureFinalizationJobStatus> URLSessionCaptureGatewayTransport::finalizationJobStatus(
    std::string jobId, std::string bearerToken, int64_t timeoutMilliseconds) {
    auto self = shared_from_this();
    auto body = [self, jobId = std::move(jobId), bearerToken = std::move(bearerToken),
                 timeoutMilliseconds]() -> awaitable<CaptureFinalizationJobStatus> {
        // An empty id would address the collection instead of a job.
        if (jobId.empty()) throw CaptureClientError::invalidState();
        const int64_t limit = std::max<int64_t>(timeoutMilliseconds, 1);
        // The job id is escaped here rather than checked beforehand. One with characters outside
        // the identifier set is still sent, but the reply cannot pass, because the decoding wants
        // an id that is both well formed and equal to this one.
        CaptureHTTPRequest request = self->makeHTTPRequest(
            "GET", "v1/capture/finalization-jobs/" + CaptureFoundation::url::percentEncodePathSegment(jobId),
            bearerToken, limit);
        CaptureHTTPResponse response = co_await self->loadBoundedData(std::move(request), limit);
        if (!response.isSuccess()) throw captureHTTPError(response.body, response);
        co_return decodeFinalizationJobStatus(response.body, std::nullopt, jobId);
    };
    return isolated(std::move(body));
}

awaitable<CaptureSessionControlSnapshot> URLSessionCaptureGatewayTransport::pollSessionControl(
    std::string sessionId, std::string bearerToken) {
    auto self = shared_from_this();
    auto body = [self, sessionId = std::move(sessionId),
                 bearerToken = std::move(bearerToken)]() -> awaitable<CaptureSessionControlSnapshot> {
        requireSessionIdentifier(sessionId);
        CaptureHTTPRequest request = self->makeHTTPRequest("GET", sessionPath(sessionId), bearerToken, 60000);
        LoadData load = self->loadData_;
        // Calls the loader directly, without the racing timer of loadBoundedData. The only limit
        // set here is the 60000 ms carried by the request, so how long a poll can last depends on
        // the loader honouring it.
        CaptureHTTPResponse response = co_await load(std::move(request));
        if (!response.isSuccess()) throw captureHTTPError(response.body, response);
        // Whatever goes wrong while reading the snapshot is swallowed and replaced by the protocol
        // mismatch thrown after the block, so callers see no parser errors.
        try {
            co_return CaptureSessionControlSnapshot::fromJson(CaptureFoundation::json::parse(response.body));
        } catch (...) {
        }
        throw CaptureClientError::transportProtocolMismatch();
    };
    return isolated(std::move(body));
}

}  // namespace CaptureClientCore
