#pragma once

// The meeting's sound when the meeting runs in a browser tab: the page
// captures it and the desktop app pushes its 100 ms PCM frames into
// `receive`. Each frame is judged by the admission rules, mapped to host
// time through the clock correlation and handed on unchanged as one chunk.
// The source watches its clocks for sleep (re-basing the correlation and
// raising the epoch) and for a stalled stream (a continuous-clock second
// without a frame ends it).
//
// Thread safety: one recursive lock guards everything. `receive` and the
// watchdog tick only try it and never wait; the other members wait for it.
// Handlers are called with the lock held on the thread that caused them and
// may call back in (a nested `receive` answers busy).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/model/CaptureAudioSource.h"
#include "CaptureClientCore/sources/BrowserAudioFrameAdmission.h"
#include "CaptureClientCore/sources/CaptureSleepWakeMonitor.h"
#include "foundation/CaptureError.h"
#include "foundation/Uuid.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CaptureClientCore {

struct BrowserAudioSourceCounters {
    int64_t clockBracketRetries = 0;
    int64_t clockBracketBusyDrops = 0;
    bool operator==(const BrowserAudioSourceCounters&) const = default;
};

enum class BrowserAudioSourceLoss { trackEnded, permissionRevoked, clockDiscontinuity, transportClosed, frameTimeout };
std::string_view toString(BrowserAudioSourceLoss loss);
std::optional<BrowserAudioSourceLoss> fromString(std::string_view text, BrowserAudioSourceLoss*);

class BrowserAudioSourceStartError final : public CaptureFoundation::CaptureError {
public:
    enum class Case { alreadyStarted, invalidEpoch, notReady, ended };
    explicit BrowserAudioSourceStartError(Case value);
    std::string qualifiedTypeName() const override { return "CaptureClientCore.BrowserAudioSourceStartError"; }
    int64_t code() const override { return static_cast<int64_t>(value_); }
    Case value() const { return value_; }

private:
    Case value_;
};

struct BrowserAudioSourceReceiveResult {
    enum class Case { rejected, accepted, primed, notRunning, busy };
    Case kind = Case::busy;
    std::optional<BrowserAudioFrameRejection> rejection;  // with `rejected`

    static BrowserAudioSourceReceiveResult rejected(BrowserAudioFrameRejection r) { return {Case::rejected, r}; }
    static BrowserAudioSourceReceiveResult of(Case c) { return {c, std::nullopt}; }
    bool operator==(const BrowserAudioSourceReceiveResult&) const = default;
};

