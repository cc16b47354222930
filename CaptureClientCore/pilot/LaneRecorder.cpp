/*
 * Records audio frames and events as sealed records, with the file work done on a serial queue so
 * that callers do not wait for it. A caller's record passes admission under the lock, is copied
 * into a job, and is then encoded, sealed and appended by that job. The start job must run before
 * any record, because it prepares the folder, writes the manifest and sets the key. The first
 * failure disables the recorder for good. end refuses further records and queues a closing job
 * behind those already admitted.
 */
#include "CaptureClientCore/pilot/LaneRecorder.h"

#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/pilot/PilotQueueLifetime.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"
#include "foundation/async/SerialQueue.h"
#include "foundation/async/SerialQueueRelease.h"

namespace CaptureClientCore {

using LaneRecordingFormat::File;
using Failure = LaneRecorderFailure::Case;

// Shared by the recorder and its jobs: each job holds a reference, so queued work can finish after
// the recorder is gone. Callers and jobs meet only in the fields guarded by the lock; the sink,
// key and indices need none because the serial queue runs one job at a time.
struct LaneRecorder::Core : std::enable_shared_from_this<LaneRecorder::Core> {
    using Header = std::variant<LaneFrameHeader, MixedFrameHeader, LaneRecorderEvent>;

    Core(std::shared_ptr<LaneRecordingSink> sinkIn, int64_t capacityIn, WallClock clock)
        : queue(std::make_unique<CaptureFoundation::SerialQueue>(queueLabel)),
          capacity(capacityIn < 1 ? 1 : capacityIn),
          wallClock(std::move(clock)),
          sink(std::move(sinkIn)) {}

    // The last job may be what lets the recorder go.
    ~Core() { CaptureFoundation::releaseSerialQueue(std::move(queue)); }

    std::unique_ptr<CaptureFoundation::SerialQueue> queue;
    mutable std::mutex lock;
    const int64_t capacity;
    const WallClock wallClock;
    // Jobs counted but not finished: records, overflow reports, start and end. Only records and
    // their reports are held to the capacity; start and end are added regardless.
    int64_t pending = 0;          // guarded by lock
    // Records admitted whose jobs their callers have not queued yet: the
    // end job waits for them, so that it follows every admitted record.
    int64_t admittedUnqueued = 0;  // guarded by lock
    struct EndJob {
        int64_t wallMs;
        int64_t dropped;
    };
    std::optional<EndJob> deferredEnd;  // guarded by lock
    // Records refused for lack of room since the last overflow report.
    int64_t droppedRecords = 0;   // guarded by lock
    // The copy of writerDisabled that callers can read, so that admission turns records away
    // early.
    bool disabled = false;        // guarded by lock
    bool ended = false;           // guarded by lock
    std::optional<std::filesystem::path> directory;  // guarded by lock

    // Touched only by jobs on the queue.
    std::shared_ptr<LaneRecordingSink> sink;
    // Empty until the manifest is written; while it is empty, writeRecord does nothing.
    std::optional<CaptureFoundation::SecureBytes> recordKey;
    // The next record index of each file, which is also the number of records written to it.
    std::map<File, uint64_t> indices;
    bool writerDisabled = false;

    void finishJob() {
        std::lock_guard guard(lock);
        --pending;
    }

    // Writes one record; throws the LaneRecorderFailure of the step that failed.
    void writeRecord(File file, const Header& header, std::span<const uint8_t> payload) {
        // Skipped silently, without disabling: this covers records that run before a start has
        // succeeded.
        if (!recordKey) return;
        const uint64_t index = indices[file];
        std::string text;
        try {
            text = std::visit([](const auto& h) { return LaneRecordingFormat::encodeJson(h.toJson()); }, header);
        } catch (...) {
            throw LaneRecorderFailure(Failure::encode);
        }
        std::vector<uint8_t> record;
        try {
            record = LaneRecordingFormat::sealRecord(
                file, index, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), payload,
                recordKey->span());
        } catch (const LaneRecorderFailure&) {
            throw;
        } catch (...) {
            throw LaneRecorderFailure(Failure::seal);
        }
        try {
            sink->append(record, std::string(LaneRecordingFormat::rawValue(file)));
        } catch (...) {
            throw LaneRecorderFailure(Failure::write);
        }
        // Advances only after a successful append, so indices have no holes. The index also goes
        // into sealRecord, so it must match the record's place in its file.
        indices[file] = index + 1;
    }

