/*
 * Relays framed messages between the browser, on standard input and output, and the desktop app,
 * on a Unix-domain socket. A detached reader thread fills the frame queue from the start, while
 * the main thread is still connecting with retries. Once connected, stale frames are dropped, the
 * main thread drains the queue to the app, and a second thread copies the app's frames to the
 * browser. The queue also carries the end of either side to the main thread. Every way out goes
 * through _exit, with the exit code telling which side ended first.
 */
#include "native_messaging_host/NativeMessagingHost.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgeError.h"
#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"
#include "CaptureClientCore/bridge/MeetingObserverFrameCodec.h"
#include "CaptureClientCore/bridge/MeetingObserverHostLog.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/Json.h"
#include "foundation/LogFieldSanitizer.h"
#include "native_messaging_host/ChromeFrameQueue.h"
#include "native_messaging_host/HelperIdentity.h"
#include "native_messaging_host/HostConnection.h"
#include "native_messaging_host/HostLogBox.h"
#include "native_messaging_host/HostSocketIO.h"

namespace CaptureClientNativeMessagingHost {

using CaptureClientCore::MeetingObserverBridgeError;
using CaptureClientCore::MeetingObserverBridgePaths;
using CaptureClientCore::MeetingObserverFrameByteOrder;
using CaptureClientCore::MeetingObserverFrameCodec;
using CaptureClientCore::MeetingObserverHostLog;
using CaptureClientCore::MeetingObserverHostRetryPolicy;

namespace {

// 512 KiB; the frame payloads are held in strings on the heap, not on this stack.
constexpr size_t kReaderStackBytes = 524288;

// Log events and their reasons.
constexpr std::string_view kEventHostStart = "host_start";
constexpr std::string_view kEventConnect = "connect";
constexpr std::string_view kEventConnectGaveUp = "connect_gave_up";
constexpr std::string_view kEventReplay = "replay";
constexpr std::string_view kEventDisconnect = "disconnect";
constexpr std::string_view kEventExit = "exit";
constexpr std::string_view kReasonEof = "eof";

// The process-wide values. They live until the process ends (the reader
// thread may still be blocked on standard input then), so they are never
// destroyed: the host leaves through _exit.
struct HostProcess {
    HostLogBox hostLogBox;
    HelperIdentity identity;
    std::optional<std::filesystem::path> bridgeHomeDirectory;
    std::vector<std::string> allowedOrigins;
    std::optional<std::filesystem::path> descriptorURL;
    ChromeFrameQueue chromeFrames;
    // Stays -1 until connectLoop has returned a socket.
    int connectedFD = -1;
};

// Set once, before the first thread starts, and then read without a lock. It is null until then,
// which fail allows for.
HostProcess* host = nullptr;
// Speeds up the host's timing. It is set before any thread starts and is at least 1 from then on,
// so dividing by it is defined.
int64_t timeScale = 1;

// Scaled uptime for frame ages: at a scale of 10, 500 real milliseconds count as 5000. connectLoop
// divides its delays by the same factor, so waiting and ageing stay in proportion.
int64_t monotonicUptimeMs() {
    const auto milliseconds =
        static_cast<int64_t>(CaptureClientCore::SystemCaptureMonotonicClock().nowNanoseconds() / 1000000);
    // Saturating, so a large scale ends at the limit of the type instead of overflowing.
    return CaptureFoundation::saturatingMul(milliseconds, timeScale);
}

void writeStandardError(std::string_view message) {
    std::string line = "Kelbrin meeting observer: ";
    line.append(message);
    line.push_back('\n');
    try {
        // A failure is swallowed: the message has nowhere else to go, and fail must still reach
        // its _exit.
        writeAll(line, STDERR_FILENO);
    } catch (...) {
    }
}

// Ends the process with code 1. The reason goes to the log and the message to standard error;
// without a reason nothing is logged. No destructors run, as the reader thread may still be using
// the process-wide values.
[[noreturn]] void fail(std::string_view message, std::optional<std::string_view> reason) {
    if (host != nullptr && reason) host->hostLogBox.record(kEventExit, "reason=" + std::string(*reason));
    writeStandardError(message);
    _exit(1);
}

std::string reasonOf(const std::exception_ptr& error) {
    // Gives the name of the error's kind, which is what the log lines carry.
    return std::string(MeetingObserverBridgeError::reasonName(error));
}

void logDisconnect(std::string_view side, std::string_view reason) {
    host->hostLogBox.record(kEventDisconnect, "side=" + std::string(side) + " reason=" + std::string(reason));
}

// Standard input to the queue, until the input ends or fails.
void* readStandardInput(void*) {
    try {
        while (true) {
            // Four bytes of length come before each payload.
            const auto header = readExactly(4, STDIN_FILENO);
            if (!header) {
                logDisconnect("chrome", kReasonEof);
                break;
            }
            const int64_t length = MeetingObserverFrameCodec::payloadLength(
                std::span(reinterpret_cast<const uint8_t*>(header->data()), header->size()),
                MeetingObserverFrameByteOrder::littleEndian);
            // A length of 0 gives an empty string, not nothing, so an empty frame is queued like
            // any other.
            auto payload = readExactly(static_cast<size_t>(length), STDIN_FILENO);
            // Input that stops right after a header arrives here and counts as eof; input that
            // stops inside a header or payload throws and is logged below.
            if (!payload) {
                logDisconnect("chrome", kReasonEof);
                break;
            }
            // The time is taken once the whole payload is in, so a slow transfer does not count
            // toward the frame's age.
            host->chromeFrames.push(std::move(*payload), monotonicUptimeMs());
        }
    } catch (...) {
        // Catches read errors and refused lengths alike; an exception must not leave a thread's
        // start function.
        logDisconnect("chrome", reasonOf(std::current_exception()));
    }
    // Reached on every path, because otherwise the main thread would wait in take without end.
    host->chromeFrames.closeByReader();
    return nullptr;
}

void startReaderThread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kReaderStackBytes);
    // Detached because nobody joins it: it may still be blocked on standard input when the process
    // exits.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, readStandardInput, nullptr);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        // Without a reader there is no browser side: it counts as ended.
        logDisconnect("chrome", "unknown");
        host->chromeFrames.closeByReader();
    }
}

