/*
 * Writes timestamped diagnostics lines to one file per UTC day, within a daily byte limit, a total
 * budget and a retention time. append() puts a line in a mutex-guarded list and posts a drain to
 * the sink's serial queue, which formats lines into a buffer. The buffer goes to the file when it
 * holds enough lines, when a timer fires or when a synchronous call asks. A line stamped with a
 * new day first makes prepare() finish the old file, prune the folder and open the next one. Apart
 * from the list and its posted flag, the changing state belongs to the queue and has no lock.
 */
#include "CaptureClientCore/diagnostics/CaptureDiagnosticsFileSink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

namespace {

constexpr int64_t kMillisecondsPerDay = 86'400'000;
constexpr std::string_view kFilePrefix = "capture-";
constexpr std::string_view kFileSuffix = ".log";
// The YYYY-MM-DD that opens a timestamp, as in capture-2024-03-05.log. Comparing such keys as text
// puts them in date order.
constexpr size_t kDayKeyLength = 10;
constexpr std::string_view kCapMessage = " diagnostics cap reached";
// The timed write's delay is capped so that the queue's deadline arithmetic
// stays in range; a century is as good as never.
constexpr int64_t kLongestFlushDelayMs = 100LL * 366 * kMillisecondsPerDay;

int64_t atLeast(int64_t value, int64_t minimum) { return value < minimum ? minimum : value; }

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return result;
}

struct CivilDate {
    int64_t year;
    int64_t month;
    int64_t day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civilFromDays(int64_t days) {
    // Years are counted from 1 March so that a leap day comes last, in eras of 400 years or 146097
    // days. Day 0 gives z = 719468, era 4, day 135080 of the era, year 369 of it and day 306 of
    // that year; month index 10 means January, so the result is 369 + 1600 + 1 = 1970, month 1,
    // day 1.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isDayKeyCharacter(char c) { return (c >= '0' && c <= '9') || c == '-'; }

// The day key of a day file's name, or nothing for any other name.
std::optional<std::string> dayKeyOfFileName(std::string_view name) {
    // With the length settled first, the substr calls below stay in range and the key is exactly
    // ten characters. prune() deletes by this match, so files with other names are left alone.
    if (name.size() != kFilePrefix.size() + kDayKeyLength + kFileSuffix.size()) return std::nullopt;
    if (name.substr(0, kFilePrefix.size()) != kFilePrefix) return std::nullopt;
    if (name.substr(name.size() - kFileSuffix.size()) != kFileSuffix) return std::nullopt;
    std::string_view key = name.substr(kFilePrefix.size(), kDayKeyLength);
    if (!std::all_of(key.begin(), key.end(), isDayKeyCharacter)) return std::nullopt;
    return std::string(key);
}

int64_t sizeOf(const std::filesystem::path& path) {
    struct stat attributes {};
    if (::lstat(path.c_str(), &attributes) != 0) return 0;
    return static_cast<int64_t>(attributes.st_size);
}

// mkdir -p with every folder it creates made 0700.
bool createDirectories(const std::filesystem::path& directory) {
    // Makes each prefix of the path in turn. One that exists is accepted if it is a folder; stat
    // follows links, so a link to a folder will do.
    std::filesystem::path partial;
    for (const auto& component : directory) {
        partial /= component;
        if (component.empty() || component == "/" || component == "." || component == "..") continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return false;
        struct stat attributes {};
        if (::stat(partial.c_str(), &attributes) != 0 || !S_ISDIR(attributes.st_mode)) return false;
    }
    return true;
}

}  // namespace

std::string_view CaptureDiagnosticsFileSink::toString(Level level) {
    switch (level) {
        case Level::info: return "info";
        case Level::warn: return "warn";
        case Level::error: return "error";
    }
    return "info";
}

std::string CaptureDiagnosticsFileSink::timestamp(int64_t milliseconds) {
    // Floor division, so that an instant before 1970 falls in the second
    // that contains it and its milliseconds stay in [0, 999].
    int64_t seconds = milliseconds / 1000;
    int64_t millisecondPart = milliseconds % 1000;
    if (millisecondPart < 0) {
        millisecondPart += 1000;
        seconds -= 1;
    }
    // The days are floored the same way: -1 ms has become second -1 with 999 ms, which is day -1
    // and second 86399, printed as 1969-12-31T23:59:59.999Z.
    int64_t days = seconds / 86400;
    int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        days -= 1;
    }
    const CivilDate date = civilFromDays(days);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(date.year), static_cast<long long>(date.month),
                  static_cast<long long>(date.day), static_cast<long long>(secondOfDay / 3600),
                  static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60),
                  static_cast<long long>(millisecondPart));
    return text;
}

