// Finalization of a stopped session: the attempt's proofs of ownership, the
// outcome table over finalization-job states, the single terminal task its
// callers share, the retry loop's waits and budget on the virtual clock, the
// relaunch budget, the gateway taking the finalization over, and relaunches
// from every point of the stop path.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/session/CaptureSessionControllerProbe.h"
#include "tests/support/session/CaptureSessionStopFixtures.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using Probe = CaptureSessionControllerProbe;
using boost::asio::awaitable;
using Case = CaptureClientError::Case;
using Spool = CaptureSessionTestBundle::Options::Spool;
using JobState = CaptureFinalizationJobState;

// Bundles use this plan unless a test picks its own. The owed-gap test picks microphoneOnly, so
// that its handshake advertises exactly one source.
constexpr CaptureSourcePlan bothSources = CaptureSourcePlan::microphoneAndApplication;

// Builds a status the controller accepts: a plain non-empty job id, the stored session's id and
// fenced sources. The refusal table starts from this value and breaks one field per row, so a
// changed default here could make several of those rows fail for a reason other than the one they
// name.
CaptureFinalizationJobStatus jobStatus(JobState state, std::string jobId = "job-1") {
    CaptureFinalizationJobStatus status;
    status.jobId = std::move(jobId);
    status.sessionId = "session-1";
    status.sourceFenced = true;
    status.state = state;
    return status;
}

// Switches a bundle from direct finalization to finalization jobs. Tests call it before
// makeController, while the configuration is still being arranged. The 4000 set here is the value
// that the outcome table later expects back as the budget argument of the job creation call.
void enableJobs(CaptureSessionTestBundle& bundle) {
    CaptureClientCapabilities enabled;
    enabled.finalizationJobVersion = 1;
    bundle.configuration.enabledClientCapabilities = enabled;
    bundle.configuration.finalizationJobRequestBudgetMilliseconds = 4000;
}

// What the record remembers about a job. Without a status the attempt creates a job under "key-1".
// With an open status it asks for that job by id, and with a complete one it sends no request. The
// optional argument therefore decides which gateway call a test exercises.
CaptureFinalizationJobRecovery jobRecovery(std::optional<CaptureFinalizationJobStatus> status = std::nullopt) {
    return CaptureFinalizationJobRecovery{1, "key-1", std::move(status)};
}

// ---- one attempt ------------------------------------------------------------------------

TEST(CaptureSessionFinalizationTests, AttemptOutcomeOverJobStates) {
    struct Row {
        const char* name;
        std::optional<JobState> answered;  // none: finalized directly
        bool pending;
        std::optional<Case> error;
    };
    // Three states leave the job open: queued, running and retryableFailure. They set pending
    // without giving the caller an error. Complete and terminalFailure both close the job, and of
    // all the rows only terminalFailure turns into an error for whoever waits.
    const Row rows[] = {
        {"direct", std::nullopt, false, std::nullopt},
        {"queued", JobState::queued, true, std::nullopt},
        {"running", JobState::running, true, std::nullopt},
        {"retryable failure", JobState::retryableFailure, true, std::nullopt},
        {"complete", JobState::complete, false, std::nullopt},
        // A job the gateway gave up on is a failure for its waiters, never retried.
        {"terminal failure", JobState::terminalFailure, false, Case::finalizationFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new bundle per row starts the fakes' call counts and the stored record afresh, so the
        // exact counts below belong to this row alone.
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        std::optional<CaptureFinalizationJobRecovery> job;
        // The direct row neither enables jobs nor stores a recovery, which sends the attempt to
        // the finalization call. The other rows need both, plus a scripted answer queued before
        // the controller runs.
        if (row.answered) {
            enableJobs(bundle);
            job = jobRecovery();
            bundle.transport->jobCreations.enqueueValue(jobStatus(*row.answered));
        }
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop), job);
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        // Both sides are optionals, so a row without an error requires the task to have ended
        // normally. For example, retryableFailure must compare equal to nullopt here although the
        // job itself has failed for now.
        EXPECT_EQ(clientErrorCase(task.error()), row.error);
        // The two counts mirror each other: an attempt takes one route to the gateway and does not
        // fall back to the other. A job answered with terminalFailure still shows 0 direct
        // finalizations and 1 creation.
        EXPECT_EQ(bundle.transport->finalizations.callCount(), row.answered ? 0u : 1u);
        EXPECT_EQ(bundle.transport->jobCreations.callCount(), row.answered ? 1u : 0u);
        if (row.answered) {
            // The fake records each call's arguments as a tuple. Index 2 must be the key from the
            // stored recovery rather than a fresh one, and index 4 the budget from the
            // configuration. A new parameter in that transport call would shift these positions.
            const auto call = bundle.transport->jobCreations.lastCall();
            EXPECT_EQ(std::get<2>(*call), "key-1") << "the journaled request key";
            EXPECT_EQ(std::get<4>(*call), 4000) << "the request budget";
        }
        EXPECT_EQ(bundle.transport->handshakes.callCount(), 0u) << "nothing owed, no connection";
        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        EXPECT_EQ(snapshot.finalizationPending, row.pending);
        // An open job is not a failed attempt. Even after queued or retryableFailure no retry is
        // scheduled here, and the record gets no first-failure time, so waiting for the gateway's
        // job does not start the retry budget.
        EXPECT_FALSE(snapshot.finalizationRetryScheduled);
        EXPECT_EQ(Probe::handoff(bundle, controller).has_value(), row.pending) << "an open job keeps the handoff";
        const auto stored = bundle.persistence->stored();
        ASSERT_TRUE(stored.has_value());
        EXPECT_FALSE(stored->finalizationFirstFailureAtMs);
        if (row.answered) {
            ASSERT_TRUE(snapshot.finalizationJobStatus.has_value());
            EXPECT_EQ(snapshot.finalizationJobStatus->state, *row.answered);
            // The answer has to reach the record as well as the snapshot, because a later attempt
            // reads the job id and state from there. The key stays "key-1" after the answer is
            // merged in.
            ASSERT_TRUE(stored->finalizationJob && stored->finalizationJob->status);
            EXPECT_EQ(stored->finalizationJob->status->state, *row.answered);
            EXPECT_EQ(stored->finalizationJob->requestKey, "key-1");
        }
        bundle.finish(controller);
    }
}

