/*
 * Tests how text is taken from Accessibility nodes and turned into participant names. The node
 * tests settle which attribute serves as a label and how labels pass down a tree. The name tests
 * then cover the later steps: trimming and bounding a text, telling names from interface wording,
 * spotting pin or spotlight markers, and building a roster with its completeness flag. The trees
 * are plain values, so no Accessibility interface or clock takes part.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/cues/PlatformAXNode.h"
#include "CueAXFixture.h"

namespace {

using namespace CaptureClientCore;
using CueAXSupport::node;

std::string astral(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "\U0001D400";  // outside the BMP: 2 UTF-16 units
    return s;
}

// An empty description does not hide the title behind it. A value serves as a label on static text
// but not on a button, where "Alice" is ignored.
TEST(PlatformAXNode, LabelSkipsEmptyTextsAndValuesOutsideValueRoles) {
    PlatformAXNode mic = node("AXButton").description("").title("Mic");
    EXPECT_EQ(mic.label(), std::optional<std::string>("Mic"));
    PlatformAXNode text = node("AXStaticText").value("Alice");
    EXPECT_EQ(text.label(), std::optional<std::string>("Alice"));
    PlatformAXNode button = node("AXButton").value("Alice");
    EXPECT_EQ(button.label(), std::nullopt);
}

// Six nodes are visited, parents before children. The group labelled "Tile" is handed its own
// label and its image inherits it, while the image that follows as a sibling gets none, so a label
// must not leak out of its subtree.
TEST(PlatformAXNode, PreorderPassesTheNearestLabel) {
    PlatformAXNode tree = node("AXGroup").children(
        {node("AXGroup").children({node("AXImage")}), node("AXGroup").description("Tile").children({node("AXImage")}),
         node("AXImage")});
    std::vector<std::optional<std::string>> seen;
    tree.preorder([&](const PlatformAXNode&, const std::string* label) {
        // The label arrives as a pointer that is null when no label applies, so the text is copied
        // while the callback runs.
        seen.push_back(label ? std::optional<std::string>(*label) : std::nullopt);
    });
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt, "Tile", "Tile",
                                                             std::nullopt}));
}

TEST(PlatformAXNames, Bounded) {
    EXPECT_EQ(PlatformAXNames::bounded("  Bob \n"), std::optional<std::string>("Bob"));
    EXPECT_EQ(PlatformAXNames::bounded("   "), std::nullopt);
    // A text over the limit is rejected whole rather than cut to 120.
    EXPECT_EQ(PlatformAXNames::bounded(std::string(121, 'a')), std::nullopt);
    // Sixty of these characters make 120 units, or 122 with the spaces. Acceptance shows that
    // trimming comes before measuring, and that the limit is not in bytes, of which there are 240.
    EXPECT_EQ(PlatformAXNames::bounded(" " + astral(60) + " "), std::optional<std::string>(astral(60)));
}

TEST(PlatformAXNames, IsNameLike) {
    struct Case {
        std::string text;
        bool expected;
    };
    // The refused texts include control wording, six separate words, bare digits and 61
    // characters. Accents, a combining mark, a hyphen and Japanese script must all remain
    // acceptable in a name.
    const Case cases[] = {
        {"Alice Smith", true},     {"Mute", false},           {"Cameras", false},     {"Full screen view", false},
        {"a b c d e f", false},    {"1234", false},           {"Q&A", false},         {std::string(61, 'x'), false},
        {"Zoë", true},             {"Zoe\u0308", true},       {"", false},            {"Jean-Luc Picard", true},
        {"Settings", false},       {"Pop out chat", false},   {"Notes", false},       {"田中 太郎", true},
    };
    for (const auto& c : cases) EXPECT_EQ(PlatformAXNames::isNameLike(c.text), c.expected) << c.text;
}

TEST(PlatformAXNames, PinOrSpotlightMarkersAnywhereInTheSubtree) {
    PlatformAXNode plain = node("AXGroup").children({node("AXButton").description("Ann")});
    EXPECT_FALSE(PlatformAXNames::showsPinOrSpotlight(plain));
    // Markers are found inside longer texts, in several languages and in upper case with accents.
    // Each sits in the title of a child, so a check of the root alone would miss it.
    for (std::string marker : {"Unpin video", "Spotlight for everyone", "Vidéo ÉPINGLÉE", "スポットライト"}) {
        PlatformAXNode marked = node("AXGroup").children({node("AXButton").title(marker)});
        EXPECT_TRUE(PlatformAXNames::showsPinOrSpotlight(marked)) << marker;
    }
    PlatformAXNode valueOnButton = node("AXButton").value("pinned");
    EXPECT_FALSE(PlatformAXNames::showsPinOrSpotlight(valueOnButton));  // values count on value roles only
    PlatformAXNode valueOnText = node("AXStaticText").value("pinned");
    EXPECT_TRUE(PlatformAXNames::showsPinOrSpotlight(valueOnText));
}

// Fixes when a roster may call itself complete, given name and flag pairs, a count, and a switch
// that demands a flagged entry.
TEST(PlatformAXNames, RosterOfOneRead) {
    auto dup = PlatformAXNames::roster({{"Ann", false}, {"Ann", false}}, 1, false);
    EXPECT_EQ(dup.entries.size(), 1u);
    // The repeated name collapses into one entry. Though that entry agrees with the count of 1,
    // the read had two rows, so it is not complete.
    EXPECT_FALSE(dup.complete);
    EXPECT_EQ(dup.entries[0], (PlatformRosterReportEntry{"name:Ann", "Ann", false, false}));
    EXPECT_EQ(dup.atMs, std::nullopt);

    std::vector<std::pair<std::string, bool>> many;
    // With 65 names the list is capped at 64. The count of 64 and the flagged first name would
    // otherwise satisfy the rules, so the dropped name is what makes it incomplete.
    for (int i = 0; i < 65; ++i) many.emplace_back("P" + std::to_string(i), i == 0);
    auto capped = PlatformAXNames::roster(many, 64, true);
    EXPECT_EQ(capped.entries.size(), 64u);
    EXPECT_FALSE(capped.complete);

    // Same names and count in all three lines: with the switch on, one pair must be flagged; with
    // it off, none need be.
    EXPECT_FALSE(PlatformAXNames::roster({{"Ann", false}, {"Bob", false}}, 2, true).complete);
    EXPECT_TRUE(PlatformAXNames::roster({{"Ann", true}, {"Bob", false}}, 2, true).complete);
    EXPECT_TRUE(PlatformAXNames::roster({{"Ann", false}, {"Bob", false}}, 2, false).complete);
    // Counts above 64 or below zero are dropped to an empty optional instead of being clamped.
    EXPECT_EQ(PlatformAXNames::roster({}, 65, true).count, std::nullopt);
    EXPECT_EQ(PlatformAXNames::roster({}, -1, true).count, std::nullopt);
}

// Element 0 is the whole match and the groups follow. A group that took no part, like (b) here,
// still holds its place as an empty string, so indexes stay stable.
TEST(PlatformAXNames, FirstMatchGroups) {
    EXPECT_EQ(PlatformAXNames::firstMatch("^(a)|(b)$", "a"), (std::optional<std::vector<std::string>>{{"a", "a", ""}}));
    EXPECT_EQ(PlatformAXNames::firstMatch("b+", "abbc"), (std::optional<std::vector<std::string>>{{"bb"}}));
    // A malformed pattern gives the same empty result as a text that does not match, so callers
    // cannot tell the two apart.
    EXPECT_EQ(PlatformAXNames::firstMatch("(unbalanced", "unbalanced"), std::nullopt);
    EXPECT_EQ(PlatformAXNames::firstMatch("^x$", "y"), std::nullopt);
    EXPECT_EQ(PlatformAXNames::firstMatch("\\((\\d{1,3})\\)", "Participants (12)"),
              (std::optional<std::vector<std::string>>{{"(12)", "12"}}));
}

}  // namespace
