#pragma once

// Substitutes for the transport's collaborators: a scripted WebSocket task,
// a scripted HTTP loader, a diagnostics recorder and a host clock that reads
// a test runtime's virtual time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "CaptureClientCore/transport/CaptureWebSocketTask.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureRuntime.h"

namespace CaptureTestSupport {

// A WebSocket task driven by the test: it records what is sent, hands out
// the messages the test delivers, and lets the test answer pings, fail
// writes or hold them back. Safe from any thread.
class ScriptedCaptureWebSocketTask final : public CaptureClientCore::CaptureWebSocketTask {
public:
    explicit ScriptedCaptureWebSocketTask(CaptureClientCore::CaptureHTTPRequest request);

    void resume() override;
    void cancel(int64_t closeCode, std::optional<std::string> reason) override;
    boost::asio::awaitable<void> send(CaptureClientCore::CaptureWebSocketMessage message) override;
    boost::asio::awaitable<CaptureClientCore::CaptureWebSocketMessage> receive() override;
    void capturePing(PongReceiveHandler pongReceiveHandler) override;

    // ---- Script
    void deliver(CaptureClientCore::CaptureWebSocketMessage message);
    void deliverText(std::string text) { deliver(CaptureClientCore::CaptureWebSocketMessage::text(std::move(text))); }
    // The waiting (or next) receive throws `error`, and so does every later one.
    void failReceive(std::exception_ptr error);
    // Every later write throws `error` (none: writes succeed again).
    void failSends(std::exception_ptr error);
    // While held, writes are recorded but do not complete until released.
    void holdSends(bool held);
    // Answers the oldest unanswered ping (null: the pong arrived).
    bool answerPing(std::exception_ptr error = nullptr);
    // Every ping is answered at once.
    void answerPingsAutomatically(bool automatic);

    // ---- Observations
    const CaptureClientCore::CaptureHTTPRequest& request() const { return request_; }
    std::vector<CaptureClientCore::CaptureWebSocketMessage> sent() const;
    std::vector<std::string> sentTexts() const;
    size_t sentCount() const;
    size_t pingCount() const;
    size_t unansweredPings() const;
    bool isResumed() const;
    bool isCancelled() const;
    std::optional<int64_t> closeCode() const;
    bool hasWaitingReceive() const;

private:
    CaptureClientCore::CaptureHTTPRequest request_;
    mutable std::mutex mutex_;
    bool resumed_ = false;
    std::optional<int64_t> closeCode_;
    std::vector<CaptureClientCore::CaptureWebSocketMessage> sent_;
    std::deque<CaptureClientCore::CaptureWebSocketMessage> inbound_;
    std::exception_ptr receiveFailure_;
    std::optional<CaptureFoundation::CaptureContinuation<CaptureClientCore::CaptureWebSocketMessage>> receiver_;
    std::exception_ptr sendFailure_;
    bool sendsHeld_ = false;
    std::vector<CaptureFoundation::CaptureContinuation<void>> heldSends_;
    std::deque<PongReceiveHandler> pings_;
    size_t pingCount_ = 0;
    bool autoPong_ = false;
};

// A socket factory that keeps every socket it made.
class ScriptedCaptureWebSocketFactory {
public:
    std::shared_ptr<CaptureClientCore::CaptureWebSocketTask> make(CaptureClientCore::CaptureHTTPRequest request);
    std::vector<std::shared_ptr<ScriptedCaptureWebSocketTask>> sockets() const;
    std::shared_ptr<ScriptedCaptureWebSocketTask> last() const;
    // Applied to every new socket before it is handed out.
    std::function<void(ScriptedCaptureWebSocketTask&)> prepare;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ScriptedCaptureWebSocketTask>> sockets_;
};

// An HTTP loader that answers from a script. An exchange without a
// scripted answer hangs until its task is cancelled.
class ScriptedCaptureHTTPLoader {
public:
    struct Answer {
        std::optional<CaptureClientCore::CaptureHTTPResponse> response;
        std::exception_ptr error;
        bool hang = false;
    };

    static Answer respond(int64_t status, std::string body = {});
    static Answer fail(std::exception_ptr error);
    static Answer hangForever();

    void enqueue(Answer answer);
    boost::asio::awaitable<CaptureClientCore::CaptureHTTPResponse> load(CaptureClientCore::CaptureHTTPRequest request);
    std::vector<CaptureClientCore::CaptureHTTPRequest> requests() const;
    // Exchanges that ended because their task was cancelled.
    int64_t cancelledCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<CaptureClientCore::CaptureHTTPRequest> requests_;
    std::shared_ptr<int64_t> cancelled_ = std::make_shared<int64_t>(0);
};

// Host time that follows a runtime's (virtual) continuous clock.
class RuntimeCaptureMonotonicClock final : public CaptureClientCore::CaptureMonotonicClock {
public:
    explicit RuntimeCaptureMonotonicClock(CaptureFoundation::CaptureRuntime& runtime) : runtime_(runtime) {}
    uint64_t nowNanoseconds() const override;

private:
    CaptureFoundation::CaptureRuntime& runtime_;
};

// Records diagnostics events while it lives (installed as the reporter).
class CaptureDiagnosticsRecorder final {
public:
    struct Event {
        std::string stage;
        std::string detail;
        bool isError = false;
        bool isFailure = false;  // a failure line (detail holds the code)
    };

    CaptureDiagnosticsRecorder();
    ~CaptureDiagnosticsRecorder();

    // Everything recorded so far (waits for the reporter queue).
    std::vector<Event> events() const;
    std::vector<std::string> details(const std::string& stage) const;
    // The events of `stage` whose detail starts with `prefix`.
    std::vector<std::string> detailsStartingWith(const std::string& stage, const std::string& prefix) const;
    size_t failureCount(const std::string& stage) const;
    void clear();

private:
    class Reporter;
    std::shared_ptr<Reporter> reporter_;
};

}  // namespace CaptureTestSupport
