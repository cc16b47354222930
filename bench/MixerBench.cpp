// Meeting mixer speed: one 100 ms window through the owner's loop (two lane
// appends, render with voice evidence, copy, commit, adopt), and the copy
// the owner makes on every commit. Baselines in the same run: the window
// without speaker evidence, and a deep copy of the windows the copy shares.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "CaptureClientCore/mixer/MeetingAudioMixer.h"

namespace {

using namespace CaptureClientCore;

CaptureAudioChunk chunk(int64_t timestampMs, double amplitude, double period) {
    CaptureAudioChunk result;
    result.data.resize(3200);
    for (int i = 0; i < 1600; ++i) {
        const auto sample = static_cast<int16_t>(amplitude * std::sin((timestampMs * 16 + i) / period));
        const auto bits = static_cast<uint16_t>(sample);
        result.data[2 * i] = static_cast<uint8_t>(bits & 0xff);
        result.data[2 * i + 1] = static_cast<uint8_t>(bits >> 8);
    }
    result.sourceTimestampMs = timestampMs;
    return result;
}

MixLaneProvenance lane(int64_t rawMs) {
    MixLaneProvenance provenance;
    provenance.echoCancellationVerified = true;
    provenance.rawSourceTimestampMs = rawMs;
    return provenance;
}

// Lane audio for `windows` windows: speech on the microphone, a quiet far
// end that talks every other second, the far lane placed `farShiftMs`
// after the microphone (0: both aligned to windows, else each far chunk
// spans two windows).
struct Session {
    std::vector<CaptureAudioChunk> microphone;
    std::vector<CaptureAudioChunk> meeting;
    int64_t farShiftMs;

    Session(int64_t windows, int64_t farShift) : farShiftMs(farShift) {
        for (int64_t w = 0; w < windows; ++w) {
            microphone.push_back(chunk(100 * w, 3000, 7.0));
            const bool farTalks = (w / 10) % 2 == 1;
            meeting.push_back(chunk(100 * w + farShift, farTalks ? 6000 : 2, 11.0));
        }
    }
};

// One window through the owner's loop, steady state.
void runWindows(benchmark::State& state, bool speakerEvidence, int64_t farShiftMs) {
    constexpr int64_t windows = 600;  // one minute, replayed
    const Session session(windows, farShiftMs);
    MeetingAudioMixer live(speakerEvidence);
    int64_t w = 0;
    int64_t base = 0;
    int64_t rendered = 0;
    for (auto _ : state) {
        if (w == windows) {
            // Start the minute again, later on the same timeline.
            state.PauseTiming();
            live = MeetingAudioMixer(speakerEvidence);
            base += 1'000'000;
            w = 0;
            state.ResumeTiming();
        }
        CaptureAudioChunk microphone = session.microphone[w];
        CaptureAudioChunk meeting = session.meeting[w];
        microphone.sourceTimestampMs = base + 100 * w;
        meeting.sourceTimestampMs = base + 100 * w + farShiftMs;
        const int64_t now = base + 100 * w + 100 + farShiftMs;
        live.append(microphone, CaptureSourceKind::microphone, now, lane(*microphone.sourceTimestampMs));
        live.append(meeting, CaptureSourceKind::meetingAudio, now, lane(*meeting.sourceTimestampMs - 40));
        while (auto render = live.renderNext(now, false)) {
            MeetingAudioMixer next = live;
            next.commit(*render->chunk.sourceTimestampMs);
            live = std::move(next);
            benchmark::DoNotOptimize(render->voiceEvidence);
            ++rendered;
        }
        ++w;
    }
    state.counters["windows_rendered"] = static_cast<double>(rendered);
    state.counters["real_time_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 0.1, benchmark::Counter::kIsRate);
}

void BM_MixWindowWithEvidence(benchmark::State& state) { runWindows(state, true, 0); }
void BM_MixUnalignedWindowWithEvidence(benchmark::State& state) { runWindows(state, true, 50); }
void BM_MixWindowWithoutEvidence(benchmark::State& state) { runWindows(state, false, 0); }

// A mixer at its capacity of 160 pending windows (16 s of lane audio, the
// most it can hold), after 44 s of committed session: 60 s of windows
// seen, with speaker-evidence history and counters.
MeetingAudioMixer fullMixer() {
    MeetingAudioMixer mixer(true);
    for (int64_t w = 0; w < 600; ++w) {
        const int64_t start = 100 * w;
        if (w >= 160) {
            auto render = mixer.renderNext(start, true);
            mixer.commit(*render->chunk.sourceTimestampMs);
        }
        mixer.append(chunk(start, 3000, 7.0), CaptureSourceKind::microphone, start, lane(start));
        mixer.append(chunk(start, 2, 11.0), CaptureSourceKind::meetingAudio, start, lane(start - 40));
    }
    return mixer;
}

void BM_CopyMixerHolding160Windows(benchmark::State& state) {
    const MeetingAudioMixer mixer = fullMixer();
    for (auto _ : state) {
        MeetingAudioMixer copy = mixer;
        benchmark::DoNotOptimize(copy);
        benchmark::ClobberMemory();
    }
    state.counters["windows"] = static_cast<double>(mixer.windowCount());
}

// Baseline: what the same copy costs when every window is copied.
void BM_DeepCopy160Windows(benchmark::State& state) {
    const MeetingAudioMixer mixer = fullMixer();
    std::vector<MeetingAudioMixer::Window> windows;
    for (int64_t start : mixer.windowStarts()) windows.push_back(*mixer.window(start));
    for (auto _ : state) {
        std::vector<MeetingAudioMixer::Window> copy = windows;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}

// The owner's commit on a copy of a full mixer: copy, commit, adopt.
void BM_CommitOnCopyOfFullMixer(benchmark::State& state) {
    const MeetingAudioMixer mixer = fullMixer();
    MeetingAudioMixer rendered = mixer;
    const auto render = rendered.renderNext(0, true);
    for (auto _ : state) {
        MeetingAudioMixer copy = rendered;
        copy.commit(*render->chunk.sourceTimestampMs);
        benchmark::DoNotOptimize(copy);
    }
}

}  // namespace

BENCHMARK(BM_MixWindowWithEvidence);
BENCHMARK(BM_MixUnalignedWindowWithEvidence);
BENCHMARK(BM_MixWindowWithoutEvidence);
BENCHMARK(BM_CopyMixerHolding160Windows);
BENCHMARK(BM_DeepCopy160Windows);
BENCHMARK(BM_CommitOnCopyOfFullMixer);
