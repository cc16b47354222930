// One scan of a Zoom meeting window tree of 2,000 elements (the scan's node
// budget) on the in-process Accessibility interface: window, 40 groups of
// 48 static texts, a toolbar group and the microphone and End buttons.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CaptureClientCore/desktop/DesktopMeetingAdapter.h"
#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "platform/accessibility/InProcessAccessibility.h"

namespace {

using namespace CaptureClientCore;
using CapturePlatform::InProcessAXElement;

// Times one adapter inspection of an in-memory accessibility tree, which is built and counted once
// before the timed loop. The elements are made leaves first, linked through their children lists
// and hung under an in-process application as its single window; the reader then serves that
// application to the adapter. Each iteration inspects the same application element again with the
// same adapter and reader, and a result that is unhealthy or incomplete ends the run with an
// error, so a reported time belongs to a full scan.
struct WallClock final : CaptureClock {
    // One fixed instant, so time read through this clock does not move between iterations.
    int64_t nowMilliseconds() const override { return 1'700'000'000'000; }
};

void BM_ScanMeetingWindow2000Nodes(benchmark::State& state) {
    boost::asio::io_context context;
    auto ax = std::make_shared<CapturePlatform::InProcessAccessibility>(context.get_executor());
    ax->setTrusted(true);
    constexpr int32_t pid = 100;
    auto app = ax->addApplication(pid);
    int64_t nodes = 1;  // the window
    std::vector<InProcessAXElement> groups;
    for (int g = 0; g < 40; ++g) {
        auto group = ax->makeElement(pid, "AXGroup");
        std::vector<InProcessAXElement> texts;
        for (int t = 0; t < 48; ++t) {
            auto text = ax->makeElement(pid, "AXStaticText");
            text.set("AXValue", std::string("participant ") + std::to_string(t));
            texts.push_back(text);
        }
        group.setChildren(texts);
        groups.push_back(group);
        // The group itself plus its 48 texts; after 40 groups the count is 1 + 40 * 49 = 1,961.
        nodes += 49;
    }
    auto mic = ax->makeElement(pid, "AXButton");
    mic.set("AXDescription", std::string("Mute my audio"));
    mic.set("AXEnabled", true);
    mic.set("AXIdentifier", std::string("audio"));
    auto leave = ax->makeElement(pid, "AXButton");
    leave.set("AXDescription", std::string("End"));
    leave.set("AXEnabled", true);
    leave.set("AXIdentifier", std::string("leave"));
    auto toolbar = ax->makeElement(pid, "AXGroup");
    std::vector<InProcessAXElement> controls{mic, leave};
    // The 3 stands for the toolbar and the two named buttons. With 1,961 nodes so far the loop
    // runs from 1,964 to 1,999 and adds 36 plain buttons, so the next count adds 1 + 38 and lands
    // on 2,000.
    for (int64_t filler = nodes + 3; filler < 2000; ++filler) controls.push_back(ax->makeElement(pid, "AXButton"));
    toolbar.setChildren(controls);
    nodes += 1 + static_cast<int64_t>(controls.size());
    groups.push_back(toolbar);
    auto window = ax->makeElement(pid, "AXWindow");
    window.set("AXIdentifier", std::string("zm.meeting.window.main"));
    window.setChildren(groups);
    app.setWindows({window});
    if (nodes != 2000) throw std::logic_error("the tree must have 2000 elements");

    auto reader = std::make_shared<SystemAccessibilityReader>(DesktopMeetingAXBudget::defaultBudget(), ax);
    ZoomDesktopAdapter<SystemAccessibilityReaderElement> adapter(std::make_shared<WallClock>(),
                                                                 DesktopMeetingAXBudget::defaultBudget());
    auto application = *reader->applicationElement(pid);
    for (auto _ : state) {
        auto inspection = adapter.inspect(application, *reader);
        if (inspection.health != DesktopMeetingHealth::healthy || inspection.scanIncomplete) {
            state.SkipWithError("the scan did not find the control in a complete scan");
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
        benchmark::DoNotOptimize(inspection);
    }
    state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_ScanMeetingWindow2000Nodes)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
