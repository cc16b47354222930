// Construction, loading and replay of the spool's journal.

#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "CaptureClientCore/model/CaptureStopIntent.h"
#include "CaptureClientCore/spool/CaptureSpoolFileImage.h"
#include "CaptureClientCore/spool/CaptureSpoolFrameReader.h"
#include "foundation/Crypto.h"

namespace CaptureClientCore {

namespace {

using Type = CaptureSpoolOperation::OperationType;

using HeaderKind = CaptureSpoolFrameCodec::HeaderKind;

// How far the loader gets ahead of the image memory it has given back.
constexpr int64_t kReleaseStepBytes = int64_t{32} << 20;
using Outcome = CaptureSpoolFrameOutcome;

// Whether every byte from the offset to the end is zero: what a crash can
// leave when the file's size was extended before its data reached the disk.
bool zeroToTheEnd(std::span<const uint8_t> bytes, int64_t offset) {
    return std::all_of(bytes.begin() + offset, bytes.end(), [](uint8_t byte) { return byte == 0; });
}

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
    stagedStorage_ = dynamic_cast<CaptureSpoolStagedReplacing*>(storage_.get());
    truncatingStorage_ = dynamic_cast<CaptureSpoolTruncating*>(storage_.get());
    audioCapacityBytes_ = audioCapacityFor(maxBytes);
    try {
        key_ = keyProvider.loadOrCreateKey();
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
    if (key_.size() != 32) throw CaptureSpoolError::keyUnavailable();
    codec_ = std::make_unique<CaptureSpoolFrameCodec>(*crypto_, key_.span());
    writer_ = std::make_unique<CaptureSpoolFrameCodec::Writer>(*codec_);
    try {
        load();
    } catch (const CaptureSpoolError&) {
        throw;
    } catch (...) {
        throw CaptureSpoolError::storageUnavailable();
    }
}

// A staged rewrite still under way is dropped: the file keeps what it
// holds, which loses nothing the spool kept.
CaptureEncryptedSpool::~CaptureEncryptedSpool() { abandonStagedRewrite(); }

int64_t CaptureEncryptedSpool::audioCapacityFor(int64_t maxBytes) {
    return maxBytes - std::min<int64_t>(maxBytes / 4, controlReserveBytes);
}

bool CaptureEncryptedSpool::TableOrder::operator()(const RecordKeyView& a, const RecordKeyView& b) const {
    if (int c = a.sessionId.compare(b.sessionId); c != 0) return c < 0;
    if (int c = a.sourceId.compare(b.sourceId); c != 0) return c < 0;
    if (a.sequence != b.sequence) return a.sequence < b.sequence;
    return a.sourceEpoch < b.sourceEpoch;
}

bool CaptureEncryptedSpool::TableOrder::operator()(const CaptureSpoolRecordKey& a,
                                                   const CaptureSpoolRecordKey& b) const {
    return (*this)(RecordKeyView::of(a), RecordKeyView::of(b));
}

bool CaptureEncryptedSpool::TableOrder::operator()(const CaptureSpoolRecordKey& a, const RecordKeyView& b) const {
    return (*this)(RecordKeyView::of(a), b);
}

bool CaptureEncryptedSpool::TableOrder::operator()(const RecordKeyView& a, const CaptureSpoolRecordKey& b) const {
    return (*this)(a, RecordKeyView::of(b));
}

// ---- loading -----------------------------------------------------------------------

void CaptureEncryptedSpool::load() {
    // Replacements an earlier process left unfinished hold nothing the
    // file lacks.
    if (stagedStorage_) {
        try {
            stagedStorage_->removeStrayReplacements();
        } catch (const std::exception& error) {
            CaptureDiagnostics::failure("spool_stray_replacement", error);
        }
    }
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
    const auto& magic = CaptureSpoolFrameCodec::frameMagic;
    if ((bytes.size() < magic.size() && std::equal(bytes.begin(), bytes.end(), magic.begin())) ||
        zeroToTheEnd(bytes, 0)) {
        // A crash inside the very first write (or one that extended the
        // file before its data reached the disk, leaving only zeros): no
        // frame is complete, and nothing can be lost by cutting the file
        // back to empty.
        CaptureDiagnostics::event("spool_torn_tail",
                                  "offset=0 dropped_bytes=" + std::to_string(bytes.size()) + " checkpoint=none");
        compact(CompactionReason::load);
        return;
    }
    if (CaptureSpoolFrameCodec::hasFrameMagic(bytes, 0)) {
        loadVersion2(bytes, image.data ? &image : nullptr);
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

// Version-2 files are replayed as the format's rules say, with one
// difference at the end of the file: a torn tail is dropped. A torn tail is
// what follows the last complete frame when it forms no complete frame
// itself (fewer bytes than a header, or a length that runs past the end) or
// is all zero, and no complete frame that opens under the key starts
// anywhere in it: what a crash or a full disk leaves of an interrupted
// write. Anything else that does not read is damage: recovered where a
// checkpoint says which record it was, `corrupt` otherwise, and a failed
// load leaves the file as it was. A file whose complete frames all fail to
// open (another key) is refused without being touched, so the right key
// still opens it.
void CaptureEncryptedSpool::loadVersion2(std::span<const uint8_t> bytes, CaptureSpoolFileImage* image) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    CaptureSpoolFrameReader frames(*codec_, bytes);
    int64_t offset = 0;
    std::optional<CaptureSpoolCheckpoint> pendingCheckpoint;
    bool damaged = false;
    bool sawGapAcknowledgement = false;
    bool authenticated = false;  // some frame opened under the key

    auto dropTornTail = [&](const char* checkpoint) {
        CaptureDiagnostics::event("spool_torn_tail", "offset=" + std::to_string(offset) +
                                                         " dropped_bytes=" + std::to_string(size - offset) +
                                                         " checkpoint=" + checkpoint);
    };
    // Nothing has opened yet (the loader is at the first frame): when no
    // complete frame of the file opens, the key is not the file's.
    auto refuseUnauthenticated = [&](const CaptureSpoolFrameReader::Scan& rest, int64_t framesBefore) {
        if (!rest.opened) {
            CaptureDiagnostics::event("spool_no_authenticated_frame",
                                      "complete_frames=" + std::to_string(framesBefore + rest.completeFrames) +
                                          " bytes=" + std::to_string(size),
                                      CaptureDiagnostics::Level::error);
        }
        throw CaptureSpoolError::corrupt();
    };

    while (true) {
        if (offset >= size) {
            if (pendingCheckpoint) {
                recoverDamagedCheckpoint(*pendingCheckpoint, false);
                compact(CompactionReason::load);
            } else if (damaged || sawGapAcknowledgement) {
                compact(CompactionReason::load);
            }
            return;
        }

        // Nothing reads behind the loader's position: what it has passed
        // is given back, so a large file is not held twice over with the
        // records it holds.
        if (image && offset - static_cast<int64_t>(image->released) >= kReleaseStepBytes) {
            image->releaseBefore(static_cast<size_t>(offset));
        }
        const CaptureSpoolFrameCodec::Header header = CaptureSpoolFrameCodec::readHeader(bytes, offset);
        std::exception_ptr failure;
        bool replayFailed = false;
        if (header.kind == HeaderKind::complete) {
            Outcome outcome = frames.read(offset, true);
            if (outcome.kind == Outcome::Kind::failed) std::rethrow_exception(outcome.failure);
            authenticated = authenticated || outcome.opened();
            if (outcome.kind == Outcome::Kind::decoded) {
                CaptureSpoolOperation& operation = *outcome.operation;
                if (operation.type == Type::checkpoint) {
                    // A checkpoint still waiting is replaced without effect.
                    pendingCheckpoint = std::move(operation.as<CaptureSpoolCheckpoint>());
                    offset = outcome.next;
                    continue;
                }
                try {
                    if (operation.type == Type::gapAcknowledgement) sawGapAcknowledgement = true;
                    // A record's own frame tells the length a rewrite gives it.
                    const int64_t frameBytes = operation.type == Type::append ? outcome.next - offset : -1;
                    apply(std::move(operation), frameBytes);
                    pendingCheckpoint.reset();
                    offset = outcome.next;
                    continue;
                } catch (...) {
                    failure = std::current_exception();
                    replayFailed = true;
                }
            } else {
                failure = outcome.failure;  // none when it did not open
            }
        }

        // The frame at `offset` is missing, damaged or cannot be replayed.
        const bool tearShaped = header.kind == HeaderKind::truncated || header.kind == HeaderKind::pastEnd ||
                                zeroToTheEnd(bytes, offset);
        if (!pendingCheckpoint) {
            if (replayFailed) rethrowAsSpoolError(failure, CaptureSpoolError::corrupt());
            if (header.kind == HeaderKind::complete) {
                if (!authenticated) refuseUnauthenticated(frames.scan(offset + 1, true), 1);
                if (failure) rethrowAsSpoolError(failure, CaptureSpoolError::corrupt());
                throw CaptureSpoolError::corrupt();
            }
            if (!tearShaped) {
                if (!authenticated) refuseUnauthenticated(frames.scan(offset + 1, true), 0);
                throw CaptureSpoolError::corrupt();
            }
            const CaptureSpoolFrameReader::Scan rest = frames.scan(offset + 1, true);
            if (rest.opened) throw CaptureSpoolError::corrupt();  // a damaged length, not a tear
            if (!authenticated && rest.completeFrames > 0) refuseUnauthenticated(rest, 0);
            // Drop it; the rewrite cuts the file back.
            dropTornTail("none");
            compact(CompactionReason::load);
            return;
        }

        // A checkpoint says which record the damaged frame carried: account
        // for it and go on at the next frame that decodes.
        const CaptureSpoolFrameReader::Scan rest = frames.scan(offset + 1, false);
        const bool mixed = pendingCheckpoint->mixedAudioSha256.has_value();
        recoverDamagedCheckpoint(*pendingCheckpoint, rest.decodes.has_value());
        pendingCheckpoint.reset();
        if (rest.decodes) {
            CaptureDiagnostics::event("spool_damaged_frame", "offset=" + std::to_string(offset) +
                                                                 " resumed_at=" + std::to_string(*rest.decodes) +
                                                                 " checkpoint=" + (mixed ? "mixed" : "plain"));
            damaged = true;
            offset = *rest.decodes;
            continue;
        }
        if (tearShaped && !rest.opened) {
            dropTornTail(mixed ? "mixed" : "plain");
        } else {
            CaptureDiagnostics::event("spool_damaged_frame", "offset=" + std::to_string(offset) + " resumed_at=none" +
                                                                 " checkpoint=" + (mixed ? "mixed" : "plain"));
        }
        compact(CompactionReason::load);
        return;
    }
}

void CaptureEncryptedSpool::recoverDamagedCheckpoint(const CaptureSpoolCheckpoint& checkpoint,
                                                     bool laterFrameDecodes) {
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
    if (laterFrameDecodes) throw CaptureSpoolError::corrupt();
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
                if (meaningOf(stored->second.reason).finalInJournal) return;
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
