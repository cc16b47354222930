#include "CaptureClientCore/sources/BoundedBackendTeardown.h"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "foundation/async/CaptureTimerService.h"
#include "foundation/async/SerialQueue.h"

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
    return "";
}

std::optional<BoundedBackendTeardown::Backend> fromString(std::string_view text, BoundedBackendTeardown::Backend*) {
    for (const auto& [value, name] : backendNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// ---- Generation -------------------------------------------------------------

BoundedBackendTeardown::Generation::Generation(std::function<void()> stop, bool retryable, bool detached, int64_t owner,
                                               int64_t startedAt)
    : stop_(std::move(stop)), startedAt_(startedAt), isRetryable_(retryable), isDetached_(detached), owner_(owner) {}

bool BoundedBackendTeardown::Generation::claim() {
    std::lock_guard guard(lock_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
}

// ---- Teardown -----------------------------------------------------------------

std::shared_ptr<BoundedBackendTeardown> BoundedBackendTeardown::create(Backend backend, int64_t deadlineMilliseconds,
                                                                       CaptureFoundation::CaptureTimerService& timers) {
    return std::shared_ptr<BoundedBackendTeardown>(new BoundedBackendTeardown(backend, deadlineMilliseconds, timers));
}

BoundedBackendTeardown::BoundedBackendTeardown(Backend backend, int64_t deadlineMilliseconds,
                                               CaptureFoundation::CaptureTimerService& timers)
    : backend_(backend),
      deadlineMilliseconds_(std::max<int64_t>(deadlineMilliseconds, 0)),
      timers_(timers),
      queue_(std::make_shared<ConcurrentCallQueue>(std::string(kQueuePrefix) + std::string(toString(backend)), 0)),
      expiryQueue_(std::make_shared<CaptureFoundation::SerialQueue>(std::string(kQueuePrefix) +
                                                                    std::string(toString(backend)) + ".expiry")) {}

BoundedBackendTeardown::~BoundedBackendTeardown() {
    // An expiry block may hold the last reference; its queue is never torn
    // down on its own thread.
    if (expiryQueue_ && expiryQueue_.use_count() == 1 && expiryQueue_->isCurrent()) {
        std::thread([queue = std::move(expiryQueue_)]() mutable { queue.reset(); }).detach();
    }
}

void BoundedBackendTeardown::setOwnerProvider(std::function<int64_t()> provider) {
    std::function<int64_t()> previous;
    {
        std::lock_guard guard(lock_);
        previous = std::exchange(ownerProvider_, std::move(provider));
    }
}

int64_t BoundedBackendTeardown::providedOwnerLocked() const { return ownerProvider_ ? ownerProvider_() : 0; }

int64_t BoundedBackendTeardown::deadlineAfter(int64_t milliseconds) const { return timers_.deadlineAfter(milliseconds); }

std::shared_ptr<BoundedBackendTeardown::Generation> BoundedBackendTeardown::begin(std::function<void()> stop,
                                                                                  std::optional<int64_t> owner) {
    int64_t tag = 0;
    if (owner) {
        tag = *owner;
    } else {
        std::lock_guard guard(lock_);
        tag = providedOwnerLocked();
    }
    auto generation = std::make_shared<Generation>(std::move(stop), true, false, tag, timers_.nowNanoseconds());
    const bool started = queue_->async([generation] {
        generation->stop_();
        generation->finished_.signal();
    });
    (void)started;  // the queue has no capacity limit; without a thread the stop never finishes and is abandoned
    return generation;
}

void BoundedBackendTeardown::waitForGeneration(const std::shared_ptr<Generation>& generation, int64_t deadlineNanoseconds) {
    if (generation->finished_.waitUntil(timers_, deadlineNanoseconds)) {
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
        generation = std::make_shared<Generation>(std::move(stop), true, false, providedOwnerLocked(), timers_.nowNanoseconds());
    }
    auto completion = std::make_shared<std::function<void(bool)>>(std::move(then));
    std::weak_ptr<BoundedBackendTeardown> weak = weak_from_this();
    queue_->async([weak, generation, deliverOn, completion] {
        generation->stop_();
        generation->finished_.signal();
        if (!generation->claim()) return;
        deliverOn->async([weak, generation, completion] {
            if (auto self = weak.lock()) self->event("ok", generation->startedAt_, false, false);
            if (*completion) (*completion)(true);
        });
    });
    const int64_t deadline = timers_.deadlineAfter(std::max<int64_t>(withinMilliseconds, 0));
    auto expire = [weak, generation, deliverOn, completion] {
        if (!generation->claim()) return;
        if (auto self = weak.lock()) self->abandon(generation);
        deliverOn->async([weak, generation, completion] {
            if (auto self = weak.lock()) self->event("abandoned", generation->startedAt_, false, false);
            if (*completion) (*completion)(false);
        });
    };
    auto expiryQueue = expiryQueue_;
    timers_.schedule(deadline, [expiryQueue, expire] { expiryQueue->async(expire); });
}

void BoundedBackendTeardown::beginDetached(std::function<void()> stop, int64_t owner) {
    auto generation = std::make_shared<Generation>(std::move(stop), false, true, owner, timers_.nowNanoseconds());
    std::weak_ptr<BoundedBackendTeardown> weak = weak_from_this();
    const Backend backend = backend_;
    CaptureFoundation::CaptureTimerService* timers = &timers_;
    queue_->async([generation, backend, timers] {
        generation->stop_();
        generation->finished_.signal();
        if (!generation->claim()) return;  // past its deadline: accounted for when resolved
        event(backend, *timers, "ok", generation->startedAt_, false, true);
    });
    const int64_t deadline = timers_.deadlineAfter(deadlineMilliseconds_);
    auto expire = [weak, generation, backend, timers] {
        if (!generation->claim()) return;
        if (auto self = weak.lock()) self->abandon(generation);
        event(backend, *timers, "abandoned", generation->startedAt_, false, true);
    };
    auto expiryQueue = expiryQueue_;
    timers_.schedule(deadline, [expiryQueue, expire] { expiryQueue->async(expire); });
}

void BoundedBackendTeardown::resolveAbandonedGenerations(int64_t notNewerThan) {
    std::vector<std::shared_ptr<Generation>> taken;
    {
        std::lock_guard guard(lock_);
        auto kept = std::stable_partition(abandonedGenerations_.begin(), abandonedGenerations_.end(),
                                          [&](const auto& g) { return g->owner_ > notNewerThan; });
        taken.assign(kept, abandonedGenerations_.end());
        abandonedGenerations_.erase(kept, abandonedGenerations_.end());
    }
    std::weak_ptr<BoundedBackendTeardown> weak = weak_from_this();
    for (const auto& generation : taken) {
        if (!generation->finished_.isSignaled()) {
            event("leaked", generation->startedAt_, false, generation->isDetached_);
            continue;
        }
        if (!generation->isRetryable_) {
            event("ok", generation->startedAt_, false, true);
            continue;
        }
        // Finished after its caller gave up: run the stop once more, and
        // tell how long that second run took.
        CaptureFoundation::CaptureTimerService* timers = &timers_;
        queue_->async([weak, generation, timers] {
            const int64_t start = timers->nowNanoseconds();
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

void BoundedBackendTeardown::event(std::string_view outcome, int64_t since, bool retry, bool late) const {
    event(backend_, timers_, outcome, since, retry, late);
}

void BoundedBackendTeardown::event(Backend backend, CaptureFoundation::CaptureTimerService& timers, std::string_view outcome,
                                   int64_t since, bool retry, bool late) {
    const int64_t now = timers.nowNanoseconds();
    const int64_t elapsed = now > since ? (now - since) / 1'000'000 : 0;
    std::string detail = "backend=";
    detail += toString(backend);
    detail += " outcome=";
    detail += outcome;
    detail += " ms=" + std::to_string(elapsed);
    if (retry) detail += " retry=1";
    if (late) detail += " late=1";
    CaptureDiagnostics::event(kStage, detail, CaptureDiagnostics::Level::info, "event(outcome:since:retry:late:)", __LINE__);
}

}  // namespace CaptureClientCore
