/*
 * Checks how LaneRecorderFactory turns app bundle settings into a recorder, names its folder after
 * the session and makes it the active one in a shared LaneRecorderHub. The fixture gives each test
 * its own temporary root and hub, with fixed clocks so that stamped times can be compared exactly.
 * Events enter through the hub, reach whichever recorder is active, and are read back from disk
 * with the test's private key. Reading has to wait for the recording to end and for
 * waitForPendingJobs(), because the files are written by queued jobs. The last test covers the
 * hub's playerIncluded rule without any recorder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "CaptureClientCore/pilot/LaneRecorderFactory.h"
#include "platform/bundle/Bundle.h"
#include "PilotTestSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using namespace CaptureClientCore;
using namespace PilotTesting;
using CapturePlatform::PropertyListValue;

// Generated once, on first use, and then shared: the private half that opens a recording must
// belong to the same pair as the public half it was sealed for.
const P256PrivateKey& recipient() {
    static const P256PrivateKey key = P256PrivateKey::generate();
    return key;
}

class LaneRecorderFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { diagnostics = DiagnosticsRecorder::install(); }
    void TearDown() override { DiagnosticsRecorder::uninstall(); }

    // Factories made here share the fixture's hub, so a second one competes with the first for the
    // active recorder. The clock always returns 4242, the value expected later as the manifest's
    // creation time.
    LaneRecorderFactory factory(LaneRecorderFactory::SinkFactory sinkFactory = LaneRecorderFactory::fileSink) {
        return LaneRecorderFactory(LaneRecorderConfiguration(recipient().publicKey(), "3.2", "320"), temp.path(), hub,
                                   LaneRecorder::defaultCapacity, [] { return int64_t{4242}; }, std::move(sinkFactory));
    }
    // The manifest has to be read first, since it carries the wrapped key that opens events.rec.
    std::vector<LaneRecorderEvent> eventsOf(const std::string& folder) {
        auto read = ReadRecording::fromManifest(readFile(temp.path() / folder / "manifest.json"), recipient());
        return read.events(readFile(temp.path() / folder / "events.rec"));
    }

    CaptureTestSupport::TemporaryDirectory temp{"pilot-factory"};
    std::shared_ptr<DiagnosticsRecorder> diagnostics;
    // This clock stamps the events the hub builds itself, such as tap notes; events passed to
    // record() bring their own time.
    std::shared_ptr<LaneRecorderHub> hub = std::make_shared<LaneRecorderHub>([] { return int64_t{777}; });
};

TEST_F(LaneRecorderFactoryTest, MakeFollowsTheBundleSwitch) {
    EXPECT_FALSE(LaneRecorderFactory::make(bundle({}), temp.path(), hub));
    // A valid key is not enough while the switch is false.
    EXPECT_FALSE(LaneRecorderFactory::make(
        bundle({{LaneRecorderConfiguration::enabledKey, PropertyListValue::makeBoolean(false)},
                {LaneRecorderConfiguration::publicKeyKey, PropertyListValue::makeString(publicKeyBase64(recipient()))}}),
        temp.path(), hub));
    auto made = LaneRecorderFactory::make(
        bundle({{LaneRecorderConfiguration::enabledKey, PropertyListValue::makeBoolean(true)},
                {LaneRecorderConfiguration::publicKeyKey, PropertyListValue::makeString(publicKeyBase64(recipient()))}}),
        temp.path(), hub);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->capacity(), LaneRecorder::defaultCapacity);
    EXPECT_EQ(made->root(), temp.path());
}

// The switch and the key come from the app bundle's Info.plist and nowhere
// else: a key in the environment does not turn recording on.
TEST_F(LaneRecorderFactoryTest, SwitchAndKeyComeFromTheBundlesInfoPlist) {
    const auto app = temp.path() / "Kelbrin.app";
    std::filesystem::create_directories(app / "Contents");
    // Each call truncates the previous plist. The temporary stream closes at the end of the
    // statement, so the text is on disk before Bundle reads it.
    auto writePlist = [&](const std::string& body) {
        std::ofstream(app / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" << body
            << "</dict>\n</plist>\n";
    };
    ::setenv(LaneRecorderConfiguration::publicKeyKey, publicKeyBase64(recipient()).c_str(), 1);
    writePlist("<key>KelbrinLaneRecorderEnabled</key><true/>");
    // The environment holds a valid key at this point, but the plist has just the switch, so
    // nothing is made.
    EXPECT_FALSE(LaneRecorderFactory::make(CapturePlatform::Bundle(app).infoDictionary(), temp.path(), hub));
    ::unsetenv(LaneRecorderConfiguration::publicKeyKey);
    writePlist("<key>KelbrinLaneRecorderEnabled</key><true/><key>KelbrinLaneRecorderPublicKey</key><string>" +
               publicKeyBase64(recipient()) + "</string><key>CFBundleShortVersionString</key><string>4.0</string>");
    auto made = LaneRecorderFactory::make(CapturePlatform::Bundle(app).infoDictionary(), temp.path(), hub);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->configuration().appVersion, "4.0");
    EXPECT_EQ(made->configuration().recipient, recipient().publicKey());
    // An integer 1 does not count as a true switch, even next to a valid key.
    writePlist("<key>KelbrinLaneRecorderEnabled</key><integer>1</integer><key>KelbrinLaneRecorderPublicKey</key><string>" +
               publicKeyBase64(recipient()) + "</string>");
    EXPECT_FALSE(LaneRecorderFactory::make(CapturePlatform::Bundle(app).infoDictionary(), temp.path(), hub));
    // Declining to make a recorder over its settings is silent: no diagnostics line is left
    // behind.
    EXPECT_TRUE(diagnostics->events("lane_recorder").empty());
}

TEST_F(LaneRecorderFactoryTest, BeginWritesTheManifestAndActivatesTheRecorder) {
    auto f = factory();
    auto recorder = f.begin("sess-1", "meet/1");
    ASSERT_TRUE(recorder);
    EXPECT_TRUE(hub->isRecording());
    hub->record(LaneRecorderEvent::player(1, "u1", "start"));
    f.end(recorder);
    EXPECT_FALSE(hub->isRecording());
    // end() returns before the queued writes are done, so the files may be incomplete until this
    // returns.
    recorder->waitForPendingJobs();

    const std::string manifestText = textOf(readFile(temp.path() / "sess-1" / "manifest.json"));
    // Searched in the raw text, because a JSON parser would hide whether the slash had been
    // escaped.
    EXPECT_NE(manifestText.find(R"("meetingId":"meet/1")"), std::string::npos);
    auto read = ReadRecording::fromManifest(bytesOf(manifestText), recipient());
    EXPECT_EQ(read.manifest.createdAtWallMs, 4242);
    EXPECT_EQ(read.manifest.client, (LaneRecordingManifest::Client{"macos", "3.2", "320"}));
    EXPECT_EQ(read.manifest.format, "kelbrin-lane-recording");
    EXPECT_EQ(read.manifest.key.recipientFingerprint, LaneRecordingFormat::fingerprint(recipient().publicKey()));
    EXPECT_EQ(kinds(eventsOf("sess-1")), (std::vector<std::string>{"begin", "player", "end"}));
}

TEST_F(LaneRecorderFactoryTest, UnsafeSessionIdMakesNoRecorderAndLeavesTheHub) {
    auto f = factory();
    auto a = f.begin("A", "m");
    ASSERT_TRUE(a);
    // Counts calls to the sink factory, to show that an id is refused before any sink exists for
    // it.
    int sinksMade = 0;
    auto counting = factory([&](const std::filesystem::path& root, const std::string& id) {
        ++sinksMade;
        return LaneRecorderFactory::fileSink(root, id);
    });
    // The first id would step out of the root folder, the second contains a space. Each refusal
    // returns null and adds one diagnostics line.
    EXPECT_EQ(counting.begin("../B", "m"), nullptr);
    EXPECT_EQ(counting.begin("a b", "m"), nullptr);
    EXPECT_EQ(sinksMade, 0);
    EXPECT_EQ(diagnostics->details("lane_recorder"),
              (std::vector<std::string>{"disabled reason=session_id", "disabled reason=session_id"}));
    // A refused begin() must not disturb the recording in progress: A stays active and still
    // receives the next event.
    EXPECT_TRUE(hub->isRecording());
    hub->record(LaneRecorderEvent::player(1, "still-a", "start"));
    f.end(a);
    a->waitForPendingJobs();
    // Index 0 is the "begin" event, so the first recorded one is at 1.
    EXPECT_EQ(eventsOf("A")[1].utteranceId, "still-a");
}

TEST_F(LaneRecorderFactoryTest, ANewRecordingEndsTheOneItReplaces) {
    auto f = factory();
    auto a = f.begin("A", "m");
    auto b = f.begin("B", "m");
    // No end(a) is needed before this wait: beginning B has already ended A, as the "end" event in
    // A's file shows.
    a->waitForPendingJobs();
    EXPECT_EQ(kinds(eventsOf("A")), (std::vector<std::string>{"begin", "end"}));
    // Ending the replaced one again leaves B active.
    f.end(a);
    EXPECT_TRUE(hub->isRecording());
    hub->record(LaneRecorderEvent::player(1, "to-b", "start"));
    f.end(b);
    b->waitForPendingJobs();
    EXPECT_EQ(kinds(eventsOf("B")), (std::vector<std::string>{"begin", "player", "end"}));
}

TEST_F(LaneRecorderFactoryTest, ReferenceTapNotesCarryThePlayerState) {
    hub->noteReferenceTapCreated({1}, {1});  // no recorder: nothing happens
    // Events sent while no recorder is active are lost, not kept for the next one: neither this
    // nor the note above appears in S.
    hub->record(LaneRecorderEvent::begin(1));
    auto f = factory();
    auto recorder = f.begin("S", "m");
    hub->setPlayerRendering(true);
    EXPECT_TRUE(hub->isPlayerRendering());
    // The first list holds the excluded process objects, the second the current process's own.
    // Both 7 and 9 are among the excluded, so with the player rendering the note says true.
    hub->noteReferenceTapCreated({9, 12, 7}, {7, 9});
    // Clearing the probe makes the player count as not rendering. The same lists then give false,
    // so the state is looked up for each note.
    hub->setPlayerRenderingProbe(nullptr);
    EXPECT_FALSE(hub->isPlayerRendering());
    hub->noteReferenceTapCreated({9, 12, 7}, {7, 9});
    f.end(recorder);
    recorder->waitForPendingJobs();
    auto all = eventsOf("S");
    ASSERT_EQ(kinds(all), (std::vector<std::string>{"begin", "aecExclusion", "aecExclusion", "end"}));
    EXPECT_EQ(all[1], LaneRecorderEvent::aecExclusion(777, {9, 12, 7}, {7, 9}, true));
    EXPECT_EQ(all[2].playerIncluded, false);
}

// Arguments are the rendering state, the current process's ids and the excluded ids. The result is
// true when the player renders, there is at least one current id, and each of them is excluded.
// Order and duplicates do not matter; with {7, 9} against {7}, the missing 9 makes it false.
TEST(LaneRecorderHubTests, PlayerIncludedRule) {
    EXPECT_TRUE(LaneRecorderHub::playerIncluded(true, {7, 9}, {9, 12, 7}));
    EXPECT_TRUE(LaneRecorderHub::playerIncluded(true, {7, 7}, {7}));
    EXPECT_FALSE(LaneRecorderHub::playerIncluded(true, {7, 9}, {7}));
    EXPECT_FALSE(LaneRecorderHub::playerIncluded(true, {}, {7}));
    EXPECT_FALSE(LaneRecorderHub::playerIncluded(false, {7}, {7}));
}

}  // namespace
