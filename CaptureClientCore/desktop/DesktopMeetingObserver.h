#pragma once

// Mirrors one Zoom or Teams desktop meeting's microphone button both ways:
// reports the application's mute state to the app as observations, and
// carries out the app's mute and unmute commands by pressing the button.
//
// An actor. It binds to the application's process, finds the microphone
// control with a full scan, keeps it bound while it answers, rescans in the
// background when it is lost (at most one full scan per rescan interval, one
// bound-window scan per bound-rescan interval), polls it every poll interval
// (and at once when the control's change observer fires), heartbeats the
// current state, verifies every press until the wanted state has held for
// the stability time or the verification times out, and ticks the platform
// speaker scanner from its poll loop. The poll, heartbeat, verification
// and scanner periods are waited as at least 1 ms. Events reach the app's
// handler on the main executor, one work item per event, in emission order.
//
// Every decision is written as one report line ("op=... app=... outcome=...");
// the lines carry only fixed vocabulary and numbers, never text read from
// the meeting application.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverCommandResult.h"
#include "CaptureClientCore/desktop/DesktopMeetingAdapter.h"
#include "CaptureClientCore/desktop/PlatformSpeakerScanning.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "foundation/async/CaptureActor.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore {

struct DesktopMeetingBinding {
    MeetingObserverProvider provider = MeetingObserverProvider::zoom;
    int32_t pid = 0;
    uint64_t windowIdentity = 0;
    uint64_t controlIdentity = 0;
    uint64_t epoch = 0;

    bool operator==(const DesktopMeetingBinding&) const = default;
};

enum class DesktopMuteCapability {
    bound,        // "bound"
    rediscovery,  // "rediscovery"
    unbound,      // "unbound"
    ambiguous,    // "ambiguous"
    unverified,   // "unverified"
};

std::string_view toString(DesktopMuteCapability capability);
std::optional<DesktopMuteCapability> fromString(std::string_view text, DesktopMuteCapability*);

struct DesktopMicrophoneCommand {
    std::string commandId;
    MeetingObserverMicrophoneState desiredState = MeetingObserverMicrophoneState::unknown;
    DesktopMeetingBinding binding;

    bool operator==(const DesktopMicrophoneCommand&) const = default;
};

struct DesktopMeetingObservation {
    int64_t revision = 0;
    MeetingObserverProvider provider = MeetingObserverProvider::zoom;
    std::optional<DesktopMeetingBinding> binding;
    MeetingObserverMicrophoneState microphoneState = MeetingObserverMicrophoneState::unknown;
    DesktopMuteCapability capability = DesktopMuteCapability::unbound;
    std::optional<MeetingObserverCommandResult> commandResult;
    int64_t readMs = 0;
    std::optional<int64_t> observedAtMs;
    int64_t controlLostCount = 0;

    bool operator==(const DesktopMeetingObservation&) const = default;
};

struct DesktopMeetingObserverEvent {
    enum class Case { observation, documentClosed, observerLost };

    Case kind = Case::observerLost;
    std::optional<DesktopMeetingObservation> observation;  // for observation
    std::optional<DesktopMeetingBinding> binding;           // for documentClosed

    static DesktopMeetingObserverEvent makeObservation(DesktopMeetingObservation o) {
        return {Case::observation, std::move(o), std::nullopt};
    }
    static DesktopMeetingObserverEvent makeDocumentClosed(DesktopMeetingBinding b) {
        return {Case::documentClosed, std::nullopt, b};
    }
    static DesktopMeetingObserverEvent makeObserverLost() { return {Case::observerLost, std::nullopt, std::nullopt}; }

    bool operator==(const DesktopMeetingObserverEvent&) const = default;
};

// The app's interface to an observer.
class DesktopMeetingObserving {
public:
    using EventHandler = std::function<void(const DesktopMeetingObserverEvent&)>;

    virtual ~DesktopMeetingObserving() = default;
    virtual MeetingObserverProvider provider() const = 0;
    // Runs on the main executor. Replaceable at any time from any thread.
    virtual void setObservationHandler(EventHandler handler) = 0;
    virtual boost::asio::awaitable<void> bind(int32_t processID) = 0;
    virtual boost::asio::awaitable<void> execute(DesktopMicrophoneCommand command) = 0;
    virtual boost::asio::awaitable<void> stop() = 0;
};

