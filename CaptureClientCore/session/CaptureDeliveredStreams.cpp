/*
 * Holds one record per source and sweeps them to move cursors, report or clear failures, end
 * drains and collect tasks. The sweeps work on the map in place, and those fed a map of sequences
 * look up every known source in it, treating one it lacks as absent rather than 0. Failure queries
 * combine the flags on the records with a separate set of reasons for the whole delivery. Tasks
 * that are cancelled or still running go back to the caller, since nothing here waits for them to
 * end.
 */
#include "CaptureClientCore/session/CaptureDeliveredStreams.h"

#include <algorithm>

namespace CaptureClientCore {

namespace {

// Keeps "not named" apart from a sequence of 0: for {a: 0}, a gives 0 and b gives an empty
// optional.
std::optional<int64_t> valueIn(const std::map<std::string, int64_t>& values, const std::string& sourceId) {
    auto found = values.find(sourceId);
    return found == values.end() ? std::nullopt : std::optional<int64_t>(found->second);
}

}  // namespace

// Unlike stream(), a lookup adds nothing to the map, so asking about an unknown source leaves no
// record for later sweeps to visit.
CaptureDeliveredStream* CaptureDeliveredStreams::find(const std::string& sourceId) {
    auto found = records_.find(sourceId);
    return found == records_.end() ? nullptr : &found->second;
}

const CaptureDeliveredStream* CaptureDeliveredStreams::find(const std::string& sourceId) const {
    auto found = records_.find(sourceId);
    return found == records_.end() ? nullptr : &found->second;
}

CaptureStreamCursors CaptureDeliveredStreams::cursors(const std::string& sourceId) const {
    const CaptureDeliveredStream* record = find(sourceId);
    return record ? record->cursors : CaptureStreamCursors{};
}

void CaptureDeliveredStreams::resetFromAcknowledgements(const std::map<std::string, int64_t>& acknowledgements) {
    // The subscript makes a record for each named source, so the loop below also reaches streams
    // that were not used here before.
    for (const auto& [sourceId, sequence] : acknowledgements) records_[sourceId];
    for (auto& [sourceId, record] : records_) {
        // Sources left out are not skipped: with records a and b and acknowledgements {a: 5}, a is
        // reset from 5 and b from nothing.
        record.cursors.resetFromAcknowledgement(valueIn(acknowledgements, sourceId));
    }
}

void CaptureDeliveredStreams::beginConnection(const std::map<std::string, int64_t>& acknowledgements) {
    for (const auto& [sourceId, sequence] : acknowledgements) records_[sourceId];
    for (auto& [sourceId, record] : records_) {
        // Runs over the unnamed sources too, so none keeps values from the previous connection.
        record.cursors.adoptConnectionAcknowledgement(valueIn(acknowledgements, sourceId));
    }
}

CaptureDeliveredStreams::SequenceSnapshot CaptureDeliveredStreams::snapshotSequences() const {
    SequenceSnapshot snapshot;
    for (const auto& [sourceId, record] : records_) {
        // An absent cursor is stored as a missing key, which rollBack turns back into an absent
        // one.
        if (record.cursors.durable()) snapshot.durable[sourceId] = *record.cursors.durable();
        if (record.cursors.issued()) snapshot.issued[sourceId] = *record.cursors.issued();
    }
    return snapshot;
}

void CaptureDeliveredStreams::rollBack(const SequenceSnapshot& snapshot) {
    for (auto& [sourceId, record] : records_) {
        // Walks the current records, not the snapshot's keys, so a stream first seen after the
        // snapshot goes back to absent cursors.
        record.cursors.rollBackSequences(valueIn(snapshot.durable, sourceId), valueIn(snapshot.issued, sourceId));
    }
}

std::map<std::string, int64_t> CaptureDeliveredStreams::issuedSequences() const {
    std::map<std::string, int64_t> issued;
    for (const auto& [sourceId, record] : records_) {
        // Records come in key order, so each entry belongs at the end and the hint spares the
        // search.
        if (record.cursors.issued()) issued.emplace_hint(issued.end(), sourceId, *record.cursors.issued());
    }
    return issued;
}

void CaptureDeliveredStreams::clearDeliveryFailures() {
    for (auto& [sourceId, record] : records_) record.deliveryFailed = false;
    deliveryFailureReasons_.clear();
}

bool CaptureDeliveredStreams::anyDeliveryFailed() const {
    // The reasons count on their own: clearing the flag of each stream does not end a failure of
    // the whole delivery.
    return !deliveryFailureReasons_.empty() ||
           std::any_of(records_.begin(), records_.end(), [](const auto& entry) { return entry.second.deliveryFailed; });
}

bool CaptureDeliveredStreams::anyDrainRunning() const {
    return std::any_of(records_.begin(), records_.end(), [](const auto& entry) {
        return entry.second.draining || entry.second.drainTask.isPresent();
    });
}

bool CaptureDeliveredStreams::anyDrainPending() const {
    // A request counts here before any task exists, while a bare draining flag does not;
    // anyDrainRunning has it the other way round.
    return std::any_of(records_.begin(), records_.end(), [](const auto& entry) {
        return entry.second.drainRequested || entry.second.drainTask.isPresent();
    });
}

std::vector<CaptureDeliveredStreams::Task> CaptureDeliveredStreams::runningDrainTasks() const {
    std::vector<Task> running;
    for (const auto& [sourceId, record] : records_) {
        if (record.drainTask.task()) running.push_back(*record.drainTask.task());
    }
    return running;
}

CaptureDeliveredStreams::EndedDrains CaptureDeliveredStreams::endDrains(
    const std::optional<std::string>& excludingSourceId) {
    EndedDrains ended;
    for (auto& [sourceId, record] : records_) {
        record.drainRequested = false;
        // An empty optional equals no source id, so without an exclusion every drain takes the
        // cancelling branch.
        if (excludingSourceId == sourceId) {
            // Only the handle is copied; the drain itself is not cancelled.
            if (record.drainTask.task()) ended.excluded = *record.drainTask.task();
        } else if (auto task = record.drainTask.cancel()) {
            ended.cancelled.push_back(std::move(*task));
        }
    }
    // Emptied in place: the generations go on, so a drain that ends late
    // (the excluded one, or one that outlived its cancellation) finds itself
    // stale and never clears the slot of the source's next drain.
    for (auto& [sourceId, record] : records_) {
        record.drainTask.vacate();
        record.draining = false;
    }
    return ended;
}

void CaptureDeliveredStreams::clearDeliveryWatches() {
    for (auto& [sourceId, record] : records_) record.deliveryWatch.reset();
}

void CaptureDeliveredStreams::clearOutgoingClocks() {
    for (auto& [sourceId, record] : records_) {
        record.lastOutgoingFrame.reset();
        record.timestampOffsetMs.reset();
    }
}

void CaptureDeliveredStreams::takeTasksForShutdown(std::vector<Task>& tasks) {
    for (auto& [sourceId, record] : records_) {
        if (auto task = record.drainTask.cancel()) tasks.push_back(std::move(*task));
    }
    for (auto& [sourceId, record] : records_) {
        if (auto task = record.unspooledSend.cancel()) tasks.push_back(std::move(*task));
    }
}

void CaptureDeliveredStreams::endDurableProgressWaits(CaptureDeliveredStream::DurableProgressOutcome outcome) {
    for (auto& [sourceId, record] : records_) {
        if (!record.durableProgressWaiter) continue;
        record.durableProgressWaiter->resume(outcome == CaptureDeliveredStream::DurableProgressOutcome::progressed);
        // Emptied after the resume, so a later call skips this stream instead of resuming the same
        // waiter again.
        record.durableProgressWaiter.reset();
    }
}

}  // namespace CaptureClientCore
