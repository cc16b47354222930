/*
 * Builds accessibility trees of a Zoom window, with positions, and checks who the parser reports
 * as speaking. The name button in the large main view gives a candidate, who is reported once the
 * name is also found in the participants panel or among the thumbnails; otherwise the result is a
 * gap, often with a reason. The panel is read separately into names, a count and the first problem
 * met, and those decide whether the roster is complete. Sizes and positions matter as much as
 * labels here.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/cues/ZoomDesktopSpeakerParser.h"
#include "CueAXFixture.h"

namespace {

using namespace CaptureClientCore;
using CueAXSupport::node;
using Parser = ZoomDesktopSpeakerParser;

// Window 1000 x 800 at the origin; main view 0,0 800x700 (share 0.7);
// thumbnails 100x80 (share 0.01).
PlatformAXNode nameButton(const std::string& label, double x, double y) {
    return node("AXButton").description(label).frame(x, y, 80, 20);
}
// The button sits near the lower left corner, at 10 of 800 across and 660 of 700 down, which is
// where a name counts; the outcome table moves it away from there.
PlatformAXNode mainView(const std::string& speaker) {
    return node("AXGroup").frame(0, 0, 800, 700).children({nameButton(speaker, 10, 660)});
}
PlatformAXNode thumbnail(const std::string& label, double y) {
    return node("AXGroup").frame(850, y, 100, 80).children({nameButton(label, 855, y + 55)});
}
PlatformAXNode window(std::vector<PlatformAXNode> children) {
    return node("AXWindow").title("Zoom Meeting").frame(0, 0, 1000, 800).children(std::move(children));
}

// The participants panel: a scroll area holding the "Participants list"
// outline, with the count label beside it.
PlatformAXNode panelRow(const std::string& label, const std::string& menuName) {
    // The row label and the name in its menu button are separate arguments because the parser
    // compares them. The label may carry a role such as "(Host, me)", while the menu has the bare
    // name.
    return node("AXRow").children(
        {node("AXCell").children({node("AXStaticText").value(label),
                                  node("AXMenuButton").description("More options for " + menuName + ", collapsed")})});
}
PlatformAXNode panel(std::vector<PlatformAXNode> rows, std::optional<std::string> countLabel) {
    std::vector<PlatformAXNode> side{node("AXScrollArea").frame(800, 0, 200, 800).children(
        {node("AXOutline").description("Participants list").children(std::move(rows))})};
    // The count label is a sibling of the scroll area, not part of the list, and leaving it out
    // gives a panel without a count.
    if (countLabel) side.push_back(node("AXUnknown").description(*countLabel));
    return node("AXGroup").frame(800, 0, 200, 800).children(std::move(side));
}
// This section header lives inside the list and has its own number, which a test can set apart
// from the count label beside the panel.
PlatformAXNode joined(int n) { return node("AXRow").children({node("AXStaticText").value("Joined (" + std::to_string(n) + ")")}); }

TEST(ZoomDesktopSpeakerParser, NamesFromLabels) {
    struct Case {
        std::string label;
        std::optional<Parser::Name> expected;
    };
    // Brackets are removed when they hold known roles, in several languages and with either kind
    // of comma, so "(Sales)" stays part of the name. A word for "me" among the roles sets the self
    // flag. "Mute" is a control's label and gives no name even with a role behind it.
    const Case cases[] = {
        {"Alice Smith (Host, me)", Parser::Name{"Alice Smith", true}},
        {"Bob (Guest)", Parser::Name{"Bob", false}},
        {"Carol (Sales)", Parser::Name{"Carol (Sales)", false}},
        {"Dan (共同ホスト)", Parser::Name{"Dan", false}},
        {"Élodie (co-hôte、moi)", Parser::Name{"Élodie", true}},
        {"Mute (Host)", std::nullopt},
        {"  Eve  ", Parser::Name{"Eve", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(Parser::name(c.label), c.expected) << c.label;
}

// Everything agrees here: the section header, the count label and the number of rows are all 3,
// and exactly one row has the self mark. That makes the roster complete, and Bob Lee being in it
// confirms him as the speaker.
TEST(ZoomDesktopSpeakerParser, SpeakerFoundInThePanelRoster) {
    auto w = window({mainView("Bob Lee"), panel({joined(3), panelRow("Ann Kay (Host, me)", "Ann Kay"),
                                                  panelRow("Bob Lee", "Bob Lee"), panelRow("Cy Dunn", "Cy Dunn")},
                                                 "Participants (3)")});
    auto parse = Parser::parse(w);
    EXPECT_EQ(parse.health, PlatformCueHealth::ok);
    EXPECT_EQ(parse.active, (std::set<std::string>{"name:Bob Lee"}));
    ASSERT_TRUE(parse.roster.has_value());
    EXPECT_TRUE(parse.roster->complete);
    EXPECT_EQ(parse.roster->entries.size(), 3u);
    EXPECT_EQ(parse.rosterReason, std::optional<std::string>("complete"));
}

TEST(ZoomDesktopSpeakerParser, ParseOutcomes) {
    auto thumbs = [](std::vector<std::string> names) {
        std::vector<PlatformAXNode> t;
        double y = 0;
        // y is raised before the call, so thumbnails start at 90, 180, 270 and, being 80 high, do
        // not overlap.
        for (auto& n : names) t.push_back(thumbnail(n, y += 90));
        return t;
    };
    auto with = [](std::vector<PlatformAXNode> a, std::vector<PlatformAXNode> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        PlatformAXNode window;
        PlatformCueHealth health;
        std::optional<std::string> reason;
        std::set<std::string> active;
    };
    // Without a frame or with zero width there is no window area to measure a view's share
    // against, so both windows end as a gap before any name matters.
    PlatformAXNode noFrame = node("AXWindow");
    PlatformAXNode zeroWidth = node("AXWindow").frame(0, 0, 0, 800);
    // The no_pair reasons are put together from counts. In the longer one Ann Kay appears twice
    // but counts as one name, giving strip1 and dup; the thumbnail with just a Chat button has no
    // name, giving unnamed1; and a participant count of 5 does not fit, giving count. In the last
    // case the main view's label equals one thumbnail as written and another once the role is
    // stripped, so the speaker could be either person and nobody is reported.
    const Case cases[] = {
        {"no frame", noFrame, PlatformCueHealth::gap, std::nullopt, {}},
        {"zero width", zeroWidth, PlatformCueHealth::gap, std::nullopt, {}},
        {"sharing", window({mainView("Bob Lee"), node("AXStaticText").value("Bob Lee's screen")}), PlatformCueHealth::share,
         std::nullopt, {}},
        {"spotlight", window({mainView("Bob Lee"), node("AXButton").description("Remove spotlight")}), PlatformCueHealth::gap,
         "pin_or_spotlight", {}},
        {"two name buttons in the main view",
         window({node("AXGroup").frame(0, 0, 800, 700).children({nameButton("Bob Lee", 10, 660), nameButton("Ann Kay", 100, 660)})}),
         PlatformCueHealth::gap, std::nullopt, {}},
        {"name button too far right",
         window({node("AXGroup").frame(0, 0, 800, 700).children({nameButton("Bob Lee", 400, 660)})}), PlatformCueHealth::gap,
         std::nullopt, {}},
        {"name button too high", window({node("AXGroup").frame(0, 0, 800, 700).children({nameButton("Bob Lee", 10, 400)})}),
         PlatformCueHealth::gap, std::nullopt, {}},
        {"label conflict",
         window({node("AXGroup").frame(0, 0, 800, 700).children(
             {node("AXButton").description("Bob Lee").title("Robert Lee").frame(10, 660, 80, 20)})}),
         PlatformCueHealth::gap, "label_conflict", {}},
        {"speaker among the thumbnails", window(with({mainView("Bob Lee")}, thumbs({"Ann Kay", "Bob Lee", "Cy Dunn"}))),
         PlatformCueHealth::ok, std::nullopt, {"name:Bob Lee"}},
        {"speaker nowhere", window(with({mainView("Bob Lee")}, thumbs({"Ann Kay", "Cy Dunn", "Di Ross"}))),
         PlatformCueHealth::gap, "no_pair_strip3_unnamed0", {}},
        {"speaker nowhere, a duplicate and another count",
         window(with({mainView("Bob Lee"), node("AXStaticText").value("Participants (5)")},
                     with(thumbs({"Ann Kay", "Ann Kay"}), {node("AXGroup").frame(850, 700, 100, 80).children(
                                                               {node("AXButton").description("Chat").frame(855, 755, 10, 10)})}))),
         PlatformCueHealth::gap, "no_pair_strip1_unnamed1_dup_count", {}},
        {"raw label and stripped name are two people",
         window(with({mainView("Ann Kay (Host)")}, thumbs({"Ann Kay (Host)", "Ann Kay", "Cy Dunn"}))),
         PlatformCueHealth::gap, std::nullopt, {}},
    };
    // Active is checked in every case, so a gap or share that still named a speaker would fail.
    for (const auto& c : cases) {
        auto parse = Parser::parse(c.window);
        EXPECT_EQ(parse.health, c.health) << c.name;
        EXPECT_EQ(parse.reason, c.reason) << c.name;
        EXPECT_EQ(parse.active, c.active) << c.name;
    }
}

TEST(ZoomDesktopSpeakerParser, TwoPersonMeetings) {
    // "Participants (2)", no panel, one thumbnail of the other person: the
    // thumbnail is the local user, nobody is reported speaking.
    auto w = window({mainView("Bob Lee"), thumbnail("Ann Kay", 90), node("AXStaticText").value("Participants (2)")});
    auto parse = Parser::parse(w);
    EXPECT_EQ(parse.health, PlatformCueHealth::ok);
    EXPECT_TRUE(parse.active.empty());
    ASSERT_TRUE(parse.roster.has_value());
    EXPECT_TRUE(parse.roster->complete);
    // The thumbnail has no "(me)"; the self mark follows by elimination, as one of the two people
    // fills the main view.
    EXPECT_EQ(parse.roster->entries[0], (PlatformRosterReportEntry{"name:Ann Kay", "Ann Kay", true, false}));
    // The reason describes the panel read and not the roster as a whole, so it can say no_panel
    // beside a complete roster.
    EXPECT_EQ(parse.rosterReason, std::optional<std::string>("no_panel"));

    // A panel count of 2 without a usable two-person roster.
    auto small = window({mainView("Bob Lee"),
                         panel({joined(2), panelRow("Bob Lee", "Bob Lee"), panelRow("Ann Kay", "Ann Kay")}, "Participants (2)")});
    // Both rows are there and the counts agree, but without a self mark it is unknown which of the
    // two is the local user, so the two-person rule cannot be applied.
    auto gap = Parser::parse(small);
    EXPECT_EQ(gap.health, PlatformCueHealth::gap);
    EXPECT_EQ(gap.reason, std::optional<std::string>("too_few_for_speaker_view"));  // no self mark: not complete
    EXPECT_EQ(gap.rosterReason, std::optional<std::string>("self0"));
}

// Three thumbnails, one of them marked as self, are enough to confirm the speaker, but a strip of
// thumbnails does not prove that nobody else is in the meeting.
TEST(ZoomDesktopSpeakerParser, WithoutAPanelTheSpeakerRosterIsNeverComplete) {
    auto w = window({mainView("Bob Lee"), thumbnail("Ann Kay (me)", 90), thumbnail("Bob Lee", 180), thumbnail("Cy Dunn", 270)});
    auto parse = Parser::parse(w);
    EXPECT_EQ(parse.health, PlatformCueHealth::ok);
    EXPECT_EQ(parse.active, (std::set<std::string>{"name:Bob Lee"}));
    ASSERT_TRUE(parse.roster.has_value());
    EXPECT_FALSE(parse.roster->complete);
    EXPECT_EQ(parse.roster->entries.size(), 3u);
}

TEST(ZoomDesktopSpeakerParserPanel, ProblemsOfAPanelRead) {
    // The label beside the panel says 3 in every case, so the count must come through unchanged
    // whatever is wrong with the rows.
    auto read = [](std::vector<PlatformAXNode> rows) {
        return Parser::panelRoster(node("AXWindow").children({panel(std::move(rows), "Participants (3)")})).first;
    };
    struct Case {
        const char* name;
        std::vector<PlatformAXNode> rows;
        std::optional<std::string> problem;
        std::size_t names;
    };
    // The first problem is kept and later ones do not replace it: the waiting room case also has
    // no names for its Joined (1), yet it does not report section_count. An unknown section stops
    // names from being collected, so a row after it is left out while one before it stays. Stray
    // text is noted, but the row after it is still read.
    const Case cases[] = {
        {"complete", {joined(3), panelRow("Ann Kay", "Ann Kay"), panelRow("Bob Lee", "Bob Lee"), panelRow("Cy Dunn", "Cy Dunn")},
         std::nullopt, 3},
        {"too few rows", {joined(3), panelRow("Ann Kay", "Ann Kay"), panelRow("Bob Lee", "Bob Lee")}, "section_count", 2},
        {"unknown section",
         {node("AXRow").children({node("AXStaticText").value("Waiting room (1)")}), panelRow("Ann Kay", "Ann Kay")},
         "section_unknown", 0},
        {"joined header after names", {panelRow("Ann Kay", "Ann Kay"), joined(1), panelRow("Bob Lee", "Bob Lee")},
         "section_unknown", 1},
        {"waiting room",
         {joined(1), node("AXRow").children({node("AXStaticText").value("Zed"),
                                             node("AXButton").description("Zed, PRESS SPACE TO ADMIT")})},
         "waiting_room", 0},
        {"menu names somebody else", {joined(1), panelRow("Ann Kay", "Bob Lee")}, "menu_mismatch", 0},
        {"no menu", {joined(1), node("AXRow").children({node("AXStaticText").value("Ann Kay")})}, "menu_mismatch", 0},
        {"two names in a row",
         {joined(1), node("AXRow").children({node("AXStaticText").value("Ann Kay"), node("AXStaticText").value("Bob Lee")})},
         "row_ambiguous", 0},
        {"no name", {joined(1), node("AXRow").children({node("AXStaticText").value("Mute")})}, "row_unreadable", 0},
        {"stray text", {joined(1), node("AXStaticText").value("Everyone"), panelRow("Ann Kay", "Ann Kay")},
         std::string(Parser::strayTextProblem), 1},
        {"first problem stays",
         {joined(2), node("AXRow").children({node("AXStaticText").value("Mute")}),
          node("AXRow").children({node("AXStaticText").value("Zed"), node("AXButton").description("press space to admit")})},
         "row_unreadable", 0},
    };
    for (const auto& c : cases) {
        auto r = read(c.rows);
        // ASSERT ends the test here, because the checks below dereference the result.
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->problem, c.problem) << c.name;
        EXPECT_EQ(r->names.size(), c.names) << c.name;
        EXPECT_EQ(r->count, std::optional<int64_t>(3)) << c.name;
    }
    // The second part of the result says why there is no roster. Two panels give none either,
    // since nothing tells which one is right.
    EXPECT_EQ(Parser::panelRoster(window({})).second, "no_panel");
    EXPECT_EQ(Parser::panelRoster(window({panel({}, std::nullopt), panel({}, std::nullopt)})).second, "panel_ambiguous");
}

// Repeated labels are fine as long as they agree. A label gives no count if it has child nodes or
// if its title says something other than its description, so a list item that happens to contain a
// number is not mistaken for the total.
TEST(ZoomDesktopSpeakerParserPanel, CountBesideThePanel) {
    auto label = [](const std::string& d) { return node("AXUnknown").description(d); };
    EXPECT_EQ(Parser::panelCount({label("Participants (5)"), label("Participants (5)")}), std::optional<int64_t>(5));
    EXPECT_EQ(Parser::panelCount({label("Participants (5)"), label("Participants (6)")}), std::nullopt);
    PlatformAXNode withChild = node("AXUnknown").description("Participants (5)").children({node("AXStaticText").value("Alice (2)")});
    EXPECT_EQ(Parser::panelCount({withChild}), std::nullopt);
    PlatformAXNode conflicting = node("AXUnknown").description("Participants (5)").title("People");
    EXPECT_EQ(Parser::panelCount({conflicting}), std::nullopt);
}

TEST(ZoomDesktopSpeakerParserPanel, RosterReasons) {
    auto roster = [](int entries, int selves, bool complete) {
        PlatformRosterReport r{std::nullopt, complete, std::nullopt, {}};
        // The first entries get the self mark, so selves sets how many people claim to be the
        // local user.
        for (int i = 0; i < entries; ++i) r.entries.push_back({"name:P" + std::to_string(i), "P", i < selves, false});
        return r;
    };
    std::vector<Parser::Name> names{{"A", false}};
    // The calls fix the order of the reasons. A panel problem comes first, then complete; after
    // that dup goes before the count checks, and these go before the self check. The rosters used
    // for dup, no_count and count5_entries3 have no self entry either, and would read self0 if
    // that check ran earlier.
    EXPECT_EQ(Parser::rosterReason(names, 3, roster(3, 1, false), std::string("waiting_room")), "waiting_room");
    EXPECT_EQ(Parser::rosterReason(names, 3, roster(3, 1, true), std::nullopt), "complete");
    EXPECT_EQ(Parser::rosterReason({{"A", false}, {"A", true}}, 3, roster(1, 0, false), std::nullopt), "dup");
    EXPECT_EQ(Parser::rosterReason(names, std::nullopt, roster(1, 0, false), std::nullopt), "no_count");
    // Count and entries are both 4 here, so the absent self mark is the one thing left to report.
    EXPECT_EQ(Parser::rosterReason(names, 4, roster(4, 0, false), std::nullopt), "self0");
    EXPECT_EQ(Parser::rosterReason(names, 5, roster(3, 0, false), std::nullopt), "count5_entries3");
}

}  // namespace
