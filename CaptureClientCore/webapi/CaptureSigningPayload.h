#pragma once

// The canonical text a signed web API request is signed over: UTF-8 lines
// joined by one line feed, no line feed after the last, the request kind's
// domain tag first. Integers in plain decimal; text unchanged; an absent
// optional field as an empty line. A text field holding CR or LF is
// refused with CaptureSigningPayloadError naming the field, so that no
// value can stand for more than its own line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CaptureClientCore {

class CaptureSigningPayload {
public:
    explicit CaptureSigningPayload(std::string_view domainTag);

    CaptureSigningPayload& text(std::string_view field, std::string_view value);
    CaptureSigningPayload& optionalText(std::string_view field, const std::optional<std::string>& value);
    CaptureSigningPayload& integer(int64_t value);
    // A fixed token of the caller's (a marker line, "muted"/"live", a wire
    // value).
    CaptureSigningPayload& token(std::string_view value);

    std::vector<uint8_t> bytes() const;

private:
    void line(std::string_view value);

    std::string text_;
    bool first_ = true;
};

}  // namespace CaptureClientCore
