#pragma once

// The tap runs of SelectedApplicationAudioSource, shared by its .cpp files.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "CaptureClientCore/sources/BoundedBackendTeardown.h"
#include "CaptureClientCore/sources/SelectedApplicationAudioSource.h"
#include "capture_capability/AudioFormat.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

// What runs one tap: a controller, and the backend made for it when the
// instance has its own. `activeRun` is the instance generation whose start
// holds the controller now: a stop of any other run leaves it alone.
struct SelectedApplicationAudioSource::TapRunner {
    std::shared_ptr<CaptureCapability::SelectedProcessTapController> controller;
    std::shared_ptr<CaptureCapability::ProcessTapBackend> backend;
    std::mutex mutex;
    int64_t activeRun = 0;
};

struct SelectedApplicationAudioSource::TapInstance {
    std::shared_ptr<TapRunner> runner;
    bool ownsBackend = false;
    int64_t generation = 0;
    int64_t owner = 0;
    std::mutex lock;
    bool inFlight = false;
    bool disposed = false;
    bool answered = false;  // the platform start returned (in time or late)
    std::optional<CaptureCapability::AudioFormat> format;

    bool isInFlight() {
        std::lock_guard guard(lock);
        return inFlight;
    }
    std::optional<CaptureCapability::AudioFormat> captureFormat() {
        std::lock_guard guard(lock);
        return format;
    }
    std::function<void()> makeStopWork() const {
        return [runner = runner, generation = generation] {
            std::lock_guard guard(runner->mutex);
            if (runner->activeRun != generation) return;  // a newer run holds the controller, or stopped already
            if (runner->backend) {
                runner->backend->stop();
            } else {
                runner->controller->stop();
            }
            runner->activeRun = 0;
        };
    }
    void dispose(BoundedBackendTeardown& teardown) {
        {
            std::lock_guard guard(lock);
            if (disposed) return;
            disposed = true;
        }
        teardown.beginDetached(makeStopWork(), owner);
    }
};


template <class T>
boost::asio::awaitable<T> SelectedApplicationAudioSource::onRefreshQueue(std::function<T()> work) {
    auto queue = refreshQueue_;
    auto install = [queue, work = std::move(work)](CaptureFoundation::CaptureContinuation<T> done) {
        postToRefreshQueue(queue, [work, done] {
            std::exception_ptr error;
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    done.resume();
                } else {
                    done.resume(work());
                }
                return;
            } catch (...) {
                error = std::current_exception();
            }
            // Resumed once the handler is left: the waiter owns the error then.
            done.resumeThrowing(error);
        });
    };
    co_return co_await CaptureFoundation::withContinuation<T>(std::move(install));
}

}  // namespace CaptureClientCore
