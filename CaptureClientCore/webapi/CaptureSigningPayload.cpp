/*
 * Builds the text to be signed, one value per line with the domain tag first. Field names are not
 * written, so the order of calls gives each line its meaning.
 */
#include "CaptureClientCore/webapi/CaptureSigningPayload.h"

#include "CaptureClientCore/webapi/CaptureHandoffError.h"

namespace CaptureClientCore {

CaptureSigningPayload::CaptureSigningPayload(std::string_view domainTag) { line(domainTag); }

void CaptureSigningPayload::line(std::string_view value) {
    // A flag rather than a test for empty text, so that an empty first line still counts as a
    // line.
    if (!first_) text_.push_back('\n');
    first_ = false;
    text_.append(value);
}

CaptureSigningPayload& CaptureSigningPayload::text(std::string_view field, std::string_view value) {
    // A line break inside a value would read as an extra line and shift those after it. The check
    // comes before anything is appended.
    if (value.find_first_of("\r\n") != std::string_view::npos) throw CaptureSigningPayloadError(std::string(field));
    line(value);
    return *this;
}

CaptureSigningPayload& CaptureSigningPayload::optionalText(std::string_view field,
                                                           const std::optional<std::string>& value) {
    // An absent value still takes up an empty line, keeping later lines in place.
    return text(field, value ? std::string_view(*value) : std::string_view());
}

CaptureSigningPayload& CaptureSigningPayload::integer(int64_t value) {
    line(std::to_string(value));
    return *this;
}

// Does not check for line breaks, so the value must contain none.
CaptureSigningPayload& CaptureSigningPayload::token(std::string_view value) {
    line(value);
    return *this;
}

std::vector<uint8_t> CaptureSigningPayload::bytes() const { return std::vector<uint8_t>(text_.begin(), text_.end()); }

}  // namespace CaptureClientCore
