// The engine's ledger, read by its own reader, and the fault library's
// log, in the form the checks take. A fault line is taken only whole and
// as the library writes it; any other is refused.

#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "tools/chaos/engine/CaptureChaosLedger.h"
#include "tools/chaos/runner/CaptureChaosRun.h"

namespace CaptureTools {

CaptureChaosEngineRecord readCaptureChaosEngineRecord(const std::filesystem::path& ledger) {
    using Kind = CaptureChaosLedgerEntry::Kind;
    CaptureChaosEngineRecord record;
    for (const auto& entry : readCaptureChaosLedger(ledger)) {
        switch (entry.kind) {
            case Kind::launch:
                record.launches.push_back({entry.mono, entry.pid, entry.launchKind == CaptureChaosLaunchKind::relaunch,
                                           entry.fromSeconds});
                break;
            case Kind::position:
                record.positions.push_back({entry.mono, entry.meetingSeconds});
                break;
            case Kind::phase:
                record.phases.push_back({entry.mono, std::string(toString(entry.phase))});
                break;
            case Kind::spooled:
                record.spooled.push_back({entry.mono, entry.sessionId, entry.sourceId, entry.epoch, entry.sequence,
                                          entry.eventId, entry.sourceTimestampMs, entry.sha256});
                break;
            case Kind::gap:
                record.gaps.push_back({entry.mono, entry.sessionId, entry.sourceId, entry.epoch, entry.first,
                                       entry.last, std::string(CaptureClientCore::toString(entry.reason))});
                break;
            case Kind::released:
                record.released.push_back(
                    {entry.mono, entry.sessionId, entry.sourceId, entry.epoch, entry.sequence, entry.eventId});
                break;
            case Kind::finalized:
                record.finalized.push_back({entry.mono, entry.sessionId});
                break;
            case Kind::error:
                record.errors.push_back({entry.mono, entry.text});
                break;
            case Kind::capture:
                record.captures.push_back({entry.mono, entry.meetingSeconds, entry.lifecycle, entry.capturing});
                break;
            case Kind::refused:
                record.refusals.push_back({entry.mono, entry.meetingSeconds});
                break;
        }
    }
    return record;
}

namespace {

// The longest line the fault library writes: a path of at most 4096
// bytes, the time, operation and errno, the newline.
constexpr size_t kLongestFaultLine = 4096 + 96;
// The errno numbers a kernel gives are 1 to 4095.
constexpr int64_t kLargestErrno = 4095;

// The operations the fault library fails.
bool isFaultedOperation(std::string_view operation) {
    for (const std::string_view known :
         {"write", "pwrite", "pwrite64", "writev", "fsync", "fdatasync", "rename", "renameat", "renameat2"}) {
        if (operation == known) return true;
    }
    return false;
}

// A field of decimal digits only, at most `largest`; none otherwise.
std::optional<int64_t> decimalField(std::string_view text, int64_t largest) {
    int64_t value = 0;
    if (text.empty() || text.size() > 19) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' || value > largest) {
        return std::nullopt;
    }
    return value;
}

// The next field up to a single space; the rest after it.
std::optional<std::string_view> field(std::string_view& rest) {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view text = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return text;
}

// "<CLOCK_MONOTONIC ns> <op> <errno number> <path>", each field as the
// library writes it: the time 0...INT64_MAX ns, an operation it fails, an
// errno 1...4095, an absolute path to the end of the line (spaces kept).
std::optional<CaptureChaosStorageFault> faultOfLine(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) return std::nullopt;
    std::string_view rest = line;
    const auto time = field(rest);
    const auto operation = field(rest);
    const auto number = field(rest);
    if (!time || !operation || !number) return std::nullopt;
    const auto mono = decimalField(*time, std::numeric_limits<int64_t>::max());
    const auto errorNumber = decimalField(*number, kLargestErrno);
    if (!mono || !errorNumber || *errorNumber < 1 || !isFaultedOperation(*operation)) return std::nullopt;
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    return CaptureChaosStorageFault{*mono, std::string(*operation), static_cast<int>(*errorNumber), std::string(rest)};
}

}  // namespace

std::vector<CaptureChaosStorageFault> readCaptureChaosFaultLog(const std::filesystem::path& log) {
    std::vector<CaptureChaosStorageFault> faults;
    std::error_code error;
    if (!std::filesystem::exists(log, error) && !error) return faults;
    std::ifstream in(log, std::ios::binary);
    if (!in) throw std::runtime_error("fault log " + log.string() + ": cannot be read");
    const auto refuse = [&](int64_t number, std::string_view line, const std::string& why) {
        throw std::runtime_error("fault log " + log.string() + ": line " + std::to_string(number) + " " + why +
                                 ": \"" + std::string(line.substr(0, 200)) + "\"");
    };
    std::string line;
    for (int64_t number = 1;; ++number) {
        // A line is read up to the longest the library writes, never more.
        line.clear();
        bool ended = false;
        for (char c; in.get(c);) {
            if (c == '\n') {
                ended = true;
                break;
            }
            line.push_back(c);
            if (line.size() >= kLongestFaultLine) refuse(number, line, "is longer than any fault line");
        }
        if (!ended) break;  // the end, or a last line without its newline: torn
        const auto fault = faultOfLine(line);
        if (!fault) refuse(number, line, "is not a fault line");
        faults.push_back(*fault);
    }
    if (in.bad()) throw std::runtime_error("fault log " + log.string() + ": cannot be read");
    return faults;
}

}  // namespace CaptureTools
