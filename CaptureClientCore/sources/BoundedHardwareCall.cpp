/*
 * Non-template part of the bounded call: the state its templates share and the event lines they
 * write. Each reservation enters the registry under an owner tag and leaves it when its work
 * returns, when it is refused, or when a leak report collects it. Blocks on work threads and
 * timers hold the shared core, so these functions may run after the instance is gone. The registry
 * and the owner provider are guarded by one lock, which is let go before anything is logged.
 */
#include "CaptureClientCore/sources/BoundedHardwareCall.h"

#include <algorithm>
#include <array>
#include <thread>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "foundation/async/SerialQueueRelease.h"

namespace CaptureClientCore {

namespace {

// Read in both directions, by value and by text. The array size must equal the number of rows: a
// spare row would be zero-filled and make empty text parse as createReference.
constexpr std::array<std::pair<BoundedHardwareCall::Operation, std::string_view>, 9> operationNames{{
    {BoundedHardwareCall::Operation::createReference, "create_reference"},
    {BoundedHardwareCall::Operation::startMicrophone, "start_microphone"},
    {BoundedHardwareCall::Operation::readRoute, "read_route"},
    {BoundedHardwareCall::Operation::readDevices, "read_devices"},
    {BoundedHardwareCall::Operation::startMonitor, "start_monitor"},
    {BoundedHardwareCall::Operation::stopMonitor, "stop_monitor"},
    {BoundedHardwareCall::Operation::readMonitorHealth, "read_monitor_health"},
    {BoundedHardwareCall::Operation::create, "create"},
    {BoundedHardwareCall::Operation::readProcesses, "read_processes"},
}};

constexpr std::string_view kStage = "hardware_call";

// Operations whose "ok", "failed" outcomes stay out of the event log.
bool isRead(BoundedHardwareCall::Operation operation) {
    return operation == BoundedHardwareCall::Operation::readRoute ||
           operation == BoundedHardwareCall::Operation::readDevices ||
           operation == BoundedHardwareCall::Operation::readProcesses ||
           operation == BoundedHardwareCall::Operation::readMonitorHealth;
}

}  // namespace

std::string_view toString(BoundedHardwareCall::Operation operation) {
    for (const auto& [value, name] : operationNames) {
        if (value == operation) return name;
    }
    return "";
}

// The pointer is never read; its type only selects this overload, so null will do.
std::optional<BoundedHardwareCall::Operation> fromString(std::string_view text, BoundedHardwareCall::Operation*) {
    for (const auto& [value, name] : operationNames) {
        if (name == text) return value;
    }
    return std::nullopt;
}

// Both queues are named from the member, since the parameter has been moved from by then; this
// relies on label being declared before them.
BoundedHardwareCall::Core::Core(std::string l, std::shared_ptr<BoundedCallRuntime> r, int64_t capacity)
    : label(std::move(l)),
      runtime(std::move(r)),
      queue(label, capacity),
      expiryQueue(std::make_unique<CaptureFoundation::SerialQueue>(label + ".expiry")) {}

BoundedHardwareCall::Core::~Core() {
    // The last reference may go with a block that ran on the expiry queue
    // (a hung call's, long after its owner): a queue is never torn down on
    // its own thread, and the helper that joins it holds an exit lease.
    CaptureFoundation::releaseSerialQueue(std::move(expiryQueue));
}

// Does nothing when a leak report has already taken the entry, as happens when a leaked call
// returns after all.
void BoundedHardwareCall::Core::unregister(const TrackedCall* call) {
    std::lock_guard guard(registryLock);
    registry.erase(call);
}

void BoundedHardwareCall::Core::count(BoundedCallRuntime::CallOutcome outcome) {
    if (outcome == BoundedCallRuntime::CallOutcome::dropped) droppedAnswers.fetch_add(1);
}

void BoundedHardwareCall::Core::log(Operation operation, int64_t generation, std::string_view outcome, uint64_t since) const {
    // A "failed" outcome is not a problem here: it is logged at info level, and for a read not at
    // all.
    const bool problem = outcome == "timeout" || outcome == "late" || outcome == "leaked";
    if (!problem && isRead(operation)) return;
    const int64_t elapsed = runtime->elapsedMilliseconds(since);
    std::string detail = "op=";
    detail += toString(operation);
    detail += " outcome=";
    detail += outcome;
    detail += " ms=" + std::to_string(elapsed) + " generation=" + std::to_string(generation);
    CaptureDiagnostics::event(kStage, detail, problem ? CaptureDiagnostics::Level::error : CaptureDiagnostics::Level::info,
                              "log(_:generation:outcome:since:)", __LINE__);
}

BoundedHardwareCall::BoundedHardwareCall(std::string label, CaptureFoundation::CaptureRuntime& runtime,
                                         std::shared_ptr<const CaptureMonotonicClock> uptimeClock, int64_t threadCapacity)
    : core_(std::make_shared<Core>(std::move(label), BoundedCallRuntime::create(runtime, std::move(uptimeClock)),
                                   threadCapacity)) {}

// Lets go of one reference to the core; blocks of calls still running keep theirs.
BoundedHardwareCall::~BoundedHardwareCall() = default;

// A reservation copies the provider under this lock and calls it after unlocking, so a replaced
// provider may still be asked once more.
void BoundedHardwareCall::setOwnerProvider(std::function<int64_t()> provider) {
    std::function<int64_t()> previous;
    {
        std::lock_guard guard(core_->registryLock);
        previous = std::exchange(core_->ownerProvider, std::move(provider));
    }
    // The previous provider is released outside the lock.
}

// With owner tags 1, 2, 3 and a limit of 2, the first two entries go and the third stays.
void BoundedHardwareCall::reportLeakedCalls(int64_t notNewerThan) {
    std::vector<Registration> collected;
    {
        std::lock_guard guard(core_->registryLock);
        for (auto it = core_->registry.begin(); it != core_->registry.end();) {
            if (it->second.owner <= notNewerThan) {
                collected.push_back(std::move(it->second));
                it = core_->registry.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The registry is keyed by address, so its order means nothing; reservation order is restored
    // for the report.
    std::sort(collected.begin(), collected.end(),
              [](const Registration& a, const Registration& b) { return a.order < b.order; });
    for (const Registration& registration : collected) {
        // Work stores its outcome before it unregisters, so an entry collected between those steps
        // has answered and is no leak.
        if (registration.call->hasAnswered()) continue;
        core_->log(registration.operation, registration.generation, "leaked", registration.call->startedAt());
    }
}

// Includes calls reserved but not yet run, and hung ones not yet reported.
int64_t BoundedHardwareCall::pendingRegistrationCount() const {
    std::lock_guard guard(core_->registryLock);
    return static_cast<int64_t>(core_->registry.size());
}

}  // namespace CaptureClientCore
