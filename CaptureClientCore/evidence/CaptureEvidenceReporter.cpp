/*
 * Packs drained evidence into size-limited JSON bodies held in a queue, and sends that queue to
 * the gateway from its front. enqueueIsolated() fills the queue through makeBatch(), encodeBatch()
 * and append(), while flush() removes a batch only after an accepted upload. Two pieces of state
 * link both sides: the next ordinal, which moves on only when a batch is queued, and the deferred
 * drop count, which holds losses until a batch can report them. That count is taken up by the next
 * matching drain, or by flush() once it has freed a place.
 */
#include "CaptureClientCore/evidence/CaptureEvidenceReporter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/CheckedArithmetic.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

namespace {

// Every drop count is kept between 0 and 1,000,000.
int64_t clampCount(int64_t value) {
    return CaptureFoundation::clamp(value, 0, CaptureEvidenceReporter::kDropCountCeiling);
}

int64_t addCounts(int64_t a, int64_t b) {
    // Both operands are clamped first, so their sum is at most 2,000,000 and cannot overflow
    // before the ceiling cuts it: 999,990 and 20 give 1,000,000. A negative operand counts as 0.
    return std::min(CaptureEvidenceReporter::kDropCountCeiling, clampCount(a) + clampCount(b));
}

// A count of envelopes and a drop count as one operand of addCounts.
int64_t recordCount(std::size_t envelopes, int64_t dropped) {
    const int64_t count = CaptureFoundation::saturatingCast<int64_t>(envelopes);
    // Five unsent envelopes and 3 earlier drops give 8. The result may exceed the ceiling here;
    // addCounts() cuts it.
    return CaptureFoundation::saturatingAdd(count, clampCount(dropped));
}

constexpr const char* kEventsKey = "events";

}  // namespace

std::shared_ptr<CaptureEvidenceReporter> CaptureEvidenceReporter::create(
    CaptureFoundation::CaptureRuntime& runtime, const CaptureFoundation::Url& baseURL,
    CaptureEvidenceHandshakeBinding binding, std::shared_ptr<CaptureEvidenceBatchUploading> uploader,
    int64_t maximumPendingBatches) {
    // Joined before the binding is moved into the constructor call below, which leaves nothing to
    // read from it.
    std::optional<CaptureFoundation::Url> uploadURL = CaptureFoundation::url::join(baseURL, binding.uploadPath);
    if (!uploadURL || !uploader) return nullptr;
    return std::shared_ptr<CaptureEvidenceReporter>(new CaptureEvidenceReporter(
        runtime, std::move(*uploadURL), std::move(binding), std::move(uploader), maximumPendingBatches));
}

// The limit is forced into 1...32 (0 becomes 1, 100 becomes 32). With at least one place, an empty
// queue is never full, so enqueueIsolated() can always start on it.
CaptureEvidenceReporter::CaptureEvidenceReporter(CaptureFoundation::CaptureRuntime& runtime,
                                                 CaptureFoundation::Url uploadURL,
                                                 CaptureEvidenceHandshakeBinding binding,
                                                 std::shared_ptr<CaptureEvidenceBatchUploading> uploader,
                                                 int64_t maximumPendingBatches)
    : CaptureActor(runtime),
      binding_(std::move(binding)),
      uploadURL_(std::move(uploadURL)),
      uploader_(std::move(uploader)),
      maximumPendingBatches_(CaptureFoundation::clamp(maximumPendingBatches, kMinimumPendingBatches,
                                                      kMaximumPendingBatches)) {}

boost::asio::awaitable<void> CaptureEvidenceReporter::rebind(CaptureEvidenceHandshakeBinding binding) {
    return isolated([self = shared_from_this(), binding = std::move(binding)]() -> boost::asio::awaitable<void> {
        if (binding.header.sessionAlias == self->binding_.header.sessionAlias &&
            binding.desktopProcessIndex == self->binding_.desktopProcessIndex) {
            // Replaces the header and the token used from now on. The upload address is const and
            // stays the one joined in create(), even if the new binding names another path.
            self->binding_ = binding;
        }
        co_return;
    });
}

