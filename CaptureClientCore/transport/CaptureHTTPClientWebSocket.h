/*
 * Runs one WebSocket stream from name lookup to close, with all its state kept on one strand.
 * Public calls post or spawn onto that strand; resume() starts open(), which resolves, connects,
 * does TLS where needed and upgrades. Messages and pings wait in one queue that writeLoop() drains
 * once the stream is open, and each receive() starts one read. Phase ties the parts together:
 * every step checks it after a suspension, because a cancel, a failure or the time-out may have
 * come in between. failConnection() and cancelOnStrand() end the stream and give their error to
 * everyone still waiting.
 */
#pragma once

// One WebSocket stream of CaptureHTTPClient over a plain or a TLS stream.
// Each kind is compiled in a file of its own (CaptureHTTPClient+WebSocket.cpp,
// CaptureHTTPClient+SecureWebSocket.cpp); only those include this header.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "CaptureClientCore/transport/CaptureHTTPClientSupport.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore::http_client_detail {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using CaptureFoundation::CaptureContinuation;

inline constexpr int64_t closeGraceMilliseconds = 1000;

// Must be owned by a shared_ptr, since nearly every operation calls shared_from_this(). Running
// coroutines hold such a reference, so the object outlives the operations it has started even if
// its user lets go.
template <class Stream>
class BeastWebSocketTask final : public CaptureWebSocketTask,
                                 public std::enable_shared_from_this<BeastWebSocketTask<Stream>> {
public:
    // Selects the TLS branches at compile time; where it is true, next_layer() of the socket is
    // the TLS stream.
    static constexpr bool secure = !std::is_same_v<Stream, tcp::socket>;
    using Socket = websocket::stream<Stream>;

    // Does no network work. The socket is built here rather than in the initializer list because
    // the two kinds take different arguments.
    BeastWebSocketTask(std::shared_ptr<const CaptureHTTPClient::Impl> impl, CaptureHTTPRequest request)
        : impl_(std::move(impl)),
          request_(std::move(request)),
          strand_(impl_->runtime->makeStrand()),
          resolver_(strand_),
          watchdog_(*impl_->runtime, strand_) {
        if constexpr (secure) {
            socket_.emplace(strand_, *impl_->tls);
        } else {
            socket_.emplace(strand_);
        }
    }

    ~BeastWebSocketTask() override = default;

    // A second call, or one after cancel(), finds the phase changed and does nothing.
    void resume() override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self]() {
            if (self->phase_ != Phase::created) return;
            self->phase_ = Phase::opening;
            auto body = [self]() -> awaitable<void> { co_await self->open(); };
            asio::co_spawn(self->strand_, std::move(body), asio::detached);
        });
    }

    // The arguments are not examined here; the work happens later on the strand, so the stream may
    // still deliver something after this returns.
    void cancel(int64_t closeCode, std::optional<std::string> reason) override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self, closeCode, reason = std::move(reason)]() { self->cancelOnStrand(closeCode, reason); });
    }

    // Completes when the message has been written, not when it is queued. A send made before the
    // stream is open stays in the queue and goes out after the upgrade, or throws the failure of
    // the opening.
    awaitable<void> send(CaptureWebSocketMessage message) override {
        auto self = this->shared_from_this();
        auto body = [self, message = std::move(message)]() -> awaitable<void> {
            if (auto failure = self->terminalFailure()) std::rethrow_exception(failure);
            auto install = [self, message](CaptureContinuation<void> done) {
                Outgoing item;
                item.message = message;
                item.done.emplace(std::move(done));
                self->outgoing_.push_back(std::move(item));
                self->pumpWrites();
            };
            co_await CaptureFoundation::withContinuation<void>(std::move(install));
        };
        co_await asio::co_spawn(strand_, std::move(body), use_awaitable);
    }

    // The body runs on the strand while the caller waits on its own executor, so receive() can be
    // called from any thread.
    awaitable<CaptureWebSocketMessage> receive() override {
        auto self = this->shared_from_this();
        auto body = [self]() -> awaitable<CaptureWebSocketMessage> { co_return co_await self->receiveOnStrand(); };
        co_return co_await asio::co_spawn(strand_, std::move(body), use_awaitable);
    }

    // The handler runs on the strand, with null when the pong arrives and with the error when the
    // stream ends first. Pings share the queue with messages and therefore keep their place among
    // them.
    void capturePing(PongReceiveHandler pongReceiveHandler) override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self, handler = std::move(pongReceiveHandler)]() mutable {
            if (auto failure = self->terminalFailure()) {
                if (handler) handler(failure);
                return;
            }
            Outgoing item;
            item.ping = std::move(handler);
            item.isPing = true;
            self->outgoing_.push_back(std::move(item));
            self->pumpWrites();
        });
    }

