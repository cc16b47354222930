#pragma once

// A gateway transport for tests of its users (the session controller):
// every interface of the gateway transport, each call recorded with its
// arguments and answered from a per-call script.
//
//     auto fake = std::make_shared<FakeCaptureGatewayTransport>();
//     fake->handshakes.enqueueError(CaptureClientError::gatewayRetryable(code));
//     fake->handshakes.enqueueValue(response);
//     auto held = fake->batches.enqueueSuspended();   // the next batch waits...
//     ...
//     held.resolve(reply);                              // ...until the test answers it
//     co_await fake->deliverDurableProgress(ack, "token");
//
// An answer can be a value, an error, a function of the call's arguments, or
// a suspension the test resolves (or fails) later. A call with nothing
// scripted gets the default answer of its kind (listed at each script). Safe
// from any thread; suspended callers resume on their own executors.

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
#include "foundation/async/CaptureContinuation.h"

namespace CaptureTestSupport {

namespace detail {

template <class R>
using FakeValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

}  // namespace detail

// A suspended answer the test decides later. Copies share the one answer.
template <class R>
class FakeSuspendedAnswer {
public:
    using Value = detail::FakeValue<R>;

    FakeSuspendedAnswer() : state_(std::make_shared<State>()) {}

    // Resumes the call (now, or when it arrives) with a value.
    void resolve(Value value = Value{}) { settle(std::move(value), nullptr); }
    void fail(std::exception_ptr error) { settle(std::nullopt, std::move(error)); }
    template <class E>
    void fail(E error) {
        fail(std::make_exception_ptr(std::move(error)));
    }
    // True once a call is waiting on this answer.
    bool isWaiting() const {
        std::lock_guard guard(state_->mutex);
        return state_->waiter.has_value();
    }
    bool wasCalled() const {
        std::lock_guard guard(state_->mutex);
        return state_->called;
    }

    boost::asio::awaitable<Value> wait() const {
        auto state = state_;
        auto install = [state](CaptureFoundation::CaptureContinuation<Value> waiter) {
            std::optional<Value> value;
            std::exception_ptr error;
            {
                std::lock_guard guard(state->mutex);
                state->called = true;
                if (!state->settled) {
                    state->waiter.emplace(std::move(waiter));
                    return;
                }
                value = state->value;
                error = state->error;
            }
            if (error) {
                waiter.resumeThrowing(error);
            } else {
                waiter.resume(std::move(*value));
            }
        };
        co_return co_await CaptureFoundation::withContinuation<Value>(std::move(install));
    }

private:
    struct State {
        mutable std::mutex mutex;
        bool settled = false;
        bool called = false;
        std::optional<Value> value;
        std::exception_ptr error;
        std::optional<CaptureFoundation::CaptureContinuation<Value>> waiter;
    };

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
};

class FakeCaptureGatewayTransport final : public CaptureClientCore::CaptureGatewayTransport,
                                          public CaptureClientCore::CaptureGatewayBoundedHandshakeTransport,
                                          public CaptureClientCore::CaptureGatewayGapTransport,
                                          public CaptureClientCore::CaptureGatewayFrameBatchTransport,
                                          public CaptureClientCore::CaptureGatewayDurableProgressTransport,
                                          public CaptureClientCore::CaptureGatewayBatchTurnResync,
                                          public CaptureClientCore::CaptureGatewayControlTransport,
                                          public CaptureClientCore::CaptureGatewayPlatformEvidenceTransport,
                                          public CaptureClientCore::CaptureGatewayFreshnessTransport,
                                          public CaptureClientCore::CaptureGatewayControlPolling,
                                          public CaptureClientCore::CaptureGatewayFinalizationJobTransport {
public:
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

    FakeCaptureGatewayTransport();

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

    // ---- Interfaces
    boost::asio::awaitable<CaptureClientCore::CaptureHandshakeResponse> handshake(
        CaptureClientCore::CaptureHandshakeRequest request, std::string bearerToken) override;
    boost::asio::awaitable<CaptureClientCore::CaptureHandshakeResponse> handshake(
        CaptureClientCore::CaptureHandshakeRequest request, std::string bearerToken,
        int64_t timeoutMilliseconds) override;
    boost::asio::awaitable<CaptureClientCore::CaptureIngestAck> send(CaptureClientCore::CaptureIngestFrame frame,
                                                                     std::string sessionToken) override;
    boost::asio::awaitable<CaptureClientCore::CaptureGatewayMessage> sendMessage(
        CaptureClientCore::CaptureIngestFrame frame, std::string sessionToken) override;
    boost::asio::awaitable<CaptureClientCore::CaptureGatewayMessage> sendBatchMessage(
        CaptureClientCore::CaptureIngestFrameBatch batch, std::string sessionToken) override;
    boost::asio::awaitable<CaptureClientCore::CaptureGapAcknowledgement> sendGap(
        CaptureClientCore::CaptureGapRequest request, std::string sessionToken) override;
    boost::asio::awaitable<void> sendFreshness(CaptureClientCore::CaptureSourceFreshnessUpdate update,
                                               std::string sessionToken) override;
    boost::asio::awaitable<void> finalizeSession(std::string sessionId, std::string bearerToken,
                                                 int64_t endedAtMs) override;
    boost::asio::awaitable<CaptureClientCore::CaptureFinalizationJobStatus> createFinalizationJob(
        std::string sessionId, std::string bearerToken, std::string requestKey,
        std::optional<int64_t> writerGeneration, int64_t timeoutMilliseconds) override;
    boost::asio::awaitable<CaptureClientCore::CaptureFinalizationJobStatus> finalizationJobStatus(
        std::string jobId, std::string bearerToken, int64_t timeoutMilliseconds) override;
    boost::asio::awaitable<CaptureClientCore::CaptureSessionControlSnapshot> pollSessionControl(
        std::string sessionId, std::string bearerToken) override;
    boost::asio::awaitable<void> close() override;

    void setDurableProgressHandler(DurableProgressHandler handler) override;
    void setConnectionScopedDurableProgressHandler(ConnectionScopedDurableProgressHandler handler) override;
    void resyncBatchSendTurn(std::string sessionId, int64_t writerGeneration, std::string sourceId,
                             int64_t nextSequence, std::string sessionToken) override;
    void setControlHandler(ControlHandler handler) override;
    void setPlatformEvidenceStoppedHandler(PlatformEvidenceStoppedHandler handler) override;

    // ---- Driving the installed handlers (false: none installed)
    boost::asio::awaitable<bool> deliverDurableProgress(CaptureClientCore::CaptureIngestAck ack,
                                                        std::optional<std::string> sessionToken);
    boost::asio::awaitable<bool> deliverControl(CaptureClientCore::CaptureStopControlMessage control);
    boost::asio::awaitable<bool> deliverPlatformEvidenceStopped(
        CaptureClientCore::CapturePlatformEvidenceStoppedMessage message);

    bool hasDurableProgressHandler() const;
    bool hasControlHandler() const;
    bool hasPlatformEvidenceStoppedHandler() const;
    // How many times each setter ran (an empty handler counts).
    int64_t durableProgressHandlerInstallations() const;
    std::vector<Resync> resyncs() const;

private:
    mutable std::mutex mutex_;
    ConnectionScopedDurableProgressHandler durableProgressHandler_;
    ControlHandler controlHandler_;
    PlatformEvidenceStoppedHandler platformEvidenceStoppedHandler_;
    int64_t durableInstallations_ = 0;
    std::vector<Resync> resyncs_;
};

}  // namespace CaptureTestSupport
