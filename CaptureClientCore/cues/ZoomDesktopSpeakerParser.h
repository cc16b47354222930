#pragma once

// Reads one snapshot of the Zoom desktop meeting window in speaker view:
// the one name button in the lower-left part of the main view is the
// speaker, checked against the roster (the participants panel when it is
// open, else the thumbnail names). Anything it cannot read with certainty
// is health gap with a reason word, never a guess. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CaptureClientCore/cues/PlatformAXNode.h"

namespace CaptureClientCore {

struct ZoomDesktopSpeakerParser {
    ZoomDesktopSpeakerParser() = delete;

    static constexpr std::string_view windowIdentifier = "zm.meeting.window.main";

    using Name = std::pair<std::string, bool>;  // name, isSelf

    // The reading of one participants panel.
    struct PanelRead {
        std::vector<Name> names;
        std::optional<int64_t> count;
        std::optional<std::string> problem;  // the first problem met
        bool operator==(const PanelRead&) const = default;
    };

    static PlatformAXParse parse(const PlatformAXNode& window);
    static std::optional<Name> name(std::string_view label);
    static std::vector<std::string> labelTexts(const PlatformAXNode& node);
    static bool showsAnotherCount(const PlatformAXNode& window);
    static std::optional<PlatformRosterReport> twoPersonRoster(const std::string& main, bool panelRead,
                                                               const std::vector<Name>& names,
                                                               const PlatformRosterReport& roster);
    static std::string noPairReason(const std::vector<Name>& strip, int64_t unnamed, bool otherCount);

    // The participants panel: the read of the single panel (problem
    // empty), or none with "no_panel" or "panel_ambiguous".
    static std::pair<std::optional<PanelRead>, std::string> panelRoster(const PlatformAXNode& window);
    static PanelRead readPanel(const PlatformAXNode& outline);
    static std::optional<std::pair<std::string, int64_t>> sectionHeader(std::string_view text);
    static std::optional<int64_t> panelCount(const std::vector<PlatformAXNode>& siblings);
    static std::string rosterReason(const std::vector<Name>& names, std::optional<int64_t> count,
                                    const PlatformRosterReport& roster, const std::optional<std::string>& problem);

    // The word recorded for a static text of the panel outside every row
    // that is no section header.
    static constexpr std::string_view strayTextProblem = "stray_text";

    // Container roles whose frames the walk needs.
    static const std::vector<std::string>& containerRoles();
};

}  // namespace CaptureClientCore
