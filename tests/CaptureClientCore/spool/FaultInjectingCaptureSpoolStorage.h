#pragma once

// A spool file held in memory whose writes can be made to fail the way a
// disk fails: a write cut short after some bytes (with or without the
// storage cutting its torn bytes back off), a full disk, a failing forced
// write, a failing rename, and a crash at any byte, after which every
// write fails and the bytes written so far are what a relaunch finds.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "CaptureClientCore/model/CaptureSpoolError.h"
#include "CaptureClientCore/delivery/CaptureSpoolStorage.h"

namespace CaptureSpoolTesting {

using CaptureClientCore::CaptureSpoolError;

class FaultInjectingCaptureSpoolStorage final : public CaptureClientCore::CaptureSpoolBatchStorage,
                                                public CaptureClientCore::CaptureSpoolStagedReplacing,
                                                public CaptureClientCore::CaptureSpoolTruncating {
public:
    explicit FaultInjectingCaptureSpoolStorage(std::vector<uint8_t> initial = {}) : bytes_(std::move(initial)) {}

    // ---- faults --------------------------------------------------------------

    // The next append writes `bytesWritten` of its bytes, then fails with `error`.
    void failNextAppend(CaptureSpoolError error, size_t bytesWritten = 0) {
        std::lock_guard guard(mutex_);
        appendFault_ = Fault{error, bytesWritten};
    }
    // The next forced write fails (the bytes stay written, not forced).
    void failNextSynchronize(CaptureSpoolError error) {
        std::lock_guard guard(mutex_);
        synchronizeFault_ = error;
    }
    // The next replacement (whole or staged commit) fails before the
    // rename: the old file stays.
    void failNextReplace(CaptureSpoolError error) {
        std::lock_guard guard(mutex_);
        replaceFault_ = error;
    }
    // The next cut of the file fails and leaves it as it was.
    void failNextTruncate(CaptureSpoolError error) {
        std::lock_guard guard(mutex_);
        truncateFault_ = error;
    }
    int64_t truncationCount() const {
        std::lock_guard guard(mutex_);
        return truncations_;
    }
    void failReads(std::optional<CaptureSpoolError> error) {
        std::lock_guard guard(mutex_);
        readFault_ = error;
    }
    // Whether a failed append cuts its torn bytes back off (as a storage
    // that can truncate does) or leaves them (the worst case).
    void setTruncatesFailedAppends(bool truncates) {
        std::lock_guard guard(mutex_);
        truncatesFailedAppends_ = truncates;
    }
    // The process dies after `bytes` more bytes reach the file: the write
    // in progress stops there and every later write fails.
    void crashAfter(size_t bytes) {
        std::lock_guard guard(mutex_);
        crashBudget_ = bytes;
    }
    bool crashed() const {
        std::lock_guard guard(mutex_);
        return crashed_;
    }

    // ---- what is on "disk" ------------------------------------------------------

    std::vector<uint8_t> bytes() const {
        std::lock_guard guard(mutex_);
        return bytes_;
    }
    void setBytes(std::vector<uint8_t> bytes) {
        std::lock_guard guard(mutex_);
        bytes_ = std::move(bytes);
    }
    int64_t appendCount() const {
        std::lock_guard guard(mutex_);
        return appends_;
    }
    int64_t synchronizationCount() const {
        std::lock_guard guard(mutex_);
        return synchronizations_;
    }
    int64_t replacementCount() const {
        std::lock_guard guard(mutex_);
        return replacements_;
    }
    // Every byte that reached the file, appended or in a replacement.
    int64_t writtenBytes() const {
        std::lock_guard guard(mutex_);
        return written_;
    }
    // Whether a staged replacement is started, and how many of them were
    // committed, abandoned or left behind and removed.
    bool replacementStarted() const {
        std::lock_guard guard(mutex_);
        return staged_.has_value();
    }
    int64_t stagedCommitCount() const {
        std::lock_guard guard(mutex_);
        return stagedCommits_;
    }
    // writtenBytes() after each write call that succeeded (append, whole
    // replacement, staged piece, staged commit): where a crash can cut.
    std::vector<int64_t> writeMarks() const {
        std::lock_guard guard(mutex_);
        return marks_;
    }
    // Bytes appended since the last forced write or replacement.
    size_t unsynchronizedBytes() const {
        std::lock_guard guard(mutex_);
        return bytes_.size() - synchronizedSize_;
    }

    // ---- CaptureSpoolBatchStorage --------------------------------------------

    std::vector<uint8_t> read() override {
        std::lock_guard guard(mutex_);
        if (readFault_) throw *readFault_;
        return bytes_;
    }
    void append(std::span<const uint8_t> bytes) override {
        std::lock_guard guard(mutex_);
        appendLocked(bytes);
        synchronizeLocked();
    }
    void appendUnsynchronized(std::span<const uint8_t> bytes) override {
        std::lock_guard guard(mutex_);
        appendLocked(bytes);
    }
    void synchronize() override {
        std::lock_guard guard(mutex_);
        synchronizeLocked();
    }
    void replace(std::span<const uint8_t> bytes) override {
        std::lock_guard guard(mutex_);
        if (crashed_) throw CaptureSpoolError::storageUnavailable();
        if (replaceFault_) {
            const CaptureSpoolError error = *replaceFault_;
            replaceFault_.reset();
            throw error;
        }
        if (crashBudget_ && *crashBudget_ < bytes.size()) {
            // The temporary file never got renamed: the old file stays.
            crashed_ = true;
            throw CaptureSpoolError::storageUnavailable();
        }
        if (crashBudget_) *crashBudget_ -= bytes.size();
        bytes_.assign(bytes.begin(), bytes.end());
        synchronizedSize_ = bytes_.size();
        written_ += static_cast<int64_t>(bytes.size());
        marks_.push_back(written_);
        ++replacements_;
        ++synchronizations_;
    }
    void remove() override {
        std::lock_guard guard(mutex_);
        bytes_.clear();
        synchronizedSize_ = 0;
    }
    int64_t byteCount() const noexcept override {
        std::lock_guard guard(mutex_);
        return static_cast<int64_t>(bytes_.size());
    }

    // ---- CaptureSpoolTruncating ----------------------------------------------

    // A process that died at its last byte makes no further call: with the
    // crash budget spent, the cut does not happen.
    void truncate(int64_t length) override {
        std::lock_guard guard(mutex_);
        if (crashed_) throw CaptureSpoolError::storageUnavailable();
        if (crashBudget_ && *crashBudget_ == 0) {
            crashed_ = true;
            throw CaptureSpoolError::storageUnavailable();
        }
        if (truncateFault_) {
            const CaptureSpoolError error = *truncateFault_;
            truncateFault_.reset();
            throw error;
        }
        if (length < 0 || static_cast<size_t>(length) > bytes_.size()) throw CaptureSpoolError::storageUnavailable();
        bytes_.resize(static_cast<size_t>(length));
        synchronizedSize_ = bytes_.size();
        ++truncations_;
        ++synchronizations_;
    }

    // ---- CaptureSpoolStagedReplacing ----------------------------------------

    void beginReplacement() override {
        std::lock_guard guard(mutex_);
        if (crashed_) throw CaptureSpoolError::storageUnavailable();
        staged_.emplace();
    }
    void appendToReplacement(std::span<const uint8_t> bytes) override {
        std::lock_guard guard(mutex_);
        if (!staged_ || crashed_) throw CaptureSpoolError::storageUnavailable();
        if (crashBudget_ && *crashBudget_ < bytes.size()) {
            // The temporary file holds part of the piece; the live file is untouched.
            crashBudget_ = 0;
            crashed_ = true;
            throw CaptureSpoolError::storageUnavailable();
        }
        if (crashBudget_) *crashBudget_ -= bytes.size();
        staged_->insert(staged_->end(), bytes.begin(), bytes.end());
        written_ += static_cast<int64_t>(bytes.size());
        marks_.push_back(written_);
    }
    void commitReplacement(int64_t liveOffset) override {
        std::lock_guard guard(mutex_);
        if (!staged_ || crashed_) throw CaptureSpoolError::storageUnavailable();
        std::vector<uint8_t> next = std::move(*staged_);
        staged_.reset();
        if (replaceFault_) {
            const CaptureSpoolError error = *replaceFault_;
            replaceFault_.reset();
            throw error;
        }
        if (liveOffset < 0 || static_cast<size_t>(liveOffset) > bytes_.size()) {
            throw CaptureSpoolError::storageUnavailable();
        }
        const size_t tail = bytes_.size() - static_cast<size_t>(liveOffset);
        if (crashBudget_ && *crashBudget_ < tail) {
            crashBudget_ = 0;
            crashed_ = true;  // before the rename: the old file stays
            throw CaptureSpoolError::storageUnavailable();
        }
        if (crashBudget_) *crashBudget_ -= tail;
        next.insert(next.end(), bytes_.begin() + liveOffset, bytes_.end());
        written_ += static_cast<int64_t>(tail);
        marks_.push_back(written_);
        bytes_ = std::move(next);
        synchronizedSize_ = bytes_.size();
        ++replacements_;
        ++stagedCommits_;
        ++synchronizations_;
    }
    void abandonReplacement() noexcept override {
        std::lock_guard guard(mutex_);
        staged_.reset();
    }
    int64_t replacementByteCount() const noexcept override {
        std::lock_guard guard(mutex_);
        return staged_ ? static_cast<int64_t>(staged_->size()) : 0;
    }
    void removeStrayReplacements() override {
        std::lock_guard guard(mutex_);
        staged_.reset();
    }

private:
    struct Fault {
        CaptureSpoolError error;
        size_t bytesWritten = 0;
    };

    void appendLocked(std::span<const uint8_t> bytes) {
        if (crashed_) throw CaptureSpoolError::storageUnavailable();
        const size_t before = bytes_.size();
        if (crashBudget_ && *crashBudget_ < bytes.size()) {
            bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*crashBudget_));
            crashBudget_ = 0;
            crashed_ = true;
            throw CaptureSpoolError::storageUnavailable();
        }
        if (appendFault_) {
            const Fault fault = *appendFault_;
            appendFault_.reset();
            const size_t written = std::min(fault.bytesWritten, bytes.size());
            bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(written));
            if (truncatesFailedAppends_) bytes_.resize(before);
            throw fault.error;
        }
        if (crashBudget_) *crashBudget_ -= bytes.size();
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        written_ += static_cast<int64_t>(bytes.size());
        marks_.push_back(written_);
        ++appends_;
    }

    void synchronizeLocked() {
        if (crashed_) throw CaptureSpoolError::storageUnavailable();
        if (synchronizeFault_) {
            const CaptureSpoolError error = *synchronizeFault_;
            synchronizeFault_.reset();
            throw error;
        }
        synchronizedSize_ = bytes_.size();
        ++synchronizations_;
    }

    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    size_t synchronizedSize_ = 0;
    std::optional<Fault> appendFault_;
    std::optional<CaptureSpoolError> synchronizeFault_;
    std::optional<CaptureSpoolError> replaceFault_;
    std::optional<CaptureSpoolError> readFault_;
    std::optional<CaptureSpoolError> truncateFault_;
    int64_t truncations_ = 0;
    std::optional<size_t> crashBudget_;
    bool crashed_ = false;
    bool truncatesFailedAppends_ = false;
    int64_t appends_ = 0;
    int64_t synchronizations_ = 0;
    int64_t replacements_ = 0;
    int64_t written_ = 0;
    std::optional<std::vector<uint8_t>> staged_;
    int64_t stagedCommits_ = 0;
    std::vector<int64_t> marks_;
};

}  // namespace CaptureSpoolTesting
