/*
 * Checks the bounds of platform speaker evidence, its JSON form, and the text and order of the
 * surface and health enums. isValid holds the rules and make returns a value only when they are
 * met, so the table puts the same cases to both. Decoding applies the bounds as well, but reports
 * a breach as a JsonDecodingError. The decoding tests start from one valid sample and change
 * single members of its JSON, except for one test that breaks two at once to fix the order of the
 * checks.
 */
#include "CaptureClientCore/model/CapturePlatformEvidence.h"

#include <gtest/gtest.h>

#include "CaptureClientCore/model/PlatformSpeakerWire.h"
#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
using T = CapturePlatformTransition;

// Slot and state stay fixed and valid, so only the times can decide whether a case passes.
std::vector<T> transitionsAt(std::initializer_list<int64_t> times) {
    std::vector<T> result;
    for (auto at : times) result.push_back({1, true, at});
    return result;
}

TEST(CapturePlatformEvidenceTests, ValidityTable) {
    struct Case {
        const char* name;
        int64_t lag;
        std::vector<int64_t> active;
        std::vector<T> transitions;
        bool valid;
    };
    // Both lists are ascending and within the slot range, so only their lengths, 16 and 17, differ
    // in the eyes of the check.
    std::vector<int64_t> sixteen, seventeen;
    for (int64_t i = 0; i < 16; ++i) sixteen.push_back(i);
    seventeen = sixteen;
    seventeen.push_back(16);
    // Equal times are allowed, so identical transitions are valid and the count alone decides: 32
    // pass and 33 do not.
    std::vector<T> thirtyTwo(32, T{0, true, 5}), thirtyThree(33, T{0, true, 5});
    // The rows fix these limits: lag 0 to 10, slots 0 to 255, at most 16 active slots in strictly
    // rising order, and at most 32 transitions with times from 0 to 99 that never go back. Active
    // slots must rise strictly, so 3, 3 fails, while transition times may repeat, so 50, 50
    // passes.
    const Case cases[] = {
        {"empty", 0, {}, {}, true},
        {"lag -1", -1, {}, {}, false},
        {"lag 10", 10, {}, {}, true},
        {"lag 11", 11, {}, {}, false},
        {"duplicate active", 0, {3, 3}, {}, false},
        {"descending active", 0, {5, 2}, {}, false},
        {"bounds of slots", 0, {0, 255}, {}, true},
        {"slot 256", 0, {256}, {}, false},
        {"slot -1", 0, {-1}, {}, false},
        {"16 active", 0, sixteen, {}, true},
        {"17 active", 0, seventeen, {}, false},
        {"equal times", 0, {}, transitionsAt({50, 50}), true},
        {"times going back", 0, {}, transitionsAt({60, 10}), false},
        {"time 99", 0, {}, transitionsAt({99}), true},
        {"time 100", 0, {}, transitionsAt({100}), false},
        {"negative time", 0, {}, transitionsAt({-1}), false},
        {"transition slot 256", 0, {}, {T{256, true, 0}}, false},
        {"transition slot -1", 0, {}, {T{-1, false, 0}}, false},
        {"32 transitions", 0, {}, thirtyTwo, true},
        {"33 transitions", 0, {}, thirtyThree, false},
        {"active and transitions need not agree", 2, {7}, {T{9, false, 0}, T{9, true, 40}}, true},
    };
    for (const auto& c : cases) {
        // Both entry points get the same input, so a rule added to only one of them would be
        // caught.
        EXPECT_EQ(CapturePlatformEvidence::isValid(c.lag, c.active, c.transitions), c.valid) << c.name;
        auto made = CapturePlatformEvidence::make(c.lag, PlatformSurface::zoomWeb, PlatformCueHealth::ok, c.active,
                                                  c.transitions);
        EXPECT_EQ(made.has_value(), c.valid) << c.name;
        if (made) {
            EXPECT_EQ(made->v, 1);
            EXPECT_EQ(made->active, c.active);
        }
    }
}

// Dereferences the result of make without a check, so the values must stay within the bounds; an
// empty optional here would be undefined behaviour. Slot 9 is active although its transition
// switches it off, which the rules permit.
CapturePlatformEvidence sample() {
    return *CapturePlatformEvidence::make(1, PlatformSurface::teamsDesktop, PlatformCueHealth::share, {2, 9},
                                          {T{2, true, 10}, T{9, false, 60}});
}

TEST(CapturePlatformEvidenceTests, JsonWritesEveryKeyAndRoundTrips) {
    auto encoded = sample().toJson();
    // The line break inside the raw string is plain JSON whitespace and does not affect the
    // comparison.
    EXPECT_EQ(encoded, json::parse(R"({"v":1,"lagFrames":1,"surface":"teams-desktop","health":"share","active":[2,9],
        "transitions":[{"slot":2,"on":true,"atMs":10},{"slot":9,"on":false,"atMs":60}]})"));
    EXPECT_EQ(CapturePlatformEvidence::fromJson(encoded), sample());
    // Empty lists are written as [] and not left out, because decoding refuses an object without
    // transitions.
    auto empty = *CapturePlatformEvidence::make(0, PlatformSurface::meetWeb, PlatformCueHealth::ok, {}, {});
    EXPECT_EQ(empty.toJson()["active"], JsonValue::array());
    EXPECT_EQ(empty.toJson()["transitions"], JsonValue::array());
}

