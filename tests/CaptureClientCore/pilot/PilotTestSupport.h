/*
 * Gives the pilot tests small value builders, a recording sink held in memory and a decoder for
 * finished recordings. A test can make the sink's steps throw or hold its appends at a gate. One
 * mutex guards the sink's counters and files, and one condition variable announces changes to
 * them, so a test thread can wait for appends and closes made on another thread. The reader starts
 * from the manifest: it unwraps the record key with the recipient's private key, then uses that
 * key to open record files.
 */
#pragma once

// Helpers of the lane recording and synthetic voice tests: bundle values,
// a diagnostics recorder, a scriptable sink and a reader of finished
// recordings.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureDiagnostics.h"
#include "CaptureClientCore/pilot/LaneRecordingFormat.h"
#include "CaptureClientCore/pilot/LaneRecordingSink.h"
#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "platform/bundle/PropertyList.h"
#include "platform/unified_log/UnifiedLog.h"
#include "tests/support/CaptureDiagnosticsRecorder.h"

namespace PilotTesting {

using namespace CaptureClientCore;
using CapturePlatform::PropertyListValue;

inline PropertyListValue bundle(std::vector<CapturePlatform::PropertyListDictionaryEntry> entries) {
    return PropertyListValue::makeDictionary(std::move(entries));
}

inline std::string publicKeyBase64(const P256PrivateKey& key) {
    return CaptureFoundation::base64::encode(std::span<const uint8_t>(key.publicKey().x963()));
}

inline std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string textOf(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A file that cannot be opened gives an empty vector, not an error, so a missing recording shows
// up later as empty content.
inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using RecordedEvent = CaptureTestSupport::RecordedDiagnosticsEvent;
using DiagnosticsRecorder = CaptureTestSupport::CaptureDiagnosticsRecorder;

// A sink in memory whose steps can fail and whose appends can be held.
class ScriptedSink final : public LaneRecordingSink {
public:
    enum class Step { prepare, create, append };

    // Nothing is made on disk: the path is a fixed label, and contents live in the map at the end
    // of the class.
    std::filesystem::path prepare() override {
        std::lock_guard lock(mutex_);
        ++prepares;
        if (failPrepare) throw LaneRecorderFailure(LaneRecorderFailure::Case::directory);
        return "/recordings/session";
    }
    void create(const std::string& name, std::span<const uint8_t> data) override {
        std::lock_guard lock(mutex_);
        // Thrown before the map is touched, so has() stays false for a file whose creation failed.
        if (failCreate) throw std::runtime_error("disk full");
        files[name].assign(data.begin(), data.end());
    }
    void append(std::span<const uint8_t> data, const std::string& name) override {
        std::unique_lock lock(mutex_);
        // Counted before the gate, so waitForAppendsStarted() can see an append that is still
        // held.
        ++appendsStarted;
        changed_.notify_all();
        // The wait gives up the mutex, so other calls work while an append is held. With three
        // appends held, allow(2) lets two through, permits go 2, 1, 0, and the third stays.
        changed_.wait(lock, [&] { return !holdAppends || permits > 0; });
        if (holdAppends) --permits;
        // Counted before the throws below, so a failing append also counts as finished and allow()
        // does not hang on it.
        ++appendsFinished;
        changed_.notify_all();
        if (failAppendTo == name) throw std::runtime_error("no space");
        // As the file sink: its files are gone once it is closed.
        if (closes > 0) throw std::runtime_error("closed");
        // Reached only when the append succeeds, so a failed one leaves the file as it was. A name
        // that was not created before gets an entry here.
        auto& file = files[name];
        file.insert(file.end(), data.begin(), data.end());
    }
    void close() override {
        std::lock_guard lock(mutex_);
        // Closing does not open the gate: a held append stays held until a permit or release(),
        // and then throws.
        ++closes;
        changed_.notify_all();
    }

    void hold() {
        std::lock_guard lock(mutex_);
        holdAppends = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holdAppends = false;
        changed_.notify_all();
    }
    // While holding: lets `count` more appends through and waits until they ran.
    void allow(int count) {
        std::unique_lock lock(mutex_);
        // With 3 appends finished, allow(2) waits for 5. It blocks for as long as too few appends
        // arrive.
        const int target = appendsFinished + count;
        permits += count;
        changed_.notify_all();
        changed_.wait(lock, [&] { return appendsFinished >= target; });
    }
    // Waits until `count` appends have begun (the held ones included).
    void waitForAppendsStarted(int count) {
        std::unique_lock lock(mutex_);
        // Compares with the total since construction, so appends that began before this call count
        // too.
        changed_.wait(lock, [&] { return appendsStarted >= count; });
    }
    std::vector<uint8_t> file(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = files.find(name);
        // A copy, usable after the lock is gone. An unknown name looks like an empty file here;
        // has() tells them apart.
        return it == files.end() ? std::vector<uint8_t>() : it->second;
    }
    bool has(const std::string& name) {
        std::lock_guard lock(mutex_);
        return files.count(name) > 0;
    }
    int closeCount() {
        std::lock_guard lock(mutex_);
        return closes;
    }
    void waitForCloses(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closes >= count; });
    }

    // Tests set these three fields without the lock, so set them before another thread uses the
    // sink.
    bool failPrepare = false;
    bool failCreate = false;
    std::string failAppendTo;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdAppends = false;
    int appendsStarted = 0;
    int appendsFinished = 0;
    int permits = 0;
    int prepares = 0;
    int closes = 0;
    std::map<std::string, std::vector<uint8_t>> files;
};

// A finished recording read back with the recipient's private key.
struct ReadRecording {
    LaneRecordingManifest manifest;
    CaptureFoundation::SecureBytes recordKey;

    static ReadRecording fromManifest(const std::vector<uint8_t>& manifestBytes, const P256PrivateKey& recipient) {
        auto manifest = LaneRecordingManifest::fromJson(CaptureFoundation::json::parse(textOf(manifestBytes)));
        // Must come before the manifest is moved into the result, since the wrapped key is read
        // from it.
        auto key = LaneRecordingFormat::unwrap(manifest.key, recipient);
        return {std::move(manifest), std::move(key)};
    }
    std::vector<LaneRecordingFormat::OpenedRecord> open(const std::vector<uint8_t>& contents,
                                                        LaneRecordingFormat::File file) const {
        return LaneRecordingFormat::openRecords(contents, file, recordKey.span());
    }
    std::vector<LaneRecorderEvent> events(const std::vector<uint8_t>& contents) const {
        std::vector<LaneRecorderEvent> out;
        for (const auto& r : open(contents, LaneRecordingFormat::File::events)) {
            // An event is read from the record's header alone.
            out.push_back(LaneRecorderEvent::fromJson(CaptureFoundation::json::parse(textOf(r.header))));
        }
        return out;
    }
};

// Lets a test compare the whole sequence at once, so a missing, extra or misplaced event fails.
inline std::vector<std::string> kinds(const std::vector<LaneRecorderEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

}  // namespace PilotTesting
