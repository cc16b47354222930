#pragma once

// The parsers' label patterns, each with its scanner; label texts shaped to make a backtracking matcher of the parsers'
// patterns retry: long runs of white space, parentheses, digits,
// mixed-script letters and each pattern's separators, with and without the
// pattern's literal start; and a Zoom meeting window whose participants
// panel shows one such text. Shared by the pattern tests and the cue
// benchmarks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CaptureClientCore/cues/PlatformAXNode.h"
#include "CaptureClientCore/cues/PlatformAXPatterns.h"
#include "tests/CaptureClientCore/cues/CueAXFixture.h"

namespace CueTestSupport {

using Captures = std::optional<std::vector<std::string>>;

// One label pattern: a short name, the ICU pattern it stands for, its
// scanner (giving the captures, or an empty list for a pattern read only as
// a test) and the literal start that half of the generated texts carry.
struct LabelPattern {
    std::string_view name;
    std::string_view icu;
    std::function<Captures(std::string_view)> scan;
    bool capturing = true;
    std::string_view start;
};

inline const std::vector<LabelPattern>& labelPatterns() {
    using P = CaptureClientCore::PlatformAXPatterns;
    auto one = [](std::optional<std::string> s) { return s ? Captures(std::vector<std::string>{*s}) : std::nullopt; };
    auto two = [](std::optional<std::pair<std::string, std::string>> p) {
        return p ? Captures(std::vector<std::string>{p->first, p->second}) : std::nullopt;
    };
    auto test = [](bool matched) { return matched ? Captures(std::vector<std::string>{}) : std::nullopt; };
    static const std::vector<LabelPattern> all{
        {"meeting_header", "^In this meeting \\((\\d{1,3})\\)$",
         [one](auto t) { return one(P::countAfter("In this meeting", t)); }, true, "In this meeting"},
        {"participants", "^Participants \\((\\d{1,3})\\)$",
         [one](auto t) { return one(P::countAfter("Participants", t)); }, true, "Participants"},
        {"joined", "^Joined \\((\\d{1,3})\\)$", [one](auto t) { return one(P::countAfter("Joined", t)); }, true,
         "Joined"},
        {"profile_picture", "^Profile picture of (.+)\\.$",
         [one](auto t) { return one(P::between("Profile picture of ", ".", t)); }, true, "Profile picture of "},
        {"row_menu", "^More options for (.+), collapsed$",
         [one](auto t) { return one(P::between("More options for ", ", collapsed", t)); }, true, "More options for "},
        {"list_total", "^[^,]+, \\d+ total", [test](auto t) { return test(P::startsWithTotal(t)); }, false, "x"},
        {"line_count", "^.+ \\(\\d{1,3}\\)$", [test](auto t) { return test(P::endsWithCount(t)); }, false, "x"},
        {"trailing_group", "^(.*?)\\s*\\(([^()]*)\\)$", [two](auto t) { return two(P::trailingGroup(t)); }, true,
         "x"},
        {"section_header", "^\\s*([^()]+?)\\s*\\((\\d{1,3})\\)\\s*$",
         [two](auto t) { return two(P::titledCount(t)); }, true, "x"},
        {"number_in_parens", "\\(\\s*\\d+\\s*\\)",
         [test](auto t) { return test(P::containsNumberInParentheses(t)); }, false, "x"},
    };
    return all;
}

// Each text is at most `bytes` long and within one repeated unit of it.
inline std::vector<std::pair<std::string, std::string>> adversarialLabels(std::size_t bytes) {
    auto fill = [bytes](const std::string& head, const std::string& unit, const std::string& tail = "") {
        std::string t = head;
        while (t.size() + unit.size() + tail.size() <= bytes) t += unit;
        return t + tail;
    };
    return {
        {"spaces", fill("", " ")},
        {"spaces then x(1", fill("", " ", "x(1")},
        {"spaces then x (1) x", fill("", " ", "x (1) x")},
        {"wide spaces then (1)", fill("x", "\u3000", "(1)")},
        {"line feeds then (1)", fill("x", "\n", "(1)")},
        {"spaces and line feeds", fill("x", " \n", "(")},
        {"opening parentheses", fill("", "(")},
        {"closing parentheses", fill("", ")")},
        {"pairs of parentheses", fill("", "()")},
        {"an opening then spaces", fill("(", " ")},
        {"an opening then digits", fill("(", "1")},
        {"digits", fill("", "1")},
        {"other-script digits", fill("(", "\u0663")},
        {"openings, spaces and digits", fill("", "( 1 ")},
        {"unclosed counts", fill("", "(1")},
        {"titled counts", fill("", "x (1)")},
        {"mixed-script letters", fill("", "a\u0416\u65E5\u00E9")},
        {"mixed-script letters then an open group", fill("", "a\u0416\u65E5\u00E9 ", "(x")},
        {"role-word separators in a group", fill("x (", "me,\u3001\uFF0C ", ")")},
        {"commas and spaces", fill("", ", ")},
        {"a comma then digits", fill("x, ", "1")},
        {"dots", fill("", ".")},
        {"Joined then digits", fill("Joined (", "1")},
        {"Participants then spaces", fill("Participants (", " ")},
        {"In this meeting then digits", fill("In this meeting (", "1")},
        {"Profile picture then dots", fill("Profile picture of ", ".", "x")},
        {"More options then collapsed fields", fill("More options for ", "x, collapsed", "x")},
    };
}

// A Zoom window in speaker view (Bob Lee in the main view) whose open
// participants panel holds `text` as a static text.
inline CaptureClientCore::PlatformAXNode zoomWindowWithPanelText(const std::string& text) {
    using CueAXSupport::node;
    return node("AXWindow").frame(0, 0, 1000, 800).children(
        {node("AXGroup").frame(0, 0, 800, 700).children({node("AXButton").description("Bob Lee").frame(10, 660, 80, 20)}),
         node("AXGroup").frame(800, 0, 200, 800).children({node("AXScrollArea").frame(800, 0, 200, 800).children(
             {node("AXOutline").description("Participants list").children({node("AXStaticText").value(text)})})})});
}

}  // namespace CueTestSupport
