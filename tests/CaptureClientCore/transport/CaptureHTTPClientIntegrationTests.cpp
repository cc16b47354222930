// The client layer against real loopback servers: plain and TLS HTTP,
// WebSocket streams, bounds, time-outs (virtual time) and cancellation.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <list>
#include <string>
#include <thread>

#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/transport/CaptureTestCertificateAuthority.h"
#include "tools/gateway_peer/CaptureLoopbackServer.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTools;
using boost::asio::awaitable;
using CaptureFoundation::CaptureTask;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::Url;
using CaptureTestSupport::CaptureTestCertificateAuthority;

// Turning system roots off makes the outcome independent of the machine the tests run on: the one
// root that can be trusted is the PEM passed in. With the default empty string no root is added at
// all, which suits plain HTTP and also serves as the untrusting client in the TLS cases.
CaptureHTTPClientConfiguration configurationTrusting(const std::string& rootPEM = {}) {
    CaptureHTTPClientConfiguration configuration;
    configuration.tls.trustSystemRoots = false;
    if (!rootPEM.empty()) configuration.tls.additionalTrustedRootsPEM = {rootPEM};
    return configuration;
}

// The address must be one that Url::parse accepts, since its result is dereferenced directly.
// Headers, body and time-out keep their defaults until the test sets them.
CaptureHTTPRequest requestFor(const std::string& url, std::string method = "GET") {
    CaptureHTTPRequest request;
    request.method = std::move(method);
    request.url = *Url::parse(url);
    return request;
}

// Accepts TCP connections and never writes: for time-outs of a peer that
// does not answer at all.
class SilentListener {
public:
    // Port 0 lets the system pick a free port, which port() then reads back. The first accept is
    // queued before the thread starts, because io_.run() returns at once when it has no work.
    SilentListener() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accept();
        thread_ = std::thread([this]() { io_.run(); });
    }
    // The loop has to be stopped first: a pending accept would otherwise keep run() going and
    // join() would wait for ever. Joining before the members go also means that no handler is
    // still using them.
    ~SilentListener() {
        io_.stop();
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The count is atomic because the accept handler raises it on the listener's thread while the
    // test polls it from its own.
    int64_t accepted() const { return accepted_.load(); }

private:
    // Each successful accept queues the next, so one is pending until an error ends the chain. The
    // handlers run on the single thread inside io_.run(), so held_ needs no lock.
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec) return;
            ++accepted_;
            // Keeping the socket is what makes the peer silent. If it were dropped here it would
            // close, and the client would see a lost connection instead of waiting for its
            // time-out.
            held_.push_back(std::move(socket));
            accept();
        });
    }
    // Declared first so that it is built before, and destroyed after, the acceptor and the held
    // sockets that depend on it.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::list<boost::asio::ip::tcp::socket> held_;
    std::atomic<int64_t> accepted_{0};
    std::thread thread_;
};

// Runs a load to its end on the test runtime; the failure's code, if any.
struct LoadOutcome {
    // outcomeOf fills one of these three: a response, a transport error code, or the cancelled
    // flag. Cancelling has its own flag because a load reports it with a different exception type.
    std::optional<CaptureHTTPResponse> response;
    std::optional<CaptureURLError::Code> urlError;
    bool cancelled = false;
};

// Meant for a task that has finished, as result() either gives the response or throws the failure.
// Exceptions other than the two caught here pass through and fail the test that called.
LoadOutcome outcomeOf(const CaptureTask<CaptureHTTPResponse>& task) {
    LoadOutcome outcome;
    try {
        outcome.response = task.result();
    } catch (const CaptureURLError& error) {
        outcome.urlError = error.errorCode();
    } catch (const CaptureFoundation::CancellationError&) {
        outcome.cancelled = true;
    }
    return outcome;
}