// Covers attempts that find a job status already on disk, where the outcome table starts from a
// recovery without one. The stored state picks the path: running leads to a status request,
// complete leads to no request.
TEST(CaptureSessionFinalizationTests, OpenJobIsAskedAgainByIdAndAFinalOneIsNotAskedAtAll) {
    {
        SCOPED_TRACE("running");
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        enableJobs(bundle);
        // The stored id is "job-7" instead of the helper's default "job-1", so the check on the
        // request's argument proves that the id came from the record.
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop),
                            jobRecovery(jobStatus(JobState::running, "job-7")));
        // Only the status call is scripted. The job moves from running to complete in this single
        // answer, which is what clears finalizationPending below.
        bundle.transport->jobStatuses.enqueueValue(jobStatus(JobState::complete, "job-7"));
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_FALSE(task.error());
        ASSERT_EQ(bundle.transport->jobStatuses.callCount(), 1u);
        EXPECT_EQ(std::get<0>(*bundle.transport->jobStatuses.lastCall()), "job-7");
        EXPECT_EQ(bundle.transport->jobCreations.callCount(), 0u);
        EXPECT_FALSE(snapshotNow(bundle, controller).finalizationPending) << "the job completed";
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("complete");
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        enableJobs(bundle);
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop),
                            jobRecovery(jobStatus(JobState::complete)));
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_FALSE(task.error());
        // The sum of three counts being 0 rules out every way this transport has here to ask about
        // a finalization. The attempt must conclude from the stored status alone, and still
        // release the handoff as a finished one does.
        EXPECT_EQ(bundle.transport->jobStatuses.callCount() + bundle.transport->jobCreations.callCount() +
                      bundle.transport->finalizations.callCount(),
                  0u);
        EXPECT_FALSE(Probe::handoff(bundle, controller).has_value());
        bundle.finish(controller);
    }
}

// An answer that arrives but cannot be accepted counts as a failed attempt: the caller gets an
// error, the failure time is recorded and a retry is scheduled. The status itself must not reach
// the record, or later attempts would act on it.
TEST(CaptureSessionFinalizationTests, UnacceptableJobStatusIsRefusedAndKeepsTheLastStatus) {
    struct Row {
        const char* name;
        // Changes one field of an otherwise acceptable queued status. Left unspoiled, that status
        // would end without an error and stay pending, so an error in a row can only come from the
        // field it spoils.
        std::function<void(CaptureFinalizationJobStatus&)> spoil;
    };
    const Row rows[] = {
        {"sources not fenced", [](auto& s) { s.sourceFenced = false; }},
        {"negative attempt count", [](auto& s) { s.attemptCount = -1; }},
        {"empty job id", [](auto& s) { s.jobId.clear(); }},
        {"job id that would leave its URL segment", [](auto& s) { s.jobId = "../session/x"; }},
        {"another session", [](auto& s) { s.sessionId = "session-2"; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        enableJobs(bundle);
        // The recovery starts without a status, so keeping the previous one means that the stored
        // status is still empty afterwards.
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop), jobRecovery());
        CaptureFinalizationJobStatus status = jobStatus(JobState::queued);
        row.spoil(status);
        bundle.transport->jobCreations.enqueueValue(status);
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(task.error()), Case::transportProtocolMismatch);
        const auto stored = bundle.persistence->stored();
        ASSERT_TRUE(stored && stored->finalizationJob);
        EXPECT_FALSE(stored->finalizationJob->status.has_value()) << "the recovery keeps its previous status";
        EXPECT_TRUE(stored->finalizationFirstFailureAtMs.has_value()) << "a failure record";
        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_TRUE(snapshot.finalizationPending);
        EXPECT_TRUE(snapshot.finalizationRetryScheduled);
        bundle.finish(controller);
    }
}

