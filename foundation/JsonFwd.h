#pragma once

// What a header needs to declare a type's JSON form without the JSON
// library itself: the value type (incomplete here), the codec template and
// CAPTURE_JSON_ENUM. Headers of records and messages include this one;
// the .cpp files that read and write JSON include "foundation/Json.h".
//
//     struct CaptureStopIntent {
//         static CaptureStopIntent fromJson(const CaptureFoundation::JsonValue& json);
//         CaptureFoundation::JsonValue toJson() const;
//     };
//
// A header that needs a complete JsonValue (a JsonValue member held by
// value in a map, an inline body that builds one) includes Json.h.

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace CaptureFoundation {

using JsonValue = nlohmann::ordered_json;

namespace json {

template <class T>
struct JsonCodec;  // static T decode(const JsonValue&); static JsonValue encode(const T&);

// Marks a closed enum read and written by its case strings (see
// CAPTURE_JSON_ENUM); the codec itself lives in Json.h.
template <class E>
struct JsonClosedEnum {};

}  // namespace json

}  // namespace CaptureFoundation

// Declares that an enum with `toString(E)` and
// `std::optional<E> fromString(std::string_view, E*)` found by lookup in the
// enum's namespace is written as its string and read back from it; reading
// fails on an unknown string (closed enums). Open enums write their own
// JsonCodec. Use it at global namespace scope, after the enum and its two
// functions.
#define CAPTURE_JSON_ENUM(EnumType)                                  \
    template <>                                                      \
    struct CaptureFoundation::json::JsonClosedEnum<EnumType> {       \
        static constexpr std::string_view name = #EnumType;          \
    }
