#pragma once

// One running browser process instance: process id and start time.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundation/JsonFwd.h"

namespace CaptureCapability {

struct BrowserProcessInstance {
    int32_t pid = 0;
    uint64_t startSeconds = 0;       // whole seconds of the start time
    uint64_t startMicroseconds = 0;  // microseconds part of the same start time

    bool operator==(const BrowserProcessInstance&) const = default;

    // "pid", "startSeconds", "startMicroseconds": integers, all required.
    static BrowserProcessInstance fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureCapability

template <>
struct std::hash<CaptureCapability::BrowserProcessInstance> {
    std::size_t operator()(const CaptureCapability::BrowserProcessInstance& instance) const noexcept;
};
