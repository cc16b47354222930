#pragma once

// Speech-like test audio made at test time: a glottal pulse train with a
// wandering pitch, shaped by three formant resonators whose frequencies move
// from syllable to syllable, with a syllabic envelope, short pauses and a
// little breath noise. Two different seeds give two different talkers.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace CaptureTestAudio {

struct SpeechLikeVoice {
    double basePitchHz = 120;
    uint32_t seed = 1;
    double peak = 0.5;  // largest amplitude of the envelope, full scale 1
};

// `seconds` of mono float audio at `sampleRate`, in -1...1.
inline std::vector<float> speechLike(double seconds, double sampleRate, SpeechLikeVoice voice) {
    std::mt19937 random(voice.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto count = static_cast<size_t>(seconds * sampleRate);
    std::vector<float> out(count, 0.0f);

    struct Resonator {
        double y1 = 0, y2 = 0;
        double run(double x, double frequency, double bandwidth, double rate) {
            const double r = std::exp(-M_PI * bandwidth / rate);
            const double a1 = 2 * r * std::cos(2 * M_PI * frequency / rate);
            const double a2 = -r * r;
            const double y = (1 - r) * x + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    Resonator f1, f2, f3;
    static constexpr double kVowels[][3] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}, {440, 1020, 2240},
    };

    size_t position = 0;
    double phase = 0;
    while (position < count) {
        // One syllable of 120-320 ms, then a pause of 20-200 ms (sometimes longer).
        const auto syllable = static_cast<size_t>((0.12 + 0.2 * unit(random)) * sampleRate);
        const auto pause = static_cast<size_t>((unit(random) < 0.15 ? 0.3 : 0.02 + 0.18 * unit(random)) * sampleRate);
        const auto& from = kVowels[random() % 6];
        const auto& to = kVowels[random() % 6];
        const double pitchStart = voice.basePitchHz * (0.85 + 0.3 * unit(random));
        const double pitchEnd = voice.basePitchHz * (0.85 + 0.3 * unit(random));
        const double loudness = voice.peak * (0.5 + 0.5 * unit(random));
        for (size_t i = 0; i < syllable && position < count; ++i, ++position) {
            const double t = static_cast<double>(i) / static_cast<double>(syllable);
            const double pitch = pitchStart + (pitchEnd - pitchStart) * t;
            phase += pitch / sampleRate;
            double excitation = 0;
            if (phase >= 1) {
                phase -= 1;
                excitation = 1.0;
            }
            excitation += 0.02 * (unit(random) - 0.5);
            const double formant1 = from[0] + (to[0] - from[0]) * t;
            const double formant2 = from[1] + (to[1] - from[1]) * t;
            const double formant3 = from[2] + (to[2] - from[2]) * t;
            double v = f1.run(excitation, formant1, 80, sampleRate) * 1.0 + f2.run(excitation, formant2, 100, sampleRate) * 0.6 +
                       f3.run(excitation, formant3, 140, sampleRate) * 0.3;
            const double envelope = std::sin(M_PI * t);
            out[position] = static_cast<float>(v * envelope);
        }
        for (size_t i = 0; i < pause && position < count; ++i, ++position) {
            out[position] = static_cast<float>(f1.run(0.0, 500, 80, sampleRate) + 0.0005 * (unit(random) - 0.5));
        }
        // Loudness of this syllable: scale what was just written.
        const size_t begin = position > syllable + pause ? position - syllable - pause : 0;
        float largest = 0;
        for (size_t i = begin; i < position; ++i) {
            largest = std::max(largest, std::abs(out[i]));
        }
        if (largest > 0) {
            for (size_t i = begin; i < position; ++i) {
                out[i] = static_cast<float>(out[i] / largest * loudness);
            }
        }
    }
    return out;
}

inline int16_t toPCM16(float value) {
    const double scaled = std::clamp(static_cast<double>(value), -1.0, 1.0) * 32767.0;
    return static_cast<int16_t>(std::lround(scaled));
}

inline std::vector<int16_t> toPCM16(const std::vector<float>& samples) {
    std::vector<int16_t> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), [](float v) { return toPCM16(v); });
    return out;
}

// An echo path: a direct delayed copy at `gain` and a short decaying tail,
// as a small room between loudspeaker and microphone adds.
inline std::vector<float> echoPath(const std::vector<float>& farEnd, double sampleRate, double delayMs, double gain) {
    const auto delay = static_cast<size_t>(std::lround(delayMs * sampleRate / 1000.0));
    const auto tail = static_cast<size_t>(sampleRate * 0.002);
    std::vector<float> out(farEnd.size(), 0.0f);
    for (size_t i = 0; i < farEnd.size(); ++i) {
        double value = 0;
        if (i >= delay) {
            value += gain * farEnd[i - delay];
        }
        if (i >= delay + tail) {
            value += 0.4 * gain * farEnd[i - delay - tail];
        }
        if (i >= delay + 3 * tail) {
            value -= 0.15 * gain * farEnd[i - delay - 3 * tail];
        }
        out[i] = static_cast<float>(value);
    }
    return out;
}

inline double energy(const int16_t* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return sum;
}

}  // namespace CaptureTestAudio
