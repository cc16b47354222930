/*
 * Checks the echo canceller's C interface: which sample rates get a handle, what misuse returns,
 * how settings and metrics behave, and how much echo is removed. The quality tests synthesise
 * far-end speech, pass it through a simulated echo path to make the microphone signal, and feed
 * both in 10 ms blocks, render before capture. Capture works in place, so a copy of the microphone
 * goes in and the original stays for comparing energies. The handle tests expect a destroyed
 * handle to be refused with -1, even while a newer canceller is alive.
 */
#include "aec_bridge/kelbrin_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "tests/aec_bridge/SpeechLikeSignal.h"

namespace {

using CaptureTestAudio::SpeechLikeVoice;

struct HandleDeleter {
    void operator()(kelbrin_aec* handle) const { kelbrin_aec_destroy(handle); }
};
using Handle = std::unique_ptr<kelbrin_aec, HandleDeleter>;

Handle make(int32_t rate) { return Handle(kelbrin_aec_create(rate)); }

TEST(KelbrinAecCreate, AcceptsOnlyTheThreeRatesWithTheirBlockSizes) {
    struct Case {
        int32_t rate;
        int32_t framesPerBlock;  // -1: no handle
    };
    // A block is 10 ms of audio, so its size is rate / 100: 48000 gives 480.
    for (auto [rate, frames] : std::vector<Case>{{16000, 160}, {32000, 320}, {48000, 480}, {44100, -1}, {8000, -1}, {0, -1}, {-48000, -1}}) {
        SCOPED_TRACE(rate);
        auto handle = make(rate);
        if (frames < 0) {
            EXPECT_EQ(handle, nullptr);
            continue;
        }
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(kelbrin_aec_frames_per_block(handle.get()), frames);
        EXPECT_EQ(kelbrin_aec_render_channels(handle.get()), 1);
        EXPECT_EQ(kelbrin_aec_stream_delay_ms(handle.get()), 0);
        std::vector<int16_t> block(static_cast<size_t>(frames), 0);
        EXPECT_EQ(kelbrin_aec_process_render(handle.get(), block.data(), frames), 0);
        EXPECT_EQ(kelbrin_aec_process_capture(handle.get(), block.data(), frames), 0);
    }
}

// Every entry point, misused: null handle, a destroyed handle, a made-up
// handle, wrong sizes and null buffers. Each returns its status; none crashes.
TEST(KelbrinAecMisuse, EveryEntryPointReturnsItsStatus) {
    // Holds 960 samples so that the oversized calls below, 481 and 960, still point at real memory
    // and are refused for their size alone.
    std::vector<int16_t> block(960, 0);
    kelbrin_aec_metrics metrics{};

    auto destroyed = kelbrin_aec_create(48000);
    ASSERT_NE(destroyed, nullptr);
    kelbrin_aec_destroy(destroyed);
    kelbrin_aec_destroy(destroyed);  // a second destroy does nothing
    // An address that create did not return. Getting -1 for it means the library cannot simply
    // follow the pointer; it has to recognise its own handles first.
    auto madeUp = reinterpret_cast<kelbrin_aec*>(uintptr_t{0xdead0});
    auto live = make(48000);
    ASSERT_NE(live, nullptr);

    struct Case {
        std::string name;
        std::function<int()> call;
        int expected;
    };
    std::vector<Case> cases;
    for (auto [label, handle] : std::vector<std::pair<std::string, kelbrin_aec*>>{{"null", nullptr}, {"destroyed", destroyed}, {"made-up", madeUp}}) {
        // A structured binding cannot be captured directly before C++20, so each lambda copies it
        // as h. block and metrics are held by reference and outlive the cases.
        cases.push_back({label + " reset", [h = handle] { return kelbrin_aec_reset(h); }, -1});
        cases.push_back({label + " channels", [h = handle] { return kelbrin_aec_set_render_channels(h, 1); }, -1});
        cases.push_back({label + " delay", [h = handle] { return kelbrin_aec_set_stream_delay_ms(h, 10); }, -1});
        cases.push_back({label + " render", [h = handle, &block] { return kelbrin_aec_process_render(h, block.data(), 480); }, -1});
        cases.push_back({label + " capture", [h = handle, &block] { return kelbrin_aec_process_capture(h, block.data(), 480); }, -1});
        cases.push_back({label + " metrics", [h = handle, &metrics] { return kelbrin_aec_get_metrics(h, &metrics); }, -1});
        cases.push_back({label + " frames", [h = handle] { return kelbrin_aec_frames_per_block(h); }, -1});
    }
    auto h = live.get();
    cases.push_back({"render null buffer", [h] { return kelbrin_aec_process_render(h, nullptr, 480); }, -1});
    cases.push_back({"render 479", [h, &block] { return kelbrin_aec_process_render(h, block.data(), 479); }, -1});
    cases.push_back({"render 960 mono", [h, &block] { return kelbrin_aec_process_render(h, block.data(), 960); }, -1});
    cases.push_back({"render negative", [h, &block] { return kelbrin_aec_process_render(h, block.data(), -480); }, -1});
    cases.push_back({"capture null buffer", [h] { return kelbrin_aec_process_capture(h, nullptr, 480); }, -1});
    cases.push_back({"capture 481", [h, &block] { return kelbrin_aec_process_capture(h, block.data(), 481); }, -1});
    cases.push_back({"metrics null record", [h] { return kelbrin_aec_get_metrics(h, nullptr); }, -1});
    cases.push_back({"channels 0", [h] { return kelbrin_aec_set_render_channels(h, 0); }, -1});
    cases.push_back({"channels 3", [h] { return kelbrin_aec_set_render_channels(h, 3); }, -1});
    // Asking for the count already in force succeeds. The mono render that follows shows that the
    // refused 0 and 3 left the block size at 480.
    cases.push_back({"channels 1 unchanged", [h] { return kelbrin_aec_set_render_channels(h, 1); }, 0});
    cases.push_back({"render 480 mono", [h, &block] { return kelbrin_aec_process_render(h, block.data(), 480); }, 0});
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
    kelbrin_aec_destroy(nullptr);  // allowed
    EXPECT_EQ(kelbrin_aec_render_channels(h), 1) << "a refused channel count keeps the old one";
}

TEST(KelbrinAecMisuse, ACaptureBlockOfTheWrongSizeIsLeftUntouched) {
    auto handle = make(48000);
    std::vector<int16_t> block(479);
    // A ramp makes a write visible, which silence would not if the library zeroed the block. The
    // largest value, 478 * 37 = 17686, still fits in int16_t.
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<int16_t>(i * 37);
    }
    auto before = block;
    EXPECT_EQ(kelbrin_aec_process_capture(handle.get(), block.data(), 479), -1);
    EXPECT_EQ(block, before);
}

