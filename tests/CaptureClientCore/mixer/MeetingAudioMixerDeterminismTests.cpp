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

// A session of lane chunks: both lanes advance together, mostly continuous,
// with jitter that snaps, small gaps, skipped chunks, repeats and chunks
// that arrive too late; audio that stays in one mode for a while (silence,
// a noise floor, speech, clipping noise, a loud tone); provenance of every
// kind, with lane offsets that move now and then.
std::vector<Append> randomSession(uint64_t seed, int steps) {
    std::mt19937_64 random(seed);
    auto pick = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
    std::array<int64_t, 2> next{pick(300), pick(300)};
    std::array<int64_t, 2> offsets{pick(80) - 40, pick(80) - 40};
    std::array<int64_t, 2> modes{0, 0};
    std::vector<Append> session;
    int64_t clock = 0;
    for (int step = 0; step < steps; ++step) {
        clock += 100;
        const size_t firstLane = static_cast<size_t>(pick(2));
        for (size_t turn = 0; turn < 2; ++turn) {
            const size_t lane = turn == 0 ? firstLane : 1 - firstLane;
            const CaptureSourceKind kind = lane == 0 ? mic : meet;
            int64_t ts = next[lane];
            switch (pick(60)) {
                case 0: case 1: ts -= 1; break;
                case 2: case 3: ts += 1; break;
                case 4: ts += 2 + pick(40); break;
                case 5: ts += 150 + pick(400); break;
                case 6: ts -= 100; break;  // a repeat: overlapping or late
                case 7: next[lane] += 100; continue;  // the lane skips a chunk
                default: break;
            }
            if (ts < 0) ts = 0;
            next[lane] = ts + 100;
            if (pick(60) == 0) offsets[lane] += pick(9) - 4;
            // Scenes last about two seconds; the far end is quiet half the time.
            if (pick(20) == 0) modes[lane] = kind == meet && pick(2) == 0 ? pick(2) : pick(5);

            std::vector<int16_t> samples(1600, 0);
            const double phase = static_cast<double>(pick(1000));
            for (int i = 0; i < 1600; ++i) {
                switch (modes[lane]) {
                    case 0: break;                                                     // silence
                    case 1: samples[i] = static_cast<int16_t>(pick(7) - 3); break;     // noise floor
                    case 2: samples[i] = static_cast<int16_t>(400 * std::sin((i + phase) / 9.0)); break;
                    case 3: samples[i] = static_cast<int16_t>(pick(65536) - 32768); break;  // clipping noise
                    default: samples[i] = static_cast<int16_t>(30000 * std::sin((i + phase) / 23.0)); break;
                }
            }
            MixLaneProvenance provenance;
            provenance.echoCancellationVerified = pick(8) != 0;
            if (pick(30) != 0) provenance.rawSourceTimestampMs = ts - offsets[lane];
            if (!provenance.echoCancellationVerified && pick(2) == 0) {
                provenance.echoCancellationRefusal = CaptureCapability::allEchoCancellationEvidenceRefusals[pick(10)];
            }
            if (kind == mic && pick(15) == 0) {
                provenance.microphoneSilenced = true;
                if (pick(4) != 0) std::fill(samples.begin(), samples.end(), int16_t{0});
            }
            session.push_back({chunkOf(ts, samples), kind, std::max(clock, ts + 100) + pick(120), provenance});
        }
    }
    return session;
}

