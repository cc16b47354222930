/*
 * Sends each event or failure to the unified log, if its level is enabled, and to the installed
 * file sink on the calling thread, then to the installed reporter through a serial queue. Events
 * return without waiting for the file, while failures wait until the sink has written and
 * synchronized them. Sink and reporter sit in two process-wide boxes, each with its own mutex;
 * recording copies the shared pointer out and works on the copy with the lock released. Reporter
 * calls collect in a mailbox that a queued task empties.
 */
#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnosticsFileSink.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/diagnostics/CaptureHostTime.h"
#include "foundation/CaptureError.h"
#include "foundation/async/SerialQueue.h"

namespace CaptureClientCore {

namespace {

constexpr const char* kSubsystem = "com.kelbrin.capture-client";
constexpr const char* kCategory = "capture";
constexpr const char* kReporterQueueLabel = "com.kelbrin.capture-diagnostics.reporter";
constexpr const char* kEventFormat = "capture event stage=%{public}s at=%{public}s:%{public}lu detail=%{public}s";
constexpr const char* kFailureFormat =
    "capture failure stage=%{public}s at=%{public}s:%{public}lu type=%{public}s detail=%{public}s";

// The process-wide state below is made on first use and never torn down:
// diagnostics may still arrive while static objects are being destroyed.

struct SinkBox {
    std::mutex lock;
    std::shared_ptr<CaptureDiagnosticsFileSink> sink;
};

struct ReporterBox {
    std::mutex lock;
    std::shared_ptr<CaptureDiagnosticsReporting> reporter;
};

SinkBox& sinkBox() {
    static SinkBox* box = new SinkBox;
    return *box;
}

ReporterBox& reporterBox() {
    static ReporterBox* box = new ReporterBox;
    return *box;
}

// Its address is the reporter queue's marker key; the queue holds 1 under it.
const char reporterQueueKey = 0;

// The marker is set before the queue is handed out, so flush() can recognise a task running on it
// through currentSpecific().
CaptureFoundation::SerialQueue& reporterQueue() {
    static CaptureFoundation::SerialQueue* queue = [] {
        auto* made = new CaptureFoundation::SerialQueue(kReporterQueueLabel);
        made->setSpecific(&reporterQueueKey, 1);
        return made;
    }();
    return *queue;
}

// Reporter calls on their way to the reporter queue. Only the first call of
// a burst posts a task; that task runs, in order, every call waiting by the
// time it starts, so a burst of events costs one hand-off to the queue.
struct ReporterCall {
    // Fixed when the call is recorded: a reporter replaced afterwards still gets the calls already
    // queued for it, and lives at least until they have run.
    std::shared_ptr<CaptureDiagnosticsReporting> reporter;
    std::string stage;
    std::string detail;      // events
    bool isError = false;    // events
    bool isFailure = false;
    std::exception_ptr error;  // failures
};

struct ReporterMailbox {
    std::mutex lock;
    std::vector<ReporterCall> pending;
    bool drainPosted = false;
    std::vector<ReporterCall> running;  // only on the reporter queue
};

ReporterMailbox& reporterMailbox() {
    static ReporterMailbox* mailbox = new ReporterMailbox;
    return *mailbox;
}

// Runs the calls with the lock released, so a reporter that records diagnostics from inside a call
// can queue them without deadlock; they run in a later task. If events A, B and C arrive before
// the task starts, A posts it and one run handles all three in that order.
void runReporterCalls() {
    ReporterMailbox& mailbox = reporterMailbox();
    {
        std::lock_guard guard(mailbox.lock);
        // The running list is empty here, so the swap leaves pending empty and the two vectors
        // trade storage. Clearing the flag under the same lock means that a call added later posts
        // a task of its own.
        mailbox.running.swap(mailbox.pending);
        mailbox.drainPosted = false;
    }
    for (ReporterCall& call : mailbox.running) {
        if (call.isFailure) {
            // The code is worked out when the call runs, off the caller's thread.
            call.reporter->reportFailure(call.stage, CaptureDiagnostics::code(call.error), call.error);
        } else {
            call.reporter->reportEvent(call.stage, call.detail, call.isError);
        }
    }
    mailbox.running.clear();
}

void queueReporterCall(ReporterCall call) {
    ReporterMailbox& mailbox = reporterMailbox();
    {
        std::lock_guard guard(mailbox.lock);
        mailbox.pending.push_back(std::move(call));
        if (mailbox.drainPosted) return;
        mailbox.drainPosted = true;
    }
    reporterQueue().async(runReporterCalls);
}

// Returns a counted copy, so the sink outlives the caller's use of it even if install() replaces
// it meanwhile.
std::shared_ptr<CaptureDiagnosticsFileSink> installedSink() {
    SinkBox& box = sinkBox();
    std::lock_guard guard(box.lock);
    return box.sink;
}

std::shared_ptr<CaptureDiagnosticsReporting> installedReporter() {
    ReporterBox& box = reporterBox();
    std::lock_guard guard(box.lock);
    return box.reporter;
}

bool isErrorLevel(CaptureDiagnostics::Level level) {
    return level == CaptureDiagnostics::Level::error || level == CaptureDiagnostics::Level::fault;
}

std::string describe(const CaptureFoundation::ErrorIdentity& identity) {
    return "domain=" + identity.domain + " code=" + std::to_string(identity.code);
}

// What the reporter receives for an error passed by reference outside its
// catch block: a copy of everything diagnostics reads off the error.
class CapturedDiagnosticsError final : public CaptureFoundation::CaptureError {
public:
    // The diagnostics code is handed in ready made because the original may be gone when the
    // reporter runs. For a cancellation it is "cancelled", which CaptureDiagnostics::code() then
    // returns through its CaptureError branch, although this object is no CancellationError.
    CapturedDiagnosticsError(const std::exception& error, CaptureFoundation::ErrorIdentity identity,
                             std::string diagnosticsCode)
        : CaptureError(error.what()), identity_(std::move(identity)), diagnosticsCode_(std::move(diagnosticsCode)) {}

