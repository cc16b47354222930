/*
 * Reads process records from a proc-style directory tree or from an in-memory table, behind one
 * reader shared by the process. system() hands out the installed reader and creates the /proc one
 * on first need; install() swaps it under the same mutex. In the /proc reader, processRecord()
 * loads the stat text, parseStat() turns it into ids and a start time, and the exe link is added
 * last as an optional extra. The in-memory reader guards its table, current id and read counter
 * with its own mutex.
 */
#include "platform/processinfo/ProcessInformation.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <string_view>
#include <tuple>
#include <vector>

namespace CapturePlatform {

namespace {

std::mutex systemMutex;
std::shared_ptr<ProcessInformation> installedSystem;

// Accepts the text only when all of it is one number that fits T: from_chars stops at the first
// foreign character, so "12x" leaves end short of the text's end and gives none, as do empty text
// and overflow.
template <class T>
std::optional<T> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool ProcessRecord::startedAfter(const ProcessRecord& other) const {
    // Compares seconds first and microseconds only on a tie, so 6 s + 0 us is later than 5 s +
    // 900000 us; equal starts give false.
    return std::tie(startSeconds, startMicroseconds) > std::tie(other.startSeconds, other.startMicroseconds);
}

std::shared_ptr<ProcessInformation> ProcessInformation::system() {
    std::lock_guard lock(systemMutex);
    if (!installedSystem) installedSystem = std::make_shared<ProcProcessInformation>();
    return installedSystem;
}

void ProcessInformation::install(std::shared_ptr<ProcessInformation> information) {
    // Declared outside the locked block so the old reader, if this was its last owner, is
    // destroyed after the mutex is released; a destructor calling system() would otherwise lock it
    // twice.
    std::shared_ptr<ProcessInformation> previous;
    {
        std::lock_guard lock(systemMutex);
        previous = std::move(installedSystem);
        installedSystem = std::move(information);
    }
}

ProcProcessInformation::ProcProcessInformation(std::string procRoot)
    : procRoot_(std::move(procRoot)), ticksPerSecond_([] {
          // sysconf gives -1 on failure; the fallback keeps the rate positive, without which
          // parseStat() would refuse every record.
          const long ticks = ::sysconf(_SC_CLK_TCK);
          return ticks > 0 ? static_cast<int64_t>(ticks) : int64_t{100};
      }()) {}

int32_t ProcProcessInformation::currentProcessID() const { return static_cast<int32_t>(::getpid()); }

std::optional<ProcessRecord> ProcProcessInformation::parseStat(const std::string& statText, int64_t ticksPerSecond) {
    if (ticksPerSecond <= 0) return std::nullopt;
    // "<pid> (<comm>) <state> <ppid> ... <starttime> ...": the command name
    // may hold spaces and parentheses, so the fields start after the last ")".
    const auto open = statText.find(" (");
    const auto close = statText.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    auto pid = parseDecimal<int32_t>(std::string_view(statText).substr(0, open));
    if (!pid || *pid <= 0) return std::nullopt;
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    std::string_view rest = std::string_view(statText).substr(close + 1);
    size_t position = 0;
    while (position < rest.size()) {
        while (position < rest.size() && (rest[position] == ' ' || rest[position] == '\n')) ++position;
        size_t end = position;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        if (end > position) fields.push_back(rest.substr(position, end - position));
        position = end;
    }
    // Field n sits at index n - 3, so the parent is at 1 and the start at 19, and at least 20
    // fields are needed.
    constexpr size_t kParentField = 4 - 3;
    constexpr size_t kStartField = 22 - 3;
    if (fields.size() <= kStartField) return std::nullopt;
    auto parent = parseDecimal<int32_t>(fields[kParentField]);
    auto startTicks = parseDecimal<uint64_t>(fields[kStartField]);
    if (!parent || *parent < 0 || !startTicks) return std::nullopt;
    const auto ticks = static_cast<uint64_t>(ticksPerSecond);
    ProcessRecord record;
    record.pid = *pid;
    record.parentPID = *parent;
    // At 100 ticks per second, 12345 ticks give 123 s and a remainder of 45, which becomes 450000
    // us.
    record.startSeconds = *startTicks / ticks;
    // (remainder < ticks) * 1'000'000 cannot overflow for any real tick rate.
    record.startMicroseconds = (*startTicks % ticks) * 1'000'000u / ticks;
    return record;
}

std::optional<ProcessRecord> ProcProcessInformation::processRecord(int32_t pid) const {
    if (pid <= 0) return std::nullopt;
    const std::string directory = procRoot_ + "/" + std::to_string(pid);
    std::ifstream stat(directory + "/stat");
    if (!stat) return std::nullopt;
    std::ostringstream text;
    text << stat.rdbuf();
    auto record = parseStat(text.str(), ticksPerSecond_);
    if (!record || record->pid != pid) return std::nullopt;
    std::vector<char> target(PATH_MAX);
    const ssize_t length = ::readlink((directory + "/exe").c_str(), target.data(), target.size());
    // readlink cuts a long target silently, so a completely filled buffer counts as cut. Then, or
    // on failure, the path stays unset and the record is still returned.
    if (length > 0 && static_cast<size_t>(length) < target.size()) {
        record->executablePath = std::string(target.data(), static_cast<size_t>(length));
    }
    return record;
}

InMemoryProcessInformation::InMemoryProcessInformation(int32_t currentProcessID)
    : currentProcessID_(currentProcessID) {}

std::optional<ProcessRecord> InMemoryProcessInformation::processRecord(int32_t pid) const {
    std::lock_guard lock(mutex_);
    // Counted before the checks, so refused and unknown ids count too.
    ++reads_;
    if (pid <= 0) return std::nullopt;
    auto it = records_.find(pid);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

int32_t InMemoryProcessInformation::currentProcessID() const {
    std::lock_guard lock(mutex_);
    return currentProcessID_;
}

void InMemoryProcessInformation::setProcess(int32_t pid, int32_t parentPID, uint64_t startSeconds,
                                            uint64_t startMicroseconds, std::optional<std::string> executablePath) {
    std::lock_guard lock(mutex_);
    records_[pid] = ProcessRecord{pid, parentPID, startSeconds, startMicroseconds, std::move(executablePath)};
}

void InMemoryProcessInformation::removeProcess(int32_t pid) {
    std::lock_guard lock(mutex_);
    records_.erase(pid);
}

void InMemoryProcessInformation::setCurrentProcessID(int32_t pid) {
    std::lock_guard lock(mutex_);
    currentProcessID_ = pid;
}

int64_t InMemoryProcessInformation::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

}  // namespace CapturePlatform
