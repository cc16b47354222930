/*
 * Guards the stop of one backend with flags under a mutex, so that competing disposers run it
 * once, and hands the stop to a bounded teardown that does the waiting. Both dispose methods first
 * claim the disposed flag, and only the winner begins a teardown. A free function applies the same
 * time budget to a microphone and a reference stop together.
 */
#include "CaptureClientCore/sources/InFlightBackend.h"

namespace CaptureClientCore {

InFlightBackend::InFlightBackend(std::shared_ptr<BoundedBackendTeardown> teardown, std::function<void()> stop,
                                 int64_t owner)
    : teardown_(std::move(teardown)), stop_(std::move(stop)), owner_(owner) {}

bool InFlightBackend::markStarted() {
    std::lock_guard guard(lock_);
    // Both flags are tested and set under one lock, so a start that comes after abandonment is
    // refused. Abandoning after the claim leaves the record both started and abandoned.
    if (abandoned_ || started_) return false;
    started_ = true;
    return true;
}

void InFlightBackend::markAbandoned() {
    std::lock_guard guard(lock_);
    abandoned_ = true;
}

bool InFlightBackend::isAbandoned() const {
    std::lock_guard guard(lock_);
    return abandoned_;
}

bool InFlightBackend::isStarted() const {
    std::lock_guard guard(lock_);
    return started_;
}

bool InFlightBackend::isDisposed() const {
    std::lock_guard guard(lock_);
    return disposed_;
}

bool InFlightBackend::claimDisposal() {
    std::lock_guard guard(lock_);
    // Test and set share one critical section: of two threads racing here, one gets true and the
    // other false.
    if (disposed_) return false;
    disposed_ = true;
    return true;
}

bool InFlightBackend::disposeWaitingForTeardown() {
    if (!claimDisposal()) return false;
    // The claim has already released lock_, so the flags stay readable from other threads during
    // the wait.
    auto generation = teardown_->begin(stop_, owner_);
    teardown_->waitForGeneration(generation, teardown_->deadlineAfter(kBackendStopBudgetMilliseconds));
    return true;
}

bool InFlightBackend::disposeDetached() {
    if (!claimDisposal()) return false;
    teardown_->beginDetached(stop_, owner_);
    return true;
}

void stopBackendsWithinSharedBudget(BoundedBackendTeardown& microphoneTeardown, std::function<void()> microphoneStop,
                                    BoundedBackendTeardown& referenceTeardown, std::function<void()> referenceStop,
                                    std::optional<int64_t> owner) {
    std::shared_ptr<BoundedBackendTeardown::Generation> microphone;
    std::shared_ptr<BoundedBackendTeardown::Generation> reference;
    // Both stops begin before either wait, so their running times overlap. An empty function
    // begins nothing and leaves its generation null.
    if (microphoneStop) microphone = microphoneTeardown.begin(std::move(microphoneStop), owner);
    if (referenceStop) reference = referenceTeardown.begin(std::move(referenceStop), owner);
    if (!microphone && !reference) return;
    // One deadline for both, read from the teardown that runs first.
    const uint64_t deadline = (reference ? referenceTeardown : microphoneTeardown).deadlineAfter(kBackendStopBudgetMilliseconds);
    // The deadline is absolute: if the reference stop takes 1500 ms, about 500 ms remain for the
    // microphone.
    if (reference) referenceTeardown.waitForGeneration(reference, deadline);
    if (microphone) microphoneTeardown.waitForGeneration(microphone, deadline);
}

}  // namespace CaptureClientCore