TEST(KelbrinAecConfiguration, DelayIsClampedAndRenderChannelsFollowTheSetting) {
    auto handle = make(48000);
    // Delays outside 0 to 500 ms are stored at the nearer limit and still answer 0, so 900 becomes
    // 500.
    for (auto [given, stored] : std::vector<std::pair<int32_t, int32_t>>{{-20, 0}, {900, 500}, {120, 120}, {500, 500}, {0, 0}}) {
        EXPECT_EQ(kelbrin_aec_set_stream_delay_ms(handle.get(), given), 0);
        EXPECT_EQ(kelbrin_aec_stream_delay_ms(handle.get()), stored) << given;
    }
    std::vector<int16_t> block(960, 100);
    ASSERT_EQ(kelbrin_aec_set_render_channels(handle.get(), 2), 0);
    EXPECT_EQ(kelbrin_aec_render_channels(handle.get()), 2);
    // The render count is in samples over both channels, so in stereo 480 is half a block and 960
    // a whole one. Capture stays at 480.
    EXPECT_EQ(kelbrin_aec_process_render(handle.get(), block.data(), 480), -1);
    EXPECT_EQ(kelbrin_aec_process_render(handle.get(), block.data(), 960), 0);
    EXPECT_EQ(kelbrin_aec_process_capture(handle.get(), block.data(), 480), 0);
    // Reset keeps delay and formats.
    EXPECT_EQ(kelbrin_aec_reset(handle.get()), 0);
    EXPECT_EQ(kelbrin_aec_stream_delay_ms(handle.get()), 0);
    EXPECT_EQ(kelbrin_aec_render_channels(handle.get()), 2);
    EXPECT_EQ(kelbrin_aec_process_render(handle.get(), block.data(), 960), 0);
}

