/*
 * Builds the identity of an application chosen for meeting-audio capture and derives its
 * disclosure text, stable identifier, JSON form and hash. An identity built by a caller goes
 * through the scope rules, which can replace the scope it was given. One read from JSON takes a
 * private constructor that skips those rules, so a stored scope comes back unchanged. After that
 * the scope alone picks the disclosure line, and the optional process instance alone decides the
 * shape of the stable identifier.
 */
#include "CaptureClientCore/model/AudioApplicationIdentity.h"

#include <array>
#include <boost/container_hash/hash.hpp>
#include <string_view>

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "foundation/Json.h"

namespace CaptureCapability {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

namespace {

// The supported browsers and meeting applications whose process groups can
// be captured; membership is exact, case-sensitive equality.
constexpr std::array<std::string_view, 8> kBrowserBundleIdentifiers{
    "com.google.Chrome",          "com.brave.Browser",   "com.brave.Browser.nightly", "com.brave.Browser.beta",
    "company.thebrowser.Browser", "org.mozilla.firefox", "com.microsoft.edgemac",     "com.apple.Safari",
};
constexpr std::array<std::string_view, 3> kMeetingApplicationBundleIdentifiers{
    "com.microsoft.teams",
    "com.microsoft.teams2",
    "us.zoom.xos",
};

// Templated on the size because the two sets differ in length (8 and 3).
template <std::size_t N>
bool isMember(const std::array<std::string_view, N>& set, std::string_view bundleIdentifier) {
    for (auto member : set) {
        if (member == bundleIdentifier) return true;
    }
    return false;
}

// The order of the checks sets their priority. For example, "com.apple.Safari" passed as
// meetingApplicationProcessGroup without an instance becomes browserProcessGroup, but with an
// instance it becomes ownedBrowserProcessGroup.
AudioApplicationScope normalizedScope(std::string_view bundleIdentifier, AudioApplicationScope scope,
                                      bool hasOwnedInstance) {
    if (hasOwnedInstance) return AudioApplicationScope::ownedBrowserProcessGroup;
    // Must come before the browser lookup, which would otherwise widen an owned scope to
    // browserProcessGroup for a listed browser.
    if (scope == AudioApplicationScope::ownedBrowserProcessGroup) return scope;
    if (isMember(kBrowserBundleIdentifiers, bundleIdentifier)) return AudioApplicationScope::browserProcessGroup;
    // The capturable set holds the meeting applications and every browser;
    // browsers were answered above.
    if (isMember(kMeetingApplicationBundleIdentifiers, bundleIdentifier)) {
        return AudioApplicationScope::meetingApplicationProcessGroup;
    }
    // An identifier in neither set arrives here, and its scope can only be one of the two that are
    // not owned.
    return scope;
}

CaptureText disclosureText(AudioApplicationScope scope) {
    switch (scope) {
        case AudioApplicationScope::ownedBrowserProcessGroup:
            return CaptureText{"Includes this meeting browser. Keep personal tabs in your regular browser.",
                      "この会議用ブラウザの音声が含まれます。個人的なタブはいつものブラウザで開いてください。",
                      "Inclut ce navigateur de réunion. Gardez vos onglets personnels dans votre navigateur habituel."};
        case AudioApplicationScope::browserProcessGroup:
            return CaptureText{"Includes audio from every browser tab.", "ブラウザのすべてのタブの音声が含まれます。",
                      "Inclut l'audio de tous les onglets du navigateur."};
        // Leaves the switch to share the return below it, which also covers a value outside the
        // enumerators.
        case AudioApplicationScope::meetingApplicationProcessGroup:
            break;
    }
    return CaptureText{"Includes audio from this meeting app and anything it opens.",
              "この会議アプリと、そこから開いたものの音声が含まれます。",
              "Inclut l'audio de cette app de réunion et de tout ce qu'elle ouvre."};
}

}  // namespace

// Members are initialized in the order the struct declares them, so `bundleIdentifier` is already
// filled when `normalizedScope` reads it. The parameter has been moved from by then, so the scope
// must be computed from the member, and the member must stay declared before `scope`.
AudioApplicationIdentity::AudioApplicationIdentity(std::string bundleIdentifier_, std::string name_,
                                                   AudioApplicationScope scope_,
                                                   std::optional<BrowserProcessInstance> ownedBrowserProcess_)
    : bundleIdentifier(std::move(bundleIdentifier_)),
      name(std::move(name_)),
      scope(normalizedScope(bundleIdentifier, scope_, ownedBrowserProcess_.has_value())),
      ownedBrowserProcess(ownedBrowserProcess_) {}

// The `Stored` tag only selects this overload.
AudioApplicationIdentity::AudioApplicationIdentity(Stored, std::string bundleIdentifier_, std::string name_,
                                                   AudioApplicationScope scope_,
                                                   std::optional<BrowserProcessInstance> ownedBrowserProcess_)
    : bundleIdentifier(std::move(bundleIdentifier_)),
      name(std::move(name_)),
      scope(scope_),
      ownedBrowserProcess(ownedBrowserProcess_) {}

// With bundle "com.google.Chrome", pid 412, 5000 seconds and 25 microseconds the result is
// "com.google.Chrome:412:5000:25"; the numbers are not padded. The start time keeps two processes
// apart when the system reuses a pid. An owned scope without an instance still gives the plain
// bundle identifier.
std::string AudioApplicationIdentity::stableIdentifier() const {
    if (!ownedBrowserProcess) return bundleIdentifier;
    return bundleIdentifier + ":" + std::to_string(ownedBrowserProcess->pid) + ":" +
           std::to_string(ownedBrowserProcess->startSeconds) + ":" +
           std::to_string(ownedBrowserProcess->startMicroseconds);
}

std::string AudioApplicationIdentity::disclosure() const { return disclosureText(scope).resolved(); }

std::string CaptureMeetingAudioCopy::wholeBrowserLine() {
    return disclosureText(AudioApplicationScope::browserProcessGroup).resolved();
}

// The tagged constructor matters here: Safari stored with "meeting_application_process_group"
// keeps that scope, while the public constructor would turn it into browserProcessGroup.
AudioApplicationIdentity AudioApplicationIdentity::fromJson(const JsonValue& object) {
    return AudioApplicationIdentity(Stored{}, json::required<std::string>(object, "bundleIdentifier"),
                                    json::required<std::string>(object, "name"),
                                    json::required<AudioApplicationScope>(object, "scope"),
                                    json::optional<BrowserProcessInstance>(object, "ownedBrowserProcess"));
}

JsonValue AudioApplicationIdentity::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "bundleIdentifier", bundleIdentifier);
    json::put(object, "name", name);
    json::put(object, "scope", scope);
    json::putIfPresent(object, "ownedBrowserProcess", ownedBrowserProcess);
    return object;
}

}  // namespace CaptureCapability

// Mixes in the same four fields that the defaulted equality compares, so equal identities hash
// alike. A field added to the struct may be left out here, but nothing that equality ignores may
// be added.
std::size_t std::hash<CaptureCapability::AudioApplicationIdentity>::operator()(
    const CaptureCapability::AudioApplicationIdentity& identity) const noexcept {
    std::size_t seed = 0;
    boost::hash_combine(seed, identity.bundleIdentifier);
    boost::hash_combine(seed, identity.name);
    boost::hash_combine(seed, std::string_view(CaptureCapability::toString(identity.scope)));
    // Presence is mixed in on its own, so an absent instance and one whose fields are all zero
    // feed different input to the hash.
    boost::hash_combine(seed, identity.ownedBrowserProcess.has_value());
    if (identity.ownedBrowserProcess) {
        boost::hash_combine(seed, identity.ownedBrowserProcess->pid);
        boost::hash_combine(seed, identity.ownedBrowserProcess->startSeconds);
        boost::hash_combine(seed, identity.ownedBrowserProcess->startMicroseconds);
    }
    return seed;
}
