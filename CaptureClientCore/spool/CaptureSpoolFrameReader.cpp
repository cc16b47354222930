/*
 * Turns byte offsets in a spool file into decoded frame outcomes and searches the bytes for places
 * where a frame may begin. The reader's read() first looks at an outcome held back by scan(), then
 * at the current Run, and otherwise decodes the one frame on the spot. A Run walks headers in its
 * constructor, on the loader's thread, while workers claim finished chunks through an atomic
 * state; take() hands the outcomes back in offset order. Window, walk and wait flags are shared
 * under one mutex, and everything relies on offsets that never go backwards.
 */
#include "CaptureClientCore/spool/CaptureSpoolFrameReader.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace CaptureClientCore {

namespace {

using Codec = CaptureSpoolFrameCodec;
using Outcome = CaptureSpoolFrameOutcome;

// The kind starts as unopened, so a refusal by openFrame returns without touching it. `plaintext`
// is a scratch buffer the caller reuses between frames, so each thread needs its own. Exceptions
// from openFrame other than bad_alloc are not turned into an outcome here and reach the caller.
Outcome decodeFrame(const Codec& codec, std::span<const uint8_t> bytes, int64_t offset, int64_t next,
                    std::vector<uint8_t>& plaintext) {
    Outcome outcome;
    outcome.offset = offset;
    outcome.next = next;
    try {
        if (!codec.openFrame(bytes, offset, plaintext)) return outcome;
        try {
            outcome.operation = std::make_unique<CaptureSpoolOperation>(Codec::decodeOperation(plaintext));
            outcome.kind = Outcome::Kind::decoded;
        } catch (const std::bad_alloc&) {
            // Leaves the inner try, so the outer handler sees it: running out of memory must end
            // the load as `failed` and not pass for a damaged record.
            throw;
        } catch (...) {
            outcome.kind = Outcome::Kind::undecodable;
            outcome.failure = std::current_exception();
        }
    } catch (const std::bad_alloc&) {
        outcome.operation.reset();
        outcome.kind = Outcome::Kind::failed;
        outcome.failure = std::current_exception();
    }
    return outcome;
}

// Big-endian length in bytes 4 to 7 of the header: 00 00 01 02 gives 258. The caller must know
// that eight bytes are readable at p.
uint32_t lengthAt(const uint8_t* p) {
    return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | uint32_t(p[7]);
}

}  // namespace

// ---- one run of complete frames, decoded in chunks ----------------------------------

