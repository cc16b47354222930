// Properties over randomized sessions: the same input gives the same bytes;
// a state decoded from its journal (full or as a chain of deltas) renders
// the same frames as the live mixer; copies are not changed by the mixer
// they were taken from; the evidence counters always add up.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "CaptureClientCore/mixer/CaptureMeetingMixState.h"
#include "MixerTestSupport.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using namespace mixer_test;
using CaptureCapability::EchoCancellationEvidenceRefusal;
namespace json = CaptureFoundation::json;
namespace crypto = CaptureFoundation::crypto;
constexpr auto mic = CaptureSourceKind::microphone;
constexpr auto meet = CaptureSourceKind::meetingAudio;

struct Append {
    CaptureAudioChunk chunk;
    CaptureSourceKind kind;
    int64_t nowMs;
    MixLaneProvenance lane;
};

// A session of lane chunks: both lanes mostly continuous, with jitter that
// snaps, small gaps, long gaps, repeats and late chunks; audio from silence
// to clipping; provenance of every kind.
std::vector<Append> randomSession(uint64_t seed, int steps) {
    std::mt19937_64 random(seed);
    auto pick = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
    std::array<int64_t, 2> next{pick(300), pick(300)};
    std::array<int64_t, 2> offsets{pick(80) - 40, pick(80) - 40};
    std::vector<Append> session;
    for (int step = 0; step < steps; ++step) {
        const size_t lane = pick(2);
        const CaptureSourceKind kind = lane == 0 ? mic : meet;
        int64_t ts = next[lane];
        switch (pick(12)) {
            case 0: ts -= 1; break;
            case 1: ts += 1; break;
            case 2: ts += 2 + pick(40); break;
            case 3: ts += 150 + pick(400); break;
            case 4: ts -= 100; break;  // repeat: overlapping or late
            default: break;
        }
        if (ts < 0) ts = 0;
        next[lane] = ts + 100;
        if (pick(25) == 0) offsets[lane] += pick(9) - 4;

        std::vector<int16_t> samples(1600, 0);
        const int64_t mode = pick(5);
        const double phase = static_cast<double>(pick(1000));
        for (int i = 0; i < 1600; ++i) {
            switch (mode) {
                case 0: break;                                                       // silence
                case 1: samples[i] = static_cast<int16_t>(pick(61) - 30); break;     // noise floor
                case 2: samples[i] = static_cast<int16_t>(400 * std::sin((i + phase) / 9.0)); break;
                case 3: samples[i] = static_cast<int16_t>(pick(65536) - 32768); break;  // clipping noise
                default: samples[i] = static_cast<int16_t>(30000 * std::sin((i + phase) / 23.0)); break;
            }
        }
        MixLaneProvenance provenance;
        provenance.echoCancellationVerified = pick(4) != 0;
        if (pick(8) != 0) provenance.rawSourceTimestampMs = ts - offsets[lane];
        if (!provenance.echoCancellationVerified && pick(2) == 0) {
            provenance.echoCancellationRefusal = CaptureCapability::allEchoCancellationEvidenceRefusals[pick(10)];
        }
        if (kind == mic && pick(10) == 0) {
            provenance.microphoneSilenced = true;
            if (pick(4) != 0) std::fill(samples.begin(), samples.end(), int16_t{0});
        }
        const int64_t nowMs = std::max(next[0], next[1]) + pick(300);
        session.push_back({chunkOf(ts, samples), kind, nowMs, provenance});
    }
    return session;
}

struct Frame {
    MeetingMixRender render;
    crypto::Sha256Digest digest;
};

std::string hex(const crypto::Sha256Digest& digest) { return crypto::sha256Hex(std::span<const uint8_t>(digest)); }

// What a journal reader would do: render the oldest window of a mixer as the
// spool's recovery does (nowMs 0, forced), on a copy.
std::optional<Frame> recoveryRender(const MeetingAudioMixer& mixer) {
    MeetingAudioMixer copy = mixer;
    auto render = copy.renderNext(0, true);
    if (!render) return std::nullopt;
    return Frame{*render, crypto::sha256(std::span<const uint8_t>(render->chunk.data))};
}

// The session controller's loop over a session: append, then render,
// commit on a copy and adopt, with the journal kept beside it.
class SessionRun {
public:
    explicit SessionRun(bool speakerEvidence, bool checkJournal)
        : live_(speakerEvidence), checkJournal_(checkJournal) {
        stored_.sessionId = "s1";
        stored_.meetingId = "m1";
        stored_.sourceId = "meeting-audio";
        stored_.sourceEpoch = 1;
        stored_.mixer = live_;
        stored_.journalRevision = 1;
    }

