#pragma once

// What each door that makes a stream's audio durable does once the gateway's
// answer has been checked: the steps of the one release step, as a pure
// table. `CaptureDurableDelivery::releaseDurable` carries them out in this
// order:
//
//   [spool, if it comes first] cursors, the session's acknowledgement and its
//   not-durable repair records, [delivery failure, spool,] evidence, health,
//   save, [delivery failure and health, if after the save,] waiter, gap drain.
//
// A door is one row; each field says how that door takes one step, and why.
// Rows name every field (a field left out reads `unset`, which the checks
// below refuse), and the checks at the end hold the couplings the
// interpreter relies on.
//
// Setting every stream's cursors from a set of acknowledgements
// (`CaptureDeliveredStreams::resetFromAcknowledgements`) is not a door. A
// start sets them from the gateway's answer; a restore that takes over a
// stopped session sets them from the saved record, whose acknowledgements
// were released in the spool before they were saved. Neither releases,
// retires, saves or wakes anything itself: what the gateway holds durably is
// released by the handshake door that follows, the start's own or the
// stopped session's.

#include <cstdint>

namespace CaptureClientCore {

// The doors that move a stream's durable position.
enum class DurableReleaseDoor {
    frameSingle,           // the live send's acknowledgement of one frame
    frameBatch,            // the drain's acknowledgement of a batch (and the stopped drain's)
    durableProgress,       // the gateway's unsolicited durable progress
    handshake,             // one source of a handshake's acknowledgements
    handshakeStopControl,  // the acknowledgement a handshake's stop control carries
    gapAcknowledgement,    // a gap's acknowledgement
};

// Whether the door's answer names the kind and epoch it is in.
enum class DurableAnswerTerms {
    unset,
    none,          // the answer names no source kind or epoch
    kindAndEpoch,  // the door hands over the kind and epoch of its answer
};

// How the stream's cursors move.
enum class DurableCursorMove {
    unset,
    adoptFrameAcknowledgement,  // durable set to the answer's, even lower; issued raised to its accepted point
    acknowledgeHandshake,       // durable, accepted and issued raised to the acknowledged point
    acknowledgeGap,             // every sequence cursor raised to the gap's end; durable progress marked
};

// Which pending spool records are released.
enum class DurableSpoolRelease {
    unset,
    none,        // the door answers for no spooled frame
    eachRecord,  // every record through the durable point, one release each
    lastRecord,  // only the last record through it: the spool releases all below it with it
};

// How the records through the durable point are found. The sorted view is
// the spool's own; the every-pending scan takes the records the door already
// read when it hands them over. Either scan checks each record through the
// point against the session the door names.
enum class DurableSpoolScan {
    unset,
    sortedView,    // the prefix of the pending records in sequence order
    everyPending,  // each pending record is looked at, wherever it stands
};

enum class DurableSpoolStepAt { unset, afterCursors, beforeCursors };
enum class DurableFailureClear { unset, unchanged, whenEpochCurrent, always };
enum class DurableEvidence { unset, none, asGiven, lastReleasedElseGiven };
enum class DurableHealth { unset, unchanged, beforeSave, afterSave };
enum class DurableSave { unset, now, afterAllSources };
enum class DurableWaiter { unset, left, woken };
enum class DurableGapDrain { unset, none, whenGapWaits };

struct DurableReleaseSteps {
    DurableAnswerTerms terms;
    DurableCursorMove cursors;
    DurableSpoolRelease release;
    DurableSpoolScan scan;
    DurableSpoolStepAt spoolAt;
    DurableFailureClear failure;
    DurableEvidence evidence;
    DurableHealth health;
    DurableSave save;
    DurableWaiter waiter;
    DurableGapDrain gapDrain;

