#pragma once

// What the loopback gateway peer received, kept per session and source so
// that it can be listened to and checked afterwards: the audio of every
// source (the mixed stream in a meeting-mix session) placed by sequence
// number, each frame 100 ms of 16 kHz mono 16-bit PCM, so a frame received
// twice is written once and a sequence never received is silence of one
// frame's length; and a summary of frames offered, accepted and durable,
// gaps, repair ranges, handshakes, finalization and every protocol
// violation seen.
//
// write() puts, under the chosen folder, one folder per session
// (<session>/<source>.wav, or <session>/mix.wav for the mixed stream) and
// summary.json and summary.txt beside them. Session and source ids come
// from the wire: one that is not a plain file name (letters, digits, "-",
// "_", ".", not starting with ".", at most 128 bytes) names no file; the
// summary says so. Folders are made 0700, files 0600, each replaced
// atomically.
//
// Not thread-safe: the peer calls it under its own lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/model/CaptureGapRequest.h"
#include "CaptureClientCore/model/CaptureHandshakeRequest.h"
#include "CaptureClientCore/model/CaptureIngestFrame.h"
#include "foundation/JsonFwd.h"

namespace CaptureTools {

// An inclusive run of sequence numbers.
struct CaptureSequenceRange {
    int64_t first = 0;
    int64_t last = 0;
    bool operator==(const CaptureSequenceRange&) const = default;
};

// The runs of a set of sequence numbers, ascending.
std::vector<CaptureSequenceRange> sequenceRanges(const std::set<int64_t>& sequences);

// True for an id that may name a file as it is.
bool isPlainFileName(std::string_view id);

// A RIFF/WAVE file of 16-bit PCM.
std::vector<uint8_t> pcm16WaveFile(std::span<const int16_t> samples, int64_t sampleRate, int64_t channels = 1);

// Writes `bytes` to `path` through a temporary file in the same folder
// (0600, O_NOFOLLOW), forced to disk, renamed over `path`, folder forced to
// disk. Throws std::system_error.
void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Makes `directory` and missing parents with mode 0700; an existing one is
// used as it is. A symbolic link as the last component is refused.
void makePrivateDirectories(const std::filesystem::path& directory);

class CaptureGatewayPeerRecorder {
public:
    // The audio frames a source's recording may reach: six hours.
    static constexpr int64_t maximumRecordedSequence = 6 * 3600 * 10;

    // A frame of another writer generation than `writerGeneration` is a
    // violation; none: any.
    explicit CaptureGatewayPeerRecorder(std::optional<int64_t> writerGeneration = std::nullopt)
        : writerGeneration_(writerGeneration) {}

    struct SourceSummary {
        std::string sourceId;
        std::optional<CaptureClientCore::CaptureSourceKind> sourceKind;
        int64_t framesOffered = 0;   // every frame received, repeats included
        int64_t framesAccepted = 0;  // distinct sequences received
        int64_t framesDurable = 0;   // of those, at or below the durable watermark
        int64_t acceptedThrough = 0;  // the contiguous watermark sent
        int64_t durableThrough = 0;   // the durable watermark sent (the same without dual watermarks)
        int64_t framesRepeated = 0;   // receptions of an already received sequence
        int64_t framesNotRecorded = 0;  // accepted but beyond the recording's reach or unreadable audio
        std::vector<CaptureClientCore::CaptureGapRequest> gaps;  // as declared
        int64_t gapFrames = 0;                                   // distinct sequences the gaps cover
        std::vector<CaptureSequenceRange> missing;       // neither received nor declared, below the highest seen
        std::vector<CaptureSequenceRange> repairRanges;  // received marked as replay
        std::vector<CaptureSequenceRange> resentRanges;  // received more than once
        std::set<int64_t> epochs;
        std::optional<std::string> file;  // the WAV file's name within the session's folder
        int64_t recordedSamples = 0;
    };
    struct SessionSummary {
        std::string sessionId;
        bool meetingMix = false;
        bool fileSafe = false;
        int64_t handshakes = 0;
        int64_t streamsOpened = 0;
        std::vector<int64_t> finalizations;  // endedAtMs of each finalize call
        int64_t finalizationJobs = 0;        // job creations answered
        std::vector<SourceSummary> sources;
        std::vector<std::string> violations;
    };

