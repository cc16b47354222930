#pragma once

// The picture of a meeting run, as an SVG document written without any
// plotting library: one panel per lane with its counts over time as step
// plots (frames captured, accepted and durable), shaded intervals across
// all panels for what happened to the run (an outage, a restart), and a
// last panel with the microphone's echo return loss enhancement over time
// and its target.
//
// Every number written is finite: points with a non-finite coordinate are
// left out, and text is escaped for XML.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace CaptureTools {

struct CaptureTimelinePoint {
    double seconds = 0;
    double value = 0;
};

struct CaptureTimelineSeries {
    std::string label;
    std::string color;  // "#" and hex digits, or a named colour; anything else: the palette's
    std::vector<CaptureTimelinePoint> points;
    bool stepped = true;  // a step plot (counts) or straight lines between points
    bool dashed = false;
    // Drawn this many pixels above its values, so that a series it runs
    // along (accepted under durable) stays in sight.
    double raisedPixels = 0;
    // When set, each point is drawn as a dot, and no line joins two points
    // further apart than this (no data between them).
    std::optional<double> longestJoinSeconds;
};

struct CaptureTimelineLane {
    std::string name;
    std::vector<CaptureTimelineSeries> series;
};

// An interval of the run, [start, end]; end == start draws a line.
struct CaptureTimelineMark {
    std::string label;
    double startSeconds = 0;
    double endSeconds = 0;
    std::string color = "#d62728";
};

struct CaptureTimeline {
    std::string title;
    double durationSeconds = 0;
    std::vector<CaptureTimelineLane> lanes;
    std::vector<CaptureTimelineMark> marks;
    std::vector<CaptureTimelineSeries> erle;  // dB over time
    std::optional<double> erleTargetDecibels;

    // The SVG document. Throws std::invalid_argument for a duration that is
    // not positive and finite.
    std::string svg() const;
    // Written atomically (0600).
    void write(const std::filesystem::path& path) const;
};

// The three series of a lane from cumulative counts: frames captured,
// accepted and durable, in their usual colours; accepted dashed, raised a
// little and drawn last, so it shows where durable keeps up with it.
CaptureTimelineLane makeFrameLane(std::string name, std::vector<CaptureTimelinePoint> captured,
                                  std::vector<CaptureTimelinePoint> accepted, std::vector<CaptureTimelinePoint> durable);

class EchoReturnLossEnhancementMeter;
// The meter's judged windows as ERLE over time: a dot at each window's
// middle, joined only between neighbouring windows.
CaptureTimelineSeries erleSeries(const EchoReturnLossEnhancementMeter& meter, std::string label = "microphone ERLE");

}  // namespace CaptureTools
