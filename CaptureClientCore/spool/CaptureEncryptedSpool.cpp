// Construction, loading and replay of the spool's journal.

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <limits>
#include <thread>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "CaptureClientCore/spool/CaptureSpoolFileImage.h"
#include "foundation/Crypto.h"

namespace CaptureClientCore {

namespace {

using Type = CaptureSpoolOperation::OperationType;

// Frames decoded ahead of the loader, by a pool of threads: opening and
// parsing frames is nearly all the cost of a load, and frames are
// independent (each has its own nonce). The headers are walked first; the
// threads decode those frames in file order while the loader replays them,
// never more than a window ahead of it. The loader still consumes frames
// strictly in file order and decodes anything the read-ahead does not
// cover (after damage, say) itself.
class FrameReadAhead {
public:
    struct Slot {
        int64_t offset = 0;
        std::unique_ptr<CaptureSpoolFrameCodec::Decoded> decoded;  // held only until the loader takes it
        std::exception_ptr failure;
    };

    FrameReadAhead(const CaptureSpoolFrameCodec& codec, std::span<const uint8_t> bytes) : codec_(codec), bytes_(bytes) {
        // Well-formed headers only, up to the first one that is not.
        int64_t offset = 0;
        while (CaptureSpoolFrameCodec::hasFrameMagic(bytes_, offset) &&
               bytes_.size() - offset >= CaptureSpoolFrameCodec::headerBytes) {
            const uint8_t* p = bytes_.data() + offset + 4;
            const uint64_t length = (uint64_t(p[0]) << 24) | (uint64_t(p[1]) << 16) | (uint64_t(p[2]) << 8) | p[3];
            if (length == 0 || length > bytes_.size() - offset - CaptureSpoolFrameCodec::headerBytes) break;
            slots_.push_back(Slot{offset, nullptr, nullptr});
            offset += CaptureSpoolFrameCodec::headerBytes + static_cast<int64_t>(length);
        }
        chunks_ = (slots_.size() + kChunk - 1) / kChunk;
        chunkReady_ = std::make_unique<std::atomic<bool>[]>(chunks_);
        if (slots_.size() < kFramesForThreads) return;
        const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
        const size_t workers = std::min<size_t>(kMaximumThreads, hardware > 1 ? hardware - 1 : 1);
        for (size_t i = 0; i < workers; ++i) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads (none: the loader decodes by itself)
            }
        }
    }

    ~FrameReadAhead() {
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
        }
        windowMoved_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    FrameReadAhead(const FrameReadAhead&) = delete;
    FrameReadAhead& operator=(const FrameReadAhead&) = delete;

    // The decoding of the frame at `offset`, when the read-ahead has it.
    Slot* take(int64_t offset) {
        if (next_ >= slots_.size()) return nullptr;
        if (slots_[next_].offset != offset) {
            // The loader moved elsewhere (after damage): follow it when it
            // landed on a frame the read-ahead knows.
            auto found = std::lower_bound(slots_.begin() + static_cast<std::ptrdiff_t>(next_), slots_.end(), offset,
                                          [](const Slot& slot, int64_t at) { return slot.offset < at; });
            if (found == slots_.end() || found->offset != offset) return nullptr;
            moveTo(static_cast<size_t>(found - slots_.begin()));
        }
        Slot& slot = slots_[next_];
        const size_t chunk = next_ / kChunk;
        if (workers_.empty()) {
            decode(slot);
        } else if (!chunkReady_[chunk].load(std::memory_order_acquire)) {
            std::unique_lock lock(mutex_);
            chunkDone_.wait(lock, [&] { return chunkReady_[chunk].load(std::memory_order_acquire); });
        }
        moveTo(next_ + 1);
        return &slot;
    }

private:
    static constexpr size_t kFramesForThreads = 512;
    static constexpr size_t kMaximumThreads = 15;
    static constexpr size_t kChunk = 32;
    static constexpr size_t kWindowChunks = 256;  // chunks decoded ahead of the loader at most

    void moveTo(size_t position) {
        const size_t previousChunk = next_ / kChunk;
        next_ = position;
        if (next_ / kChunk != previousChunk && !workers_.empty()) {
            {
                std::lock_guard guard(mutex_);
                consumedChunks_ = next_ / kChunk;
            }
            windowMoved_.notify_all();
        }
    }