std::string CaptureDiagnosticsFileSink::fileName(std::string_view dayKey) {
    std::string name;
    name.reserve(kFilePrefix.size() + dayKey.size() + kFileSuffix.size());
    name.append(kFilePrefix).append(dayKey).append(kFileSuffix);
    return name;
}

std::shared_ptr<CaptureDiagnosticsFileSink> CaptureDiagnosticsFileSink::create(
    std::filesystem::path directory, std::shared_ptr<const CaptureClock> clock, int64_t flushIntervalMs,
    int64_t bufferLineLimit, int64_t dailyByteLimit, int64_t totalByteLimit, int64_t retainedDays) {
    return std::make_shared<CaptureDiagnosticsFileSink>(PrivateTag{}, std::move(directory), std::move(clock),
                                                        flushIntervalMs, bufferLineLimit, dailyByteLimit,
                                                        totalByteLimit, retainedDays);
}

CaptureDiagnosticsFileSink::CaptureDiagnosticsFileSink(PrivateTag, std::filesystem::path directory,
                                                       std::shared_ptr<const CaptureClock> clock,
                                                       int64_t flushIntervalMs, int64_t bufferLineLimit,
                                                       int64_t dailyByteLimit, int64_t totalByteLimit,
                                                       int64_t retainedDays)
    : directory_(std::move(directory)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemCaptureClock>()),
      flushIntervalMs_(atLeast(flushIntervalMs, 1)),
      bufferLineLimit_(atLeast(bufferLineLimit, 1)),
      dailyByteLimit_(atLeast(dailyByteLimit, 1)),
      totalByteLimit_(atLeast(totalByteLimit, 1)),
      retainedDays_(atLeast(retainedDays, 0)),
      queue_(std::make_shared<CaptureFoundation::SerialQueue>(std::string(queueLabel))) {}

CaptureDiagnosticsFileSink::~CaptureDiagnosticsFileSink() {
    // Every queued task holds the sink, so nothing else can touch the state
    // now. A timed write has normally emptied the buffer already.
    drainPending();
    writeBuffer();
    closeHandle();
    if (queue_ && queue_->isCurrent()) {
        // The last task let go of the sink on the queue's own thread, which
        // cannot join itself: let another thread wind the queue down once
        // this task has returned.
        std::thread([queue = std::move(queue_)]() mutable { queue.reset(); }).detach();
    }
}

// On the queue's own thread the work runs at once, since a sync there would wait for itself.
// Either way it is done on return, which lets callers capture locals by reference.
template <class F>
void CaptureDiagnosticsFileSink::onQueueAndWait(F&& work) {
    if (queue_->isCurrent()) {
        work();
    } else {
        queue_->sync(std::forward<F>(work));
    }
}

// The time is read on the caller's thread, so a line carries the moment it was recorded, not the
// moment the queue reached it. One posted drain takes the lines that gather before it runs, and
// its task keeps the sink alive until then.
void CaptureDiagnosticsFileSink::append(Level level, std::string_view message) {
    const int64_t milliseconds = clock_->nowMilliseconds();
    {
        std::lock_guard guard(pendingMutex_);
        pending_.push_back(PendingLine{level, std::string(message), milliseconds});
        if (drainPosted_) return;
        drainPosted_ = true;
    }
    queue_->async([self = shared_from_this()] { self->drainPending(); });
}

// Synchronous calls drain too, so a posted task may find the list empty and merely clear the flag.
// Swapping the list out keeps the lock short: appenders are not held up by formatting or file
// writes.
void CaptureDiagnosticsFileSink::drainPending() {
    {
        std::lock_guard guard(pendingMutex_);
        if (pending_.empty()) {
            drainPosted_ = false;
            return;
        }
        draining_.swap(pending_);
        drainPosted_ = false;
    }
    for (const PendingLine& line : draining_) {
        enqueue(line.level, line.message, line.milliseconds);
        scheduleFlush();
    }
    draining_.clear();
}

void CaptureDiagnosticsFileSink::appendSynchronously(Level level, std::string_view message) {
    const int64_t milliseconds = clock_->nowMilliseconds();
    onQueueAndWait([&] {
        // Lines appended earlier go first, so this one cannot overtake them in the file.
        drainPending();
        enqueue(level, message, milliseconds);
        writeBuffer();
        synchronize();
    });
}

