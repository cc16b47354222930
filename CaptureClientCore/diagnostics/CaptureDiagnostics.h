#pragma once

// The system's single diagnostics path. Process-wide, callable from any
// thread. Every event and failure goes to the unified log, then to the
// installed daily file sink, then to the installed reporter.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unified_log/UnifiedLog.h"

namespace CaptureClientCore {

class CaptureDiagnosticsFileSink;

// Implemented by the embedding app. Calls arrive on the reporter queue
// ("com.kelbrin.capture-diagnostics.reporter"), one at a time.
class CaptureDiagnosticsReporting {
public:
    virtual ~CaptureDiagnosticsReporting() = default;
    virtual void reportFailure(const std::string& stage, const std::string& code, std::exception_ptr error) = 0;
    virtual void reportEvent(const std::string& stage, const std::string& detail, bool isError) = 0;
};

class CaptureDiagnostics {
public:
    CaptureDiagnostics() = delete;

    using Level = CapturePlatform::OSLogType;

    static const CapturePlatform::UnifiedLogger& logger();

    // "capture event stage=<stage> at=<function>:<line> detail=<detail>".
    // `function` is the caller's signature; pass the Swift-style one where a
    // caller has it fixed ("start(handoff:restorationPolicy:initialMicrophoneMuted:)").
    static void event(std::string_view stage, std::string_view detail,
                      Level level = Level::info,
                      std::string_view function = __builtin_FUNCTION(),
                      uint64_t line = __builtin_LINE());

    // "capture failure stage=<stage> at=<function>:<line> type=<type> detail=domain=<d> code=<n>".
    // Returns once the line is written and synchronized by the installed sink.
    static void failure(std::string_view stage, std::exception_ptr error,
                        std::string_view function = __builtin_FUNCTION(),
                        uint64_t line = __builtin_LINE());
    static void failure(std::string_view stage, const std::exception& error,
                        std::string_view function = __builtin_FUNCTION(),
                        uint64_t line = __builtin_LINE());

    // The short code of an error for event details: "cancelled" for a
    // cancellation, the error's own diagnostics code when its type has one,
    // "domain=<domain> code=<code>" otherwise.
    static std::string code(std::exception_ptr error);
    static std::string code(const std::exception& error);

    // Installing replaces; an empty pointer removes (pass a typed empty
    // pointer, `std::shared_ptr<CaptureDiagnosticsFileSink>{}`). A removed
    // sink still writes the lines it had accepted.
    static void install(std::shared_ptr<CaptureDiagnosticsFileSink> sink);
    static void install(std::shared_ptr<CaptureDiagnosticsReporting> reporter);

    // Returns when the sink has written and synchronized everything recorded
    // so far and the reporter queue has run every call queued so far. Called
    // from inside a reporter call, it flushes the sink and does not wait for
    // the reporter queue (which is busy running that very call).
    static void flush();

    // Milliseconds from an instant of the continuous clock (a reading of
    // SystemCaptureContinuousClock, nanoseconds that keep counting through
    // sleep) to now, 0 when below 1 (an instant in the future gives 0).
    static int64_t elapsedMilliseconds(uint64_t continuousInstantNanoseconds);
    // Milliseconds since a host-time stamp (CaptureHostTime), 0 unless earlier than now.
    static int64_t elapsedMillisecondsSinceNanoseconds(uint64_t hostNanoseconds);
};

}  // namespace CaptureClientCore
