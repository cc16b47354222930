/*
 * Collects what a capture client sent, checks it against the protocol's rules and turns it into
 * WAV files and summaries. The note functions file each event under its session and source; a
 * broken rule is counted and described as a violation instead of being thrown. The reading
 * functions derive everything from those per-source sets of received, declared and replayed
 * sequences, so JSON, text and audio agree with one another. write() renders the audio and puts
 * each file in place by writing a temporary one and renaming it. There is no locking here: the
 * caller must keep notes and reads from overlapping.
 */
#include "tools/gateway_peer/CaptureGatewayPeerRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <openssl/rand.h>
#include <sstream>
#include <system_error>

#include "CaptureClientCore/model/CaptureAudioFormat.h"
#include "CaptureClientCore/model/CapturePCMContract.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "foundation/LogFieldSanitizer.h"

namespace CaptureTools {

using namespace CaptureClientCore;
using CaptureCapability::CapturePCMContract;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

namespace {

// Bounds the stored texts of one list, so a client that breaks a rule on each frame cannot grow it
// without end. The total count goes on past this limit.
constexpr size_t kStoredViolationsPerSession = 200;
constexpr std::string_view kMixFileName = "mix.wav";

[[noreturn]] void failWith(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Owns one file descriptor and closes it when the scope ends, also when an exception leaves it.
// Copying is disabled because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Outside text quoted in a violation: one line, bounded.
std::string quotedId(std::string_view text) { return "\"" + CaptureFoundation::sanitizeLogField(text, 64) + "\""; }

JsonValue rangesJson(const std::vector<CaptureSequenceRange>& ranges) {
    JsonValue out = JsonValue::array();
    for (const auto& range : ranges) out.push_back(JsonValue::array({range.first, range.last}));
    return out;
}

// Writes ranges for people, a single sequence without a dash: 1...3 and 5...5 become "1-3,5".
std::string rangesText(const std::vector<CaptureSequenceRange>& ranges) {
    if (ranges.empty()) return "none";
    std::string out;
    for (const auto& range : ranges) {
        if (!out.empty()) out += ",";
        out += std::to_string(range.first);
        if (range.last != range.first) out += "-" + std::to_string(range.last);
    }
    return out;
}

}  // namespace

// Relies on the set's ascending order: a sequence either extends the last range by one or starts a
// new one. {1, 2, 3, 7} becomes 1...3 and 7...7.
std::vector<CaptureSequenceRange> sequenceRanges(const std::set<int64_t>& sequences) {
    std::vector<CaptureSequenceRange> out;
    for (int64_t s : sequences) {
        if (!out.empty() && out.back().last + 1 == s) {
            out.back().last = s;
        } else {
            out.push_back({s, s});
        }
    }
    return out;
}

bool isPlainFileName(std::string_view id) {
    // Ids come from the client and become path components. Refusing a leading dot rules out "."
    // and ".." as well as hidden files, and the character list below has no slash, so an accepted
    // id stays inside its folder.
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// Builds the whole file in memory: a 44-byte header, then the samples. For 1600 mono samples at
// 16000 Hz the data size is 3200, the RIFF size 3236, the byte rate 32000 and the file 3244 bytes
// long.
std::vector<uint8_t> pcm16WaveFile(std::span<const int16_t> samples, int64_t sampleRate, int64_t channels) {
    const uint64_t dataBytes = static_cast<uint64_t>(samples.size()) * 2;
    // The RIFF size field has 32 bits and holds the data size plus 36, which sets the upper limit.
    // It is checked before the narrowing casts below, which would otherwise cut the sizes
    // silently.
    if (dataBytes > 0xFFFFFFFFull - 36 || sampleRate <= 0 || channels <= 0 || channels > 8) {
        throw std::invalid_argument("wave file: out of range");
    }
    std::vector<uint8_t> out;
    out.reserve(44 + dataBytes);
    auto text = [&](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
    // WAV numbers are little-endian; shifting the bytes out one by one gives that order on any
    // host.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    text("RIFF");
    u32(static_cast<uint32_t>(36 + dataBytes));
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);  // PCM
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(sampleRate));
    u32(static_cast<uint32_t>(sampleRate * channels * 2));
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    text("data");
    u32(static_cast<uint32_t>(dataBytes));
    for (int16_t sample : samples) u16(static_cast<uint16_t>(sample));
    return out;
}

// Makes each missing parent in turn, as mkdir creates one level at a time. New folders get mode
// 0700 at most; those that already exist keep the mode they have.
void makePrivateDirectories(const std::filesystem::path& directory) {
    std::filesystem::path built;
    for (const auto& part : directory) {
        built /= part;
        // The root needs no mkdir, and a trailing slash yields an empty last part.
        if (part == "/" || part.empty()) continue;
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        // EEXIST is also the answer when a plain file has the name, so it proves nothing about the
        // type; the check after the loop settles that for the final path.
        if (errno != EEXIST) failWith(errno, "cannot make " + built.string());
    }
    struct stat info{};
    if (::lstat(directory.c_str(), &info) != 0) failWith(errno, "cannot read " + directory.string());
    if (!S_ISDIR(info.st_mode)) failWith(ENOTDIR, directory.string() + " is not a folder");
}

// Readers see either the old file or the complete new one under the final name. The order matters:
// write, fsync, rename, then fsync of the folder. Throws std::system_error, having removed the
// temporary file if writing, syncing or renaming it failed.
void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    // The temporary file lives beside the target because rename cannot move a file across file
    // systems.
    const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    unsigned char random[6];
    if (RAND_bytes(random, sizeof random) != 1) failWith(EIO, "no random bytes");
    std::string suffix;
    for (unsigned char r : random) suffix.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[r % 36]);
    const std::filesystem::path temporary = folder / ("." + path.filename().string() + "." + suffix);
    {
        // O_EXCL makes a clash with an existing name an error instead of overwriting that file,
        // and O_NOFOLLOW refuses a symlink there. The inner block closes the descriptor before the
        // rename.
        Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) failWith(errno, "cannot create " + temporary.string());
        size_t written = 0;
        // write may take fewer bytes than offered, so the loop goes on from what was taken. An
        // interrupted call is retried; a result of zero counts as an I/O error, as the loop might
        // otherwise not end.
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The error is saved first because unlink may change errno.
                const int error = n < 0 ? errno : EIO;
                ::unlink(temporary.c_str());
                failWith(error, "cannot write " + temporary.string());
            }
            written += static_cast<size_t>(n);
        }
        // The data must reach the disk before the rename; otherwise a crash could leave the final
        // name on an incomplete file.
        if (::fsync(fd.get()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            failWith(error, "cannot force " + temporary.string() + " to disk");
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        failWith(error, "cannot rename to " + path.string());
    }
    // The rename is an entry in the folder, so the folder is synced too. A failure here still
    // throws, though the new file is already in place.
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) failWith(errno, "cannot force " + folder.string());
}

