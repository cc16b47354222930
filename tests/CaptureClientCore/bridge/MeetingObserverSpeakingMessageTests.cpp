/*
 * Pins down which speaking messages the strict decoder accepts, and what the scope command and the
 * drop counter write. Two builders return accepted messages, one per surface style. A table
 * applies small changes to fresh copies of them, and each result is encoded to text and decoded
 * again, so encoder and decoder are exercised together. Refusal is all or nothing: the decoder
 * yields an empty optional, with no reason and no partial message. The later tests cover the byte
 * limit, the exact JSON of the command and the rhythm of the counter's lines.
 */
#include "CaptureClientCore/bridge/MeetingObserverSpeakingMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/Json.h"

namespace CaptureClientCore {
namespace {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;
using Message = MeetingObserverSpeakingMessage;

// Accepted baseline for the Meet rows, whose numbers the table leans on. Both changes share atMs
// 1000, so equal times count as ordered; aliveAtMs 5000 is the upper bound for changes; and count
// 1 agrees with the single entry, as a complete roster requires. Altering a value here can make
// rows fail for a different rule than the one they name.
JsonValue meetMessage() {
    return json::parse(R"({"type":"speaking","profileId":"Profile_0123456789","documentEpoch":"epoch-1","seq":7,
        "surface":"meet-web",
        "health":{"visible":true,"aliveAtMs":5000,"unhealthy":[{"fromMs":100,"toMs":200,"state":"hidden"}]},
        "changes":[{"atMs":1000,"active":["devices/12"]},{"atMs":1000,"active":[]}],
        "rosters":[{"atMs":900,"complete":true,"count":1,
                    "entries":[{"ref":"devices/12","name":"Ana","self":true,"shareOnly":false}]}]})");
}

// Accepted baseline for references in the name form. The entry's ref is "name:" plus its exact
// name, the roster is incomplete and so may carry a null count, and the change at 10 sits right on
// aliveAtMs 10. Rows that rename the entry must therefore change ref and name together.
JsonValue zoomMessage() {
    return json::parse(R"({"type":"speaking","profileId":"Profile_0123456789","documentEpoch":"epoch-1","seq":1,
        "surface":"zoom-web","health":{"visible":false,"aliveAtMs":10,"unhealthy":[]},
        "changes":[{"atMs":10,"active":["name:Ana"]}],
        "rosters":[{"atMs":0,"complete":false,"count":null,
                    "entries":[{"ref":"name:Ana","name":"Ana","self":false,"shareOnly":true}]}]})");
}

// One table row. The message is made by a function rather than stored, so it is built inside the
// loop, under the trace that carries the row's name.
struct Mutation {
    const char* name;
    std::function<JsonValue()> make;
    bool accepted;
};

// Takes the message by value, so the change touches a private copy that is then returned.
JsonValue with(JsonValue value, const std::function<void(JsonValue&)>& change) {
    change(value);
    return value;
}

// Decodes both baselines; the Meet one is compared field by field, which also fixes that repeated
// times and an empty active list survive as they were sent.
TEST(MeetingObserverSpeakingMessageTests, DecodesTheFullShape) {
    const auto message = Message::decodeStrict(json::encode(meetMessage()));
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->seq, 7);
    EXPECT_EQ(message->surface, PlatformSurface::meetWeb);
    EXPECT_EQ(message->health, (Message::Health{true, 5000, {{100, 200, PlatformCueHealth::hidden}}}));
    EXPECT_EQ(message->changes,
              (std::vector<Message::Change>{{1000, {"devices/12"}}, {1000, {}}}));
    ASSERT_EQ(message->rosters.size(), 1u);
    EXPECT_EQ(message->rosters[0], (Message::Roster{900, true, 1, {{"devices/12", "Ana", true, false}}}));
    // Round trip: toJson must write a message that the strict decoder takes back as an equal
    // value, so a key added on one side only would fail here.
    EXPECT_EQ(Message::decodeStrict(json::encode(message->toJson())), message);

    const auto zoom = Message::decodeStrict(json::encode(zoomMessage()));
    ASSERT_TRUE(zoom.has_value());
    // A JSON null count becomes an empty optional, not zero.
    EXPECT_FALSE(zoom->rosters[0].count.has_value());
}