// The app's socket to standard output, until the app closes or a side fails.
void relayAppToBrowser(int socketFD) {
    try {
        while (true) {
            // A blocking read, which ends when the app closes its side or the socket fails.
            const auto header = readExactlyFromSocket(4, socketFD);
            if (!header) {
                logDisconnect("app", kReasonEof);
                break;
            }
            const int64_t length = MeetingObserverFrameCodec::payloadLength(
                std::span(reinterpret_cast<const uint8_t*>(header->data()), header->size()),
                MeetingObserverFrameByteOrder::bigEndian);
            const auto payload = readExactlyFromSocket(static_cast<size_t>(length), socketFD);
            if (!payload) {
                logDisconnect("app", kReasonEof);
                break;
            }
            // The length stays the same and its byte order changes: 300 arrives as 00 00 01 2C and
            // leaves as 2C 01 00 00.
            const auto browserHeader =
                MeetingObserverFrameCodec::header(length, MeetingObserverFrameByteOrder::littleEndian);
            // During the relay this thread alone writes to standard output, so header and payload
            // stay together without a lock.
            writeAll(std::string_view(reinterpret_cast<const char*>(browserHeader.data()), browserHeader.size()),
                     STDOUT_FILENO);
            if (!payload->empty()) writeAll(*payload, STDOUT_FILENO);
        }
    } catch (...) {
        // Also reached when the browser no longer reads standard output; such a failure is logged
        // under "app" too.
        logDisconnect("app", reasonOf(std::current_exception()));
    }
    // Wakes the main thread even if the browser sends nothing more, so that the relay ends with
    // the app.
    host->chromeFrames.closeByApp();
}

