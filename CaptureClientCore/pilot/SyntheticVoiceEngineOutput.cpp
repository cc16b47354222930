/*
 * Renders silence through an engine's player node and schedules decoded clips on it at wall-clock
 * times. A successful startSilence fixes the mono float format that prepare converts to, so
 * prepare fails before it. prepare decodes and converts a whole clip in memory, which leaves play
 * only to turn a wall-clock time into a host time and queue the buffer. lock_ guards the rendering
 * flag, the format, the stopped handler and the observer token; clip decoding and the stopped
 * handler run outside it.
 */
#include "CaptureClientCore/pilot/SyntheticVoiceEngineOutput.h"

#include <cmath>
#include <limits>

#include "CaptureClientCore/pilot/LaneRecorderHub.h"
#include "foundation/CheckedArithmetic.h"
#include "platform/avfaudio/AVAudioConverter.h"

namespace CaptureClientCore {

using namespace CapturePlatform;
using Case = SyntheticVoiceOutputError::Case;

namespace {

// Slack on top of the computed output length, so that the single convert call has room for more
// frames than the rate ratio alone predicts.
constexpr double kExtraFrames = 1024;

// A clip's sample rate comes from its file: rates this far from the
// output's would make the converter's filter (downward) or the converted
// clip (upward) grow without bound, so they are refused.
constexpr double kMaximumRateRatio = 16;
// The converted clip may take at most this many times the file cap.
constexpr double kMaximumConvertedExpansion = 8;

// The mean of the channels, at the source's rate.
std::shared_ptr<AVAudioPCMBuffer> downmix(const AVAudioPCMBuffer& source) {
    auto mono = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, source.format().sampleRate(), 1, false);
    if (!mono) throw SyntheticVoiceOutputError(Case::format);
    auto out = AVAudioPCMBuffer::make(*mono, source.frameLength());
    // Samples that are not available as floats give null here, and the clip is refused rather than
    // read.
    const float* const* in = source.floatChannelData();
    if (!out || in == nullptr) throw SyntheticVoiceOutputError(Case::format);
    const auto channels = source.format().channelCount();
    const auto stride = source.stride();
    float* dst = out->floatChannelData()[0];
    for (AVAudioFrameCount f = 0; f < source.frameLength(); ++f) {
        float sum = 0;
        for (AVAudioChannelCount c = 0; c < channels; ++c) {
            // Interleaved samples all lie in the first array: with a stride of 2, channel 1 of
            // frame 3 is in[0][7]. Otherwise each channel has an array of its own.
            sum += source.format().isInterleaved() ? in[0][f * stride + c] : in[c][f];
        }
        // Dividing by the channel count keeps the result within the range of the inputs: 1.0 and
        // 0.5 give 0.75.
        dst[f] = sum / static_cast<float>(channels);
    }
    out->setFrameLength(source.frameLength());
    return out;
}

// Returns the buffer itself when it already has the target format. Otherwise it mixes down first
// if the channel counts differ, then lets the converter do what is left, and throws `format` for
// whatever it can't or won't convert.
std::shared_ptr<AVAudioPCMBuffer> convert(std::shared_ptr<AVAudioPCMBuffer> buffer, const AVAudioFormat& target,
                                          int64_t maximumClipBytes) {
    if (buffer->format() == target) return buffer;
    const double ratio = target.sampleRate() / buffer->format().sampleRate();
    // Written as a negated test so that a NaN ratio is refused too. For a 48000 Hz target, an 8000
    // Hz clip gives 6 and passes, while a 2000 Hz clip gives 24 and fails.
    if (!(ratio <= kMaximumRateRatio && ratio >= 1 / kMaximumRateRatio)) throw SyntheticVoiceOutputError(Case::format);
    if (buffer->format().channelCount() != target.channelCount()) {
        if (target.channelCount() != 1) throw SyntheticVoiceOutputError(Case::format);
        buffer = downmix(*buffer);
        // A float clip at the right rate may have differed only in its channels, and then needs no
        // converter.
        if (buffer->format() == target) return buffer;
    }
    auto converter = AVAudioConverter::make(buffer->format(), target);
    if (!converter) throw SyntheticVoiceOutputError(Case::format);
    // 44100 frames at 44100 Hz for a 48000 Hz target give 48000 + 1024 = 49024 frames.
    const double capacity =
        std::ceil(static_cast<double>(buffer->frameLength()) * target.sampleRate() / buffer->format().sampleRate()) +
        kExtraFrames;
    // Must come before the cast below: converting a double that is out of range for the integer
    // type is undefined.
    if (!(capacity <= static_cast<double>(std::numeric_limits<AVAudioFrameCount>::max()))) {
        throw SyntheticVoiceOutputError(Case::format);
    }
    // Checked before the buffer is allocated. In mono float, 49024 frames take 49024 * 1 * 4 =
    // 196096 bytes.
    const double convertedBytes = capacity * target.channelCount() * target.bytesPerSample();
    if (!(convertedBytes <= kMaximumConvertedExpansion * static_cast<double>(maximumClipBytes))) {
        throw SyntheticVoiceOutputError(Case::format);
    }
    auto out = AVAudioPCMBuffer::make(target, static_cast<AVAudioFrameCount>(capacity));
    if (!out) throw SyntheticVoiceOutputError(Case::format);
    // A single-use feed: the whole buffer first, then the end of the stream.
    auto feed = std::make_shared<std::shared_ptr<AVAudioPCMBuffer>>(buffer);
    std::optional<CaptureFoundation::PlatformError> error;
    // The converter may ask for input more than once. The exchange empties the feed on the first
    // request, so the next one reports the end of the stream and the converter can finish its
    // output. The feed sits behind a shared_ptr because the lambda's captures are const and copies
    // of the callback must share one state.
    const auto status = converter->convert(*out, &error, [feed](AVAudioPacketCount, AVAudioConverterInputStatus* status) {
        if (*feed) {
            *status = AVAudioConverterInputStatus::haveData;
            return std::exchange(*feed, nullptr);
        }
        *status = AVAudioConverterInputStatus::endOfStream;
        return std::shared_ptr<AVAudioPCMBuffer>();
    });
    if (status == AVAudioConverterOutputStatus::error || error) throw SyntheticVoiceOutputError(Case::format);
    return out;
}

}  // namespace

