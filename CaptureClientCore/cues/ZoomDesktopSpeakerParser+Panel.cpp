// The Zoom participants panel: its rows of admitted participants, the
// local user's mark, the count beside it, and the word that says why a
// panel roster is not complete. Strict: whatever it cannot place records a
// problem, and only the first problem is kept.

#include <algorithm>
#include <charconv>
#include <set>

#include "CaptureClientCore/cues/PlatformAXPatterns.h"
#include "CaptureClientCore/cues/ZoomDesktopSpeakerParser.h"

namespace CaptureClientCore {

namespace {

constexpr std::string_view kPanelContainerRole = "AXScrollArea";
constexpr std::string_view kPanelListRole = "AXOutline";
constexpr std::string_view kPanelListDescription = "Participants list";
constexpr std::string_view kRowRoles[] = {"AXRow", "AXTableRow", "AXCell"};
constexpr std::string_view kTextRole = "AXStaticText";
constexpr std::string_view kRowMenuRole = "AXMenuButton";
constexpr std::string_view kCountLabelRole = "AXUnknown";
constexpr std::string_view kAdmitMarker = "press space to admit";
// "^Joined \((\d{1,3})\)$"
constexpr std::string_view kJoinedHeaderPrefix = "Joined";
// "^More options for (.+), collapsed$"
constexpr std::string_view kRowMenuPrefix = "More options for ";
constexpr std::string_view kRowMenuSuffix = ", collapsed";
// "^Participants \((\d{1,3})\)$"
constexpr std::string_view kCountLabelPrefix = "Participants";

bool hasRole(const PlatformAXNode& node, std::string_view role) { return node.role && *node.role == role; }

std::optional<int64_t> decimal(const std::string& digits) {
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// One panel being read.
struct PanelReader {
    // Starts at notStarted and moves to joined on one valid header. Any other header, or a second
    // one, leads to invalid, and nothing leads out of it.
    enum class Section { notStarted, joined, invalid };
    ZoomDesktopSpeakerParser::PanelRead read;
    Section section = Section::notStarted;
    int64_t expected = 0;
    // Counts rows accepted after the joined header, to be compared with the number that header
    // announced.
    int64_t seen = 0;

    void problem(std::string_view word) {
        // Later problems are dropped, so the order of the checks decides which word is reported.
        if (!read.problem) read.problem = std::string(word);
    }

    void header(const std::string& t) {
        // The joined header has to come before any accepted name. A "Joined (3)" that follows a
        // participant is a section_unknown problem, like a header with another title.
        if (section == Section::notStarted && read.names.empty()) {
            if (auto digits = PlatformAXPatterns::countAfter(kJoinedHeaderPrefix, t)) {
                if (auto n = decimal(*digits)) {
                    section = Section::joined;
                    expected = *n;
                    seen = 0;
                    return;
                }
            }
        }
        problem("section_unknown");
        section = Section::invalid;
    }

    // Gathers the whole row first and judges it afterwards, because a mark deep in the row can
    // change what its texts mean. The order is label conflict, section header, waiting room,
    // invalid section, then name and menu.
    void row(const PlatformAXNode& rowNode) {
        bool waiting = false, conflict = false;
        std::vector<std::string> menus, texts;
        rowNode.preorder([&](const PlatformAXNode& node, const std::string*) {
            if (node.description && platformAXFolded(*node.description).find(kAdmitMarker) != std::string::npos) {
                waiting = true;
            }
            // A menu without a description is still stored, so that it counts toward the exactly
            // one menu a row must have.
            if (hasRole(node, kRowMenuRole)) menus.push_back(node.description.value_or(""));
            if (hasRole(node, kTextRole)) {
                auto labels = ZoomDesktopSpeakerParser::labelTexts(node);
                if (labels.size() > 1) conflict = true;
                if (!labels.empty()) texts.push_back(labels.front());
            }
        });
        if (conflict) return problem("label_conflict");
        for (const auto& t : texts) {
            if (ZoomDesktopSpeakerParser::sectionHeader(t)) {
                // A header must be the row's sole text; next to other text it cannot be told from
                // a participant whose name ends in a number in parentheses.
                if (texts.size() == 1) {
                    header(t);
                } else {
                    problem("row_ambiguous");
                }
                return;
            }
        }
        if (waiting) return problem("waiting_room");
        // Skipped without a word because the header that made the section invalid has already
        // recorded its problem.
        if (section == Section::invalid) return;
        std::vector<ZoomDesktopSpeakerParser::Name> names;
        for (const auto& t : texts) {
            auto n = ZoomDesktopSpeakerParser::name(t);
            // Repeats of the same name and self mark collapse into one. The same name once with
            // and once without the mark stays as two and makes the row ambiguous.
            if (n && std::find(names.begin(), names.end(), *n) == names.end()) names.push_back(*n);
        }
        if (names.empty()) return problem("row_unreadable");
        if (names.size() > 1) return problem("row_ambiguous");
        if (menus.size() == 1) {
            // The row's menu has to confirm the name: text "Ann" needs "More options for Ann,
            // collapsed". A description with another name or another ending leaves the row out as
            // menu_mismatch.
            auto menuName = PlatformAXPatterns::between(kRowMenuPrefix, kRowMenuSuffix, menus.front());
            if (menuName && *menuName == names.front().first) {
                read.names.push_back(names.front());
                if (section == Section::joined) ++seen;
                return;
            }
        }
        problem("menu_mismatch");
    }

    void walk(const PlatformAXNode& node) {
        // A node without a role is treated as a plain wrapper, and its children are read in its
        // place.
        if (!node.role) {
            for (const auto& child : node.children) walk(child);
            return;
        }
        if (std::find(std::begin(kRowRoles), std::end(kRowRoles), *node.role) != std::end(kRowRoles)) {
            row(node);
            // Going no deeper keeps a cell inside a row from being read as a second participant.
            return;
        }
        if (*node.role == kTextRole) {
            auto labels = ZoomDesktopSpeakerParser::labelTexts(node);
            if (labels.size() >= 2) {
                problem("label_conflict");
            } else if (labels.size() == 1) {
                if (ZoomDesktopSpeakerParser::sectionHeader(labels.front())) {
                    header(labels.front());
                } else {
                    // Text outside a row that is no section header is recorded as a problem and
                    // not passed over.
                    problem(ZoomDesktopSpeakerParser::strayTextProblem);
                }
            }
            return;
        }
        for (const auto& child : node.children) walk(child);
    }

    void readOutline(const PlatformAXNode& outline) {
        for (const auto& child : outline.children) walk(child);
    }
};

void collectPanels(const PlatformAXNode& node, std::vector<ZoomDesktopSpeakerParser::PanelRead>& panels) {
    // Looks for a scroll area among the children and the participants list directly inside it.
    // Working from the parent keeps the scroll area's siblings at hand, which is where the count
    // label is searched.
    for (const auto& child : node.children) {
        if (!hasRole(child, kPanelContainerRole)) continue;
        for (const auto& list : child.children) {
            if (!hasRole(list, kPanelListRole) || list.description != std::optional<std::string>(kPanelListDescription)) {
                continue;
            }
            PanelReader reader;
            reader.readOutline(list);
            // "Joined (3)" followed by two accepted rows gives section_count, unless an earlier
            // problem is already kept. Without a joined header there is no number to check
            // against.
            if (reader.section == PanelReader::Section::joined && reader.seen != reader.expected) {
                reader.problem("section_count");
            }
            reader.read.count = ZoomDesktopSpeakerParser::panelCount(node.children);
            panels.push_back(std::move(reader.read));
        }
    }
    // Goes on below panels already found, so that a second list is noticed and the result can be
    // called ambiguous.
    for (const auto& child : node.children) collectPanels(child, panels);
}

}  // namespace

std::pair<std::optional<ZoomDesktopSpeakerParser::PanelRead>, std::string> ZoomDesktopSpeakerParser::panelRoster(
    const PlatformAXNode& window) {
    std::vector<PanelRead> panels;
    collectPanels(window, panels);
    if (panels.empty()) return {std::nullopt, "no_panel"};
    if (panels.size() > 1) return {std::nullopt, "panel_ambiguous"};
    // The word explains why no panel was returned; troubles inside the one panel travel in its own
    // problem field.
    return {std::move(panels.front()), ""};
}

// Reads the rows alone: the comparison with the header's number and the count beside the panel
// belong to the search over the window.
ZoomDesktopSpeakerParser::PanelRead ZoomDesktopSpeakerParser::readPanel(const PlatformAXNode& outline) {
    PanelReader reader;
    reader.readOutline(outline);
    return reader.read;
}

std::optional<std::pair<std::string, int64_t>> ZoomDesktopSpeakerParser::sectionHeader(std::string_view t) {
    // "^\s*([^()]+?)\s*\((\d{1,3})\)\s*$"
    auto match = PlatformAXPatterns::titledCount(t);
    if (!match) return std::nullopt;
    auto n = decimal(match->second);
    if (!n) return std::nullopt;
    return std::pair{std::move(match->first), *n};
}

std::optional<int64_t> ZoomDesktopSpeakerParser::panelCount(const std::vector<PlatformAXNode>& siblings) {
    // A set, so labels that repeat the same number agree, while two different numbers leave no
    // count.
    std::set<int64_t> counts;
    bool conflict = false;
    for (const auto& sibling : siblings) {
        if (!hasRole(sibling, kCountLabelRole) || !sibling.description) continue;
        auto digits = PlatformAXPatterns::countAfter(kCountLabelPrefix, *sibling.description);
        if (!digits) continue;
        if (auto n = decimal(*digits)) counts.insert(*n);
        if (labelTexts(sibling).size() > 1) conflict = true;
        for (const auto& child : sibling.children) {
            child.preorder([&](const PlatformAXNode& node, const std::string*) {
                for (const auto& t : labelTexts(node)) {
                    // "\(\s*\d+\s*\)"
                    if (PlatformAXPatterns::containsNumberInParentheses(t) && t != *sibling.description) conflict = true;
                }
            });
        }
    }
    if (conflict || counts.size() != 1) return std::nullopt;
    return *counts.begin();
}

std::string ZoomDesktopSpeakerParser::rosterReason(const std::vector<Name>& names, std::optional<int64_t> count,
                                                   const PlatformRosterReport& roster,
                                                   const std::optional<std::string>& problem) {
    // Runs from the most specific cause to the most general: a recorded problem hides the rest,
    // and the count comparison at the end is reached only with distinct names and a known count.
    if (problem) return *problem;
    if (roster.complete) return "complete";
    std::set<std::string> seen;
    for (const auto& [n, isSelf] : names) {
        // Compares names without the self mark, so two people called Ann give dup even if one is
        // the local user.
        if (!seen.insert(n).second) return "dup";
    }
    if (!count) return "no_count";
    const auto entries = static_cast<int64_t>(roster.entries.size());
    if (*count == entries) {
        auto selfCount = std::count_if(roster.entries.begin(), roster.entries.end(), [](const auto& e) { return e.isSelf; });
        // The numbers agree yet the roster is incomplete, so the word tells how many entries are
        // marked as self, such as self0 or self2.
        return "self" + std::to_string(selfCount);
    }
    // Both numbers go into the word: a count of 5 with 4 entries reads count5_entries4.
    return "count" + std::to_string(*count) + "_entries" + std::to_string(entries);
}

}  // namespace CaptureClientCore