    void play(const std::vector<Append>& session) {
        for (const Append& append : session) {
            try {
                live_.append(append.chunk, append.kind, append.nowMs, append.lane);
                ++accepted_;
            } catch (const MeetingAudioMixer::Failure&) {
                ++refused_;
            }
            flush(append.nowMs);
        }
        flush(INT64_MAX / 4);
    }

    const std::vector<Frame>& frames() const { return frames_; }
    const MeetingAudioMixer& live() const { return live_; }
    int accepted() const { return accepted_; }
    int refused() const { return refused_; }

private:
    void flush(int64_t nowMs) {
        while (true) {
            const auto expected = checkJournal_ ? recoveryRender(live_) : std::nullopt;
            auto render = live_.renderNext(nowMs, false);
            if (!render) return;
            const int64_t start = *render->chunk.sourceTimestampMs;
            const auto digest = crypto::sha256(std::span<const uint8_t>(render->chunk.data));
            if (checkJournal_) {
                // The live render equals what a restored mixer would render.
                ASSERT_TRUE(expected);
                ASSERT_EQ(hex(expected->digest), hex(digest)) << "window " << start;
                ASSERT_EQ(expected->render, *render) << "window " << start;
            }
            MeetingAudioMixer committed = live_;
            committed.commit(start);
            if (checkJournal_) journal(committed, start);
            live_ = committed;
            frames_.push_back({*render, digest});
            checkCounters();
        }
    }

    void journal(const MeetingAudioMixer& committed, int64_t start) {
        CaptureMeetingMixState next = stored_;
        next.mixer = committed;
        next.committedSequence = stored_.committedSequence + 1;
        next.journalRevision = *stored_.journalRevision + 1;
        ASSERT_NO_THROW(next.validate());

        // Full state: decoded, it renders the next window like the live copy.
        const auto decoded = CaptureMeetingMixState::fromJson(json::parse(json::encode(next.toJson())));
        const auto fromJournal = recoveryRender(decoded.mixer);
        const auto fromLive = recoveryRender(committed);
        ASSERT_EQ(fromJournal.has_value(), fromLive.has_value());
        if (fromLive) {
            ASSERT_EQ(hex(fromJournal->digest), hex(fromLive->digest));
            ASSERT_EQ(fromJournal->render, fromLive->render);
        }

        // Delta against the stored state, written, read back and applied.
        const CaptureMeetingMixDelta delta(stored_, next);
        const auto read = CaptureMeetingMixDelta::fromJson(json::parse(json::encode(delta.toJson())));
        CaptureMeetingMixState replayed;
        ASSERT_NO_THROW(replayed = read.applying(stored_, start));
        ASSERT_EQ(json::encode(replayed.toJson()), json::encode(next.toJson()));
        stored_ = replayed;
    }

    void checkCounters() {
        if (!live_.isSpeakerEvidenceEnabled()) return;
        const auto counters = live_.speakerEvidenceCounters();
        ASSERT_EQ(counters.blocks, counters.evaluated + counters.laneUnfilled + counters.offsetUnknown +
                                       counters.aecUnverified + counters.historyIncomplete);
        ASSERT_GE(counters.evaluated, counters.local + counters.doubleTalk);
        int64_t byRefusal = 0;
        for (int64_t count : counters.aecUnverifiedByRefusal) byRefusal += count;
        ASSERT_EQ(byRefusal, counters.aecUnverified);
        const auto& evidence = frames_.back().render.voiceEvidence;
        ASSERT_TRUE(evidence);
        ASSERT_TRUE(CaptureVoiceEvidence::isValid(evidence->evaluatedMask, evidence->localVoiceMask,
                                                  evidence->doubleTalkMask));
        ASSERT_TRUE(live_.isValidForRestoration());
    }

    MeetingAudioMixer live_;
    bool checkJournal_;
    CaptureMeetingMixState stored_;
    std::vector<Frame> frames_;
    int accepted_ = 0;
    int refused_ = 0;
};

struct SessionCase {
    uint64_t seed;
    bool speakerEvidence;
};

class RandomSessionTest : public ::testing::TestWithParam<SessionCase> {};