// The object has to be owned by a shared_ptr, because startSilence takes weak_from_this for its
// observer.
std::shared_ptr<SyntheticVoiceEngineOutput> SyntheticVoiceEngineOutput::create(std::optional<std::string> outputDeviceUID,
                                                                               std::shared_ptr<AVAudioEngine> engine,
                                                                               WallClock wallClock,
                                                                               int64_t maximumClipBytes) {
    return std::make_shared<SyntheticVoiceEngineOutput>(std::move(outputDeviceUID), std::move(engine),
                                                        std::move(wallClock), maximumClipBytes);
}

// An empty `wallClock` is replaced by the hub's system clock, so play can call wallClock_ without
// a check.
SyntheticVoiceEngineOutput::SyntheticVoiceEngineOutput(std::optional<std::string> outputDeviceUID,
                                                       std::shared_ptr<AVAudioEngine> engine, WallClock wallClock,
                                                       int64_t maximumClipBytes)
    : engine_(std::move(engine)),
      outputDeviceUID_(std::move(outputDeviceUID)),
      wallClock_(wallClock ? std::move(wallClock) : WallClock(LaneRecorderHub::systemWallClockMs)),
      maximumClipBytes_(maximumClipBytes) {}

// The engine is shared and may outlive this object, so the observer is taken off here if stop has
// not done so.
SyntheticVoiceEngineOutput::~SyntheticVoiceEngineOutput() {
    if (configurationObserver_) engine_->removeConfigurationChangeObserver(*configurationObserver_);
}

// Does nothing while already rendering. rendering_ is set only after the engine calls have
// returned, so a throw from them leaves it false and a later start tries again.
void SyntheticVoiceEngineOutput::startSilence() {
    std::lock_guard guard(lock_);
    if (rendering_) return;
    // The device is bound before the output rate is read below, so the player's format follows the
    // chosen device. An unknown UID or a device number of 0 fails with `device`; there is no
    // fallback to the default output.
    if (outputDeviceUID_) {
        auto device = engine_->deviceForUID(*outputDeviceUID_);
        if (!device || *device == 0) throw SyntheticVoiceOutputError(Case::device);
        auto status = engine_->setOutputDevice(*device);
        if (!status || *status != 0) throw SyntheticVoiceOutputError(Case::device);
    }
    const double rate = engine_->outputSampleRate();
    if (!(rate > 0)) throw SyntheticVoiceOutputError(Case::format);
    auto mono = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false);
    if (!mono) throw SyntheticVoiceOutputError(Case::format);
    engine_->attachAndConnectPlayer(*mono);
    engine_->prepare();
    engine_->start();
    engine_->playerPlay();
    playerFormat_ = mono;
    rendering_ = true;
    // The observer survives a configuration change, so a restart after one does not add a second.
    // It holds a weak reference, which keeps the engine's callback from keeping this output alive.
    if (!configurationObserver_) {
        std::weak_ptr<SyntheticVoiceEngineOutput> weak = weak_from_this();
        configurationObserver_ = engine_->addConfigurationChangeObserver([weak] {
            if (auto self = weak.lock()) self->engineStopped();
        });
    }
}

