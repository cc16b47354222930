/*
 * Turns ledger entries into single text lines and back, and appends them to a file that has to
 * stay readable after its process is killed in the middle of a line. Both directions use the same
 * name tables and the same checks on identifiers, digests and times. Opening a writer first cuts
 * an unfinished tail; after that each recording method fills an entry and passes it through
 * writeQuietly to write, which stamps the time and appends under one mutex. The first line that
 * fails or is refused is remembered in failure_ and stops every later line. Reading forgives an
 * unfinished last line but throws on a complete line it cannot parse.
 */
#include "tools/chaos/engine/CaptureChaosLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "CaptureClientCore/delivery/CaptureSpoolAcknowledgement.h"
#include "CaptureClientCore/delivery/CaptureSpoolRecord.h"
#include "foundation/Crypto.h"

namespace CaptureTools {

namespace {

using CaptureClientCore::CaptureGapReason;
using Entry = CaptureChaosLedgerEntry;
using Kind = CaptureChaosLedgerEntry::Kind;

// These tables serve writing and reading alike, so their words are the file format. Changing a
// word makes ledgers already on disk unreadable, and a ledger outlives the launch that wrote it.
constexpr std::array<std::pair<CaptureChaosLaunchKind, std::string_view>, 2> kLaunchKinds{{
    {CaptureChaosLaunchKind::first, "first"},
    {CaptureChaosLaunchKind::relaunch, "relaunch"},
}};

constexpr std::array<std::pair<CaptureChaosPhase, std::string_view>, 7> kPhases{{
    {CaptureChaosPhase::starting, "starting"},
    {CaptureChaosPhase::restoring, "restoring"},
    {CaptureChaosPhase::capturing, "capturing"},
    {CaptureChaosPhase::stopping, "stopping"},
    {CaptureChaosPhase::draining, "draining"},
    {CaptureChaosPhase::finalizing, "finalizing"},
    {CaptureChaosPhase::finalized, "finalized"},
}};

// A kind missing here would be written as "unknown", which valueIn finds in no table, so the next
// read of the ledger would throw on that line. A new kind also needs a case in both switches and a
// field count in the parser.
constexpr std::array<std::pair<Kind, std::string_view>, 10> kKinds{{
    {Kind::launch, "launch"},
    {Kind::position, "position"},
    {Kind::phase, "phase"},
    {Kind::spooled, "spooled"},
    {Kind::gap, "gap"},
    {Kind::released, "released"},
    {Kind::finalized, "finalized"},
    {Kind::error, "error"},
    {Kind::capture, "capture"},
    {Kind::refused, "refused"},
}};

// The sources of a `capture` line: comma-separated, "-" for none.
constexpr std::string_view kNoSource = "-";

// A linear search, which is enough for tables this short. The fallback word stands in no table, so
// it can be written but not read back.
template <class T, size_t N>
std::string_view nameIn(const std::array<std::pair<T, std::string_view>, N>& table, T value) {
    for (const auto& [key, name] : table) {
        if (key == value) return name;
    }
    return "unknown";
}

// The match is exact, case included: "First" gives nullopt where "first" gives a value.
template <class T, size_t N>
std::optional<T> valueIn(const std::array<std::pair<T, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [key, name] : table) {
        if (name == text) return key;
    }
    return std::nullopt;
}

// Refuses the bytes up to and including the space, and DEL, because a space separates fields and a
// newline ends the line. Bytes from 0x80 up pass, so UTF-8 text is accepted.
bool isIdentifier(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and fall under the 0x20
        // bound; the cast keeps it above.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

// Uppercase hex is refused, so a digest has one spelling and two of them can be compared as plain
// text.
bool isDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A meeting time: 0...the longest meeting (which also keeps every product
// the runner's counts take of it inside int64_t).
bool isSeconds(double value) {
    return std::isfinite(value) && value >= 0 && value <= captureChaosLedgerLongestSeconds;
}

// to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale: 12.5 becomes "12.5" and 0 becomes "0". A time therefore survives writing
// and reading without change.
std::string number(double value) {
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc()) throw std::invalid_argument("ledger: a number that cannot be written");
    return std::string(buffer.data(), end);
}

// The number has to fill the whole text. "12x", "+5", an empty field and a value beyond int64_t
// all give nullopt; "-5" is read, so callers check the sign themselves.
std::optional<int64_t> integerOf(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// from_chars also accepts "inf" and "nan"; the isSeconds check is what turns them away, along with
// negative and overlong times.
std::optional<double> secondsOf(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !isSeconds(value)) return std::nullopt;
    return value;
}

// Splits at every single space and keeps empty fields, so a doubled space adds a field and makes
// the parser's count fail. "phase 5 capturing" gives three fields. The views point into the line's
// own storage and must not outlive it.
std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t from = 0;
    while (true) {
        const size_t space = line.find(' ', from);
        if (space == std::string_view::npos) {
            fields.push_back(line.substr(from));
            return fields;
        }
        fields.push_back(line.substr(from, space - from));
        from = space + 1;
    }
}

// The exception leaves the formatter before any text is returned, so a refused entry puts nothing
// in the file. For the recording methods, writeQuietly catches it and keeps the message as the
// failure.
void require(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(std::string("ledger: ") + what);
}

}  // namespace

