#include "foundation/async/HardwareCallExecutor.h"

#include <algorithm>

namespace CaptureFoundation {

HardwareCallExecutor::HardwareCallExecutor(CaptureRuntime& runtime, std::string label, int64_t capacity)
    : runtime_(runtime), label_(std::move(label)), core_(std::make_shared<Core>(std::max<int64_t>(capacity, 1))) {}

// Calls still running keep the shared core; their answers and late results
// still reach the runtime while it lives.
HardwareCallExecutor::~HardwareCallExecutor() = default;

}  // namespace CaptureFoundation
