// The cue hub on the frame path: one outgoing 100 ms frame asks the hub for
// its evidence (and due roster). A browser document reports every second
// for the next second, with a speaker change every 300 ms and a roster of
// eight every ten seconds, so frames are vouched, carry transitions now and
// then, and a roster every 100 frames. Only `outgoingFrame` is timed; the
// median and the 99th percentile of single calls are reported as counters
// (nanoseconds).
//
// The parsers' label patterns on outside text: every pattern's scanner on
// each adversarial label of about 1,024 bytes (one row per label, one
// counter per pattern: microseconds per call; each must stay below 1000);
// the section-header pattern by its scanner and, as the baseline, by the
// backtracking ICU matcher at growing lengths; and the Zoom parse and one
// whole scan of a meeting window whose participants panel holds 1,010
// spaces followed by "x(1".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CaptureClientCore/cues/PlatformAXSpeakerScanner.h"
#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "CaptureClientCore/cues/ZoomDesktopSpeakerParser.h"
#include "tests/CaptureClientCore/cues/PlatformAXPatternCases.h"
#include "tests/support/ManualCaptureClock.h"

namespace {

using namespace CaptureClientCore;

PlatformCueReport secondAhead(int64_t fromMs, int64_t seq) {
    PlatformCueReport report;
    report.surface = PlatformSurface::teamsWeb;
    report.aliveAtMs = fromMs + 1000;
    report.seq = seq;
    for (int64_t at = fromMs; at < fromMs + 1000; at += 300) {
        report.changes.push_back({at, {"name:P" + std::to_string((at / 300) % 5)}});
    }
    if (fromMs % 10000 == 0) {
        PlatformRosterReport roster{fromMs, true, 8, {}};
        for (int i = 0; i < 8; ++i) roster.entries.push_back({"name:P" + std::to_string(i), "P" + std::to_string(i), i == 0, false});
        report.rosters.push_back(roster);
    }
    return report;
}

void BM_OutgoingFrameEvidence(benchmark::State& state) {
    PlatformCueHub hub([](const std::string&) {});
    hub.setAccepting(true, std::string("session"));
    const auto source = PlatformCueSourceIdentity::extensionDocument("doc");
    int64_t frameStart = 1'700'000'000'000;
    int64_t seq = 0;
    hub.ingest(secondAhead(frameStart - 1000, seq++), source, frameStart);
    std::vector<double> samples;
    samples.reserve(1 << 20);
    int64_t released = 0, rosters = 0;
    for (auto _ : state) {
        if ((frameStart / 100) % 10 == 0) hub.ingest(secondAhead(frameStart, seq++), source, frameStart + 1000);
        auto begin = std::chrono::steady_clock::now();
        auto evidence = hub.outgoingFrame(frameStart, frameStart + 100);
        auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(evidence);
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        if (samples.size() < samples.capacity()) samples.push_back(std::chrono::duration<double, std::nano>(end - begin).count());
        if (evidence) {
            ++released;
            if (evidence->roster) ++rosters;
        }
        frameStart += 100;
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["median_ns"] = samples[samples.size() / 2];
        state.counters["p99_ns"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    state.counters["released_share"] = static_cast<double>(released) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["rosters"] = static_cast<double>(rosters);
}
BENCHMARK(BM_OutgoingFrameEvidence)->UseManualTime()->Iterations(200000);

// One row per adversarial label: each pattern's scanner on it, in
// microseconds per call.
void BM_LabelPatternsOnAdversarialKilobyte(benchmark::State& state, std::string text) {
    const auto& patterns = CueTestSupport::labelPatterns();
    std::vector<double> spentUs(patterns.size(), 0);
    for (auto _ : state) {
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            auto begin = std::chrono::steady_clock::now();
            auto captures = patterns[i].scan(text);
            auto end = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(captures);
            spentUs[i] += std::chrono::duration<double, std::micro>(end - begin).count();
        }
    }
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        state.counters[std::string(patterns[i].name)] = spentUs[i] / static_cast<double>(state.iterations());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

const std::string& issueLabel() {
    static const std::string label = std::string(1010, ' ') + "x(1";
    return label;
}

// The section header over spaces and "x(1": the scanner, and the
// backtracking matcher it replaced as the baseline.
void BM_SectionHeaderScanner(benchmark::State& state) {
    const std::string text = std::string(static_cast<std::size_t>(state.range(0)) - 3, ' ') + "x(1";
    for (auto _ : state) benchmark::DoNotOptimize(PlatformAXPatterns::titledCount(text));
}
BENCHMARK(BM_SectionHeaderScanner)->Arg(64)->Arg(256)->Arg(512)->Arg(1013)->Unit(benchmark::kMicrosecond);

void BM_SectionHeaderBacktrackingBaseline(benchmark::State& state) {
    const std::string text = std::string(static_cast<std::size_t>(state.range(0)) - 3, ' ') + "x(1";
    for (auto _ : state) {
        benchmark::DoNotOptimize(PlatformAXNames::firstMatch("^\\s*([^()]+?)\\s*\\((\\d{1,3})\\)\\s*$", text));
    }
}
BENCHMARK(BM_SectionHeaderBacktrackingBaseline)->Arg(64)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond)->Iterations(3);

void BM_ZoomParseOfAdversarialPanel(benchmark::State& state) {
    const PlatformAXNode window = CueTestSupport::zoomWindowWithPanelText(issueLabel());
    for (auto _ : state) benchmark::DoNotOptimize(ZoomDesktopSpeakerParser::parse(window));
}
BENCHMARK(BM_ZoomParseOfAdversarialPanel)->Unit(benchmark::kMicrosecond);

// One scan by the system reader over the in-process Accessibility tree.
void BM_ZoomScanOfAdversarialPanel(benchmark::State& state) {
    CueAXSupport::AXTreeFixture fixture;
    auto window = fixture.mount(CueTestSupport::zoomWindowWithPanelText(issueLabel()));
    window.set("AXIdentifier", std::string(ZoomDesktopSpeakerParser::windowIdentifier));
    fixture.app.setWindows({window});
    auto hub = std::make_shared<PlatformCueHub>([](const std::string&) {});
    hub->setAccepting(true, std::string("session"));
    auto listing = std::make_shared<CapturePlatform::InProcessWindowListing>();
    listing->setWindows(std::vector{
        CapturePlatform::PlatformWindowInfo{CueAXSupport::kPid, 0, CapturePlatform::ScreenRect{0, 0, 1000, 800}, 1.0, false, false}});
    auto clock = std::make_shared<CaptureTestSupport::ManualCaptureClock>(1000);
    std::string outcome;
    PlatformAXSpeakerScanner<SystemAccessibilityReader> scanner(PlatformSurface::zoomDesktop, fixture.reader, hub,
                                                                listing, clock, std::nullopt,
                                                                [&](const std::string& line) { outcome = line; });
    for (auto _ : state) {
        scanner.scan(CueAXSupport::kPid, std::nullopt);
        clock->advance(100);
    }
    state.SetLabel(outcome);
}
BENCHMARK(BM_ZoomScanOfAdversarialPanel)->Unit(benchmark::kMicrosecond);

const bool kLabelRowsRegistered = [] {
    for (auto& [name, text] : CueTestSupport::adversarialLabels(1024)) {
        benchmark::RegisterBenchmark(("BM_LabelPatternsOnAdversarialKilobyte/" + name).c_str(),
                                     BM_LabelPatternsOnAdversarialKilobyte, text);
    }
    benchmark::RegisterBenchmark("BM_LabelPatternsOnAdversarialKilobyte/1010 spaces then x(1",
                                 BM_LabelPatternsOnAdversarialKilobyte, issueLabel());
    return true;
}();

}  // namespace