// These attempts stop at the ownership checks, before any finalization request. Unlike a gateway
// failure, such a refusal writes no first-failure time, schedules no retry and logs no outcome, so
// it uses up none of the retry budget.
TEST(CaptureSessionFinalizationTests, AttemptRefusesWhatItCannotProve) {
    struct Row {
        const char* name;
        std::function<void(CaptureSessionTestBundle&)> arrange;
        Case error;
    };
    const Row rows[] = {
        {"no record", [](auto&) {}, Case::invalidState},
        {"another meeting",
         [](auto& b) {
             CaptureSession session = stoppedSession();
             session.meetingId = "meeting-2";
             storeStoppedSession(b, session, stopIntentOf(CaptureTerminationReason::explicitStop));
         },
         Case::invalidState},
        {"an active session with no stop anywhere",
         [](auto& b) {
             // The session is stored as active with a stop, and the stop is then removed from all
             // the places that hold it: the record's stopIntent, its termination and the spool's
             // journal. Leaving the spool's entry would defeat the row, since the relaunch test
             // finalizes an active record from that entry alone.
             storeStoppedSession(b, stoppedSession(bothSources, CaptureSessionState::active),
                                 stopIntentOf(CaptureTerminationReason::explicitStop));
             auto record = *b.persistence->stored();
             record.stopIntent.reset();
             record.termination.reset();
             b.persistence->store(record);
             b.spool->stops.clear();
         },
         Case::invalidState},
        {"the spool's stop differs in its time",
         [](auto& b) {
             storeStoppedSession(b, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
             // Only the requested time is changed, so both journals still hold a stop for
             // session-1. They must agree on the whole intent, and a mere presence check in the
             // controller would let this row pass.
             b.spool->stops["session-1"].requestedAtMs = 6000;
         },
         Case::invalidState},
        {"another installation",
         [](auto& b) {
             storeStoppedSession(b, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
             b.identity->installationId = "installation-2";
         },
         Case::invalidState},
        {"the identity cannot be loaded",
         [](auto& b) {
             storeStoppedSession(b, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
             // A failing load is told apart from a loaded but different installation: this row
             // expects identityUnavailable, the one above invalidState.
             b.identity->fails = true;
         },
         Case::identityUnavailable},
        {"a spooled frame of another session",
         [](auto& b) {
             storeStoppedSession(b, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
             // Only the meeting id is altered; the source and kind are ones the session really
             // has. The mismatch is reported as a protocol error and not as invalidState, because
             // the bad item is in the spool and not in the record.
             CaptureSpoolRecord record = spooledRecord("mic-1", CaptureSourceKind::microphone, 1, 1);
             record.meetingId = "meeting-2";
             b.spool->records.push_back(record);
         },
         Case::transportProtocolMismatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        row.arrange(bundle);
        // Counted after the row's arrangement, which does saves of its own, so the later
        // comparison covers only what the attempt wrote. Some rows fail on the record and others
        // on identity or spool, and none of them may save.
        const int64_t saves = bundle.persistence->saveCount();
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(task.error()), row.error);
        EXPECT_EQ(bundle.persistence->saveCount(), saves) << "no failure record";
        EXPECT_FALSE(snapshotNow(bundle, controller).finalizationRetryScheduled);
        EXPECT_EQ(bundle.transport->finalizations.callCount(), 0u);
        EXPECT_TRUE(bundle.diagnostics->details("finalization").empty());
        bundle.finish(controller);
    }
}

// Keeps two decisions apart. Every failure in the table is recorded and leaves the finalization
// pending, but a retry also needs a retryable error and a termination that is not an intentional
// quit.
TEST(CaptureSessionFinalizationTests, FailureRecordsTheFirstFailureAndAsksForARetryUnlessExcluded) {
    struct Row {
        const char* name;
        CaptureTerminationReason reason;
        CaptureClientError error;
        bool retried;
    };
    // The first and last rows use the same gateway error and differ only in the stop reason, which
    // shows that the quit alone suppresses the retry. The middle row keeps the reason and changes
    // the error instead.
    const Row rows[] = {
        {"retryable", CaptureTerminationReason::explicitStop,
         CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")), true},
        {"terminal", CaptureTerminationReason::explicitStop,
         CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::unauthorized()), false},
        {"after a quit", CaptureTerminationReason::intentionalQuit,
         CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(row.reason));
        bundle.transport->finalizations.enqueueError(row.error);
        auto controller = bundle.makeController();
        // Read before the attempt starts. runUntilIdle runs ready work without a call to advance,
        // so the failure time can be compared for equality and not just for a range.
        const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_EQ(clientErrorCase(task.error()), row.error.errorCase());
        // The time is stored even in rows that are not retried. A relaunch measures its remaining
        // budget from this value, so the budget keeps running across process lives.
        EXPECT_EQ(bundle.persistence->stored()->finalizationFirstFailureAtMs, now);
        // Comparing the whole vector demands exactly one line, so an attempt that logged its
        // failure twice would be caught as well.
        EXPECT_EQ(bundle.diagnostics->details("finalization"),
                  std::vector<std::string>{"outcome=failure code=" + CaptureDiagnostics::code(row.error) +
                                           " termination=" + std::string(toString(row.reason))});
        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        EXPECT_TRUE(snapshot.finalizationPending);
        EXPECT_EQ(snapshot.finalizationRetryScheduled, row.retried);
        bundle.finish(controller);
    }
}

// ---- the terminal task its callers share --------------------------------------------------

TEST(CaptureSessionFinalizationTests, CallersJoinOneTerminalTaskAndACancelledWaiterLeavesTheOthers) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
    // The suspended answer holds the gateway request open. Without it the first caller's attempt
    // could finish before the others arrive, and there would be no running task left to join.
    auto answer = bundle.transport->finalizations.enqueueSuspended();
    auto controller = bundle.makeController();
    // All three are spawned before the runtime runs, so they ask while no outcome exists. One
    // request and one finalize_begin line for three callers is the proof that they joined the same
    // task.
    auto first = spawnFinalize(bundle, controller);
    auto second = spawnFinalize(bundle, controller);
    auto third = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    EXPECT_TRUE(snapshotNow(bundle, controller).finalizationInFlight);
    // Cancelling a waiter must end that waiter's own wait and nothing else. If the cancellation
    // reached the shared attempt, the first two callers would finish here with an error they did
    // not cause.
    third.cancel();
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(third.isFinished());
    EXPECT_TRUE(CaptureFoundation::isCancellation(third.error()));
    // The attempt runs under its own deadline, not the waiter's: the others
    // still wait, and hear its outcome.
    EXPECT_FALSE(first.isFinished());
    EXPECT_FALSE(second.isFinished());
    answer.resolve();
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(first.isFinished() && second.isFinished());
    EXPECT_FALSE(first.error());
    EXPECT_FALSE(second.error());
    EXPECT_FALSE(snapshotNow(bundle, controller).finalizationInFlight);
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u) << "one generation, one request";
    EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=finalize_begin").size(), 1u);
    bundle.finish(controller);
}

// ---- retries within the budget ------------------------------------------------------------

TEST(CaptureSessionFinalizationTests, RetryLoopWaitsGrowAndTheBudgetEndsIt) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
    const CaptureClientError refusal = CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining"));
    // The opening attempt fails at once and starts the retry loop. The six suspended answers after
    // it belong to retries, so that each one can be made to take time before it fails.
    bundle.transport->finalizations.enqueueError(refusal);
    std::vector<FakeSuspendedAnswer<void>> answers;
    for (int attempt = 0; attempt < 6; ++attempt) answers.push_back(bundle.transport->finalizations.enqueueSuspended());
    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    EXPECT_EQ(clientErrorCase(task.error()), Case::gatewayRetryable);
    ASSERT_TRUE(snapshotNow(bundle, controller).finalizationRetryScheduled);

    // Waits double from 2000 and are capped at 30000: after 16000 the next would be 32000, which
    // becomes 30000. They add up to 90000, and the six attempts of 1000 ms each bring the elapsed
    // time to 96000 of the 120000 ms budget.
    const int64_t waits[] = {2000, 4000, 8000, 16000, 30000, 30000};
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt + 1);
        bundle.runtime().advance(waits[attempt]);
        // The answer is waiting only once the controller has made the call, so this fails if the
        // wait is longer than listed. The sleeper's recorded waits, checked below, also catch one
        // that is shorter.
        ASSERT_TRUE(answers[attempt].isWaiting()) << "the attempt runs after its wait";
        // Time spent inside an attempt counts against the budget too. Without this step the
        // elapsed values in the log would be sums of waits alone.
        bundle.runtime().advance(1000);  // each attempt fails after 1000 ms
        answers[attempt].fail(refusal);
        bundle.runtime().runUntilIdle();
    }
    // After six retries 96000 ms are gone, so the capped wait of 30000 is cut to the remaining
    // 24000. It ends exactly at 120000 with nothing left for another attempt.
    bundle.runtime().advance(24000);  // the seventh wait is what is left
    EXPECT_EQ(bundle.retrySleeper->waits(), (std::vector<int64_t>{2000, 4000, 8000, 16000, 30000, 30000, 24000}));
    const auto lines = bundle.diagnostics->details("finalization_retry");
    // Six attempt lines and one closing line. Elapsed is taken when the attempt starts: attempt 2
    // is 2000 wait + 1000 attempt + 4000 wait = 7000, leaving 113000. Attempt 6 is 90000 of waits
    // + 5 earlier attempts = 95000, leaving 25000.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "attempt=1 delay_ms=2000 elapsed_ms=2000 remaining_ms=118000");
    EXPECT_EQ(lines[1], "attempt=2 delay_ms=4000 elapsed_ms=7000 remaining_ms=113000");
    EXPECT_EQ(lines[5], "attempt=6 delay_ms=30000 elapsed_ms=95000 remaining_ms=25000");
    EXPECT_EQ(lines[6], "outcome=budget_spent attempts=6 elapsed_ms=120000");
    // The opening attempt and six retries make 7 calls, while the log says attempts=6 because it
    // counts only retries. The last wait is not followed by a call.
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 7u);
    // Each attempt got what was left of the budget as its deadline.
    const auto ends = linesStartingWith(bundle, "stop_path", "phase=finalize_end");
    EXPECT_EQ(ends.size(), 7u);
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    EXPECT_FALSE(snapshot.finalizationRetryScheduled);
    // A spent budget ends the automatic retries but not the obligation: the finalization stays
    // pending, and the user's retry can take it up again with a new budget.
    EXPECT_TRUE(snapshot.finalizationPending);
    bundle.finish(controller);
}