    void disable(Failure failure) {
        if (writerDisabled) return;
        // Set before the last write, and never reset. Jobs already queued still run, but their
        // writes return at once.
        writerDisabled = true;
        {
            std::lock_guard guard(lock);
            disabled = true;
        }
        const std::string raw(LaneRecorderFailure::rawValue(failure));
        try {
            // Calls writeRecord directly, since writeOrDisable would now refuse. This last event
            // is a best effort: a failure is swallowed, and without a key nothing is written.
            writeRecord(File::events, LaneRecorderEvent::recorderError(wallClock(), raw), {});
        } catch (...) {
        }
        sink->close();
        CaptureDiagnostics::event("lane_recorder", "disabled reason=" + raw, CaptureDiagnostics::Level::error);
    }

    // Writes unless disabled; a failure disables.
    void writeOrDisable(File file, const Header& header, std::span<const uint8_t> payload) {
        if (writerDisabled) return;
        try {
            writeRecord(file, header, payload);
        } catch (const LaneRecorderFailure& failure) {
            disable(failure.failureCase());
        } catch (...) {
            disable(Failure::write);
        }
    }

    // Each step names its own failure and stops the start there: directory, key wrap, then
    // manifest.
    void runStart(const ManifestBuilder& manifest, const P256PublicKey& recipient, int64_t startedAt) {
        std::filesystem::path prepared;
        try {
            prepared = sink->prepare();
        } catch (...) {
            disable(Failure::directory);
            return;
        }
        {
            std::lock_guard guard(lock);
            // Published before the key and manifest steps, so directory() can return a folder even
            // if the start fails later.
            directory = prepared;
        }
        std::optional<CaptureFoundation::SecureBytes> key;
        LaneRecordingFormat::WrappedKey wrapped;
        try {
            key.emplace(CaptureFoundation::SecureBytes::random(32));
            // Every recording gets a fresh random 32-byte key. The manifest builder receives only
            // its wrapped form, made for the recipient's public key.
            wrapped = LaneRecordingFormat::wrap(key->span(), recipient);
        } catch (...) {
            disable(Failure::keyWrap);
            return;
        }
        std::string manifestText;
        try {
            manifestText = LaneRecordingFormat::encodeJson(manifest(wrapped).toJson());
            sink->create(std::string(LaneRecordingFormat::manifestFileName),
                         std::span(reinterpret_cast<const uint8_t*>(manifestText.data()), manifestText.size()));
        } catch (...) {
            disable(Failure::manifest);
            return;
        }
        // Set only after the manifest is stored, so no sealed record can exist without the wrapped
        // key needed to open it.
        recordKey = std::move(key);
        writeOrDisable(File::events, LaneRecorderEvent::begin(startedAt), {});
    }

    // Admission; `report` receives the overflow count to report first (0: none).
    bool admit(int64_t& report) {
        std::lock_guard guard(lock);
        report = 0;
        // Records refused here are not counted as dropped; only a full queue counts.
        if (disabled || ended) return false;
        if (pending < capacity) {
            // A report needs a place besides the record's own. With capacity 3 and 2 dropped,
            // pending 1 admits both, giving 3; pending 2 admits only the record and keeps the
            // count for later. With capacity 1 the report never fits, so end delivers it.
            if (droppedRecords > 0 && pending + 1 < capacity) {
                report = droppedRecords;
                droppedRecords = 0;
                pending += 2;
            } else {
                pending += 1;
            }
            ++admittedUnqueued;
            return true;
        }
        ++droppedRecords;
        return false;
    }

    void submitRecord(File file, Header header, std::span<const uint8_t> payload) {
        int64_t report = 0;
        if (!admit(report)) return;
        auto self = shared_from_this();
        if (report > 0) {
            const int64_t now = wallClock();
            // Queued before the record, so the gap is reported ahead of the first record after it.
            // Its time is that of admission, not of writing.
            PilotQueueLifetime::async(*queue, [self, now, report] {
                self->writeOrDisable(File::events, LaneRecorderEvent::overflow(now, report), {});
                self->finishJob();
            });
        }
        // The payload is copied because the caller's span need not outlive this call.
        PilotQueueLifetime::async(*queue, [self, file, header = std::move(header),
                      bytes = std::vector<uint8_t>(payload.begin(), payload.end())] {
            self->writeOrDisable(file, header, bytes);
            self->finishJob();
        });
        std::optional<EndJob> end;
        {
            std::lock_guard guard(lock);
            // Lowered only after the job is queued. The caller that brings it to zero takes over a
            // deferred end, and the exchange ensures that it is queued once.
            if (--admittedUnqueued == 0) end = std::exchange(deferredEnd, std::nullopt);
        }
        if (end) queueEnd(*end);
    }

