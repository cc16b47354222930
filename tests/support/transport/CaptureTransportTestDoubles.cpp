/*
 * Test doubles for the transport layer: a WebSocket and an HTTP loader that a test scripts, a
 * clock driven by the runtime, and a recorder of diagnostics. Test and client code meet in state
 * guarded by a mutex. An operation with no answer yet parks its continuation or handler there, and
 * a later call from the test, or a cancellation, takes it out under the lock and completes it
 * after unlocking. That order lets the resumed code call back into the same object. Scripted
 * answers and failures have to be in place before the operation that should meet them.
 */
#include "tests/support/transport/CaptureTransportTestDoubles.h"

#include <utility>

#include "CaptureClientCore/transport/CaptureURLError.h"
#include "foundation/CaptureError.h"
#include "foundation/async/CaptureTask.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureTestSupport {

using boost::asio::awaitable;
using CaptureClientCore::CaptureHTTPRequest;
using CaptureClientCore::CaptureHTTPResponse;
using CaptureClientCore::CaptureURLError;
using CaptureClientCore::CaptureWebSocketMessage;
using CaptureFoundation::CaptureContinuation;

// ---------------------------------------------------------------------------
// ScriptedCaptureWebSocketTask

ScriptedCaptureWebSocketTask::ScriptedCaptureWebSocketTask(CaptureHTTPRequest request) : request_(std::move(request)) {}

// Records the call and nothing more; sending and receiving do not depend on it.
void ScriptedCaptureWebSocketTask::resume() {
    std::lock_guard guard(mutex_);
    resumed_ = true;
}

// The first close code wins and later calls change nothing. Parked receives, pings and held sends
// all end with the cancelled error, which also becomes the failure for later sends and receives.
// Messages already queued stay readable.
void ScriptedCaptureWebSocketTask::cancel(int64_t closeCode, std::optional<std::string>) {
    std::optional<CaptureContinuation<CaptureWebSocketMessage>> receiver;
    std::deque<PongReceiveHandler> pings;
    std::vector<CaptureContinuation<void>> held;
    auto error = std::make_exception_ptr(CaptureURLError(CaptureURLError::Code::cancelled));
    {
        std::lock_guard guard(mutex_);
        if (closeCode_) return;
        closeCode_ = closeCode;
        receiveFailure_ = error;
        sendFailure_ = error;
        // Swapping empties the members, so no other call can complete the same waiter a second
        // time.
        receiver.swap(receiver_);
        pings.swap(pings_);
        held.swap(heldSends_);
    }
    if (receiver) receiver->resumeThrowing(error);
    for (auto& ping : pings) {
        if (ping) ping(error);
    }
    for (auto& send : held) send.resumeThrowing(error);
}

