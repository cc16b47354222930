/*
 * Tests the default behaviour that the gateway transport interfaces supply when an implementation
 * overrides just the required methods. Small fake transports record their calls or return a
 * scripted result, and run() drives the coroutines to their end on the calling thread. The
 * defaults build on what the fake provides: sendMessage goes through send, and the
 * connection-scoped handler goes through the plain one. Finalizing has no such fallback and fails.
 * Optional abilities are separate interfaces, looked up by dynamic_cast.
 */
#include "CaptureClientCore/model/CaptureGatewayTransport.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureClientError.h"

namespace CaptureClientCore {
namespace {

namespace asio = boost::asio;

// Runs one coroutine to completion on a private io_context.
template <class T>
T run(asio::awaitable<T> operation) {
    asio::io_context context;
    // use_future stores the result or the exception of the coroutine, and get() hands it on, so a
    // test can catch errors as if it had made a plain call.
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    // This must come before get(): no other thread drives the context, so waiting on the future
    // first would block forever.
    context.run();
    return future.get();
}

// Offers only the base requirements; `send` answers from a script.
class BaseOnlyTransport final : public CaptureGatewayTransport {
public:
    // Has to be set before send() unless failure is set, because send() dereferences it unchecked.
    std::optional<CaptureIngestAck> reply;
    std::exception_ptr failure;
    std::vector<std::string> calls;

    asio::awaitable<CaptureHandshakeResponse> handshake(CaptureHandshakeRequest, std::string) override {
        calls.push_back("handshake");
        co_return CaptureHandshakeResponse{};
    }
    asio::awaitable<CaptureIngestAck> send(CaptureIngestFrame frame, std::string sessionToken) override {
        // The call is recorded before the failure is thrown, so the list also shows attempts that
        // failed.
        calls.push_back("send " + frame.eventId + " " + sessionToken);
        if (failure) std::rethrow_exception(failure);
        co_return *reply;
    }
    asio::awaitable<void> close() override {
        calls.push_back("close");
        co_return;
    }
};

// Offers only the plain durable-progress handler.
class PlainDurableProgress final : public CaptureGatewayDurableProgressTransport {
public:
    DurableProgressHandler handler;
    // Counts installs, including those that pass an empty handler, so a test can tell clearing
    // from doing nothing.
    int installs = 0;
    void setDurableProgressHandler(DurableProgressHandler newHandler) override {
        ++installs;
        handler = std::move(newHandler);
    }
};

CaptureIngestFrame frame(const std::string& eventId) {
    CaptureIngestFrame f;
    f.eventId = eventId;
    return f;
}

TEST(CaptureGatewayTransportTests, SendMessageDefaultWrapsTheAcknowledgement) {
    BaseOnlyTransport transport;
    transport.reply = CaptureIngestAck("ack", 1, "s1", "mic", 4, 4, "s1:mic:e1:s4");
    CaptureGatewayMessage message = run(transport.sendMessage(frame("s1:mic:e1:s4"), "tok"));
    // The default adds no data of its own: the message holds the acknowledgement that send()
    // returned, and exactly one send took place.
    EXPECT_EQ(message, CaptureGatewayMessage::acknowledgement(*transport.reply));
    EXPECT_EQ(transport.calls, (std::vector<std::string>{"send s1:mic:e1:s4 tok"}));
}

TEST(CaptureGatewayTransportTests, SendMessageDefaultPassesFailuresThrough) {
    BaseOnlyTransport transport;
    transport.failure = std::make_exception_ptr(CaptureClientError::gatewayAcknowledgementTimeout());
    try {
        run(transport.sendMessage(frame("e"), "tok"));
        // Reached when nothing was thrown. The try block is used because EXPECT_THROW checks the
        // type of an error but not its value.
        ADD_FAILURE() << "sendMessage succeeded";
    } catch (const CaptureClientError& error) {
        EXPECT_EQ(error, CaptureClientError::gatewayAcknowledgementTimeout());
    }
}

TEST(CaptureGatewayTransportTests, FinalizeSessionDefaultFailsWithoutSending) {
    BaseOnlyTransport transport;
    try {
        run(transport.finalizeSession("s1", "bearer", 1700));
        ADD_FAILURE() << "finalizeSession succeeded";
    } catch (const CaptureClientError& error) {
        EXPECT_EQ(error, CaptureClientError::finalizationFailed());
    }
    // Not even a send or close was tried, so the failure comes from the default itself.
    EXPECT_TRUE(transport.calls.empty());
}

TEST(CaptureGatewayTransportTests, ConnectionScopedHandlerDefaultForwardsWithoutConnection) {
    PlainDurableProgress transport;
    std::vector<std::pair<CaptureIngestAck, std::optional<std::string>>> received;
    // The lambda refers to the local vector, which therefore has to outlive every run of the
    // handler.
    transport.setConnectionScopedDurableProgressHandler(
        [&received](CaptureIngestAck ack, std::optional<std::string> connection) -> asio::awaitable<void> {
            received.emplace_back(std::move(ack), std::move(connection));
            co_return;
        });
    ASSERT_TRUE(transport.handler);
    CaptureIngestAck pushed("ack", 1, "s1", "mic", 9, 9, "s1:mic:e1:s9", CaptureIngestAcknowledgementPhase::durable,
                            9, 9);
    // The installed wrapper must outlive a replacement of the handler while
    // it runs: take a copy and drop the transport's.
    auto installed = transport.handler;
    run(installed(pushed));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, pushed);
    // A plain handler is never told which connection an acknowledgement came from, so the wrapper
    // passes no connection instead of an invented one.
    EXPECT_FALSE(received[0].second);

