#pragma once

// Code-signing information of other processes, as the capture capability
// reads it to judge who owns a process: the guest code of a process id, a
// validity check of a code object (optionally against a requirement), the
// host of a code object, and the signing identifier of its static code.
// Calls answer with an OSStatus as the platform does.
//
// This platform has no code-signing services: the process's installed
// answer (`CodeSigning::system()`) is UnreadableCodeSigning, which finds no
// guest for any process. Tests drive InProcessCodeSigning.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/SecurityStatus.h"

namespace CapturePlatform {

inline constexpr SecStatus errSecCSUnimplemented = -67072;
inline constexpr SecStatus errSecCSReqFailed = -67050;
inline constexpr SecStatus errSecCSUnsigned = -67062;
inline constexpr SecStatus errSecCSMultipleGuests = -67064;
inline constexpr SecStatus errSecCSNoSuchCode = -67065;

// An opaque code object; id 0 is no object.
struct SecCode {
    uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    bool operator==(const SecCode&) const = default;
};

// A code requirement in the platform's requirement language, e.g. an
// anchor and team requirement:
//   anchor apple generic and certificate leaf[subject.OU] = "TEAMID"
struct CodeSigningRequirement {
    std::string text;
    bool operator==(const CodeSigningRequirement&) const = default;
    auto operator<=>(const CodeSigningRequirement&) const = default;
};

class CodeSigning {
public:
    virtual ~CodeSigning() = default;

    static std::shared_ptr<CodeSigning> system();
    static void install(std::shared_ptr<CodeSigning> codeSigning);

    // The guest code running as `pid` (no host given).
    virtual SecStatus copyGuestWithPID(int32_t pid, SecCode* outGuest) = 0;
    // Validity of the code object; with a requirement, also that it
    // satisfies it (errSecCSReqFailed otherwise).
    virtual SecStatus checkValidity(SecCode code, const CodeSigningRequirement* requirement) = 0;
    // The host of a code object; errSecCSNoSuchCode at the top of the chain.
    virtual SecStatus copyHost(SecCode code, SecCode* outHost) = 0;
    // The identifier key of the signing information of the code's static
    // code; none when it cannot be read or is not a string.
    virtual std::optional<std::string> signingIdentifier(SecCode code) = 0;
};

// Every process is unreadable: no guest is ever found.
class UnreadableCodeSigning final : public CodeSigning {
public:
    SecStatus copyGuestWithPID(int32_t pid, SecCode* outGuest) override;
    SecStatus checkValidity(SecCode code, const CodeSigningRequirement* requirement) override;
    SecStatus copyHost(SecCode code, SecCode* outHost) override;
    std::optional<std::string> signingIdentifier(SecCode code) override;
};

// Code objects that tests describe: guests of process ids, validity, the
// requirements each satisfies, hosts and identifiers.
class InProcessCodeSigning final : public CodeSigning {
public:
    struct CodeObject {
        std::optional<std::string> identifier;          // none: unreadable signing information
        SecStatus validity = errSecSuccess;             // answer of checkValidity
        std::set<CodeSigningRequirement> satisfies;     // requirements it meets
        std::optional<SecCode> host;                    // none: top of the chain
        SecStatus hostStatus = errSecSuccess;           // a failure of copyHost in place of the host
    };

    // Adds a code object and gives it its id.
    SecCode addCode(CodeObject object);
    // The guest lookup of `pid` answers this code (or this status).
    void setGuest(int32_t pid, SecCode code);
    void setGuestStatus(int32_t pid, SecStatus status);

    SecStatus copyGuestWithPID(int32_t pid, SecCode* outGuest) override;
    SecStatus checkValidity(SecCode code, const CodeSigningRequirement* requirement) override;
    SecStatus copyHost(SecCode code, SecCode* outHost) override;
    std::optional<std::string> signingIdentifier(SecCode code) override;

private:
    mutable std::mutex mutex_;
    std::map<uint64_t, CodeObject> codes_;
    std::map<int32_t, SecCode> guests_;
    std::map<int32_t, SecStatus> guestStatuses_;
    uint64_t nextID_ = 0;
};

}  // namespace CapturePlatform