// Each row's first attempt fails with a retryable error and its second decides the outcome.
// Success, a credential refusal and a takeover by the server must all end the loop long before the
// budget does.
TEST(CaptureSessionFinalizationTests, RetryLoopStopsOnRefusalsAndOnSuccess) {
    struct Row {
        const char* name;
        std::optional<CaptureClientError> secondAnswer;  // none: success
        const char* lastLine;
    };
    // An expired credential arrives as a protocol error and an unauthorized one as a terminal
    // error, yet both are logged as credential_refused. On success the loop adds no closing line,
    // so the last line is still that of attempt 1. The server-owned row names no last line and
    // only requires that something was logged.
    const Row rows[] = {
        {"success", std::nullopt, "attempt=1 delay_ms=2000 elapsed_ms=2000 remaining_ms=118000"},
        {"terminal", CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::unauthorized()),
         "outcome=credential_refused attempts=1 code=gateway_terminal(unauthorized)"},
        {"expired credential", CaptureClientError::gatewayProtocol(CaptureGatewayWireErrorCode::credentialExpired()),
         "outcome=credential_refused attempts=1 code=gateway_protocol(credential_expired)"},
        {"server owned", CaptureClientError::transcriptRecoveryRequired(false), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
        bundle.transport->finalizations.enqueueError(
            CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")));
        if (row.secondAnswer) bundle.transport->finalizations.enqueueError(*row.secondAnswer);
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        bundle.runtime().advance(2000);
        // The next wait would have been 4000, so 60000 leaves ample room for further attempts if
        // the loop were still alive. The count of 2 below is meaningful only because of this extra
        // time.
        bundle.runtime().advance(60000);
        const auto lines = bundle.diagnostics->details("finalization_retry");
        ASSERT_FALSE(lines.empty());
        if (row.lastLine) {
            EXPECT_EQ(lines.back(), row.lastLine);
        }
        EXPECT_EQ(bundle.transport->finalizations.callCount(), 2u);
        EXPECT_FALSE(snapshotNow(bundle, controller).finalizationRetryScheduled);
        bundle.finish(controller);
    }
}

// On a relaunch the budget is what remains of 120000 ms since the stored first failure. An attempt
// needs at least 1000 ms left: a failure 119000 ms ago is still attempted, one 119001 ms ago
// leaves 999 and is skipped.
TEST(CaptureSessionFinalizationTests, RelaunchBudgetTable) {
    struct Row {
        const char* name;
        int64_t firstFailureAgoMs;
        const char* line;          // the "finalization_retry" line
        bool attempted;
        const char* meetingId = "meeting-1";
    };
    // A failure time in the future, as after a clock change, counts as 0 elapsed and gives the
    // full 120000 instead of more. In the last row the handoff names a meeting other than the
    // record's, so no budget line is written, and the attempt begins but is refused before it
    // reaches the gateway.
    const Row rows[] = {
        {"1000 ms left", 119000, "phase=restore_bounded attempts=0 elapsed_ms=119000 remaining_ms=1000", true},
        {"999 ms left", 119001, "outcome=budget_spent phase=restore_skipped attempts=0 elapsed_ms=119001", false},
        {"exactly spent", 120000, "outcome=budget_spent phase=restore_skipped attempts=0 elapsed_ms=120000", false},
        {"1 ms over", 120001, "outcome=budget_spent phase=restore_skipped attempts=0 elapsed_ms=120001", false},
        {"in the future", -5000, "phase=restore_bounded attempts=0 elapsed_ms=0 remaining_ms=120000", true},
        {"another meeting", 1000, nullptr, true, "meeting-2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
        // The table gives ages, turned here into a time of failure: 119000 ago becomes now -
        // 119000, and -5000 becomes now + 5000, which lies in the future.
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop), std::nullopt,
                            now - row.firstFailureAgoMs);
        auto controller = bundle.makeController();
        // Built by hand because the last row needs a different meeting id. The session id stays
        // "session-1" in all rows, so the meeting alone makes that handoff foreign.
        CaptureHandoff handoff("session-1", row.meetingId, "bearer-1", std::nullopt, std::nullopt, {"handshake", "stream"});
        auto task = spawnFinalize(bundle, controller, handoff);
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        const auto lines = bundle.diagnostics->details("finalization_retry");
        if (row.line) {
            EXPECT_EQ(lines, std::vector<std::string>{row.line});
        } else {
            EXPECT_TRUE(lines.empty());
        }
        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        // A skipped relaunch still takes the session over as ended and pending, which lets the app
        // show it and offer a retry. It must not log finalize_begin, since no attempt was made.
        if (!row.attempted) {
            EXPECT_FALSE(task.error()) << "a spent budget skips without error";
            EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended) << "taken over as terminal";
            EXPECT_TRUE(snapshot.finalizationPending);
            EXPECT_TRUE(linesStartingWith(bundle, "stop_path", "phase=finalize_begin").empty());
        } else {
            EXPECT_EQ(linesStartingWith(bundle, "stop_path", "phase=finalize_begin").size(), 1u);
        }
        // meetingId is a C string, so one side is made a std::string to compare text and not
        // pointers. The last row counts as attempted but expects 0 calls, because its attempt is
        // refused on ownership.
        EXPECT_EQ(bundle.transport->finalizations.callCount(), row.attempted && row.meetingId == std::string("meeting-1") ? 1u : 0u);
        bundle.finish(controller);
    }
}

