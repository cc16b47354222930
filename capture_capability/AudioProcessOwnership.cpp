/*
 * Weighs the evidence of who owns a process against a selected application, and stores that
 * evidence as JSON. provesOwnership first lets doubt veto the claim, then accepts either of two
 * independent proofs, the parent chain or the signing chain. Evidence that was never gathered
 * proves nothing, since its verdict flags are false.
 */
#include "capture_capability/AudioProcessOwnership.h"

#include <algorithm>

#include "foundation/Json.h"

namespace CaptureCapability {

namespace json = CaptureFoundation::json;

const AudioProcessOwnership& AudioProcessOwnership::unavailable() {
    static const AudioProcessOwnership value{};
    return value;
}

bool AudioProcessOwnership::provesOwnership(const std::string& selectedBundleIdentifier,
                                            const std::set<int32_t>& selectedApplicationProcessIDs,
                                            const std::set<std::string>& knownApplicationBundleIdentifiers) const {
    if (isAmbiguous) return false;
    // A set, so that a host listed twice counts once; hosts outside the known applications are
    // ignored and cannot cause a conflict.
    std::set<std::string> knownHosts;
    for (const auto& identifier : signingHostBundleIdentifiers) {
        if (knownApplicationBundleIdentifiers.count(identifier)) knownHosts.insert(identifier);
    }
    // Two known hosts contradict each other, and this refuses even a verified lineage. It applies
    // whether or not the signing chain was verified.
    if (knownHosts.size() >= 2) return false;
    const bool lineageProof =
        lineageVerified && std::any_of(ancestorPIDs.begin(), ancestorPIDs.end(),
                                       [&](int32_t pid) { return selectedApplicationProcessIDs.count(pid) > 0; });
    // At most one known host is left at this point, so a match means the selected application is
    // the sole known one named. A selected application missing from the known set can never pass
    // this way, though lineage may still prove it.
    const bool signingProof = signingVerified && knownHosts.count(selectedBundleIdentifier) > 0;
    return lineageProof || signingProof;
}

AudioProcessOwnership AudioProcessOwnership::fromJson(const CaptureFoundation::JsonValue& value) {
    const auto& object = json::requireObject(value);
    AudioProcessOwnership ownership;
    ownership.ancestorPIDs = json::required<std::vector<int32_t>>(object, "ancestorPIDs");
    ownership.lineageVerified = json::required<bool>(object, "lineageVerified");
    ownership.signingHostBundleIdentifiers = json::required<std::vector<std::string>>(object, "signingHostBundleIdentifiers");
    ownership.signingVerified = json::required<bool>(object, "signingVerified");
    ownership.isAmbiguous = json::required<bool>(object, "isAmbiguous");
    return ownership;
}

CaptureFoundation::JsonValue AudioProcessOwnership::toJson() const {
    CaptureFoundation::JsonValue object = CaptureFoundation::JsonValue::object();
    json::put(object, "ancestorPIDs", ancestorPIDs);
    json::put(object, "lineageVerified", lineageVerified);
    json::put(object, "signingHostBundleIdentifiers", signingHostBundleIdentifiers);
    json::put(object, "signingVerified", signingVerified);
    json::put(object, "isAmbiguous", isAmbiguous);
    return object;
}

}  // namespace CaptureCapability
