#pragma once

// AVFAudio's audio file for reading, as the synthetic voice output loads a
// clip: a WAV file (PCM of 16, 24 or 32 bits, or 32-bit float) decoded
// whole into its processing format, 32-bit float with one buffer per
// channel at the file's rate.
//
// The path must name a regular file (checked before the open, which is
// non-blocking, and again on the open descriptor, so a FIFO or device
// never stalls the reader) of at most `maximumBytes`, checked before a
// byte is read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/CaptureError.h"
#include "platform/avfaudio/AVAudioFormat.h"

namespace CapturePlatform {

class AVAudioFileError final : public CaptureFoundation::CaptureError {
public:
    enum class Case { notRegularFile, tooLarge, unreadable, unsupportedFormat, malformed };
    AVAudioFileError(Case c, std::string description) : CaptureError(std::move(description)), case_(c) {}
    Case failureCase() const { return case_; }
    std::string qualifiedTypeName() const override { return "CapturePlatform.AVAudioFileError"; }
    int64_t code() const override { return static_cast<int64_t>(case_); }

private:
    Case case_;
};

class AVAudioFile {
public:
    static constexpr int64_t defaultMaximumBytes = 64 * 1024 * 1024;

    // Throws AVAudioFileError.
    static AVAudioFile openForReading(const std::filesystem::path& path, int64_t maximumBytes = defaultMaximumBytes);

    const AVAudioFormat& processingFormat() const { return format_; }
    // Frames in the file.
    int64_t length() const { return static_cast<int64_t>(frames_); }
    // Reads every frame into `buffer` (of the processing format, with room
    // for the whole file); throws AVAudioFileError otherwise.
    void read(AVAudioPCMBuffer& buffer) const;

private:
    AVAudioFile(AVAudioFormat format, uint32_t frames, std::vector<std::vector<float>> channels)
        : format_(format), frames_(frames), channels_(std::move(channels)) {}

    AVAudioFormat format_;
    uint32_t frames_;
    std::vector<std::vector<float>> channels_;
};

}  // namespace CapturePlatform
