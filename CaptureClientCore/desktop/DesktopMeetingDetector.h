#pragma once

// Watches the running Zoom and Teams desktop applications and tells the app,
// for each, what it is doing from capture's point of view: permission
// missing, unverified, a meeting starting or over (candidate), joined in
// front or in the background, or captured. One poll loop per application
// classifies it at every tick from an Accessibility inspection; a detection
// is emitted only when something in it changed.
//
// Bound to the main executor: every member is called there, and the poll
// loops run there, suspending only in the inspection and the sleeper.
// Inspections of one application never overlap: a loop restarted while its
// predecessor's inspection still runs waits for that inspection to end.
// `stop()` cancels the loops: once it has returned, none of them inspects
// or emits again.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "CaptureClientCore/bridge/MeetingObserverPageObservation.h"
#include "CaptureClientCore/desktop/DesktopAccessibilityGate.h"
#include "CaptureClientCore/desktop/DesktopApplicationWatching.h"
#include "CaptureClientCore/desktop/DesktopMeetingInspection.h"
#include "CaptureClientCore/desktop/SystemAccessibilityReader.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore {

enum class DesktopDetectionState {
    idle,               // "idle"
    permissionMissing,  // "permission_missing"
    unverified,         // "unverified"
    candidate,          // "candidate"
    joined,             // "joined"
    joinedBackground,   // "joined_background"
    captured,           // "captured"
};

std::string_view toString(DesktopDetectionState state);
std::optional<DesktopDetectionState> fromString(std::string_view text, DesktopDetectionState*);

enum class DesktopMeetingCloseReason {
    windowGone,    // "window_gone"
    controlsGone,  // "controls_gone"
};

std::string_view toString(DesktopMeetingCloseReason reason);
std::optional<DesktopMeetingCloseReason> fromString(std::string_view text, DesktopMeetingCloseReason*);

struct DesktopMeetingDetection {
    MeetingObserverProvider provider = MeetingObserverProvider::zoom;
    std::string bundleIdentifier;
    int32_t processIdentifier = 0;
    DesktopDetectionState state = DesktopDetectionState::idle;
    std::optional<MeetingObserverAdapterHealth> health;
    bool foreground = false;
    bool controlsNotFoundReported = false;
    std::optional<bool> meetingWindowPresent;
    bool meetingEnded = false;
    bool meetingEndedByConfirmedClose = false;
    std::optional<DesktopMeetingCloseReason> closeReason;
    bool joinedWhileCaptured = false;
    bool lobby = false;
    bool meetingWindowOpen = false;

    bool operator==(const DesktopMeetingDetection&) const = default;
};

class DesktopMeetingDetector final : public std::enable_shared_from_this<DesktopMeetingDetector> {
public:
    using Element = SystemAccessibilityReaderElement;
    using Inspection = DesktopMeetingInspection<Element>;
    using InspectFunction =
        std::function<boost::asio::awaitable<std::optional<Inspection>>(MeetingObserverProvider, int32_t)>;
    using ReportFunction = std::function<void(const std::string&)>;
    using DetectionHandler = std::function<void(const DesktopMeetingDetection&)>;

    static constexpr int64_t foregroundPollMs = 2000;
    static constexpr int64_t backgroundPollMs = 5000;
    static constexpr int64_t controlsNotFoundReportMs = 10000;
    static constexpr int64_t meetingWindowGraceMs = 300000;
    static constexpr int64_t meetingWindowCloseConfirmMs = 6000;
    static constexpr int64_t windowGoneConfirmMs = 1000;
    static constexpr int64_t lobbyExitGraceMs = 10000;
    static constexpr int64_t lobbyJoinConfirmMs = 4000;

    // `mainExecutor` is the serial executor everything of the detector runs on.
    static std::shared_ptr<DesktopMeetingDetector> create(boost::asio::any_io_executor mainExecutor,
                                                          std::shared_ptr<DesktopApplicationWatching> watcher,
                                                          std::shared_ptr<DesktopAccessibilityGate> gate,
                                                          std::function<bool(MeetingObserverProvider)> adapterVerified,
                                                          InspectFunction inspect,
                                                          std::shared_ptr<const CaptureClock> clock,
                                                          std::shared_ptr<CaptureRetrySleeper> sleeper,
                                                          ReportFunction report);
    ~DesktopMeetingDetector();

