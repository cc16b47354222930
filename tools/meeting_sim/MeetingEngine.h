#pragma once

// One launch of the app on the simulated meeting's machine: the session
// controller with the real sources (the microphone with its output
// reference and echo canceller, the meeting application's process tap) on
// the audio stand-ins of a MeetingAudioScene, the encrypted file spool with
// its key in the file-backed Keychain stand-in, the session record in
// FileCaptureSessionPersistence and the real gateway transport. Nothing of
// a MeetingEngine survives it but what it wrote to disk; the next launch
// is a new MeetingEngine over the same files.
//
// Everything runs on a virtual clock kept in step with the meeting by a
// MeetingSceneDriver: each 10 ms IO cycle of the scene moves the engine's
// clock 10 ms, so a meeting runs faster than real time; only the sockets
// to the gateway are real.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "CaptureClientCore/delivery/CaptureAudioSpool.h"
#include "CaptureClientCore/delivery/CaptureRetryPolicy.h"
#include "CaptureClientCore/model/CaptureAudioSource.h"
#include "CaptureClientCore/model/CaptureClientSnapshot.h"
#include "CaptureClientCore/model/CaptureHandoff.h"
#include "CaptureClientCore/model/CaptureSessionPersistence.h"

namespace CaptureFoundation {
class CaptureTestRuntime;
}  // namespace CaptureFoundation

namespace CaptureClientCore {
class CaptureSessionController;
class MicrophoneAudioSource;
class SelectedApplicationAudioSource;
class TaskCaptureRetrySleeper;
class URLSessionCaptureGatewayTransport;
}  // namespace CaptureClientCore

