// Latency of the diagnostics facade on the calling thread: an event with a
// daily file sink and a reporter installed, and a failure (which waits for
// its line to be written and committed) on tmpfs. Each call is timed on its
// own; the median and 99th percentile are reported as counters in µs.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/diagnostics/CaptureDiagnosticsFileSink.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "foundation/CaptureError.h"

namespace {

using CaptureClientCore::CaptureDiagnostics;
using CaptureClientCore::CaptureDiagnosticsFileSink;
using CaptureClientCore::CaptureDiagnosticsReporting;

// Measures how long single calls into the diagnostics facade hold up the calling thread. A
// benchmark that needs receivers holds an Installed object, which makes a scratch directory, opens
// a file sink inside it and registers the sink and a discarding reporter until it goes out of
// scope. The shared timing helper clocks every call separately, gives the harness that time as the
// iteration's and turns the samples into percentile counters. The installation is shared state of
// the facade, so two Installed objects must not overlap: the first to go would remove the other's
// receivers.
class DiscardingReporter final : public CaptureDiagnosticsReporting {
public:
    void reportFailure(const std::string& stage, const std::string& code, std::exception_ptr) override {
        benchmark::DoNotOptimize(stage.size() + code.size());
    }
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override {
        benchmark::DoNotOptimize(stage.size() + detail.size() + isError);
    }
};

// A directory on tmpfs when there is one, removed afterwards.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::error_code ignored;
        const std::filesystem::path root =
            std::filesystem::is_directory("/dev/shm", ignored) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (root / "capture-diagnostics-bench-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a
        // non-const string, and path_ is taken only after it succeeds.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Installs a sink and a reporter for one benchmark and removes them after.
class Installed {
public:
    Installed() {
        sink_ = CaptureDiagnosticsFileSink::create(directory_.path() / "logs",
                                                   std::make_shared<CaptureClientCore::SystemCaptureClock>(),
                                                   /*flushIntervalMs=*/250, /*bufferLineLimit=*/256,
                                                   /*dailyByteLimit=*/int64_t{1} << 40,
                                                   /*totalByteLimit=*/int64_t{1} << 41, /*retainedDays=*/7);
        CaptureDiagnostics::install(sink_);
        CaptureDiagnostics::install(std::static_pointer_cast<CaptureDiagnosticsReporting>(
            std::make_shared<DiscardingReporter>()));
    }
    ~Installed() {
        // Flushes while the sink is still installed; the typed empty pointers below then pick the
        // sink and the reporter overload in turn.
        CaptureDiagnostics::flush();
        CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsFileSink>{});
        CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>{});
    }
    CaptureDiagnosticsFileSink::Statistics statistics() const { return sink_->statistics(); }

private:
    // Declared before sink_, so it is built first and destroyed last: the folder exists when the
    // sink is created and is removed only after this object's reference to the sink is gone.
    ScratchDirectory directory_;
    std::shared_ptr<CaptureDiagnosticsFileSink> sink_;
};

void reportPercentiles(benchmark::State& state, std::vector<double>& microseconds) {
    // Without samples, size() - 1 would wrap round and the index would be out of range.
    if (microseconds.empty()) return;
    std::sort(microseconds.begin(), microseconds.end());
    auto at = [&](double fraction) {
        // Rounds down to an existing sample and does not interpolate. With 200,000 samples p99 is
        // 0.99 * 199,999 = 197,999.01, so index 197,999.
        const auto index = static_cast<size_t>(fraction * static_cast<double>(microseconds.size() - 1));
        return microseconds[index];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
    state.counters["max_us"] = microseconds.back();
}

// Works with registrations that set UseManualTime and a fixed iteration count: the first makes the
// harness use the time set here, the second gives the reserve its size. Storing the sample happens
// after the second clock reading and is not part of the measured time.
template <class Call>
void timeEachCall(benchmark::State& state, Call&& call) {
    std::vector<double> microseconds;
    microseconds.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        microseconds.push_back(seconds * 1e6);
    }
    reportPercentiles(state, microseconds);
}

void BM_EventWithSinkAndReporter(benchmark::State& state) {
    Installed installed;
    const std::string detail = "source=microphone frames=1600 code=domain=NSOSStatusErrorDomain code=-50";
    timeEachCall(state, [&] {
        CaptureDiagnostics::event("source_chunk", detail, CaptureDiagnostics::Level::info,
                                  "deliver(chunk:)", 128);
    });
    state.counters["io_failures"] = static_cast<double>(installed.statistics().ioFailures);
}
// 0.999 * 199,999 gives index 199,799, so 200 samples lie above p999; the runs of 20,000 leave 20.
BENCHMARK(BM_EventWithSinkAndReporter)->UseManualTime()->Iterations(200'000)->Unit(benchmark::kMicrosecond);

void BM_EventAtErrorLevelWithSinkAndReporter(benchmark::State& state) {
    // The error level also reaches the default unified-log back end (syslog).
    Installed installed;
    timeEachCall(state, [&] {
        CaptureDiagnostics::event("source_stalled", "source=microphone", CaptureDiagnostics::Level::error,
                                  "watchdog()", 77);
    });
}
BENCHMARK(BM_EventAtErrorLevelWithSinkAndReporter)->UseManualTime()->Iterations(20'000)->Unit(benchmark::kMicrosecond);

// Relies on each Installed having cleared the facade in its destructor; what remains is the
// facade's own cost.
void BM_EventWithNothingInstalled(benchmark::State& state) {
    timeEachCall(state, [&] {
        CaptureDiagnostics::event("source_chunk", "source=microphone", CaptureDiagnostics::Level::info,
                                  "deliver(chunk:)", 128);
    });
}
BENCHMARK(BM_EventWithNothingInstalled)->UseManualTime()->Iterations(200'000)->Unit(benchmark::kMicrosecond);

void BM_FailureOnTmpfs(benchmark::State& state) {
    Installed installed;
    // Built once, ahead of the timed calls, so making the exception is not measured.
    const auto error = std::make_exception_ptr(CaptureFoundation::PlatformError("NSURLErrorDomain", -1009));
    timeEachCall(state, [&] { CaptureDiagnostics::failure("gateway_send", error, "send(_:)", 42); });
    state.counters["io_failures"] = static_cast<double>(installed.statistics().ioFailures);
}
BENCHMARK(BM_FailureOnTmpfs)->UseManualTime()->Iterations(20'000)->Unit(benchmark::kMicrosecond);

}  // namespace