// The lambda captures client and request by value because the request parameter ends when this
// function returns, while the load is still under way. Tests that must act in the middle of a load
// use this directly; the others go through load().
CaptureTask<CaptureHTTPResponse> startLoad(CaptureTestRuntime& runtime, const CaptureHTTPClient& client,
                                           CaptureHTTPRequest request) {
    return runtime.spawn([client, request]() -> awaitable<CaptureHTTPResponse> { co_return co_await client.load(request); });
}

LoadOutcome load(CaptureTestRuntime& runtime, const CaptureHTTPClient& client, CaptureHTTPRequest request) {
    auto task = startLoad(runtime, client, std::move(request));
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and this function
    // has to return one.
    EXPECT_TRUE(runtime.runUntil([&]() { return task.isFinished(); }));
    return outcomeOf(task);
}

// ---------------------------------------------------------------------------
// HTTP

struct StatusCase {
    // The name becomes the suffix of the generated test's name, so it must be unique within the
    // table and made of letters, digits or underscores.
    const char* name;
    int64_t status;
    std::string body;
};

class CaptureHTTPClientStatusTests : public ::testing::TestWithParam<StatusCase> {};

// Error statuses count as replies here: 401 and 500 must arrive as a response with their body, not
// as a CaptureURLError. The 204 and 302 rows also cover an empty body.
TEST_P(CaptureHTTPClientStatusTests, ReturnsTheReplyAsItCame) {
    const StatusCase& c = GetParam();
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [c](const CaptureLoopbackHTTPRequest&) {
        CaptureLoopbackHTTPReply reply = CaptureLoopbackHTTPReply::json(c.status, c.body);
        // The redirect needs a Location, or the client would have nothing to follow and the case
        // would prove little. A client that did follow it would not end with the 302 expected
        // below.
        if (c.status == 302) reply.headers.emplace_back("Location", "http://127.0.0.1:9/elsewhere");
        return reply;
    };
    CaptureLoopbackServer server({}, handlers);
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    LoadOutcome outcome = load(runtime, client, requestFor(server.baseURL() + "/v1/x"));
    // On failure the message prints the number of the transport error, or 0 when the load ended
    // without one, for example by cancellation.
    ASSERT_TRUE(outcome.response) << "failed with " << (outcome.urlError ? static_cast<int64_t>(*outcome.urlError) : 0);
    EXPECT_EQ(outcome.response->statusCode, c.status);
    EXPECT_EQ(outcome.response->body, c.body);
    // A redirect is not followed: one request reached the server.
    EXPECT_EQ(server.requestCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureHTTPClientStatusTests,
                         ::testing::Values(StatusCase{"Ok", 200, R"({"a":1})"}, StatusCase{"NoContent", 204, ""},
                                           StatusCase{"Redirect", 302, ""}, StatusCase{"Unauthorized", 401, "{}"},
                                           StatusCase{"ServerError", 500, "oops"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The handler copies the request out and the checks run on that copy. The optional and its mutex
// are declared before the server, so they outlive it and the handler that refers to them.
TEST(CaptureHTTPClientIntegrationTests, SendsMethodTargetHeadersAndBody) {
    std::optional<CaptureLoopbackHTTPRequest> seen;
    std::mutex mutex;
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [&](const CaptureLoopbackHTTPRequest& request) {
        std::lock_guard guard(mutex);
        seen = request;
        return CaptureLoopbackHTTPReply::empty(204);
    };
    CaptureLoopbackServer server({}, handlers);
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    // The query carries an encoded slash to show that the target is sent as written: %2F must
    // reach the server undecoded and not encoded a second time.
    CaptureHTTPRequest request = requestFor(server.baseURL() + "/v1/capture/sessions/s-1?x=%2F", "POST");
    request.setHeader("Authorization", "Bearer secret");
    request.setHeader("Content-Type", "application/json");
    // A Host set by the caller must not reach the wire. The check below expects the address's own
    // host with its port instead.
    request.setHeader("Host", "forged.example.com");
    request.body = R"({"endedAtMs":5})";
    ASSERT_TRUE(load(runtime, client, request).response);
    std::lock_guard guard(mutex);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/v1/capture/sessions/s-1?x=%2F");
    EXPECT_EQ(seen->header("Authorization"), "Bearer secret");
    EXPECT_EQ(seen->header("Content-Type"), "application/json");
    EXPECT_EQ(seen->header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // The body {"endedAtMs":5} has 15 bytes: 11 for the quoted key and 4 for the two braces, the
    // colon and the digit. The test sets no Content-Length, so the client has to derive it.
    EXPECT_EQ(seen->header("Content-Length"), "15");
    EXPECT_EQ(seen->body, R"({"endedAtMs":5})");
}

struct BodyBoundCase {
    const char* name;
    int64_t bodyBytes;
    bool accepted;
};

class CaptureHTTPClientBodyBoundTests : public ::testing::TestWithParam<BodyBoundCase> {};

// The bound is inclusive. A body of 1 << 20 = 1048576 bytes arrives whole, and one of 1048577
// fails the load.
TEST_P(CaptureHTTPClientBodyBoundTests, BoundsTheResponseBodyAtOneMebibyte) {
    const BodyBoundCase& c = GetParam();
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [c](const CaptureLoopbackHTTPRequest&) {
        return CaptureLoopbackHTTPReply::json(200, std::string(static_cast<size_t>(c.bodyBytes), 'x'));
    };
    CaptureLoopbackServer server({}, handlers);
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    LoadOutcome outcome = load(runtime, client, requestFor(server.baseURL() + "/big"));
    if (c.accepted) {
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(static_cast<int64_t>(outcome.response->body.size()), c.bodyBytes);
    } else {
        // An empty optional never equals a code, so this also fails if the load succeeded or was
        // cancelled.
        EXPECT_EQ(outcome.urlError, CaptureURLError::Code::dataLengthExceedsMaximum);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureHTTPClientBodyBoundTests,
                         ::testing::Values(BodyBoundCase{"ExactlyTheBound", 1 << 20, true},
                                           BodyBoundCase{"OneByteOver", (1 << 20) + 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server takes the request and gives no answer, so the 5000 ms interval is what ends the load.
// Moving the runtime's clock by hand lets both sides of the limit be checked exactly, without a
// real wait.
TEST(CaptureHTTPClientIntegrationTests, IdleTimeOutPassesOnVirtualTime) {
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [](const CaptureLoopbackHTTPRequest&) { return CaptureLoopbackHTTPReply::hang(); };
    CaptureLoopbackServer server({}, handlers);
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    CaptureHTTPRequest request = requestFor(server.baseURL() + "/slow");
    request.timeoutIntervalMilliseconds = 5000;
    auto task = startLoad(runtime, client, request);
    // The request has to reach the server over a real socket before the clock moves. Otherwise the
    // time could run out while the client was still connecting, which is a different case.
    ASSERT_TRUE(runtime.runUntil([&]() { return server.requestCount() == 1; }));
    runtime.advance(4999);
    EXPECT_FALSE(task.isFinished());
    // This brings the total to 4999 + 1 = 5000 ms. The task may still need a few turns of the
    // runtime to unwind, hence the runUntil that follows.
    runtime.advance(1);
    ASSERT_TRUE(runtime.runUntil([&]() { return task.isFinished(); }));
    EXPECT_EQ(outcomeOf(task).urlError, CaptureURLError::Code::timedOut);
    // A timer left behind would mean that the finished load still had work scheduled on the
    // runtime.
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

TEST(CaptureHTTPClientIntegrationTests, StalledBodyTimesOutAndAWholeExchangeLimitApplies) {
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [](const CaptureLoopbackHTTPRequest&) {
        CaptureLoopbackHTTPReply reply = CaptureLoopbackHTTPReply::json(200, "partial");
        reply.action = CaptureLoopbackHTTPReply::Action::stallBody;
        return reply;
    };
    CaptureLoopbackServer server({}, handlers);
    CaptureTestRuntime runtime;
    CaptureHTTPClientConfiguration configuration = configurationTrusting();
    // The idle interval set below is 60000 ms, four times this limit. A time-out at 14999 + 1 =
    // 15000 ms can therefore come only from the limit on the whole exchange.
    configuration.resourceTimeoutMilliseconds = 15000;
    CaptureHTTPClient client(runtime, configuration);
    CaptureHTTPRequest request = requestFor(server.baseURL() + "/stall");
    request.timeoutIntervalMilliseconds = 60000;
    auto task = startLoad(runtime, client, request);
    ASSERT_TRUE(runtime.runUntil([&]() { return server.requestCount() == 1; }));
    runtime.advance(14999);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(runtime.runUntil([&]() { return task.isFinished(); }));
    EXPECT_EQ(outcomeOf(task).urlError, CaptureURLError::Code::timedOut);
}

// The listener accepts and stays silent, so the load cannot end by itself before the cancel.
// Waiting for the accept makes sure that a connection exists by then. Cancelling the task surfaces
// as CancellationError, unlike cancelling a WebSocket, which gives a CaptureURLError.
TEST(CaptureHTTPClientIntegrationTests, CancellingTheTaskClosesTheConnection) {
    SilentListener listener;
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    auto task = startLoad(runtime, client, requestFor("http://127.0.0.1:" + std::to_string(listener.port()) + "/"));
    ASSERT_TRUE(runtime.runUntil([&]() { return listener.accepted() == 1; }));
    task.cancel();
    ASSERT_TRUE(runtime.runUntil([&]() { return task.isFinished(); }));
    EXPECT_TRUE(outcomeOf(task).cancelled);
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

// A peer that hangs up before replying must be told apart from one that stays silent: this is
// networkConnectionLost at once, with no clock advance needed.
TEST(CaptureHTTPClientIntegrationTests, ConnectionClosedWithoutReplyIsALostConnection) {
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [](const CaptureLoopbackHTTPRequest&) { return CaptureLoopbackHTTPReply::closeWithoutReply(); };
    CaptureLoopbackServer server({}, handlers);
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    EXPECT_EQ(load(runtime, client, requestFor(server.baseURL() + "/")).urlError,
              CaptureURLError::Code::networkConnectionLost);
}

// ---------------------------------------------------------------------------
// TLS

struct TLSCase {
    // Each failing row breaks one condition and keeps the other. WrongHostName trusts the root, so
    // the name alone can fail; UntrustedRoot asks for the right name, so the chain alone can fail.
    // Both give the same error code.
    const char* name;
    const char* host;          // the host the client asks for
    bool clientTrustsTestRoot;
    std::optional<CaptureURLError::Code> expected;  // none: the exchange succeeds
};

class CaptureHTTPClientTLSTests : public ::testing::TestWithParam<TLSCase> {};

TEST_P(CaptureHTTPClientTLSTests, VerifiesThePeerAndItsName) {
    const TLSCase& c = GetParam();
    CaptureTestCertificateAuthority authority;
    // The certificate names localhost only: asking for 127.0.0.1 is a wrong name.
    auto identity = authority.issueServerIdentity({"localhost"}, {});
    CaptureLoopbackServerOptions options;
    options.tls = CaptureLoopbackTLSIdentity{identity.certificateChainPEM, identity.privateKeyPEM};
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [](const CaptureLoopbackHTTPRequest&) { return CaptureLoopbackHTTPReply::json(200, "secure"); };
    CaptureLoopbackServer server(options, handlers);
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting(c.clientTrustsTestRoot ? authority.rootCertificatePEM() : ""));
    // The server is the same in each row; baseURL(host) changes just the name in the address, and
    // that is the name the certificate is checked against.
    LoadOutcome outcome = load(runtime, client, requestFor(server.baseURL(std::string(c.host)) + "/"));
    if (c.expected) {
        EXPECT_EQ(outcome.urlError, c.expected);
    } else {
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->body, "secure");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureHTTPClientTLSTests,
    ::testing::Values(TLSCase{"TrustedRootAndMatchingName", "localhost", true, std::nullopt},
                      TLSCase{"WrongHostName", "127.0.0.1", true, CaptureURLError::Code::serverCertificateUntrusted},
                      TLSCase{"UntrustedRoot", "localhost", false, CaptureURLError::Code::serverCertificateUntrusted}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureHTTPClientIntegrationTests, AnIPAddressCertificateEntryMatchesAnIPAddressHost) {
    CaptureTestCertificateAuthority authority;
    auto identity = authority.issueServerIdentity({}, {"127.0.0.1"});
    CaptureLoopbackServerOptions options;
    options.tls = CaptureLoopbackTLSIdentity{identity.certificateChainPEM, identity.privateKeyPEM};
    CaptureLoopbackServerHandlers handlers;
    handlers.onRequest = [](const CaptureLoopbackHTTPRequest&) { return CaptureLoopbackHTTPReply::empty(204); };
    CaptureLoopbackServer server(options, handlers);
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting(authority.rootCertificatePEM()));
    LoadOutcome outcome = load(runtime, client, requestFor(server.baseURL() + "/"));
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 204);
}

// ---------------------------------------------------------------------------
// WebSocket

struct EchoServer {
    // The handlers capture this, so the object must stay where it was built; its mutex member
    // already rules out copying and moving. A connection passes through onUpgrade, then onOpen,
    // then onMessage for each message, and ends in onClose.
    explicit EchoServer(CaptureLoopbackServerOptions options = {},
                        std::optional<std::string> chosenSubprotocol = std::string("capture-gateway.v1")) {
        CaptureLoopbackServerHandlers handlers;
        handlers.onUpgrade = [this, chosenSubprotocol](const CaptureLoopbackHTTPRequest& request) {
            std::lock_guard guard(mutex);
            // Recorded before the token is checked, so a refused upgrade can be inspected as well.
            upgrade = request;
            // This is the value streamRequest sends by default. A test gets a refusal by passing
            // any other token.
            if (request.header("Authorization") != "Bearer token") {
                return CaptureLoopbackWebSocketAcceptance::refusing(401, R"({"type":"error","error":"unauthorized"})");
            }
            return CaptureLoopbackWebSocketAcceptance::accepting(chosenSubprotocol);
        };
        handlers.onOpen = [this](const std::shared_ptr<CaptureLoopbackWebSocketSession>& session) {
            std::lock_guard guard(mutex);
            sessions.push_back(session);
        };
        // The message goes back unchanged, so a text message returns as text and a data message as
        // data.
        handlers.onMessage = [](const std::shared_ptr<CaptureLoopbackWebSocketSession>& session,
                                CaptureLoopbackWebSocketMessage message) { session->send(std::move(message)); };
        handlers.onClose = [this](const std::shared_ptr<CaptureLoopbackWebSocketSession>&) { ++closed; };
        // The server is created once the handlers are complete. The members they use are declared
        // earlier and so already exist when the first connection arrives.
        server = std::make_unique<CaptureLoopbackServer>(options, handlers);
    }
    // Gives the session opened last, or null when none has opened or that one has already gone.
    // Tests poll it to learn that the server's side of the stream is open.
    std::shared_ptr<CaptureLoopbackWebSocketSession> session() {
        std::lock_guard guard(mutex);
        return sessions.empty() ? nullptr : sessions.back().lock();
    }

    std::mutex mutex;
    std::optional<CaptureLoopbackHTTPRequest> upgrade;
    // Weak: a session must not outlive the server that runs it.
    std::vector<std::weak_ptr<CaptureLoopbackWebSocketSession>> sessions;
    std::atomic<int64_t> closed{0};
    // Declared last: it stops first, before the state its handlers touch goes.
    std::unique_ptr<CaptureLoopbackServer> server;
};

// Offers the same subprotocol that EchoServer chooses by default, so the opening succeeds unless a
// test changes the token or the server's choice.
CaptureHTTPRequest streamRequest(const std::string& base, const std::string& token = "token") {
    CaptureHTTPRequest request = requestFor(base + "/v1/capture/stream");
    request.setHeader("Authorization", "Bearer " + token);
    request.setHeader("Sec-WebSocket-Protocol", "capture-gateway.v1");
    return request;
}

template <class T>
struct Outcome {
    // An optional cannot hold void, so a body that returns nothing is recorded as a bool, set to
    // true when it ends without an error.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::optional<CaptureURLError::Code> urlError;
};

// Blocks until the coroutine ends and turns a CaptureURLError into a value that can be compared.
// Other exceptions pass through. T has to be named by the caller, while F is deduced.
template <class T, class F>
Outcome<T> run(CaptureTestRuntime& runtime, F body) {
    Outcome<T> outcome;
    try {
        // The branch must be chosen at compile time, because assigning the result of a void call
        // would not compile.
        if constexpr (std::is_void_v<T>) {
            runtime.blockOn(std::move(body));
            outcome.value = true;
        } else {
            outcome.value = runtime.blockOn(std::move(body));
        }
    } catch (const CaptureURLError& error) {
        outcome.urlError = error.errorCode();
    }
    return outcome;
}

// Both messages are sent before either is received, so the echoes have to be kept in order until
// they are asked for.
TEST(CaptureHTTPClientWebSocketTests, TextAndDataMessagesRoundTripInOrder) {
    EchoServer echo;
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    auto socket = client.makeWebSocketTask(streamRequest(echo.server->baseURL()));
    socket->resume();
    std::vector<CaptureWebSocketMessage> received;
    runtime.blockOn([socket, &received]() -> awaitable<void> {
        co_await socket->send(CaptureWebSocketMessage::text(R"({"type":"gap"})"));
        // The explicit length is needed because the data begins with a zero byte: built from the
        // bare literal, the string would be empty.
        co_await socket->send(CaptureWebSocketMessage::data(std::string("\0\1\2", 3)));
        received.push_back(co_await socket->receive());
        received.push_back(co_await socket->receive());
    });
    EXPECT_EQ(received, (std::vector<CaptureWebSocketMessage>{CaptureWebSocketMessage::text(R"({"type":"gap"})"),
                                                              CaptureWebSocketMessage::data(std::string("\0\1\2", 3))}));
    std::lock_guard guard(echo.mutex);
    ASSERT_TRUE(echo.upgrade);
    EXPECT_EQ(echo.upgrade->header("Sec-WebSocket-Protocol"), "capture-gateway.v1");
    socket->cancel(CaptureWebSocketCloseCode::goingAway, std::nullopt);
}

struct OpeningCase {
    // The two rows fail at different points. With the token "wrong" the server answers 401 and no
    // upgrade happens; with "other.v9" the server accepts, but names a subprotocol the client
    // never offered.
    const char* name;
    const char* token;
    std::optional<std::string> serverSubprotocol;
    CaptureURLError::Code expected;
};

class CaptureHTTPClientOpeningTests : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(CaptureHTTPClientOpeningTests, ARefusedOrMismatchedUpgradeFailsTheStream) {
    const OpeningCase& c = GetParam();
    EchoServer echo({}, c.serverSubprotocol);
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    auto socket = client.makeWebSocketTask(streamRequest(echo.server->baseURL(), c.token));
    socket->resume();
    // The opening runs in the background after resume(), so its failure shows up in the first
    // operation that waits on the stream, here the receive.
    auto outcome = run<CaptureWebSocketMessage>(
        runtime, [socket]() -> awaitable<CaptureWebSocketMessage> { co_return co_await socket->receive(); });
    EXPECT_EQ(outcome.urlError, c.expected);
    // Later sends fail with the same error without touching the network.
    auto later = run<void>(runtime, [socket]() -> awaitable<void> {
        co_await socket->send(CaptureWebSocketMessage::text("x"));
    });
    EXPECT_EQ(later.urlError, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureHTTPClientOpeningTests,
    ::testing::Values(OpeningCase{"Unauthorized", "wrong", std::string("capture-gateway.v1"),
                                  CaptureURLError::Code::badServerResponse},
                      OpeningCase{"SubprotocolNotOffered", "token", std::string("other.v9"),
                                  CaptureURLError::Code::badServerResponse}),
    [](const auto& info) { return std::string(info.param.name); });

// The payload is (1 << 20) + 1 = 1048577 bytes, one over the bound. Send and receive share one
// body, so the error is caught whichever of them reports it.
TEST(CaptureHTTPClientWebSocketTests, AMessageAboveTheBoundFailsTheStream) {
    EchoServer echo;
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    auto socket = client.makeWebSocketTask(streamRequest(echo.server->baseURL()));
    socket->resume();
    auto outcome = run<CaptureWebSocketMessage>(runtime, [socket]() -> awaitable<CaptureWebSocketMessage> {
        co_await socket->send(CaptureWebSocketMessage::text(std::string((1 << 20) + 1, 'a')));
        co_return co_await socket->receive();
    });
    EXPECT_EQ(outcome.urlError, CaptureURLError::Code::dataLengthExceedsMaximum);
}

TEST(CaptureHTTPClientWebSocketTests, CancelClosesWithTheCodeAndFailsTheWaitingReceive) {
    EchoServer echo;
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    auto socket = client.makeWebSocketTask(streamRequest(echo.server->baseURL()));
    socket->resume();
    auto receiver = runtime.spawn([socket]() -> awaitable<CaptureWebSocketMessage> { co_return co_await socket->receive(); });
    // Once the server has a session the opening is over on its side, so the cancel acts on an open
    // stream and not on one still being set up.
    ASSERT_TRUE(runtime.runUntil([&]() { return echo.session() != nullptr; }));
    socket->cancel(CaptureWebSocketCloseCode::goingAway, std::nullopt);
    // The client's receive and the server's close happen independently, so both are awaited before
    // the result is read.
    ASSERT_TRUE(runtime.runUntil([&]() { return receiver.isFinished() && echo.closed.load() == 1; }));
    try {
        receiver.result();
        FAIL() << "the receive succeeded";
    } catch (const CaptureURLError& error) {
        // Cancelling the socket fails the receive with a transport error. The receiving task
        // itself was not cancelled, so no CancellationError is expected.
        EXPECT_EQ(error.errorCode(), CaptureURLError::Code::cancelled);
    }
    EXPECT_EQ(runtime.pendingTimerCount(), 0u);
}

TEST(CaptureHTTPClientWebSocketTests, PingIsAnsweredByAPongAndFailsWhenTheStreamIsCancelled) {
    EchoServer echo;
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    auto socket = client.makeWebSocketTask(streamRequest(echo.server->baseURL()));
    socket->resume();
    // Pongs are read by a waiting receive, as on the platform: keep one waiting.
    std::atomic<int64_t> echoes{0};
    // The loop has no exit of its own: it ends when receive() throws after the cancel, which is
    // what lets isFinished() become true at the end.
    auto receiver = runtime.spawn([socket, &echoes]() -> awaitable<void> {
        for (;;) {
            co_await socket->receive();
            ++echoes;
        }
    });
    std::mutex mutex;
    std::vector<bool> outcomes;  // true: pong
    // The ping callback gets a null error when the pong arrives and a set one when the ping fails.
    // Outcomes are appended in the order they happen, which the final comparison relies on.
    auto record = [&](std::exception_ptr error) {
        std::lock_guard guard(mutex);
        outcomes.push_back(error == nullptr);
    };
    socket->capturePing(record);
    ASSERT_TRUE(runtime.runUntil([&]() {
        std::lock_guard guard(mutex);
        return outcomes.size() == 1;
    }));
    // The server's waiting read takes one more message, then it reads nothing.
    echo.session()->pauseReading(true);
    runtime.blockOn([socket]() -> awaitable<void> { co_await socket->send(CaptureWebSocketMessage::text("sync")); });
    // Seeing the echo proves that the server has finished its last read, so the ping sent next
    // stays unread.
    ASSERT_TRUE(runtime.runUntil([&]() { return echoes.load() == 1; }));
    socket->capturePing(record);
    // The condition is never true, so this runs the loop until the 20 ms limit and its result is
    // ignored. It gives an unwanted pong time to show up before the count is checked.
    runtime.runUntil([&]() { return false; }, std::chrono::milliseconds(20));
    {
        // The guard has its own block so that the mutex is free again before the cancel. The
        // failing ping's callback and the condition polled below both lock it, and std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard guard(mutex);
        EXPECT_EQ(outcomes.size(), 1u) << "a paused peer answered a ping";
    }
    socket->cancel(CaptureWebSocketCloseCode::goingAway, std::nullopt);
    ASSERT_TRUE(runtime.runUntil([&]() {
        std::lock_guard guard(mutex);
        return outcomes.size() == 2 && receiver.isFinished();
    }));
    // The first ping got its pong; the second was still unanswered at the cancel and must be
    // reported as failed, not silently dropped.
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
}

// The TCP connection is accepted but the upgrade request gets no answer, so the request's own
// interval has to end the opening. The waiting receive is where that failure is seen.
TEST(CaptureHTTPClientWebSocketTests, OpeningTimesOutOnVirtualTime) {
    SilentListener listener;
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting());
    CaptureHTTPRequest request = streamRequest("http://127.0.0.1:" + std::to_string(listener.port()));
    request.timeoutIntervalMilliseconds = 60000;
    auto socket = client.makeWebSocketTask(request);
    socket->resume();
    auto receiver = runtime.spawn([socket]() -> awaitable<CaptureWebSocketMessage> { co_return co_await socket->receive(); });
    ASSERT_TRUE(runtime.runUntil([&]() { return listener.accepted() == 1; }));
    runtime.advance(59999);
    EXPECT_FALSE(receiver.isFinished());
    // Completes 59999 + 1 = 60000 ms, the interval set on the request. One millisecond earlier the
    // receive was still waiting.
    runtime.advance(1);
    ASSERT_TRUE(runtime.runUntil([&]() { return receiver.isFinished(); }));
    try {
        receiver.result();
        FAIL() << "the stream opened";
    } catch (const CaptureURLError& error) {
        EXPECT_EQ(error.errorCode(), CaptureURLError::Code::timedOut);
    }
}

TEST(CaptureHTTPClientWebSocketTests, SecureStreamWithTheTestRoot) {
    CaptureTestCertificateAuthority authority;
    // The certificate names both localhost and the loopback address; the stream below is opened by
    // the name.
    auto identity = authority.issueServerIdentity({"localhost"}, {"127.0.0.1"});
    CaptureLoopbackServerOptions options;
    options.tls = CaptureLoopbackTLSIdentity{identity.certificateChainPEM, identity.privateKeyPEM};
    EchoServer echo(options);
    CaptureTestRuntime runtime;
    CaptureHTTPClient client(runtime, configurationTrusting(authority.rootCertificatePEM()));
    // An https address is taken as wss.
    auto socket = client.makeWebSocketTask(streamRequest(echo.server->baseURL("localhost")));
    socket->resume();
    auto reply = runtime.blockOn([socket]() -> awaitable<CaptureWebSocketMessage> {
        co_await socket->send(CaptureWebSocketMessage::text("over tls"));
        co_return co_await socket->receive();
    });
    EXPECT_EQ(reply, CaptureWebSocketMessage::text("over tls"));
    socket->cancel(CaptureWebSocketCloseCode::goingAway, std::nullopt);
    // The close has to travel to the server over the network, so the runtime is kept going until
    // onClose has counted it, before the client and the server are torn down.
    ASSERT_TRUE(runtime.runUntil([&]() { return echo.closed.load() == 1; }));
}

}  // namespace
