#pragma once

// The one error type of the spool, its storage, key and cipher, and of the
// mixer journal. Header-only, so that every layer that raises or catches it
// (the mixer journal included) needs no library for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/CaptureError.h"

namespace CaptureClientCore {

class CaptureSpoolError final : public CaptureFoundation::CaptureError {
public:
    // In declaration order; code() is the position.
    enum class Case : int64_t {
        keyUnavailable,      // no 32-byte spool key could be had
        corrupt,             // a frame, ciphertext, operation, checkpoint or mixer state fails its check
        capacityExceeded,    // the size limit is below one byte, or a write does not fit it
        diskFull,            // the file system is out of space
        storageUnavailable,  // the storage cannot be read, written or replaced
        invalidRecord,       // a record, gap, repair record or mixer state does not fit what it describes
        sequenceGap,         // not the next sequence, or a range not at the first pending record
        eventConflict,       // contradicts what the spool holds under the same key
    };

    static constexpr std::array<Case, 8> allCases{Case::keyUnavailable,     Case::corrupt,
                                                  Case::capacityExceeded,   Case::diskFull,
                                                  Case::storageUnavailable, Case::invalidRecord,
                                                  Case::sequenceGap,        Case::eventConflict};

    explicit CaptureSpoolError(Case errorCase) : CaptureError(std::string(caseName(errorCase))), case_(errorCase) {}

    static CaptureSpoolError keyUnavailable() { return CaptureSpoolError(Case::keyUnavailable); }
    static CaptureSpoolError corrupt() { return CaptureSpoolError(Case::corrupt); }
    static CaptureSpoolError capacityExceeded() { return CaptureSpoolError(Case::capacityExceeded); }
    static CaptureSpoolError diskFull() { return CaptureSpoolError(Case::diskFull); }
    static CaptureSpoolError storageUnavailable() { return CaptureSpoolError(Case::storageUnavailable); }
    static CaptureSpoolError invalidRecord() { return CaptureSpoolError(Case::invalidRecord); }
    // invalidRecord naming the field of the record that breaks its rule; the
    // what() text is "invalidRecord: " and the field.
    static CaptureSpoolError invalidRecord(std::string field) {
        CaptureSpoolError error(Case::invalidRecord);
        error.message_.append(": ").append(field);
        error.field_ = std::move(field);
        return error;
    }
    static CaptureSpoolError sequenceGap() { return CaptureSpoolError(Case::sequenceGap); }
    static CaptureSpoolError eventConflict() { return CaptureSpoolError(Case::eventConflict); }

    Case errorCase() const { return case_; }
    // The field an invalidRecord names; empty when it names none.
    const std::string& field() const { return field_; }
    bool is(Case errorCase) const { return case_ == errorCase; }

    // Equality (and hashing) by case alone, whatever field it names.
    bool operator==(const CaptureSpoolError& other) const { return case_ == other.case_; }

    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureSpoolError"; }
    int64_t code() const override { return static_cast<int64_t>(case_); }

    // The case's name ("keyUnavailable"); also the error's what() text
    // (followed by the field an invalidRecord names).
    static constexpr std::string_view caseName(Case errorCase) {
        switch (errorCase) {
            case Case::keyUnavailable: return "keyUnavailable";
            case Case::corrupt: return "corrupt";
            case Case::capacityExceeded: return "capacityExceeded";
            case Case::diskFull: return "diskFull";
            case Case::storageUnavailable: return "storageUnavailable";
            case Case::invalidRecord: return "invalidRecord";
            case Case::sequenceGap: return "sequenceGap";
            case Case::eventConflict: return "eventConflict";
        }
        return "unknown";
    }

private:
    Case case_;
    std::string field_;
};

}  // namespace CaptureClientCore

template <>
struct std::hash<CaptureClientCore::CaptureSpoolError> {
    size_t operator()(const CaptureClientCore::CaptureSpoolError& error) const noexcept {
        return std::hash<int64_t>{}(error.code());
    }
};
