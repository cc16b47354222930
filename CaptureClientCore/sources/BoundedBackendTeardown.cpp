/*
 * Each stop closure runs on `queue_` inside a shared Generation, which signals its latch once the
 * closure returns. A blocking caller waits on that latch; the other two ways arm an alarm that
 * hops to `expiryQueue_`, and there the stop and the deadline race for the generation's claim.
 * Losers to the deadline go into `abandonedGenerations_`, which `lock_` guards together with the
 * owner provider, until `resolveAbandonedGenerations` takes them out by owner tag. Queued closures
 * hold the generation strongly and the teardown at most weakly, so a hung stop doesn't keep the
 * teardown alive.
 */
#include "CaptureClientCore/sources/BoundedBackendTeardown.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/sources/BoundedCallRuntime.h"
#include "foundation/async/SerialQueue.h"
#include "foundation/async/SerialQueueRelease.h"

namespace CaptureClientCore {

namespace {

constexpr std::array<std::pair<BoundedBackendTeardown::Backend, std::string_view>, 3> backendNames{{
    {BoundedBackendTeardown::Backend::microphone, "microphone"},
    {BoundedBackendTeardown::Backend::reference, "reference"},
    {BoundedBackendTeardown::Backend::meetingAudio, "meetingAudio"},
}};

constexpr std::string_view kStage = "backend_teardown";
constexpr std::string_view kQueuePrefix = "com.kelbrin.capture.teardown.";

}  // namespace

std::string_view toString(BoundedBackendTeardown::Backend backend) {
    for (const auto& [value, name] : backendNames) {
        if (value == backend) return name;
    }
    // Reached only by a value outside the table.
    return "";
}

// The unnamed pointer is never read; its type alone selects this overload.
std::optional<BoundedBackendTeardown::Backend> fromString(std::string_view text, BoundedBackendTeardown::Backend*) {
    for (const auto& [value, name] : backendNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// ---- Generation -------------------------------------------------------------

BoundedBackendTeardown::Generation::Generation(std::function<void()> stop, bool retryable, bool detached, int64_t owner,
                                               uint64_t startedAt)
    : stop_(std::move(stop)), startedAt_(startedAt), isRetryable_(retryable), isDetached_(detached), owner_(owner) {}

// The first call gets true and each later one false, so one outcome is reported even when the stop
// ends just as the deadline passes.
bool BoundedBackendTeardown::Generation::claim() {
    std::lock_guard guard(lock_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
}

// ---- Teardown -----------------------------------------------------------------

std::shared_ptr<BoundedBackendTeardown> BoundedBackendTeardown::create(
    Backend backend, int64_t deadlineMilliseconds, CaptureFoundation::CaptureRuntime& runtime,
    std::shared_ptr<const CaptureMonotonicClock> uptimeClock) {
    // The constructor is private, which rules out `make_shared`. The object must be held by a
    // shared_ptr, since the methods below take `weak_from_this`.
    return std::shared_ptr<BoundedBackendTeardown>(new BoundedBackendTeardown(
        backend, deadlineMilliseconds, BoundedCallRuntime::create(runtime, std::move(uptimeClock))));
}

BoundedBackendTeardown::BoundedBackendTeardown(Backend backend, int64_t deadlineMilliseconds,
                                               std::shared_ptr<BoundedCallRuntime> runtime)
    : backend_(backend),
      deadlineMilliseconds_(std::max<int64_t>(deadlineMilliseconds, 0)),
      runtime_(std::move(runtime)),
      queue_(std::make_shared<ConcurrentCallQueue>(std::string(kQueuePrefix) + std::string(toString(backend)), 0)),
      expiryQueue_(std::make_shared<CaptureFoundation::SerialQueue>(std::string(kQueuePrefix) +
                                                                    std::string(toString(backend)) + ".expiry")) {}

BoundedBackendTeardown::~BoundedBackendTeardown() {
    // An expiry block may hold the last reference; its queue is never torn
    // down on its own thread, and the helper that joins it holds an exit
    // lease. The reference always goes through the helper: whether it is
    // the last one can change until it is dropped (a pending alarm lets go
    // of its own on another thread), and the helper is safe for either.
    CaptureFoundation::releaseSerialQueue(std::move(expiryQueue_));
}

void BoundedBackendTeardown::setOwnerProvider(std::function<int64_t()> provider) {
    // Declared ahead of the guard so that the old provider is destroyed after the lock is
    // released; whatever its captures run on destruction may then take the lock.
    std::function<int64_t()> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(ownerProvider_, std::move(provider));
    }
}

// The caller holds `lock_`, which is not recursive, so a provider must not call back into a method
// here that locks it.
int64_t BoundedBackendTeardown::providedOwnerLocked() const { return ownerProvider_ ? ownerProvider_() : 0; }

// At an uptime of 1,000,000,000 ns, 250 ms gives 1,250,000,000. A sum that would overflow becomes
// the largest uint64_t.
uint64_t BoundedBackendTeardown::deadlineAfter(int64_t milliseconds) const { return runtime_->deadlineAfter(milliseconds); }

std::shared_ptr<BoundedBackendTeardown::Generation> BoundedBackendTeardown::begin(std::function<void()> stop,
                                                                                  std::optional<int64_t> owner) {
    int64_t tag = 0;
    if (owner) {
        // An explicit tag needs neither the lock nor the provider.
        tag = *owner;
    } else {
        std::lock_guard guard(lock_);
        tag = providedOwnerLocked();
    }
    auto generation = std::make_shared<Generation>(std::move(stop), true, false, tag, runtime_->uptimeNanoseconds());
    const bool started = queue_->async([generation] {
        generation->stop_();
        generation->finished_.signal();
    });
    (void)started;  // the queue has no capacity limit; without a thread the stop never finishes and is abandoned
    return generation;
}

void BoundedBackendTeardown::waitForGeneration(const std::shared_ptr<Generation>& generation, uint64_t deadlineNanoseconds) {
    // No claim is needed here, as this thread alone decides the outcome. A stop that finishes just
    // after the wait gives up is still abandoned, and resolving it later finds the latch signaled.
    if (generation->finished_.waitUntil(*runtime_, deadlineNanoseconds)) {
        event("ok", generation->startedAt_, false, false);
        return;
    }
    abandon(generation);
    event("abandoned", generation->startedAt_, false, false);
}

void BoundedBackendTeardown::begin(std::function<void()> stop, int64_t withinMilliseconds,
                                   std::shared_ptr<CaptureFoundation::SerialQueue> deliverOn, std::function<void(bool)> then) {
    std::shared_ptr<Generation> generation;
    {
        std::lock_guard guard(lock_);
        generation = std::make_shared<Generation>(std::move(stop), true, false, providedOwnerLocked(),
                                                  runtime_->uptimeNanoseconds());
    }
    auto completion = runtime_->adopt(std::move(then));
    std::weak_ptr<BoundedBackendTeardown> weak = weak_from_this();
    // The stop and the deadline share one completion, and `claim` lets only one of them queue a
    // call to it.
    queue_->async([weak, generation, deliverOn, completion] {
        generation->stop_();
        // Signaled before the claim and even when the claim is lost: resolving relies on the latch
        // to tell a late finish from a leak.
        generation->finished_.signal();
        if (!generation->claim()) return;
        deliverOn->async([weak, generation, completion] {
            if (auto self = weak.lock()) self->event("ok", generation->startedAt_, false, false);
            completion->call(true);
        });
    });
    auto expire = [weak, generation, deliverOn, completion] {
        if (!generation->claim()) return;
        // Listed before the completion is queued, so a completion that resolves abandoned
        // generations already finds this one.
        if (auto self = weak.lock()) self->abandon(generation);
        deliverOn->async([weak, generation, completion] {
            // Without the teardown the event is skipped, but the completion is still told false.
            if (auto self = weak.lock()) self->event("abandoned", generation->startedAt_, false, false);
            completion->call(false);
        });
    };
    auto expiryQueue = expiryQueue_;
    runtime_->arm(runtime_->deadlineAfter(withinMilliseconds), [expiryQueue, expire](bool reached) {
        // `reached` is false when the runtime ended before the deadline; the generation is then
        // neither claimed nor abandoned here. The alarm only forwards, leaving the expiry work to
        // `expiryQueue`.
        if (reached) expiryQueue->async(expire);
    });
}

void BoundedBackendTeardown::beginDetached(std::function<void()> stop, int64_t owner) {
    auto generation = std::make_shared<Generation>(std::move(stop), false, true, owner, runtime_->uptimeNanoseconds());
    std::weak_ptr<BoundedBackendTeardown> weak = weak_from_this();
    // Backend and runtime are copied so that both outcomes can be written through the static
    // `event` after the teardown is gone.
    const Backend backend = backend_;
    std::shared_ptr<const BoundedCallRuntime> runtime = runtime_;
    queue_->async([generation, backend, runtime] {
        generation->stop_();
        generation->finished_.signal();
        if (!generation->claim()) return;  // past its deadline: accounted for when resolved
        event(backend, *runtime, "ok", generation->startedAt_, false, true);
    });
    auto expire = [weak, generation, backend, runtime] {
        if (!generation->claim()) return;
        // Only a living teardown has a list to put it in; the event below is written either way.
        if (auto self = weak.lock()) self->abandon(generation);
        event(backend, *runtime, "abandoned", generation->startedAt_, false, true);
    };
    auto expiryQueue = expiryQueue_;
    runtime_->arm(runtime_->deadlineAfter(deadlineMilliseconds_), [expiryQueue, expire](bool reached) {
        if (reached) expiryQueue->async(expire);
    });
}

void BoundedBackendTeardown::resolveAbandonedGenerations(int64_t notNewerThan) {
    std::vector<std::shared_ptr<Generation>> taken;
    {
        std::lock_guard guard(lock_);
        // Moves the generations to keep to the front without reordering either part. With tags 3,
        // 5, 4 and `notNewerThan` 4, the 5 stays and 3, 4 are taken in that order.
        auto kept = std::stable_partition(abandonedGenerations_.begin(), abandonedGenerations_.end(),
                                          [&](const auto& g) { return g->owner_ > notNewerThan; });
        // Taken out under the lock and handled after it is released, so each abandoned entry is
        // resolved by one call only.
        taken.assign(kept, abandonedGenerations_.end());
        abandonedGenerations_.erase(kept, abandonedGenerations_.end());
    }
    std::weak_ptr<BoundedBackendTeardown> weak = weak_from_this();
    for (const auto& generation : taken) {
        // Already off the list, so a stop that returns after this point gets no further event.
        if (!generation->finished_.isSignaled()) {
            event("leaked", generation->startedAt_, false, generation->isDetached_);
            continue;
        }
        // A detached stop is not run again. Its time runs from the original start to this moment,
        // not to when the stop returned.
        if (!generation->isRetryable_) {
            event("ok", generation->startedAt_, false, true);
            continue;
        }
        // Finished after its caller gave up: run the stop once more, and
        // tell how long that second run took.
        std::shared_ptr<const BoundedCallRuntime> runtime = runtime_;
        // The second run has no deadline and makes no claim: nobody waits for it, and it can't be
        // abandoned again.
        queue_->async([weak, generation, runtime] {
            const uint64_t start = runtime->uptimeNanoseconds();
            generation->stop_();
            if (auto self = weak.lock()) self->event("ok", start, true, false);
        });
    }
}

int64_t BoundedBackendTeardown::abandonedGenerationCount() const {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>(abandonedGenerations_.size());
}

void BoundedBackendTeardown::abandon(const std::shared_ptr<Generation>& generation) {
    std::lock_guard guard(lock_);
    abandonedGenerations_.push_back(generation);
}

void BoundedBackendTeardown::event(std::string_view outcome, uint64_t since, bool retry, bool late) const {
    event(backend_, *runtime_, outcome, since, retry, late);
}

void BoundedBackendTeardown::event(Backend backend, const BoundedCallRuntime& runtime, std::string_view outcome,
                                   uint64_t since, bool retry, bool late) {
    // Measured as the event is written and cut to whole milliseconds: from 1,000,000 to 3,500,000
    // ns gives 2. A clock at or before `since` gives 0.
    const int64_t elapsed = runtime.elapsedMilliseconds(since);
    std::string detail = "backend=";
    detail += toString(backend);
    detail += " outcome=";
    detail += outcome;
    detail += " ms=" + std::to_string(elapsed);
    // A second run of 12 ms for the microphone reads "backend=microphone outcome=ok ms=12
    // retry=1"; flags that are false are left out.
    if (retry) detail += " retry=1";
    if (late) detail += " late=1";
    CaptureDiagnostics::event(kStage, detail, CaptureDiagnostics::Level::info, "event(outcome:since:retry:late:)", __LINE__);
}

}  // namespace CaptureClientCore
