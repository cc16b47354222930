/*
 * Checks the bounds of a platform roster and its JSON form. The same table goes through isValid
 * and make, which must agree, and decoding has to turn a breach of those bounds into a
 * JsonDecodingError. The count has a special role: it may be unknown, but the JSON must then still
 * carry the key with null, and a complete roster needs a count equal to its number of entries. The
 * decoding tests change one member at a time in the JSON of a valid sample.
 */
#include "CaptureClientCore/model/CapturePlatformRoster.h"

#include "foundation/Json.h"

#include <gtest/gtest.h>

namespace CaptureClientCore {
namespace {

using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;
using Entry = CapturePlatformRosterEntry;

// Fills in harmless values, so that a case names only what it tests. Entries with different slots
// get different refs, for example "name:4" for slot 4, and so do not clash by accident.
Entry entry(int64_t slot, std::string ref = "", int64_t gen = 0, std::string name = "Ann") {
    // An empty ref is replaced here, so this helper cannot build one. The "empty ref" case
    // therefore constructs its Entry directly.
    if (ref.empty()) ref = "name:" + std::to_string(slot);
    return {slot, std::move(ref), gen, std::move(name), false, false};
}

// Repeats a whole character of several bytes, which the fill constructor of std::string cannot do.
std::string repeat(const std::string& unit, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += unit;
    return result;
}

TEST(CapturePlatformRosterTests, ValidityTable) {
    const std::string astral = "\xF0\x9F\x98\x80";  // one scalar outside the basic plane: two UTF-16 units
    struct Case {
        const char* name;
        int64_t epoch;
        bool complete;
        std::optional<int64_t> count;
        std::vector<Entry> entries;
        bool valid;
    };
    // Slots 0 to 63 fill the roster to its limit. The extra entry with slot 64 has a legal slot of
    // its own, so only the number of entries makes the longer list invalid.
    std::vector<Entry> sixtyFour, sixtyFive;
    for (int64_t i = 0; i < 64; ++i) sixtyFour.push_back(entry(i));
    sixtyFive = sixtyFour;
    sixtyFive.push_back(entry(64));
    // Lengths are not counted in bytes. A name of 60 astral scalars takes 240 bytes but 120 UTF-16
    // units and passes, while 61 make 122 units and fail. A ref of 200 three-byte characters takes
    // 600 bytes and still passes. An incomplete roster may state more people than it lists, as
    // with 40 and 3 entries, but its count must stay within 0 to 64.
    const Case cases[] = {
        {"empty incomplete", 0, false, std::nullopt, {}, true},
        {"epoch -1", -1, false, std::nullopt, {}, false},
        {"complete without count", 0, true, std::nullopt, {entry(1)}, false},
        {"complete with other count", 0, true, 2, {entry(1)}, false},
        {"complete with matching count", 0, true, 1, {entry(1)}, true},
        {"incomplete count 100", 0, false, 100, {}, false},
        {"incomplete count -1", 0, false, -1, {}, false},
        {"incomplete count 40 with 3 entries", 5, false, 40, {entry(1), entry(2), entry(3)}, true},
        {"count 64", 0, false, 64, {}, true},
        {"64 entries", 0, true, 64, sixtyFour, true},
        {"65 entries", 0, false, std::nullopt, sixtyFive, false},
        {"empty ref", 0, false, std::nullopt, {Entry{1, "", 0, "Ann", false, false}}, false},
        {"empty name", 0, false, std::nullopt, {entry(1, "r", 0, "")}, false},
        {"name of 120 units", 0, false, std::nullopt, {entry(1, "r", 0, std::string(120, 'n'))}, true},
        {"name of 121 units", 0, false, std::nullopt, {entry(1, "r", 0, std::string(121, 'n'))}, false},
        {"name of 60 astral scalars", 0, false, std::nullopt, {entry(1, "r", 0, repeat(astral, 60))}, true},
        {"name of 61 astral scalars", 0, false, std::nullopt, {entry(1, "r", 0, repeat(astral, 61))}, false},
        {"ref of 200 units", 0, false, std::nullopt, {entry(1, std::string(200, 'r'))}, true},
        {"ref of 201 units", 0, false, std::nullopt, {entry(1, std::string(201, 'r'))}, false},
        {"ref of 200 three-byte characters", 0, false, std::nullopt, {entry(1, repeat("\xE3\x81\x82", 200))}, true},
        {"slot 256", 0, false, std::nullopt, {entry(256)}, false},
        {"slot -1", 0, false, std::nullopt, {entry(-1)}, false},
        {"same slot twice", 0, false, std::nullopt, {entry(4, "a"), entry(4, "b")}, false},
        {"same ref and gen", 0, false, std::nullopt, {entry(1, "a", 3), entry(2, "a", 3)}, false},
        {"same ref other gen", 0, false, std::nullopt, {entry(1, "a", 1), entry(2, "a", 2)}, true},
        {"gen 1000000", 0, false, std::nullopt, {entry(1, "a", 1000000)}, true},
        {"gen 1000001", 0, false, std::nullopt, {entry(1, "a", 1000001)}, false},
        {"gen -1", 0, false, std::nullopt, {entry(1, "a", -1)}, false},
        // The pair is ref + NUL + gen: "a1" gen 1 and "a" gen 11 differ.
        {"pairs that only look alike", 0, false, std::nullopt, {entry(1, "a1", 1), entry(2, "a", 11)}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CapturePlatformRoster::isValid(c.epoch, c.complete, c.count, c.entries), c.valid) << c.name;
        // The surface plays no part in the bounds, so one fixed value serves all rows.
        auto made = CapturePlatformRoster::make(PlatformSurface::zoomDesktop, c.epoch, c.complete, c.count, c.entries);
        EXPECT_EQ(made.has_value(), c.valid) << c.name;
        if (made) {
            EXPECT_EQ(made->v, 1) << c.name;
        }
    }
}

// The roster is incomplete, which is why a count of 3 with two entries is valid and why the count
// may also be empty. The result of make is dereferenced unchecked, so the sample has to stay
// within the bounds.
CapturePlatformRoster sample(std::optional<int64_t> count = 3) {
    Entry self{0, "name:Me", 0, "Me", true, false};
    Entry share{1, "share:Ann", 2, "Ann (screen)", false, true};
    return *CapturePlatformRoster::make(PlatformSurface::meetWeb, 7, false, count, {self, share});
}

TEST(CapturePlatformRosterTests, JsonWritesCountAsNullAndSelfKey) {
    auto encoded = sample(std::nullopt).toJson();
    // The key has to be there even without a known count, because decoding treats a missing count
    // as an error.
    ASSERT_TRUE(encoded.contains("count"));
    EXPECT_TRUE(encoded["count"].is_null());
    EXPECT_EQ(encoded["entries"][0], json::parse(R"({"slot":0,"ref":"name:Me","gen":0,"name":"Me","self":true,"shareOnly":false})"));
    EXPECT_FALSE(encoded["entries"][0].contains("isSelf"));
    // Goes through real text once, to show that the null count survives encoding and parsing as
    // well.
    EXPECT_EQ(CapturePlatformRoster::fromJson(json::parse(json::encode(encoded))), sample(std::nullopt));
    EXPECT_EQ(CapturePlatformRoster::fromJson(sample().toJson()), sample());
    EXPECT_EQ(sample().toJson()["count"], 3);
}

TEST(CapturePlatformRosterTests, DecodingFailures) {
    const JsonValue removed(JsonValue::value_t::discarded);
    struct Case {
        const char* name;
        const char* key;
        JsonValue value;
        const char* description;  // empty: any decoding error
    };
    // In the shared slot row the refs "a" and "b" differ, so the clash of slot 1 is the only
    // fault. Setting complete to true is enough to break the sample, because its count of 3 then
    // has to equal its 2 entries.
    const Case cases[] = {
        {"missing count", "count", removed, ""},
        {"version 2", "v", 2, "entries: platform roster out of bounds"},
        {"negative epoch", "epoch", -1, "entries: platform roster out of bounds"},
        {"shared slot", "entries",
         json::parse(R"([{"slot":1,"ref":"a","gen":0,"name":"A","self":false,"shareOnly":false},
                         {"slot":1,"ref":"b","gen":0,"name":"B","self":false,"shareOnly":false}])"),
         "entries: platform roster out of bounds"},
        {"complete with wrong count", "complete", true, "entries: platform roster out of bounds"},
        {"isSelf instead of self", "entries",
         json::parse(R"([{"slot":1,"ref":"a","gen":0,"name":"A","isSelf":false,"shareOnly":false}])"), ""},
        {"unknown surface", "surface", "meet", ""},
        {"count as text", "count", "3", ""},
    };
    // A fresh object is made in each round, so a change made for one case cannot reach the next.
    for (const auto& c : cases) {
        auto object = sample().toJson();
        if (c.value.is_discarded()) {
            object.erase(c.key);
        } else {
            object[c.key] = c.value;
        }
        try {
            CapturePlatformRoster::fromJson(object);
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const JsonDecodingError& error) {
            if (*c.description) {
                EXPECT_STREQ(error.what(), c.description) << c.name;
                EXPECT_EQ(error.kind(), JsonDecodingError::Kind::dataCorrupted) << c.name;
            }
        }
    }
    // The counterpart of the missing count row: a null is read as an unknown count, and only the
    // absent key is refused.
    auto withNullCount = sample().toJson();
    withNullCount["count"] = nullptr;
    EXPECT_FALSE(CapturePlatformRoster::fromJson(withNullCount).count.has_value());
}

}  // namespace
}  // namespace CaptureClientCore