TEST(KelbrinAecMetrics, ZeroedRecordWithOnlyReportedBits) {
    auto handle = make(48000);
    kelbrin_aec_metrics metrics;
    // Fills the record with a non-zero pattern, so a field that get_metrics leaves unwritten fails
    // the zero check below.
    std::memset(&metrics, 0x5a, sizeof(metrics));
    ASSERT_EQ(kelbrin_aec_get_metrics(handle.get(), &metrics), 0);
    const struct {
        uint32_t bit;
        double value;
    } fields[] = {
        {KELBRIN_AEC_METRIC_ECHO_RETURN_LOSS, metrics.echo_return_loss},
        {KELBRIN_AEC_METRIC_ECHO_RETURN_LOSS_ENHANCEMENT, metrics.echo_return_loss_enhancement},
        {KELBRIN_AEC_METRIC_RESIDUAL_ECHO_LIKELIHOOD, metrics.residual_echo_likelihood},
        {KELBRIN_AEC_METRIC_RESIDUAL_ECHO_LIKELIHOOD_RECENT_MAX, metrics.residual_echo_likelihood_recent_max},
        {KELBRIN_AEC_METRIC_DIVERGENT_FILTER_FRACTION, metrics.divergent_filter_fraction},
        {KELBRIN_AEC_METRIC_DELAY_MS, static_cast<double>(metrics.delay_ms)},
        {KELBRIN_AEC_METRIC_DELAY_MEDIAN_MS, static_cast<double>(metrics.delay_median_ms)},
        {KELBRIN_AEC_METRIC_DELAY_STANDARD_DEVIATION_MS, static_cast<double>(metrics.delay_standard_deviation_ms)},
    };
    EXPECT_EQ(metrics.present & ~0xffu, 0u);
    for (const auto& field : fields) {
        if ((metrics.present & field.bit) == 0) {
            EXPECT_EQ(field.value, 0.0) << field.bit;
        }
    }
}

// Far-end speech played through an echo path (delay and attenuation) into
// the microphone; a near-end talker alone afterwards.
class KelbrinAecQuality : public ::testing::Test {
protected:
    static constexpr int32_t kRate = 48000;
    static constexpr size_t kBlock = 480;

    // Runs far end and microphone through the canceller block by block;
    // returns the cancelled microphone.
    std::vector<int16_t> run(kelbrin_aec* handle, const std::vector<int16_t>& farEnd, const std::vector<int16_t>& microphone) {
        // farEnd must be at least as long as microphone, because only the microphone's length
        // bounds the loop. A remainder shorter than kBlock is not processed and stays zero in the
        // result.
        std::vector<int16_t> out(microphone.size(), 0);
        for (size_t at = 0; at + kBlock <= microphone.size(); at += kBlock) {
            // Render goes first, so the canceller has the far-end block before the matching
            // microphone block. EXPECT is used because ASSERT returns without a value, which a
            // function returning a vector cannot do.
            EXPECT_EQ(kelbrin_aec_process_render(handle, farEnd.data() + at, kBlock), 0);
            // Capture overwrites its buffer, so the block is copied into out and cancelled there;
            // the microphone stays as it was for the energy comparison.
            std::copy_n(microphone.begin() + static_cast<std::ptrdiff_t>(at), kBlock, out.begin() + static_cast<std::ptrdiff_t>(at));
            EXPECT_EQ(kelbrin_aec_process_capture(handle, out.data() + at, kBlock), 0);
        }
        return out;
    }
};