void CaptureDiagnosticsFileSink::flush() {
    onQueueAndWait([&] {
        drainPending();
        writeBuffer();
        synchronize();
    });
}

CaptureDiagnosticsFileSink::Statistics CaptureDiagnosticsFileSink::statistics() {
    Statistics result;
    onQueueAndWait([&] {
        drainPending();
        result = Statistics{droppedLines_, ioFailures_};
    });
    return result;
}

void CaptureDiagnosticsFileSink::enqueue(Level level, std::string_view message, int64_t milliseconds) {
    const std::string stamp = timestamp(milliseconds);
    // Must come before admit(), because it loads dayBytes_ for the line's day.
    prepare(stamp.substr(0, kDayKeyLength), milliseconds);
    const std::string_view levelText = toString(level);
    const auto byteCount = static_cast<int64_t>(stamp.size() + 1 + levelText.size() + 1 + message.size() + 1);
    if (!admit(byteCount, stamp)) return;
    // Counted on entering the buffer rather than on writing, so the limit also covers lines not
    // yet in the file.
    dayBytes_ = saturatingAdd(dayBytes_, byteCount);
    buffer_.reserve(buffer_.size() + static_cast<size_t>(byteCount));
    buffer_.append(stamp).append(1, ' ').append(levelText).append(1, ' ').append(message).append(1, '\n');
    bufferedLines_ += 1;
    if (bufferedLines_ >= bufferLineLimit_) writeBuffer();
}

// With a limit of 1000 and 980 bytes used, a 41-byte line does not fit in the remaining 20: it is
// dropped and a 54-byte cap line takes the day to 1034. The cap line itself is exempt from the
// limit, and later lines that day just add to droppedLines_. Subtracting the used bytes, instead
// of adding the new ones, avoids an overflow.
bool CaptureDiagnosticsFileSink::admit(int64_t byteCount, const std::string& stamp) {
    // Once the cap line is out, the day takes nothing more, however short:
    // the warning is the day's last line.
    if (!dayCapReported_ && byteCount <= dailyByteLimit_ - dayBytes_) return true;
    droppedLines_ += 1;
    if (!dayCapReported_) {
        dayCapReported_ = true;
        std::string capLine;
        capLine.append(stamp).append(1, ' ').append(toString(Level::warn)).append(kCapMessage).append(1, '\n');
        dayBytes_ = saturatingAdd(dayBytes_, static_cast<int64_t>(capLine.size()));
        buffer_.append(capLine);
        bufferedLines_ += 1;
    }
    return false;
}

// Buffered lines belong to the old day, so they must be written before its file is closed.
// openDay_ is set ahead of the steps that can fail, so a folder or file that cannot be opened is
// tried once per day switch, not once per line.
void CaptureDiagnosticsFileSink::prepare(const std::string& day, int64_t milliseconds) {
    if (openDay_ == day) return;
    writeBuffer();
    closeHandle();
    prune(milliseconds);
    openDay_ = day;
    dayCapReported_ = false;
    dayBytes_ = 0;

    if (!createDirectories(directory_)) {
        ioFailures_ += 1;
        return;
    }
    (void)::chmod(directory_.c_str(), 0700);

    const std::filesystem::path file = directory_ / fileName(day);
    // O_APPEND continues a file left by an earlier run, and O_NOFOLLOW makes the open fail if the
    // name is a symbolic link. O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        ioFailures_ += 1;
        return;
    }
    handle_ = descriptor;
    (void)::fchmod(descriptor, 0600);
    struct stat attributes {};
    // Starting from the file's present size carries the day's byte count across restarts.
    dayBytes_ = ::fstat(descriptor, &attributes) == 0 ? static_cast<int64_t>(attributes.st_size) : 0;
}

