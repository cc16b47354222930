/*
 * Checks how process records are built from stat text, from the running system, from a made-up
 * directory tree and from a table in memory. The parser is tested alone on fixed strings before
 * the reader that takes its text from files. Across these sources, an absent or unusable process
 * gives nullopt, and the start time tells two processes with the same id apart.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/processinfo/ProcessInformation.h"
#include "tests/support/TemporaryDirectory.h"

using namespace CapturePlatform;

TEST(ProcProcessInformationTest, ParsesParentAndBootRelativeStartFromStat) {
    struct Case {
        const char* text;
        std::optional<ProcessRecord> expected;
    };
    // Field 22 is the start in ticks since boot: 12345 ticks at 100 Hz is
    // 123 s and 450000 us.
    const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 12345 999 0\n";
    const Case cases[] = {
        {"42 (bash) S 7 42 42 0 -1", std::nullopt},  // too few fields
        {"0 (idle) S 7", std::nullopt},
        {"x (bash) S 7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ProcProcessInformation::parseStat(c.text, 100), c.expected) << c.text;
    // The prefix supplies fields 1 to 4 and the 17 zeros of tail fill 5 to 21, which puts 12345 in
    // field 22.
    auto record = ProcProcessInformation::parseStat("42 (bash) S 7" + tail, 100);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, 42);
    EXPECT_EQ(record->parentPID, 7);
    EXPECT_EQ(record->startSeconds, 123u);
    EXPECT_EQ(record->startMicroseconds, 450000u);
    // A command name with spaces and parentheses.
    auto odd = ProcProcessInformation::parseStat("43 (a) b (c) R 1" + tail, 100);
    // The command name is "a) b (c", so the fields after it can be found only from the last
    // closing parenthesis. Stopping at the first would misread the state and the parent.
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->pid, 43);
    EXPECT_EQ(odd->parentPID, 1);
    EXPECT_EQ(ProcProcessInformation::parseStat("44 (x) S -3" + tail, 100), std::nullopt);
    // The start is ticks divided by the tick rate, so a rate of zero has no answer.
    EXPECT_EQ(ProcProcessInformation::parseStat("44 (x) S 1" + tail, 0), std::nullopt);
}

TEST(ProcProcessInformationTest, ReadsTheRunningProcessAndItsParent) {
    ProcProcessInformation information;
    const int32_t own = information.currentProcessID();
    EXPECT_EQ(own, static_cast<int32_t>(::getpid()));
    auto record = information.processRecord(own);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, own);
    EXPECT_EQ(record->parentPID, static_cast<int32_t>(::getppid()));
    ASSERT_TRUE(record->executablePath);
    EXPECT_FALSE(record->executablePath->empty());
    auto parent = information.processRecord(record->parentPID);
    ASSERT_TRUE(parent);
    // Phrased as "not after" because both starts can fall in the same tick and be equal.
    EXPECT_FALSE(parent->startedAfter(*record));  // a parent starts no later than its child
    EXPECT_EQ(information.processRecord(0), std::nullopt);
    EXPECT_EQ(information.processRecord(-5), std::nullopt);
}

TEST(ProcProcessInformationTest, UnreadableOrMismatchedStatGivesNothing) {
    CaptureTestSupport::TemporaryDirectory root("procinfo");
    std::filesystem::create_directories(root.path() / "77");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is read.
    std::ofstream(root.path() / "77" / "stat") << "78 (x) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 5 0 0\n";
    ProcProcessInformation information(root.path().string());
    EXPECT_EQ(information.processRecord(77), std::nullopt);  // the file names another process
    EXPECT_EQ(information.processRecord(79), std::nullopt);  // no such process
}

TEST(InMemoryProcessInformationTest, ReusedIdStartsLater) {
    InMemoryProcessInformation information(9);
    information.setProcess(50, 1, 100, 5);
    // A copy, so it keeps the old start when the entry is replaced below.
    const auto first = *information.processRecord(50);
    // Same id and parent, with a start one microsecond later: the smallest difference startedAfter
    // has to notice. It is strict, so a record is not after itself.
    information.setProcess(50, 1, 100, 6);
    const auto reused = *information.processRecord(50);
    EXPECT_TRUE(reused.startedAfter(first));
    EXPECT_FALSE(first.startedAfter(reused));
    EXPECT_FALSE(first.startedAfter(first));
    information.removeProcess(50);
    EXPECT_EQ(information.processRecord(50), std::nullopt);
    EXPECT_EQ(information.currentProcessID(), 9);
}