class CaptureSpoolFrameReader::Run {
public:
    // Walks the headers from `start` to the first position that is not a
    // complete frame, cutting chunks as it goes. Once the run is long enough
    // for workers, they start on the chunks already cut while the walk goes
    // on (a walk over a large file waits on memory at every header).
    Run(const Codec& codec, std::span<const uint8_t> bytes, int64_t start, const Tuning& tuning)
        : codec_(codec), bytes_(bytes) {
        begin_ = start;
        // Negative when `start` lies past the end, hence the clamping to zero below.
        const auto remaining = static_cast<int64_t>(bytes_.size()) - start;
        // A frame holds at least nine bytes, so this many chunks at most.
        const int64_t smallestChunk =
            std::max<int64_t>(1, std::min<int64_t>(tuning.chunkBytes, 9 * static_cast<int64_t>(tuning.chunkFrames)));
        // Every chunk but the last reaches one of the two limits, so it holds at least
        // smallestChunk bytes. With the default tuning that is min(1048576, 9 * 2048) = 18432, and
        // 10 MiB remaining give 568 + 1 = 569 slots. The array has to be large enough from the
        // start, because workers keep references into it while the walk is still cutting.
        capacity_ = static_cast<size_t>(std::max<int64_t>(remaining, 0) / smallestChunk) + 1;
        chunks_ = std::make_unique<Chunk[]>(capacity_);
        window_ = std::max<size_t>(1, tuning.windowChunksPerThread);
        const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
        // One core is left to the loader, and there is no more than one worker per full chunkBytes
        // of input: 8 cores and 100 MiB give min(14, 7, 100) = 7. An unknown core count (0) is
        // read as 1 above and gives no workers.
        const size_t wanted = std::min<size_t>(
            {tuning.maximumWorkers, hardware - 1,
             static_cast<size_t>(std::max<int64_t>(remaining, 0) / std::max<int64_t>(1, tuning.chunkBytes))});
        workers_.reserve(wanted);

        int64_t offset = start;
        int64_t chunkBegin = start;
        size_t frames = 0;
        size_t cut = 0;
        bool started = wanted == 0;  // workers started, or none wanted
        auto publish = [&](int64_t end) {
            chunks_[cut].begin = chunkBegin;
            chunks_[cut].end = end;
            ++cut;
            chunkBegin = end;
            frames = 0;
            // Before the workers start, the count is not stored; it is made up for just ahead of
            // their creation.
            if (workers_.empty()) return;
            // The release store pairs with the acquire loads in work(): a worker that sees the new
            // count also sees the chunk's begin and end. It comes before the lock, so a worker
            // about to sleep either finds the count in its predicate or is already counted in
            // workersWaiting_.
            published_.store(cut, std::memory_order_release);
            std::lock_guard guard(mutex_);
            if (workersWaiting_ > 0) walked_.notify_all();
        };
        while (true) {
            const Codec::Header header = Codec::readHeader(bytes_, offset);
            if (header.kind != Codec::HeaderKind::complete) break;
            offset = header.next;
            // When the byte limit is met the frame is not counted, which does no harm since
            // publish() sets the count back to zero.
            if (offset - chunkBegin >= tuning.chunkBytes || ++frames >= tuning.chunkFrames) publish(offset);
            // Two chunks must be cut first, so that there is something for a worker besides the
            // chunk the loader will want at once.
            if (!started && cut >= 2 && offset - start >= tuning.runBytesForWorkers) {
                started = true;
                // Scaled to all decoding threads, the loader included: 4 per thread with 7 workers
                // is 32 chunks. It must be set before the first thread exists, since workers read
                // it.
                window_ *= wanted + 1;
                published_.store(cut, std::memory_order_release);
                for (size_t i = 0; i < wanted; ++i) {
                    try {
                        workers_.emplace_back([this] { work(); });
                    } catch (const std::system_error&) {
                        break;  // fewer threads (none: the loader decodes alone)
                    }
                }
                // No thread could be created, so the loader's own share is enough.
                if (workers_.empty()) window_ = std::max<size_t>(1, tuning.windowChunksPerThread);
            }
        }
        // The last chunk may be below both limits. If not even the frame at `start` is complete,
        // nothing is cut and the run is empty.
        if (offset > chunkBegin) publish(offset);
        end_ = offset;
        chunkCount_ = cut;
        published_.store(cut, std::memory_order_release);
        {
            std::lock_guard guard(mutex_);
            // Set under the mutex so that a worker cannot check its predicate, miss the change and
            // then sleep through the notification.
            walkDone_ = true;
        }
        walked_.notify_all();
    }

