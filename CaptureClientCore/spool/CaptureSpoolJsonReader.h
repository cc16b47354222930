#pragma once

// Strict reading of the spool's JSON texts (frame envelopes and journal
// operations) into JSON values, without exceptions. Every frame of a load
// passes through here twice, and both texts are mostly one long base64
// string: strings are scanned sixteen bytes at a time instead of character
// by character.
//
// It reads exactly the JSON the general parser (foundation/Json) reads:
// RFC 8259 text with whitespace around it (and an optional UTF-8 byte order
// mark before it), strings of well-formed UTF-8 without raw control
// characters, escapes with paired surrogates, numbers as the general parser
// types them (a non-negative integer unsigned, a negative one signed, one
// beyond 64 bits or with a fraction or exponent a double; a double that
// overflows is refused), containers nested at most `maxDepth` deep, and no
// object that names a key twice.

#include <optional>
#include <string_view>

#include "foundation/Json.h"

namespace CaptureClientCore {

class CaptureSpoolJsonReader {
public:
    // The value of a whole JSON text, or nothing when it is not one.
    static std::optional<CaptureFoundation::JsonValue> read(
        std::string_view text, int maxDepth = CaptureFoundation::json::kDefaultMaxDepth);
};

}  // namespace CaptureClientCore
