#pragma once

// The Accessibility side's shared vocabulary: the copied element tree
// (`PlatformAXNode`), a parser's answer (`PlatformAXParse`) and the text
// heuristics both meeting parsers use (`PlatformAXNames`).
//
// Everything here is a value or a pure function. Text comparisons treat
// canonically equivalent text as equal (texts are compared in NFC); a
// character is a grapheme cluster wherever UTF-16 units are not named.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CaptureClientCore/cues/PlatformCueReport.h"
#include "CaptureClientCore/model/PlatformSurface.h"
#include "platform/windowlist/ScreenRect.h"

namespace CaptureClientCore {

struct PlatformAXNode {
    std::optional<std::string> role;         // "AXRole"
    std::optional<std::string> title;        // "AXTitle"
    std::optional<std::string> description;  // "AXDescription"
    std::optional<std::string> identifier;   // part of the model; the walker never fills it
    std::optional<std::string> value;        // "AXValue", kept for value roles only
    std::vector<std::string> classes;        // "AXDOMClassList", empty when not read
    std::optional<CapturePlatform::ScreenRect> frame;
    std::vector<PlatformAXNode> children;

    bool operator==(const PlatformAXNode&) const = default;

    // The roles whose value is meaningful text: "AXStaticText".
    static bool isValueRole(const std::optional<std::string>& role);

    // The first non-empty of description, title and (for a value role)
    // value; null when none qualifies. Points into this node.
    const std::string* labelPointer() const;
    std::optional<std::string> label() const {
        auto p = labelPointer();
        return p ? std::optional<std::string>(*p) : std::nullopt;
    }

    // Visits this node and its descendants in pre-order with each node's
    // effective label: its own, else its parent's (`inherited` for this one).
    template <class Visit>
    void preorder(Visit&& visit, const std::string* inherited = nullptr) const {
        const std::string* own = labelPointer();
        const std::string* effective = own ? own : inherited;
        visit(*this, effective);
        for (const auto& child : children) child.preorder(visit, effective);
    }
};

struct PlatformAXParse {
    PlatformCueHealth health = PlatformCueHealth::gap;
    std::set<std::string> active;  // "name:" and the display name
    std::optional<PlatformRosterReport> roster;
    std::optional<std::string> reason;        // why the health is not ok, or the read incomplete
    std::optional<std::string> rosterReason;  // why the roster is absent or incomplete

    bool operator==(const PlatformAXParse&) const = default;

    // Health gap and nothing else: every read that failed before a parser ran.
    static PlatformAXParse gap() { return PlatformAXParse{}; }
};

struct PlatformAXNames {
    PlatformAXNames() = delete;

    // Words and phrases naming meeting controls rather than people (56).
    static const std::vector<std::string_view>& controlWords();
    // Fragments that mark a pinned or spotlighted tile (10).
    static const std::vector<std::string_view>& pinOrSpotlightMarkers();

    // The first match of the ICU pattern anywhere in `text`: group 0 first,
    // then every group (empty for one that took no part); none when the
    // pattern does not compile or nothing matches.
    static std::optional<std::vector<std::string>> firstMatch(std::string_view pattern, std::string_view text);
    // Trimmed of white space and line breaks; none when empty or longer
    // than 120 UTF-16 units.
    static std::optional<std::string> bounded(std::string_view text);
    // Whether a label looks like a person's display name.
    static bool isNameLike(std::string_view text);
    // Whether any element of the subtree carries a pin or spotlight marker.
    static bool showsPinOrSpotlight(const PlatformAXNode& node);
    // The roster of one read: repeats dropped (making it unclean), at most
    // 64 entries, complete only when clean, counted exactly and (with
    // `requireSelf`) holding exactly one self entry.
    static PlatformRosterReport roster(const std::vector<std::pair<std::string, bool>>& names,
                                       std::optional<int64_t> count, bool requireSelf);
};

// The text lower-cased and in canonical composition, the form every
// case-insensitive comparison of this side uses.
std::string platformAXFolded(std::string_view text);

}  // namespace CaptureClientCore
