// The outbound half of the stream: requests and their acknowledgement
// matching, one-way sends, the serial write chain, and the ordered batch
// send turns.

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"
#include "CaptureClientCore/transport/CaptureAnswerQueue.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransportSupport.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureClientCore {

using boost::asio::awaitable;
using CaptureFoundation::CaptureContinuation;
using namespace transport_detail;

namespace {

// Holds back the writes queued after a one-way send until that send's own
// write is done; opened on every path out of the send.
class CaptureOneWaySendGate {
public:
    // Returns at once when the gate is already open; otherwise the continuation is parked until
    // open() resumes it. There is room for one waiter only, which fits the single chain link that
    // sendOneWay spawns for each gate.
    awaitable<void> wait() {
        auto install = [this](CaptureContinuation<void> waiter) {
            // The result is carried out of the locked block so that the continuation is resumed
            // without holding lock_. Testing isOpen_ and storing the waiter under the same lock
            // means an open() on another thread cannot slip between the two and leave the waiter
            // asleep.
            bool open = false;
            {
                std::lock_guard guard(lock_);
                if (isOpen_) {
                    open = true;
                } else {
                    continuation_ = std::move(waiter);
                }
            }
            if (open) waiter.resume();
        };
        co_await CaptureFoundation::withContinuation<void>(std::move(install));
    }

    // Can be called with nobody waiting: the flag stays set, and a later wait() passes straight
    // through. A second call finds no continuation and does nothing.
    void open() {
        std::optional<CaptureContinuation<void>> waiter;
        {
            std::lock_guard guard(lock_);
            isOpen_ = true;
            // Swapping with an empty optional takes the waiter out of the gate, so it is resumed
            // at most once, after the lock is released.
            waiter.swap(continuation_);
        }
        if (waiter) waiter->resume();
    }

private:
    std::mutex lock_;
    bool isOpen_ = false;
    std::optional<CaptureContinuation<void>> continuation_;
};

// 41 gives 42, while the largest int64_t gives itself, since adding one to it would be signed
// overflow, which is undefined. advanceBatchSendTurn uses this to turn the last sequence sent into
// the next one due.
int64_t saturatingSuccessor(int64_t value) {
    return value == std::numeric_limits<int64_t>::max() ? value : value + 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handing outcomes back in order

// The body runs on the strand, carrying the caller's task, exactly as
// isolated() runs it. Its outcome does not go straight back to the caller:
// the body's completion runs on the strand, where the bodies end in the order
// their answers were routed, and enqueues the caller's resumption on the
// answer queue, which resumes one caller after the other on each caller's own
// executor.
template <class T, class F>
awaitable<T> URLSessionCaptureGatewayTransport::isolatedInAnswerOrder(F body) {
    // Built when the method is called, not when the returned awaitable is first awaited, so the
    // task carried into the body is the one current at the call.
    boost::asio::any_io_executor bodyExecutor =
        CaptureFoundation::executorKeepingCurrentTask(boost::asio::any_io_executor(strand()));
    std::shared_ptr<CaptureAnswerQueue> answers = answers_;
    CaptureFoundation::CaptureStrand completionStrand = strand();
    // The lambda is mutable because it moves the body out, so one initiation can start the body
    // only once.
    auto initiation = [bodyExecutor, answers, completionStrand, body = std::move(body)](auto handler) mutable {
        using Handler = decltype(handler);
        // Read before the handler is moved into the shared pointer below; a moved-from handler
        // could no longer be asked for its executor.
        boost::asio::any_io_executor callerExecutor = boost::asio::get_associated_executor(handler);
        // The caller's handler is move-only; the delivery is a std::function.
        auto caller = std::make_shared<Handler>(std::move(handler));
        if constexpr (std::is_void_v<T>) {
            // Runs on the strand once the body has ended. It only queues the delivery, so the
            // caller's own code never runs on the strand from here.
            auto completed = [answers, callerExecutor, caller](std::exception_ptr error) {
                answers->enqueue(callerExecutor, [caller, error]() { (*caller)(error); });
            };
            // Two executors are at work: the body runs on bodyExecutor, and binding the completion
            // to completionStrand makes the enqueue happen on the strand. Without the binding, two
            // finished bodies could reach the queue in a different order from the one they ended
            // in.
            boost::asio::co_spawn(bodyExecutor, std::move(body),
                                  boost::asio::bind_executor(completionStrand, std::move(completed)));
        } else {
            auto completed = [answers, callerExecutor, caller](std::exception_ptr error, T value) {
                // The value travels inside the closure and is moved out on delivery, hence
                // mutable. As the delivery is stored in a std::function, T has to be copyable even
                // though no copy is wanted.
                answers->enqueue(callerExecutor, [caller, error, value = std::move(value)]() mutable {
                    (*caller)(error, std::move(value));
                });
            };
            boost::asio::co_spawn(bodyExecutor, std::move(body),
                                  boost::asio::bind_executor(completionStrand, std::move(completed)));
        }
    };
    if constexpr (std::is_void_v<T>) {
        // The signature tells use_awaitable how to finish: a non-null exception_ptr is rethrown at
        // the caller's co_await, and a null one means success.
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            std::move(initiation), boost::asio::use_awaitable);
    } else {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
            std::move(initiation), boost::asio::use_awaitable);
    }
}

