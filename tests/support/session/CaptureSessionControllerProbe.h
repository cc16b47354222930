#pragma once

// The tests' one way into the session controller's private state: each
// function reads one fact (or, for the few seams, sets one) on the
// controller's strand and gives it back as a plain value, so that a test
// checks the fact and not the shape the controller keeps it in.
//
//     auto controller = bundle.startedController();
//     EXPECT_EQ(CaptureSessionControllerProbe::laneEpoch(bundle, controller, CaptureSourceKind::microphone), 2);
//     EXPECT_EQ(CaptureSessionControllerProbe::laneRepairCounters(bundle, controller, kind).overlapDrops, 3);

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureFreshnessProjection.h"
#include "CaptureClientCore/model/CaptureHandoff.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureSourceRestartEvent.h"
#include "CaptureClientCore/model/CaptureStopIntent.h"
#include "CaptureClientCore/session/CaptureLaneRecords.h"
#include "CaptureClientCore/session/CaptureStreamCursors.h"
#include "tests/support/session/CaptureSessionTestHarness.h"

namespace CaptureTestSupport {

struct CaptureSessionControllerProbe {
    using Controller = std::shared_ptr<CaptureClientCore::CaptureSessionController>;

    // ---- what construction kept of the configuration ----------------------
    static int64_t initialHandshakeRetryBudgetMs(CaptureSessionTestBundle& bundle, const Controller& controller);
    static std::optional<int64_t> finalizationJobRequestBudgetMs(CaptureSessionTestBundle& bundle,
                                                                 const Controller& controller);
    static std::optional<int64_t> startingMeetingMixVersion(CaptureSessionTestBundle& bundle,
                                                            const Controller& controller);
    // Whether source callbacks go through the meeting-mix mailbox.
    static bool usesMixAdmission(CaptureSessionTestBundle& bundle, const Controller& controller);
    static bool hasFreshnessTracker(CaptureSessionTestBundle& bundle, const Controller& controller);
    static bool mixerHasSpeakerEvidence(CaptureSessionTestBundle& bundle, const Controller& controller);

    // ---- the session and its connection ------------------------------------
    static std::optional<CaptureClientCore::CaptureHandoff> handoff(CaptureSessionTestBundle& bundle,
                                                                    const Controller& controller);
    static std::optional<std::string> gatewaySessionToken(CaptureSessionTestBundle& bundle,
                                                          const Controller& controller);
    // What the session runs with (the start's versions and what the last
    // accepted handshake granted), and the session platform evidence was
    // last admitted for.
    struct NegotiatedVersions : CaptureClientCore::CaptureNegotiatedVersions {
        std::optional<std::string> platformEvidenceAdmittedSessionId;
        bool operator==(const NegotiatedVersions&) const = default;
    };
    static NegotiatedVersions negotiatedVersions(CaptureSessionTestBundle& bundle, const Controller& controller);
    // Whether the microphone packet gate zero-fills microphone chunks.
    static bool microphoneGateIsMuted(CaptureSessionTestBundle& bundle, const Controller& controller);
    // One source's freshness as the live delivery policy projects it now;
    // none without a live transport policy.
    static std::optional<CaptureClientCore::CaptureFreshnessCode> sourceFreshness(
        CaptureSessionTestBundle& bundle, const Controller& controller, const std::string& sourceId,
        CaptureClientCore::CaptureSourceKind kind);
    // One delivered stream's sequence cursors; all absent for a stream the
    // controller does not know.
    static CaptureClientCore::CaptureStreamCursors streamCursors(CaptureSessionTestBundle& bundle,
                                                                 const Controller& controller,
                                                                 const std::string& sourceId);
    // Whether someone waits for the stream's durable progress.
    static bool awaitsDurableProgress(CaptureSessionTestBundle& bundle, const Controller& controller,
                                      const std::string& sourceId);
    // The stream's delivery watchdog window: the liveness-clock time (ms)
    // since which the stream has made no durable progress; none while the
    // watchdog keeps no window for it.
    static std::optional<int64_t> deliveryWindowStartMs(CaptureSessionTestBundle& bundle, const Controller& controller,
                                                        const std::string& sourceId);

    // ---- the lanes ------------------------------------------------------------
    // The lane's epoch, when it has one.
    static std::optional<int64_t> laneEpoch(CaptureSessionTestBundle& bundle, const Controller& controller,
                                            CaptureClientCore::CaptureSourceKind kind);
    // Whether the lane's source captures, once it was started or stopped.
    static std::optional<bool> laneCaptureActivity(CaptureSessionTestBundle& bundle, const Controller& controller,
                                                   CaptureClientCore::CaptureSourceKind kind);
    // The lane's silence watchdog entry while the lane is watched.
    static std::optional<CaptureClientCore::CaptureLaneWatchdogEntry> laneWatchdog(
        CaptureSessionTestBundle& bundle, const Controller& controller, CaptureClientCore::CaptureSourceKind kind);
    // When the armed lane watchdog fires next.
    static std::optional<int64_t> laneWatchdogDeadlineMs(CaptureSessionTestBundle& bundle,
                                                         const Controller& controller);
    static bool laneWatchdogHoldsSilence(CaptureSessionTestBundle& bundle, const Controller& controller,
                                         CaptureClientCore::CaptureSourceKind kind);
    static bool laneNativelyStalled(CaptureSessionTestBundle& bundle, const Controller& controller,
                                    CaptureClientCore::CaptureSourceKind kind);
    // What the lane repair counted on the lane (all 0 for a lane without a record).
    static CaptureClientCore::CaptureLaneRepairCounters laneRepairCounters(CaptureSessionTestBundle& bundle,
                                                                           const Controller& controller,
                                                                           CaptureClientCore::CaptureSourceKind kind);
    static CaptureClientCore::CaptureMixRepairSessionCounts mixRepairSessionCounts(CaptureSessionTestBundle& bundle,
                                                                                   const Controller& controller);
    // Bounded waits that gave up on a source operation still running, in
    // one phase ("lane_restart", "restart_after_stop", ...).
    static int64_t abandonedSourceOperations(CaptureSessionTestBundle& bundle, const Controller& controller,
                                             const std::string& phase);
    static int64_t abandonedSourceOperationsInAllPhases(CaptureSessionTestBundle& bundle, const Controller& controller);