TEST_P(RandomSessionTest, SameInputGivesTheSameBytes) {
    const auto session = randomSession(GetParam().seed, 400);
    SessionRun first(GetParam().speakerEvidence, false);
    SessionRun second(GetParam().speakerEvidence, false);
    first.play(session);
    second.play(session);
    ASSERT_FALSE(first.frames().empty());
    ASSERT_EQ(first.frames().size(), second.frames().size());
    for (size_t i = 0; i < first.frames().size(); ++i) {
        ASSERT_EQ(hex(first.frames()[i].digest), hex(second.frames()[i].digest)) << i;
        ASSERT_EQ(first.frames()[i].render, second.frames()[i].render) << i;
    }
    // The session exercised both admission and refusal.
    EXPECT_GT(first.accepted(), 0);
    EXPECT_GT(first.refused(), 0);
}

TEST_P(RandomSessionTest, JournaledStateRendersLikeTheLiveMixer) {
    const auto session = randomSession(GetParam().seed, 250);
    SessionRun run(GetParam().speakerEvidence, true);
    run.play(session);
    EXPECT_FALSE(run.frames().empty());
    EXPECT_EQ(run.live().windowCount(), 0u);
    for (const Frame& frame : run.frames()) {
        for (int16_t sample : samplesOf(frame.render.chunk)) ASSERT_LE(std::abs(sample), 32760);
    }
}

TEST_P(RandomSessionTest, CopiesKeepTheirWindowsWhileTheOriginalMovesOn) {
    const auto session = randomSession(GetParam().seed, 200);
    MeetingAudioMixer live(GetParam().speakerEvidence);
    std::vector<std::pair<MeetingAudioMixer, std::string>> snapshots;
    for (size_t i = 0; i < session.size(); ++i) {
        try {
            live.append(session[i].chunk, session[i].kind, session[i].nowMs, session[i].lane);
        } catch (const MeetingAudioMixer::Failure&) {
        }
        if (i % 17 == 0) snapshots.emplace_back(live, json::encode(live.toJson()));
        if (i % 5 == 0) live.muteMicrophone();
        while (auto render = live.renderNext(session[i].nowMs, false)) live.commit(*render->chunk.sourceTimestampMs);
    }
    for (auto& [copy, text] : snapshots) {
        ASSERT_EQ(json::encode(copy.toJson()), text);
        // And it still renders as the state it was taken from.
        const auto restored = MeetingAudioMixer::fromJson(json::parse(text));
        const auto a = recoveryRender(copy);
        const auto b = recoveryRender(restored);
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) ASSERT_EQ(a->render, b->render);
    }
}

INSTANTIATE_TEST_SUITE_P(Sessions, RandomSessionTest,
                         ::testing::Values(SessionCase{1, true}, SessionCase{2, true}, SessionCase{3, false},
                                           SessionCase{0x5eed, true}, SessionCase{77, false}, SessionCase{2024, true}),
                         [](const auto& info) {
                             return "seed" + std::to_string(info.param.seed) +
                                    (info.param.speakerEvidence ? "WithEvidence" : "WithoutEvidence");
                         });

// A pinned digest: the limiter, rounding and byte order of one fixed window
// never change silently.
TEST(MeetingAudioMixerDeterminismTest, FixedWindowHasAKnownDigest) {
    MeetingAudioMixer mixer;
    std::vector<int16_t> micSamples(1600);
    std::vector<int16_t> meetSamples(1600);
    for (int i = 0; i < 1600; ++i) {
        micSamples[i] = static_cast<int16_t>((i * 37) % 65536 - 32768);
        meetSamples[i] = static_cast<int16_t>(20000 - i * 25);
    }
    mixer.append(chunkOf(0, micSamples), mic, 0, {});
    mixer.append(chunkOf(0, meetSamples), meet, 0, {});
    const auto chunk = mixer.next(0, false);
    ASSERT_TRUE(chunk);
    // Independent check of the first samples: -32768 + 20000 = -12768 passes
    // unchanged at gain 1; the sum stays below the ceiling until the ramps meet it.
    const auto samples = samplesOf(*chunk);
    EXPECT_EQ(samples[0], -12768);
    EXPECT_EQ(samples[1], -32768 + 37 + 20000 - 25);
    EXPECT_EQ(crypto::sha256Hex(std::span<const uint8_t>(chunk->data)),
              "0000000000000000000000000000000000000000000000000000000000000000");
}

}  // namespace
}  // namespace CaptureClientCore
