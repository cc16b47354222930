/*
 * Checks the static diagnostics entry points that pass one event or failure to the unified log, an
 * optional file sink and an optional reporter. The fixture installs a log recorder, and tests add
 * a sink on a temporary folder or a reporter that notes its calls. What is installed is shared by
 * the whole process, so teardown flushes first and then removes everything. Reporter calls run on
 * a queue of their own, and tests flush before comparing them. The remaining tests cover the short
 * code derived from an error and the elapsed-time helpers, which use real clocks.
 */
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnosticsFileSink.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureHostTime.h"
#include "foundation/CaptureError.h"
#include "foundation/async/SerialQueue.h"
#include "tests/support/ManualCaptureClock.h"
#include "tests/support/OpenOnceGate.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using CaptureClientCore::CaptureDiagnostics;
using CaptureClientCore::CaptureDiagnosticsFileSink;
using CaptureClientCore::CaptureDiagnosticsReporting;
using CapturePlatform::OSLogType;
using CapturePlatform::UnifiedLogEntry;
namespace fs = std::filesystem;

constexpr int64_t kNoon = 1'740'830'400'000;  // 2025-03-01T12:00:00.000Z
constexpr int64_t kNever = 3'600'000;
// The log entry keeps this format and its arguments apart, so the tests compare both. The public
// marker keeps unified logging from masking a value as private.
constexpr const char* kEventFormat = "capture event stage=%{public}s at=%{public}s:%{public}lu detail=%{public}s";
constexpr const char* kFailureFormat =
    "capture failure stage=%{public}s at=%{public}s:%{public}lu type=%{public}s detail=%{public}s";

// An error whose short code is optional, so the same type can take both paths: its own code if it
// has one, otherwise the text built from domain and number.
class TestError final : public CaptureFoundation::CaptureError {
public:
    TestError(int64_t code, std::optional<std::string> shortCode = std::nullopt)
        : CaptureError("test error"), code_(code), shortCode_(std::move(shortCode)) {}
    // The expected texts show this name twice, as the type of the failure and as the domain in its
    // detail.
    std::string qualifiedTypeName() const override { return "CaptureClientCoreTests.TestError"; }
    int64_t code() const override { return code_; }
    std::optional<std::string> diagnosticsCode() const override { return shortCode_; }

private:
    int64_t code_;
    std::optional<std::string> shortCode_;
};

// Gives an empty string for a file that cannot be opened, so a missing day file shows up as a
// failed text comparison.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Failures and events share one record so that a single list can show the order in which both
// kinds arrived. For a failure, text holds the short code and isError is set to true.
struct ReporterCall {
    std::string kind;  // "event" or "failure"
    std::string stage;
    std::string text;  // detail or code
    bool isError = false;
    bool operator==(const ReporterCall&) const = default;
};

// Lets the test library print readable calls when two lists differ. It sits in the namespace of
// ReporterCall so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const ReporterCall& call) {
    return out << call.kind << "(" << call.stage << ", " << call.text << ", " << call.isError << ")";
}

// Notes each call together with its error, the queue it ran on and how many calls overlapped.
// Calls arrive on the reporter queue while the test thread reads, hence the mutex around the lists
// and the atomics for the rest.
class RecordingReporter final : public CaptureDiagnosticsReporting {
public:
    void reportFailure(const std::string& stage, const std::string& code, std::exception_ptr error) override {
        record({"failure", stage, code, true}, std::move(error));
    }
    void reportEvent(const std::string& stage, const std::string& detail, bool isError) override {
        record({"event", stage, detail, isError}, nullptr);
    }

    // Returns a copy taken under the lock, so a test can walk through it while further calls are
    // still being recorded.
    std::vector<ReporterCall> calls() const {
        std::lock_guard guard(mutex_);
        return calls_;
    }
    std::vector<std::exception_ptr> errors() const {
        std::lock_guard guard(mutex_);
        return errors_;
    }
    // Starts as true and can only turn false, so it also holds when no call was made; it says
    // something only next to a check of the calls themselves.
    bool allOnReporterQueue() const { return allOnReporterQueue_; }
    int mostAtOnce() const { return mostAtOnce_; }

