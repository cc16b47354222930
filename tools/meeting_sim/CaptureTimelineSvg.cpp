/*
 * Builds an SVG document by appending fragments to one string. svg() maps seconds to pixels with
 * one horizontal scale for the whole picture, while each Panel holds the vertical scale of its own
 * plot. For a panel, axes runs first and plot follows once per series, because SVG paints in
 * document order and the grid must stay under the curves. The panels are collected so that the
 * marks, painted over them, can span from first to last. makeFrameLane and erleSeries prepare
 * series for it, and write() saves the finished text.
 */
#include "tools/meeting_sim/CaptureTimelineSvg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <utility>

#include "tools/gateway_peer/CaptureGatewayPeerRecorder.h"
#include "tools/meeting_sim/EchoReturnLossEnhancementMeter.h"

namespace CaptureTools {

namespace {

constexpr double kWidth = 1200;
constexpr double kLeft = 90;
constexpr double kRight = 170;  // room for the legend
constexpr double kTop = 50;
constexpr double kLaneHeight = 130;
constexpr double kErleHeight = 170;
constexpr double kGap = 40;
constexpr double kBottom = 40;

// A non-finite value is written as 0.00, since "nan" or "inf" is no valid SVG coordinate.
std::string number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", std::isfinite(v) ? v : 0.0);
    return buffer;
}

// A tick's label: whole numbers without decimals.
std::string tickLabel(double v) {
    char buffer[32];
    const double rounded = std::round(v);
    // The tolerance absorbs the rounding that builds up when a step is added repeatedly:
    // 3.0000000001 gives "3", while 2.5 gives "2.5".
    std::snprintf(buffer, sizeof buffer, std::abs(v - rounded) < 1e-9 ? "%.0f" : "%.1f", std::isfinite(v) ? v : 0.0);
    return buffer;
}

std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // Control characters other than tab are not allowed in XML 1.0.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
                    // Line breaks end up here too, so a label of several lines is joined into one
                    // with spaces. The cast above matters because char may be signed, and the
                    // bytes of UTF-8 letters would then compare as negative and be lost.
                    out += ' ';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// "#" and 3 to 8 hex digits, or a named colour of lowercase letters; anything else the fallback.
std::string colorOf(const std::string& color, const char* fallback) {
    // The result is put into attributes without going through escaped(), so this check is what
    // keeps quotes and angle brackets out of them.
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    const bool isHex = color.size() >= 4 && color.size() <= 9 && color[0] == '#' &&
                       std::all_of(color.begin() + 1, color.end(), hex);
    const bool isNamed = !color.empty() && color.size() <= 20 &&
                         std::all_of(color.begin(), color.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    return isHex || isNamed ? color : fallback;
}

// A step of the tick labels: 1, 2 or 5 times a power of ten, about `count` of them.
double niceStep(double range, int count) {
    // The negated test also catches NaN. The result must be above zero, as the tick loops advance
    // by it.
    if (!(range > 0)) return 1;
    // A range of 30 with count 4 gives raw 7.5 and magnitude 1; 1, 2 and 5 are too small, so the
    // step is 10. A range of 600 with count 10 gives raw 60, magnitude 10 and a step of 100.
    const double raw = range / count;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (raw <= m * magnitude) return m * magnitude;
    }
    // Reached only if rounding in the logarithm leaves raw just above ten magnitudes.
    return 10 * magnitude;
}

// The vertical scale of one plot: low lies on its bottom edge and high on its top edge. SVG's y
// grows downwards, hence the subtraction from the foot. With top 50, height 130, low 0 and high
// 100, the value 50 lands at 50 + 130 - 65 = 115.
struct Panel {
    double top;
    double height;
    double low;
    double high;
    double y(double value) const {
        // An empty range puts its values on the bottom edge instead of dividing by zero.
        const double t = high > low ? (value - low) / (high - low) : 0;
        return top + height - std::clamp(t, 0.0, 1.0) * height;
    }
};

bool finitePoint(const CaptureTimelinePoint& p) { return std::isfinite(p.seconds) && std::isfinite(p.value); }

}  // namespace

