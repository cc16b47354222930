// The inbound half of the stream: the receive loop, the routing of what the
// gateway sends, the durable-progress chain, and the liveness pings.

#include <mutex>
#include <utility>

#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransportSupport.h"
#include "foundation/async/CaptureTimerService.h"
#include "foundation/async/CaptureFirstOutcome.h"

namespace CaptureClientCore {

using boost::asio::awaitable;
using CaptureFoundation::CaptureContinuation;
using CaptureFoundation::CaptureRuntime;
using namespace transport_detail;

// ---------------------------------------------------------------------------
// The receive loop

URLSessionCaptureGatewayTransport::Task URLSessionCaptureGatewayTransport::startReceiveLoop(
    std::weak_ptr<URLSessionCaptureGatewayTransport> weak, CaptureRuntime& runtime, Socket socket) {
    // The task holds the socket strongly but the transport weakly, so a receive that waits for
    // hours does not keep the transport alive. Each message is read outside isolated(), then
    // decoded and routed inside it.
    return runtime.spawn([weak, socket]() -> awaitable<void> {
        for (;;) {
            if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
            CaptureWebSocketMessage message;
            std::exception_ptr failure;
            try {
                message = co_await socket->receive();
            } catch (...) {
                // C++ does not allow co_await inside a catch handler, so the error is carried out
                // of it and handled in the isolated step below.
                failure = std::current_exception();
            }
            auto self = weak.lock();
            // When the transport has gone during the wait, the message just read is dropped and
            // the loop ends.
            if (!self) co_return;
            auto routeBody = [self, socket, failure, message = std::move(message)]() -> awaitable<bool> {
                if (failure) co_return self->receiveFailed(socket, failure);
                CaptureGatewayMessage decoded;
                try {
                    decoded = CaptureGatewayWireCodec::decodeServerMessage(message.bytes);
                } catch (...) {
                    // A message that cannot be decoded ends the connection in the same way as a
                    // failed read.
                    co_return self->receiveFailed(socket, std::current_exception());
                }
                co_return self->route(decoded, socket);
            };
            const bool goOn = co_await self->isolated(std::move(routeBody));
            // The strong reference is given up before the next receive begins; held across it, an
            // idle stream would keep the transport alive.
            self.reset();
            if (!goOn) co_return;
        }
    });
}

// The result is always false, which ends the loop of this socket. The disconnect happens only
// while the socket is still the current one, so a late failure of a replaced socket does not bring
// down its successor.
bool URLSessionCaptureGatewayTransport::receiveFailed(const Socket& socket, std::exception_ptr error) {
    if (isCurrent(socket)) disconnect(std::move(error), reasonTransportFailure);
    return false;
}

// ---------------------------------------------------------------------------
// Routing

std::string URLSessionCaptureGatewayTransport::wireKind(const CaptureGatewayMessage& message) {
    // The result goes into log lines, so it names the case and, for an acknowledgement, the phase,
    // but no identifiers. An acknowledgement without a phase reads "ack(none)".
    switch (message.messageCase()) {
        case CaptureGatewayMessage::Case::acknowledgement: {
            const auto& phase = message.asAcknowledgement()->phase;
            return "ack(" + (phase ? std::string(toString(*phase)) : std::string("none")) + ")";
        }
        case CaptureGatewayMessage::Case::gapAcknowledgement:
            return "gap_ack";
        case CaptureGatewayMessage::Case::control:
            return "control(ack=" + boolText(message.asControl()->acknowledgement.has_value()) + ")";
        case CaptureGatewayMessage::Case::platformEvidenceStopped:
            return "platform_evidence_stopped";
        case CaptureGatewayMessage::Case::ignored:
            return "ignored";
        case CaptureGatewayMessage::Case::error:
            return "error";
    }
    return "unknown";
}

// Returns whether the receive loop should go on reading. A message from a socket that is no longer
// current is dropped before it can touch pending requests, and its loop ends.
bool URLSessionCaptureGatewayTransport::route(const CaptureGatewayMessage& message, const Socket& socket) {
    if (!isCurrent(socket)) return false;
    switch (message.messageCase()) {
        case CaptureGatewayMessage::Case::error: {
            // An error message from the gateway is not matched to a single request: it ends the
            // whole connection with the converted error.
            auto error = clientError(message.asError()->clientError(providerPolicyEnabled_));
            disconnect(error, reasonTransportFailure);
            return false;
        }
        case CaptureGatewayMessage::Case::acknowledgement: {
            const CaptureIngestAck& ack = *message.asAcknowledgement();
            // A durable acknowledgement reports progress and takes its own path. Any other phase,
            // or none, is the answer to a frame and is looked up by its event id.
            if (ack.phase == CaptureIngestAcknowledgementPhase::durable) return routeDurable(ack, socket);
            return match(FrameKey{ack.eventId}, message);
        }
        case CaptureGatewayMessage::Case::gapAcknowledgement: {
            const CaptureGapAcknowledgement& ack = *message.asGapAcknowledgement();
            // All six values form the key, so an answer for sequences 5 to 9 does not have the key
            // of a request made for 5 to 8.
            return match(GapKey{ack.sessionId, ack.writerGeneration, ack.sourceId, ack.sourceEpoch,
                                ack.startSequence, ack.endSequence},
                         message);
        }
        case CaptureGatewayMessage::Case::control: {
            const CaptureStopControlMessage& control = *message.asControl();
            // A control message that carries an acknowledgement answers a sent frame and uses the
            // same kind of key as a plain acknowledgement. Without one it is a stop the gateway
            // sent on its own.
            if (control.acknowledgement) return match(FrameKey{control.acknowledgement->eventId}, message);
            return routeUnsolicitedControl(control, message);
        }
        case CaptureGatewayMessage::Case::platformEvidenceStopped:
            return routePlatformEvidenceStopped(*message.asPlatformEvidenceStopped());
        case CaptureGatewayMessage::Case::ignored:
            logEvent(stagePlatformSpeakers, "event=gateway_stopped_ignored reason=malformed", functionRoute);
            return true;
    }
    return true;
}

// The order matters: a waiting request gets the answer first, then the key is looked for among the
// cancelled requests, and only an answer that fits neither ends the connection.
bool URLSessionCaptureGatewayTransport::match(const CapturePendingResponseKey& key, const CaptureGatewayMessage& message) {
    if (std::optional<ResponseWaiter> waiter = takePendingResponse(key)) {
        waiter->resume(message);
        return true;
    }
    // Erasing uses the entry up, so it excuses one late answer. A second one with the same key
    // falls through to the mismatch below, unless the key has been recorded again.
    if (cancelledResponseKeys_.erase(key) > 0) return true;  // the late answer of a cancelled request
    logEvent(stageAcknowledgementMismatch,
             "guard=no_pending_request kind=" + wireKind(message) +
                 " pending=" + std::to_string(pendingResponses_.size()),
             functionRoute);
    disconnect(clientError(CaptureClientError::acknowledgementMismatch()), reasonTransportFailure);
    return false;
}

// Checks a progress report and queues its delivery behind the earlier ones. It returns without
// waiting for the handler, so a slow handler does not hold up this call.
bool URLSessionCaptureGatewayTransport::routeDurable(const CaptureIngestAck& ack, const Socket& socket) {
    const bool handler = static_cast<bool>(durableProgressHandler_);
    // Everything must hold: dual watermarks negotiated, both values present, a handler set, and
    // the durable value equal to the acknowledged sequence. With durableThrough 40 and
    // acknowledgedSequence 41 the report is refused and the connection ends. The accepted value
    // has to be present but is not compared here.
    const bool taken = dualWatermarksNegotiated_ && ack.acceptedThrough && ack.durableThrough &&
                       *ack.durableThrough == ack.acknowledgedSequence && handler;
    if (!taken) {
        auto optionalText = [](const std::optional<int64_t>& value) {
            // "nil" keeps a missing value apart from a real 0 in the log line.
            return value ? std::to_string(*value) : std::string("nil");
        };
        logEvent(stageAcknowledgementMismatch,
                 "guard=durable_route negotiated=" + boolText(dualWatermarksNegotiated_) +
                     " handler=" + boolText(handler) + " sequence=" + std::to_string(ack.sequence) +
                     " acknowledged=" + std::to_string(ack.acknowledgedSequence) +
                     " declared_accepted=" + optionalText(ack.acceptedThrough) +
                     " declared_durable=" + optionalText(ack.durableThrough),
                 functionRoute);
        disconnect(clientError(CaptureClientError::acknowledgementMismatch()), reasonTransportFailure);
        return false;
    }
    // This must be read before durableProgressChain_ is overwritten below. Each new task waits for
    // the one before it, so reports for 10 and then 20 are handled one after the other in order of
    // arrival.
    auto previous = taskState(durableProgressChain_);
    // The token and the handler are copied now, so a delivery that waits in the chain still uses
    // the values that held when its report arrived.
    std::optional<std::string> token = sessionToken_;
    ConnectionScopedDurableProgressHandler deliver = durableProgressHandler_;
    std::weak_ptr<URLSessionCaptureGatewayTransport> weak = weak_from_this();
    durableProgressChain_ = runtime_.spawn([weak, previous, token, socket, deliver, ack]() -> awaitable<void> {
        co_await joinTask(previous);
        // Checked after the join, because the cancellation may come while this task waits for its
        // predecessor.
        if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        auto body = [self, socket, deliver, ack, token]() -> awaitable<void> {
            // Progress of a connection that has gone is never delivered.
            if (!self->isCurrent(socket)) co_return;
            std::exception_ptr failure;
            try {
                co_await deliver(ack, token);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) self->failDurableProgress(ack, socket, failure);
        };
        co_await self->isolated(std::move(body));
    });
    return true;
}

void URLSessionCaptureGatewayTransport::failDurableProgress(const CaptureIngestAck& ack, const Socket& socket,
                                                            std::exception_ptr error) {
    // The socket is checked again although the delivery checked it before calling the handler: the
    // connection may have been replaced while the handler was suspended, and the new one must not
    // be ended for an old failure.
    if (ack.phase == CaptureIngestAcknowledgementPhase::durable && isCurrent(socket)) {
        disconnect(std::move(error), reasonTransportFailure);
    }
}

bool URLSessionCaptureGatewayTransport::routeUnsolicitedControl(const CaptureStopControlMessage& control,
                                                                const CaptureGatewayMessage& message) {
    // Without a handler the stop could not reach anyone, so the connection ends with a mismatch
    // instead of dropping the message silently.
    if (!controlHandler_) {
        logEvent(stageAcknowledgementMismatch, "guard=unroutable_message kind=" + wireKind(message), functionRoute);
        disconnect(clientError(CaptureClientError::acknowledgementMismatch()), reasonTransportFailure);
        return false;
    }
    logEvent(stageGatewayControl,
             "route=unsolicited finalization=" + std::string(toString(control.finalization)) +
                 " pending=" + std::to_string(pendingResponses_.size()),
             functionRoute);
    ControlHandler handler = controlHandler_;
    // The task holds the handler and the message, not the transport. A stop
    // the handler could not take twice is only logged: the connection stays,
    // and the session learns of the stop through its control polling.
    runtime_.spawn([handler, control]() -> awaitable<void> {
        std::exception_ptr first;
        try {
            co_await handler(control);
            // Success at the first attempt ends the task without a log line; an outcome is logged
            // only once an attempt has failed.
            co_return;
        } catch (...) {
            first = std::current_exception();
        }
        logEvent(stageGatewayControl, "route=unsolicited outcome=failure code=" + logCode(first) + " attempt=1",
                 functionUnsolicitedControl);
        logFailure(stageGatewayControl, first, functionUnsolicitedControl);
        std::exception_ptr second;
        try {
            // The second and last attempt follows at once, without a delay. It passes the same
            // message, so a handler that failed halfway through its work sees that stop again. It
            // stands outside the catch block because it has to be awaited.
            co_await handler(control);
        } catch (...) {
            second = std::current_exception();
        }
        if (!second) {
            logEvent(stageGatewayControl, "route=unsolicited outcome=success attempt=2", functionUnsolicitedControl);
            co_return;
        }
        logEvent(stageGatewayControl, "route=unsolicited outcome=failure code=" + logCode(second) + " attempt=2",
                 functionUnsolicitedControl);
        logFailure(stageGatewayControl, second, functionUnsolicitedControl);
    });
    return true;
}

bool URLSessionCaptureGatewayTransport::routePlatformEvidenceStopped(const CapturePlatformEvidenceStoppedMessage& notice) {
    logEvent(stagePlatformSpeakers, "event=gateway_stopped reason=" + std::string(toString(notice.reason)),
             functionRoute);
    // Unlike an unsolicited control, a notice without a handler is just logged. Reading goes on in
    // either case.
    if (platformEvidenceStoppedHandler_) {
        PlatformEvidenceStoppedHandler handler = platformEvidenceStoppedHandler_;
        runtime_.spawn([handler, notice]() -> awaitable<void> {
            try {
                co_await handler(notice);
            } catch (...) {
                // The handler does not fail; nothing depends on its outcome.
            }
        });
    }
    return true;
}

// ---------------------------------------------------------------------------
// Socket liveness

namespace {

// The error is set only for a failure. The default kind is cancelled, so an outcome nobody filled
// in does not pass for a pong.
struct CaptureSocketPingOutcome {
    enum class Kind { failure, pong, timedOut, cancelled };
    Kind kind = Kind::cancelled;
    std::exception_ptr error;
};

// Shared by the pong handler, the timeout and the waiter of one ping; the
// first outcome decides and the waiter is woken once, outside the lock.
using CaptureSocketPingRace = CaptureFoundation::CaptureFirstOutcome<CaptureSocketPingOutcome>;

awaitable<CaptureSocketPingOutcome> boundedPing(CaptureRuntime& runtime, std::shared_ptr<CaptureWebSocketTask> socket,
                                                int64_t timeoutMilliseconds) {
    // Shared ownership lets a pong or a time-out that arrives after this coroutine has returned
    // still find a valid object; by then the race is decided and the late outcome has no effect.
    auto race = std::make_shared<CaptureSocketPingRace>();
    CaptureWebSocketTask::PongReceiveHandler onPong = [race](std::exception_ptr error) {
        CaptureSocketPingOutcome outcome;
        // A null error means the pong arrived; any other value is the error that ended the wait.
        outcome.kind = error ? CaptureSocketPingOutcome::Kind::failure : CaptureSocketPingOutcome::Kind::pong;
        outcome.error = error;
        race->finish(std::move(outcome));
    };
    socket->capturePing(std::move(onPong));
    CaptureFoundation::CaptureTimerService& timers = runtime.timers();
    auto timeoutTask = runtime.spawn([race, &timers, timeoutMilliseconds]() -> awaitable<void> {
        // A sleep that was cut short ends the task without an outcome, so cancelling the timer
        // cannot be mistaken for a time-out.
        if (!co_await timers.sleepFor(timeoutMilliseconds)) co_return;
        CaptureSocketPingOutcome outcome;
        outcome.kind = CaptureSocketPingOutcome::Kind::timedOut;
        race->finish(std::move(outcome));
    });
    // Cancelling the caller stops the timer and wakes the waiter with the cancelled outcome, so it
    // need not wait for the pong or the full time-out. If a pong was recorded first, that outcome
    // stands.
    std::function<void()> onCancel = [race, timeoutTask]() {
        timeoutTask.cancel();
        CaptureSocketPingOutcome outcome;
        outcome.kind = CaptureSocketPingOutcome::Kind::cancelled;
        race->finish(std::move(outcome));
    };
    CaptureSocketPingOutcome outcome = co_await CaptureFoundation::withTaskCancellationHandler<CaptureSocketPingOutcome>(
        race->wait(), std::move(onCancel));
    // After a pong or a failure the timer may still be sleeping; without this it would linger for
    // the rest of the time-out.
    timeoutTask.cancel();
    co_return outcome;
}

}  // namespace

URLSessionCaptureGatewayTransport::Task URLSessionCaptureGatewayTransport::startLivenessMonitor(
    std::weak_ptr<URLSessionCaptureGatewayTransport> weak, CaptureRuntime& runtime, Socket socket,
    int64_t intervalMilliseconds) {
    // The task keeps a plain pointer, so the runtime must outlive it.
    CaptureRuntime* owner = &runtime;
    return runtime.spawn([weak, owner, socket, intervalMilliseconds]() -> awaitable<void> {
        for (;;) {
            if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
            // The sleep comes before the ping, so the first ping leaves one interval after the
            // start. With an interval of 10000 ms and no pong, the ping goes out at about 10 s and
            // the connection ends at about 20 s.
            if (!co_await owner->timers().sleepFor(intervalMilliseconds)) co_return;
            if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
            {
                // The block limits the strong reference to this check, so the transport is not
                // kept alive while the ping below waits for its pong.
                auto self = weak.lock();
                if (!self) co_return;
                auto stillCurrent = [self, socket]() -> awaitable<bool> { co_return self->isCurrent(socket); };
                if (!co_await self->isolated(std::move(stillCurrent))) co_return;
            }
            // The interval also serves as the limit for the pong. The ping is awaited here, so
            // this monitor has at most one outstanding, and the next sleep starts after the pong:
            // one answered at 10.2 s puts the next ping at about 20.2 s.
            const CaptureSocketPingOutcome outcome = co_await boundedPing(*owner, socket, intervalMilliseconds);
            auto self = weak.lock();
            if (!self) co_return;
            auto decide = [self, socket, outcome]() -> awaitable<bool> {
                // The connection may have been replaced during the ping, so the outcome counts
                // only if the socket is still current; a time-out on an old socket must not end
                // the new connection.
                if (!self->isCurrent(socket)) co_return false;
                switch (outcome.kind) {
                    case CaptureSocketPingOutcome::Kind::pong:
                        // A pong keeps the monitor running, unless its task was cancelled in the
                        // meantime.
                        co_return !CaptureFoundation::isCurrentTaskCancelled();
                    case CaptureSocketPingOutcome::Kind::timedOut:
                        self->disconnect(clientError(CaptureClientError::gatewayAcknowledgementTimeout()),
                                         reasonTransportFailure);
                        co_return false;
                    case CaptureSocketPingOutcome::Kind::failure:
                        self->disconnect(outcome.error, reasonTransportFailure);
                        co_return false;
                    case CaptureSocketPingOutcome::Kind::cancelled:
                        // A cancelled ping says nothing about the peer, so the monitor stops
                        // without disconnecting.
                        co_return false;
                }
                co_return false;
            };
            const bool goOn = co_await self->isolated(std::move(decide));
            if (!goOn) co_return;
        }
    });
}

}  // namespace CaptureClientCore
