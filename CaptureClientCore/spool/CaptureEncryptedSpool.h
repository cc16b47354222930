#pragma once

// The encrypted capture spool: the durable store of a capture session's
// frames and of everything needed to deliver them exactly once:
// acknowledgements, gaps, repair ranges, stop intents and the journaled
// state of the meeting mixer.
//
// It keeps all of it in memory and in one file, an append-only journal of
// AES-GCM sealed operations. Construction loads the file and replays it;
// from then on memory is the truth and the file its journal: every live
// operation appends its frames, or rewrites the whole file compacted (a
// large image staged over several operations), and changes memory only
// after the write succeeded (a staged rewrite's change reaches the file at
// its commit). One lock covers every operation, file writes included. A
// load drops a torn tail, recovers a damaged record where a checkpoint
// names it, and refuses a file no frame of which opens under the key
// without touching it.
//
// docs/spool-journal.md gives the file byte by byte: the frame, each
// operation and what replaying it does, the order rules, what a compaction
// or an eviction writes, and what a load does with a damaged file.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"
#include "CaptureClientCore/delivery/CaptureAudioSpool.h"
#include "CaptureClientCore/delivery/CaptureMeetingMixSpool.h"
#include "CaptureClientCore/delivery/CaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureSpoolFrameCodec.h"
#include "CaptureClientCore/delivery/CaptureSpoolKeyProvider.h"
#include "CaptureClientCore/spool/CaptureSpoolKeys.h"
#include "CaptureClientCore/spool/CaptureSpoolOperation.h"
#include "CaptureClientCore/spool/CaptureSpoolPendingView.h"
#include "CaptureClientCore/delivery/CaptureSpoolStorage.h"
#include "foundation/Json.h"  // mixer states are held as JSON values

