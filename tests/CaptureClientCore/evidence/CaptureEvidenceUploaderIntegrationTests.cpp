/*
 * Sends evidence uploads over real loopback sockets and checks both what the server received and
 * what the caller got back. The fixture builds a request and drives the uploader on the test
 * runtime, while the server answers from its own thread and stores requests under a mutex. Socket
 * traffic runs in real time but timeouts follow the runtime's virtual clock, so a test waits for
 * traffic with runUntil() and moves time with advance(). The last test puts a reporter on top to
 * cover resending after a failed upload.
 */
#include "CaptureClientCore/evidence/URLSessionCaptureEvidenceUploader.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/evidence/CaptureEvidenceReporter.h"
#include "CaptureClientCore/transport/CaptureURLError.h"
#include "foundation/Json.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/CaptureClientCore/evidence/CaptureEvidenceTestSupport.h"

namespace CaptureClientCore {
namespace {

using namespace CaptureEvidenceTestSupport;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::Url;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// A loopback HTTP server on its own thread: records every request and
// answers with the scripted statuses in order (then 200). A status of -1
// reads the request and never answers.
class LoopbackEvidenceServer {
public:
    // Holds copies as strings, because the parsed request is gone once serve() returns.
    struct Received {
        std::string method;
        std::string target;
        std::string authorization;
        std::string contentType;
        std::string body;
    };

    // Port 0 lets the system pick a free port, which tests then read through port(). This keeps
    // parallel runs from colliding on a fixed number.
    explicit LoopbackEvidenceServer(std::vector<int> statuses = {})
        : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          statuses_(statuses.begin(), statuses.end()) {
        // The first accept must be queued before the thread starts. Otherwise run() could find no
        // work and return at once, leaving nobody to answer.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~LoopbackEvidenceServer() {
        // stop() makes run() return after the handler in progress, and the join makes sure no
        // handler still uses the members when they are destroyed.
        io_.stop();
        thread_.join();
    }

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    std::vector<Received> received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }

private:
    void accept() {
        acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error) return;
            // Serving finishes before the next accept is queued, so connections are handled one at
            // a time and scripted statuses match requests in order of arrival.
            serve(std::move(socket));
            accept();
        });
    }

    void serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        beast::error_code error;
        http::read(socket, buffer, request, error);
        // A failed read records nothing and uses up no scripted status.
        if (error) return;
        int status = 200;
        {
            // The request is stored before the response is written, so a client that has its
            // status can count on finding the request in received().
            std::lock_guard guard(mutex_);
            received_.push_back(Received{std::string(request.method_string()), std::string(request.target()),
                                         std::string(request[http::field::authorization]),
                                         std::string(request[http::field::content_type]), request.body()});
            if (!statuses_.empty()) {
                status = statuses_.front();
                statuses_.pop_front();
            }
        }
        if (status < 0) {
            // Keeps the connection open. Letting the socket go out of scope would close it, and
            // the client would see a disconnect instead of silence.
            silent_.push_back(std::move(socket));
            return;
        }
        // The 11 stands for HTTP/1.1.
        http::response<http::string_body> response{static_cast<http::status>(status), 11};
        response.set(http::field::content_type, "application/json");
        response.body() = R"({"ignored":true})";
        // One request is read per connection, so the client is told not to reuse it.
        response.keep_alive(false);
        // Sets the content length from the body, so it has to come after the body is assigned.
        response.prepare_payload();
        http::write(socket, response, error);
        socket.shutdown(tcp::socket::shutdown_both, error);
    }

    // Declared first because the acceptor and the sockets depend on it and must be destroyed
    // before it.
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<tcp::socket> silent_;  // on the server thread only
    mutable std::mutex mutex_;
    std::deque<int> statuses_;
    std::vector<Received> received_;
    std::thread thread_;
};

class CaptureEvidenceUploaderIntegrationTests : public ::testing::Test {
protected:
    CaptureTestRuntime runtime;
    std::shared_ptr<URLSessionCaptureEvidenceUploader> uploader =
        std::make_shared<URLSessionCaptureEvidenceUploader>(runtime);

    CaptureEvidenceUploadRequest request(uint16_t port, std::string body) {
        CaptureEvidenceUploadRequest upload;
        upload.url = *Url::parse("http://127.0.0.1:" + std::to_string(port) + "/gw/v1/capture/evidence");
        upload.authorization = "Bearer " + kUploadToken;
        upload.body = std::move(body);
        return upload;
    }

    int64_t upload(CaptureEvidenceUploadRequest upload) {
        // A local copy of the shared pointer lets the coroutine lambda own the uploader instead of
        // reaching it through the fixture.
        auto target = uploader;
        return runtime.blockOn(
            [target, upload]() -> boost::asio::awaitable<int64_t> { co_return co_await target->upload(upload); });
    }
};

