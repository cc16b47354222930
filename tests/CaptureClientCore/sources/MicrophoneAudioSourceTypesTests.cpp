/*
 * Checks the text forms that the microphone source's types take in logs and events. Device names
 * are flattened so that they cannot break a log line, and enum values must survive the way to a
 * string and back. The functions under test need no fixture or runtime, so the tests share no
 * state.
 */
#include <gtest/gtest.h>

#include <string>

#include "CaptureClientCore/sources/MicrophoneAudioSourceTypes.h"

using namespace CaptureClientCore;

namespace {

// Whitespace, control characters and invalid bytes are each replaced by one underscore, not
// merged: two spaces give two underscores, and two bad bytes plus a space give three. An empty
// name becomes "unknown", and the result is cut at 64 characters.
TEST(MicrophoneDeviceLogFieldTest, KeepsTheFieldOnOneLineAndInOneField) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // The NUL case passes its length of 5 because a plain literal would end at the NUL. Splitting
    // the literal after \x7f keeps the C that follows from being read as another hex digit.
    const Case cases[] = {
        {"MacBook  Pro Microphone\n", "MacBook__Pro_Microphone_"},
        {"", "unknown"},
        {std::string(100, 'a'), std::string(64, 'a')},
        // Control characters cannot forge a second log line or field.
        {"Mic\r2026-01-01T00:00:00.000Z error capture failure", "Mic_2026-01-01T00:00:00.000Z_error_capture_failure"},
        {std::string("Mic\0x", 5), "Mic_x"},
        {"Tab\tDel\x7f" "C1\xc2\x85" "LS\u2028End", "Tab_Del_C1_LS_End"},
        {"bad\xff\xfe utf8", "bad___utf8"},
        {"caf\u00e9 \u30de\u30a4\u30af", "caf\u00e9_\u30de\u30a4\u30af"},
        // 64 characters are grapheme clusters: a combining mark stays with its letter.
        {std::string(63, 'b') + "e\u0301" + "tail", std::string(63, 'b') + "e\u0301"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(microphoneDeviceLogField(c.name), c.expected) << c.name;
    }
    // No uid is set here, so the detail falls back to one built from the device number.
    CaptureCapability::AudioDeviceIdentity device;
    device.deviceID = 42;
    device.name = "USB\nMic";
    EXPECT_EQ(microphoneDeviceLogDetail(device), "name=USB_Mic uid=coreaudio-device:42");
}

TEST(MicrophoneAudioSourceTypesTest, RawValuesRoundTripExactly) {
    // This null pointer only picks the overload of fromString by its type, as the second one does
    // for ordering points.
    MicrophoneRestartReason* reason = nullptr;
    for (auto value : {MicrophoneRestartReason::deviceChanged, MicrophoneRestartReason::defaultDeviceFallback,
                       MicrophoneRestartReason::preferredDeviceReappeared, MicrophoneRestartReason::explicitRestart}) {
        EXPECT_EQ(fromString(toString(value), reason), value);
    }
    EXPECT_EQ(toString(MicrophoneRestartReason::preferredDeviceReappeared), "preferred_device_reappeared");
    // Restart reasons are written in snake case and ordering points in camel case. Each parser
    // refuses the other spelling, so the two forms cannot be mixed up.
    EXPECT_EQ(fromString("deviceChanged", reason), std::nullopt);
    MicrophoneOrderingPoint* point = nullptr;
    for (auto value : kMicrophoneOrderingPoints) EXPECT_EQ(fromString(toString(value), point), value);
    EXPECT_EQ(toString(kMicrophoneOrderingPoints[7]), "beforeSecondCandidateTake");
    EXPECT_EQ(fromString("before_second_candidate_take", point), std::nullopt);
    // The events differ in their last field alone, so equality has to take that field into
    // account.
    EXPECT_NE((MicrophoneRestartEvent{2, MicrophoneRestartReason::deviceChanged, "a", false}),
              (MicrophoneRestartEvent{2, MicrophoneRestartReason::deviceChanged, "a", true}));
}

}  // namespace