TEST(CaptureSessionFinalizationTests, UserRetryStartsAFreshBudget) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
    // 500000 ms is far beyond the 120000 ms budget, so spawnFinalize would skip this session. Only
    // retryFinalization, which sets the old failure time aside, can get the one request through.
    storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop), std::nullopt,
                        now - 500000);
    auto controller = bundle.makeController();
    auto task = bundle.runtime().spawn([controller]() -> awaitable<void> {
        co_await controller->retryFinalization(CaptureSessionTestBundle::handoff());
    });
    bundle.runtime().runUntilIdle();
    EXPECT_FALSE(task.error());
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    // Success clears the old failure time from the record. Were it left there, the next relaunch
    // would take the session for one whose budget is spent.
    EXPECT_FALSE(bundle.persistence->stored()->finalizationFirstFailureAtMs);
    EXPECT_TRUE(bundle.diagnostics->details("finalization_retry").empty());
    bundle.finish(controller);
}

// ---- what the stopped session still owes ---------------------------------------------------

// The handshake advertises the oldest owed epoch and the gateway accepts it;
// a gap recorded under a later epoch is then sent with the accepted epoch.
TEST(CaptureSessionFinalizationTests, OwedGapIsSentWithTheEpochTheGatewayAccepted) {
    constexpr CaptureSourcePlan microphoneOnly = CaptureSourcePlan::microphoneOnly;
    CaptureSessionTestBundle bundle({microphoneOnly, Spool::gapTracking});
    // Three epochs are in play: the session is at epoch 3, two frames are owed from epoch 1, and
    // the gap was recorded under epoch 2. Neither the session's epoch nor the gap's own may end up
    // in the request.
    storeStoppedSession(bundle, stoppedSession(microphoneOnly, CaptureSessionState::ended, 3),
                        stopIntentOf(CaptureTerminationReason::explicitStop));
    owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2});
    // The gap covers sequences 3 to 4, right after the owed frames 1 and 2. Its range must be sent
    // unchanged while its epoch goes from 2 to the accepted 1.
    bundle.spool->unreportedGaps.push_back(
        CaptureSessionGap{"session-1", "mic-1", CaptureSourceKind::microphone, 2, 3, 4, 1300, 1500,
                          CaptureGapReason::spoolFull});
    CaptureGatewayCapabilities capabilities;
    capabilities.gapReconciliationVersion = 1;
    capabilities.frameBatchVersion = 1;
    capabilities.microphoneOnlyVersion = 1;
    scriptNumberedHandshakes(bundle, capabilities);
    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    ASSERT_GE(bundle.transport->handshakes.callCount(), 1u);
    const CaptureHandshakeRequest handshake = std::get<0>(bundle.transport->handshakes.calls()[0]);
    ASSERT_EQ(handshake.sources.size(), 1u);
    EXPECT_EQ(handshake.sources[0].sourceEpoch, 1) << "the oldest owed epoch is advertised";
    ASSERT_EQ(bundle.transport->gaps.callCount(), 1u);
    const CaptureGapRequest gap = std::get<0>(bundle.transport->gaps.calls()[0]);
    EXPECT_EQ(gap.startSequence, 3);
    EXPECT_EQ(gap.endSequence, 4);
    EXPECT_EQ(gap.sourceEpoch, 1) << "never above the epoch the gateway accepted";
    // The request carried epoch 1 but the spool stores the gap under epoch 2. The acknowledgement
    // must be applied to the stored gap, or it would stay in the spool and be reported again.
    EXPECT_TRUE(bundle.spool->unreportedGaps.empty()) << "the spool's own gap is the one acknowledged";
    EXPECT_TRUE(bundle.spool->records.empty());
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    bundle.finish(controller);
}

// ---- the gateway takes the finalization over ------------------------------------------------

TEST(CaptureSessionFinalizationTests, ServerOwnedFinalizationReleasesTheSessionLocally) {
    for (bool admitted : {true, false}) {
        SCOPED_TRACE(admitted);
        // This spool option records the ranges it is told to discard. The static_cast further down
        // relies on it: with another option the cast would treat an object of a different type as
        // this one.
        CaptureSessionTestBundle bundle({bothSources, Spool::repairDisposition});
        storeStoppedSession(bundle, stoppedSession(bothSources, CaptureSessionState::ended, 2, 1),
                            stopIntentOf(CaptureTerminationReason::remoteStop));
        // Sequence 8 is absent on purpose. Discards are contiguous ranges within one epoch, so
        // these frames give 5-7 and 9-9 for epoch 1, and the next line's frames give 1-2 for epoch
        // 2: three ranges in total.
        owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {5, 6, 7, 9});
        owe(bundle, "mic-1", CaptureSourceKind::microphone, 2, {1, 2});
        // Owed frames make the attempt open a connection before it finalizes, so the takeover
        // arrives at the handshake. It must be handled there just as it is when the finalization
        // request itself returns it.
        bundle.transport->handshakes.enqueueError(CaptureClientError::transcriptRecoveryRequired(admitted));
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_FALSE(task.error()) << "the gateway owns it now: a normal return";
        EXPECT_FALSE(bundle.persistence->stored().has_value()) << "the record is cleared";
        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        EXPECT_FALSE(snapshot.finalizationPending);
        EXPECT_TRUE(snapshot.finalizationCompletedByServer);
        EXPECT_EQ(snapshot.finalizationServerRecoveryAdmitted, admitted);
        EXPECT_FALSE(snapshot.finalizationRetryScheduled);
        EXPECT_FALSE(Probe::handoff(bundle, controller).has_value());
        auto* spool = static_cast<InMemoryRepairDispositionSpool*>(bundle.spool.get());
        if (admitted) {
            // The assertion on the size comes first because the indexed checks would read past the
            // end of a shorter list. Admission is what permits the discard: the gateway has
            // accepted the recovery, so the local audio is no longer owed.
            ASSERT_EQ(spool->discarded.size(), 3u);
            EXPECT_EQ(spool->discarded[0].startSequence, 5);
            EXPECT_EQ(spool->discarded[0].endSequence, 7);
            EXPECT_EQ(spool->discarded[1].startSequence, 9);
            EXPECT_EQ(spool->discarded[1].endSequence, 9);
            EXPECT_EQ(spool->discarded[2].sourceEpoch, 2);
            EXPECT_EQ(spool->discarded[2].endSequence, 2);
            EXPECT_EQ(spool->discarded[2].reason, CaptureGapReason::acceptedNotDurableExpired);
        } else {
            EXPECT_TRUE(spool->discarded.empty()) << "the audio stays when the recovery was not admitted";
        }
        EXPECT_EQ(bundle.diagnostics->details("finalization").back(),
                  std::string("outcome=server_owned admitted=") + (admitted ? "true" : "false") +
                      " code=transcript_recovery_required termination=remoteStop");
        bundle.finish(controller);
    }
}

}  // namespace

