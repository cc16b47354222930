#pragma once

// What each door that makes a stream's audio durable does once the gateway's
// answer has been checked: the steps of the one release step, as a pure
// table. The controller's `releaseDurable` carries them out in this order:
//
//   [spool, if it comes first] cursors, the session's acknowledgement and its
//   not-durable repair records, [delivery failure, spool,] evidence, health,
//   save, [delivery failure and health, if after the save,] waiter, gap drain.
//
// A door is one row; each field says how that door takes one step, and why.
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

// How the stream's cursors move.
enum class DurableCursorMove {
    adoptFrameAcknowledgement,  // durable set to the answer's, even lower; issued raised to its accepted point
    acknowledgeHandshake,       // durable, accepted and issued raised to the acknowledged point
    acknowledgeGap,             // every sequence cursor raised to the gap's end; durable progress marked
};

// Which pending spool records are released.
enum class DurableSpoolRelease {
    none,        // the door answers for no spooled frame
    eachRecord,  // every record through the durable point, one release each
    lastRecord,  // only the last record through it: the spool releases all below it with it
};

// How the records through the durable point are found.
enum class DurableSpoolScan {
    sortedView,    // the prefix of the spool's pending view, which is in sequence order
    everyPending,  // each pending record is looked at, wherever it stands
};

enum class DurableSpoolStepAt { afterCursors, beforeCursors };
enum class DurableFailureClear { unchanged, whenEpochCurrent, always };
enum class DurableEvidence { none, asGiven, lastReleasedElseGiven };
enum class DurableHealth { unchanged, beforeSave, afterSave };
enum class DurableSave { now, afterAllSources };
enum class DurableWaiter { left, woken };
enum class DurableGapDrain { none, whenGapWaits };

struct DurableReleaseSteps {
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
//   last record released (the progress names no kind or epoch of its own); it
//   alone wakes the stopped drain's waiter, which waits for exactly this
//   message, and it alone may leave a gap due with no drain running to send it.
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
            return S{DurableCursorMove::adoptFrameAcknowledgement, DurableSpoolRelease::eachRecord,
                     DurableSpoolScan::sortedView,                 DurableSpoolStepAt::afterCursors,
                     DurableFailureClear::whenEpochCurrent,        DurableEvidence::asGiven,
                     DurableHealth::beforeSave,                    DurableSave::now,
                     DurableWaiter::left,                          DurableGapDrain::none};
        case DurableReleaseDoor::frameBatch:
            return S{DurableCursorMove::adoptFrameAcknowledgement, DurableSpoolRelease::lastRecord,
                     DurableSpoolScan::sortedView,                 DurableSpoolStepAt::afterCursors,
                     DurableFailureClear::whenEpochCurrent,        DurableEvidence::asGiven,
                     DurableHealth::beforeSave,                    DurableSave::now,
                     DurableWaiter::left,                          DurableGapDrain::none};
        case DurableReleaseDoor::durableProgress:
            return S{DurableCursorMove::adoptFrameAcknowledgement, DurableSpoolRelease::lastRecord,
                     DurableSpoolScan::sortedView,                 DurableSpoolStepAt::afterCursors,
                     DurableFailureClear::unchanged,               DurableEvidence::lastReleasedElseGiven,
                     DurableHealth::beforeSave,                    DurableSave::now,
                     DurableWaiter::woken,                         DurableGapDrain::whenGapWaits};
        case DurableReleaseDoor::handshake:
            return S{DurableCursorMove::acknowledgeHandshake,      DurableSpoolRelease::eachRecord,
                     DurableSpoolScan::everyPending,               DurableSpoolStepAt::afterCursors,
                     DurableFailureClear::unchanged,               DurableEvidence::none,
                     DurableHealth::unchanged,                     DurableSave::afterAllSources,
                     DurableWaiter::left,                          DurableGapDrain::none};
        case DurableReleaseDoor::handshakeStopControl:
            return S{DurableCursorMove::adoptFrameAcknowledgement, DurableSpoolRelease::eachRecord,
                     DurableSpoolScan::everyPending,               DurableSpoolStepAt::beforeCursors,
                     DurableFailureClear::unchanged,               DurableEvidence::none,
                     DurableHealth::unchanged,                     DurableSave::now,
                     DurableWaiter::left,                          DurableGapDrain::none};
        case DurableReleaseDoor::gapAcknowledgement:
            return S{DurableCursorMove::acknowledgeGap,            DurableSpoolRelease::none,
                     DurableSpoolScan::sortedView,                 DurableSpoolStepAt::afterCursors,
                     DurableFailureClear::always,                  DurableEvidence::none,
                     DurableHealth::afterSave,                     DurableSave::now,
                     DurableWaiter::left,                          DurableGapDrain::none};
    }
    return S{};
}

}  // namespace CaptureClientCore
