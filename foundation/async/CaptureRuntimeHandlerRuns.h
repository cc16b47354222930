#pragma once

// How often a runtime's threads woke for work.

#include <cstdint>

namespace CaptureFoundation {

class CaptureRuntime;

// Handlers the runtime's own threads have run so far. A strand's turn counts
// once however many of its queued handlers it runs in it; a timer's
// completion counts too. 0 on a runtime driven by its owner's calls.
std::uint64_t handlerRunCount(const CaptureRuntime& runtime);

}  // namespace CaptureFoundation
