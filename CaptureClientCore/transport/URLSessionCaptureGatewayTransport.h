#pragma once

// The system's one client of the capture gateway. It opens a session's
// stream with an HTTP handshake, holds at most one WebSocket stream at a
// time (the connection of the session token the last handshake returned),
// carries frames, frame batches, gaps and freshness reports over it, routes
// what the gateway sends back, watches the socket with pings when it has a
// live-transport policy, and calls the gateway's HTTP control plane.
//
// It is an actor: its state is touched only on its strand. Public async
// members hop onto the strand; while one awaits the network, others run.
// The stream members hand their outcomes back through one ordered queue:
// answers reach their callers in the order they arrived, one caller at a
// time, even when the callers run on a thread pool.
// The void setters and resyncBatchSendTurn post their effect to the strand,
// so it applies before any call made after them from the same thread.
//
// Tasks it starts (receive loop, liveness monitor, request time-outs, batch
// turn deadlines, socket writes) hold it weakly. Releasing the transport
// closes nothing by itself; close() does.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "CaptureClientCore/model/CaptureClientEndpoints.h"
#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "CaptureClientCore/model/CaptureGatewayTransport.h"
#include "CaptureClientCore/delivery/CaptureLiveTransportPolicy.h"
#include "CaptureClientCore/transport/CaptureHTTPClient.h"
#include "CaptureClientCore/transport/CaptureWebSocketTask.h"
#include "foundation/Url.h"
#include "foundation/async/CaptureActor.h"
#include "foundation/async/CaptureContinuation.h"
#include "foundation/async/CaptureRuntime.h"
#include "foundation/async/CaptureTask.h"