[[noreturn]] void printManifest(const std::filesystem::path& executablePath) {
    std::string text;
    try {
        const auto manifest = MeetingObserverBridgePaths::nativeMessagingManifest(
            executablePath.string(), host->identity.nativeHostName, host->identity.extensionID);
        // Sorted keys make the text the same for the same identity.
        text = CaptureFoundation::json::encode(manifest, {.escapeSlash = true, .sortedKeys = true});
    } catch (...) {
        // No log is installed yet at this point, so there is no reason to record.
        fail("could not encode the native messaging manifest", std::nullopt);
    }
    text.push_back('\n');
    try {
        writeAll(text, STDOUT_FILENO);
    } catch (...) {
        // A manifest that never reached the caller is not a success.
        fail("could not write the native messaging manifest", std::nullopt);
    }
    _exit(0);
}

// Gives a connected socket or ends the process. With three delays there are four attempts: a pause
// follows each of the first three, and the fourth failure gives up.
int connectLoop() {
    const std::vector<int64_t> retryDelays = MeetingObserverHostRetryPolicy::delaysMilliseconds(
        MeetingObserverHostRetryPolicy::initialDelayMs, MeetingObserverHostRetryPolicy::maximumDelayMs,
        MeetingObserverHostRetryPolicy::budgetMs);
    for (int64_t attempt = 1;; ++attempt) {
        try {
            // A missing home directory counts as a failed attempt and takes the same retry path as
            // an app that is not running.
            if (!host->bridgeHomeDirectory) {
                throw MeetingObserverBridgeError(MeetingObserverBridgeError::Case::invalidDescriptor);
            }
            const int fd = attemptConnect(host->identity.nativeHostName, *host->bridgeHomeDirectory);
            host->hostLogBox.record(kEventConnect, "attempt=" + std::to_string(attempt) + " outcome=connected");
            return fd;
        } catch (...) {
            host->hostLogBox.record(kEventConnect, "attempt=" + std::to_string(attempt) +
                                                       " outcome=failed reason=" + reasonOf(std::current_exception()));
        }
        // Compared after the attempt, so the last delay is still followed by one more try.
        if (attempt > static_cast<int64_t>(retryDelays.size())) {
            // Read before exiting, to log how many frames the cap cost while no app was there.
            const auto counters = host->chromeFrames.counters();
            host->hostLogBox.record(kEventConnectGaveUp, "attempts=" + std::to_string(attempt) +
                                                             " budget_ms=" +
                                                             std::to_string(MeetingObserverHostRetryPolicy::budgetMs) +
                                                             " dropped_cap=" + std::to_string(counters.droppedForCap));
            fail("could not connect to the native app", "connect_budget_exhausted");
        }
        // Attempts count from 1 and the delays from 0. Integer division may bring a short delay
        // down to 0, which retries at once.
        const int64_t delay = retryDelays[static_cast<size_t>(attempt - 1)] / timeScale;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
}

}  // namespace

