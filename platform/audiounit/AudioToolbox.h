#pragma once

// AudioToolbox's audio-unit calls as the microphone makes them: find the
// HAL output unit's component, make an instance, set and read its
// properties, initialise, start and stop it, pull input with
// AudioUnitRender from its input callback, and dispose of it.
//
// The process has one installed toolbox (`AudioToolbox::system()`), by
// default an in-process one over the process's Core Audio HAL
// (InProcessAudioToolbox), so that units play on the same devices and IO
// threads as the HAL's own clients; tests install their own or pass one to
// the components they build.

#include <memory>

#include "platform/audiounit/AudioUnitTypes.h"

namespace CapturePlatform {

class AudioToolbox {
public:
    virtual ~AudioToolbox() = default;

    static std::shared_ptr<AudioToolbox> system();
    // Replaces the process's toolbox; none goes back to a fresh default one.
    static void install(std::shared_ptr<AudioToolbox> toolbox);

    // The next component after `inComponent` (null: the first) matching the
    // description (fields under the flags mask; type, subtype and
    // manufacturer 0 match anything); null when there is none.
    virtual AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc) = 0;
    virtual OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) = 0;
    // Stops and uninitialises the unit first; afterwards the handle is dead.
    virtual OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) = 0;

    virtual OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                          AudioUnitElement inElement, const void* inData, UInt32 inDataSize) = 0;
    // Copies the value if *ioDataSize is large enough and sets it to the size.
    virtual OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                          AudioUnitElement inElement, void* outData, UInt32* ioDataSize) = 0;

    virtual OSStatus AudioUnitInitialize(AudioUnit inUnit) = 0;
    virtual OSStatus AudioUnitUninitialize(AudioUnit inUnit) = 0;
    virtual OSStatus AudioOutputUnitStart(AudioUnit inUnit) = 0;
    // Waits for a cycle in progress unless called on the unit's IO thread.
    virtual OSStatus AudioOutputUnitStop(AudioUnit inUnit) = 0;

    // Only from the unit's input callback, on its IO thread: fills ioData
    // (one buffer per channel of the client format, each at least
    // inNumberFrames × 4 bytes, or interleaved when the client format is)
    // with this cycle's input. Real-time safe: no lock, no allocation.
    virtual OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp, UInt32 inOutputBusNumber,
                                     UInt32 inNumberFrames, AudioBufferList* ioData) = 0;
};

}  // namespace CapturePlatform