class BrowserMeetingAudioSource final : public CaptureAudioSource,
                                        public CaptureSourceRestartReporting,
                                        public CaptureSourceTimingReporting,
                                        public CaptureSourceSelfRestarting,
                                        public std::enable_shared_from_this<BrowserMeetingAudioSource> {
public:
    static constexpr uint64_t maximumFrameSilenceNanoseconds = 1'000'000'000;
    static constexpr std::string_view kWatchdogQueueLabel = "com.kelbrin.capture.browser-watchdog";

    // None without a continuous anchor in `clock`, or when the stream start
    // cannot be mapped to host time. Starts nothing. The watchdog queue
    // (default: one shared by every browser source, never destroyed) must
    // outlive the source.
    static std::shared_ptr<BrowserMeetingAudioSource> create(std::string sourceId, CaptureFoundation::Uuid bindingId,
                                                             uint64_t browserStreamStartMicroseconds,
                                                             BrowserAudioClockCorrelation clock,
                                                             std::shared_ptr<const CaptureMonotonicClock> monotonicClock,
                                                             std::shared_ptr<const CaptureMonotonicClock> livenessClock,
                                                             std::shared_ptr<CaptureSleepWakeMonitoring> sleepWakeMonitor,
                                                             CaptureFoundation::SerialQueue* watchdogQueue = nullptr);
    ~BrowserMeetingAudioSource() override;

    std::string sourceId() const override { return sourceId_; }
    CaptureSourceKind kind() const override { return CaptureSourceKind::meetingAudio; }
    boost::asio::awaitable<CaptureSourceReadiness> readiness() override;
    boost::asio::awaitable<void> start(int64_t epoch, CaptureAudioChunkHandler onChunk) override;
    boost::asio::awaitable<void> stop() override;
    boost::asio::awaitable<void> requestRestart(CaptureSourceSelfRestartReason reason) override;

    BrowserAudioSourceReceiveResult receive(const CaptureFoundation::Uuid& bindingId, uint64_t firstSampleIndex,
                                            uint64_t capturedAtMicroseconds, std::span<const uint8_t> pcm16);
    void reportLoss(const CaptureFoundation::Uuid& bindingId, BrowserAudioSourceLoss reason);

    CaptureSourceRestartHandler onSourceRestart() const override;
    void setOnSourceRestart(CaptureSourceRestartHandler handler) override;
    CaptureSourceTimingHandler onTimingObservation() const override;
    void setOnTimingObservation(CaptureSourceTimingHandler handler) override;

    BrowserAudioSourceCounters counters() const;
    int64_t epoch() const;
    // What the watchdog timer does every 250 ms; callable directly.
    void runWatchdogTick();
    uint64_t completedFrameEndNanoseconds(uint64_t now, uint64_t age);

    BrowserMeetingAudioSource(std::string sourceId, CaptureFoundation::Uuid bindingId, BrowserAudioClockCorrelation clock,
                              BrowserAudioFrameAdmission admission, std::shared_ptr<const CaptureMonotonicClock> monotonicClock,
                              std::shared_ptr<const CaptureMonotonicClock> livenessClock,
                              std::shared_ptr<CaptureSleepWakeMonitoring> sleepWakeMonitor,
                              CaptureFoundation::SerialQueue* watchdogQueue);

private:
    std::optional<BrowserAudioNativeClockSample> currentClockSample();
    void expireIfNeeded(const BrowserAudioNativeClockSample& sample);
    void finish(std::optional<BrowserAudioSourceLoss> loss);
    void restartEpoch(const BrowserAudioNativeClockSample& sample, std::string_view reason);
    void performRequestedRestart(std::string_view reason);
    bool isFresh(const BrowserAudioNativeClockSample& sample) const;
    void scheduleWatchdog(uint64_t generation);
    void emitRestart(bool isAvailable, std::string_view reason);

    const std::string sourceId_;
    const CaptureFoundation::Uuid bindingId_;
    const std::shared_ptr<const CaptureMonotonicClock> monotonicClock_;
    const std::shared_ptr<const CaptureMonotonicClock> livenessClock_;
    const std::shared_ptr<CaptureSleepWakeMonitoring> sleepWakeMonitor_;
    CaptureFoundation::SerialQueue& watchdogQueue_;
    BrowserAudioClockCorrelation correlation_;
    mutable std::recursive_mutex lock_;
    bool watchdogRunning_ = false;
    uint64_t watchdogGeneration_ = 0;
    BrowserAudioFrameAdmission admission_;
    bool started_ = false;
    bool receiving_ = false;
    bool ended_ = false;
    int64_t epoch_ = 1;
    std::optional<uint64_t> lastFrameAtNanoseconds_;
    std::optional<uint64_t> lastFrameCompletedAtNanoseconds_;
    std::optional<uint64_t> lastLivenessAtNanoseconds_;
    bool restartRequestQueued_ = false;
    BrowserAudioSourceCounters counterState_;
    std::optional<uint64_t> lastAgeClampLoggedAtNanoseconds_;
    CaptureAudioChunkHandler chunkHandler_;
    CaptureSourceRestartHandler restartHandler_;
    CaptureSourceTimingHandler timingHandler_;
};

}  // namespace CaptureClientCore
