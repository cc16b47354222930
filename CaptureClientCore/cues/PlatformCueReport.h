#pragma once

// What one cue source observed about one meeting surface over a stretch of
// time, the identity of that source, and the per-frame pair the cue hub
// hands to the session controller. Times are wall-clock milliseconds on the
// time base of `CaptureClock`.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "CaptureClientCore/model/CapturePlatformEvidence.h"
#include "CaptureClientCore/model/CapturePlatformRoster.h"
#include "CaptureClientCore/model/PlatformSurface.h"

namespace CaptureClientCore {

struct MeetingObserverSpeakingMessage;

// One participant as the source sees it: on meet-web a device reference
// ("devices/" and 1 to 12 digits), elsewhere "name:" and the display name.
struct PlatformRosterReportEntry {
    std::string ref;
    std::string name;
    bool isSelf = false;
    bool shareOnly = false;

    bool operator==(const PlatformRosterReportEntry&) const = default;
};

struct PlatformRosterReport {
    std::optional<int64_t> atMs;  // none: at the end of the report it came in
    bool complete = false;        // the source claims the entries list everyone
    std::optional<int64_t> count; // the count the platform displays, when read
    std::vector<PlatformRosterReportEntry> entries;

    bool operator==(const PlatformRosterReport&) const = default;
};

struct PlatformCueReport {
    struct Change {
        int64_t atMs = 0;
        std::set<std::string> active;  // the whole speaking set from atMs on
        bool operator==(const Change&) const = default;
    };

    struct UnhealthySpan {
        int64_t fromMs = 0;
        int64_t toMs = 0;
        PlatformCueHealth health = PlatformCueHealth::gap;
        bool operator==(const UnhealthySpan&) const = default;
    };

    PlatformSurface surface = PlatformSurface::meetWeb;
    int64_t aliveAtMs = 0;  // the source vouches for its observation up to here
    PlatformCueHealth health = PlatformCueHealth::ok;
    std::vector<Change> changes;
    std::vector<PlatformRosterReport> rosters;
    std::vector<UnhealthySpan> unhealthy;
    std::optional<int64_t> seq;  // none for sources that do not number reports

    bool operator==(const PlatformCueReport&) const = default;

    // The single `roster`, when given, comes first, then `rosters` in order.
    static PlatformCueReport make(PlatformSurface surface, int64_t aliveAtMs, PlatformCueHealth health,
                                  std::vector<Change> changes, std::optional<PlatformRosterReport> roster,
                                  std::vector<PlatformRosterReport> rosters, std::vector<UnhealthySpan> unhealthy,
                                  std::optional<int64_t> seq);

    // The report of a strictly decoded speaking message: health ok (the
    // message speaks through its spans), every list in message order, each
    // change's references made a set, `seq` present.
    static PlatformCueReport fromMessage(const MeetingObserverSpeakingMessage& message);
};

// Which source a report comes from.
class PlatformCueSourceIdentity {
public:
    struct ExtensionDocument {
        std::string documentKey;
        bool operator==(const ExtensionDocument&) const = default;
        auto operator<=>(const ExtensionDocument&) const = default;
    };
    struct NativeReader {
        PlatformSurface surface = PlatformSurface::zoomDesktop;
        int32_t pid = 0;
        bool operator==(const NativeReader&) const = default;
        auto operator<=>(const NativeReader&) const = default;
    };

    static PlatformCueSourceIdentity extensionDocument(std::string documentKey) {
        return PlatformCueSourceIdentity(std::in_place_type<ExtensionDocument>, std::move(documentKey));
    }
    static PlatformCueSourceIdentity nativeReader(PlatformSurface surface, int32_t pid) {
        return PlatformCueSourceIdentity(std::in_place_type<NativeReader>, surface, pid);
    }

    bool isExtensionDocument() const { return std::holds_alternative<ExtensionDocument>(value_); }
    bool isNativeReader() const { return std::holds_alternative<NativeReader>(value_); }
    const ExtensionDocument* document() const { return std::get_if<ExtensionDocument>(&value_); }
    const NativeReader* reader() const { return std::get_if<NativeReader>(&value_); }

    // Case and every payload field; texts compare exactly.
    bool operator==(const PlatformCueSourceIdentity&) const = default;
    auto operator<=>(const PlatformCueSourceIdentity&) const = default;

private:
    // Built in place: no variant temporary is moved.
    template <class Case, class... Args>
    explicit PlatformCueSourceIdentity(std::in_place_type_t<Case> tag, Args&&... args)
        : value_(tag, Case{std::forward<Args>(args)...}) {}
    std::variant<ExtensionDocument, NativeReader> value_;
};

// What the hub returns for one outgoing frame.
struct PlatformFrameEvidence {
    CapturePlatformEvidence evidence;
    std::optional<CapturePlatformRoster> roster;  // only when one is due

    bool operator==(const PlatformFrameEvidence&) const = default;
};

}  // namespace CaptureClientCore
