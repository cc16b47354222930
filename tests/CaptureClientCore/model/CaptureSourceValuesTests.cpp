/*
 * Checks several small types around capture sources: the selection used for a rebind, mute
 * origins, timing observations, the client snapshot and the optional capabilities of an audio
 * source. The value types are tested for exact texts, equality and the raising of negative
 * backlogs to zero. For the capabilities, two fake sources are passed as plain CaptureAudioSource
 * references, and capability<T>() has to find at run time which extra interfaces each object
 * implements.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CaptureClientCore/model/CaptureAudioSource.h"
#include "CaptureClientCore/model/CaptureClientSnapshot.h"
#include "CaptureClientCore/model/CaptureMicrophoneMuteSource.h"
#include "CaptureClientCore/model/CaptureSourceRebindSelection.h"
#include "CaptureClientCore/model/CaptureSourceRestartEvent.h"
#include "CaptureClientCore/model/CaptureSourceTimingObservation.h"

namespace CaptureClientCore {
namespace {

using CaptureCapability::AudioApplicationIdentity;
using CaptureCapability::AudioApplicationScope;

// A selection holds either a microphone or a meeting application, and its kind follows from which
// one it is. The accessor for the other alternative returns null, so callers must check before
// using the pointer.
TEST(CaptureSourceRebindSelectionTests, KindAndEquality) {
    auto mic = CaptureSourceRebindSelection::microphone("BuiltInMicrophoneDevice");
    auto zoom = CaptureSourceRebindSelection::meetingApplication(
        AudioApplicationIdentity("us.zoom.xos", "Zoom", AudioApplicationScope::meetingApplicationProcessGroup));
    EXPECT_EQ(mic.sourceKind(), CaptureSourceKind::microphone);
    EXPECT_EQ(zoom.sourceKind(), CaptureSourceKind::meetingAudio);
    ASSERT_NE(mic.asMicrophone(), nullptr);
    EXPECT_EQ(mic.asMicrophone()->stableIdentifier, "BuiltInMicrophoneDevice");
    EXPECT_EQ(mic.asMeetingApplication(), nullptr);
    ASSERT_NE(zoom.asMeetingApplication(), nullptr);
    EXPECT_EQ(zoom.asMeetingApplication()->identity.bundleIdentifier, "us.zoom.xos");

    EXPECT_EQ(mic, CaptureSourceRebindSelection::microphone("BuiltInMicrophoneDevice"));
    EXPECT_NE(mic, CaptureSourceRebindSelection::microphone("USBMic"));
    // Equality covers the display name too: the same bundle identifier with "Zoom Workplace"
    // instead of "Zoom" is a different selection. Code that compares selections will see a renamed
    // application as a change.
    EXPECT_NE(zoom, CaptureSourceRebindSelection::meetingApplication(
                        AudioApplicationIdentity("us.zoom.xos", "Zoom Workplace", AudioApplicationScope::meetingApplicationProcessGroup)));
    // A device and an application are different selections even with the same text.
    EXPECT_NE(CaptureSourceRebindSelection::microphone("us.zoom.xos"), zoom);
}

TEST(CaptureMicrophoneMuteSourceTests, StringsAndSyncDirections) {
    // Each origin has two texts, its own name and the direction used for syncing. They agree for
    // desktop but differ for hud, which gives "app", and for extension, which gives "page".
    struct Case {
        CaptureMicrophoneMuteSource source;
        const char* text;
        const char* direction;
    };
    const Case cases[] = {
        {CaptureMicrophoneMuteSource::hud, "hud", "app"},
        {CaptureMicrophoneMuteSource::extension, "extension", "page"},
        {CaptureMicrophoneMuteSource::desktop, "desktop", "desktop"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toString(c.source), c.text);
        EXPECT_EQ(syncDirection(c.source), c.direction);
        EXPECT_EQ(fromString(c.text, static_cast<CaptureMicrophoneMuteSource*>(nullptr)), c.source);
    }
    // "app" is a sync direction, not an origin, so it must not parse back to hud.
    EXPECT_EQ(fromString("app", static_cast<CaptureMicrophoneMuteSource*>(nullptr)), std::nullopt);
}

TEST(CaptureSourceTimingObservationTests, KindStrings) {
    using Kind = CaptureSourceTimingObservation::Kind;
    EXPECT_EQ(toString(Kind::workerAdmission), "worker_admission");
    EXPECT_EQ(toString(Kind::gap), "gap");
    EXPECT_EQ(fromString("worker_admission", static_cast<Kind*>(nullptr)), Kind::workerAdmission);
    EXPECT_EQ(fromString("gap", static_cast<Kind*>(nullptr)), Kind::gap);
    // Enumerator names aren't accepted as text, here or for the restart reason below.
    EXPECT_EQ(fromString("workerAdmission", static_cast<Kind*>(nullptr)), std::nullopt);
    EXPECT_EQ(toString(CaptureSourceSelfRestartReason::watchdogStall), "watchdog_stall");
    EXPECT_EQ(fromString("watchdogStall", static_cast<CaptureSourceSelfRestartReason*>(nullptr)), std::nullopt);

    CaptureSourceTimingObservation a{Kind::gap, std::nullopt, 5, std::nullopt, 1, 160};
    auto b = a;
    EXPECT_EQ(a, b);
    // After the copy, the snapshot is the one difference between a and b, so the inequality must
    // come from it. Its values are mostly zero, which shows that a nearly empty snapshot still
    // isn't the same as none.
    b.handoffSnapshot = CaptureCapability::CaptureAudioCallbackHandoffSnapshot{8, 0, 1, 0, 0, 0, false};
    EXPECT_NE(a, b) << "an absent snapshot equals only an absent snapshot";
}

TEST(CaptureClientSnapshotTests, NegativeBacklogIsStoredAsZero) {
    struct Case {
        int64_t given;
        int64_t stored;
    };
    // The smallest int64_t is included because it has no positive counterpart, so a version that
    // negated the value or took its absolute value would overflow. Raising to zero by comparison
    // doesn't: -250 gives 0 and 1200 stays 1200.
    for (auto c : {Case{-250, 0}, Case{0, 0}, Case{1200, 1200}, Case{std::numeric_limits<int64_t>::min(), 0}}) {
        // The backlog is the last of many positional arguments, several of them neighbouring bools
        // that the compiler would let you swap. The checks on sources and mute state below help to
        // catch a shift.
        CaptureClientSnapshot snapshot(CaptureClientLifecycle::active, std::nullopt, std::nullopt, false, std::nullopt,
                                       false, false, false, false, {CaptureSourceKind::microphone}, true, {}, false,
                                       false, std::nullopt, std::nullopt, {}, c.given);
        EXPECT_EQ(snapshot.deliveryBacklogMs, c.stored) << c.given;
        EXPECT_EQ(snapshot.capturingSources, std::set<CaptureSourceKind>{CaptureSourceKind::microphone});
        EXPECT_TRUE(snapshot.microphoneIsMuted);
    }
}

// Capabilities are separate bases, found at run time.
class RebindableSource final : public CaptureAudioSource,
                               public CaptureSourceSelectionRebinding,
                               public CaptureSourceFallbackReporting {
public:
    std::string sourceId() const override { return "mic"; }
    CaptureSourceKind kind() const override { return CaptureSourceKind::microphone; }
    boost::asio::awaitable<CaptureSourceReadiness> readiness() override { co_return CaptureSourceReadiness{}; }
    // The co_return makes the body a coroutine, which the awaitable return type needs; without it
    // the function would run off its end without returning a value.
    boost::asio::awaitable<void> start(int64_t, CaptureAudioChunkHandler) override { co_return; }
    boost::asio::awaitable<void> stop() override { co_return; }
    std::optional<CaptureSourceRebindSelection> committedSelection() const override { return committed; }
    boost::asio::awaitable<void> rebind(CaptureSourceRebindSelection, int64_t, CaptureAudioChunkHandler) override {
        co_return;
    }
    // Refuses a selection of the wrong kind and leaves the committed one as it was. No selection
    // at all is accepted and clears it, which is why the kind is tested just when a value is
    // present.
    bool restoreCommittedSelection(const std::optional<CaptureSourceRebindSelection>& selection) override {
        if (selection && selection->sourceKind() != CaptureSourceKind::microphone) return false;
        committed = selection;
        return true;
    }
    bool isUsingDefaultFallback() const override { return true; }

    // Public so that the test can read the object directly and see what a call through the
    // capability pointer changed.
    std::optional<CaptureSourceRebindSelection> committed;
};

// Implements the required interface and none of the optional ones, so that lookups on it have to
// come back null.
class PlainSource final : public CaptureAudioSource {
public:
    std::string sourceId() const override { return "app"; }
    CaptureSourceKind kind() const override { return CaptureSourceKind::meetingAudio; }
    boost::asio::awaitable<CaptureSourceReadiness> readiness() override { co_return CaptureSourceReadiness{}; }
    boost::asio::awaitable<void> start(int64_t, CaptureAudioChunkHandler) override { co_return; }
    boost::asio::awaitable<void> stop() override { co_return; }
};

TEST(CaptureAudioSourceTests, CapabilitiesAreQueriedAtRunTime) {
    RebindableSource rebindable;
    PlainSource plain;
    // Both are handled through the base type, so the lookup can't learn the capabilities from the
    // static type.
    CaptureAudioSource& a = rebindable;
    CaptureAudioSource& b = plain;

    auto* rebinding = capability<CaptureSourceSelectionRebinding>(a);
    ASSERT_NE(rebinding, nullptr);
    EXPECT_TRUE(rebinding->restoreCommittedSelection(CaptureSourceRebindSelection::microphone("usb")));
    // Reading the object itself shows that the capability pointer refers to the same source, not
    // to a copy.
    EXPECT_EQ(rebindable.committed, CaptureSourceRebindSelection::microphone("usb"));
    ASSERT_NE(capability<CaptureSourceFallbackReporting>(a), nullptr);
    EXPECT_TRUE(capability<CaptureSourceFallbackReporting>(a)->isUsingDefaultFallback());
    // Having some capabilities says nothing about the others: each is looked up separately, and
    // one that isn't implemented gives null.
    EXPECT_EQ(capability<CaptureSourceSelfRestarting>(a), nullptr);
    EXPECT_EQ(capability<CaptureSourceRestartReporting>(a), nullptr);

    EXPECT_EQ(capability<CaptureSourceSelectionRebinding>(b), nullptr);
    // The cast checks that the lookup also works through a const reference.
    EXPECT_EQ(capability<CaptureSourceFallbackReporting>(static_cast<const CaptureAudioSource&>(b)), nullptr);
}

}  // namespace
}  // namespace CaptureClientCore