namespace CaptureTools {

class MeetingAppStorage;
class MeetingAudioScene;

// The length of one IO cycle of the scene, and of one step of the engine's clock.
inline constexpr int64_t meetingCycleMilliseconds = 10;
// The sources' ids.
inline constexpr const char* meetingMicrophoneSourceId = "microphone";
inline constexpr const char* meetingAudioSourceId = "meeting-audio";
// The virtual host time of the meeting's first frame, and the wall clock's
// reading at virtual time zero (the meeting starts at 1,700,000,000,000 ms).
inline constexpr int64_t meetingHostStartNanoseconds = 1'000'000'000'000;
inline constexpr int64_t meetingWallAtZeroMilliseconds = 1'700'000'000'000 - meetingHostStartNanoseconds / 1'000'000;

// The controller's retry policy in a meeting's engine (a drain's waits
// between its attempts among others): patient enough for an outage of
// several seconds.
CaptureClientCore::CaptureRetryPolicy meetingRetryPolicy();

// How often, and how far apart in the meeting, the app asks again for a
// restore that failed for now.
inline constexpr int meetingRestoreAttempts = 5;
inline constexpr int64_t meetingRestoreRetryMilliseconds = 1000;

// Whether the app asks again for a restore that failed with `failure`:
// the gateway said "later" (a retryable refusal, a retryable provider
// failure) or did not answer in time, or the connection itself failed
// (a transport error, which is no CaptureClientError). A restoring start
// sends its handshake once, so asking again is the app's part.
bool restoreMayBeAskedAgain(const std::exception_ptr& failure);

// The handoff the web API would give for a meeting session.
CaptureClientCore::CaptureHandoff meetingHandoff(const std::string& sessionId);

// Counts the IO cycles the backends' workers have handled, so a driver can
// let each device's cycle be consumed before the next device runs (the
// stand-in's hand-off would otherwise drop cycles as a real one under load).
struct MeetingCycleProgress {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t events = 0;
    void note();
    bool waitFor(int64_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    int64_t count();
};

// Where the meeting is: the first frame of the cycle under way, and the
// host time of the meeting's first frame.
struct MeetingSceneClock {
    std::atomic<int64_t> frame{0};
    uint64_t hostAtZero = 0;
    double rate = 48000;
    // The meeting's time, the one time base of a run: nanoseconds since the
    // meeting's first frame on the running engine's clock (on the scene's
    // while no engine runs). Kept by the driver and the engine as they move
    // time; read from any thread.
    std::atomic<int64_t> meetingNanoseconds{0};
};

// Every chunk one source handed the controller, in order, across launches.
struct MeetingLaneChunks {
    std::mutex mutex;
    std::vector<CaptureClientCore::CaptureAudioChunk> chunks;
};

// The app's files on disk.
struct MeetingEngineFiles {
    std::filesystem::path keychain;
    std::filesystem::path spool;
    std::filesystem::path record;
};

struct MeetingEngineOptions {
    // The gateway's base URL ("http://127.0.0.1:PORT/gw/").
    std::string gatewayURL;
    // A meeting-mix session (the controller mixes the lanes into one stream).
    bool meetingMix = false;
    // The spool's capacity; none: the spool's default.
    std::optional<int64_t> spoolMaxBytes;
    // Given the spool the launch opened, the spool the controller gets (a
    // decorator over it); none: the opened spool itself. The engine holds
    // it and lets it go in tearDown(), before the spool's key provider: a
    // caller must not keep it longer.
    std::function<std::shared_ptr<CaptureClientCore::CaptureAudioSpool>(
        std::shared_ptr<CaptureClientCore::CaptureAudioSpool>)>
        wrapSpool;
    // When given, every chunk each source hands the controller is copied here.
    std::shared_ptr<MeetingLaneChunks> microphoneChunks;
    std::shared_ptr<MeetingLaneChunks> meetingChunks;
    // The controller's reconnect jitter (given the ceiling, a draw in
    // 0...ceiling); none: the system's random source.
    std::function<int64_t(int64_t)> reconnectJitter;
};

// A reconnect jitter drawn from `seed` (MeetingRandom): the same seed gives
// the same draws, in 0...ceiling. Safe to call from any thread; the draws
// go on across launches that share it.
std::function<int64_t(int64_t)> meetingReconnectJitter(uint64_t seed);

class MeetingEngine;

// Plays a MeetingAudioScene one IO cycle at a time, on the one virtual host
// clock of the meeting (the scene's frame f is at hostAtZero + f / rate).
class MeetingSceneDriver {
public:
    MeetingSceneDriver(MeetingAudioScene& scene, int64_t hostAtZeroNanoseconds = meetingHostStartNanoseconds);
    MeetingSceneDriver(const MeetingSceneDriver&) = delete;
    MeetingSceneDriver& operator=(const MeetingSceneDriver&) = delete;

    MeetingAudioScene& scene() const { return scene_; }
    const std::shared_ptr<MeetingSceneClock>& clock() const { return clock_; }
    const std::shared_ptr<MeetingCycleProgress>& progress() const { return progress_; }
    // The virtual host time of the step under way.
    int64_t nowNanoseconds() const;

    // One step of the meeting: every running device's cycle, each consumed
    // before the next runs, then (with an engine) the engine's turn at the
    // new time. Without an engine (the app is not running) only the scene
    // moves.
    void step(MeetingEngine* engine);
    // After the engine was torn down: cycles handed to its workers are no
    // longer waited for.
    void resynchronize();
    // IO cycles whose events were waited for in vain.
    int64_t stalls() const { return stalls_; }

private:
    MeetingAudioScene& scene_;
    std::shared_ptr<MeetingSceneClock> clock_;
    std::shared_ptr<MeetingCycleProgress> progress_;
    int64_t hostAtZero_;
    int64_t expectedEvents_ = 0;
    int64_t stalls_ = 0;
};

// Everything a launch of the app holds.
class MeetingEngine {
public:
    // Opens the spool (creating its key at the first launch) and builds the
    // sources, the transport and the controller at the driver's current
    // time; starts nothing. Throws the spool's and the controller's errors.
    MeetingEngine(MeetingSceneDriver& driver, const MeetingEngineFiles& files, const MeetingEngineOptions& options);
    ~MeetingEngine();
    MeetingEngine(const MeetingEngine&) = delete;
    MeetingEngine& operator=(const MeetingEngine&) = delete;

