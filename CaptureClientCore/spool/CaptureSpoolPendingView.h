#pragma once

// What is pending, without copying it: a snapshot of pending records in
// pending order (source id, then sequence, then epoch) that shares the
// spool's immutable records. Taking a view costs a few pointer copies per
// 256 records, whatever the audio; the view stays valid and unchanged
// however the spool changes afterwards, and may be read from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"

namespace CaptureClientCore {

class CaptureSpoolPendingView {
public:
    using RecordPointer = std::shared_ptr<const CaptureSpoolRecord>;
    static constexpr size_t chunkCapacity = 256;

    // A block of record pointers. Entries below any published end never
    // change; the spool only fills entries past them.
    struct Chunk {
        std::array<RecordPointer, chunkCapacity> entries;
    };
    struct Segment {
        std::shared_ptr<const Chunk> chunk;
        uint32_t begin = 0;
        uint32_t end = 0;
    };

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = CaptureSpoolRecord;
        using difference_type = std::ptrdiff_t;
        using pointer = const CaptureSpoolRecord*;
        using reference = const CaptureSpoolRecord&;

        Iterator() = default;
        reference operator*() const { return *view_->segments_[segment_].chunk->entries[index_]; }
        pointer operator->() const { return &**this; }
        const RecordPointer& shared() const { return view_->segments_[segment_].chunk->entries[index_]; }
        Iterator& operator++();
        Iterator operator++(int) {
            Iterator copy = *this;
            ++*this;
            return copy;
        }
        bool operator==(const Iterator& other) const { return segment_ == other.segment_ && index_ == other.index_; }

    private:
        friend class CaptureSpoolPendingView;
        Iterator(const CaptureSpoolPendingView* view, size_t segment, uint32_t index)
            : view_(view), segment_(segment), index_(index) {}
        const CaptureSpoolPendingView* view_ = nullptr;
        size_t segment_ = 0;
        uint32_t index_ = 0;
    };

    CaptureSpoolPendingView() = default;

    size_t size() const { return ends_.empty() ? 0 : ends_.back(); }
    bool empty() const { return size() == 0; }

    // The record at a position (0 is the first pending); position < size().
    const CaptureSpoolRecord& operator[](size_t position) const { return *shared(position); }
    const RecordPointer& shared(size_t position) const;
    const CaptureSpoolRecord& front() const { return (*this)[0]; }
    const CaptureSpoolRecord& back() const { return (*this)[size() - 1]; }

    Iterator begin() const { return segments_.empty() ? end() : Iterator(this, 0, segments_.front().begin); }
    Iterator end() const { return Iterator(this, segments_.size(), 0); }

    // Copies of the first `limit` records (their audio stays shared).
    std::vector<CaptureSpoolRecord> records(size_t limit = std::numeric_limits<size_t>::max()) const;

    // Adds a run of a chunk; used by the spool when it builds a view.
    void appendSegment(Segment segment);

private:
    std::vector<Segment> segments_;
    std::vector<size_t> ends_;  // records up to and including each segment
};

// The spool's side of views: what it keeps per source to hand out views
// cheaply. Records enter at the back and leave from the front; anything
// else makes the spool rebuild the lane from its table.
class CaptureSpoolPendingLane {
public:
    using RecordPointer = CaptureSpoolPendingView::RecordPointer;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const RecordPointer& front() const;
    const RecordPointer& back() const;

    void pushBack(RecordPointer record);
    void popFront();
    void clear();

    // Adds this lane's records to the view.
    void appendTo(CaptureSpoolPendingView& view) const;

private:
    std::vector<std::shared_ptr<CaptureSpoolPendingView::Chunk>> chunks_;
    uint32_t frontIndex_ = 0;  // first live entry of the first chunk
    uint32_t backCount_ = 0;   // entries used in the last chunk
    size_t size_ = 0;
};

// A spool that hands out pending views.
class CaptureSpoolPendingViewing {
public:
    virtual ~CaptureSpoolPendingViewing() = default;

    // The session's pending records, of one source or (absent) of every
    // source, in pending order; the same records pending() would copy.
    virtual CaptureSpoolPendingView pendingView(const std::string& sessionId,
                                                const std::optional<std::string>& sourceId) = 0;
};

}  // namespace CaptureClientCore
