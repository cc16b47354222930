#pragma once

// Runs one piece of work on a serial queue and wakes the awaiting coroutine
// with its result (or its error) on the coroutine's own executor, so a
// source's asynchronous members never block their caller's executor while
// they wait for their queue.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "CaptureClientCore/sources/BoundedCallRuntime.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore::MicrophoneAudioSourceSupport {

// The waiter's wake-up is an owner closure of `calls`: it is never called
// once the runtime has ended, and the runtime's end releases it while its
// executors still exist, so a waiter whose work is still on (or queued to)
// the queue then is handed back to the runtime, which ends it as abandoned,
// and nothing of it outlives the runtime.
template <class F>
auto onQueue(const std::shared_ptr<BoundedCallRuntime>& calls, std::shared_ptr<CaptureFoundation::SerialQueue> queue,
             F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Payload = CaptureFoundation::detail::ContinuationPayload<R>;
    using Outcome = std::pair<std::exception_ptr, std::optional<Payload>>;
    auto shared = std::make_shared<F>(std::move(work));
    std::function<void(CaptureFoundation::CaptureContinuation<R>)> install =
        [calls, queue, shared](CaptureFoundation::CaptureContinuation<R> continuation) {
            std::function<void(Outcome)> wake = [continuation](Outcome outcome) {
                if (outcome.first) {
                    continuation.resumeThrowing(std::move(outcome.first));
                } else if constexpr (std::is_void_v<R>) {
                    continuation.resume();
                } else {
                    continuation.resume(std::move(*outcome.second));
                }
            };
            auto resume = calls->adopt(std::move(wake));
            queue->async([resume, shared] {
                // The error is handed over only after its handler here has
                // ended, so the waiter holds the last reference to it.
                Outcome outcome;
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*shared)();
                        outcome.second.emplace();
                    } else {
                        outcome.second.emplace((*shared)());
                    }
                } catch (...) {
                    outcome.first = std::current_exception();
                }
                resume->call(std::move(outcome));
            });
        };
    if constexpr (std::is_void_v<R>) {
        co_await CaptureFoundation::withContinuation<R>(std::move(install));
    } else {
        co_return co_await CaptureFoundation::withContinuation<R>(std::move(install));
    }
}

}  // namespace CaptureClientCore::MicrophoneAudioSourceSupport
