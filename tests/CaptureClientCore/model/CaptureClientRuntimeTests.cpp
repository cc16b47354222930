/*
 * Exercises the default method bodies of CaptureClientRuntime through two small conformers, one
 * with only the required members and one that also takes the full mute call. Each operation is a
 * coroutine that run drives to its end on a private io_context, so the tests stay synchronous and
 * a thrown error reaches the caller. Recorded calls then show whether a default refused, forwarded
 * to a required member or did nothing.
 */
#include "CaptureClientCore/model/CaptureClientRuntime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <limits>
#include <vector>

#include "CaptureClientCore/model/CaptureClientError.h"

namespace CaptureClientCore {
namespace {

namespace asio = boost::asio;
using Awaitable = asio::awaitable<void>;

// A conformer with only the required members; it records what ran.
class MinimalRuntime : public CaptureClientRuntime {
public:
    // Filled only by start and finalizeStoppedSession, in the order they run, so an unexpected
    // forward shows up as an extra entry.
    std::vector<std::string> calls;

    asio::awaitable<CaptureClientSnapshot> snapshot() override { co_return CaptureClientSnapshot{}; }
    asio::awaitable<CaptureReadiness> readiness(CaptureHandoff) override { co_return CaptureReadiness{}; }
    using CaptureClientRuntime::start;
    // Overriding one start hides the base overloads of that name; the using declaration above
    // brings back the three-argument default that the tests call. An asio awaitable starts
    // suspended, so the entry is added when the coroutine is run, not when start is called.
    Awaitable start(CaptureHandoff handoff, CaptureSessionRestorePolicy policy) override {
        calls.push_back("start " + handoff.sessionId + " " + std::string(toString(policy)));
        co_return;
    }
    Awaitable restoreOnAppLaunch(std::optional<CaptureHandoff>) override { co_return; }
    Awaitable stop() override { co_return; }
    Awaitable intentionalQuit() override { co_return; }
    Awaitable reconnect() override { co_return; }
    asio::awaitable<int64_t> restartSource(CaptureSourceKind) override { co_return 0; }
    asio::awaitable<int64_t> rebindSource(CaptureSourceKind, CaptureSourceRebindSelection) override { co_return 0; }
    // The entry is how the tests see that retryFinalization ends up here.
    Awaitable finalizeStoppedSession(CaptureHandoff handoff) override {
        calls.push_back("finalize " + handoff.sessionId);
        co_return;
    }
    Awaitable reconcileConsumedSession(CaptureHandoff) override { co_return; }
};

// A conformer that implements the sequenced mute and records its arguments.
class MuteRecordingRuntime : public MinimalRuntime {
public:
    // Holds the arguments after the base class has worked out direction and revision from the
    // source and sequence.
    struct MuteCall {
        bool muted;
        CaptureMicrophoneMuteSource source;
        uint64_t sequence;
        std::string direction;
        int64_t revision;
    };
    std::vector<MuteCall> muteCalls;

