// The timeline picture is a well-formed SVG document with finite numbers,
// one line per series, the marks over the panels, and escaped text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sys/stat.h>

#include "tests/support/TemporaryDirectory.h"
#include "tools/meeting_sim/CaptureTimelineSvg.h"
#include "tools/meeting_sim/EchoReturnLossEnhancementMeter.h"

namespace {

using namespace CaptureTools;

// Renders a CaptureTimeline to SVG, parses the text back and asserts on the elements found, so no
// stored picture is needed. parseXml checks nesting on a stack but returns a flat list in document
// order, from which the tests count or pick elements by tag name and attributes. sampleTimeline
// gives the document test and the file test awkward data: non-finite points, markup characters in
// the title and a colour that tries to leave its attribute. The other tests use small inputs, two
// of them run through an EchoReturnLossEnhancementMeter, to pin the shape of the lines.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
};

// A small XML reader for what the writer produces: tags balance, attributes
// are quoted and unique, "&" only starts one of the five entities, "<" only
// starts markup. Fails the test on the first fault; gives the elements.
std::vector<Element> parseXml(const std::string& text) {
    std::vector<Element> elements;
    std::vector<std::string> open;
    size_t i = 0;
    // The semicolon is part of each comparison, so "&amp" without it fails, and so does a numeric
    // reference such as "&#10;".
    auto checkEntities = [](std::string_view part) {
        for (size_t at = part.find('&'); at != std::string_view::npos; at = part.find('&', at + 1)) {
            const auto rest = part.substr(at);
            const bool known = rest.starts_with("&amp;") || rest.starts_with("&lt;") || rest.starts_with("&gt;") ||
                               rest.starts_with("&quot;") || rest.starts_with("&apos;");
            EXPECT_TRUE(known) << "bare & at " << rest.substr(0, 12);
        }
    };
    if (text.starts_with("<?xml")) i = text.find("?>") + 2;
    while (i < text.size()) {
        const size_t lt = text.find('<', i);
        // With no further tag, npos makes this the whole remainder, so trailing text is checked
        // before the loop ends.
        checkEntities(std::string_view(text).substr(i, lt == std::string::npos ? std::string::npos : lt - i));
        if (lt == std::string::npos) break;
        // The tag ends at the first '>' even within quotes, so this reader needs the writer to
        // escape '>' in attribute values.
        const size_t gt = text.find('>', lt);
        if (gt == std::string::npos) {
            ADD_FAILURE() << "unclosed tag";
            return elements;
        }
        std::string tag = text.substr(lt + 1, gt - lt - 1);
        i = gt + 1;
        if (tag.starts_with("/")) {
            // A closing tag must match the innermost open element. Parsing stops at a mismatch
            // because the stack no longer says anything about the tags after it.
            if (open.empty() || open.back() != tag.substr(1)) {
                ADD_FAILURE() << "</" << tag.substr(1) << "> closes " << (open.empty() ? "nothing" : open.back());
                return elements;
            }
            open.pop_back();
            continue;
        }
        const bool selfClosing = tag.ends_with("/");
        // The slash has to go before the attributes are read: in <rect x="1"/> it would otherwise
        // look like a second attribute without '=' and fail the test.
        if (selfClosing) tag.pop_back();
        Element element;
        // A tag without attributes gives npos here, so the name is the whole tag and the attribute
        // loop is skipped.
        size_t p = tag.find_first_of(" \n");
        element.name = tag.substr(0, p);
        while (p != std::string::npos && p < tag.size()) {
            p = tag.find_first_not_of(" \n", p);
            if (p == std::string::npos) break;
            const size_t eq = tag.find('=', p);
            if (eq == std::string::npos || eq + 1 >= tag.size() || tag[eq + 1] != '"') {
                ADD_FAILURE() << "unquoted attribute in <" << tag.substr(0, 40);
                return elements;
            }
            const size_t end = tag.find('"', eq + 2);
            if (end == std::string::npos) {
                ADD_FAILURE() << "unterminated attribute";
                return elements;
            }
            const std::string name = tag.substr(p, eq - p);
            // For x="12" with p at 0, eq is 1 and end is 5, so the value is the two characters
            // from index 3.
            const std::string value = tag.substr(eq + 2, end - eq - 2);
            EXPECT_EQ(value.find('<'), std::string::npos);
            checkEntities(value);
            // emplace leaves an existing key alone and returns false, which is how a repeated
            // attribute shows up.
            EXPECT_TRUE(element.attributes.emplace(name, value).second) << "repeated attribute " << name;
            p = end + 1;
        }
        elements.push_back(element);
        // Elements are recorded when they open, so the root is always first in the list; only
        // those that need a closing tag go on the stack.
        if (!selfClosing) open.push_back(element.name);
    }
    EXPECT_TRUE(open.empty()) << open.size() << " elements left open";
    return elements;
}

