/*
 * Checks platform speaker evidence and converts it to and from JSON. Both ways into a value, make
 * and fromJson, pass through the same static isValid, which takes the bare fields; the member
 * isValid adds the version check. A refusal is an empty optional from make and an exception from
 * fromJson. The struct's fields are public, so a value edited later has to be asked again through
 * isValid, and toJson writes whatever it holds.
 */
#include "CaptureClientCore/model/CapturePlatformEvidence.h"

#include "CaptureClientCore/model/PlatformSpeakerWire.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonDecodingError;
using CaptureFoundation::JsonValue;

namespace {

bool isSlot(int64_t slot) { return slot >= 0 && slot <= PlatformSpeakerWire::slotMax; }

}  // namespace

CapturePlatformTransition CapturePlatformTransition::fromJson(const JsonValue& object) {
    CapturePlatformTransition transition;
    transition.slot = json::required<int64_t>(object, "slot");
    transition.on = json::required<bool>(object, "on");
    transition.atMs = json::required<int64_t>(object, "atMs");
    return transition;
}

JsonValue CapturePlatformTransition::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "slot", slot);
    json::put(object, "on", on);
    json::put(object, "atMs", atMs);
    return object;
}

bool CapturePlatformEvidence::isValid(int64_t lagFrames, const std::vector<int64_t>& active,
                                      const std::vector<CapturePlatformTransition>& transitions) {
    if (lagFrames < 0 || lagFrames > PlatformSpeakerWire::evidenceLagMaxFrames) return false;
    if (static_cast<int64_t>(active.size()) > PlatformSpeakerWire::activeMax) return false;
    if (static_cast<int64_t>(transitions.size()) > PlatformSpeakerWire::transitionsMax) return false;
    // Left empty until the first slot is read, so that slot 0 can open the list. After that each
    // slot must exceed the one before, which also rules out duplicates: 0, 3, 7 passes, while 3, 3
    // and 7, 3 fail.
    std::optional<int64_t> previousSlot;
    for (int64_t slot : active) {
        if (!isSlot(slot)) return false;
        if (previousSlot && slot <= *previousSlot) return false;
        previousSlot = slot;
    }
    // Zero is a usable start because negative times are refused before the comparison. Equal times
    // pass, so two slots may change in the same millisecond: 20, 20, 45 is accepted and 20, 10 is
    // not.
    int64_t previousAt = 0;
    for (const auto& transition : transitions) {
        if (!isSlot(transition.slot)) return false;
        if (transition.atMs < 0 || transition.atMs >= PlatformSpeakerWire::frameMs) return false;
        if (transition.atMs < previousAt) return false;
        previousAt = transition.atMs;
    }
    return true;
}

bool CapturePlatformEvidence::isValid() const {
    return v == PlatformSpeakerWire::evidenceVersion && isValid(lagFrames, active, transitions);
}

std::optional<CapturePlatformEvidence> CapturePlatformEvidence::make(int64_t lagFrames, PlatformSurface surface,
                                                                     PlatformCueHealth health,
                                                                     std::vector<int64_t> active,
                                                                     std::vector<CapturePlatformTransition> transitions) {
    // The check has to come before the moves below, which hand over the vectors it reads.
    if (!isValid(lagFrames, active, transitions)) return std::nullopt;
    return CapturePlatformEvidence{PlatformSpeakerWire::evidenceVersion, lagFrames, surface, health,
                                   std::move(active), std::move(transitions)};
}

CapturePlatformEvidence CapturePlatformEvidence::fromJson(const JsonValue& object) {
    CapturePlatformEvidence evidence;
    evidence.v = json::required<int64_t>(object, "v");
    evidence.lagFrames = json::required<int64_t>(object, "lagFrames");
    evidence.active = json::required<std::vector<int64_t>>(object, "active");
    evidence.transitions = json::required<std::vector<CapturePlatformTransition>>(object, "transitions");
    // Neither surface nor health takes part in the rules, so the check can run while both still
    // hold their defaults.
    if (!evidence.isValid()) {
        // The message starts with "active" whichever rule failed, a wrong v or lagFrames included.
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted,
                                std::string("active: ") + kPlatformEvidenceOutOfBounds);
    }
    evidence.surface = json::required<PlatformSurface>(object, "surface");
    evidence.health = json::required<PlatformCueHealth>(object, "health");
    return evidence;
}

JsonValue CapturePlatformEvidence::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "v", v);
    json::put(object, "lagFrames", lagFrames);
    json::put(object, "surface", surface);
    json::put(object, "health", health);
    json::put(object, "active", active);
    json::put(object, "transitions", transitions);
    return object;
}

}  // namespace CaptureClientCore