std::string_view toString(CaptureChaosLaunchKind kind) { return nameIn(kLaunchKinds, kind); }
// The unnamed pointer is not read; its type alone selects the overload, since overloads cannot
// differ by return type only.
std::optional<CaptureChaosLaunchKind> fromString(std::string_view text, CaptureChaosLaunchKind*) {
    return valueIn(kLaunchKinds, text);
}
std::string_view toString(CaptureChaosPhase phase) { return nameIn(kPhases, phase); }
std::optional<CaptureChaosPhase> fromString(std::string_view text, CaptureChaosPhase*) { return valueIn(kPhases, text); }
std::string_view toString(CaptureChaosLedgerEntry::Kind kind) { return nameIn(kKinds, kind); }

// Builds the kind, the time and then the kind's own fields, separated by single spaces. A launch
// at time 5 with pid 42, kind first and start 0 becomes "launch 5 42 first 0" and a newline. The
// order of fields here is what the parser's fixed indexes rely on, so the two must change
// together. Throws std::invalid_argument for values the parser would not take back.
std::string formatCaptureChaosLedgerEntry(const CaptureChaosLedgerEntry& entry) {
    require(entry.mono >= 0, "a negative monotonic time");
    std::string line(toString(entry.kind));
    const auto field = [&line](std::string_view text) {
        line += ' ';
        line += text;
    };
    const auto integer = [&field](int64_t value) { field(std::to_string(value)); };
    // A space inside an identifier would shift the fields after it, and an empty one would leave a
    // blank field, so both are refused before they reach the line.
    const auto identifier = [&field](const std::string& text) {
        require(isIdentifier(text), "an identifier that is empty or holds white space");
        field(text);
    };
    integer(entry.mono);
    switch (entry.kind) {
        case Kind::launch:
            require(entry.pid >= 1, "a process id below 1");
            require(isSeconds(entry.fromSeconds), "a launch time that is negative, not finite or past the longest meeting");
            integer(entry.pid);
            field(toString(entry.launchKind));
            field(number(entry.fromSeconds));
            break;
        case Kind::position:
        case Kind::refused:
            require(isSeconds(entry.meetingSeconds), "a meeting time that is negative, not finite or past the longest meeting");
            field(number(entry.meetingSeconds));
            break;
        case Kind::phase:
            field(toString(entry.phase));
            break;
        case Kind::spooled:
            require(entry.epoch >= 1 && entry.sequence >= 1, "an epoch or sequence below 1");
            require(entry.sourceTimestampMs >= 0, "a negative source timestamp");
            require(isDigest(entry.sha256), "a digest that is not 64 lowercase hex digits");
            identifier(entry.sessionId);
            identifier(entry.sourceId);
            integer(entry.epoch);
            integer(entry.sequence);
            identifier(entry.eventId);
            integer(entry.sourceTimestampMs);
            field(entry.sha256);
            break;
        case Kind::gap:
            require(entry.epoch >= 1 && entry.first >= 1, "an epoch or sequence below 1");
            // Equal ends pass, for a gap of a single sequence; the parser applies the same rule.
            require(entry.last >= entry.first, "a gap that ends before it starts");
            identifier(entry.sessionId);
            identifier(entry.sourceId);
            integer(entry.epoch);
            integer(entry.first);
            integer(entry.last);
            field(CaptureClientCore::toString(entry.reason));
            break;
        case Kind::released:
            require(entry.epoch >= 1 && entry.sequence >= 1, "an epoch or sequence below 1");
            identifier(entry.sessionId);
            identifier(entry.sourceId);
            integer(entry.epoch);
            integer(entry.sequence);
            identifier(entry.eventId);
            break;
        case Kind::finalized:
            identifier(entry.sessionId);
            break;
        case Kind::capture: {
            require(isSeconds(entry.meetingSeconds), "a meeting time that is negative, not finite or past the longest meeting");
            field(number(entry.meetingSeconds));
            identifier(entry.lifecycle);
            std::string sources;
            for (const std::string& source : entry.capturing) {
                // The comma joins the sources and "-" alone means none, so a source holding the
                // first or equal to the second could not be read back as it was. The sources "a"
                // and "b" become "a,b".
                require(isIdentifier(source) && source.find(',') == std::string::npos && source != kNoSource,
                        "a capturing source that is empty, holds white space or a comma, or is \"-\"");
                sources += (sources.empty() ? "" : ",") + source;
            }
            field(sources.empty() ? kNoSource : std::string_view(sources));
            break;
        }
        // The text is free and may hold spaces, so it comes last. Line breaks turn into spaces,
        // because a newline inside it would split one entry into two lines, the second of them
        // unreadable.
        case Kind::error: {
            std::string text = entry.text;
            for (char& c : text) {
                if (c == '\n' || c == '\r') c = ' ';
            }
            field(text);
            break;
        }
    }
    // The newline is the mark of a complete line: the reader drops a tail without one, and the
    // writer cuts such a tail on opening.
    line += '\n';
    return line;
}

