/*
 * Decides whether a session could start by matching the reported sources against the plan.
 */
#include "CaptureClientCore/model/CaptureReadiness.h"

#include <set>

namespace CaptureClientCore {

bool CaptureReadiness::isReady() const {
    if (!handoffIsValid) return false;
    auto planned = sourceKinds(sourcePlan);
    // The sets below hide duplicates; without this comparison, a source reported twice could pass.
    if (sources.size() != planned.size()) return false;
    std::set<CaptureSourceKind> reported;
    for (const auto& source : sources) reported.insert(source.sourceKind);
    if (reported != std::set<CaptureSourceKind>(planned.begin(), planned.end())) return false;
    for (const auto& source : sources) {
        if (!source.isReady) return false;
    }
    return true;
}

}  // namespace CaptureClientCore