TEST_F(KelbrinAecQuality, EchoIsReducedByAtLeast15dBAfterWarmUpAndNearEndSpeechPasses) {
    // Three stretches on one time line: warm-up from 0 to 4 s, echo only from 4 to 16 s, near-end
    // talker only from 16 to 24 s.
    const double warmUp = 4.0, echoOnly = 12.0, nearOnly = 8.0;
    const double total = warmUp + echoOnly + nearOnly;
    auto farFloat = CaptureTestAudio::speechLike(warmUp + echoOnly, kRate, SpeechLikeVoice{110, 7, 0.6});
    farFloat.resize(static_cast<size_t>(total * kRate), 0.0f);  // the far end falls silent
    // The echo has the length of its input, so padding the far end first gives both signals the
    // same 1152000 samples, as run needs.
    auto echo = CaptureTestAudio::echoPath(farFloat, kRate, 60, 0.35);
    auto near = CaptureTestAudio::speechLike(nearOnly, kRate, SpeechLikeVoice{210, 23, 0.4});
    std::vector<float> micFloat = echo;
    const auto nearStart = static_cast<size_t>((warmUp + echoOnly) * kRate);
    for (size_t i = 0; i < near.size() && nearStart + i < micFloat.size(); ++i) {
        // Added rather than assigned, because echo of the last far-end samples still arrives for
        // about 66 ms after nearStart: 60 ms of delay plus a 6 ms tail.
        micFloat[nearStart + i] += near[i];
    }
    auto farEnd = CaptureTestAudio::toPCM16(farFloat);
    auto microphone = CaptureTestAudio::toPCM16(micFloat);

    auto handle = make(kRate);
    // The delay given here is 40 ms while the simulated path takes 60 ms, so the 15 dB below must
    // be reached without an exact figure.
    ASSERT_EQ(kelbrin_aec_set_stream_delay_ms(handle.get(), 40), 0);
    auto out = run(handle.get(), farEnd, microphone);

    const auto echoBegin = static_cast<size_t>(warmUp * kRate);
    // Energy before over energy after, in dB, past the warm-up while only echo is present. 15 dB
    // means the energy falls to about 1/31.6. The floor of 1.0 avoids dividing by zero if the
    // output is silent.
    const double erle = 10 * std::log10(CaptureTestAudio::energy(microphone.data() + echoBegin, nearStart - echoBegin) /
                                        std::max(1.0, CaptureTestAudio::energy(out.data() + echoBegin, nearStart - echoBegin)));
    EXPECT_GE(erle, 15.0);

    // Near-end single talk, after the echo tail has died away (first 0.5 s skipped).
    const auto nearBegin = nearStart + kRate / 2;
    const size_t nearCount = microphone.size() - nearBegin;
    // Here the output is on top, so a loss comes out negative. 1 dB either way allows an energy
    // ratio from about 0.79 to 1.26.
    const double nearChange = 10 * std::log10(CaptureTestAudio::energy(out.data() + nearBegin, nearCount) /
                                              CaptureTestAudio::energy(microphone.data() + nearBegin, nearCount));
    EXPECT_LE(std::abs(nearChange), 1.0) << "near-end level changed by " << nearChange << " dB";

    kelbrin_aec_metrics metrics{};
    ASSERT_EQ(kelbrin_aec_get_metrics(handle.get(), &metrics), 0);
    EXPECT_NE(metrics.present & KELBRIN_AEC_METRIC_DELAY_MS, 0u);
    std::printf("ERLE %.1f dB, near-end change %.2f dB, delay %d ms\n", erle, nearChange, metrics.delay_ms);
}

