/*
 * Turns a copied accessibility tree into a health value, the active speakers and a roster. One
 * walk over the window gathers sharing texts, tiles and speaking markers; the totals then decide
 * between share, gap and ok before a roster is built. The participants pane supplies the roster
 * when it is found, otherwise the tiles do. Tiles, markers and pane rows go through the same label
 * parser, so their names can be compared as plain strings.
 */
#include "CaptureClientCore/cues/TeamsDesktopSpeakerParser.h"

#include <algorithm>
#include <charconv>

#include "CaptureClientCore/cues/PlatformAXPatterns.h"

namespace CaptureClientCore {


namespace {

constexpr std::string_view kTileRole = "AXMenuItem";
constexpr std::string_view kSelfPrefix = "Myself video, ";
constexpr std::string_view kSpeakingClass = "vdi-frame-occlusion";
constexpr std::string_view kShareTexts[] = {"is presenting", "Stop presenting", "Stop sharing", "is sharing"};
constexpr std::string_view kProfileRoles[] = {"AXButton", "AXMenuButton", "AXPopUpButton"};
constexpr std::string_view kProfilePrefix = "Your profile";
// "^Profile picture of (.+)\.$"
constexpr std::string_view kProfilePicturePrefix = "Profile picture of ";
constexpr std::string_view kProfilePictureSuffix = ".";
// "^In this meeting \((\d{1,3})\)$"
constexpr std::string_view kHeaderPrefix = "In this meeting";

bool hasRole(const PlatformAXNode& node, std::string_view role) { return node.role && *node.role == role; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Trims Unicode space separators and tabs, not line breaks.
std::string trimSpaces(std::string_view s) {
    // Reports the separator's length in bytes so that the loops below remove a multi-byte space
    // whole: U+00A0 takes two bytes, U+3000 three.
    auto isSpaceByte = [](std::string_view t, std::size_t& length, bool fromEnd) {
        // ASCII tab and space; the multi-byte space separators by their UTF-8.
        static constexpr std::string_view spaces[] = {"\t", " ", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                      "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                      "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
        for (auto sp : spaces) {
            if (fromEnd ? endsWith(t, sp) : startsWith(t, sp)) {
                length = sp.size();
                return true;
            }
        }
        return false;
    };
    std::string_view t = s;
    std::size_t n = 0;
    while (!t.empty() && isSpaceByte(t, n, false)) t.remove_prefix(n);
    while (!t.empty() && isSpaceByte(t, n, true)) t.remove_suffix(n);
    return std::string(t);
}

std::optional<int64_t> decimal(const std::string& digits) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The parse must use up the whole string, because from_chars stops quietly at the first
    // character that is not a digit. Empty input and overflow arrive as an error code.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

const std::set<std::string>& TeamsDesktopSpeakerParser::knownTrailingFields() {
    // Labels are folded before they are looked up, so an entry has to be written in folded form to
    // match.
    static const std::set<std::string> fields{"video is on", "video is off", "context menu is available",
                                              "has context menu", "muted", "unmuted", "organizer", "meeting guest",
                                              "presenter", "attendee", "suggested"};
    return fields;
}

// Splits at ", ", strips state words from the end and joins the rest, since a name may itself
// contain a comma. "Myself video, Doe, Jane, muted, video is on" gives "Doe, Jane" marked as self.
std::optional<TeamsDesktopSpeakerParser::Tile> TeamsDesktopSpeakerParser::name(std::string_view label) {
    bool isSelf = startsWith(label, kSelfPrefix);
    if (isSelf) label.remove_prefix(kSelfPrefix.size());
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        std::size_t comma = label.find(", ", start);
        if (comma == std::string_view::npos) {
            fields.emplace_back(label.substr(start));
            break;
        }
        fields.emplace_back(label.substr(start, comma - start));
        start = comma + 2;
    }
    // Stops at the first field that is not a state word, so such words further left stay in the
    // name. The first field is kept in any case, which leaves a label made of state words alone to
    // the check below.
    while (fields.size() > 1 && knownTrailingFields().contains(platformAXFolded(trimSpaces(fields.back())))) {
        fields.pop_back();
    }
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += fields[i];
    }
    if (endsWith(joined, " (Guest)")) {
        // The numbers 8 and 13 are the lengths of the two suffixes, leading space included, and
        // must change along with them. At most one suffix is removed.
        joined.resize(joined.size() - 8);
    } else if (endsWith(joined, " (Unverified)")) {
        joined.resize(joined.size() - 13);
    }
    if (knownTrailingFields().contains(platformAXFolded(joined))) return std::nullopt;
    auto bounded = PlatformAXNames::bounded(joined);
    if (!bounded) return std::nullopt;
    return Tile{*bounded, isSelf};
}

std::optional<TeamsDesktopSpeakerParser::Tile> TeamsDesktopSpeakerParser::tile(const PlatformAXNode& node) {
    if (!hasRole(node, kTileRole)) return std::nullopt;
    const std::string* label = node.labelPointer();
    if (!label) return std::nullopt;
    // A menu item without the self prefix has to mention a context menu; this keeps ordinary menu
    // entries from being read as people.
    if (!startsWith(*label, kSelfPrefix) && !contains(*label, "context menu") && !contains(*label, "Context menu")) {
        return std::nullopt;
    }
    return name(*label);
}

bool TeamsDesktopSpeakerParser::hasGalleryTiles(const PlatformAXNode& tree) {
    bool found = false;
    tree.preorder([&](const PlatformAXNode& node, const std::string*) {
        // The callback cannot end the walk, so the flag merely spares further parsing once a tile
        // is found.
        if (!found && tile(node)) found = true;
    });
    return found;
}

std::set<std::string> TeamsDesktopSpeakerParser::profileNames(const PlatformAXNode& window) {
    std::set<std::string> names;
    window.preorder([&](const PlatformAXNode& node, const std::string*) {
        if (!node.role || std::find(std::begin(kProfileRoles), std::end(kProfileRoles), *node.role) == std::end(kProfileRoles)) {
            return;
        }
        const std::string* label = node.labelPointer();
        if (!label || !startsWith(*label, kProfilePrefix)) return;
        // Searches the subtree of each matching profile control. Nested controls may reach the
        // same picture twice, which the set absorbs.
        node.preorder([&](const PlatformAXNode& inner, const std::string*) {
            if (!hasRole(inner, "AXImage")) return;
            const std::string* innerLabel = inner.labelPointer();
            if (!innerLabel) return;
            if (auto pictured = PlatformAXPatterns::between(kProfilePicturePrefix, kProfilePictureSuffix, *innerLabel)) {
                if (auto bounded = PlatformAXNames::bounded(*pictured)) names.insert(*bounded);
            }
        });
    });
    return names;
}

std::optional<std::string> TeamsDesktopSpeakerParser::profileName(const PlatformAXNode& window) {
    auto names = profileNames(window);
    // Two different names leave it open which one is the local user, so neither is returned.
    if (names.size() != 1) return std::nullopt;
    return *names.begin();
}

std::optional<int64_t> TeamsDesktopSpeakerParser::headerCount(const PlatformAXNode& row) {
    std::optional<int64_t> count;
    bool decided = false;
    row.preorder([&](const PlatformAXNode& node, const std::string*) {
        if (decided) return;
        const std::string* label = node.labelPointer();
        if (!label) return;
        if (auto digits = PlatformAXPatterns::countAfter(kHeaderPrefix, *label)) {
            count = decimal(*digits);
            // The first label with the header's form settles the count, and later ones are not
            // looked at.
            decided = true;
        }
    });
    return count;
}

bool TeamsDesktopSpeakerParser::isSectionBoundary(const PlatformAXNode& row) {
    bool boundary = false;
    row.preorder([&](const PlatformAXNode& node, const std::string*) {
        if (boundary) return;
        // A heading ends the section whatever its label says, even if it has none.
        if (hasRole(node, "AXHeading")) {
            boundary = true;
            return;
        }
        const std::string* label = node.labelPointer();
        if (!label) return;
        // "^[^,]+, \d+ total" or "^.+ \(\d{1,3}\)$"
        if (PlatformAXPatterns::startsWithTotal(*label) || PlatformAXPatterns::endsWithCount(*label)) boundary = true;
    });
    return boundary;
}

// Searches depth first for a header row and reads the rows that follow it among the same siblings.
// The first header found decides the result, even when no readable row follows; the children are
// searched only if this level has no header.
std::optional<PlatformRosterReport> TeamsDesktopSpeakerParser::paneRoster(const PlatformAXNode& node,
                                                                          const std::optional<std::string>& selfName,
                                                                          bool singleSelfRow) {
    const auto& children = node.children;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (!hasRole(children[i], "AXRow")) continue;
        auto count = headerCount(children[i]);
        if (!count) continue;
        std::vector<std::pair<std::string, bool>> rows;
        for (std::size_t j = i + 1; j < children.size(); ++j) {
            const auto& row = children[j];
            // A sibling that is not a row ends the list just as the next section does, so people
            // listed under a later header are not mixed in.
            if (!hasRole(row, "AXRow") || isSectionBoundary(row)) break;
            const std::string* label = row.labelPointer();
            if (!label) continue;
            auto parsed = name(*label);
            // An unreadable row is skipped while the count keeps the header's number, so the two
            // can differ.
            if (!parsed) continue;
            rows.emplace_back(parsed->first, selfName && *selfName == parsed->first);
        }
        // Here the self name comes from the profile and not from a tile, so it must fit exactly
        // one row. If two rows read "Ann", neither is marked as self.
        if (singleSelfRow && std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.second; }) != 1) {
            for (auto& r : rows) r.second = false;
        }
        return PlatformAXNames::roster(rows, count, true);
    }
    for (const auto& child : children) {
        if (auto roster = paneRoster(child, selfName, singleSelfRow)) return roster;
    }
    return std::nullopt;
}