// ---------------------------------------------------------------------------
// Public sends

void URLSessionCaptureGatewayTransport::checkSendable(const std::string& sessionToken) const {
    // Must run on the strand, so the send methods call it inside their bodies and not before. A
    // connection replaced between the call and the start of the body carries another token, and
    // the old caller then gets invalidState instead of writing to the new stream.
    if (!webSocket_ || !sessionToken_ || *sessionToken_ != sessionToken) throw CaptureClientError::invalidState();
}

// Hands back whatever message was matched to the frame, without looking at its kind. send() below
// does the same exchange but insists on an acknowledgement.
awaitable<CaptureGatewayMessage> URLSessionCaptureGatewayTransport::sendMessage(CaptureIngestFrame frame,
                                                                                std::string sessionToken) {
    // The body owns a reference to the transport, so the object outlives the exchange even if the
    // caller drops its own pointer meanwhile.
    auto self = shared_from_this();
    auto body = [self, frame = std::move(frame),
                 sessionToken = std::move(sessionToken)]() -> awaitable<CaptureGatewayMessage> {
        self->checkSendable(sessionToken);
        CaptureWebSocketMessage message = CaptureWebSocketMessage::text(CaptureGatewayWireCodec::encodeFrame(frame));
        // The answer is matched by event id. Sending the same event id again while the first is
        // still waiting is refused by sendRequest with acknowledgementMismatch.
        CapturePendingResponseKey key = FrameKey{frame.eventId};
        // webSocket_ is read with no suspension since checkSendable, so it is the socket just
        // checked. The nullopt says that a single frame leaves the batch turn of its source where
        // it was.
        co_return co_await self->sendRequest(std::move(message), std::move(key), self->webSocket_, std::nullopt);
    };
    return isolatedInAnswerOrder<CaptureGatewayMessage>(std::move(body));
}

awaitable<CaptureIngestAck> URLSessionCaptureGatewayTransport::send(CaptureIngestFrame frame,
                                                                    std::string sessionToken) {
    auto self = shared_from_this();
    auto body = [self, frame = std::move(frame), sessionToken = std::move(sessionToken)]() -> awaitable<CaptureIngestAck> {
        self->checkSendable(sessionToken);
        CaptureWebSocketMessage message = CaptureWebSocketMessage::text(CaptureGatewayWireCodec::encodeFrame(frame));
        CapturePendingResponseKey key = FrameKey{frame.eventId};
        CaptureGatewayMessage answer =
            co_await self->sendRequest(std::move(message), std::move(key), self->webSocket_, std::nullopt);
        // The acknowledgement is copied out because the pointer leads into the local answer. An
        // answer of another kind fails this caller alone; the connection stays up.
        if (const CaptureIngestAck* ack = answer.asAcknowledgement()) co_return *ack;
        throw CaptureClientError::transportProtocolMismatch();
    };
    return isolatedInAnswerOrder<CaptureIngestAck>(std::move(body));
}

awaitable<CaptureGapAcknowledgement> URLSessionCaptureGatewayTransport::sendGap(CaptureGapRequest request,
                                                                                std::string sessionToken) {
    auto self = shared_from_this();
    auto body = [self, request = std::move(request),
                 sessionToken = std::move(sessionToken)]() -> awaitable<CaptureGapAcknowledgement> {
        self->checkSendable(sessionToken);
        CaptureWebSocketMessage message = CaptureWebSocketMessage::text(CaptureGatewayWireCodec::encodeGap(request));
        // All six fields take part in the match, so two gaps of the same source with different
        // ranges can wait for their answers side by side.
        CapturePendingResponseKey key = GapKey{request.sessionId,   request.writerGeneration, request.sourceId,
                                               request.sourceEpoch, request.startSequence,    request.endSequence};
        CaptureGatewayMessage answer =
            co_await self->sendRequest(std::move(message), std::move(key), self->webSocket_, std::nullopt);
        // Two different failures follow: an answer that is no gap acknowledgement is a protocol
        // mismatch, while one that acknowledges something other than this request is an
        // acknowledgement mismatch. Neither moves the turn.
        const CaptureGapAcknowledgement* ack = answer.asGapAcknowledgement();
        if (!ack) throw CaptureClientError::transportProtocolMismatch();
        if (!ack->matches(request)) throw CaptureClientError::acknowledgementMismatch();
        // An acknowledged gap counts as sent for the ordering of batches. For a gap 5 to 9 the
        // turn moves to 10, which releases a batch parked at 10. Unlike a batch, which moves the
        // turn when its write is queued, a gap does so only after its acknowledgement.
        self->advanceBatchSendTurn(CaptureBatchSendKey{request.sessionId, request.writerGeneration, request.sourceId},
                                   request.endSequence);
        co_return *ack;
    };
    return isolatedInAnswerOrder<CaptureGapAcknowledgement>(std::move(body));
}

