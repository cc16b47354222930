#pragma once

// A gateway transport for tests of its users (the session controller): each
// call recorded with its arguments and answered from a per-call script, and
// exactly the optional interfaces a test chooses.
//
//     auto fake = std::make_shared<FakeCaptureGatewayTransport>();   // all ten
//     fake->handshakes.enqueueError(CaptureClientError::gatewayRetryable(code));
//     fake->handshakes.enqueueValue(response);
//     auto held = fake->batches.enqueueSuspended();   // the next batch waits...
//     ...
//     held.resolve(reply);                              // ...until the test answers it
//     co_await fake->deliverDurableProgress(ack, "token");
//
//     // A transport that cannot send batches, and one that has nothing but
//     // the base interface:
//     auto noBatches = std::make_shared<FakeCaptureGatewayTransportWithout<CaptureGatewayFrameBatchTransport>>();
//     auto bare = std::make_shared<FakeCaptureGatewayTransportOffering<>>();
//
// The object derives from CaptureGatewayTransport and from the chosen
// optional interfaces only, so `dynamic_cast` to any other gives nullptr.
// Every variant holds the same scripts, records and handler slots
// (`FakeCaptureGatewayTransportCore`); a script of an interface not offered
// is simply never called. Where two interfaces share a member name
// (`handshake`), call through the interface: `fake->as<Interface>()`.
//
// An answer can be a value, an error, a function of the call's arguments, or
// a suspension the test resolves (or fails) later. A call parked on a
// suspension ends with CancellationError as soon as its caller's task is
// cancelled, as the real transport's pending requests do; and `close()`
// ends every send, message, batch and gap call parked on a suspension with
// CaptureClientError::invalidState before it answers from its own script, as
// the real transport's close ends the requests waiting on its connection.
// A call with nothing scripted gets the default answer of its kind (listed
// at each script). Safe from any thread; suspended callers resume on their
// own executors.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "CaptureClientCore/model/CaptureGatewayTransport.h"
#include "foundation/CaptureError.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureTestSupport {

namespace detail {

template <class R>
using FakeValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

}  // namespace detail

// A suspended answer the test decides later. Copies share the one answer;
// one call waits on it.
template <class R>
class FakeSuspendedAnswer {
public:
    using Value = detail::FakeValue<R>;

    FakeSuspendedAnswer() : state_(std::make_shared<State>()) {}

    // Resumes the call (now, or when it arrives) with a value. Only the first
    // resolve or fail counts; after the caller was cancelled it reaches no one.
    void resolve(Value value = Value{}) { settle(std::move(value), nullptr); }
    void fail(std::exception_ptr error) { settle(std::nullopt, std::move(error)); }
    template <class E>
    void fail(E error) {
        fail(std::make_exception_ptr(std::move(error)));
    }
    // True once the answer was decided (resolved or failed, by the test or
    // by the transport's close).
    bool isSettled() const {
        std::lock_guard guard(state_->mutex);
        return state_->settled;
    }
    // True while a call is parked on this answer.
    bool isWaiting() const {
        std::lock_guard guard(state_->mutex);
        return state_->waiter.has_value();
    }
    bool wasCalled() const {
        std::lock_guard guard(state_->mutex);
        return state_->called;
    }
    // True once the call ended with CancellationError because its task was
    // cancelled before the answer was decided.
    bool wasCancelled() const {
        std::lock_guard guard(state_->mutex);
        return state_->cancelled;
    }

    // Waits for the answer. An answer decided before the call arrives is
    // given at once; otherwise the call parks until the answer is decided or
    // its task is cancelled (already cancelled: it ends without parking).
    // An answer that ignores its caller's cancellation: the call stays parked
    // until the test decides it, as a hung request would.
    static FakeSuspendedAnswer ignoringCancellation() {
        FakeSuspendedAnswer answer;
        answer.state_->ignoresCancellation = true;
        return answer;
    }