    std::string qualifiedTypeName() const override { return identity_.qualifiedTypeName; }
    std::string domain() const override { return identity_.domain; }
    int64_t code() const override { return identity_.code; }
    std::optional<std::string> diagnosticsCode() const override { return diagnosticsCode_; }

private:
    CaptureFoundation::ErrorIdentity identity_;
    std::string diagnosticsCode_;
};

// The error as a value the reporter can keep: the exception being handled
// when it is that very object, otherwise a copy of its identity.
std::exception_ptr retainable(const std::exception& error, const CaptureFoundation::ErrorIdentity& identity) {
    if (std::exception_ptr current = std::current_exception()) {
        // Rethrowing gives access to the handled object by reference; matching addresses prove
        // that current owns the very error passed in. Any other error falls through to the copy.
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& handled) {
            if (&handled == &error) return current;
        } catch (...) {
        }
    }
    return std::make_exception_ptr(CapturedDiagnosticsError(error, identity, CaptureDiagnostics::code(error)));
}

// The sink's write and sync come before the report is queued, so the line has a chance to survive
// a process that ends right after the failure. The stage is copied for the reporter because the
// view may not outlive this call.
void recordFailure(std::string_view stage, const CaptureFoundation::ErrorIdentity& identity,
                   const std::exception_ptr& error, std::string_view function, uint64_t line) {
    const CapturePlatform::UnifiedLogger& log = CaptureDiagnostics::logger();
    const std::string description = describe(identity);
    if (log.isEnabled(CaptureDiagnostics::Level::error)) {
        log.log(CaptureDiagnostics::Level::error, kFailureFormat,
                {std::string(stage), std::string(function), std::to_string(line), identity.qualifiedTypeName,
                 description});
    }

    if (auto sink = installedSink()) {
        std::string message;
        message.append("capture failure stage=").append(stage);
        message.append(" at=").append(function).append(":").append(std::to_string(line));
        message.append(" type=").append(identity.qualifiedTypeName);
        message.append(" detail=").append(description);
        sink->appendSynchronously(CaptureDiagnosticsFileSink::Level::error, message);
    }

    if (auto reporter = installedReporter()) {
        ReporterCall call;
        call.reporter = std::move(reporter);
        call.stage = std::string(stage);
        call.isFailure = true;
        call.error = error;
        queueReporterCall(std::move(call));
    }
}

}  // namespace

const CapturePlatform::UnifiedLogger& CaptureDiagnostics::logger() {
    static const CapturePlatform::UnifiedLogger* logger = new CapturePlatform::UnifiedLogger(kSubsystem, kCategory);
    return *logger;
}

void CaptureDiagnostics::event(std::string_view stage, std::string_view detail, Level level,
                               std::string_view function, uint64_t line) {
    const CapturePlatform::UnifiedLogger& log = logger();
    if (log.isEnabled(level)) {
        log.log(level, kEventFormat,
                {std::string(stage), std::string(function), std::to_string(line), std::string(detail)});
    }

    const bool isError = isErrorLevel(level);
    if (auto sink = installedSink()) {
        std::string message;
        // The fixed text takes 33 characters, which leaves 7 for the line number before the string
        // has to grow.
        message.reserve(40 + stage.size() + function.size() + detail.size());
        message.append("capture event stage=").append(stage);
        message.append(" at=").append(function).append(":").append(std::to_string(line));
        message.append(" detail=").append(detail);
        sink->append(isError ? CaptureDiagnosticsFileSink::Level::error : CaptureDiagnosticsFileSink::Level::info,
                     message);
    }

    if (auto reporter = installedReporter()) {
        ReporterCall call;
        call.reporter = std::move(reporter);
        call.stage = std::string(stage);
        call.detail = std::string(detail);
        call.isError = isError;
        queueReporterCall(std::move(call));
    }
}

