#pragma once

// Turns drains of the evidence observer into numbered JSON batches and
// uploads them, one at a time and in order, to the upload address the
// gateway granted at the handshake.
//
// Batches live only in memory, in a queue of at most
// `maximumPendingBatches` encoded bodies. Whatever cannot be queued or
// encoded is never silently lost: it is counted (up to 1,000,000), and the
// count travels in the "droppedRecords" field of a later batch. A batch the
// gateway did not accept stays first in the queue and is sent again, byte
// for byte with the same ordinal, by the next flush(); there is no retry
// timer here (the coordinator flushes periodically).
//
// An actor: enqueue, rebind and the steps of flush never overlap. flush()
// suspends only while awaiting the upload; a second flush() meanwhile
// returns at once, so at most one upload is outstanding.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "CaptureClientCore/evidence/CaptureEvidenceBatchUploading.h"
#include "CaptureClientCore/evidence/CaptureEvidenceDrain.h"
#include "CaptureClientCore/model/CaptureEvidenceHandshake.h"
#include "foundation/Url.h"
#include "foundation/async/CaptureActor.h"

namespace CaptureClientCore {

class CaptureEvidenceReporter final : public CaptureFoundation::CaptureActor,
                                      public std::enable_shared_from_this<CaptureEvidenceReporter> {
public:
    static constexpr int64_t kMaximumEventsPerBatch = 64;
    static constexpr std::size_t kMaximumBatchBytes = 65'536;
    static constexpr int64_t kDropCountCeiling = 1'000'000;
    static constexpr int64_t kMinimumPendingBatches = 1;
    static constexpr int64_t kMaximumPendingBatches = 32;

    // The upload address is the binding's path joined onto the base
    // address the way every gateway call is (the base's own path is kept
    // as a prefix). `maximumPendingBatches` is limited to 1...32. Nothing
    // when the two do not make an address.
    static std::shared_ptr<CaptureEvidenceReporter> create(CaptureFoundation::CaptureRuntime& runtime,
                                                           const CaptureFoundation::Url& baseURL,
                                                           CaptureEvidenceHandshakeBinding binding,
                                                           std::shared_ptr<CaptureEvidenceBatchUploading> uploader,
                                                           int64_t maximumPendingBatches);

    const CaptureFoundation::Url& uploadURL() const { return uploadURL_; }
    int64_t maximumPendingBatches() const { return maximumPendingBatches_; }

    // Adopts the binding only when its session alias and desktop process
    // index equal those of the binding held; otherwise nothing changes.
    // Queued batches keep their header; later batches and every later
    // upload use the new binding.
    boost::asio::awaitable<void> rebind(CaptureEvidenceHandshakeBinding binding);

    // Packs the drain into queued batches. Never suspends once on the
    // actor, never fails.
    boost::asio::awaitable<void> enqueue(CaptureEvidenceDrain drain);

    // Uploads queued batches in order until the queue is empty or an upload
    // does not succeed (an error, or a status outside 200...299). Never
    // fails.
    boost::asio::awaitable<void> flush();

private:
    struct PreparedBatch {
        int64_t ordinal = 0;
        std::string body;
    };

    CaptureEvidenceReporter(CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url uploadURL,
                            CaptureEvidenceHandshakeBinding binding,
                            std::shared_ptr<CaptureEvidenceBatchUploading> uploader, int64_t maximumPendingBatches);

    // The steps below run on the strand.
    void enqueueIsolated(CaptureEvidenceDrain drain);
    void append(std::string body);
    void materializeDeferredDropsIfPossible();
    // A batch with the current header and ordinal, the given drop count
    // and an empty "events" array.
    CaptureFoundation::JsonValue makeBatch(int64_t droppedRecords) const;
    // The batch encoded with sorted keys; nothing when it does not encode
    // or exceeds the byte limit (`tooLarge` tells the two apart).
    static std::optional<std::string> encodeBatch(const CaptureFoundation::JsonValue& batch, bool* tooLarge);
    bool isFull() const { return static_cast<int64_t>(pending_.size()) >= maximumPendingBatches_; }

    CaptureEvidenceHandshakeBinding binding_;
    const CaptureFoundation::Url uploadURL_;
    const std::shared_ptr<CaptureEvidenceBatchUploading> uploader_;
    const int64_t maximumPendingBatches_;
    std::deque<PreparedBatch> pending_;
    int64_t nextOrdinal_ = 0;
    int64_t deferredDroppedRecords_ = 0;
    bool uploadInFlight_ = false;
};

}  // namespace CaptureClientCore
