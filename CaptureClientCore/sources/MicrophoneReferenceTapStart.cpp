/*
 * Starts the echo-reference tap on the given backend and returns the format it captures. The
 * exclusion list is read first, the backend is started with it, a recording lane recorder is told,
 * and the format is read and validated last. A format error is therefore thrown after the start
 * call has returned.
 */
#include "CaptureClientCore/sources/MicrophoneReferenceTapStart.h"

#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureClientCore {

using namespace CaptureCapability;

AudioFormat createMicrophoneReferenceTap(TimedProcessTapBackend& backend, AECReferenceExclusionProviding& processCatalog,
                                         MicrophoneLaneRecorderNotes& laneRecorderNotes,
                                         ProcessTapDiscontinuityProvider onDiscontinuity, ProcessTapEventHandler onEvent) {
    const std::vector<uint32_t> excluded = processCatalog.currentProcessObjectIDs();
    if (auto* aware = dynamic_cast<CallbackDiscontinuityAwareTimedProcessTapBackend*>(&backend)) {
        aware->startTimed(excluded, std::move(onDiscontinuity), std::move(onEvent));
    } else {
        backend.startTimed(excluded, std::move(onEvent));
    }
    // The catalog is read a second time so that the notes hold both the list the tap was started
    // with and the one current afterwards. If this second read throws, an empty list is noted and
    // the start goes on.
    if (laneRecorderNotes.isRecording()) {
        std::vector<uint32_t> current;
        try {
            current = processCatalog.currentProcessObjectIDs();
        } catch (...) {
            current.clear();
        }
        laneRecorderNotes.noteReferenceTapCreated(excluded, current);
    }
    const auto* formats = dynamic_cast<const ProcessTapFormatProviding*>(&backend);
    const std::optional<AudioFormat> format = formats ? formats->captureFormat() : std::nullopt;
    if (!format) throw CaptureCapabilityError::invalidAudioFormat("AEC reference format was not exposed");
    AudioFormatValidator::validate(*format);
    return *format;
}

}  // namespace CaptureClientCore