void CaptureDiagnosticsFileSink::prune(int64_t milliseconds) {
    struct Candidate {
        std::string dayKey;
        std::filesystem::path location;
        int64_t size;
    };
    std::vector<Candidate> candidates;
    if (DIR* listing = ::opendir(directory_.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (auto key = dayKeyOfFileName(entry->d_name)) {
                std::filesystem::path location = directory_ / entry->d_name;
                const int64_t size = sizeOf(location);
                candidates.push_back({std::move(*key), std::move(location), size});
            }
        }
        ::closedir(listing);
    }
    // Oldest first, which the budget pass relies on to give up the oldest days before newer ones.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.dayKey < b.dayKey; });

    auto remove = [this](const Candidate& candidate) {
        if (::unlink(candidate.location.c_str()) != 0) ioFailures_ += 1;
    };

    // Age: a retention too long to subtract from the stamp keeps every day.
    std::vector<Candidate> kept;
    int64_t retention = 0;
    int64_t cutoffMilliseconds = 0;
    const bool hasCutoff = !__builtin_mul_overflow(retainedDays_, kMillisecondsPerDay, &retention) &&
                           !__builtin_sub_overflow(milliseconds, retention, &cutoffMilliseconds);
    // With 7 retained days on 2024-03-10 the cutoff is 2024-03-03: that day stays and 2024-03-02
    // goes.
    const std::string cutoff = hasCutoff ? timestamp(cutoffMilliseconds).substr(0, kDayKeyLength) : std::string();
    for (auto& candidate : candidates) {
        if (hasCutoff && candidate.dayKey < cutoff) {
            remove(candidate);
        } else {
            kept.push_back(std::move(candidate));
        }
    }

    // Budget: keep room for today's file to grow to its daily limit.
    const std::string today = timestamp(milliseconds).substr(0, kDayKeyLength);
    int64_t total = 0;
    int64_t todaySize = 0;
    for (const auto& candidate : kept) {
        total = saturatingAdd(total, candidate.size);
        if (candidate.dayKey == today) todaySize = candidate.size;
    }
    // If the daily limit is 10 MB, the total 50 MB and today's file 4 MB, 6 MB are reserved and
    // the budget is 44 MB. Today's 4 MB count towards it, so growing by 6 MB ends at 50.
    const int64_t reserve = std::max<int64_t>(0, dailyByteLimit_ - todaySize);
    const int64_t budget = std::max<int64_t>(0, totalByteLimit_ - reserve);
    if (total <= budget) return;
    for (const auto& candidate : kept) {
        if (candidate.dayKey == today) continue;
        remove(candidate);
        total -= candidate.size;
        if (total <= budget) break;
    }
}

// Empties the buffer before trying to write, so after a failure the unwritten lines are given up,
// not repeated, and ioFailures_ goes up by one. The clear() is needed because a moved-from string
// has unspecified contents.
void CaptureDiagnosticsFileSink::writeBuffer() {
    if (buffer_.empty()) return;
    std::string bytes = std::move(buffer_);
    buffer_.clear();
    bufferedLines_ = 0;
    if (!handle_) {
        ioFailures_ += 1;
        return;
    }
    const char* cursor = bytes.data();
    size_t remaining = bytes.size();
    while (remaining > 0) {
        // A write may take fewer bytes than offered, hence the loop. An interrupted call is
        // repeated, while 0 counts as a failure, as retrying it could go on forever.
        const ssize_t written = ::write(*handle_, cursor, remaining);
        if (written < 0) {
            if (errno == EINTR) continue;
            ioFailures_ += 1;
            return;
        }
        if (written == 0) {
            ioFailures_ += 1;
            return;
        }
        cursor += written;
        remaining -= static_cast<size_t>(written);
    }
}

void CaptureDiagnosticsFileSink::synchronize() {
    if (!handle_) return;
    if (::fsync(*handle_) != 0) ioFailures_ += 1;
}

// At most one timer is outstanding: with a 1000 ms interval, lines buffered in the second after
// the first one go out with it. The flag stays set if the buffer is written sooner; the timer then
// finds nothing, or takes newer lines early. Its task holds the sink, so a replaced sink stays
// alive until the timer has fired.
void CaptureDiagnosticsFileSink::scheduleFlush() {
    if (flushScheduled_ || buffer_.empty()) return;
    flushScheduled_ = true;
    const auto delay = std::chrono::milliseconds(std::min(flushIntervalMs_, kLongestFlushDelayMs));
    queue_->asyncAfter(delay, [self = shared_from_this()] {
        self->flushScheduled_ = false;
        self->writeBuffer();
    });
}

void CaptureDiagnosticsFileSink::closeHandle() {
    if (!handle_) return;
    (void)::close(*handle_);
    // Marks the file as closed, so a later write is counted as a failure instead of reaching a
    // descriptor number the system may have reused.
    handle_.reset();
}

}  // namespace CaptureClientCore
