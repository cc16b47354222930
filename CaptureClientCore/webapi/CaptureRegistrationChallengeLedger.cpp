/*
 * Keeps issued challenge ids with their expiry in one Keychain item, which is read anew on each
 * call; nothing is cached in the object. record() reads the whole map, prunes it and writes it
 * back, and isIssued() only looks, so asking does not use an id up.
 */
#include "CaptureClientCore/webapi/CaptureRegistrationChallengeLedger.h"

#include "CaptureClientCore/model/CaptureClientError.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace json = CaptureFoundation::json;

KeychainCaptureRegistrationChallengeLedger::KeychainCaptureRegistrationChallengeLedger(
    std::string service, std::string account, std::shared_ptr<CaptureKeychainBackend> backend)
    : service_(std::move(service)), account_(std::move(account)), backend_(std::move(backend)) {}

// The caller must hold lock_. A missing backend or a failed read throws, while an absent, empty or
// undecodable item counts as no entries.
std::map<std::string, int64_t> KeychainCaptureRegistrationChallengeLedger::readLocked() {
    if (!backend_) throw CaptureClientError::identityUnavailable();
    std::optional<CaptureFoundation::SecureBytes> stored;
    try {
        stored = backend_->readData(service_, account_);
    } catch (...) {
        throw CaptureClientError::identityUnavailable();
    }
    std::map<std::string, int64_t> entries;
    if (!stored || stored->empty()) return entries;
    try {
        const CaptureFoundation::JsonValue object =
            json::parse(std::string(stored->span().begin(), stored->span().end()));
        if (!object.is_object()) return {};
        for (const auto& [key, value] : object.items()) entries[key] = json::decode<int64_t>(value);
    } catch (const std::exception&) {
        // One value that is no integer discards the entries already decoded too, so a partial map
        // is never returned.
        return {};
    }
    return entries;
}

void KeychainCaptureRegistrationChallengeLedger::record(const std::string& challengeId, int64_t expiresAt,
                                                        int64_t nowMilliseconds) {
    // Held from read to write; otherwise two overlapping calls could start from the same map and
    // the later write would lose the other's id.
    std::lock_guard guard(lock_);
    std::map<std::string, int64_t> entries = readLocked();
    // The same boundary as in isIssued(): an entry expiring at 1000 still counts at 999 and is
    // gone at 1000. A new id that has already expired is not added, but the pruned map is still
    // written.
    std::erase_if(entries, [nowMilliseconds](const auto& entry) { return entry.second <= nowMilliseconds; });
    if (expiresAt > nowMilliseconds) entries[challengeId] = expiresAt;
    CaptureFoundation::JsonValue object = CaptureFoundation::JsonValue::object();
    for (const auto& [key, value] : entries) json::put(object, key, value);
    const std::string text = json::encode(object);
    try {
        backend_->writeData({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, service_, account_);
    } catch (...) {
        throw CaptureClientError::identityUnavailable();
    }
}

bool KeychainCaptureRegistrationChallengeLedger::isIssued(const std::string& challengeId, int64_t nowMilliseconds) {
    std::lock_guard guard(lock_);
    const std::map<std::string, int64_t> entries = readLocked();
    const auto found = entries.find(challengeId);
    return found != entries.end() && nowMilliseconds < found->second;
}

}  // namespace CaptureClientCore
