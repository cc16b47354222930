/*
 * Gives the evidence tests a settable clock, an uploader that records requests and replays
 * scripted outcomes, and builders for handshakes, bindings, contexts and drains. The builders draw
 * on one set of constants, so the binding from acceptedBinding(), the context from
 * processContext() and the handshake from desktopHandshake() name the same build and the same
 * clock reading. Envelopes from fenceEnvelopes() go into drainOf(), and what a reporter then sends
 * can be read back from the uploader as raw requests or parsed batches. Clock and uploader each
 * guard their state with a mutex, so a test can look at them while work runs elsewhere.
 */
#pragma once

// Fakes and fixtures shared by the evidence pipeline tests: a settable
// evidence clock, a scripted uploader, and a desktop handshake with a
// binding that the coordinator accepts.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CaptureClientCore/evidence/CaptureEvidenceBatchUploading.h"
#include "CaptureClientCore/evidence/CaptureEvidenceDrain.h"
#include "CaptureClientCore/evidence/CaptureEvidenceMonotonicClock.h"
#include "CaptureClientCore/evidence/CaptureEvidenceProcessContext.h"
#include "CaptureClientCore/model/CaptureEvidenceHandshake.h"
#include "foundation/CaptureError.h"
#include "foundation/Json.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTask.h"
#include "foundation/async/CaptureTimerService.h"

namespace CaptureEvidenceTestSupport {

using namespace CaptureClientCore;

// The reading is optional so that a test can also play a clock that gives no value. Time stands
// still until set() is called.
class ManualEvidenceClock final : public CaptureEvidenceMonotonicClock {
public:
    explicit ManualEvidenceClock(std::optional<double> reading = 1000.0) : reading_(reading) {}
    std::optional<double> evidenceMonotonicMilliseconds() const override {
        std::lock_guard guard(mutex_);
        return reading_;
    }
    void set(std::optional<double> reading) {
        std::lock_guard guard(mutex_);
        reading_ = reading;
    }

private:
    mutable std::mutex mutex_;
    std::optional<double> reading_;
};

// What one scripted upload gives: a status, or a thrown transport error.
struct UploadFails {};
using UploadOutcome = std::variant<int64_t, UploadFails>;

// Records every request. Outcomes come from the script in order, then
// `defaultOutcome`. With `holdMilliseconds` set, each upload waits that long
// on the runtime's (virtual) timers before answering.
class RecordingUploader final : public CaptureEvidenceBatchUploading {
public:
    explicit RecordingUploader(CaptureFoundation::CaptureRuntime& runtime) : runtime_(runtime) {}

    // The request is recorded and its outcome picked before the wait, so overlapping uploads take
    // script entries in the order they started, not the order they finish.
    boost::asio::awaitable<int64_t> upload(CaptureEvidenceUploadRequest request) override {
        // Copied at the start, so a later change of the default affects later uploads. This read
        // is outside the lock, so set the default before uploads start.
        UploadOutcome outcome = defaultOutcome;
        int64_t hold = 0;
        {
            std::lock_guard guard(mutex_);
            requests_.push_back(std::move(request));
            if (!script_.empty()) {
                outcome = script_.front();
                script_.pop_front();
            }
            hold = holdMilliseconds;
            ++outstanding_;
        }
        // The wait runs outside the lock. Holding the mutex across a suspension would block the
        // test from reading the counts and other uploads from starting.
        if (hold > 0) co_await runtime_.timers().sleepFor(hold);
        {
            std::lock_guard guard(mutex_);
            --outstanding_;
        }
        // Cancellation wins over the scripted outcome, yet the request stays recorded and its
        // script entry stays used up. The outstanding count has already gone down here.
        if (CaptureFoundation::isCurrentTaskCancelled()) throw CaptureFoundation::CancellationError();
        if (std::holds_alternative<UploadFails>(outcome)) {
            throw CaptureFoundation::PlatformError("NSURLErrorDomain", -1009, "offline");
        }
        co_return std::get<int64_t>(outcome);
    }

    // Replaces whatever is left of an earlier script instead of adding to it. Recorded requests
    // are kept.
    void script(std::vector<UploadOutcome> outcomes) {
        std::lock_guard guard(mutex_);
        script_.assign(outcomes.begin(), outcomes.end());
    }
    // Returns a copy, so the caller can walk through it while further uploads are added.
    std::vector<CaptureEvidenceUploadRequest> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }
    std::size_t requestCount() const {
        std::lock_guard guard(mutex_);
        return requests_.size();
    }
    int64_t outstanding() const {
        std::lock_guard guard(mutex_);
        return outstanding_;
    }
    // The uploaded bodies parsed.
    std::vector<CaptureFoundation::JsonValue> batches() const {
        std::vector<CaptureFoundation::JsonValue> parsed;
        // requests() takes the lock and copies, so the parsing itself runs unlocked. Taking the
        // lock here as well would deadlock, since the mutex is not recursive.
        for (const auto& request : requests()) parsed.push_back(CaptureFoundation::json::parse(request.body));
        return parsed;
    }

    UploadOutcome defaultOutcome = int64_t{200};
    int64_t holdMilliseconds = 0;

private:
    CaptureFoundation::CaptureRuntime& runtime_;
    // Guards the script, the recorded requests and the outstanding count.
    mutable std::mutex mutex_;
    std::deque<UploadOutcome> script_;
    std::vector<CaptureEvidenceUploadRequest> requests_;
    // Uploads that were recorded but are still in their hold. With no hold set, an upload raises
    // and lowers it without suspending in between.
    int64_t outstanding_ = 0;
};