    // ---- the meeting mixer -----------------------------------------------------
    static size_t mixerWindowCount(CaptureSessionTestBundle& bundle, const Controller& controller);
    static int64_t mixerCommittedEndMs(CaptureSessionTestBundle& bundle, const Controller& controller);

    // ---- source mutations -------------------------------------------------------
    // Holds a restart report as one that arrived while the session was not live.
    static void holdSourceRestart(CaptureSessionTestBundle& bundle, const Controller& controller,
                                  CaptureClientCore::CaptureSourceRestartEvent event);
    // Sets the mutation turn's token (to reach its wrap from the largest value).
    static void setSourceMutationToken(CaptureSessionTestBundle& bundle, const Controller& controller, uint64_t token);
    static uint64_t sourceMutationToken(CaptureSessionTestBundle& bundle, const Controller& controller);

    // ---- the stop path ---------------------------------------------------------
    // Schedules a terminal finalization as the controller's own callers do.
    static void scheduleTerminalFinalization(CaptureSessionTestBundle& bundle, const Controller& controller,
                                             CaptureClientCore::CaptureStopIntent intent,
                                             CaptureClientCore::CaptureTerminationReason termination);
    // The generation the terminal finalizations have reached.
    static int64_t terminalFinalizationGeneration(CaptureSessionTestBundle& bundle, const Controller& controller);

    // ---- the durable release step ----------------------------------------------
    // What the release step touches of one stream, read in place, without a
    // hop: only for a fake's callback that the controller makes on its own
    // strand, in the middle of a door.
    struct DurableStepState {
        CaptureClientCore::CaptureStreamCursors cursors;
        std::optional<int64_t> acknowledged;  // the live session's acknowledgement of the stream
        bool deliveryFailed = false;
        bool transportStalled = false;
        bool awaitsDurableProgress = false;
        bool drainScheduled = false;  // a drain of the stream runs or is asked for
        bool operator==(const DurableStepState&) const = default;
    };
    static DurableStepState durableStepStateInPlace(const Controller& controller, const std::string& sourceId);
    // Marks the stream's delivery failed and the transport stalled, as a
    // failed send and a stall would, without touching the lifecycle.
    static void markDeliveryTrouble(CaptureSessionTestBundle& bundle, const Controller& controller,
                                    const std::string& sourceId);
    // Waits for the stream's durable progress as the stopped drain does.
    static CaptureFoundation::CaptureTask<bool> awaitDurableProgress(CaptureSessionTestBundle& bundle,
                                                                     const Controller& controller,
                                                                     const std::string& sourceId);
    // The doors, each called as its caller calls it, on the strand, in one
    // turn, with `before` and `after` called in that turn around it; each
    // gives the error the door threw, if any.
    struct DoorTurn {
        std::function<void()> before;
        std::function<void()> after;
    };
    // The answer to one live frame, or to a drain's batch.
    enum class FrameAnswer { single, batch };
    // The frames answered: the spool's pending records of the answer's
    // source from `firstSequence` through the answer's sequence.
    static std::exception_ptr applyFrameAcknowledgement(CaptureSessionTestBundle& bundle, const Controller& controller,
                                                        const CaptureClientCore::CaptureIngestAck& ack,
                                                        int64_t firstSequence, FrameAnswer form,
                                                        const DoorTurn& turn);
    static std::exception_ptr applyDurableProgress(CaptureSessionTestBundle& bundle, const Controller& controller,
                                                   const CaptureClientCore::CaptureIngestAck& ack, const DoorTurn& turn);
    // A live session's handshake answer (its acknowledgements and stop
    // control) for the session's own sources.
    static std::exception_ptr applyHandshakeAnswer(CaptureSessionTestBundle& bundle, const Controller& controller,
                                                   const CaptureClientCore::CaptureHandshakeResponse& response,
                                                   const DoorTurn& turn);
    // The gap sent as the drain sends it, answered in full.
    static std::exception_ptr applyGapAcknowledgement(CaptureSessionTestBundle& bundle, const Controller& controller,
                                                      const CaptureClientCore::CaptureSessionGap& gap, const DoorTurn& turn);

private:
    // Runs `step(controller)` on the controller's strand and gives its result.
    template <class T, class Step>
    static T onStrand(CaptureSessionTestBundle& bundle, const Controller& controller, Step step);
};

}  // namespace CaptureTestSupport
