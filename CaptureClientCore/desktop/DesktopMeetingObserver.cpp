/*
 * Follows the microphone control of one meeting process through Accessibility, publishes its state
 * and presses it on command. A bind scans the application and starts poll and heartbeat loops;
 * when a poll finds no readable control, a rediscovery walks the tree off the actor and hands its
 * result to completeScan. Commands run one at a time: read, press, then verify until the state has
 * held. Binding, capability and read times are shared by these paths and touched on the actor's
 * strand; events are posted to the main executor.
 */
#include "CaptureClientCore/desktop/DesktopMeetingObserver.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"

namespace CaptureClientCore {

using CaptureFoundation::CaptureTask;
using CaptureFoundation::isCurrentTaskCancelled;
using State = MeetingObserverMicrophoneState;

namespace {

constexpr std::string_view kStage = "desktop_mute_mirror";
constexpr std::string_view kInitializer = "init(provider:reader:adapter:clock:sleeper:budget:report:platformSpeakerScanner:)";

// One table serves both directions. A capability left out of it would print as "unbound" and could
// not be parsed back.
constexpr std::array<std::pair<DesktopMuteCapability, std::string_view>, 5> kCapabilityNames{{
    {DesktopMuteCapability::bound, "bound"},
    {DesktopMuteCapability::rediscovery, "rediscovery"},
    {DesktopMuteCapability::unbound, "unbound"},
    {DesktopMuteCapability::ambiguous, "ambiguous"},
    {DesktopMuteCapability::unverified, "unverified"},
}};

// An addition overflows only when both operands have the same sign, so the sign of b tells which
// limit was passed. INT64_MAX - 5 plus 10 gives INT64_MAX, which keeps a deadline built from a
// huge interval in the future instead of wrapping into the past.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
    return out;
}

// A subtraction that overflows has operands of opposite sign, so comparing them gives the
// direction: 5 minus INT64_MIN yields INT64_MAX.
int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return a < b ? INT64_MIN : INT64_MAX;
    return out;
}

// A configured period as the loops wait it: at least 1 ms, so that a period
// of 0 (for which the sleeper returns at once) cannot spin.
int64_t periodMs(int64_t configured) { return std::max<int64_t>(1, configured); }

std::string str(State state) { return std::string(toString(state)); }

}  // namespace

std::string_view toString(DesktopMuteCapability capability) {
    for (const auto& [value, name] : kCapabilityNames) {
        if (value == capability) return name;
    }
    return "unbound";
}