awaitable<void> URLSessionCaptureGatewayTransport::sendFreshness(CaptureSourceFreshnessUpdate update,
                                                                 std::string sessionToken) {
    auto self = shared_from_this();
    auto body = [self, update = std::move(update), sessionToken = std::move(sessionToken)]() -> awaitable<void> {
        self->checkSendable(sessionToken);
        if (!update.isSendable()) throw CaptureClientError::invalidState();
        CaptureWebSocketMessage message =
            CaptureWebSocketMessage::text(CaptureGatewayWireCodec::encodeFreshness(update));
        // No answer is awaited: this completes when the socket has taken the write, so success
        // does not mean that the gateway has processed the update.
        co_await self->sendOneWay(std::move(message), self->webSocket_);
    };
    return isolatedInAnswerOrder<void>(std::move(body));
}

// ---------------------------------------------------------------------------
// Requests

awaitable<CaptureGatewayMessage> URLSessionCaptureGatewayTransport::sendRequest(
    CaptureWebSocketMessage message, CapturePendingResponseKey key, Socket socket,
    std::optional<BatchSendTurn> batchSendTurn) {
    // sendBatchMessage can suspend while waiting for its turn before it gets here, so the socket
    // it picked may have been replaced in the meantime.
    if (!isCurrent(socket)) throw CaptureClientError::invalidState();
    // Must come before the registration below, which uses insert_or_assign: a duplicate key would
    // overwrite the first waiter, and that caller would never be resumed.
    if (pendingResponses_.contains(key)) throw CaptureClientError::acknowledgementMismatch();

    std::shared_ptr<CaptureFoundation::CaptureTaskState> task = CaptureFoundation::currentTask();
    // The cancellation handler holds the transport weakly and does not prolong its life. The
    // runtime is held by plain pointer and is used before the weak pointer is tried, so it has to
    // outlive the handler.
    std::weak_ptr<URLSessionCaptureGatewayTransport> weak = weak_from_this();
    CaptureFoundation::CaptureRuntime* runtime = &runtime_;
    // The caller's cancellation reaches the transport through a task of its
    // own; it runs wherever the cancellation happens and must not wait.
    std::function<void()> onCancel = [weak, key, socket, runtime]() {
        runtime->spawn([weak, key, socket]() -> awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            auto cancelBody = [self, key, socket]() -> awaitable<void> {
                self->cancelPendingResponse(key, socket);
                co_return;
            };
            co_await self->isolated(std::move(cancelBody));
        });
    };
    // Registration, timer, queued write and turn advance happen in one go,
    // with no suspension in between.
    auto install = [this, key, socket, message = std::move(message), batchSendTurn,
                    task](CaptureContinuation<CaptureGatewayMessage> waiter) {
        // A cancellation that arrived before the waiter was registered found nothing to end in
        // cancelPendingResponse. Without this check such a request would still be written and its
        // caller would wait for an answer or the timeout.
        if (task && task->isCancelled()) {
            waiter.resumeThrowing(std::make_exception_ptr(CaptureFoundation::CancellationError()));
            return;
        }
        pendingResponses_.insert_or_assign(key, waiter);
        // The time starts at registration, not when the bytes leave, so waiting behind earlier
        // writes in the chain counts against the request timeout.
        pendingResponseTimeoutTasks_.insert_or_assign(key, startResponseTimeout(key, socket));
        appendWrite(message, socket);
        // The turn moves once the write has its place in the chain, without waiting for the
        // answer. After batch 1 to 10 is queued the turn is 11, so batch 11 to 20 may follow while
        // 1 to 10 is still unacknowledged. Advancing before appendWrite could let the next batch
        // overtake this one.
        if (batchSendTurn) advanceBatchSendTurn(batchSendTurn->key, batchSendTurn->lastSequence);
    };
    auto wait = CaptureFoundation::withContinuation<CaptureGatewayMessage>(std::move(install));
    co_return co_await CaptureFoundation::withTaskCancellationHandler<CaptureGatewayMessage>(std::move(wait),
                                                                                            std::move(onCancel));
}