PlatformRosterReport TeamsDesktopSpeakerParser::withEveryTile(PlatformRosterReport roster,
                                                              const std::vector<Tile>& galleryTiles) {
    // Can only withdraw completeness, never grant it. If the gallery shows Ann and Bob but the
    // pane lists just Ann, the roster becomes incomplete; Bob is not added.
    if (!roster.complete) return roster;
    for (const auto& [tileName, isSelf] : galleryTiles) {
        bool listed = std::any_of(roster.entries.begin(), roster.entries.end(),
                                  [&](const auto& entry) { return entry.name == tileName; });
        if (!listed) {
            roster.complete = false;
            break;
        }
    }
    return roster;
}

PlatformAXParse TeamsDesktopSpeakerParser::parse(const PlatformAXNode& window,
                                                 const std::optional<std::string>& profileName) {
    bool sharing = false;
    std::vector<Tile> tiles;
    std::optional<std::string> selfTileName;
    int64_t insideCount = 0, totalCount = 0;
    bool unnamedMarker = false;
    std::set<std::string> active;
    auto isMarker = [](const PlatformAXNode& node) {
        return std::find(node.classes.begin(), node.classes.end(), kSpeakingClass) != node.classes.end();
    };
    window.preorder([&](const PlatformAXNode& node, const std::string* inherited) {
        if (const std::string* own = node.labelPointer()) {
            for (auto share : kShareTexts) {
                if (contains(*own, share)) sharing = true;
            }
        }
        if (auto t = tile(node)) {
            tiles.push_back(*t);
            // With several self tiles the last one visited gives the name.
            if (t->second) selfTileName = t->first;
            node.preorder([&](const PlatformAXNode& inner, const std::string*) {
                // A marker inside two nested tiles is counted twice here but once in the total,
                // which makes the comparison below fail.
                if (isMarker(inner)) ++insideCount;
            });
        }
        if (isMarker(node)) {
            ++totalCount;
            std::optional<Tile> named = inherited ? name(*inherited) : std::nullopt;
            if (named) {
                active.insert("name:" + named->first);
            } else {
                // A speaker who cannot be named spoils the whole snapshot, because listing only
                // the others would be misleading.
                unnamedMarker = true;
            }
        }
    });
    const bool pinned = PlatformAXNames::showsPinOrSpotlight(window);
    // Sharing is overlooked while the gallery can still be read: there are tiles, each marker has
    // a name, the inside and total counts agree, and nothing is pinned. With three tiles, two
    // markers and one of them outside a tile, the result is share. Being tested first, share also
    // wins over a pin.
    if (sharing && !(!tiles.empty() && !unnamedMarker && insideCount == totalCount && !pinned)) {
        return PlatformAXParse{PlatformCueHealth::share, {}, std::nullopt, std::nullopt, std::nullopt};
    }
    if (pinned) return PlatformAXParse{PlatformCueHealth::gap, {}, std::nullopt, "pin_or_spotlight", std::nullopt};
    // Tiles without any marker pass this test and yield ok with no active speaker; a window
    // without tiles is a gap.
    if (tiles.empty() || unnamedMarker) {
        return PlatformAXParse{PlatformCueHealth::gap, {}, std::nullopt, "unmeasured_layout", std::nullopt};
    }
    std::optional<std::string> selfName = selfTileName;
    bool singleSelfRow = false;
    if (!selfName && profileName &&
        std::none_of(tiles.begin(), tiles.end(), [&](const Tile& t) { return t.first == *profileName; })) {
        selfName = profileName;
        singleSelfRow = true;
    }
    std::optional<PlatformRosterReport> roster;
    if (auto pane = paneRoster(window, selfName, singleSelfRow)) {
        roster = withEveryTile(std::move(*pane), tiles);
    } else {
        std::vector<std::pair<std::string, bool>> names(tiles.begin(), tiles.end());
        // The local user has no tile in this case and is added by hand, so tiles for Ann and Bob
        // with profile name Cy give three names. No count is passed because there is no header to
        // take it from.
        if (singleSelfRow) names.emplace_back(*profileName, true);
        roster = PlatformAXNames::roster(names, std::nullopt, true);
    }
    return PlatformAXParse{PlatformCueHealth::ok, std::move(active), std::move(roster), std::nullopt, std::nullopt};
}

}  // namespace CaptureClientCore