namespace {

// ---- relaunch after a crash anywhere on the stop path --------------------------------------

// Every point at which the stop path can be cut short leaves a pair of
// spool journal and record from which a relaunch captures nothing again,
// keeps the stop, and finalizes.
TEST(CaptureSessionCrashConsistencyTests, RelaunchFromEveryKillPointFinalizesAndNeverCaptures) {
    // One real stop, to learn what the record holds after each save.
    std::vector<CaptureSessionPersistenceRecord> history;
    // The stop intent as the spool journaled it in the real run. It is replayed into later bundles
    // so that it matches, field for field, the intent in the records taken from the same run.
    CaptureStopIntent journaled;
    {
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        // Keeps every saved record in order, not just the latest. It has to be in the
        // configuration before the session starts, because the number of saves made by the start
        // marks where the stop's own saves begin.
        auto recording = std::make_shared<RecordingSessionPersistence>();
        bundle.configuration.persistence = recording;
        auto controller = bundle.startedController();
        // Index startSaves - 1 is the last record from before the stop, and everything from
        // startSaves on was written by it. With 3 saves at the start, history would begin at index
        // 2. The assertion below keeps the subtraction from wrapping around at 0.
        const size_t startSaves = recording->history().size();
        ASSERT_GT(startSaves, 0u);
        auto task = bundle.runtime().spawn([controller]() -> awaitable<void> { co_await controller->stop(); });
        bundle.runtime().runUntilIdle();
        ASSERT_FALSE(task.error());
        journaled = bundle.spool->stops.at("session-1");
        const auto all = recording->history();
        history.push_back(all[startSaves - 1]);  // killed after the spool's stop, before the record's
        history.insert(history.end(), all.begin() + static_cast<std::ptrdiff_t>(startSaves), all.end());
        bundle.finish(controller);
    }
    ASSERT_GE(history.size(), 4u) << "active, stopping, ended, finalized";
    // In the first kill point the stop exists in the spool only. If this record already held an
    // intent, that case would no longer be covered.
    EXPECT_FALSE(history.front().stopIntent);

    struct KillPoint {
        std::string name;
        CaptureSessionPersistenceRecord record;
        bool spoolHoldsTheStop;
    };
    std::vector<KillPoint> points;
    // Each record is paired with the spool's stop, since the journal is written before the
    // record's first save of the stop.
    for (size_t at = 0; at < history.size(); ++at) {
        points.push_back({"after save " + std::to_string(at), history[at], true});
    }
    // The reverse: the record holds the stop, the spool's journal lost it.
    points.push_back({"record without the spool's stop", history[1], false});
    // Indexes 1 and 2 are the stopping and ended records, which the size check above keeps in
    // range. If the stop path gains a save in between, these indexes and the names next to them
    // have to be looked at again.
    points.push_back({"ended record without the spool's stop", history[2], false});

    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.name);
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        bundle.persistence->store(point.record);
        // When this is left out, the spool starts without any stop. The checks at the end then
        // require the relaunch to write it back from the record's intent.
        if (point.spoolHoldsTheStop) bundle.spool->stops["session-1"] = journaled;
        owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2, 3});
        auto controller = bundle.makeController();
        auto relaunch = bundle.runtime().spawn([controller]() -> awaitable<void> {
            co_await controller->restoreOnAppLaunch(CaptureSessionTestBundle::handoff());
        });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(relaunch.isFinished());
        EXPECT_FALSE(relaunch.error());
        EXPECT_TRUE(bundle.microphone->startedEpochs().empty()) << "a stopped session never captures again";
        EXPECT_TRUE(bundle.meetingAudio->startedEpochs().empty());
        // Restoring and finalizing are separate calls, made in the order of a real launch. The
        // count of 1 afterwards covers both of them, so the finalization may be requested once but
        // not by each.
        auto finalize = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(finalize.isFinished());
        EXPECT_FALSE(finalize.error());
        EXPECT_TRUE(bundle.microphone->startedEpochs().empty());
        // This holds for the last kill point too, whose record was saved at the end of a completed
        // stop: asking the gateway once more is accepted behaviour there.
        EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
        EXPECT_TRUE(bundle.spool->records.empty()) << "what was owed is delivered first";
        // The stop is kept in both journals, and they agree.
        ASSERT_EQ(bundle.spool->stops.count("session-1"), 1u);
        const auto stored = bundle.persistence->stored();
        ASSERT_TRUE(stored && stored->stopIntent);
        EXPECT_EQ(*stored->stopIntent, bundle.spool->stops.at("session-1"));
        EXPECT_EQ(stored->stopIntent->reason, CaptureTerminationReason::explicitStop);
        const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
        EXPECT_EQ(snapshot.lifecycle, CaptureClientLifecycle::ended);
        EXPECT_FALSE(snapshot.finalizationPending);
        EXPECT_TRUE(snapshot.capturingSources.empty());
        bundle.finish(controller);
    }
}