    // ---- What the peer tells it
    void noteHandshake(const CaptureClientCore::CaptureHandshakeRequest& request, bool meetingMixGranted);
    void noteStreamOpened(const std::string& sessionId);
    // Frames arriving on a stream of `streamSessionId`, alone or in a batch.
    void noteFrame(const std::string& streamSessionId, const CaptureClientCore::CaptureIngestFrame& frame);
    void noteBatch(const std::string& streamSessionId, const CaptureClientCore::CaptureIngestFrameBatch& batch);
    void noteGap(const std::string& streamSessionId, const CaptureClientCore::CaptureGapRequest& gap);
    // The watermarks just sent for a source.
    void noteWatermarks(const std::string& sessionId, const std::string& sourceId, int64_t acceptedThrough,
                        int64_t durableThrough);
    void noteFinalization(const std::string& sessionId, int64_t endedAtMs);
    void noteFinalizationJob(const std::string& sessionId);
    // A message that could not be read as any request (on a stream of the session when known).
    void noteUnreadable(const std::optional<std::string>& sessionId, std::string_view what);
    void noteViolation(const std::optional<std::string>& sessionId, std::string text);
    // The gateway went down (or came back) at `atMs`, the peer's own clock.
    void noteOutage(int64_t atMs, bool down);

    struct Outage {
        int64_t startMs = 0;
        std::optional<int64_t> endMs;  // none while it lasts
        bool operator==(const Outage&) const = default;
    };
    const std::vector<Outage>& outages() const { return outages_; }

    // ---- What it holds
    std::vector<SessionSummary> summaries() const;
    int64_t violationCount() const;
    // The source's audio as it would be written: one frame per sequence from 1.
    std::vector<int16_t> samples(const std::string& sessionId, const std::string& sourceId) const;

    // The sequences 1...capturedThrough of a source that are neither
    // durable here nor declared as gaps: what a run lost, given how far
    // its source captured.
    std::vector<CaptureSequenceRange> unaccounted(const std::string& sessionId, const std::string& sourceId,
                                                  int64_t capturedThrough) const;

    CaptureFoundation::JsonValue summaryJson() const;
    std::string summaryText() const;

    // Writes the WAV files and the summaries under `directory`; returns the
    // paths written. Throws std::system_error when the folder cannot be made
    // or a file cannot be written.
    std::vector<std::filesystem::path> write(const std::filesystem::path& directory) const;

private:
    struct Source {
        std::string sourceId;
        std::optional<CaptureClientCore::CaptureSourceKind> sourceKind;
        std::map<int64_t, std::vector<int16_t>> audio;  // sequence -> 1600 samples
        std::set<int64_t> received;
        std::set<int64_t> declared;  // covered by gaps
        std::set<int64_t> replayed;
        std::set<int64_t> resent;
        std::map<std::string, int64_t> eventIds;  // event id -> sequence
        std::set<int64_t> epochs;
        std::vector<CaptureClientCore::CaptureGapRequest> gaps;
        int64_t offered = 0;
        int64_t repeated = 0;
        int64_t notRecorded = 0;
        int64_t acceptedThrough = 0;
        int64_t durableThrough = 0;
    };
    struct Session {
        std::string sessionId;
        bool meetingMix = false;
        std::optional<std::string> mixSourceId;  // the source the mixed stream arrives under
        int64_t handshakes = 0;
        int64_t streamsOpened = 0;
        std::vector<int64_t> finalizations;
        int64_t finalizationJobs = 0;
        std::map<std::string, Source> sources;
        std::vector<std::string> violations;
    };

    Session& session(const std::string& sessionId);
    void violation(Session* session, std::string text);
    SourceSummary summarize(const Session& session, const Source& source) const;
    static std::string fileNameOf(const Session& session, const Source& source);
    static std::vector<int16_t> render(const Source& source);

    std::optional<int64_t> writerGeneration_;
    std::map<std::string, Session> sessions_;
    std::vector<std::string> violations_;  // not tied to a known session
    std::vector<Outage> outages_;
    int64_t violationCount_ = 0;
};

}  // namespace CaptureTools
