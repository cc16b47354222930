#pragma once

// One capture backend (a microphone unit or an echo-reference tap) between
// being taken from its owner and being installed or disposed of, and the
// bounded stop of a microphone and a reference backend together.
//
// The record's flags say whether nobody will install the backend any more
// (abandoned), whether its start attempt ran (started) and whether its
// stop has begun (disposed); `disposed` makes every backend's stop run
// exactly once, whoever gets there first: a waiting dispose, a detached one
// (a start that answered after its deadline) or a teardown batch.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "CaptureClientCore/sources/BoundedBackendTeardown.h"

namespace CaptureClientCore {

inline constexpr int64_t kBackendStopBudgetMilliseconds = 2000;

class InFlightBackend {
public:
    InFlightBackend(std::shared_ptr<BoundedBackendTeardown> teardown, std::function<void()> stop, int64_t owner);
    InFlightBackend(const InFlightBackend&) = delete;
    InFlightBackend& operator=(const InFlightBackend&) = delete;

    const std::shared_ptr<BoundedBackendTeardown>& teardown() const { return teardown_; }
    int64_t owner() const { return owner_; }

    // The start attempt claims the record once; false when it was abandoned
    // or already started (the attempt must not start the backend).
    bool markStarted();
    void markAbandoned();
    bool isAbandoned() const;
    bool isStarted() const;
    bool isDisposed() const;

    // Starts the stop once and waits for it up to 2000 ms; a late stop is
    // kept by the teardown as abandoned. Either way a "backend_teardown"
    // event is written. False when the stop had already begun elsewhere.
    bool disposeWaitingForTeardown();
    // Starts the stop once without waiting (a late start's answer).
    bool disposeDetached();
    // Claims the stop for a caller that runs it itself (a teardown batch).
    bool claimDisposal();

private:
    const std::shared_ptr<BoundedBackendTeardown> teardown_;
    const std::function<void()> stop_;
    const int64_t owner_;
    mutable std::mutex lock_;
    bool abandoned_ = false;
    bool disposed_ = false;
    bool started_ = false;
};

// Stops a microphone and a reference backend at once under one shared
// budget of 2000 ms: both stops start, then the caller waits for the
// reference stop and then for the microphone stop until the one deadline;
// a late one is abandoned. Each present stop writes its teardown event.
// `owner` tags the generations (none: the teardown's own owner provider).
void stopBackendsWithinSharedBudget(BoundedBackendTeardown& microphoneTeardown, std::function<void()> microphoneStop,
                                    BoundedBackendTeardown& referenceTeardown, std::function<void()> referenceStop,
                                    std::optional<int64_t> owner);

}  // namespace CaptureClientCore
