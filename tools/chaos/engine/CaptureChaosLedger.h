#pragma once

// The chaos engine's ledger: what one engine process did, line by line, in
// a text file the runner reads after the process ended (however it ended).
//
// Each line is one record, its fields separated by one space, ended by a
// newline; `mono` is CLOCK_MONOTONIC in nanoseconds, one clock for every
// process of the machine; identifiers never contain spaces.
//
//     launch <mono> <pid> <first|relaunch> <fromSeconds>
//     position <mono> <meetingSeconds>
//     phase <mono> <starting|restoring|capturing|stopping|draining|finalizing|finalized>
//     spooled <mono> <sessionId> <sourceId> <epoch> <sequence> <eventId> <sourceTimestampMs> <sha256hex>
//     gap <mono> <sessionId> <sourceId> <epoch> <first> <last> <reason>
//     released <mono> <sessionId> <sourceId> <epoch> <sequence> <eventId>
//     finalized <mono> <sessionId>
//     error <mono> <text to the end of the line>
//     capture <mono> <meetingSeconds> <lifecycle> <source,source...|->
//     refused <mono> <meetingSeconds>
//
// Meeting times (`fromSeconds`, `meetingSeconds`) are 0...3600, the
// longest meeting the engine plays; a line with another is not a ledger
// line.
//
// A `capture` line is the session's capture as the app sees it (its
// lifecycle and the sources capturing, "-" for none), written when a launch
// starts capturing, whenever it changes while the meeting goes on, and when
// a relaunch restores a session that does not capture: it says where and
// why capture ended when it ends before the meeting does.
//
// The writer appends each line with one write(2) on an O_APPEND descriptor
// and never forces it to disk: a process killed at any point leaves whole
// lines and at most a last partial one (the page cache outlives the
// process), which the reader skips.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/CaptureSessionGap.h"

namespace CaptureClientCore {
struct CaptureSpoolAcknowledgement;
struct CaptureSpoolRecord;
}  // namespace CaptureClientCore

namespace CaptureTools {

enum class CaptureChaosLaunchKind { first, relaunch };
std::string_view toString(CaptureChaosLaunchKind kind);
std::optional<CaptureChaosLaunchKind> fromString(std::string_view text, CaptureChaosLaunchKind*);

// Where a launch is: starting (a first start), restoring (a relaunch
// restoring the session), capturing, stopping, draining (a stopped session
// delivering what it still owes), finalizing, finalized.
enum class CaptureChaosPhase { starting, restoring, capturing, stopping, draining, finalizing, finalized };
std::string_view toString(CaptureChaosPhase phase);
std::optional<CaptureChaosPhase> fromString(std::string_view text, CaptureChaosPhase*);

// One line. The fields a kind does not have keep their defaults.
struct CaptureChaosLedgerEntry {
    enum class Kind { launch, position, phase, spooled, gap, released, finalized, error, capture, refused };

    Kind kind = Kind::error;
    int64_t mono = 0;
    // launch
    int64_t pid = 0;
    CaptureChaosLaunchKind launchKind = CaptureChaosLaunchKind::first;
    double fromSeconds = 0;
    // position, capture, refused
    double meetingSeconds = 0;
    // phase
    CaptureChaosPhase phase = CaptureChaosPhase::starting;
    // spooled, gap, released, finalized
    std::string sessionId;
    std::string sourceId;
    int64_t epoch = 0;
    // spooled, released
    int64_t sequence = 0;
    std::string eventId;
    // spooled
    int64_t sourceTimestampMs = 0;
    std::string sha256;  // 64 lowercase hex digits
    // gap
    int64_t first = 0;
    int64_t last = 0;
    CaptureClientCore::CaptureGapReason reason = CaptureClientCore::CaptureGapReason::sourceInterrupted;
    // error
    std::string text;
    // capture: the lifecycle's name and the sources capturing (each an
    // identifier without a comma, none named "-")
    std::string lifecycle;
    std::vector<std::string> capturing;