// Each refused row should break a single rule and leave the others satisfied, because the check
// sees only whether a value came back. Where a limit has a row on both sides, such as 16 and 17
// active references, the pair fixes the exact boundary.
TEST(MeetingObserverSpeakingMessageTests, EveryRuleAndLimitRefusesTheWholeMessage) {
    // These wrappers return a closure that outlives the call, so the change is captured by value.
    auto meet = [](std::function<void(JsonValue&)> change) { return [change] { return with(meetMessage(), change); }; };
    auto zoom = [](std::function<void(JsonValue&)> change) { return [change] { return with(zoomMessage(), change); }; };
    // The references are all different, so a refusal at 17 comes from the number of them and not
    // from the duplicate rule.
    auto manyActive = [](size_t count) {
        JsonValue active = JsonValue::array();
        for (size_t i = 0; i < count; ++i) active.push_back("devices/" + std::to_string(i));
        return active;
    };
    // Several rules show only when rows are read together. A seq runs from 1 to 2^53-1, which is
    // 9007199254740991; the float 1.0 passes as a whole number, while 1.5, true and "7" do not. A
    // change may fall on aliveAtMs (5000) but not after it (5001), whereas a roster has no such
    // bound and passes at 999999. Names and refs on Meet are independent, but in the name form
    // they must match to the last space.
    const std::vector<Mutation> cases{
        {"extra protocolVersion", meet([](JsonValue& o) { o["protocolVersion"] = 1; }), false},
        {"missing rosters", meet([](JsonValue& o) { o.erase("rosters"); }), false},
        {"empty arrays", meet([](JsonValue& o) {
             // All three lists may be empty, although leaving out the rosters key is refused in
             // the row above.
             o["rosters"] = JsonValue::array();
             o["changes"] = JsonValue::array();
             o["health"]["unhealthy"] = JsonValue::array();
         }),
         true},
        {"type other", meet([](JsonValue& o) { o["type"] = "Speaking"; }), false},
        {"profile 15", meet([](JsonValue& o) { o["profileId"] = std::string(15, 'p'); }), false},
        {"epoch empty", meet([](JsonValue& o) { o["documentEpoch"] = ""; }), false},
        {"epoch 64", meet([](JsonValue& o) { o["documentEpoch"] = std::string(64, 'e'); }), true},
        {"epoch 65", meet([](JsonValue& o) { o["documentEpoch"] = std::string(65, 'e'); }), false},
        {"epoch with tab", meet([](JsonValue& o) { o["documentEpoch"] = "a\tb"; }), false},
        {"epoch with C1 control", meet([](JsonValue& o) { o["documentEpoch"] = "a\xC2\x85"; }), false},
        {"seq 0", meet([](JsonValue& o) { o["seq"] = 0; }), false},
        {"seq 1.0", meet([](JsonValue& o) { o["seq"] = 1.0; }), true},
        {"seq 1.5", meet([](JsonValue& o) { o["seq"] = 1.5; }), false},
        {"seq true", meet([](JsonValue& o) { o["seq"] = true; }), false},
        {"seq -1", meet([](JsonValue& o) { o["seq"] = -1; }), false},
        {"seq 2^53-1", meet([](JsonValue& o) { o["seq"] = 9007199254740991LL; }), true},
        {"seq 2^53", meet([](JsonValue& o) { o["seq"] = 9007199254740992LL; }), false},
        {"seq 2^53 as float", meet([](JsonValue& o) { o["seq"] = 9007199254740992.0; }), false},
        {"seq as text", meet([](JsonValue& o) { o["seq"] = "7"; }), false},
        {"surface desktop", meet([](JsonValue& o) { o["surface"] = "zoom-desktop"; }), false},
        {"surface other case", meet([](JsonValue& o) { o["surface"] = "Meet-Web"; }), false},
        {"health extra key", meet([](JsonValue& o) { o["health"]["x"] = 1; }), false},
        {"visible as number", meet([](JsonValue& o) { o["health"]["visible"] = 1; }), false},
        {"span stale", meet([](JsonValue& o) { o["health"]["unhealthy"][0]["state"] = "stale"; }), false},
        {"span gap", meet([](JsonValue& o) { o["health"]["unhealthy"][0]["state"] = "gap"; }), true},
        {"span reversed", meet([](JsonValue& o) { o["health"]["unhealthy"][0]["toMs"] = 99; }), false},
        {"spans overlapping", meet([](JsonValue& o) {
             // Starts at 150, inside the baseline span from 100 to 200.
             o["health"]["unhealthy"].push_back(json::parse(R"({"fromMs":150,"toMs":300,"state":"gap"})"));
         }),
         false},
        {"spans touching", meet([](JsonValue& o) {
             // Starts at 200, exactly where the baseline span ends. Sharing that one millisecond
             // is not an overlap.
             o["health"]["unhealthy"].push_back(json::parse(R"({"fromMs":200,"toMs":300,"state":"gap"})"));
         }),
         true},
        {"17 spans", meet([](JsonValue& o) {
             JsonValue spans = JsonValue::array();
             // Spans of zero length at 0, 1, 2 and so on are valid and in order, as the 16-span
             // row confirms, so the seventeenth is refused for the count alone.
             for (int i = 0; i < 17; ++i) spans.push_back({{"fromMs", i}, {"toMs", i}, {"state", "gap"}});
             o["health"]["unhealthy"] = spans;
         }),
         false},
        {"16 spans", meet([](JsonValue& o) {
             // Same spans as above, one fewer, which puts the limit at 16.
             JsonValue spans = JsonValue::array();
             for (int i = 0; i < 16; ++i) spans.push_back({{"fromMs", i}, {"toMs", i}, {"state", "gap"}});
             o["health"]["unhealthy"] = spans;
         }),
         true},
        {"change after alive", meet([](JsonValue& o) { o["changes"][1]["atMs"] = 5001; }), false},
        {"change at alive", meet([](JsonValue& o) { o["changes"][1]["atMs"] = 5000; }), true},
        {"changes out of order", meet([](JsonValue& o) { o["changes"][1]["atMs"] = 999; }), false},
        {"65 changes", meet([](JsonValue& o) {
             JsonValue changes = JsonValue::array();
             // Times 0 to 64 rise and stay below aliveAtMs 5000, and empty active lists are
             // allowed, so only the number of changes can cause the refusal.
             for (int i = 0; i < 65; ++i) changes.push_back({{"atMs", i}, {"active", JsonValue::array()}});
             o["changes"] = changes;
         }),
         false},
        {"16 active", meet([manyActive](JsonValue& o) { o["changes"][0]["active"] = manyActive(16); }), true},
        {"17 active", meet([manyActive](JsonValue& o) { o["changes"][0]["active"] = manyActive(17); }), false},
        {"duplicate active", meet([](JsonValue& o) { o["changes"][0]["active"] = JsonValue::array({"devices/1", "devices/1"}); }), false},
        {"12 digits", meet([](JsonValue& o) { o["changes"][0]["active"] = JsonValue::array({"devices/123456789012"}); }), true},
        {"13 digits", meet([](JsonValue& o) { o["changes"][0]["active"] = JsonValue::array({"devices/1234567890123"}); }), false},
        {"no digits", meet([](JsonValue& o) { o["changes"][0]["active"] = JsonValue::array({"devices/"}); }), false},
        {"name form on meet", meet([](JsonValue& o) { o["changes"][0]["active"] = JsonValue::array({"name:Ana"}); }), false},
        {"meet form on teams", zoom([](JsonValue& o) {
             // The surface decides which form a reference must have. The baseline roster already
             // uses the name form, which teams-web accepts, so the devices reference is the only
             // thing wrong.
             o["surface"] = "teams-web";
             o["changes"][0]["active"] = JsonValue::array({"devices/1"});
         }),
         false},
        {"name form on teams", zoom([](JsonValue& o) {
             o["surface"] = "teams-web";
             // The roster lists only "name:Ana", yet "name:x" is accepted: an active reference
             // need not appear in a roster of the same message.
             o["changes"][0]["active"] = JsonValue::array({"name:x"});
         }),
         true},
        {"bare name prefix", zoom([](JsonValue& o) { o["changes"][0]["active"] = JsonValue::array({"name:"}); }), false},
        {"reference of 200 units", zoom([](JsonValue& o) { o["changes"][0]["active"] = JsonValue::array({"name:" + std::string(195, 'r')}); }),
         true},
        {"reference of 201 units", zoom([](JsonValue& o) { o["changes"][0]["active"] = JsonValue::array({"name:" + std::string(196, 'r')}); }),
         false},
        {"ref equals name", zoom([](JsonValue&) {}), true},
        {"ref differs from name", zoom([](JsonValue& o) { o["rosters"][0]["entries"][0]["name"] = "Ana "; }), false},
        {"name of 120 units", zoom([](JsonValue& o) {
             // The ref grows to 125 units with its prefix, well under the limit of 200 for
             // references, so this row tests the name limit.
             const std::string name(120, 'n');
             o["rosters"][0]["entries"][0]["name"] = name;
             o["rosters"][0]["entries"][0]["ref"] = "name:" + name;
         }),
         true},
        {"name of 121 units", zoom([](JsonValue& o) {
             // The ref is 126 units and still fits, which leaves the 121-unit name as the reason
             // for refusal.
             const std::string name(121, 'n');
             o["rosters"][0]["entries"][0]["name"] = name;
             o["rosters"][0]["entries"][0]["ref"] = "name:" + name;
         }),
         false},
        {"astral characters count two units", zoom([](JsonValue& o) {
             std::string name;
             // Each character takes four UTF-8 bytes and two UTF-16 units. Sixty of them are 240
             // bytes but 120 units, and they pass, so the limit is not measured in bytes.
             for (int i = 0; i < 60; ++i) name += "\xF0\x9F\x98\x80";  // 120 units
             o["rosters"][0]["entries"][0]["name"] = name;
             o["rosters"][0]["entries"][0]["ref"] = "name:" + name;
         }),
         true},
        {"astral characters over the limit", zoom([](JsonValue& o) {
             // The leading letter brings the total to 1 + 60 * 2 = 121 units. That is only 61
             // characters, so a decoder counting code points would wrongly accept it.
             std::string name = "n";
             for (int i = 0; i < 60; ++i) name += "\xF0\x9F\x98\x80";  // 121 units
             o["rosters"][0]["entries"][0]["name"] = name;
             o["rosters"][0]["entries"][0]["ref"] = "name:" + name;
         }),
         false},
        {"name with a tab", zoom([](JsonValue& o) {
             o["rosters"][0]["entries"][0]["name"] = "A\tna";
             // The ref carries the same tab, so the two still match and the control character is
             // what gets refused.
             o["rosters"][0]["entries"][0]["ref"] = "name:A\tna";
         }),
         false},
        {"meet entry name free", meet([](JsonValue& o) { o["rosters"][0]["entries"][0]["name"] = "Other"; }), true},
        {"complete with null count", meet([](JsonValue& o) { o["rosters"][0]["count"] = nullptr; }), false},
        {"complete with wrong count", meet([](JsonValue& o) { o["rosters"][0]["count"] = 2; }), false},
        {"incomplete with null count", zoom([](JsonValue&) {}), true},
        {"count 65", zoom([](JsonValue& o) { o["rosters"][0]["count"] = 65; }), false},
        {"count 64", zoom([](JsonValue& o) { o["rosters"][0]["count"] = 64; }), true},
        {"missing count", zoom([](JsonValue& o) { o["rosters"][0].erase("count"); }), false},
        {"entry self as number", meet([](JsonValue& o) { o["rosters"][0]["entries"][0]["self"] = 0; }), false},
        {"entry with isSelf key", meet([](JsonValue& o) {
             auto& entry = o["rosters"][0]["entries"][0];
             // Swapping the key keeps the entry at four keys, so counting keys would not be enough
             // to refuse it.
             entry.erase("self");
             entry["isSelf"] = true;
         }),
         false},
        {"duplicate ref in roster", meet([](JsonValue& o) {
             auto& roster = o["rosters"][0];
             roster["entries"].push_back(roster["entries"][0]);
             // The count follows the second entry; otherwise the count rule of a complete roster
             // would refuse the message before the repeated ref mattered.
             roster["count"] = 2;
         }),
         false},
        {"rosters out of order", meet([](JsonValue& o) {
             o["rosters"].push_back(o["rosters"][0]);
             // One millisecond before the first roster at 900 is enough to break the order.
             o["rosters"][1]["atMs"] = 899;
         }),
         false},
        {"roster after alive", meet([](JsonValue& o) { o["rosters"][0]["atMs"] = 999999; }), true},
        {"9 rosters", meet([](JsonValue& o) {
             // Copied before the array is replaced, because the next statement discards the
             // original roster.
             const JsonValue roster = o["rosters"][0];
             o["rosters"] = JsonValue::array();
             for (int i = 0; i < 9; ++i) o["rosters"].push_back(roster);
         }),
         false},
        {"65 entries", zoom([](JsonValue& o) {
             JsonValue entries = JsonValue::array();
             for (int i = 0; i < 65; ++i) {
                 const std::string name = "n" + std::to_string(i);
                 // Distinct names from n0 to n64, each with its matching ref, in an incomplete
                 // roster with a null count. Neither the duplicate, matching nor count rule
                 // applies, so the 65 entries themselves exceed the limit.
                 entries.push_back({{"ref", "name:" + name}, {"name", name}, {"self", false}, {"shareOnly", false}});
             }
             o["rosters"][0]["entries"] = entries;
         }),
         false},
    };
    for (const auto& c : cases) {
        // Puts the row's name into a failure message, since the expectation alone shows just two
        // booleans.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Message::decodeStrict(json::encode(c.make())).has_value(), c.accepted);
    }
}

