#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

// Why a session must stop. The wire strings are the case names.
enum class CaptureTerminationReason { crash, intentionalQuit, explicitStop, remoteStop, authorityLoss };

std::string_view toString(CaptureTerminationReason reason);
std::optional<CaptureTerminationReason> fromString(std::string_view text, CaptureTerminationReason*);

// What a stop's reason means past the stop itself. The spool and the
// controller tell different reasons apart: the user's own stops and a lost
// authority are final to the journal, while only a quit gives up the
// session's finalization and its relaunch.
struct CaptureTerminationMeaning {
    // A journaled stop of this reason is never replaced by a later one, live
    // or on replay, so the reason a relaunch restores does not depend on
    // whether the journal was compacted in between.
    bool finalInJournal = false;
    // A failed finalization of the stop is tried again. A stop whose reason
    // is not retried also ends a retry already waiting.
    bool finalizationRetried = false;
    // The reason leaves the session to the next launch, which restores it
    // when it was capturing and ends it when it had failed, as far as the
    // rest of its record allows.
    bool resumedOnRelaunch = false;

    bool operator==(const CaptureTerminationMeaning&) const = default;
};

CaptureTerminationMeaning meaningOf(CaptureTerminationReason reason);

// The durable record that a session must stop. JSON: exactly the three
// field names, all required; unknown keys are ignored on read.
struct CaptureStopIntent {
    std::string sessionId;
    int64_t requestedAtMs = 0;
    CaptureTerminationReason reason = CaptureTerminationReason::crash;

    bool operator==(const CaptureStopIntent&) const = default;

    static CaptureStopIntent fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureTerminationReason);
