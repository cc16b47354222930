/*
 * Checks the label scanners against the ICU patterns they stand for, and checks that the Teams and
 * Zoom parsers stay quick on awkward labels. The matching tests feed texts to
 * expectSameAsReference, which runs a pattern's scanner and the ICU pattern on the same text and
 * compares the captures. Their texts are exhaustive short strings, seeded random strings, window
 * labels and the adversarial list. The timing test works without the reference, which backtracks,
 * and measures readEveryWay between two readings of threadCpuMs. A pattern added to labelPatterns
 * is picked up by the matching tests with no change here.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CaptureClientCore/cues/PlatformAXPatterns.h"
#include "CaptureClientCore/cues/TeamsDesktopSpeakerParser.h"
#include "CaptureClientCore/cues/ZoomDesktopSpeakerParser.h"
#include "tests/CaptureClientCore/cues/PlatformAXPatternCases.h"

namespace {

using namespace CaptureClientCore;
using CueAXSupport::node;
using CueTestSupport::Captures;
using CueTestSupport::LabelPattern;
using Teams = TeamsDesktopSpeakerParser;
using Zoom = ZoomDesktopSpeakerParser;

// What the ICU pattern itself gives: the groups after the whole match.
Captures reference(const LabelPattern& p, std::string_view text) {
    auto match = PlatformAXNames::firstMatch(p.icu, text);
    if (!match) return std::nullopt;
    // A pattern read as a test gives an empty list on a match, as its scanner does, so the
    // comparison still tells a match (empty list) from no match (nullopt).
    if (!p.capturing) return std::vector<std::string>{};
    return std::vector<std::string>(match->begin() + 1, match->end());
}

void expectSameAsReference(const LabelPattern& p, const std::string& text) {
    EXPECT_EQ(p.scan(text), reference(p, text)) << p.icu << " on \"" << text << "\"";
}

// The pieces texts are made of: the patterns' own characters, the other
// white space and digits ICU counts, line terminators, other scripts and
// ill-formed UTF-8.
const std::vector<std::string> kSymbols{" ", "(", ")", "1", "x", ",", ".", "\n", "\r"};
// Some pieces sit on the edge of a rule: 123 and 1234 lie on either side of the three-digit limit,
// and \xC3 and \xE6\x97 are characters cut short. No piece begins with a continuation byte, so
// joining pieces cannot complete them by chance.
const std::vector<std::string> kSpecials{"\u3000", "\t", "\u0663", "\uFF11", "\u2028", "\u0085", "\x0B", "\xFF",
                                         "\xC3", "\xE6\x97", " total", ", collapsed", "é", "日", "Ж", "  ", "123",
                                         "1234", "(1)", " (2)", "\r\n"};

TEST(PlatformAXPatterns, EveryShortTextOfThePatternsCharactersMatchesAsThePattern) {
    // All texts of up to four symbols, bare and after each pattern's start.
    std::vector<std::string> texts{""};
    for (std::size_t from = 0, length = 1; length <= 4; ++length) {
        // The end is fixed before the inner loop appends, so a pass extends just the texts of the
        // previous length. Nine symbols give 9, 81, 729 and 6561 new texts, 7381 with the empty
        // one.
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i) {
            for (const auto& s : kSymbols) texts.push_back(texts[i] + s);
        }
        from = to;
    }
    for (const auto& p : CueTestSupport::labelPatterns()) {
        for (const auto& t : texts) {
            expectSameAsReference(p, t);
            expectSameAsReference(p, std::string(p.start) + t);
        }
    }
}

TEST(PlatformAXPatterns, RandomTextsWithOtherSpacesDigitsScriptsAndBrokenUtf8MatchAsThePattern) {
    // The fixed seed makes a failing text come up again on the next run with the same standard
    // library.
    std::mt19937 random(20261227);
    std::vector<std::string> pieces = kSymbols;
    pieces.insert(pieces.end(), kSpecials.begin(), kSpecials.end());
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), length(0, 12);
    for (const auto& p : CueTestSupport::labelPatterns()) {
        for (int i = 0; i < 1500; ++i) {
            std::string t = i % 2 == 0 ? std::string(p.start) : std::string();
            for (std::size_t k = length(random); k > 0; --k) t += pieces[piece(random)];
            expectSameAsReference(p, t);
        }
    }
}

TEST(PlatformAXPatterns, LabelsOfTheMeetingWindowsMatchAsThePattern) {
    // Near misses matter as much as hits. The pattern's $ also matches before a final line
    // terminator, so a trailing line feed is accepted where a trailing space is not, and its
    // greedy (.+) takes "Dana Lee." out of "Profile picture of Dana Lee..".
    const std::vector<std::string> labels{
        "In this meeting (3)", "In this meeting (12)", "In this meeting (1234)", "In this meeting (3) ",
        "In this meeting (3)\n", "In this meeting (\u0663)", "Participants (2)", "Participants (5)",
        "Participants (5)\r\n", "Participants ()", "Joined (3)", "Joined (0)", "Waiting room (1)", "Joined(3)",
        "Profile picture of Dana Lee.", "Profile picture of .", "Profile picture of Dana Lee..",
        "Profile picture of Dana Lee.\n", "Profile picture of Dana\nLee.", "More options for Ann Kay, collapsed",
        "More options for Ann Kay, collapsed, collapsed", "More options for , collapsed",
        "More options for Ann Kay, expanded", "Attendees, 4 total", "Attendees, 4 totally", "Attendees,4 total",
        ", 4 total", "Presenters (2)", "Presenters (2) now", "Alice Smith (Host, me)", "Bob (Guest)",
        "Carol (Sales)", "Dan (共同ホスト)", "Élodie (co-hôte、moi)", "Mute (Host)", "Eve", "Ann Kay (Host, me)",
        "  Joined (3)  ", "Waiting room ( 1 )", " (1)", "(1)", "Alice (2)", "Lee (x) (Host)", "\t Team (7)\u3000",
        "Call (\uFF11\uFF12)"};
    for (const auto& p : CueTestSupport::labelPatterns()) {
        for (const auto& t : labels) expectSameAsReference(p, t);
    }
}

TEST(PlatformAXPatterns, AdversarialTextsMatchAsThePatternAtALengthTheReferenceStillManages) {
    // The generated part stays at 48 bytes because the reference may retry from many positions;
    // the literal start is added on top of that.
    for (const auto& [name, text] : CueTestSupport::adversarialLabels(48)) {
        for (const auto& p : CueTestSupport::labelPatterns()) {
            SCOPED_TRACE(name);
            expectSameAsReference(p, text);
            expectSameAsReference(p, std::string(p.start) + text);
        }
    }
}

// The CPU time of the calling thread, which other load on the machine does
// not inflate.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Every way the parsers read a label text, and the Zoom parse of a window
// whose participants panel holds it as a static text.
void readEveryWay(const std::string& t) {
    // The results are thrown away: this function exists for its running time, and building the
    // small trees counts towards it.
    const PlatformAXNode labelled = node("AXRow").description(t);
    (void)Teams::headerCount(labelled);
    (void)Teams::isSectionBoundary(labelled);
    (void)Teams::name(t);
    (void)Teams::profileNames(node("AXButton").description("Your profile").children({node("AXImage").description(t)}));
    (void)Zoom::name(t);
    (void)Zoom::sectionHeader(t);
    (void)Zoom::showsAnotherCount(node("AXStaticText").value(t));
    // A row takes the text in two places, as the name and as the menu label. The calls below put
    // it first in the menu label beside an ordinary name, then in both, so neither reading can
    // hide behind the other.
    auto row = [](const std::string& text, const std::string& menu) {
        return node("AXRow").children({node("AXStaticText").value(text), node("AXMenuButton").description(menu)});
    };
    (void)Zoom::readPanel(node("AXOutline").children({node("AXStaticText").value(t)}));
    (void)Zoom::readPanel(node("AXOutline").children({row("Ann Kay", t), row(t, t)}));
    (void)Zoom::panelCount({node("AXUnknown").description("Participants (5)").children({node("AXStaticText").value(t)})});
    (void)Zoom::parse(CueTestSupport::zoomWindowWithPanelText(t));
}

TEST(PlatformAXPatterns, ParsersDecideEveryAdversarialKilobyteLabelQuickly) {
    // The scanners take microseconds here; a matcher that retries took
    // seconds on the first of these. The bound is far above either.
    constexpr double kBoundMs = 50;
    auto labels = CueTestSupport::adversarialLabels(1024);
    // Put in front so that it runs first, on top of the generated list, which has a similar text
    // of 1024 bytes.
    labels.insert(labels.begin(), {"1010 spaces then x(1", std::string(1010, ' ') + "x(1"});
    for (const auto& [name, text] : labels) {
        const double start = threadCpuMs();
        readEveryWay(text);
        // The bound covers all the calls of readEveryWay for one text together, not each call
        // alone.
        EXPECT_LT(threadCpuMs() - start, kBoundMs) << name;
    }
}

}  // namespace
