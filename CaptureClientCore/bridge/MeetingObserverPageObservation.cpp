/*
 * Decodes the page's observation messages strictly and derives log lines from them. A payload
 * passes through JSON parsing, a check of its key names, the typed reading and then the field
 * rules, and failing at any stage yields nothing. The occlusion diagnostics take a decoded
 * observation, use its document binding as the key, and compare its state with the last one kept
 * for that document. The enum functions at the top map states to their exact wire texts and back.
 */
#include "CaptureClientCore/bridge/MeetingObserverPageObservation.h"

#include <array>

#include "foundation/Json.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

std::string_view toString(MeetingObserverCallState state) {
    switch (state) {
    case MeetingObserverCallState::prejoin: return "prejoin";
    case MeetingObserverCallState::joined: return "joined";
    case MeetingObserverCallState::ended: return "ended";
    case MeetingObserverCallState::unknown: return "unknown";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

// The unnamed pointer is never read; its type selects the overload, since the text alone cannot.
// Matching is case-sensitive: "Joined" gives nothing, while "unknown" is a proper state and not a
// failure.
std::optional<MeetingObserverCallState> fromString(std::string_view text, MeetingObserverCallState*) {
    if (text == "prejoin") return MeetingObserverCallState::prejoin;
    if (text == "joined") return MeetingObserverCallState::joined;
    if (text == "ended") return MeetingObserverCallState::ended;
    if (text == "unknown") return MeetingObserverCallState::unknown;
    return std::nullopt;
}

std::string_view toString(MeetingObserverAdapterHealth health) {
    switch (health) {
    case MeetingObserverAdapterHealth::healthy: return "healthy";
    case MeetingObserverAdapterHealth::ambiguous: return "ambiguous";
    case MeetingObserverAdapterHealth::unsupported: return "unsupported";
    }
    // A value outside the enumerators is reported as "unsupported", not as healthy.
    return "unsupported";
}

std::optional<MeetingObserverAdapterHealth> fromString(std::string_view text, MeetingObserverAdapterHealth*) {
    if (text == "healthy") return MeetingObserverAdapterHealth::healthy;
    if (text == "ambiguous") return MeetingObserverAdapterHealth::ambiguous;
    if (text == "unsupported") return MeetingObserverAdapterHealth::unsupported;
    return std::nullopt;
}

namespace {

// Must list each key that fromJson reads, or decodeStrict refuses messages carrying it. Keep the
// array size equal to the number of entries: spare elements would be empty views, and an empty key
// would then be allowed.
constexpr std::array<std::string_view, 18> kAllowedKeys{
    "type",     "protocolVersion", "profileId",     "provider",      "adapterVersion", "tabId",
    "frameId",  "documentId",      "documentEpoch", "revision",      "locator",        "legacyLocator",
    "callState", "microphoneState", "foreground",   "adapterHealth", "commandResult",  "occluded"};

constexpr std::array<std::string_view, 3> kCommandResultKeys{"commandId", "outcome", "observedState"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (auto candidate : keys) {
        if (candidate == key) return true;
    }
    return false;
}

// Checks only for unexpected names, so an empty object passes; missing required keys are caught
// later by fromJson.
template <size_t N>
bool keysWithin(const JsonValue& object, const std::array<std::string_view, N>& keys) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!contains(keys, it.key())) return false;
    }
    return true;
}

bool hasGraphemeCountBetween(std::string_view value, int64_t minimum, int64_t maximum) {
    // Each grapheme cluster takes at least one byte, so a value with fewer bytes than the minimum
    // can be refused without counting. An "e" followed by a combining acute accent is three bytes
    // but one cluster.
    if (static_cast<int64_t>(value.size()) < minimum) return false;
    const int64_t count = CaptureFoundation::text::graphemeCount(value);
    return count >= minimum && count <= maximum;
}

}  // namespace

bool MeetingObserverPageObservation::isAllowedKey(std::string_view key) { return contains(kAllowedKeys, key); }

bool MeetingObserverPageObservation::isCommandResultKey(std::string_view key) {
    return contains(kCommandResultKeys, key);
}

// The enum and boolean fields have no rule here, because their types already limit them. A
// default-constructed observation is invalid: its type is empty and its revision is 0.
bool MeetingObserverPageObservation::isValid() const {
    namespace rules = MeetingObserverFieldRules;
    if (type != messageType) return false;
    if (protocolVersion != 1) return false;
    if (!rules::isValidProfileId(profileId)) return false;
    if (!hasGraphemeCountBetween(adapterVersion, 1, 32)) return false;
    if (!rules::isValidBrowserIndex(tabId)) return false;
    if (!rules::isValidBrowserIndex(frameId)) return false;
    if (!rules::isValidDocumentId(documentId)) return false;
    if (!rules::isValidDocumentEpoch(documentEpoch)) return false;
    if (revision < 1) return false;
    if (!rules::isValidLocator(locator, provider)) return false;
    // An absent legacy locator is fine, but one that is present must satisfy the same provider's
    // rules as the main locator.
    if (legacyLocator && !rules::isValidLocator(*legacyLocator, provider)) return false;
    if (commandResult && !hasGraphemeCountBetween(commandResult->commandId, 1, 64)) return false;
    return true;
}

