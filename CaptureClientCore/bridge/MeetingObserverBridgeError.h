#pragma once

// The error of the whole meeting-observer bridge transport: the host's
// identity and rendezvous checks, frame headers and the socket. The cases
// carry no text; where a message is needed the case name itself is used
// (the host's log writes "invalidFrame" and so on).

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "foundation/CaptureError.h"

namespace CaptureClientCore {

class MeetingObserverBridgeError final : public CaptureFoundation::CaptureError {
public:
    enum class Case {
        invalidDescriptor,  // identity, rendezvous directory, "bridge.json" or its contents not acceptable
        invalidFrame,       // a header that is not 4 bytes or announces more than 65536 bytes
        unauthorizedPeer,   // socket, its directory or the process behind it is not the user's
        connectionClosed,   // the other side closed in the middle of a frame, or a send wrote nothing
        transportFailure,   // a socket call failed
    };

    explicit MeetingObserverBridgeError(Case value);

    Case errorCase() const { return case_; }
    bool operator==(const MeetingObserverBridgeError& other) const { return case_ == other.case_; }
    bool operator==(Case value) const { return case_ == value; }

    std::string qualifiedTypeName() const override { return "CaptureClientCore.MeetingObserverBridgeError"; }
    int64_t code() const override { return static_cast<int64_t>(case_); }

    // The case name ("invalidDescriptor", ...).
    static std::string_view caseName(Case value);

    // The case name of a bridge error, "unknown" for any other error.
    static std::string_view reasonName(const std::exception_ptr& error);

private:
    Case case_;
};

}  // namespace CaptureClientCore