// Takes one line without its newline and returns nullopt for whatever deviates from the format.
// Fields may already be filled when a later check fails, but that partial entry is dropped.
std::optional<CaptureChaosLedgerEntry> parseCaptureChaosLedgerLine(std::string_view line) {
    const size_t firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos) return std::nullopt;
    const std::optional<Kind> kind = valueIn(kKinds, line.substr(0, firstSpace));
    if (!kind) return std::nullopt;
    Entry entry;
    entry.kind = *kind;
    // This kind has to be handled before the split into fields: its text may hold any number of
    // spaces, so it has no fixed count. "error 5 no route" gives time 5 and the text "no route";
    // "error 5 " gives an empty text.
    if (*kind == Kind::error) {
        // The text runs to the end of the line, spaces and all.
        const std::string_view rest = line.substr(firstSpace + 1);
        const size_t space = rest.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::optional<int64_t> mono = integerOf(rest.substr(0, space));
        if (!mono || *mono < 0) return std::nullopt;
        entry.mono = *mono;
        entry.text = std::string(rest.substr(space + 1));
        return entry;
    }
    const std::vector<std::string_view> fields = fieldsOf(line);
    // The counts include the kind and the time. A gap has 8: kind, time, session, source, epoch,
    // first, last and reason.
    static constexpr std::array<std::pair<Kind, size_t>, 9> counts{{
        {Kind::launch, 5}, {Kind::position, 3}, {Kind::phase, 3}, {Kind::spooled, 9},
        {Kind::gap, 8}, {Kind::released, 7}, {Kind::finalized, 3}, {Kind::capture, 5},
        {Kind::refused, 3},
    }};
    // The split yields at least one field, so a kind without a count keeps 0 here and is refused
    // below.
    size_t expected = 0;
    for (const auto& [k, n] : counts) {
        if (k == *kind) expected = n;
    }
    // This check keeps the fixed indexes in the switch inside the vector, up to fields[8] for a
    // spooled line. A count that disagrees with its case would break that.
    if (fields.size() != expected) return std::nullopt;
    const std::optional<int64_t> mono = integerOf(fields[1]);
    if (!mono || *mono < 0) return std::nullopt;
    entry.mono = *mono;
    const auto identifier = [](std::string_view text, std::string& into) {
        if (!isIdentifier(text)) return false;
        into = std::string(text);
        return true;
    };
    // Parses and checks in one step, and leaves the target untouched on failure.
    const auto atLeastOne = [](std::string_view text, int64_t& into) {
        const std::optional<int64_t> value = integerOf(text);
        if (!value || *value < 1) return false;
        into = *value;
        return true;
    };
    switch (*kind) {
        case Kind::launch: {
            const std::optional<CaptureChaosLaunchKind> launchKind = valueIn(kLaunchKinds, fields[3]);
            const std::optional<double> from = secondsOf(fields[4]);
            if (!atLeastOne(fields[2], entry.pid) || !launchKind || !from) return std::nullopt;
            entry.launchKind = *launchKind;
            entry.fromSeconds = *from;
            return entry;
        }
        case Kind::position:
        case Kind::refused: {
            const std::optional<double> seconds = secondsOf(fields[2]);
            if (!seconds) return std::nullopt;
            entry.meetingSeconds = *seconds;
            return entry;
        }
        case Kind::phase: {
            const std::optional<CaptureChaosPhase> phase = valueIn(kPhases, fields[2]);
            if (!phase) return std::nullopt;
            entry.phase = *phase;
            return entry;
        }
        case Kind::spooled: {
            const std::optional<int64_t> timestamp = integerOf(fields[7]);
            if (!identifier(fields[2], entry.sessionId) || !identifier(fields[3], entry.sourceId) ||
                !atLeastOne(fields[4], entry.epoch) || !atLeastOne(fields[5], entry.sequence) ||
                !identifier(fields[6], entry.eventId) || !timestamp || *timestamp < 0 || !isDigest(fields[8])) {
                return std::nullopt;
            }
            entry.sourceTimestampMs = *timestamp;
            entry.sha256 = std::string(fields[8]);
            return entry;
        }
        case Kind::gap: {
            const std::optional<CaptureGapReason> reason =
                CaptureClientCore::fromString(fields[7], static_cast<CaptureGapReason*>(nullptr));
            if (!identifier(fields[2], entry.sessionId) || !identifier(fields[3], entry.sourceId) ||
                !atLeastOne(fields[4], entry.epoch) || !atLeastOne(fields[5], entry.first) ||
                !atLeastOne(fields[6], entry.last) || entry.last < entry.first || !reason) {
                return std::nullopt;
            }
            entry.reason = *reason;
            return entry;
        }
        case Kind::released:
            if (!identifier(fields[2], entry.sessionId) || !identifier(fields[3], entry.sourceId) ||
                !atLeastOne(fields[4], entry.epoch) || !atLeastOne(fields[5], entry.sequence) ||
                !identifier(fields[6], entry.eventId)) {
                return std::nullopt;
            }
            return entry;
        case Kind::finalized:
            if (!identifier(fields[2], entry.sessionId)) return std::nullopt;
            return entry;
        case Kind::capture: {
            const std::optional<double> seconds = secondsOf(fields[2]);
            if (!seconds || !identifier(fields[3], entry.lifecycle) || fields[4].empty()) return std::nullopt;
            entry.meetingSeconds = *seconds;
            if (fields[4] == kNoSource) return entry;
            // For "a,b" the first pass takes "a" and moves to 2; the second finds no comma, and
            // substr clamps the huge length to the end, giving "b". A leading, doubled or trailing
            // comma yields an empty source, which is refused.
            for (size_t from = 0;;) {
                const size_t comma = fields[4].find(',', from);
                const std::string_view source = fields[4].substr(from, comma - from);
                if (!isIdentifier(source) || source == kNoSource) return std::nullopt;
                entry.capturing.emplace_back(source);
                if (comma == std::string_view::npos) return entry;
                from = comma + 1;
            }
        }
        // Error lines have returned above; the case is there so the switch names every kind.
        case Kind::error:
            break;
    }
    return std::nullopt;
}

