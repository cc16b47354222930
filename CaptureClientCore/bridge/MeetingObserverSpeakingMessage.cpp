/*
 * Turns a speaking report from JSON text into a checked message and back, writes the scope
 * command, and counts dropped reports. decodeStrict limits the size, parses, then walks the tree
 * through small readers that each check one kind of value; readHealth, readChanges and readRosters
 * are built from them. A reader that meets a broken rule throws through refuse(), and decodeStrict
 * turns that into an empty result, so a report is taken whole or not at all. The surface and
 * health must be read before the lists that are checked against them. The drop counter shares no
 * state with the decoder.
 */
#include "CaptureClientCore/bridge/MeetingObserverSpeakingMessage.h"

#include <array>
#include <cmath>
#include <set>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;
using Message = MeetingObserverSpeakingMessage;

namespace {

// Serves isTopKey; decodeStrict spells out the same eight keys itself, so a change to one list
// must be made in the other.
constexpr std::array<std::string_view, 8> kTopKeys{"type",    "profileId", "documentEpoch", "seq",
                                                   "surface", "health",    "changes",       "rosters"};
// Up to this value each whole number has a double of its own; 2^53 + 1 would already round to
// 2^53.
constexpr int64_t kLargestExactInteger = 9007199254740991;  // 2^53 - 1
// These three limits count UTF-16 units, not bytes: a name of 120 units can take 360 bytes of
// UTF-8.
constexpr int64_t kMaximumReferenceUnits = 200;
constexpr int64_t kMaximumNameUnits = 120;
constexpr int64_t kMaximumEpochUnits = 64;

// Thrown inside the decoder at the first failed rule; never leaves it.
struct Refused {};

// Being noreturn, it can end a function such as integer() that has no value to return.
[[noreturn]] void refuse() { throw Refused{}; }

bool isExactObject(const JsonValue& value, std::initializer_list<std::string_view> keys) {
    return value.is_object() && json::hasExactKeys(value, keys);
}

// The result points into the parsed tree and is valid only while that tree lives. The end check
// keeps a missing key from being dereferenced.
const JsonValue& at(const JsonValue& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) refuse();
    return *it;
}

// A JSON number (not a boolean), finite, whole, from 0 to 2^53 - 1.
int64_t integer(const JsonValue& value) {
    // is_number_integer is also true for unsigned values, so this branch comes first. The range is
    // checked before the cast to a signed type.
    if (value.is_number_unsigned()) {
        const auto number = value.get_ref<const JsonValue::number_unsigned_t&>();
        if (number > static_cast<uint64_t>(kLargestExactInteger)) refuse();
        return static_cast<int64_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get_ref<const JsonValue::number_integer_t&>();
        if (number < 0 || number > kLargestExactInteger) refuse();
        return number;
    }
    // Whole numbers written with a fraction or exponent arrive as doubles: 5.0 and 1e3 are taken
    // as 5 and 1000, while 5.5 is refused.
    if (value.is_number_float()) {
        const double number = value.get_ref<const JsonValue::number_float_t&>();
        if (!std::isfinite(number) || std::trunc(number) != number) refuse();
        // Must come before the cast, because converting a double outside the int64_t range is
        // undefined.
        if (number < 0.0 || number > static_cast<double>(kLargestExactInteger)) refuse();
        return static_cast<int64_t>(number);
    }
    refuse();
}

bool boolean(const JsonValue& value) {
    if (!value.is_boolean()) refuse();
    return value.get<bool>();
}

const std::string& string(const JsonValue& value) {
    if (!value.is_string()) refuse();
    return value.get_ref<const std::string&>();
}

// Decodes the next scalar of well-formed UTF-8 (the parser has checked it).
char32_t nextScalar(std::string_view text, size_t& index) {
    const auto lead = static_cast<unsigned char>(text[index]);
    // The lead byte gives the length. For bytes C3 A9 it is 2: the lead leaves 3, shifted by 6
    // bits and joined with 0x29, which gives U+00E9.
    int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the loop below from reading past the end; a cut sequence is taken as a single byte.
    if (index + static_cast<size_t>(length) > text.size()) length = 1;
    char32_t scalar = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (int i = 1; i < length; ++i) {
        scalar = (scalar << 6) | (static_cast<unsigned char>(text[index + static_cast<size_t>(i)]) & 0x3F);
    }
    // Moves on by at least one byte, which is what ends the callers' loops.
    index += static_cast<size_t>(length);
    return scalar;
}