TEST_F(KelbrinAecQuality, StereoRenderIsCancelledToo) {
    const double seconds = 12.0;
    auto left = CaptureTestAudio::speechLike(seconds, kRate, SpeechLikeVoice{130, 11, 0.5});
    auto leftEcho = CaptureTestAudio::echoPath(left, kRate, 30, 0.3);
    auto farMono = CaptureTestAudio::toPCM16(left);
    std::vector<int16_t> farStereo(farMono.size() * 2);
    for (size_t i = 0; i < farMono.size(); ++i) {
        farStereo[2 * i] = farMono[i];
        farStereo[2 * i + 1] = farMono[i];
    }
    auto microphone = CaptureTestAudio::toPCM16(leftEcho);
    auto handle = make(kRate);
    ASSERT_EQ(kelbrin_aec_set_render_channels(handle.get(), 2), 0);
    std::vector<int16_t> out(microphone.size());
    for (size_t at = 0; at + kBlock <= microphone.size(); at += kBlock) {
        // at counts frames, so the stereo offset is doubled: the second block starts at frame 480,
        // which is sample 960.
        ASSERT_EQ(kelbrin_aec_process_render(handle.get(), farStereo.data() + 2 * at, 2 * kBlock), 0);
        std::copy_n(microphone.begin() + static_cast<std::ptrdiff_t>(at), kBlock, out.begin() + static_cast<std::ptrdiff_t>(at));
        ASSERT_EQ(kelbrin_aec_process_capture(handle.get(), out.data() + at, kBlock), 0);
    }
    const size_t begin = 4 * kRate;
    const double erle = 10 * std::log10(CaptureTestAudio::energy(microphone.data() + begin, microphone.size() - begin) /
                                        std::max(1.0, CaptureTestAudio::energy(out.data() + begin, out.size() - begin)));
    EXPECT_GE(erle, 15.0);
}

}  // namespace

namespace {

// A destroy racing calls on another thread: the calls in flight finish on
// their own reference, later ones answer -1; nothing is freed under a call.
TEST(KelbrinAecMisuse, AHandleIsNeverGivenOutAgainAndStaysDeadAfterItsCancellerGoes) {
    std::vector<int16_t> block(160, 0);
    std::vector<kelbrin_aec*> earlier;
    // Each round destroys its canceller before the next create, when an allocator could hand back
    // the same address. The handle must differ all the same, or an old copy would reach the new
    // canceller.
    for (int round = 0; round < 4; ++round) {
        kelbrin_aec* handle = kelbrin_aec_create(16000);
        ASSERT_NE(handle, nullptr);
        for (kelbrin_aec* old : earlier) {
            EXPECT_NE(old, handle) << "round " << round;
            EXPECT_EQ(kelbrin_aec_process_capture(old, block.data(), 160), -1) << "round " << round;
        }
        EXPECT_EQ(kelbrin_aec_process_capture(handle, block.data(), 160), 0);
        // Near keys (other bits of the same slot) are refused too.
        for (uintptr_t offset : {uintptr_t{1}, uintptr_t{8}}) {
            EXPECT_EQ(kelbrin_aec_frames_per_block(reinterpret_cast<kelbrin_aec*>(reinterpret_cast<uintptr_t>(handle) + offset)), -1);
        }
        kelbrin_aec_destroy(handle);
        earlier.push_back(handle);
    }
}

TEST(KelbrinAecThreads, DestroyRacingCallsIsSafe) {
    for (int round = 0; round < 8; ++round) {
        kelbrin_aec* handle = kelbrin_aec_create(16000);
        ASSERT_NE(handle, nullptr);
        // Holds the caller back until this thread is ready to destroy, so that the 400 calls and
        // the destroy are likely to overlap.
        std::atomic<bool> go{false};
        std::atomic<int> refused{0};
        std::thread caller([&] {
            std::vector<int16_t> block(160, 100);
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                // Each call may succeed or be refused, depending on whether the destroy came
                // first; neither outcome fails the test.
                if (kelbrin_aec_process_render(handle, block.data(), 160) != 0) ++refused;
                if (kelbrin_aec_process_capture(handle, block.data(), 160) != 0) ++refused;
            }
        });
        go = true;
        std::this_thread::yield();
        kelbrin_aec_destroy(handle);
        // The thread uses this round's locals by reference, so it must end before they go out of
        // scope.
        caller.join();
        EXPECT_EQ(kelbrin_aec_reset(handle), -1);
    }
}

}  // namespace
