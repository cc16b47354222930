#pragma once

// One WebSocket stream as the URL loading system's WebSocket task offers it:
// created from a request, started with resume(), written and read one
// message at a time, pinged, and cancelled with a close code.
//
// The client layer (CaptureHTTPClient) makes the real one over TCP/TLS;
// tests substitute scripted ones.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace CaptureClientCore {

// One complete WebSocket message: text (UTF-8) or data (binary).
struct CaptureWebSocketMessage {
    enum class Kind { text, data };

    Kind kind = Kind::text;
    std::string bytes;

    static CaptureWebSocketMessage text(std::string bytes) { return {Kind::text, std::move(bytes)}; }
    static CaptureWebSocketMessage data(std::string bytes) { return {Kind::data, std::move(bytes)}; }

    bool operator==(const CaptureWebSocketMessage&) const = default;
};

// Close codes of the WebSocket protocol that the system sends.
struct CaptureWebSocketCloseCode {
    static constexpr int64_t normalClosure = 1000;
    static constexpr int64_t goingAway = 1001;
    static constexpr int64_t protocolError = 1002;
    static constexpr int64_t messageTooBig = 1009;
};

class CaptureWebSocketTask {
public:
    // Called exactly once: with null when the pong arrived, otherwise with
    // the error that ended the wait (the socket failed or was cancelled).
    using PongReceiveHandler = std::function<void(std::exception_ptr)>;

    virtual ~CaptureWebSocketTask() = default;

    // Starts connecting (the opening handshake). Sends and receives made
    // before the stream is open wait for it; when opening fails they fail
    // with its error. A second call does nothing.
    virtual void resume() = 0;

    // Closes the stream with `closeCode` and optional reason bytes (at most
    // 123, longer reasons are cut), or abandons a connection still opening.
    // Every send, receive and ping waiting on the stream, and every later
    // one, fails with CaptureURLError::cancelled. Safe from any thread; a
    // second call does nothing.
    virtual void cancel(int64_t closeCode, std::optional<std::string> reason) = 0;

    // Writes one message. Messages leave in the order of the calls.
    virtual boost::asio::awaitable<void> send(CaptureWebSocketMessage message) = 0;

    // The next message. One receive at a time.
    virtual boost::asio::awaitable<CaptureWebSocketMessage> receive() = 0;

    // Sends a protocol-level ping; `pongReceiveHandler` is called once, from
    // any thread.
    virtual void capturePing(PongReceiveHandler pongReceiveHandler) = 0;
};

}  // namespace CaptureClientCore