    boost::asio::awaitable<Value> wait() const {
        std::shared_ptr<State> state = state_;
        std::shared_ptr<CaptureFoundation::CaptureTaskState> task = CaptureFoundation::currentTask();
        auto install = [state, task](CaptureFoundation::CaptureContinuation<Value> waiter) {
            std::optional<Value> value;
            std::exception_ptr error;
            {
                std::lock_guard guard(state->mutex);
                state->called = true;
                if (!state->settled) {
                    if (!task || !task->isCancelled() || state->ignoresCancellation) {
                        state->waiter.emplace(std::move(waiter));
                        return;
                    }
                    state->cancelled = true;
                    error = std::make_exception_ptr(CaptureFoundation::CancellationError());
                } else {
                    value = state->value;
                    error = state->error;
                }
            }
            if (error) {
                waiter.resumeThrowing(error);
            } else {
                waiter.resume(std::move(*value));
            }
        };
        auto parked = CaptureFoundation::withContinuation<Value>(std::move(install));
        if (state->ignoresCancellation) co_return co_await std::move(parked);
        // The handler holds the answer's state, not this object: it may run
        // on the cancelling thread while the answer is settled elsewhere.
        std::function<void()> onCancel = [state]() { cancelWaiter(*state); };
        co_return co_await CaptureFoundation::withTaskCancellationHandler<Value>(std::move(parked),
                                                                                 std::move(onCancel));
    }

private:
    struct State {
        mutable std::mutex mutex;
        bool settled = false;
        bool called = false;
        bool cancelled = false;
        bool ignoresCancellation = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::optional<CaptureFoundation::CaptureContinuation<Value>> waiter;
    };

    static void cancelWaiter(State& state) {
        std::optional<CaptureFoundation::CaptureContinuation<Value>> waiter;
        {
            std::lock_guard guard(state.mutex);
            if (!state.waiter) return;
            waiter.swap(state.waiter);
            state.cancelled = true;
        }
        waiter->resumeThrowing(std::make_exception_ptr(CaptureFoundation::CancellationError()));
    }

    void settle(std::optional<Value> value, std::exception_ptr error) {
        std::optional<CaptureFoundation::CaptureContinuation<Value>> waiter;
        {
            std::lock_guard guard(state_->mutex);
            if (state_->settled) return;
            state_->settled = true;
            state_->value = value;
            state_->error = error;
            waiter.swap(state_->waiter);
        }
        if (!waiter) return;
        if (error) {
            waiter->resumeThrowing(error);
        } else {
            waiter->resume(std::move(*value));
        }
    }

    std::shared_ptr<State> state_;
};

// The script and the record of one kind of call.
template <class R, class... Args>
class FakeCallScript {
public:
    using Value = detail::FakeValue<R>;
    using Arguments = std::tuple<std::decay_t<Args>...>;
    using Responder = std::function<Value(const std::decay_t<Args>&...)>;

    explicit FakeCallScript(Responder defaultResponder) : defaultResponder_(std::move(defaultResponder)) {}

    void enqueueValue(Value value) {
        push([value](const std::decay_t<Args>&...) { return value; });
    }
    template <class E>
    void enqueueError(E error) {
        auto pointer = std::make_exception_ptr(std::move(error));
        push([pointer](const std::decay_t<Args>&...) -> Value { std::rethrow_exception(pointer); });
    }
    void enqueueErrorPointer(std::exception_ptr error) {
        push([error](const std::decay_t<Args>&...) -> Value { std::rethrow_exception(error); });
    }
    void enqueue(Responder responder) { push(std::move(responder)); }
    FakeSuspendedAnswer<R> enqueueSuspended() {
        FakeSuspendedAnswer<R> answer;
        std::lock_guard guard(mutex_);
        entries_.push_back(answer);
        return answer;
    }
    // The next call hangs until the test decides it, even when its caller is
    // cancelled.
    FakeSuspendedAnswer<R> enqueueIgnoringCancellation() {
        FakeSuspendedAnswer<R> answer = FakeSuspendedAnswer<R>::ignoringCancellation();
        std::lock_guard guard(mutex_);
        entries_.push_back(answer);
        return answer;
    }
    // The answer when nothing is scripted (replaces the built-in default).
    void setDefault(Responder responder) {
        std::lock_guard guard(mutex_);
        defaultResponder_ = std::move(responder);
    }

    std::vector<Arguments> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    size_t callCount() const {
        std::lock_guard guard(mutex_);
        return calls_.size();
    }
    std::optional<Arguments> lastCall() const {
        std::lock_guard guard(mutex_);
        if (calls_.empty()) return std::nullopt;
        return calls_.back();
    }
    size_t pendingScriptCount() const {
        std::lock_guard guard(mutex_);
        return entries_.size();
    }

    // Fails every suspended answer already taken by a call and not yet
    // decided (the call ends with `error` now, or as soon as it parks).
    void failTakenSuspensions(std::exception_ptr error) {
        std::vector<FakeSuspendedAnswer<R>> taken;
        {
            std::lock_guard guard(mutex_);
            taken.swap(taken_);
        }
        for (auto& answer : taken) answer.fail(error);
    }