    void setOnDetection(DetectionHandler handler) { onDetection_ = std::move(handler); }
    const std::map<std::string, DesktopMeetingDetection, std::less<>>& detections() const { return detections_; }

    void start();
    void stop();
    void markCaptured(const std::string& bundleIdentifier) { capturedBundleIdentifiers_.insert(bundleIdentifier); }
    void clearCaptured() { capturedBundleIdentifiers_.clear(); }
    bool isRunning(std::string_view bundleIdentifier) const { return runningApps_.contains(bundleIdentifier); }

    // The close confirmation: has the window that last held the meeting
    // controls really gone, and stayed gone long enough?
    std::optional<DesktopMeetingCloseReason> meetingWindowClosed(const std::optional<Inspection>& inspection,
                                                                 const std::string& bundleIdentifier, int32_t pid,
                                                                 int64_t now);

private:
    DesktopMeetingDetector(boost::asio::any_io_executor mainExecutor,
                           std::shared_ptr<DesktopApplicationWatching> watcher,
                           std::shared_ptr<DesktopAccessibilityGate> gate,
                           std::function<bool(MeetingObserverProvider)> adapterVerified, InspectFunction inspect,
                           std::shared_ptr<const CaptureClock> clock, std::shared_ptr<CaptureRetrySleeper> sleeper,
                           ReportFunction report);

    struct MeetingWindowRecord {
        int32_t pid = 0;
        uint64_t token = 0;
        std::set<uint64_t> listed;
    };
    struct CloseEvidence {
        int64_t since = 0;
        DesktopMeetingCloseReason reason = DesktopMeetingCloseReason::windowGone;
    };

    void resyncRunningApplications();
    CaptureFoundation::CaptureTask<void> startTickLoop(const std::string& bundleIdentifier);
    boost::asio::awaitable<void> tick(std::string bundleIdentifier);
    int64_t pollIntervalMs(const std::string& bundleIdentifier) const;
    boost::asio::awaitable<std::optional<Inspection>> serializedInspection(const std::string& bundleIdentifier,
                                                                           MeetingObserverProvider provider,
                                                                           int32_t pid);
    void emitCandidate(const std::string& b, const DesktopMeetingDetection& base, const std::optional<Inspection>& inspection,
                       std::optional<DesktopMeetingCloseReason> confirmed, int64_t tickTime);
    void emitCapturedEnd(const std::string& b, DesktopMeetingDetection detection,
                         const std::optional<Inspection>& inspection, std::optional<DesktopMeetingCloseReason> confirmed,
                         int64_t tickTime);
    void emit(const DesktopMeetingDetection& detection, bool controlsNotFoundReport);

    boost::asio::any_io_executor main_;
    std::shared_ptr<DesktopApplicationWatching> watcher_;
    std::shared_ptr<DesktopAccessibilityGate> gate_;
    std::function<bool(MeetingObserverProvider)> adapterVerified_;
    InspectFunction inspect_;
    std::shared_ptr<const CaptureClock> clock_;
    std::shared_ptr<CaptureRetrySleeper> sleeper_;
    ReportFunction report_;
    DetectionHandler onDetection_;

    std::map<std::string, DesktopMeetingDetection, std::less<>> detections_;
    bool started_ = false;
    std::map<std::string, DesktopRunningMeetingApplication, std::less<>> runningApps_;
    std::map<std::string, CaptureFoundation::CaptureTask<void>, std::less<>> tasks_;
    std::map<std::string, int64_t, std::less<>> candidateSinceMs_;
    std::set<std::string, std::less<>> capturedBundleIdentifiers_;
    std::map<std::string, MeetingWindowRecord, std::less<>> meetingWindowIdentities_;
    std::map<std::string, CloseEvidence, std::less<>> meetingWindowCloseEvidence_;
    std::map<std::string, int64_t, std::less<>> lobbySeenMs_;
    // The inspection running for each application (kept across loop restarts).
    std::map<std::string, CaptureFoundation::CaptureTask<std::optional<Inspection>>, std::less<>> inspections_;
};

}  // namespace CaptureClientCore