// Returns the entries in file order. A ledger that does not exist yet reads as empty, while one
// that exists but cannot be opened throws, so the caller can tell a fresh folder from a broken
// one.
std::vector<CaptureChaosLedgerEntry> readCaptureChaosLedger(const std::filesystem::path& path) {
    std::error_code error;
    // If the existence check itself fails, error is set and the code goes on to the open instead
    // of reporting an empty ledger.
    if (!std::filesystem::exists(path, error) && !error) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("ledger " + path.string() + ": cannot be read");
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) throw std::runtime_error("ledger " + path.string() + ": cannot be read");
    const std::string text = contents.str();
    std::vector<CaptureChaosLedgerEntry> entries;
    size_t from = 0;
    // Counted from 1, for the message below.
    int64_t number = 0;
    while (from < text.size()) {
        ++number;
        const size_t end = text.find('\n', from);
        // A last line without its newline was cut short by a kill.
        if (end == std::string::npos) break;
        const std::string_view line(text.data() + from, end - from);
        std::optional<CaptureChaosLedgerEntry> entry = parseCaptureChaosLedgerLine(line);
        // Only the tail can be torn by a kill, so a complete line that does not parse means damage
        // or another format. Skipping it would silently lose an event. The message quotes at most
        // 200 characters.
        if (!entry) {
            throw std::runtime_error("ledger " + path.string() + ": line " + std::to_string(number) +
                                     " is not a ledger line: \"" + std::string(line.substr(0, 200)) + "\"");
        }
        entries.push_back(std::move(*entry));
        from = end + 1;
    }
    return entries;
}

