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

#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore::MicrophoneAudioSourceSupport {

// The wake-up goes through the runtime's lifetime, so it never touches a
// runtime that is being destroyed.
template <class F>
auto onQueue(std::shared_ptr<CaptureFoundation::CaptureRuntimeLifetime> lifetime,
             std::shared_ptr<CaptureFoundation::SerialQueue> queue, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto shared = std::make_shared<F>(std::move(work));
    std::function<void(CaptureFoundation::CaptureContinuation<R>)> install =
        [lifetime, queue, shared](CaptureFoundation::CaptureContinuation<R> continuation) {
            queue->async([lifetime, shared, continuation] {
                // The error is handed over only after its handler here has
                // ended, so the waiter holds the last reference to it.
                std::exception_ptr error;
                std::optional<CaptureFoundation::detail::ContinuationPayload<R>> value;
                try {
                    if constexpr (std::is_void_v<R>) {
                        (*shared)();
                        value.emplace();
                    } else {
                        value.emplace((*shared)());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                lifetime->deliver([&] {
                    if (error) {
                        continuation.resumeThrowing(std::move(error));
                    } else if constexpr (std::is_void_v<R>) {
                        continuation.resume();
                    } else {
                        continuation.resume(std::move(*value));
                    }
                });
            });
        };
    if constexpr (std::is_void_v<R>) {
        co_await CaptureFoundation::withContinuation<R>(std::move(install));
    } else {
        co_return co_await CaptureFoundation::withContinuation<R>(std::move(install));
    }
}

}  // namespace CaptureClientCore::MicrophoneAudioSourceSupport
