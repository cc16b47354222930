/*
 * Reads and writes a browser process instance as JSON and hashes it over the same three fields
 * that its equality compares.
 */
#include "CaptureClientCore/model/BrowserProcessInstance.h"

#include "foundation/Json.h"

#include <boost/container_hash/hash.hpp>

namespace CaptureCapability {

namespace json = CaptureFoundation::json;
using CaptureFoundation::JsonValue;

// The values are taken as read, with no range check on the microseconds part.
BrowserProcessInstance BrowserProcessInstance::fromJson(const JsonValue& object) {
    BrowserProcessInstance instance;
    instance.pid = json::required<int32_t>(object, "pid");
    instance.startSeconds = json::required<uint64_t>(object, "startSeconds");
    instance.startMicroseconds = json::required<uint64_t>(object, "startMicroseconds");
    return instance;
}

JsonValue BrowserProcessInstance::toJson() const {
    JsonValue object = JsonValue::object();
    json::put(object, "pid", pid);
    json::put(object, "startSeconds", startSeconds);
    json::put(object, "startMicroseconds", startMicroseconds);
    return object;
}

}  // namespace CaptureCapability

// The pid alone would not identify a process, since systems reuse pids, so both parts of the start
// time are mixed in too. Equal instances give equal hashes.
std::size_t std::hash<CaptureCapability::BrowserProcessInstance>::operator()(
    const CaptureCapability::BrowserProcessInstance& instance) const noexcept {
    std::size_t seed = 0;
    boost::hash_combine(seed, instance.pid);
    boost::hash_combine(seed, instance.startSeconds);
    boost::hash_combine(seed, instance.startMicroseconds);
    return seed;
}