// ---- Recording

CaptureGatewayPeerRecorder::Session& CaptureGatewayPeerRecorder::session(const std::string& sessionId) {
    // The first mention of an id creates its session, so events that come before any handshake are
    // kept too.
    Session& s = sessions_[sessionId];
    s.sessionId = sessionId;
    return s;
}

// A null session puts the text in the recorder's own list. The count rises even when the list is
// full, so it can exceed the number of texts shown.
void CaptureGatewayPeerRecorder::violation(Session* s, std::string text) {
    ++violationCount_;
    auto& list = s ? s->violations : violations_;
    if (list.size() < kStoredViolationsPerSession) list.push_back(std::move(text));
}

// Runs again on a resumed session: the sources are updated in place and their epochs add up, so
// nothing received earlier is lost.
void CaptureGatewayPeerRecorder::noteHandshake(const CaptureHandshakeRequest& request, bool meetingMixGranted) {
    Session& s = session(request.sessionId);
    ++s.handshakes;
    // Once granted, the mix stays on; a later handshake without the grant does not clear it.
    if (meetingMixGranted) s.meetingMix = true;
    for (const auto& descriptor : request.sources) {
        Source& source = s.sources[descriptor.sourceId];
        source.sourceId = descriptor.sourceId;
        source.sourceKind = descriptor.sourceKind;
        source.epochs.insert(descriptor.sourceEpoch);
    }
}

