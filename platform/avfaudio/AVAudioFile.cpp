/*
 * Loads a WAV file whole into memory and hands it out as 32-bit float samples, one plane per
 * channel. Opening first reads the bytes under a size limit, then walks the RIFF chunks for the
 * encoding and the sample data, then converts each sample. After that the file on disk is no
 * longer needed: reading only copies the decoded planes into the caller's buffer. Failures in the
 * bytes or the buffer are thrown as AVAudioFileError with a case.
 */
#include "platform/avfaudio/AVAudioFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace CapturePlatform {

namespace {

using Case = AVAudioFileError::Case;

// Assembles the value byte by byte, so neither host byte order nor alignment matters: 44 AC 00 00
// (hex) gives 44100. The casts come before the shifts so that a top byte of 0x80 or more does not
// shift into the sign bit of an int.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::vector<uint8_t> readBounded(const std::filesystem::path& path, int64_t maximumBytes) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) throw AVAudioFileError(Case::unreadable, "cannot stat " + path.string());
    if (!S_ISREG(before.st_mode)) throw AVAudioFileError(Case::notRegularFile, path.string() + " is not a regular file");
    if (before.st_size > maximumBytes) throw AVAudioFileError(Case::tooLarge, path.string() + " is too large");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw AVAudioFileError(Case::unreadable, "cannot open " + path.string());
    struct stat opened {};
    // The path may name another file by now, so the descriptor must have the same device and inode
    // as the file examined by stat.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
        opened.st_ino != before.st_ino) {
        ::close(fd);
        throw AVAudioFileError(Case::notRegularFile, path.string() + " changed while opening");
    }
    // Checked again because the same file can have grown since the stat, and this size sets the
    // allocation below.
    if (opened.st_size > maximumBytes) {
        ::close(fd);
        throw AVAudioFileError(Case::tooLarge, path.string() + " is too large");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(opened.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error leaves `got` short, which is refused after the descriptor is
        // closed.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // One byte more than the size checked would mean the file grew: not read.
    uint8_t extra = 0;
    const bool grew = ::read(fd, &extra, 1) > 0;
    ::close(fd);
    if (got != bytes.size() || grew) throw AVAudioFileError(Case::unreadable, "short or growing read of " + path.string());
    return bytes;
}

}  // namespace

AVAudioFile AVAudioFile::openForReading(const std::filesystem::path& path, int64_t maximumBytes) {
    const auto bytes = readBounded(path, maximumBytes);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        throw AVAudioFileError(Case::unsupportedFormat, "not a WAV file");
    }
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const uint8_t* data = nullptr;
    size_t dataBytes = 0;
    size_t offset = 12;
    // Stops when fewer than 8 bytes remain, too few for a chunk header. This condition also keeps
    // the subtraction in the size check below from wrapping.
    while (offset + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + offset;
        const size_t size = le32(chunk + 4);
        if (size > bytes.size() - offset - 8) throw AVAudioFileError(Case::malformed, "chunk runs past the end");
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            tag = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = le32(chunk + 12);
            bits = le16(chunk + 22);
            // An extensible chunk too short to hold a sub-format keeps the tag 0xFFFE and is
            // rejected below.
            if (tag == 0xFFFE && size >= 40) tag = le16(chunk + 32);  // extensible: the sub-format's tag
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataBytes = size;
        }
        // Chunks are padded to an even length and the pad byte is not counted in the size: a chunk
        // of 5 bytes advances the offset by 8 + 5 + 1 = 14.
        offset += 8 + size + (size & 1);
    }
    const bool integer = tag == 1 && (bits == 16 || bits == 24 || bits == 32);
    const bool floating = tag == 3 && bits == 32;
    // A missing format chunk ends here too, since its fields are still zero.
    if (data == nullptr || channels == 0 || rate == 0 || (!integer && !floating)) {
        throw AVAudioFileError(Case::unsupportedFormat, "unsupported WAV encoding");
    }
    const size_t frameBytes = static_cast<size_t>(channels) * (bits / 8);
    // Rounds down, dropping a partial last frame: 24-bit stereo has 6-byte frames, so 100 data
    // bytes give 16 frames.
    const size_t frames = dataBytes / frameBytes;
    if (frames > std::numeric_limits<uint32_t>::max()) throw AVAudioFileError(Case::tooLarge, "too many frames");
    auto format = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, channels, false);
    if (!format) throw AVAudioFileError(Case::unsupportedFormat, "unsupported WAV format");
    std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < channels; ++c) {
            const uint8_t* s = data + f * frameBytes + c * (bits / 8);
            float value = 0;
            if (floating) {
                std::memcpy(&value, s, 4);
            } else if (bits == 16) {
                value = static_cast<int16_t>(le16(s)) / 32768.0f;
            } else if (bits == 24) {
                int32_t v = static_cast<int32_t>(s[0] | s[1] << 8 | s[2] << 16);
                // Sign-extends from 24 bits: 0x800000 becomes -8388608, which scales to -1.0.
                if (v & 0x800000) v -= 0x1000000;
                value = static_cast<float>(v) / 8388608.0f;
            } else {
                // Divides in double, which holds every 32-bit integer exactly, so rounding happens
                // once, in the cast to float.
                value = static_cast<float>(static_cast<int32_t>(le32(s)) / 2147483648.0);
            }
            planes[c][f] = value;
        }
    }
    return AVAudioFile(*format, static_cast<uint32_t>(frames), std::move(planes));
}

void AVAudioFile::read(AVAudioPCMBuffer& buffer) const {
    if (!(buffer.format() == format_) || buffer.frameCapacity() < frames_) {
        throw AVAudioFileError(Case::malformed, "buffer does not fit the file");
    }
    float* const* out = buffer.floatChannelData();
    for (size_t c = 0; c < channels_.size(); ++c) {
        // An empty file has planes without storage, so the copy is skipped.
        if (frames_ > 0) std::memcpy(out[c], channels_[c].data(), frames_ * sizeof(float));
    }
    buffer.setFrameLength(frames_);
}

}  // namespace CapturePlatform