    void decode(Slot& slot) {
        try {
            slot.decoded = std::make_unique<CaptureSpoolFrameCodec::Decoded>(codec_.decodeVersion2Frame(bytes_, slot.offset));
        } catch (...) {
            slot.failure = std::current_exception();
        }
    }

    void work() {
        while (true) {
            const size_t chunk = claimed_.fetch_add(1);
            if (chunk >= chunks_) return;
            {
                // Stay within the window ahead of the loader.
                std::unique_lock lock(mutex_);
                windowMoved_.wait(lock, [&] { return stop_ || chunk < consumedChunks_ + kWindowChunks; });
                if (stop_) return;
            }
            const size_t end = std::min(slots_.size(), (chunk + 1) * kChunk);
            for (size_t i = chunk * kChunk; i < end; ++i) decode(slots_[i]);
            chunkReady_[chunk].store(true, std::memory_order_release);
            {
                std::lock_guard guard(mutex_);  // pairs with the loader's wait
            }
            chunkDone_.notify_all();
        }
    }

    const CaptureSpoolFrameCodec& codec_;
    std::span<const uint8_t> bytes_;
    std::vector<Slot> slots_;
    size_t chunks_ = 0;
    std::unique_ptr<std::atomic<bool>[]> chunkReady_;
    size_t next_ = 0;  // the loader's position
    std::atomic<size_t> claimed_{0};
    std::mutex mutex_;
    std::condition_variable chunkDone_;
    std::condition_variable windowMoved_;
    size_t consumedChunks_ = 0;  // under mutex_
    bool stop_ = false;          // under mutex_
    std::vector<std::thread> workers_;
};

[[noreturn]] void rethrowAsSpoolError(const std::exception_ptr& failure, CaptureSpoolError fallback) {
    try {
        std::rethrow_exception(failure);
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw fallback;
    }
}

}  // namespace