    // An empty handler must arrive as an empty one. Wrapping it would leave the transport with a
    // handler that looks installed but has nothing to call. The count of 2 shows that the clearing
    // was forwarded too.
    transport.setConnectionScopedDurableProgressHandler(nullptr);
    EXPECT_FALSE(transport.handler);
    EXPECT_EQ(transport.installs, 2);
}

TEST(CaptureGatewayTransportTests, ConnectionScopedHandlerFailurePassesOn) {
    PlainDurableProgress transport;
    transport.setConnectionScopedDurableProgressHandler(
        [](CaptureIngestAck, std::optional<std::string>) -> asio::awaitable<void> {
            throw CaptureClientError::acknowledgementMismatch();
            // Never reached, but its presence makes the lambda a coroutine. Without it the throw
            // would happen during the call and not while the result is awaited.
            co_return;
        });
    EXPECT_THROW(run(transport.handler(CaptureIngestAck{})), CaptureClientError);
}

// A transport offering some optional interfaces is found by dynamic_cast.
class GapCapableTransport final : public CaptureGatewayTransport, public CaptureGatewayGapTransport {
public:
    asio::awaitable<CaptureHandshakeResponse> handshake(CaptureHandshakeRequest, std::string) override {
        co_return CaptureHandshakeResponse{};
    }
    asio::awaitable<CaptureIngestAck> send(CaptureIngestFrame, std::string) override { co_return CaptureIngestAck{}; }
    asio::awaitable<void> close() override { co_return; }
    asio::awaitable<CaptureGapAcknowledgement> sendGap(CaptureGapRequest, std::string) override {
        co_return CaptureGapAcknowledgement{};
    }
};

TEST(CaptureGatewayTransportTests, OptionalInterfacesAreQueriedAtRunTime) {
    std::unique_ptr<CaptureGatewayTransport> gap = std::make_unique<GapCapableTransport>();
    std::unique_ptr<CaptureGatewayTransport> base = std::make_unique<BaseOnlyTransport>();
    // The two interfaces are unrelated, so this is a cross cast: it succeeds through the object's
    // real class, not through the static type of the pointer.
    EXPECT_NE(dynamic_cast<CaptureGatewayGapTransport*>(gap.get()), nullptr);
    EXPECT_EQ(dynamic_cast<CaptureGatewayFrameBatchTransport*>(gap.get()), nullptr);
    EXPECT_EQ(dynamic_cast<CaptureGatewayGapTransport*>(base.get()), nullptr);
}

}  // namespace
}  // namespace CaptureClientCore