// ---- the writer ---------------------------------------------------------------------

CaptureChaosLedgerWriter::CaptureChaosLedgerWriter(const std::filesystem::path& path, MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock(&CaptureChaosLedgerWriter::monotonicNowNanoseconds)) {
    // O_APPEND sends each write to the current end of the file, O_RDWR is needed because
    // cutTornLine reads it back, and O_NOFOLLOW makes the open fail if the last path component is
    // a symbolic link.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "ledger " + path.string());
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
        cutTornLine(path);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

// Without this cut, the first new line would join the half line left by a kill. Together they
// would form one complete but garbled line, and every later read would throw on it.
void CaptureChaosLedgerWriter::cutTornLine(const std::filesystem::path& path) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) throw std::system_error(errno, std::generic_category(), "ledger " + path.string());
    if (!S_ISREG(info.st_mode)) return;  // a device or a pipe has no tail to cut
    // Back from the end, a block at a time, to the last newline.
    off_t end = info.st_size;
    std::array<char, 4096> block{};
    while (end > 0) {
        // Each block ends where the previous one began. For 10000 bytes the reads cover 5904 to
        // 10000, then 1808 to 5904, then 0 to 1808. In practice the first block usually holds a
        // newline.
        const off_t from = end > static_cast<off_t>(block.size()) ? end - static_cast<off_t>(block.size()) : 0;
        const auto length = static_cast<size_t>(end - from);
        const ssize_t read = ::pread(fd_, block.data(), length, from);
        if (read != static_cast<ssize_t>(length)) {
            throw std::system_error(read < 0 ? errno : EIO, std::generic_category(), "ledger " + path.string());
        }
        for (size_t i = length; i > 0; --i) {
            if (block[i - 1] != '\n') continue;
            // i - 1 is the newline's index in the block, so this is the length up to and including
            // it. In a 12-byte file whose last newline is at offset 9, whole is 10 and two bytes
            // are cut. A file that ends in a newline is left alone.
            const off_t whole = from + static_cast<off_t>(i);
            if (whole < info.st_size && ::ftruncate(fd_, whole) != 0) {
                throw std::system_error(errno, std::generic_category(), "ledger " + path.string());
            }
            return;
        }
        end = from;
    }
    // No newline anywhere means the whole file is one unfinished line, so it is emptied.
    if (info.st_size > 0 && ::ftruncate(fd_, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "ledger " + path.string());
    }
}

CaptureChaosLedgerWriter::~CaptureChaosLedgerWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// CLOCK_MONOTONIC is shared by all processes of the system, so times from successive launches can
// be compared as long as the machine has not rebooted between them.
int64_t CaptureChaosLedgerWriter::monotonicNowNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Appends one line and returns the entry with its time, or nullopt once the ledger has failed. The
// time is taken under the lock that also covers the append, so lines stand in the file in the
// order they were stamped. A caller's own mono is overwritten. Formatting errors are thrown from
// here.
std::optional<CaptureChaosLedgerEntry> CaptureChaosLedgerWriter::write(CaptureChaosLedgerEntry entry) {
    std::lock_guard lock(mutex_);
    // After one failure nothing more is written. The ledger then ends early instead of having a
    // hole in its middle, and no line is appended behind a partial one.
    if (!failure_.empty()) return std::nullopt;
    entry.mono = clock_();
    const std::string line = formatCaptureChaosLedgerEntry(entry);
    // The line goes to the kernel in one call with no buffer in the process, so once write has
    // returned, a SIGKILL cannot take it back. It is not synced to disk, so this does not cover a
    // power loss.
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) return entry;
    // errno is saved at once, before the string work below can change it.
    const int first = written < 0 ? errno : 0;
    if (written > 0) {
        // The rest once more, so no later line lands behind half of this one.
        const size_t done = static_cast<size_t>(written);
        const ssize_t rest = ::write(fd_, line.data() + done, line.size() - done);
        if (rest == static_cast<ssize_t>(line.size() - done)) return entry;
        // Half a line stays at the end of the file. A reader ignores it as an unfinished tail, and
        // the next writer to open the ledger cuts it.
        failure_ = "a line was written in part";
        if (rest < 0) failure_ += std::string(": ") + std::strerror(errno);
        return std::nullopt;
    }
    failure_ = std::string("a line could not be written: ") + (first ? std::strerror(first) : "nothing written");
    return std::nullopt;
}

