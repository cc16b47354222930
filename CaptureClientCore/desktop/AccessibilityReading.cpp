/*
 * Translates the scalar attributes to and from the names the macOS Accessibility interface uses,
 * and unpacks a string-or-flag value as the type the caller asks for.
 */
#include "CaptureClientCore/desktop/AccessibilityReading.h"

#include <array>
#include <utility>

namespace CaptureClientCore {

namespace {
// Rows must stand in the enum's declaration order, because toString uses the case's number as the
// index: subrole is 8 and takes the ninth row.
constexpr std::array<std::pair<AccessibilityScalarAttribute, std::string_view>, 9> kAttributeNames{{
    {AccessibilityScalarAttribute::role, "AXRole"},
    {AccessibilityScalarAttribute::title, "AXTitle"},
    {AccessibilityScalarAttribute::description, "AXDescription"},
    {AccessibilityScalarAttribute::identifier, "AXIdentifier"},
    {AccessibilityScalarAttribute::domIdentifier, "AXDOMIdentifier"},
    {AccessibilityScalarAttribute::value, "AXValue"},
    {AccessibilityScalarAttribute::enabled, "AXEnabled"},
    {AccessibilityScalarAttribute::minimized, "AXMinimized"},
    {AccessibilityScalarAttribute::subrole, "AXSubrole"},
}};
}  // namespace

std::string_view toString(AccessibilityScalarAttribute attribute) {
    return kAttributeNames[static_cast<std::size_t>(attribute)].second;
}

std::optional<AccessibilityScalarAttribute> fromString(std::string_view text, AccessibilityScalarAttribute*) {
    for (const auto& [value, name] : kAttributeNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

std::optional<std::string> AccessibilityAttributeValue::stringValue() const {
    if (auto* text = std::get_if<std::string>(&value_)) return *text;
    return std::nullopt;
}

// An optional holding false is a flag that is off, while an empty one means the value is text, so
// test for presence before the flag.
std::optional<bool> AccessibilityAttributeValue::flagValue() const {
    if (auto* flag = std::get_if<bool>(&value_)) return *flag;
    return std::nullopt;
}

}  // namespace CaptureClientCore