void runNativeMessagingHost(int argc, char** argv, const HostOptions& options) {
    // A peer that went away shows as a failed write, never as a signal.
    signal(SIGPIPE, SIG_IGN);

    host = new HostProcess();
    // A scale of 0 or less becomes 1, which keeps real time.
    timeScale = std::max<int64_t>(options.timeScale, 1);

    const auto executablePath = runningExecutablePath(argc > 0 ? argv[0] : nullptr);
    try {
        if (!executablePath) throw MeetingObserverBridgeError(MeetingObserverBridgeError::Case::invalidDescriptor);
        // Comes before everything else because the manifest, the log directory and the allowed
        // origins are derived from it.
        host->identity = configuredIdentity(*executablePath);
    } catch (...) {
        fail("packaged helper identity is invalid", std::nullopt);
    }

    const char* firstArgument = argc > 1 ? argv[1] : nullptr;
    // Handled before the origin check, since this call carries the print argument in the place of
    // an origin. It does not return.
    if (firstArgument != nullptr && std::string_view(firstArgument) == kPrintManifestArgument) {
        printManifest(*executablePath);
    }

    host->bridgeHomeDirectory = MeetingObserverBridgePaths::currentHomeDirectory();
    if (host->bridgeHomeDirectory) {
        // Installed before the origin check so that a refusal is logged. Without a home directory
        // the box stays empty and records are dropped.
        host->hostLogBox.install(std::make_shared<MeetingObserverHostLog>(
            MeetingObserverBridgePaths::directory(host->identity.nativeHostName, *host->bridgeHomeDirectory),
            MeetingObserverHostLog::defaultByteLimit, std::make_shared<CaptureClientCore::SystemCaptureClock>()));
    }

    host->allowedOrigins = MeetingObserverBridgePaths::allowedOrigins(host->identity.extensionID);
    bool originAllowed = false;
    for (const auto& origin : host->allowedOrigins) {
        // The whole argument must equal an allowed origin. A missing argument matches none and is
        // refused below.
        if (firstArgument != nullptr && std::string_view(firstArgument) == origin) originAllowed = true;
    }
    if (!originAllowed) fail("unauthorized extension origin", "unauthorized_origin");

    // The version is free text from the bundle, so it is sanitized before it goes into a log line.
    host->hostLogBox.record(kEventHostStart, "pid=" + std::to_string(getpid()) + " host_version=" +
                                                 CaptureFoundation::sanitizeLogField(host->identity.version));

    if (host->bridgeHomeDirectory) {
        host->descriptorURL =
            MeetingObserverBridgePaths::descriptorURL(host->identity.nativeHostName, *host->bridgeHomeDirectory);
    }
    // Started before connecting, so that browser frames are collected during the retries. The
    // identity and the log must be in place by now, as the new thread uses the log.
    startReaderThread();

    host->connectedFD = connectLoop();

    // Must come before the first take, or frames that grew stale during the retries would go to
    // the app. Frames pushed from here on simply join the end of the queue.
    const auto replay = host->chromeFrames.beginReplay(monotonicUptimeMs());
    host->hostLogBox.record(kEventReplay, "replayed=" + std::to_string(replay.replayed) +
                                              " dropped_stale=" + std::to_string(replay.droppedStale) +
                                              " dropped_cap=" +
                                              std::to_string(host->chromeFrames.counters().droppedForCap));

    const int socketFD = host->connectedFD;
    // Each direction has its own thread, so a slow browser does not hold up frames toward the app.
    std::thread appToChrome([socketFD] { relayAppToBrowser(socketFD); });

    std::optional<std::string> relayFailure;
    // Ends when the queue is closed and drained: frames read before the browser's end are still
    // sent.
    while (auto frame = host->chromeFrames.take()) {
        try {
            writeSocketMessage(frame->payload, socketFD);
        } catch (...) {
            relayFailure = reasonOf(std::current_exception());
            // The reason is kept until after the loop. The queue may still be open here, and
            // frames left in it are not sent.
            break;
        }
    }

    if (relayFailure) logDisconnect("relay", *relayFailure);
    // Closes the sending half alone: the app sees the end of the frames but can still send its
    // last ones, which the other thread passes on.
    shutdown(socketFD, SHUT_WR);
    // Waits until the app side has ended. The socket is closed only afterwards, as its number
    // could otherwise be reused while the thread still reads from it.
    appToChrome.join();
    close(socketFD);

    // Read after the join, when closeByApp has certainly run.
    const auto counters = host->chromeFrames.counters();
    // If the browser's input ended first, this is false and the code is 0. If the app closed
    // first, or a send failed while the reader was still open, closeByApp found the queue open and
    // the code is 1.
    const bool endedByApp = counters.appEnded;
    host->hostLogBox.record(kEventExit, std::string("reason=") + (endedByApp ? "app_closed" : "relay_ended") +
                                            " dropped_cap=" + std::to_string(counters.droppedForCap) +
                                            " dropped_stale=" + std::to_string(counters.droppedStale));
    // Leaves without running destructors, since the reader may still be blocked on standard input
    // and use the queue.
    _exit(endedByApp ? 1 : 0);
}

}  // namespace CaptureClientNativeMessagingHost