void CaptureGatewayPeerRecorder::noteStreamOpened(const std::string& sessionId) { ++session(sessionId).streamsOpened; }

// Two faults drop the frame at once: another session's id and a sequence below 1. The others are
// noted and the frame is still counted, so one frame can raise several violations. The checks
// against declared and received sequences must run before this frame is added to the sets.
void CaptureGatewayPeerRecorder::noteFrame(const std::string& streamSessionId, const CaptureIngestFrame& frame) {
    Session& s = session(streamSessionId);
    const std::string where = "frame " + std::to_string(frame.sequence) + " of " + quotedId(frame.sourceId);
    if (frame.sessionId != streamSessionId) {
        violation(&s, where + " names session " + quotedId(frame.sessionId) + " on this session's stream");
        return;
    }
    if (frame.protocolVersion != 1) violation(&s, where + ": protocol version " + std::to_string(frame.protocolVersion));
    // Without a configured generation this check is left out.
    if (writerGeneration_ && frame.writerGeneration != *writerGeneration_) {
        violation(&s, where + ": writer generation " + std::to_string(frame.writerGeneration));
    }
    // Sequences start at 1, and render() places audio at sequence minus one, so a lower value
    // would land before the start of the buffer.
    if (frame.sequence < 1) {
        violation(&s, where + ": sequence below 1");
        return;
    }
    if (!s.finalizations.empty()) violation(&s, where + " arrived after finalization");
    if (s.meetingMix) {
        // The first frame to arrive decides which source is the mix. Frames of another source are
        // violations but are still recorded under their own source.
        if (!s.mixSourceId) s.mixSourceId = frame.sourceId;
        if (*s.mixSourceId != frame.sourceId) violation(&s, where + ": a second stream in a meeting-mix session");
    }
    Source& source = s.sources[frame.sourceId];
    source.sourceId = frame.sourceId;
    source.sourceKind = frame.sourceKind;
    source.epochs.insert(frame.sourceEpoch);
    ++source.offered;
    if (frame.replay == true) source.replayed.insert(frame.sequence);
    // The same event id for the same sequence is an ordinary resend. If id "e" came with frame 4
    // and comes again with frame 9, that is a violation, and "e" stays tied to 4.
    if (auto known = source.eventIds.find(frame.eventId); known != source.eventIds.end()) {
        if (known->second != frame.sequence) {
            violation(&s, where + ": event id of frame " + std::to_string(known->second) + " again");
        }
    } else {
        source.eventIds.emplace(frame.eventId, frame.sequence);
    }
    if (source.declared.contains(frame.sequence)) violation(&s, where + " lies inside a declared gap");

    // Stays empty when the format, the base64 text or the length is wrong. Such a frame still
    // counts as received, but leaves silence in the recording.
    std::optional<std::vector<int16_t>> audio;
    if (frame.audioFormat != CaptureAudioFormat::engineFormat()) {
        violation(&s, where + ": audio format is not 16 kHz mono 16-bit PCM in 100 ms frames");
    } else if (auto bytes = CaptureFoundation::base64::decode(frame.audioBase64);
               !bytes || static_cast<int64_t>(bytes->size()) != CapturePCMContract::bytesPerFrame) {
        violation(&s, where + ": audio is not one frame of PCM");
    } else {
        audio.emplace(static_cast<size_t>(CapturePCMContract::samplesPerFrame));
        // Joins little-endian byte pairs without depending on the host's byte order: 0x34, 0x12
        // becomes 0x1234, which is 4660.
        for (size_t i = 0; i < audio->size(); ++i) {
            (*audio)[i] = static_cast<int16_t>(static_cast<uint16_t>((*bytes)[2 * i]) |
                                               static_cast<uint16_t>((*bytes)[2 * i + 1]) << 8);
        }
    }

    // A repeat changes neither the received set nor the audio already kept: the first readable
    // copy wins, and a differing one is reported.
    if (source.received.contains(frame.sequence)) {
        ++source.repeated;
        source.resent.insert(frame.sequence);
        auto kept = source.audio.find(frame.sequence);
        if (audio && kept != source.audio.end() && kept->second != *audio) {
            violation(&s, where + " received again with other audio");
        }
        // The first copy raised notRecorded, so filling its place lowers it again. The limit is
        // tested here as well, because a sequence above it was left out on purpose and must stay
        // counted.
        if (audio && kept == source.audio.end() && frame.sequence <= maximumRecordedSequence) {
            // The first copy was unreadable; this one fills its place.
            source.audio.emplace(frame.sequence, std::move(*audio));
            --source.notRecorded;
        }
        return;
    }
    source.received.insert(frame.sequence);
    // Above the limit the sequence is remembered but its audio is not, which bounds the memory
    // used and the length of the rendered file.
    if (!audio || frame.sequence > maximumRecordedSequence) {
        ++source.notRecorded;
        return;
    }
    source.audio.emplace(frame.sequence, std::move(*audio));
}

