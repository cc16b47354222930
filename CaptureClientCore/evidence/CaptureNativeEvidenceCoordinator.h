#pragma once

// Owns the evidence pipeline of one capture session on the desktop side.
//
// The session controller sends `handshakeRequest()` in every gateway
// handshake and, whenever a handshake reply carries an evidence binding,
// calls activate(), which checks the binding against this process, builds
// or keeps the observer and the reporter, and returns the observer for the
// controller to feed. A periodic task drains the observer into the reporter
// every flush interval; finish() stops that task and makes one last flush.
//
// Safe to call from any thread. The lock guards only the installed
// pipeline and is never held across a wait, a task start or a call into
// the observer or reporter. Background work (periodic flush, rebinding,
// retiring a replaced pipeline, the final flush) runs as tasks on the
// runtime; the periodic task holds the coordinator only weakly.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "CaptureClientCore/evidence/CaptureEvidenceBatchUploading.h"
#include "CaptureClientCore/evidence/CaptureEvidenceMonotonicClock.h"
#include "CaptureClientCore/evidence/CaptureEvidenceProcessContext.h"
#include "CaptureClientCore/evidence/CaptureEvidenceReporter.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceObserver.h"
#include "CaptureClientCore/model/CaptureClientEndpoints.h"
#include "CaptureClientCore/model/CaptureEvidenceHandshake.h"
#include "CaptureClientCore/diagnostics/CaptureRetrySleeper.h"
#include "foundation/Url.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureFoundation {
class CaptureRuntime;
}

namespace CaptureClientCore {

class CaptureNativeEvidenceCoordinator final : public std::enable_shared_from_this<CaptureNativeEvidenceCoordinator> {
public:
    static constexpr int64_t kDefaultFlushIntervalMs = 10'000;
    static constexpr int64_t kObserverBufferCapacity = 512;
    static constexpr int64_t kReporterPendingBatches = 8;
    static constexpr std::string_view kUploadPath = "/v1/capture/evidence";
    static constexpr std::string_view kDesktopClockDomain = "macos_continuous";
    static constexpr std::size_t kMinimumProcesses = 3;
    static constexpr std::size_t kMaximumProcesses = 16;

    // With the network uploader, a flush every 10,000 ms and the runtime's
    // sleeper. Nothing for an invalid desktop handshake.
    static std::shared_ptr<CaptureNativeEvidenceCoordinator> create(
        CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL,
        CaptureEvidenceDesktopHandshake desktop, std::shared_ptr<const CaptureEvidenceMonotonicClock> clock);
    // The same on the resolved service addresses: uploads go to the gateway
    // base address.
    static std::shared_ptr<CaptureNativeEvidenceCoordinator> create(
        CaptureFoundation::CaptureRuntime& runtime, const CaptureClientEndpoints& endpoints,
        CaptureEvidenceDesktopHandshake desktop, std::shared_ptr<const CaptureEvidenceMonotonicClock> clock);

    // Nothing for an invalid desktop handshake, a flush interval below 1 or
    // a missing uploader or sleeper.
    static std::shared_ptr<CaptureNativeEvidenceCoordinator> create(
        CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL,
        CaptureEvidenceDesktopHandshake desktop, std::shared_ptr<const CaptureEvidenceMonotonicClock> clock,
        std::shared_ptr<CaptureEvidenceBatchUploading> uploader, int64_t flushIntervalMs,
        std::shared_ptr<CaptureRetrySleeper> sleeper);

    ~CaptureNativeEvidenceCoordinator();
    CaptureNativeEvidenceCoordinator(const CaptureNativeEvidenceCoordinator&) = delete;
    CaptureNativeEvidenceCoordinator& operator=(const CaptureNativeEvidenceCoordinator&) = delete;

    // What the controller sends as the handshake's evidence part.
    const CaptureEvidenceHandshakeRequest& handshakeRequest() const { return handshakeRequest_; }

    // The observer to feed, or nothing when the binding is refused or the
    // coordinator is finished. A refused binding changes nothing.
    std::shared_ptr<CaptureNativeEvidenceObserver> activate(const CaptureEvidenceHandshakeBinding& binding);

    // Moves everything the observer has buffered into the reporter and
    // waits for the reporter's flush. Never fails.
    boost::asio::awaitable<void> flushNow();

    // Ends the coordinator once: stops the periodic flush and starts one
    // last flush, which holds the pipeline itself, so releasing the
    // coordinator right after finish() loses nothing. Returns at once.
    void finish();

    // The process context a binding gives this desktop, or nothing when the
    // binding is not usable by it.
    static std::optional<CaptureEvidenceProcessContext> captureEvidenceProcessContext(
        const CaptureEvidenceHandshakeBinding& binding, const CaptureEvidenceDesktopHandshake& desktop);

    // The gateway's process list in a usable order: desktop, gateway,
    // backend, then gateway or web processes, each with its clock domain.
    static bool validCaptureEvidenceProcessOrdering(const std::vector<CaptureEvidenceProcessHeader>& processes);

    // The desktop handshake's own checks (version, build, revision, clock).
    static bool isValidDesktopHandshake(const CaptureEvidenceDesktopHandshake& desktop);

private:
    CaptureNativeEvidenceCoordinator(CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL,
                                     CaptureEvidenceDesktopHandshake desktop,
                                     std::shared_ptr<const CaptureEvidenceMonotonicClock> clock,
                                     std::shared_ptr<CaptureEvidenceBatchUploading> uploader, int64_t flushIntervalMs,
                                     std::shared_ptr<CaptureRetrySleeper> sleeper);

    CaptureFoundation::CaptureTask<void> startPeriodicFlush();

    // Drains the observer into the reporter (after rebinding it to
    // `binding` when there is one) and waits for its flush.
    static boost::asio::awaitable<void> flushPipeline(std::shared_ptr<CaptureNativeEvidenceObserver> observer,
                                                      std::shared_ptr<CaptureEvidenceReporter> reporter,
                                                      std::optional<CaptureEvidenceHandshakeBinding> binding);

    CaptureFoundation::CaptureRuntime& runtime_;
    const CaptureEvidenceHandshakeRequest handshakeRequest_;
    const CaptureFoundation::Url baseURL_;
    const std::shared_ptr<const CaptureEvidenceMonotonicClock> clock_;
    const std::shared_ptr<CaptureEvidenceBatchUploading> uploader_;
    const int64_t flushIntervalMs_;
    const std::shared_ptr<CaptureRetrySleeper> sleeper_;

    std::mutex lock_;
    std::shared_ptr<CaptureNativeEvidenceObserver> observer_;          // guarded by lock_
    std::shared_ptr<CaptureEvidenceReporter> reporter_;                // guarded by lock_
    std::optional<CaptureEvidenceHandshakeBinding> binding_;           // guarded by lock_
    std::optional<CaptureEvidenceProcessContext> processContext_;      // guarded by lock_
    std::optional<CaptureFoundation::CaptureTask<void>> periodicTask_;  // guarded by lock_
    bool finished_ = false;                                            // guarded by lock_
};

}  // namespace CaptureClientCore
