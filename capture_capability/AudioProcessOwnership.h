#pragma once

// The evidence of who owns a process that plays audio: its parent chain and
// its code-signing host chain, each with a verdict, and an ambiguity flag;
// and the rule that judges the evidence against a selected application.
// Grouping consults it for Safari's WebKit processes, whose bundle
// identifiers do not name their owner.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/JsonFwd.h"

namespace CaptureCapability {

struct AudioProcessOwnership {
    std::vector<int32_t> ancestorPIDs;                      // parent first; never 0, 1 or the process itself
    bool lineageVerified = false;                           // the chain was read link by link up to process 1
    std::vector<std::string> signingHostBundleIdentifiers;  // nearest host first, each once
    bool signingVerified = false;                           // the host chain was read to its top and named someone
    bool isAmbiguous = false;                               // a reading met a race, a cycle or several owners

    bool operator==(const AudioProcessOwnership&) const = default;

    // Both lists empty, all three flags false: a process that could not be read.
    static const AudioProcessOwnership& unavailable();

    // False when ambiguous, or when the signing hosts name two or more of the
    // known applications; otherwise true when a verified lineage passes
    // through one of the selected application's process ids, or when a
    // verified signing chain names the selected application among the known
    // ones.
    bool provesOwnership(const std::string& selectedBundleIdentifier, const std::set<int32_t>& selectedApplicationProcessIDs,
                         const std::set<std::string>& knownApplicationBundleIdentifiers) const;

    // Exactly the five keys, all always written; reading requires all five
    // and ignores other keys.
    static AudioProcessOwnership fromJson(const CaptureFoundation::JsonValue& json);
    CaptureFoundation::JsonValue toJson() const;
};

}  // namespace CaptureCapability