boost::asio::awaitable<void> CaptureEvidenceReporter::enqueue(CaptureEvidenceDrain drain) {
    // The lambda is mutable so that the captured drain can be moved on rather than copied.
    return isolated([self = shared_from_this(), drain = std::move(drain)]() mutable -> boost::asio::awaitable<void> {
        self->enqueueIsolated(std::move(drain));
        co_return;
    });
}

// Reads the next ordinal without advancing it, so a batch that is built and then discarded leaves
// no gap in the numbering.
JsonValue CaptureEvidenceReporter::makeBatch(int64_t droppedRecords) const {
    JsonValue batch = JsonValue::object();
    batch["header"] = binding_.header.toJson();
    json::put(batch, "processIndex", binding_.desktopProcessIndex);
    json::put(batch, "batchOrdinal", nextOrdinal_);
    json::put(batch, "droppedRecords", clampCount(droppedRecords));
    batch[kEventsKey] = JsonValue::array();
    return batch;
}

std::optional<std::string> CaptureEvidenceReporter::encodeBatch(const JsonValue& batch, bool* tooLarge) {
    *tooLarge = false;
    std::string body;
    try {
        body = json::encode(batch, json::EncodeOptions{.escapeSlash = true, .sortedKeys = true});
    } catch (const std::exception&) {
        // A number without a JSON form (or text that is not UTF-8).
        return std::nullopt;
    }
    // A body of exactly 65,536 bytes still passes; one byte more does not.
    if (body.size() > kMaximumBatchBytes) {
        *tooLarge = true;
        return std::nullopt;
    }
    return body;
}

void CaptureEvidenceReporter::enqueueIsolated(CaptureEvidenceDrain drain) {
    const std::vector<CaptureEvidenceEnvelope>& envelopes = drain.envelopes;
    const std::size_t total = envelopes.size();

    if (drain.context.sessionAlias != binding_.header.sessionAlias ||
        drain.context.processIndex != binding_.desktopProcessIndex) {
        // Evidence of another grant: counted, never sent under this one.
        deferredDroppedRecords_ = addCounts(deferredDroppedRecords_, recordCount(total, drain.droppedRecords));
        return;
    }

    int64_t dropped = drain.droppedRecords;
    // The deferred count moves into the local one and is cleared, so that it is reported once.
    // With 3 deferred and a drain of 70 small envelopes and 2 drops, the first batch reports 5
    // drops with 64 events, the second 0 drops with 6 events.
    if (deferredDroppedRecords_ > 0) {
        dropped = addCounts(deferredDroppedRecords_, dropped);
        deferredDroppedRecords_ = 0;
    }

    std::size_t next = 0;  // the first envelope still queued
    while (next < total || dropped > 0) {
        // Checked before each batch, since every pass appends at most one. When the queue is full,
        // the envelopes not yet packed become part of the count.
        if (isFull()) {
            deferredDroppedRecords_ = addCounts(deferredDroppedRecords_, recordCount(total - next, dropped));
            return;
        }

        // No envelopes are left but a count is, so it travels in a batch without events.
        if (next == total) {
            bool tooLarge = false;
            std::optional<std::string> body = encodeBatch(makeBatch(dropped), &tooLarge);
            if (body) {
                append(std::move(*body));
            } else {
                deferredDroppedRecords_ = addCounts(deferredDroppedRecords_, dropped);
            }
            return;
        }

        // One pass: candidates of the envelopes accepted so far plus the
        // next one, looking at no more than a batch's worth of envelopes.
        JsonValue batch = makeBatch(dropped);
        JsonValue& events = batch[kEventsKey];
        std::optional<std::string> passBody;
        std::size_t accepted = 0;
        bool stoppedTooLarge = false;
        std::size_t index = next;
        for (int64_t looked = 0; index < total && looked < kMaximumEventsPerBatch; ++index, ++looked) {
            events.push_back(envelopes[index].toJson());
            bool tooLarge = false;
            // The whole batch is encoded again for each candidate, so the limit is tested against
            // the exact bytes that would be sent, header and drop count included.
            std::optional<std::string> body = encodeBatch(batch, &tooLarge);
            if (body) {
                passBody = std::move(body);
                ++accepted;
                continue;
            }
            // Takes the failed envelope out again, so that the next candidate is tried on top of
            // the accepted ones only.
            events.erase(events.size() - 1);
            if (tooLarge) {
                // This envelope stays queued for the next pass.
                stoppedTooLarge = true;
                // Leaving here skips the loop's increment, so index still points at this envelope.
                break;
            }
            // Given up; it leaves the queue with the accepted ones.
            deferredDroppedRecords_ = addCounts(deferredDroppedRecords_, 1);
        }

        if (accepted > 0) {
            // passBody is the last encoding that succeeded and so holds exactly the accepted
            // envelopes. It also reports the drop count, which is therefore cleared below.
            append(std::move(*passBody));
            next = index;
            dropped = 0;
        } else if (stoppedTooLarge) {
            // Too large on its own: removed and counted.
            next = index + 1;
            dropped = addCounts(dropped, 1);
        } else {
            // Every envelope looked at failed to encode and was already counted in the loop; the
            // local count waits for the next pass.
            next = index;
        }
    }
}

