#pragma once

// Whether a credential received for a handoff challenge really belongs to
// it: run by the handoff client before the credential is stored or used.

#include <cstdint>
#include <string_view>

#include "CaptureClientCore/model/CaptureScopedCredential.h"
#include "CaptureClientCore/webapi/CaptureHandoffRecords.h"

namespace CaptureClientCore {

// The part of a challenge a credential must agree with.
CaptureScopedCredentialChallenge credentialChallenge(const CaptureHandoffChallenge& challenge);

// Returns when the credential fits the challenge, this installation and the
// time (see CaptureScopedCredential::fits); otherwise throws
// CaptureHandoffError::credentialBindingMismatch, the same error for every
// failed check. No side effects.
void validate(const CaptureScopedCredential& credential, const CaptureHandoffChallenge& challenge,
              std::string_view installationId, int64_t nowMilliseconds);

}  // namespace CaptureClientCore
