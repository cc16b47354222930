// Capability negotiation, owed epochs, validation and application of
// handshake answers, and the transport's control handlers.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/cues/PlatformCueHub.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"

namespace CaptureClientCore {

using namespace SessionSupport;

// An existing session's own version wins, even when it is empty. The starting value in negotiated_
// counts only while there is no session.
std::optional<int64_t> CaptureSessionController::currentMeetingMixVersion() const {
    return session_ ? session_->meetingMixVersion : negotiated_.startingMeetingMixVersion;
}

std::optional<int64_t> CaptureSessionController::currentTwoLaneVersion() const {
    return session_ ? session_->twoLaneVersion : negotiated_.startingTwoLaneVersion;
}

// Needs the live transport policy, the enabled capability and a transport that has the feature.
// Both the advertisement and applyGatewayCapabilities ask this method, so a gateway cannot switch
// on what this client did not offer.
std::optional<int64_t> CaptureSessionController::configuredSourceFreshnessVersion() const {
    const bool enabled = enabledClientCapabilities_ && enabledClientCapabilities_->sourceFreshnessVersion == 1;
    if (liveTransportPolicy_ && enabled && transportFeatures_.freshness) return 1;
    return std::nullopt;
}

// Beyond the enabled capability and the transport feature this needs a request budget. Without
// one, finalization jobs are neither advertised nor accepted.
std::optional<int64_t> CaptureSessionController::configuredFinalizationJobVersion() const {
    const bool enabled = enabledClientCapabilities_ && enabledClientCapabilities_->finalizationJobVersion == 1;
    if (enabled && finalizationJobRequestBudgetMilliseconds_ && transportFeatures_.finalizationJobs) return 1;
    return std::nullopt;
}

// Platform evidence needs a cue hub, a meeting mix or two-lane version of 1, and a session not
// marked as restored. A stop applies to one session: if "A" was stopped, the answer is empty while
// "A" is current and 1 again for "B". With neither session nor handoff there is nothing to match
// the stop against, so it is offered.
std::optional<int64_t> CaptureSessionController::configuredPlatformEvidenceVersion() const {
    if (!platformCueHub_) return std::nullopt;
    if (currentMeetingMixVersion() != 1 && currentTwoLaneVersion() != 1) return std::nullopt;
    if (platformCuesRestoredSession_) return std::nullopt;
    if (!platformEvidenceStoppedSessionId_) return 1;
    std::optional<std::string> current =
        session_ ? std::optional<std::string>(session_->sessionId)
                 : (handoff_ ? std::optional<std::string>(handoff_->sessionId) : std::nullopt);
    if (!current) return 1;
    if (*platformEvidenceStoppedSessionId_ != *current) return 1;
    return std::nullopt;
}

std::optional<CaptureClientCapabilities> CaptureSessionController::advertisedClientCapabilities() const {
    CaptureClientCapabilities capabilities;
    // Only the value 1 counts as enabled; a configured 2 is advertised as absent.
    const auto enabled = [this](std::optional<int64_t> CaptureClientCapabilities::*field) {
        return enabledClientCapabilities_ && (*enabledClientCapabilities_).*field == 1 ? std::optional<int64_t>(1)
                                                                                        : std::nullopt;
    };
    capabilities.dualWatermarkVersion = enabled(&CaptureClientCapabilities::dualWatermarkVersion);
    capabilities.sourceFreshnessVersion = configuredSourceFreshnessVersion();
    capabilities.finalizationJobVersion = configuredFinalizationJobVersion();
    capabilities.meetingMixVersion = currentMeetingMixVersion();
    if (sourcePlan_ == CaptureSourcePlan::microphoneOnly) capabilities.microphoneOnlyVersion = 1;
    capabilities.twoLaneVersion = currentTwoLaneVersion();
    capabilities.replayMarkVersion = enabled(&CaptureClientCapabilities::replayMarkVersion);
    if (configuredSpeakerEvidenceEnabled_ && currentMeetingMixVersion() == 1) capabilities.speakerEvidenceVersion = 1;
    capabilities.platformEvidenceVersion = configuredPlatformEvidenceVersion();
    // When nothing is set the result is empty rather than a block of empty fields. A
    // microphone-only plan has set its own version above, so it does return a block.
    if (capabilities == CaptureClientCapabilities{} && sourcePlan_ != CaptureSourcePlan::microphoneOnly) {
        return std::nullopt;
    }
    return capabilities;
}

// Compares the first pending record with the gap that starts earliest and returns the epoch of
// whichever comes first. It takes the front of the pending list as the oldest. A record at
// sequence 40 in epoch 3 and a gap from 25 in epoch 2 give epoch 2. Nothing pending and no gap, or
// no spool, gives an empty result.
std::optional<int64_t> CaptureSessionController::oldestUndeliveredEpoch(const std::string& sessionId,
                                                                         const std::string& sourceId) {
    if (!spool_) return std::nullopt;
    std::vector<CaptureSpoolRecord> pending = spool_->pending(sessionId, sourceId);
    std::optional<CaptureSessionGap> earliestGap;
    if (spoolFeatures_.gapTracking) {
        for (const CaptureSessionGap& gap : spoolFeatures_.gapTracking->pendingGaps(sessionId, sourceId)) {
            if (!earliestGap || gap.startSequence < earliestGap->startSequence) earliestGap = gap;
        }
    }
    if (pending.empty() && !earliestGap) return std::nullopt;
    if (pending.empty()) return earliestGap->sourceEpoch;
    if (!earliestGap) return pending.front().sourceEpoch;
    return pending.front().sequence < earliestGap->startSequence ? pending.front().sourceEpoch
                                                                  : earliestGap->sourceEpoch;
}

// Returns one descriptor for each live one, in the same order. handshakeAdvertisingOwedEpochs
// relies on that, as it compares the two lists by position.
std::vector<CaptureSourceDescriptor> CaptureSessionController::advertisedDescriptors(
    const std::vector<CaptureSourceDescriptor>& live, const std::string& sessionId) {
    assertIsolated(__func__);
    std::vector<CaptureSourceDescriptor> advertised;
    for (const CaptureSourceDescriptor& descriptor : live) {
        // An unreadable spool counts as owing nothing: the live epoch is advertised.
        int64_t oldest = descriptor.sourceEpoch;
        try {
            oldest = oldestUndeliveredEpoch(sessionId, descriptor.sourceId).value_or(descriptor.sourceEpoch);
        } catch (...) {
        }
        CaptureSourceDescriptor chosen = descriptor;
        if (oldest < descriptor.sourceEpoch) {
            // The owed epoch is raised to the one the gateway is known to have reached. With live
            // epoch 5, owed epoch 2 and gateway epoch 3, the source is advertised at 3. An unknown
            // gateway epoch counts as 0 and leaves 2.
            chosen.sourceEpoch = std::max(oldest, streams_.cursors(descriptor.sourceId).gatewayEpoch().value_or(0));
        }
        advertised.push_back(chosen);
    }
    return advertised;
}

// Tries the owed epochs first and gives them up step by step when the gateway calls one stale.
// With two owed sources A and B the attempts are both owed, A live, B live, then both live. The
// descriptors of the attempt that succeeded are returned with the answer, because they may differ
// from those passed in.
boost::asio::awaitable<std::pair<CaptureHandshakeResponse, std::vector<CaptureSourceDescriptor>>>
CaptureSessionController::handshakeAdvertisingOwedEpochs(std::vector<CaptureSourceDescriptor> advertised,
                                                         std::vector<CaptureSourceDescriptor> live, HandshakeSend send) {
    std::vector<size_t> owed;
    for (size_t i = 0; i < advertised.size() && i < live.size(); ++i) {
        if (!(advertised[i] == live[i])) owed.push_back(i);
    }
    std::vector<std::vector<CaptureSourceDescriptor>> attempts{advertised};
    // With a single owed source, moving it to live already yields the full live list, which is
    // added below. The guard avoids sending the same attempt twice.
    if (owed.size() >= 2) {
        for (size_t position : owed) {
            std::vector<CaptureSourceDescriptor> attempt = advertised;
            attempt[position] = live[position];
            attempts.push_back(std::move(attempt));
        }
    }
    if (!owed.empty()) attempts.push_back(live);
    for (size_t index = 0;; ++index) {
        std::exception_ptr refusal;
        try {
            CaptureHandshakeResponse response = co_await send(attempts[index]);
            co_return std::make_pair(std::move(response), attempts[index]);
        } catch (const CaptureClientError& error) {
            // Only a stale source epoch moves on to the next attempt. Other errors leave at once,
            // and so does a stale refusal of the last attempt, which keeps the index within the
            // list.
            const bool stale = error.is(CaptureClientError::Case::gatewayProtocol) && error.wireErrorCode() &&
                               *error.wireErrorCode() == CaptureGatewayWireErrorCode::staleSourceEpoch();
            if (!stale || index + 1 >= attempts.size()) throw;
            refusal = std::current_exception();
        }
        CaptureDiagnostics::event("handshake_epoch",
                                  "outcome=owed_epoch_refused attempt=" + std::to_string(index + 1));
    }
}

// Uses the watermark version held at the time of the call, so the outcome can depend on whether
// applyGatewayCapabilities has already run for this answer. A stopped session is allowed as an
// answer here.
CaptureHandshakeDisposition CaptureSessionController::validate(const CaptureHandshakeResponse& response,
                                                               const CaptureHandoff& handoff,
                                                               const std::vector<CaptureSourceDescriptor>& descriptors) const {
    return validateHandshakeResponse(response, handoff, descriptors, CaptureStoppedSessionAnswer::allowed,
                                     negotiated_.dualWatermarkVersion);
}

// Turns one handshake answer into the state of the new connection. The microphone-only and meeting
// mix requirements are checked first and throw before any member changes; the other capabilities
// are just switched off when the gateway does not grant them. A spool failure further down can
// still throw after the negotiated values have been replaced.
void CaptureSessionController::applyGatewayCapabilities(const CaptureHandshakeResponse& response,
                                                        GatewayConnectionUse use) {
    assertIsolated(__func__);
    const std::optional<CaptureGatewayCapabilities>& capabilities = response.capabilities;
    // An answer without a capabilities block reads as if each field were absent.
    const auto gateway = [&capabilities](std::optional<int64_t> CaptureGatewayCapabilities::*field) {
        return capabilities ? (*capabilities).*field : std::nullopt;
    };
    if (sourcePlan_ == CaptureSourcePlan::microphoneOnly &&
        gateway(&CaptureGatewayCapabilities::microphoneOnlyVersion) != 1) {
        throw CaptureClientError::transportProtocolMismatch();
    }
    const bool mixes = currentMeetingMixVersion() == 1;
    if (mixes && gateway(&CaptureGatewayCapabilities::meetingMixVersion) != 1) {
        throw CaptureClientError::transportProtocolMismatch();
    }
    const bool twoLane = currentTwoLaneVersion() == 1;
    // Unlike the mix version, a missing two-lane echo does not fail the connection. It is recorded
    // as not granted, and platform evidence below takes it into account.
    negotiated_.gatewayTwoLaneVersion = twoLane && gateway(&CaptureGatewayCapabilities::twoLaneVersion) == 1
                                            ? std::optional<int64_t>(1)
                                            : std::nullopt;
    if (twoLane) {
        CaptureDiagnostics::event("two_lane",
                                  std::string("echoed=") + boolText(negotiated_.gatewayTwoLaneVersion == 1));
    }
    negotiated_.gapReconciliationVersion = gateway(&CaptureGatewayCapabilities::gapReconciliationVersion);
    negotiated_.frameBatchVersion = gateway(&CaptureGatewayCapabilities::frameBatchVersion);
    const bool dualEnabled = enabledClientCapabilities_ && enabledClientCapabilities_->dualWatermarkVersion == 1;
    // The version alone is not enough: the gateway must also report durable ingress, and a missing
    // durableIngress counts as no.
    negotiated_.dualWatermarkVersion = dualEnabled && gateway(&CaptureGatewayCapabilities::dualWatermarkVersion) == 1 &&
                                               capabilities && capabilities->durableIngress == true
                                           ? std::optional<int64_t>(1)
                                           : std::nullopt;
    negotiated_.sourceFreshnessVersion =
        configuredSourceFreshnessVersion() == 1 && gateway(&CaptureGatewayCapabilities::sourceFreshnessVersion) == 1
            ? std::optional<int64_t>(1)
            : std::nullopt;
    // Cleared first so that neither value survives from an earlier connection. The caller
    // generation needs the job version, its own version and a positive writer generation.
    negotiated_.finalizationJobVersion.reset();
    negotiated_.finalizationCallerGeneration.reset();
    if (configuredFinalizationJobVersion() == 1 && gateway(&CaptureGatewayCapabilities::finalizationJobVersion) == 1) {
        negotiated_.finalizationJobVersion = 1;
        if (gateway(&CaptureGatewayCapabilities::finalizationCallerGenerationVersion) == 1 &&
            response.writerGeneration > 0) {
            negotiated_.finalizationCallerGeneration = response.writerGeneration;
        }
    }
    const bool replayEnabled = enabledClientCapabilities_ && enabledClientCapabilities_->replayMarkVersion == 1;
    if (replayEnabled && gateway(&CaptureGatewayCapabilities::replayMarkVersion) == 1) {
        const std::optional<int64_t> tail = gateway(&CaptureGatewayCapabilities::replayLiveTailMs);
        // A live tail from 500 to 3000 is taken as sent, both ends included. 1200 stays 1200,
        // while 400, 3001 or a missing value becomes 2000.
        negotiated_.replayLiveTailMs = tail && *tail >= 500 && *tail <= 3000 ? *tail : 2000;
    } else {
        negotiated_.replayLiveTailMs.reset();
    }
    negotiated_.speakerEvidenceVersion = configuredSpeakerEvidenceEnabled_ && mixes &&
                                                 gateway(&CaptureGatewayCapabilities::speakerEvidenceVersion) == 1
                                             ? std::optional<int64_t>(1)
                                             : std::nullopt;
    // A session that runs two lanes also needs the gateway's echo of them. A session without two
    // lanes is judged by the platform evidence versions alone.
    const bool platformGranted = configuredPlatformEvidenceVersion() == 1 &&
                                 gateway(&CaptureGatewayCapabilities::platformEvidenceVersion) == 1 &&
                                 (!twoLane || negotiated_.gatewayTwoLaneVersion == 1);
    negotiated_.platformEvidenceVersion = platformGranted ? std::optional<int64_t>(1) : std::nullopt;
    if (platformGranted) {
        platformEvidenceAdmittedSessionId_ = response.sessionId;
    } else if (platformEvidenceAdmittedSessionId_ == response.sessionId) {
        withdrawPlatformEvidence(response.sessionId, "not_granted");
    }
    // The hub is told on each connection, also when the answer is no. A grant on a connection that
    // is not for the live session leaves it closed.
    if (platformCueHub_) {
        platformCueHub_->setAccepting(platformGranted && use == GatewayConnectionUse::liveSession, response.sessionId);
    }
    streams_.beginConnection(response.acknowledgements);
    gatewayConnectionEpoch_ += 1;
    // A new connection is judged from its own start: the time without
    // durable progress before it (an outage, a reconnect that took long) is
    // not a stall of this one.
    restartDeliveryWindows();
    // With dual watermarks, what the spool still holds for the session is entered as offered in
    // the cursors of its source. A spool that cannot be read fails the connection here, whereas
    // advertisedDescriptors treats it as owing nothing.
    if (negotiated_.dualWatermarkVersion == 1 && spool_) {
        std::optional<std::string> sessionId =
            session_ ? std::optional<std::string>(session_->sessionId)
                     : (handoff_ ? std::optional<std::string>(handoff_->sessionId) : std::nullopt);
        if (sessionId) {
            std::vector<CaptureSpoolRecord> pending;
            try {
                pending = spool_->pending(*sessionId, std::nullopt);
            } catch (...) {
                throw mapSpoolError(std::current_exception());
            }
            for (const CaptureSpoolRecord& record : pending) {
                streams_.stream(record.sourceId).cursors.recordOffered(record.sequence);
            }
        }
    }
    if (spoolFeatures_.capacityControl) {
        // Called on each connection, so one that lacks the live use, a session token or gap
        // reconciliation turns bounded capacity off again.
        spoolFeatures_.capacityControl->setBoundedCapacityEnabled(use == GatewayConnectionUse::liveSession &&
                                                                  !response.sessionToken.empty() &&
                                                                  negotiated_.gapReconciliationVersion == 1);
    }
}

// Fills the record from the most specific source that has a value: the acknowledged stop, then the
// stored record, then the spool's journal. The stored record counts only when it belongs to the
// same session, so an earlier meeting's stop cannot leak into this one. An error from the load or
// the journal leaves before anything is saved.
void CaptureSessionController::persistAcknowledgement(const CaptureSession& session, const AcknowledgedStop& stop) {
    assertIsolated(__func__);
    std::optional<CaptureSessionPersistenceRecord> stored = persistence_->load();
    const bool sameSession = stored && stored->session.sessionId == session.sessionId;
    std::optional<CaptureStopIntent> journaled = spool_ ? spool_->stopIntent(session.sessionId) : std::nullopt;
    CaptureSessionPersistenceRecord record = currentRecord(session);
    if (stop.intent) {
        record.stopIntent = stop.intent;
    } else if (sameSession && stored->stopIntent) {
        record.stopIntent = stored->stopIntent;
    } else {
        record.stopIntent = journaled;
    }
    // Follows the same order, but ends with the reason of the intent chosen above, so the intent
    // has to be settled first. With no intent either, the termination stays empty.
    if (stop.termination) {
        record.termination = stop.termination;
    } else if (sameSession && stored->termination) {
        record.termination = stored->termination;
    } else {
        record.termination = record.stopIntent ? std::optional<CaptureTerminationReason>(record.stopIntent->reason)
                                               : std::nullopt;
    }
    record.finalizationJob = finalizationJobRecovery_;
    // The time held in memory wins, and an empty one does not erase the time already stored for
    // this session. The finalization job has no such fallback and is written as memory holds it.
    record.finalizationFirstFailureAtMs =
        finalizationFirstFailureAtMs_ ? finalizationFirstFailureAtMs_
                                      : (sameSession ? stored->finalizationFirstFailureAtMs : std::nullopt);
    persistence_->save(record);
}

boost::asio::awaitable<void> CaptureSessionController::installControlHandler() {
    assertIsolated(__func__);
    // The transport keeps only a weak pointer, so an installed handler does not keep the
    // controller alive. Each call locks it and holds it until the isolated work is done.
    std::weak_ptr<CaptureSessionController> weak = weak_from_this();
    if (transportFeatures_.control) {
        CaptureGatewayControlTransport::ControlHandler handler =
            [weak](CaptureStopControlMessage control) -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            // A controller that is gone takes no stop: the transport hears a
            // cancellation, on both of its calls.
            if (!self) throw CaptureFoundation::CancellationError();
            auto body = [self, control]() -> boost::asio::awaitable<void> { co_await self->handleStopControl(control); };
            co_await self->isolated(std::move(body));
        };
        transportFeatures_.control->setControlHandler(std::move(handler));
        transportHandlersInstalled_ = true;
    }
    if (transportFeatures_.platformEvidence) {
        CaptureGatewayPlatformEvidenceTransport::PlatformEvidenceStoppedHandler handler =
            [weak](CapturePlatformEvidenceStoppedMessage message) -> boost::asio::awaitable<void> {
            auto self = weak.lock();
            // An evidence notice for a controller that is gone is dropped without an error, unlike
            // a stop control.
            if (!self) co_return;
            auto body = [self, message]() -> boost::asio::awaitable<void> {
                co_await self->handlePlatformEvidenceStopped(message);
            };
            co_await self->isolated(std::move(body));
        };
        transportFeatures_.platformEvidence->setPlatformEvidenceStoppedHandler(std::move(handler));
        transportHandlersInstalled_ = true;
    }
    co_return;
}

