/*
 * Follows a log message from UnifiedLogger through the installed backend to its final text. An
 * entry keeps the format and the arguments apart, and placeholders are filled in only when it is
 * rendered, which is also where private values are hidden. The tables cover rendering and the
 * syslog level filter, while the logger tests read entries back from a recorder. The installed
 * backend is shared by the whole process, so the fixture installs its recorder before each test
 * and installs null afterwards.
 */
#include "platform/unified_log/UnifiedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace CapturePlatform {
namespace {

struct RenderCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    std::string format;
    std::vector<std::string> arguments;
    std::string expected;
};

class UnifiedLogRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(UnifiedLogRenderTest, ReplacesPlaceholdersInOrder) {
    const auto& c = GetParam();
    UnifiedLogEntry entry{"sub", "cat", OSLogType::info, c.format, c.arguments};
    EXPECT_EQ(entry.rendered(), c.expected);
}

// Recognised placeholders take arguments from left to right. A private one prints "<private>" but
// still uses up its argument, so in "user=%{private}s stage=%{public}s" the value "open" lands in
// stage. Directives that are not recognised are copied as they stand and take nothing: with the
// single argument "v", "%s %{public}x %{public}s" gives it to the third. Inserted text is not
// scanned again, so an argument that looks like a placeholder stays literal.
INSTANTIATE_TEST_SUITE_P(
    Formats, UnifiedLogRenderTest,
    ::testing::Values(
        RenderCase{"event_format",
                   "capture event stage=%{public}s at=%{public}s:%{public}lu detail=%{public}s",
                   {"backend_teardown", "stop()", "344", "reason=idle"},
                   "capture event stage=backend_teardown at=stop():344 detail=reason=idle"},
        RenderCase{"failure_format",
                   "capture failure stage=%{public}s at=%{public}s:%{public}lu type=%{public}s detail=%{public}s",
                   {"connect", "run()", "12", "CaptureClientCore.CaptureClientError",
                    "domain=CaptureClientCore.CaptureClientError code=3"},
                   "capture failure stage=connect at=run():12 type=CaptureClientCore.CaptureClientError "
                   "detail=domain=CaptureClientCore.CaptureClientError code=3"},
        RenderCase{"signed_integer", "count=%{public}d", {"-7"}, "count=-7"},
        RenderCase{"private_is_redacted_and_consumes_its_argument",
                   "user=%{private}s stage=%{public}s", {"Alice Example", "open"},
                   "user=<private> stage=open"},
        RenderCase{"private_without_argument_still_redacted", "x=%{private}s", {}, "x=<private>"},
        RenderCase{"missing_argument_renders_empty", "a=%{public}s b=%{public}s", {"1"}, "a=1 b="},
        RenderCase{"surplus_arguments_dropped", "a=%{public}s", {"1", "2"}, "a=1"},
        RenderCase{"argument_is_not_reparsed", "a=%{public}s b=%{public}s", {"%{public}s", "2"},
                   "a=%{public}s b=2"},
        RenderCase{"percent_escape", "100%% of %{public}s", {"x"}, "100% of x"},
        RenderCase{"unknown_directive_kept", "%s %{public}x %{public}s", {"v"}, "%s %{public}x v"},
        RenderCase{"trailing_percent_kept", "ratio %", {}, "ratio %"},
        RenderCase{"no_placeholders", "plain text", {"unused"}, "plain text"},
        RenderCase{"adjacent_placeholders", "%{public}s%{public}lu%{private}s", {"a", "1", "secret"},
                   "a1<private>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnifiedLogTypeTest, NamesEachLevel) {
    const std::vector<std::pair<OSLogType, std::string_view>> table{
        {OSLogType::defaultType, "default"}, {OSLogType::info, "info"}, {OSLogType::debug, "debug"},
        {OSLogType::error, "error"},         {OSLogType::fault, "fault"}};
    for (const auto& [type, name] : table) EXPECT_EQ(toString(type), name);
}

TEST(SyslogUnifiedLogBackendTest, LevelsEnabledByConfiguration) {
    struct Case {
        OSLogType type;
        bool quiet;    // debugAndInfoEnabled = false
        bool verbose;  // debugAndInfoEnabled = true
    };
    const std::vector<Case> table{{OSLogType::debug, false, true},
                                  {OSLogType::info, false, true},
                                  {OSLogType::defaultType, true, true},
                                  {OSLogType::error, true, true},
                                  {OSLogType::fault, true, true}};
    // Debug and info are off unless asked for; the other three levels pass in both configurations.
    const SyslogUnifiedLogBackend quiet;
    const SyslogUnifiedLogBackend verbose(true);
    for (const auto& c : table) {
        // Names the level in a failure message, since each row runs the same two checks.
        SCOPED_TRACE(std::string(toString(c.type)));
        EXPECT_EQ(quiet.isEnabled("s", "c", c.type), c.quiet);
        EXPECT_EQ(verbose.isEnabled("s", "c", c.type), c.verbose);
    }
}

TEST(SyslogUnifiedLogBackendTest, LineNamesSubsystemAndCategoryBeforeRenderedMessage) {
    const UnifiedLogEntry entry{"com.kelbrin.capture-client", "capture", OSLogType::error,
                                "stage=%{public}s who=%{private}s", {"open", "someone"}};
    // The line is built from the rendered text, so the private argument is already replaced when
    // it gets here.
    EXPECT_EQ(SyslogUnifiedLogBackend::line(entry), "[com.kelbrin.capture-client:capture] stage=open who=<private>");
}

class UnifiedLoggerTest : public ::testing::Test {
protected:
    // The recorder is made with the fixture object, before SetUp runs, so each test starts with an
    // empty one.
    void SetUp() override { installUnifiedLogBackend(recorder_); }
    // Runs even when an assertion ended the test early, so the next test does not inherit this
    // recorder.
    void TearDown() override { installUnifiedLogBackend(nullptr); }
    std::shared_ptr<UnifiedLogRecorder> recorder_ = std::make_shared<UnifiedLogRecorder>();
};

TEST_F(UnifiedLoggerTest, RecordsEntryWithLoggerNames) {
    const UnifiedLogger logger("com.kelbrin.capture-client", "capture");
    logger.log(OSLogType::fault, "stage=%{public}s", {"x"});
    // Has to be a fatal check, because indexing an empty list below would be undefined.
    ASSERT_EQ(recorder_->entries().size(), 1u);
    EXPECT_EQ(recorder_->entries()[0],
              (UnifiedLogEntry{"com.kelbrin.capture-client", "capture", OSLogType::fault, "stage=%{public}s", {"x"}}));
}

TEST_F(UnifiedLoggerTest, DisabledLevelIsSkippedOthersKept) {
    const UnifiedLogger logger("s", "c");
    // The level is switched on the backend, not on the logger. The same logger object follows the
    // change at once, both here and when debug is turned on again.
    recorder_->setEnabled(OSLogType::debug, false);
    EXPECT_FALSE(logger.isEnabled(OSLogType::debug));
    EXPECT_TRUE(logger.isEnabled(OSLogType::info));
    logger.log(OSLogType::debug, "dropped", {});
    logger.log(OSLogType::info, "kept", {});
    recorder_->setEnabled(OSLogType::debug, true);
    logger.log(OSLogType::debug, "kept again", {});
    const auto entries = recorder_->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].format, "kept");
    // The entry logged while debug was off is gone for good; turning the level on does not bring
    // it back.
    EXPECT_EQ(entries[1].format, "kept again");
}

