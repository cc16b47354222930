// A record, a closed enum and an enum-like value type declared the way a
// record header declares them, with only the light JSON header in sight;
// their codecs are then used with the full one.

#include "foundation/JsonFwd.h"

#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "foundation/JsonFwd.h must not pull in the JSON library"
#endif

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace JsonFwdTesting {

enum class Tint { red, green };
std::string_view toString(Tint tint);
std::optional<Tint> fromString(std::string_view text, Tint*);

// An enum-like value type (a class with a fixed set of values), read and
// written by its case strings like an enum.
class Finish {
public:
    enum class Value { matte, gloss };
    constexpr Finish(Value value) : value_(value) {}  // NOLINT: implicit on purpose
    Value value() const { return value_; }
    bool operator==(const Finish&) const = default;

private:
    Value value_;
};
std::string_view toString(Finish finish);
std::optional<Finish> fromString(std::string_view text, Finish*);

struct Paint {
    Tint tint = Tint::red;
    Finish finish = Finish::Value::matte;
    std::vector<Tint> layers;

    bool operator==(const Paint&) const = default;

    static Paint fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace JsonFwdTesting

CAPTURE_JSON_ENUM(JsonFwdTesting::Tint);
CAPTURE_JSON_ENUM(JsonFwdTesting::Finish);

// ---- what the record's .cpp file holds -------------------------------------

#include <gtest/gtest.h>

#include "foundation/Json.h"

namespace JsonFwdTesting {

using namespace CaptureFoundation;

std::string_view toString(Tint tint) { return tint == Tint::red ? "red" : "green"; }

std::optional<Tint> fromString(std::string_view text, Tint*) {
    if (text == "red") return Tint::red;
    if (text == "green") return Tint::green;
    return std::nullopt;
}

std::string_view toString(Finish finish) { return finish.value() == Finish::Value::matte ? "matte" : "gloss"; }

std::optional<Finish> fromString(std::string_view text, Finish*) {
    if (text == "matte") return Finish(Finish::Value::matte);
    if (text == "gloss") return Finish(Finish::Value::gloss);
    return std::nullopt;
}

Paint Paint::fromJson(const JsonValue& json) {
    Paint paint;
    paint.tint = json::required<Tint>(json, "tint");
    paint.finish = json::required<Finish>(json, "finish");
    paint.layers = json::required<std::vector<Tint>>(json, "layers");
    return paint;
}

JsonValue Paint::toJson() const {
    JsonValue json = JsonValue::object();
    json::put(json, "tint", tint);
    json::put(json, "finish", finish);
    json::put(json, "layers", layers);
    return json;
}

namespace {

TEST(JsonFwdTests, RecordsAndEnumsDeclaredWithTheLightHeaderRoundTrip) {
    const Paint paint{Tint::green, Finish::Value::gloss, {Tint::red, Tint::green}};
    const std::string text = json::encode(paint.toJson());
    EXPECT_EQ(text, R"({"tint":"green","finish":"gloss","layers":["red","green"]})");
    EXPECT_EQ(json::decode<Paint>(json::parse(text)), paint);
}

TEST(JsonFwdTests, AnUnknownCaseStringFailsNamingTheType) {
    struct Case {
        const char* name;
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"enum", R"({"tint":"blue","finish":"matte","layers":[]})", "tint: unknown JsonFwdTesting::Tint \"blue\""},
        {"value type", R"({"tint":"red","finish":"satin","layers":[]})",
         "finish: unknown JsonFwdTesting::Finish \"satin\""},
        {"in a list", R"({"tint":"red","finish":"matte","layers":["red","Red"]})",
         "layers: unknown JsonFwdTesting::Tint \"Red\""},
    };
    for (const auto& c : cases) {
        try {
            (void)Paint::fromJson(json::parse(c.text));
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const JsonDecodingError& e) {
            EXPECT_EQ(e.kind(), JsonDecodingError::Kind::dataCorrupted) << c.name;
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
    // A case string must be a string.
    EXPECT_THROW((void)Paint::fromJson(json::parse(R"({"tint":0,"finish":"matte","layers":[]})")), JsonDecodingError);
}

}  // namespace
}  // namespace JsonFwdTesting