// Every number in the geometric attributes is finite.
void expectFiniteGeometry(const std::vector<Element>& elements) {
    for (const auto& element : elements) {
        for (const auto& [name, value] : element.attributes) {
            if (name == "x" || name == "y" || name == "x1" || name == "x2" || name == "y1" || name == "y2" ||
                name == "width" || name == "height") {
                // stod reads "nan" and "inf" as numbers, so isfinite is what catches them; text
                // that is no number throws and fails the test.
                const double v = std::stod(value);
                EXPECT_TRUE(std::isfinite(v)) << name << "=" << value;
            }
            // This attribute packs many coordinates into one string, so it is searched as text
            // instead of being converted.
            if (name == "points") {
                EXPECT_EQ(value.find("nan"), std::string::npos);
                EXPECT_EQ(value.find("inf"), std::string::npos);
            }
        }
    }
}

// Builds the same data on every call; the file test depends on that when it compares the written
// text with a fresh rendering.
CaptureTimeline sampleTimeline() {
    CaptureTimeline timeline;
    timeline.title = "per-source run <seed 7> & restart";
    timeline.durationSeconds = 60;
    std::vector<CaptureTimelinePoint> captured, accepted, durable;
    for (int s = 0; s <= 60; ++s) {
        captured.push_back({static_cast<double>(s), 10.0 * s});
        // Accepted stays at 200 from second 20 through 25 and jumps to 260 at 26, matching the
        // outage mark below.
        accepted.push_back({static_cast<double>(s), s < 20 ? 10.0 * s : s < 26 ? 200.0 : 10.0 * s});
        // Durable trails captured by 5; the clamp keeps the first point at 0 instead of -5.
        durable.push_back({static_cast<double>(s), std::max(0.0, 10.0 * s - 5)});
    }
    // One point has a bad time and the next a bad value, so both axes meet a non-finite number.
    durable.push_back({std::numeric_limits<double>::quiet_NaN(), 3});
    durable.push_back({30, std::numeric_limits<double>::infinity()});
    timeline.lanes.push_back(makeFrameLane("microphone", captured, accepted, durable));
    timeline.lanes.push_back(makeFrameLane("meeting audio", captured, accepted, durable));
    timeline.marks.push_back({"gateway outage", 20, 26});
    // Equal start and end make this mark an instant. Written raw, the colour would close its
    // quoted attribute and open a script element.
    timeline.marks.push_back({"restart", 40, 40, "#9467bd\"/><script>"});
    CaptureTimelineSeries erle{"ERLE", "", {}, false};
    // The points are one second apart without a gap, so ERLE adds a single polyline to the
    // expected count.
    for (int s = 4; s <= 60; ++s) erle.points.push_back({static_cast<double>(s), 18 + std::sin(s)});
    timeline.erle.push_back(erle);
    timeline.erleTargetDecibels = 15;
    return timeline;
}

TEST(CaptureTimelineSvgTest, IsAWellFormedDocumentWithALinePerSeriesAndTheMarks) {
    const std::string svg = sampleTimeline().svg();
    const auto elements = parseXml(svg);
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements.front().name, "svg");
    EXPECT_EQ(elements.front().attributes.at("xmlns"), "http://www.w3.org/2000/svg");
    expectFiniteGeometry(elements);
    size_t polylines = 0;
    size_t markRects = 0;
    for (const auto& element : elements) {
        polylines += element.name == "polyline" ? 1 : 0;
        // The fill-opacity attribute is what tells a mark's rectangle from the other rectangles in
        // the picture.
        markRects += element.name == "rect" && element.attributes.contains("fill-opacity") ? 1 : 0;
    }
    EXPECT_EQ(polylines, 7u);  // three per lane, one for ERLE
    EXPECT_EQ(markRects, 1u);  // the outage; the restart is a line
    EXPECT_NE(svg.find("per-source run &lt;seed 7&gt; &amp; restart"), std::string::npos);
    EXPECT_NE(svg.find(">gateway outage<"), std::string::npos);
    EXPECT_NE(svg.find(">target 15.00 dB<"), std::string::npos);
    // A colour cannot smuggle markup in.
    EXPECT_EQ(svg.find("<script"), std::string::npos);
}

