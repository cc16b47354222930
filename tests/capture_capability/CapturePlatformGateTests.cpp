/*
 * Checks the macOS version and symbol gate for process taps, then the stored audio authorization
 * status and its text form. The gate is asked twice per case, once for a boolean and once through
 * a call that throws, and both answers must agree. The status tests cover changes of state and
 * exact string matching.
 */
#include <gtest/gtest.h>

#include "CaptureClientCore/model/CaptureCapabilityError.h"
#include "capture_capability/CapturePlatformGate.h"
#include "capture_capability/SystemAudioAuthorizationState.h"

using namespace CaptureCapability;

TEST(CapturePlatformGateTest, NeedsMacOS144AndTheTapSymbols) {
    struct Case {
        CaptureOSVersion version;
        bool symbols;
        bool supported;
    };
    // Version parts compare as numbers, from major down: 14.3.9 fails because its patch cannot
    // make up for minor 3, while 14.10.0 passes because 10 is greater than 4. A new enough version
    // still fails without the symbols.
    const Case cases[] = {
        {{14, 3, 9}, true, false}, {{14, 4, 0}, true, true},  {{15, 0, 0}, false, false},
        {{13, 7, 0}, true, false}, {{26, 0, 0}, true, true},  {{14, 10, 0}, true, true},
        {{14, 4, 0}, false, false},
    };
    for (const auto& c : cases) {
        const auto label = std::to_string(c.version.major) + "." + std::to_string(c.version.minor) + "." +
                           std::to_string(c.version.patch) + (c.symbols ? " with symbols" : " without symbols");
        EXPECT_EQ(CapturePlatformGate::supportsProcessTap(c.version, c.symbols), c.supported) << label;
        if (c.supported) {
            EXPECT_NO_THROW(CapturePlatformGate::require(c.version, c.symbols)) << label;
            continue;
        }
        try {
            CapturePlatformGate::require(c.version, c.symbols);
            // Reached only when the gate returns without throwing. The failure is non-fatal, so
            // the remaining cases still run.
            ADD_FAILURE() << label;
        } catch (const CaptureCapabilityError& error) {
            EXPECT_EQ(error, CaptureCapabilityError::unsupportedOperatingSystem(
                                 "Core Audio process taps require macOS 14.4+ and available process-tap symbols"));
            EXPECT_EQ(error.description(),
                      "Unsupported macOS version: Core Audio process taps require macOS 14.4+ and available "
                      "process-tap symbols");
        }
    }
}

TEST(SystemAudioAuthorizationStateTest, RecordsAndResets) {
    SystemAudioAuthorizationState state(SystemAudioAuthorizationStatus::granted);
    EXPECT_EQ(state.status(), SystemAudioAuthorizationStatus::granted);
    // Reset must lead to unknown, not back to the granted value given at construction.
    state.reset();
    EXPECT_EQ(state.status(), SystemAudioAuthorizationStatus::unknown);
    state.recordDenied();
    EXPECT_EQ(state.status(), SystemAudioAuthorizationStatus::denied);
    state.recordGranted();
    EXPECT_EQ(state.status(), SystemAudioAuthorizationStatus::granted);
}

TEST(SystemAudioAuthorizationStateTest, RawValuesAreExactLowerCase) {
    // The null pointer only carries the enum type into the call, since C++ cannot choose an
    // overload by return type alone.
    SystemAudioAuthorizationStatus* tag = nullptr;
    EXPECT_EQ(fromString("granted", tag), SystemAudioAuthorizationStatus::granted);
    EXPECT_EQ(fromString("denied", tag), SystemAudioAuthorizationStatus::denied);
    EXPECT_EQ(fromString("unknown", tag), SystemAudioAuthorizationStatus::unknown);
    // Unmatched text must give an empty result, distinct from the valid unknown status.
    EXPECT_FALSE(fromString("Granted", tag));
    EXPECT_FALSE(fromString("", tag));
    EXPECT_EQ(toString(SystemAudioAuthorizationStatus::denied), "denied");
}