    // Records the call and answers it.
    boost::asio::awaitable<Value> call(std::decay_t<Args>... args) {
        Entry entry;
        {
            std::lock_guard guard(mutex_);
            calls_.emplace_back(args...);
            if (entries_.empty()) {
                entry = defaultResponder_;
            } else {
                entry = std::move(entries_.front());
                entries_.pop_front();
                if (auto* suspended = std::get_if<FakeSuspendedAnswer<R>>(&entry)) {
                    std::erase_if(taken_, [](const FakeSuspendedAnswer<R>& answer) { return answer.isSettled(); });
                    taken_.push_back(*suspended);
                }
            }
        }
        if (auto* suspended = std::get_if<FakeSuspendedAnswer<R>>(&entry)) {
            co_return co_await suspended->wait();
        }
        co_return std::get<Responder>(entry)(args...);
    }

private:
    using Entry = std::variant<Responder, FakeSuspendedAnswer<R>>;

    void push(Responder responder) {
        std::lock_guard guard(mutex_);
        entries_.push_back(std::move(responder));
    }

    mutable std::mutex mutex_;
    Responder defaultResponder_;
    std::deque<Entry> entries_;
    std::vector<Arguments> calls_;
    std::vector<FakeSuspendedAnswer<R>> taken_;
};

// What every variant of the fake holds: the scripts, the records and the
// installed handlers. The interfaces a variant offers answer through it.
class FakeCaptureGatewayTransportCore {
public:
    using DurableProgressHandler = CaptureClientCore::CaptureGatewayDurableProgressTransport::DurableProgressHandler;
    using ConnectionScopedDurableProgressHandler =
        CaptureClientCore::CaptureGatewayDurableProgressTransport::ConnectionScopedDurableProgressHandler;
    using ControlHandler = CaptureClientCore::CaptureGatewayControlTransport::ControlHandler;
    using PlatformEvidenceStoppedHandler =
        CaptureClientCore::CaptureGatewayPlatformEvidenceTransport::PlatformEvidenceStoppedHandler;

    struct Resync {
        std::string sessionId;
        int64_t writerGeneration = 0;
        std::string sourceId;
        int64_t nextSequence = 0;
        std::string sessionToken;
        bool operator==(const Resync&) const = default;
    };

    // The session token the default handshake grants.
    static constexpr const char* defaultSessionToken = "fake-session-token";

    FakeCaptureGatewayTransportCore();
    virtual ~FakeCaptureGatewayTransportCore() = default;
    FakeCaptureGatewayTransportCore(const FakeCaptureGatewayTransportCore&) = delete;
    FakeCaptureGatewayTransportCore& operator=(const FakeCaptureGatewayTransportCore&) = delete;

    // ---- Scripts (defaults in brackets)
    // [active session, defaultSessionToken, writer generation 1, every source
    // acknowledged through 0, capabilities granting frame batches and gaps].
    // Both handshake forms share this script; the limit is 0 for the
    // two-argument form.
    FakeCallScript<CaptureClientCore::CaptureHandshakeResponse, CaptureClientCore::CaptureHandshakeRequest, std::string,
                   int64_t>
        handshakes;
    // [an acknowledgement of the frame, acknowledged through its sequence]
    FakeCallScript<CaptureClientCore::CaptureIngestAck, CaptureClientCore::CaptureIngestFrame, std::string> sends;
    // [the acknowledgement case with the same acknowledgement]
    FakeCallScript<CaptureClientCore::CaptureGatewayMessage, CaptureClientCore::CaptureIngestFrame, std::string>
        messages;
    // [an acknowledgement of the batch's last frame]
    FakeCallScript<CaptureClientCore::CaptureGatewayMessage, CaptureClientCore::CaptureIngestFrameBatch, std::string>
        batches;
    // [the matching gap acknowledgement]
    FakeCallScript<CaptureClientCore::CaptureGapAcknowledgement, CaptureClientCore::CaptureGapRequest, std::string> gaps;
    // [success]
    FakeCallScript<void, CaptureClientCore::CaptureSourceFreshnessUpdate, std::string> freshness;
    // [success]
    FakeCallScript<void, std::string, std::string, int64_t> finalizations;
    // [a queued, fenced job "fake-job-<n>" of the session]
    FakeCallScript<CaptureClientCore::CaptureFinalizationJobStatus, std::string, std::string, std::string,
                   std::optional<int64_t>, int64_t>
        jobCreations;
    // [a complete job of that id]
    FakeCallScript<CaptureClientCore::CaptureFinalizationJobStatus, std::string, std::string, int64_t> jobStatuses;
    // [an active session, no stop requested, poll again after 5000 ms]
    FakeCallScript<CaptureClientCore::CaptureSessionControlSnapshot, std::string, std::string> polls;
    // [success]
    FakeCallScript<void> closes;