inline const std::string kSessionAlias = "ve1_AbCdEfGhIjKlMnOpQr_-12";
// A second alias for tests that need a session other than the default one.
inline const std::string kOtherSessionAlias = "ve1_ZZZZZZZZZZZZZZZZZZZZZZ";
inline const std::string kGitRevision = "0123456789abcdef0123456789abcdef01234567";
inline const std::string kArtifact = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
inline const std::string kUploadToken = "upload_token_0123456789_abcdefghij";
// Used by both the handshake and the process context. If the two differed, the context would no
// longer describe the process in the binding.
inline constexpr double kClockSyncMonotonicMs = 12345.5;

inline CaptureEvidenceDesktopHandshake desktopHandshake() {
    return CaptureEvidenceDesktopHandshake{"1.4.0", "140", kGitRevision,
                                           CaptureEvidenceClockSync{"macos_continuous", 1'700'000'000'000,
                                                                    kClockSyncMonotonicMs}};
}

// Header for a process other than the desktop. Platform, app version, build number and artifact
// hash stay at their defaults, since only kind, revision, schema version and clock are filled in.
inline CaptureEvidenceProcessHeader processHeader(std::string kind, std::string domain, int64_t utcMs,
                                                  double monotonicMs) {
    CaptureEvidenceProcessHeader header;
    header.provenance.kind = std::move(kind);
    header.provenance.gitRevision = "rev";
    header.provenance.compatibleSchemaVersion = 1;
    header.clockSync = CaptureEvidenceClockSync{std::move(domain), utcMs, monotonicMs};
    return header;
}

inline CaptureEvidenceProcessHeader desktopProcess() {
    // Version, build, revision and clock are taken from the handshake rather than repeated, so a
    // change there reaches the binding too.
    const CaptureEvidenceDesktopHandshake desktop = desktopHandshake();
    CaptureEvidenceProcessHeader header;
    header.provenance.kind = "desktop";
    header.provenance.platform = "macos";
    header.provenance.appVersion = desktop.appVersion;
    header.provenance.buildNumber = desktop.buildNumber;
    header.provenance.gitRevision = desktop.gitRevision;
    header.provenance.artifactSha256 = kArtifact;
    header.provenance.compatibleSchemaVersion = 1;
    header.clockSync = desktop.clockSync;
    return header;
}

// A binding the coordinator accepts for desktopHandshake().
inline CaptureEvidenceHandshakeBinding acceptedBinding(const std::string& alias = kSessionAlias) {
    CaptureEvidenceHandshakeBinding binding;
    binding.header.recordType = "capture_evidence_header";
    binding.header.schemaVersion = 1;
    binding.header.sessionAlias = alias;
    binding.header.processes = {
        desktopProcess(),
        processHeader("gateway", "server_monotonic", 1'700'000'000'001, 5000.25),
        processHeader("convex", "server_epoch", 1'700'000'000'002, 1'700'000'000'002.0),
    };
    // Must be the position of desktopProcess() in the list above. Reordering the processes means
    // changing this index as well as the default index in processContext() and the one in
    // fenceEnvelope().
    binding.desktopProcessIndex = 0;
    binding.uploadToken = kUploadToken;
    binding.uploadPath = "/v1/capture/evidence";
    return binding;
}

// The defaults describe the desktop entry of acceptedBinding(). Pass another alias or index to get
// a context that does not match it.
inline CaptureEvidenceProcessContext processContext(const std::string& alias = kSessionAlias,
                                                    int64_t processIndex = 0) {
    CaptureEvidenceProcessContext context;
    context.sessionAlias = alias;
    context.processIndex = processIndex;
    context.provenance = CaptureEvidenceDesktopProvenance{"1.4.0", "140", kGitRevision, kArtifact};
    context.clockSyncMonotonicMs = kClockSyncMonotonicMs;
    return context;
}

// A stop-fence envelope at `timestampMs`, as the observer writes it.
inline CaptureEvidenceEnvelope fenceEnvelope(double timestampMs, const std::string& alias = kSessionAlias) {
    CaptureEvidenceEnvelope envelope;
    envelope.sessionAlias = alias;
    // Index 0 is the desktop process in acceptedBinding().
    envelope.processIndex = 0;
    envelope.event.eventName = CaptureEvidenceEventName::nativeStopFence;
    envelope.event.component = CaptureEvidenceComponent::nativeTransport;
    envelope.event.monotonicTimestampMs = timestampMs;
    envelope.event.state = CaptureEvidenceState::fenced;
    envelope.event.errorCode = CaptureEvidenceErrorCode::fenced;
    return envelope;
}

// The dropped count is passed through as given and is not derived from the envelopes, so a test
// can report losses next to any number of events.
inline CaptureEvidenceDrain drainOf(std::vector<CaptureEvidenceEnvelope> envelopes, int64_t droppedRecords,
                                    const CaptureEvidenceProcessContext& context = processContext()) {
    return CaptureEvidenceDrain{context, std::move(envelopes), 512, droppedRecords};
}

// Timestamps rise by 1 ms per envelope, so the events can be told apart: a count of 3 gives 1.0,
// 2.0 and 3.0. A count of zero gives an empty list.
inline std::vector<CaptureEvidenceEnvelope> fenceEnvelopes(int64_t count, double firstTimestampMs = 1.0) {
    std::vector<CaptureEvidenceEnvelope> envelopes;
    for (int64_t i = 0; i < count; ++i) envelopes.push_back(fenceEnvelope(firstTimestampMs + static_cast<double>(i)));
    return envelopes;
}

}  // namespace CaptureEvidenceTestSupport
