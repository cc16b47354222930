/*
 * Walks two independent chains upwards from a process id, parent processes and code-signing hosts,
 * and merges what it finds. Each walk starts unverified and sets verified only on reaching the
 * proper top of its chain; early returns keep what was gathered so far. ambiguous is set where a
 * chain contradicts itself, breaks off or runs too long, while some other failures leave both
 * flags false. The object's members are constant after construction.
 */
#include "capture_capability/ProcessOwnershipInspector.h"

#include <algorithm>
#include <set>

namespace CaptureCapability {

namespace cap = CapturePlatform;

// A null service is replaced by system(), since the readers below call through both pointers
// without a check.
ProcessOwnershipInspector::ProcessOwnershipInspector(std::shared_ptr<cap::ProcessInformation> processInformation,
                                                     std::shared_ptr<cap::CodeSigning> codeSigning,
                                                     SigningRequirements requirements)
    : processInformation_(processInformation ? std::move(processInformation) : cap::ProcessInformation::system()),
      codeSigning_(codeSigning ? std::move(codeSigning) : cap::CodeSigning::system()),
      requirements_(std::move(requirements)) {}

ProcessOwnershipInspector::LineageEvidence ProcessOwnershipInspector::readLineage(int32_t pid) const {
    LineageEvidence evidence;
    auto record = processInformation_->processRecord(pid);
    if (!record) return evidence;
    // The starting process is in the set too, so a chain that leads back to it is caught as a
    // cycle.
    std::set<int32_t> seen{pid};
    cap::ProcessRecord child = *record;
    int32_t current = record->parentPID;
    // Ids 0 and 1 end the walk. As unsigned, a negative id becomes a large number, so it is looked
    // up like a normal parent instead of passing for the top.
    while (static_cast<uint32_t>(current) >= 2) {
        if (seen.count(current)) {
            evidence.ambiguous = true;  // a cycle
            return evidence;
        }
        seen.insert(current);
        auto parent = processInformation_->processRecord(current);
        if (!parent) {
            evidence.ambiguous = true;  // the parent has gone
            return evidence;
        }
        if (parent->startedAfter(child)) {
            evidence.ambiguous = true;  // the id now names a later process
            return evidence;
        }
        evidence.ancestorPIDs.push_back(current);
        const int32_t next = parent->parentPID;
        if (next == current) {
            evidence.ambiguous = true;  // its own parent
            return evidence;
        }
        child = *parent;
        current = next;
    }
    // Only a chain that ends at process 1 is verified; one ending at 0 is neither verified nor
    // ambiguous. For 500 with parent 300, whose parent is 1, the ancestors are just 300: process 1
    // itself is not listed.
    evidence.verified = current == 1;
    return evidence;
}

std::optional<std::string> ProcessOwnershipInspector::signingIdentifier(cap::SecCode code) const {
    return codeSigning_->signingIdentifier(code);
}

ProcessOwnershipInspector::SigningEvidence ProcessOwnershipInspector::readSigningHosts(int32_t pid) const {
    SigningEvidence evidence;
    cap::SecCode guest;
    const auto guestStatus = codeSigning_->copyGuestWithPID(pid, &guest);
    if (guestStatus != cap::errSecSuccess || !guest) {
        evidence.ambiguous = guestStatus == cap::errSecCSMultipleGuests;
        return evidence;
    }
    if (codeSigning_->checkValidity(guest, nullptr) != cap::errSecSuccess) return evidence;
    std::set<std::string> seen;
    // Every host must satisfy the requirement supplied for its identifier.
    bool everyHostMeetsItsRequirement = true;
    cap::SecCode current = guest;
    // The "no such code" answer must itself come within sixteen calls, so a chain of fifteen hosts
    // can still be verified, while one of sixteen ends as ambiguous.
    for (int step = 0; step < maximumSigningHosts; ++step) {
        cap::SecCode host;
        const auto hostStatus = codeSigning_->copyHost(current, &host);
        if (hostStatus == cap::errSecCSNoSuchCode) {
            // Without the check for an empty list, a process with no host at all would count as
            // verified, as no requirement was missed.
            evidence.verified = !evidence.identifiers.empty() && everyHostMeetsItsRequirement;
            return evidence;
        }
        if (hostStatus == cap::errSecCSMultipleGuests) {
            evidence.ambiguous = true;
            return evidence;
        }
        if (hostStatus != cap::errSecSuccess || !host) return evidence;
        auto identifier = signingIdentifier(host);
        if (!identifier) return evidence;
        if (seen.count(*identifier)) {
            evidence.ambiguous = true;
            return evidence;
        }
        auto requirement = requirements_.find(*identifier);
        if (requirement == requirements_.end() ||
            codeSigning_->checkValidity(host, &requirement->second) != cap::errSecSuccess) {
            // The walk goes on, so the remaining identifiers are still reported, but this chain
            // can no longer become verified.
            everyHostMeetsItsRequirement = false;
        }
        seen.insert(*identifier);
        evidence.identifiers.push_back(*identifier);
        current = host;
    }
    evidence.ambiguous = true;  // sixteen hosts and still no top
    return evidence;
}

// Either chain being ambiguous marks the whole result, yet each verified flag is passed on
// unchanged, so one chain can be verified while the other is in doubt.
AudioProcessOwnership ProcessOwnershipInspector::ownership(int32_t pid) const {
    if (pid <= 0) return AudioProcessOwnership::unavailable();
    const auto lineage = readLineage(pid);
    const auto signing = readSigningHosts(pid);
    AudioProcessOwnership ownership;
    ownership.ancestorPIDs = lineage.ancestorPIDs;
    ownership.lineageVerified = lineage.verified;
    ownership.signingHostBundleIdentifiers = signing.identifiers;
    ownership.signingVerified = signing.verified;
    ownership.isAmbiguous = lineage.ambiguous || signing.ambiguous;
    return ownership;
}

}  // namespace CaptureCapability