    // Writes a pending overflow report and the "end" event with the count of
    // every file, then closes the files.
    void queueEnd(EndJob end) {
        PilotQueueLifetime::async(*queue, [self = shared_from_this(), end] {
            if (end.dropped > 0) {
                self->writeOrDisable(File::events, LaneRecorderEvent::overflow(end.wallMs, end.dropped), {});
            }
            // Counted on the queue, after any overflow report and before the end event itself.
            // With only a begin and an overflow in the events file, its count is 2 and the end
            // event becomes the third record. Files without records are listed as 0.
            std::map<std::string, int64_t> counts;
            for (File file : LaneRecordingFormat::allFiles) {
                auto it = self->indices.find(file);
                counts[std::string(LaneRecordingFormat::rawValue(file))] =
                    it == self->indices.end() ? 0 : static_cast<int64_t>(it->second);
            }
            self->writeOrDisable(File::events, LaneRecorderEvent::end(end.wallMs, std::move(counts)), {});
            // Runs even when the recorder was disabled and the writes above were skipped.
            self->sink->close();
            self->finishJob();
        });
    }
};

LaneRecorder::LaneRecorder(std::shared_ptr<LaneRecordingSink> sink, int64_t capacity, WallClock wallClock)
    : core_(std::make_shared<Core>(std::move(sink), capacity, std::move(wallClock))) {}

// Does not write an end event or close the files itself; that takes a call to end().
LaneRecorder::~LaneRecorder() = default;

void LaneRecorder::start(ManifestBuilder manifest, const P256PublicKey& recipient) {
    // The begin event carries the time of this call, even if the job runs later.
    const int64_t now = core_->wallClock();
    {
        std::lock_guard guard(core_->lock);
        ++core_->pending;
    }
    PilotQueueLifetime::async(*core_->queue, [core = core_, manifest = std::move(manifest), recipient, now] {
        core->runStart(manifest, recipient, now);
        core->finishJob();
    });
}

void LaneRecorder::recordEvent(const LaneRecorderEvent& event) { core_->submitRecord(File::events, event, {}); }

void LaneRecorder::recordLaneFrame(CaptureSourceKind kind, const LaneFrameHeader& header,
                                   std::span<const uint8_t> payload) {
    // Every kind other than microphone goes to the meeting file.
    core_->submitRecord(kind == CaptureSourceKind::microphone ? File::mic : File::meeting, header, payload);
}

void LaneRecorder::recordMixedFrame(const MixedFrameHeader& header, std::span<const uint8_t> payload) {
    core_->submitRecord(File::mixed, header, payload);
}

void LaneRecorder::end() {
    Core::EndJob job{core_->wallClock(), 0};
    {
        std::lock_guard guard(core_->lock);
        // Later calls do nothing, so there is at most one end job.
        if (core_->ended) return;
        core_->ended = true;
        // Taken under the same lock that sets ended, so no later refusal can add to the count.
        job.dropped = core_->droppedRecords;
        core_->droppedRecords = 0;
        ++core_->pending;
        // The last caller still queueing an admitted record queues the end.
        if (core_->admittedUnqueued > 0) {
            // With ended set, nothing new is admitted, so the number of unqueued records can only
            // fall to zero.
            core_->deferredEnd = job;
            return;
        }
    }
    core_->queueEnd(job);
}

std::optional<std::filesystem::path> LaneRecorder::directory() const {
    std::lock_guard guard(core_->lock);
    return core_->directory;
}

bool LaneRecorder::isDisabled() const {
    std::lock_guard guard(core_->lock);
    return core_->disabled;
}

void LaneRecorder::waitForPendingJobs() {
    // An empty job on a serial queue returns only after the jobs queued before it have run.
    core_->queue->sync([] {});
}

}  // namespace CaptureClientCore