TEST(CapturePlatformEvidenceTests, DecodingFailures) {
    struct Case {
        const char* name;
        const char* key;
        JsonValue value;  // discarded = remove
        const char* description;  // empty: any decoding error
    };
    // Marks a member to be erased. A null would not do, since it is a real JSON value that a case
    // might want to store.
    const JsonValue removed(JsonValue::value_t::discarded);
    // The bounds rows share one message that starts with "active", even when the version, the lag
    // or a transition is at fault. Rows without a description fail for a wrong type, a missing
    // member or an unknown name, and their wording is left open.
    const Case cases[] = {
        {"version 2", "v", 2, "active: platform evidence out of bounds"},
        {"lag 11", "lagFrames", 11, "active: platform evidence out of bounds"},
        {"descending active", "active", json::parse("[5,2]"), "active: platform evidence out of bounds"},
        {"transition at 100", "transitions", json::parse(R"([{"slot":1,"on":true,"atMs":100}])"),
         "active: platform evidence out of bounds"},
        {"unknown surface", "surface", "Zoom-Desktop", ""},
        {"unknown health", "health", "bad", ""},
        {"missing v", "v", removed, ""},
        {"missing transitions", "transitions", removed, ""},
        {"transition missing on", "transitions", json::parse(R"([{"slot":1,"atMs":1}])"), ""},
        {"active as text", "active", "2,9", ""},
    };
    for (const auto& c : cases) {
        auto object = sample().toJson();
        if (c.value.is_discarded()) {
            object.erase(c.key);
        } else {
            object[c.key] = c.value;
        }
        // Caught by hand instead of with EXPECT_THROW, because the message and the kind are
        // examined afterwards.
        try {
            CapturePlatformEvidence::fromJson(object);
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const JsonDecodingError& error) {
            if (*c.description) {
                EXPECT_STREQ(error.what(), c.description) << c.name;
                EXPECT_EQ(error.kind(), JsonDecodingError::Kind::dataCorrupted) << c.name;
            }
        }
    }
}

TEST(CapturePlatformEvidenceTests, BoundsAreCheckedBeforeTheSurface) {
    // Both the version and the surface are wrong: the bounds failure wins.
    auto object = sample().toJson();
    object["v"] = 3;
    object["surface"] = "nowhere";
    try {
        CapturePlatformEvidence::fromJson(object);
        ADD_FAILURE() << "decoded";
    } catch (const JsonDecodingError& error) {
        // The text names active although only v and surface were changed, so it does not tell a
        // caller which member is wrong.
        EXPECT_STREQ(error.what(), "active: platform evidence out of bounds");
    }
}

TEST(PlatformSurfaceTests, RawValuesWebFlagAndHealthOrder) {
    struct Case {
        const char* text;
        std::optional<PlatformSurface> surface;
        bool web;
    };
    // Only the exact lower-case spelling with a hyphen is known. For rows without a surface the
    // web flag is never read.
    const Case cases[] = {
        {"meet-web", PlatformSurface::meetWeb, true},       {"zoom-web", PlatformSurface::zoomWeb, true},
        {"zoom-desktop", PlatformSurface::zoomDesktop, false}, {"teams-web", PlatformSurface::teamsWeb, true},
        {"teams-desktop", PlatformSurface::teamsDesktop, false}, {"Zoom-Desktop", std::nullopt, false},
        {"zoomDesktop", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto parsed = fromString(c.text, static_cast<PlatformSurface*>(nullptr));
        EXPECT_EQ(parsed, c.surface) << c.text;
        if (parsed) {
            EXPECT_EQ(isWeb(*parsed), c.web) << c.text;
            EXPECT_EQ(toString(*parsed), c.text);
        }
    }
    // The enumerators are ordered, and these comparisons pin that order from ok up to hidden.
    // Moving an enumerator would change the result of code that compares healths.
    EXPECT_LT(PlatformCueHealth::ok, PlatformCueHealth::stale);
    EXPECT_LT(PlatformCueHealth::stale, PlatformCueHealth::share);
    EXPECT_LT(PlatformCueHealth::share, PlatformCueHealth::gap);
    EXPECT_LT(PlatformCueHealth::gap, PlatformCueHealth::hidden);
    // Runs over the shared list of healths, so a value added there is tested for its text form
    // without a change here.
    for (auto health : allPlatformCueHealths) {
        EXPECT_EQ(fromString(toString(health), static_cast<PlatformCueHealth*>(nullptr)), health);
    }
    EXPECT_EQ(fromString("OK", static_cast<PlatformCueHealth*>(nullptr)), std::nullopt);
    EXPECT_EQ(PlatformSpeakerWire::observerSpeakingCapability, "observer_speaking_v1");
}

}  // namespace
}  // namespace CaptureClientCore