// The values are passed by position, and several neighbours share a type: swapping tabId and
// frameId would still compile. The revision is left out, so successive revisions of one document
// give equal bindings.
MeetingObserverDocumentBinding MeetingObserverPageObservation::documentBinding() const {
    return MeetingObserverDocumentBinding{profileId, provider, tabId, frameId, documentId, documentEpoch, locator};
}

// Reads types only. Unexpected keys are ignored and field rules are not applied, so messages from
// the page should go through decodeStrict instead. A missing required key throws.
MeetingObserverPageObservation MeetingObserverPageObservation::fromJson(const JsonValue& object) {
    MeetingObserverPageObservation observation;
    observation.type = json::required<std::string>(object, "type");
    observation.protocolVersion = json::required<int64_t>(object, "protocolVersion");
    observation.profileId = json::required<std::string>(object, "profileId");
    observation.provider = json::required<MeetingObserverProvider>(object, "provider");
    observation.adapterVersion = json::required<std::string>(object, "adapterVersion");
    observation.tabId = json::required<int64_t>(object, "tabId");
    observation.frameId = json::required<int64_t>(object, "frameId");
    observation.documentId = json::required<std::string>(object, "documentId");
    observation.documentEpoch = json::required<std::string>(object, "documentEpoch");
    observation.revision = json::required<int64_t>(object, "revision");
    observation.locator = json::required<std::string>(object, "locator");
    observation.legacyLocator = json::optional<std::string>(object, "legacyLocator");
    observation.callState = json::required<MeetingObserverCallState>(object, "callState");
    observation.microphoneState = json::required<MeetingObserverMicrophoneState>(object, "microphoneState");
    observation.foreground = json::required<bool>(object, "foreground");
    observation.adapterHealth = json::required<MeetingObserverAdapterHealth>(object, "adapterHealth");
    observation.commandResult = json::optional<MeetingObserverCommandResult>(object, "commandResult");
    observation.occluded = json::optional<bool>(object, "occluded");
    return observation;
}

JsonValue MeetingObserverPageObservation::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "type", type);
    json::put(object, "protocolVersion", protocolVersion);
    json::put(object, "profileId", profileId);
    json::put(object, "provider", provider);
    json::put(object, "adapterVersion", adapterVersion);
    json::put(object, "tabId", tabId);
    json::put(object, "frameId", frameId);
    json::put(object, "documentId", documentId);
    json::put(object, "documentEpoch", documentEpoch);
    json::put(object, "revision", revision);
    json::put(object, "locator", locator);
    json::putIfPresent(object, "legacyLocator", legacyLocator);
    json::put(object, "callState", callState);
    json::put(object, "microphoneState", microphoneState);
    json::put(object, "foreground", foreground);
    json::put(object, "adapterHealth", adapterHealth);
    json::putIfPresent(object, "commandResult", commandResult);
    json::putIfPresent(object, "occluded", occluded);
    return object;
}

std::optional<MeetingObserverPageObservation> MeetingObserverPageObservation::decodeStrict(std::string_view payload) {
    auto parsed = json::tryParse(payload);
    // The key checks below run outside the try block and need an object to walk, so arrays,
    // numbers and strings are turned away first.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const JsonValue& object = *parsed;
    if (!keysWithin(object, kAllowedKeys)) return std::nullopt;
    // An explicit null is refused here, although the optional read in fromJson would take it as
    // absent. The nested keys need their own check because the outer one sees only
    // "commandResult".
    if (auto it = object.find("commandResult"); it != object.end()) {
        if (!it->is_object() || !keysWithin(*it, kCommandResultKeys)) return std::nullopt;
    }
    // Likewise refuses null, so occluded is either left out or a real boolean. legacyLocator has
    // no such check.
    if (auto it = object.find("occluded"); it != object.end()) {
        if (!it->is_boolean()) return std::nullopt;
    }
    // fromJson reports missing keys, wrong types and unknown enum texts by throwing; catching
    // everything keeps the promise that bad input gives nothing.
    try {
        auto observation = fromJson(object);
        if (!observation.isValid()) return std::nullopt;
        return observation;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> MeetingObserverOcclusionDiagnostics::note(const MeetingObserverPageObservation& observation) {
    auto key = observation.documentBinding();
    if (!observation.occluded) {
        // Forgetting the document means that its next observation with an occlusion value is
        // logged, even if the state equals the one before the gap.
        lastState.erase(key);
        return std::nullopt;
    }
    const State state{*observation.occluded, observation.foreground, observation.callState};
    auto found = lastState.find(key);
    if (found != lastState.end() && found->second == state) return std::nullopt;
    // Only an untracked document can trigger the clearing; a tracked one just has its state
    // replaced. When a 65th document arrives, all 64 entries go and the count becomes 1, so the
    // others are logged again at their next observation even if unchanged.
    if (found == lastState.end() && lastState.size() >= maximumTrackedDocuments) lastState.clear();
    lastState.insert_or_assign(std::move(key), state);

    // Names the provider and the state only; the profile, document and locator from the key stay
    // out of the line.
    std::string line = "event=observer_occlusion provider=";
    line.append(toString(observation.provider));
    line.append(" occluded=").append(state.occluded ? "true" : "false");
    line.append(" foreground=").append(state.foreground ? "true" : "false");
    line.append(" call_state=").append(toString(state.callState));
    // True only when both flags are: an occluded page in the background gives would_block=false.
    line.append(" would_block=").append(state.occluded && state.foreground ? "true" : "false");
    return line;
}

}  // namespace CaptureClientCore