namespace CaptureClientCore {

struct CaptureSpoolFileImage;

class CaptureEncryptedSpool final : public CaptureMeetingMixSpool,
                                    public CaptureAudioRepairDispositionSpool,
                                    public CaptureSpoolCapacityControl,
                                    public CapturePlatformEvidenceScrubbing,
                                    public CaptureSpoolPendingViewing {
public:
    static constexpr int64_t defaultMaxBytes = 2147483648;
    static constexpr int64_t retentionAfterStopMs = 86400000;
    static constexpr double capacityWarningFraction = 0.8;
    static constexpr int64_t acknowledgementCheckpointInterval = 64;
    static constexpr int64_t durabilityCheckpointOperationInterval = 128;
    // Audio and mixer-journal appends leave this much of the file (or a
    // quarter of it below 64 KiB) for acknowledgements, gaps and stops.
    static constexpr int64_t controlReserveBytes = 16384;
    // An append that must evict frees this much beyond what it needs, so a
    // full spool is rewritten once per margin of new audio rather than once
    // per frame: by default the larger of 8 MiB and a sixteenth of the
    // audio capacity, at most an eighth of it. A rewrite of the file per
    // sixteenth of it appended writes about 15 bytes per byte appended (a
    // large file evicts a margin early, to about 1 - 2/16 of its capacity).
    // 8 MiB holds about 1,360 stored frames of 3,200 bytes of audio (6,177
    // bytes each): 68 s of two-lane audio; a sixteenth of 2 GiB about
    // 21,700 frames, 18 minutes of two lanes.
    static constexpr int64_t defaultCapacityEvictionMarginBytes = 8 * 1024 * 1024;
    // A rewrite image larger than this is staged, about this much sealed
    // and written per operation.
    static constexpr int64_t defaultRewritePieceBytes = 4 * 1024 * 1024;
    // An operation that needs the room a staged rewrite makes writes at
    // most this many pieces of it (32 MiB by default).
    static constexpr int64_t catchUpPieces = 8;

    using GapMap = std::map<std::string, std::vector<CaptureSessionGap>>;
    using RangeMap = std::map<CaptureDeferredAudioRangeKey, CaptureDeferredAudioRange>;
    using CursorValues = std::map<CaptureSpoolCursor, int64_t>;
    using EventIdMap = std::map<CaptureSpoolCursor, std::map<int64_t, std::string>>;
    using StopMap = std::map<std::string, CaptureStopIntent>;
    using MixerMap = std::map<std::string, CaptureMeetingMixState>;
    using RecordMap = std::map<CaptureSpoolRecordKey, CaptureSpoolRecord>;
    using Clock = std::function<int64_t()>;

    // Loads the file. `maxBytes` below 1 is capacityExceeded (the key is not
    // asked for); a key of another length than 32 bytes is keyUnavailable; a
    // key provider failure passes its CaptureSpoolError on (any other is
    // storageUnavailable). The crypto must be callable from several threads
    // at once: the load opens frames in parallel. `nowMilliseconds` is the
    // clock of record ages and may be called from any thread.
    CaptureEncryptedSpool(std::shared_ptr<CaptureSpoolStorage> storage, CaptureSpoolKeyProvider& keyProvider,
                          std::shared_ptr<const CaptureSpoolCrypto> crypto, int64_t maxBytes, Clock nowMilliseconds);
    ~CaptureEncryptedSpool() override;

    CaptureEncryptedSpool(const CaptureEncryptedSpool&) = delete;
    CaptureEncryptedSpool& operator=(const CaptureEncryptedSpool&) = delete;

    // ---- CaptureAudioSpool ----------------------------------------------------

    void append(const CaptureSpoolRecord& record) override;
    std::vector<CaptureSpoolRecord> pending(const std::string& sessionId,
                                            const std::optional<std::string>& sourceId) override;
    void acknowledge(const CaptureSpoolAcknowledgement& acknowledgement) override;
    void recordGap(const CaptureSessionGap& gap) override;
    std::vector<CaptureSessionGap> gaps(const std::string& sessionId) override;
    void markStop(const CaptureStopIntent& intent) override;
    std::optional<CaptureStopIntent> stopIntent(const std::string& sessionId) override;
    std::vector<CaptureSpoolRecord> pruneExpired(const std::string& sessionId, int64_t nowMilliseconds) override;
    std::vector<CaptureSpoolRecord> pruneExpired(int64_t nowMilliseconds) override;
    int64_t byteCount() override;
    CaptureSpoolStatus status() override;

    // ---- gaps, repair deferrals and discards ------------------------------------

    std::vector<CaptureSessionGap> pendingGaps(const std::string& sessionId,
                                               const std::optional<std::string>& sourceId) override;
    void acknowledgeGap(const CaptureSessionGap& gap) override;
    void discard(const CaptureSessionGap& recording) override;
    void deferForRepair(const CaptureAudioRepairRecord& repair, const CaptureSessionGap& recording) override;
    std::vector<CaptureDeferredAudioRange> pendingRepairRanges(const std::string& sessionId,
                                                               const std::optional<std::string>& sourceId) override;

    // ---- capacity, scrubbing, mixer journal, views ---------------------------

    void setBoundedCapacityEnabled(bool enabled) noexcept override;
    int64_t scrubPlatformEvidence(const std::string& sessionId) override;
    std::optional<CaptureMeetingMixState> mixerState(const std::string& sessionId) override;
    void saveMixerState(const CaptureMeetingMixState& state, CaptureMixerStateSave save) override;
    void appendMixed(const CaptureSpoolRecord& record, const CaptureMeetingMixState& postState) override;
    CaptureSpoolPendingView pendingView(const std::string& sessionId,
                                        const std::optional<std::string>& sourceId) override;

    // ---- read-only facts ------------------------------------------------------

    int64_t maxBytes() const { return maxBytes_; }
    int64_t audioCapacityBytes() const { return audioCapacityBytes_; }
    // The margin eviction frees (see defaultCapacityEvictionMarginBytes; 0
    // evicts only what the new record needs; never above an eighth of the
    // audio capacity).
    void setCapacityEvictionMarginBytes(int64_t bytes);
    int64_t capacityEvictionMarginBytes();
    // The piece of a staged rewrite (at least 1).
    void setRewritePieceBytes(int64_t bytes);
    int64_t rewritePieceBytes();
    // Whether a staged rewrite is under way, and whether memory holds a
    // change that the file gets only from a rewrite still to come.
    bool rewriteInProgress();
    bool rewriteOwed();
    // maxBytes less min(maxBytes / 4, 16384).
    static int64_t audioCapacityFor(int64_t maxBytes);
    // A copy of every map of the state, for inspection and comparison.
    // `eventIds` holds the identities that decide acknowledgements: those
    // remembered at or above a source's acknowledged sequence beyond the
    // ones pending records carry themselves.
    struct Snapshot {
        RecordMap records;
        CursorValues acknowledgements;
        CursorValues acknowledgementEpochs;
        EventIdMap eventIds;
        StopMap stopIntents;
        GapMap gapRecords;
        RangeMap deferredAudioRanges;
        std::map<std::string, CaptureFoundation::JsonValue> mixerStates;  // their JSON forms
        bool mixerJournalActive = false;
        bool mixerJournalWriteFailed = false;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot();

    // ---- rules (pure) -----------------------------------------------------------

    // Throws invalidRecord unless the ids are non-empty, epoch and sequence
    // are at least 1, both times are not negative and there is audio;
    // invalidRecord naming "sourceKind" when the kind is none of the listed
    // ones; and invalidRecord naming "voiceEvidence", "platformEvidence" or
    // "platformRoster" when that evidence is present and breaks a rule its
    // decoder refuses (its isValid(), or a surface or cue health that is
    // none of the listed ones), so that every record taken loads back.
    static void validate(const CaptureSpoolRecord& record);
    // The enumerations of a gap, a repair record and a stop intent: an
    // out-of-range value (one made by a cast) would be written as another
    // value's text, or as none, and load back changed or not at all.
    // invalidRecord naming "sourceKind" or "reason".
    static void validateEnumerations(const CaptureSessionGap& gap);
    static void validateEnumerations(const CaptureAudioRepairRecord& repair);
    static void validateEnumerations(const CaptureStopIntent& intent);
    // The session's list with the gap added: sorted by source, kind, epoch
    // and, for equal reasons, start and end (else the reason's wire text);
    // gaps of the same source, kind, epoch and reason that overlap or touch
    // are joined.
    static std::vector<CaptureSessionGap> mergeGap(const CaptureSessionGap& gap, std::vector<CaptureSessionGap> into);
    // "gap:" session ":" source ":e" epoch ":s" start "-" end ":" reason.
    static std::string gapAcknowledgementEventId(const CaptureSessionGap& gap);
    // The list with the acknowledged range taken out of the gaps it overlaps
    // (same session, source, kind, epoch and reason).
    static std::vector<CaptureSessionGap> retireAcknowledgedGap(const CaptureSessionGap& acknowledged,
                                                                const std::vector<CaptureSessionGap>& from);
    // True for spoolFull, liveAgeExceeded, acceptedNotDurableExpired and
    // providerConsumptionAmbiguous: the reasons under which the spool itself
    // removes frames.
    static bool consumesSequences(CaptureGapReason reason);
    // The next record to evict: among the heads of each source (smallest
    // sequence, then epoch; the spared key excluded), the one spooled
    // earliest; ties by session, source, sequence, epoch.
    static std::optional<CaptureSpoolRecord> oldestEvictableRecord(const RecordMap& records,
                                                                   const std::optional<CaptureSpoolRecordKey>& preserving);
    // The gap map with every run of consecutive evicted sequences of one
    // source epoch merged in as a spoolFull gap (from the run's earliest
    // source timestamp to its latest plus 100).
    static GapMap gapsByAddingEvictedRecords(const std::vector<CaptureSpoolRecord>& evicted, GapMap gaps);
    // Merges one such run (non-empty, consecutive, of one cursor) into the map.
    static void appendCapacityGap(const std::vector<CaptureSpoolRecord>& run, const CaptureSpoolEvictionCursor& cursor,
                                  GapMap& gaps);

    // The compacted journal of a state: stop intents, gaps, repair ranges,
    // acknowledgements, records (by source, sequence, epoch) and mixer states.
    struct JournalState {
        std::vector<const CaptureSpoolRecord*> records;  // any order
        const GapMap* gaps = nullptr;
        const RangeMap* deferredRanges = nullptr;
        const CursorValues* acknowledgements = nullptr;
        const CursorValues* acknowledgementEpochs = nullptr;
        const EventIdMap* eventIds = nullptr;
        const StopMap* stopIntents = nullptr;
        const MixerMap* mixerStates = nullptr;
    };
    static std::vector<CaptureSpoolOperation> compactedOperations(const JournalState& state);
    static std::vector<uint8_t> compactedJournal(const CaptureSpoolFrameCodec& codec, const JournalState& state);
    // The operations of the compacted journal other than the records: those
    // before them (stops, gaps, repairs, acknowledgements) and after them
    // (mixer states).
    static void compactedControlOperations(const JournalState& state, std::vector<CaptureSpoolOperation>& head,
                                           std::vector<CaptureSpoolOperation>& tail);

private:
    struct RecordEntry {
        std::shared_ptr<const CaptureSpoolRecord> record;
        int64_t appendFrameBytes = -1;  // length of its "append" frame, when known
    };
    // A record key over strings held elsewhere, for looking the table up
    // without copying them.
    struct RecordKeyView {
        std::string_view sessionId;
        std::string_view sourceId;
        int64_t sourceEpoch = 0;
        int64_t sequence = 0;

        static RecordKeyView of(const CaptureSpoolRecordKey& key) {
            return {key.sessionId, key.sourceId, key.sourceEpoch, key.sequence};
        }
    };
    // Pending order inside one cursor: sequence, then epoch.
    struct TableOrder {
        using is_transparent = void;
        bool operator()(const RecordKeyView& a, const RecordKeyView& b) const;
        bool operator()(const CaptureSpoolRecordKey& a, const CaptureSpoolRecordKey& b) const;
        bool operator()(const CaptureSpoolRecordKey& a, const RecordKeyView& b) const;
        bool operator()(const RecordKeyView& a, const CaptureSpoolRecordKey& b) const;
    };
    using RecordTable = std::map<CaptureSpoolRecordKey, RecordEntry, TableOrder>;

    struct Lane {
        CaptureSpoolPendingLane lane;
        bool stale = false;
    };

    // A proposed new state for a rewrite: what leaves and enters the record
    // table, and the maps that change.
    struct Proposal {
        std::set<CaptureSpoolRecordKey, TableOrder> removed;
        std::vector<RecordEntry> added;  // replaces a record of the same key
        std::optional<GapMap> gaps;
        std::optional<RangeMap> deferredRanges;
        std::optional<CursorValues> acknowledgements;
        std::optional<CursorValues> acknowledgementEpochs;
        std::optional<EventIdMap> eventIds;
        std::optional<StopMap> stopIntents;
        std::optional<MixerMap> mixerStates;
    };
    struct RewriteLimits {
        int64_t capacity = 0;
        bool mayEvict = false;
        std::optional<CaptureSpoolRecordKey> preserving;
        // Once anything must go, evict until the image is this much below
        // `capacity` (or nothing more may go).
        int64_t evictionMargin = 0;
        // A large image may be staged (memory changes at once, the file at
        // the commit); false when the rewrite carries a new record, which
        // must be in the file before the operation returns.
        bool mayStage = true;
    };
    // A staged rewrite: the compacted operations of a snapshot of the
    // state, how many are written, and the live file's size when it began.
    struct StagedRewrite {
        // The compacted journal: control frames, the records (shared with
        // the table) in compaction order, the mixer states.
        std::vector<CaptureSpoolOperation> head;
        // The records: a pending view of each source in table order,
        // merged in compaction order as the pieces take them.
        std::vector<CaptureSpoolPendingView> lanes;
        std::vector<size_t> positions;  // each view's next record
        std::vector<size_t> heads;      // views with records left, a heap by their next record
        size_t recordCount = 0;
        std::vector<CaptureSpoolOperation> tail;
        size_t next = 0;
        int64_t liveOffset = 0;
        // Estimated frame bytes of the operations not yet written, and the
        // operations that have advanced it.
        int64_t remainingBytes = 0;
        int64_t steps = 0;
        // False once memory took a change after the snapshot that no frame
        // of the live file carries: the file owes it a later rewrite.
        bool coversMemory = true;

        size_t size() const;
        void startMerge();
        // The operation at `index`; the indices are taken one after another.
        CaptureSpoolOperation take(size_t index);
        bool laterHead(size_t a, size_t b) const;
    };
    // Runs at the end of every mutating operation that returns, under the
    // lock: one piece of a staged rewrite. An operation that throws gets no
    // piece: a refused one leaves the file as it was, and never commits a
    // staging; after a failed write the staging is only dropped (it must
    // not copy torn bytes).
    struct RewriteStep {
        explicit RewriteStep(CaptureEncryptedSpool& owner)
            : spool(owner), exceptionsAtStart(std::uncaught_exceptions()) {
            spool.stagedPieceWritten_ = false;
        }
        ~RewriteStep() {
            if (std::uncaught_exceptions() > exceptionsAtStart) {
                spool.dropStagedRewriteAfterFailedWrite();
            } else {
                spool.stepStagedRewrite();
            }
        }
        RewriteStep(const RewriteStep&) = delete;
        RewriteStep& operator=(const RewriteStep&) = delete;
        CaptureEncryptedSpool& spool;
        int exceptionsAtStart = 0;
    };

    // ---- construction, load, replay (CaptureEncryptedSpool.cpp) ----
    void load();
    // `image`: the buffer that holds `bytes`, given back as the load passes it.
    void loadVersion2(std::span<const uint8_t> bytes, CaptureSpoolFileImage* image = nullptr);
    void loadLegacy(std::span<const uint8_t> bytes);
    // `appendFrameBytes`: the length of an "append" frame as it was read.
    void apply(CaptureSpoolOperation operation, int64_t appendFrameBytes = -1);
    // `laterFrameDecodes`: a frame that decodes follows the damaged one.
    void recoverDamagedCheckpoint(const CaptureSpoolCheckpoint& checkpoint, bool laterFrameDecodes);

    // ---- compaction and journal writes (CaptureEncryptedSpool+Compaction.cpp) ----
    enum class CompactionReason { load, maintenance, tailRepair };
    void compact(CompactionReason reason);
    void compactAfterWrite(const char* stage);
    void replaceCompactedState(std::span<const uint8_t> bytes);
    // frameBuffer_, emptied, for one operation's frames; and back (unless a
    // large frame grew it past what a writer keeps).
    std::vector<uint8_t> lendFrameBuffer();
    void keepFrameBuffer(std::vector<uint8_t> bytes);
    void appendEncodedFrames(std::span<const uint8_t> bytes, int64_t operationCount, bool allowCompaction,
                             CaptureSpoolWriteDurability durability);
    void prepareWrite();
    void rewrite(Proposal proposal, const RewriteLimits& limits);
    int64_t predictedCompactedBytes();
    // True when a rewrite would reclaim at least half of the file.
    bool compactionReclaimsEnough();
    int64_t appendFrameBytes(const RecordEntry& entry);
    JournalState currentJournalState(std::vector<const CaptureSpoolRecord*>& records) const;
    // The current state without its records but those the control frames
    // need (kept in `firsts`).
    JournalState controlJournalState(std::vector<const CaptureSpoolRecord*>& firsts) const;
    // ---- staged rewrites ----
    bool stagesRewrite(int64_t imageBytes) const;
    // Starts a staged rewrite of the current state (replacing one under
    // way), unless one failed in the last operations; a failure is
    // recorded, not thrown.
    void beginStagedRewrite();
    // Writes one piece (a large one, catchUpBytes(), when catching up)
    // and commits after the last.
    void advanceStagedRewrite(bool catchingUp);
    // The most a staged rewrite writes inside one operation.
    int64_t catchUpBytes() const;
    void abandonStagedRewrite() noexcept;
    void stepStagedRewrite() noexcept;
    // Drops the staging when the file needs a tail repair or takes no more
    // writes; changes nothing else.
    void dropStagedRewriteAfterFailedWrite() noexcept;
    // A large file within the eviction margin of its audio capacity starts
    // a staged compaction when that frees enough (see the definition), so
    // it commits before the file runs out of room.
    void compactBeforeCapacity(int64_t bytes);
    // A staged rewrite is under way or owed, and the live file is too
    // full for `bytes` more under `capacity`: catch up one large piece
    // (committing if it was the last).
    void finishStagedRewriteBeforeGrowing(int64_t bytes, int64_t capacity);
    // The margin in force (see capacityEvictionMarginBytes()).
    int64_t evictionMargin() const;
    // A file too large to rewrite inside one operation (see
    // makeRoomInPieces) is out of room for a frame.
    bool makesRoomInPieces() const;
    // Makes room for `bytes` under `capacity` in a large file: unless a
    // staging is under way or owed, a staged rewrite evicting (when
    // `mayEvict`, to `margin`, at least a piece, below what the frame
    // needs) or compacting; then one large piece of it. Throws
    // capacityExceeded while the file has no room: from the known frame
    // sizes when nothing can make room, or until the commit.
    void makeRoomInPieces(int64_t bytes, int64_t capacity, bool mayEvict, int64_t margin);

    // ---- record table (CaptureEncryptedSpool+Append.cpp) ----
    void appendLocked(const CaptureSpoolRecord& record, const std::optional<CaptureMeetingMixState>& postState);
    void insertRecord(RecordEntry entry);
    void eraseRecord(RecordTable::iterator it);
    void eraseRecords(const CaptureSpoolCursor& cursor, int64_t throughSequence);
    RecordTable::iterator cursorBegin(const CaptureSpoolCursor& cursor);
    RecordTable::iterator cursorEnd(const CaptureSpoolCursor& cursor);
    // The lane, rebuilt from the table first when it went stale.
    const CaptureSpoolPendingLane& refreshedLane(std::map<CaptureSpoolCursor, Lane>::iterator lane);
    int64_t expectedSequence(const CaptureSpoolCursor& cursor);

    // ---- gaps (CaptureEncryptedSpool+Gaps.cpp) ----
    void mergeGap(const CaptureSessionGap& gap);
    std::vector<RecordTable::iterator> selectRun(const CaptureSessionGap& gap);
    void removeEventIds(EventIdMap& eventIds, const CaptureSpoolCursor& cursor, int64_t start, int64_t end) const;
    // Rewrites with the run gone (a discard, a repair deferral): its records
    // removed, its event ids dropped and the recording merged into the
    // session's gaps, never evicting.
    void rewriteWithoutRun(Proposal proposal, const std::vector<RecordTable::iterator>& run,
                           const CaptureSessionGap& recording);

    // ---- stop, prune (CaptureEncryptedSpool+Stop.cpp) ----
    std::vector<CaptureSpoolRecord> pruneExpiredLocked(const std::vector<std::string>& sessionIds,
                                                       int64_t nowMilliseconds);

    std::shared_ptr<CaptureSpoolStorage> storage_;
    CaptureSpoolBatchStorage* batchStorage_ = nullptr;
    CaptureFoundation::SecureBytes key_;
    std::shared_ptr<const CaptureSpoolCrypto> crypto_;
    int64_t maxBytes_ = 0;
    int64_t audioCapacityBytes_ = 0;
    Clock nowMilliseconds_;
    std::mutex lock_;
    std::unique_ptr<CaptureSpoolFrameCodec> codec_;
    // The frames of appends and acknowledgements, under lock_: one writer
    // keyed once, and the bytes of an operation's frames (lent out while
    // they are built and written, so that a rewrite in between cannot touch
    // them, and given back with their capacity).
    std::unique_ptr<CaptureSpoolFrameCodec::Writer> writer_;
    std::vector<uint8_t> frameBuffer_;

    RecordTable records_;
    CursorValues acknowledgements_;
    CursorValues acknowledgementEpochs_;
    EventIdMap eventIds_;
    StopMap stopIntents_;
    GapMap gapRecords_;
    RangeMap deferredAudioRanges_;
    MixerMap mixerStates_;
    bool boundedCapacityEnabled_ = false;
    std::optional<int64_t> capacityEvictionMarginSetting_;  // none: the default
    int64_t pendingAcknowledgementWrites_ = 0;
    int64_t pendingUnsynchronizedOperations_ = 0;
    bool mixerJournalActive_ = false;
    bool mixerJournalWriteFailed_ = false;

    // Bytes of a failed write may still be in the file: the next write
    // first cuts the file back to `goodFileBytes_`, its size before that
    // write (or rewrites it from memory when the storage cannot cut).
    bool tailRepairNeeded_ = false;
    int64_t goodFileBytes_ = 0;
    CaptureSpoolTruncating* truncatingStorage_ = nullptr;
    // Derived indexes: views per source, and pending creation times.
    std::map<CaptureSpoolCursor, Lane> lanes_;
    std::map<int64_t, int64_t> createdAtCounts_;
    // The summed "append" frame lengths of the table's records whose length
    // is known, and the keys of records inserted without one.
    int64_t recordFrameBytes_ = 0;
    int64_t recordAudioBytes_ = 0;  // the audio bytes of the table's records
    std::vector<CaptureSpoolRecordKey> unsizedRecords_;

    CaptureSpoolStagedReplacing* stagedStorage_ = nullptr;
    int64_t rewritePieceBytes_ = defaultRewritePieceBytes;
    std::optional<StagedRewrite> staged_;
    // Memory holds a change the file lacks until a rewrite commits.
    bool rewriteOwed_ = false;
    // Operations until a staged rewrite may start again after one failed.
    int64_t rewriteRetryCountdown_ = 0;
    // The current operation wrote a piece of the staged rewrite.
    bool stagedPieceWritten_ = false;
};

}  // namespace CaptureClientCore