void CaptureGatewayPeerRecorder::noteBatch(const std::string& streamSessionId, const CaptureIngestFrameBatch& batch) {
    // Sequences must strictly rise within one source, but holes are allowed: 4, 6, 7 passes, while
    // 4, 5, 5 is reported. One report covers the batch, and its frames are all noted afterwards
    // regardless.
    for (size_t i = 1; i < batch.frames.size(); ++i) {
        const auto& previous = batch.frames[i - 1];
        const auto& frame = batch.frames[i];
        if (frame.sourceId != previous.sourceId || frame.sequence <= previous.sequence) {
            violation(&session(streamSessionId),
                      "a frame batch is not one source in ascending sequence (at frame " + std::to_string(frame.sequence) + ")");
            break;
        }
    }
    for (const auto& frame : batch.frames) noteFrame(streamSessionId, frame);
}

void CaptureGatewayPeerRecorder::noteGap(const std::string& streamSessionId, const CaptureGapRequest& gap) {
    Session& s = session(streamSessionId);
    const std::string where = "gap " + std::to_string(gap.startSequence) + "-" + std::to_string(gap.endSequence) +
                              " of " + quotedId(gap.sourceId);
    if (gap.sessionId != streamSessionId) {
        violation(&s, where + " names session " + quotedId(gap.sessionId) + " on this session's stream");
        return;
    }
    // A run must start at 1 or later and may hold a single sequence, as in 7-7. A refused gap is
    // not stored, so it leaves its sequences missing in the summary.
    if (gap.startSequence < 1 || gap.endSequence < gap.startSequence) {
        violation(&s, where + ": not a run of sequences");
        return;
    }
    Source& source = s.sources[gap.sourceId];
    source.sourceId = gap.sourceId;
    source.sourceKind = gap.sourceKind;
    source.gaps.push_back(gap);
    // The end comes from the client and may be huge; capping it bounds both the loop and the
    // declared set. The request itself is kept with its original end.
    const int64_t last = std::min(gap.endSequence, maximumRecordedSequence);
    // Collected over the loop so that a gap over many received frames gives one violation, not one
    // for each. The sequences are declared all the same.
    bool overReceived = false;
    for (int64_t sequence = gap.startSequence; sequence <= last; ++sequence) {
        if (source.received.contains(sequence)) overReceived = true;
        source.declared.insert(sequence);
    }
    if (overReceived) violation(&s, where + " covers frames already received");
}

