#pragma once

#include "foundation/Crypto.h"

namespace CaptureClientCore {

class CaptureSpoolKeyProvider {
public:
    virtual ~CaptureSpoolKeyProvider() = default;

    // The spool key, 32 bytes, created on first use where the provider
    // allows it. The buffer wipes itself when released.
    virtual CaptureFoundation::SecureBytes loadOrCreateKey() = 0;
};

}  // namespace CaptureClientCore
