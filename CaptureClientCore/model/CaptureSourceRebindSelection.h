#pragma once

// What a running source is to be moved to.

#include <string>
#include <variant>

#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/AudioApplicationIdentity.h"

namespace CaptureClientCore {

class CaptureSourceRebindSelection {
public:
    // An input device, named by its stable device identifier.
    struct Microphone {
        std::string stableIdentifier;
        bool operator==(const Microphone&) const = default;
    };
    // A meeting application or browser to tap.
    struct MeetingApplication {
        CaptureCapability::AudioApplicationIdentity identity;
        bool operator==(const MeetingApplication&) const = default;
    };

    static CaptureSourceRebindSelection microphone(std::string stableIdentifier) {
        return CaptureSourceRebindSelection(Microphone{std::move(stableIdentifier)});
    }
    static CaptureSourceRebindSelection meetingApplication(CaptureCapability::AudioApplicationIdentity identity) {
        return CaptureSourceRebindSelection(MeetingApplication{std::move(identity)});
    }

    // microphone for a device, meetingAudio for an application.
    CaptureSourceKind sourceKind() const {
        return std::holds_alternative<Microphone>(value_) ? CaptureSourceKind::microphone
                                                          : CaptureSourceKind::meetingAudio;
    }

    // The payload of the case, or null for the other case.
    const Microphone* asMicrophone() const { return std::get_if<Microphone>(&value_); }
    const MeetingApplication* asMeetingApplication() const { return std::get_if<MeetingApplication>(&value_); }

    const std::variant<Microphone, MeetingApplication>& value() const { return value_; }

    // Same case and equal payload.
    bool operator==(const CaptureSourceRebindSelection&) const = default;

private:
    explicit CaptureSourceRebindSelection(std::variant<Microphone, MeetingApplication> value)
        : value_(std::move(value)) {}

    std::variant<Microphone, MeetingApplication> value_;
};

}  // namespace CaptureClientCore