void CaptureGatewayPeerRecorder::noteWatermarks(const std::string& sessionId, const std::string& sourceId,
                                                int64_t acceptedThrough, int64_t durableThrough) {
    Source& source = session(sessionId).sources[sourceId];
    source.sourceId = sourceId;
    // Watermarks move upwards only, so a report that is late or lower cannot take back what was
    // already acknowledged.
    source.acceptedThrough = std::max(source.acceptedThrough, acceptedThrough);
    source.durableThrough = std::max(source.durableThrough, durableThrough);
}

void CaptureGatewayPeerRecorder::noteFinalization(const std::string& sessionId, int64_t endedAtMs) {
    // Each end time is kept, repeats included. From the first one on, noteFrame reports frames
    // that still arrive.
    session(sessionId).finalizations.push_back(endedAtMs);
}

void CaptureGatewayPeerRecorder::noteFinalizationJob(const std::string& sessionId) {
    ++session(sessionId).finalizationJobs;
}

void CaptureGatewayPeerRecorder::noteUnreadable(const std::optional<std::string>& sessionId, std::string_view what) {
    violation(sessionId ? &session(*sessionId) : nullptr, "unreadable message: " + std::string(what));
}

void CaptureGatewayPeerRecorder::noteViolation(const std::optional<std::string>& sessionId, std::string text) {
    violation(sessionId ? &session(*sessionId) : nullptr, std::move(text));
}

void CaptureGatewayPeerRecorder::noteOutage(int64_t atMs, bool down) {
    // Repeated calls with the same state change nothing: down at 100, down at 150 and up at 400
    // give one outage from 100 to 400. An up without an open outage is ignored.
    if (down) {
        if (outages_.empty() || outages_.back().endMs) outages_.push_back({atMs, std::nullopt});
    } else if (!outages_.empty() && !outages_.back().endMs) {
        outages_.back().endMs = atMs;
    }
}

// ---- Reading

std::string CaptureGatewayPeerRecorder::fileNameOf(const Session& s, const Source& source) {
    // Until a first frame has named the mix source, mixSourceId is unset and matches none, so a
    // source known by gaps alone goes by its own id.
    if (s.meetingMix && s.mixSourceId == source.sourceId) return std::string(kMixFileName);
    // Another stream of a meeting-mix session never takes the mix's name.
    if (s.meetingMix && source.sourceId + ".wav" == kMixFileName) return "source-" + source.sourceId + ".wav";
    return source.sourceId + ".wav";
}

// Lays the frames on a timeline where sequence n starts at sample (n - 1) * samplesPerFrame.
// Whatever has no audio stays zero, which is silence: with 1600 samples per frame, frames 1 and 3
// received and 2 declared give 4800 samples, silent from 1600 to 3199.
std::vector<int16_t> CaptureGatewayPeerRecorder::render(const Source& source) {
    int64_t extent = 0;
    if (!source.received.empty()) extent = *source.received.rbegin();
    if (!source.declared.empty()) extent = std::max(extent, *source.declared.rbegin());
    // Kept audio has sequences from 1 to this limit, and each is also in the received set, so the
    // copies below stay within the buffer.
    extent = std::min(extent, maximumRecordedSequence);
    std::vector<int16_t> out(static_cast<size_t>(extent * CapturePCMContract::samplesPerFrame), 0);
    for (const auto& [sequence, audio] : source.audio) {
        std::copy(audio.begin(), audio.end(),
                  out.begin() + static_cast<ptrdiff_t>((sequence - 1) * CapturePCMContract::samplesPerFrame));
    }
    return out;
}

