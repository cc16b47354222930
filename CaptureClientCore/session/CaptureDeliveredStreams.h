#pragma once

// What the session controller keeps of each delivered stream (one source id
// of the session): its cursors and its run state, one record per stream, and
// the operations that move every stream at once. Actor state: touched on the
// controller's strand only.
//
// A record is made on first use and never removed, so a reference to one
// stays valid; what a stream may lack is optional, because an absent value
// and a 0 differ where it is read. The records are in source id order, which
// decides the order of the loops over them (drains, sends, log lines).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureIngestFrame.h"
#include "CaptureClientCore/model/CaptureSessionGap.h"
#include "CaptureClientCore/session/CaptureStreamCursors.h"
#include "CaptureClientCore/session/CaptureTaskSlot.h"
#include "foundation/async/CaptureContinuation.h"

namespace CaptureClientCore {

// The delivery watchdog's view of one source.
struct CaptureDeliveryWatch {
    // Whether the stream owed records when its window opened, or nothing.
    enum class Owed { nothing, records };
    int64_t windowStartMs = 0;
    Owed owed = Owed::nothing;
    int64_t stalls = 0;
    bool operator==(const CaptureDeliveryWatch&) const = default;
};

struct CaptureDeliveredStream {
    // The clock of the last frame that went out: the next epoch continues it.
    struct OutgoingFrame {
        int64_t sourceEpoch = 0;
        int64_t sourceTimestampMs = 0;
        int64_t capturedAtMs = 0;
    };
    // The raw stamp of the last frame a mix lane placed, for its repeat,
    // overlap and drift checks.
    struct RawMixTimestamp {
        int64_t sourceEpoch = 0;
        int64_t rawTimestampMs = 0;
        bool isFallback = false;
        int64_t dropStreak = 0;
    };
    // A frame of a controller without a spool, waiting for its send.
    struct UnspooledFrame {
        CaptureIngestFrame frame;
        std::string sessionToken;
    };

    CaptureStreamCursors cursors;

    // A drain runs, and another was asked for meanwhile (or while a rotated
    // credential waits for its reconnect).
    bool draining = false;
    bool drainRequested = false;
    CaptureTaskSlot<void> drainTask;
    // Delivery of the stream failed and has not recovered.
    bool deliveryFailed = false;
    // Absent until the watchdog first sees the stream owe records, or durable
    // progress is made.
    std::optional<CaptureDeliveryWatch> deliveryWatch;
    // How a wait for durable progress ends: the stream progressed, or the wait was given up.
    enum class DurableProgressOutcome { progressed, givenUp };
    // A stopped drain waiting for the stream's next durable progress; resumed
    // with whether it progressed.
    std::optional<CaptureFoundation::CaptureContinuation<bool>> durableProgressWaiter;

    std::optional<OutgoingFrame> lastOutgoingFrame;
    // What is added to the stream's own stamps so its timeline goes on
    // across epochs.
    std::optional<int64_t> timestampOffsetMs;
    std::optional<int64_t> lastSentFrameEndMs;
    std::optional<RawMixTimestamp> lastRawMixTimestamp;

    // A run of frames lost to a full spool, merged into one gap; the session
    // record is saved when a run opens, not per frame.
    std::optional<CaptureSessionGap> spoolFullRun;

    std::vector<UnspooledFrame> unspooledFrames;
    CaptureTaskSlot<void> unspooledSend;
};

class CaptureDeliveredStreams {
public:
    using Records = std::map<std::string, CaptureDeliveredStream>;
    using Task = CaptureFoundation::CaptureTask<void>;

    // The stream's record, made empty on first use.
    CaptureDeliveredStream& stream(const std::string& sourceId) { return records_[sourceId]; }
    // The stream's record, or none when nothing is kept of it yet.
    CaptureDeliveredStream* find(const std::string& sourceId);
    const CaptureDeliveredStream* find(const std::string& sourceId) const;
    // The stream's cursors; all absent for a stream not seen.
    CaptureStreamCursors cursors(const std::string& sourceId) const;

    Records::iterator begin() { return records_.begin(); }
    Records::iterator end() { return records_.end(); }
    Records::const_iterator begin() const { return records_.begin(); }
    Records::const_iterator end() const { return records_.end(); }

    // ---- the cursors

    // A session started, restored or stopped: the durable and issued
    // cursors become the session's acknowledgements (absent for a stream
    // they do not name). What the gateway was sent and accepted, its epoch
    // and the run state are kept.
    void resetFromAcknowledgements(const std::map<std::string, int64_t>& acknowledgements);
    // A connection's handshake answered: the accepted, offered and
    // connection-offered cursors become its acknowledgements (absent for a
    // stream they do not name).
    void beginConnection(const std::map<std::string, int64_t>& acknowledgements);

    // The durable and issued cursors, which a stop-only restoration moves
    // before it has passed every check, and puts back when one fails.
    struct SequenceSnapshot {
        std::map<std::string, int64_t> durable;
        std::map<std::string, int64_t> issued;
    };
    SequenceSnapshot snapshotSequences() const;
    void rollBack(const SequenceSnapshot& snapshot);

    // The highest sequence issued per stream (streams that issued none left out).
    std::map<std::string, int64_t> issuedSequences() const;

    // ---- delivery failures

    // Why the whole delivery failed rather than one stream's: the credential
    // could not be renewed, the provider failed terminally, or a restored
    // session carried a terminal stop control.
    enum class WholeDeliveryFailure { credential, providerTerminal, terminalControl };
    void markDeliveryFailure(WholeDeliveryFailure reason) { deliveryFailureReasons_.insert(reason); }
    void clearDeliveryFailure(WholeDeliveryFailure reason) { deliveryFailureReasons_.erase(reason); }
    // Every stream's failure and every failure of the whole delivery.
    void clearDeliveryFailures();
    bool anyDeliveryFailed() const;

    // ---- drains

    // A drain runs or holds its task.
    bool anyDrainRunning() const;
    // A drain holds its task or is asked for.
    bool anyDrainPending() const;
    // The drain tasks that run, in stream order.
    std::vector<Task> runningDrainTasks() const;
    // Ends every drain: no drain is asked for or runs, every slot is emptied
    // (its generation goes on: a drain that ends later clears no slot). The
    // drains are cancelled, save the one of `excludingSourceId`, which ends
    // on its own.
    struct EndedDrains {
        std::optional<Task> excluded;
        std::vector<Task> cancelled;
    };
    EndedDrains endDrains(const std::optional<std::string>& excludingSourceId);

    // ---- the delivery watchdog and the clocks

    void clearDeliveryWatches();
    // Forgets every stream's outgoing clock (frame and offset).
    void clearOutgoingClocks();

    // ---- shutdown

    // Cancels every stream's tasks and adds them to `tasks`: the drains, then
    // the unspooled sends, each in stream order.
    void takeTasksForShutdown(std::vector<Task>& tasks);
    // Resumes every durable-progress waiter with `outcome`.
    void endDurableProgressWaits(CaptureDeliveredStream::DurableProgressOutcome outcome);

private:
    Records records_;
    std::set<WholeDeliveryFailure> deliveryFailureReasons_;
};

}  // namespace CaptureClientCore
