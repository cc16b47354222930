/*
 * Pending records sit in shared chunks of 256 pointers. A lane fills its last chunk at the back
 * and moves an index forward at the front; appendTo turns the live range of its chunks into
 * segments, which the view stores beside running totals for lookup by position. Segments own their
 * chunks jointly with the lane, so popping or clearing the lane drops only the lane's own
 * references. The lane takes no lock, so its owner has to serialize the calls on it.
 */
#include "CaptureClientCore/spool/CaptureSpoolPendingView.h"

#include <algorithm>

namespace CaptureClientCore {

CaptureSpoolPendingView::Iterator& CaptureSpoolPendingView::Iterator::operator++() {
    ++index_;
    // Ends are exclusive, and appendSegment keeps empty runs out, so the next segment's begin is a
    // readable entry. After the last segment the position becomes (segments_.size(), 0), the same
    // pair end() builds.
    if (index_ >= view_->segments_[segment_].end) {
        ++segment_;
        index_ = segment_ < view_->segments_.size() ? view_->segments_[segment_].begin : 0;
    }
    return *this;
}

const CaptureSpoolPendingView::RecordPointer& CaptureSpoolPendingView::shared(size_t position) const {
    // The first total greater than the position names its segment. With totals {100, 356},
    // position 99 falls in segment 0, and position 100 in segment 1 at offset 0. A position at or
    // past size() would index beyond segments_.
    const auto it = std::upper_bound(ends_.begin(), ends_.end(), position);
    const size_t segment = static_cast<size_t>(it - ends_.begin());
    const size_t before = segment == 0 ? 0 : ends_[segment - 1];
    const Segment& s = segments_[segment];
    return s.chunk->entries[s.begin + (position - before)];
}

std::vector<CaptureSpoolRecord> CaptureSpoolPendingView::records(size_t limit) const {
    std::vector<CaptureSpoolRecord> out;
    // The default limit is the largest size_t, so it must be cut to size() before reserving.
    out.reserve(std::min(limit, size()));
    for (auto it = begin(); it != end() && out.size() < limit; ++it) out.push_back(*it);
    return out;
}

void CaptureSpoolPendingView::appendSegment(Segment segment) {
    // An empty run would give the iterator a begin that lies outside the run.
    if (segment.end <= segment.begin) return;
    const size_t count = segment.end - segment.begin;
    ends_.push_back(size() + count);
    segments_.push_back(std::move(segment));
}

// The lane must not be empty, here and in back(): without a chunk there is nothing to index.
const CaptureSpoolPendingLane::RecordPointer& CaptureSpoolPendingLane::front() const {
    return chunks_.front()->entries[frontIndex_];
}

const CaptureSpoolPendingLane::RecordPointer& CaptureSpoolPendingLane::back() const {
    return chunks_.back()->entries[backCount_ - 1];
}

void CaptureSpoolPendingLane::pushBack(RecordPointer record) {
    if (chunks_.empty() || backCount_ == CaptureSpoolPendingView::chunkCapacity) {
        chunks_.push_back(std::make_shared<CaptureSpoolPendingView::Chunk>());
        backCount_ = 0;
    }
    // Past every end a view may hold, so no reader looks at this entry.
    chunks_.back()->entries[backCount_++] = std::move(record);
    ++size_;
}

void CaptureSpoolPendingLane::popFront() {
    if (size_ == 0) return;
    ++frontIndex_;
    --size_;
    // Only the last chunk can be partly filled; pushBack adds another once 256 entries are used.
    const uint32_t used = chunks_.size() == 1 ? backCount_ : static_cast<uint32_t>(CaptureSpoolPendingView::chunkCapacity);
    if (frontIndex_ >= used) {
        // Views that still hold the chunk keep its records alive.
        chunks_.erase(chunks_.begin());
        frontIndex_ = 0;
        if (chunks_.empty()) backCount_ = 0;
    }
}

void CaptureSpoolPendingLane::clear() {
    chunks_.clear();
    frontIndex_ = 0;
    backCount_ = 0;
    size_ = 0;
}

void CaptureSpoolPendingLane::appendTo(CaptureSpoolPendingView& view) const {
    for (size_t i = 0; i < chunks_.size(); ++i) {
        // After 300 pushes and 3 pops the two runs are [3, 256) and [0, 44), together 297 records.
        const uint32_t begin = i == 0 ? frontIndex_ : 0;
        const uint32_t end =
            i + 1 == chunks_.size() ? backCount_ : static_cast<uint32_t>(CaptureSpoolPendingView::chunkCapacity);
        view.appendSegment({chunks_[i], begin, end});
    }
}

}  // namespace CaptureClientCore
