#pragma once

// Gathers the evidence of who owns a process from the operating system:
// its parent chain (process information) and its code-signing host chain.
// Nothing fails: every platform failure becomes part of the evidence.
//
// Two rules keep the evidence honest:
// - A parent that started later than its child cannot be its parent: the
//   child's parent has exited and its process id was reused. The walk then
//   stops as ambiguous. Start times are boot-relative, so a stepped wall
//   clock cannot fake or hide a reuse.
// - A signing identifier is something any process can claim. A host chain
//   is verified only when every host's identifier comes with a requirement
//   (an anchor or team requirement supplied with the catalog) and the host
//   satisfies it; without requirements, or where signing information cannot
//   be read, only the lineage proves ownership.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_capability/AudioProcessOwnership.h"
#include "platform/codesign/CodeSigning.h"
#include "platform/processinfo/ProcessInformation.h"

namespace CaptureCapability {

// Requirements by the signing identifier they vouch for.
using SigningRequirements = std::map<std::string, CapturePlatform::CodeSigningRequirement>;

class ProcessOwnershipInspector {
public:
    struct LineageEvidence {
        std::vector<int32_t> ancestorPIDs;
        bool verified = false;
        bool ambiguous = false;
        bool operator==(const LineageEvidence&) const = default;
    };
    struct SigningEvidence {
        std::vector<std::string> identifiers;
        bool verified = false;
        bool ambiguous = false;
        bool operator==(const SigningEvidence&) const = default;
    };

    static constexpr int maximumSigningHosts = 16;

    // Without a reader or a code-signing service the process's own are used.
    explicit ProcessOwnershipInspector(std::shared_ptr<CapturePlatform::ProcessInformation> processInformation = nullptr,
                                       std::shared_ptr<CapturePlatform::CodeSigning> codeSigning = nullptr,
                                       SigningRequirements requirements = {});

    LineageEvidence readLineage(int32_t pid) const;
    SigningEvidence readSigningHosts(int32_t pid) const;
    std::optional<std::string> signingIdentifier(CapturePlatform::SecCode code) const;

    // unavailable for a process id of 0 or less; otherwise both readings.
    AudioProcessOwnership ownership(int32_t pid) const;

private:
    const std::shared_ptr<CapturePlatform::ProcessInformation> processInformation_;
    const std::shared_ptr<CapturePlatform::CodeSigning> codeSigning_;
    const SigningRequirements requirements_;
};

}  // namespace CaptureCapability