std::optional<DesktopMuteCapability> fromString(std::string_view text, DesktopMuteCapability*) {
    for (const auto& [value, name] : kCapabilityNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// The methods call shared_from_this and weak_from_this, which need an owning shared_ptr to exist;
// building the observer here provides it before any of them can run.
template <class E>
std::shared_ptr<DesktopMeetingObserver<E>> DesktopMeetingObserver<E>::create(
    CaptureFoundation::CaptureRuntime& runtime, boost::asio::any_io_executor mainExecutor,
    MeetingObserverProvider provider, std::shared_ptr<const Reader> reader, std::shared_ptr<const Adapter> adapter,
    std::shared_ptr<const CaptureClock> clock, std::shared_ptr<CaptureRetrySleeper> sleeper,
    DesktopMeetingAXBudget budget, ReportFunction report, std::shared_ptr<PlatformSpeakerScanning> platformSpeakerScanner) {
    return std::shared_ptr<DesktopMeetingObserver>(new DesktopMeetingObserver(
        runtime, std::move(mainExecutor), provider, std::move(reader), std::move(adapter), std::move(clock),
        std::move(sleeper), budget, std::move(report), std::move(platformSpeakerScanner)));
}

template <class E>
DesktopMeetingObserver<E>::DesktopMeetingObserver(CaptureFoundation::CaptureRuntime& runtime,
                                                  boost::asio::any_io_executor mainExecutor,
                                                  MeetingObserverProvider provider, std::shared_ptr<const Reader> reader,
                                                  std::shared_ptr<const Adapter> adapter,
                                                  std::shared_ptr<const CaptureClock> clock,
                                                  std::shared_ptr<CaptureRetrySleeper> sleeper,
                                                  DesktopMeetingAXBudget budget, ReportFunction report,
                                                  std::shared_ptr<PlatformSpeakerScanning> platformSpeakerScanner)
    : CaptureActor(runtime),
      runtime_(runtime),
      main_(std::move(mainExecutor)),
      reader_(std::move(reader)),
      adapter_(std::move(adapter)),
      clock_(std::move(clock)),
      sleeper_(std::move(sleeper)),
      budget_(budget),
      report_(std::move(report)),
      platformSpeakerScanner_(std::move(platformSpeakerScanner)),
      provider_(provider) {}

// ---- public ----

template <class E>
void DesktopMeetingObserver<E>::setObservationHandler(EventHandler handler) {
    // Setting the handler does not go through the actor, so the lock is what keeps this write
    // apart from the copy taken in emit.
    std::lock_guard lock(handlerLock_);
    handler_ = std::move(handler);
}

template <class E>
boost::asio::awaitable<void> DesktopMeetingObserver<E>::bind(int32_t processID) {
    auto self = this->shared_from_this();
    return this->isolated([self, processID]() -> boost::asio::awaitable<void> {
        self->bindNow(processID, true);
        co_return;
    });
}

// Stopping before a bind also moves the phase to stopped, after which a bind does nothing. When a
// poll has already torn the observer down, the teardown is skipped but the tasks it left behind
// are still joined.
template <class E>
boost::asio::awaitable<void> DesktopMeetingObserver<E>::stop() {
    auto self = this->shared_from_this();
    return this->isolated([self]() -> boost::asio::awaitable<void> {
        if (self->phase_ != Phase::stopped) {
            self->teardown();
            self->reportLine("op=stop app=" + std::string(toString(self->provider_)) + " outcome=stopped ms=0");
        }
        // Returns only when every task the teardown cancelled has ended
        // (never waiting for the task that is itself stopping).
        const auto caller = CaptureFoundation::currentTask();
        // The list is copied because the joined tasks need this strand to finish: while this
        // coroutine is suspended, another stop may run and erase from the vector.
        const auto ending = self->endingTasks_;
        for (const auto& task : ending) {
            if (task.state() != caller) co_await task.join();
        }
        std::erase_if(self->endingTasks_, [](const CaptureTask<void>& task) { return task.isFinished(); });
    });
}

// A command is answered with "unavailable" when its binding is not the current one, so a press
// meant for an earlier control cannot land on a later one. Once the observer is no longer active,
// the command is dropped without a result.
template <class E>
boost::asio::awaitable<void> DesktopMeetingObserver<E>::execute(DesktopMicrophoneCommand command) {
    auto self = this->shared_from_this();
    return this->isolated([self, command]() -> boost::asio::awaitable<void> {
        if (self->phase_ != Phase::active) co_return;
        if (!self->bound_ || command.binding != self->currentBinding(*self->bound_)) {
            self->reportLine("op=command app=" + std::string(toString(self->provider_)) +
                             " outcome=unavailable reason=" + (self->bound_ ? "stale_binding" : "unbound") + " ms=0");
            self->emitCommandResult(command, MeetingObserverCommandOutcome::unavailable, self->lastEmittedState_);
            co_return;
        }
        // One command runs and at most one waits, the latest winning: if B and then C arrive while
        // A is being verified, C runs after A.
        if (self->commandTask_) {
            self->queuedCommand_ = command;  // a command already waiting gets no result
            co_return;
        }
        auto body = [self, command]() -> boost::asio::awaitable<void> { co_await self->runCommandQueue(command); };
        self->commandTask_ = CaptureTask<void>::spawn(self->strand(), std::move(body));
    });
}

// How long a read stays valid for emission: four messaging timeouts plus one poll interval. With a
// timeout of 0.25 s and a poll every 1000 ms, that is 250 * 4 + 1000 = 2000 ms.
template <class E>
int64_t DesktopMeetingObserver<E>::freshReadWindowMs() const {
    auto messagingMs = static_cast<int64_t>(static_cast<double>(budget_.messagingTimeoutSeconds) * 1000.0);
    return saturatingAdd(messagingMs * 4, budget_.pollIntervalMs);
}

// ---- binding and rediscovery ----

template <class E>
void DesktopMeetingObserver<E>::bindNow(int32_t processID, bool startLoops) {
    // An observer binds once. Each failed check below ends in the stopped phase, so another
    // attempt needs a new observer. No error is returned to the caller; the outcome is visible
    // through the emitted event.
    if (phase_ != Phase::idle) return;
    phase_ = Phase::active;
    pid_ = processID;
    const int64_t start = clock_->nowMilliseconds();
    const std::string p(toString(provider_));
    if (!adapter_->isVerified()) {
        capability_ = DesktopMuteCapability::unverified;
        reportLine("op=bind app=" + p + " outcome=unverified desktop_mirror_unverified=1 ms=" + std::to_string(elapsed(start)));
        emitObservation(State::unknown, std::nullopt, false);
        phase_ = Phase::stopped;
        return;
    }
    if (!reader_->isTrusted(false)) {
        reportLine("op=bind app=" + p + " outcome=untrusted ms=" + std::to_string(elapsed(start)));
        emit(DesktopMeetingObserverEvent::makeObserverLost());
        phase_ = Phase::stopped;
        return;
    }
    auto application = reader_->applicationElement(pid_);
    if (!application) {
        reportLine("op=bind app=" + p + " outcome=app_gone ms=" + std::to_string(elapsed(start)));
        emitObservation(State::unknown, std::nullopt, false);
        phase_ = Phase::stopped;
        return;
    }
    // This first scan runs directly on the actor, unlike later ones. Finding no control is not a
    // failure: the phase stays active and the poll loop goes on to search.
    application_ = *application;
    auto inspection = adapter_->inspect(*application_, *reader_);
    completeScan(inspection, "bind", start, scanGeneration_, true);
    if (startLoops) {
        // Both loops hold a shared pointer, so the observer lives until they end. Releasing the
        // outside reference does not stop them; stop() or a teardown from a poll does.
        auto self = this->shared_from_this();
        auto poll = [self]() -> boost::asio::awaitable<void> { co_await self->runPollLoop(); };
        auto heartbeat = [self]() -> boost::asio::awaitable<void> { co_await self->runHeartbeatLoop(); };
        pollTask_ = CaptureTask<void>::spawn(this->strand(), std::move(poll));
        heartbeatTask_ = CaptureTask<void>::spawn(this->strand(), std::move(heartbeat));
    }
}

// Applies the result of a scan to the binding, for the first bind and for rediscoveries alike. The
// task handle and the scan times are updated before the result is judged, so a discarded result
// still allows the next rediscovery and counts towards its spacing.
template <class E>
void DesktopMeetingObserver<E>::completeScan(const DesktopMeetingInspection<E>& inspection, std::string_view op,
                                             int64_t startedAt, uint64_t generation, bool fullScan) {
    rediscoveryTask_.reset();
    lastRescanAtMs_ = clock_->nowMilliseconds();
    if (fullScan) lastFullRescanAtMs_ = lastRescanAtMs_;
    // A bind or a drop increments the generation. A walk started at generation 3 that returns when
    // the counter is 4 describes an outdated situation and must not replace the newer binding.
    if (phase_ != Phase::active || generation != scanGeneration_) return;
    const std::string prefix = "op=" + std::string(op) + " app=" + std::string(toString(provider_));
    const std::string windows = " windows=" + std::to_string(inspection.windows);

    // A first bind accepts a control whose state is unknown. With a control already bound, an
    // unknown state is no improvement, so the result falls through to the loss checks below.
    if (inspection.health == DesktopMeetingHealth::healthy && inspection.control &&
        (!bound_ || inspection.microphoneState != State::unknown)) {
        const uint64_t windowToken = reader_->elementToken(inspection.control->window);
        const uint64_t controlToken = reader_->elementToken(inspection.control->element);
        // Finding the control again in the same window keeps the loss count; a different window,
        // or a bind from nothing, starts it at zero.
        if (!bound_ || bound_->windowToken != windowToken) controlLostCount_ = 0;
        lastBoundRescanOutcome_.reset();
        // After a scan this is the time of the whole scan, while a poll stores the time of a
        // single control read.
        lastReadMs_ = std::max<int64_t>(0, elapsed(startedAt));
        lastObservedAtMs_ = inspection.microphoneStateReadAtMs;
        // The new epoch makes this binding differ from the last even when both tokens are equal,
        // so commands addressed to the earlier binding become stale and a running verification
        // gives up.
        ++bindEpoch_;
        ++scanGeneration_;
        bound_ = BoundControl{inspection.control->element, inspection.control->window, windowToken, controlToken,
                              bindEpoch_, inspection.microphoneState};
        // Without a read time the state counts as not fresh, and the observation emitted below
        // carries unknown.
        lastFreshReadAtMs_ = inspection.microphoneStateReadAtMs.value_or(kNoTime);
        capability_ = DesktopMuteCapability::bound;
        // Cleared before the emission below, since force does not override the echo suppression.
        suppressedPollEcho_.reset();
        if (axObservation_) axObservation_->invalidate();
        // The callback holds a weak pointer, so a registered observation does not keep the
        // observer alive. It does no work where it is called: it moves to the strand first,
        // because the poll it triggers touches actor state.
        std::weak_ptr<DesktopMeetingObserver> weak = this->weak_from_this();
        CaptureFoundation::CaptureStrand strand = this->strand();
        axObservation_ = reader_->observeControl(bound_->element, pid_, [weak, strand]() {
            auto body = [weak]() -> boost::asio::awaitable<void> {
                if (auto self = weak.lock()) self->handleAXCallback();
                co_return;
            };
            CaptureTask<void>::spawn(strand, std::move(body));
        });
        reportLine(prefix + " outcome=bound state=" + str(inspection.microphoneState) + windows +
                   " ms=" + std::to_string(elapsed(startedAt)));
        emitObservation(freshStateForEmission(inspection.microphoneState), std::nullopt, true);
        return;
    }
    // With several candidates, none can be called the right one, so a bound control is given up
    // too. This drop sends no document-closed event, unlike boundLost.
    if (inspection.health == DesktopMeetingHealth::ambiguous) {
        if (bound_) dropBoundControl();
        capability_ = DesktopMuteCapability::ambiguous;
        reportLine(prefix + " outcome=ambiguous" + windows + " ms=" + std::to_string(elapsed(startedAt)));
        emitObservation(State::unknown, std::nullopt, false);
        return;
    }
    if (!bound_) {
        capability_ = DesktopMuteCapability::unbound;
        reportLine(prefix + " outcome=unbound" + windows + " incomplete=" + (inspection.scanIncomplete ? "true" : "false") +
                   " ms=" + std::to_string(elapsed(startedAt)));
        emitObservation(State::unknown, std::nullopt, false);
        return;
    }
    // A scan that did not finish cannot prove the window gone. The binding is kept, so a later
    // poll that reads the control restores it without a new bind; the line is reported once until
    // the outcome changes.
    if (inspection.scanIncomplete) {
        capability_ = DesktopMuteCapability::rediscovery;
        if (lastBoundRescanOutcome_ != "incomplete") {
            lastBoundRescanOutcome_ = "incomplete";
            reportLine(prefix + " outcome=incomplete" + windows + " ms=" + std::to_string(elapsed(startedAt)));
        }
        emitObservation(State::unknown, std::nullopt, false);
        return;
    }
    const auto& identities = inspection.windowIdentities;
    // Past the incomplete case, a bound window missing from the list is taken as closed, and the
    // binding ends.
    if (std::find(identities.begin(), identities.end(), bound_->windowToken) == identities.end()) {
        boundLost("window_gone", startedAt);
        return;
    }
    if (reader_->attribute(AccessibilityScalarAttribute::minimized, bound_->window).isFlagTrue()) {
        boundLost("window_minimized", startedAt);
        return;
    }
    // The window is there and not minimized, but no usable control was found in it. The binding
    // stays and polls keep reading the old element, which may answer again.
    capability_ = DesktopMuteCapability::rediscovery;
    if (lastBoundRescanOutcome_ != "control_lost") {
        lastBoundRescanOutcome_ = "control_lost";
        reportLine(prefix + " outcome=control_lost" + windows + " ms=" + std::to_string(elapsed(startedAt)));
    }
    emitObservation(State::unknown, std::nullopt, false);
}

template <class E>
boost::asio::awaitable<void> DesktopMeetingObserver<E>::completeRescan(DesktopMeetingInspection<E> inspection,
                                                                       int64_t startedAt, uint64_t generation,
                                                                       bool fullScan) {
    auto self = this->shared_from_this();
    return this->isolated([self, inspection = std::move(inspection), startedAt, generation,
                           fullScan]() -> boost::asio::awaitable<void> {
        self->completeScan(inspection, "rediscover", startedAt, generation, fullScan);
        co_return;
    });
}

// Runs at most one scan at a time and chooses its extent by age. With a full interval of 10000 ms
// and a bound interval of 2000 ms, a last full scan at 50000 and a last scan at 53000, a call at
// 55500 looks at the bound window alone and one at 60000 walks the whole application. Unbound, the
// call at 55500 does nothing.
template <class E>
void DesktopMeetingObserver<E>::startRediscovery(const std::string& reason, int64_t startedAt) {
    if (rediscoveryTask_ || !application_) return;
    std::optional<E> hint;
    if (startedAt >= saturatingAdd(lastFullRescanAtMs_, budget_.rescanIntervalMs)) {
        hint.reset();
    } else if (bound_ && startedAt >= saturatingAdd(lastRescanAtMs_, budget_.boundRescanIntervalMs)) {
        hint = bound_->window;
    } else {
        return;
    }
    // While bound, the start is reported for the first rescan after a loss; once a rescan has
    // recorded an outcome, repeats stay quiet.
    if (!bound_ || !lastBoundRescanOutcome_) {
        reportLine("op=rediscover app=" + std::string(toString(provider_)) + " outcome=start reason=" + reason +
                   " ms=" + std::to_string(elapsed(startedAt)));
    }
    auto self = this->shared_from_this();
    // The walk runs outside the strand, so it works on copies and does not read members. The
    // generation is copied at the start so that completeScan can tell whether the binding changed
    // meanwhile.
    auto body = [self, reader = reader_, adapter = adapter_, application = *application_, hint, startedAt,
                 generation = scanGeneration_]() -> boost::asio::awaitable<void> {
        // Off the actor: the walk of the application's tree.
        auto inspection = hint ? adapter->inspectBoundWindow(*hint, application, *reader)
                               : adapter->inspect(application, *reader);
        co_await self->completeRescan(std::move(inspection), startedAt, generation, !hint.has_value());
    };
    rediscoveryTask_ = CaptureTask<void>::spawn(runtime_.executor(), std::move(body));
}

template <class E>
void DesktopMeetingObserver<E>::markControlLost(const std::string& reason, int64_t startedAt) {
    // Counts losses, not failed reads: ten unreadable polls in a row add one, because after the
    // first the capability is no longer bound.
    if (capability_ == DesktopMuteCapability::bound) {
        ++controlLostCount_;
        lastBoundRescanOutcome_.reset();
    }
    capability_ = DesktopMuteCapability::rediscovery;
    emitObservation(State::unknown, std::nullopt, false);
    startRediscovery(reason, startedAt);
}

template <class E>
void DesktopMeetingObserver<E>::boundLost(const std::string& reason, int64_t startedAt) {
    if (!bound_) return;
    // The binding is taken before the drop clears it, as the closed event must name the control
    // that was lost. The event goes out before the unknown observation.
    auto binding = currentBinding(*bound_);
    dropBoundControl();
    capability_ = DesktopMuteCapability::unbound;
    reportLine("op=lost app=" + std::string(toString(provider_)) + " outcome=document_closed reason=" + reason +
               " ms=" + std::to_string(elapsed(startedAt)));
    emit(DesktopMeetingObserverEvent::makeDocumentClosed(binding));
    emitObservation(State::unknown, std::nullopt, true);
}

template <class E>
void DesktopMeetingObserver<E>::dropBoundControl() {
    // Raising the generation here makes a walk already under way return to a mismatch, so it
    // cannot bring back the control just dropped.
    bound_.reset();
    ++scanGeneration_;
    suppressedPollEcho_.reset();
    lastFreshReadAtMs_ = kNoTime;
    if (axObservation_) {
        axObservation_->invalidate();
        axObservation_.reset();
    }
}

template <class E>
void DesktopMeetingObserver<E>::teardown() {
    // The speaker scanner is stopped before the phase changes, so repeated teardowns do not stop
    // it again.
    if (phase_ == Phase::active && platformSpeakerScanner_) platformSpeakerScanner_->stop(pid_);
    phase_ = Phase::stopped;
    // A poll can call this from inside its own task, so nothing is awaited here. The cancelled
    // tasks are moved to endingTasks_, where stop() finds and joins them.
    for (auto* task : {&pollTask_, &heartbeatTask_, &rediscoveryTask_, &commandTask_}) {
        if (*task) {
            (*task)->cancel();
            endingTasks_.push_back(std::move(**task));
        }
        task->reset();
    }
    dropBoundControl();
    application_.reset();
    queuedCommand_.reset();
}

// The notification is a hint that something changed, not a source of state: a full poll reads the
// control itself and repeats the process and permission checks.
template <class E>
void DesktopMeetingObserver<E>::handleAXCallback() {
    if (phase_ == Phase::active) pollTick();
}

// ---- polling and heartbeat ----

template <class E>
boost::asio::awaitable<void> DesktopMeetingObserver<E>::runPollLoop() {
    const int64_t pollMs = periodMs(budget_.pollIntervalMs);
    if (!platformSpeakerScanner_) {
        while (!isCurrentTaskCancelled() && phase_ == Phase::active) {
            co_await sleeper_->sleep(pollMs);
            if (isCurrentTaskCancelled()) co_return;
            pollTick();
        }
        co_return;
    }
    // One loop serves both rhythms by waking at the shorter one. With a poll every 1000 ms and a
    // scanner every 300 ms, ticks that take no time wake at 300, 600, 900 and 1200; the poll runs
    // at 1200 and is next due at 2200.
    const int64_t period = std::min(pollMs, periodMs(platformSpeakerScanner_->intervalMs()));
    int64_t nextPoll = saturatingAdd(clock_->nowMilliseconds(), pollMs);
    if (isCurrentTaskCancelled() || phase_ != Phase::active) co_return;
    co_await sleeper_->sleep(period);
    for (;;) {
        if (isCurrentTaskCancelled()) co_return;
        const int64_t cycleStart = clock_->nowMilliseconds();
        if (clock_->nowMilliseconds() >= nextPoll) {
            nextPoll = saturatingAdd(clock_->nowMilliseconds(), pollMs);
            pollTick();
        }
        // The poll just made may have torn the observer down, in which case the process must not
        // be scanned again.
        if (phase_ != Phase::active) co_return;
        platformSpeakerTick();
        // The work is taken out of the wait to hold the rhythm: 120 ms spent out of 300 leaves
        // 180, and 400 ms spent leaves 0.
        const int64_t spent = std::max<int64_t>(0, saturatingSub(clock_->nowMilliseconds(), cycleStart));
        const int64_t next = std::max<int64_t>(0, period - spent);
        if (isCurrentTaskCancelled() || phase_ != Phase::active) co_return;
        co_await sleeper_->sleep(next);
    }
}

template <class E>
void DesktopMeetingObserver<E>::platformSpeakerTick() {
    if (phase_ != Phase::active || !platformSpeakerScanner_) return;
    platformSpeakerScanner_->scan(pid_, bound_ ? std::optional<uint64_t>(bound_->windowToken) : std::nullopt);
}

template <class E>
boost::asio::awaitable<void> DesktopMeetingObserver<E>::runHeartbeatLoop() {
    while (!isCurrentTaskCancelled() && phase_ == Phase::active) {
        co_await sleeper_->sleep(periodMs(budget_.heartbeatIntervalMs));
        if (isCurrentTaskCancelled()) co_return;
        heartbeatTick();
    }
}

// Checks run from the widest condition to the narrowest: process, permission, binding, window,
// control. A dead process or lost permission ends the observer, while the later failures lead to a
// search and leave the loops running.
template <class E>
void DesktopMeetingObserver<E>::pollTick() {
    if (phase_ != Phase::active) return;
    const int64_t start = clock_->nowMilliseconds();
    const std::string p(toString(provider_));
    if (!application_ || !reader_->isProcessAlive(pid_)) {
        // Must come before the teardown, which clears the binding that the document-closed event
        // needs. It does nothing when no control is bound.
        boundLost("app_gone", start);
        reportLine("op=poll app=" + p + " outcome=terminated reason=app_gone ms=" + std::to_string(elapsed(start)));
        teardown();
        return;
    }
    if (!reader_->isTrusted(false)) {
        reportLine("op=poll app=" + p + " outcome=untrusted ms=" + std::to_string(elapsed(start)));
        emit(DesktopMeetingObserverEvent::makeObserverLost());
        teardown();
        return;
    }
    if (!bound_) {
        startRediscovery("unbound", start);
        return;
    }
    auto minimized = reader_->attribute(AccessibilityScalarAttribute::minimized, bound_->window);
    // A window that cannot be read may still be open, so the binding is kept and a search starts;
    // a window known to be minimized ends the binding.
    if (minimized.isFailure()) {
        markControlLost("window_unreadable", start);
        return;
    }
    if (minimized.isFlagTrue()) {
        boundLost("window_minimized", start);
        return;
    }
    const int64_t t1 = clock_->nowMilliseconds();
    auto read = adapter_->readState(bound_->element, *reader_);
    lastReadMs_ = std::max<int64_t>(0, saturatingSub(clock_->nowMilliseconds(), t1));
    if (read.isUnreachable() || read.stateValue() == State::unknown) {
        markControlLost("control_lost", start);
        return;
    }
    const State state = *read.stateValue();
    bound_->state = state;
    lastFreshReadAtMs_ = clock_->nowMilliseconds();
    lastObservedAtMs_ = lastFreshReadAtMs_;
    // A readable control restores the bound capability after a loss, and this is emitted even when
    // the state is the same as before. The capability is set first because the emission compares
    // and sends it.
    if (state != lastEmittedState_ || capability_ != DesktopMuteCapability::bound) {
        capability_ = DesktopMuteCapability::bound;
        emitObservation(state, std::nullopt, false);
    }
}

// Repeats the current observation even if nothing changed, but does not vouch for an old read.
// With a freshness window of 2000 ms and a read at 10000, a heartbeat at 12000 repeats the state
// and one at 12001 sends unknown.
template <class E>
void DesktopMeetingObserver<E>::heartbeatTick() {
    if (phase_ != Phase::active) return;
    if (bound_ && capability_ == DesktopMuteCapability::bound &&
        saturatingAdd(lastFreshReadAtMs_, freshReadWindowMs()) >= clock_->nowMilliseconds()) {
        emitObservation(bound_->state, std::nullopt, true);
        return;
    }
    emitObservation(bound_ ? State::unknown : lastEmittedState_, std::nullopt, true);
}

// ---- commands ----

template <class E>
boost::asio::awaitable<void> DesktopMeetingObserver<E>::runCommandQueue(DesktopMicrophoneCommand first) {
    // commandTask_ stays set while this runs, which is how execute knows to queue. No suspension
    // lies between finding the queue empty and clearing the handle, so a command cannot be left
    // waiting. After a cancellation the handle belongs to teardown and is left alone.
    std::optional<DesktopMicrophoneCommand> next = std::move(first);
    while (next) {
        if (isCurrentTaskCancelled() || phase_ != Phase::active) {
            if (!isCurrentTaskCancelled()) commandTask_.reset();
            co_return;
        }
        co_await performCommand(std::move(*next));
        next = std::move(queuedCommand_);
        // Moving from an optional leaves it engaged; without this reset the loop would find a
        // command again and never end.
        queuedCommand_.reset();
    }
    if (!isCurrentTaskCancelled()) commandTask_.reset();
}

template <class E>
bool DesktopMeetingObserver<E>::sameControl(const BoundControl& control) const {
    return bound_ && bound_->epoch == control.epoch && bound_->controlToken == control.controlToken;
}

template <class E>
boost::asio::awaitable<void> DesktopMeetingObserver<E>::performCommand(DesktopMicrophoneCommand command) {
    const int64_t start = clock_->nowMilliseconds();
    const std::string p(toString(provider_));
    // Checked again because a queued command may have waited through a rebind since execute
    // accepted it.
    if (!bound_ || command.binding != currentBinding(*bound_)) {
        emitCommandResult(command, MeetingObserverCommandOutcome::unavailable, lastEmittedState_);
        co_return;
    }
    // Asking for unknown is a request to refresh: nothing is pressed, and the answer is a forced
    // observation without a command result.
    if (command.desiredState == State::unknown) {
        reportLine("op=command app=" + p + " outcome=refreshed ms=" + std::to_string(elapsed(start)));
        emitObservation(freshStateForEmission(bound_->state), std::nullopt, true);
        co_return;
    }
    // The press carries no target state, so the control is read first and left alone when it
    // already shows the desired one.
    auto read = adapter_->readState(bound_->element, *reader_);
    if (read.isUnreachable()) {
        refuseCommandAsUnreadable(command, "unreadable", start);
        co_return;
    }
    const State state = *read.stateValue();
    lastFreshReadAtMs_ = clock_->nowMilliseconds();
    bound_->state = state;
    if (state == command.desiredState) {
        reportLine("op=command app=" + p + " outcome=dispatched press=skipped ms=" + std::to_string(elapsed(start)));
        emitCommandResult(command, MeetingObserverCommandOutcome::dispatched, command.desiredState);
        co_return;
    }
    if (state == State::unknown) {
        refuseCommandAsUnreadable(command, "unrecognized", start);
        co_return;
    }
    // Set before the press: until the command is settled, polls and heartbeats that still read the
    // old state are held back, so the app does not see it as a fresh observation. A different
    // state passes.
    suppressedPollEcho_ = state;
    // A copy, because bound_ can be replaced or cleared while the verification sleeps.
    BoundControl pressed = *bound_;
    // The status is only reported; whether the press worked is decided by reading the control
    // afterwards.
    const int32_t status = adapter_->press(bound_->element, *reader_);
    reportLine("op=press app=" + p + " outcome=ax_" + std::to_string(status) + " desired=" + str(command.desiredState) +
               " ms=" + std::to_string(elapsed(start)));
    co_await verifyCommand(std::move(command), std::move(pressed), start);
}

template <class E>
void DesktopMeetingObserver<E>::refuseCommandAsUnreadable(const DesktopMicrophoneCommand& command,
                                                          std::string_view reason, int64_t startedAt) {
    reportLine("op=command app=" + std::string(toString(provider_)) + " outcome=unavailable reason=" +
               std::string(reason) + " ms=" + std::to_string(elapsed(startedAt)));
    // The result goes out before the capability changes, so it still carries the earlier one. The
    // search that follows is subject to the usual spacing and may not start at once.
    emitCommandResult(command, MeetingObserverCommandOutcome::unavailable, State::unknown);
    capability_ = DesktopMuteCapability::rediscovery;
    startRediscovery("command_preread_failed", startedAt);
}

template <class E>
boost::asio::awaitable<void> DesktopMeetingObserver<E>::verifyCommand(DesktopMicrophoneCommand command,
                                                                      BoundControl pressed, int64_t startedAt) {
    // The deadline counts from the start of the command, so the first read and the press use up
    // part of the timeout.
    const int64_t deadline = saturatingAdd(startedAt, budget_.verifyTimeoutMs);
    const std::string p(toString(provider_));
    std::optional<State> observed;
    std::optional<int64_t> desiredSince;
    // Answers with the last state read during verification, or the bound state if there was none.
    // Lifting the suppression lets the next poll publish the old state again if the press had no
    // effect.
    auto giveUp = [&]() {
        suppressedPollEcho_.reset();
        State state = observed ? *observed : (bound_ ? bound_->state : State::unknown);
        reportLine("op=verify app=" + p + " outcome=unavailable observed=" + str(state) +
                   " ms=" + std::to_string(elapsed(startedAt)));
        emitCommandResult(command, MeetingObserverCommandOutcome::unavailable, state);
    };
    if (clock_->nowMilliseconds() >= deadline) {
        giveUp();
        co_return;
    }
    for (;;) {
        co_await sleeper_->sleep(periodMs(budget_.verifyIntervalMs));
        // A cancelled verification ends without a result.
        if (isCurrentTaskCancelled()) co_return;
        // After a rebind the element belongs to another binding, and its state would say nothing
        // about this press.
        if (!sameControl(pressed)) {
            giveUp();
            co_return;
        }
        auto read = adapter_->readState(bound_->element, *reader_);
        const int64_t now = clock_->nowMilliseconds();
        // One failed read is not final, but it breaks the run of matching reads, which then has to
        // start over.
        if (read.isUnreachable()) {
            desiredSince.reset();
        } else {
            const State state = *read.stateValue();
            lastFreshReadAtMs_ = now;
            bound_->state = state;
            observed = state;
            if (state == command.desiredState) {
                // The desired state must hold, not just appear. With a stability of 200 ms,
                // matching reads at 150, 250 and 350 confirm at 350; a different state at 250
                // would restart the count. This is tested before the deadline, so a last read can
                // still succeed.
                if (!desiredSince) desiredSince = now;
                if (saturatingSub(now, *desiredSince) >= budget_.verifyStabilityMs) {
                    suppressedPollEcho_.reset();
                    bound_->state = state;
                    reportLine("op=verify app=" + p + " outcome=confirmed state=" + str(state) +
                               " ms=" + std::to_string(elapsed(startedAt)));
                    emitCommandResult(command, MeetingObserverCommandOutcome::dispatched, state);
                    co_return;
                }
            } else {
                desiredSince.reset();
            }
        }
        if (clock_->nowMilliseconds() >= deadline || isCurrentTaskCancelled()) {
            giveUp();
            co_return;
        }
    }
}

template <class E>
void DesktopMeetingObserver<E>::emitCommandResult(const DesktopMicrophoneCommand& command,
                                                  MeetingObserverCommandOutcome outcome, State state) {
    // The observation and the command result carry the same state, and a state read too long ago
    // is sent as unknown in both.
    const State fresh = freshStateForEmission(state);
    emitObservation(fresh, MeetingObserverCommandResult{command.commandId, outcome, fresh}, false);
}

// ---- emission ----

template <class E>
State DesktopMeetingObserver<E>::freshStateForEmission(State state) const {
    if (state == State::unknown || lastFreshReadAtMs_ == kNoTime) return State::unknown;
    const int64_t now = clock_->nowMilliseconds();
    // A clock that reads earlier than the last read makes its age meaningless, so that counts as
    // stale too. An age exactly equal to the window is still fresh, as in heartbeatTick.
    if (now < lastFreshReadAtMs_ || saturatingSub(now, lastFreshReadAtMs_) > freshReadWindowMs()) return State::unknown;
    return state;
}

template <class E>
void DesktopMeetingObserver<E>::emitObservation(State state, std::optional<MeetingObserverCommandResult> commandResult,
                                                bool force) {
    // Command results skip both filters, so an answer is not lost when its state equals the old
    // one. For the rest, the echo filter comes first and applies even to forced emissions; a
    // suppressed state leaves the last emitted values untouched, so later comparisons still use
    // what the app was sent.
    if (!commandResult) {
        if (suppressedPollEcho_ && *suppressedPollEcho_ == state) return;
        if (!force && hasEmittedObservation_ && state == lastEmittedState_ && capability_ == lastEmittedCapability_) {
            return;
        }
    }
    // Numbers are taken after the filters, so suppressed observations leave no gap in the
    // revisions.
    ++revision_;
    hasEmittedObservation_ = true;
    lastEmittedState_ = state;
    lastEmittedCapability_ = capability_;
    DesktopMeetingObservation observation{
        revision_,
        provider_,
        bound_ ? std::optional<DesktopMeetingBinding>(currentBinding(*bound_)) : std::nullopt,
        state,
        capability_,
        std::move(commandResult),
        lastReadMs_,
        lastObservedAtMs_,
        controlLostCount_,
    };
    emit(DesktopMeetingObserverEvent::makeObservation(std::move(observation)));
}

template <class E>
void DesktopMeetingObserver<E>::emit(DesktopMeetingObserverEvent event) {
    EventHandler handler;
    {
        // The handler is copied under the lock and called outside it, on the main executor, so it
        // can set a new handler without deadlocking. An event already posted still goes to the
        // handler that was set when it was emitted.
        std::lock_guard lock(handlerLock_);
        handler = handler_;
    }
    if (!handler) return;
    boost::asio::post(main_, [handler = std::move(handler), event = std::move(event)]() { handler(event); });
}

template <class E>
DesktopMeetingBinding DesktopMeetingObserver<E>::currentBinding(const BoundControl& control) const {
    return DesktopMeetingBinding{provider_, pid_, control.windowToken, control.controlToken, control.epoch};
}

template <class E>
int64_t DesktopMeetingObserver<E>::elapsed(int64_t startedAt) const {
    return saturatingSub(clock_->nowMilliseconds(), startedAt);
}

template <class E>
void DesktopMeetingObserver<E>::reportLine(const std::string& line) const {
    if (report_) {
        report_(line);
        return;
    }
    CaptureDiagnostics::event(kStage, line, CaptureDiagnostics::Level::info, kInitializer, 0);
}

// The reader the system runs on.
template class DesktopMeetingObserver<SystemAccessibilityReaderElement>;

}  // namespace CaptureClientCore
