/*
 * Checks a participant roster and converts it and its entries to and from JSON. Entries are read
 * without limits of their own; the roster's static isValid then judges them together, since
 * uniqueness of slots and references can only be seen across the whole list. Both make and
 * fromJson go through that check, the first answering a refusal with an empty optional and the
 * second with an exception. The toJson methods check nothing and write the fields as they stand.
 */
#include "CaptureClientCore/model/CapturePlatformRoster.h"

#include <set>
#include <unordered_set>
#include <utility>

#include "CaptureClientCore/model/PlatformSpeakerWire.h"
#include "foundation/Json.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;

namespace {

// Both bounds are inclusive. With a maximum of 200, a text of 601 bytes is refused unread, while
// 600 bytes made of three-byte characters are counted, come to 200 units and pass.
bool hasUtf16LengthBetween(const std::string& value, int64_t minimum, int64_t maximum) {
    // With the minimum of 1 used for ref and name, an empty text is refused here.
    if (value.empty()) return minimum <= 0;
    // No UTF-16 unit needs more than three UTF-8 bytes, so a longer text
    // cannot fit.
    if (static_cast<int64_t>(value.size()) > maximum * 3) return false;
    auto units = CaptureFoundation::text::utf16Count(value);
    return units >= minimum && units <= maximum;
}

}  // namespace

CapturePlatformRosterEntry CapturePlatformRosterEntry::fromJson(const JsonValue& object) {
    CapturePlatformRosterEntry entry;
    entry.slot = json::required<int64_t>(object, "slot");
    entry.ref = json::required<std::string>(object, "ref");
    entry.gen = json::required<int64_t>(object, "gen");
    entry.name = json::required<std::string>(object, "name");
    entry.isSelf = json::required<bool>(object, "self");
    entry.shareOnly = json::required<bool>(object, "shareOnly");
    return entry;
}

JsonValue CapturePlatformRosterEntry::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "slot", slot);
    json::put(object, "ref", ref);
    json::put(object, "gen", gen);
    json::put(object, "name", name);
    json::put(object, "self", isSelf);
    json::put(object, "shareOnly", shareOnly);
    return object;
}

bool CapturePlatformRoster::isValid(int64_t epoch, bool complete, std::optional<int64_t> count,
                                    const std::vector<CapturePlatformRosterEntry>& entries) {
    if (epoch < 0) return false;
    if (static_cast<int64_t>(entries.size()) > PlatformSpeakerWire::rosterEntriesMax) return false;
    if (count && (*count < 0 || *count > PlatformSpeakerWire::rosterEntriesMax)) return false;
    // A roster that claims completeness must prove it: three entries need a count of exactly 3.
    // Without the claim, three entries may stand beside a count of 5 or none at all.
    if (complete && (!count || *count != static_cast<int64_t>(entries.size()))) return false;
    std::unordered_set<int64_t> slots;
    // An ordered set, because the standard library has no hash for std::pair.
    std::set<std::pair<std::string, int64_t>> references;
    for (const auto& entry : entries) {
        if (entry.slot < 0 || entry.slot > PlatformSpeakerWire::slotMax) return false;
        if (!hasUtf16LengthBetween(entry.ref, 1, PlatformSpeakerWire::refMaxLength)) return false;
        if (entry.gen < 0 || entry.gen > PlatformSpeakerWire::genMax) return false;
        if (!hasUtf16LengthBetween(entry.name, 1, PlatformSpeakerWire::nameMaxLength)) return false;
        // The insertion doubles as the duplicate test: second is false when the slot is already
        // there.
        if (!slots.insert(entry.slot).second) return false;
        // The same ref may return under another gen: ("a", 0) and ("a", 1) can stand together, a
        // second ("a", 0) cannot.
        if (!references.emplace(entry.ref, entry.gen).second) return false;
    }
    return true;
}

bool CapturePlatformRoster::isValid() const {
    return v == PlatformSpeakerWire::evidenceVersion && isValid(epoch, complete, count, entries);
}

std::optional<CapturePlatformRoster> CapturePlatformRoster::make(PlatformSurface surface, int64_t epoch,
                                                                 bool complete, std::optional<int64_t> count,
                                                                 std::vector<CapturePlatformRosterEntry> entries) {
    if (!isValid(epoch, complete, count, entries)) return std::nullopt;
    return CapturePlatformRoster{PlatformSpeakerWire::evidenceVersion, surface, epoch, complete, count,
                                 std::move(entries)};
}

CapturePlatformRoster CapturePlatformRoster::fromJson(const JsonValue& object) {
    const JsonValue& obj = json::requireObject(object);
    CapturePlatformRoster roster;
    roster.v = json::required<int64_t>(obj, "v");
    roster.epoch = json::required<int64_t>(obj, "epoch");
    roster.complete = json::required<bool>(obj, "complete");
    // Presence is tested apart from the value, because a null count is legitimate and means that
    // the number is unknown, whereas a missing key is an error.
    if (!obj.contains("count")) {
        throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, "missing key \"count\"");
    }
    roster.count = json::optional<int64_t>(obj, "count");
    roster.entries = json::required<std::vector<CapturePlatformRosterEntry>>(obj, "entries");
    if (!roster.isValid()) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted,
                                std::string("entries: ") + kPlatformRosterOutOfBounds);
    }
    roster.surface = json::required<PlatformSurface>(obj, "surface");
    return roster;
}

JsonValue CapturePlatformRoster::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "v", v);
    json::put(object, "surface", surface);
    json::put(object, "epoch", epoch);
    json::put(object, "complete", complete);
    // Written by hand so that an absent count still yields the key, with null; fromJson refuses an
    // object without it.
    object["count"] = count ? JsonValue(*count) : JsonValue(nullptr);
    json::put(object, "entries", entries);
    return object;
}

}  // namespace CaptureClientCore