    // ---- Driving the installed handlers (false: none installed, which is
    // always so when the interface is not offered)
    boost::asio::awaitable<bool> deliverDurableProgress(CaptureClientCore::CaptureIngestAck ack,
                                                        std::optional<std::string> sessionToken);
    boost::asio::awaitable<bool> deliverControl(CaptureClientCore::CaptureStopControlMessage control);
    boost::asio::awaitable<bool> deliverPlatformEvidenceStopped(
        CaptureClientCore::CapturePlatformEvidenceStoppedMessage message);

    bool hasDurableProgressHandler() const;
    bool hasControlHandler() const;
    bool hasPlatformEvidenceStoppedHandler() const;
    // How many times either durable-progress setter ran (an empty handler
    // counts).
    int64_t durableProgressHandlerInstallations() const;
    std::vector<Resync> resyncs() const;

    // ---- What the offered interfaces call
    boost::asio::awaitable<CaptureClientCore::CaptureHandshakeResponse> answerHandshake(
        CaptureClientCore::CaptureHandshakeRequest request, std::string bearerToken, int64_t timeoutMilliseconds);
    boost::asio::awaitable<CaptureClientCore::CaptureIngestAck> answerSend(CaptureClientCore::CaptureIngestFrame frame,
                                                                           std::string sessionToken);
    boost::asio::awaitable<CaptureClientCore::CaptureGatewayMessage> answerMessage(
        CaptureClientCore::CaptureIngestFrame frame, std::string sessionToken);
    boost::asio::awaitable<CaptureClientCore::CaptureGatewayMessage> answerBatch(
        CaptureClientCore::CaptureIngestFrameBatch batch, std::string sessionToken);
    boost::asio::awaitable<CaptureClientCore::CaptureGapAcknowledgement> answerGap(
        CaptureClientCore::CaptureGapRequest request, std::string sessionToken);
    boost::asio::awaitable<void> answerFreshness(CaptureClientCore::CaptureSourceFreshnessUpdate update,
                                                 std::string sessionToken);
    boost::asio::awaitable<void> answerFinalization(std::string sessionId, std::string bearerToken, int64_t endedAtMs);
    boost::asio::awaitable<CaptureClientCore::CaptureFinalizationJobStatus> answerJobCreation(
        std::string sessionId, std::string bearerToken, std::string requestKey,
        std::optional<int64_t> writerGeneration, int64_t timeoutMilliseconds);
    boost::asio::awaitable<CaptureClientCore::CaptureFinalizationJobStatus> answerJobStatus(
        std::string jobId, std::string bearerToken, int64_t timeoutMilliseconds);
    boost::asio::awaitable<CaptureClientCore::CaptureSessionControlSnapshot> answerPoll(std::string sessionId,
                                                                                        std::string bearerToken);
    boost::asio::awaitable<void> answerClose();

    void installDurableProgressHandler(DurableProgressHandler handler);
    void installConnectionScopedDurableProgressHandler(ConnectionScopedDurableProgressHandler handler);
    void recordResync(Resync resync);
    void installControlHandler(ControlHandler handler);
    void installPlatformEvidenceStoppedHandler(PlatformEvidenceStoppedHandler handler);

private:
    mutable std::mutex mutex_;
    ConnectionScopedDurableProgressHandler durableProgressHandler_;
    ControlHandler controlHandler_;
    PlatformEvidenceStoppedHandler platformEvidenceStoppedHandler_;
    int64_t durableInstallations_ = 0;
    std::vector<Resync> resyncs_;
};