CaptureEncryptedSpool::CaptureEncryptedSpool(std::shared_ptr<CaptureSpoolStorage> storage,
                                             CaptureSpoolKeyProvider& keyProvider,
                                             std::shared_ptr<const CaptureSpoolCrypto> crypto, int64_t maxBytes,
                                             Clock nowMilliseconds)
    : storage_(std::move(storage)),
      crypto_(std::move(crypto)),
      maxBytes_(maxBytes),
      nowMilliseconds_(std::move(nowMilliseconds)) {
    if (maxBytes < 1) throw CaptureSpoolError::capacityExceeded();
    if (!storage_ || !crypto_) throw CaptureSpoolError::storageUnavailable();
    batchStorage_ = dynamic_cast<CaptureSpoolBatchStorage*>(storage_.get());
    audioCapacityBytes_ = audioCapacityFor(maxBytes);
    try {
        key_ = keyProvider.loadOrCreateKey();
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
    if (key_.size() != 32) throw CaptureSpoolError::keyUnavailable();
    codec_ = std::make_unique<CaptureSpoolFrameCodec>(*crypto_, key_.span(), maxBytes_);
    try {
        load();
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
}

CaptureEncryptedSpool::~CaptureEncryptedSpool() = default;

int64_t CaptureEncryptedSpool::audioCapacityFor(int64_t maxBytes) {
    return maxBytes - std::min<int64_t>(maxBytes / 4, controlReserveBytes);
}

bool CaptureEncryptedSpool::TableOrder::operator()(const CaptureSpoolRecordKey& a,
                                                   const CaptureSpoolRecordKey& b) const {
    if (int c = a.sessionId.compare(b.sessionId); c != 0) return c < 0;
    if (int c = a.sourceId.compare(b.sourceId); c != 0) return c < 0;
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.sourceEpoch < b.sourceEpoch;
}

// ---- loading -----------------------------------------------------------------------

void CaptureEncryptedSpool::load() {
    // The whole file at once; the faster way when the storage has one.
    CaptureSpoolFileImage image;
    std::vector<uint8_t> vector;
    std::span<const uint8_t> bytes;
    if (auto* imageReading = dynamic_cast<CaptureSpoolImageReading*>(storage_.get())) {
        image = imageReading->readImage();
        bytes = image.span();
    } else {
        vector = storage_->read();
        bytes = vector;
    }
    if (bytes.empty()) return;
    if (CaptureSpoolFrameCodec::hasFrameMagic(bytes, 0)) {
        loadVersion2(bytes);
    } else {
        loadLegacy(bytes);
        compact(CompactionReason::load);
    }
}

void CaptureEncryptedSpool::loadLegacy(std::span<const uint8_t> bytes) {
    int64_t offset = 0;
    const int64_t size = static_cast<int64_t>(bytes.size());
    while (offset < size) {
        try {
            auto decoded = codec_->decodeLegacyFrame(bytes, offset);
            apply(std::move(decoded.operation));
            offset = decoded.next;
        } catch (const CaptureSpoolError&) {
            throw;
        } catch (...) {
            throw CaptureSpoolError::corrupt();
        }
    }
}

std::optional<int64_t> CaptureEncryptedSpool::decodableFrameAtOrAfter(std::span<const uint8_t> bytes,
                                                                      int64_t from) const {
    auto candidate = CaptureSpoolFrameCodec::nextFrameMagic(bytes, from);
    while (candidate) {
        try {
            codec_->decodeVersion2Frame(bytes, *candidate);
            return candidate;
        } catch (...) {
            // A magic inside somebody's ciphertext, or another damaged frame.
        }
        candidate = CaptureSpoolFrameCodec::nextFrameMagic(bytes, *candidate + 1);
    }
    return std::nullopt;
}

void CaptureEncryptedSpool::loadVersion2(std::span<const uint8_t> bytes) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    FrameReadAhead readAhead(*codec_, bytes);
    int64_t offset = 0;
    std::optional<CaptureSpoolCheckpoint> pendingCheckpoint;
    bool damaged = false;
    bool sawGapAcknowledgement = false;

    while (true) {
        if (offset >= size) {
            if (pendingCheckpoint) {
                recoverDamagedCheckpoint(*pendingCheckpoint, bytes, size);
                compact(CompactionReason::load);
            } else if (damaged || sawGapAcknowledgement) {
                compact(CompactionReason::load);
            }
            return;
        }

        std::optional<CaptureSpoolFrameCodec::Decoded> decoded;
        std::exception_ptr failure;
        bool replayFailed = false;
        if (FrameReadAhead::Slot* slot = readAhead.take(offset)) {
            if (slot->decoded) decoded = std::move(*slot->decoded);
            slot->decoded.reset();
            failure = slot->failure;
        } else {
            try {
                decoded = codec_->decodeVersion2Frame(bytes, offset);
            } catch (...) {
                failure = std::current_exception();
            }
        }

        if (decoded) {
            if (decoded->operation.type == Type::checkpoint) {
                // A checkpoint still waiting is replaced without effect.
                pendingCheckpoint = decoded->operation.as<CaptureSpoolCheckpoint>();
                offset = decoded->next;
                continue;
            }
            try {
                if (decoded->operation.type == Type::gapAcknowledgement) sawGapAcknowledgement = true;
                // A record's own frame tells the length a rewrite gives it.
                const int64_t frameBytes = decoded->operation.type == Type::append ? decoded->next - offset : -1;
                apply(std::move(decoded->operation), frameBytes);
                pendingCheckpoint.reset();
                offset = decoded->next;
                continue;
            } catch (...) {
                failure = std::current_exception();
                replayFailed = true;
            }
        }

        // The frame at `offset` is damaged, or its operation cannot be
        // replayed. Is there an intact frame anywhere after it?
        const std::optional<int64_t> resume = decodableFrameAtOrAfter(bytes, offset + 1);
        if (!pendingCheckpoint) {
            if (replayFailed || resume) rethrowAsSpoolError(failure, CaptureSpoolError::corrupt());
            // Nothing intact follows: a torn tail left by an interrupted
            // write. Drop it; the rewrite cuts the file back.
            CaptureDiagnostics::event("spool_torn_tail",
                                      "offset=" + std::to_string(offset) +
                                          " dropped_bytes=" + std::to_string(size - offset) + " checkpoint=none");
            compact(CompactionReason::load);
            return;
        }
        const bool mixed = pendingCheckpoint->mixedAudioSha256.has_value();
        recoverDamagedCheckpoint(*pendingCheckpoint, bytes, offset + 1);
        pendingCheckpoint.reset();
        if (!resume) {
            CaptureDiagnostics::event("spool_torn_tail", "offset=" + std::to_string(offset) +
                                                             " dropped_bytes=" + std::to_string(size - offset) +
                                                             " checkpoint=" + (mixed ? "mixed" : "plain"));
            compact(CompactionReason::load);
            return;
        }
        damaged = true;
        offset = *resume;
    }
}

void CaptureEncryptedSpool::recoverDamagedCheckpoint(const CaptureSpoolCheckpoint& checkpoint,
                                                     std::span<const uint8_t> bytes, int64_t after) {
    if (!checkpoint.mixedAudioSha256) {
        // A plain record is lost; a gap stands for it.
        CaptureSessionGap gap;
        gap.sessionId = checkpoint.sessionId;
        gap.sourceId = checkpoint.sourceId;
        gap.sourceKind = checkpoint.sourceKind;
        gap.sourceEpoch = checkpoint.sourceEpoch;
        gap.startSequence = checkpoint.sequence;
        gap.endSequence = checkpoint.sequence;
        gap.startedAtMs = checkpoint.sourceTimestampMs;
        gap.endedAtMs = checkpoint.sourceTimestampMs > INT64_MAX - 100 ? INT64_MAX : checkpoint.sourceTimestampMs + 100;
        gap.reason = CaptureGapReason::spoolCorrupt;
        mergeGap(gap);
        return;
    }

    // A mixed record is rebuilt from the mixer state, and only when nothing
    // after it depends on it.
    if (decodableFrameAtOrAfter(bytes, after)) throw CaptureSpoolError::corrupt();
    auto stored = mixerStates_.find(checkpoint.sessionId);
    if (stored == mixerStates_.end()) throw CaptureSpoolError::corrupt();
    const CaptureMeetingMixState& state = stored->second;
    if (state.meetingId != checkpoint.meetingId || state.sourceId != checkpoint.sourceId ||
        state.sourceEpoch != checkpoint.sourceEpoch || state.committedSequence == INT64_MAX ||
        state.committedSequence + 1 != checkpoint.sequence) {
        throw CaptureSpoolError::corrupt();
    }
    MeetingAudioMixer mixer = state.mixer;
    std::optional<MeetingMixRender> render = mixer.renderNext(0, true);
    if (!render || !render->chunk.sourceTimestampMs || *render->chunk.sourceTimestampMs != checkpoint.sourceTimestampMs) {
        throw CaptureSpoolError::corrupt();
    }
    const auto digest = CaptureFoundation::crypto::sha256(render->chunk.data);
    if (!std::equal(digest.begin(), digest.end(), checkpoint.mixedAudioSha256->begin(),
                    checkpoint.mixedAudioSha256->end())) {
        throw CaptureSpoolError::corrupt();
    }
    mixer.commit(*render->chunk.sourceTimestampMs);

    CaptureSpoolRecord record;
    record.sessionId = checkpoint.sessionId;
    record.meetingId = checkpoint.meetingId;
    record.sourceId = checkpoint.sourceId;
    record.sourceKind = checkpoint.sourceKind;
    record.sourceEpoch = checkpoint.sourceEpoch;
    record.sequence = checkpoint.sequence;
    record.eventId = checkpoint.eventId;
    record.sourceTimestampMs = *render->chunk.sourceTimestampMs;
    record.audio = CaptureSpoolAudio(std::move(render->chunk.data));
    record.createdAtMs = checkpoint.createdAtMs;
    record.voiceEvidence = render->voiceEvidence;

    CaptureMeetingMixState postState = state;
    postState.committedSequence = state.committedSequence + 1;
    postState.mixer = std::move(mixer);
    postState.journalRevision = state.journalRevision.value_or(0) + 1;
    apply(CaptureSpoolOperation::mixedCommit({std::move(record), std::move(postState)}));
}

// ---- replay ------------------------------------------------------------------------------

void CaptureEncryptedSpool::apply(CaptureSpoolOperation operation, int64_t appendFrameBytes) {
    switch (operation.type) {
        case Type::checkpoint: return;

        case Type::append: {
            auto record = std::make_shared<const CaptureSpoolRecord>(std::get<CaptureSpoolRecord>(std::move(operation.payload)));
            const CaptureSpoolCursor cursor{record->sessionId, record->sourceId};
            // A record at or below the acknowledged sequence only comes from
            // a compacted file, where it follows its source's
            // acknowledgement: the identity remembered for that sequence
            // (a gap acknowledgement's) is the one that stands.
            const auto acknowledged = acknowledgements_.find(cursor);
            if (acknowledged == acknowledgements_.end() || acknowledged->second < record->sequence) {
                eventIds_[cursor][record->sequence] = record->eventId;
            }
            insertRecord(RecordEntry{std::move(record), appendFrameBytes});
            return;
        }

        case Type::acknowledgement: {
            const auto& ack = operation.as<CaptureSpoolAcknowledgement>();
            const CaptureSpoolCursor cursor{ack.sessionId, ack.sourceId};
            int64_t& acknowledged = acknowledgements_[cursor];
            acknowledged = std::max(acknowledged, ack.sequence);
            int64_t& epoch = acknowledgementEpochs_[cursor];
            epoch = std::max(epoch, ack.sourceEpoch);
            eventIds_[cursor] = {{ack.sequence, ack.eventId}};
            eraseRecords(cursor, ack.sequence);
            return;
        }

        case Type::stop: {
            const auto& intent = operation.as<CaptureStopIntent>();
            auto stored = stopIntents_.find(intent.sessionId);
            if (stored != stopIntents_.end()) {
                const CaptureTerminationReason reason = stored->second.reason;
                if (reason == CaptureTerminationReason::intentionalQuit ||
                    reason == CaptureTerminationReason::explicitStop ||
                    reason == CaptureTerminationReason::authorityLoss) {
                    return;
                }
            }
            stopIntents_[intent.sessionId] = intent;
            return;
        }

        case Type::gap: mergeGap(operation.as<CaptureSessionGap>()); return;

        case Type::repair: {
            auto range = std::get<CaptureDeferredAudioRange>(std::move(operation.payload));
            const CaptureDeferredAudioRangeKey key(range.repair);
            for (const auto& record : range.records) {
                auto it = records_.find(CaptureSpoolRecordKey::of(record));
                if (it != records_.end()) eraseRecord(it);
            }
            const CaptureSpoolCursor cursor{range.repair.sessionId, range.repair.sourceId};
            removeEventIds(eventIds_, cursor, range.repair.startSequence, range.repair.endSequence);
            deferredAudioRanges_[key] = std::move(range);
            return;
        }

        case Type::gapAcknowledgement: {
            const auto& gap = operation.as<CaptureSessionGap>();
            const CaptureSpoolCursor cursor{gap.sessionId, gap.sourceId};
            int64_t& acknowledged = acknowledgements_[cursor];
            acknowledged = std::max(acknowledged, gap.endSequence);
            int64_t& epoch = acknowledgementEpochs_[cursor];
            epoch = std::max(epoch, gap.sourceEpoch);
            eventIds_[cursor] = {{gap.endSequence, gapAcknowledgementEventId(gap)}};
            auto list = gapRecords_.find(gap.sessionId);
            if (list != gapRecords_.end()) {
                list->second = retireAcknowledgedGap(gap, list->second);
                if (list->second.empty()) gapRecords_.erase(list);
            }
            return;
        }

        case Type::mixerState: {
            auto state = std::get<CaptureMeetingMixState>(std::move(operation.payload));
            mixerJournalActive_ = true;
            std::string session = state.sessionId;
            mixerStates_.insert_or_assign(std::move(session), std::move(state));
            return;
        }

        case Type::mixedCommit: {
            auto commit = std::get<CaptureSpoolMixedCommit>(std::move(operation.payload));
            mixerJournalActive_ = true;
            std::string session = commit.record.sessionId;
            apply(CaptureSpoolOperation::append(std::move(commit.record)));
            mixerStates_.insert_or_assign(std::move(session), std::move(commit.postState));
            return;
        }

        case Type::mixerDelta: {
            const auto& delta = operation.as<CaptureMeetingMixDelta>();
            auto stored = mixerStates_.find(delta.state.sessionId);
            if (stored == mixerStates_.end()) throw CaptureSpoolError::corrupt();
            CaptureMeetingMixState next = delta.applying(stored->second, std::nullopt);
            mixerJournalActive_ = true;
            stored->second = std::move(next);
            return;
        }

        case Type::mixedDeltaCommit: {
            auto commit = std::get<CaptureSpoolMixedDeltaCommit>(std::move(operation.payload));
            auto stored = mixerStates_.find(commit.record.sessionId);
            if (stored == mixerStates_.end()) throw CaptureSpoolError::corrupt();
            CaptureMeetingMixState next = commit.delta.applying(stored->second, commit.record.sourceTimestampMs);
            if (next.sourceId != commit.record.sourceId || next.meetingId != commit.record.meetingId ||
                next.sourceEpoch != commit.record.sourceEpoch || next.committedSequence != commit.record.sequence) {
                throw CaptureSpoolError::corrupt();
            }
            mixerJournalActive_ = true;
            apply(CaptureSpoolOperation::append(std::move(commit.record)));
            stored->second = std::move(next);
            return;
        }
    }
}

}  // namespace CaptureClientCore