void CaptureDiagnostics::failure(std::string_view stage, std::exception_ptr error, std::string_view function,
                                 uint64_t line) {
    recordFailure(stage, CaptureFoundation::identify(error), error, function, line);
}

void CaptureDiagnostics::failure(std::string_view stage, const std::exception& error, std::string_view function,
                                 uint64_t line) {
    const CaptureFoundation::ErrorIdentity identity = CaptureFoundation::identify(error);
    recordFailure(stage, identity, retainable(error, identity), function, line);
}

std::string CaptureDiagnostics::code(std::exception_ptr error) {
    // Rethrowing a null pointer is undefined, so an empty error is identified without it.
    if (!error) return describe(CaptureFoundation::identify(error));
    try {
        // Rethrows to reach the object behind the pointer and lets the other overload choose the
        // code; something that is not a std::exception is identified through the pointer instead.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return code(e);
    } catch (...) {
        return describe(CaptureFoundation::identify(error));
    }
}

std::string CaptureDiagnostics::code(const std::exception& error) {
    // Checked ahead of the error's own code, so a cancellation reads the same whatever code its
    // type may carry. Casting the address gives null on a mismatch, where casting a reference
    // would throw.
    if (dynamic_cast<const CaptureFoundation::CancellationError*>(&error) != nullptr) return "cancelled";
    if (const auto* own = dynamic_cast<const CaptureFoundation::CaptureError*>(&error)) {
        if (std::optional<std::string> shortCode = own->diagnosticsCode()) return *shortCode;
    }
    return describe(CaptureFoundation::identify(error));
}

// Releasing the last reference runs the sink's destructor, which writes out its buffer and closes
// the file; done under the lock, that would hold up other threads that are recording.
void CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsFileSink> sink) {
    std::shared_ptr<CaptureDiagnosticsFileSink> previous;
    {
        SinkBox& box = sinkBox();
        std::lock_guard guard(box.lock);
        previous = std::exchange(box.sink, std::move(sink));
    }
    // `previous` goes away here, outside the lock.
}

// The old reporter is likewise released after the lock. Its destructor is the app's code, and if
// it recorded an event it would lock this same non-recursive mutex again.
void CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting> reporter) {
    std::shared_ptr<CaptureDiagnosticsReporting> previous;
    {
        ReporterBox& box = reporterBox();
        std::lock_guard guard(box.lock);
        previous = std::exchange(box.reporter, std::move(reporter));
    }
}

void CaptureDiagnostics::flush() {
    if (auto sink = installedSink()) sink->flush();
    if (CaptureFoundation::SerialQueue::currentSpecific(&reporterQueueKey) == intptr_t{1}) return;
    // An empty task at the end of a serial queue: when it has run, so have the tasks posted before
    // it. Inside a reporter call this would wait for itself, hence the check above.
    reporterQueue().sync([] {});
}

int64_t CaptureDiagnostics::elapsedMilliseconds(uint64_t continuousInstantNanoseconds) {
    const uint64_t now = SystemCaptureContinuousClock().nowNanoseconds();
    // Comparing first keeps the unsigned subtraction from wrapping to a huge value when the
    // instant lies ahead.
    if (continuousInstantNanoseconds >= now) return 0;
    const uint64_t elapsed = now - continuousInstantNanoseconds;
    // Whole seconds and the rest are converted apart: 2,345,678,901 ns gives 2 * 1000 + 345 = 2345
    // ms.
    const auto milliseconds = static_cast<int64_t>((elapsed / 1'000'000'000ULL) * 1000ULL +
                                                   (elapsed % 1'000'000'000ULL) / 1'000'000ULL);
    return milliseconds < 1 ? 0 : milliseconds;
}

int64_t CaptureDiagnostics::elapsedMillisecondsSinceNanoseconds(uint64_t hostNanoseconds) {
    const uint64_t now = CaptureCapability::CaptureHostTime::nowNanoseconds();
    if (hostNanoseconds >= now) return 0;
    return static_cast<int64_t>((now - hostNanoseconds) / 1'000'000ULL);
}

}  // namespace CaptureClientCore