// Keeps ledger trouble from interrupting the caller; it shows up in failure() instead.
void CaptureChaosLedgerWriter::writeQuietly(CaptureChaosLedgerEntry entry) {
    try {
        write(std::move(entry));
    } catch (const std::exception& exception) {
        // write's lock is released while the exception unwinds, before this handler runs, so
        // taking the mutex again does not deadlock. An earlier failure is kept, since it is the
        // one that stopped the ledger.
        std::lock_guard lock(mutex_);
        if (failure_.empty()) failure_ = std::string("a line was refused: ") + exception.what();
    }
}

void CaptureChaosLedgerWriter::launch(int64_t pid, CaptureChaosLaunchKind kind, double fromSeconds) {
    Entry entry;
    entry.kind = Kind::launch;
    entry.pid = pid;
    entry.launchKind = kind;
    entry.fromSeconds = fromSeconds;
    writeQuietly(std::move(entry));
}

void CaptureChaosLedgerWriter::position(double meetingSeconds) {
    Entry entry;
    entry.kind = Kind::position;
    entry.meetingSeconds = meetingSeconds;
    writeQuietly(std::move(entry));
}

void CaptureChaosLedgerWriter::phase(CaptureChaosPhase phase) {
    Entry entry;
    entry.kind = Kind::phase;
    entry.phase = phase;
    writeQuietly(std::move(entry));
}

void CaptureChaosLedgerWriter::spooled(const CaptureClientCore::CaptureSpoolRecord& record) {
    Entry entry;
    entry.kind = Kind::spooled;
    entry.sessionId = record.sessionId;
    entry.sourceId = record.sourceId;
    entry.epoch = record.sourceEpoch;
    entry.sequence = record.sequence;
    entry.eventId = record.eventId;
    entry.sourceTimestampMs = record.sourceTimestampMs;
    // The ledger holds the digest of the audio, not the audio. It is computed before the lock is
    // taken, so hashing a large record does not hold up other threads' lines.
    entry.sha256 = CaptureFoundation::crypto::sha256Hex(record.audio.span());
    writeQuietly(std::move(entry));
}

void CaptureChaosLedgerWriter::gap(const CaptureClientCore::CaptureSessionGap& gap) {
    Entry entry;
    entry.kind = Kind::gap;
    entry.sessionId = gap.sessionId;
    entry.sourceId = gap.sourceId;
    entry.epoch = gap.sourceEpoch;
    entry.first = gap.startSequence;
    entry.last = gap.endSequence;
    entry.reason = gap.reason;
    writeQuietly(std::move(entry));
}

void CaptureChaosLedgerWriter::released(const CaptureClientCore::CaptureSpoolAcknowledgement& acknowledgement) {
    Entry entry;
    entry.kind = Kind::released;
    entry.sessionId = acknowledgement.sessionId;
    entry.sourceId = acknowledgement.sourceId;
    entry.epoch = acknowledgement.sourceEpoch;
    entry.sequence = acknowledgement.sequence;
    entry.eventId = acknowledgement.eventId;
    writeQuietly(std::move(entry));
}

void CaptureChaosLedgerWriter::finalized(const std::string& sessionId) {
    Entry entry;
    entry.kind = Kind::finalized;
    entry.sessionId = sessionId;
    writeQuietly(std::move(entry));
}

void CaptureChaosLedgerWriter::error(const std::string& text) {
    Entry entry;
    entry.kind = Kind::error;
    entry.text = text;
    writeQuietly(std::move(entry));
}

void CaptureChaosLedgerWriter::capture(double meetingSeconds, const std::string& lifecycle,
                                       const std::vector<std::string>& capturing) {
    // The members not named keep their defaults, and write fills in mono. Designated initializers
    // must follow the order in which the struct declares its members.
    writeQuietly({.kind = Kind::capture, .meetingSeconds = meetingSeconds, .lifecycle = lifecycle, .capturing = capturing});
}

void CaptureChaosLedgerWriter::refused(double meetingSeconds) {
    Entry entry;
    entry.kind = Kind::refused;
    entry.meetingSeconds = meetingSeconds;
    writeQuietly(std::move(entry));
}

// Returns a copy made under the lock, as another thread may be setting it. Empty means that no
// line has failed or been refused so far.
std::string CaptureChaosLedgerWriter::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace CaptureTools
