#pragma once

// The current meeting-scoped credential, kept as JSON in one Keychain item
// with an in-memory cache in front. At most one credential; clearing writes
// an empty value (the item is never deleted). Once read, saved or cleared,
// the store trusts its cache for its whole life.
//
// One lock serializes load(), save() and clear() with their Keychain calls,
// so a load never sees half of a save.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CaptureClientCore/model/CaptureScopedCredential.h"
#include "CaptureClientCore/spool/CaptureKeychainBackend.h"

namespace CaptureClientCore {

class CaptureCredentialStore {
public:
    virtual ~CaptureCredentialStore() = default;

    // The stored credential, or nothing.
    virtual std::optional<CaptureScopedCredential> load() = 0;
    // Stores the credential, replacing an earlier one.
    virtual void save(const CaptureScopedCredential& credential) = 0;
    // Removes the stored credential.
    virtual void clear() = 0;
};

class KeychainCaptureCredentialStore final : public CaptureCredentialStore {
public:
    KeychainCaptureCredentialStore(std::string service, std::string account,
                                   std::shared_ptr<CaptureKeychainBackend> backend);

    // From the cache once loaded; else the item (none or empty: nothing).
    // A read error passes unchanged; undecodable bytes give
    // CaptureClientError::identityUnavailable and stay as they are; either
    // leaves the store unloaded.
    std::optional<CaptureScopedCredential> load() override;
    // identityUnavailable when encoding or writing fails; the cache keeps
    // its earlier state then.
    void save(const CaptureScopedCredential& credential) override;
    // identityUnavailable when writing fails; the cache keeps its state.
    void clear() override;

private:
    const std::string service_;
    const std::string account_;
    const std::shared_ptr<CaptureKeychainBackend> backend_;

    std::mutex lock_;
    // Absent: not loaded. Present: loaded, with the credential or none.
    std::optional<std::optional<CaptureScopedCredential>> cacheState_;
};

}  // namespace CaptureClientCore