    bool operator==(const DurableReleaseSteps&) const = default;
};

// The steps of one door.
//
// - Frames, single and batch: the live send answers one frame, and each
//   spooled record it stood for is released; a batch answer names its last
//   frame, and releasing that one releases the batch, so nothing is released
//   while nothing is durable yet. The delivery failure clears only when the
//   answer is for the source's current epoch: an answer for an old epoch says
//   nothing of the new one. Evidence, the stall and the lifecycle follow the
//   answer, then the record is saved.
// - Durable progress: as a batch answer, with the evidence in the terms of the
//   last record released (the progress names the stream's current kind and
//   epoch, which the record released may be older than); it alone wakes the
//   stopped drain's waiter, which waits for exactly this message, and it
//   alone may leave a gap due with no drain running to send it.
// - Handshake: the acknowledgements may lower the cursors (the gateway's
//   answer is the truth of a new connection), every record at or below the
//   point is released, and each must belong to the session the handshake
//   started from (the door hands it over to check them against), or the
//   gateway answered another session. One save covers all sources, once
//   every source is through.
// - The handshake's stop control: its answer was checked against the spooled
//   records it names before anything moved, so the release comes first and
//   the cursors after; it does not touch health, which the stop owns.
// - Gap acknowledgement: the gap, not a spooled frame, is what went durable;
//   the record saved holds the gap before the delivery failure and the
//   lifecycle move, so a crash between the two keeps the gap.
constexpr DurableReleaseSteps durableReleaseSteps(DurableReleaseDoor door) {
    using S = DurableReleaseSteps;
    switch (door) {
        case DurableReleaseDoor::frameSingle:
            return S{.terms = DurableAnswerTerms::kindAndEpoch,
                     .cursors = DurableCursorMove::adoptFrameAcknowledgement,
                     .release = DurableSpoolRelease::eachRecord,
                     .scan = DurableSpoolScan::sortedView,
                     .spoolAt = DurableSpoolStepAt::afterCursors,
                     .failure = DurableFailureClear::whenEpochCurrent,
                     .evidence = DurableEvidence::asGiven,
                     .health = DurableHealth::beforeSave,
                     .save = DurableSave::now,
                     .waiter = DurableWaiter::left,
                     .gapDrain = DurableGapDrain::none};
        case DurableReleaseDoor::frameBatch:
            return S{.terms = DurableAnswerTerms::kindAndEpoch,
                     .cursors = DurableCursorMove::adoptFrameAcknowledgement,
                     .release = DurableSpoolRelease::lastRecord,
                     .scan = DurableSpoolScan::sortedView,
                     .spoolAt = DurableSpoolStepAt::afterCursors,
                     .failure = DurableFailureClear::whenEpochCurrent,
                     .evidence = DurableEvidence::asGiven,
                     .health = DurableHealth::beforeSave,
                     .save = DurableSave::now,
                     .waiter = DurableWaiter::left,
                     .gapDrain = DurableGapDrain::none};
        case DurableReleaseDoor::durableProgress:
            return S{.terms = DurableAnswerTerms::kindAndEpoch,
                     .cursors = DurableCursorMove::adoptFrameAcknowledgement,
                     .release = DurableSpoolRelease::lastRecord,
                     .scan = DurableSpoolScan::sortedView,
                     .spoolAt = DurableSpoolStepAt::afterCursors,
                     .failure = DurableFailureClear::unchanged,
                     .evidence = DurableEvidence::lastReleasedElseGiven,
                     .health = DurableHealth::beforeSave,
                     .save = DurableSave::now,
                     .waiter = DurableWaiter::woken,
                     .gapDrain = DurableGapDrain::whenGapWaits};
        case DurableReleaseDoor::handshake:
            return S{.terms = DurableAnswerTerms::none,
                     .cursors = DurableCursorMove::acknowledgeHandshake,
                     .release = DurableSpoolRelease::eachRecord,
                     .scan = DurableSpoolScan::everyPending,
                     .spoolAt = DurableSpoolStepAt::afterCursors,
                     .failure = DurableFailureClear::unchanged,
                     .evidence = DurableEvidence::none,
                     .health = DurableHealth::unchanged,
                     .save = DurableSave::afterAllSources,
                     .waiter = DurableWaiter::left,
                     .gapDrain = DurableGapDrain::none};
        case DurableReleaseDoor::handshakeStopControl:
            return S{.terms = DurableAnswerTerms::none,
                     .cursors = DurableCursorMove::adoptFrameAcknowledgement,
                     .release = DurableSpoolRelease::eachRecord,
                     .scan = DurableSpoolScan::everyPending,
                     .spoolAt = DurableSpoolStepAt::beforeCursors,
                     .failure = DurableFailureClear::unchanged,
                     .evidence = DurableEvidence::none,
                     .health = DurableHealth::unchanged,
                     .save = DurableSave::now,
                     .waiter = DurableWaiter::left,
                     .gapDrain = DurableGapDrain::none};
        case DurableReleaseDoor::gapAcknowledgement:
            return S{.terms = DurableAnswerTerms::none,
                     .cursors = DurableCursorMove::acknowledgeGap,
                     .release = DurableSpoolRelease::none,
                     .scan = DurableSpoolScan::sortedView,
                     .spoolAt = DurableSpoolStepAt::afterCursors,
                     .failure = DurableFailureClear::always,
                     .evidence = DurableEvidence::none,
                     .health = DurableHealth::afterSave,
                     .save = DurableSave::now,
                     .waiter = DurableWaiter::left,
                     .gapDrain = DurableGapDrain::none};
    }
    return S{};
}

// ---- the checks over every row

constexpr DurableReleaseDoor durableReleaseDoors[] = {
    DurableReleaseDoor::frameSingle,          DurableReleaseDoor::frameBatch,
    DurableReleaseDoor::durableProgress,      DurableReleaseDoor::handshake,
    DurableReleaseDoor::handshakeStopControl, DurableReleaseDoor::gapAcknowledgement,
};

// Every row names every field.
constexpr bool durableReleaseRowIsComplete(const DurableReleaseSteps& s) {
    return s.terms != DurableAnswerTerms::unset && s.cursors != DurableCursorMove::unset &&
           s.release != DurableSpoolRelease::unset && s.scan != DurableSpoolScan::unset &&
           s.spoolAt != DurableSpoolStepAt::unset && s.failure != DurableFailureClear::unset &&
           s.evidence != DurableEvidence::unset && s.health != DurableHealth::unset && s.save != DurableSave::unset &&
           s.waiter != DurableWaiter::unset && s.gapDrain != DurableGapDrain::unset;
}

// The couplings the interpreter relies on.
constexpr bool durableReleaseRowHolds(const DurableReleaseSteps& s) {
    const bool givesTerms = s.terms == DurableAnswerTerms::kindAndEpoch;
    // Evidence is recorded, and the failure cleared for the current epoch,
    // only in terms the door gives.
    if (s.evidence != DurableEvidence::none && !givesTerms) return false;
    if (s.failure == DurableFailureClear::whenEpochCurrent && !givesTerms) return false;
    // The released record's terms are the last one's only where the last
    // record through the point is the one released: over the sorted view.
    if (s.evidence == DurableEvidence::lastReleasedElseGiven &&
        (s.release != DurableSpoolRelease::lastRecord || s.scan != DurableSpoolScan::sortedView)) {
        return false;
    }
    // Releasing only the last record releases those below it only in
    // sequence order.
    if (s.release == DurableSpoolRelease::lastRecord && s.scan != DurableSpoolScan::sortedView) return false;
    // The spool goes first only where there is a release to make.
    if (s.spoolAt == DurableSpoolStepAt::beforeCursors && s.release == DurableSpoolRelease::none) return false;
    // A gap stands for no spooled frame.
    if (s.cursors == DurableCursorMove::acknowledgeGap && s.release != DurableSpoolRelease::none) return false;
    // The failure and health that follow the save need a save of the step's own.
    if (s.health == DurableHealth::afterSave && s.save != DurableSave::now) return false;
    // Only a door that saves now may wake the waiter or drain a gap: its
    // record holds the progress they act on.
    if ((s.waiter == DurableWaiter::woken || s.gapDrain == DurableGapDrain::whenGapWaits) && s.save != DurableSave::now) {
        return false;
    }
    return true;
}

constexpr bool everyDurableReleaseRow(bool (*check)(const DurableReleaseSteps&)) {
    for (DurableReleaseDoor door : durableReleaseDoors) {
        if (!check(durableReleaseSteps(door))) return false;
    }
    return true;
}

static_assert(everyDurableReleaseRow(durableReleaseRowIsComplete), "a door's row leaves a field unset");
static_assert(everyDurableReleaseRow(durableReleaseRowHolds), "a door's row breaks a coupling the release step relies on");

}  // namespace CaptureClientCore