    ~Run() {
        stopping_.store(true);
        {
            // The empty critical section closes a gap: a worker that tested its predicate before
            // stopping_ was set is really waiting once the lock is obtained, so the notifications
            // below reach it. Without it, join() could hang.
            std::lock_guard guard(mutex_);
        }
        windowMoved_.notify_all();
        walked_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    int64_t begin() const { return begin_; }
    int64_t end() const { return end_; }
    size_t workerCount() const { return workers_.size(); }

    // Gives each outcome once, by moving it out. Chunks that end at or before `offset` are
    // released first, and outcomes of skipped frames are stepped over, so asking for an earlier
    // offset or the same one again gives nullopt; the reader then decodes that frame directly.
    std::optional<Outcome> take(int64_t offset) {
        if (offset < begin_ || offset >= end_) return std::nullopt;
        while (current_ < chunkCount_ && chunks_[current_].end <= offset) release();
        if (current_ >= chunkCount_) return std::nullopt;
        Chunk& chunk = chunks_[current_];
        ensureDecoded(chunk);
        if (chunk.failure) std::rethrow_exception(chunk.failure);
        while (chunk.position < chunk.outcomes.size() && chunk.outcomes[chunk.position].offset < offset) ++chunk.position;
        if (chunk.position == chunk.outcomes.size() || chunk.outcomes[chunk.position].offset != offset) {
            return std::nullopt;  // inside a frame of the run
        }
        return std::move(chunk.outcomes[chunk.position++]);
    }

private:
    // A chunk moves only forward through these states. Whoever wins the step from unclaimed to
    // claimed is alone in writing its outcomes, and the store of `done` makes them visible to the
    // loader.
    enum State : int { unclaimed, claimed, done };

    struct Chunk {
        int64_t begin = 0;
        int64_t end = 0;
        std::atomic<int> state{unclaimed};
        std::vector<Outcome> outcomes;  // written by the decoding thread, then read by the loader
        std::exception_ptr failure;     // the decoding itself failed (out of memory)
        size_t position = 0;            // the loader's
    };

    // Whatever is thrown here ends up in chunk.failure, and take() rethrows it on the loader's
    // thread; escaping from a worker thread it would terminate the process. The early return
    // leaves a partial chunk, which nobody reads because only the destructor sets stopping_.
    void decode(Chunk& chunk, std::vector<uint8_t>& plaintext) {
        try {
            for (int64_t offset = chunk.begin; offset < chunk.end;) {
                if (stopping_.load(std::memory_order_relaxed)) return;
                // The walk kept only the chunk bounds, so the header is read again for the frame's
                // end.
                const int64_t next = Codec::readHeader(bytes_, offset).next;
                chunk.outcomes.push_back(decodeFrame(codec_, bytes_, offset, next, plaintext));
                offset = next;
            }
        } catch (...) {
            chunk.failure = std::current_exception();
        }
    }

    bool claim(Chunk& chunk) {
        int expected = unclaimed;
        return chunk.state.compare_exchange_strong(expected, claimed, std::memory_order_acq_rel);
    }

    // The loader's chunk, decoded: by the loader when nobody has started
    // it; otherwise the loader decodes chunks nobody has started while the
    // worker that holds it finishes, and waits only when there are none.
    void ensureDecoded(Chunk& chunk) {
        if (chunk.state.load(std::memory_order_acquire) == done) return;
        if (claim(chunk)) {
            decode(chunk, plaintext_);
            chunk.state.store(done, std::memory_order_release);
            return;
        }
        while (chunk.state.load(std::memory_order_acquire) != done) {
            if (helpAhead()) continue;
            std::unique_lock lock(mutex_);
            // The flag is set under the mutex, and a worker takes the mutex after storing `done`:
            // either the predicate already sees `done`, or the worker sees the flag and notifies.
            loaderWaiting_ = true;
            chunkDone_.wait(lock, [&] { return chunk.state.load(std::memory_order_acquire) == done; });
            loaderWaiting_ = false;
        }
    }

    // Decodes the next chunk nobody has started, within the window.
    bool helpAhead() {
        size_t index = nextClaim_.load(std::memory_order_relaxed);
        while (index < chunkCount_ && index < current_ + window_) {
            // An exchange instead of a plain increment, so that an index outside the window is
            // never used up. On failure `index` is reloaded and both bounds are tested again.
            if (!nextClaim_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed)) continue;
            Chunk& chunk = chunks_[index];
            if (claim(chunk)) {
                decode(chunk, plaintext_);
                chunk.state.store(done, std::memory_order_release);
                return true;
            }
            // Somebody already has that chunk, such as the loader itself, which claims its current
            // chunk without advancing nextClaim_.
            index = nextClaim_.load(std::memory_order_relaxed);
        }
        return false;
    }

