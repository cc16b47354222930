/*
 * Finds the speaker in one snapshot of the meeting window's accessibility tree. parse first rules
 * out sharing, pins and spotlights, then walks the containers and sorts them by their share of the
 * window area: small ones yield thumbnail names, large ones the speaker's name button. That name
 * is checked against the participants panel, or against the thumbnails when no panel was read. The
 * outcome is a two-person roster without a speaker cue, a "name:" cue with its roster, a share
 * state, or a gap. The functions share only constant tables.
 */
#include "CaptureClientCore/cues/ZoomDesktopSpeakerParser.h"

#include <algorithm>
#include <set>

#include "CaptureClientCore/cues/PlatformAXPatterns.h"
#include "foundation/Text.h"

namespace CaptureClientCore {

namespace text = CaptureFoundation::text;

namespace {

// "^Participants \((\d{1,3})\)$"
constexpr std::string_view kOtherCountPrefix = "Participants";
// Matched as case-sensitive substrings of a label, which is why "Stop Share" and "Stop share" are
// both listed.
constexpr std::string_view kShareTexts[] = {"is sharing", "'s screen", "screen share", "Stop Share", "Stop share", "画面共有"};
// Fractions of the window area. In a 1000 by 800 window, a 200 by 120 container has 0.03 and is a
// thumbnail, while a 900 by 700 one has 0.7875 and is a main view.
constexpr double kThumbnailLimit = 0.25;
constexpr double kMainViewLimit = 0.99;

// Looked up with text that has been through platformAXFolded, so an entry not written in its
// folded form would never match.
const std::set<std::string>& roleWords() {
    static const std::set<std::string> words{"host", "co-host", "me", "guest", "ホスト", "共同ホスト", "自分", "ゲスト",
                                             "hôte", "co-hôte", "co-animateur", "coanimateur", "moi", "invité",
                                             "invitée"};
    return words;
}

// Consulted only after every piece was found in roleWords(), so a word added here must be added
// there too.
const std::set<std::string>& selfWords() {
    static const std::set<std::string> words{"me", "自分", "moi"};
    return words;
}

// Splits at ",", " ", "、" and "，", dropping empty pieces.
std::vector<std::string> roleWordPieces(const std::string& s) {
    // The last two separators take several bytes in UTF-8, hence the step by sep.size(). "co-host,
    // me" gives "co-host" and "me"; the empty piece between comma and space is dropped.
    static constexpr std::string_view separators[] = {",", " ", "\u3001", "\uFF0C"};
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < s.size();) {
        bool separated = false;
        for (auto sep : separators) {
            if (s.compare(i, sep.size(), sep) == 0) {
                if (!current.empty()) pieces.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // piece is gathered.
                current.clear();
                i += sep.size();
                separated = true;
                break;
            }
        }
        if (!separated) current += s[i++];
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

bool hasRole(const PlatformAXNode& node, std::string_view role) { return node.role && *node.role == role; }

}  // namespace

const std::vector<std::string>& ZoomDesktopSpeakerParser::containerRoles() {
    static const std::vector<std::string> roles{"AXGroup",      "AXUnknown",     "AXImage",   "AXScrollArea",
                                                "AXLayoutArea", "AXSplitGroup", "AXTabGroup"};
    return roles;
}

// More than one text means that the node's fields disagree, which parse treats as a conflict on
// the speaker's button.
std::vector<std::string> ZoomDesktopSpeakerParser::labelTexts(const PlatformAXNode& node) {
    std::vector<std::string> texts;
    for (const auto* field : {&node.description, &node.title, &node.value}) {
        if (!*field || (*field)->empty()) continue;
        if (std::find(texts.begin(), texts.end(), **field) == texts.end()) texts.push_back(**field);
    }
    return texts;
}

// Cuts a trailing group only when all of it is role words: "Ana (host, me)" becomes "Ana" with
// isSelf true, while "Ana (Sales)" keeps its group. The name checks run on what is left, and a
// failure of either gives no name.
std::optional<ZoomDesktopSpeakerParser::Name> ZoomDesktopSpeakerParser::name(std::string_view label) {
    std::string candidate = text::trimmed(label);
    bool isSelf = false;
    // "^(.*?)\s*\(([^()]*)\)$"
    if (auto group = PlatformAXPatterns::trailingGroup(candidate)) {
        auto pieces = roleWordPieces(platformAXFolded(group->second));
        // all_of holds for an empty list, so without the first test an empty "()" would be cut off
        // as a role group.
        bool allRoles = !pieces.empty() &&
                        std::all_of(pieces.begin(), pieces.end(), [](const auto& p) { return roleWords().contains(p); });
        if (allRoles) {
            isSelf = std::any_of(pieces.begin(), pieces.end(), [](const auto& p) { return selfWords().contains(p); });
            candidate = group->first;
        }
    }
    if (!PlatformAXNames::isNameLike(candidate)) return std::nullopt;
    auto bounded = PlatformAXNames::bounded(candidate);
    if (!bounded) return std::nullopt;
    return Name{*bounded, isSelf};
}

bool ZoomDesktopSpeakerParser::showsAnotherCount(const PlatformAXNode& window) {
    bool another = false;
    window.preorder([&](const PlatformAXNode& node, const std::string*) {
        if (another) return;
        for (const auto& t : labelTexts(node)) {
            auto digits = PlatformAXPatterns::countAfter(kOtherCountPrefix, t);
            // Compared as text, so "3" and "12" both count as another count; a label without a
            // count says nothing either way.
            if (digits && *digits != "2") {
                another = true;
                return;
            }
        }
    });
    return another;
}

// A panel that was read decides alone. Otherwise the thumbnails must leave exactly one name
// besides main, and that one is taken as self: main "Ana" with thumbnails "Ana" and "Ben" gives
// Ben as self, Ana as the other, and a count of 2.
std::optional<PlatformRosterReport> ZoomDesktopSpeakerParser::twoPersonRoster(const std::string& main, bool panelRead,
                                                                               const std::vector<Name>& names,
                                                                               const PlatformRosterReport& roster) {
    if (panelRead) {
        if (roster.complete && roster.count == std::optional<int64_t>(2)) return roster;
        return std::nullopt;
    }
    std::set<std::string> seen;
    for (const auto& [n, isSelf] : names) {
        // A repeated name could be two people, so the pair would no longer be certain.
        if (!seen.insert(n).second) return std::nullopt;
        // The roster built below marks main as not self, which this thumbnail would contradict.
        if (isSelf && n == main) return std::nullopt;
    }
    std::vector<std::string> others;
    for (const auto& [n, isSelf] : names) {
        if (n != main) others.push_back(n);
    }
    if (others.size() != 1) return std::nullopt;
    return PlatformAXNames::roster({{others[0], true}, {main, false}}, 2, true);
}

// Both numbers are capped at 9, which keeps the set of reason words small. Thumbnails "Ana", "Ana"
// and "Ben" with 12 unnamed buttons give "no_pair_strip2_unnamed9_dup".
std::string ZoomDesktopSpeakerParser::noPairReason(const std::vector<Name>& strip, int64_t unnamed, bool otherCount) {
    std::set<std::string> distinct;
    for (const auto& [n, isSelf] : strip) distinct.insert(n);
    bool duplicate = distinct.size() != strip.size();
    std::string reason = "no_pair_strip" + std::to_string(std::min<int64_t>(static_cast<int64_t>(distinct.size()), 9)) +
                         "_unnamed" + std::to_string(std::clamp<int64_t>(unnamed, 0, 9));
    if (duplicate) reason += "_dup";
    if (otherCount) reason += "_count";
    return reason;
}

PlatformAXParse ZoomDesktopSpeakerParser::parse(const PlatformAXNode& window) {
    auto gapWith = [](std::optional<std::string> reason) {
        PlatformAXParse p = PlatformAXParse::gap();
        p.reason = std::move(reason);
        return p;
    };
    // The negated comparisons also refuse NaN, and they keep the division by windowArea below away
    // from zero.
    if (!window.frame || !(window.frame->width > 0) || !(window.frame->height > 0)) return PlatformAXParse::gap();
    const double windowArea = window.frame->width * window.frame->height;

    bool sharing = false;
    window.preorder([&](const PlatformAXNode& node, const std::string*) {
        if (sharing) return;
        for (const auto& t : labelTexts(node)) {
            for (auto share : kShareTexts) {
                if (t.find(share) != std::string::npos) sharing = true;
            }
        }
    });
    if (sharing) return PlatformAXParse{PlatformCueHealth::share, {}, std::nullopt, std::nullopt, std::nullopt};
    if (PlatformAXNames::showsPinOrSpotlight(window)) return gapWith("pin_or_spotlight");

    std::vector<Name> thumbnails;
    int64_t unnamed = 0;
    struct Pair {
        std::string raw, stripped;
    };
    std::vector<Pair> pairs;
    bool mainUnreadable = false, labelConflict = false;
    const auto& containers = containerRoles();
    // Only direct children are examined, so a button counts for its immediate container and not
    // again for the containers around it.
    window.preorder([&](const PlatformAXNode& node, const std::string*) {
        if (!node.role || !node.frame) return;
        if (std::find(containers.begin(), containers.end(), *node.role) == containers.end()) return;
        std::vector<const PlatformAXNode*> buttons;
        for (const auto& child : node.children) {
            if (!hasRole(child, "AXButton")) continue;
            const std::string* label = child.labelPointer();
            if (label && PlatformAXNames::isNameLike(*label)) buttons.push_back(&child);
        }
        const double share = node.frame->width * node.frame->height / windowArea;
        if (share < kThumbnailLimit) {
            for (const auto* button : buttons) {
                if (auto n = name(*button->labelPointer())) thumbnails.push_back(*n);
            }
            // Goes over all labelled buttons again, since those that are not name-like were left
            // out of buttons but still belong in the unnamed count.
            for (const auto& child : node.children) {
                if (!hasRole(child, "AXButton")) continue;
                const std::string* label = child.labelPointer();
                if (label && !name(*label)) ++unnamed;
            }
        } else if (share <= kMainViewLimit) {
            // A large container without a name button is mere layout; with several, the speaker
            // cannot be told.
            if (buttons.empty()) return;
            if (buttons.size() > 1) {
                mainUnreadable = true;
                return;
            }
            const PlatformAXNode& button = *buttons.front();
            if (!button.frame) return;
            if (labelTexts(button).size() > 1) {
                labelConflict = true;
                return;
            }
            const auto& view = *node.frame;
            const auto& bf = *button.frame;
            auto n = name(*button.labelPointer());
            // The button must lie wholly inside the view. In a view at the origin of 1000 by 600,
            // its centre needs x at most 400 and y at least 450.
            if (view.contains(bf) && bf.midX() <= view.minX() + 0.4 * view.width &&
                bf.midY() >= view.minY() + 0.75 * view.height && n) {
                pairs.push_back(Pair{text::trimmed(*button.labelPointer()), n->first});
            } else {
                mainUnreadable = true;
            }
        }
    });
    if (labelConflict) return gapWith("label_conflict");
    // Two large containers that each hold a well-placed button give two pairs, and neither is
    // preferred.
    if (mainUnreadable || pairs.size() != 1) return PlatformAXParse::gap();
    const Pair& pair = pairs.front();

    auto [panel, panelProblem] = panelRoster(window);
    const std::vector<Name>& names = panel ? panel->names : thumbnails;
    const std::optional<int64_t> count = panel ? panel->count : std::nullopt;
    PlatformRosterReport roster = PlatformAXNames::roster(names, count, true);
    std::optional<std::string> rosterWord =
        panel ? rosterReason(panel->names, panel->count, roster, panel->problem) : panelProblem;
    // Thumbnails may show only some of the people, so only a panel read without a problem can
    // leave the roster complete. rosterReason has already seen the value from before this change.
    roster.complete = panel && !panel->problem && roster.complete;

    const bool otherCount = showsAnotherCount(window);
    if (!otherCount) {
        if (auto two = twoPersonRoster(pair.stripped, panel.has_value(), names, roster)) {
            return PlatformAXParse{PlatformCueHealth::ok, {}, std::move(*two), std::nullopt, rosterWord};
        }
    }
    // A panel count of 2 gets here when twoPersonRoster refused it or another count was on show.
    if (panel && panel->count && *panel->count < 3) {
        return PlatformAXParse{PlatformCueHealth::gap, {}, std::nullopt, "too_few_for_speaker_view", rosterWord};
    }
    // A set, so entries with equal names count once. With raw "Ana (host)" and stripped "Ana", a
    // roster holding both spellings gives two matches and is ambiguous.
    std::set<std::string> matched;
    for (const auto& entry : roster.entries) {
        if (entry.name == pair.raw || entry.name == pair.stripped) matched.insert(entry.name);
    }
    if (matched.size() == 1) {
        return PlatformAXParse{PlatformCueHealth::ok, {"name:" + *matched.begin()}, std::move(roster), std::nullopt,
                               rosterWord};
    }
    if (matched.size() == 2) {
        return PlatformAXParse{PlatformCueHealth::gap, {}, std::nullopt, "speaker_ambiguous", rosterWord};
    }
    std::optional<std::string> reason;
    // The word describes the thumbnails, so it is given only when they were the source of the
    // names.
    if (!panel) reason = noPairReason(thumbnails, unnamed, otherCount);
    return PlatformAXParse{PlatformCueHealth::gap, {}, std::nullopt, reason, rosterWord};
}

}  // namespace CaptureClientCore
