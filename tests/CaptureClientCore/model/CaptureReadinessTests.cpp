/*
 * Checks by table when a capture counts as ready: the handoff is valid, and the reported sources
 * are exactly the kinds the plan names, each present once and ready, in whatever order.
 */
#include "CaptureClientCore/model/CaptureReadiness.h"

#include <gtest/gtest.h>

namespace CaptureClientCore {
namespace {

constexpr auto mic = CaptureSourceKind::microphone;
constexpr auto meeting = CaptureSourceKind::meetingAudio;

CaptureSourceReadiness ready(CaptureSourceKind kind) { return {kind, true, std::nullopt}; }
// Differs from ready() in the flag and in carrying a reason text.
CaptureSourceReadiness notReady(CaptureSourceKind kind) { return {kind, false, "audioBusy"}; }

// Neither the count nor the kinds alone are enough. Two microphones have the right count for a
// two-source plan but lack meeting audio, and an extra meeting source spoils a microphone-only
// plan even though the microphone is ready. An empty list is never ready here.
TEST(CaptureReadinessTests, IsReadyTable) {
    struct Case {
        const char* name;
        bool handoffIsValid;
        std::vector<CaptureSourceReadiness> sources;
        CaptureSourcePlan plan;
        bool expected;
    };
    const Case cases[] = {
        {"both ready in plan order", true, {ready(mic), ready(meeting)}, CaptureSourcePlan::microphoneAndApplication, true},
        {"reverse order", true, {ready(meeting), ready(mic)}, CaptureSourcePlan::microphoneAndApplication, true},
        {"invalid handoff", false, {ready(mic), ready(meeting)}, CaptureSourcePlan::microphoneAndApplication, false},
        {"only microphone", true, {ready(mic)}, CaptureSourcePlan::microphoneAndApplication, false},
        {"duplicate kind", true, {ready(mic), ready(mic)}, CaptureSourcePlan::microphoneAndApplication, false},
        {"one not ready", true, {ready(mic), notReady(meeting)}, CaptureSourcePlan::microphoneAndApplication, false},
        {"microphone only plan", true, {ready(mic)}, CaptureSourcePlan::microphoneOnly, true},
        {"microphone only plan, extra source", true, {ready(mic), ready(meeting)}, CaptureSourcePlan::microphoneOnly, false},
        {"microphone only plan, wrong kind", true, {ready(meeting)}, CaptureSourcePlan::microphoneOnly, false},
        {"no sources", true, {}, CaptureSourcePlan::microphoneOnly, false},
    };
    for (const auto& c : cases) {
        CaptureReadiness readiness{c.handoffIsValid, c.sources, c.plan};
        EXPECT_EQ(readiness.isReady(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace CaptureClientCore