    // Runs inside each call, on the reporter queue.
    std::function<void(const ReporterCall&)> onCall;

private:
    void record(ReporterCall call, std::exception_ptr error) {
        // The increment returns the new count: a call running alone sees 1, and one that starts
        // before another has ended sees 2. The matching decrement is the last step, so the time
        // spent in onCall counts as well.
        const int atOnce = ++inFlight_;
        if (atOnce > mostAtOnce_) mostAtOnce_ = atOnce;
        // current() gives the queue that runs this code. A null result means the call came
        // straight from some other thread, which counts as wrong just like a different label.
        auto* queue = CaptureFoundation::SerialQueue::current();
        if (queue == nullptr || queue->label() != "com.kelbrin.capture-diagnostics.reporter") {
            allOnReporterQueue_ = false;
        }
        // Runs before the call is stored and without the mutex. A hook can therefore block at a
        // gate while the test still reads calls(), and a call is not listed until its hook has
        // returned.
        if (onCall) onCall(call);
        {
            // Both lists grow under one lock, so the same index belongs to the same call in each.
            // Events add a null error to keep them in step.
            std::lock_guard guard(mutex_);
            calls_.push_back(std::move(call));
            errors_.push_back(std::move(error));
        }
        --inFlight_;
    }

    mutable std::mutex mutex_;
    std::vector<ReporterCall> calls_;
    std::vector<std::exception_ptr> errors_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> mostAtOnce_{0};
    std::atomic<bool> allOnReporterQueue_{true};
};

// A gate a reporter call can wait at until the test opens it.
using Gate = CaptureTestSupport::OpenOnceGate;

class CaptureDiagnosticsTest : public testing::Test {
protected:
    // A fresh recorder for each test keeps entries of one test out of the next.
    void SetUp() override {
        recorder = std::make_shared<CapturePlatform::UnifiedLogRecorder>();
        CapturePlatform::installUnifiedLogBackend(recorder);
    }
    void TearDown() override {
        // Comes first so that queued reporter calls end before the sink, the reporter and the
        // recorder are taken away.
        CaptureDiagnostics::flush();
        // The null pointer carries its type because install is overloaded for sinks and reporters,
        // and a bare nullptr would fit both.
        CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsFileSink>{});
        CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>{});
        CapturePlatform::installUnifiedLogBackend(nullptr);
    }

    // All limits but the flush interval are far out of reach: 1000 lines, 1 MiB a day, 16 MiB in
    // total and 30 days. With the default interval of an hour, text reaches the disk only when
    // something asks for it.
    std::shared_ptr<CaptureDiagnosticsFileSink> installSink(int64_t flushIntervalMs = kNever) {
        auto sink = CaptureDiagnosticsFileSink::create(directory, clock, flushIntervalMs, 1000, 1 << 20, 1 << 24, 30);
        CaptureDiagnostics::install(sink);
        return sink;
    }
    // The reporter is returned with its own type so that the test can set onCall and read the
    // calls afterwards.
    std::shared_ptr<RecordingReporter> installReporter() {
        auto reporter = std::make_shared<RecordingReporter>();
        CaptureDiagnostics::install(std::static_pointer_cast<CaptureDiagnosticsReporting>(reporter));
        return reporter;
    }
    // The fixed name fits because the sink takes its time from the manual clock, which stays at
    // noon of that day in these tests.
    std::string dayFileContent() const { return readFile(directory / "capture-2025-03-01.log"); }

    std::shared_ptr<CapturePlatform::UnifiedLogRecorder> recorder;
    CaptureTestSupport::TemporaryDirectory temporary{"capture-diagnostics"};
    // Built from temporary, which therefore has to remain the earlier member.
    fs::path directory = temporary.path() / "logs";
    std::shared_ptr<CaptureTestSupport::ManualCaptureClock> clock =
        std::make_shared<CaptureTestSupport::ManualCaptureClock>(kNoon);
};

TEST_F(CaptureDiagnosticsTest, LoggerIsTheCaptureClientSubsystem) {
    EXPECT_EQ(CaptureDiagnostics::logger().subsystem(), "com.kelbrin.capture-client");
    EXPECT_EQ(CaptureDiagnostics::logger().category(), "capture");
}