// A message is recorded before any hold, so a test can see it in sent() while the sender is still
// suspended. A message refused because of a failure is not recorded.
awaitable<void> ScriptedCaptureWebSocketTask::send(CaptureWebSocketMessage message) {
    std::exception_ptr failure;
    bool hold = false;
    {
        std::lock_guard guard(mutex_);
        failure = sendFailure_;
        if (!failure) {
            sent_.push_back(std::move(message));
            hold = sendsHeld_;
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (!hold) co_return;
    auto install = [this](CaptureContinuation<void> waiter) {
        std::exception_ptr error;
        {
            std::lock_guard guard(mutex_);
            // The lock was released after the first check, so the state is read again. If
            // holdSends(false) ran in between, parking now would leave the sender waiting for a
            // release that has already passed.
            if (sendsHeld_ && !closeCode_) {
                heldSends_.push_back(std::move(waiter));
                return;
            }
            // A failure set by failSends alone does not count here, since this message was already
            // accepted; closing the socket does.
            error = closeCode_ ? sendFailure_ : nullptr;
        }
        if (error) {
            waiter.resumeThrowing(error);
        } else {
            waiter.resume();
        }
    };
    co_await CaptureFoundation::withContinuation<void>(std::move(install));
}

// Queued messages come before a failure, so with two messages delivered and then failReceive, the
// first two calls return messages and the third throws. There is one slot for a waiter, so callers
// must keep to one outstanding receive.
awaitable<CaptureWebSocketMessage> ScriptedCaptureWebSocketTask::receive() {
    auto install = [this](CaptureContinuation<CaptureWebSocketMessage> waiter) {
        std::optional<CaptureWebSocketMessage> ready;
        std::exception_ptr failure;
        {
            std::lock_guard guard(mutex_);
            if (!inbound_.empty()) {
                ready = std::move(inbound_.front());
                inbound_.pop_front();
            } else if (receiveFailure_) {
                failure = receiveFailure_;
            } else {
                receiver_ = std::move(waiter);
                return;
            }
        }
        if (ready) {
            waiter.resume(std::move(*ready));
        } else {
            waiter.resumeThrowing(failure);
        }
    };
    co_return co_await CaptureFoundation::withContinuation<CaptureWebSocketMessage>(std::move(install));
}

// Every ping is counted, including those made after close. A closed socket answers at once with
// the receive failure, automatic mode answers at once with no error, and otherwise the handler
// waits for answerPing or cancel.
void ScriptedCaptureWebSocketTask::capturePing(PongReceiveHandler pongReceiveHandler) {
    std::exception_ptr failure;
    bool answerNow = false;
    {
        std::lock_guard guard(mutex_);
        ++pingCount_;
        if (closeCode_) {
            failure = receiveFailure_;
        } else if (autoPong_) {
            answerNow = true;
        } else {
            pings_.push_back(std::move(pongReceiveHandler));
            return;
        }
    }
    // A null error tells the handler that the pong arrived.
    if (pongReceiveHandler) pongReceiveHandler(answerNow ? nullptr : failure);
}

// A waiting receive gets the message directly and the queue is bypassed. Order is kept because
// receive parks only when the queue is empty, so a waiter and queued messages never exist
// together.
void ScriptedCaptureWebSocketTask::deliver(CaptureWebSocketMessage message) {
    std::optional<CaptureContinuation<CaptureWebSocketMessage>> receiver;
    {
        std::lock_guard guard(mutex_);
        if (receiver_) {
            receiver.swap(receiver_);
        } else {
            inbound_.push_back(std::move(message));
            return;
        }
    }
    receiver->resume(std::move(message));
}

// The failure stays set, so later receives throw it too once the queue is drained. Sends, pings
// and the close code are untouched, which lets a test break one direction alone.
void ScriptedCaptureWebSocketTask::failReceive(std::exception_ptr error) {
    std::optional<CaptureContinuation<CaptureWebSocketMessage>> receiver;
    {
        std::lock_guard guard(mutex_);
        receiveFailure_ = error;
        receiver.swap(receiver_);
    }
    if (receiver) receiver->resumeThrowing(error);
}

// Affects sends that start afterwards; those already held still complete normally when the hold is
// lifted.
void ScriptedCaptureWebSocketTask::failSends(std::exception_ptr error) {
    std::lock_guard guard(mutex_);
    sendFailure_ = std::move(error);
}

// Turning the hold on affects later sends. Turning it off resumes all held sends successfully, in
// the order they were parked.
void ScriptedCaptureWebSocketTask::holdSends(bool held) {
    std::vector<CaptureContinuation<void>> release;
    {
        std::lock_guard guard(mutex_);
        sendsHeld_ = held;
        if (!held) release.swap(heldSends_);
    }
    for (auto& waiter : release) waiter.resume();
}

// Answers the oldest parked ping: a null error acts as a pong, any other as a failed ping. Returns
// false when no ping is waiting.
bool ScriptedCaptureWebSocketTask::answerPing(std::exception_ptr error) {
    PongReceiveHandler handler;
    {
        std::lock_guard guard(mutex_);
        if (pings_.empty()) return false;
        handler = std::move(pings_.front());
        pings_.pop_front();
    }
    if (handler) handler(error);
    return true;
}

// Applies to pings made from now on; those already parked still need answerPing.
void ScriptedCaptureWebSocketTask::answerPingsAutomatically(bool automatic) {
    std::lock_guard guard(mutex_);
    autoPong_ = automatic;
}

std::vector<CaptureWebSocketMessage> ScriptedCaptureWebSocketTask::sent() const {
    std::lock_guard guard(mutex_);
    return sent_;
}

// Takes the bytes of every recorded message, without filtering by kind.
std::vector<std::string> ScriptedCaptureWebSocketTask::sentTexts() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> texts;
    for (const auto& message : sent_) texts.push_back(message.bytes);
    return texts;
}

size_t ScriptedCaptureWebSocketTask::sentCount() const {
    std::lock_guard guard(mutex_);
    return sent_.size();
}

size_t ScriptedCaptureWebSocketTask::pingCount() const {
    std::lock_guard guard(mutex_);
    return pingCount_;
}

size_t ScriptedCaptureWebSocketTask::unansweredPings() const {
    std::lock_guard guard(mutex_);
    return pings_.size();
}

bool ScriptedCaptureWebSocketTask::isResumed() const {
    std::lock_guard guard(mutex_);
    return resumed_;
}

// The stored close code doubles as the cancelled flag, so a socket broken by failReceive does not
// count as cancelled.
bool ScriptedCaptureWebSocketTask::isCancelled() const {
    std::lock_guard guard(mutex_);
    return closeCode_.has_value();
}

std::optional<int64_t> ScriptedCaptureWebSocketTask::closeCode() const {
    std::lock_guard guard(mutex_);
    return closeCode_;
}

bool ScriptedCaptureWebSocketTask::hasWaitingReceive() const {
    std::lock_guard guard(mutex_);
    return receiver_.has_value();
}

// ---------------------------------------------------------------------------
// ScriptedCaptureWebSocketFactory

std::shared_ptr<CaptureClientCore::CaptureWebSocketTask> ScriptedCaptureWebSocketFactory::make(
    CaptureHTTPRequest request) {
    auto socket = std::make_shared<ScriptedCaptureWebSocketTask>(std::move(request));
    // Runs before the socket is listed or returned, so a hold or failure set here already applies
    // to the client's first operation. The factory's lock is not held, so the callback may call
    // the factory.
    if (prepare) prepare(*socket);
    std::lock_guard guard(mutex_);
    sockets_.push_back(socket);
    return socket;
}

std::vector<std::shared_ptr<ScriptedCaptureWebSocketTask>> ScriptedCaptureWebSocketFactory::sockets() const {
    std::lock_guard guard(mutex_);
    return sockets_;
}

// Null until the first socket is made.
std::shared_ptr<ScriptedCaptureWebSocketTask> ScriptedCaptureWebSocketFactory::last() const {
    std::lock_guard guard(mutex_);
    return sockets_.empty() ? nullptr : sockets_.back();
}

// ---------------------------------------------------------------------------
// ScriptedCaptureHTTPLoader

ScriptedCaptureHTTPLoader::Answer ScriptedCaptureHTTPLoader::respond(int64_t status, std::string body) {
    Answer answer;
    CaptureHTTPResponse response;
    response.statusCode = status;
    response.body = std::move(body);
    answer.response = std::move(response);
    return answer;
}

ScriptedCaptureHTTPLoader::Answer ScriptedCaptureHTTPLoader::fail(std::exception_ptr error) {
    Answer answer;
    answer.error = std::move(error);
    return answer;
}

// Sets neither response nor error, which is what makes load go on to its waiting part.
ScriptedCaptureHTTPLoader::Answer ScriptedCaptureHTTPLoader::hangForever() {
    Answer answer;
    answer.hang = true;
    return answer;
}

void ScriptedCaptureHTTPLoader::enqueue(Answer answer) {
    std::lock_guard guard(mutex_);
    answers_.push_back(std::move(answer));
}

// Each request is recorded first, then takes the next answer in order. With none left it hangs:
// after two enqueued answers, a third request waits until it is cancelled.
awaitable<CaptureHTTPResponse> ScriptedCaptureHTTPLoader::load(CaptureHTTPRequest request) {
    Answer answer = hangForever();
    {
        std::lock_guard guard(mutex_);
        requests_.push_back(std::move(request));
        if (!answers_.empty()) {
            answer = std::move(answers_.front());
            answers_.pop_front();
        }
    }
    if (answer.error) std::rethrow_exception(answer.error);
    if (answer.response) co_return *answer.response;
    // Hang until the exchange's task is cancelled, as a real exchange does.
    auto slot = std::make_shared<std::optional<CaptureContinuation<CaptureHTTPResponse>>>();
    // The slot and its mutex are shared by the two callbacks below, so they outlive whichever
    // finishes first.
    auto slotMutex = std::make_shared<std::mutex>();
    auto cancelled = cancelled_;
    // The cancel callback locks through this raw pointer, so the loader must outlive its hanging
    // requests.
    auto mutex = &mutex_;
    std::function<void()> onCancel = [slot, slotMutex, cancelled, mutex]() {
        std::optional<CaptureContinuation<CaptureHTTPResponse>> waiter;
        {
            std::lock_guard guard(*slotMutex);
            // Taking the waiter out of the slot means that a repeated cancel finds nothing and
            // neither counts nor resumes twice.
            waiter.swap(*slot);
        }
        if (waiter) {
            {
                std::lock_guard guard(*mutex);
                // Counted before resuming, so code that sees the CancellationError also sees the
                // new count.
                ++*cancelled;
            }
            waiter->resumeThrowing(std::make_exception_ptr(CaptureFoundation::CancellationError()));
        }
    };
    auto install = [slot, slotMutex](CaptureContinuation<CaptureHTTPResponse> waiter) {
        std::lock_guard guard(*slotMutex);
        *slot = std::move(waiter);
    };
    auto wait = CaptureFoundation::withContinuation<CaptureHTTPResponse>(std::move(install));
    co_return co_await CaptureFoundation::withTaskCancellationHandler<CaptureHTTPResponse>(std::move(wait),
                                                                                          std::move(onCancel));
}

std::vector<CaptureHTTPRequest> ScriptedCaptureHTTPLoader::requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

// Counts hanging requests ended by cancellation; answered or failed ones are not included.
int64_t ScriptedCaptureHTTPLoader::cancelledCount() const {
    std::lock_guard guard(mutex_);
    return *cancelled_;
}

// ---------------------------------------------------------------------------
// Clock and diagnostics

uint64_t RuntimeCaptureMonotonicClock::nowNanoseconds() const {
    // Reads the runtime's timer service instead of keeping a time source of its own.
    return static_cast<uint64_t>(runtime_.timers().nowNanoseconds());
}

// Collects reports under its own mutex. Both members are open to the recorder, which locks and
// reads them directly.
class CaptureDiagnosticsRecorder::Reporter final : public CaptureClientCore::CaptureDiagnosticsReporting {
public:
    // The code is stored as the event's detail, with both the error and the failure flag set; the
    // exception itself is dropped.
    void reportFailure(const std::string& stage, const std::string& code, std::exception_ptr) override {
        std::lock_guard guard(mutex);
        events.push_back({stage, code, true, true});
    }
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override {
        std::lock_guard guard(mutex);
        // An event may be an error without being a failure, so the last flag stays false whatever
        // isError says.
        events.push_back({stage, detail, isError, false});
    }

    std::mutex mutex;
    std::vector<Event> events;
};

CaptureDiagnosticsRecorder::CaptureDiagnosticsRecorder() : reporter_(std::make_shared<Reporter>()) {
    CaptureClientCore::CaptureDiagnostics::install(
        std::static_pointer_cast<CaptureClientCore::CaptureDiagnosticsReporting>(reporter_));
}

// Installs an empty reporter, not the one that was there before, so recorders should not overlap
// in lifetime.
CaptureDiagnosticsRecorder::~CaptureDiagnosticsRecorder() {
    CaptureClientCore::CaptureDiagnostics::install(std::shared_ptr<CaptureClientCore::CaptureDiagnosticsReporting>{});
}

std::vector<CaptureDiagnosticsRecorder::Event> CaptureDiagnosticsRecorder::events() const {
    // Flushing comes before the lock because a report delivered meanwhile needs the same mutex.
    CaptureClientCore::CaptureDiagnostics::flush();
    std::lock_guard guard(reporter_->mutex);
    return reporter_->events;
}

// Leaves out failures, whose detail is a code; failureCount covers those.
std::vector<std::string> CaptureDiagnosticsRecorder::details(const std::string& stage) const {
    std::vector<std::string> out;
    for (const auto& event : events()) {
        if (event.stage == stage && !event.isFailure) out.push_back(event.detail);
    }
    return out;
}

std::vector<std::string> CaptureDiagnosticsRecorder::detailsStartingWith(const std::string& stage,
                                                                         const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& detail : details(stage)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; an empty prefix matches every detail.
        if (detail.rfind(prefix, 0) == 0) out.push_back(detail);
    }
    return out;
}

size_t CaptureDiagnosticsRecorder::failureCount(const std::string& stage) const {
    size_t count = 0;
    for (const auto& event : events()) count += event.stage == stage && event.isFailure ? 1 : 0;
    return count;
}

void CaptureDiagnosticsRecorder::clear() {
    // Flushing first keeps reports made before the call from turning up after the list is emptied.
    CaptureClientCore::CaptureDiagnostics::flush();
    std::lock_guard guard(reporter_->mutex);
    reporter_->events.clear();
}

}  // namespace CaptureTestSupport
