#pragma once

// A small HTTP/1.1 and WebSocket server on a loopback address, plain or
// over TLS, running on a thread of its own. Tests and the gateway peer
// script it through handlers: every HTTP request gets a reply chosen by the
// handler (answer, answer late, never answer, close without answer), and
// WebSocket upgrades are accepted or refused and then driven message by
// message.
//
// Handlers run on the server's thread, one at a time. Session methods may be
// called from any thread; a session must be released before its server
// stops (keep weak references where it may outlive it).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CaptureTools {

using CaptureLoopbackHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct CaptureLoopbackHTTPRequest {
    std::string method;
    std::string target;  // as sent: path and query
    CaptureLoopbackHeaderFields headers;
    std::string body;

    // The first field of that name (letter case ignored).
    std::optional<std::string> header(std::string_view name) const;
    // The target without its query.
    std::string path() const;
};

struct CaptureLoopbackHTTPReply {
    enum class Action {
        respond,            // status, headers and body (after delayMilliseconds of real time)
        hang,               // read the request, never answer (until the server stops)
        closeWithoutReply,  // close the connection at once
        stallBody,          // send the head with a Content-Length and part of the body, then hang
    };

    Action action = Action::respond;
    int64_t status = 200;
    CaptureLoopbackHeaderFields headers;
    std::string body;
    int64_t delayMilliseconds = 0;

    static CaptureLoopbackHTTPReply json(int64_t status, std::string body);
    static CaptureLoopbackHTTPReply empty(int64_t status);
    static CaptureLoopbackHTTPReply hang();
    static CaptureLoopbackHTTPReply closeWithoutReply();
};

struct CaptureLoopbackWebSocketMessage {
    bool text = true;
    std::string bytes;
};

// One accepted WebSocket connection.
class CaptureLoopbackWebSocketSession {
public:
    virtual ~CaptureLoopbackWebSocketSession() = default;

    virtual const CaptureLoopbackHTTPRequest& upgradeRequest() const = 0;
    // Queue a message; messages leave in call order.
    virtual void send(CaptureLoopbackWebSocketMessage message) = 0;
    void sendText(std::string text) { send({true, std::move(text)}); }
    // The closing handshake with a code.
    virtual void close(int64_t code) = 0;
    // Drops the TCP connection without a closing handshake.
    virtual void abort() = 0;
    // While paused nothing is read: messages wait in the socket and pings
    // get no pong. A read already waiting when the pause begins still takes
    // the next message (and answers pings before it).
    virtual void pauseReading(bool paused) = 0;
    virtual bool isOpen() const = 0;
    // Increasing per server, from 1.
    virtual int64_t identifier() const = 0;
};

struct CaptureLoopbackWebSocketAcceptance {
    bool accept = true;
    // For a refused upgrade.
    int64_t rejectStatus = 401;
    std::string rejectBody;
    // Echoed in Sec-WebSocket-Protocol when present.
    std::optional<std::string> subprotocol;

    static CaptureLoopbackWebSocketAcceptance accepting(std::optional<std::string> subprotocol);
    static CaptureLoopbackWebSocketAcceptance refusing(int64_t status, std::string body = {});
};

struct CaptureLoopbackServerHandlers {
    std::function<CaptureLoopbackHTTPReply(const CaptureLoopbackHTTPRequest&)> onRequest;
    // Absent: upgrades are refused with 404.
    std::function<CaptureLoopbackWebSocketAcceptance(const CaptureLoopbackHTTPRequest&)> onUpgrade;
    std::function<void(const std::shared_ptr<CaptureLoopbackWebSocketSession>&)> onOpen;
    std::function<void(const std::shared_ptr<CaptureLoopbackWebSocketSession>&, CaptureLoopbackWebSocketMessage)>
        onMessage;
    std::function<void(const std::shared_ptr<CaptureLoopbackWebSocketSession>&)> onClose;
};

struct CaptureLoopbackTLSIdentity {
    std::string certificateChainPEM;
    std::string privateKeyPEM;
};

// Which file of a TLS identity the server refuses, and why: the
// certificate chain (not a PEM chain), the private key (not a PEM key, or
// an encrypted one: the server asks for no pass phrase), or the two
// together (the key is not the one of the chain's first certificate, as an
// EC key for an RSA certificate).
struct CaptureLoopbackTLSIdentityRefusal {
    enum class File { certificateChain, privateKey, keyAndCertificate };
    File file = File::certificateChain;
    std::string reason;
};
// The check the server makes of `identity` before it listens; none when it
// takes it.
std::optional<CaptureLoopbackTLSIdentityRefusal> tlsIdentityRefusal(const CaptureLoopbackTLSIdentity& identity);

struct CaptureLoopbackServerOptions {
    std::string bindAddress = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    std::optional<CaptureLoopbackTLSIdentity> tls;
    int64_t maximumRequestBodyBytes = 16 << 20;
    int64_t maximumMessageBytes = 16 << 20;
};

class CaptureLoopbackServer {
public:
    // Listens at once; throws std::runtime_error when it cannot.
    CaptureLoopbackServer(CaptureLoopbackServerOptions options, CaptureLoopbackServerHandlers handlers);
    ~CaptureLoopbackServer();
    CaptureLoopbackServer(const CaptureLoopbackServer&) = delete;
    CaptureLoopbackServer& operator=(const CaptureLoopbackServer&) = delete;

    uint16_t port() const;
    bool isSecure() const;
    // "http://<host>:<port>" (https with TLS); host defaults to the bind address.
    std::string baseURL(std::optional<std::string> host = std::nullopt) const;

    // Runs `work` on the server thread (after `milliseconds` of real time).
    void post(std::function<void()> work);
    void postAfter(int64_t milliseconds, std::function<void()> work);

    // HTTP requests and WebSocket upgrades read so far.
    int64_t requestCount() const;

    // Stops listening, closes every connection and joins the thread.
    void stop();

    // The server's state (defined with its connections).
    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace CaptureTools
