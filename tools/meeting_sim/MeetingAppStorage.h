#pragma once

// What the app keeps on disk between launches, opened as a launch opens it:
// the encrypted spool in its file, its key in the file-backed Keychain
// stand-in, and the installation's identity in the same Keychain.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "CaptureClientCore/delivery/CaptureAudioSpool.h"
#include "CaptureClientCore/model/CaptureInstallationIdentity.h"

namespace CaptureTools {

class MeetingAppStorage {
public:
    // Loads the spool (creating its key at the first launch); throws the
    // spool's errors. `nowMilliseconds` is the spool's clock of record ages;
    // `spoolMaxBytes` its capacity (none: the spool's default).
    MeetingAppStorage(const std::filesystem::path& keychainDirectory, const std::filesystem::path& spoolFile,
                      std::function<int64_t()> nowMilliseconds, std::optional<int64_t> spoolMaxBytes = std::nullopt);
    ~MeetingAppStorage();
    MeetingAppStorage(const MeetingAppStorage&) = delete;
    MeetingAppStorage& operator=(const MeetingAppStorage&) = delete;

    std::shared_ptr<CaptureClientCore::CaptureAudioSpool> spool() const;
    std::shared_ptr<CaptureClientCore::CaptureInstallationIdentityStore> identity() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace CaptureTools