// Clearing rendering_ first means one report per start, however many notices arrive. The handler
// is copied and called after the lock is released, so it may call back into this object without
// deadlocking.
void SyntheticVoiceEngineOutput::engineStopped() {
    std::function<void()> handler;
    {
        std::lock_guard guard(lock_);
        if (!rendering_) return;
        rendering_ = false;
        handler = stoppedHandler_;
    }
    if (handler) handler();
}

std::shared_ptr<const SyntheticVoiceClip> SyntheticVoiceEngineOutput::prepare(const std::filesystem::path& wavURL) {
    std::optional<AVAudioFormat> target;
    {
        // Only the format is copied under the lock, so a long decode does not hold up play or
        // isRendering.
        std::lock_guard guard(lock_);
        target = playerFormat_;
    }
    if (!target) throw SyntheticVoiceOutputError(Case::notRendering);
    auto file = AVAudioFile::openForReading(wavURL, maximumClipBytes_);
    // The file's length has 64 bits but a buffer's frame count is narrower, so a length that would
    // be cut off is refused before the cast.
    if (file.length() > static_cast<int64_t>(std::numeric_limits<AVAudioFrameCount>::max())) {
        throw SyntheticVoiceOutputError(Case::format);
    }
    auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), static_cast<AVAudioFrameCount>(file.length()));
    if (!buffer) throw SyntheticVoiceOutputError(Case::format);
    file.read(*buffer);
    // The payload is a shared_ptr to the PCM buffer, exactly the type that play casts back to;
    // change both together.
    return std::make_shared<const SyntheticVoiceClip>(convert(std::move(buffer), *target, maximumClipBytes_));
}

int64_t SyntheticVoiceEngineOutput::play(const std::shared_ptr<const SyntheticVoiceClip>& clip, int64_t atWallMs,
                                         Completion completion) {
    std::lock_guard guard(lock_);
    // The flag alone isn't enough: the engine or the player may have stopped before the
    // configuration notice has been handled.
    if (!rendering_ || !engine_->isRunning() || !engine_->playerIsPlaying()) {
        throw SyntheticVoiceOutputError(Case::notRendering);
    }
    // The pointer form of any_cast gives null for a payload of another type, so a foreign clip
    // ends in `format` and not in a bad_any_cast.
    const auto* buffer = clip ? std::any_cast<std::shared_ptr<AVAudioPCMBuffer>>(&clip->payload()) : nullptr;
    if (buffer == nullptr || !*buffer) throw SyntheticVoiceOutputError(Case::format);
    const int64_t now = wallClock_();
    // A schedule's time is outside input: a difference that does not fit
    // is as far in the past (or future) as can be.
    const int64_t delay = CaptureFoundation::saturatingSub(atWallMs, now);
    // Stays empty for a clip that is due or past, which is then scheduled without a time and
    // reported as starting now. With now = 1000 and atWallMs = 1250, the host time is 250,000,000
    // ns ahead and 1250 is returned.
    std::optional<uint64_t> hostTime;
    int64_t startsAt = now;
    if (delay >= 1) {
        auto delayNs = CaptureFoundation::checkedMul(static_cast<uint64_t>(delay), 1'000'000ull);
        auto at = delayNs ? CaptureFoundation::checkedAdd(engine_->hostTimeNowNs(), *delayNs) : std::nullopt;
        if (!at) throw SyntheticVoiceOutputError(Case::format);
        hostTime = *at;
        // Can't overflow: a saturated delay has already failed the multiplication above, so this
        // sum is atWallMs again.
        startsAt = now + delay;
    }
    engine_->scheduleBuffer(*buffer, hostTime, std::move(completion));
    return startsAt;
}

bool SyntheticVoiceEngineOutput::isRendering() const {
    std::lock_guard guard(lock_);
    return rendering_ && engine_->isRunning() && engine_->playerIsPlaying();
}

void SyntheticVoiceEngineOutput::setStoppedHandler(std::function<void()> handler) {
    std::lock_guard guard(lock_);
    stoppedHandler_ = std::move(handler);
}

// A configuration notice already waiting for the lock finds rendering_ false afterwards and does
// not call the stopped handler. Clearing the token lets the next start register a new observer.
void SyntheticVoiceEngineOutput::stop() {
    std::lock_guard guard(lock_);
    if (configurationObserver_) {
        engine_->removeConfigurationChangeObserver(*configurationObserver_);
        configurationObserver_.reset();
    }
    engine_->playerStop();
    engine_->stop();
    rendering_ = false;
}

}  // namespace CaptureClientCore
