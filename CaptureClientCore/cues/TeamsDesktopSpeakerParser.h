#pragma once

// Reads one snapshot of a Teams desktop meeting window: gallery tiles (menu
// items whose label carries a name and trailing state words), speaking
// markers (nodes with the style class "vdi-frame-occlusion", named by their
// nearest label) and the participants pane (rows under a header
// "In this meeting (N)"). Pure functions over the copied tree.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CaptureClientCore/cues/PlatformAXNode.h"

namespace CaptureClientCore {

struct TeamsDesktopSpeakerParser {
    TeamsDesktopSpeakerParser() = delete;

    using Tile = std::pair<std::string, bool>;  // name, isSelf

    static PlatformAXParse parse(const PlatformAXNode& window, const std::optional<std::string>& profileName);
    static std::optional<Tile> name(std::string_view tileLabel);
    static std::optional<Tile> tile(const PlatformAXNode& node);
    static bool hasGalleryTiles(const PlatformAXNode& tree);
    static std::set<std::string> profileNames(const PlatformAXNode& window);
    static std::optional<std::string> profileName(const PlatformAXNode& window);
    static std::optional<PlatformRosterReport> paneRoster(const PlatformAXNode& window,
                                                          const std::optional<std::string>& selfName,
                                                          bool singleSelfRow);
    static std::optional<int64_t> headerCount(const PlatformAXNode& row);
    static bool isSectionBoundary(const PlatformAXNode& row);
    static PlatformRosterReport withEveryTile(PlatformRosterReport roster, const std::vector<Tile>& galleryTiles);

    // The lower-case state words Teams appends to tile labels (11).
    static const std::set<std::string>& knownTrailingFields();
};

}  // namespace CaptureClientCore