boost::asio::awaitable<void> CaptureSessionController::handleStopControl(CaptureStopControlMessage control) {
    assertIsolated(__func__);
    co_await handleRemoteStop(std::move(control), noDrainExcluded, ControlPollCancellation::cancel);
}

// The notice must name the current session, or the handoff's session while none exists. A late
// notice about another meeting is only logged, so it cannot end evidence for this one.
boost::asio::awaitable<void> CaptureSessionController::handlePlatformEvidenceStopped(
    CapturePlatformEvidenceStoppedMessage message) {
    assertIsolated(__func__);
    const std::optional<std::string> current =
        session_ ? std::optional<std::string>(session_->sessionId)
                 : (handoff_ ? std::optional<std::string>(handoff_->sessionId) : std::nullopt);
    if (!current || message.sessionId != *current) {
        CaptureDiagnostics::event("platform_speakers", "event=gateway_stopped_ignored reason=other_session");
        co_return;
    }
    withdrawPlatformEvidence(*current, std::string(toString(message.reason)));
}

// Reached from a gateway notice and from a handshake that no longer grants evidence. Remembering
// the session id makes configuredPlatformEvidenceVersion stop offering it for that session. The
// state is cleared and the hub closed before the scrub, so evidence stays off even if the scrub
// fails.
void CaptureSessionController::withdrawPlatformEvidence(const std::string& sessionId, const std::string& reason) {
    assertIsolated(__func__);
    platformEvidenceStoppedSessionId_ = sessionId;
    platformEvidenceAdmittedSessionId_.reset();
    negotiated_.platformEvidenceVersion.reset();
    if (platformCueHub_) platformCueHub_->setAccepting(false, sessionId);
    // The log tells three cases apart: a spool without scrubbing, a count such as
    // "scrubbed_records=3", and a failure with its code. The failure is not rethrown, so
    // applyGatewayCapabilities can go on with the connection.
    std::string outcome = "no_scrub";
    if (spoolFeatures_.platformEvidenceScrubbing) {
        try {
            outcome = "scrubbed_records=" +
                      std::to_string(spoolFeatures_.platformEvidenceScrubbing->scrubPlatformEvidence(sessionId));
        } catch (...) {
            outcome = "scrub_failed code=" + CaptureDiagnostics::code(std::current_exception());
        }
    }
    CaptureDiagnostics::event("platform_speakers", "event=platform_evidence_stopped reason=" + reason + " " + outcome);
}

}  // namespace CaptureClientCore
