#pragma once

// Daily diagnostics files: one plain-text file per UTC day,
// "capture-YYYY-MM-DD.log" inside a directory the embedding app chooses.
//
// Lines are buffered in memory and written in batches: at the latest
// `flushIntervalMs` after an asynchronous append, at once when
// `bufferLineLimit` lines are waiting, and on `appendSynchronously` and
// `flush()`, which also commit the file to storage. A day's file holds at
// most `dailyByteLimit` bytes plus one "diagnostics cap reached" warning;
// older day files are removed past `retainedDays` and while all day files
// together exceed `totalByteLimit`. Failures never reach the caller: they
// are counted in `statistics()`.
//
// All state lives on one serial queue; every queued task holds the sink,
// so lines accepted before the last owner lets go are still written. Build
// it with `create(...)`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureClock.h"

namespace CaptureFoundation {
class SerialQueue;
}

namespace CaptureClientCore {

class CaptureDiagnosticsFileSink : public std::enable_shared_from_this<CaptureDiagnosticsFileSink> {
public:
    enum class Level { info, warn, error };
    static std::string_view toString(Level level);

    struct Statistics {
        int64_t droppedLines = 0;
        int64_t ioFailures = 0;
        bool operator==(const Statistics&) const = default;
    };

    static constexpr std::string_view queueLabel = "com.kelbrin.capture.diagnostics-log";

    // Limits below 1 are taken as 1, a negative `retainedDays` as 0. Touches
    // no file: the first line opens its day.
    static std::shared_ptr<CaptureDiagnosticsFileSink> create(std::filesystem::path directory,
                                                              std::shared_ptr<const CaptureClock> clock,
                                                              int64_t flushIntervalMs,
                                                              int64_t bufferLineLimit,
                                                              int64_t dailyByteLimit,
                                                              int64_t totalByteLimit,
                                                              int64_t retainedDays);
    ~CaptureDiagnosticsFileSink();
    CaptureDiagnosticsFileSink(const CaptureDiagnosticsFileSink&) = delete;
    CaptureDiagnosticsFileSink& operator=(const CaptureDiagnosticsFileSink&) = delete;

    // Stamps the line now and queues it; returns at once.
    void append(Level level, std::string_view message);
    // Stamps the line now, then on the queue: buffers it, writes the buffer
    // and commits the file. Returns when all of that is done.
    void appendSynchronously(Level level, std::string_view message);
    // Writes the buffer and commits the file; returns when done.
    void flush();
    Statistics statistics();

    const std::filesystem::path& directory() const { return directory_; }
    int64_t flushIntervalMs() const { return flushIntervalMs_; }
    int64_t bufferLineLimit() const { return bufferLineLimit_; }
    int64_t dailyByteLimit() const { return dailyByteLimit_; }
    int64_t totalByteLimit() const { return totalByteLimit_; }
    int64_t retainedDays() const { return retainedDays_; }

    // "YYYY-MM-DDTHH:MM:SS.mmmZ" of Unix-epoch milliseconds in UTC.
    static std::string timestamp(int64_t milliseconds);
    // "capture-" + day key + ".log".
    static std::string fileName(std::string_view dayKey);

private:
    struct PrivateTag {};

public:
    CaptureDiagnosticsFileSink(PrivateTag, std::filesystem::path directory, std::shared_ptr<const CaptureClock> clock,
                               int64_t flushIntervalMs, int64_t bufferLineLimit, int64_t dailyByteLimit,
                               int64_t totalByteLimit, int64_t retainedDays);

private:
    // Runs `work` on the queue and waits; inline when already on the queue.
    template <class F>
    void onQueueAndWait(F&& work);

    // Runs on the queue: every line handed over by `append` so far, in order.
    void drainPending();
    void enqueue(Level level, std::string_view message, int64_t milliseconds);
    bool admit(int64_t byteCount, const std::string& stamp);
    void prepare(const std::string& day, int64_t milliseconds);
    void prune(int64_t milliseconds);
    void writeBuffer();
    void synchronize();
    void scheduleFlush();
    void closeHandle();

    const std::filesystem::path directory_;
    const std::shared_ptr<const CaptureClock> clock_;
    const int64_t flushIntervalMs_;
    const int64_t bufferLineLimit_;
    const int64_t dailyByteLimit_;
    const int64_t totalByteLimit_;
    const int64_t retainedDays_;
    std::shared_ptr<CaptureFoundation::SerialQueue> queue_;

    // Lines stamped by `append` on their way to the queue. Only the first
    // line of a burst posts a task; that task takes every line waiting by
    // the time it runs, so a burst costs one hand-off, not one per line.
    struct PendingLine {
        Level level;
        std::string message;
        int64_t milliseconds;
    };
    std::mutex pendingMutex_;
    std::vector<PendingLine> pending_;
    bool drainPosted_ = false;

    // Touched only on queue_.
    std::vector<PendingLine> draining_;
    std::optional<int> handle_;
    std::optional<std::string> openDay_;
    int64_t dayBytes_ = 0;
    bool dayCapReported_ = false;
    std::string buffer_;
    int64_t bufferedLines_ = 0;
    bool flushScheduled_ = false;
    int64_t droppedLines_ = 0;
    int64_t ioFailures_ = 0;
};

}  // namespace CaptureClientCore