CaptureGatewayPeerRecorder::SourceSummary CaptureGatewayPeerRecorder::summarize(const Session& s,
                                                                                const Source& source) const {
    SourceSummary out;
    out.sourceId = source.sourceId;
    out.sourceKind = source.sourceKind;
    out.framesOffered = source.offered;
    out.framesAccepted = static_cast<int64_t>(source.received.size());
    // Counts received frames up to the watermark, not the watermark itself: with 1, 2 and 4
    // received and a watermark of 3 the result is 2.
    out.framesDurable = static_cast<int64_t>(std::distance(source.received.begin(),
                                                           source.received.upper_bound(source.durableThrough)));
    out.acceptedThrough = source.acceptedThrough;
    out.durableThrough = source.durableThrough;
    out.framesRepeated = source.repeated;
    out.framesNotRecorded = source.notRecorded;
    out.gaps = source.gaps;
    out.gapFrames = static_cast<int64_t>(source.declared.size());
    int64_t highest = 0;
    if (!source.received.empty()) highest = *source.received.rbegin();
    if (!source.declared.empty()) highest = std::max(highest, *source.declared.rbegin());
    // Missing means neither received nor declared below the highest sequence known here: with 1, 2
    // and 5 received and 3 declared, it is 4. Frames lost after the highest cannot show up;
    // unaccounted() finds those from the client's own count.
    std::set<int64_t> missing;
    for (int64_t sequence = 1; sequence <= std::min(highest, maximumRecordedSequence); ++sequence) {
        if (!source.received.contains(sequence) && !source.declared.contains(sequence)) missing.insert(sequence);
    }
    out.missing = sequenceRanges(missing);
    out.repairRanges = sequenceRanges(source.replayed);
    out.resentRanges = sequenceRanges(source.resent);
    out.epochs = source.epochs;
    // The same conditions as in write(), so a file is named here exactly when write() would make
    // one. Change both together.
    if (isPlainFileName(s.sessionId) && isPlainFileName(source.sourceId) &&
        (!source.received.empty() || !source.declared.empty())) {
        out.file = fileNameOf(s, source);
    }
    // Must match the extent in render(), so that the reported length is that of the WAV file.
    int64_t extent = std::min(highest, maximumRecordedSequence);
    out.recordedSamples = extent * CapturePCMContract::samplesPerFrame;
    return out;
}

std::vector<CaptureGatewayPeerRecorder::SessionSummary> CaptureGatewayPeerRecorder::summaries() const {
    std::vector<SessionSummary> out;
    for (const auto& [id, s] : sessions_) {
        SessionSummary summary;
        summary.sessionId = id;
        summary.meetingMix = s.meetingMix;
        summary.fileSafe = isPlainFileName(id);
        summary.handshakes = s.handshakes;
        summary.streamsOpened = s.streamsOpened;
        summary.finalizations = s.finalizations;
        summary.finalizationJobs = s.finalizationJobs;
        for (const auto& [sourceId, source] : s.sources) summary.sources.push_back(summarize(s, source));
        summary.violations = s.violations;
        // Added to the returned copy alone: it is a remark on the output, so violationCount() does
        // not include it.
        if (!summary.fileSafe) summary.violations.push_back("the session id cannot name a file: nothing written for it");
        out.push_back(std::move(summary));
    }
    return out;
}

int64_t CaptureGatewayPeerRecorder::violationCount() const { return violationCount_; }

std::vector<int16_t> CaptureGatewayPeerRecorder::samples(const std::string& sessionId,
                                                         const std::string& sourceId) const {
    // Looks up with find, so asking about an unknown session or source gives an empty result and
    // creates no entry.
    auto s = sessions_.find(sessionId);
    if (s == sessions_.end()) return {};
    auto source = s->second.sources.find(sourceId);
    if (source == s->second.sources.end()) return {};
    return render(source->second);
}

