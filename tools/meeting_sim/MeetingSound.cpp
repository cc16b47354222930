/*
 * Builds a reproducible two-party meeting as sample arrays: synthetic speech for the far end and
 * the user, the far end's delayed and attenuated echo, and the noisy microphone signal that sums
 * them. MeetingSound::make draws the echo's parameters, then the turns, then a speech seed for
 * each voice, then noise, all from one generator, so adding or moving a draw changes what the same
 * seed yields later. Speech is synthesized over the whole meeting and then gated by the turns. The
 * two queries at the end read the turn list, not the audio.
 */
#include "tools/meeting_sim/MeetingSound.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace CaptureTools {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Vowel targets: first three formants in Hz.
constexpr double kVowels[][3] = {
    {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480},
    {570, 840, 2410},  {440, 1020, 2240}, {660, 1720, 2410}, {490, 1350, 1690},
};
constexpr size_t kVowelCount = sizeof kVowels / sizeof kVowels[0];

// A two-pole resonator with its peak gain near one.
struct Resonator {
    // The last two outputs are the whole state, so a formant needs its own instance, kept from
    // sample to sample; sharing or resetting one would break the ringing.
    double y1 = 0;
    double y2 = 0;
    double run(double x, double frequency, double bandwidth, double rate) {
        // The pole radius sets the decay. It stays below 1 for a positive bandwidth, so the
        // ringing dies out; 80 Hz at a rate of 16000 gives about 0.984.
        const double r = std::exp(-kPi * bandwidth / rate);
        const double a1 = 2 * r * std::cos(2 * kPi * frequency / rate);
        const double a2 = -r * r;
        // The factor on x cancels the gain of the pole pair at `frequency`. Coefficients are
        // worked out anew per sample, which lets a formant glide while y1 and y2 carry on.
        const double y = (1 - r) * std::sqrt(1 - 2 * r * std::cos(4 * kPi * frequency / rate) + r * r) * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// One period of the glottal flow (Rosenberg's shape): opening, closing, closed.
double glottalFlow(double phase) {
    // Fractions of a period, with phase in [0, 1). The flow rises from 0 to 1 by 0.4, falls back
    // to 0 by 0.56 and stays there. The pieces meet without a jump: phase 0.2 gives 0.5, phase
    // 0.48 about 0.71.
    constexpr double opening = 0.4;
    constexpr double closing = 0.16;
    if (phase < opening) return 0.5 * (1 - std::cos(kPi * phase / opening));
    if (phase < opening + closing) return std::cos(0.5 * kPi * (phase - opening) / closing);
    return 0;
}

// Clamps first, so callers may pass ramps that run below 0 or past 1 and get a flat 0 or 1 there.
double smoothStep(double x) {
    x = std::clamp(x, 0.0, 1.0);
    return 0.5 * (1 - std::cos(kPi * x));
}

}  // namespace

// The state steps by an odd constant with unsigned wraparound, so it passes through all 64-bit
// values before repeating; the shifts and multiplications then scramble a copy, leaving the state
// itself a plain counter.
uint64_t MeetingRandom::next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, which a double holds exactly, so the result lies in [0, 1) and never
// rounds up to 1.
double MeetingRandom::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// Returns seconds * sampleRate samples, rounded down, with the largest magnitude scaled to
// voice.peak. Breath noise takes a draw per voiced sample, so changing the sample rate changes the
// words too, not just their resolution.
std::vector<float> synthesizeSpeech(const MeetingVoice& voice, uint64_t seed, double seconds, double sampleRate) {
    // The negated comparisons also reject NaN, which would pass a plain `seconds < 0`. The product
    // is bounded before it becomes an allocation size.
    if (!(seconds >= 0) || !(sampleRate >= 8000) || !std::isfinite(seconds) || !std::isfinite(sampleRate) ||
        seconds * sampleRate > 1e9) {
        throw std::invalid_argument("speech: duration or rate out of range");
    }
    MeetingRandom random(seed);
    const auto count = static_cast<size_t>(seconds * sampleRate);
    std::vector<double> out(count, 0.0);
    Resonator f1, f2, f3;
    double phase = 0;
    double previousFlow = 0;
    size_t position = 0;
    // Advances the same `position` as the syllable loop and stops at `count`, so a pause may be
    // cut short by the end of the buffer.
    auto silence = [&](double duration) {
        const auto n = static_cast<size_t>(duration * sampleRate);
        for (size_t i = 0; i < n && position < count; ++i, ++position) {
            // The resonators ring out; nothing new excites them.
            out[position] = f1.run(0, 500, 90, sampleRate) + f2.run(0, 1500, 110, sampleRate) + f3.run(0, 2500, 150, sampleRate);
        }
    };
    size_t vowel = random.next() % kVowelCount;
    while (position < count) {
        // A phrase of words, its pitch falling from start to end.
        const int words = 3 + static_cast<int>(random.next() % 6);
        const double phraseStart = voice.basePitchHz * random.between(1.05, 1.18);
        const double phraseEnd = voice.basePitchHz * random.between(0.8, 0.9);
        int syllableOfPhrase = 0;
        int syllablesInPhrase = 0;
        // Word lengths are drawn ahead because the pitch fall needs the phrase's total syllable
        // count before the first sample.
        std::vector<int> syllablesPerWord;
        for (int w = 0; w < words; ++w) {
            syllablesPerWord.push_back(1 + static_cast<int>(random.next() % 3));
            syllablesInPhrase += syllablesPerWord.back();
        }
        for (int w = 0; w < words && position < count; ++w) {
            for (int s = 0; s < syllablesPerWord[w] && position < count; ++s, ++syllableOfPhrase) {
                const double duration = random.between(0.12, 0.28);
                const size_t next = random.next() % kVowelCount;
                const double accent = random.between(0.92, 1.1);
                const double loudness = random.between(0.55, 1.0);
                const auto n = static_cast<size_t>(duration * sampleRate);
                // The syllable's share of the phrase: the third of 10 syllables runs from 0.2 to
                // 0.3, and pitch is interpolated along that stretch.
                const double along0 = static_cast<double>(syllableOfPhrase) / syllablesInPhrase;
                const double along1 = static_cast<double>(syllableOfPhrase + 1) / syllablesInPhrase;
                for (size_t i = 0; i < n && position < count; ++i, ++position) {
                    const double t = static_cast<double>(i) / static_cast<double>(n);
                    const double along = along0 + (along1 - along0) * t;
                    const double pitch = (phraseStart + (phraseEnd - phraseStart) * along) * accent;
                    // Phase is accumulated rather than computed from time, so a pitch change
                    // alters the speed of the cycle without making the waveform jump.
                    phase += pitch / sampleRate;
                    if (phase >= 1) phase -= 1;
                    const double flow = glottalFlow(phase);
                    // The lips radiate the flow's derivative; a little breath rides on it.
                    const double excitation = (flow - previousFlow) * 8 + 0.03 * (random.unit() - 0.5);
                    // Pauses leave phase and previousFlow alone, so the next syllable's first
                    // difference continues from here instead of starting with a spike.
                    previousFlow = flow;
                    // Holds the current vowel for the first seventh of the syllable, glides, and
                    // rests on the next vowel from six sevenths on.
                    const double glide = smoothStep(t * 1.4 - 0.2);
                    double formants[3];
                    for (int k = 0; k < 3; ++k) {
                        formants[k] = voice.formantShift * (kVowels[vowel][k] + (kVowels[next][k] - kVowels[vowel][k]) * glide);
                    }
                    const double voiced = f1.run(excitation, formants[0], 80, sampleRate) +
                                          0.7 * f2.run(excitation, formants[1], 100, sampleRate) +
                                          0.35 * f3.run(excitation, formants[2], 140, sampleRate);
                    // Fades of 25 ms in and 40 ms out; at a rate of 16000 they take 400 and 640
                    // samples. The shortest syllable, 120 ms, has room for both.
                    const double attack = smoothStep(static_cast<double>(i) / (0.025 * sampleRate));
                    const double release = smoothStep(static_cast<double>(n - i) / (0.04 * sampleRate));
                    out[position] = voiced * attack * release * loudness;
                }
                // The next syllable starts from the vowel this one glided to, so formant targets
                // do not jump between syllables.
                vowel = next;
                silence(random.between(0.0, 0.03));
            }
            silence(random.between(0.06, 0.18));
        }
        silence(random.between(0.3, 0.7));
    }
    double largest = 0;
    for (double v : out) largest = std::max(largest, std::abs(v));
    std::vector<float> samples(count);
    // An empty or wholly silent buffer gets scale 0, avoiding a division by zero.
    const double scale = largest > 0 ? voice.peak / largest : 0;
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(out[i] * scale);
    return samples;
}

MeetingSound MeetingSound::make(const MeetingSoundConfiguration& c) {
    if (!(c.seconds > 0) || !std::isfinite(c.seconds) || c.seconds > 3600) {
        throw std::invalid_argument("meeting sound: the meeting lasts 0 to 3600 s");
    }
    MeetingRandom random(c.seed);
    MeetingSound sound;
    sound.sampleRate = c.sampleRate;
    // A negative delay or a positive gain asks for a drawn value. A given value takes no draw, so
    // fixing one of them also changes the turns and speech that follow for the same seed.
    sound.echoDelayMilliseconds = c.echoDelayMilliseconds >= 0 ? c.echoDelayMilliseconds : random.between(40, 120);
    sound.echoGainDecibels = c.echoGainDecibels <= 0 ? c.echoGainDecibels : random.between(-20, -10);
    if (sound.echoDelayMilliseconds > 1000) throw std::invalid_argument("meeting sound: echo delay above 1 s");
    // For example, 85.3 ms at a rate of 48000 is 4094.4, rounded to 4094 frames.
    sound.echoDelayFrames = std::llround(sound.echoDelayMilliseconds * c.sampleRate / 1000);

    // Turns: the far end opens; then turns alternate with short silences,
    // some ending in a stretch where both speak.
    double t = 0;
    sound.turns.push_back({MeetingTurn::Speaker::farEnd, 0, std::min(c.farEndOpeningSeconds, c.seconds)});
    t = sound.turns.back().endSeconds;
    MeetingTurn::Speaker next = MeetingTurn::Speaker::user;
    while (t < c.seconds) {
        // Turns are appended in time order and do not overlap. With an opening up to 3 s, a pause
        // of 0.5 s and a draw of 2 s, the user speaks from 3.5 to 5.5 s; a shared stretch, one
        // time in four, would start right at 5.5 s.
        t += random.between(0.3, 0.9);
        if (t >= c.seconds) break;
        const double end = std::min(c.seconds, t + random.between(1.5, 4.0));
        sound.turns.push_back({next, t, end});
        t = end;
        if (t < c.seconds && random.unit() < 0.25) {
            const double overlap = std::min(c.seconds, t + random.between(0.5, 1.2));
            sound.turns.push_back({MeetingTurn::Speaker::both, t, overlap});
            t = overlap;
        }
        next = next == MeetingTurn::Speaker::user ? MeetingTurn::Speaker::farEnd : MeetingTurn::Speaker::user;
    }

    // Separate statements fix which voice gets which seed. Equal duration and rate give both
    // arrays the same length, which the loops below rely on.
    const auto farSpeech = synthesizeSpeech(c.farEndVoice, random.next(), c.seconds, c.sampleRate);
    const auto userSpeech = synthesizeSpeech(c.userVoice, random.next(), c.seconds, c.sampleRate);
    const size_t count = farSpeech.size();
    // Gates of 15 ms fades over the turns.
    auto gate = [&](bool far) {
        std::vector<float> g(count, 0.0f);
        const double fade = 0.015 * c.sampleRate;
        for (const auto& turn : sound.turns) {
            const bool speaks = turn.speaker == MeetingTurn::Speaker::both ||
                                (far ? turn.speaker == MeetingTurn::Speaker::farEnd : turn.speaker == MeetingTurn::Speaker::user);
            if (!speaks) continue;
            const auto begin = static_cast<size_t>(turn.startSeconds * c.sampleRate);
            const auto end = std::min(count, static_cast<size_t>(turn.endSeconds * c.sampleRate));
            for (size_t i = begin; i < end; ++i) {
                // Distances to the two edges in units of the fade; the nearer edge decides the
                // level. At a rate of 16000 a fade is 240 samples, so 120 samples in, the gate is
                // at 0.5. A turn cut below 30 ms does not open fully.
                const double in = static_cast<double>(i - begin) / fade;
                const double out = static_cast<double>(end - i) / fade;
                g[i] = std::max(g[i], static_cast<float>(smoothStep(std::min(in, out))));
            }
        }
        // A turn that runs into the next one of the same speaker stays open across the seam.
        return g;
    };
    const auto farGate = gate(true);
    const auto userGate = gate(false);
    sound.farEnd.resize(count);
    sound.user.resize(count);
    for (size_t i = 0; i < count; ++i) {
        sound.farEnd[i] = farSpeech[i] * farGate[i];
        sound.user[i] = userSpeech[i] * userGate[i];
    }
    // Decibels of amplitude, hence the division by 20: -20 dB is a factor of 0.1.
    const double echoGain = std::pow(10.0, sound.echoGainDecibels / 20);
    const double noiseAmplitude = std::pow(10.0, c.noiseDecibels / 20);
    sound.echo.assign(count, 0.0f);
    sound.microphone.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // Until the delay has passed there is no far-end sample to repeat; the check keeps the
        // index from going below zero and leaves the echo at 0.
        if (static_cast<int64_t>(i) >= sound.echoDelayFrames) {
            sound.echo[i] = static_cast<float>(echoGain * sound.farEnd[i - static_cast<size_t>(sound.echoDelayFrames)]);
        }
        // Four uniforms summed: close to Gaussian, unit variance after scaling.
        const double gaussian = (random.unit() + random.unit() + random.unit() + random.unit() - 2) * std::sqrt(3.0);
        sound.microphone[i] = static_cast<float>(sound.user[i] + sound.echo[i] + noiseAmplitude * gaussian);
    }
    return sound;
}

// True when a single far-end turn spans the whole window and no other speaker's turn overlaps it.
// With the far end at 0 to 3 s and the user from 3.5 s, 1 to 2 s passes, while 2.5 to 3.2 s fails
// because it runs into the pause. Turns that merely touch the window's edge do not count. Times
// are those of the speech; its echo comes echoDelayFrames later.
bool MeetingSound::farEndOnly(double startSeconds, double endSeconds) const {
    bool covered = false;
    for (const auto& turn : turns) {
        const bool overlaps = turn.startSeconds < endSeconds && turn.endSeconds > startSeconds;
        if (!overlaps) continue;
        if (turn.speaker != MeetingTurn::Speaker::farEnd) return false;
        if (turn.startSeconds <= startSeconds && turn.endSeconds >= endSeconds) covered = true;
    }
    return covered;
}

// A shared stretch counts as the user speaking, and any overlap is enough, however short.
bool MeetingSound::userSpeaks(double startSeconds, double endSeconds) const {
    for (const auto& turn : turns) {
        if (turn.speaker != MeetingTurn::Speaker::farEnd && turn.startSeconds < endSeconds && turn.endSeconds > startSeconds) {
            return true;
        }
    }
    return false;
}

}  // namespace CaptureTools