// The budget is kept in the record, so a record that cannot be read leaves it unknown. The
// controller reads twice before it gives up, and in neither case does it ask the gateway without
// knowing how much time is left.
TEST(CaptureSessionFinalizationTests, UnreadableRecordOnRelaunch) {
    {
        SCOPED_TRACE("read twice and failed twice");
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
        bundle.persistence->failLoads(2);
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        // Two failed reads leave nothing to take over, so the caller gets an error and the log
        // says restore_refused.
        EXPECT_EQ(clientErrorCase(task.error()), Case::stopPersistenceFailed);
        EXPECT_EQ(linesStartingWith(bundle, "finalization_retry", "outcome="),
                  std::vector<std::string>{"outcome=budget_unreadable phase=restore_refused attempts=0"});
        EXPECT_EQ(bundle.transport->finalizations.callCount(), 0u);
        bundle.finish(controller);
    }
    {
        SCOPED_TRACE("read on the second try: taken over, no attempt");
        CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
        storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
        // With one failure the second read supplies the session, which is taken over as ended. The
        // attempt is still skipped, as restore_skipped in the log shows, but the caller sees no
        // error, just as with a spent budget.
        bundle.persistence->failLoads(1);
        auto controller = bundle.makeController();
        auto task = spawnFinalize(bundle, controller);
        bundle.runtime().runUntilIdle();
        EXPECT_FALSE(task.error());
        EXPECT_EQ(linesStartingWith(bundle, "finalization_retry", "outcome="),
                  std::vector<std::string>{"outcome=budget_unreadable phase=restore_skipped attempts=0"});
        EXPECT_EQ(snapshotNow(bundle, controller).lifecycle, CaptureClientLifecycle::ended);
        EXPECT_EQ(bundle.transport->finalizations.callCount(), 0u);
        bundle.finish(controller);
    }
}

TEST(CaptureSessionFinalizationTests, FailureRecordSavesAreRetriedAndAPendingBudgetIsWrittenBeforeTheNextWait) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    storeStoppedSession(bundle, stoppedSession(), stopIntentOf(CaptureTerminationReason::explicitStop));
    bundle.transport->finalizations.enqueueError(
        CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode("gateway_draining")));
    // Would hold a retry open if one were to start, so that it could not succeed and clear the
    // failure time checked at the end.
    bundle.transport->finalizations.enqueueSuspended();
    auto controller = bundle.makeController();
    // The attempt saves once before it talks to the gateway; the failure
    // record's three saves then fail.
    bundle.persistence->failSavesAfter(1, 3);
    const int64_t now = bundle.clocks.wallClock()->nowMilliseconds();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    // Three saves have two pauses between them, and each step of 20 ms lets one pass. The 40 ms in
    // total stay far below the first retry wait of 2000, so no retry has run when the checks are
    // made.
    bundle.runtime().advance(20);
    bundle.runtime().advance(20);
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(bundle.diagnostics->count("finalization_budget_persist"), 3u);
    // The budget was left in memory only, then written before the retry's
    // first wait.
    std::vector<std::string> order;
    // Picks two kinds of line out of the full log to compare their order. rfind with position 0 is
    // a prefix test, and cutting to 14 characters drops whatever follows the prefix, which is why
    // the expected strings look truncated.
    for (const auto& line : bundle.diagnostics->lines()) {
        if (line.detail == "outcome=failure persist=failed" || line.detail.rfind("phase=budget_persisted", 0) == 0) {
            order.push_back(line.detail.substr(0, 14));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"outcome=failur", "phase=budget_p"}));
    // The late write must carry the time of the failure, not of the write. It equals the time read
    // before the attempt although 40 ms have passed, so failed saves do not extend the budget.
    EXPECT_EQ(bundle.persistence->stored()->finalizationFirstFailureAtMs, now);
    bundle.finish(controller);
}

// ---- the record a finalized session leaves -------------------------------------------------

// A stopped session owes the microphone's frames 1-3, held as accepted but
// not durable, besides the meeting audio's record of another kind. The
// stopped drain makes 1-3 durable, then the finalization succeeds. The
// record on disk holds what the gateway answered, and no save on the way
// lowers an acknowledgement or brings back the record the durable frames
// retired. A relaunch that finalizes again finds the same: nothing to resend
// and nothing to repair.
// A stopped session that owes the microphone's 1-3, with a repair record of
// those frames still "accepted, not durable" and one of another kind; the
// gateway answers each frame durable at once.
struct StoppedDrainScene {
    // Covers exactly the sequences 1 to 3 that the scene leaves in the spool, so their durable
    // acknowledgements should retire it completely.
    CaptureAudioRepairRecord notDurable{"session-1", "mic-1", CaptureSourceKind::microphone, 1, 1, 3, 0, 300,
                                        CaptureAudioRepairReason::acceptedNotDurable};
    // A control record: another source, another reason, and no owed frame that could settle it. It
    // must survive the drain, which catches code that clears all repair records at once.
    CaptureAudioRepairRecord tooOld{"session-1", "meeting-1", CaptureSourceKind::meetingAudio, 1, 1, 2, 0, 200,
                                    CaptureAudioRepairReason::liveAgeExceeded};
    // Shared with the bundle's configuration, so a test can read the history of saves while the
    // controller writes to the same object.
    std::shared_ptr<RecordingSessionPersistence> persistence = std::make_shared<RecordingSessionPersistence>();

    // Rearranges the bundle and keeps no reference to it. It has to run before makeController,
    // because it replaces the configured persistence and the enabled capabilities.
    explicit StoppedDrainScene(CaptureSessionTestBundle& bundle) {
        CaptureClientCapabilities enabled;
        enabled.dualWatermarkVersion = 1;
        bundle.configuration.enabledClientCapabilities = enabled;
        bundle.configuration.persistence = persistence;
        CaptureSessionPersistenceRecord stored;
        stored.session = stoppedSession();
        // Both watermarks start at 0, so a final 3 for mic-1 can only come from the drain, and
        // meeting-1 shows whether an untouched source keeps its entry.
        stored.session.acknowledgements = {{"mic-1", 0}, {"meeting-1", 0}};
        stored.session.repairRecords = {notDurable, tooOld};
        stored.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
        stored.stopIntent = stopIntentOf(CaptureTerminationReason::explicitStop);
        stored.termination = CaptureTerminationReason::explicitStop;
        // This save becomes entry 0 of the history and the baseline for the comparison of
        // successive saves. The spool gets the same intent on the next line, since an attempt
        // refuses journals that disagree.
        persistence->save(stored);
        bundle.spool->stops["session-1"] = *stored.stopIntent;
        owe(bundle, "mic-1", CaptureSourceKind::microphone, 1, {1, 2, 3});
        CaptureGatewayCapabilities granted;
        granted.dualWatermarkVersion = 1;
        granted.durableIngress = true;
        granted.gapReconciliationVersion = 1;
        // A default answer serves any number of handshakes, so an unwanted second connection would
        // succeed and show up in the call count. The capabilities are captured by copy because the
        // local variable ends with this constructor.
        bundle.transport->handshakes.setDefault([granted](const CaptureHandshakeRequest& request, const std::string&,
                                                          const int64_t&) {
            return activeResponse(request, "token", granted);
        });
        // Each frame is acknowledged on its own, with its sequence used for every position in the
        // answer. Sending 1, 2 and 3 therefore raises the durable position step by step to 3.
        bundle.transport->messages.setDefault([](const CaptureIngestFrame& frame, const std::string&) {
            return CaptureGatewayMessage::acknowledgement(
                CaptureIngestAck("ack", 1, frame.sessionId, frame.sourceId, frame.sequence, frame.sequence,
                                 frame.eventId, CaptureIngestAcknowledgementPhase::durable, frame.sequence,
                                 frame.sequence));
        });
    }