TEST_F(UnifiedLoggerTest, ClearEmptiesRecorder) {
    const UnifiedLogger logger("s", "c");
    logger.log(OSLogType::error, "one", {});
    recorder_->clear();
    // Logged after the clear to show that the recorder goes on recording.
    logger.log(OSLogType::error, "two", {});
    ASSERT_EQ(recorder_->entries().size(), 1u);
    EXPECT_EQ(recorder_->entries()[0].format, "two");
}

TEST_F(UnifiedLoggerTest, InstallingNoneRestoresSyslog) {
    EXPECT_EQ(currentUnifiedLogBackend(), recorder_);
    installUnifiedLogBackend(nullptr);
    // The cast gives null for a backend of another type, so a non-null result proves that syslog
    // is in place.
    EXPECT_NE(dynamic_cast<SyslogUnifiedLogBackend*>(currentUnifiedLogBackend().get()), nullptr);
    const UnifiedLogger logger("s", "c");
    logger.log(OSLogType::error, "to syslog", {});
    // The test still holds the old recorder, but it is no longer installed and receives nothing.
    EXPECT_TRUE(recorder_->entries().empty());
}

// Every entry lands in exactly one backend while backends are swapped under
// concurrent writers.
TEST_F(UnifiedLoggerTest, BackendSwitchLosesAndDuplicatesNothing) {
    // Four writers with 500 entries each must give 2000 in total across all recorders.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // The fixture's recorder belongs in the list, since writers can reach it before the first
    // swap.
    std::vector<std::shared_ptr<UnifiedLogRecorder>> recorders{recorder_};
    // Holds the writers back until all of them exist, so that their logging overlaps the swaps
    // below.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&] {
            const UnifiedLogger logger("s", "c");
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) logger.log(OSLogType::error, "e", {});
        });
    }
    go.store(true);
    for (int i = 0; i < 50; ++i) {
        auto next = std::make_shared<UnifiedLogRecorder>();
        // Keeps a replaced recorder alive until its entries are counted. Only this thread touches
        // the vector, so it needs no lock.
        recorders.push_back(next);
        installUnifiedLogBackend(next);
        std::this_thread::yield();
    }
    // Counting has to wait for the joins, because writers may still be logging after the last
    // swap.
    for (auto& writer : writers) writer.join();
    std::size_t total = 0;
    // One lost entry would make the sum 1999, and one delivered twice would make it 2001.
    for (const auto& recorder : recorders) total += recorder->entries().size();
    EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace CapturePlatform
