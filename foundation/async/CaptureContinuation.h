#pragma once

// One-shot continuations: the way a coroutine hands "wake me with a value"
// to some other party (a timer, a worker thread, another actor) and waits.
//
//     auto install = [this](CaptureContinuation<int64_t> continuation) {
//         pending_.push_back(std::move(continuation));  // someone resumes it later
//     };
//     int64_t answer = co_await withContinuation<int64_t>(std::move(install));
//
// (`install` is named in a statement of its own, never written inside the
// awaiting statement: see the compiler note in CaptureTask.h.)
//
// Rules every continuation follows:
// - It is resumed exactly once. The first `resume` / `resumeThrowing` wins
//   and returns true; every later one is ignored and returns false. Copies of
//   a continuation share that one-shot state, so resumers on many threads
//   may race freely.
// - Resuming never runs the waiter inline: the waiter is posted to its own
//   executor (the one it was suspended on, which keeps its task context),
//   and that happens after the continuation's lock is released. A resumer may
//   therefore hold its own locks while it resumes.
// - When the last copy of an unresumed continuation goes away, the waiter is
//   resumed with `AbandonedContinuationError` (posted like any resumption)
//   instead of hanging forever or having its frames destroyed on a foreign
//   thread.
// - `install` runs after the waiter has suspended; it may resume at once.
// - A resumer on another thread may race the runtime's destruction once its
//   waiter has run: the runtime waits until that resumer has left its post
//   (and let go of its executor) before it destroys its executors.
//
// A continuation must not outlive the runtime whose executor the waiter runs
// on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/CaptureError.h"

namespace CaptureFoundation {

// The waiter of a continuation whose every copy was dropped unresumed.
class AbandonedContinuationError final : public CaptureError {
public:
    AbandonedContinuationError() : CaptureError("continuation abandoned without being resumed") {}
    std::string qualifiedTypeName() const override { return "CaptureFoundation.AbandonedContinuationError"; }
    int64_t code() const override { return 0; }
};

namespace detail {

// How a thread posts to a runtime's executors while the runtime may be
// going: the runtime closes the gate before it destroys its executors, and
// closing waits for every post in progress. After that nothing is posted.
// No lock is held while posting, so a post may nest another.
class CapturePostGate {
public:
    template <class Post>
    bool run(Post&& post) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            ++inside_;
        }
        struct Leave {
            CapturePostGate& gate;
            ~Leave() { gate.leave(); }
        } leave{*this};
        std::forward<Post>(post)();
        return true;
    }
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        left_.wait(lock, [&] { return inside_ == 0; });
    }

private:
    void leave() {
        std::lock_guard lock(mutex_);
        if (--inside_ == 0) left_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable left_;
    bool closed_ = false;
    int64_t inside_ = 0;
};

// The gate of the runtime whose executors run on `executor`'s context;
// null when no runtime owns that context. Call it on a thread of that
// runtime (or while the runtime surely lives).
std::shared_ptr<CapturePostGate> postGateOf(const boost::asio::any_io_executor& executor);

// What a continuation carries: a value for T, nothing for void.
template <class T>
using ContinuationPayload = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class ContinuationState {
public:
    using Payload = ContinuationPayload<T>;
    using Deliver = std::function<void(std::exception_ptr, std::optional<Payload>)>;

    ContinuationState(boost::asio::any_io_executor executor, Deliver deliver)
        : executor_(std::move(executor)), gate_(postGateOf(executor_)), deliver_(std::move(deliver)) {}

    ContinuationState(const ContinuationState&) = delete;
    ContinuationState& operator=(const ContinuationState&) = delete;

    ~ContinuationState() {
        // Nobody can resume any more: wake the waiter with an error rather
        // than leave it suspended forever.
        if (deliver_) {
            post(std::exchange(deliver_, nullptr), std::make_exception_ptr(AbandonedContinuationError()), std::nullopt);
        }
    }

    bool resume(std::exception_ptr error, std::optional<Payload> value) {
        Deliver deliver;
        {
            std::lock_guard lock(mutex_);
            if (!deliver_) return false;
            deliver = std::move(deliver_);
            deliver_ = nullptr;
        }
        post(std::move(deliver), std::move(error), std::move(value));
        return true;
    }

    bool isResumed() const {
        std::lock_guard lock(mutex_);
        return !deliver_;
    }

private:
    // Only the one who took `deliver` gets here, once.
    void post(Deliver deliver, std::exception_ptr error, std::optional<Payload> value) {
        auto send = [&] {
            // The executor goes inside the gate too: the last reference to
            // a strand touches its runtime.
            boost::asio::any_io_executor executor = std::move(executor_);
            boost::asio::post(executor, [deliver = std::move(deliver), error, value = std::move(value)]() mutable {
                deliver(error, std::move(value));
            });
        };
        // A closed gate: the runtime is being destroyed (the continuation
        // outlived it, which callers must not let happen); nothing is posted.
        if (!gate_) {
            send();
        } else {
            gate_->run(send);
        }
    }

    mutable std::mutex mutex_;
    boost::asio::any_io_executor executor_;
    const std::shared_ptr<CapturePostGate> gate_;
    Deliver deliver_;
};

}  // namespace detail

template <class T>
class CaptureContinuation {
public:
    using Payload = detail::ContinuationPayload<T>;

    explicit CaptureContinuation(std::shared_ptr<detail::ContinuationState<T>> state) : state_(std::move(state)) {}

    // Resumes the waiter with a value. False when it was already resumed.
    template <class U = T>
        requires(!std::is_void_v<U>)
    bool resume(U value) const {
        return state_->resume(nullptr, std::optional<Payload>(std::move(value)));
    }

    // Resumes a waiter of a void continuation.
    template <class U = T>
        requires std::is_void_v<U>
    bool resume() const {
        return state_->resume(nullptr, std::optional<Payload>(std::monostate{}));
    }

    // Resumes the waiter by making its co_await throw `error`.
    bool resumeThrowing(std::exception_ptr error) const { return state_->resume(std::move(error), std::nullopt); }

    bool isResumed() const { return state_->isResumed(); }

private:
    std::shared_ptr<detail::ContinuationState<T>> state_;
};

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<ContinuationPayload<T>>> awaitContinuation(
    std::function<void(CaptureContinuation<T>)> install) {
    using Payload = ContinuationPayload<T>;
    auto initiation = [install = std::move(install)](auto handler) mutable {
        using Handler = decltype(handler);
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        // The awaitable's handler is move-only; share it so the delivery
        // function can be a plain std::function.
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto state = std::make_shared<ContinuationState<T>>(
            std::move(executor), [shared](std::exception_ptr error, std::optional<Payload> value) {
                (*shared)(error, std::move(value));
            });
        install(CaptureContinuation<T>(std::move(state)));
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, std::optional<Payload>)>(
        std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace detail

// Suspends until the continuation handed to `install` is resumed; returns its
// value or throws its error.
template <class T>
boost::asio::awaitable<T> withContinuation(std::function<void(CaptureContinuation<T>)> install) {
    auto value = co_await detail::awaitContinuation<T>(std::move(install));
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
}

}  // namespace CaptureFoundation
