/*
 * Checks the fields of meeting bindings and page documents, converts both to and from JSON, and
 * hashes page documents. The rules are stateless functions of two kinds: identifiers are checked
 * byte by byte against an ASCII class, while document ids and epochs are measured in grapheme
 * clusters. The fromJson functions do not call the rules themselves, so a caller that needs valid
 * fields has to apply isValid or isValidDocumentBinding afterwards.
 */
#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/model/MeetingObserverDocumentFieldsJson.h"

#include <boost/container_hash/hash.hpp>

#include "foundation/Json.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

namespace {

constexpr std::size_t kLocatorTokenLength = 32;

// Explicit ranges keep the answer independent of the locale, and bytes of multi-byte UTF-8
// characters fall outside all of them.
bool isIdentifierCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The whole value is made of identifier characters and its length lies in
// [minimum, maximum]. All characters of the class are ASCII, so bytes and
// characters count alike.
bool isIdentifier(std::string_view value, std::size_t minimum, std::size_t maximum) {
    // Testing the length first bounds the loop, whatever the size of the input.
    if (value.size() < minimum || value.size() > maximum) return false;
    for (char c : value) {
        if (!isIdentifierCharacter(c)) return false;
    }
    return true;
}

bool hasCharacterCountBetween(std::string_view value, int64_t minimum, int64_t maximum) {
    // Every cluster holds at least one byte: fewer bytes than the minimum
    // cannot reach it.
    if (static_cast<int64_t>(value.size()) < minimum) return false;
    // There is no such shortcut for the maximum, as one cluster may span many bytes: "e" with a
    // combining accent is 3 bytes but counts as 1. A value of more than 128 bytes can therefore
    // still be a valid document id.
    auto count = CaptureFoundation::text::graphemeCount(value);
    return count >= minimum && count <= maximum;
}

}  // namespace

namespace MeetingObserverFieldRules {

bool isValidBindingId(std::string_view value) { return isIdentifier(value, 16, 96); }

bool isValidProfileId(std::string_view value) { return isIdentifier(value, 16, 64); }

bool isValidBrowserIndex(int64_t value) { return value >= 0; }

bool isValidDocumentId(std::string_view value) { return hasCharacterCountBetween(value, 1, 128); }

bool isValidDocumentEpoch(std::string_view value) { return hasCharacterCountBetween(value, 1, 64); }

bool isValidLocator(std::string_view value, MeetingObserverProvider provider) {
    std::string_view prefix = toString(provider);
    // The exact length comes first because it keeps the accesses below in range. For a provider
    // name of 4 characters the locator must have 4 + 1 + 32 = 37 bytes, with the colon at index 4
    // and the token from index 5.
    if (value.size() != prefix.size() + 1 + kLocatorTokenLength) return false;
    if (value.substr(0, prefix.size()) != prefix || value[prefix.size()] != ':') return false;
    // The token's length is already settled by the check above, so this call in effect tests its
    // characters.
    return isIdentifier(value.substr(prefix.size() + 1), kLocatorTokenLength, kLocatorTokenLength);
}

// The locator is checked against the document's own provider. Whether it is the session's meeting
// is a separate question, answered by belongs.
bool isValidDocumentBinding(const MeetingObserverDocumentBinding& binding) {
    return isValidProfileId(binding.profileId) && isValidBrowserIndex(binding.tabId) &&
           isValidBrowserIndex(binding.frameId) && isValidDocumentId(binding.documentId) &&
           isValidDocumentEpoch(binding.documentEpoch) && isValidLocator(binding.locator, binding.provider);
}

}  // namespace MeetingObserverFieldRules

bool CaptureMeetingObserverBinding::isValid() const {
    return MeetingObserverFieldRules::isValidBindingId(bindingId) &&
           MeetingObserverFieldRules::isValidLocator(locator, provider);
}

CaptureMeetingObserverBinding CaptureMeetingObserverBinding::fromJson(const JsonValue& object) {
    CaptureMeetingObserverBinding binding;
    binding.bindingId = json::required<std::string>(object, "bindingId");
    binding.provider = json::required<MeetingObserverProvider>(object, "provider");
    binding.locator = json::required<std::string>(object, "locator");
    binding.initialMicrophoneMuted = json::required<bool>(object, "initialMicrophoneMuted");
    return binding;
}

JsonValue CaptureMeetingObserverBinding::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "bindingId", bindingId);
    json::put(object, "provider", provider);
    json::put(object, "locator", locator);
    json::put(object, "initialMicrophoneMuted", initialMicrophoneMuted);
    return object;
}

// Profile, tab, frame and document ids are not compared, so several page documents can belong to
// one binding. Neither side is validated here.
bool MeetingObserverDocumentBinding::belongs(const CaptureMeetingObserverBinding& observerBinding) const {
    return provider == observerBinding.provider && locator == observerBinding.locator;
}

MeetingObserverDocumentBinding MeetingObserverDocumentBinding::fromJson(const JsonValue& object) {
    MeetingObserverDocumentBinding binding;
    // Fields are read and written by the pair in document_fields_json, so a new field has to be
    // handled there as well as in the hash below.
    document_fields_json::read(object, binding);
    return binding;
}

JsonValue MeetingObserverDocumentBinding::toJson() const {
    JsonValue object = JsonValue::object();
    document_fields_json::write(object, *this);
    return object;
}

}  // namespace CaptureClientCore

// Covers the same seven fields as the defaulted operator==, so equal bindings hash alike.
// Combining depends on order, which lets tab 1 with frame 2 differ from tab 2 with frame 1.
std::size_t std::hash<CaptureClientCore::MeetingObserverDocumentBinding>::operator()(
    const CaptureClientCore::MeetingObserverDocumentBinding& binding) const noexcept {
    std::size_t seed = 0;
    boost::hash_combine(seed, binding.profileId);
    // Hashed as its number, so the enum needs no hash of its own.
    boost::hash_combine(seed, static_cast<int>(binding.provider));
    boost::hash_combine(seed, binding.tabId);
    boost::hash_combine(seed, binding.frameId);
    boost::hash_combine(seed, binding.documentId);
    boost::hash_combine(seed, binding.documentEpoch);
    boost::hash_combine(seed, binding.locator);
    return seed;
}
