#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "CaptureClientCore/session/CaptureSessionControllerSupport.h"

namespace {

using namespace CaptureClientCore;
using SessionSupport::plainErrorTypeName;

// An error of ours whose qualified name has no module part.
class BareNamedError final : public CaptureFoundation::CaptureError {
public:
    BareNamedError() : CaptureError("bare") {}
    std::string qualifiedTypeName() const override { return "BareNamedError"; }
    int64_t code() const override { return 0; }
};

TEST(CaptureSessionControllerSupportTests, PlainErrorTypeName) {
    struct Row {
        const char* name;
        std::exception_ptr error;
        std::string expected;
    };
    const Row rows[] = {
        {"client error", std::make_exception_ptr(CaptureClientError::invalidState()), "CaptureClientError"},
        {"platform error", std::make_exception_ptr(CaptureFoundation::PlatformError("NSURLErrorDomain", -1001)),
         "PlatformError"},
        {"cancellation", std::make_exception_ptr(CaptureFoundation::CancellationError()), "CancellationError"},
        {"no module part", std::make_exception_ptr(BareNamedError()), "BareNamedError"},
        {"not one of ours", std::make_exception_ptr(std::runtime_error("other")), "Error"},
    };
    for (const Row& row : rows) EXPECT_EQ(plainErrorTypeName(row.error), row.expected) << row.name;
}

}  // namespace
