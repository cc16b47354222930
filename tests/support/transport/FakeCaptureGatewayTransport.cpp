/*
 * Supplies the fake gateway's default answers and routes its interface calls to the scripts and
 * handler slots. The constructor gives each script a default responder, which runs only when a
 * call finds nothing queued. The answer methods forward their arguments to one script each, which
 * records the call and picks the reply. In the other direction a test pushes messages through the
 * deliver methods, which reach whatever handler the code under test installed earlier. Scripts
 * guard themselves, while the handler slots, the installation count and the resync list share the
 * core's own mutex.
 */
#include "tests/support/transport/FakeCaptureGatewayTransport.h"

#include <atomic>

namespace CaptureTestSupport {

using namespace CaptureClientCore;
using boost::asio::awaitable;
using Core = FakeCaptureGatewayTransportCore;

namespace {

// Echoes the session id and sources of the request, so the reply fits whatever session the caller
// opened. The bearer token and the time limit are ignored: no value of either makes the default
// handshake fail.
CaptureHandshakeResponse defaultHandshake(const CaptureHandshakeRequest& request, const std::string&, int64_t) {
    CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = request.sessionId;
    response.writerGeneration = 1;
    response.sessionToken = Core::defaultSessionToken;
    for (const auto& source : request.sources) response.acknowledgements[source.sourceId] = 0;
    response.state = CaptureSessionState::active;
    CaptureGatewayCapabilities capabilities;
    capabilities.gapReconciliationVersion = 1;
    capabilities.frameBatchVersion = 1;
    response.capabilities = capabilities;
    return response;
}

// The frame's sequence is passed twice, so a frame with sequence 7 is answered with 7 in both
// places and nothing beyond it is acknowledged.
CaptureIngestAck acknowledgementOf(const CaptureIngestFrame& frame) {
    return CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId);
}

// Shared by every fake in the process and never reset, so ids stay distinct across instances. A
// second fake may start at "fake-job-4", so tests should read the id from the reply instead of
// assuming "fake-job-1".
std::atomic<int64_t> nextJob{1};

}  // namespace

Core::FakeCaptureGatewayTransportCore()
    : handshakes(defaultHandshake),
      sends([](const CaptureIngestFrame& frame, const std::string&) { return acknowledgementOf(frame); }),
      messages([](const CaptureIngestFrame& frame, const std::string&) {
          return CaptureGatewayMessage::acknowledgement(acknowledgementOf(frame));
      }),
      batches([](const CaptureIngestFrameBatch& batch, const std::string&) {
          // Calling back() on an empty container is undefined, so an empty batch ends in an error
          // instead. For frames 3, 4 and 5 the reply is built from frame 5 alone.
          if (batch.frames.empty()) throw CaptureClientError::invalidState();
          return CaptureGatewayMessage::acknowledgement(acknowledgementOf(batch.frames.back()));
      }),
      gaps([](const CaptureGapRequest& gap, const std::string&) { return CaptureGapAcknowledgement::answering(gap); }),
      freshness([](const CaptureSourceFreshnessUpdate&, const std::string&) { return std::monostate{}; }),
      finalizations([](const std::string&, const std::string&, int64_t) { return std::monostate{}; }),
      jobCreations([](const std::string& sessionId, const std::string&, const std::string&, const std::optional<int64_t>&,
                      int64_t) {
          CaptureFinalizationJobStatus status;
          status.jobId = "fake-job-" + std::to_string(nextJob++);
          status.sessionId = sessionId;
          status.sourceFenced = true;
          return status;
      }),
      jobStatuses([](const std::string& jobId, const std::string&, int64_t) {
          // Job creations are not consulted: any id, even one never created, is complete on the
          // first query. A test that needs a job to progress must queue the intermediate statuses
          // itself.
          CaptureFinalizationJobStatus status;
          status.jobId = jobId;
          status.sourceFenced = true;
          status.state = CaptureFinalizationJobState::complete;
          status.stage = CaptureFinalizationStage::complete;
          status.attemptCount = 1;
          return status;
      }),
      polls([](const std::string& sessionId, const std::string&) {
          CaptureSessionControlSnapshot snapshot;
          snapshot.sessionId = sessionId;
          snapshot.controlPollAfterMs = 5000;
          return snapshot;
      }),
      closes([]() { return std::monostate{}; }) {}

awaitable<CaptureHandshakeResponse> Core::answerHandshake(CaptureHandshakeRequest request, std::string bearerToken,
                                                          int64_t timeoutMilliseconds) {
    // Not a coroutine itself: it hands back the script's awaitable, whose frame owns the moved
    // arguments. Asio awaitables start lazily, so the call is recorded when the result is awaited,
    // not when it is created.
    return handshakes.call(std::move(request), std::move(bearerToken), timeoutMilliseconds);
}

awaitable<CaptureIngestAck> Core::answerSend(CaptureIngestFrame frame, std::string sessionToken) {
    return sends.call(std::move(frame), std::move(sessionToken));
}

awaitable<CaptureGatewayMessage> Core::answerMessage(CaptureIngestFrame frame, std::string sessionToken) {
    return messages.call(std::move(frame), std::move(sessionToken));
}

awaitable<CaptureGatewayMessage> Core::answerBatch(CaptureIngestFrameBatch batch, std::string sessionToken) {
    return batches.call(std::move(batch), std::move(sessionToken));
}

awaitable<CaptureGapAcknowledgement> Core::answerGap(CaptureGapRequest request, std::string sessionToken) {
    return gaps.call(std::move(request), std::move(sessionToken));
}

