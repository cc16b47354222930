#pragma once

// The interfaces through which the session controller reaches the gateway:
// one base that every transport offers and ten optional ones, each its own
// abstract base, which the controller looks for at run time with
// dynamic_cast (a transport offers a feature by deriving from its base).
//
// Two tokens appear: the bearer token (the handoff's meeting-scoped
// credential, for the handshake and the HTTP control plane) and the session
// token (the stream credential a handshake grants).
//
// Handlers are called by the transport from its own tasks; an empty
// std::function means "no handler".

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureFinalizationJob.h"
#include "CaptureClientCore/model/CaptureGapAcknowledgement.h"
#include "CaptureClientCore/model/CaptureGapRequest.h"
#include "CaptureClientCore/model/CaptureGatewayMessage.h"
#include "CaptureClientCore/model/CaptureHandshakeRequest.h"
#include "CaptureClientCore/model/CaptureHandshakeResponse.h"
#include "CaptureClientCore/model/CaptureIngestAck.h"
#include "CaptureClientCore/model/CaptureIngestFrame.h"
#include "CaptureClientCore/model/CaptureSessionControlSnapshot.h"
#include "CaptureClientCore/model/CaptureSourceFreshness.h"
#include "CaptureClientCore/model/CaptureStopControlMessage.h"

namespace CaptureClientCore {

class CaptureGatewayTransport {
public:
    virtual ~CaptureGatewayTransport() = default;

    // Opens the session on the gateway for one connection.
    virtual boost::asio::awaitable<CaptureHandshakeResponse> handshake(CaptureHandshakeRequest request,
                                                                       std::string bearerToken) = 0;
    // Delivers one frame and waits for its acknowledgement.
    virtual boost::asio::awaitable<CaptureIngestAck> send(CaptureIngestFrame frame, std::string sessionToken) = 0;
    // Delivers one frame and gives whatever the gateway answered. Default:
    // send(), its acknowledgement as the `acknowledgement` case; a failure
    // passes through unchanged.
    virtual boost::asio::awaitable<CaptureGatewayMessage> sendMessage(CaptureIngestFrame frame,
                                                                      std::string sessionToken);
    // Asks the gateway to finalize a stopped session directly. Default: fails
    // with CaptureClientError::finalizationFailed, touching nothing.
    virtual boost::asio::awaitable<void> finalizeSession(std::string sessionId, std::string bearerToken,
                                                         int64_t endedAtMs);
    // Ends the connection and any pending waits. Does not fail.
    virtual boost::asio::awaitable<void> close() = 0;
};

// The handshake with a deadline of its own.
class CaptureGatewayBoundedHandshakeTransport {
public:
    virtual ~CaptureGatewayBoundedHandshakeTransport() = default;
    virtual boost::asio::awaitable<CaptureHandshakeResponse> handshake(CaptureHandshakeRequest request,
                                                                       std::string bearerToken,
                                                                       int64_t timeoutMilliseconds) = 0;
};

// Declares a run of lost sequences and waits for the gap acknowledgement.
class CaptureGatewayGapTransport {
public:
    virtual ~CaptureGatewayGapTransport() = default;
    virtual boost::asio::awaitable<CaptureGapAcknowledgement> sendGap(CaptureGapRequest request,
                                                                      std::string sessionToken) = 0;
};

// Several frames of one source in one message.
class CaptureGatewayFrameBatchTransport {
public:
    virtual ~CaptureGatewayFrameBatchTransport() = default;
    virtual boost::asio::awaitable<CaptureGatewayMessage> sendBatchMessage(CaptureIngestFrameBatch batch,
                                                                           std::string sessionToken) = 0;
};

// Receivers of the acknowledgements that declare audio durable.
class CaptureGatewayDurableProgressTransport {
public:
    // May fail (the exception reaches the transport).
    using DurableProgressHandler = std::function<boost::asio::awaitable<void>(CaptureIngestAck)>;
    // Also gets the stream connection the acknowledgement came from, when
    // the transport tells.
    using ConnectionScopedDurableProgressHandler =
        std::function<boost::asio::awaitable<void>(CaptureIngestAck, std::optional<std::string>)>;

    virtual ~CaptureGatewayDurableProgressTransport() = default;
    // Replaces the previous handler; an empty one removes it.
    virtual void setDurableProgressHandler(DurableProgressHandler handler) = 0;
    // Default: wraps the handler so that it is called with no connection
    // identifier and installs it with setDurableProgressHandler (an empty
    // handler removes it).
    virtual void setConnectionScopedDurableProgressHandler(ConnectionScopedDurableProgressHandler handler);
};

// Moves a source's batch send turn forward to `nextSequence`.
class CaptureGatewayBatchTurnResync {
public:
    virtual ~CaptureGatewayBatchTurnResync() = default;
    virtual void resyncBatchSendTurn(std::string sessionId, int64_t writerGeneration, std::string sourceId,
                                     int64_t nextSequence, std::string sessionToken) = 0;
};

// Receives stop controls that arrive outside any request.
class CaptureGatewayControlTransport {
public:
    using ControlHandler = std::function<boost::asio::awaitable<void>(CaptureStopControlMessage)>;

    virtual ~CaptureGatewayControlTransport() = default;
    virtual void setControlHandler(ControlHandler handler) = 0;
};

// Receives the notice that platform evidence is no longer accepted.
class CaptureGatewayPlatformEvidenceTransport {
public:
    // Never fails.
    using PlatformEvidenceStoppedHandler =
        std::function<boost::asio::awaitable<void>(CapturePlatformEvidenceStoppedMessage)>;

    virtual ~CaptureGatewayPlatformEvidenceTransport() = default;
    virtual void setPlatformEvidenceStoppedHandler(PlatformEvidenceStoppedHandler handler) = 0;
};

// Sends a source-freshness update; no reply is awaited.
class CaptureGatewayFreshnessTransport {
public:
    virtual ~CaptureGatewayFreshnessTransport() = default;
    virtual boost::asio::awaitable<void> sendFreshness(CaptureSourceFreshnessUpdate update,
                                                       std::string sessionToken) = 0;
};

// Reads the session's control state over HTTP.
class CaptureGatewayControlPolling {
public:
    virtual ~CaptureGatewayControlPolling() = default;
    virtual boost::asio::awaitable<CaptureSessionControlSnapshot> pollSessionControl(std::string sessionId,
                                                                                     std::string bearerToken) = 0;
};

// Finalization as a gateway job.
class CaptureGatewayFinalizationJobTransport {
public:
    virtual ~CaptureGatewayFinalizationJobTransport() = default;
    virtual boost::asio::awaitable<CaptureFinalizationJobStatus> createFinalizationJob(
        std::string sessionId, std::string bearerToken, std::string requestKey,
        std::optional<int64_t> writerGeneration, int64_t timeoutMilliseconds) = 0;
    virtual boost::asio::awaitable<CaptureFinalizationJobStatus> finalizationJobStatus(
        std::string jobId, std::string bearerToken, int64_t timeoutMilliseconds) = 0;
};

}  // namespace CaptureClientCore