    CaptureFoundation::CaptureTestRuntime& runtime() { return *runtime_; }
    const std::shared_ptr<CaptureClientCore::CaptureSessionController>& controller() const { return controller_; }
    // The spool the controller writes to (the decorator, when one was given).
    const std::shared_ptr<CaptureClientCore::CaptureAudioSpool>& spool() const { return spool_; }
    const std::shared_ptr<CaptureClientCore::CaptureSessionPersistence>& persistence() const { return persistence_; }

    // Runs `body` on the runtime until it ends, letting the sockets work in
    // real time and moving virtual time in steps when nothing is ready:
    // through `tick` when given (one cycle of the meeting, which moves the
    // runtime's time too), else by a cycle's length. Returns the body's
    // failure, or a runtime_error when it did not end within `virtualLimitMs`.
    std::exception_ptr run(std::function<boost::asio::awaitable<void>()> body, int64_t virtualLimitMs = 60'000,
                           const std::function<void()>& tick = {});

    // The app's restore at launch: restoreOnAppLaunch(handoff), asked again
    // `retryMilliseconds` of the meeting later (through `tick`, which moves
    // the meeting a cycle) while it fails as restoreMayBeAskedAgain says and
    // the controller stays idle, at most `attempts` times in all. Returns
    // the last failure; none when the restore went through. `onRetry` hears
    // each failure that is asked again.
    std::exception_ptr restoreOnAppLaunch(const CaptureClientCore::CaptureHandoff& handoff,
                                          const std::function<void()>& tick,
                                          const std::function<void(const std::exception_ptr&)>& onRetry = {},
                                          int attempts = meetingRestoreAttempts,
                                          int64_t retryMilliseconds = meetingRestoreRetryMilliseconds);

    // Moves the engine's virtual time by `milliseconds` (and the meeting's
    // time with it), running what comes due: the runtime's timers, then the
    // microphone's stall watchdog.
    void advance(int64_t milliseconds);

    // The highest sequence the controller has issued, per source (sources
    // that issued none left out).
    std::map<std::string, int64_t> issuedSequences();
    CaptureClientCore::CaptureClientSnapshot snapshot();

    // The process ends: the controller's tasks and the sources' hardware
    // go, then everything else; what is on disk stays.
    void tearDown();

    // Repeating timers on the engine's virtual time (the microphone's stall
    // watchdog), run by advance().
    class VirtualTimers;

private:
    std::shared_ptr<MeetingSceneClock> sceneClock_;
    std::unique_ptr<CaptureFoundation::CaptureTestRuntime> runtime_;
    std::shared_ptr<VirtualTimers> timers_;
    std::shared_ptr<CaptureClientCore::TaskCaptureRetrySleeper> sleeper_;
    std::unique_ptr<MeetingAppStorage> storage_;
    std::shared_ptr<CaptureClientCore::CaptureAudioSpool> spool_;
    std::shared_ptr<CaptureClientCore::CaptureSessionPersistence> persistence_;
    std::shared_ptr<CaptureClientCore::MicrophoneAudioSource> microphone_;
    std::shared_ptr<CaptureClientCore::SelectedApplicationAudioSource> meetingAudio_;
    std::shared_ptr<CaptureClientCore::URLSessionCaptureGatewayTransport> transport_;
    std::shared_ptr<CaptureClientCore::CaptureSessionController> controller_;
};

// The name of a lifecycle ("idle", "active", ...).
std::string meetingLifecycleName(CaptureClientCore::CaptureClientLifecycle lifecycle);
// The text of a failure.
std::string describeFailure(const std::exception_ptr& error);

}  // namespace CaptureTools
