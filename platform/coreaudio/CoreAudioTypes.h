/*
 * Gives the capture code the vocabulary it shares with the HAL: an object id and a property
 * address select a value, a status reports how the call went, and the structs below carry the
 * data. Codes are built at compile time by fourCharCode, so they can be compared as plain
 * integers. Audio reaches an IO procedure as a buffer list with time stamps, and its layout is
 * read from a stream description. Changes are reported through listener blocks, which are matched
 * by pointer.
 */
#pragma once

// The plain types of the Core Audio HAL as the capture path uses them:
// object ids, property addresses, statuses as signed 32-bit codes, stream
// descriptions, buffer lists, time stamps and IO procedures. Four-character
// codes pack four ASCII characters with the first in the most significant
// byte, as Core Audio publishes them ('prs#', 'glob', 'lpcm', '!hog').

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace CapturePlatform {

using UInt32 = uint32_t;
using SInt32 = int32_t;
using Float64 = double;
using Boolean = bool;

using OSStatus = int32_t;
using AudioObjectID = uint32_t;
using AudioClassID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;
using AudioFormatID = uint32_t;
using AudioFormatFlags = uint32_t;

// Four ASCII characters, first in the most significant byte. Text of any
// other length gives 0.
constexpr uint32_t fourCharCode(std::string_view code) {
    // A code of the wrong length becomes 0 without an error, and 0 is also noErr and
    // kAudioObjectUnknown, so short codes must be padded with a space, as in "uid ". The casts to
    // unsigned char keep a byte above 0x7F from sign-extending over the others. "glob" gives
    // 0x676C6F62.
    if (code.size() != 4) return 0;
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

// The four characters of a code ("glob"); unprintable bytes become '?'.
std::string fourCharCodeText(uint32_t code);

// ---- Objects -----------------------------------------------------------

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// The fixed starting point for queries: machine-wide properties such as the device list and the
// default devices are read from this id.
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Class codes are what kAudioObjectPropertyClass yields.
inline constexpr AudioClassID kAudioSystemObjectClassID = fourCharCode("asys");
inline constexpr AudioClassID kAudioDeviceClassID = fourCharCode("adev");
// Differs from the plain device code, so a comparison with kAudioDeviceClassID alone does not
// match an aggregate.
inline constexpr AudioClassID kAudioAggregateDeviceClassID = fourCharCode("aagg");
inline constexpr AudioClassID kAudioProcessClassID = fourCharCode("clnt");
inline constexpr AudioClassID kAudioTapClassID = fourCharCode("tcls");

// ---- Property addresses ------------------------------------------------

struct AudioObjectPropertyAddress {
    // A default address has selector 0, which matches none of the selectors below; set it before
    // use.
    AudioObjectPropertySelector mSelector = 0;
    AudioObjectPropertyScope mScope = 0;
    AudioObjectPropertyElement mElement = 0;
    // Compares the fields literally. A wildcard equals only the same wildcard here, so matching a
    // listener's address against a changed property needs its own test.
    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
// Input and output scopes separate the two directions of one device, so the same selector can give
// different answers under each.
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCharCode("outp");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = fourCharCode("ptru");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourCharCode("****");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// All bits set, because 0 is already the main element.
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu;
// Same number as the scope wildcard; only the field it is placed in tells them apart.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = fourCharCode("****");

// Properties of every object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = fourCharCode("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = fourCharCode("stdv");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = fourCharCode("lmak");
// An array of object ids whose length varies, so ask for the data size before reading.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = fourCharCode("ownd");

// Properties of the system object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourCharCode("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourCharCode("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCharCode("dOut");
// The device for alerts and other system sounds, which the user can set apart from the default
// output.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = fourCharCode("sOut");
// The UID to look up goes in as the qualifier. readCoreAudioProperty passes no qualifier, so this
// needs a direct call.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslateUIDToDevice = fourCharCode("uidd");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourCharCode("prs#");
// Also takes its input, the process id, as the qualifier; the answer is the process's object id,
// which is a different number from the pid.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslatePIDToProcessObject = fourCharCode("id2p");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyTapList = fourCharCode("tps#");

// Properties of devices.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
// Shared by devices of the same model, so it cannot identify one device the way the device UID
// does.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = fourCharCode("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCharCode("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCharCode("livn");
// Concerns IO in the calling process, whereas the next selector covers IO in any process.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = fourCharCode("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunningSomewhere = fourCharCode("gone");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCharCode("nsrt");
// Counted in frames, not bytes: 512 frames of interleaved stereo 32-bit float fill 4096 bytes.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourCharCode("fsiz");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamFormat = fourCharCode("sfmt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCharCode("stm#");
// Yields an AudioBufferList of varying length. Ask for the size first, then add up mNumberChannels
// over its buffers to get the channel count of the scope.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourCharCode("slay");
// In frames, like the safety offset below, so converting to time needs the sample rate.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = fourCharCode("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = fourCharCode("saft");
// Useful as a notification that an IO cycle overran; its value carries no meaning.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyProcessorOverload = fourCharCode("over");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDataSource = fourCharCode("ssrc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyVolumeScalar = fourCharCode("volm");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyMute = fourCharCode("mute");

// Properties of process objects.
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourCharCode("ppid");
// A string, so it is read with AudioObjectGetPropertyString and not as fixed-size data.
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourCharCode("pbid");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyDevices = fourCharCode("pdv#");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunning = fourCharCode("pir?");
// Input and output are reported separately, so a process that only records can be told from one
// that plays sound.
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = fourCharCode("piri");
inline constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = fourCharCode("piro");

// Properties of process taps.
inline constexpr AudioObjectPropertySelector kAudioTapPropertyUID = fourCharCode("tuid");
// An AudioStreamBasicDescription giving the layout of the samples the tap delivers.
inline constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCharCode("tfmt");

// Transport types.
inline constexpr UInt32 kAudioDeviceTransportTypeUnknown = 0;
inline constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = fourCharCode("bltn");
// Transport codes are the values of kAudioDevicePropertyTransportType.
inline constexpr UInt32 kAudioDeviceTransportTypeAggregate = fourCharCode("grup");
inline constexpr UInt32 kAudioDeviceTransportTypeAutoAggregate = fourCharCode("fgrp");
inline constexpr UInt32 kAudioDeviceTransportTypePCI = fourCharCode("pci ");
inline constexpr UInt32 kAudioDeviceTransportTypeFireWire = fourCharCode("1394");
inline constexpr UInt32 kAudioDeviceTransportTypeContinuityCaptureWired = fourCharCode("ccwd");
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = fourCharCode("virt");
inline constexpr UInt32 kAudioDeviceTransportTypeUSB = fourCharCode("usb ");
inline constexpr UInt32 kAudioDeviceTransportTypeBluetooth = fourCharCode("blue");
// Separate from classic Bluetooth, so a test for Bluetooth devices has to check both codes.
inline constexpr UInt32 kAudioDeviceTransportTypeBluetoothLE = fourCharCode("blea");
inline constexpr UInt32 kAudioDeviceTransportTypeHDMI = fourCharCode("hdmi");
inline constexpr UInt32 kAudioDeviceTransportTypeDisplayPort = fourCharCode("dprt");
inline constexpr UInt32 kAudioDeviceTransportTypeAirPlay = fourCharCode("airp");
inline constexpr UInt32 kAudioDeviceTransportTypeAVB = fourCharCode("eavb");
inline constexpr UInt32 kAudioDeviceTransportTypeThunderbolt = fourCharCode("thun");

// ---- Statuses ----------------------------------------------------------

inline constexpr OSStatus noErr = 0;
// Same value as noErr; either can be compared with a result.
inline constexpr OSStatus kAudioHardwareNoError = 0;
// These codes are ASCII, so the top bit is clear and the signed value is positive: '!hog' is
// 560492391. Test for failure with != noErr, since < 0 would miss them.
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCharCode("stop"));
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(fourCharCode("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(fourCharCode("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(fourCharCode("!siz"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(fourCharCode("nope"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
inline constexpr OSStatus kAudioHardwareBadDeviceError = static_cast<OSStatus>(fourCharCode("!dev"));
inline constexpr OSStatus kAudioHardwareBadStreamError = static_cast<OSStatus>(fourCharCode("!str"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(fourCharCode("unop"));
inline constexpr OSStatus kAudioHardwareNotReadyError = static_cast<OSStatus>(fourCharCode("nrdy"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(fourCharCode("!dat"));
inline constexpr OSStatus kAudioDevicePermissionsError = static_cast<OSStatus>(fourCharCode("!hog"));

// ---- Stream formats ----------------------------------------------------

inline constexpr AudioFormatID kAudioFormatLinearPCM = fourCharCode("lpcm");

// Float and signed integer are alternatives; linear PCM with neither bit set holds unsigned
// integers.
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
// The sample bits fill the whole space given to each sample, with no padding.
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsAlignedHigh = 1u << 4;
// Changes what the byte counts mean: with this bit, bytes per frame and per packet describe one
// channel's buffer, while mChannelsPerFrame still counts all channels. Packed non-interleaved
// float has flags 1 + 8 + 32 = 41.
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonMixable = 1u << 6;

// 40 bytes, as the HAL reads and writes it.
struct AudioStreamBasicDescription {
    Float64 mSampleRate = 0;
    AudioFormatID mFormatID = 0;
    AudioFormatFlags mFormatFlags = 0;
    UInt32 mBytesPerPacket = 0;
    // 1 for linear PCM, which makes a packet and a frame the same size.
    UInt32 mFramesPerPacket = 0;
    UInt32 mBytesPerFrame = 0;
    UInt32 mChannelsPerFrame = 0;
    UInt32 mBitsPerChannel = 0;
    UInt32 mReserved = 0;
    bool operator==(const AudioStreamBasicDescription&) const = default;
};
// One 8-byte double and eight 4-byte fields make 40. Adding or resizing a field breaks the layout
// exchanged with the HAL as raw bytes.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// Packed linear PCM: 32-bit float or signed integer of `bits`, interleaved
// or one buffer per channel.
AudioStreamBasicDescription makeLinearPCMDescription(Float64 sampleRate, UInt32 channels, UInt32 bits, bool isFloat,
                                                     bool isInterleaved);

// ---- Buffers -----------------------------------------------------------

struct AudioBuffer {
    // Channels interleaved within this one buffer, not in the whole list.
    UInt32 mNumberChannels = 0;
    // Bytes, not frames or samples; divide by the format's mBytesPerFrame to get frames.
    UInt32 mDataByteSize = 0;
    // A plain pointer that frees nothing; the memory belongs to whoever set it.
    void* mData = nullptr;
};

// A list of `mNumberBuffers` buffers; like the platform's, the array is
// declared with one element and really holds mNumberBuffers of them (use
// AudioBufferListStorage to make one of any length).
struct AudioBufferList {
    UInt32 mNumberBuffers = 0;
    // Loop up to mNumberBuffers. sizeof and assignment of the struct cover just the first element,
    // so copying a list by value drops the rest.
    AudioBuffer mBuffers[1];
};

// Owns an AudioBufferList of a given number of buffers, and optionally the
// sample memory behind them (each buffer `bytesPerBuffer` bytes, zeroed).
class AudioBufferListStorage {
public:
    // With bytesPerBuffer left at 0 no sample memory is allocated and each mData is null.
    explicit AudioBufferListStorage(UInt32 bufferCount, UInt32 bytesPerBuffer = 0, UInt32 channelsPerBuffer = 1);
    // Deleting the copies also suppresses the implicit moves, so the object stays put; hand it on
    // by pointer or reference.
    AudioBufferListStorage(const AudioBufferListStorage&) = delete;
    AudioBufferListStorage& operator=(const AudioBufferListStorage&) = delete;

    AudioBufferList* list() { return list_; }
    const AudioBufferList* list() const { return list_; }
    // The index is not checked and must be below bufferCount().
    AudioBuffer& buffer(UInt32 index) { return list_->mBuffers[index]; }
    // Read from the list itself, so a change to mNumberBuffers made through list() shows up here.
    UInt32 bufferCount() const { return list_->mNumberBuffers; }

private:
    // Raw bytes that hold the list header and its array; list_ points into them and is valid as
    // long as this object lives.
    std::unique_ptr<std::byte[]> header_;
    std::unique_ptr<std::byte[]> data_;
    AudioBufferList* list_ = nullptr;
};

// ---- Time stamps -------------------------------------------------------

inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr UInt32 kAudioTimeStampRateScalarValid = 1u << 2;
inline constexpr UInt32 kAudioTimeStampWordClockTimeValid = 1u << 3;
// Both bits, 1 | 2 = 3. To require both times, compare the masked flags with this value, because a
// nonzero test passes with one bit.
inline constexpr UInt32 kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

// mFlags says which of the fields hold a value; check the matching bit before using one, since an
// unset field may simply be 0.
struct AudioTimeStamp {
    // A position in sample frames, so the difference between two stamps is a frame count, not
    // seconds.
    Float64 mSampleTime = 0;
    uint64_t mHostTime = 0;  // host ticks (CLOCK_MONOTONIC nanoseconds here)
    Float64 mRateScalar = 0;
    uint64_t mWordClockTime = 0;
    UInt32 mFlags = 0;
    UInt32 mReserved = 0;
};

// The host tick counter the HAL stamps callbacks with: CLOCK_MONOTONIC in
// nanoseconds (it stands still while the machine is suspended).
uint64_t coreAudioHostTicksNow();

// ---- IO procedures -----------------------------------------------------

// Called on the device's real-time IO thread once per IO cycle.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                       void* inClientData);

// Opaque id of an installed IO procedure.
struct OpaqueAudioDeviceIOProcID;
using AudioDeviceIOProcID = OpaqueAudioDeviceIOProcID*;

// ---- Property listeners ------------------------------------------------

// A listener block: the addresses that changed. Its identity (the pointer)
// is what removal matches, as the platform matches the block.
using AudioObjectPropertyListenerFunction =
    std::function<void(UInt32 inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;
using AudioObjectPropertyListenerBlock = std::shared_ptr<const AudioObjectPropertyListenerFunction>;

// Each call makes a new block, even for the same function. Keep the returned pointer and pass that
// one to the removal call, or it will not match the registration.
inline AudioObjectPropertyListenerBlock makeListenerBlock(AudioObjectPropertyListenerFunction function) {
    return std::make_shared<const AudioObjectPropertyListenerFunction>(std::move(function));
}

}  // namespace CapturePlatform
