// Restoration on app launch: the relaunch decision table, the stop-only
// restoration and resuming capture through a restoring start.

#include <gtest/gtest.h>

#include "tests/support/session/CaptureSessionTestHarness.h"

namespace {

using namespace CaptureClientCore;
using namespace CaptureTestSupport;
using boost::asio::awaitable;
using Case = CaptureClientError::Case;
using Spool = CaptureSessionTestBundle::Options::Spool;

// The session as a crash would leave it: active, with both sources known. Its identifiers match
// the default handoff. The epochs 3 and 2 differ from a fresh session's 1 and from each other, so
// a restoration that began anew or mixed up the sources would show.
CaptureSession storedSession() {
    CaptureSession session;
    session.sessionId = "session-1";
    session.meetingId = "meeting-1";
    session.installationId = "installation-1";
    session.startedAtMs = 1'699'999'990'000;  // ten seconds before the clocks' start
    session.writerGeneration = 4;
    session.state = CaptureSessionState::active;
    session.acknowledgements = {{"mic-1", 12}, {"meeting-1", 9}};
    session.sources = {{"mic-1", CaptureSourceKind::microphone, 3}, {"meeting-1", CaptureSourceKind::meetingAudio, 2}};
    return session;
}

// A record that resumes capture when used as it is: crash recovery is allowed, and no stop intent
// or termination is set. The table rows each spoil or vary this starting point, so what they
// change is what decides the outcome.
CaptureSessionPersistenceRecord storedRecord() {
    CaptureSessionPersistenceRecord record;
    record.session = storedSession();
    record.restorePolicy = CaptureSessionRestorePolicy::crashRecovery;
    return record;
}

// Keeps the default handoff's identifiers and narrows just the operations, so a row that uses it
// differs from a capturing one in its permissions alone.
CaptureHandoff stopOnlyHandoff() {
    CaptureHandoff handoff = CaptureSessionTestBundle::handoff();
    handoff.allowedOperations = {"session_read", "stop"};
    return handoff;
}

// Names the set of checks a row gets in the switch below. Rows that end in an error also use
// untouched, because a refused restoration must leave the record as it was and create no session.
enum class Outcome { untouched, adopted, failedEnded, stopOnly, resumed };

// Puts each record, handoff and spool state through restoreOnAppLaunch on a new controller. The
// rows fall into five results: nothing happens, a stop found in the spool is adopted, a failed
// session is ended, a session is held for its stop alone, or capture resumes.
TEST(CaptureSessionRestoreTests, RelaunchDecisionTable) {
    struct Row {
        const char* name;
        std::function<void(CaptureSessionPersistenceRecord&)> changeRecord;
        std::optional<CaptureHandoff> handoff;
        // Runs after the record is stored and before the controller exists, so that faults and
        // stop intents are in place for the first read. An empty function means no further setup.
        std::function<void(CaptureSessionTestBundle&)> arrange;
        Outcome outcome;
        // Here an empty value means that no error may occur at all, not that the case is left
        // open.
        std::optional<Case> error;
        CaptureClientLifecycle lifecycle;
    };
    const CaptureHandoff capture = CaptureSessionTestBundle::handoff();
    const Row rows[] = {
        {"policy none", [](auto& r) { r.restorePolicy = CaptureSessionRestorePolicy::none; }, capture, {},
         Outcome::untouched, std::nullopt, CaptureClientLifecycle::idle},
        {"stopping session", [](auto& r) { r.session.state = CaptureSessionState::stopping; }, capture, {},
         Outcome::untouched, std::nullopt, CaptureClientLifecycle::idle},
        {"ended session", [](auto& r) { r.session.state = CaptureSessionState::ended; }, capture, {},
         Outcome::untouched, std::nullopt, CaptureClientLifecycle::idle},
        // A failed session nobody stopped gets its stop journaled and is
        // taken over for finalization: its spool would otherwise never be
        // delivered.
        {"error session", [](auto& r) { r.session.state = CaptureSessionState::error; }, capture, {},
         Outcome::failedEnded, std::nullopt, CaptureClientLifecycle::ended},
        {"error session, handoff of another session", [](auto& r) { r.session.state = CaptureSessionState::error; },
         CaptureSessionTestBundle::handoff("session-9"), {}, Outcome::untouched, std::nullopt,
         CaptureClientLifecycle::idle},
        {"error session, policy none", [](auto& r) {
             // Both fields change in this row to show which one wins: a failed session is normally
             // ended on relaunch, but with policy none it is left alone.
             r.session.state = CaptureSessionState::error;
             r.restorePolicy = CaptureSessionRestorePolicy::none;
         }, capture, {}, Outcome::untouched, std::nullopt, CaptureClientLifecycle::idle},
        {"error session, no handoff", [](auto& r) { r.session.state = CaptureSessionState::error; }, std::nullopt, {},
         Outcome::untouched, std::nullopt, CaptureClientLifecycle::idle},
        {"error session whose stop the spool holds", [](auto& r) { r.session.state = CaptureSessionState::error; },
         capture,
         [](auto& b) { b.spool->stops["session-1"] = CaptureStopIntent{"session-1", 7, CaptureTerminationReason::remoteStop}; },
         Outcome::adopted, std::nullopt, CaptureClientLifecycle::ended},
        {"journaled stop intent",
         [](auto& r) { r.stopIntent = CaptureStopIntent{"session-1", 1, CaptureTerminationReason::explicitStop}; },
         capture, {}, Outcome::untouched, std::nullopt, CaptureClientLifecycle::idle},
        {"intentional quit", [](auto& r) { r.termination = CaptureTerminationReason::intentionalQuit; }, capture, {},
         Outcome::untouched, std::nullopt, CaptureClientLifecycle::idle},
        {"no handoff", [](auto&) {}, std::nullopt, {}, Outcome::untouched, std::nullopt, CaptureClientLifecycle::idle},
        {"handoff of another session", [](auto&) {}, CaptureSessionTestBundle::handoff("session-9"), {},
         Outcome::untouched, std::nullopt, CaptureClientLifecycle::idle},
        {"microphone-only record under two kinds",
         [](auto& r) {
             // Removing the last descriptor leaves a well-formed record with the microphone alone.
             // It is refused because this controller is configured for two kinds, not because the
             // record contradicts itself.
             r.session.sourcePlan = CaptureSourcePlan::microphoneOnly;
             r.session.sources.pop_back();
         },
         capture, {}, Outcome::untouched, Case::invalidSourceSet, CaptureClientLifecycle::idle},
        {"both mix versions", [](auto& r) {
             r.session.meetingMixVersion = 1;
             r.session.twoLaneVersion = 1;
         }, capture, {}, Outcome::untouched, Case::invalidSourceSet, CaptureClientLifecycle::idle},
        {"two descriptors of one kind", [](auto& r) {
             // The kind is repeated under a new source id; the row after this one does the
             // opposite and repeats an id under two kinds. Kinds and ids must each be unique.
             r.session.sources.push_back({"meeting-2", CaptureSourceKind::meetingAudio, 5});
         }, capture, {}, Outcome::untouched, Case::invalidSourceSet, CaptureClientLifecycle::idle},
        {"one source id twice", [](auto& r) { r.session.sources[1].sourceId = "mic-1"; }, capture, {},
         Outcome::untouched, Case::invalidSourceSet, CaptureClientLifecycle::idle},
        {"spool holds the stop", [](auto&) {}, capture,
         [](auto& b) { b.spool->stops["session-1"] = CaptureStopIntent{"session-1", 7, CaptureTerminationReason::remoteStop}; },
         Outcome::adopted, std::nullopt, CaptureClientLifecycle::ended},
        {"spool stop cannot be read", [](auto&) {}, capture,
         [](auto& b) { b.spool->failNext(InMemorySpoolState::Operation::stopIntent, CaptureSpoolError::keyUnavailable()); },
         Outcome::untouched, Case::spoolUnavailable, CaptureClientLifecycle::idle},
        {"stop-only handoff", [](auto&) {}, stopOnlyHandoff(), {}, Outcome::stopOnly, std::nullopt,
         CaptureClientLifecycle::degraded},
        {"stop-only handoff, other installation", [](auto&) {}, stopOnlyHandoff(),
         [](auto& b) { b.identity->installationId = "installation-2"; }, Outcome::untouched, Case::identityUnavailable,
         CaptureClientLifecycle::idle},
        {"session_read, stop and stream is not stop-only", [](auto&) {},
         CaptureHandoff("session-1", "meeting-1", "bearer-1", std::nullopt, std::nullopt, {"session_read", "stop", "stream"}),
         {}, Outcome::untouched, Case::invalidHandoff, CaptureClientLifecycle::idle},
        {"resume capture", [](auto&) {}, capture, {}, Outcome::resumed, std::nullopt, CaptureClientLifecycle::active},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
        CaptureSessionPersistenceRecord record = storedRecord();
        // The changed copy is both stored and kept, so the later comparison is with what this row
        // put on disk and not with the unchanged base record.
        row.changeRecord(record);
        bundle.persistence->store(record);
        if (row.arrange) row.arrange(bundle);
        auto controller = bundle.makeController();
        // The handoff is copied into the lambda, so the spawned coroutine does not depend on the
        // row.
        auto task = bundle.runtime().spawn([controller, handoff = row.handoff]() -> awaitable<void> {
            co_await controller->restoreOnAppLaunch(handoff);
        });
        bundle.runtime().runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        // Compares two optionals, so an error that is not a CaptureClientError would also match a
        // row expecting none. The check that follows rules that out.
        EXPECT_EQ(clientErrorCase(task.error()), row.error);
        if (!row.error) {
            EXPECT_FALSE(task.error());
        }
        const CaptureClientSnapshot snapshot =
            bundle.run([&]() -> awaitable<CaptureClientSnapshot> { co_return co_await controller->snapshot(); });
        EXPECT_EQ(snapshot.lifecycle, row.lifecycle);
        EXPECT_GE(bundle.spool->pruneCalls, 1) << "every restoration prunes the spool first";
        const auto stored = bundle.persistence->stored();
        switch (row.outcome) {
            case Outcome::untouched:
                EXPECT_EQ(stored, record) << "the record is left as it was";
                EXPECT_FALSE(snapshot.session.has_value());
                EXPECT_EQ(bundle.transport->handshakes.callCount(), 0u);
                break;
            case Outcome::adopted:
                ASSERT_TRUE(stored.has_value());
                EXPECT_EQ(stored->session.state, CaptureSessionState::ended);
                // The reason comes from the intent in the spool: the record carried no termination
                // before, and now it holds remoteStop and is ended. The stop still has to be
                // delivered, so finalization stays pending while no handshake is made and no
                // source started.
                EXPECT_EQ(stored->termination, CaptureTerminationReason::remoteStop);
                EXPECT_TRUE(snapshot.finalizationPending);
                EXPECT_EQ(bundle.transport->handshakes.callCount(), 0u);
                EXPECT_TRUE(bundle.microphone->startedEpochs().empty());
                break;
            case Outcome::failedEnded:
                ASSERT_TRUE(stored.has_value());
                EXPECT_EQ(stored->session.state, CaptureSessionState::ended);
                ASSERT_TRUE(stored->stopIntent.has_value());
                EXPECT_EQ(stored->stopIntent->sessionId, "session-1");
                // Nobody asked this session to stop, so the restoration writes the intent itself
                // and gives crash as the reason. An adopted stop keeps the reason it was given.
                EXPECT_EQ(stored->stopIntent->reason, CaptureTerminationReason::crash);
                EXPECT_EQ(stored->termination, CaptureTerminationReason::crash);
                ASSERT_TRUE(bundle.spool->stops.count("session-1")) << "the spool holds the stop first";
                // The record and the spool must hold the same intent; two differing stops for one
                // session would leave the next launch with conflicting answers.
                EXPECT_EQ(bundle.spool->stops.at("session-1"), *stored->stopIntent);
                EXPECT_TRUE(snapshot.finalizationPending);
                EXPECT_EQ(bundle.transport->handshakes.callCount(), 0u);
                EXPECT_TRUE(bundle.microphone->startedEpochs().empty());
                break;
            case Outcome::stopOnly:
                // The session is taken over in memory and the record on disk does not change, so a
                // later launch with a capturing handoff still finds a session it can resume.
                EXPECT_EQ(stored, record);
                ASSERT_TRUE(snapshot.session.has_value());
                EXPECT_EQ(*snapshot.session, record.session);
                EXPECT_TRUE(snapshot.finalizationPending);
                EXPECT_TRUE(snapshot.deliveryIsDegraded) << "the terminal-control delivery failure";
                EXPECT_TRUE(snapshot.capturingSources.empty());
                EXPECT_EQ(bundle.transport->handshakes.callCount(), 0u);
                break;
            case Outcome::resumed: {
                ASSERT_TRUE(snapshot.session.has_value());
                // The stored start time is kept: the resumed capture continues the old session and
                // does not count as a new one.
                EXPECT_EQ(snapshot.session->startedAtMs, record.session.startedAtMs);
                EXPECT_EQ(snapshot.capturingSources.size(), 2u);
                ASSERT_EQ(bundle.transport->handshakes.callCount(), 1u) << "a restoring start hand-shakes once";
                const auto request = std::get<0>(*bundle.transport->handshakes.lastCall());
                // Resuming keeps the epochs 3 and 2, whereas restarting a source in a running
                // session raises its epoch by one.
                EXPECT_EQ(request.sources,
                          (std::vector<CaptureSourceDescriptor>{{"mic-1", CaptureSourceKind::microphone, 3},
                                                                {"meeting-1", CaptureSourceKind::meetingAudio, 2}}))
                    << "the stored epochs are the live ones";
                EXPECT_EQ(bundle.microphone->startedEpochs(), std::vector<int64_t>{3});
                const auto lines = bundle.diagnostics->details("runtime_start_stages");
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_NE(lines[0].find("restored=true"), std::string::npos);
                break;
            }
        }
        bundle.finish(controller);
    }
}

// A session tied to a meeting observer must come back with its microphone muted, and the mute has
// to be on disk before capture starts; otherwise a crash in between would leave a record that says
// unmuted. The saves after that point are made to fail, so what the record holds at the end was
// written before the start.
TEST(CaptureSessionRestoreTests, ObserverLinkedSessionResumesMuted) {
    struct Row {
        const char* name;
        // Two independent signs link a session to an observer: a binding that arrives with the
        // handoff, or a recovery pause flag already in the record. The rows show that either one
        // is enough.
        bool binding;
        bool recoveryPause;
        bool storedMuted;
        // True when the mute is a change to the record. A record that is already muted needs no
        // save, and one that is not linked must not be muted.
        bool savedBeforeStart;
    };
    const Row rows[] = {
        {"observer binding, unmuted", true, false, false, true},
        {"recovery pause, unmuted", false, true, false, true},
        {"observer binding, already muted", true, false, true, false},
        {"not observer linked", false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureSessionTestBundle bundle;
        CaptureSessionPersistenceRecord record = storedRecord();
        record.session.observerLinkedRecoveryPause = row.recoveryPause;
        record.session.microphoneIsMuted = row.storedMuted;
        bundle.persistence->store(record);
        CaptureHandoff handoff = CaptureSessionTestBundle::handoff();
        if (row.binding) {
            handoff.observerBinding = CaptureMeetingObserverBinding{"binding-1", MeetingObserverProvider::googleMeet, "abc", false};
        }
        // The first save is the muted record when one is due; fail every
        // later one so the start ends before it saves its own.
        bundle.persistence->failSavesAfter(row.savedBeforeStart ? 1 : 0, -1);
        auto controller = bundle.makeController();
        auto task = bundle.runtime().spawn([controller, handoff]() -> awaitable<void> {
            co_await controller->restoreOnAppLaunch(handoff);
        });
        bundle.runtime().runUntilIdle();
        // Just completion is checked, not the error: the start is bound to run into the failing
        // saves, and its result is not the point here.
        ASSERT_TRUE(task.isFinished());
        const auto stored = bundle.persistence->stored();
        ASSERT_TRUE(stored.has_value());
        // Muted in the first two rows because the restoration saved it, in the third because it
        // was so already, and not in the fourth.
        EXPECT_EQ(stored->session.microphoneIsMuted, row.savedBeforeStart || row.storedMuted);
        // Failed saves do not count, so this is the number that got through: 1 for the mute, 0
        // where none was due.
        EXPECT_EQ(bundle.persistence->saveCount(), row.savedBeforeStart ? 1 : 0);
        bundle.finish(controller);
    }
}

// A restoration on a controller that already runs a session prunes the spool and does nothing
// else. The record stored here would resume if the controller were idle, so the running session is
// what holds it back.
TEST(CaptureSessionRestoreTests, NotIdleReturnsAfterPruning) {
    CaptureSessionTestBundle bundle({CaptureSourcePlan::microphoneAndApplication, Spool::gapTracking});
    auto controller = bundle.makeController();
    bundle.run([&]() -> awaitable<void> {
        co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
    });
    // Replaces the record the start has saved with a recognizably different one, so that any save
    // during the restoration would show in the final comparison.
    bundle.persistence->store(storedRecord());
    // Taken as a baseline because the start may have pruned already; what counts is the one
    // further call.
    const int64_t prunes = bundle.spool->pruneCalls;
    bundle.run([&]() -> awaitable<void> { co_await controller->restoreOnAppLaunch(CaptureSessionTestBundle::handoff()); });
    EXPECT_EQ(bundle.spool->pruneCalls, prunes + 1);
    EXPECT_EQ(bundle.persistence->stored(), storedRecord());
    bundle.finish(controller);
}

}  // namespace