// Everything a journaled state holds, compared field by field.
::testing::AssertionResult sameState(const CaptureMeetingMixState& a, const CaptureMeetingMixState& b) {
    if (a.version != b.version || a.sessionId != b.sessionId || a.meetingId != b.meetingId ||
        a.sourceId != b.sourceId || a.sourceEpoch != b.sourceEpoch || a.committedSequence != b.committedSequence ||
        a.microphoneMuted != b.microphoneMuted || a.clocks != b.clocks || a.journalRevision != b.journalRevision) {
        return ::testing::AssertionFailure() << "state fields differ";
    }
    const MeetingAudioMixer& x = a.mixer;
    const MeetingAudioMixer& y = b.mixer;
    if (x.windowStarts() != y.windowStarts()) return ::testing::AssertionFailure() << "window starts differ";
    for (int64_t start : x.windowStarts()) {
        if (!(*x.window(start) == *y.window(start))) return ::testing::AssertionFailure() << "window " << start;
    }
    if (x.inputEnd(mic) != y.inputEnd(mic) || x.inputEnd(meet) != y.inputEnd(meet) ||
        x.committedEndMs() != y.committedEndMs() || x.limiterGain() != y.limiterGain() ||
        x.speakerEvidence() != y.speakerEvidence()) {
        return ::testing::AssertionFailure() << "mixer fields differ";
    }
    return ::testing::AssertionSuccess();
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
            if (checkJournal_) {
                // The journal holds the window before its frame is committed:
                // a plain save of the lanes appended since, then the commit.
                save(live_);
                journal(committed, start);
            }
            live_ = committed;
            frames_.push_back({*render, digest});
            checkCounters();
        }
    }

    // Journals `mixer` as a plain save (no frame committed).
    void save(const MeetingAudioMixer& mixer) {
        CaptureMeetingMixState next = stored_;
        next.mixer = mixer;
        next.journalRevision = *stored_.journalRevision + 1;
        const CaptureMeetingMixDelta delta(stored_, next);
        const auto read = CaptureMeetingMixDelta::fromJson(json::parse(json::encode(delta.toJson())));
        CaptureMeetingMixState replayed;
        ASSERT_NO_THROW(replayed = read.applying(stored_, std::nullopt));
        ASSERT_TRUE(sameState(replayed, next));
        stored_ = replayed;
    }

    void journal(const MeetingAudioMixer& committed, int64_t start) {
        CaptureMeetingMixState next = stored_;
        next.mixer = committed;
        next.committedSequence = stored_.committedSequence + 1;
        next.journalRevision = *stored_.journalRevision + 1;
        ASSERT_NO_THROW(next.validate());

        // Full state (every few commits: it is the costly check): decoded,
        // it renders the next window like the live copy.
        if (++commits_ % 3 == 0) checkFullState(next, committed);

        // Delta against the stored state, written, read back and applied.
        const CaptureMeetingMixDelta delta(stored_, next);
        const auto read = CaptureMeetingMixDelta::fromJson(json::parse(json::encode(delta.toJson())));
        CaptureMeetingMixState replayed;
        ASSERT_NO_THROW(replayed = read.applying(stored_, start));
        ASSERT_TRUE(sameState(replayed, next));
        stored_ = replayed;
    }

    void checkFullState(const CaptureMeetingMixState& next, const MeetingAudioMixer& committed) {
        const auto decoded = CaptureMeetingMixState::fromJson(json::parse(json::encode(next.toJson())));
        ASSERT_TRUE(sameState(decoded, next));
        const auto fromJournal = recoveryRender(decoded.mixer);
        const auto fromLive = recoveryRender(committed);
        ASSERT_EQ(fromJournal.has_value(), fromLive.has_value());
        if (fromLive) {
            ASSERT_EQ(hex(fromJournal->digest), hex(fromLive->digest));
            ASSERT_EQ(fromJournal->render, fromLive->render);
        }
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
    int64_t commits_ = 0;
    int accepted_ = 0;
    int refused_ = 0;
};

struct SessionCase {
    uint64_t seed;
    bool speakerEvidence;
};

class RandomSessionTest : public ::testing::TestWithParam<SessionCase> {};