template <class Element>
class DesktopMeetingObserver final : public DesktopMeetingObserving,
                                     public CaptureFoundation::CaptureActor,
                                     public std::enable_shared_from_this<DesktopMeetingObserver<Element>> {
public:
    using Reader = AccessibilityReading<Element>;
    using Adapter = DesktopMeetingAdapter<Element>;
    using ReportFunction = std::function<void(const std::string&)>;

    // Without `report` each line becomes a diagnostics event of stage
    // "desktop_mute_mirror". Events go to `mainExecutor`.
    static std::shared_ptr<DesktopMeetingObserver> create(
        CaptureFoundation::CaptureRuntime& runtime, boost::asio::any_io_executor mainExecutor,
        MeetingObserverProvider provider, std::shared_ptr<const Reader> reader, std::shared_ptr<const Adapter> adapter,
        std::shared_ptr<const CaptureClock> clock, std::shared_ptr<CaptureRetrySleeper> sleeper,
        DesktopMeetingAXBudget budget, ReportFunction report = {},
        std::shared_ptr<PlatformSpeakerScanning> platformSpeakerScanner = {});

    MeetingObserverProvider provider() const override { return provider_; }
    void setObservationHandler(EventHandler handler) override;
    boost::asio::awaitable<void> bind(int32_t processID) override;
    boost::asio::awaitable<void> execute(DesktopMicrophoneCommand command) override;
    // Cancels the loops and the command and rescan tasks, and returns once they have ended.
    boost::asio::awaitable<void> stop() override;

    // The freshness window: the messaging time-out in whole ms, times 4, plus the poll interval.
    int64_t freshReadWindowMs() const;

private:
    enum class Phase { idle, active, stopped };

    struct BoundControl {
        Element element;
        Element window;
        uint64_t windowToken = 0;
        uint64_t controlToken = 0;
        uint64_t epoch = 0;
        MeetingObserverMicrophoneState state = MeetingObserverMicrophoneState::unknown;
    };

    static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

    DesktopMeetingObserver(CaptureFoundation::CaptureRuntime& runtime, boost::asio::any_io_executor mainExecutor,
                           MeetingObserverProvider provider, std::shared_ptr<const Reader> reader,
                           std::shared_ptr<const Adapter> adapter, std::shared_ptr<const CaptureClock> clock,
                           std::shared_ptr<CaptureRetrySleeper> sleeper, DesktopMeetingAXBudget budget,
                           ReportFunction report, std::shared_ptr<PlatformSpeakerScanning> platformSpeakerScanner);

    // All below run on the actor.
    void bindNow(int32_t processID, bool startLoops);
    boost::asio::awaitable<void> runPollLoop();
    void platformSpeakerTick();
    boost::asio::awaitable<void> runHeartbeatLoop();
    void pollTick();
    void heartbeatTick();
    void markControlLost(const std::string& reason, int64_t startedAt);
    void startRediscovery(const std::string& reason, int64_t startedAt);
    void completeScan(const DesktopMeetingInspection<Element>& inspection, std::string_view op, int64_t startedAt,
                      uint64_t generation, bool fullScan);
    boost::asio::awaitable<void> completeRescan(DesktopMeetingInspection<Element> inspection, int64_t startedAt,
                                                uint64_t generation, bool fullScan);
    void boundLost(const std::string& reason, int64_t startedAt);
    void dropBoundControl();
    void teardown();
    void handleAXCallback();
    boost::asio::awaitable<void> runCommandQueue(DesktopMicrophoneCommand first);
    boost::asio::awaitable<void> performCommand(DesktopMicrophoneCommand command);
    void refuseCommandAsUnreadable(const DesktopMicrophoneCommand& command, std::string_view reason, int64_t startedAt);
    boost::asio::awaitable<void> verifyCommand(DesktopMicrophoneCommand command, BoundControl pressed, int64_t startedAt);
    void emitCommandResult(const DesktopMicrophoneCommand& command, MeetingObserverCommandOutcome outcome,
                           MeetingObserverMicrophoneState state);
    MeetingObserverMicrophoneState freshStateForEmission(MeetingObserverMicrophoneState state) const;
    void emitObservation(MeetingObserverMicrophoneState state, std::optional<MeetingObserverCommandResult> commandResult,
                         bool force);
    void emit(DesktopMeetingObserverEvent event);
    DesktopMeetingBinding currentBinding(const BoundControl& control) const;
    int64_t elapsed(int64_t startedAt) const;
    void reportLine(const std::string& line) const;
    bool sameControl(const BoundControl& control) const;

    // Constant collaborators.
    CaptureFoundation::CaptureRuntime& runtime_;
    boost::asio::any_io_executor main_;
    std::shared_ptr<const Reader> reader_;
    std::shared_ptr<const Adapter> adapter_;
    std::shared_ptr<const CaptureClock> clock_;
    std::shared_ptr<CaptureRetrySleeper> sleeper_;
    const DesktopMeetingAXBudget budget_;
    ReportFunction report_;
    std::shared_ptr<PlatformSpeakerScanning> platformSpeakerScanner_;
    const MeetingObserverProvider provider_;
    // The handler box: only the handler reference is guarded.
    mutable std::mutex handlerLock_;
    EventHandler handler_;

    // Actor state.
    Phase phase_ = Phase::idle;
    int32_t pid_ = 0;
    std::optional<Element> application_;
    std::optional<BoundControl> bound_;
    DesktopMuteCapability capability_ = DesktopMuteCapability::unbound;
    MeetingObserverMicrophoneState lastEmittedState_ = MeetingObserverMicrophoneState::unknown;
    DesktopMuteCapability lastEmittedCapability_ = DesktopMuteCapability::unbound;
    bool hasEmittedObservation_ = false;
    int64_t revision_ = 0;
    uint64_t bindEpoch_ = 0;
    std::optional<CaptureFoundation::CaptureTask<void>> pollTask_;
    std::optional<CaptureFoundation::CaptureTask<void>> heartbeatTask_;
    std::optional<CaptureFoundation::CaptureTask<void>> rediscoveryTask_;
    std::optional<CaptureFoundation::CaptureTask<void>> commandTask_;
    // Tasks the teardown cancelled; `stop()` waits for them to end.
    std::vector<CaptureFoundation::CaptureTask<void>> endingTasks_;
    std::optional<DesktopMicrophoneCommand> queuedCommand_;
    std::shared_ptr<AccessibilityObservation> axObservation_;
    int64_t lastRescanAtMs_ = kNoTime;
    uint64_t scanGeneration_ = 0;
    int64_t lastFullRescanAtMs_ = kNoTime;
    int64_t lastReadMs_ = 0;
    std::optional<int64_t> lastObservedAtMs_;
    int64_t controlLostCount_ = 0;
    std::optional<std::string> lastBoundRescanOutcome_;
    int64_t lastFreshReadAtMs_ = kNoTime;
    std::optional<MeetingObserverMicrophoneState> suppressedPollEcho_;
};

}  // namespace CaptureClientCore
