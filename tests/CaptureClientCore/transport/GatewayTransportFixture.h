/*
 * Builds matching protocol values and a fixture that runs the real gateway transport against a
 * scripted HTTP loader and scripted sockets in virtual time. A test calls make, then connect,
 * which queues a handshake reply and returns the newest socket. The send helpers then start a call
 * and run the runtime until idle, so the test can inspect the socket, deliver a reply and read the
 * task. The builders share one session id, token and writer generation, so their values fit
 * together unless a test changes them on purpose.
 */
#pragma once

// The transport on the virtual-time test runtime, with a scripted loader and
// scripted sockets, and helpers to connect, send and inspect.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureGatewayWireCodec.h"
#include "CaptureClientCore/transport/URLSessionCaptureGatewayTransport.h"
#include "foundation/Json.h"
#include "foundation/async/CaptureTestRuntime.h"
#include "tests/support/transport/CaptureTransportTestDoubles.h"

namespace GatewayTransportTesting {

using namespace CaptureClientCore;
using boost::asio::awaitable;
using CaptureFoundation::CaptureTask;
using CaptureFoundation::CaptureTestRuntime;
using CaptureFoundation::JsonValue;
using CaptureFoundation::Url;
using CaptureTestSupport::CaptureDiagnosticsRecorder;
using CaptureTestSupport::ScriptedCaptureHTTPLoader;
using CaptureTestSupport::ScriptedCaptureWebSocketFactory;
using CaptureTestSupport::ScriptedCaptureWebSocketTask;

inline constexpr const char* sessionId = "session-1";
inline constexpr const char* token = "stream-token-1";

// Only the first duration varies between tests; the other arguments are fixed. The result is
// optional because make returns it that way, and it can be passed to the fixture as it is.
inline std::optional<CaptureLiveTransportPolicy> policyWithDeadline(int64_t milliseconds) {
    return CaptureLiveTransportPolicy::make(milliseconds, 60000, 60000, CaptureOldAudioDisposition::deferForRepair,
                                            CaptureAmbiguousConsumptionDisposition::deferForRepair);
}

inline CaptureHandshakeRequest handshakeRequest(std::vector<std::string> sourceIds = {"mic", "meeting"},
                                                bool offerDualWatermarks = false) {
    CaptureHandshakeRequest request;
    request.sessionId = sessionId;
    request.meetingId = "meeting-1";
    int64_t index = 0;
    for (const auto& id : sourceIds) {
        CaptureSourceDescriptor source;
        source.sourceId = id;
        // The kind depends on position and not on the id: the first source is the microphone and
        // each later one is meeting audio. A test that lists "meeting" first therefore gets it as
        // a microphone.
        source.sourceKind = index++ == 0 ? CaptureSourceKind::microphone : CaptureSourceKind::meetingAudio;
        source.sourceEpoch = 1;
        request.sources.push_back(source);
    }
    // Without the offer, capabilities stays unset instead of being present with defaults, so the
    // request makes no statement about them at all.
    if (offerDualWatermarks) {
        CaptureClientCapabilities capabilities;
        capabilities.dualWatermarkVersion = 1;
        request.capabilities = capabilities;
    }
    return request;
}

inline CaptureHandshakeResponse handshakeResponse(std::map<std::string, int64_t> acknowledgements = {},
                                                  std::string sessionToken = token) {
    CaptureHandshakeResponse response;
    response.protocolVersion = 1;
    response.sessionId = sessionId;
    // The same generation 7 is set by frame and gapRequest. Change one and the others must follow,
    // or the requests no longer belong to the session this reply opens.
    response.writerGeneration = 7;
    response.sessionToken = std::move(sessionToken);
    response.acknowledgements = std::move(acknowledgements);
    response.state = CaptureSessionState::active;
    return response;
}

inline std::string encode(const JsonValue& json) { return CaptureFoundation::json::encode(json); }

inline CaptureIngestFrame frame(int64_t sequence, std::string sourceId = "mic", std::string eventId = {}) {
    CaptureIngestFrame frame;
    frame.sessionId = sessionId;
    frame.writerGeneration = 7;
    frame.sourceId = std::move(sourceId);
    frame.sourceEpoch = 1;
    frame.sequence = sequence;
    // The id comes from frame.sourceId because the parameter has already been moved from. By
    // default frame(3) gets "mic-3", so equal sequences of different sources still have different
    // ids.
    frame.eventId = eventId.empty() ? frame.sourceId + "-" + std::to_string(sequence) : std::move(eventId);
    // Frames are spaced 20 ms apart: sequence 3 starts at 60 ms. gapRequest uses the same spacing.
    frame.sourceTimestampMs = sequence * 20;
    frame.audioBase64 = "AAAA";
    return frame;
}

inline CaptureIngestFrameBatch batch(int64_t first, int64_t last, std::string sourceId = "mic") {
    CaptureIngestFrameBatch batch;
    // Both ends are included, and the source id is copied for each frame since every pass of the
    // loop needs it again.
    for (int64_t s = first; s <= last; ++s) batch.frames.push_back(frame(s, sourceId));
    return batch;
}

inline CaptureIngestAck acceptedAck(const CaptureIngestFrame& frame,
                                    std::optional<CaptureIngestAcknowledgementPhase> phase = std::nullopt) {
    // The frame's sequence is used both as the sequence answered and as the one acknowledged
    // through, so the reply covers everything up to and including this frame.
    return CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence, frame.eventId,
                            phase);
}