// The limit counts the bytes of the whole text, whitespace included.
TEST(MeetingObserverSpeakingMessageTests, PayloadSizeIsBoundedBeforeParsing) {
    const std::string base = json::encode(meetMessage());
    // Trailing spaces are legal JSON, so padding changes the size and not the meaning. The
    // baseline must stay shorter than maximumBytes, or this unsigned subtraction would wrap
    // around.
    const std::string exact = base + std::string(static_cast<size_t>(Message::maximumBytes) - base.size(), ' ');
    EXPECT_EQ(exact.size(), 32768u);
    EXPECT_TRUE(Message::decodeStrict(exact).has_value());
    // One more space is still valid JSON, so the size is the only ground for refusal at 32769
    // bytes.
    EXPECT_FALSE(Message::decodeStrict(exact + " ").has_value());
    // The first two texts are not JSON, the next two are JSON but not objects, and the last is an
    // object without the required keys.
    for (const char* text : {"", "x", "[]", "null", "{}"}) EXPECT_FALSE(Message::decodeStrict(text).has_value()) << text;
}

// The comparison is on text, so it fixes key order too. An absent epoch is written as null and its
// key is kept.
TEST(MeetingObserverSpeakingScopeCommandTests, WritesAllFourKeysWithANullEpoch) {
    EXPECT_EQ(json::encode(MeetingObserverSpeakingScopeCommand("Profile_0123456789", std::nullopt).toJson()),
              R"({"type":"speaking_scope","protocolVersion":1,"profileId":"Profile_0123456789","documentEpoch":null})");
    // The encoder escapes a slash, so the epoch e/1 appears as e\/1; the raw string literal keeps
    // that backslash as a real character.
    EXPECT_EQ(json::encode(MeetingObserverSpeakingScopeCommand("Profile_0123456789", "e/1").toJson()),
              R"({"type":"speaking_scope","protocolVersion":1,"profileId":"Profile_0123456789","documentEpoch":"e\/1"})");
}

// Both reasons share one running total. Odd calls pass not_accepting, and the lines fall on 1, 101
// and 201, so each line names the reason of the drop that triggered it while its total also
// includes the refused ones.
TEST(PlatformSpeakingDropCounterTests, GivesALineAtTheFirstDropAndThenEveryHundred) {
    PlatformSpeakingDropCounter counter;
    std::vector<int64_t> reportedAt;
    for (int64_t i = 1; i <= 250; ++i) {
        const auto line = counter.note(i % 2 == 0 ? "refused" : "not_accepting");
        if (line) {
            reportedAt.push_back(i);
            EXPECT_EQ(*line, "event=speaking_dropped reason=" + std::string(i % 2 == 0 ? "refused" : "not_accepting") +
                                 " total=" + std::to_string(i));
        }
    }
    EXPECT_EQ(reportedAt, (std::vector<int64_t>{1, 101, 201}));
    // Drops that gave no line are counted as well.
    EXPECT_EQ(counter.dropped(), 250);
}

}  // namespace
}  // namespace CaptureClientCore