awaitable<void> Core::answerFreshness(CaptureSourceFreshnessUpdate update, std::string sessionToken) {
    // The script of a void call yields std::monostate, so its awaitable can't be returned directly
    // as awaitable<void>; awaiting it here drops the placeholder and lets errors through.
    co_await freshness.call(std::move(update), std::move(sessionToken));
}

awaitable<void> Core::answerFinalization(std::string sessionId, std::string bearerToken, int64_t endedAtMs) {
    co_await finalizations.call(std::move(sessionId), std::move(bearerToken), endedAtMs);
}

awaitable<CaptureFinalizationJobStatus> Core::answerJobCreation(std::string sessionId, std::string bearerToken,
                                                                std::string requestKey,
                                                                std::optional<int64_t> writerGeneration,
                                                                int64_t timeoutMilliseconds) {
    return jobCreations.call(std::move(sessionId), std::move(bearerToken), std::move(requestKey), writerGeneration,
                             timeoutMilliseconds);
}

awaitable<CaptureFinalizationJobStatus> Core::answerJobStatus(std::string jobId, std::string bearerToken,
                                                              int64_t timeoutMilliseconds) {
    return jobStatuses.call(std::move(jobId), std::move(bearerToken), timeoutMilliseconds);
}

awaitable<CaptureSessionControlSnapshot> Core::answerPoll(std::string sessionId, std::string bearerToken) {
    return polls.call(std::move(sessionId), std::move(bearerToken));
}

awaitable<void> Core::answerClose() {
    // One exception object is shared by all the calls that are ended. Only suspensions already
    // taken by a call are failed; those still queued stay for later calls. Parked handshakes,
    // polls and job calls are left waiting.
    const auto ended = std::make_exception_ptr(CaptureClientError::invalidState());
    sends.failTakenSuspensions(ended);
    messages.failTakenSuspensions(ended);
    batches.failTakenSuspensions(ended);
    gaps.failTakenSuspensions(ended);
    // Comes last, so parked requests have ended even when the close script itself throws or is
    // suspended.
    co_await closes.call();
}

void Core::installDurableProgressHandler(DurableProgressHandler handler) {
    ConnectionScopedDurableProgressHandler wrapped;
    // An empty handler must stay empty. Wrapping it would produce a callable wrapper, and the fake
    // would report a handler where the caller had cleared it.
    if (handler) {
        wrapped = [handler = std::move(handler)](CaptureIngestAck ack, std::optional<std::string>) {
            return handler(std::move(ack));
        };
    }
    // Called without holding the mutex, because the callee locks it and std::mutex is not
    // recursive. Going through it also counts each installation exactly once.
    installConnectionScopedDurableProgressHandler(std::move(wrapped));
}

void Core::installConnectionScopedDurableProgressHandler(ConnectionScopedDurableProgressHandler handler) {
    std::lock_guard guard(mutex_);
    durableProgressHandler_ = std::move(handler);
    // Setting a handler and then clearing it counts 2.
    ++durableInstallations_;
}

void Core::recordResync(Resync resync) {
    std::lock_guard guard(mutex_);
    resyncs_.push_back(std::move(resync));
}

void Core::installControlHandler(ControlHandler handler) {
    std::lock_guard guard(mutex_);
    controlHandler_ = std::move(handler);
}

void Core::installPlatformEvidenceStoppedHandler(PlatformEvidenceStoppedHandler handler) {
    std::lock_guard guard(mutex_);
    platformEvidenceStoppedHandler_ = std::move(handler);
}

awaitable<bool> Core::deliverDurableProgress(CaptureIngestAck ack,
                                                                    std::optional<std::string> sessionToken) {
    // The local copy lives in the coroutine frame until the handler finishes, so replacing the
    // installed one meanwhile can't destroy the one running.
    ConnectionScopedDurableProgressHandler handler;
    {
        // The lock ends before the co_await: the handler may install another handler, or resume on
        // a different thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard guard(mutex_);
        handler = durableProgressHandler_;
    }
    if (!handler) co_return false;
    co_await handler(std::move(ack), std::move(sessionToken));
    // Reached only after the handler has run to its end; an exception it throws goes to the test
    // instead.
    co_return true;
}

awaitable<bool> Core::deliverControl(CaptureStopControlMessage control) {
    ControlHandler handler;
    {
        std::lock_guard guard(mutex_);
        handler = controlHandler_;
    }
    // A message without a handler is dropped, not kept for one installed later.
    if (!handler) co_return false;
    co_await handler(std::move(control));
    co_return true;
}

awaitable<bool> Core::deliverPlatformEvidenceStopped(CapturePlatformEvidenceStoppedMessage message) {
    PlatformEvidenceStoppedHandler handler;
    {
        std::lock_guard guard(mutex_);
        handler = platformEvidenceStoppedHandler_;
    }
    if (!handler) co_return false;
    co_await handler(std::move(message));
    co_return true;
}

bool Core::hasDurableProgressHandler() const {
    std::lock_guard guard(mutex_);
    return static_cast<bool>(durableProgressHandler_);
}

bool Core::hasControlHandler() const {
    std::lock_guard guard(mutex_);
    return static_cast<bool>(controlHandler_);
}

bool Core::hasPlatformEvidenceStoppedHandler() const {
    std::lock_guard guard(mutex_);
    return static_cast<bool>(platformEvidenceStoppedHandler_);
}

int64_t Core::durableProgressHandlerInstallations() const {
    std::lock_guard guard(mutex_);
    return durableInstallations_;
}

std::vector<Core::Resync> Core::resyncs() const {
    std::lock_guard guard(mutex_);
    // Returns a copy made under the lock, so later resyncs don't change what the test holds.
    return resyncs_;
}

}  // namespace CaptureTestSupport