inline CaptureGapRequest gapRequest(int64_t start, int64_t end, std::string sourceId = "mic") {
    CaptureGapRequest gap;
    gap.sessionId = sessionId;
    gap.writerGeneration = 7;
    gap.sourceId = std::move(sourceId);
    gap.sourceEpoch = 1;
    gap.startSequence = start;
    gap.endSequence = end;
    gap.startedAtMs = start * 20;
    // The end is that of the last missing frame, not its start: gapRequest(4, 6) runs from 80 ms
    // to 140 ms, which is three frames of 20 ms.
    gap.endedAtMs = end * 20 + 20;
    gap.reason = CaptureGapReason::spoolFull;
    return gap;
}

// The client error a finished task failed with (nothing for another outcome).
template <class T>
std::optional<CaptureClientError> clientErrorOf(const CaptureTask<T>& task) {
    // The task should have finished before this is asked. Success and foreign exceptions both give
    // nothing, so a caller that expects a certain error fails on either one.
    try {
        task.result();
    } catch (const CaptureClientError& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

template <class T>
bool failedWithCancellation(const CaptureTask<T>& task) {
    try {
        // True only for CancellationError. A task that ended with a value or with any other error
        // counts as not cancelled.
        task.result();
    } catch (const CaptureFoundation::CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

template <class T>
std::optional<CaptureURLError::Code> urlErrorOf(const CaptureTask<T>& task) {
    // Like clientErrorOf but for URL errors, and reduced to the code, which is what tests compare.
    try {
        task.result();
    } catch (const CaptureURLError& error) {
        return error.errorCode();
    } catch (...) {
    }
    return std::nullopt;
}

class GatewayTransportFixture : public ::testing::Test {
protected:
    void make(std::optional<CaptureLiveTransportPolicy> policy = std::nullopt,
              std::optional<int64_t> requestTimeoutMilliseconds = std::nullopt,
              std::string base = "https://gw.example.com/gw/") {
        // The base must parse, as the result is dereferenced directly. Tests with an unusual URL
        // can build it themselves and call makeWithURL.
        makeWithURL(*Url::parse(base), policy, requestTimeoutMilliseconds);
    }

    void makeWithURL(Url base, std::optional<CaptureLiveTransportPolicy> policy = std::nullopt,
                     std::optional<int64_t> requestTimeoutMilliseconds = std::nullopt) {
        TearDown();  // a transport made before is closed, as its owner would
        // The callbacks keep plain pointers to fixture members, so the loader and socket factory
        // must outlive the transport. Both also survive a second make, together with whatever was
        // scripted or recorded before.
        auto* loaderPointer = &loader;
        auto* socketsPointer = &sockets;
        URLSessionCaptureGatewayTransport::LoadData load = [loaderPointer](CaptureHTTPRequest request) {
            return loaderPointer->load(std::move(request));
        };
        URLSessionCaptureGatewayTransport::MakeWebSocketTask makeSocket = [socketsPointer](CaptureHTTPRequest request) {
            return socketsPointer->make(std::move(request));
        };
        // The clock is built on the same runtime that runs the transport, so its deadlines follow
        // virtual time and a test can pass them without waiting.
        transport = URLSessionCaptureGatewayTransport::create(
            runtime, std::move(base), load, makeSocket, policy, 15000, requestTimeoutMilliseconds, 10000,
            std::make_shared<CaptureTestSupport::RuntimeCaptureMonotonicClock>(runtime));
    }

    void TearDown() override {
        if (transport) {
            // The coroutine gets its own shared_ptr, which keeps the transport alive until close
            // has finished. A test that already closed the transport itself will see close called
            // once more here.
            auto t = transport;
            runtime.blockOn([t]() -> awaitable<void> { co_await t->close(); });
            // Lets work that close has set off run to its end while the loader and sockets still
            // exist.
            runtime.runUntilIdle();
        }
    }

    // Hand-shakes with the given reply; the socket it opened.
    std::shared_ptr<ScriptedCaptureWebSocketTask> connect(CaptureHandshakeResponse response = handshakeResponse(),
                                                          CaptureHandshakeRequest request = handshakeRequest()) {
        // The reply is queued before the handshake starts, because the loader answers from its
        // script. Its session token is what later sends are expected to carry.
        loader.enqueue(ScriptedCaptureHTTPLoader::respond(200, encode(response.toJson())));
        auto t = transport;
        runtime.blockOn([t, request]() -> awaitable<CaptureHandshakeResponse> {
            co_return co_await t->handshake(request, std::string("bearer-1"), 5000);
        });
        // The handshake result can arrive before follow-up work has run, so the runtime is drained
        // before the newest socket is handed to the test.
        runtime.runUntilIdle();
        return sockets.last();
    }

    template <class F>
    auto start(F body) {
        // The task comes back either finished or parked, for example on a reply the socket has not
        // delivered yet. Tests rely on this to inspect the sent message first and answer it
        // afterwards.
        auto task = runtime.spawn(std::move(body));
        runtime.runUntilIdle();
        return task;
    }

    auto sendFrame(CaptureIngestFrame f, std::string sessionToken = token) {
        // The copy ties the coroutine to the transport of this moment, so a later make does not
        // redirect or free it during the call. The other send helpers do the same.
        auto t = transport;
        return start([t, f, sessionToken]() -> awaitable<CaptureGatewayMessage> {
            co_return co_await t->sendMessage(f, sessionToken);
        });
    }

    auto sendBatch(CaptureIngestFrameBatch b, std::string sessionToken = token) {
        auto t = transport;
        return start([t, b, sessionToken]() -> awaitable<CaptureGatewayMessage> {
            co_return co_await t->sendBatchMessage(b, sessionToken);
        });
    }

    auto sendGap(CaptureGapRequest g, std::string sessionToken = token) {
        auto t = transport;
        return start([t, g, sessionToken]() -> awaitable<CaptureGapAcknowledgement> {
            co_return co_await t->sendGap(g, sessionToken);
        });
    }

    void deliver(const std::shared_ptr<ScriptedCaptureWebSocketTask>& socket, const JsonValue& message) {
        // Delivery and draining belong together: after this returns, the transport has handled the
        // message and tasks waiting for it can be checked.
        socket->deliverText(encode(message));
        runtime.runUntilIdle();
    }

    // The "gateway_transport" disconnect lines so far.
    std::vector<std::string> disconnectLines() {
        return diagnostics.detailsStartingWith("gateway_transport", "state=disconnected");
    }

    // Members are destroyed in reverse order, so the transport goes before the loader and sockets
    // its callbacks point to, and the runtime they all depend on goes last. Keep that order when
    // adding members.
    CaptureTestRuntime runtime;
    CaptureDiagnosticsRecorder diagnostics;
    ScriptedCaptureHTTPLoader loader;
    ScriptedCaptureWebSocketFactory sockets;
    std::shared_ptr<URLSessionCaptureGatewayTransport> transport;
};

}  // namespace GatewayTransportTesting