// One interface of the fake, answering through the core. Defined for the
// base interface and the ten optional ones.
template <class Interface>
class FakeGatewayOffer;

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayTransport> : public CaptureClientCore::CaptureGatewayTransport {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    boost::asio::awaitable<CaptureClientCore::CaptureHandshakeResponse> handshake(
        CaptureClientCore::CaptureHandshakeRequest request, std::string bearerToken) override {
        return core_.answerHandshake(std::move(request), std::move(bearerToken), 0);
    }
    boost::asio::awaitable<CaptureClientCore::CaptureIngestAck> send(CaptureClientCore::CaptureIngestFrame frame,
                                                                     std::string sessionToken) override {
        return core_.answerSend(std::move(frame), std::move(sessionToken));
    }
    boost::asio::awaitable<CaptureClientCore::CaptureGatewayMessage> sendMessage(
        CaptureClientCore::CaptureIngestFrame frame, std::string sessionToken) override {
        return core_.answerMessage(std::move(frame), std::move(sessionToken));
    }
    boost::asio::awaitable<void> finalizeSession(std::string sessionId, std::string bearerToken,
                                                 int64_t endedAtMs) override {
        return core_.answerFinalization(std::move(sessionId), std::move(bearerToken), endedAtMs);
    }
    boost::asio::awaitable<void> close() override { return core_.answerClose(); }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayBoundedHandshakeTransport>
    : public CaptureClientCore::CaptureGatewayBoundedHandshakeTransport {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    boost::asio::awaitable<CaptureClientCore::CaptureHandshakeResponse> handshake(
        CaptureClientCore::CaptureHandshakeRequest request, std::string bearerToken,
        int64_t timeoutMilliseconds) override {
        return core_.answerHandshake(std::move(request), std::move(bearerToken), timeoutMilliseconds);
    }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayGapTransport> : public CaptureClientCore::CaptureGatewayGapTransport {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    boost::asio::awaitable<CaptureClientCore::CaptureGapAcknowledgement> sendGap(
        CaptureClientCore::CaptureGapRequest request, std::string sessionToken) override {
        return core_.answerGap(std::move(request), std::move(sessionToken));
    }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayFrameBatchTransport>
    : public CaptureClientCore::CaptureGatewayFrameBatchTransport {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    boost::asio::awaitable<CaptureClientCore::CaptureGatewayMessage> sendBatchMessage(
        CaptureClientCore::CaptureIngestFrameBatch batch, std::string sessionToken) override {
        return core_.answerBatch(std::move(batch), std::move(sessionToken));
    }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayDurableProgressTransport>
    : public CaptureClientCore::CaptureGatewayDurableProgressTransport {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    void setDurableProgressHandler(DurableProgressHandler handler) override {
        core_.installDurableProgressHandler(std::move(handler));
    }
    void setConnectionScopedDurableProgressHandler(ConnectionScopedDurableProgressHandler handler) override {
        core_.installConnectionScopedDurableProgressHandler(std::move(handler));
    }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayBatchTurnResync>
    : public CaptureClientCore::CaptureGatewayBatchTurnResync {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    void resyncBatchSendTurn(std::string sessionId, int64_t writerGeneration, std::string sourceId,
                             int64_t nextSequence, std::string sessionToken) override {
        core_.recordResync({std::move(sessionId), writerGeneration, std::move(sourceId), nextSequence,
                            std::move(sessionToken)});
    }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayControlTransport>
    : public CaptureClientCore::CaptureGatewayControlTransport {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    void setControlHandler(ControlHandler handler) override { core_.installControlHandler(std::move(handler)); }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayPlatformEvidenceTransport>
    : public CaptureClientCore::CaptureGatewayPlatformEvidenceTransport {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    void setPlatformEvidenceStoppedHandler(PlatformEvidenceStoppedHandler handler) override {
        core_.installPlatformEvidenceStoppedHandler(std::move(handler));
    }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayFreshnessTransport>
    : public CaptureClientCore::CaptureGatewayFreshnessTransport {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    boost::asio::awaitable<void> sendFreshness(CaptureClientCore::CaptureSourceFreshnessUpdate update,
                                               std::string sessionToken) override {
        return core_.answerFreshness(std::move(update), std::move(sessionToken));
    }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayControlPolling> : public CaptureClientCore::CaptureGatewayControlPolling {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    boost::asio::awaitable<CaptureClientCore::CaptureSessionControlSnapshot> pollSessionControl(
        std::string sessionId, std::string bearerToken) override {
        return core_.answerPoll(std::move(sessionId), std::move(bearerToken));
    }

private:
    FakeCaptureGatewayTransportCore& core_;
};

template <>
class FakeGatewayOffer<CaptureClientCore::CaptureGatewayFinalizationJobTransport>
    : public CaptureClientCore::CaptureGatewayFinalizationJobTransport {
public:
    explicit FakeGatewayOffer(FakeCaptureGatewayTransportCore& core) : core_(core) {}
    boost::asio::awaitable<CaptureClientCore::CaptureFinalizationJobStatus> createFinalizationJob(
        std::string sessionId, std::string bearerToken, std::string requestKey,
        std::optional<int64_t> writerGeneration, int64_t timeoutMilliseconds) override {
        return core_.answerJobCreation(std::move(sessionId), std::move(bearerToken), std::move(requestKey),
                                       writerGeneration, timeoutMilliseconds);
    }
    boost::asio::awaitable<CaptureClientCore::CaptureFinalizationJobStatus> finalizationJobStatus(
        std::string jobId, std::string bearerToken, int64_t timeoutMilliseconds) override {
        return core_.answerJobStatus(std::move(jobId), std::move(bearerToken), timeoutMilliseconds);
    }

private:
    FakeCaptureGatewayTransportCore& core_;
};

// A list of interfaces.
template <class... Interfaces>
struct FakeGatewayInterfaceList {};

// The ten optional interfaces, in the order the model declares them.
using FakeGatewayOptionalInterfaces = FakeGatewayInterfaceList<
    CaptureClientCore::CaptureGatewayBoundedHandshakeTransport, CaptureClientCore::CaptureGatewayGapTransport,
    CaptureClientCore::CaptureGatewayFrameBatchTransport, CaptureClientCore::CaptureGatewayDurableProgressTransport,
    CaptureClientCore::CaptureGatewayBatchTurnResync, CaptureClientCore::CaptureGatewayControlTransport,
    CaptureClientCore::CaptureGatewayPlatformEvidenceTransport, CaptureClientCore::CaptureGatewayFreshnessTransport,
    CaptureClientCore::CaptureGatewayControlPolling, CaptureClientCore::CaptureGatewayFinalizationJobTransport>;

// The fake offering the base interface and exactly `Offered` (each at most
// once, from the ten optional interfaces).
template <class... Offered>
class FakeCaptureGatewayTransportOffering final : public FakeCaptureGatewayTransportCore,
                                                  public FakeGatewayOffer<CaptureClientCore::CaptureGatewayTransport>,
                                                  public FakeGatewayOffer<Offered>... {
public:
    FakeCaptureGatewayTransportOffering()
        : FakeGatewayOffer<CaptureClientCore::CaptureGatewayTransport>(static_cast<FakeCaptureGatewayTransportCore&>(*this)),
          FakeGatewayOffer<Offered>(static_cast<FakeCaptureGatewayTransportCore&>(*this))... {}

    template <class Interface>
    static constexpr bool offers =
        std::is_same_v<Interface, CaptureClientCore::CaptureGatewayTransport> || (std::is_same_v<Interface, Offered> || ...);

    // This object as one of the interfaces it offers.
    template <class Interface>
    Interface& as() {
        static_assert(offers<Interface>, "the fake does not offer this interface");
        return *this;
    }
};

namespace detail {

template <class Kept, class Rest, class... Excluded>
struct FakeGatewayWithout;

template <class... Kept, class... Excluded>
struct FakeGatewayWithout<FakeGatewayInterfaceList<Kept...>, FakeGatewayInterfaceList<>, Excluded...> {
    using type = FakeCaptureGatewayTransportOffering<Kept...>;
};

template <class... Kept, class Next, class... Rest, class... Excluded>
struct FakeGatewayWithout<FakeGatewayInterfaceList<Kept...>, FakeGatewayInterfaceList<Next, Rest...>, Excluded...> {
    using type = typename FakeGatewayWithout<
        std::conditional_t<(std::is_same_v<Next, Excluded> || ...), FakeGatewayInterfaceList<Kept...>,
                           FakeGatewayInterfaceList<Kept..., Next>>,
        FakeGatewayInterfaceList<Rest...>, Excluded...>::type;
};

}  // namespace detail

// The fake offering every optional interface except `Excluded`.
template <class... Excluded>
using FakeCaptureGatewayTransportWithout =
    typename detail::FakeGatewayWithout<FakeGatewayInterfaceList<>, FakeGatewayOptionalInterfaces, Excluded...>::type;

// The fake offering all ten optional interfaces, as the real transport does.
using FakeCaptureGatewayTransport = FakeCaptureGatewayTransportWithout<>;

}  // namespace CaptureTestSupport