private:
    // Runs created, opening, open. Opening and open can turn to failed, and any phase can turn to
    // cancelled, even failed. Nothing leads back from failed or cancelled to a live phase.
    enum class Phase { created, opening, open, failed, cancelled };

    // Holds either a message with its continuation or a ping with its handler. isPing is a flag of
    // its own because a ping's handler may be empty.
    struct Outgoing {
        std::optional<CaptureWebSocketMessage> message;
        std::optional<CaptureContinuation<void>> done;
        bool isPing = false;
        PongReceiveHandler ping;
    };

    // failure_ is set together with either terminal phase, so a null result means the stream has
    // not ended. It may still be unopened.
    std::exception_ptr terminalFailure() const {
        if (phase_ == Phase::failed || phase_ == Phase::cancelled) return failure_;
        return nullptr;
    }

    auto& lowest() { return beast::get_lowest_layer(*socket_); }

    // Drops the TCP connection without a closing handshake, which makes pending operations
    // complete with an error. The resolver is cancelled separately because during the lookup there
    // is no open socket to close. Errors are ignored so that it can be called again on a closed
    // socket.
    void closeLowest() {
        boost::system::error_code ignored;
        resolver_.cancel();
        lowest().cancel(ignored);
        lowest().close(ignored);
    }

    // Fails every waiter with `error`.
    void failWaiters(const std::exception_ptr& error) {
        // Each list is moved out before its waiters are called, so a handler that reaches back
        // into this object does not change the list being walked.
        auto waiters = std::move(openWaiters_);
        openWaiters_.clear();
        for (auto& waiter : waiters) waiter.resumeThrowing(error);
        // The item writeLoop() is sending has already left the queue, so it is not failed here;
        // writeLoop() settles it when its write returns.
        auto outgoing = std::move(outgoing_);
        outgoing_.clear();
        for (auto& item : outgoing) {
            if (item.done) item.done->resumeThrowing(error);
            if (item.isPing && item.ping) item.ping(error);
        }
        if (auto receiver = std::exchange(receiveWaiter_, std::nullopt)) receiver->resumeThrowing(error);
        auto pongs = std::move(awaitingPong_);
        awaitingPong_.clear();
        for (auto& handler : pongs) {
            if (handler) handler(error);
        }
    }

    void failConnection(std::exception_ptr error) {
        // The first failure wins. Later errors, often just the echo of closing the socket, do not
        // replace it, nor do they replace a cancel.
        if (phase_ == Phase::failed || phase_ == Phase::cancelled) return;
        // Phase and error are set before the waiters are failed, so that whatever they start next
        // already sees the stream as ended.
        phase_ = Phase::failed;
        failure_ = error;
        watchdog_.end();
        failWaiters(error);
        closeLowest();
    }

    void cancelOnStrand(int64_t closeCode, const std::optional<std::string>& reason) {
        if (phase_ == Phase::cancelled) return;
        const Phase previous = phase_;
        phase_ = Phase::cancelled;
        // Replaces an earlier failure: calls made after a cancel report cancelled even if the
        // stream had already failed.
        failure_ = urlError(CaptureURLError::Code::cancelled, "the stream was cancelled");
        failWaiters(failure_);
        // Without a finished upgrade there is no WebSocket to close politely, so the socket is
        // dropped. An open() still suspended then finds the phase changed and returns.
        if (previous != Phase::open) {
            watchdog_.end();
            closeLowest();
            return;
        }
        websocket::close_reason why(static_cast<websocket::close_code>(closeCode));
        // A control frame holds at most 125 bytes and the close code takes two, leaving 123. A
        // reason of 200 bytes loses its last 77.
        if (reason) why.reason = reason->substr(0, 123);
        auto self = this->shared_from_this();
        std::weak_ptr<BeastWebSocketTask> weak = self;
        watchdog_.arm(closeGraceMilliseconds, [weak]() {
            if (auto me = weak.lock()) me->closeLowest();
        });
        auto body = [self, why]() -> awaitable<void> {
            // Sends the close frame and waits for the peer's. The result does not matter, as the
            // waiters have already been given the cancellation.
            auto [ignored] = co_await self->socket_->async_close(why, tupleAwaitable);
            (void)ignored;
            self->watchdog_.end();
            self->closeLowest();
        };
        asio::co_spawn(strand_, std::move(body), asio::detached);
    }

    // The phase here is the step that failed: 0 lookup, 1 connect, 2 TLS, 3 upgrade. The time-out
    // is tested first because it works by closing the socket, and the aborted step would otherwise
    // be reported as, say, cannotFindHost.
    std::exception_ptr openFailure(const boost::system::error_code& ec, int phase) {
        if (timedOut_) return urlError(CaptureURLError::Code::timedOut);
        switch (phase) {
            case 0: return urlError(CaptureURLError::Code::cannotFindHost, ec.message());
            case 1: return urlError(CaptureURLError::Code::cannotConnectToHost, ec.message());
            case 2:
                if constexpr (secure) return tlsFailure(socket_->next_layer().native_handle(), ec);
                return urlError(CaptureURLError::Code::secureConnectionFailed, ec.message());
            default:
                // Tested before transferFailure(), which would sort some of these codes
                // differently: http::error::end_of_stream during the upgrade gives
                // badServerResponse here, but networkConnectionLost on an open stream.
                if (isProtocolError(ec) && ec != websocket::error::closed) {
                    return urlError(CaptureURLError::Code::badServerResponse, ec.message());
                }
                return transferFailure(ec);
        }
    }

    // Ends the opening unless it was cancelled or timed out meanwhile.
    bool stillOpening(const boost::system::error_code& ec, int phase) {
        // Must be called after each suspension in open(), which returns at once on false. If the
        // phase has changed, whoever changed it has already informed the waiters.
        if (phase_ != Phase::opening) return false;
        // timedOut_ counts even without an error: a step may have succeeded just before the
        // watchdog closed the socket, and going on to connect would open it again.
        if (ec || timedOut_) {
            failConnection(openFailure(ec, phase));
            return false;
        }
        return true;
    }

    awaitable<void> open() {
        auto self = this->shared_from_this();
        // Runs before anything is sent. The failure is stored, so a send or receive made later
        // still gets it.
        if (auto refused = refusal(request_, true)) {
            failConnection(refused);
            co_return;
        }
        const auto& url = request_.url;
        std::weak_ptr<BeastWebSocketTask> weak = self;
        // Armed once for the whole opening and not restarted between steps: with 60000 ms, a
        // connect that takes 20 seconds leaves 40 for TLS and the upgrade. The weak pointer keeps
        // a pending timer from holding the stream alive.
        watchdog_.arm(impl_->idleLimit(request_), [weak]() {
            auto me = weak.lock();
            if (!me || me->phase_ != Phase::opening) return;
            me->timedOut_ = true;
            me->closeLowest();
        });

        auto [resolveError, endpoints] =
            co_await resolver_.async_resolve(url.host, std::to_string(url.effectivePort()), tupleAwaitable);
        if (!stillOpening(resolveError, 0)) co_return;
        // Tries the resolved endpoints in turn until one accepts.
        auto [connectError, endpoint] = co_await asio::async_connect(lowest(), endpoints, tupleAwaitable);
        (void)endpoint;
        if (!stillOpening(connectError, 1)) co_return;
        // Turns off Nagle's algorithm, so small frames such as pings are not held back to be
        // merged with later data.
        lowest().set_option(tcp::no_delay(true));
        if constexpr (secure) {
            // Must come before the handshake; without it the certificate would be checked for its
            // chain but not for the host.
            if (!prepareTLS(socket_->next_layer().native_handle(), url.host)) {
                failConnection(urlError(CaptureURLError::Code::secureConnectionFailed, "host name refused"));
                co_return;
            }
            auto [handshakeError] = co_await socket_->next_layer().async_handshake(ssl::stream_base::client,
                                                                                     tupleAwaitable);
            if (!stillOpening(handshakeError, 2)) co_return;
        }

        std::optional<std::string> offered;
        CaptureHTTPHeaderFields fields;
        for (const auto& [name, value] : request_.headers) {
            // With several such fields the last one counts, matching upgrade.set() below, which
            // replaces an earlier field of the same name.
            if (equalsIgnoringCase(name, "Sec-WebSocket-Protocol")) offered = value;
            if (!isWebSocketManagedHeader(name)) fields.emplace_back(name, value);
        }
        // Beast calls the decorator while it builds the upgrade request, so it has to be installed
        // before async_handshake().
        socket_->set_option(websocket::stream_base::decorator([fields](websocket::request_type& upgrade) {
            for (const auto& [name, value] : fields) upgrade.set(name, value);
        }));
        // At least 1, because Beast takes 0 to mean no limit.
        socket_->read_message_max(
            static_cast<size_t>(std::max<int64_t>(impl_->configuration.maximumWebSocketMessageBytes, 1)));
        socket_->auto_fragment(false);
        std::weak_ptr<BeastWebSocketTask> pongTarget = self;
        // The callback is stored inside socket_, which this object owns, so a strong pointer would
        // be a cycle that keeps both alive. Beast calls it while a read is running; a pong is
        // therefore noticed only during a receive.
        socket_->control_callback([pongTarget](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            if (auto me = pongTarget.lock()) me->pongArrived();
        });

        websocket::response_type reply;
        auto [upgradeError] = co_await socket_->async_handshake(reply, url.authority(), url.target(), tupleAwaitable);
        if (!stillOpening(upgradeError, 3)) co_return;
        if (!acceptsSubprotocol(offered, reply)) {
            failConnection(urlError(CaptureURLError::Code::badServerResponse, "subprotocol not offered"));
            co_return;
        }
        // The time limit covers the opening only; an idle open stream must not be closed by it.
        watchdog_.end();
        // Set before the waiters resume and before pumpWrites(), which sends nothing in any other
        // phase. The last call starts on the items queued during the opening.
        phase_ = Phase::open;
        auto waiters = std::move(openWaiters_);
        openWaiters_.clear();
        for (auto& waiter : waiters) waiter.resume();
        pumpWrites();
    }

    // A reply without the field is accepted even if something was offered; a reply that names a
    // protocol when none was offered is not. For an offer of "a, b" and a reply of "b", the loop
    // compares "a", then "b" with its space trimmed, and accepts. The comparison is
    // case-sensitive.
    static bool acceptsSubprotocol(const std::optional<std::string>& offered, const websocket::response_type& reply) {
        auto it = reply.find(http::field::sec_websocket_protocol);
        if (it == reply.end()) return true;
        if (!offered) return false;
        const std::string chosen(it->value());
        size_t start = 0;
        while (start <= offered->size()) {
            size_t end = offered->find(',', start);
            if (end == std::string::npos) end = offered->size();
            std::string item = offered->substr(start, end - start);
            // For an item of blanks alone the search returns npos, which erases the whole item;
            // the next line then works on an empty string.
            item.erase(0, item.find_first_not_of(" \t"));
            item.erase(item.find_last_not_of(" \t") + 1);
            if (item == chosen) return true;
            // After the last item end equals the size, so start becomes size + 1 and the loop
            // ends.
            start = end + 1;
        }
        return false;
    }

    // All pings carry the same empty payload, so pongs are paired by order: with two pings
    // outstanding, the first pong answers the older one. A pong nobody asked for is dropped.
    void pongArrived() {
        if (awaitingPong_.empty()) return;
        PongReceiveHandler handler = std::move(awaitingPong_.front());
        awaitingPong_.pop_front();
        if (handler) handler(nullptr);
    }

    void pumpWrites() {
        // Beast allows one write at a time, and writing_ ensures a single writeLoop(). Items
        // queued meanwhile are picked up by the running loop.
        if (writing_ || outgoing_.empty() || phase_ != Phase::open) return;
        writing_ = true;
        auto self = this->shared_from_this();
        auto body = [self]() -> awaitable<void> { co_await self->writeLoop(); };
        asio::co_spawn(strand_, std::move(body), asio::detached);
    }

    awaitable<void> writeLoop() {
        auto self = this->shared_from_this();
        // The phase is checked again for each item, since a cancel may arrive during any write.
        while (!outgoing_.empty() && phase_ == Phase::open) {
            Outgoing item = std::move(outgoing_.front());
            outgoing_.pop_front();
            boost::system::error_code ec;
            if (item.isPing) {
                // Registered before the ping is sent, because a running read may see the pong
                // before async_ping() completes. If the ping fails, the handler is failed with the
                // other waiters.
                awaitingPong_.push_back(std::move(item.ping));
                const websocket::ping_data payload;
                auto [pingError] = co_await socket_->async_ping(payload, tupleAwaitable);
                ec = pingError;
            } else {
                // Applies to the next message written, so it has to be set for each one.
                socket_->text(item.message->kind == CaptureWebSocketMessage::Kind::text);
                auto [writeError, bytes] =
                    co_await socket_->async_write(asio::buffer(item.message->bytes), tupleAwaitable);
                (void)bytes;
                ec = writeError;
            }
            if (ec) {
                // Once the stream has ended, the write error merely results from closing the
                // socket; the stored failure tells the sender the real cause.
                std::exception_ptr error = phase_ == Phase::open ? transferFailure(ec) : failure_;
                if (item.done) item.done->resumeThrowing(error);
                failConnection(error);
                break;
            }
            if (item.done) item.done->resume();
        }
        writing_ = false;
        // Items queued after a failure were failed by it; the loop restarts
        // for items queued while it was finishing.
        pumpWrites();
    }

    awaitable<CaptureWebSocketMessage> receiveOnStrand() {
        auto self = this->shared_from_this();
        // Allows one receive at a time: a second one throws and leaves the first waiting.
        if (receiveWaiter_) throw CaptureURLError(CaptureURLError::Code::unknown, "a receive is already waiting");
        if (phase_ == Phase::created || phase_ == Phase::opening) {
            auto install = [self](CaptureContinuation<void> waiter) {
                // The phase is read again at the moment of waiting, so a waiter is not added to
                // openWaiters_ after that list has been emptied.
                if (auto failure = self->terminalFailure()) {
                    waiter.resumeThrowing(failure);
                } else if (self->phase_ == Phase::open) {
                    waiter.resume();
                } else {
                    self->openWaiters_.push_back(std::move(waiter));
                }
            };
            co_await CaptureFoundation::withContinuation<void>(std::move(install));
        }
        if (auto failure = terminalFailure()) std::rethrow_exception(failure);
        // Checked a second time because several receives can wait for the opening together. The
        // first to resume takes the place and the others throw.
        if (receiveWaiter_) throw CaptureURLError(CaptureURLError::Code::unknown, "a receive is already waiting");
        // The waiter is failed at once by a cancel or a failure, without
        // waiting for the read to come back.
        auto install = [self](CaptureContinuation<CaptureWebSocketMessage> waiter) {
            if (auto failure = self->terminalFailure()) {
                waiter.resumeThrowing(failure);
                return;
            }
            self->receiveWaiter_.emplace(std::move(waiter));
            self->startRead();
        };
        co_return co_await CaptureFoundation::withContinuation<CaptureWebSocketMessage>(std::move(install));
    }

    // Reads on demand, one message per receive. Nothing is read ahead, so while no receive waits,
    // further messages stay in the connection and hold the peer back.
    void startRead() {
        if (reading_) return;
        reading_ = true;
        auto self = this->shared_from_this();
        auto body = [self]() -> awaitable<void> {
            self->readBuffer_.clear();
            auto [readError, bytes] = co_await self->socket_->async_read(self->readBuffer_, tupleAwaitable);
            (void)bytes;
            // Cleared before the waiter resumes, so that its next receive can start a new read.
            self->reading_ = false;
            if (readError) {
                // A normal close by the peer arrives here as websocket::error::closed and is
                // reported as networkConnectionLost. If the stream has already ended,
                // failConnection() changes nothing.
                self->failConnection(self->phase_ == Phase::open ? transferFailure(readError) : self->failure_);
                co_return;
            }
            CaptureWebSocketMessage message;
            message.kind =
                self->socket_->got_text() ? CaptureWebSocketMessage::Kind::text : CaptureWebSocketMessage::Kind::data;
            message.bytes = beast::buffers_to_string(self->readBuffer_.data());
            self->readBuffer_.clear();
            // The waiter is missing if a cancel failed it while the read was finishing; the
            // message is then dropped.
            if (auto waiter = std::exchange(self->receiveWaiter_, std::nullopt)) waiter->resume(std::move(message));
        };
        asio::co_spawn(strand_, std::move(body), asio::detached);
    }

    // The order of the members matters: strand_ is made from impl_, and the resolver, the socket
    // and the watchdog are made from strand_.
    std::shared_ptr<const CaptureHTTPClient::Impl> impl_;
    CaptureHTTPRequest request_;
    CaptureStrand strand_;
    tcp::resolver resolver_;
    std::optional<Socket> socket_;
    StrandWatchdog watchdog_;

    // Touched on the strand only.
    Phase phase_ = Phase::created;
    // Null until the phase becomes failed or cancelled.
    std::exception_ptr failure_;
    bool timedOut_ = false;
    bool writing_ = false;
    bool reading_ = false;
    std::optional<CaptureContinuation<CaptureWebSocketMessage>> receiveWaiter_;
    std::vector<CaptureContinuation<void>> openWaiters_;
    std::deque<Outgoing> outgoing_;
    // Handlers of pings handed to the socket whose pong has not come, oldest first.
    std::deque<PongReceiveHandler> awaitingPong_;
    beast::flat_buffer readBuffer_;
};


}  // namespace CaptureClientCore::http_client_detail
