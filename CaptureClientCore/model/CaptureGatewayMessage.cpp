/*
 * Checks and writes the notice that platform evidence has stopped, and maps its reasons to and
 * from their wire strings. Decoding goes from the outside in, first the key set, then the type,
 * version, session and reason, and gives up with nothing at the first mismatch. Both directions
 * share one reason table and one type constant, so the texts cannot drift apart.
 */
#include "CaptureClientCore/model/CaptureGatewayMessage.h"

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

using namespace CaptureFoundation;

namespace {
using Reason = CapturePlatformEvidenceStoppedMessage::Reason;

// A new Reason needs a row here and a larger array size.
constexpr std::array<wire::EnumText<Reason>, 3> kReasons{{
    {Reason::revoked, "revoked"},
    {Reason::disabled, "disabled"},
    {Reason::refused, "refused"},
}};

constexpr std::string_view kType = "platform_evidence_stopped";

// The unsigned test has to come first, since is_number_integer is also true for unsigned values
// and each read must use the type actually stored. Booleans and strings reach the final false.
bool isNumericallyOne(const JsonValue& value) {
    if (value.is_number_unsigned()) return value.get_ref<const JsonValue::number_unsigned_t&>() == 1;
    if (value.is_number_integer()) return value.get_ref<const JsonValue::number_integer_t&>() == 1;
    if (value.is_number_float()) return value.get_ref<const JsonValue::number_float_t&>() == 1.0;
    return false;
}
}  // namespace

std::string_view toString(Reason reason) { return wire::textOf(kReasons, reason); }

std::optional<Reason> fromString(std::string_view text, Reason*) { return wire::valueOf(kReasons, text); }

std::optional<CapturePlatformEvidenceStoppedMessage> CapturePlatformEvidenceStoppedMessage::decodeStrict(
    const JsonValue& object) {
    // Proving the keys present first is what lets the at() calls below run without throwing.
    if (!object.is_object() || !json::hasExactKeys(object, {"type", "protocolVersion", "sessionId", "reason"})) {
        return std::nullopt;
    }
    const JsonValue& type = object.at("type");
    if (!type.is_string() || type.get_ref<const std::string&>() != kType) return std::nullopt;
    if (!isNumericallyOne(object.at("protocolVersion"))) return std::nullopt;
    const JsonValue& sessionId = object.at("sessionId");
    if (!sessionId.is_string()) return std::nullopt;
    const std::string& session = sessionId.get_ref<const std::string&>();
    // Counted in UTF-16 units, not bytes or characters: a character outside the basic plane counts
    // as two, so 128 of them just fit and 129 do not.
    int64_t units = text::utf16Count(session);
    if (units < 1 || units > 256) return std::nullopt;
    const JsonValue& reasonValue = object.at("reason");
    if (!reasonValue.is_string()) return std::nullopt;
    auto reason = wire::valueOf(kReasons, reasonValue.get_ref<const std::string&>());
    if (!reason) return std::nullopt;
    return CapturePlatformEvidenceStoppedMessage{session, *reason};
}

JsonValue CapturePlatformEvidenceStoppedMessage::toJson() const {
    JsonValue json = JsonValue::object();
    json["type"] = std::string(kType);
    json["protocolVersion"] = 1;
    json["sessionId"] = sessionId;
    json["reason"] = std::string(toString(reason));
    return json;
}

}  // namespace CaptureClientCore
