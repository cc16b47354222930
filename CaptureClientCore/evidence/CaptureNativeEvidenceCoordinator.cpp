/*
 * Decides whether a handshake reply may be used for this desktop, and keeps one observer and
 * reporter pair running for it. activate() checks the binding, then returns the current observer,
 * rebinds the current reporter, or installs a new pair and retires the old one. The first
 * installed pair also starts a periodic task, which calls flushNow() after each interval. Each
 * flush goes through flushPipeline(): rebind if needed, drain, enqueue, upload. The lock protects
 * the installed pair, its binding and the finished flag; methods copy what they need under it and
 * do the work after releasing it.
 */
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"

#include <utility>

#include "CaptureClientCore/evidence/URLSessionCaptureEvidenceUploader.h"
#include "foundation/CaptureError.h"
#include "foundation/async/CaptureRuntime.h"

namespace CaptureClientCore {

namespace validation = CaptureEvidenceValidation;

namespace {

constexpr std::string_view kHeaderRecordType = "capture_evidence_header";
// Required of the report header and also, as the compatible version, of each process in it.
constexpr int64_t kSchemaVersion = 1;
constexpr int64_t kBackendEarliestUtcMs = 1'000'000'000'000;  // 2001-09-09T01:46:40Z

bool hasKindAndDomain(const CaptureEvidenceProcessHeader& process, std::string_view kind, std::string_view domain) {
    return process.provenance.kind == kind && process.clockSync.domain == domain;
}

}  // namespace

// Both the default and the full create() refuse a desktop that fails this, so activate() later
// compares bindings only with a handshake that passed.
bool CaptureNativeEvidenceCoordinator::isValidDesktopHandshake(const CaptureEvidenceDesktopHandshake& desktop) {
    return validation::isValidAppVersion(desktop.appVersion) && validation::isValidBuildNumber(desktop.buildNumber) &&
           validation::isValidGitRevision(desktop.gitRevision) && desktop.clockSync.domain == kDesktopClockDomain &&
           validation::isValidUtcMs(desktop.clockSync.utcMs) &&
           validation::isValidMonotonicMs(desktop.clockSync.monotonicMs);
}

bool CaptureNativeEvidenceCoordinator::validCaptureEvidenceProcessOrdering(
    const std::vector<CaptureEvidenceProcessHeader>& processes) {
    // Without this test an empty list, or one with only a desktop and a gateway, would pass,
    // because the loop checks just the positions that exist.
    if (processes.size() < kMinimumProcesses) return false;
    for (std::size_t index = 0; index < processes.size(); ++index) {
        const CaptureEvidenceProcessHeader& process = processes[index];
        if (process.provenance.compatibleSchemaVersion != kSchemaVersion) return false;
        if (!validation::isValidUtcMs(process.clockSync.utcMs)) return false;
        if (!validation::isValidMonotonicMs(process.clockSync.monotonicMs)) return false;
        switch (index) {
            case 0:
                if (!hasKindAndDomain(process, "desktop", kDesktopClockDomain)) return false;
                break;
            case 1:
                if (!hasKindAndDomain(process, "gateway", "server_monotonic")) return false;
                break;
            case 2:
                // The backend's clock is the Unix epoch itself: both readings
                // are one and the same, and a plausible time.
                if (!hasKindAndDomain(process, "convex", "server_epoch")) return false;
                // 999,999,999,999 is refused, 1,000,000,000,000 is accepted.
                if (process.clockSync.utcMs < kBackendEarliestUtcMs) return false;
                // utcMs is at most 2^53 - 1 here, so the conversion is exact.
                if (process.clockSync.monotonicMs != static_cast<double>(process.clockSync.utcMs)) return false;
                break;
            default:
                // From the fourth place on, gateways and web processes may be mixed in any order
                // and number; the upper limit on the list is checked by
                // captureEvidenceProcessContext().
                if (!hasKindAndDomain(process, "gateway", "server_monotonic") &&
                    !hasKindAndDomain(process, "web", "browser_performance")) {
                    return false;
                }
        }
    }
    return true;
}

// Accepts a binding only if its first process repeats what this desktop sent in its handshake. Any
// mismatch gives nothing, and no state is touched, so activate() can call it before taking the
// lock.
std::optional<CaptureEvidenceProcessContext> CaptureNativeEvidenceCoordinator::captureEvidenceProcessContext(
    const CaptureEvidenceHandshakeBinding& binding, const CaptureEvidenceDesktopHandshake& desktop) {
    if (binding.uploadPath != kUploadPath) return std::nullopt;
    if (!validation::isValidUploadToken(binding.uploadToken)) return std::nullopt;
    const CaptureEvidenceReportHeader& header = binding.header;
    if (header.recordType != kHeaderRecordType || header.schemaVersion != kSchemaVersion) return std::nullopt;
    if (header.processes.size() < kMinimumProcesses || header.processes.size() > kMaximumProcesses) {
        return std::nullopt;
    }
    // The desktop must be the first process: the code below reads its own entry with front() and
    // passes index 0 to the context.
    if (binding.desktopProcessIndex != 0) return std::nullopt;
    if (!validCaptureEvidenceProcessOrdering(header.processes)) return std::nullopt;

    const CaptureEvidenceProvenance& own = header.processes.front().provenance;
    const CaptureEvidenceClockSync& ownClock = header.processes.front().clockSync;
    // These fields are optional in the header. Comparing with a filled optional makes a missing
    // value fail just like a different one.
    if (own.kind != "desktop" || own.platform != std::optional<std::string>("macos")) return std::nullopt;
    if (own.compatibleSchemaVersion != kSchemaVersion) return std::nullopt;
    if (own.appVersion != std::optional<std::string>(desktop.appVersion)) return std::nullopt;
    if (own.buildNumber != std::optional<std::string>(desktop.buildNumber)) return std::nullopt;
    if (own.gitRevision != desktop.gitRevision) return std::nullopt;
    // Compared exactly, with no tolerance. The clock reading ties the reply to this coordinator's
    // own handshake, so a binding made for another reading is refused even when version and build
    // agree.
    if (ownClock.domain != desktop.clockSync.domain || ownClock.utcMs != desktop.clockSync.utcMs ||
        ownClock.monotonicMs != desktop.clockSync.monotonicMs) {
        return std::nullopt;
    }
    // The hash is the one provenance value taken from the reply, as the desktop handshake is not
    // asked for it; it must be present before it is dereferenced below.
    if (!own.artifactSha256) return std::nullopt;

    CaptureEvidenceDesktopProvenance provenance{desktop.appVersion, desktop.buildNumber, desktop.gitRevision,
                                                *own.artifactSha256};
    return CaptureEvidenceProcessContext::make(header.sessionAlias, 0, std::move(provenance),
                                               desktop.clockSync.monotonicMs);
}

std::shared_ptr<CaptureNativeEvidenceCoordinator> CaptureNativeEvidenceCoordinator::create(
    CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL,
    CaptureEvidenceDesktopHandshake desktop, std::shared_ptr<const CaptureEvidenceMonotonicClock> clock) {
    // Checked before the uploader is built, so an invalid desktop costs no network setup. The full
    // create() checks it again for callers that come to it directly.
    if (!isValidDesktopHandshake(desktop)) return nullptr;
    std::shared_ptr<CaptureEvidenceBatchUploading> uploader;
    try {
        uploader = std::make_shared<URLSessionCaptureEvidenceUploader>(runtime);
    } catch (const CaptureFoundation::CaptureError&) {
        // No trusted roots to verify the gateway with: evidence stays off
        // rather than failing the session that asked for it.
        return nullptr;
    }
    return create(runtime, std::move(baseURL), std::move(desktop), std::move(clock), std::move(uploader),
                  kDefaultFlushIntervalMs, std::make_shared<TaskCaptureRetrySleeper>(runtime));
}

std::shared_ptr<CaptureNativeEvidenceCoordinator> CaptureNativeEvidenceCoordinator::create(
    CaptureFoundation::CaptureRuntime& runtime, const CaptureClientEndpoints& endpoints,
    CaptureEvidenceDesktopHandshake desktop, std::shared_ptr<const CaptureEvidenceMonotonicClock> clock) {
    return create(runtime, endpoints.gatewayBaseURL, std::move(desktop), std::move(clock));
}

std::shared_ptr<CaptureNativeEvidenceCoordinator> CaptureNativeEvidenceCoordinator::create(
    CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL,
    CaptureEvidenceDesktopHandshake desktop, std::shared_ptr<const CaptureEvidenceMonotonicClock> clock,
    std::shared_ptr<CaptureEvidenceBatchUploading> uploader, int64_t flushIntervalMs,
    std::shared_ptr<CaptureRetrySleeper> sleeper) {
    if (!isValidDesktopHandshake(desktop) || flushIntervalMs <= 0 || !uploader || !sleeper) return nullptr;
    // The constructor is private, which std::make_shared cannot reach. Shared ownership is
    // required, because startPeriodicFlush() takes a weak pointer to this object and would get an
    // empty one otherwise.
    return std::shared_ptr<CaptureNativeEvidenceCoordinator>(
        new CaptureNativeEvidenceCoordinator(runtime, std::move(baseURL), std::move(desktop), std::move(clock),
                                             std::move(uploader), flushIntervalMs, std::move(sleeper)));
}

// The runtime is kept by reference, and the periodic task keeps a pointer to it, so it must
// outlive both.
CaptureNativeEvidenceCoordinator::CaptureNativeEvidenceCoordinator(
    CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL,
    CaptureEvidenceDesktopHandshake desktop, std::shared_ptr<const CaptureEvidenceMonotonicClock> clock,
    std::shared_ptr<CaptureEvidenceBatchUploading> uploader, int64_t flushIntervalMs,
    std::shared_ptr<CaptureRetrySleeper> sleeper)
    : runtime_(runtime),
      handshakeRequest_{std::move(desktop)},
      baseURL_(std::move(baseURL)),
      clock_(std::move(clock)),
      uploader_(std::move(uploader)),
      flushIntervalMs_(flushIntervalMs),
      sleeper_(std::move(sleeper)) {}

// Cancels the wait but starts no flush; evidence still buffered is sent only if finish() was
// called before.
CaptureNativeEvidenceCoordinator::~CaptureNativeEvidenceCoordinator() {
    // The periodic task holds the coordinator only weakly; stop its wait
    // rather than let it sleep out the interval for nothing.
    std::optional<CaptureFoundation::CaptureTask<void>> task;
    {
        std::lock_guard guard(lock_);
        task = std::move(periodicTask_);
    }
    if (task) task->cancel();
}

std::shared_ptr<CaptureNativeEvidenceObserver> CaptureNativeEvidenceCoordinator::activate(
    const CaptureEvidenceHandshakeBinding& binding) {
    std::optional<CaptureEvidenceProcessContext> context =
        captureEvidenceProcessContext(binding, handshakeRequest_.desktop);
    if (!context) return nullptr;

    // Both candidates are built before the lock is taken, and are simply dropped if the current
    // pair turns out to be kept.
    auto candidateObserver = std::make_shared<CaptureNativeEvidenceObserver>(*context, clock_, kObserverBufferCapacity);
    auto candidateReporter =
        CaptureEvidenceReporter::create(runtime_, baseURL_, binding, uploader_, kReporterPendingBatches);
    if (!candidateReporter) return nullptr;

    std::shared_ptr<CaptureNativeEvidenceObserver> result;
    std::shared_ptr<CaptureEvidenceReporter> rebindReporter;
    std::shared_ptr<CaptureNativeEvidenceObserver> retiredObserver;
    std::shared_ptr<CaptureEvidenceReporter> retiredReporter;
    bool startPeriodic = false;
    {
        std::lock_guard guard(lock_);
        // Tested under the same lock that finish() uses: a pair is either installed before
        // finish() takes its copy, and gets the last flush, or is not installed at all.
        if (finished_) return nullptr;
        if (binding_ == binding && observer_) return observer_;
        // The context is made from the session alias, the provenance and the clock reading, not
        // from the upload token. A reply that changes only the token therefore keeps the observer
        // with its buffered evidence and the reporter with its queue and ordinals.
        if (processContext_ == context && observer_ && reporter_) {
            binding_ = binding;
            result = observer_;
            rebindReporter = reporter_;
        } else {
            if (observer_ && reporter_) {
                retiredObserver = observer_;
                retiredReporter = reporter_;
            }
            observer_ = candidateObserver;
            reporter_ = candidateReporter;
            binding_ = binding;
            processContext_ = context;
            result = candidateObserver;
            // One periodic task serves all later pairs, because flushNow() looks up the installed
            // one each time.
            startPeriodic = !periodicTask_.has_value();
        }
    }

    if (rebindReporter) {
        // Runs as a task because activate() cannot wait. A flush that gets there first loses
        // nothing, since flushNow() passes the stored binding to the reporter as well.
        runtime_.spawn([reporter = rebindReporter, binding]() -> boost::asio::awaitable<void> {
            co_await reporter->rebind(binding);
        });
    }
    if (retiredObserver) {
        // The replaced pair is drained and flushed once on its own; nothing
        // else keeps it.
        runtime_.spawn([observer = retiredObserver, reporter = retiredReporter]() -> boost::asio::awaitable<void> {
            // No binding is passed: the retired reporter finishes under the one it already holds,
            // as the new one belongs to a different context.
            co_await flushPipeline(observer, reporter, std::nullopt);
        });
    }
    if (startPeriodic) {
        CaptureFoundation::CaptureTask<void> task = startPeriodicFlush();
        bool keep = false;
        {
            std::lock_guard guard(lock_);
            // The lock was released while the task was started, so the conditions are checked
            // again. Another activate() may have stored its task, or finish() may have run; the
            // surplus task is then cancelled.
            keep = !finished_ && !periodicTask_.has_value();
            if (keep) periodicTask_ = task;
        }
        if (!keep) task.cancel();
    }
    return result;
}

// Waits first and flushes afterwards, and the next wait begins only when the flush has ended. With
// an interval of 10,000 ms and a first flush lasting 3,000 ms, flushes start at about 10,000 and
// 23,000 ms.
CaptureFoundation::CaptureTask<void> CaptureNativeEvidenceCoordinator::startPeriodicFlush() {
    std::weak_ptr<CaptureNativeEvidenceCoordinator> weak = weak_from_this();
    CaptureFoundation::CaptureRuntime* runtime = &runtime_;
    return runtime_.spawn([weak, runtime, sleeper = sleeper_,
                           interval = flushIntervalMs_]() -> boost::asio::awaitable<void> {
        for (;;) {
            if (CaptureFoundation::isCurrentTaskCancelled() || weak.expired()) co_return;
            co_await sleeper->sleep(interval);
            // Checked again because the cancellation may have come during the wait; finish() makes
            // its own last flush.
            if (CaptureFoundation::isCurrentTaskCancelled()) co_return;
            std::shared_ptr<CaptureNativeEvidenceCoordinator> self = weak.lock();
            if (!self) co_return;
            // The flush runs as a task of its own, so that finish() ends the
            // wait but never cuts off an upload in progress: the final flush
            // would find that upload in flight and leave its batches to it,
            // and a cancelled upload would strand them in the queue.
            auto flush = [self]() -> boost::asio::awaitable<void> { co_await self->flushNow(); };
            CaptureFoundation::CaptureTask<void> flushing = runtime->spawn(std::move(flush));
            self.reset();  // the flush holds the coordinator for its own span only
            co_await flushing.join();
        }
    });
}

// Takes its arguments by value, so the coroutine owns the pair while it is suspended, even after
// the coordinator has replaced it or is gone.
boost::asio::awaitable<void> CaptureNativeEvidenceCoordinator::flushPipeline(
    std::shared_ptr<CaptureNativeEvidenceObserver> observer, std::shared_ptr<CaptureEvidenceReporter> reporter,
    std::optional<CaptureEvidenceHandshakeBinding> binding) {
    // Neither exists until the first activate() succeeds.
    if (!observer || !reporter) co_return;
    // Comes before enqueue(), so that the batches made from this drain already carry the new
    // header.
    if (binding) co_await reporter->rebind(*binding);
    CaptureEvidenceDrain drain = observer->drainBufferedEvidence();
    co_await reporter->enqueue(std::move(drain));
    // If another flush is uploading, this returns at once, and that flush goes on to the batches
    // just queued.
    co_await reporter->flush();
}

boost::asio::awaitable<void> CaptureNativeEvidenceCoordinator::flushNow() {
    std::shared_ptr<CaptureNativeEvidenceObserver> observer;
    std::shared_ptr<CaptureEvidenceReporter> reporter;
    std::optional<CaptureEvidenceHandshakeBinding> binding;
    {
        // All three are copied under one lock, so the binding belongs to the reporter it is passed
        // to. The block ends before the wait, as a mutex must not be held while a coroutine is
        // suspended.
        std::lock_guard guard(lock_);
        observer = observer_;
        reporter = reporter_;
        binding = binding_;
    }
    co_await flushPipeline(std::move(observer), std::move(reporter), std::move(binding));
}

void CaptureNativeEvidenceCoordinator::finish() {
    std::optional<CaptureFoundation::CaptureTask<void>> task;
    std::shared_ptr<CaptureNativeEvidenceObserver> observer;
    std::shared_ptr<CaptureEvidenceReporter> reporter;
    std::optional<CaptureEvidenceHandshakeBinding> binding;
    {
        std::lock_guard guard(lock_);
        // A second call stops here, so there is only one last flush.
        if (finished_) return;
        finished_ = true;
        task = std::move(periodicTask_);
        // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
        periodicTask_.reset();
        observer = observer_;
        reporter = reporter_;
        binding = binding_;
    }
    // Cancelled after the lock is released, so that nothing run by the cancellation can meet a
    // held lock.
    if (task) task->cancel();
    if (observer && reporter) {
        // The final flush holds the pipeline itself, not the coordinator.
        runtime_.spawn([observer, reporter, binding]() -> boost::asio::awaitable<void> {
            co_await flushPipeline(observer, reporter, binding);
        });
    }
}

}  // namespace CaptureClientCore