// Sleeps in a task of its own and returns to the strand to act. Only a weak reference is held
// during the sleep, so a waiting timer does not keep the transport alive.
URLSessionCaptureGatewayTransport::Task URLSessionCaptureGatewayTransport::startResponseTimeout(
    CapturePendingResponseKey key, Socket socket) {
    std::weak_ptr<URLSessionCaptureGatewayTransport> weak = weak_from_this();
    CaptureFoundation::CaptureTimerService& timers = runtime_.timers();
    const int64_t milliseconds = requestTimeoutMilliseconds_;
    return runtime_.spawn([weak, key, socket, &timers, milliseconds]() -> awaitable<void> {
        const bool passed = co_await timers.sleepFor(milliseconds);
        // takePendingResponse cancels this task when the wait ends some other way; the timer then
        // leaves quietly.
        if (!passed || CaptureFoundation::isCurrentTaskCancelled()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        auto body = [self, key, socket]() -> awaitable<void> {
            self->timeoutPendingResponse(key, socket);
            co_return;
        };
        co_await self->isolated(std::move(body));
    });
}

// Adds one link to the write chain: the new task joins the link before it and only then writes, so
// writes reach the socket in the order of the calls. Call it on the strand, because reading the
// old tail and storing the new one must not interleave with another send.
void URLSessionCaptureGatewayTransport::appendWrite(CaptureWebSocketMessage message, Socket socket) {
    auto previous = taskState(socketSendChain_);
    std::weak_ptr<URLSessionCaptureGatewayTransport> weak = weak_from_this();
    socketSendChain_ = runtime_.spawn([weak, previous, socket, message = std::move(message)]() -> awaitable<void> {
        co_await joinTask(previous);
        // teardownConnection cancels the chain, so a link cancelled while it was waiting ends here
        // without touching the socket.
        if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
        std::exception_ptr failure;
        try {
            co_await socket->send(message);
        } catch (...) {
            // The exception is kept and dealt with after the block, since co_await is not allowed
            // inside a catch handler.
            failure = std::current_exception();
        }
        if (!failure) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        auto body = [self, socket, failure]() -> awaitable<void> {
            self->writeFailed(socket, failure);
            co_return;
        };
        co_await self->isolated(std::move(body));
    });
}

// Ends the whole connection, which resumes every pending request with this error; the sender of
// the failed write is reached that way and not directly. The check drops late failures from a
// socket that is no longer current.
void URLSessionCaptureGatewayTransport::writeFailed(const Socket& socket, std::exception_ptr error) {
    if (isCurrent(socket)) disconnect(std::move(error), reasonTransportFailure);
}

// Writes from the caller's own coroutine instead of a chain link, so a write error can be thrown
// straight to the caller. The chain still gets a link standing in for this write, and later writes
// queue behind it.
awaitable<void> URLSessionCaptureGatewayTransport::sendOneWay(CaptureWebSocketMessage message, Socket socket) {
    if (!isCurrent(socket)) throw CaptureClientError::invalidState();
    // Reading the old tail and installing the new one happen without a suspension in between;
    // otherwise another send could attach itself to the same predecessor and the two writes would
    // overlap.
    auto previous = taskState(socketSendChain_);
    auto gate = std::make_shared<CaptureOneWaySendGate>();
    // This link ends only after the earlier writes are done and the gate is open, that is, after
    // the write below has finished or been given up.
    socketSendChain_ = runtime_.spawn([previous, gate]() -> awaitable<void> {
        co_await joinTask(previous);
        co_await gate->wait();
    });
    co_await joinTask(previous);
    if (!isCurrent(socket)) {
        gate->open();
        throw CaptureClientError::invalidState();
    }
    std::exception_ptr failure;
    try {
        co_await socket->send(std::move(message));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The connection is taken down before the gate opens, so the tail of the chain is already
        // cancelled when the writes queued behind this one are let go.
        if (isCurrent(socket)) disconnect(failure, reasonTransportFailure);
        gate->open();
        std::rethrow_exception(failure);
    }
    gate->open();
}

// Removes the waiter and its timer together. Since this runs on the strand, the first to take a
// waiter owns it and later takers get nullopt, so a cancellation and a timeout cannot both resume
// the same caller.
std::optional<URLSessionCaptureGatewayTransport::ResponseWaiter> URLSessionCaptureGatewayTransport::takePendingResponse(
    const CapturePendingResponseKey& key) {
    auto pending = pendingResponses_.find(key);
    if (pending == pendingResponses_.end()) return std::nullopt;
    ResponseWaiter waiter = std::move(pending->second);
    pendingResponses_.erase(pending);
    if (auto timeout = pendingResponseTimeoutTasks_.find(key); timeout != pendingResponseTimeoutTasks_.end()) {
        timeout->second.cancel();
        pendingResponseTimeoutTasks_.erase(timeout);
    }
    return waiter;
}

void URLSessionCaptureGatewayTransport::cancelPendingResponse(const CapturePendingResponseKey& key,
                                                              const Socket& socket) {
    if (!isCurrent(socket)) return;
    std::optional<ResponseWaiter> waiter = takePendingResponse(key);
    if (!waiter) return;
    // The request may already have been written, so an answer to it can still come in. The key is
    // remembered for that case, and the connection stays up. teardownConnection empties the set,
    // since old answers cannot arrive on a new socket.
    cancelledResponseKeys_.insert(key);
    waiter->resumeThrowing(std::make_exception_ptr(CaptureFoundation::CancellationError()));
}

void URLSessionCaptureGatewayTransport::timeoutPendingResponse(const CapturePendingResponseKey& key,
                                                               const Socket& socket) {
    if (!isCurrent(socket)) return;
    // Taking the response also cancels its timer, which is the very task this call runs in. That
    // does no harm here: the remaining steps do not suspend.
    std::optional<ResponseWaiter> waiter = takePendingResponse(key);
    if (!waiter) return;
    auto error = clientError(CaptureClientError::gatewayAcknowledgementTimeout());
    // The waiter is no longer in pendingResponses_, so disconnect would not reach it and it has to
    // be resumed here. The others still pending get the same error through disconnect: one missing
    // answer ends the connection, where a cancellation does not.
    waiter->resumeThrowing(error);
    disconnect(error, reasonTransportFailure);
}

// ---------------------------------------------------------------------------
// Batch send turns

awaitable<CaptureGatewayMessage> URLSessionCaptureGatewayTransport::sendBatchMessage(CaptureIngestFrameBatch batch,
                                                                                     std::string sessionToken) {
    auto self = shared_from_this();
    auto body = [self, batch = std::move(batch),
                 sessionToken = std::move(sessionToken)]() -> awaitable<CaptureGatewayMessage> {
        // Besides the token, the batch must carry the one type and versions this transport writes,
        // and it must not be empty, because front() and back() below are undefined on an empty
        // container.
        if (!self->webSocket_ || !self->sessionToken_ || *self->sessionToken_ != sessionToken ||
            batch.type != "frame_batch" || batch.protocolVersion != 1 || batch.frameBatchVersion != 1 ||
            batch.frames.empty()) {
            throw CaptureClientError::invalidState();
        }
        // Fixed before the wait for the turn. If the connection is replaced meanwhile, sendRequest
        // sees a socket that is not current and refuses it, instead of writing an old batch to the
        // new stream.
        Socket socket = self->webSocket_;
        const CaptureIngestFrame& first = batch.frames.front();
        const CaptureIngestFrame& last = batch.frames.back();
        // Only the first and last frame are looked at, so the caller has to supply one ascending
        // run of a single session, writer generation and source.
        CaptureBatchSendKey key{first.sessionId, first.writerGeneration, first.sourceId};
        co_await self->waitForBatchSendTurn(key, first.sequence, last.sequence, socket);
        CaptureWebSocketMessage message =
            CaptureWebSocketMessage::text(CaptureGatewayWireCodec::encodeFrameBatch(batch));
        std::optional<BatchSendTurn> turn = BatchSendTurn{key, last.sequence};
        // One answer covers the whole batch and is matched by the event id of its last frame.
        CapturePendingResponseKey responseKey = FrameKey{last.eventId};
        co_return co_await self->sendRequest(std::move(message), std::move(responseKey), socket, std::move(turn));
    };
    return isolatedInAnswerOrder<CaptureGatewayMessage>(std::move(body));
}

// Empty means that no turn is kept for the source, as after teardownConnection or for a source the
// handshake did not list. That differs from turn 1, where the first batch is still due.
std::optional<int64_t> URLSessionCaptureGatewayTransport::currentTurn(const CaptureBatchSendKey& key) const {
    auto it = nextBatchSequenceBySource_.find(key);
    if (it == nextBatchSequenceBySource_.end()) return std::nullopt;
    return it->second;
}

// Decides by the next sequence due. With the turn at 11, batch 11 to 20 goes now, batch 1 to 10
// may be written again, batch 21 to 30 parks until the turn reaches it, and batch 6 to 15 is
// refused because part of it has already gone out.
awaitable<void> URLSessionCaptureGatewayTransport::waitForBatchSendTurn(CaptureBatchSendKey key,
                                                                        int64_t firstSequence, int64_t lastSequence,
                                                                        Socket socket) {
    if (!isCurrent(socket) || firstSequence < 1 || lastSequence < firstSequence) {
        throw CaptureClientError::invalidState();
    }
    const std::optional<int64_t> turn = currentTurn(key);
    if (!turn) throw CaptureClientError::invalidState();
    const int64_t next = *turn;
    if (lastSequence < next || firstSequence == next) co_return;

    // Parked senders are keyed by their first sequence, so a second batch with the same start
    // would displace the first waiter. It is refused instead.
    bool waiterParked = false;
    if (auto parked = batchTurnWaiters_.find(key); parked != batchTurnWaiters_.end()) {
        waiterParked = parked->second.contains(firstSequence);
    }
    if (firstSequence < next || waiterParked) {
        logEvent(stageAcknowledgementMismatch,
                 "guard=batch_turn source=" + CaptureFoundation::sanitizeLogField(key.sourceId) +
                     " first=" + std::to_string(firstSequence) + " next=" + std::to_string(next) +
                     " last=" + std::to_string(lastSequence) + " waiter=" + boolText(waiterParked),
                 functionWaitForBatchSendTurn);
        throw CaptureClientError::acknowledgementMismatch();
    }

    std::shared_ptr<CaptureFoundation::CaptureTaskState> task = CaptureFoundation::currentTask();
    std::weak_ptr<URLSessionCaptureGatewayTransport> weak = weak_from_this();
    CaptureFoundation::CaptureRuntime* runtime = &runtime_;
    std::function<void()> onCancel = [weak, key, firstSequence, socket, runtime]() {
        runtime->spawn([weak, key, firstSequence, socket]() -> awaitable<void> {
            auto self = weak.lock();
            if (!self) co_return;
            auto cancelBody = [self, key, firstSequence, socket]() -> awaitable<void> {
                self->cancelBatchSendTurn(key, firstSequence, socket);
                co_return;
            };
            co_await self->isolated(std::move(cancelBody));
        });
    };
    auto install = [this, key, firstSequence, lastSequence, next, socket, task](CaptureContinuation<void> waiter) {
        // Cancellation and replacement are checked once more just before parking, since neither
        // would find a waiter that has not been registered yet.
        if ((task && task->isCancelled()) || !isCurrent(socket)) {
            waiter.resumeThrowing(std::make_exception_ptr(CaptureFoundation::CancellationError()));
            return;
        }
        batchTurnWaiters_[key].insert_or_assign(firstSequence, ParkedBatch{waiter, lastSequence});
        auto& deadlines = batchTurnDeadlineTasks_[key];
        if (auto existing = deadlines.find(firstSequence); existing != deadlines.end()) {
            existing->second.cancel();
            deadlines.erase(existing);
        }
        // The deadline receives the turn as it was seen before parking, so any advance after that
        // counts as progress.
        deadlines.insert_or_assign(firstSequence,
                                   startBatchTurnDeadline(key, next, firstSequence, lastSequence, socket));
    };
    auto wait = CaptureFoundation::withContinuation<void>(std::move(install));
    co_await CaptureFoundation::withTaskCancellationHandler<void>(std::move(wait), std::move(onCancel));
}

// Marks everything up to through as sent and wakes the parked senders this decides. The turn never
// goes back: at 11, through 5 leaves 11, and through 20 gives 21. A key without a turn starts from
// 1.
void URLSessionCaptureGatewayTransport::advanceBatchSendTurn(const CaptureBatchSendKey& key, int64_t through) {
    const int64_t current = currentTurn(key).value_or(1);
    const int64_t turn = std::max(current, saturatingSuccessor(through));
    nextBatchSequenceBySource_.insert_or_assign(key, turn);

    // Waiters are gathered first and resumed at the end, after the maps are consistent again, so a
    // resumed sender cannot meet them half changed.
    std::vector<CaptureContinuation<void>> proceed;
    std::vector<CaptureContinuation<void>> refused;
    auto deadlines = batchTurnDeadlineTasks_.find(key);
    auto removeDeadline = [&](int64_t first) {
        if (deadlines == batchTurnDeadlineTasks_.end()) return;
        if (auto task = deadlines->second.find(first); task != deadlines->second.end()) {
            task->second.cancel();
            deadlines->second.erase(task);
        }
    };
    removeDeadline(turn);
    auto parked = batchTurnWaiters_.find(key);
    if (parked == batchTurnWaiters_.end()) return;
    auto& senders = parked->second;
    if (auto exact = senders.find(turn); exact != senders.end()) {
        proceed.push_back(std::move(exact->second.waiter));
        senders.erase(exact);
    }
    // A turn that jumped past a parked sender's first sequence decides it at
    // once: it would never be reached by an advance to exactly that value.
    // A run wholly behind the turn may be written again; a run the turn
    // falls inside can never go out in order.
    for (auto it = senders.begin(); it != senders.end() && it->first < turn;) {
        // The loop relies on senders being ordered by first sequence and stops at the first one
        // not behind the turn. If the turn jumps to 21, a parked 11 to 15 proceeds, 16 to 25 is
        // refused, and 31 to 40 stays parked.
        const int64_t first = it->first;
        const int64_t last = it->second.lastSequence;
        removeDeadline(first);
        if (last < turn) {
            proceed.push_back(std::move(it->second.waiter));
        } else {
            logEvent(stageAcknowledgementMismatch,
                     "guard=batch_turn source=" + CaptureFoundation::sanitizeLogField(key.sourceId) +
                         " first=" + std::to_string(first) + " next=" + std::to_string(turn) +
                         " last=" + std::to_string(last) + " waiter=false",
                     functionAdvanceBatchSendTurn);
            refused.push_back(std::move(it->second.waiter));
        }
        it = senders.erase(it);
    }
    // The reference senders refers into this entry and must not be used after the erase.
    if (senders.empty()) batchTurnWaiters_.erase(parked);
    for (auto& waiter : proceed) waiter.resume();
    auto mismatch = clientError(CaptureClientError::acknowledgementMismatch());
    for (auto& waiter : refused) waiter.resumeThrowing(mismatch);
}

// Withdraws one parked batch and leaves the turn alone. If 21 to 30 is cancelled while the turn is
// 11, a batch parked at 31 still waits until that range is sent again, covered by a gap or skipped
// by a resync.
void URLSessionCaptureGatewayTransport::cancelBatchSendTurn(const CaptureBatchSendKey& key, int64_t firstSequence,
                                                            const Socket& socket) {
    if (!isCurrent(socket)) return;
    auto parked = batchTurnWaiters_.find(key);
    if (parked == batchTurnWaiters_.end()) return;
    auto sender = parked->second.find(firstSequence);
    if (sender == parked->second.end()) return;
    CaptureContinuation<void> waiter = std::move(sender->second.waiter);
    parked->second.erase(sender);
    if (auto deadlines = batchTurnDeadlineTasks_.find(key); deadlines != batchTurnDeadlineTasks_.end()) {
        if (auto task = deadlines->second.find(firstSequence); task != deadlines->second.end()) {
            task->second.cancel();
            deadlines->second.erase(task);
        }
    }
    if (parked->second.empty()) batchTurnWaiters_.erase(parked);
    waiter.resumeThrowing(std::make_exception_ptr(CaptureFoundation::CancellationError()));
}

// Watches for a standstill, not for a fixed total wait: as long as the turn keeps moving, the
// sender may stay parked. Only a full timeout without a noticed change leads to
// expireBatchSendTurn.
URLSessionCaptureGatewayTransport::Task URLSessionCaptureGatewayTransport::startBatchTurnDeadline(
    CaptureBatchSendKey key, int64_t observedTurn, int64_t firstSequence, int64_t lastSequence, Socket socket) {
    std::weak_ptr<URLSessionCaptureGatewayTransport> weak = weak_from_this();
    std::shared_ptr<const CaptureMonotonicClock> clock = batchTurnWaitClock_;
    CaptureFoundation::CaptureTimerService& timers = runtime_.timers();
    const int64_t timeout = batchTurnWaitTimeoutMilliseconds_;
    return runtime_.spawn([weak, clock, &timers, timeout, key, observedTurn, firstSequence, lastSequence,
                           socket]() -> awaitable<void> {
        // The comparison guards the unsigned subtraction, which would wrap to a huge value if the
        // clock had not advanced. A difference of 2,500,000 ns gives 2 ms.
        auto wholeMilliseconds = [](uint64_t from, uint64_t to) -> int64_t {
            return to > from ? static_cast<int64_t>((to - from) / 1'000'000) : 0;
        };
        uint64_t start = clock->nowNanoseconds();
        int64_t observed = observedTurn;
        for (;;) {
            if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
            const int64_t remaining = timeout - wholeMilliseconds(start, clock->nowNanoseconds());
            if (remaining > 0) {
                // Sleeps in slices of at most 250 ms and reads the clock again after each. The
                // clock is supplied separately from the timer service, so elapsed time is judged
                // by the clock and never by the length of the sleeps.
                if (!co_await timers.sleepFor(std::min<int64_t>(remaining, 250))) co_return;
                continue;
            }
            auto self = weak.lock();
            if (!self) co_return;
            // The turn belongs to the strand, so this task has to hop there to read it.
            auto readTurn = [self, key]() -> awaitable<std::optional<int64_t>> { co_return self->currentTurn(key); };
            const std::optional<int64_t> turn = co_await self->isolated(std::move(readTurn));
            const uint64_t now = clock->nowNanoseconds();
            // The turn is compared only when a period has run out, and the new period starts at
            // that moment. With a timeout of 1000 ms and an advance at 900, the change is noticed
            // at 1000 and the batch expires at 2000 at the earliest, 1100 ms after the advance.
            if (turn && *turn != observed) {
                observed = *turn;
                start = now;
                continue;
            }
            const int64_t waited = wholeMilliseconds(start, now);
            auto expire = [self, key, firstSequence, lastSequence, waited, socket]() -> awaitable<void> {
                self->expireBatchSendTurn(key, firstSequence, lastSequence, waited, socket);
                co_return;
            };
            co_await self->isolated(std::move(expire));
            co_return;
        }
    });
}

// Checks everything again, because the sender may have been released or cancelled between reading
// the turn and this second hop onto the strand.
void URLSessionCaptureGatewayTransport::expireBatchSendTurn(const CaptureBatchSendKey& key, int64_t firstSequence,
                                                            int64_t lastSequence, int64_t waitedMilliseconds,
                                                            const Socket& socket) {
    if (CaptureFoundation::isCurrentTaskCancelled() || !isCurrent(socket)) return;
    auto parked = batchTurnWaiters_.find(key);
    if (parked == batchTurnWaiters_.end() || !parked->second.contains(firstSequence)) return;
    if (auto deadlines = batchTurnDeadlineTasks_.find(key); deadlines != batchTurnDeadlineTasks_.end()) {
        // Taken out before the disconnect, so that teardownConnection does not cancel the task
        // this call is running in.
        deadlines->second.erase(firstSequence);
    }
    // Logged before the disconnect, which empties the maps whose sizes are reported here.
    logEvent(stageDeliveryStall,
             "reason=turn_wait first=" + std::to_string(firstSequence) + " last=" + std::to_string(lastSequence) +
                 " next=" + std::to_string(currentTurn(key).value_or(0)) +
                 " waited_ms=" + std::to_string(waitedMilliseconds) +
                 " waiters=" + std::to_string(parked->second.size()) +
                 " pending=" + std::to_string(pendingResponses_.size()),
             functionExpireBatchSendTurn, CaptureDiagnostics::Level::error);
    // The expired batch is not resumed by itself: it is still parked, so the teardown resumes it
    // with this error, along with the other parked senders and the pending requests.
    disconnect(clientError(CaptureClientError::gatewayAcknowledgementTimeout()), reasonTurnWaitDeadline);
}

// Returns at once; the change is made later on the strand. A stale token, an unknown source or a
// value that is not ahead is dropped without any word to the caller.
void URLSessionCaptureGatewayTransport::resyncBatchSendTurn(std::string sessionId, int64_t writerGeneration,
                                                            std::string sourceId, int64_t nextSequence,
                                                            std::string sessionToken) {
    auto self = shared_from_this();
    CaptureBatchSendKey key{std::move(sessionId), writerGeneration, std::move(sourceId)};
    boost::asio::post(strand(), [self, key = std::move(key), nextSequence, sessionToken = std::move(sessionToken)]() {
        self->resyncIsolated(key, nextSequence, sessionToken);
    });
}

void URLSessionCaptureGatewayTransport::resyncIsolated(const CaptureBatchSendKey& key, int64_t nextSequence,
                                                       const std::string& sessionToken) {
    if (!webSocket_ || !sessionToken_ || *sessionToken_ != sessionToken) return;
    const std::optional<int64_t> turn = currentTurn(key);
    // Moves forward only, and only for a source that has a turn. Going back would let sequences
    // already queued be treated as due again.
    if (!turn || *turn >= nextSequence) return;
    logEvent(stageTransport,
             "phase=turn_resync from=" + std::to_string(*turn) + " to=" + std::to_string(nextSequence),
             functionResyncBatchSendTurn);
    // advanceBatchSendTurn expects the last sequence dealt with, not the next one: 21 becomes
    // through 20, and the turn ends at 21. The check above keeps the subtraction from
    // underflowing.
    advanceBatchSendTurn(key, nextSequence - 1);
}

}  // namespace CaptureClientCore