std::vector<CaptureSequenceRange> CaptureGatewayPeerRecorder::unaccounted(const std::string& sessionId,
                                                                          const std::string& sourceId,
                                                                          int64_t capturedThrough) const {
    // Stays null for an unknown session or source; then each sequence up to capturedThrough is
    // unaccounted.
    const Source* source = nullptr;
    if (auto s = sessions_.find(sessionId); s != sessions_.end()) {
        if (auto found = s->second.sources.find(sourceId); found != s->second.sources.end()) source = &found->second;
    }
    std::vector<CaptureSequenceRange> out;
    // Merges neighbours as sequenceRanges does, but directly, without first building a set that
    // could be as long as the capture.
    auto add = [&](int64_t sequence) {
        if (!out.empty() && out.back().last + 1 == sequence) {
            out.back().last = sequence;
        } else {
            out.push_back({sequence, sequence});
        }
    };
    const int64_t last = std::min(capturedThrough, maximumRecordedSequence);
    for (int64_t sequence = 1; sequence <= last; ++sequence) {
        // The watermark alone is not enough: the frame must have been received too. With 1, 2, 4
        // and 5 received, a watermark of 4 and capturedThrough 5, the result is 3...3 and 5...5;
        // declaring 3 as a gap leaves 5...5.
        const bool durable = source && sequence <= source->durableThrough && source->received.contains(sequence);
        const bool declared = source && source->declared.contains(sequence);
        if (!durable && !declared) add(sequence);
    }
    // Sequences beyond the limit are not looked up: they are reported as one unaccounted run,
    // joined to the previous range when that ends right at the limit.
    if (capturedThrough > last) {
        if (!out.empty() && out.back().last == last) {
            out.back().last = capturedThrough;
        } else {
            out.push_back({last + 1, capturedThrough});
        }
    }
    return out;
}

// Built from summaries(), so it shows the same numbers as the text form. Violations tied to a
// session stand in that session; the outer list holds those without one, and violationCount covers
// both.
JsonValue CaptureGatewayPeerRecorder::summaryJson() const {
    JsonValue sessions = JsonValue::array();
    for (const auto& summary : summaries()) {
        JsonValue sources = JsonValue::array();
        for (const auto& source : summary.sources) {
            JsonValue gaps = JsonValue::array();
            for (const auto& gap : source.gaps) {
                JsonValue g = JsonValue::object();
                g["startSequence"] = gap.startSequence;
                g["endSequence"] = gap.endSequence;
                g["sourceEpoch"] = gap.sourceEpoch;
                g["reason"] = std::string(toString(gap.reason));
                gaps.push_back(std::move(g));
            }
            JsonValue item = JsonValue::object();
            item["sourceId"] = source.sourceId;
            // Left out when no handshake, frame or gap has told the kind, as for a source known
            // from watermarks alone.
            if (source.sourceKind) item["sourceKind"] = std::string(toString(*source.sourceKind));
            item["epochs"] = JsonValue(std::vector<int64_t>(source.epochs.begin(), source.epochs.end()));
            item["framesOffered"] = source.framesOffered;
            item["framesAccepted"] = source.framesAccepted;
            item["framesDurable"] = source.framesDurable;
            item["acceptedThrough"] = source.acceptedThrough;
            item["durableThrough"] = source.durableThrough;
            item["framesRepeated"] = source.framesRepeated;
            item["framesNotRecorded"] = source.framesNotRecorded;
            item["gaps"] = std::move(gaps);
            item["gapFrames"] = source.gapFrames;
            item["missing"] = rangesJson(source.missing);
            item["repairRanges"] = rangesJson(source.repairRanges);
            item["resentRanges"] = rangesJson(source.resentRanges);
            if (source.file) item["file"] = *source.file;
            // The cast keeps fractions of a second: 24000 samples at 16000 per second give 1.5,
            // not 1.
            item["recordedSeconds"] = static_cast<double>(source.recordedSamples) / CapturePCMContract::sampleRate;
            sources.push_back(std::move(item));
        }
        JsonValue item = JsonValue::object();
        item["sessionId"] = summary.sessionId;
        item["meetingMix"] = summary.meetingMix;
        item["handshakes"] = summary.handshakes;
        item["streamsOpened"] = summary.streamsOpened;
        item["finalized"] = !summary.finalizations.empty();
        item["finalizations"] = JsonValue(summary.finalizations);
        item["finalizationJobs"] = summary.finalizationJobs;
        item["sources"] = std::move(sources);
        item["violations"] = JsonValue(summary.violations);
        sessions.push_back(std::move(item));
    }
    JsonValue out = JsonValue::object();
    out["sessions"] = std::move(sessions);
    out["violations"] = JsonValue(violations_);
    out["violationCount"] = violationCount_;
    JsonValue outages = JsonValue::array();
    for (const auto& outage : outages_) {
        JsonValue item = JsonValue::object();
        item["startMs"] = outage.startMs;
        // An outage without endMs was still going on when the summary was made.
        if (outage.endMs) item["endMs"] = *outage.endMs;
        outages.push_back(std::move(item));
    }
    out["outages"] = std::move(outages);
    return out;
}

