#pragma once

// The page's answer to "prepare_start": accepted or rejected, naming the
// observer binding and the document. Read only through the strict decoder;
// matching it to the command sent is the caller's business.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

enum class MeetingObserverPrepareStartOutcome {
    accepted,  // "accepted"
    rejected,  // "rejected"
};

std::string_view toString(MeetingObserverPrepareStartOutcome outcome);
std::optional<MeetingObserverPrepareStartOutcome> fromString(std::string_view text,
                                                             MeetingObserverPrepareStartOutcome*);

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::MeetingObserverPrepareStartOutcome);

namespace CaptureClientCore {

struct MeetingObserverPrepareStartResult {
    static constexpr std::string_view messageType = "prepare_start_result";

    std::string type;
    int64_t protocolVersion = 1;
    std::string observerBindingId;
    std::string profileId;
    MeetingObserverProvider provider = MeetingObserverProvider::googleMeet;
    int64_t tabId = 0;
    int64_t frameId = 0;
    std::string documentId;
    std::string documentEpoch;
    std::string locator;
    MeetingObserverPrepareStartOutcome outcome = MeetingObserverPrepareStartOutcome::rejected;

    MeetingObserverPrepareStartResult() = default;
    MeetingObserverPrepareStartResult(std::string type, int64_t protocolVersion, std::string observerBindingId,
                                      const MeetingObserverDocumentBinding& document,
                                      MeetingObserverPrepareStartOutcome outcome);

    bool operator==(const MeetingObserverPrepareStartResult&) const = default;

    MeetingObserverDocumentBinding documentBinding() const;
    bool isValid() const;

    // Exactly the eleven keys, typed, valid; nothing otherwise.
    static std::optional<MeetingObserverPrepareStartResult> decodeStrict(std::string_view payload);

    static MeetingObserverPrepareStartResult fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
