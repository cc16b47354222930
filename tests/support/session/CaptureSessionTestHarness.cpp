/*
 * Implements fakes for a capture session controller and wires them into a bundle that runs one
 * controller under test. Calls from the controller reach the sources, spool, persistence and
 * network monitor; each records what happened and then answers, or throws where a test planned a
 * failure. In the other direction a test pushes chunks, restarts, timings and path changes through
 * handlers the controller installed. The sources, persistence, sleepers, monitor and recorder
 * guard their records with a mutex and release it before calling a handler or suspending, whereas
 * the spools have no lock and need calls that do not overlap. The bundle installs the diagnostics
 * recorder when built and removes it when destroyed, so bundles should not overlap in time.
 */
#include "tests/support/session/CaptureSessionTestHarness.h"

#include "CaptureClientCore/webapi/CaptureHandoffError.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "CaptureClientCore/diagnostics/CaptureClock.h"
#include "foundation/async/CaptureTimerService.h"
#include "platform/unified_log/UnifiedLog.h"

namespace CaptureTestSupport {

using namespace CaptureClientCore;

namespace {

// Without a source id every gap of the session matches. The result is a copy in the stored order,
// so the caller may acknowledge gaps while walking it.
std::vector<CaptureSessionGap> gapsOf(const std::vector<CaptureSessionGap>& gaps, const std::string& sessionId,
                                      const std::optional<std::string>& sourceId) {
    std::vector<CaptureSessionGap> found;
    for (const auto& gap : gaps) {
        if (gap.sessionId == sessionId && (!sourceId || gap.sourceId == *sourceId)) found.push_back(gap);
    }
    return found;
}

// The acknowledged part leaves; what lies beyond it stays owed.
void acknowledgeIn(std::vector<CaptureSessionGap>& gaps, const CaptureSessionGap& gap) {
    std::vector<CaptureSessionGap> kept;
    // Each entry is taken by value because a partly acknowledged one is trimmed before it is kept.
    for (CaptureSessionGap pending : gaps) {
        // The start must match exactly. An acknowledgement that begins inside a pending gap, such
        // as 12..15 against 10..20, matches nothing and leaves that gap whole.
        const bool same = pending.sessionId == gap.sessionId && pending.sourceId == gap.sourceId &&
                          pending.sourceEpoch == gap.sourceEpoch && pending.startSequence == gap.startSequence;
        if (!same) {
            // With 10..20 pending, acknowledging 10..14 keeps 15..20. Acknowledging 10..20, or any
            // end past 20, drops the entry because nothing of it remains.
            kept.push_back(pending);
        } else if (pending.endSequence > gap.endSequence) {
            pending.startSequence = gap.endSequence + 1;
            kept.push_back(pending);
        }
    }
    gaps = kept;
}

}  // namespace

// ---- diagnostics ------------------------------------------------------------------

std::shared_ptr<RecordedDiagnostics> RecordedDiagnostics::install() {
    auto recorded = std::make_shared<RecordedDiagnostics>();
    // The log backend is swapped as well as the reporter, and uninstall() undoes both. Keep the
    // two methods in step when adding another hook.
    CapturePlatform::installUnifiedLogBackend(std::make_shared<CapturePlatform::UnifiedLogRecorder>());
    CaptureDiagnostics::install(std::static_pointer_cast<CaptureDiagnosticsReporting>(recorded));
    return recorded;
}

void RecordedDiagnostics::uninstall() {
    // Flushing first lets reports that are still queued reach the recorder before it is detached.
    // The lines stay readable afterwards through the shared pointer install() returned.
    CaptureDiagnostics::flush();
    CaptureDiagnostics::install(std::shared_ptr<CaptureDiagnosticsReporting>());
    CapturePlatform::installUnifiedLogBackend(nullptr);
}

// A failure is stored as an error line whose detail is the code with a prefix, so code "timeout"
// is found through details() as "code=timeout". The exception itself is not kept.
void RecordedDiagnostics::reportFailure(const std::string& stage, const std::string& code, std::exception_ptr) {
    std::lock_guard guard(mutex_);
    lines_.push_back({stage, "code=" + code, true});
}

void RecordedDiagnostics::reportEvent(const std::string& stage, const std::string& detail, bool isError) {
    std::lock_guard guard(mutex_);
    lines_.push_back({stage, detail, isError});
}

std::vector<RecordedDiagnostics::Line> RecordedDiagnostics::lines() const {
    // The flush must come before the lock: the queued reports take the same mutex to add their
    // lines, so waiting for them while holding it would deadlock.
    CaptureDiagnostics::flush();
    std::lock_guard guard(mutex_);
    return lines_;
}

std::vector<std::string> RecordedDiagnostics::details(const std::string& stage) const {
    CaptureDiagnostics::flush();
    std::lock_guard guard(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
        if (line.stage == stage) found.push_back(line.detail);
    }
    return found;
}

// ---- sources ------------------------------------------------------------------------

FakeCaptureAudioSource::FakeCaptureAudioSource(std::string sourceId, CaptureSourceKind kind)
    : sourceId_(std::move(sourceId)), kind_(kind), readiness_{kind, true, std::nullopt} {}

boost::asio::awaitable<CaptureSourceReadiness> FakeCaptureAudioSource::readiness() {
    // The probe runs before the lock is taken, so it may call setReadiness() on this source, and
    // the answer below then reflects that change.
    if (readinessProbe) readinessProbe();
    std::lock_guard guard(mutex_);
    co_return readiness_;
}

void FakeCaptureAudioSource::setReadiness(bool ready, std::optional<std::string> reason) {
    std::lock_guard guard(mutex_);
    readiness_ = CaptureSourceReadiness{kind_, ready, std::move(reason)};
}

// Stores a plain pointer, so the runtime must outlive every delayed start, rebind or stop.
// delayStops() shares the pointer, so the later of the two calls decides the runtime for both. A
// delay of zero skips the timer.
void FakeCaptureAudioSource::delayStarts(CaptureFoundation::CaptureRuntime& runtime, int64_t milliseconds) {
    delayRuntime_ = &runtime;
    startDelayMs_ = milliseconds;
}

void FakeCaptureAudioSource::delayStops(CaptureFoundation::CaptureRuntime& runtime, int64_t milliseconds) {
    delayRuntime_ = &runtime;
    stopDelayMs_ = milliseconds;
}

boost::asio::awaitable<void> FakeCaptureAudioSource::start(int64_t epoch, CaptureAudioChunkHandler onChunk) {
    // The delay and the script come before any state change. If the script throws, the old handler
    // stays installed, no epoch is recorded and no history entry is added.
    if (startDelayMs_ > 0) co_await delayRuntime_->timers().sleepFor(startDelayMs_);
    co_await starts.call(epoch);
    // The lock is taken only after the last suspension. A mutex held across co_await could block
    // other callers for the whole wait, or be released on a different thread.
    std::lock_guard guard(mutex_);
    handler_ = std::move(onChunk);
    // Copies the handler just stored, since onChunk has been moved from. The history is not
    // trimmed by stop(), which is what lets deliverThroughStart() reach earlier starts.
    handlerHistory_.push_back(handler_);
    capturing_ = true;
    startedEpochs_.push_back(epoch);
}

boost::asio::awaitable<void> FakeCaptureAudioSource::stop() {
    if (stopDelayMs_ > 0) co_await delayRuntime_->timers().sleepFor(stopDelayMs_);
    // A script that throws here leaves the source capturing with its handler in place, like a stop
    // that failed.
    co_await stops.call();
    std::lock_guard guard(mutex_);
    // From here deliver() returns false. The history and the restart handler stay, so late chunks
    // and restart events can still be sent after a stop.
    handler_ = nullptr;
    capturing_ = false;
}

std::optional<CaptureSourceRebindSelection> FakeCaptureAudioSource::committedSelection() const {
    std::lock_guard guard(mutex_);
    return committed_;
}

// Works like start() and shares its script, delay, epoch list and handler history. A rebind after
// one successful start is therefore entry 1 for deliverThroughStart().
boost::asio::awaitable<void> FakeCaptureAudioSource::rebind(CaptureSourceRebindSelection selection, int64_t epoch,
                                                            CaptureAudioChunkHandler onChunk) {
    if (startDelayMs_ > 0) co_await delayRuntime_->timers().sleepFor(startDelayMs_);
    co_await starts.call(epoch);
    std::lock_guard guard(mutex_);
    // The selection is committed only once the script has succeeded, so a failed rebind keeps the
    // previous selection together with the previous handler.
    committed_ = std::move(selection);
    handler_ = std::move(onChunk);
    handlerHistory_.push_back(handler_);
    capturing_ = true;
    startedEpochs_.push_back(epoch);
}

bool FakeCaptureAudioSource::restoreCommittedSelection(const std::optional<CaptureSourceRebindSelection>& selection) {
    // A selection of another kind is refused and changes nothing. An absent selection is accepted
    // and clears the committed one.
    if (selection && selection->sourceKind() != kind_) return false;
    std::lock_guard guard(mutex_);
    committed_ = selection;
    return true;
}

bool FakeCaptureAudioSource::deliver(CaptureAudioChunk chunk) {
    // The handler is copied under the lock and called outside it, so it may call back into this
    // source without deadlocking. A stop() racing with this call does not cancel a chunk already
    // on its way.
    CaptureAudioChunkHandler handler;
    {
        std::lock_guard guard(mutex_);
        handler = handler_;
    }
    if (!handler) return false;
    handler(std::move(chunk));
    return true;
}

CaptureSourceTimingHandler AdmittingFakeCaptureAudioSource::onTimingObservation() const {
    std::lock_guard guard(timingMutex_);
    return timingHandler_;
}

void AdmittingFakeCaptureAudioSource::setOnTimingObservation(CaptureSourceTimingHandler handler) {
    std::lock_guard guard(timingMutex_);
    timingHandler_ = std::move(handler);
}

bool AdmittingFakeCaptureAudioSource::admit() {
    // The getter returns a copy and has released the timing mutex by the time the handler runs, so
    // the handler may replace itself.
    CaptureSourceTimingHandler handler = onTimingObservation();
    if (!handler) return false;
    CaptureSourceTimingObservation admission;
    admission.kind = CaptureSourceTimingObservation::Kind::workerAdmission;
    // Every admission reports the same age, 1,000,000 ns or one millisecond.
    admission.preWorkerAgeNanoseconds = 1'000'000;
    handler(admission);
    return true;
}

CaptureSourceRestartHandler FakeCaptureAudioSource::onSourceRestart() const {
    std::lock_guard guard(mutex_);
    return restartHandler_;
}

void FakeCaptureAudioSource::setOnSourceRestart(CaptureSourceRestartHandler handler) {
    std::lock_guard guard(mutex_);
    restartHandler_ = std::move(handler);
}

boost::asio::awaitable<void> FakeCaptureAudioSource::requestRestart(CaptureSourceSelfRestartReason reason) {
    // Only runs the script. No restart takes place and no event is sent; a test that wants the
    // controller to see one calls reportRestart() itself.
    co_await restartRequests.call(reason);
}

bool FakeCaptureAudioSource::reportRestart(CaptureSourceRestartEvent event) {
    CaptureSourceRestartHandler handler = onSourceRestart();
    if (!handler) return false;
    handler(std::move(event));
    return true;
}

bool FakeCaptureAudioSource::deliverThroughStart(size_t start, CaptureAudioChunk chunk) {
    CaptureAudioChunkHandler handler;
    {
        std::lock_guard guard(mutex_);
        // Only successful starts and rebinds have an index. After two of them 0 and 1 are valid
        // and 2 returns false.
        if (start >= handlerHistory_.size()) return false;
        handler = handlerHistory_[start];
    }
    handler(std::move(chunk));
    return true;
}

bool FakeCaptureAudioSource::isCapturing() const {
    std::lock_guard guard(mutex_);
    return capturing_;
}

std::vector<int64_t> FakeCaptureAudioSource::startedEpochs() const {
    std::lock_guard guard(mutex_);
    return startedEpochs_;
}

boost::asio::awaitable<CaptureSourceReadiness> PlainFakeCaptureAudioSource::readiness() {
    co_return CaptureSourceReadiness{kind_, true, std::nullopt};
}

// The handler is dropped, so this source starts successfully but does not deliver a chunk.
boost::asio::awaitable<void> PlainFakeCaptureAudioSource::start(int64_t, CaptureAudioChunkHandler) { co_return; }

boost::asio::awaitable<void> PlainFakeCaptureAudioSource::stop() { co_return; }

// ---- spool --------------------------------------------------------------------------

void InMemorySpoolState::failNext(Operation operation, std::exception_ptr error, int times) {
    // One plan is held per operation, and a later call replaces it along with its remaining count.
    failures_[operation] = {std::move(error), times};
}

// Spool operations call this before touching their tables, so an injected failure leaves the
// stored data as it was.
void InMemorySpoolState::check(Operation operation) {
    auto found = failures_.find(operation);
    if (found == failures_.end()) return;
    // The error is copied out first because erasing the entry below destroys the stored one.
    std::exception_ptr error = found->second.first;
    // With times = 2 the first call lowers the count to 1 and throws, the second reaches 0,
    // removes the plan and throws, and the third passes. A count of -1 is not lowered, so the
    // failure persists until it is replaced.
    if (found->second.second > 0 && --found->second.second == 0) failures_.erase(found);
    std::rethrow_exception(error);
}

void InMemoryCaptureAudioSpool::append(const CaptureSpoolRecord& record) {
    check(Operation::append);
    // Duplicates are not detected: a record appended twice is held twice. Acknowledging and
    // discarding shrink this list but not `appended`.
    records.push_back(record);
    appended.push_back(record);
}

std::vector<CaptureSpoolRecord> InMemoryCaptureAudioSpool::pending(const std::string& sessionId,
                                                                   const std::optional<std::string>& sourceId) {
    check(Operation::pending);
    std::vector<CaptureSpoolRecord> found;
    for (const auto& record : records) {
        if (record.sessionId == sessionId && (!sourceId || record.sourceId == *sourceId)) found.push_back(record);
    }
    return found;
}

void InMemoryCaptureAudioSpool::acknowledge(const CaptureSpoolAcknowledgement& acknowledgement) {
    check(Operation::acknowledge);
    acknowledgements.push_back(acknowledgement);
    // Acknowledgement is cumulative within one session and source. Sequence 5 releases 5 and
    // everything below it, while other sources of the session keep their records.
    std::erase_if(records, [&](const CaptureSpoolRecord& record) {
        return record.sessionId == acknowledgement.sessionId && record.sourceId == acknowledgement.sourceId &&
               record.sequence <= acknowledgement.sequence;
    });
}

void InMemoryCaptureAudioSpool::recordGap(const CaptureSessionGap& gap) {
    check(Operation::recordGap);
    // Adds to recordedGaps alone. pendingGaps() in the derived spools reads unreportedGaps, which
    // this call does not fill.
    recordedGaps.push_back(gap);
}

std::vector<CaptureSessionGap> InMemoryCaptureAudioSpool::gaps(const std::string& sessionId) {
    check(Operation::gaps);
    std::vector<CaptureSessionGap> found;
    for (const auto& gap : recordedGaps) {
        if (gap.sessionId == sessionId) found.push_back(gap);
    }
    return found;
}

void InMemoryCaptureAudioSpool::markStop(const CaptureStopIntent& intent) {
    check(Operation::markStop);
    // One intent is held per session, and a later one overwrites it.
    stops[intent.sessionId] = intent;
}

std::optional<CaptureStopIntent> InMemoryCaptureAudioSpool::stopIntent(const std::string& sessionId) {
    check(Operation::stopIntent);
    auto found = stops.find(sessionId);
    if (found == stops.end()) return std::nullopt;
    return found->second;
}

std::vector<CaptureSpoolRecord> InMemoryCaptureAudioSpool::pruneExpired(const std::string&, int64_t) {
    check(Operation::pruneExpired);
    // Nothing expires in memory. Both overloads share this counter and the same injected failure,
    // so a test sees that pruning was asked for but not which form was used.
    ++pruneCalls;
    return {};
}

std::vector<CaptureSpoolRecord> InMemoryCaptureAudioSpool::pruneExpired(int64_t) {
    check(Operation::pruneExpired);
    ++pruneCalls;
    return {};
}

CaptureSpoolStatus InMemoryCaptureAudioSpool::status() {
    check(Operation::status);
    CaptureSpoolStatus status;
    // The size is a flat 3200 bytes per held record whatever its payload, so three records report
    // 9600.
    status.byteCount = byteCount();
    status.maxBytes = 1 << 30;
    status.pendingRecordCount = static_cast<int64_t>(records.size());
    // Counts every gap ever recorded; acknowledging a gap does not lower it.
    status.gapCount = static_cast<int64_t>(recordedGaps.size());
    return status;
}

std::optional<CaptureMeetingMixState> InMemoryCaptureAudioSpool::mixerState(const std::string& sessionId) {
    check(Operation::mixerState);
    auto found = mixerStates.find(sessionId);
    if (found == mixerStates.end()) return std::nullopt;
    return found->second;
}

void InMemoryCaptureAudioSpool::saveMixerState(const CaptureMeetingMixState& state, CaptureMixerStateSave) {
    check(Operation::saveMixerState);
    // One state is kept per session and the latest save wins. The journal below keeps the order of
    // all saves and mixed appends across sessions.
    mixerStates.insert_or_assign(state.sessionId, state);
    mixerJournal.push_back("state:" + std::to_string(state.committedSequence));
}

void InMemoryCaptureAudioSpool::appendMixed(const CaptureSpoolRecord& record, const CaptureMeetingMixState& postState) {
    // Appending first keeps record and mixer state together: if the append is made to fail, it
    // throws before the state or journal changes. A failure planned for saveMixerState has no
    // effect on this path.
    append(record);
    mixerStates.insert_or_assign(postState.sessionId, postState);
    mixedPostStates.push_back(postState);
    mixerJournal.push_back("mixed:" + std::to_string(record.sequence));
}

std::vector<CaptureSessionGap> InMemoryGapTrackingSpool::pendingGaps(const std::string& sessionId,
                                                                     const std::optional<std::string>& sourceId) {
    check(Operation::pendingGaps);
    return gapsOf(unreportedGaps, sessionId, sourceId);
}

void InMemoryGapTrackingSpool::acknowledgeGap(const CaptureSessionGap& gap) {
    // Only the unreported list is trimmed; gaps() still returns the full recorded gap. No failure
    // can be injected here, since check() is not called.
    acknowledgeIn(unreportedGaps, gap);
}

std::vector<CaptureSessionGap> InMemoryRepairDispositionSpool::pendingGaps(const std::string& sessionId,
                                                                           const std::optional<std::string>& sourceId) {
    check(Operation::pendingGaps);
    return gapsOf(unreportedGaps, sessionId, sourceId);
}

void InMemoryRepairDispositionSpool::acknowledgeGap(const CaptureSessionGap& gap) {
    acknowledgeIn(unreportedGaps, gap);
}

void InMemoryRepairDispositionSpool::discard(const CaptureSessionGap& recording) {
    // Both ends of the range are inclusive, so a recording of 4..6 removes records 4, 5 and 6 of
    // that source in that session.
    std::erase_if(records, [&](const CaptureSpoolRecord& record) {
        return record.sessionId == recording.sessionId && record.sourceId == recording.sourceId &&
               record.sequence >= recording.startSequence && record.sequence <= recording.endSequence;
    });
    discarded.push_back(recording);
    // The range goes into both lists: gaps() shows it for good, and pendingGaps() shows it until
    // it is acknowledged.
    recordedGaps.push_back(recording);
    unreportedGaps.push_back(recording);
}

void InMemoryRepairDispositionSpool::deferForRepair(const CaptureAudioRepairRecord& repair,
                                                    const CaptureSessionGap& recording) {
    // Removes records as discard() does, taking the range from `recording` and not from the
    // repair. The difference is that the repair is kept in `deferred` and nothing is added to
    // `discarded`.
    std::erase_if(records, [&](const CaptureSpoolRecord& record) {
        return record.sessionId == recording.sessionId && record.sourceId == recording.sourceId &&
               record.sequence >= recording.startSequence && record.sequence <= recording.endSequence;
    });
    deferred.push_back(repair);
    recordedGaps.push_back(recording);
    unreportedGaps.push_back(recording);
}

std::vector<CaptureDeferredAudioRange> InMemoryRepairDispositionSpool::pendingRepairRanges(
    const std::string&, const std::optional<std::string>&) {
    // Always empty, even after deferForRepair(). Tests look at `deferred` instead.
    return {};
}

// ---- persistence, identity, sleeper -----------------------------------------------------

std::optional<CaptureSessionPersistenceRecord> ScriptedSessionPersistence::load() {
    std::lock_guard guard(mutex_);
    if (failLoads_ != 0) {
        // Only a positive count runs down. With 2, two loads throw and the third returns the
        // record; with -1 every load throws until failLoads() sets a new count.
        if (failLoads_ > 0) --failLoads_;
        throw CaptureFoundation::PlatformError("ScriptedSessionPersistence", 1, "load refused");
    }
    return record_;
}

void ScriptedSessionPersistence::save(const CaptureSessionPersistenceRecord& record) {
    std::lock_guard guard(mutex_);
    // Skips are used up before failures. After failSavesAfter(1, 2) the first save is stored, the
    // second and third throw, and the fourth is stored again.
    if (skipSaves_ > 0) {
        --skipSaves_;
    } else if (failSaves_ != 0) {
        if (failSaves_ > 0) --failSaves_;
        throw CaptureFoundation::PlatformError("ScriptedSessionPersistence", 2, "save refused");
    }
    // Reached only by accepted saves, so saveCount() leaves out refused ones and the previous
    // record survives a refusal.
    ++saves_;
    record_ = record;
}

void ScriptedSessionPersistence::clear() {
    std::lock_guard guard(mutex_);
    record_.reset();
}

void ScriptedSessionPersistence::store(std::optional<CaptureSessionPersistenceRecord> record) {
    std::lock_guard guard(mutex_);
    // Bypasses the planned failures and the save counter, so a test can seed a record without
    // disturbing either.
    record_ = std::move(record);
}

std::optional<CaptureSessionPersistenceRecord> ScriptedSessionPersistence::stored() const {
    std::lock_guard guard(mutex_);
    return record_;
}

void ScriptedSessionPersistence::failSaves(int times) {
    std::lock_guard guard(mutex_);
    // Leaves skipSaves_ alone, so skips remaining from failSavesAfter() are still let through
    // first.
    failSaves_ = times;
}

void ScriptedSessionPersistence::failSavesAfter(int skip, int times) {
    std::lock_guard guard(mutex_);
    skipSaves_ = skip;
    failSaves_ = times;
}

void ScriptedSessionPersistence::failLoads(int times) {
    std::lock_guard guard(mutex_);
    failLoads_ = times;
}

int64_t ScriptedSessionPersistence::saveCount() const {
    std::lock_guard guard(mutex_);
    return saves_;
}

CaptureInstallationIdentity FakeIdentityStore::loadOrCreate() {
    if (fails) throw CaptureFoundation::PlatformError("FakeIdentityStore", 3, "identity refused");
    return CaptureInstallationIdentity{installationId};
}

boost::asio::awaitable<void> RecordingRetrySleeper::sleep(int64_t milliseconds) {
    {
        // The wait is recorded before sleeping, so a test can read it while the sleep is still
        // pending. The inner scope drops the lock before the suspension.
        std::lock_guard guard(mutex_);
        waits_.push_back(milliseconds);
    }
    co_await inner_.sleep(milliseconds);
}

std::vector<int64_t> RecordingRetrySleeper::waits() const {
    std::lock_guard guard(mutex_);
    return waits_;
}

// ---- the network path and the credential authority --------------------------------------

void ScriptedNetworkPathMonitor::start(std::function<void(bool)> onChange) {
    std::optional<bool> initial;
    std::function<void(bool)> handler;
    {
        std::lock_guard guard(mutex_);
        // A second start replaces the handler, and the initial path is reported again on each
        // start.
        handler_ = std::move(onChange);
        starts_ += 1;
        initial = initial_;
        handler = handler_;
    }
    // Called after the lock is released, with the handler already installed, so it may call
    // report() or cancel() from inside the callback.
    if (initial && handler) handler(*initial);
}

void ScriptedNetworkPathMonitor::cancel() {
    std::lock_guard guard(mutex_);
    // Later reports return false until another start installs a handler.
    handler_ = nullptr;
    cancels_ += 1;
}

bool ScriptedNetworkPathMonitor::report(bool satisfied) {
    std::function<void(bool)> handler;
    {
        std::lock_guard guard(mutex_);
        handler = handler_;
    }
    if (!handler) return false;
    handler(satisfied);
    return true;
}

int64_t ScriptedNetworkPathMonitor::starts() const {
    std::lock_guard guard(mutex_);
    return starts_;
}

int64_t ScriptedNetworkPathMonitor::cancels() const {
    std::lock_guard guard(mutex_);
    return cancels_;
}

ScriptedCredentialAuthority::ScriptedCredentialAuthority()
    : rotations([]() -> CaptureScopedCredential { throw CaptureHandoffError::transportFailure(); }),
      refreshes([](const std::string&) -> CaptureScopedCredential { throw CaptureHandoffError::transportFailure(); }) {}

boost::asio::awaitable<CaptureScopedCredential> ScriptedCredentialAuthority::rotate() {
    co_return co_await rotations.call();
}

boost::asio::awaitable<CaptureScopedCredential> ScriptedCredentialAuthority::refresh(std::string sessionId) {
    co_return co_await refreshes.call(std::move(sessionId));
}

CaptureScopedCredential ScriptedCredentialAuthority::renewed(std::string token, int64_t expiresAtMs) {
    CaptureScopedCredential credential;
    credential.accessToken = std::move(token);
    // The meeting and session ids match the defaults of CaptureSessionTestBundle::handoff(), and
    // the install id matches the default of FakeIdentityStore. A test that changes one of those
    // must change the credential too.
    credential.hostId = "host-1";
    credential.meetingId = "meeting-1";
    credential.sessionId = "session-1";
    credential.installId = "installation-1";
    credential.protocolVersion = 1;
    credential.allowedOperations = {"handshake", "stream", "rotate", "stop"};
    credential.expiresAt = expiresAtMs;
    return credential;
}

// ---- the bundle -------------------------------------------------------------------------

CaptureSessionController::Configuration systemClockConfiguration(std::vector<std::shared_ptr<CaptureAudioSource>> sources,
                                                                 std::shared_ptr<CaptureGatewayTransport> transport,
                                                                 std::shared_ptr<CaptureAudioSpool> spool,
                                                                 std::shared_ptr<CaptureRetrySleeper> sleeper,
                                                                 std::shared_ptr<CaptureSessionPersistence> persistence) {
    // Fields not set here, such as the retry policies and the source plan, keep the
    // configuration's own defaults.
    CaptureSessionController::Configuration configuration;
    configuration.sources = std::move(sources);
    configuration.identityStore = std::make_shared<FakeIdentityStore>();
    configuration.transport = std::move(transport);
    configuration.persistence = std::move(persistence);
    configuration.clock = std::make_shared<SystemCaptureClock>();
    configuration.monotonicClock = std::make_shared<SystemCaptureMonotonicClock>();
    configuration.livenessClock = std::make_shared<SystemCaptureContinuousClock>();
    configuration.spool = std::move(spool);
    // One sleeper object serves all the slots below, so a recording sleeper would mix the waits of
    // retries, polls and watchdogs in one list.
    configuration.retrySleeper = sleeper;
    configuration.initialHandshakeRetrySleeper = sleeper;
    configuration.controlPollSleeper = sleeper;
    configuration.sourceReplacementRetrySleeper = sleeper;
    configuration.freshnessWatchdogSleeper = sleeper;
    configuration.freshnessHeartbeatSleeper = sleeper;
    configuration.laneWatchdogSleeper = sleeper;
    configuration.deliveryWatchdogSleeper = sleeper;
    return configuration;
}

CaptureSessionTestBundle::CaptureSessionTestBundle() : CaptureSessionTestBundle(Options{}) {}

// The fakes are shared with `configuration`, so scripting one through the bundle also affects a
// controller already made. Replacing a bundle pointer does not: the configuration holds its own
// copy and must be changed as well.
CaptureSessionTestBundle::CaptureSessionTestBundle(Options options) : options_(options) {
    transport = std::make_shared<FakeCaptureGatewayTransport>();
    microphone = std::make_shared<FakeCaptureAudioSource>("mic-1", CaptureSourceKind::microphone);
    meetingAudio = std::make_shared<FakeCaptureAudioSource>("meeting-1", CaptureSourceKind::meetingAudio);
    persistence = std::make_shared<ScriptedSessionPersistence>();
    identity = std::make_shared<FakeIdentityStore>();
    // Three separate sleepers keep handshake waits and delivery watchdog ticks out of the list of
    // ordinary waits, so each can be checked alone.
    handshakeSleeper = std::make_shared<RecordingRetrySleeper>(runtime());
    retrySleeper = std::make_shared<RecordingRetrySleeper>(runtime());
    deliveryWatchdogSleeper = std::make_shared<RecordingRetrySleeper>(runtime());
    // With Spool::none no branch matches, and both the bundle's and the configuration's spool stay
    // null.
    if (options.spool == Options::Spool::plain) spool = std::make_shared<InMemoryCaptureAudioSpool>();
    if (options.spool == Options::Spool::gapTracking) spool = std::make_shared<InMemoryGapTrackingSpool>();
    if (options.spool == Options::Spool::repairDisposition) spool = std::make_shared<InMemoryRepairDispositionSpool>();
    diagnostics = RecordedDiagnostics::install();

    configuration.sources.push_back(microphone);
    // The meeting source is created for every plan but reaches the controller only under this one,
    // so bundle.meetingAudio is never null.
    if (options.plan == CaptureSourcePlan::microphoneAndApplication) configuration.sources.push_back(meetingAudio);
    configuration.identityStore = identity;
    configuration.transport = transport;
    configuration.persistence = persistence;
    configuration.clock = clocks.wallClock();
    configuration.monotonicClock = clocks.monotonicClock();
    configuration.livenessClock = clocks.continuousClock();
    configuration.spool = spool;
    configuration.retryPolicy = CaptureRetryPolicy(3, 1000, 8000);
    configuration.retrySleeper = retrySleeper;
    configuration.initialHandshakeRetryPolicy = CaptureRetryPolicy(4, 2000, 30000);
    configuration.initialHandshakeRetrySleeper = handshakeSleeper;
    configuration.initialHandshakeRetryBudgetMs = 60000;
    configuration.controlPollSleeper = retrySleeper;
    configuration.sourcePlan = options.plan;
    configuration.sourceReplacementRetrySleeper = retrySleeper;
    configuration.freshnessWatchdogSleeper = retrySleeper;
    configuration.freshnessHeartbeatSleeper = retrySleeper;
    configuration.laneWatchdogSleeper = retrySleeper;
    configuration.deliveryWatchdogSleeper = deliveryWatchdogSleeper;
    configuration.finalizationJobRequestKey = []() { return std::string("request-key"); };
}

// The body runs before the members are destroyed, so reports flushed here still find the recorder
// and the clocks alive.
CaptureSessionTestBundle::~CaptureSessionTestBundle() { RecordedDiagnostics::uninstall(); }

CaptureHandoff CaptureSessionTestBundle::handoff(std::string sessionId) {
    return CaptureHandoff(std::move(sessionId), "meeting-1", "bearer-1", std::nullopt, std::nullopt,
                          {"handshake", "stream"});
}

std::shared_ptr<CaptureSessionController> CaptureSessionTestBundle::makeController() {
    // Uses the configuration as it stands now, so a test makes its changes before this call.
    return CaptureSessionController::create(runtime(), configuration);
}

std::shared_ptr<CaptureSessionController> CaptureSessionTestBundle::startedController() {
    auto controller = makeController();
    auto task = runtime().spawn([controller]() -> boost::asio::awaitable<void> {
        co_await controller->start(CaptureSessionTestBundle::handoff(), CaptureSessionRestorePolicy::crashRecovery);
    });
    runtime().runUntilIdle();
    // These are EXPECT checks because fatal gtest assertions cannot be used in a function that
    // returns a value. A failed start therefore still returns the controller, and the test goes
    // on.
    EXPECT_TRUE(task.isFinished());
    EXPECT_FALSE(task.error());
    return controller;
}

void CaptureSessionTestBundle::finish(const std::shared_ptr<CaptureSessionController>& controller) {
    runtime().blockOn([controller]() -> boost::asio::awaitable<void> { co_await controller->shutdown(); });
    // Lets tasks that the shutdown released run to their end, so that their timers are gone before
    // the count. The count covers the whole runtime, so a test's own sleeping task fails this
    // check too.
    runtime().runUntilIdle();
    EXPECT_EQ(runtime().pendingTimerCount(), 0u) << "a timer outlived the controller's shutdown";
}

std::optional<CaptureClientError::Case> clientErrorCase(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        // Rethrowing is how the type behind an exception_ptr is examined. No error and an error of
        // another type both give an empty result, so a test that must tell them apart checks the
        // pointer first.
        std::rethrow_exception(error);
    } catch (const CaptureClientError& clientError) {
        return clientError.errorCase();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace CaptureTestSupport