    // The loader is done with its chunk.
    void release() {
        Chunk& chunk = chunks_[current_];
        // Claiming a chunk nobody started keeps workers from ever decoding it, which is how
        // skipped chunks cost nothing. If it is already done, ensureDecoded() returns at once.
        if (!claim(chunk)) ensureDecoded(chunk);  // a worker is still writing it
        // Swapping with an empty vector gives the memory back, where clear() would keep the
        // capacity.
        std::vector<Outcome>().swap(chunk.outcomes);
        ++current_;
        std::lock_guard guard(mutex_);
        // Workers read this copy under the mutex, since current_ belongs to the loader alone.
        released_ = current_;
        if (workersWaiting_ > 0) windowMoved_.notify_all();
    }

    void work() {
        std::vector<uint8_t> plaintext;
        while (!stopping_.load(std::memory_order_relaxed)) {
            // The index is only a ticket. While its holder waits for the walk or the window the
            // chunk stays unclaimed, so the loader can still take it and the two cannot block each
            // other.
            const size_t index = nextClaim_.fetch_add(1, std::memory_order_relaxed);
            if (index >= capacity_) return;
            if (index >= published_.load(std::memory_order_acquire)) {
                // Not cut yet: wait for the walk.
                std::unique_lock lock(mutex_);
                ++workersWaiting_;
                walked_.wait(lock, [&] {
                    return stopping_.load() || walkDone_ || index < published_.load(std::memory_order_acquire);
                });
                --workersWaiting_;
                // The walk ended before reaching this index, so no later ticket can have a chunk
                // either.
                if (stopping_.load() || index >= published_.load(std::memory_order_acquire)) return;
            }
            {
                std::unique_lock lock(mutex_);
                // With a window of 32 and 5 chunks released, index 37 waits until the sixth is
                // released.
                if (index >= released_ + window_) {
                    ++workersWaiting_;
                    windowMoved_.wait(lock, [&] { return stopping_.load() || index < released_ + window_; });
                    --workersWaiting_;
                }
            }
            if (stopping_.load()) return;
            Chunk& chunk = chunks_[index];
            if (!claim(chunk)) continue;  // the loader took it
            decode(chunk, plaintext);
            chunk.state.store(done, std::memory_order_release);
            std::lock_guard guard(mutex_);
            if (loaderWaiting_) chunkDone_.notify_all();
        }
    }

    const Codec& codec_;
    std::span<const uint8_t> bytes_;
    int64_t begin_ = 0;
    int64_t end_ = 0;
    std::unique_ptr<Chunk[]> chunks_;
    // Written at the end of the walk and not atomic, so only the loader reads it; workers go by
    // published_.
    size_t chunkCount_ = 0;
    size_t window_ = 0;
    size_t current_ = 0;                 // the loader's chunk
    std::vector<uint8_t> plaintext_;     // the loader's
    // Relaxed order is enough here, because the chunk's state decides who owns it.
    std::atomic<size_t> nextClaim_{0};   // the next chunk to hand out
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable chunkDone_;
    std::condition_variable windowMoved_;
    std::condition_variable walked_;     // more chunks cut, or the walk done
    size_t capacity_ = 0;
    std::atomic<size_t> published_{0};   // chunks cut so far, for the workers
    bool walkDone_ = false;              // under mutex_
    size_t released_ = 0;                // under mutex_
    bool loaderWaiting_ = false;         // under mutex_
    size_t workersWaiting_ = 0;          // under mutex_
    std::vector<std::thread> workers_;
};

// ---- the reader --------------------------------------------------------------------------

CaptureSpoolFrameReader::CaptureSpoolFrameReader(const Codec& codec, std::span<const uint8_t> bytes, Tuning tuning)
    : codec_(codec), bytes_(bytes), tuning_(tuning) {}

CaptureSpoolFrameReader::~CaptureSpoolFrameReader() = default;

