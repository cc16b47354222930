#pragma once

// Turns facts about the capture pipeline into evidence events, wraps each
// in an envelope and offers it to a bounded in-memory buffer that the
// evidence coordinator drains. Besides the buffer it keeps two small
// tables: the unsent spool backlog of each source instance and the sends
// waiting for the gateway's answer.
//
// Safe to call from any thread; every operation returns at once. Table
// updates are short and under one lock (never held while the clock is read
// or while offering to the buffer); offering to the buffer only tries its
// lock, and a busy or full buffer loses the envelope and counts it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CaptureClientCore/evidence/CaptureEvidenceDrain.h"
#include "CaptureClientCore/evidence/CaptureEvidenceEvent.h"
#include "CaptureClientCore/evidence/CaptureEvidenceMonotonicClock.h"
#include "CaptureClientCore/evidence/CaptureEvidenceProcessContext.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureSourceTimingObservation.h"

namespace CaptureClientCore {

class CaptureNativeEvidenceObserver final {
public:
    static constexpr double kAgeLimitMs = 604'800'000;  // 7 days
    static constexpr int64_t kCountCeiling = 1'000'000;
    static constexpr std::size_t kMaximumSourceKeys = 32;
    static constexpr std::size_t kMaximumArrivalTimesPerKey = 128;
    static constexpr std::size_t kMaximumInFlightWaits = 32;
    static constexpr int64_t kMinimumBufferCapacity = 1;
    static constexpr int64_t kMaximumBufferCapacity = 4096;

    // The buffer holds `bufferCapacity` envelopes, limited to 1...4096.
    CaptureNativeEvidenceObserver(CaptureEvidenceProcessContext context,
                                  std::shared_ptr<const CaptureEvidenceMonotonicClock> clock, int64_t bufferCapacity);
    ~CaptureNativeEvidenceObserver();
    CaptureNativeEvidenceObserver(const CaptureNativeEvidenceObserver&) = delete;
    CaptureNativeEvidenceObserver& operator=(const CaptureNativeEvidenceObserver&) = delete;

    const CaptureEvidenceProcessContext& context() const { return context_; }
    // The evidence clock; the session reads it on a source's delivery thread
    // to time a chunk's callback arrival.
    const std::shared_ptr<const CaptureEvidenceMonotonicClock>& clock() const { return clock_; }

    // Everything buffered, oldest first, with the buffer's capacity and the
    // envelopes refused since the previous drain (reset to 0).
    CaptureEvidenceDrain drainBufferedEvidence();

    // A captured chunk with its callback arrival reached the worker:
    // "native.callback_arrived" and "native.worker_admitted".
    void recordWorkerAdmission(const CaptureEvidenceCallbackArrival& arrival, CaptureSourceKind sourceKind,
                               int64_t sourceEpoch);
    // A source's timing report: "native.source_gap" for a gap, else
    // "native.callback_handoff".
    void recordSourceTiming(const CaptureSourceTimingObservation& observation, CaptureSourceKind sourceKind,
                            int64_t sourceEpoch);
    // A frame found unsent in the spool at start (no arrival time). No event.
    void restoreUnsent(CaptureSourceKind sourceKind, int64_t sourceEpoch, int64_t sequence);
    // A frame appended to the spool: one "native.spool_state".
    void recordUnsent(CaptureSourceKind sourceKind, int64_t sourceEpoch, int64_t sequence,
                      const std::optional<CaptureEvidenceCallbackArrival>& callbackArrival);
    // The gateway holds every frame of the instance up to `throughSequence`:
    // one "native.spool_state" when the instance is tracked, else nothing.
    void recordAcknowledged(CaptureSourceKind sourceKind, int64_t sourceEpoch, int64_t throughSequence);
    // A send starts waiting: the instance's spool state (when tracked), then
    // "native.transport_wait".
    CaptureEvidenceTransportWait beginTransportWait(CaptureSourceKind sourceKind, int64_t sourceEpoch,
                                                    CaptureEvidenceSequenceRange sequenceRange, int64_t frameCount);
    // The send's wait ended, with or without an answer.
    void finishTransportWait(const CaptureEvidenceTransportWait& wait, bool responseReceived);
    // "native.reconnect" at the start and end of a reconnect attempt.
    CaptureEvidenceReconnectAttempt beginReconnect();
    void finishReconnect(const CaptureEvidenceReconnectAttempt& attempt, bool succeeded);
    // "native.stop_fence" when a stop begins.
    void recordStopFence();

private:
    struct SourceKey {
        CaptureSourceKind sourceKind;
        int64_t sourceEpoch;
        auto operator<=>(const SourceKey&) const = default;
    };

    struct PendingState {
        int64_t count = 0;
        std::optional<int64_t> lowestSequence;
        std::optional<int64_t> highestSequence;
        std::map<int64_t, double> timestamps;  // spool sequence -> callback arrival
        std::optional<CaptureEvidenceErrorCode> unavailableReason;
    };

    struct InFlightSummary {
        int64_t count = 0;
        std::optional<double> ageMs;
    };

    // The bounded buffer: offers never wait, drains do.
    class Buffer {
    public:
        explicit Buffer(int64_t capacity);
        void offer(CaptureEvidenceEnvelope envelope);
        struct Drained {
            std::vector<CaptureEvidenceEnvelope> envelopes;
            int64_t capacity = 0;
            int64_t droppedRecords = 0;
        };
        Drained drain();

    private:
        void countDrop();

        std::mutex lock_;
        const int64_t capacity_;
        std::atomic<int32_t> droppedRecords_{0};
        std::vector<CaptureEvidenceEnvelope> envelopes_;  // guarded by lock_
    };

    std::optional<double> now() const;
    double timestampOr(const std::optional<double>& reading) const;
    CaptureEvidenceEnvelope envelope(CaptureEvidenceEvent event) const;
    void offer(CaptureEvidenceEvent event);

    // Callers hold lock_.
    CaptureEvidenceEvent spoolEvent(const SourceKey& key, const PendingState& state,
                                    const std::optional<double>& now) const;
    InFlightSummary inFlightSummary(const SourceKey& key, const std::optional<double>& now) const;

    const CaptureEvidenceProcessContext context_;
    const std::shared_ptr<const CaptureEvidenceMonotonicClock> clock_;
    Buffer buffer_;

    std::mutex lock_;
    std::map<SourceKey, PendingState> pending_;                 // guarded by lock_
    std::map<int64_t, CaptureEvidenceTransportWait> inFlight_;  // guarded by lock_
    int64_t nextWaitIdentifier_ = 1;                            // guarded by lock_
    int64_t reconnectCount_ = 0;                                // guarded by lock_
};

}  // namespace CaptureClientCore