TEST_F(CaptureDiagnosticsTest, WithNothingInstalledOnlyTheUnifiedLogIsWritten) {
    CaptureDiagnostics::event("backend_teardown", "reason=stop", OSLogType::info, "stop(reason:)", 344);
    // This error has no short code, so the detail falls back to its domain and number, as the
    // second expected entry shows.
    CaptureDiagnostics::failure("challenge_fetch", TestError(3), "fetchChallenge(for:installationId:)", 12);
    CaptureDiagnostics::flush();
    const std::vector<UnifiedLogEntry> expected = {
        {"com.kelbrin.capture-client", "capture", OSLogType::info, kEventFormat,
         {"backend_teardown", "stop(reason:)", "344", "reason=stop"}},
        {"com.kelbrin.capture-client", "capture", OSLogType::error, kFailureFormat,
         {"challenge_fetch", "fetchChallenge(for:installationId:)", "12", "CaptureClientCoreTests.TestError",
          "domain=CaptureClientCoreTests.TestError code=3"}},
    };
    EXPECT_EQ(recorder->entries(), expected);
    EXPECT_EQ(recorder->entries()[0].rendered(),
              "capture event stage=backend_teardown at=stop(reason:):344 detail=reason=stop");
    // Without a sink nothing may touch the disk, not even for a failure, which otherwise writes at
    // once.
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(CaptureDiagnosticsTest, CallerFunctionAndLineAreFilledInImplicitly) {
    // The event call must stay on the very next line, since the expected number is this line plus
    // one. Inserting anything between them, even a comment, breaks the test.
    const uint64_t line = __LINE__ + 1;
    CaptureDiagnostics::event("implicit", "x");
    const std::vector<UnifiedLogEntry> entries = recorder->entries();
    ASSERT_EQ(entries.size(), 1u);
    // The name is compared with __func__ of this body and not with the test's name, because the
    // test macro puts the code into a generated method.
    EXPECT_EQ(entries[0].arguments[1], __func__);
    EXPECT_EQ(entries[0].arguments[2], std::to_string(line));
    EXPECT_EQ(entries[0].type, OSLogType::info);
}

// The unified log keeps the exact level, while the file knows just a word and the reporter just a
// flag; a case names all three for one level.
struct LevelCase {
    OSLogType level;
    const char* fileWord;
    bool isError;
};

class CaptureDiagnosticsLevelTest : public CaptureDiagnosticsTest,
                                    public testing::WithParamInterface<LevelCase> {};

TEST_P(CaptureDiagnosticsLevelTest, MapsTheLevelToFileWordAndErrorFlag) {
    installSink();
    auto reporter = installReporter();
    CaptureDiagnostics::event("stage_x", "k=v", GetParam().level, "f()", 9);
    CaptureDiagnostics::flush();
    EXPECT_EQ(dayFileContent(), std::string("2025-03-01T12:00:00.000Z ") + GetParam().fileWord +
                                    " capture event stage=stage_x at=f():9 detail=k=v\n");
    EXPECT_EQ(reporter->calls(), (std::vector<ReporterCall>{{"event", "stage_x", "k=v", GetParam().isError}}));
    ASSERT_EQ(recorder->entries().size(), 1u);
    EXPECT_EQ(recorder->entries()[0].type, GetParam().level);
}

// Five levels fold into two results: error and fault become "error" with the flag set, the other
// three become "info" without it. No level here leads to the file's "warn".
INSTANTIATE_TEST_SUITE_P(Levels, CaptureDiagnosticsLevelTest,
                         testing::Values(LevelCase{OSLogType::defaultType, "info", false},
                                         LevelCase{OSLogType::info, "info", false},
                                         LevelCase{OSLogType::debug, "info", false},
                                         LevelCase{OSLogType::error, "error", true},
                                         LevelCase{OSLogType::fault, "error", true}));

TEST_F(CaptureDiagnosticsTest, DisabledLogLevelStillReachesSinkAndReporter) {
    // Both levels used below are switched off in the recorder. The filter belongs to the unified
    // log alone, so its entries stay empty while the file gets two lines and the reporter two
    // calls.
    recorder->setEnabled(OSLogType::info, false);
    recorder->setEnabled(OSLogType::error, false);
    installSink();
    auto reporter = installReporter();
    CaptureDiagnostics::event("quiet", "d", OSLogType::info, "f()", 1);
    CaptureDiagnostics::failure("loud", TestError(1), "g()", 2);
    CaptureDiagnostics::flush();
    EXPECT_TRUE(recorder->entries().empty());
    EXPECT_EQ(reporter->calls().size(), 2u);
    EXPECT_EQ(dayFileContent(),
              "2025-03-01T12:00:00.000Z info capture event stage=quiet at=f():1 detail=d\n"
              "2025-03-01T12:00:00.000Z error capture failure stage=loud at=g():2 "
              "type=CaptureClientCoreTests.TestError detail=domain=CaptureClientCoreTests.TestError code=1\n");
}

TEST_F(CaptureDiagnosticsTest, FailureReturnsWithItsLineAndEarlierEventsOnDisk) {
    installSink(kNever);
    // The two events only wait in the sink's buffer; with the timed write an hour away, the
    // failure has to carry them to disk ahead of its own line.
    CaptureDiagnostics::event("first", "a=1", OSLogType::info, "f()", 1);
    CaptureDiagnostics::event("second", "b=2", OSLogType::error, "f()", 2);
    CaptureDiagnostics::failure("network", std::make_exception_ptr(CaptureFoundation::PlatformError(
                                               "NSURLErrorDomain", -1009)),
                                "send(_:)", 3);
    // No flush: the failure itself wrote and synchronized everything.
    EXPECT_EQ(dayFileContent(),
              "2025-03-01T12:00:00.000Z info capture event stage=first at=f():1 detail=a=1\n"
              "2025-03-01T12:00:00.000Z error capture event stage=second at=f():2 detail=b=2\n"
              "2025-03-01T12:00:00.000Z error capture failure stage=network at=send(_:):3 "
              "type=CapturePlatform.PlatformError detail=domain=NSURLErrorDomain code=-1009\n");
}

TEST_F(CaptureDiagnosticsTest, ReporterCallsKeepTheOrderOfRecording) {
    // Without a sink this test isolates the order of reporter calls. Events and failures must
    // share one queue, or "f2" could overtake "e1".
    auto reporter = installReporter();
    CaptureDiagnostics::event("e1", "d1", OSLogType::info, "f()", 1);
    CaptureDiagnostics::failure("f2", std::make_exception_ptr(CaptureFoundation::CancellationError()), "f()", 2);
    CaptureDiagnostics::event("e3", "d3", OSLogType::fault, "f()", 3);
    CaptureDiagnostics::failure("f4", TestError(7, "gateway_terminal(session_expired)"), "f()", 4);
    CaptureDiagnostics::event("e5", "d5", OSLogType::debug, "f()", 5);
    CaptureDiagnostics::flush();
    // The text of a failure is its short code: "cancelled" for a cancellation, the error's own
    // code for f4. For events the flag follows the level, so fault gives true and debug false.
    EXPECT_EQ(reporter->calls(), (std::vector<ReporterCall>{
                                     {"event", "e1", "d1", false},
                                     {"failure", "f2", "cancelled", true},
                                     {"event", "e3", "d3", true},
                                     {"failure", "f4", "gateway_terminal(session_expired)", true},
                                     {"event", "e5", "d5", false},
                                 }));
    EXPECT_TRUE(reporter->allOnReporterQueue());
    EXPECT_EQ(reporter->mostAtOnce(), 1);
}

TEST_F(CaptureDiagnosticsTest, ReporterCallsFromManyThreadsRunOneAtATime) {
    auto reporter = installReporter();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) {
                CaptureDiagnostics::event("t" + std::to_string(t), std::to_string(i), OSLogType::info, "f()", 1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Joining ensures that all 400 events are recorded, and the flush then waits until the
    // reporter has received them.
    CaptureDiagnostics::flush();
    const auto calls = reporter->calls();
    ASSERT_EQ(calls.size(), 400u);
    std::vector<int> next(4, 0);
    for (const auto& call : calls) {
        // The stage "t3" gives thread 3. Calls from different threads may come in any order, but
        // within one thread the numbers must run 0, 1, 2 and on without a gap.
        const int t = std::stoi(call.stage.substr(1));
        EXPECT_EQ(std::stoi(call.text), next[t]);
        next[t] += 1;
    }
    EXPECT_EQ(reporter->mostAtOnce(), 1);
}

TEST_F(CaptureDiagnosticsTest, ReporterReceivesTheErrorItself) {
    auto reporter = installReporter();
    try {
        throw TestError(5);
    } catch (const std::exception& error) {
        // Only a reference to the base class is passed, yet the reporter has to receive the
        // exception being handled. That works inside the catch block, where the running exception
        // can still be captured whole.
        CaptureDiagnostics::failure("inside_catch", error, "f()", 1);
    }
    // This error was never thrown, so no current exception exists to hand on. The test checks what
    // must survive in that case: type name, domain, number and short code.
    const TestError outside(6, "spoolFull");
    CaptureDiagnostics::failure("outside_catch", outside, "f()", 2);
    const auto network = std::make_exception_ptr(CaptureFoundation::PlatformError("NSURLErrorDomain", -1001));
    CaptureDiagnostics::failure("pointer", network, "f()", 3);
    CaptureDiagnostics::flush();

    EXPECT_EQ(reporter->calls(), (std::vector<ReporterCall>{
                                     {"failure", "inside_catch", "domain=CaptureClientCoreTests.TestError code=5", true},
                                     {"failure", "outside_catch", "spoolFull", true},
                                     {"failure", "pointer", "domain=NSURLErrorDomain code=-1001", true},
                                 }));
    const auto errors = reporter->errors();
    ASSERT_EQ(errors.size(), 3u);
    // Inside its catch block the very exception is handed on, type intact.
    try {
        // Rethrowing and catching by type proves that the reporter got a real TestError; comparing
        // the texts alone would not show this.
        std::rethrow_exception(errors[0]);
    } catch (const TestError& error) {
        EXPECT_EQ(error.code(), 5);
    } catch (...) {
        ADD_FAILURE() << "the handled exception was not passed on";
    }
    // Outside, the reporter gets an error that reads the same.
    const auto identity = CaptureFoundation::identify(errors[1]);
    EXPECT_EQ(identity.qualifiedTypeName, "CaptureClientCoreTests.TestError");
    EXPECT_EQ(identity.domain, "CaptureClientCoreTests.TestError");
    EXPECT_EQ(identity.code, 6);
    EXPECT_EQ(CaptureDiagnostics::code(errors[1]), "spoolFull");
    // Comparing exception pointers asks whether both refer to the same exception object, so an
    // equal copy would not pass here.
    EXPECT_EQ(errors[2], network);
}

TEST_F(CaptureDiagnosticsTest, ReplacedReporterStillReceivesItsQueuedCalls) {
    Gate gate;
    std::promise<void> firstCallStarted;
    auto first = installReporter();
    // The hook is set before the first event, so no call can run while it is being assigned. It
    // holds the queue at "one" only: that keeps the later calls waiting, and a second set_value on
    // the promise would throw.
    first->onCall = [&](const ReporterCall& call) {
        if (call.stage == "one") {
            firstCallStarted.set_value();
            gate.wait();
        }
    };
    CaptureDiagnostics::event("one", "", OSLogType::info, "f()", 1);
    firstCallStarted.get_future().wait();  // the reporter queue is now held
    CaptureDiagnostics::event("two", "", OSLogType::info, "f()", 2);
    CaptureDiagnostics::failure("three", TestError(1), "f()", 3);
    // At this point "two" and "three" are recorded but not delivered. They must still go to the
    // first reporter, so the receiver is settled when an event is recorded and not when the queue
    // reaches it.
    auto second = installReporter();
    CaptureDiagnostics::event("four", "", OSLogType::info, "f()", 4);
    // With no reporter installed, "five" is dropped for good; the flush below must not bring it to
    // the second one.
    CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>{});
    CaptureDiagnostics::event("five", "", OSLogType::info, "f()", 5);
    // The gate has to open before the flush, which waits for the queue that the first call is
    // holding.
    gate.open();
    CaptureDiagnostics::flush();

    std::vector<std::string> firstStages;
    for (const auto& call : first->calls()) firstStages.push_back(call.stage);
    std::vector<std::string> secondStages;
    for (const auto& call : second->calls()) secondStages.push_back(call.stage);
    EXPECT_EQ(firstStages, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(secondStages, (std::vector<std::string>{"four"}));
}

TEST_F(CaptureDiagnosticsTest, FlushInsideReportEventFlushesTheSinkWithoutWaitingForItself) {
    // The hour-long interval rules out a timed write, so the text seen from the reporter can only
    // have come through the flush inside the call.
    installSink(kNever);
    auto reporter = installReporter();
    std::promise<std::string> seenFromReporter;
    reporter->onCall = [&](const ReporterCall& call) {
        if (call.stage != "ask_flush") return;
        // This runs on the reporter queue itself. Waiting there for the queue to empty would mean
        // waiting for the present call to end, so only the sink may be flushed.
        CaptureDiagnostics::flush();
        seenFromReporter.set_value(dayFileContent());
    };
    CaptureDiagnostics::event("ask_flush", "x", OSLogType::info, "f()", 1);
    auto content = seenFromReporter.get_future();
    // The time limit lets a deadlock show as a failed check with a message, where a plain get()
    // would hang.
    ASSERT_EQ(content.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "flush() deadlocked";
    EXPECT_EQ(content.get(), "2025-03-01T12:00:00.000Z info capture event stage=ask_flush at=f():1 detail=x\n");
}

TEST_F(CaptureDiagnosticsTest, FlushWaitsForQueuedReporterCalls) {
    auto reporter = installReporter();
    std::atomic<int> finished{0};
    reporter->onCall = [&](const ReporterCall&) {
        // The pause makes the five calls take at least 10 ms together. A flush that did not wait
        // would almost surely find the counter below five.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++finished;
    };
    for (int i = 0; i < 5; ++i) CaptureDiagnostics::event("slow", "", OSLogType::info, "f()", 1);
    CaptureDiagnostics::flush();
    EXPECT_EQ(finished.load(), 5);
}

TEST_F(CaptureDiagnosticsTest, RemovedSinkStillWritesWhatItAccepted) {
    std::weak_ptr<CaptureDiagnosticsFileSink> watcher;
    {
        auto sink = installSink(5);
        // The block ends the local ownership, so after it the installed reference and the sink's
        // own queued work are what can keep the sink alive.
        watcher = sink;
    }
    CaptureDiagnostics::event("accepted", "", OSLogType::info, "f()", 1);
    // Removal must not lose the accepted line. The pending 5 ms write still holds the sink, and
    // the sink expires once that work has run.
    CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsFileSink>{});
    CaptureDiagnostics::event("after_removal", "", OSLogType::info, "f()", 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!watcher.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Checked before the file is read: while the sink lives, the timed write may still be to come.
    ASSERT_TRUE(watcher.expired());
    EXPECT_EQ(dayFileContent(), "2025-03-01T12:00:00.000Z info capture event stage=accepted at=f():1 detail=\n");
}

// The error is made by a function, so it is built inside the test that uses it. One case returns a
// null pointer to cover "no error at all".
struct CodeCase {
    const char* name;
    std::function<std::exception_ptr()> make;
    const char* expected;
};

// Prints the case by its name; otherwise the test library would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const CodeCase& c) { return out << c.name; }

class CaptureDiagnosticsCodeTest : public testing::TestWithParam<CodeCase> {};

TEST_P(CaptureDiagnosticsCodeTest, GivesTheShortCode) {
    const std::exception_ptr error = GetParam().make();
    EXPECT_EQ(CaptureDiagnostics::code(error), GetParam().expected);
    // Rethrowing a null exception pointer is undefined behaviour, so that case ends after the
    // pointer form has been checked.
    if (!error) return;
    // The code can be asked for by pointer or by reference, and both forms must agree. A thrown
    // int is no std::exception and lands in the last handler, so for it just the pointer form is
    // tested.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        EXPECT_EQ(CaptureDiagnostics::code(e), GetParam().expected);
    } catch (...) {
    }
}

// The cases go from the specific to the general: cancellation, an error's own code, domain and
// number, then plain standard exceptions with code 0. ENOENT in the generic category gives
// "domain=generic code=2". The names become part of the test names, which is why they use
// underscores and no spaces.
INSTANTIATE_TEST_SUITE_P(
    Errors, CaptureDiagnosticsCodeTest,
    testing::Values(
        CodeCase{"cancellation", [] { return std::make_exception_ptr(CaptureFoundation::CancellationError()); },
                 "cancelled"},
        CodeCase{"own_code",
                 [] { return std::make_exception_ptr(TestError(2, "gateway_terminal(session_expired)")); },
                 "gateway_terminal(session_expired)"},
        CodeCase{"own_type_without_code", [] { return std::make_exception_ptr(TestError(3)); },
                 "domain=CaptureClientCoreTests.TestError code=3"},
        CodeCase{"platform_network",
                 [] {
                     return std::make_exception_ptr(CaptureFoundation::PlatformError("NSURLErrorDomain", -1009));
                 },
                 "domain=NSURLErrorDomain code=-1009"},
        CodeCase{"posix",
                 [] { return std::make_exception_ptr(std::system_error(ENOENT, std::generic_category())); },
                 "domain=generic code=2"},
        CodeCase{"standard", [] { return std::make_exception_ptr(std::runtime_error("boom")); },
                 "domain=std.runtime_error code=0"},
        CodeCase{"not_an_exception", [] { return std::make_exception_ptr(42); }, "domain=unknown code=0"},
        CodeCase{"none", [] { return std::exception_ptr(); }, "domain=none code=0"}),
    [](const testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

// Joins seconds and nanoseconds into one 64-bit number: 2 s and 5 ns become 2'000'000'005. The
// struct starts zeroed, so a failed read gives 0.
uint64_t readNanoseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.tv_nsec);
}

TEST(CaptureDiagnosticsElapsedTest, MillisecondsSinceAHostTimeStamp) {
    const uint64_t fiveSeconds = 5'000'000'000ULL;
    // The stamp lies 5001.5 ms in the past, so at least 5001 whole milliseconds must come back,
    // however quickly the test runs.
    const uint64_t stamp = CaptureCapability::CaptureHostTime::nowNanoseconds() - fiveSeconds - 1'500'000;
    const int64_t elapsed = CaptureDiagnostics::elapsedMillisecondsSinceNanoseconds(stamp);
    // Has to be read after the call under test. The result is then caught between the known lower
    // bound and the time that had passed by now, without assuming how fast the machine is.
    const uint64_t after = CaptureCapability::CaptureHostTime::nowNanoseconds();
    EXPECT_GE(elapsed, 5001);
    EXPECT_LE(elapsed, static_cast<int64_t>((after - stamp) / 1'000'000));
}

TEST(CaptureDiagnosticsElapsedTest, HostTimeStampNotBeforeNowGivesZero) {
    const uint64_t now = CaptureCapability::CaptureHostTime::nowNanoseconds();
    // The times are unsigned, so subtracting a later stamp from now would wrap to a huge number. A
    // stamp 60 seconds ahead and the largest possible one must both give 0.
    EXPECT_EQ(CaptureDiagnostics::elapsedMillisecondsSinceNanoseconds(now + 60'000'000'000ULL), 0);
    EXPECT_EQ(CaptureDiagnostics::elapsedMillisecondsSinceNanoseconds(std::numeric_limits<uint64_t>::max()), 0);
}

TEST(CaptureDiagnosticsElapsedTest, MillisecondsSinceAContinuousInstant) {
    const CaptureClientCore::SystemCaptureContinuousClock continuous;
    // One nanosecond short of 2001 ms in the past, so the lower bound of 2000 leaves room for the
    // part of a millisecond that is cut off.
    const uint64_t instant = continuous.nowNanoseconds() - 2'000'000'000ULL - 999'999;
    const int64_t elapsed = CaptureDiagnostics::elapsedMilliseconds(instant);
    // Reads the system clock directly, so the upper bound also checks that the continuous clock
    // runs on the boot-time base, which keeps counting while the machine sleeps.
    const uint64_t after = readNanoseconds(CLOCK_BOOTTIME);
    EXPECT_GE(elapsed, 2000);
    EXPECT_LE(elapsed, static_cast<int64_t>((after - instant) / 1'000'000));
}

TEST(CaptureDiagnosticsElapsedTest, ContinuousInstantInTheFutureGivesZero) {
    const CaptureClientCore::SystemCaptureContinuousClock continuous;
    // Ten seconds ahead leaves a wide margin: the time that passes between reading the clock and
    // the check cannot turn this instant into a past one.
    EXPECT_EQ(CaptureDiagnostics::elapsedMilliseconds(continuous.nowNanoseconds() + 10'000'000'000ULL), 0);
    EXPECT_EQ(CaptureDiagnostics::elapsedMilliseconds(std::numeric_limits<uint64_t>::max()), 0);
}

}  // namespace