TEST_P(RandomSessionTest, SameInputGivesTheSameBytes) {
    const auto session = randomSession(GetParam().seed, 300);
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
    const auto session = randomSession(GetParam().seed, 120);
    SessionRun run(GetParam().speakerEvidence, true);
    run.play(session);
    EXPECT_FALSE(run.frames().empty());
    EXPECT_EQ(run.live().windowCount(), 0u);
    for (const Frame& frame : run.frames()) {
        for (int16_t sample : samplesOf(frame.render.chunk)) ASSERT_LE(std::abs(sample), 32760);
    }
}

TEST_P(RandomSessionTest, CopiesKeepTheirWindowsWhileTheOriginalMovesOn) {
    const auto session = randomSession(GetParam().seed, 120);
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
        if (a) {
            ASSERT_EQ(a->render, b->render);
        }
    }
}

// The sessions above reach every judgement: local voice, double talk,
// evaluated blocks without either, and each reason for not judging.
TEST(MeetingAudioMixerDeterminismTest, RandomSessionsReachEveryJudgement) {
    SpeakerEvidenceCounters total;
    for (uint64_t seed : {1, 2, 0x5eed, 2024}) {
        SessionRun run(true, false);
        run.play(randomSession(seed, 300));
        const auto counters = run.live().speakerEvidenceCounters();
        total.blocks += counters.blocks;
        total.evaluated += counters.evaluated;
        total.local += counters.local;
        total.doubleTalk += counters.doubleTalk;
        total.laneUnfilled += counters.laneUnfilled;
        total.offsetUnknown += counters.offsetUnknown;
        total.aecUnverified += counters.aecUnverified;
        total.historyIncomplete += counters.historyIncomplete;
    }
    EXPECT_GT(total.local, 0);
    EXPECT_GT(total.doubleTalk, 0);
    EXPECT_GT(total.evaluated, total.local + total.doubleTalk);
    EXPECT_GT(total.laneUnfilled, 0);
    EXPECT_GT(total.offsetUnknown, 0);
    EXPECT_GT(total.aecUnverified, 0);
    EXPECT_GT(total.historyIncomplete, 0);
}

INSTANTIATE_TEST_SUITE_P(Sessions, RandomSessionTest,
                         ::testing::Values(SessionCase{1, true}, SessionCase{2, true}, SessionCase{3, false},
                                           SessionCase{0x5eed, true}, SessionCase{77, false}, SessionCase{2024, true}),
                         [](const auto& info) {
                             return "seed" + std::to_string(info.param.seed) +
                                    (info.param.speakerEvidence ? "WithEvidence" : "WithoutEvidence");
                         });

// A pinned frame: the limiter, its rounding and the byte order of one fixed
// loud window never change silently (a build with contracted floating-point
// arithmetic, say, would change the bytes). The digest and gain were worked
// out independently of this code, from the limiter's definition.
TEST(MeetingAudioMixerDeterminismTest, FixedLoudWindowHasAKnownDigest) {
    std::vector<int16_t> micSamples(1600);
    std::vector<int16_t> meetSamples(1600);
    for (int64_t i = 0; i < 1600; ++i) {
        micSamples[i] = static_cast<int16_t>((i * 7919) % 60001 - 30000);
        meetSamples[i] = static_cast<int16_t>((i * 104729) % 50001 - 25000);
    }
    MeetingAudioMixer mixer;
    mixer.append(chunkOf(0, micSamples), mic, 0, {});
    mixer.append(chunkOf(0, meetSamples), meet, 0, {});
    const auto chunk = mixer.next(0, false);
    ASSERT_TRUE(chunk);
    const auto samples = samplesOf(*chunk);
    EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 4),
              (std::vector<int16_t>{-32760, -25238, -17710, -10176}));
    EXPECT_EQ(crypto::sha256Hex(std::span<const uint8_t>(chunk->data)),
              "8d5add6c33bb13c91cfdcc6a41ea9aea0caf266efacd5425dc6e2efb8dbf8025");
    EXPECT_EQ(mixer.renderedGain()->gain, 0.7129194284868141);
}

}  // namespace
}  // namespace CaptureClientCore