    bool operator==(const CaptureChaosLedgerEntry&) const = default;
};

std::string_view toString(CaptureChaosLedgerEntry::Kind kind);

// The latest meeting second a line holds: the longest meeting the engine plays.
inline constexpr double captureChaosLedgerLongestSeconds = 3600;

// The line of an entry, newline included. Throws std::invalid_argument for
// an entry that would not read back: an identifier that is empty or holds
// white space, a digest that is not 64 lowercase hex digits, a negative or
// non-finite time, a meeting time past captureChaosLedgerLongestSeconds, an epoch or sequence below 1, a gap whose last is below
// its first, a capturing source with a comma or named "-". Line breaks in an error's text become spaces.
std::string formatCaptureChaosLedgerEntry(const CaptureChaosLedgerEntry& entry);

// Reads one line (without its newline); std::nullopt when it is not a
// ledger line.
std::optional<CaptureChaosLedgerEntry> parseCaptureChaosLedgerLine(std::string_view line);

// Every entry of a ledger in file order. A last line without its newline
// (torn by a kill) is skipped; any other line that is not a ledger line
// throws std::runtime_error naming its number (from 1). A ledger that does
// not exist is empty; one that cannot be read throws std::runtime_error.
std::vector<CaptureChaosLedgerEntry> readCaptureChaosLedger(const std::filesystem::path& path);

// Appends entries to a ledger file (created with mode 0600), one write(2)
// per line, stamping each with the monotonic clock. Thread-safe.
//
// A write that writes part of a line is followed by one for the rest (so
// the file does not keep a line cut in its middle); when that fails too,
// or a write fails outright, the writer has failed: later lines are not
// written, and failure() says what happened. The writing members never throw for a failed write,
// so a decorator that writes after an operation succeeded never turns it
// into a failure; the process checks failure() and stops.
class CaptureChaosLedgerWriter {
public:
    using MonotonicClock = std::function<int64_t()>;

    // Opens (creating) the file and cuts off a last line an earlier writer
    // left without its newline (one that failed part-way), so that this
    // writer's lines do not land behind it; throws std::system_error when
    // it cannot. `clock` gives the stamps; none: CLOCK_MONOTONIC.
    explicit CaptureChaosLedgerWriter(const std::filesystem::path& path, MonotonicClock clock = {});
    ~CaptureChaosLedgerWriter();
    CaptureChaosLedgerWriter(const CaptureChaosLedgerWriter&) = delete;
    CaptureChaosLedgerWriter& operator=(const CaptureChaosLedgerWriter&) = delete;

    // Writes `entry` with mono set to now; returns the entry as written
    // (std::nullopt when the writer has failed). Throws
    // std::invalid_argument for an entry formatCaptureChaosLedgerEntry refuses.
    std::optional<CaptureChaosLedgerEntry> write(CaptureChaosLedgerEntry entry);

    void launch(int64_t pid, CaptureChaosLaunchKind kind, double fromSeconds);
    void position(double meetingSeconds);
    void phase(CaptureChaosPhase phase);
    // The spool holds `record` (the digest of its PCM bytes is taken here).
    void spooled(const CaptureClientCore::CaptureSpoolRecord& record);
    void gap(const CaptureClientCore::CaptureSessionGap& gap);
    void released(const CaptureClientCore::CaptureSpoolAcknowledgement& acknowledgement);
    void finalized(const std::string& sessionId);
    void error(const std::string& text);
    void capture(double meetingSeconds, const std::string& lifecycle, const std::vector<std::string>& capturing);
    // The gateway refused a restore for now, at this meeting second.
    void refused(double meetingSeconds);

    // What made the writer fail; empty while it has not.
    std::string failure() const;

    // The clock CLOCK_MONOTONIC in nanoseconds.
    static int64_t monotonicNowNanoseconds();

private:
    void cutTornLine(const std::filesystem::path& path);
    // Writes an entry the writer itself built; a refused entry (an
    // identifier with white space from a caller) fails the writer.
    void writeQuietly(CaptureChaosLedgerEntry entry);

    MonotonicClock clock_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string failure_;
};

}  // namespace CaptureTools