std::string CaptureTimeline::svg() const {
    // Written as a negation so that NaN is refused as well; x() divides by the duration and the
    // time ticks run up to it.
    if (!(durationSeconds > 0) || !std::isfinite(durationSeconds)) {
        throw std::invalid_argument("timeline: the duration must be positive and finite");
    }
    const double plotWidth = kWidth - kLeft - kRight;
    // The plot is 1200 - 90 - 170 = 940 wide, so 300 s of a 600 s run lies at 90 + 470 = 560.
    // Times outside the run are held at the nearer edge, not dropped.
    auto x = [&](double seconds) { return kLeft + std::clamp(seconds / durationSeconds, 0.0, 1.0) * plotWidth; };
    // Must agree with how top advances below. Three lanes give 50 + 3 * 170 + 170 + 40 + 40 = 810.
    const double height = kTop + static_cast<double>(lanes.size()) * (kLaneHeight + kGap) + kErleHeight + kGap + kBottom;

    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" + number(height) +
           "\" viewBox=\"0 0 " + number(kWidth) + " " + number(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<rect x=\"0\" y=\"0\" width=\"" + number(kWidth) + "\" height=\"" + number(height) + "\" fill=\"white\"/>\n";
    out += "<text x=\"" + number(kLeft) + "\" y=\"24\" font-size=\"16\">" + escaped(title) + "</text>\n";

    std::vector<Panel> panels;
    auto axes = [&](const Panel& panel, const std::string& name, const std::string& unit) {
        out += "<g class=\"panel\">\n";
        out += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(panel.top) + "\" width=\"" + number(plotWidth) +
               "\" height=\"" + number(panel.height) + "\" fill=\"none\" stroke=\"#888888\"/>\n";
        out += "<text x=\"" + number(kLeft) + "\" y=\"" + number(panel.top - 6) + "\" font-weight=\"bold\">" +
               escaped(name) + "</text>\n";
        const double yStep = niceStep(panel.high - panel.low, 4);
        // Starts at the first multiple of the step inside the panel: for -25 to 30 the step is 20
        // and the ticks are -20, 0 and 20. The small margin keeps a tick that falls on the upper
        // edge despite rounding.
        for (double v = std::ceil(panel.low / yStep) * yStep; v <= panel.high + 1e-9; v += yStep) {
            out += "<line x1=\"" + number(kLeft - 4) + "\" y1=\"" + number(panel.y(v)) + "\" x2=\"" +
                   number(kLeft + plotWidth) + "\" y2=\"" + number(panel.y(v)) + "\" stroke=\"#eeeeee\"/>\n";
            out += "<text x=\"" + number(kLeft - 8) + "\" y=\"" + number(panel.y(v) + 4) + "\" text-anchor=\"end\">" +
                   tickLabel(v) + "</text>\n";
        }
        // Rotated about its own anchor, so the unit stays centred beside the panel and reads
        // upwards.
        out += "<text x=\"14\" y=\"" + number(panel.top + panel.height / 2) + "\" transform=\"rotate(-90 14 " +
               number(panel.top + panel.height / 2) + ")\" text-anchor=\"middle\">" + escaped(unit) + "</text>\n";
        const double xStep = niceStep(durationSeconds, 10);
        for (double s = 0; s <= durationSeconds + 1e-9; s += xStep) {
            out += "<line x1=\"" + number(x(s)) + "\" y1=\"" + number(panel.top + panel.height) + "\" x2=\"" + number(x(s)) +
                   "\" y2=\"" + number(panel.top + panel.height + 4) + "\" stroke=\"#888888\"/>\n";
            out += "<text x=\"" + number(x(s)) + "\" y=\"" + number(panel.top + panel.height + 16) +
                   "\" text-anchor=\"middle\">" + tickLabel(s) + "</text>\n";
        }
        out += "</g>\n";
    };
    // Draws one series and its legend entry. The fallback colour serves when the series' own is
    // empty or refused by colorOf.
    auto plot = [&](const Panel& panel, const CaptureTimelineSeries& series, const char* fallback, size_t legendRow) {
        std::vector<CaptureTimelinePoint> points;
        std::copy_if(series.points.begin(), series.points.end(), std::back_inserter(points), finitePoint);
        // Steps and gaps compare each point with the one before it, so time order is required. The
        // stable sort keeps points of equal time as they were given, which preserves the direction
        // of a jump.
        std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
        const std::string color = colorOf(series.color, fallback);
        const double raised = std::isfinite(series.raisedPixels) ? series.raisedPixels : 0;
        // The shift is applied after the panel has clamped the value, and subtracting moves the
        // curve up.
        const auto y = [&](double value) { return panel.y(value) - raised; };
        const std::string style = std::string(series.dashed ? " stroke-dasharray=\"6 3\"" : "");
        const auto line = [&](std::string coordinates) {
            if (coordinates.empty()) return;
            // Drops the space that follows the last coordinate pair.
            coordinates.pop_back();
            out += "<polyline fill=\"none\" stroke=\"" + color + "\" stroke-width=\"1.5\"" + style + " points=\"" +
                   coordinates + "\"/>\n";
        };
        // An infinite limit still gives dots, as that test asks only whether the limit is set, but
        // never breaks the line.
        const bool broken = series.longestJoinSeconds && std::isfinite(*series.longestJoinSeconds);
        std::string coordinates;
        for (size_t i = 0; i < points.size(); ++i) {
            if (broken && i > 0 && points[i].seconds - points[i - 1].seconds > *series.longestJoinSeconds) {
                // Each point adds one comma, so the count tells whether the run has at least two
                // points to join.
                if (std::count(coordinates.begin(), coordinates.end(), ',') > 1) line(coordinates);
            coordinates.clear();
            } else if (series.stepped && i > 0) {
                // Adds the corner of a step: the old value holds until the new time. From (1 s, 5)
                // to (2 s, 8) the line passes through (2 s, 5). No corner is added after a gap,
                // because the new run has nothing to hold.
                coordinates += number(x(points[i].seconds)) + "," + number(y(points[i - 1].value)) + " ";
            }
            coordinates += number(x(points[i].seconds)) + "," + number(y(points[i].value)) + " ";
            if (series.longestJoinSeconds) {
                out += "<circle cx=\"" + number(x(points[i].seconds)) + "\" cy=\"" + number(y(points[i].value)) +
                       "\" r=\"2.5\" fill=\"" + color + "\"/>\n";
            }
        }
        // A single point between pauses is its dot alone.
        if (std::count(coordinates.begin(), coordinates.end(), ',') > 1 || !broken) line(coordinates);
        // Rows are 16 pixels apart, so each series of a panel needs its own row number.
        const double legendY = panel.top + 14 + 16 * static_cast<double>(legendRow);
        out += "<line x1=\"" + number(kWidth - kRight + 12) + "\" y1=\"" + number(legendY - 4) + "\" x2=\"" +
               number(kWidth - kRight + 32) + "\" y2=\"" + number(legendY - 4) + "\" stroke=\"" + color +
               "\" stroke-width=\"2\"" + style + "/>\n";
        out += "<text x=\"" + number(kWidth - kRight + 38) + "\" y=\"" + number(legendY) + "\">" + escaped(series.label) +
               "</text>\n";
    };

    static constexpr const char* kPalette[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b"};
    double top = kTop;
    for (const auto& lane : lanes) {
        // Starting at 1 gives a lane without points, or with zeros only, a usable scale.
        double high = 1;
        for (const auto& series : lane.series) {
            for (const auto& p : series.points) {
                if (finitePoint(p)) high = std::max(high, p.value);
            }
        }
        // The 5 % of headroom leaves about 6 pixels above the highest count, enough for the 3 by
        // which makeFrameLane raises its accepted series.
        Panel panel{top, kLaneHeight, 0, high * 1.05};
        axes(panel, lane.name, "frames");
        for (size_t i = 0; i < lane.series.size(); ++i) plot(panel, lane.series[i], kPalette[i % 5], i);
        panels.push_back(panel);
        top += kLaneHeight + kGap;
    }

    double low = 0;
    // With a target of 25 dB the panel reaches at least 35, so the target line does not sit on the
    // frame. The loop below only widens the range, and zero stays within it.
    double high = erleTargetDecibels ? *erleTargetDecibels + 10 : 30;
    for (const auto& series : erle) {
        for (const auto& p : series.points) {
            if (!finitePoint(p)) continue;
            low = std::min(low, p.value);
            high = std::max(high, p.value);
        }
    }
    Panel erlePanel{top, kErleHeight, low, high};
    axes(erlePanel, "echo return loss enhancement", "dB");
    if (erleTargetDecibels && std::isfinite(*erleTargetDecibels)) {
        out += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(erlePanel.y(*erleTargetDecibels)) + "\" x2=\"" +
               number(kLeft + plotWidth) + "\" y2=\"" + number(erlePanel.y(*erleTargetDecibels)) +
               "\" stroke=\"#d62728\" stroke-dasharray=\"6 4\"/>\n";
        out += "<text x=\"" + number(kLeft + plotWidth + 6) + "\" y=\"" + number(erlePanel.y(*erleTargetDecibels) + 4) +
               "\" fill=\"#d62728\">target " + number(*erleTargetDecibels) + " dB</text>\n";
    }
    // Legend rows start at 1 here, and the fallback colours start at the fourth of the palette.
    for (size_t i = 0; i < erle.size(); ++i) plot(erlePanel, erle[i], kPalette[(i + 3) % 5], i + 1);
    // This panel is added even when there are no lanes, so front() and back() below have an
    // element to return.
    panels.push_back(erlePanel);

    // The marks, over every panel.
    const double first = panels.front().top;
    const double last = panels.back().top + panels.back().height;
    for (const auto& mark : marks) {
        if (!std::isfinite(mark.startSeconds) || !std::isfinite(mark.endSeconds)) continue;
        // Ordering the ends lets a mark given backwards draw the same interval.
        const double from = x(std::min(mark.startSeconds, mark.endSeconds));
        const double to = x(std::max(mark.startSeconds, mark.endSeconds));
        const std::string color = colorOf(mark.color, "#d62728");
        out += "<g class=\"mark\">\n";
        // Decided in pixels, not seconds: in a 600 s run 0.5 s is about 0.78 pixels wide and
        // becomes a line. A mark wholly past the end collapses to a line on the right edge.
        if (to - from < 1) {
            out += "<line x1=\"" + number(from) + "\" y1=\"" + number(first) + "\" x2=\"" + number(from) + "\" y2=\"" +
                   number(last) + "\" stroke=\"" + color + "\" stroke-width=\"2\"/>\n";
            // A line's label goes at the foot of the panels, clear of the
            // intervals' labels at their head, and left of the line near the
            // plot's right edge.
            const bool leftOfLine = from > kLeft + 0.8 * plotWidth;
            // The switch comes at 90 + 0.8 * 940 = 842; beyond it the text ends 3 pixels before
            // the line.
            out += "<text x=\"" + number(leftOfLine ? from - 3 : from + 3) + "\" y=\"" + number(last - 6) + "\"" +
                   (leftOfLine ? " text-anchor=\"end\"" : "") + " fill=\"" + color + "\">" + escaped(mark.label) +
                   "</text>\n";
        } else {
            // Nearly transparent, as it is painted over curves that must stay readable.
            out += "<rect x=\"" + number(from) + "\" y=\"" + number(first) + "\" width=\"" + number(to - from) +
                   "\" height=\"" + number(last - first) + "\" fill=\"" + color + "\" fill-opacity=\"0.12\"/>\n";
            out += "<text x=\"" + number(from + 3) + "\" y=\"" + number(first + 12) + "\" fill=\"" + color + "\">" +
                   escaped(mark.label) + "</text>\n";
        }
        out += "</g>\n";
    }
    out += "<text x=\"" + number(kLeft + plotWidth / 2) + "\" y=\"" + number(height - 8) +
           "\" text-anchor=\"middle\">meeting time (s)</text>\n";
    out += "</svg>\n";
    return out;
}

void CaptureTimeline::write(const std::filesystem::path& path) const {
    // Building the text first means that a refused duration throws before the file is written. The
    // span below only views this string, so it must outlive the call.
    const std::string text = svg();
    writeFileAtomically(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

CaptureTimelineLane makeFrameLane(std::string name, std::vector<CaptureTimelinePoint> captured,
                                  std::vector<CaptureTimelinePoint> accepted, std::vector<CaptureTimelinePoint> durable) {
    CaptureTimelineLane lane;
    lane.name = std::move(name);
    // The braces fill label, color, points and stepped by position, so reordering those fields in
    // CaptureTimelineSeries would break these lines.
    lane.series.push_back({"captured", "#1f77b4", std::move(captured), true});
    lane.series.push_back({"durable", "#2ca02c", std::move(durable), true});
    CaptureTimelineSeries acceptedSeries{"accepted", "#ff7f0e", std::move(accepted), true};
    acceptedSeries.dashed = true;
    acceptedSeries.raisedPixels = 3;
    lane.series.push_back(std::move(acceptedSeries));
    return lane;
}

CaptureTimelineSeries erleSeries(const EchoReturnLossEnhancementMeter& meter, std::string label) {
    // The colour stays empty, which makes plot take one from the palette.
    CaptureTimelineSeries series;
    series.label = std::move(label);
    series.stepped = false;
    double longestWindow = 0;
    // Unjudged windows count towards the length too. Windows of 0.5 s give a limit of 0.75 s:
    // adjacent middles, 0.5 s apart, are joined, while one skipped window puts them 1 s apart and
    // breaks the line.
    for (const auto& window : meter.windows()) longestWindow = std::max(longestWindow, window.endSeconds - window.startSeconds);
    // Neighbouring windows' middles are a window apart; anything further has unjudged windows between.
    series.longestJoinSeconds = longestWindow * 1.5;
    for (const auto& window : meter.windows()) {
        if (window.judged) series.points.push_back({(window.startSeconds + window.endSeconds) / 2, window.erleDecibels});
    }
    return series;
}

}  // namespace CaptureTools
