#include "tools/chaos/engine/CaptureChaosEngine.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>

#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/Url.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tools/chaos/engine/LedgerCaptureAudioSpool.h"
#include "tools/gateway_peer/CaptureGatewayPeerRecorder.h"
#include "tools/meeting_sim/MeetingAudioScene.h"
#include "tools/meeting_sim/MeetingEngine.h"

namespace CaptureTools {

namespace {

using namespace CaptureClientCore;

// How far an earlier launch's virtual clock can have gone past the meeting
// second it reached: a second for the hand-off between launches, and the
// whole of the stop's and finalization's bounds for a launch that went
// into them.
constexpr int64_t kLaunchSpacingNanoseconds = 1'000'000'000;
constexpr int64_t kPastMeetingNanoseconds =
    (captureChaosStopLimitMilliseconds + captureChaosFinalizationLimitMilliseconds + 10'000) * 1'000'000;
// Position lines every this many IO cycles (0.25 s).
constexpr int64_t kPositionEveryCycles = 25;
// The stop's and finalization's watch over what is still owed, every this many cycles.
constexpr int64_t kWatchEveryCycles = 5;
constexpr int64_t kSnapshotEveryCycles = 25;
// Restores a launch asks for while the gateway answers "later".
constexpr int kRestoreAttempts = 30;
// Finalization retries the app's user asks for in one launch.
constexpr int kUserFinalizationRetries = 3;

bool isSessionIdCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool isSessionId(const std::string& id) {
    bool plain = !id.empty() && id.size() <= 128;
    for (const char c : id) plain = plain && isSessionIdCharacter(c);
    return plain;
}

// The engine trusts no TLS roots: it reaches the loopback gateway peer in
// plain http only.
constexpr const char* kGatewayTaken = "an http:// URL of a loopback host";

bool isLoopbackGateway(const std::string& text) {
    const std::optional<CaptureFoundation::Url> url = CaptureFoundation::Url::parse(text);
    return url && url->scheme == "http" && CaptureFoundation::url::isLoopbackHost(url->host);
}

// What the folder's ledger tells a new launch about the earlier ones.
struct EarlierLaunches {
    int64_t launches = 0;
    int64_t pastMeeting = 0;  // launches that went into stop or finalization
    bool finalized = false;   // of this session
};

EarlierLaunches earlierLaunches(const std::vector<CaptureChaosLedgerEntry>& entries, const std::string& sessionId) {
    EarlierLaunches earlier;
    bool pastMeeting = false;
    for (const auto& entry : entries) {
        using Kind = CaptureChaosLedgerEntry::Kind;
        if (entry.kind == Kind::launch) {
            earlier.launches += 1;
            pastMeeting = false;
        } else if (entry.kind == Kind::phase && !pastMeeting &&
                   (entry.phase == CaptureChaosPhase::stopping || entry.phase == CaptureChaosPhase::draining ||
                    entry.phase == CaptureChaosPhase::finalizing || entry.phase == CaptureChaosPhase::finalized)) {
            pastMeeting = true;
            earlier.pastMeeting += 1;
        } else if (entry.kind == Kind::finalized && entry.sessionId == sessionId) {
            earlier.finalized = true;
        }
    }
    return earlier;
}

bool isCapturing(CaptureClientLifecycle lifecycle) { return SessionSupport::isRunningLifecycle(lifecycle); }

// A stopped session whose finalization nobody will try again.
bool finalizationGivenUp(const CaptureClientSnapshot& snapshot) {
    return snapshot.lifecycle == CaptureClientLifecycle::ended && !snapshot.finalizationInFlight &&
           !snapshot.finalizationRetryScheduled &&
           snapshot.finalizationPending;
}

bool isFinalized(const CaptureClientSnapshot& snapshot) {
    return snapshot.lifecycle == CaptureClientLifecycle::ended && !snapshot.finalizationPending &&
           !snapshot.finalizationInFlight && !snapshot.finalizationRetryScheduled;
}

// A failure of the launch, with the text of its `error` line.
class LaunchFailure final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Launch {
public:
    explicit Launch(const CaptureChaosEngineOptions& options) : options_(options), handoff_(meetingHandoff(options.sessionId)) {}

    int run() {
        try {
            const std::filesystem::path state = options_.stateDirectory;
            makePrivateDirectories(state);
            makePrivateDirectories(state / "spool");
            const std::filesystem::path ledgerPath = state / "ledger.txt";
            const std::vector<CaptureChaosLedgerEntry> entries = readCaptureChaosLedger(ledgerPath);
            const EarlierLaunches earlier = earlierLaunches(entries, options_.sessionId);
            ledger_ = std::make_shared<CaptureChaosLedgerWriter>(ledgerPath);
            ledger_->launch(static_cast<int64_t>(::getpid()), options_.launch, options_.fromSeconds);
            checkLedger();
            play(state, earlier);
        } catch (const std::exception& failure) {
            return fail(failure.what());
        }
        return 0;
    }

private:
    int fail(const std::string& text) {
        log("failed: " + text);
        if (ledger_) ledger_->error(text);
        tearDown();
        return 3;
    }

    void log(const std::string& text) const {
        if (options_.log) options_.log(text);
    }

    void phase(CaptureChaosPhase value) {
        if (phase_ && *phase_ == value) return;
        phase_ = value;
        log(std::string("phase ") + std::string(toString(value)));
        ledger_->phase(value);
        checkLedger();
    }

    void checkLedger() const {
        const std::string failure = ledger_->failure();
        if (!failure.empty()) throw LaunchFailure("the ledger cannot be written: " + failure);
    }

    void play(const std::filesystem::path& state, const EarlierLaunches& earlier) {
        // The meeting, at second F of it.
        MeetingAudioSceneConfiguration sceneConfiguration;
        sceneConfiguration.sound.seed = options_.seed;
        sceneConfiguration.sound.seconds = options_.meetingSeconds;
        scene_ = std::make_unique<MeetingAudioScene>(sceneConfiguration);
        const int64_t hostAtZero =
            meetingHostStartNanoseconds + earlier.launches * kLaunchSpacingNanoseconds + earlier.pastMeeting * kPastMeetingNanoseconds;
        driver_ = std::make_unique<MeetingSceneDriver>(*scene_, hostAtZero);
        const int64_t stepsPerSecond =
            static_cast<int64_t>(sceneConfiguration.sound.sampleRate) / sceneConfiguration.cycleFrames;
        const auto from = static_cast<int64_t>(std::llround(options_.fromSeconds * static_cast<double>(stepsPerSecond)));
        meetingSteps_ = scene_->meetingSteps();
        while (scene_->steps() < std::min(from, meetingSteps_)) driver_->step(nullptr);
        driver_->resynchronize();
        ledger_->position(scene_->seconds());
        checkLedger();

        // The app's launch over what is on disk.
        MeetingEngineOptions engineOptions;
        engineOptions.gatewayURL = options_.gatewayURL;
        engineOptions.meetingMix = options_.meetingMix;
        engineOptions.spoolMaxBytes = options_.spoolMaxBytes;
        engineOptions.wrapSpool = [this](std::shared_ptr<CaptureAudioSpool> inner) -> std::shared_ptr<CaptureAudioSpool> {
            auto spool = std::make_shared<LedgerCaptureAudioSpool>(std::move(inner), ledger_);
            spool_ = spool.get();
            return spool;
        };
        const MeetingEngineFiles files{state / "keychain", state / "spool" / "capture.spool", state / "spool" / "session.json"};
        engine_ = std::make_unique<MeetingEngine>(*driver_, files, engineOptions);

        bool capturing = false;
        if (options_.launch == CaptureChaosLaunchKind::first) {
            start();
            capturing = true;
        } else {
            phase(CaptureChaosPhase::restoring);
            restore();
            const CaptureClientSnapshot restored = engine_->snapshot();
            // What the restored session is, where it does not capture.
            if (!isCapturing(restored.lifecycle)) noteCapture(restored);
            if (isCapturing(restored.lifecycle)) {
                capturing = true;
            } else if (earlier.finalized) {
                log("the session was finalized by an earlier launch");
                phase(CaptureChaosPhase::finalized);
                tearDown();
                return;
            } else if (stopJournaled()) {
                finalizeStopped();
                tearDown();
                return;
            } else if (!engine_->persistence()->load()) {
                // Killed before the session had its record: the app starts it again.
                start();
                capturing = true;
            } else {
                throw LaunchFailure("the restored session neither captures nor is stopped (lifecycle " +
                                    meetingLifecycleName(restored.lifecycle) + ")");
            }
        }

        if (capturing) {
            phase(CaptureChaosPhase::capturing);
            watchCapture();
            while (scene_->steps() < meetingSteps_) meetingGoesOn();
            ledger_->position(scene_->seconds());
            watchCapture();
            checkLedger();
            stop();
        }
        tearDown();
    }

    // The app's restore at launch. A gateway that answers "later" (an
    // outage) or cannot be reached leaves the controller idle; the app asks
    // again a second of the meeting later, a bounded number of times. Each
    // refusal asked again gets a `refused` line.
    void restore() {
        const std::exception_ptr failure = engine_->restoreOnAppLaunch(
            handoff_, [this] { meetingGoesOn(); },
            [this](const std::exception_ptr& refused) {
                log("the restore was refused for now (" + describeFailure(refused) + "); it is asked again");
                ledger_->refused(scene_->seconds());
                checkLedger();
            },
            kRestoreAttempts);
        if (failure) expect(failure, "the session was not restored");
    }

    void start() {
        phase(CaptureChaosPhase::starting);
        expect(engine_->run([controller = engine_->controller(), handoff = handoff_]() -> boost::asio::awaitable<void> {
                   co_await controller->start(handoff, CaptureSessionRestorePolicy::crashRecovery);
               }, 60'000, [this] { meetingGoesOn(); }),
               "the session did not start");
    }

    void stop() {
        phase(CaptureChaosPhase::stopping);
        expect(engine_->run([controller = engine_->controller()]() -> boost::asio::awaitable<void> {
                   co_await controller->stop();
               }, captureChaosStopLimitMilliseconds, [this] { pastMeeting(); }),
               "the stop failed");
        awaitFinalization();
    }

    void finalizeStopped() {
        watchOwed();
        std::exception_ptr failure =
            engine_->run([controller = engine_->controller(), handoff = handoff_]() -> boost::asio::awaitable<void> {
                co_await controller->finalizeStoppedSession(handoff);
            }, captureChaosStopLimitMilliseconds, [this] { pastMeeting(); });
        if (failure) {
            // A failed attempt is retried by the controller on its own.
            const CaptureClientSnapshot snapshot = engine_->snapshot();
            if (!snapshot.finalizationRetryScheduled && !isFinalized(snapshot)) {
                throw LaunchFailure("the stopped session was not finalized: " + describeFailure(failure));
            }
            log("a finalization attempt failed (" + describeFailure(failure) + "); it is retried");
        }
        awaitFinalization();
    }

    void awaitFinalization() {
        int userRetries = 0;
        for (int64_t waited = 0;; waited += meetingCycleMilliseconds) {
            if (waited % (kSnapshotEveryCycles * meetingCycleMilliseconds) == 0) {
                const CaptureClientSnapshot snapshot = engine_->snapshot();
                if (isFinalized(snapshot)) break;
                // The controller gave up retrying on its own (its budget is
                // spent, in this launch or across earlier ones): the app's
                // user asks for finalization again.
                if (finalizationGivenUp(snapshot) && userRetries < kUserFinalizationRetries) {
                    ++userRetries;
                    const std::exception_ptr failure =
                        engine_->run([controller = engine_->controller(), handoff = handoff_]() -> boost::asio::awaitable<void> {
                            co_await controller->retryFinalization(handoff);
                        }, captureChaosStopLimitMilliseconds, [this] { pastMeeting(); });
                    if (failure) log("the user's finalization retry failed (" + describeFailure(failure) + ")");
                    continue;
                }
                if (waited >= captureChaosFinalizationLimitMilliseconds) {
                    throw LaunchFailure("finalization did not finish (lifecycle " + meetingLifecycleName(snapshot.lifecycle) +
                                        (snapshot.finalizationPending ? ", finalization pending" : "") + ")");
                }
            }
            engine_->runtime().runUntil([] { return false; }, std::chrono::milliseconds(2));
            pastMeeting();
        }
        phase(CaptureChaosPhase::finalizing);
        ledger_->finalized(options_.sessionId);
        phase(CaptureChaosPhase::finalized);
    }

    // One cycle while the meeting goes on (and, after its end, one cycle of
    // the clock alone).
    void meetingGoesOn() {
        if (scene_->steps() >= meetingSteps_) {
            engine_->runtime().advance(meetingCycleMilliseconds);
            return;
        }
        driver_->step(engine_.get());
        if (scene_->steps() % kPositionEveryCycles == 0) {
            ledger_->position(scene_->seconds());
            watchCapture();
        }
        checkLedger();
    }

    // While the meeting is captured: a `capture` line whenever the session's
    // lifecycle or its capturing sources change, so that a run can say where
    // and why capture ended before the meeting did (a spool write that
    // failed fences the sources and leaves the session in `error` for the
    // rest of the launch). The snapshot is taken with the meeting going on,
    // as everything this launch waits for.
    void watchCapture() {
        if (watching_ || phase_ != CaptureChaosPhase::capturing) return;
        watching_ = true;
        CaptureClientSnapshot snapshot;
        const std::exception_ptr failure = engine_->run(
            [&snapshot, controller = engine_->controller()]() -> boost::asio::awaitable<void> {
                snapshot = co_await controller->snapshot();
            },
            60'000, [this] { meetingGoesOn(); });
        watching_ = false;
        expect(failure, "the session's snapshot was not taken");
        noteCapture(snapshot);
    }

    // A `capture` line when the session's capture differs from the one written last.
    void noteCapture(const CaptureClientSnapshot& snapshot) {
        std::vector<std::string> capturing;
        for (const CaptureSourceKind kind : snapshot.capturingSources) capturing.emplace_back(toString(kind));
        std::pair<std::string, std::vector<std::string>> state{meetingLifecycleName(snapshot.lifecycle),
                                                               std::move(capturing)};
        if (captureState_ == state) return;
        captureState_ = std::move(state);
        ledger_->capture(scene_->seconds(), captureState_->first, captureState_->second);
        checkLedger();
    }

    // One cycle of the clock after the meeting, watching what the stopped
    // session still owes.
    void pastMeeting() {
        engine_->runtime().advance(meetingCycleMilliseconds);
        if (++cyclesPastMeeting_ % kWatchEveryCycles == 0) watchOwed();
        checkLedger();
    }

    // Once the stop is journaled: draining while records or gaps are still
    // owed to the gateway, finalizing once none are.
    void watchOwed() {
        if (phase_ && (*phase_ == CaptureChaosPhase::finalizing || *phase_ == CaptureChaosPhase::finalized)) return;
        if (!stopJournaled()) return;
        const std::string& id = options_.sessionId;
        const size_t owed = spool_->pendingView(id, std::nullopt).size() + spool_->pendingGaps(id, std::nullopt).size();
        phase(owed > 0 ? CaptureChaosPhase::draining : CaptureChaosPhase::finalizing);
    }

    // The spool or the session record holds a stop of the session.
    bool stopJournaled() {
        if (stopSeen_) return true;
        if (spool_->stopIntent(options_.sessionId)) return stopSeen_ = true;
        const std::optional<CaptureSessionPersistenceRecord> record = engine_->persistence()->load();
        if (!record || record->session.sessionId != options_.sessionId) return false;
        const CaptureSessionState state = record->session.state;
        stopSeen_ = record->stopIntent.has_value() || state == CaptureSessionState::stopping ||
                    state == CaptureSessionState::ended;
        return stopSeen_;
    }

    void expect(const std::exception_ptr& failure, const std::string& what) {
        if (failure) throw LaunchFailure(what + ": " + describeFailure(failure));
    }

    void tearDown() {
        if (engine_) {
            engine_->tearDown();
            engine_.reset();
        }
        spool_ = nullptr;
    }

    CaptureChaosEngineOptions options_;
    CaptureHandoff handoff_;
    std::shared_ptr<CaptureChaosLedgerWriter> ledger_;
    std::unique_ptr<MeetingAudioScene> scene_;
    std::unique_ptr<MeetingSceneDriver> driver_;
    // The engine's spool, while the engine holds it.
    LedgerCaptureAudioSpool* spool_ = nullptr;
    std::unique_ptr<MeetingEngine> engine_;
    bool stopSeen_ = false;
    // The capture last written, and whether a snapshot for it is under way.
    std::optional<std::pair<std::string, std::vector<std::string>>> captureState_;
    bool watching_ = false;
    int64_t meetingSteps_ = 0;
    int64_t cyclesPastMeeting_ = 0;
    std::optional<CaptureChaosPhase> phase_;
};

}  // namespace

void checkCaptureChaosEngineOptions(const CaptureChaosEngineOptions& options) {
    const auto refuse = [](const std::string& why) { throw CaptureChaosEngineUsageError(why); };
    if (options.stateDirectory.empty()) refuse("--state is missing");
    if (options.gatewayURL.empty()) refuse("--gateway is missing");
    if (!isLoopbackGateway(options.gatewayURL)) {
        refuse(std::string("--gateway takes ") + kGatewayTaken + ", not \"" + options.gatewayURL + "\"");
    }
    if (!(options.meetingSeconds >= captureChaosEngineShortestMeetingSeconds &&
          options.meetingSeconds <= captureChaosEngineLongestMeetingSeconds)) {
        refuse("--meeting-seconds must be " + formatToolNumber(captureChaosEngineShortestMeetingSeconds) + "..." +
               formatToolNumber(captureChaosEngineLongestMeetingSeconds));
    }
    if (!(options.fromSeconds >= 0 && options.fromSeconds <= options.meetingSeconds)) {
        refuse("--from-seconds must be 0...the meeting's length (--meeting-seconds, " +
               formatToolNumber(options.meetingSeconds) + ")");
    }
    if (options.spoolMaxBytes && *options.spoolMaxBytes < 1) refuse("--spool-max-bytes must be at least 1");
    if (!isSessionId(options.sessionId)) refuse("--session-id must be 1...128 of A-Z a-z 0-9 . _ -");
}

CaptureToolArguments captureChaosEngineCommandLine(CaptureChaosEngineOptions& options) {
    const auto launchKind = [](const std::string& text) {
        return fromString(text, static_cast<CaptureChaosLaunchKind*>(nullptr));
    };
    CaptureToolArguments commandLine("capture-chaos-engine");
    commandLine.folder("--state", options.stateDirectory, "DIR")
        .required()
        .text("--gateway", options.gatewayURL, "URL", isLoopbackGateway, kGatewayTaken)
        .required()
        .value("--launch", "first|relaunch", "first or relaunch",
               [launchKind](const std::string& text) { return launchKind(text).has_value(); },
               [launchKind, &options](const std::string& text) { options.launch = *launchKind(text); })
        .required()
        .number("--seed", options.seed, uint64_t{0}, std::numeric_limits<uint64_t>::max())
        .number("--meeting-seconds", options.meetingSeconds, captureChaosEngineShortestMeetingSeconds,
                captureChaosEngineLongestMeetingSeconds)
        // The start is at most the meeting's length.
        .number("--from-seconds", options.fromSeconds, 0.0, captureChaosEngineLongestMeetingSeconds,
                "0...--meeting-seconds")
        .flag("--meeting-mix", options.meetingMix)
        .number("--spool-max-bytes", options.spoolMaxBytes, int64_t{1}, std::numeric_limits<int64_t>::max())
        .text("--session-id", options.sessionId, "ID", isSessionId, "1...128 of A-Z a-z 0-9 . _ -");
    return commandLine;
}

CaptureChaosEngineOptions parseCaptureChaosEngineArguments(const std::vector<std::string>& arguments) {
    CaptureChaosEngineOptions options;
    CaptureToolArguments commandLine = captureChaosEngineCommandLine(options);
    if (!commandLine.read(arguments)) throw CaptureChaosEngineUsageError("--help asks for the usage line");
    checkCaptureChaosEngineOptions(options);
    return options;
}

int runCaptureChaosEngineLaunch(const CaptureChaosEngineOptions& options) {
    checkCaptureChaosEngineOptions(options);
    Launch launch(options);
    return launch.run();
}

}  // namespace CaptureTools