size_t CaptureSpoolFrameReader::workerCount() const { return run_ ? run_->workerCount() : 0; }

// An outcome held by scan() serves only the very next call: if that asks for another offset, it is
// dropped. A frame inside the run that take() does not give is decoded singly, and the run stays
// in place for later offsets.
CaptureSpoolFrameOutcome CaptureSpoolFrameReader::read(int64_t offset, bool readOn) {
    if (held_) {
        std::optional<Outcome> held = std::move(held_);
        held_.reset();
        if (held->offset == offset) return std::move(*held);
    }
    if (run_ && offset >= run_->begin() && offset < run_->end()) {
        if (auto taken = run_->take(offset)) return std::move(*taken);
    } else if (readOn) {
        // Destroying the old run joins its threads and frees its chunks before the new one
        // allocates its own.
        run_.reset();  // its workers stop first
        run_ = std::make_unique<Run>(codec_, bytes_, offset, tuning_);
        if (auto taken = run_->take(offset)) return std::move(*taken);
    }
    return decodeFrame(codec_, bytes_, offset, Codec::readHeader(bytes_, offset).next, plaintext_);
}

CaptureSpoolFrameReader::Scan CaptureSpoolFrameReader::scan(int64_t from, bool stopAtOpening) {
    Scan result;
    // The search resumes one byte further and not behind the candidate, because a chance match may
    // carry a length that spans a real frame.
    for (auto candidate = nextCompleteFrame(bytes_, from); candidate;
         candidate = nextCompleteFrame(bytes_, *candidate + 1)) {
        ++result.completeFrames;
        // Never starts a run, though outcomes of an existing one are used.
        Outcome outcome = read(*candidate, false);
        if (outcome.kind == Outcome::Kind::failed) std::rethrow_exception(outcome.failure);
        if (outcome.opened()) result.opened = true;
        if (outcome.kind == Outcome::Kind::decoded) {
            result.decodes = *candidate;
            // Kept for the read() that follows, so that the frame is not decoded twice.
            held_ = std::move(outcome);
            return result;
        }
        if (stopAtOpening && result.opened) return result;
    }
    return result;
}

std::optional<int64_t> CaptureSpoolFrameReader::nextCompleteFrame(std::span<const uint8_t> bytes, int64_t from) {
    const size_t size = bytes.size();
    const uint8_t* data = bytes.data();
    // A complete frame holds its header and at least one byte.
    constexpr size_t kSmallestFrame = Codec::headerBytes + 1;
    if (size < kSmallestFrame) return std::nullopt;
    size_t at = from < 0 ? 0 : static_cast<size_t>(from);
    auto completeAt = [&](size_t p) {
        // The first magic byte is tested by the callers. The size check comes first, as it keeps
        // the reads in bounds and the subtraction below from wrapping.
        if (p + kSmallestFrame > size || data[p + 1] != 'L' || data[p + 2] != 'S' || data[p + 3] != '2') return false;
        const uint32_t length = lengthAt(data + p);
        return length != 0 && length <= size - p - Codec::headerBytes;
    };
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8('K');
    while (at + 16 <= size) {
        // One mask bit for each byte equal to 'K'. Taking the lowest bit first keeps the
        // candidates in file order, and a candidate's header may reach beyond these 16 bytes,
        // since completeAt() is bounded by the whole span.
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)), first)));
        while (mask != 0) {
            const size_t p = at + static_cast<size_t>(__builtin_ctz(mask));
            if (completeAt(p)) return static_cast<int64_t>(p);
            // Clears the lowest set bit: 0110 becomes 0100.
            mask &= mask - 1;
        }
        at += 16;
    }
#endif
    // Covers the tail shorter than 16 bytes, or the whole range where SSE2 is not available.
    for (; at + kSmallestFrame <= size; ++at) {
        if (data[at] == 'K' && completeAt(at)) return static_cast<int64_t>(at);
    }
    return std::nullopt;
}

}  // namespace CaptureClientCore
