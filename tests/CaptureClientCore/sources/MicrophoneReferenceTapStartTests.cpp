/*
 * Checks that creating the microphone's reference tap reads the process IDs to exclude, starts the
 * backend with them, and returns the backend's capture format or throws an error that names the
 * cause. Scripted implementations take the place of the tap, the exclusion source and the recorder
 * notes, and keep what they were handed for the assertions. The order matters: exclusions are read
 * before the tap starts, the format is required once it has started, and the processes are read a
 * second time only when a lane recorder is active.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "CaptureClientCore/sources/MicrophoneReferenceTapStart.h"

using namespace CaptureClientCore;
using namespace CaptureCapability;

namespace {

// A tap backend that records how it was started and exposes a scripted format.
struct ScriptedTap : CallbackDiscontinuityAwareTimedProcessTapBackend, ProcessTapFormatProviding {
    std::optional<AudioFormat> format = AudioFormat{48000, 2, 32, true, true};
    std::vector<uint32_t> started;
    bool withDiscontinuity = false;
    ProcessTapEventHandler handler;
    // Creation has to use a timed start, so reaching the untimed one fails the test at once.
    void start(const std::vector<uint32_t>&, ProcessTapSampleHandler) override { ADD_FAILURE() << "untimed start"; }
    void startTimed(const std::vector<uint32_t>& ids, ProcessTapEventHandler onEvent) override {
        started = ids;
        handler = std::move(onEvent);
    }
    void startTimed(const std::vector<uint32_t>& ids, ProcessTapDiscontinuityProvider onDiscontinuity,
                    ProcessTapEventHandler onEvent) override {
        started = ids;
        // Notes whether a callable provider was passed; an empty one converts to false.
        withDiscontinuity = static_cast<bool>(onDiscontinuity);
        handler = std::move(onEvent);
    }
    void stop() override {}
    std::optional<AudioFormat> captureFormat() const override { return format; }
};

// Only the timed start, and no format.
struct PlainTap : TimedProcessTapBackend {
    std::vector<uint32_t> started;
    void start(const std::vector<uint32_t>&, ProcessTapSampleHandler) override {}
    void startTimed(const std::vector<uint32_t>& ids, ProcessTapEventHandler) override { started = ids; }
    void stop() override {}
};

// Hands out one scripted list per read and throws when the script runs out. The throwing read is
// counted as well, so `reads` is the number of times the list was asked for.
struct ScriptedExclusions : AECReferenceExclusionProviding {
    std::vector<std::vector<uint32_t>> answers;  // one per read; an empty script throws
    size_t reads = 0;
    std::vector<uint32_t> currentProcessObjectIDs() override {
        if (reads >= answers.size()) {
            ++reads;
            throw CaptureCapabilityError::audioDeviceUnavailable("process list unreadable");
        }
        return answers[reads++];
    }
};

struct RecordingNotes : MicrophoneLaneRecorderNotes {
    bool recording = false;
    // One pair per note: the processes excluded at the start, then the current ones.
    std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> notes;
    bool isRecording() const override { return recording; }
    void noteReferenceTapCreated(const std::vector<uint32_t>& excluded, const std::vector<uint32_t>& current) override {
        notes.emplace_back(excluded, current);
    }
};

// Turns a thrown CaptureCapabilityError into its text and gives "none" when the body returns
// normally. Exceptions of other types are not caught here and fail the test.
std::string errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const CaptureCapabilityError& error) {
        return error.what();
    }
    return "none";
}

TEST(MicrophoneReferenceTapStartTest, StartsTheTapWithoutTheExcludedProcesses) {
    ScriptedTap tap;
    ScriptedExclusions exclusions;
    exclusions.answers = {{41, 42}};
    NullMicrophoneLaneRecorderNotes none;
    const auto format = createMicrophoneReferenceTap(tap, exclusions, none, [] { return uint64_t{1}; },
                                                     [](CaptureAudioCallbackEvent) {});
    EXPECT_EQ(format, (AudioFormat{48000, 2, 32, true, true}));
    EXPECT_EQ(tap.started, (std::vector<uint32_t>{41, 42}));
    EXPECT_TRUE(tap.withDiscontinuity);
    EXPECT_EQ(exclusions.reads, 1u);  // nobody records: no second read
}

TEST(MicrophoneReferenceTapStartTest, AnActiveLaneRecorderIsToldWithTheCurrentProcesses) {
    struct Case {
        std::vector<std::vector<uint32_t>> answers;
        std::vector<uint32_t> expectedCurrent;
    };
    // In the first case the tap starts without process 41, and the second read finds 41 and 77, so
    // the note shows both the exclusion in force and the newer list. In the second case the script
    // has one answer, so the second read throws.
    const Case cases[] = {{{{41}, {41, 77}}, {41, 77}}, {{{41}}, {}}};  // a failed second read notes no processes
    for (const Case& c : cases) {
        ScriptedTap tap;
        ScriptedExclusions exclusions;
        exclusions.answers = c.answers;
        RecordingNotes notes;
        notes.recording = true;
        // The call is not wrapped in errorOf, so an error escaping from the second read would fail
        // the test: noting the processes must not stop the tap from being created.
        createMicrophoneReferenceTap(tap, exclusions, notes, nullptr, [](CaptureAudioCallbackEvent) {});
        ASSERT_EQ(notes.notes.size(), 1u);
        EXPECT_EQ(notes.notes[0].first, std::vector<uint32_t>{41});
        EXPECT_EQ(notes.notes[0].second, c.expectedCurrent);
    }
    // The null notes record nothing and never ask for the processes again.
    NullMicrophoneLaneRecorderNotes none;
    EXPECT_FALSE(none.isRecording());
}

TEST(MicrophoneReferenceTapStartTest, FailuresNameTheirCause) {
    NullMicrophoneLaneRecorderNotes none;
    // The exclusion list cannot be read: nothing is started.
    ScriptedTap unstarted;
    // With an empty script the very first read throws, before the tap has been given any IDs or
    // handler.
    ScriptedExclusions unreadable;
    EXPECT_EQ(errorOf([&] { createMicrophoneReferenceTap(unstarted, unreadable, none, nullptr, nullptr); }),
              "Audio device unavailable: process list unreadable");
    EXPECT_TRUE(unstarted.started.empty());
    EXPECT_FALSE(unstarted.handler);
    // A tap without a format, or with one the validator refuses.
    PlainTap plain;
    ScriptedExclusions exclusions;
    // Two creations share this script and each reads once, since nobody is recording: the plain
    // tap takes the first answer and the tap with the bad format takes the second.
    exclusions.answers = {{5}, {5}};
    const std::string missing =
        errorOf([&] { createMicrophoneReferenceTap(plain, exclusions, none, nullptr, [](CaptureAudioCallbackEvent) {}); });
    EXPECT_EQ(missing, "Invalid Core Audio PCM format: AEC reference format was not exposed");
    // The tap received its IDs even though creation failed, which shows that the missing format is
    // noticed only after the start.
    EXPECT_EQ(plain.started, std::vector<uint32_t>{5});
    ScriptedTap badFormat;
    // Differs from the default format in the rate alone, so the refusal can only be about 4,000 Hz
    // lying under the 8 kHz minimum.
    badFormat.format = AudioFormat{4000, 2, 32, true, true};
    const std::string refused =
        errorOf([&] { createMicrophoneReferenceTap(badFormat, exclusions, none, nullptr, [](CaptureAudioCallbackEvent) {}); });
    EXPECT_EQ(refused, "Invalid Core Audio PCM format: sample rate must be 8 kHz through 192 kHz");
}

}  // namespace
