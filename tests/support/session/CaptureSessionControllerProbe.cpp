/*
 * Gives tests a view into a session controller's private state, and a few ways to change it. Most
 * probes go through `onStrand`, which runs a short step inside the controller's isolation, waits
 * for it and hands back a copy. `durableStepStateInPlace` reads within a step already under way,
 * and `awaitDurableProgress` returns a task instead of waiting. The apply functions call one entry
 * of the durable delivery directly, with a turn's hooks run before and after it in the same step,
 * and return what it threw.
 */
#include "tests/support/session/CaptureSessionControllerProbe.h"

#include <boost/asio/awaitable.hpp>

#include <utility>

#include "CaptureClientCore/delivery/CaptureFreshnessProjector.h"
#include "CaptureClientCore/model/CaptureGapAcknowledgement.h"

namespace CaptureTestSupport {

using CaptureClientCore::CaptureFreshnessCode;
using CaptureClientCore::CaptureFreshnessProjector;
using CaptureClientCore::CaptureHandoff;
using CaptureClientCore::CaptureLaneRecord;
using CaptureClientCore::CaptureLaneRepairCounters;
using CaptureClientCore::CaptureLaneWatchdogEntry;
using CaptureClientCore::CaptureMixRepairSessionCounts;
using CaptureClientCore::CaptureSessionController;
using CaptureClientCore::CaptureSourceKind;
using CaptureClientCore::CaptureSourceRestartEvent;
using CaptureClientCore::CaptureStopIntent;
using CaptureClientCore::CaptureTerminationReason;
using Probe = CaptureSessionControllerProbe;
using Bundle = CaptureSessionTestBundle;
using Actor = const CaptureSessionController&;

// Runs `step` on the controller under its isolation and returns the result by value. `T` is
// spelled out by the caller because the coroutine's return type needs it; with void, `co_return
// step(...)` is still valid. The step is a plain function that cannot suspend, so what it reads in
// one call belongs to one moment.
template <class T, class Step>
T Probe::onStrand(Bundle& bundle, const Controller& controller, Step step) {
    // A raw pointer is enough here: the call returns after the step has finished, and the caller's
    // `controller` keeps the object alive until then.
    CaptureSessionController* actor = controller.get();
    return bundle.run([actor, step]() -> boost::asio::awaitable<T> {
        // A second coroutine, because `isolated` takes the work as a callable and starts it
        // itself. `step` is captured by value in both, so neither depends on the other's closure.
        auto body = [actor, step]() -> boost::asio::awaitable<T> { co_return step(*actor); };
        co_return co_await actor->isolated(std::move(body));
    });
}

// ---- what construction kept of the configuration --------------------------------

int64_t Probe::initialHandshakeRetryBudgetMs(Bundle& bundle, const Controller& controller) {
    return onStrand<int64_t>(bundle, controller, [](Actor c) { return c.initialHandshakeRetryBudgetMs_; });
}

std::optional<int64_t> Probe::finalizationJobRequestBudgetMs(Bundle& bundle, const Controller& controller) {
    return onStrand<std::optional<int64_t>>(bundle, controller,
                                            [](Actor c) { return c.finalizationJobRequestBudgetMilliseconds_; });
}

std::optional<int64_t> Probe::startingMeetingMixVersion(Bundle& bundle, const Controller& controller) {
    return onStrand<std::optional<int64_t>>(bundle, controller,
                                            [](Actor c) { return c.negotiated_.startingMeetingMixVersion; });
}

bool Probe::usesMixAdmission(Bundle& bundle, const Controller& controller) {
    return onStrand<bool>(bundle, controller, [](Actor c) { return c.usesMixAdmission(); });
}

// Tells whether a tracker exists, not what it holds.
bool Probe::hasFreshnessTracker(Bundle& bundle, const Controller& controller) {
    return onStrand<bool>(bundle, controller, [](Actor c) { return c.freshnessTracker_.has_value(); });
}

bool Probe::mixerHasSpeakerEvidence(Bundle& bundle, const Controller& controller) {
    return onStrand<bool>(bundle, controller, [](Actor c) { return c.meetingMixer_.isSpeakerEvidenceEnabled(); });
}

// ---- the session and its connection ----------------------------------------------

std::optional<CaptureHandoff> Probe::handoff(Bundle& bundle, const Controller& controller) {
    return onStrand<std::optional<CaptureHandoff>>(bundle, controller, [](Actor c) { return c.handoff_; });
}

std::optional<std::string> Probe::gatewaySessionToken(Bundle& bundle, const Controller& controller) {
    return onStrand<std::optional<std::string>>(bundle, controller, [](Actor c) { return c.gatewaySessionToken_; });
}

// Both values are read in one step, so they fit together; two separate probes could have a change
// fall between them.
Probe::NegotiatedVersions Probe::negotiatedVersions(Bundle& bundle, const Controller& controller) {
    return onStrand<NegotiatedVersions>(bundle, controller, [](Actor c) {
        return NegotiatedVersions{{c.negotiated_}, c.platformEvidenceAdmittedSessionId_};
    });
}

bool Probe::microphoneGateIsMuted(Bundle& bundle, const Controller& controller) {
    return onStrand<bool>(bundle, controller, [](Actor c) { return c.microphonePacketGate_.isMuted(); });
}

// `sourceId` is copied into the step, as in the other probes that take one, so the coroutine holds
// no reference to the caller's string.
CaptureClientCore::CaptureStreamCursors Probe::streamCursors(Bundle& bundle, const Controller& controller,
                                                            const std::string& sourceId) {
    return onStrand<CaptureClientCore::CaptureStreamCursors>(
        bundle, controller, [sourceId](Actor c) { return c.streams_.cursors(sourceId); });
}

// False both for a source without a stream and for a stream on which nobody waits.
bool Probe::awaitsDurableProgress(Bundle& bundle, const Controller& controller, const std::string& sourceId) {
    return onStrand<bool>(bundle, controller, [sourceId](Actor c) {
        const CaptureClientCore::CaptureDeliveredStream* stream = c.streams_.find(sourceId);
        return stream && stream->durableProgressWaiter.has_value();
    });
}

// Empty when the source has no stream or its stream has no delivery watch, so an empty answer
// alone does not tell which.
std::optional<int64_t> Probe::deliveryWindowStartMs(Bundle& bundle, const Controller& controller,
                                                    const std::string& sourceId) {
    return onStrand<std::optional<int64_t>>(bundle, controller, [sourceId](Actor c) -> std::optional<int64_t> {
        const CaptureClientCore::CaptureDeliveredStream* stream = c.streams_.find(sourceId);
        if (!stream || !stream->deliveryWatch) return std::nullopt;
        return stream->deliveryWatch->windowStartMs;
    });
}

// Empty means that the controller has no live transport policy. Otherwise a projector is built
// from that policy for this call and fed the controller's own input for the source, so the code is
// worked out at the time of asking and not read from a stored result.
std::optional<CaptureFreshnessCode> Probe::sourceFreshness(Bundle& bundle, const Controller& controller,
                                                           const std::string& sourceId, CaptureSourceKind kind) {
    return onStrand<std::optional<CaptureFreshnessCode>>(
        bundle, controller, [sourceId, kind](CaptureSessionController& c) -> std::optional<CaptureFreshnessCode> {
            if (!c.liveTransportPolicy_) return std::nullopt;
            return CaptureFreshnessProjector(*c.liveTransportPolicy_).project(c.freshnessInput(sourceId, kind)).code;
        });
}

// ---- the lanes ------------------------------------------------------------------

std::optional<int64_t> Probe::laneEpoch(Bundle& bundle, const Controller& controller, CaptureSourceKind kind) {
    return onStrand<std::optional<int64_t>>(bundle, controller, [kind](Actor c) { return c.lanes_.epoch(kind); });
}

std::optional<bool> Probe::laneCaptureActivity(Bundle& bundle, const Controller& controller, CaptureSourceKind kind) {
    return onStrand<std::optional<bool>>(bundle, controller,
                                         [kind](Actor c) { return c.lanes_.captureActivity(kind); });
}

std::optional<CaptureLaneWatchdogEntry> Probe::laneWatchdog(Bundle& bundle, const Controller& controller,
                                                            CaptureSourceKind kind) {
    return onStrand<std::optional<CaptureLaneWatchdogEntry>>(bundle, controller, [kind](Actor c) {
        const CaptureLaneWatchdogEntry* entry = c.lanes_.watchdog(kind);
        // Copies the entry while still isolated; the pointer itself must not leave the step, as
        // the lane table may change afterwards.
        return entry ? std::optional(*entry) : std::nullopt;
    });
}

std::optional<int64_t> Probe::laneWatchdogDeadlineMs(Bundle& bundle, const Controller& controller) {
    return onStrand<std::optional<int64_t>>(bundle, controller, [](Actor c) { return c.laneWatchdogDeadlineMs_; });
}

bool Probe::laneWatchdogHoldsSilence(Bundle& bundle, const Controller& controller, CaptureSourceKind kind) {
    return onStrand<bool>(bundle, controller, [kind](Actor c) { return c.lanes_.watchdogHoldsSilence(kind); });
}

bool Probe::laneNativelyStalled(Bundle& bundle, const Controller& controller, CaptureSourceKind kind) {
    return onStrand<bool>(bundle, controller, [kind](Actor c) { return c.lanes_.isNativeStalled(kind); });
}

// A kind without a lane record gives default counters, the same answer as a lane whose counters
// still have their defaults.
CaptureLaneRepairCounters Probe::laneRepairCounters(Bundle& bundle, const Controller& controller,
                                                    CaptureSourceKind kind) {
    return onStrand<CaptureLaneRepairCounters>(bundle, controller, [kind](Actor c) {
        const CaptureLaneRecord* record = c.lanes_.find(kind);
        return record ? record->repair : CaptureLaneRepairCounters{};
    });
}

CaptureMixRepairSessionCounts Probe::mixRepairSessionCounts(Bundle& bundle, const Controller& controller) {
    return onStrand<CaptureMixRepairSessionCounts>(bundle, controller,
                                                   [](Actor c) { return c.mixRepairSessionCounts_; });
}

// A phase without an entry counts as 0. Looking it up with find adds no entry to the map, so
// asking does not change what the controller holds.
int64_t Probe::abandonedSourceOperations(Bundle& bundle, const Controller& controller, const std::string& phase) {
    return onStrand<int64_t>(bundle, controller, [phase](Actor c) {
        auto found = c.abandonedSourceOperations_.find(phase);
        return found == c.abandonedSourceOperations_.end() ? int64_t{0} : found->second;
    });
}

// Adds up the counts of the phases: entries of 2 and 1 give 3, and an empty map gives 0.
int64_t Probe::abandonedSourceOperationsInAllPhases(Bundle& bundle, const Controller& controller) {
    return onStrand<int64_t>(bundle, controller, [](Actor c) {
        int64_t total = 0;
        for (const auto& [phase, count] : c.abandonedSourceOperations_) total += count;
        return total;
    });
}

// ---- the meeting mixer -------------------------------------------------------------

size_t Probe::mixerWindowCount(Bundle& bundle, const Controller& controller) {
    return onStrand<size_t>(bundle, controller, [](Actor c) { return c.meetingMixer_.windowCount(); });
}

int64_t Probe::mixerCommittedEndMs(Bundle& bundle, const Controller& controller) {
    return onStrand<int64_t>(bundle, controller, [](Actor c) { return c.meetingMixer_.committedEndMs(); });
}

// ---- source mutations ----------------------------------------------------------------

void Probe::holdSourceRestart(Bundle& bundle, const Controller& controller, CaptureSourceRestartEvent event) {
    onStrand<void>(bundle, controller,
                   [event](CaptureSessionController& c) { c.lanes_.lane(event.sourceKind).deferredRestart = event; });
}

// Overwrites the token directly, so that a test can choose the value the controller goes on from;
// `sourceMutationToken` reads it back.
void Probe::setSourceMutationToken(Bundle& bundle, const Controller& controller, uint64_t token) {
    onStrand<void>(bundle, controller, [token](CaptureSessionController& c) { c.sourceMutationToken_ = token; });
}

uint64_t Probe::sourceMutationToken(Bundle& bundle, const Controller& controller) {
    return onStrand<uint64_t>(bundle, controller, [](Actor c) { return c.sourceMutationToken_; });
}

// ---- the stop path -------------------------------------------------------------------

void Probe::scheduleTerminalFinalization(Bundle& bundle, const Controller& controller, CaptureStopIntent intent,
                                         CaptureTerminationReason termination) {
    onStrand<void>(bundle, controller, [intent, termination](CaptureSessionController& c) {
        c.scheduleTerminalFinalization(intent, termination, CaptureSessionController::noDrainExcluded);
    });
}

int64_t Probe::terminalFinalizationGeneration(Bundle& bundle, const Controller& controller) {
    return onStrand<int64_t>(bundle, controller, [](Actor c) { return c.terminalFinalizationGeneration_; });
}


// ---- the durable release step --------------------------------------------------------

Probe::DurableStepState Probe::durableStepStateInPlace(const Controller& controller, const std::string& sourceId) {
    const CaptureSessionController& c = *controller;
    c.assertIsolated(__func__);
    DurableStepState state;
    state.cursors = c.streams_.cursors(sourceId);
    // Without a session, or without an entry for this source, `acknowledged` keeps its default.
    if (c.session_) {
        const auto held = c.session_->acknowledgements.find(sourceId);
        if (held != c.session_->acknowledgements.end()) state.acknowledged = held->second;
    }
    // A source without a stream leaves the three stream fields at their defaults.
    if (const CaptureClientCore::CaptureDeliveredStream* stream = c.streams_.find(sourceId)) {
        state.deliveryFailed = stream->deliveryFailed;
        state.awaitsDurableProgress = stream->durableProgressWaiter.has_value();
        // Counts a drain that is running as well as one asked for but not yet begun.
        state.drainScheduled = stream->draining || stream->drainRequested;
    }
    state.transportStalled = c.transportStalled_;
    return state;
}

// Sets the stream's failure flag and the controller's stall flag in one step, without a real
// delivery failing. `durableStepStateInPlace` reports both, so a test can see what a later answer
// does to each.
void Probe::markDeliveryTrouble(Bundle& bundle, const Controller& controller, const std::string& sourceId) {
    onStrand<void>(bundle, controller, [sourceId](CaptureSessionController& c) {
        c.streams_.stream(sourceId).deliveryFailed = true;
        c.transportStalled_ = true;
    });
}

// Spawned and not run to its end, because the wait is over only once something else makes
// progress, and the test has to be free to cause that. The task holds a raw pointer, so the caller
// must keep the controller alive until it ends; `sourceId` is copied for the same reason.
CaptureFoundation::CaptureTask<bool> Probe::awaitDurableProgress(Bundle& bundle, const Controller& controller,
                                                                 const std::string& sourceId) {
    CaptureSessionController* actor = controller.get();
    return bundle.runtime().spawn([actor, sourceId]() -> boost::asio::awaitable<bool> {
        auto body = [actor, sourceId]() -> boost::asio::awaitable<bool> {
            co_return co_await actor->waitForDurableProgress(sourceId);
        };
        co_return co_await actor->isolated(std::move(body));
    });
}

namespace {

// Runs one door between the turn's two calls and gives what it threw.
template <class Door>
std::exception_ptr thrownBy(const Probe::DoorTurn& turn, Door door) {
    // Stays null when the door returns normally. The hooks are outside the try block, so an
    // exception from a hook leaves this function instead of being returned as the door's.
    std::exception_ptr error;
    if (turn.before) turn.before();
    try {
        door();
    } catch (...) {
        error = std::current_exception();
    }
    // Runs after a throw as well, so a test can look at the state a failed door left behind,
    // before the step ends and other work can get in.
    if (turn.after) turn.after();
    return error;
}

}  // namespace

// Applies an acknowledgement as if it answered frames the controller had sent. The frames are made
// anew from the spool's pending records, and the session and spool must exist.
std::exception_ptr Probe::applyFrameAcknowledgement(Bundle& bundle, const Controller& controller,
                                                    const CaptureClientCore::CaptureIngestAck& ack,
                                                    int64_t firstSequence, FrameAnswer form,
                                                    const DoorTurn& turn) {
    return onStrand<std::exception_ptr>(bundle, controller, [ack, firstSequence, form, turn](CaptureSessionController& c) {
        // Gathered before the turn begins, so what `turn.before` changes in the spool does not
        // alter the frames.
        std::vector<CaptureClientCore::CaptureIngestFrame> frames;
        for (const CaptureClientCore::CaptureSpoolRecord& record : c.spool_->pending(ack.sessionId, ack.sourceId)) {
            // Keeps both ends of the range: with `firstSequence` 3 and an acknowledged 5, pending
            // records 2 to 6 give frames 3, 4 and 5. If the range is empty or nothing in it is
            // pending, the door gets an empty list.
            if (record.sequence < firstSequence || record.sequence > ack.sequence) continue;
            frames.push_back(c.ingestFrame(record, c.session_->writerGeneration, false));
        }
        return thrownBy(turn, [&] {
            const CaptureSessionController::AcknowledgementForm answer =
                form == FrameAnswer::batch ? CaptureSessionController::AcknowledgementForm::batch
                                           : CaptureSessionController::AcknowledgementForm::single;
            c.durableDelivery_.applyAcknowledgement(ack, frames, answer);
        });
    });
}

// Takes the path for progress that comes without frames: the acknowledgement goes in alone, and
// the optional second argument is left empty.
std::exception_ptr Probe::applyDurableProgress(Bundle& bundle, const Controller& controller,
                                               const CaptureClientCore::CaptureIngestAck& ack, const DoorTurn& turn) {
    return onStrand<std::exception_ptr>(bundle, controller, [ack, turn](CaptureSessionController& c) {
        return thrownBy(turn, [&] { c.durableDelivery_.applyDurableProgress(ack, std::nullopt); });
    });
}

std::exception_ptr Probe::applyHandshakeAnswer(Bundle& bundle, const Controller& controller,
                                               const CaptureClientCore::CaptureHandshakeResponse& response,
                                               const DoorTurn& turn) {
    return onStrand<std::exception_ptr>(bundle, controller, [response, turn](CaptureSessionController& c) {
        return thrownBy(turn, [&] {
            // A copy, made after `turn.before`, so the door's argument stays the same even if
            // applying the answer changes the session's own list. A session must exist.
            const std::vector<CaptureClientCore::CaptureSourceDescriptor> sources = c.session_->sources;
            // A default value: no particular stop is passed along with the answer.
            const CaptureSessionController::AcknowledgedStop live;
            c.durableDelivery_.applyHandshakeAnswer(response, sources, live);
        });
    });
}

std::exception_ptr Probe::applyGapAcknowledgement(Bundle& bundle, const Controller& controller,
                                                  const CaptureClientCore::CaptureSessionGap& gap, const DoorTurn& turn) {
    return onStrand<std::exception_ptr>(bundle, controller, [gap, turn](CaptureSessionController& c) {
        return thrownBy(turn, [&] {
            // The request comes from the controller's own builder and the acknowledgement is
            // derived from it, so the two match without the test spelling out their fields. Both
            // are made inside the door, so an exception from building them is returned too.
            const CaptureClientCore::CaptureGapRequest request = c.gapRequest(gap);
            const CaptureSessionController::AcknowledgedStop live;
            c.durableDelivery_.applyGapAcknowledgement(CaptureClientCore::CaptureGapAcknowledgement::answering(request),
                                                       request, gap, live);
        });
    });
}

}  // namespace CaptureTestSupport
