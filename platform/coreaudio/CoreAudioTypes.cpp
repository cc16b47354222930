/*
 * Turns codes into readable text, fills in PCM stream descriptions, lays out variable-length
 * buffer lists in owned memory and reads the host clock. The functions share no state.
 */
#include "platform/coreaudio/CoreAudioTypes.h"

#include <time.h>

#include <cstring>
#include <new>

namespace CapturePlatform {

std::string fourCharCodeText(uint32_t code) {
    std::string text(4, '?');
    for (int i = 0; i < 4; ++i) {
        auto c = static_cast<unsigned char>((code >> (8 * (3 - i))) & 0xFF);
        if (c >= 0x20 && c < 0x7F) text[static_cast<size_t>(i)] = static_cast<char>(c);
    }
    return text;
}

AudioStreamBasicDescription makeLinearPCMDescription(Float64 sampleRate, UInt32 channels, UInt32 bits, bool isFloat,
                                                     bool isInterleaved) {
    AudioStreamBasicDescription description;
    description.mSampleRate = sampleRate;
    description.mFormatID = kAudioFormatLinearPCM;
    description.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                               kAudioFormatFlagIsPacked | (isInterleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
    const UInt32 bytesPerSample = bits / 8;
    // A non-interleaved frame covers one channel's buffer. Stereo 32-bit float takes 8 bytes per
    // frame interleaved, but 4 when each channel has its own buffer.
    description.mBytesPerFrame = isInterleaved ? bytesPerSample * channels : bytesPerSample;
    description.mBytesPerPacket = description.mBytesPerFrame;
    description.mFramesPerPacket = 1;
    description.mChannelsPerFrame = channels;
    description.mBitsPerChannel = bits;
    return description;
}

AudioBufferListStorage::AudioBufferListStorage(UInt32 bufferCount, UInt32 bytesPerBuffer, UInt32 channelsPerBuffer) {
    // AudioBufferList already contains one element, so an empty list still needs room for it, and
    // entries - 1 must not wrap below zero.
    const UInt32 entries = bufferCount == 0 ? 1 : bufferCount;
    const size_t headerBytes = sizeof(AudioBufferList) + (entries - 1) * sizeof(AudioBuffer);
    header_ = std::make_unique<std::byte[]>(headerBytes);
    list_ = new (header_.get()) AudioBufferList;
    list_->mNumberBuffers = bufferCount;
    for (UInt32 i = 1; i < entries; ++i) new (&list_->mBuffers[i]) AudioBuffer;
    if (bytesPerBuffer > 0 && bufferCount > 0) {
        data_ = std::make_unique<std::byte[]>(static_cast<size_t>(bytesPerBuffer) * bufferCount);
        std::memset(data_.get(), 0, static_cast<size_t>(bytesPerBuffer) * bufferCount);
    }
    for (UInt32 i = 0; i < bufferCount; ++i) {
        list_->mBuffers[i].mNumberChannels = channelsPerBuffer;
        list_->mBuffers[i].mDataByteSize = bytesPerBuffer;
        // The buffers are consecutive slices of one block: with 1024 bytes each, buffer 2 starts
        // at byte 2048. Without sample memory the pointers stay null for the caller to fill in.
        list_->mBuffers[i].mData = data_ ? data_.get() + static_cast<size_t>(bytesPerBuffer) * i : nullptr;
    }
}

uint64_t coreAudioHostTicksNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 5 s and 250 ns give 5000000250.
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace CapturePlatform
