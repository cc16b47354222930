/*
 * Builds small accessibility trees that imitate a Teams meeting window and checks what the parser
 * reads from them. Speakers come from markers inside gallery tiles, the roster from the
 * participants pane or, without one, from the tiles, and the local user from a tile label or a
 * profile name passed in. The health decides whether any of that is handed out. The helpers below
 * build the usual layout, and tests add single nodes to disturb it.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/cues/TeamsDesktopSpeakerParser.h"
#include "CueAXFixture.h"

namespace {

using namespace CaptureClientCore;
using CueAXSupport::node;
using Parser = TeamsDesktopSpeakerParser;

// The speaking sign is the pair of classes on a group without text, so it tells that someone
// speaks but not who; the name has to come from the tile around it.
PlatformAXNode marker() { return node("AXGroup").classes({"tile-frame", "vdi-frame-occlusion"}); }

PlatformAXNode tile(const std::string& label, bool speaking = false) {
    auto t = node("AXMenuItem").description(label);
    if (speaking) t.children({marker()});
    return t;
}

PlatformAXNode row(const std::string& label) { return node("AXRow").description(label); }

// A Teams meeting window: the gallery, and (when `pane`) the participants
// pane ending at a section heading.
PlatformAXNode window(std::vector<PlatformAXNode> gallery, bool pane, std::vector<std::string> paneNames = {},
                      std::vector<PlatformAXNode> extra = {}) {
    std::vector<PlatformAXNode> content{node("AXGroup").description("Gallery").children(std::move(gallery))};
    if (pane) {
        // The header count is taken from the names given, so a pane built here agrees with itself
        // and a test for an incomplete roster must create the conflict elsewhere.
        std::vector<PlatformAXNode> rows{row("In this meeting (" + std::to_string(paneNames.size()) + ")")};
        for (const auto& n : paneNames) rows.push_back(row(n + ", Muted"));
        // This heading closes the section. The row added after it looks like a participant and
        // would make the roster one too long if the parser read past the heading.
        rows.push_back(node("AXRow").children({node("AXHeading").title("Suggested")}));
        rows.push_back(row("Late Comer"));
        content.push_back(node("AXList").children(rows));
    }
    for (auto& e : extra) content.push_back(e);
    return node("AXWindow").children({node("AXGroup").children(content)});
}

TEST(TeamsDesktopSpeakerParser, NamesFromTileLabels) {
    struct Case {
        std::string label;
        std::optional<Parser::Tile> expected;
    };
    // Status words are taken off the end, so a comma inside a name survives, as in "Smith, Jo".
    // One bracketed suffix is removed and no more, which leaves "Jo (Guest)" from two. Case and
    // the wide space do not matter. Nothing is returned when no name is left or when it is 121
    // characters long.
    const Case cases[] = {
        {"Myself video, Dana Lee, video is on, muted", Parser::Tile{"Dana Lee", true}},
        {"Jo Park, Organizer, context menu is available", Parser::Tile{"Jo Park", false}},
        {"Jo Park, Organizer, \u2003Context Menu Is Available ", Parser::Tile{"Jo Park", false}},
        {"Smith, Jo, presenter", Parser::Tile{"Smith, Jo", false}},
        {"Jo Park (Guest), muted", Parser::Tile{"Jo Park", false}},
        {"Jo (Guest) (Unverified)", Parser::Tile{"Jo (Guest)", false}},
        {"muted", std::nullopt},
        {std::string(121, 'n') + ", muted", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Parser::name(c.label), c.expected) << c.label;
}

// The roster is complete because the header says 3, three rows follow and both gallery names are
// among them. Dana Lee's pane row has no self mark; that comes from the "Myself video" tile and is
// matched by name.
TEST(TeamsDesktopSpeakerParser, SpeakersAndThePaneRoster) {
    auto w = window({tile("Myself video, Dana Lee, video is on"), tile("Jo Park, context menu is available", true)}, true,
                    {"Dana Lee", "Jo Park", "Sam Roe"});
    auto parse = Parser::parse(w, std::nullopt);
    EXPECT_EQ(parse.health, PlatformCueHealth::ok);
    EXPECT_EQ(parse.active, (std::set<std::string>{"name:Jo Park"}));
    ASSERT_TRUE(parse.roster.has_value());
    EXPECT_TRUE(parse.roster->complete);
    EXPECT_EQ(parse.roster->count, std::optional<int64_t>(3));
    ASSERT_EQ(parse.roster->entries.size(), 3u);  // the row after the heading is another section
    EXPECT_EQ(parse.roster->entries[0], (PlatformRosterReportEntry{"name:Dana Lee", "Dana Lee", true, false}));
    EXPECT_EQ(parse.reason, std::nullopt);
    EXPECT_EQ(parse.rosterReason, std::nullopt);
}

// The pane agrees with itself, 2 in the header and 2 rows, but Kim Li has a tile and no row, so
// the pane cannot be the full list.
TEST(TeamsDesktopSpeakerParser, CompletePaneMissingAGalleryNameIsIncomplete) {
    auto w = window({tile("Myself video, Dana Lee"), tile("Kim Li, context menu is available")}, true,
                    {"Dana Lee", "Jo Park"});
    auto parse = Parser::parse(w, std::nullopt);
    ASSERT_TRUE(parse.roster.has_value());
    EXPECT_FALSE(parse.roster->complete);
}

TEST(TeamsDesktopSpeakerParser, HealthRules) {
    auto presenting = node("AXStaticText").value("Jo Park is presenting").title("Jo Park is presenting");
    auto pin = node("AXButton").description("Unpin for me");
    // This marker sits below a described group that is not a menu item, so it belongs to no tile.
    auto orphanMarker = node("AXGroup").children({node("AXGroup").description("Sam Roe").children({marker()})});
    struct Case {
        const char* name;
        PlatformAXNode window;
        PlatformCueHealth health;
        std::optional<std::string> reason;
    };
    // Presenting alone does not spoil the reading; it becomes share when a marker lies outside the
    // tiles, or when a pin is present too. In that last case share takes precedence over the pin's
    // gap and its reason is dropped.
    const Case cases[] = {
        {"no tile", window({}, false), PlatformCueHealth::gap, "unmeasured_layout"},
        {"unnamed marker", window({tile("Jo Park, context menu is available")}, false, {}, {marker()}), PlatformCueHealth::gap,
         "unmeasured_layout"},
        {"presenting, all markers in tiles", window({tile("Jo Park, context menu is available", true)}, false, {}, {presenting}),
         PlatformCueHealth::ok, std::nullopt},
        {"presenting, a marker outside every tile",
         window({tile("Jo Park, context menu is available", true)}, false, {}, {presenting, orphanMarker}),
         PlatformCueHealth::share, std::nullopt},
        {"pinned", window({tile("Jo Park, context menu is available")}, false, {}, {pin}), PlatformCueHealth::gap,
         "pin_or_spotlight"},
        {"pinned while presenting", window({tile("Jo Park, context menu is available")}, false, {}, {pin, presenting}),
         PlatformCueHealth::share, std::nullopt},
    };
    for (const auto& c : cases) {
        auto parse = Parser::parse(c.window, std::nullopt);
        EXPECT_EQ(parse.health, c.health) << c.name;
        EXPECT_EQ(parse.reason, c.reason) << c.name;
        // A reading that is not ok hands out neither speakers nor roster, so its empty set must
        // not be taken to mean that nobody is speaking.
        if (c.health != PlatformCueHealth::ok) {
            EXPECT_TRUE(parse.active.empty()) << c.name;
            EXPECT_FALSE(parse.roster.has_value()) << c.name;
        }
    }
}

// No tile is marked as the local user, so a profile name found on no tile is added as a third
// entry with the self mark. If a tile already bears the name, it could belong to a namesake, so
// nothing is added and nobody is marked.
TEST(TeamsDesktopSpeakerParser, ProfileNameCompletesTheGalleryRoster) {
    auto w = window({tile("Jo Park, context menu is available"), tile("Sam Roe, context menu is available")}, false);
    auto withProfile = Parser::parse(w, std::string("Dana Lee"));
    ASSERT_TRUE(withProfile.roster.has_value());
    ASSERT_EQ(withProfile.roster->entries.size(), 3u);
    EXPECT_EQ(withProfile.roster->entries[2], (PlatformRosterReportEntry{"name:Dana Lee", "Dana Lee", true, false}));
    EXPECT_FALSE(withProfile.roster->complete);  // no count

    auto onATile = Parser::parse(w, std::string("Jo Park"));
    ASSERT_TRUE(onATile.roster.has_value());
    EXPECT_EQ(onATile.roster->entries.size(), 2u);
    for (const auto& e : onATile.roster->entries) EXPECT_FALSE(e.isSelf);
}

TEST(TeamsDesktopSpeakerParser, ProfileNameFromTheProfileControl) {
    auto picture = [](const std::string& name) { return node("AXImage").description("Profile picture of " + name + "."); };
    // The second picture lies outside the profile button and must be ignored, since other people
    // have profile pictures too.
    PlatformAXNode one = node("AXWindow").children(
        {node("AXButton").description("Your profile, status Available").children({picture("Dana Lee")}), picture("Not Me")});
    EXPECT_EQ(Parser::profileName(one), std::optional<std::string>("Dana Lee"));
    PlatformAXNode two = node("AXWindow").children(
        {node("AXMenuButton").title("Your profile").children({picture("Dana Lee"), picture("Jo Park")})});
    EXPECT_EQ(Parser::profileNames(two), (std::set<std::string>{"Dana Lee", "Jo Park"}));
    // With two candidates the single-name form gives nothing instead of picking one.
    EXPECT_EQ(Parser::profileName(two), std::nullopt);
}

// A four-digit count is not accepted as a header count. A header with no rows after it still
// yields a roster, empty but with its count of 2, so a caller can tell an unread pane from an
// absent one.
TEST(TeamsDesktopSpeakerParser, PaneHeaderAndBoundaries) {
    EXPECT_EQ(Parser::headerCount(row("In this meeting (12)")), std::optional<int64_t>(12));
    EXPECT_EQ(Parser::headerCount(row("In this meeting (1234)")), std::nullopt);
    EXPECT_TRUE(Parser::isSectionBoundary(row("Others invited, 4 total")));
    EXPECT_TRUE(Parser::isSectionBoundary(row("Suggestions (2)")));
    EXPECT_FALSE(Parser::isSectionBoundary(row("Jo Park, Muted")));
    PlatformAXNode lastHeader = node("AXList").children({row("In this meeting (2)")});
    auto roster = Parser::paneRoster(lastHeader, std::nullopt, false);
    ASSERT_TRUE(roster.has_value());
    EXPECT_TRUE(roster->entries.empty());
    EXPECT_EQ(roster->count, std::optional<int64_t>(2));
    EXPECT_FALSE(Parser::paneRoster(row("In this meeting (2)"), std::nullopt, false).has_value());  // never the root
}

}  // namespace
