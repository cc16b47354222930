// Lane recording at session start with the real lane recorder factory over
// an in-memory sink: which sessions are recorded, and the skip line.

#include <gtest/gtest.h>

#include <mutex>

#include "CaptureClientCore/pilot/LaneRecorderFactory.h"
#include "CaptureClientCore/pilot/LaneRecordingFormat.h"
#include "tests/support/session/CaptureSessionTestHarness.h"
#include "tests/support/session/CaptureSessionTestRecords.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;
using Spool = CaptureSessionTestBundle::Options::Spool;

// Starts one capture session per table row and checks three results that must agree: whether the
// hub is recording, which session ids reached the sink factory, and what was logged. The sink
// keeps what it is given in memory instead of writing files. The configuration and the scripted
// handshake answer go in before the controller starts, because the assertions read the outcome
// right after the start.
void scriptHandshake(CaptureSessionTestBundle& bundle, CaptureGatewayCapabilities capabilities) {
    bundle.transport->handshakes.enqueue(
        [capabilities](const CaptureHandshakeRequest& request, const std::string&, const int64_t&) {
            return activeHandshake(request, capabilities);
        });
}

// ---- lane recording ------------------------------------------------------------------

// Keeps a recording's files in memory; called from the recorder's queue.
class MemoryLaneRecordingSink final : public LaneRecordingSink {
public:
    std::filesystem::path prepare() override {
        std::lock_guard guard(mutex_);
        ++prepares_;
        return "/memory/recording";
    }
    void create(const std::string& name, std::span<const uint8_t> data) override {
        std::lock_guard guard(mutex_);
        // Replaces the content if the name exists already, while append adds to the end.
        files_[name].assign(data.begin(), data.end());
    }
    void append(std::span<const uint8_t> data, const std::string& name) override {
        std::lock_guard guard(mutex_);
        // The subscript makes an empty entry for a name that was not created first, so an append
        // before a create starts a new file instead of failing.
        auto& file = files_[name];
        file.insert(file.end(), data.begin(), data.end());
    }
    void close() override {}

private:
    std::mutex mutex_;
    int prepares_ = 0;
    std::map<std::string, std::vector<uint8_t>> files_;
};

TEST(CaptureSessionLaneRecordingTests, LaneRecordingBeginsForTwoLaneSessionsOnly) {
    struct Row {
        const char* name;
        bool twoLane;
        bool recording;
    };
    const Row rows[] = {
        {"a two-lane session is recorded", true, true},
        {"a per-source session is skipped", false, false},
    };
    // One key pair serves both rows; the recorder is handed just its public half.
    static const P256PrivateKey recipient = P256PrivateKey::generate();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        auto laneHub = std::make_shared<LaneRecorderHub>([] { return int64_t{1000}; });
        // Shared with the sink factory lambda, which holds its own reference, so the list stays
        // valid for as long as that lambda exists.
        auto sessions = std::make_shared<std::vector<std::string>>();
        bundle.configuration.twoLaneEnabled = row.twoLane;
        bundle.configuration.laneRecorderFactory = std::make_shared<LaneRecorderFactory>(
            LaneRecorderConfiguration(recipient.publicKey(), "1.0", "100"), "/memory", laneHub,
            LaneRecorder::defaultCapacity, [] { return int64_t{1000}; },
            [sessions](const std::filesystem::path&, const std::string& sessionId) {
                sessions->push_back(sessionId);
                return std::make_shared<MemoryLaneRecordingSink>();
            });
        CaptureGatewayCapabilities capabilities;
        // The row switches the client setting and the gateway capability together, so a client and
        // a gateway that disagree are not covered here.
        if (row.twoLane) capabilities.twoLaneVersion = 1;
        scriptHandshake(bundle, capabilities);
        auto controller = bundle.startedController();
        EXPECT_EQ(laneHub->isRecording(), row.recording);
        // One id means the factory made exactly one sink for the session; the empty list shows
        // that a skipped session does not even ask for a sink.
        EXPECT_EQ(*sessions, row.recording ? std::vector<std::string>{"session-1"} : std::vector<std::string>{});
        const auto skipped = bundle.diagnostics->details("lane_recorder");
        if (row.recording) {
            EXPECT_TRUE(skipped.empty());
        } else {
            EXPECT_EQ(skipped, (std::vector<std::string>{"skipped reason=no_meeting_mix"}));
        }
        bundle.finish(controller);
    }
}

}  // namespace
