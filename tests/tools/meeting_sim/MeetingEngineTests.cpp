// What the meeting's app decides without running an engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/transport/CaptureURLError.h"
#include "foundation/CaptureError.h"
#include "tools/meeting_sim/MeetingEngine.h"

namespace {

using namespace CaptureClientCore;
using CaptureTools::meetingReconnectJitter;
using CaptureTools::restoreMayBeAskedAgain;

// Checks two decisions through plain function calls, with no engine or gateway running: whether a
// failed restore may be asked again, and how much jitter a reconnect gets. The first test passes a
// table of failures to restoreMayBeAskedAgain, using this helper for provider failures that differ
// only in their retryable flag. The second draws sequences from meetingReconnectJitter and
// compares them within and across seeds.
CaptureProviderFailure providerFailure(bool retryable) {
    CaptureProviderFailure failure;
    failure.retryable = retryable;
    return failure;
}

TEST(MeetingEngineTest, ARestoreIsAskedAgainOnlyWhenTheGatewaySaidLaterOrCouldNotBeReached) {
    struct Row {
        const char* name;
        // An exception_ptr lets unrelated exception types share one column, and a null one stands
        // for no failure.
        std::exception_ptr failure;
        bool again;
    };
    // The gatewayDraining code appears in both a retryable and a terminal row with opposite
    // answers, so the kind of error decides and not the wire code.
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

TEST(MeetingEngineTest, TheReconnectJitterIsDrawnFromTheRunsSeed) {
    // The back-off's ceilings: a tenth of 1, 2, 4, 8 s.
    const int64_t ceilings[] = {100, 200, 400, 800};
    // Each call makes a new generator, so two calls with one seed must give the same 64 values
    // from the start.
    const auto draws = [&](uint64_t seed) {
        const auto jitter = meetingReconnectJitter(seed);
        std::vector<int64_t> values;
        for (int i = 0; i < 64; ++i) {
            const int64_t ceiling = ceilings[i % 4];
            const int64_t value = jitter(ceiling);
            EXPECT_GE(value, 0);
            // Both ends are allowed: a draw may be 0 or the ceiling itself.
            EXPECT_LE(value, ceiling);
            values.push_back(value);
        }
        EXPECT_EQ(jitter(0), 0) << "no ceiling, no jitter";
        return values;
    };
    const std::vector<int64_t> first = draws(7);
    EXPECT_EQ(draws(7), first) << "the same seed draws the same jitter";
    EXPECT_NE(draws(8), first);
    int64_t highest = 0;
    // Scales each draw to a ceiling of 800 so that they compare: 50 of 100 becomes 400, 300 of 400
    // becomes 600. A highest value above 400 therefore means some draw passed half of its ceiling.
    for (size_t i = 0; i < first.size(); ++i) highest = std::max(highest, first[i] * 800 / ceilings[i % 4]);
    EXPECT_GT(highest, 400) << "the draws spread over the range";
}

}  // namespace
