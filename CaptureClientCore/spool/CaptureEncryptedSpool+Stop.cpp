// Stop intents, retention pruning, status and the capacity switch.

#include <algorithm>
#include <limits>
#include <set>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "CaptureClientCore/model/CaptureStopIntent.h"

namespace CaptureClientCore {

namespace {

// Builds a filtered copy and leaves the source table as it was. Entries of an ordered map arrive
// in key order, so the hint at the end puts each one in place without a search.
template <class Map, class SessionOf>
Map withoutSessions(const Map& map, const std::set<std::string>& expired, SessionOf sessionOf) {
    Map kept;
    for (const auto& [key, value] : map) {
        if (!expired.contains(sessionOf(key, value))) kept.emplace_hint(kept.end(), key, value);
    }
    return kept;
}

}  // namespace

// A stored intent may be replaced until its reason is final in the journal; from then on it
// stands. Replay in apply() follows the same rule, so the table in memory and the one rebuilt from
// the file agree.
void CaptureEncryptedSpool::markStop(const CaptureStopIntent& intent) {
    validateEnumerations(intent);
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    auto stored = stopIntents_.find(intent.sessionId);
    if (stored != stopIntents_.end()) {
        // Repeating the stored intent adds no frame to the journal.
        if (stored->second == intent) return;
        // A frame written past this point would be ignored by replay, and the new reason would be
        // lost at the next load.
        if (meaningOf(stored->second.reason).finalInJournal) {
            CaptureDiagnostics::event("spool_stop_intent_kept",
                                      "stored_reason=" + std::string(toString(stored->second.reason)) +
                                          " requested_reason=" + std::string(toString(intent.reason)));
            return;
        }
    }
    const std::vector<uint8_t> bytes = codec_->encodeFrame(CaptureSpoolOperation::stop(intent));
    // The journal comes before the table: if the append throws, stopIntents_ still holds what it
    // held before.
    appendEncodedFrames(bytes, 1, true, CaptureSpoolWriteDurability::immediate);
    stopIntents_[intent.sessionId] = intent;
    if (storage_->byteCount() > maxBytes_ / 2) compactAfterWrite("spool_stop_compaction");
}

// Returns a copy, which stays valid after the lock is released and the stored intent is replaced.
std::optional<CaptureStopIntent> CaptureEncryptedSpool::stopIntent(const std::string& sessionId) {
    std::lock_guard guard(lock_);
    auto stored = stopIntents_.find(sessionId);
    if (stored == stopIntents_.end()) return std::nullopt;
    return stored->second;
}

std::vector<CaptureSpoolRecord> CaptureEncryptedSpool::pruneExpired(const std::string& sessionId,
                                                                    int64_t nowMilliseconds) {
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    return pruneExpiredLocked({sessionId}, nowMilliseconds);
}

// Sessions without a stop intent cannot expire, so the keys of stopIntents_ are all the candidates
// there are.
std::vector<CaptureSpoolRecord> CaptureEncryptedSpool::pruneExpired(int64_t nowMilliseconds) {
    std::lock_guard guard(lock_);
    RewriteStep step{*this};
    std::vector<std::string> sessions;
    sessions.reserve(stopIntents_.size());
    for (const auto& [session, intent] : stopIntents_) sessions.push_back(session);
    return pruneExpiredLocked(sessions, nowMilliseconds);
}

// Takes no lock itself; both callers hold lock_. The live tables are only read here: the smaller
// tables are gathered in a proposal and handed to rewrite() in one piece.
std::vector<CaptureSpoolRecord> CaptureEncryptedSpool::pruneExpiredLocked(const std::vector<std::string>& sessionIds,
                                                                          int64_t nowMilliseconds) {
    std::set<std::string> expired;
    for (const auto& session : sessionIds) {
        auto intent = stopIntents_.find(session);
        if (intent == stopIntents_.end()) continue;
        const int64_t requested = intent->second.requestedAtMs;
        // A clock behind the request expires nothing. Without this test, now 900 and requested
        // 1000 would wrap to an age near 2^64 and pass as expired.
        if (nowMilliseconds < requested) continue;
        // now >= requested, so the difference fits in an unsigned 64-bit value.
        const uint64_t age = static_cast<uint64_t>(nowMilliseconds) - static_cast<uint64_t>(requested);
        // The limit is inclusive: an age of exactly retentionAfterStopMs expires the session.
        if (age >= static_cast<uint64_t>(retentionAfterStopMs)) expired.insert(session);
    }
    // With nothing expired, no table is copied and the storage is not touched.
    if (expired.empty()) return {};

    std::vector<CaptureSpoolRecord> removed;
    Proposal proposal;
    for (const auto& [key, entry] : records_) {
        if (!expired.contains(key.sessionId)) continue;
        removed.push_back(*entry.record);
        proposal.removed.insert(key);
    }
    // Replaying a repair moves its records out of records_ into the range, so they have to be
    // collected here as well to reach the caller.
    for (const auto& [key, range] : deferredAudioRanges_) {
        if (!expired.contains(key.sessionId)) continue;
        removed.insert(removed.end(), range.records.begin(), range.records.end());
    }
    // The explicit reference return types matter: a deduced one would copy the session string for
    // every entry.
    const auto bySession = [](const std::string& session, const auto&) -> const std::string& { return session; };
    const auto byCursor = [](const CaptureSpoolCursor& cursor, const auto&) -> const std::string& {
        return cursor.sessionId;
    };
    proposal.gaps = withoutSessions(gapRecords_, expired, bySession);
    proposal.deferredRanges = withoutSessions(
        deferredAudioRanges_, expired,
        [](const CaptureDeferredAudioRangeKey& key, const auto&) -> const std::string& { return key.sessionId; });
    proposal.acknowledgements = withoutSessions(acknowledgements_, expired, byCursor);
    proposal.acknowledgementEpochs = withoutSessions(acknowledgementEpochs_, expired, byCursor);
    proposal.eventIds = withoutSessions(eventIds_, expired, byCursor);
    // The intent goes with the rest of the session's state, since it is what makes a session a
    // candidate for pruning.
    proposal.stopIntents = withoutSessions(stopIntents_, expired, bySession);
    proposal.mixerStates = withoutSessions(mixerStates_, expired, bySession);

    if (batchStorage_) {
        batchStorage_->synchronize();
        // Reset after synchronize() returns, so a failed synchronization leaves the count
        // standing.
        pendingUnsynchronizedOperations_ = 0;
    }
    // The limit is the whole maxBytes_, not the smaller audio capacity, and eviction is off. If
    // this throws, the caller receives no removed records.
    rewrite(std::move(proposal), RewriteLimits{.capacity = maxBytes_, .mayEvict = false});

    // Pending and deferred records were gathered one group after the other; this merges them
    // oldest first. Records equal in all four fields keep the order of gathering, pending before
    // deferred.
    std::stable_sort(removed.begin(), removed.end(), [](const CaptureSpoolRecord& a, const CaptureSpoolRecord& b) {
        return std::tie(a.createdAtMs, a.sessionId, a.sourceId, a.sequence) <
               std::tie(b.createdAtMs, b.sessionId, b.sourceId, b.sequence);
    });
    return removed;
}

CaptureSpoolStatus CaptureEncryptedSpool::status() {
    std::lock_guard guard(lock_);
    CaptureSpoolStatus status;
    status.byteCount = storage_->byteCount();
    status.maxBytes = maxBytes_;
    status.pendingRecordCount = static_cast<int64_t>(records_.size());
    // Without a clock, now is 0, and a record created at 0 or later gets no age.
    const int64_t now = nowMilliseconds_ ? nowMilliseconds_() : 0;
    if (!createdAtCounts_.empty()) {
        const int64_t oldest = createdAtCounts_.begin()->first;
        if (now > oldest) {
            const uint64_t age = static_cast<uint64_t>(now) - static_cast<uint64_t>(oldest);
            // The unsigned difference can exceed the signed field: now INT64_MAX and oldest -1
            // give 2^63, reported as INT64_MAX.
            status.oldestPendingAgeMs = age > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                            ? std::numeric_limits<int64_t>::max()
                                            : static_cast<int64_t>(age);
        }
    }
    int64_t gapCount = 0;
    for (const auto& [session, list] : gapRecords_) gapCount += static_cast<int64_t>(list.size());
    status.gapCount = gapCount;
    // Also keeps the division below from having a zero divisor.
    if (audioCapacityBytes_ <= 0) {
        status.capacityState = CaptureSpoolCapacityState::full;
    } else {
        // Measured against the audio capacity, not maxBytes. With maxBytes 100 and a reserve of
        // 25, the spool reports full at 75 bytes.
        const double fill = static_cast<double>(status.byteCount) / static_cast<double>(audioCapacityBytes_);
        status.capacityState = fill >= 1.0                        ? CaptureSpoolCapacityState::full
                               : fill >= capacityWarningFraction ? CaptureSpoolCapacityState::warning
                                                                 : CaptureSpoolCapacityState::normal;
    }
    return status;
}

void CaptureEncryptedSpool::setBoundedCapacityEnabled(bool enabled) noexcept {
    std::lock_guard guard(lock_);
    boundedCapacityEnabled_ = enabled;
}

// A negative value is stored as 0, which still counts as a choice and replaces the default.
void CaptureEncryptedSpool::setCapacityEvictionMarginBytes(int64_t bytes) {
    std::lock_guard guard(lock_);
    capacityEvictionMarginSetting_ = std::max<int64_t>(0, bytes);
}

// Gives the margin in effect, which can be lower than the value that was set.
int64_t CaptureEncryptedSpool::capacityEvictionMarginBytes() {
    std::lock_guard guard(lock_);
    return evictionMargin();
}

// The cap of an eighth applies to chosen and default margins alike: at an audio capacity of 1600,
// a setting of 500 yields 200. Expects lock_ to be held by the caller.
int64_t CaptureEncryptedSpool::evictionMargin() const {
    const int64_t chosen = capacityEvictionMarginSetting_
                               ? *capacityEvictionMarginSetting_
                               : std::max(defaultCapacityEvictionMarginBytes, audioCapacityBytes_ / 16);
    return std::min(chosen, audioCapacityBytes_ / 8);
}

void CaptureEncryptedSpool::setRewritePieceBytes(int64_t bytes) {
    std::lock_guard guard(lock_);
    // Zero and negative sizes become 1, so a piece has at least one byte.
    rewritePieceBytes_ = std::max<int64_t>(1, bytes);
}

int64_t CaptureEncryptedSpool::rewritePieceBytes() {
    std::lock_guard guard(lock_);
    return rewritePieceBytes_;
}

// The answer holds for the moment of the call; the state may change once the lock is released.
bool CaptureEncryptedSpool::rewriteInProgress() {
    std::lock_guard guard(lock_);
    return staged_.has_value();
}

bool CaptureEncryptedSpool::rewriteOwed() {
    std::lock_guard guard(lock_);
    return rewriteOwed_;
}

}  // namespace CaptureClientCore
