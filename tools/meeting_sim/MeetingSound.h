#pragma once

// The sound of a simulated meeting, made at run time from a seed: two
// speech-like voices taking turns (the far end, heard through the meeting
// application, and the user), and what the user's microphone hears: the
// user's speech, the far end's echo from the loudspeakers (delayed and
// attenuated) and a little noise. The same seed gives the same samples.
//
// The speech is synthetic: a glottal pulse train with a gliding pitch,
// shaped by three formant resonators whose targets move from syllable to
// syllable, under syllable envelopes grouped into words and phrases with
// pauses between them.

#include <cstdint>
#include <vector>

namespace CaptureTools {

// A small, portable generator (SplitMix64): the same numbers on every
// platform and library.
class MeetingRandom {
public:
    explicit MeetingRandom(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // Uniform in [0, 1).
    double unit();
    // Uniform in [low, high).
    double between(double low, double high) { return low + (high - low) * unit(); }

private:
    uint64_t state_;
};

struct MeetingVoice {
    double basePitchHz = 120;
    double peak = 0.5;       // largest amplitude, full scale 1
    double formantShift = 1;  // scales the formant frequencies (a smaller or larger vocal tract)
};

// `seconds` of continuous speech-like audio (phrases with pauses) at `sampleRate`.
std::vector<float> synthesizeSpeech(const MeetingVoice& voice, uint64_t seed, double seconds, double sampleRate);

// Who speaks when.
struct MeetingTurn {
    enum class Speaker { farEnd, user, both };
    Speaker speaker = Speaker::farEnd;
    double startSeconds = 0;
    double endSeconds = 0;
};

struct MeetingSoundConfiguration {
    uint64_t seed = 1;
    double seconds = 30;
    double sampleRate = 48000;
    // The loudspeaker-to-microphone path; negative: chosen from the seed in
    // 40...120 ms and -20...-10 dB.
    double echoDelayMilliseconds = -1;
    double echoGainDecibels = 1;  // above 0: chosen from the seed
    double noiseDecibels = -60;   // RMS of the microphone's noise, dB full scale
    MeetingVoice farEndVoice{118, 0.55, 1.0};
    MeetingVoice userVoice{205, 0.45, 1.15};
    // The far end speaks alone for this long first (the canceller's warm-up).
    double farEndOpeningSeconds = 4;
};

struct MeetingSound {
    double sampleRate = 0;
    double echoDelayMilliseconds = 0;
    int64_t echoDelayFrames = 0;
    double echoGainDecibels = 0;
    std::vector<float> farEnd;      // what the meeting application plays
    std::vector<float> user;        // the user's own speech at the microphone
    std::vector<float> echo;        // the far end as the microphone hears it
    std::vector<float> microphone;  // user + echo + noise
    std::vector<MeetingTurn> turns;

    static MeetingSound make(const MeetingSoundConfiguration& configuration);

    // True when only the far end speaks over [start, end) seconds (turn
    // edges included), the windows an echo canceller is judged on.
    bool farEndOnly(double startSeconds, double endSeconds) const;
    bool userSpeaks(double startSeconds, double endSeconds) const;
};

}  // namespace CaptureTools
