/*
 * Checks the identity of an application whose audio is captured: how its scope is settled, how it
 * is written to and read from JSON, how it is compared and hashed, and which disclosure text it
 * yields. The constructor may replace the scope it is given, while fromJson keeps the stored one,
 * so the two ways of making an identity can differ for the same input. The scope that results then
 * decides the disclosure, in the language set around the call. An owned browser process also
 * becomes part of the stable identifier and of equality.
 */
#include "CaptureClientCore/model/AudioApplicationIdentity.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "foundation/Json.h"

namespace CaptureCapability {
namespace {

using Scope = AudioApplicationScope;
using CaptureFoundation::JsonDecodingError;
namespace json = CaptureFoundation::json;

TEST(AudioApplicationIdentityTests, InitializerNormalizesTheScope) {
    // The three numbers are the pid, the start seconds and the start microseconds, in that order.
    const BrowserProcessInstance instance{501, 17, 12};
    struct Case {
        const char* bundle;
        Scope given;
        std::optional<BrowserProcessInstance> owned;
        Scope expected;
    };
    // An owned instance outranks everything and forces the owned scope, even for us.zoom.xos.
    // Without one, an owned scope given for Chrome is left alone, and otherwise a known bundle
    // gets the scope of its kind whatever was passed. An unknown bundle keeps the scope it was
    // given.
    const Case cases[] = {
        {"us.zoom.xos", Scope::browserProcessGroup, std::nullopt, Scope::meetingApplicationProcessGroup},
        {"com.microsoft.teams2", Scope::browserProcessGroup, std::nullopt, Scope::meetingApplicationProcessGroup},
        {"com.google.Chrome", Scope::meetingApplicationProcessGroup, std::nullopt, Scope::browserProcessGroup},
        {"com.apple.Safari", Scope::meetingApplicationProcessGroup, std::nullopt, Scope::browserProcessGroup},
        {"com.google.Chrome", Scope::ownedBrowserProcessGroup, std::nullopt, Scope::ownedBrowserProcessGroup},
        {"com.google.Chrome", Scope::browserProcessGroup, instance, Scope::ownedBrowserProcessGroup},
        {"us.zoom.xos", Scope::meetingApplicationProcessGroup, instance, Scope::ownedBrowserProcessGroup},
        {"com.example.other", Scope::browserProcessGroup, std::nullopt, Scope::browserProcessGroup},
        {"com.example.other", Scope::meetingApplicationProcessGroup, std::nullopt, Scope::meetingApplicationProcessGroup},
        {"US.ZOOM.XOS", Scope::browserProcessGroup, std::nullopt, Scope::browserProcessGroup},  // exact match only
    };
    for (const auto& c : cases) {
        AudioApplicationIdentity identity(c.bundle, "Name", c.given, c.owned);
        EXPECT_EQ(identity.scope, c.expected) << c.bundle;
        // Settling the scope must not add or drop the instance: a Chrome identity given the owned
        // scope without an instance still has none.
        EXPECT_EQ(identity.ownedBrowserProcess, c.owned) << c.bundle;
    }
}

// Without an instance the identifier is the bundle alone. With one, the pid and both parts of the
// start time are appended, so two processes of the same browser, or a reused pid with another
// start time, get different identifiers.
TEST(AudioApplicationIdentityTests, StableIdentifier) {
    EXPECT_EQ(AudioApplicationIdentity("us.zoom.xos", "Zoom", Scope::meetingApplicationProcessGroup).stableIdentifier(),
              "us.zoom.xos");
    AudioApplicationIdentity owned("com.google.Chrome", "Chrome", Scope::ownedBrowserProcessGroup,
                                   BrowserProcessInstance{501, 17, 12});
    EXPECT_EQ(owned.stableIdentifier(), "com.google.Chrome:501:17:12");
}

TEST(AudioApplicationIdentityTests, DecodingKeepsTheStoredScope) {
    // The initializer would make this a meeting application.
    auto identity = AudioApplicationIdentity::fromJson(
        json::parse(R"({"bundleIdentifier":"us.zoom.xos","name":"Zoom","scope":"browser_process_group"})"));
    // Decoding must not run the constructor's scope rules, or a stored identity would no longer
    // equal the one that was written.
    EXPECT_EQ(identity.scope, Scope::browserProcessGroup);
    EXPECT_FALSE(identity.ownedBrowserProcess.has_value());
    // An absent instance is left out of the JSON and not written as null, though null is accepted
    // when reading.
    EXPECT_FALSE(identity.toJson().contains("ownedBrowserProcess"));
    EXPECT_EQ(AudioApplicationIdentity::fromJson(identity.toJson()), identity);
}

TEST(AudioApplicationIdentityTests, JsonWithOwnedInstanceRoundTrips) {
    AudioApplicationIdentity owned("com.google.Chrome", "Chrome", Scope::ownedBrowserProcessGroup,
                                   BrowserProcessInstance{501, 17, 12});
    auto encoded = owned.toJson();
    // The scope is stored in snake case. This spelling is part of the stored format, so renaming
    // the enumerator must not change it.
    EXPECT_EQ(encoded["scope"], "owned_browser_process_group");
    EXPECT_EQ(encoded["ownedBrowserProcess"], json::parse(R"({"pid":501,"startSeconds":17,"startMicroseconds":12})"));
    EXPECT_EQ(AudioApplicationIdentity::fromJson(encoded), owned);
}

// The cases are, in order: no scope, a scope spelled like the enumerator, an instance without its
// microseconds, a negative start time, and a pid of 4294967296. That pid is 2^32, which a plain
// cut to 32 bits would turn into 0, so the range has to be checked before narrowing.
TEST(AudioApplicationIdentityTests, RefusesMalformedJson) {
    const char* refused[] = {
        R"({"bundleIdentifier":"a","name":"b"})",
        R"({"bundleIdentifier":"a","name":"b","scope":"ownedBrowserProcessGroup"})",
        R"({"bundleIdentifier":"a","name":"b","scope":"browser_process_group","ownedBrowserProcess":{"pid":1,"startSeconds":2}})",
        R"({"bundleIdentifier":"a","name":"b","scope":"browser_process_group","ownedBrowserProcess":{"pid":1,"startSeconds":-2,"startMicroseconds":0}})",
        R"({"bundleIdentifier":"a","name":"b","scope":"browser_process_group","ownedBrowserProcess":{"pid":4294967296,"startSeconds":2,"startMicroseconds":0}})",
    };
    for (const char* text : refused) {
        // The texts are well-formed JSON, so the refusal is about their content. An instance that
        // is present but broken makes the whole identity fail and is not treated as absent.
        EXPECT_THROW(AudioApplicationIdentity::fromJson(json::parse(text)), JsonDecodingError) << text;
    }
    // A null instance reads as absent.
    auto identity = AudioApplicationIdentity::fromJson(
        json::parse(R"({"bundleIdentifier":"a","name":"b","scope":"browser_process_group","ownedBrowserProcess":null})"));
    EXPECT_FALSE(identity.ownedBrowserProcess.has_value());
}

TEST(AudioApplicationIdentityTests, EqualityAndHashCoverEveryField) {
    AudioApplicationIdentity base("com.google.Chrome", "Chrome", Scope::ownedBrowserProcessGroup,
                                  BrowserProcessInstance{501, 17, 12});
    // Only the start microseconds differ, 13 against 12, with the same pid and seconds. That is
    // enough to make it another process.
    auto otherStart = AudioApplicationIdentity("com.google.Chrome", "Chrome", Scope::ownedBrowserProcessGroup,
                                               BrowserProcessInstance{501, 17, 13});
    auto otherName = AudioApplicationIdentity("com.google.Chrome", "Google Chrome", Scope::ownedBrowserProcessGroup,
                                              BrowserProcessInstance{501, 17, 12});
    EXPECT_NE(base, otherStart);
    EXPECT_NE(base, otherName);
    // Four values go in and base is there twice, so three must remain. Equal identities must hash
    // alike for the duplicate to be found, and the two variants must stay apart even if their
    // hashes collide.
    std::unordered_set<AudioApplicationIdentity> set{base, otherStart, otherName, base};
    EXPECT_EQ(set.size(), 3u);
}

TEST(AudioApplicationIdentityTests, DisclosureFollowsScopeAndLanguage) {
    AudioApplicationIdentity browser("com.google.Chrome", "Chrome", Scope::browserProcessGroup);
    AudioApplicationIdentity zoom("us.zoom.xos", "Zoom", Scope::meetingApplicationProcessGroup);
    // Built with the browser scope on purpose: the instance turns it into the owned scope, so the
    // text expected below is the one for an owned browser and not the one about every tab.
    AudioApplicationIdentity owned("com.google.Chrome", "Chrome", Scope::browserProcessGroup,
                                   BrowserProcessInstance{1, 2, 3});
    // disclosure takes no language argument and follows the language that withLanguage sets for
    // the callback, so the expectations have to run inside it.
    CaptureAppLanguage::withLanguage(CaptureAppLanguage::en, [&] {
        EXPECT_EQ(browser.disclosure(), "Includes audio from every browser tab.");
        // The whole-browser line comes from a separate function and must stay word for word the
        // same as the browser disclosure.
        EXPECT_EQ(CaptureMeetingAudioCopy::wholeBrowserLine(), "Includes audio from every browser tab.");
        EXPECT_EQ(zoom.disclosure(), "Includes audio from this meeting app and anything it opens.");
        EXPECT_EQ(owned.disclosure(),
                  "Includes this meeting browser. Keep personal tabs in your regular browser.");
    });
    CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, [&] {
        EXPECT_EQ(browser.disclosure(), "ブラウザのすべてのタブの音声が含まれます。");
    });
    CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr, [&] {
        EXPECT_EQ(zoom.disclosure(), "Inclut l'audio de cette app de réunion et de tout ce qu'elle ouvre.");
    });
}

}  // namespace
}  // namespace CaptureCapability