TEST_F(CaptureEvidenceUploaderIntegrationTests, PostsTheBatchAndGivesTheStatus) {
    // Error statuses and the 301 are expected back as plain values, not as exceptions.
    for (int status : {200, 202, 500, 404, 301}) {
        LoopbackEvidenceServer server({status});
        // The escaped slash would be lost if the body were parsed and encoded again, so the
        // comparison below shows that the bytes go out unchanged.
        const std::string body = R"({"batchOrdinal":0,"events":[],"path":"\/x"})";
        EXPECT_EQ(upload(request(server.port(), body)), status);
        auto received = server.received();
        ASSERT_EQ(received.size(), 1u) << status;
        EXPECT_EQ(received[0].method, "POST");
        EXPECT_EQ(received[0].target, "/gw/v1/capture/evidence");
        EXPECT_EQ(received[0].authorization, "Bearer " + kUploadToken);
        EXPECT_EQ(received[0].contentType, "application/json");
        EXPECT_EQ(received[0].body, body);
    }
}

TEST_F(CaptureEvidenceUploaderIntegrationTests, NoListenerIsATransportError) {
    uint16_t port = 0;
    {
        // The probe finds a free port and closes it at the end of this scope, so nothing is
        // listening there when the upload starts.
        boost::asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    try {
        upload(request(port, "{}"));
        FAIL() << "the upload reported a status without a server";
    } catch (const CaptureURLError& error) {
        EXPECT_EQ(error.errorCode(), CaptureURLError::Code::cannotConnectToHost);
    }
}

TEST_F(CaptureEvidenceUploaderIntegrationTests, SilentServerTimesOutAfterTheSessionLimit) {
    LoopbackEvidenceServer server({-1});
    auto target = uploader;
    CaptureEvidenceUploadRequest silent = request(server.port(), "{}");
    auto task = runtime.spawn(
        [target, silent]() -> boost::asio::awaitable<int64_t> { co_return co_await target->upload(silent); });
    // The request has to reach the server before virtual time moves, so that the timeout hits an
    // upload that is waiting for its answer.
    ASSERT_TRUE(runtime.runUntil([&] { return server.received().size() == 1; }));
    // Stops one millisecond short of the limit, where the upload must still be pending. The next
    // single millisecond reaches it.
    runtime.advance(URLSessionCaptureEvidenceUploader::kSessionResourceTimeoutMs - 1);
    EXPECT_FALSE(task.isFinished());
    runtime.advance(1);
    ASSERT_TRUE(runtime.runUntil([&] { return task.isFinished(); }));
    try {
        task.result();
        FAIL() << "a silent server gave a status";
    } catch (const CaptureURLError& error) {
        EXPECT_EQ(error.errorCode(), CaptureURLError::Code::timedOut);
    }
}

TEST_F(CaptureEvidenceUploaderIntegrationTests, ReporterResendsTheSameBytesAfterAServerError) {
    LoopbackEvidenceServer server({500, 200});
    auto reporter = CaptureEvidenceReporter::create(
        runtime, *Url::parse("http://127.0.0.1:" + std::to_string(server.port()) + "/gw"), acceptedBinding(),
        uploader, 8);
    ASSERT_TRUE(reporter);
    runtime.blockOn([reporter]() -> boost::asio::awaitable<void> {
        CaptureEvidenceDrain drain = drainOf(fenceEnvelopes(3), 2);
        co_await reporter->enqueue(drain);
        co_await reporter->flush();
    });
    // The 500 does not lead to a resend within the same flush. The batch waits for the next one.
    ASSERT_EQ(server.received().size(), 1u);
    runtime.blockOn([reporter]() -> boost::asio::awaitable<void> { co_await reporter->flush(); });
    auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/gw/v1/capture/evidence");
    // The failed batch must go out again byte for byte, with the same ordinal 0 and the same
    // dropped count.
    EXPECT_EQ(received[1].body, received[0].body);
    auto batch = CaptureFoundation::json::parse(received[1].body);
    EXPECT_EQ(batch["batchOrdinal"], 0);
    EXPECT_EQ(batch["droppedRecords"], 2);
    EXPECT_EQ(batch["events"].size(), 3u);
    // The 200 settled the batch, so another flush has nothing to send and the count stays at two.
    runtime.blockOn([reporter]() -> boost::asio::awaitable<void> { co_await reporter->flush(); });
    EXPECT_EQ(server.received().size(), 2u);
}

}  // namespace
}  // namespace CaptureClientCore
