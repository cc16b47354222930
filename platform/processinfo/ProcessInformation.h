#pragma once

// What the operating system tells about a process by its id: its parent,
// when it started and its executable, and the program's own process id.
//
// Start times are boot-relative (the kernel's start ticks since boot), so
// that they stay comparable when the wall clock is stepped: two readings
// of one process always agree, and a process that reuses an id has a later
// start than every process that ran under the id before it.
//
// The process has one installed reader (`ProcessInformation::system()`), by
// default ProcProcessInformation over /proc; tests install or pass their own
// (InMemoryProcessInformation).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace CapturePlatform {

struct ProcessRecord {
    int32_t pid = 0;
    int32_t parentPID = 0;
    uint64_t startSeconds = 0;       // whole seconds of the start, since boot
    uint64_t startMicroseconds = 0;  // the sub-second part, in microseconds
    std::optional<std::string> executablePath;  // none when it cannot be read

    bool operator==(const ProcessRecord&) const = default;

    // Whether this process started strictly later than `other`.
    bool startedAfter(const ProcessRecord& other) const;
};

class ProcessInformation {
public:
    virtual ~ProcessInformation() = default;

    static std::shared_ptr<ProcessInformation> system();
    // Replaces the process's reader; none goes back to the /proc reader.
    static void install(std::shared_ptr<ProcessInformation> information);

    // The record of a running process; none for a process id of 0 or less,
    // one that does not exist, or one whose record cannot be read whole.
    virtual std::optional<ProcessRecord> processRecord(int32_t pid) const = 0;
    virtual int32_t currentProcessID() const = 0;
};

// Reads <root>/<pid>/stat (parent: field 4, start: field 22 in clock ticks
// since boot) and the <root>/<pid>/exe link.
class ProcProcessInformation final : public ProcessInformation {
public:
    explicit ProcProcessInformation(std::string procRoot = "/proc");

    std::optional<ProcessRecord> processRecord(int32_t pid) const override;
    int32_t currentProcessID() const override;

    // The record from the text of a stat file; none when it is malformed.
    // Exposed for tests of the parser.
    static std::optional<ProcessRecord> parseStat(const std::string& statText, int64_t ticksPerSecond);

private:
    const std::string procRoot_;
    const int64_t ticksPerSecond_;
};

// A table of records that tests fill and change.
class InMemoryProcessInformation final : public ProcessInformation {
public:
    explicit InMemoryProcessInformation(int32_t currentProcessID = 4242);

    std::optional<ProcessRecord> processRecord(int32_t pid) const override;
    int32_t currentProcessID() const override;

    // A process with this parent and start; replaces one under the same id
    // (a reused process id).
    void setProcess(int32_t pid, int32_t parentPID, uint64_t startSeconds = 100, uint64_t startMicroseconds = 0,
                    std::optional<std::string> executablePath = std::nullopt);
    void removeProcess(int32_t pid);
    void setCurrentProcessID(int32_t pid);
    // How many records have been asked for.
    int64_t readCount() const;

private:
    mutable std::mutex mutex_;
    std::map<int32_t, ProcessRecord> records_;
    int32_t currentProcessID_;
    mutable int64_t reads_ = 0;
};

}  // namespace CapturePlatform
