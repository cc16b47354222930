// What the meeting's app decides without running an engine.

#include <gtest/gtest.h>

#include <stdexcept>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/transport/CaptureURLError.h"
#include "foundation/CaptureError.h"
#include "tools/meeting_sim/MeetingEngine.h"

namespace {

using namespace CaptureClientCore;
using CaptureTools::restoreMayBeAskedAgain;

CaptureProviderFailure providerFailure(bool retryable) {
    CaptureProviderFailure failure;
    failure.retryable = retryable;
    return failure;
}

TEST(MeetingEngineTest, ARestoreIsAskedAgainOnlyWhenTheGatewaySaidLaterOrCouldNotBeReached) {
    struct Row {
        const char* name;
        std::exception_ptr failure;
        bool again;
    };
    const Row rows[] = {
        {"gateway retryable",
         std::make_exception_ptr(CaptureClientError::gatewayRetryable(CaptureGatewayWireErrorCode::gatewayDraining())), true},
        {"no acknowledgement in time", std::make_exception_ptr(CaptureClientError::gatewayAcknowledgementTimeout()), true},
        {"retryable provider failure", std::make_exception_ptr(CaptureClientError::providerFailure(providerFailure(true))), true},
        {"cannot connect", std::make_exception_ptr(CaptureURLError(CaptureURLError::Code::cannotConnectToHost)), true},
        {"connection lost", std::make_exception_ptr(CaptureURLError(CaptureURLError::Code::networkConnectionLost)), true},
        {"terminal provider failure", std::make_exception_ptr(CaptureClientError::providerFailure(providerFailure(false))), false},
        {"gateway terminal",
         std::make_exception_ptr(CaptureClientError::gatewayTerminal(CaptureGatewayWireErrorCode::gatewayDraining())), false},
        {"invalid state", std::make_exception_ptr(CaptureClientError::invalidState()), false},
        {"spool corrupt", std::make_exception_ptr(CaptureClientError::spoolCorrupt()), false},
        {"cancelled", std::make_exception_ptr(CaptureFoundation::CancellationError()), false},
        {"anything else", std::make_exception_ptr(std::runtime_error("disk")), false},
        {"no failure", std::exception_ptr(), false},
    };
    for (const Row& row : rows) EXPECT_EQ(restoreMayBeAskedAgain(row.failure), row.again) << row.name;
}

}  // namespace