std::string CaptureGatewayPeerRecorder::summaryText() const {
    std::ostringstream out;
    for (const auto& summary : summaries()) {
        // Ids come from the client and pass through the sanitizer before they are printed.
        out << "session " << CaptureFoundation::sanitizeLogField(summary.sessionId)
            << (summary.meetingMix ? " (meeting mix)" : " (per source)") << ": " << summary.handshakes
            << " handshakes, " << summary.streamsOpened << " streams, "
            << (summary.finalizations.empty() ? "not finalized" : "finalized") << ", " << summary.finalizationJobs
            << " finalization jobs\n";
        for (const auto& source : summary.sources) {
            out << "  " << CaptureFoundation::sanitizeLogField(source.sourceId) << ": offered " << source.framesOffered
                << ", accepted " << source.framesAccepted << ", durable " << source.framesDurable << " (through "
                << source.durableThrough << "), repeated " << source.framesRepeated << ", gaps " << source.gaps.size()
                << " (" << source.gapFrames << " frames), missing " << rangesText(source.missing) << ", repair "
                << rangesText(source.repairRanges) << ", resent " << rangesText(source.resentRanges);
            // Printed as it is, because a file name is set only for ids that passed
            // isPlainFileName.
            if (source.file) out << " -> " << *source.file;
            out << "\n";
        }
        for (const auto& text : summary.violations) out << "  violation: " << text << "\n";
    }
    for (const auto& text : violations_) out << "violation: " << text << "\n";
    for (const auto& outage : outages_) {
        out << "outage from " << outage.startMs << " ms"
            << (outage.endMs ? " to " + std::to_string(*outage.endMs) + " ms" : std::string(", not over")) << "\n";
    }
    out << "protocol violations: " << violationCount_ << "\n";
    return out.str();
}

// Writes the WAV files first and the two summaries last. Running it again replaces files of the
// same name one at a time. If a step throws, the files written before it stay, and the list of
// paths is lost with the exception.
std::vector<std::filesystem::path> CaptureGatewayPeerRecorder::write(const std::filesystem::path& directory) const {
    std::vector<std::filesystem::path> written;
    makePrivateDirectories(directory);
    for (const auto& [id, s] : sessions_) {
        // A session whose id cannot name a folder gets no audio files, but it still appears in
        // both summaries with a note saying so.
        if (!isPlainFileName(id)) continue;
        const std::filesystem::path folder = directory / id;
        // The folder is made when the first source with something to write turns up, so a session
        // without frames or gaps leaves no empty folder.
        bool made = false;
        for (const auto& [sourceId, source] : s.sources) {
            if (!isPlainFileName(sourceId) || (source.received.empty() && source.declared.empty())) continue;
            if (!made) {
                makePrivateDirectories(folder);
                made = true;
            }
            const auto samples = render(source);
            const auto path = folder / fileNameOf(s, source);
            writeFileAtomically(path, pcm16WaveFile(samples, CapturePCMContract::sampleRate));
            written.push_back(path);
        }
    }
    const std::string summary = json::encode(summaryJson(), {.escapeSlash = false}) + "\n";
    const std::string text = summaryText();
    // Written even when no session was recorded, so a finished call leaves both summaries in
    // place.
    writeFileAtomically(directory / "summary.json",
                        std::span(reinterpret_cast<const uint8_t*>(summary.data()), summary.size()));
    writeFileAtomically(directory / "summary.txt", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    written.push_back(directory / "summary.json");
    written.push_back(directory / "summary.txt");
    return written;
}

}  // namespace CaptureTools
