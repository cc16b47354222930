#pragma once

// The registration challenges this installation's setup was issued, kept
// until they expire so that a registration link coming back (after a
// relaunch too) is completed only when this installation asked for it.
// One Keychain item holds a JSON object of challenge id to expiry (Unix
// milliseconds); expired entries are dropped whenever the item is written.
//
// One lock serializes record() and isIssued() with their Keychain calls.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CaptureClientCore/spool/CaptureKeychainBackend.h"

namespace CaptureClientCore {

class CaptureRegistrationChallengeLedger {
public:
    virtual ~CaptureRegistrationChallengeLedger() = default;

    // Remembers a challenge id issued to this installation until `expiresAt`.
    virtual void record(const std::string& challengeId, int64_t expiresAt, int64_t nowMilliseconds) = 0;
    // True when the id was recorded and `nowMilliseconds` is before its expiry.
    virtual bool isIssued(const std::string& challengeId, int64_t nowMilliseconds) = 0;
};

class KeychainCaptureRegistrationChallengeLedger final : public CaptureRegistrationChallengeLedger {
public:
    KeychainCaptureRegistrationChallengeLedger(std::string service, std::string account,
                                               std::shared_ptr<CaptureKeychainBackend> backend);

    // CaptureClientError::identityUnavailable when the item cannot be read
    // or written. An item that does not decode is replaced by the new entry.
    void record(const std::string& challengeId, int64_t expiresAt, int64_t nowMilliseconds) override;
    // identityUnavailable when the item cannot be read; an item that does
    // not decode issues nothing.
    bool isIssued(const std::string& challengeId, int64_t nowMilliseconds) override;

private:
    std::map<std::string, int64_t> readLocked();

    const std::string service_;
    const std::string account_;
    const std::shared_ptr<CaptureKeychainBackend> backend_;
    std::mutex lock_;
};

}  // namespace CaptureClientCore
