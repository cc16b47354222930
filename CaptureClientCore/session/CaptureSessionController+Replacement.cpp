// Replacement of a running source: stop the instance, raise the epoch,
// announce it to the gateway when connected, start the new instance and
// re-admit it, or leave the session degraded with a gap and a retry.

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/evidence/CaptureNativeEvidenceCoordinator.h"
#include "CaptureClientCore/session/CaptureSessionController.h"
#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"
#include "foundation/CheckedArithmetic.h"
#include "foundation/async/CaptureBoundedAwait.h"

namespace CaptureClientCore {

using namespace SessionSupport;

namespace {

// Replaces a capture source while its session runs. replaceSource claims the single mutation slot,
// stops the old instance, raises the lane's epoch, tells the gateway when connected, then starts
// and accepts the new instance. Lane, session and lifecycle state can change at every suspension,
// so authority over the source is tested again after the awaits. Errors are carried as
// exception_ptr values because co_await is not allowed inside a catch handler; failReplacement
// then settles the lane and rethrows. User-initiated starts run under a deadline, with an outcome
// box deciding whether the waiter takes the result or the late start is undone.
std::exception_ptr invalidStateError() { return std::make_exception_ptr(CaptureClientError::invalidState()); }

}  // namespace

// Runs startSource and offers its result to the box that replaceSource claims once its bounded
// wait returns. When finish returns false the waiter has already given up: a late error is only
// logged, while a late success must be undone. For example, if instance 7 starts after the
// deadline, finish(7) is refused and 7 goes to fenceAbandonedSourceStart.
boost::asio::awaitable<void> CaptureSessionController::startWithinUserMutationDeadline(
    CaptureSourceKind kind, std::shared_ptr<CaptureAudioSource> source, CaptureSourceDescriptor descriptor,
    std::optional<CaptureSourceRebindSelection> selection, std::optional<CaptureSourceRebindSelection> previousSelection,
    std::shared_ptr<CaptureSourceStartOutcomeBox> box) {
    assertIsolated(__func__);
    std::exception_ptr failure;
    uint64_t instance = 0;
    try {
        instance = co_await startSource(source, descriptor, selection);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The error is stored, not thrown, so it reaches the caller through the box; once the box
        // refuses it, this log line is its only trace.
        if (!box->finish(failure)) {
            CaptureDiagnostics::event("source_mutation_timeout",
                                      "kind=" + kindName(kind) + " phase=start_late outcome=failed type=" +
                                          plainErrorTypeName(failure),
                                      CaptureDiagnostics::Level::error);
        }
        co_return;
    }
    if (box->finish(instance)) co_return;
    // Nobody waits for this start any more.
    co_await fenceAbandonedSourceStart(kind, std::move(source), instance, std::move(selection), std::move(previousSelection));
}

// Undoes a start whose waiter has timed out. The source object is shared by successive instances,
// so stopping it blindly could end a newer one; the instance number tells the two apart.
boost::asio::awaitable<void> CaptureSessionController::fenceAbandonedSourceStart(
    CaptureSourceKind kind, std::shared_ptr<CaptureAudioSource> source, uint64_t instance,
    std::optional<CaptureSourceRebindSelection> selection, std::optional<CaptureSourceRebindSelection> previousSelection) {
    assertIsolated(__func__);
    std::string outcome = "superseded";
    // With instance 7 arriving late, the source is stopped only if the lane still names 7. If the
    // lane names 8 or nothing, the late start is merely logged as superseded.
    if (lanes_.lane(kind).startedInstance == instance) {
        // Forgotten before the stop suspends, so code running meanwhile no longer finds this
        // instance recorded as the started one.
        lanes_.forgetStartedSource(kind);
        co_await source->stop();
        // Without a selection there was no rebinding to undo. With one, the source goes back to
        // the selection that was committed before the replacement, and a failed restore is visible
        // only in the logged outcome.
        if (!selection) {
            outcome = "fenced";
        } else {
            CaptureSourceSelectionRebinding* rebinding = featuresOf(kind).rebinding;
            const bool restored = rebinding && rebinding->restoreCommittedSelection(previousSelection);
            outcome = std::string("fenced selection=") + (restored ? "restored" : "restore_failed");
        }
    }
    CaptureDiagnostics::event("source_mutation_timeout",
                              "kind=" + kindName(kind) + " phase=start_late instance=" + std::to_string(instance) +
                                  " outcome=" + outcome + " lifecycle=" + std::string(lifecycleName(lifecycle_)),
                              CaptureDiagnostics::Level::error);
}

// Common failure exit of replaceSource. Each branch releases the claim by token and rethrows the
// original error, so awaiting it never returns normally. The caller sets started once the new
// instance was accepted, or was started and then stopped again.
boost::asio::awaitable<void> CaptureSessionController::failReplacement(
    std::exception_ptr error, CaptureSourceKind kind, uint64_t token, int64_t newEpoch, bool started,
    const std::optional<CaptureSourceRebindSelection>& selection) {
    assertIsolated(__func__);
    // F1.
    if (isTerminalLifecycle(lifecycle_)) {
        // A terminal session has already been settled elsewhere: it must not be pulled back to
        // degraded, given a gap or handed a retry.
        endSourceMutationIfOwned(token);
        std::rethrow_exception(error);
    }
    // F2.
    if (clientErrorIs(error, CaptureClientError::Case::gatewayTerminal)) {
        // The claim is released whatever the fence does.
        std::exception_ptr fenceFailure;
        // An error from the fence is kept aside and only logged, so it can neither skip the
        // release of the claim nor hide the gateway's terminal error from the caller.
        try {
            co_await fenceForAuthorityLoss("drain", noDrainExcluded, DrainWait::await);
        } catch (...) {
            fenceFailure = std::current_exception();
        }
        if (fenceFailure) CaptureDiagnostics::failure("source_replacement_fence", fenceFailure);
        endSourceMutationIfOwned(token);
        std::rethrow_exception(error);
    }
    // F3.
    setLifecycleAndSessionState(CaptureClientLifecycle::degraded, CaptureSessionState::degraded);
    // F4.
    CaptureLaneRecord& lane = lanes_.lane(kind);
    const std::optional<int64_t> lastEpoch = lane.lastStartedEpoch;
    const std::optional<uint64_t> lastInstance = lane.startedInstance;
    // The lane is stranded when its epoch was raised but nothing started under it. With the last
    // start at epoch 4 and an attempted epoch of 5, the lane stays at 5 and the record keeps 4
    // with its instance number. If the lane's epoch has moved on from 5, or nothing was ever
    // started, there is nothing to record.
    if (!started && !clientErrorIs(error, CaptureClientError::Case::sourceNotResponding) &&
        lanes_.epoch(kind) == newEpoch && lastEpoch && lastInstance) {
        lane.strandedInstance = CaptureStrandedSourceInstance{*lastEpoch, *lastInstance};
        lane.repair.strandedInstances += 1;
        CaptureDiagnostics::event("source_replacement_stranded",
                                  "kind=" + kindName(kind) + " attemptedEpoch=" + std::to_string(newEpoch) +
                                      " strandedEpoch=" + std::to_string(*lastEpoch) +
                                      " type=" + plainErrorTypeName(error),
                                  CaptureDiagnostics::Level::error);
    }
    // F5, F6.
    if (session_) {
        const std::string sourceId = sources_.at(kind)->sourceId();
        // The gap is placed in the epoch the gateway is known to hold for this source; the
        // attempted epoch is used only when none is known.
        const int64_t epoch = streams_.cursors(sourceId).gatewayEpoch().value_or(newEpoch);
        recordInterruptionGap(kind, sourceId, epoch,
                              nextGapSequence(sourceId, CaptureStreamCursors::GapBase::issuedElseDurable));
        // A failed save is ignored on purpose here: the retry, the release of the claim and the
        // original error must still follow.
        try {
            persistence_->save(currentRecord(*session_));
        } catch (...) {
        }
    }
    // F7, F8.
    if (!selection) scheduleSourceReplacementRetry(kind);
    endSourceMutationIfOwned(token);
    std::rethrow_exception(error);
}

// Returns the new epoch once the new instance captures. Callers must expect an exception even
// then, since a failed save of the session record is rethrown at the very end.
boost::asio::awaitable<int64_t> CaptureSessionController::replaceSource(
    CaptureSourceKind kind, std::optional<CaptureSourceRebindSelection> selection,
    std::optional<uint64_t> userRequestBaseline, ReplacementInitiator initiator) {
    assertIsolated(__func__);
    // 1, 2.
    co_await waitForCredentialRotation();
    // Checked after the wait for the rotation, because the session may have ended during it. No
    // suspension lies between these checks and the claim, so two replacements cannot both pass.
    if (!isRunningLifecycle(lifecycle_) || !session_) throw CaptureClientError::invalidState();
    auto sourceEntry = sources_.find(kind);
    if (sourceEntry == sources_.end() || sourceMutationInProgress_) throw CaptureClientError::invalidState();
    std::shared_ptr<CaptureAudioSource> source = sourceEntry->second;
    CaptureSourceSelectionRebinding* rebinding = featuresOf(kind).rebinding;
    if (selection && !rebinding) throw CaptureClientError::invalidState();
    // The id and source list are copied before the first stop suspends; later steps compare the
    // live session with this id to notice that it was exchanged.
    const std::string sessionId = session_->sessionId;
    const std::vector<CaptureSourceDescriptor> entrySources = session_->sources;

    // 3. Claim.
    sourceMutationInProgress_ = true;
    // The token identifies this claim. Releases go through endSourceMutationIfOwned(token), so a
    // replacement that no longer owns the claim does not free that of a later one.
    const uint64_t token = ++sourceMutationToken_;
    // A pending retry for this lane is retired, since this replacement takes its place.
    if (CaptureLaneRecord* lane = lanes_.find(kind)) retire(lane->replacementRetryTask);

    // 4. Stop the running instance.
    std::optional<CaptureSourceRebindSelection> previousSelection;
    if (initiator == ReplacementInitiator::user) {
        // Read before the new selection is applied; afterwards the earlier one could no longer be
        // learned for a rollback.
        if (selection && rebinding) previousSelection = rebinding->committedSelection();
        // The lambda holds its own reference to the source, so the object outlives a stop that
        // runs past the deadline.
        CaptureFoundation::CaptureBoundedAwait::Operation<void> stop = [source]() -> boost::asio::awaitable<void> {
            co_await source->stop();
        };
        const std::string name = kindName(kind);
        // Captures just the name by value, so the late report does not depend on this coroutine or
        // the controller still existing.
        std::function<void(int64_t)> late = [name](int64_t durationMs) {
            CaptureDiagnostics::event("source_mutation_timeout",
                                      "kind=" + name + " phase=stop_late duration_ms=" + std::to_string(durationMs),
                                      CaptureDiagnostics::Level::error);
        };
        const bool inTime = co_await CaptureFoundation::CaptureBoundedAwait::complete(
            runtime_, stopPathPolicy_.sourceStopDeadlineMs, stop, late);
        // The epoch has not been raised yet, so a stop timeout takes its own path instead of
        // failReplacement. The flag passed on is true when there is no selection.
        if (!inTime) {
            CaptureClientError timeout = recordSourceMutationTimeout(kind, "stop", stopPathPolicy_.sourceStopDeadlineMs);
            co_await degradeLaneAfterSourceMutationTimeout(kind, !selection.has_value());
            endSourceMutationIfOwned(token);
            throw timeout;
        }
    } else {
        co_await source->stop();
    }

    // 5. Authority after the stop.
    if (!hasSourceMutationAuthority(kind, sessionId, source) ||
        sourceReplacementRetryMustYield(kind, userRequestBaseline, "lock")) {
        // The old instance is stopped: it no longer counts as capturing, so
        // the snapshot and the next reconnect see a source to bring back.
        if (sources_.count(kind) != 0 && sources_.at(kind) == source) {
            lanes_.setCapturing(kind, false);
            lanes_.setUsingFallback(kind, false);
            // The lifecycle is recomputed only for the session this replacement began with; a
            // different one must not be changed by it.
            if (session_ && session_->sessionId == sessionId) setLifecycleFromHealth();
        }
        endSourceMutationIfOwned(token);
        throw CaptureClientError::invalidState();
    }

    // 6 to 10. New epoch and source list.
    const bool connected = gatewaySessionToken_.has_value() && !transportStalled_ &&
                           (lifecycle_ == CaptureClientLifecycle::active || lifecycle_ == CaptureClientLifecycle::degraded);
    lanes_.setCapturing(kind, false);
    lanes_.setUsingFallback(kind, false);
    // A lane without an epoch counts as being at 1, so its first replacement gets 2. At the
    // largest int64_t the checked addition yields nothing and the replacement is refused rather
    // than wrapping to a negative epoch.
    const int64_t current = lanes_.epoch(kind).value_or(1);
    std::optional<int64_t> raised = CaptureFoundation::checkedAdd(current, int64_t{1});
    if (!raised) {
        endSourceMutationIfOwned(token);
        throw CaptureClientError::invalidState();
    }
    const int64_t newEpoch = *raised;
    // Raised before the handshake and not taken back on failure; failReplacement compares the lane
    // with this value to recognise a stranded attempt.
    lanes_.lane(kind).epoch = newEpoch;
    const bool mixSession = session_ && session_->meetingMixVersion == 1;
    std::vector<CaptureSourceDescriptor> newSources = entrySources;
    for (CaptureSourceDescriptor& descriptor : newSources) {
        if (descriptor.sourceKind != kind) continue;
        // In a mix session the meeting audio descriptor keeps its epoch while the lane's still
        // rises. With both at 3, the lane goes to 4 and the descriptor stays at 3, which is why
        // the acceptance check further down tolerates a mismatch there.
        if (mixSession && kind == CaptureSourceKind::meetingAudio) continue;
        descriptor.sourceEpoch = newEpoch;
    }
    if (session_) session_->sources = newSources;
    // Without a connection the handshake is skipped and the source is still started, under the
    // raised epoch.
    if (!connected) setLifecycleAndSessionState(CaptureClientLifecycle::reconnecting, CaptureSessionState::reconnecting);
    // 11.
    if (!handoff_) {
        endSourceMutationIfOwned(token);
        throw CaptureClientError::invalidState();
    }
    // A copy, because handoff_ may change or be cleared while the handshake is awaited.
    const CaptureHandoff handoff = *handoff_;

    std::exception_ptr failure;
    bool started = false;
    // 12 to 15. Announce the new epoch.
    if (connected) {
        HandshakeSend send = transportHandshakeSend(handoff);
        std::pair<CaptureHandshakeResponse, std::vector<CaptureSourceDescriptor>> exchanged;
        try {
            std::vector<CaptureSourceDescriptor> advertised = advertisedDescriptors(newSources, handoff.sessionId);
            exchanged = co_await handshakeAdvertisingOwedEpochs(advertised, newSources, send);
        } catch (...) {
            failure = std::current_exception();
        }
        std::optional<CaptureStopIntent> stopIntent;
        if (!failure) {
            const CaptureHandshakeResponse& response = exchanged.first;
            try {
                // Tested before anything from the answer is applied, so a reply that arrives after
                // authority was lost does not alter the token, capabilities or evidence binding.
                if (!hasSourceMutationAuthority(kind, sessionId, source)) throw CaptureClientError::invalidState();
                const CaptureHandshakeDisposition disposition =
                    validate(response, handoff, newSources);
                applyEvidenceBinding(response);
                if (disposition != CaptureHandshakeDisposition::active) {
                    stopIntent = remoteStopIntent(response, handoff.sessionId);
                }
                // An empty token is stored as no token, which makes the next replacement treat the
                // session as not connected.
                gatewaySessionToken_ = response.sessionToken.empty() ? std::nullopt
                                                                     : std::optional<std::string>(response.sessionToken);
                applyGatewayCapabilities(response, stopIntent ? GatewayConnectionUse::stoppedSession
                                                              : GatewayConnectionUse::liveSession);
                // What the new connection sends carries the writer generation
                // the gateway gave it, as after a reconnect.
                if (session_ && response.writerGeneration > 0) session_->writerGeneration = response.writerGeneration;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (!failure) {
            const CaptureHandshakeResponse& response = exchanged.first;
            const std::optional<CaptureTerminationReason> termination =
                stopIntent ? std::optional<CaptureTerminationReason>(CaptureTerminationReason::remoteStop) : std::nullopt;
            std::exception_ptr acknowledgementFailure;
            try {
                const AcknowledgedStop acknowledgedStop{.intent = stopIntent, .termination = termination};
                // Applied for stopped sessions too, with the stop passed along, before the stop
                // itself is begun.
                durableDelivery_.applyHandshakeAnswer(response, exchanged.second, acknowledgedStop);
            } catch (...) {
                acknowledgementFailure = std::current_exception();
            }
            // When a remote stop could not be made durable, the failure is settled as a failed
            // stop; without a stop it is an ordinary replacement failure.
            if (acknowledgementFailure && stopIntent) {
                co_await failRemoteStop(*stopIntent);
                failure = std::make_exception_ptr(CaptureClientError::stopPersistenceFailed());
            } else if (acknowledgementFailure) {
                failure = acknowledgementFailure;
            } else if (stopIntent) {
                // 14. The gateway had stopped the session.
                bool journaled = true;
                try {
                    beginStopIntent(*stopIntent, CaptureTerminationReason::remoteStop);
                } catch (...) {
                    journaled = false;
                }
                // Without a journaled stop no finalization may be scheduled: the session goes to
                // error and its sources are fenced instead.
                if (!journaled) {
                    setLifecycleAndSessionState(CaptureClientLifecycle::error, CaptureSessionState::error);
                    co_await fenceSourcesAfterStopFailure(noDrainExcluded, ControlPollCancellation::cancel);
                    failure = std::make_exception_ptr(CaptureClientError::stopPersistenceFailed());
                } else {
                    try {
                        scheduleTerminalFinalization(*stopIntent, CaptureTerminationReason::remoteStop, noDrainExcluded);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    if (!failure && terminalFinalizationTask_.isPresent()) {
                        try {
                            co_await awaitTerminalFinalization();
                        } catch (...) {
                            failure = std::current_exception();
                        }
                    }
                    // Even a finalization that succeeds ends the replacement as a failure, so no
                    // source is started in a session the gateway has stopped.
                    if (!failure) failure = invalidStateError();
                }
            } else if (session_) {
                // 15. Merge what the gateway holds.
                for (const auto& [sourceId, acknowledged] : response.acknowledgements) {
                    CaptureStreamCursors::raise(session_->acknowledgements[sourceId], acknowledged);
                }
            }
        }
    }

    // 16. The descriptor to start.
    CaptureSourceDescriptor startDescriptor;
    if (!failure) {
        auto found = std::find_if(newSources.begin(), newSources.end(),
                                  [kind](const CaptureSourceDescriptor& d) { return d.sourceKind == kind; });
        if (found == newSources.end() || !hasSourceMutationAuthority(kind, sessionId, source)) {
            failure = invalidStateError();
        } else {
            // Built from newEpoch, not from the descriptor's own epoch, which in a mix session may
            // still be the old one for meeting audio.
            startDescriptor = CaptureSourceDescriptor{found->sourceId, kind, newEpoch};
            // Yielding throws directly and bypasses failReplacement, so it neither degrades the
            // session nor records a gap or schedules another retry.
            if (sourceReplacementRetryMustYield(kind, userRequestBaseline, "handshake")) {
                endSourceMutationIfOwned(token);
                throw CaptureClientError::invalidState();
            }
        }
    }

    // 17. Start the new instance.
    std::optional<uint64_t> instance;
    if (!failure) {
        if (initiator == ReplacementInitiator::user) {
            auto box = std::make_shared<CaptureSourceStartOutcomeBox>();
            // The operation holds the controller weakly until it runs; if the controller is gone
            // by then, nothing is started.
            std::weak_ptr<CaptureSessionController> weak = weak_from_this();
            CaptureFoundation::CaptureBoundedAwait::Operation<void> startOperation =
                [weak, kind, source, startDescriptor, selection, previousSelection, box]() -> boost::asio::awaitable<void> {
                auto self = weak.lock();
                if (!self) co_return;
                co_await self->startWithinUserMutationDeadline(kind, source, startDescriptor, selection,
                                                               previousSelection, box);
            };
            co_await CaptureFoundation::CaptureBoundedAwait::complete(runtime_, stopPathPolicy_.sourceStartDeadlineMs,
                                                                      startOperation);
            // The box decides, not the result of the bounded wait: a start that finished just as
            // the deadline passed is still taken. Claiming an empty box makes the later finish
            // fail, which hands that start to the fence.
            std::optional<CaptureSourceStartOutcomeBox::Outcome> outcome = box->claim();
            if (!outcome) {
                failure = std::make_exception_ptr(
                    recordSourceMutationTimeout(kind, "start", stopPathPolicy_.sourceStartDeadlineMs));
            } else if (auto* error = std::get_if<std::exception_ptr>(&*outcome)) {
                failure = *error;
            } else {
                instance = std::get<uint64_t>(*outcome);
            }
        } else {
            try {
                instance = co_await startSource(source, startDescriptor, selection);
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }

    // 18. Acceptance of the started instance.
    if (!failure) {
        if (sourceReplacementRetryMustYield(kind, userRequestBaseline, "start")) {
            // An instance is running by now, so it must be stopped before the claim is released
            // and the attempt given up.
            co_await stopSupersededAttempt(kind, source, *instance);
            endSourceMutationIfOwned(token);
            throw CaptureClientError::invalidState();
        }
        // The session must still list this source under the new epoch. Mix sessions are exempt
        // from the epoch comparison because the meeting audio descriptor was not raised.
        const bool descriptorHolds =
            session_ && std::any_of(session_->sources.begin(), session_->sources.end(), [&](const CaptureSourceDescriptor& d) {
                return d.sourceKind == kind && d.sourceId == source->sourceId() &&
                       (d.sourceEpoch == newEpoch || session_->meetingMixVersion == 1);
            });
        if (!hasSourceMutationAuthority(kind, sessionId, source) || !descriptorHolds || lanes_.epoch(kind) != newEpoch) {
            co_await stopSupersededAttempt(kind, source, *instance);
            // An instance did start, though it was stopped again, so failReplacement must not
            // record the lane as stranded.
            started = true;
            failure = invalidStateError();
        }
    }

    // 19. Re-admission.
    if (!failure) {
        // Set before the lifecycle is recomputed, so that the recomputation counts this lane as
        // capturing.
        lanes_.setCapturing(kind, true);
        setLifecycleFromHealth();
        started = true;
        try {
            if (negotiated_.sourceFreshnessVersion == 1) {
                scheduleFreshnessHeartbeat();
                sendCurrentFreshnessUpdate();
            }
            // The save below dereferences session_, so a missing session must be turned into a
            // failure here.
            if (!session_) throw CaptureClientError::invalidState();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        co_await failReplacement(failure, kind, token, newEpoch, started, selection);
        co_return newEpoch;  // not reached: the failure path rethrows
    }
    // The new instance captures: a record that cannot be saved now is saved
    // with the next save. Its failure is reported, but it neither records a
    // gap over audio being captured nor degrades the session.
    std::exception_ptr saveFailure;
    try {
        persistence_->save(currentRecord(*session_));
    } catch (...) {
        // Held back so that the drain, the reset of the retry count and the release of the claim
        // still happen before it is rethrown.
        saveFailure = std::current_exception();
    }
    scheduleDrain(source->sourceId());
    // Only a replacement that got this far clears the count, so failed attempts keep adding up
    // across retries.
    lanes_.lane(kind).replacementRetryAttempts = 0;
    endSourceMutationIfOwned(token);
    if (saveFailure) std::rethrow_exception(saveFailure);
    co_return newEpoch;
}

}  // namespace CaptureClientCore