    using CaptureClientRuntime::setMicrophoneMuted;
    // Answers false whatever the input, so the caller can check that this result is passed back
    // unchanged.
    asio::awaitable<bool> setMicrophoneMuted(bool muted, CaptureMicrophoneMuteSource source, uint64_t sequence,
                                             std::string direction, int64_t revision) override {
        muteCalls.push_back({muted, source, sequence, direction, revision});
        co_return false;
    }
};

// Runs the awaitable to completion on the calling thread. context.run() must come before
// future.get(): nothing else drives the context, so waiting first would block forever. get()
// returns the result or rethrows what the coroutine threw, and it also works when T is void.
template <class T>
T run(asio::awaitable<T> operation) {
    asio::io_context context;
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    return future.get();
}

// Passes only if the operation throws a CaptureClientError of case invalidState. A normal return
// is reported by ADD_FAILURE, and another exception type escapes and fails the test.
void expectInvalidState(asio::awaitable<void> operation) {
    try {
        run(std::move(operation));
        ADD_FAILURE() << "expected invalidState";
    } catch (const CaptureClientError& error) {
        EXPECT_TRUE(error.is(CaptureClientError::Case::invalidState));
    }
}

const CaptureHandoff kHandoff("sess", "meet", "token");

TEST(CaptureClientRuntimeTests, StartWithMuteFlagDefault) {
    MinimalRuntime runtime;
    // With the flag false, the default drops it and forwards to the two-argument start.
    run(runtime.start(kHandoff, CaptureSessionRestorePolicy::crashRecovery, false));
    EXPECT_EQ(runtime.calls, std::vector<std::string>{"start sess crashRecovery"});

    // With the flag true, the default must throw before it forwards, which the unchanged call
    // count confirms.
    expectInvalidState(runtime.start(kHandoff, CaptureSessionRestorePolicy::none, true));
    EXPECT_EQ(runtime.calls.size(), 1u) << "a refused start starts nothing";
}

TEST(CaptureClientRuntimeTests, DefaultsThatRefuse) {
    MinimalRuntime runtime;
    expectInvalidState(runtime.setMicrophoneMuted(true));
    expectInvalidState(runtime.updateMeetingObserverDocumentBinding(MeetingObserverDocumentBinding{}));
    expectInvalidState(runtime.markObserverLinkedRecoveryPause());
    // Requirement 13 defaults to requirement 12, which refuses.
    try {
        // This overload yields a bool, so it cannot go through expectInvalidState, which takes
        // awaitable<void>.
        run(runtime.setMicrophoneMuted(true, CaptureMicrophoneMuteSource::hud, 5, "app", 5));
        ADD_FAILURE() << "expected invalidState";
    } catch (const CaptureClientError& error) {
        EXPECT_TRUE(error.is(CaptureClientError::Case::invalidState));
    }
}

TEST(CaptureClientRuntimeTests, DefaultsThatDelegateOrDoNothing) {
    MinimalRuntime runtime;
    run(runtime.retryFinalization(kHandoff));
    EXPECT_EQ(runtime.calls, std::vector<std::string>{"finalize sess"});
    // The default completes without an error and calls no recorded member; the one entry left is
    // the finalize from above.
    run(runtime.setStartTimingContext(250, 12345u));
    EXPECT_EQ(runtime.calls.size(), 1u);
}

TEST(CaptureClientRuntimeTests, MuteBySourceMapsDirectionAndRevision) {
    struct Case {
        CaptureMicrophoneMuteSource source;
        uint64_t sequence;
        const char* direction;
        int64_t revision;
    };
    // 2^63 + 1 does not fit in int64_t, whose maximum is 2^63 - 1. The revision is clamped to that
    // maximum, where a plain cast would turn negative, while the sequence is handed on unclamped.
    const uint64_t big = (uint64_t{1} << 63) + 1;
    const Case cases[] = {
        {CaptureMicrophoneMuteSource::hud, 5, "app", 5},
        {CaptureMicrophoneMuteSource::extension, big, "page", std::numeric_limits<int64_t>::max()},
        {CaptureMicrophoneMuteSource::desktop, uint64_t{1} << 63, "desktop", std::numeric_limits<int64_t>::max()},
        {CaptureMicrophoneMuteSource::hud, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "app",
         std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        // A new runtime for each row keeps muteCalls at exactly one entry.
        MuteRecordingRuntime runtime;
        EXPECT_FALSE(run(runtime.setMicrophoneMuted(false, c.source, c.sequence))) << "gives requirement 13's answer";
        ASSERT_EQ(runtime.muteCalls.size(), 1u);
        EXPECT_EQ(runtime.muteCalls[0].direction, c.direction);
        EXPECT_EQ(runtime.muteCalls[0].revision, c.revision);
        EXPECT_EQ(runtime.muteCalls[0].sequence, c.sequence);
        EXPECT_EQ(runtime.muteCalls[0].source, c.source);
        EXPECT_FALSE(runtime.muteCalls[0].muted);
    }
}

}  // namespace
}  // namespace CaptureClientCore
