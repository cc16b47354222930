/*
 * Assembles the storage of a meeting app from a keychain directory and a spool file. One
 * file-backed keychain serves both the key provider of the encrypted spool and the installation
 * identity store. The constructor builds them in order of dependence, and the accessors hand out
 * shared pointers to the spool and the identity.
 */
#include "tools/meeting_sim/MeetingAppStorage.h"

#include "CaptureClientCore/spool/AESGCMCaptureSpoolCrypto.h"
#include "CaptureClientCore/spool/CaptureEncryptedSpool.h"
#include "CaptureClientCore/spool/FileCaptureSpoolStorage.h"
#include "CaptureClientCore/spool/KeychainCaptureSpoolKeyProvider.h"
#include "CaptureClientCore/spool/SecurityKeychainBackend.h"
#include "CaptureClientCore/webapi/KeychainInstallationIdentityStore.h"
#include "platform/keychain/FileKeychainStore.h"

namespace CaptureTools {

using namespace CaptureClientCore;

// Members are destroyed in reverse order, so the keychain must stay first and the key provider
// ahead of the spool.
struct MeetingAppStorage::State {
    std::shared_ptr<SecurityKeychainBackend> keychain;
    // The spool holds the provider by reference: it lives as long.
    std::unique_ptr<KeychainCaptureSpoolKeyProvider> keyProvider;
    std::shared_ptr<CaptureEncryptedSpool> spool;
    std::shared_ptr<KeychainInstallationIdentityStore> identity;
};

MeetingAppStorage::MeetingAppStorage(const std::filesystem::path& keychainDirectory, const std::filesystem::path& spoolFile,
                                     std::function<int64_t()> nowMilliseconds, std::optional<int64_t> spoolMaxBytes)
    : state_(std::make_unique<State>()) {
    state_->keychain = std::make_shared<SecurityKeychainBackend>(
        std::make_shared<CapturePlatform::FileKeychainStore>(keychainDirectory));
    state_->keyProvider = std::make_unique<KeychainCaptureSpoolKeyProvider>("com.kelbrin.capture.dev.spool", std::nullopt,
                                                                             true, "spool-key", state_->keychain);
    // The provider is passed by reference and must therefore exist already. Without a given limit
    // the spool's own default size applies.
    state_->spool = std::make_shared<CaptureEncryptedSpool>(
        std::make_shared<FileCaptureSpoolStorage>(spoolFile), *state_->keyProvider,
        std::make_shared<AESGCMCaptureSpoolCrypto>(), spoolMaxBytes.value_or(CaptureEncryptedSpool::defaultMaxBytes),
        std::move(nowMilliseconds));
    state_->identity = std::make_shared<KeychainInstallationIdentityStore>("com.kelbrin.capture.dev.identity",
                                                                           "installation", state_->keychain);
}

MeetingAppStorage::~MeetingAppStorage() {
    // The spool before the key provider it refers to.
    if (state_) state_->spool.reset();
}

std::shared_ptr<CaptureAudioSpool> MeetingAppStorage::spool() const { return state_->spool; }

std::shared_ptr<CaptureInstallationIdentityStore> MeetingAppStorage::identity() const { return state_->identity; }

}  // namespace CaptureTools