TEST(CaptureTimelineSvgTest, AStepPlotHoldsEachCountUntilTheNextPoint) {
    CaptureTimeline timeline;
    timeline.durationSeconds = 10;
    timeline.lanes.push_back({"lane", {{"captured", "#000000", {{0, 0}, {5, 10}, {10, 10}}, true}}});
    const auto elements = parseXml(timeline.svg());
    EXPECT_EQ(std::count_if(elements.begin(), elements.end(), [](const auto& e) { return e.name == "polyline"; }), 1);
    for (const auto& element : elements) {
        if (element.name != "polyline") continue;
        // Five vertices: (0,0) then (5,0) before rising to (5,10), then (10,10) twice.
        const std::string& points = element.attributes.at("points");
        // Each vertex is written as "x,y", so commas count vertices; joining the three points
        // directly would give only 3.
        EXPECT_EQ(std::count(points.begin(), points.end(), ','), 5) << points;
    }
}

TEST(CaptureTimelineSvgTest, TheErleLineHasAPointPerJudgedWindow) {
    // 100 samples a second, windows of 1 s, and the first 2 s left out: the 500 samples below last
    // 5 s and leave three windows.
    EchoReturnLossEnhancementMeter meter(100, 1, 2);
    std::vector<float> input(500, 0.5f);
    std::vector<float> output(500, 0.05f);
    meter.append(input, output);
    const auto series = erleSeries(meter);
    ASSERT_EQ(series.points.size(), 3u);  // windows 2-3, 3-4, 4-5 s
    // A point sits in the middle of its window, so window 2-3 s is plotted at 2.5.
    EXPECT_DOUBLE_EQ(series.points[0].seconds, 2.5);
    // An amplitude ratio of 0.5 to 0.05 is 10, which is 20 dB; the tolerance covers float
    // rounding.
    EXPECT_NEAR(series.points[0].value, 20, 1e-4);
    EXPECT_FALSE(series.stepped);
}

TEST(CaptureTimelineSvgTest, AcceptedShowsOverDurableWhereTheyRunTogether) {
    const std::vector<CaptureTimelinePoint> same{{0, 0}, {10, 100}};
    CaptureTimeline timeline;
    timeline.durationSeconds = 10;
    timeline.lanes.push_back(makeFrameLane("lane", same, same, same));
    const auto elements = parseXml(timeline.svg());
    // Kept in document order, which in SVG is also painting order, so the last line lies on top.
    std::vector<std::map<std::string, std::string>> lines;
    for (const auto& element : elements) {
        if (element.name == "polyline") lines.push_back(element.attributes);
    }
    ASSERT_EQ(lines.size(), 3u);
    // Accepted comes last (on top), dashed, and not on durable's points.
    EXPECT_EQ(lines[2].at("stroke"), "#ff7f0e");
    EXPECT_TRUE(lines[2].contains("stroke-dasharray"));
    EXPECT_FALSE(lines[1].contains("stroke-dasharray"));
    // All three series got the same data, so differing points show that accepted is drawn shifted
    // and cannot hide durable.
    EXPECT_NE(lines[2].at("points"), lines[1].at("points"));
}

TEST(CaptureTimelineSvgTest, TheErleLineIsBrokenWhereNoWindowWasJudged) {
    EchoReturnLossEnhancementMeter meter(100, 1, 0);
    // Of the nine 1 s windows in 900 samples, those starting at 2, 3, 4 and 5 s are refused, which
    // leaves five.
    meter.setWindowFilter([](double from, double) { return from < 2 || from >= 6; });
    std::vector<float> input(900, 0.5f);
    std::vector<float> output(900, 0.05f);
    meter.append(input, output);
    CaptureTimeline timeline;
    timeline.durationSeconds = 10;
    timeline.erle.push_back(erleSeries(meter));  // windows 0-1, 1-2, then 6-7, 7-8, 8-9 s
    ASSERT_EQ(timeline.erle[0].points.size(), 5u);
    const auto elements = parseXml(timeline.svg());
    const auto count = [&](const char* name) {
        return std::count_if(elements.begin(), elements.end(), [&](const auto& e) { return e.name == name; });
    };
    // The two unbroken runs are 0-2 s and 6-9 s, each a polyline of its own.
    EXPECT_EQ(count("polyline"), 2) << "no line across 2-6 s";
    EXPECT_EQ(count("circle"), 5) << "a dot per judged window";
}

TEST(CaptureTimelineSvgTest, WritesAPrivateFileAndRefusesABadDuration) {
    CaptureTestSupport::TemporaryDirectory temporary;
    const auto path = temporary.path() / "timeline.svg";
    sampleTimeline().write(path);
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, sampleTimeline().svg());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // NaN is in the list because it compares false with everything, so a plain "not above zero"
    // test written as <= 0 would let it through.
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        CaptureTimeline timeline;
        timeline.durationSeconds = bad;
        EXPECT_THROW(timeline.svg(), std::invalid_argument) << bad;
    }
}

}  // namespace