// Callers check isFull() first. The ordinal stored here equals the one inside the body, because
// nothing advances it between makeBatch() and this call.
void CaptureEvidenceReporter::append(std::string body) {
    pending_.push_back(PreparedBatch{nextOrdinal_, std::move(body)});
    nextOrdinal_ = CaptureFoundation::saturatingAdd(nextOrdinal_, 1);
}

void CaptureEvidenceReporter::materializeDeferredDropsIfPossible() {
    if (deferredDroppedRecords_ <= 0 || isFull()) return;
    bool tooLarge = false;
    std::optional<std::string> body = encodeBatch(makeBatch(deferredDroppedRecords_), &tooLarge);
    // The count is cleared only once a body exists, so a failed encoding keeps it for later.
    if (!body) return;
    deferredDroppedRecords_ = 0;
    append(std::move(*body));
}

boost::asio::awaitable<void> CaptureEvidenceReporter::flush() {
    return isolated([self = shared_from_this()]() -> boost::asio::awaitable<void> {
        // The flush already running also takes what was queued meanwhile.
        if (self->uploadInFlight_) co_return;
        // Set before the first suspension, so that a flush entering during the upload sees it.
        self->uploadInFlight_ = true;
        while (!self->pending_.empty()) {
            const int64_t ordinal = self->pending_.front().ordinal;
            CaptureEvidenceUploadRequest request;
            request.url = self->uploadURL_;
            // Read anew for each batch, so a rebind during one upload already supplies the token
            // for the next.
            request.authorization = "Bearer " + self->binding_.uploadToken;
            // A copy: the queued body must remain for a resend if this upload fails.
            request.body = self->pending_.front().body;
            bool accepted = false;
            try {
                const int64_t status = co_await self->uploader_->upload(std::move(request));
                accepted = status >= 200 && status <= 299;
            } catch (...) {
                // No response (or the task was cancelled): the batch stays first.
                accepted = false;
            }
            if (!accepted) break;
            // The queue may have changed during the wait, so only the batch that was actually
            // uploaded is removed.
            if (self->pending_.empty() || self->pending_.front().ordinal != ordinal) break;
            self->pending_.pop_front();
            // The removal has just freed a place. A batch added here is sent by the same loop.
            self->materializeDeferredDropsIfPossible();
        }
        // Reached on every way out of the loop, since upload errors are caught above. Left set, it
        // would make all later flushes return at once.
        self->uploadInFlight_ = false;
    });
}

}  // namespace CaptureClientCore
