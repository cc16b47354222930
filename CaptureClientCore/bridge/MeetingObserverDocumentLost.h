#pragma once

// Page messages about one page document: "document_lost" (the document is
// gone) and "authority_lost" (the page lost its authority for it). Both
// carry exactly nine keys and are read only through strict decoders.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CaptureClientCore/model/CaptureMeetingObserverBinding.h"
#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct MeetingObserverDocumentLost {
    static constexpr std::string_view messageType = "document_lost";

    std::string type;
    int64_t protocolVersion = 1;
    std::string profileId;
    MeetingObserverProvider provider = MeetingObserverProvider::googleMeet;
    int64_t tabId = 0;
    int64_t frameId = 0;
    std::string documentId;
    std::string documentEpoch;
    std::string locator;

    MeetingObserverDocumentLost() = default;
    MeetingObserverDocumentLost(std::string type, int64_t protocolVersion,
                                const MeetingObserverDocumentBinding& document);

    bool operator==(const MeetingObserverDocumentLost&) const = default;

    MeetingObserverDocumentBinding documentBinding() const;
    bool isValid() const;

    // Exactly the nine keys, typed, valid; nothing otherwise.
    static std::optional<MeetingObserverDocumentLost> decodeStrict(std::string_view payload);

    static MeetingObserverDocumentLost fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

struct MeetingObserverAuthorityLost {
    static constexpr std::string_view messageType = "authority_lost";

    MeetingObserverDocumentBinding documentBinding;

    explicit MeetingObserverAuthorityLost(MeetingObserverDocumentBinding document)
        : documentBinding(std::move(document)) {}

    bool operator==(const MeetingObserverAuthorityLost&) const = default;

    // The binding meets the rules of a "document_lost" message.
    bool isValid() const;

    // Type "authority_lost" required; otherwise the "document_lost" rules.
    static std::optional<MeetingObserverAuthorityLost> decodeStrict(std::string_view payload);

    // The nine-key message with type "authority_lost" and version 1.
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureClientCore
