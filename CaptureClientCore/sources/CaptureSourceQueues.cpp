#include "CaptureClientCore/sources/CaptureSourceQueues.h"

#include <algorithm>
#include <utility>

#include "foundation/async/CaptureRuntime.h"

namespace CaptureClientCore {

CaptureSourceQueues::CaptureSourceQueues(CaptureFoundation::CaptureRuntime& runtime,
                                         std::vector<std::shared_ptr<CaptureFoundation::SerialQueue>> queues)
    : lifetime_(runtime.lifetime()), state_(std::make_shared<State>()) {
    for (const auto& queue : queues) state_->queues.push_back(queue);
    endHook_ = lifetime_->addEndHook([state = state_] { state->runtimeEnding(); });
}

CaptureSourceQueues::~CaptureSourceQueues() {
    // A release still joining keeps the hook, so that the runtime's end
    // waits for it; otherwise nothing is left to wait for.
    bool joining = false;
    {
        std::lock_guard guard(state_->lock);
        std::erase_if(state_->releases, [](const auto& release) { return release->isDone(); });
        joining = !state_->releases.empty();
    }
    if (endHook_ && !joining) lifetime_->removeEndHook(*endHook_);
}

bool CaptureSourceQueues::isCurrent() const {
    std::lock_guard guard(state_->lock);
    for (const auto& weak : state_->queues) {
        if (auto queue = weak.lock(); queue && queue->isCurrent()) return true;
    }
    return false;
}

void CaptureSourceQueues::release(std::vector<std::shared_ptr<CaptureFoundation::SerialQueue>> queues) {
    for (auto& queue : queues) {
        if (!queue) continue;
        auto release = CaptureFoundation::releaseSerialQueue(std::exchange(queue, nullptr));
        if (release->isDone()) continue;
        std::lock_guard guard(state_->lock);
        state_->releases.push_back(std::move(release));
    }
}

void CaptureSourceQueues::State::runtimeEnding() {
    // Whatever is queued now runs to its end (the bounded waits of the
    // runtime's calls have ended already); work it queues in turn finds the
    // runtime ended. Then the joins handed to helpers are waited for.
    std::vector<std::weak_ptr<CaptureFoundation::SerialQueue>> weakQueues;
    {
        std::lock_guard guard(lock);
        weakQueues = queues;
    }
    for (const auto& weak : weakQueues) {
        auto queue = weak.lock();
        if (!queue || queue->isCurrent()) continue;
        queue->sync([] {});
    }
    std::vector<std::shared_ptr<const CaptureFoundation::SerialQueueRelease>> joining;
    {
        std::lock_guard guard(lock);
        joining.swap(releases);
    }
    for (const auto& release : joining) release->wait();
}

}  // namespace CaptureClientCore
