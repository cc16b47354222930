/*
 * Holds the process-wide code-signing answer and its two implementations. Callers fetch the shared
 * object with system() and query it; one implementation answers that nothing can be read, the
 * other answers from tables filled beforehand through addCode, setGuest and setGuestStatus. One
 * mutex guards the installed object, and the table-driven implementation locks its own around each
 * call.
 */
#include "platform/codesign/CodeSigning.h"

namespace CapturePlatform {

namespace {

std::mutex systemMutex;
std::shared_ptr<CodeSigning> installedSystem;

}  // namespace

std::shared_ptr<CodeSigning> CodeSigning::system() {
    std::lock_guard lock(systemMutex);
    // Created on first use, and again after install was given a null pointer, so the result is not
    // null.
    if (!installedSystem) installedSystem = std::make_shared<UnreadableCodeSigning>();
    return installedSystem;
}

void CodeSigning::install(std::shared_ptr<CodeSigning> codeSigning) {
    // Declared outside the locked block so that the old object, if this was its last owner, is
    // destroyed after systemMutex is released. A destructor that called system() would otherwise
    // deadlock.
    std::shared_ptr<CodeSigning> previous;
    {
        std::lock_guard lock(systemMutex);
        previous = std::move(installedSystem);
        installedSystem = std::move(codeSigning);
    }
}

SecStatus UnreadableCodeSigning::copyGuestWithPID(int32_t, SecCode* outGuest) {
    if (outGuest) *outGuest = SecCode{};
    return errSecCSUnimplemented;
}

SecStatus UnreadableCodeSigning::checkValidity(SecCode, const CodeSigningRequirement*) { return errSecCSUnimplemented; }

SecStatus UnreadableCodeSigning::copyHost(SecCode, SecCode* outHost) {
    if (outHost) *outHost = SecCode{};
    return errSecCSUnimplemented;
}

std::optional<std::string> UnreadableCodeSigning::signingIdentifier(SecCode) { return std::nullopt; }

SecCode InProcessCodeSigning::addCode(CodeObject object) {
    std::lock_guard lock(mutex_);
    // Incrementing first makes the first id 1, since 0 means no object.
    const SecCode code{++nextID_};
    codes_.emplace(code.id, std::move(object));
    return code;
}

void InProcessCodeSigning::setGuest(int32_t pid, SecCode code) {
    std::lock_guard lock(mutex_);
    // A pid has either a code or a status, so the later of the two setters wins.
    guestStatuses_.erase(pid);
    guests_[pid] = code;
}

void InProcessCodeSigning::setGuestStatus(int32_t pid, SecStatus status) {
    std::lock_guard lock(mutex_);
    guests_.erase(pid);
    guestStatuses_[pid] = status;
}

SecStatus InProcessCodeSigning::copyGuestWithPID(int32_t pid, SecCode* outGuest) {
    std::lock_guard lock(mutex_);
    if (!outGuest) return errSecCSUnimplemented;
    *outGuest = SecCode{};
    if (auto status = guestStatuses_.find(pid); status != guestStatuses_.end()) return status->second;
    auto guest = guests_.find(pid);
    if (guest == guests_.end()) return errSecCSNoSuchCode;
    *outGuest = guest->second;
    return errSecSuccess;
}

SecStatus InProcessCodeSigning::checkValidity(SecCode code, const CodeSigningRequirement* requirement) {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(code.id);
    if (it == codes_.end()) return errSecCSNoSuchCode;
    if (it->second.validity != errSecSuccess) return it->second.validity;
    // Requirements match by their exact text and are not evaluated. A failed validity has already
    // been returned above, so it takes precedence over an unmet requirement.
    if (requirement && !it->second.satisfies.count(*requirement)) return errSecCSReqFailed;
    return errSecSuccess;
}

SecStatus InProcessCodeSigning::copyHost(SecCode code, SecCode* outHost) {
    std::lock_guard lock(mutex_);
    if (!outHost) return errSecCSUnimplemented;
    *outHost = SecCode{};
    auto it = codes_.find(code.id);
    if (it == codes_.end()) return errSecCSNoSuchCode;
    // A set failure status hides the host even when one is present.
    if (it->second.hostStatus != errSecSuccess) return it->second.hostStatus;
    if (!it->second.host) return errSecCSNoSuchCode;
    *outHost = *it->second.host;
    return errSecSuccess;
}

std::optional<std::string> InProcessCodeSigning::signingIdentifier(SecCode code) {
    std::lock_guard lock(mutex_);
    auto it = codes_.find(code.id);
    if (it == codes_.end()) return std::nullopt;
    return it->second.identifier;
}

}  // namespace CapturePlatform