    // A source without an entry yields -1, below the starting 0. A save that drops the entry
    // therefore fails the comparison between saves in the same way as one that lowers it.
    static int64_t acknowledged(const CaptureSession& session, const std::string& sourceId) {
        auto found = session.acknowledgements.find(sourceId);
        return found == session.acknowledgements.end() ? -1 : found->second;
    }
    static bool holds(const CaptureSession& session, const CaptureAudioRepairRecord& record) {
        return std::find(session.repairRecords.begin(), session.repairRecords.end(), record) !=
               session.repairRecords.end();
    }
};

TEST(CaptureSessionFinalizationTests, ASuccessfulFinalizationSavesWhatTheStoppedDrainMadeDurable) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    const StoppedDrainScene scene(bundle);
    const auto& persistence = scene.persistence;
    const auto acknowledged = &StoppedDrainScene::acknowledged;
    const auto holds = &StoppedDrainScene::holds;

    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    EXPECT_EQ(bundle.transport->messages.callCount(), 3u) << "the stopped drain delivered 1-3";
    EXPECT_TRUE(bundle.spool->records.empty());
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 1u);
    ASSERT_TRUE(persistence->load());
    const CaptureSession saved = persistence->load()->session;
    EXPECT_EQ(acknowledged(saved, "mic-1"), 3) << "the record holds what the gateway answered";
    EXPECT_FALSE(holds(saved, scene.notDurable)) << "the durable frames' repair record stays retired";
    EXPECT_TRUE(holds(saved, scene.tooOld)) << "a record of another kind stays";
    EXPECT_EQ(saved.state, CaptureSessionState::ended);
    EXPECT_FALSE(persistence->load()->finalizationFirstFailureAtMs);
    const std::vector<CaptureSessionPersistenceRecord> history = persistence->history();
    // Latches once a save no longer holds the record. From then on it must be absent from every
    // later save, which catches an old copy of the session being written over a newer one.
    bool retired = false;
    for (size_t at = 1; at < history.size(); ++at) {
        SCOPED_TRACE("save " + std::to_string(at));
        for (const char* sourceId : {"mic-1", "meeting-1"}) {
            EXPECT_GE(acknowledged(history[at].session, sourceId), acknowledged(history[at - 1].session, sourceId))
                << sourceId << ": no save lowers an acknowledgement";
        }
        // Checked before the flag is updated, so the save that retires the record sets the flag
        // and the saves after it are tested.
        if (retired) {
            EXPECT_FALSE(holds(history[at].session, scene.notDurable)) << "no save brings a retired record back";
        }
        retired = retired || !holds(history[at].session, scene.notDurable);
    }
    // Without this the loop would also pass if the record had stayed in every save, since the
    // check inside would never have been reached.
    EXPECT_TRUE(retired);
    bundle.finish(controller);

    // The relaunch: the app finalizes the stopped session it finds on disk.
    auto relaunched = bundle.makeController();
    bundle.run([relaunched]() -> awaitable<void> {
        co_await relaunched->restoreOnAppLaunch(CaptureSessionTestBundle::handoff());
    });
    auto again = spawnFinalize(bundle, relaunched);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(again.isFinished());
    EXPECT_FALSE(again.error());
    EXPECT_EQ(bundle.transport->handshakes.callCount(), 1u) << "the relaunch opens no connection: nothing is owed";
    EXPECT_EQ(bundle.transport->messages.callCount(), 3u) << "no audio is sent again";
    EXPECT_EQ(bundle.transport->finalizations.callCount(), 2u);
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, relaunched);
    ASSERT_TRUE(snapshot.session);
    EXPECT_EQ(acknowledged(*snapshot.session, "mic-1"), 3) << "the relaunched session holds what the gateway holds";
    EXPECT_FALSE(holds(*snapshot.session, scene.notDurable)) << "and reports nothing of it as owing repair";
    ASSERT_TRUE(persistence->load());
    EXPECT_EQ(acknowledged(persistence->load()->session, "mic-1"), 3);
    EXPECT_FALSE(holds(persistence->load()->session, scene.notDurable));
    bundle.finish(relaunched);
}

// The gateway takes the finalization over after the stopped drain: the record
// is cleared, and the session the app is shown is the one the drain brought
// up to date, not the one from before it.
TEST(CaptureSessionFinalizationTests, AFinalizationTheGatewayTakesOverShowsWhatTheStoppedDrainMadeDurable) {
    CaptureSessionTestBundle bundle({bothSources, Spool::gapTracking});
    const StoppedDrainScene scene(bundle);
    // The refusal is queued on the finalization and not on the handshake as in the earlier
    // takeover test. The connection and the drain then succeed first, and there are new
    // acknowledgements that the takeover could lose.
    bundle.transport->finalizations.enqueueError(CaptureClientError::transcriptRecoveryRequired(false));

    auto controller = bundle.makeController();
    auto task = spawnFinalize(bundle, controller);
    bundle.runtime().runUntilIdle();
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(bundle.transport->messages.callCount(), 3u) << "the stopped drain delivered 1-3";
    // With the record cleared, the controller's snapshot is the only place left that shows the
    // final session. A copy taken before the drain would report mic-1 at 0 with its repair record
    // still open.
    EXPECT_FALSE(scene.persistence->load()) << "the gateway owns the session now";
    const CaptureClientSnapshot snapshot = snapshotNow(bundle, controller);
    ASSERT_TRUE(snapshot.session);
    EXPECT_EQ(snapshot.session->state, CaptureSessionState::ended);
    EXPECT_EQ(StoppedDrainScene::acknowledged(*snapshot.session, "mic-1"), 3);
    EXPECT_FALSE(StoppedDrainScene::holds(*snapshot.session, scene.notDurable));
    EXPECT_TRUE(StoppedDrainScene::holds(*snapshot.session, scene.tooOld));
    bundle.finish(controller);
}

}  // namespace