// Covers the C0 controls, DEL and the C1 controls, so tabs and line feeds count as well.
bool isControl(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

// UTF-16 length of the text, or nothing when it holds a control character.
std::optional<int64_t> utf16LengthWithoutControls(std::string_view text) {
    int64_t units = 0;
    for (size_t index = 0; index < text.size();) {
        const char32_t scalar = nextScalar(text, index);
        if (isControl(scalar)) return std::nullopt;
        // Scalars from U+10000 up need a surrogate pair: U+1F600 is four bytes in UTF-8 and counts
        // as 2 units.
        units += scalar >= 0x10000 ? 2 : 1;
    }
    return units;
}

// A string of 1 to maximumUnits UTF-16 units with no control character.
const std::string& text(const JsonValue& value, int64_t maximumUnits) {
    const std::string& content = string(value);
    const auto units = utf16LengthWithoutControls(content);
    // An empty optional means a control character was found and must be tested before it is
    // dereferenced. The lower bound refuses empty strings.
    if (!units || *units < 1 || *units > maximumUnits) refuse();
    return content;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// "devices/" and 1 to 12 digits on Meet, "name:" and at least one character
// (none a line separator) elsewhere; the whole string must match.
bool matchesReferenceForm(std::string_view reference, PlatformSurface surface) {
    if (surface == PlatformSurface::meetWeb) {
        constexpr std::string_view prefix = "devices/";
        if (!reference.starts_with(prefix)) return false;
        const auto digits = reference.substr(prefix.size());
        // At most 8 + 12 = 20 characters pass here, so the 200-unit limit in reference() matters
        // only for the "name:" form.
        if (digits.empty() || digits.size() > 12) return false;
        for (char c : digits) {
            if (!isAsciiDigit(c)) return false;
        }
        return true;
    }
    constexpr std::string_view prefix = "name:";
    if (!reference.starts_with(prefix)) return false;
    const auto rest = reference.substr(prefix.size());
    if (rest.empty()) return false;
    for (size_t index = 0; index < rest.size();) {
        const char32_t scalar = nextScalar(rest, index);
        // isControl does not cover U+2028 and U+2029, so they are refused by value here.
        if (scalar == 0x2028 || scalar == 0x2029) return false;
    }
    return true;
}

// text() runs first, so length and control characters are already settled when the form is
// matched. The returned reference points into the parsed tree.
const std::string& reference(const JsonValue& value, PlatformSurface surface) {
    const std::string& content = text(value, kMaximumReferenceUnits);
    if (!matchesReferenceForm(content, surface)) refuse();
    return content;
}

// Checks the count before the caller walks or reserves; exactly maximumCount elements still pass,
// and so does an empty array.
const JsonValue& array(const JsonValue& value, int64_t maximumCount) {
    if (!value.is_array() || static_cast<int64_t>(value.size()) > maximumCount) refuse();
    return value;
}

Message::Health readHealth(const JsonValue& value) {
    if (!isExactObject(value, {"visible", "aliveAtMs", "unhealthy"})) refuse();
    Message::Health health;
    health.visible = boolean(at(value, "visible"));
    health.aliveAtMs = integer(at(value, "aliveAtMs"));
    const JsonValue& spans = array(at(value, "unhealthy"), Message::maximumSpans);
    int64_t previousTo = 0;
    for (const auto& spanValue : spans) {
        if (!isExactObject(spanValue, {"fromMs", "toMs", "state"})) refuse();
        Message::UnhealthySpan span;
        span.fromMs = integer(at(spanValue, "fromMs"));
        span.toMs = integer(at(spanValue, "toMs"));
        // Spans must be in order and may touch but not overlap: after 100-200, a span 200-300
        // passes and 199-300 is refused. A span of zero length passes.
        if (span.toMs < span.fromMs || span.fromMs < previousTo) refuse();
        const auto state = fromString(string(at(spanValue, "state")), static_cast<PlatformCueHealth*>(nullptr));
        // Other states that fromString knows are refused too, because a span may only say hidden
        // or gap.
        if (!state || (*state != PlatformCueHealth::hidden && *state != PlatformCueHealth::gap)) refuse();
        span.state = *state;
        previousTo = span.toMs;
        health.unhealthy.push_back(span);
    }
    return health;
}

// Needs aliveAtMs from the health block, which is why decodeStrict reads health first.
std::vector<Message::Change> readChanges(const JsonValue& value, PlatformSurface surface, int64_t aliveAtMs) {
    const JsonValue& entries = array(value, Message::maximumChanges);
    std::vector<Message::Change> changes;
    changes.reserve(entries.size());
    int64_t previousAt = 0;
    for (const auto& changeValue : entries) {
        if (!isExactObject(changeValue, {"atMs", "active"})) refuse();
        Message::Change change;
        change.atMs = integer(at(changeValue, "atMs"));
        // Equal times are allowed. With aliveAtMs 500, changes at 100, 100 and 500 pass, while one
        // at 501 is refused.
        if (change.atMs < previousAt || change.atMs > aliveAtMs) refuse();
        const JsonValue& active = array(at(changeValue, "active"), Message::maximumActive);
        // Holds views of the strings in the parsed tree, not of the copies in change.active, which
        // may move when that vector grows.
        std::set<std::string_view> seen;
        for (const auto& refValue : active) {
            const std::string& ref = reference(refValue, surface);
            // insert reports false for a reference already in this change, so a duplicate refuses
            // the whole message. The same reference may return in a later change.
            if (!seen.insert(ref).second) refuse();
            change.active.push_back(ref);
        }
        previousAt = change.atMs;
        changes.push_back(std::move(change));
    }
    return changes;
}

std::vector<Message::Roster> readRosters(const JsonValue& value, PlatformSurface surface) {
    const JsonValue& entries = array(value, Message::maximumRosters);
    std::vector<Message::Roster> rosters;
    rosters.reserve(entries.size());
    int64_t previousAt = 0;
    // On these two surfaces a reference is just the shown name with a prefix, which the entry
    // check below enforces.
    const bool namesAreReferences = surface == PlatformSurface::zoomWeb || surface == PlatformSurface::teamsWeb;
    for (const auto& rosterValue : entries) {
        if (!isExactObject(rosterValue, {"atMs", "complete", "count", "entries"})) refuse();
        Message::Roster roster;
        roster.atMs = integer(at(rosterValue, "atMs"));
        if (roster.atMs < previousAt) refuse();
        roster.complete = boolean(at(rosterValue, "complete"));
        const JsonValue& rosterEntries = array(at(rosterValue, "entries"), Message::maximumEntries);
        const JsonValue& countValue = at(rosterValue, "count");
        // null leaves roster.count empty, which is distinct from a count of 0.
        if (!countValue.is_null()) {
            const int64_t count = integer(countValue);
            if (count > Message::maximumEntries) refuse();
            roster.count = count;
        }
        std::set<std::string_view> seen;
        for (const auto& entryValue : rosterEntries) {
            if (!isExactObject(entryValue, {"ref", "name", "self", "shareOnly"})) refuse();
            Message::RosterEntry entry;
            const std::string& ref = reference(at(entryValue, "ref"), surface);
            entry.ref = ref;
            entry.name = text(at(entryValue, "name"), kMaximumNameUnits);
            entry.isSelf = boolean(at(entryValue, "self"));
            entry.shareOnly = boolean(at(entryValue, "shareOnly"));
            // ref still refers to the parsed tree, so the view kept in the set outlives the move
            // of entry below.
            if (!seen.insert(ref).second) refuse();
            // A reference "name:Ana" needs the name "Ana" exactly. Together with the duplicate
            // check, this means two entries of one roster cannot share a name on these surfaces.
            if (namesAreReferences && entry.ref != "name:" + entry.name) refuse();
            roster.entries.push_back(std::move(entry));
        }
        // A complete roster must give a count equal to its entries: count 3 with two entries is
        // refused when complete, but passes when not.
        if (roster.complete && (!roster.count || *roster.count != static_cast<int64_t>(roster.entries.size()))) {
            refuse();
        }
        previousAt = roster.atMs;
        rosters.push_back(std::move(roster));
    }
    return rosters;
}

}  // namespace

bool MeetingObserverSpeakingMessage::isTopKey(std::string_view key) {
    for (auto candidate : kTopKeys) {
        if (candidate == key) return true;
    }
    return false;
}

std::optional<MeetingObserverSpeakingMessage> MeetingObserverSpeakingMessage::decodeStrict(std::string_view payload) {
    // The limit is in bytes of the raw text, and exactly 32768 still passes.
    if (static_cast<int64_t>(payload.size()) > maximumBytes) return std::nullopt;
    auto parsed = json::tryParse(payload);
    if (!parsed) return std::nullopt;
    // The readers return references into this tree, so parsed must stay alive until the message
    // has been filled with copies.
    const JsonValue& object = *parsed;
    try {
        // Extra keys are refused here, at the top level; the nested readers make the same check on
        // their own objects.
        if (!isExactObject(object, {"type", "profileId", "documentEpoch", "seq", "surface", "health", "changes",
                                    "rosters"})) {
            return std::nullopt;
        }
        if (string(at(object, "type")) != messageType) return std::nullopt;
        MeetingObserverSpeakingMessage message;
        message.profileId = string(at(object, "profileId"));
        if (!MeetingObserverFieldRules::isValidProfileId(message.profileId)) return std::nullopt;
        message.documentEpoch = text(at(object, "documentEpoch"), kMaximumEpochUnits);
        message.seq = integer(at(object, "seq"));
        // Sequence numbers start at 1, so the default 0 cannot come out of a successful decode.
        if (message.seq < 1) return std::nullopt;
        const auto surface = fromString(string(at(object, "surface")), static_cast<PlatformSurface*>(nullptr));
        // The surface decides which reference form the lists must use, so it is settled before
        // they are read.
        if (!surface || !isWeb(*surface)) return std::nullopt;
        message.surface = *surface;
        message.health = readHealth(at(object, "health"));
        message.changes = readChanges(at(object, "changes"), message.surface, message.health.aliveAtMs);
        message.rosters = readRosters(at(object, "rosters"), message.surface);
        return message;
    } catch (...) {
        // Reached for Refused and equally for exceptions from the library, which keeps the promise
        // that no error leaves the decoder.
        return std::nullopt;
    }
}

// Applies none of the limits; a message filled by hand beyond them is written out but refused by
// decodeStrict.
JsonValue MeetingObserverSpeakingMessage::toJson() const {
    JsonValue spans = JsonValue::array();
    for (const auto& span : health.unhealthy) {
        JsonValue spanObject = JsonValue::object();
        json::put(spanObject, "fromMs", span.fromMs);
        json::put(spanObject, "toMs", span.toMs);
        json::put(spanObject, "state", span.state);
        spans.push_back(std::move(spanObject));
    }
    JsonValue healthObject = JsonValue::object();
    json::put(healthObject, "visible", health.visible);
    json::put(healthObject, "aliveAtMs", health.aliveAtMs);
    healthObject["unhealthy"] = std::move(spans);

    JsonValue changeArray = JsonValue::array();
    for (const auto& change : changes) {
        JsonValue changeObject = JsonValue::object();
        json::put(changeObject, "atMs", change.atMs);
        json::put(changeObject, "active", change.active);
        changeArray.push_back(std::move(changeObject));
    }
    JsonValue rosterArray = JsonValue::array();
    for (const auto& roster : rosters) {
        JsonValue entryArray = JsonValue::array();
        for (const auto& entry : roster.entries) {
            JsonValue entryObject = JsonValue::object();
            json::put(entryObject, "ref", entry.ref);
            json::put(entryObject, "name", entry.name);
            json::put(entryObject, "self", entry.isSelf);
            json::put(entryObject, "shareOnly", entry.shareOnly);
            entryArray.push_back(std::move(entryObject));
        }
        JsonValue rosterObject = JsonValue::object();
        json::put(rosterObject, "atMs", roster.atMs);
        json::put(rosterObject, "complete", roster.complete);
        // The key is written even without a count, because the decoder demands all four roster
        // keys. Both arms are JsonValue so that the conditional has one type.
        rosterObject["count"] = roster.count ? JsonValue(*roster.count) : JsonValue(nullptr);
        rosterObject["entries"] = std::move(entryArray);
        rosterArray.push_back(std::move(rosterObject));
    }
    JsonValue object = JsonValue::object();
    // The message struct has no type member, so the constant is written.
    json::put(object, "type", std::string(messageType));
    json::put(object, "profileId", profileId);
    json::put(object, "documentEpoch", documentEpoch);
    json::put(object, "seq", seq);
    json::put(object, "surface", surface);
    object["health"] = std::move(healthObject);
    object["changes"] = std::move(changeArray);
    object["rosters"] = std::move(rosterArray);
    return object;
}

JsonValue MeetingObserverSpeakingScopeCommand::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "profileId", profileId);
    object["documentEpoch"] = documentEpoch ? JsonValue(*documentEpoch) : JsonValue(nullptr);
    return object;
}

// Counts the drop first, so the total in the line includes the one being noted. The sum saturates
// rather than overflowing.
std::optional<std::string> PlatformSpeakingDropCounter::note(std::string_view reason) {
    dropped_ = CaptureFoundation::saturatingAdd(dropped_, 1);
    // The first drop needs its own test, since 1 - 0 is below 100. After it lastReportedAt_ is 1,
    // so the next line comes at 101, where 101 - 1 reaches 100.
    if (dropped_ == 1 || dropped_ - lastReportedAt_ >= 100) {
        lastReportedAt_ = dropped_;
        return "event=speaking_dropped reason=" + std::string(reason) + " total=" + std::to_string(dropped_);
    }
    return std::nullopt;
}

}  // namespace CaptureClientCore