namespace CaptureClientCore {

class CaptureAnswerQueue;

// The client error for a reply that is not a 2xx HTTP response: the
// gateway error message's client error when the body is one; otherwise
// gatewayTerminal("scope_mismatch") for 403, gatewayProtocol("credential_expired")
// for 401, transportProtocolMismatch for anything else (a status of 0, a
// response that is not HTTP, included).
CaptureClientError captureHTTPError(std::string_view data, const CaptureHTTPResponse& response);

class URLSessionCaptureGatewayTransport final : public CaptureGatewayTransport,
                                                public CaptureGatewayBoundedHandshakeTransport,
                                                public CaptureGatewayGapTransport,
                                                public CaptureGatewayFrameBatchTransport,
                                                public CaptureGatewayDurableProgressTransport,
                                                public CaptureGatewayBatchTurnResync,
                                                public CaptureGatewayControlTransport,
                                                public CaptureGatewayPlatformEvidenceTransport,
                                                public CaptureGatewayFreshnessTransport,
                                                public CaptureGatewayControlPolling,
                                                public CaptureGatewayFinalizationJobTransport,
                                                public CaptureFoundation::CaptureActor,
                                                public std::enable_shared_from_this<URLSessionCaptureGatewayTransport> {
public:
    // One HTTP exchange (the client layer's load, or a substitute).
    using LoadData = std::function<boost::asio::awaitable<CaptureHTTPResponse>(CaptureHTTPRequest)>;
    // Creates (does not start) a stream socket for a request.
    using MakeWebSocketTask = std::function<std::shared_ptr<CaptureWebSocketTask>(CaptureHTTPRequest)>;

    static constexpr int64_t defaultFinalizationTimeoutMilliseconds = 15000;
    static constexpr int64_t defaultBatchTurnWaitTimeoutMilliseconds = 10000;
    static constexpr int64_t maximumHandshakeTimeoutMilliseconds = 30000;

    // The standard construction: every request and socket through
    // `urlSession`; the request time limit is the policy's acknowledgement
    // deadline (30000 ms without a policy), which is also the liveness
    // interval (no pings without a policy). Does no I/O; disconnected.
    static std::shared_ptr<URLSessionCaptureGatewayTransport> create(
        CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL, CaptureHTTPClient urlSession,
        std::optional<CaptureLiveTransportPolicy> liveTransportPolicy);
    // The same on the resolved service addresses: the gateway base address.
    static std::shared_ptr<URLSessionCaptureGatewayTransport> create(
        CaptureFoundation::CaptureRuntime& runtime, const CaptureClientEndpoints& endpoints,
        CaptureHTTPClient urlSession, std::optional<CaptureLiveTransportPolicy> liveTransportPolicy);

    // Against substitute loaders, sockets and clocks. With a policy, the
    // liveness interval is its acknowledgement deadline and provider
    // failures are mapped as such; an absent request time limit is the
    // policy's deadline, else 30000 ms.
    static std::shared_ptr<URLSessionCaptureGatewayTransport> create(
        CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL, LoadData loadData,
        MakeWebSocketTask makeWebSocketTask, std::optional<CaptureLiveTransportPolicy> liveTransportPolicy,
        int64_t finalizationTimeoutMilliseconds, std::optional<int64_t> requestTimeoutMilliseconds,
        int64_t batchTurnWaitTimeoutMilliseconds, std::shared_ptr<const CaptureMonotonicClock> batchTurnWaitClock);

    ~URLSessionCaptureGatewayTransport() override;

    // Handlers (kept across connections).
    void setDurableProgressHandler(DurableProgressHandler handler) override;
    void setConnectionScopedDurableProgressHandler(ConnectionScopedDurableProgressHandler handler) override;
    void resyncBatchSendTurn(std::string sessionId, int64_t writerGeneration, std::string sourceId,
                             int64_t nextSequence, std::string sessionToken) override;
    void setControlHandler(ControlHandler handler) override;
    void setPlatformEvidenceStoppedHandler(PlatformEvidenceStoppedHandler handler) override;

    // The handshake: 30000 ms, or the given limit raised to 1 and capped at
    // 30000 ms.
    boost::asio::awaitable<CaptureHandshakeResponse> handshake(CaptureHandshakeRequest request,
                                                               std::string bearerToken) override;
    boost::asio::awaitable<CaptureHandshakeResponse> handshake(CaptureHandshakeRequest request,
                                                               std::string bearerToken,
                                                               int64_t timeoutMilliseconds) override;

    // The stream.
    boost::asio::awaitable<CaptureIngestAck> send(CaptureIngestFrame frame, std::string sessionToken) override;
    boost::asio::awaitable<CaptureGatewayMessage> sendMessage(CaptureIngestFrame frame,
                                                              std::string sessionToken) override;
    boost::asio::awaitable<CaptureGatewayMessage> sendBatchMessage(CaptureIngestFrameBatch batch,
                                                                   std::string sessionToken) override;
    boost::asio::awaitable<CaptureGapAcknowledgement> sendGap(CaptureGapRequest request,
                                                              std::string sessionToken) override;
    boost::asio::awaitable<void> sendFreshness(CaptureSourceFreshnessUpdate update, std::string sessionToken) override;

    // The HTTP control plane. Session ids must be 1 to 256 bytes of
    // A-Z a-z 0-9 "_" "-" (otherwise invalidState, nothing sent); job ids
    // go into the path percent-encoded as one segment.
    boost::asio::awaitable<void> finalizeSession(std::string sessionId, std::string bearerToken,
                                                 int64_t endedAtMs) override;
    boost::asio::awaitable<CaptureFinalizationJobStatus> createFinalizationJob(
        std::string sessionId, std::string bearerToken, std::string requestKey,
        std::optional<int64_t> writerGeneration, int64_t timeoutMilliseconds) override;
    boost::asio::awaitable<CaptureFinalizationJobStatus> finalizationJobStatus(std::string jobId,
                                                                               std::string bearerToken,
                                                                               int64_t timeoutMilliseconds) override;
    boost::asio::awaitable<CaptureSessionControlSnapshot> pollSessionControl(std::string sessionId,
                                                                             std::string bearerToken) override;

    // Ends the connection ("client_close"); waiters fail with invalidState.
    boost::asio::awaitable<void> close() override;

    // 1 to 256 bytes, each of A-Z a-z 0-9 "_" "-".
    static bool isBoundedOpaqueFinalizationIdentifier(std::string_view identifier);

    // The stream address for a base address: http -> ws, https -> wss (any
    // letter case), base path without its leading and trailing "/" followed
    // by "/v1/capture/stream". transportProtocolMismatch for other schemes.
    static CaptureFoundation::Url makeStreamURL(const CaptureFoundation::Url& baseURL);

private:
    struct FrameKey {
        std::string eventId;
        auto operator<=>(const FrameKey&) const = default;
    };
    struct GapKey {
        std::string sessionId;
        int64_t writerGeneration = 0;
        std::string sourceId;
        int64_t sourceEpoch = 0;
        int64_t startSequence = 0;
        int64_t endSequence = 0;
        auto operator<=>(const GapKey&) const = default;
    };
    using CapturePendingResponseKey = std::variant<FrameKey, GapKey>;

    struct CaptureBatchSendKey {
        std::string sessionId;
        int64_t writerGeneration = 0;
        std::string sourceId;
        auto operator<=>(const CaptureBatchSendKey&) const = default;
    };
    struct BatchSendTurn {
        CaptureBatchSendKey key;
        int64_t lastSequence = 0;
    };

    using Socket = std::shared_ptr<CaptureWebSocketTask>;
    using ResponseWaiter = CaptureFoundation::CaptureContinuation<CaptureGatewayMessage>;
    using Task = CaptureFoundation::CaptureTask<void>;
    // A batch sender waiting for its turn, with the end of its run.
    struct ParkedBatch {
        CaptureFoundation::CaptureContinuation<void> waiter;
        int64_t lastSequence = 0;
    };

    URLSessionCaptureGatewayTransport(CaptureFoundation::CaptureRuntime& runtime, CaptureFoundation::Url baseURL,
                                      LoadData loadData, MakeWebSocketTask makeWebSocketTask,
                                      std::optional<CaptureLiveTransportPolicy> policy,
                                      int64_t finalizationTimeoutMilliseconds,
                                      std::optional<int64_t> requestTimeoutMilliseconds,
                                      int64_t batchTurnWaitTimeoutMilliseconds,
                                      std::shared_ptr<const CaptureMonotonicClock> batchTurnWaitClock);

    // Runs `body` on the strand like isolated(), and hands its outcome to
    // the caller through the answer queue, in the order the bodies ended.
    template <class T, class F>
    boost::asio::awaitable<T> isolatedInAnswerOrder(F body);

    // HTTP (shared by the handshake and the control plane).
    boost::asio::awaitable<CaptureHTTPResponse> loadBoundedData(CaptureHTTPRequest request,
                                                                int64_t timeoutMilliseconds);
    CaptureHTTPRequest makeHTTPRequest(std::string_view method, std::string_view pathAndQuery,
                                       const std::string& bearerToken, int64_t timeoutMilliseconds) const;
    static CaptureFinalizationJobStatus decodeFinalizationJobStatus(std::string_view data,
                                                                    std::optional<std::string> expectedSessionId,
                                                                    std::optional<std::string> expectedJobId);

    // Handshake and connection lifecycle (on the strand).
    boost::asio::awaitable<CaptureHandshakeResponse> handshakeIsolated(CaptureHandshakeRequest request,
                                                                       std::string bearerToken,
                                                                       int64_t timeoutMilliseconds);
    void installConnection(const CaptureHandshakeRequest& request, const CaptureHandshakeResponse& response);
    void disconnect(std::exception_ptr error, std::string_view reason);
    void disconnectForReplacement();
    void teardownConnection(std::exception_ptr error);

    // Requests (on the strand).
    void checkSendable(const std::string& sessionToken) const;
    boost::asio::awaitable<CaptureGatewayMessage> sendRequest(CaptureWebSocketMessage message,
                                                              CapturePendingResponseKey key, Socket socket,
                                                              std::optional<BatchSendTurn> batchSendTurn);
    boost::asio::awaitable<void> sendOneWay(CaptureWebSocketMessage message, Socket socket);
    void appendWrite(CaptureWebSocketMessage message, Socket socket);
    // Removes the request's waiter and cancels its timeout; none when it was answered already.
    std::optional<ResponseWaiter> takePendingResponse(const CapturePendingResponseKey& key);
    void cancelPendingResponse(const CapturePendingResponseKey& key, const Socket& socket);
    void timeoutPendingResponse(const CapturePendingResponseKey& key, const Socket& socket);
    void writeFailed(const Socket& socket, std::exception_ptr error);
    Task startResponseTimeout(CapturePendingResponseKey key, Socket socket);

    // Batch turns (on the strand).
    boost::asio::awaitable<void> waitForBatchSendTurn(CaptureBatchSendKey key, int64_t firstSequence,
                                                      int64_t lastSequence, Socket socket);
    void advanceBatchSendTurn(const CaptureBatchSendKey& key, int64_t through);
    void cancelBatchSendTurn(const CaptureBatchSendKey& key, int64_t firstSequence, const Socket& socket);
    void expireBatchSendTurn(const CaptureBatchSendKey& key, int64_t firstSequence, int64_t lastSequence,
                             int64_t waitedMilliseconds, const Socket& socket);
    void resyncIsolated(const CaptureBatchSendKey& key, int64_t nextSequence, const std::string& sessionToken);
    std::optional<int64_t> currentTurn(const CaptureBatchSendKey& key) const;
    Task startBatchTurnDeadline(CaptureBatchSendKey key, int64_t observedTurn, int64_t firstSequence,
                                int64_t lastSequence, Socket socket);

    // Receiving (on the strand).
    static Task startReceiveLoop(std::weak_ptr<URLSessionCaptureGatewayTransport> weak,
                                 CaptureFoundation::CaptureRuntime& runtime, Socket socket);
    bool receiveFailed(const Socket& socket, std::exception_ptr error);
    bool route(const CaptureGatewayMessage& message, const Socket& socket);
    bool match(const CapturePendingResponseKey& key, const CaptureGatewayMessage& message);
    bool routeDurable(const CaptureIngestAck& ack, const Socket& socket);
    bool routeUnsolicitedControl(const CaptureStopControlMessage& control, const CaptureGatewayMessage& message);
    bool routePlatformEvidenceStopped(const CapturePlatformEvidenceStoppedMessage& notice);
    void failDurableProgress(const CaptureIngestAck& ack, const Socket& socket, std::exception_ptr error);
    static std::string wireKind(const CaptureGatewayMessage& message);

    // Liveness.
    static Task startLivenessMonitor(std::weak_ptr<URLSessionCaptureGatewayTransport> weak,
                                     CaptureFoundation::CaptureRuntime& runtime, Socket socket,
                                     int64_t intervalMilliseconds);

    bool isCurrent(const Socket& socket) const { return webSocket_ && webSocket_ == socket; }

    CaptureFoundation::CaptureRuntime& runtime_;

    // Fixed at construction.
    const CaptureFoundation::Url baseURL_;
    const LoadData loadData_;
    const MakeWebSocketTask makeWebSocketTask_;
    const std::optional<int64_t> acknowledgementTimeoutMilliseconds_;
    const int64_t requestTimeoutMilliseconds_;
    const int64_t finalizationTimeoutMilliseconds_;
    const int64_t batchTurnWaitTimeoutMilliseconds_;
    const std::shared_ptr<const CaptureMonotonicClock> batchTurnWaitClock_;
    const bool providerPolicyEnabled_;
    // Thread-safe; shared with the completions still on their way out.
    const std::shared_ptr<CaptureAnswerQueue> answers_;

    // Connection-scoped (reset by the teardown).
    Socket webSocket_;
    std::optional<std::string> sessionToken_;
    std::optional<Task> receiveTask_;
    std::optional<Task> socketLivenessTask_;
    std::map<CapturePendingResponseKey, ResponseWaiter> pendingResponses_;
    std::map<CapturePendingResponseKey, Task> pendingResponseTimeoutTasks_;
    std::set<CapturePendingResponseKey> cancelledResponseKeys_;
    std::map<CaptureBatchSendKey, int64_t> nextBatchSequenceBySource_;
    std::map<CaptureBatchSendKey, std::map<int64_t, ParkedBatch>> batchTurnWaiters_;
    std::map<CaptureBatchSendKey, std::map<int64_t, Task>> batchTurnDeadlineTasks_;
    std::optional<Task> socketSendChain_;
    bool dualWatermarksNegotiated_ = false;

    // Kept across connections.
    ConnectionScopedDurableProgressHandler durableProgressHandler_;
    std::optional<Task> durableProgressChain_;
    ControlHandler controlHandler_;
    PlatformEvidenceStoppedHandler platformEvidenceStoppedHandler_;
};

}  // namespace CaptureClientCore
