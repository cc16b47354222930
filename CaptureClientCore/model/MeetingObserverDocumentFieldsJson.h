#pragma once

// The seven keys that name one browser meeting document, in the order every
// message that carries them writes them: "profileId", "provider", "tabId",
// "frameId", "documentId", "documentEpoch", "locator". Shared by the document
// binding, document-loss and prepare-start messages, which hold the same
// fields flat.

#include <cstdint>
#include <string>

#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "foundation/Json.h"

namespace CaptureClientCore::document_fields_json {

template <class Message>
void read(const CaptureFoundation::JsonValue& object, Message& message) {
    namespace json = CaptureFoundation::json;
    message.profileId = json::required<std::string>(object, "profileId");
    message.provider = json::required<MeetingObserverProvider>(object, "provider");
    message.tabId = json::required<int64_t>(object, "tabId");
    message.frameId = json::required<int64_t>(object, "frameId");
    message.documentId = json::required<std::string>(object, "documentId");
    message.documentEpoch = json::required<std::string>(object, "documentEpoch");
    message.locator = json::required<std::string>(object, "locator");
}

template <class Message>
void write(CaptureFoundation::JsonValue& object, const Message& message) {
    namespace json = CaptureFoundation::json;
    json::put(object, "profileId", message.profileId);
    json::put(object, "provider", message.provider);
    json::put(object, "tabId", message.tabId);
    json::put(object, "frameId", message.frameId);
    json::put(object, "documentId", message.documentId);
    json::put(object, "documentEpoch", message.documentEpoch);
    json::put(object, "locator", message.locator);
}

}  // namespace CaptureClientCore::document_fields_json
