/*
 * Pins the text, number, equality and base class of CaptureCapabilityError. Each error is built by
 * a named factory, and its description is a fixed prefix, followed by the caller's detail where
 * the case carries one. The same error must then keep its domain and code when it is thrown and
 * caught through the CaptureError base.
 */
#include "CaptureClientCore/model/CaptureCapabilityError.h"

#include <gtest/gtest.h>

namespace CaptureCapability {
namespace {

TEST(CaptureCapabilityErrorTests, DescriptionsAreThePrefixJoinedToTheDetail) {
    struct Case {
        CaptureCapabilityError error;
        const char* description;
        int64_t code;
    };
    // Rows stand in code order, 0 to 13, so inserting a case in the middle would shift the numbers
    // after it. An empty detail still leaves the prefix with its colon and space, as the row with
    // code 9 shows.
    const Case cases[] = {
        {CaptureCapabilityError::unsupportedApplication("com.x"), "Unsupported selected application: com.x", 0},
        {CaptureCapabilityError::noCapturableProcessGroup("us.zoom.xos"), "No capturable Core Audio process group for us.zoom.xos", 1},
        {CaptureCapabilityError::emptyProcessGroup("b"), "Empty Core Audio process group for b", 2},
        {CaptureCapabilityError::invalidAudioFormat("f"), "Invalid Core Audio PCM format: f", 3},
        {CaptureCapabilityError::processTapUnavailable("t"), "Core Audio process tap unavailable: t", 4},
        {CaptureCapabilityError::processTapStartFailed("AudioDeviceStart returned OSStatus -50"),
         "Core Audio process tap failed to start: AudioDeviceStart returned OSStatus -50", 5},
        {CaptureCapabilityError::processTapRuntimeFailed("r"), "Core Audio process tap failed during capture: r", 6},
        {CaptureCapabilityError::microphoneUnavailable("m"), "Microphone capture unavailable: m", 7},
        {CaptureCapabilityError::audioDeviceUnavailable("d"), "Audio device unavailable: d", 8},
        {CaptureCapabilityError::unsupportedOperatingSystem(""), "Unsupported macOS version: ", 9},
        {CaptureCapabilityError::wholeSystemCaptureForbidden(), "Whole-system audio capture is forbidden", 10},
        {CaptureCapabilityError::captureAlreadyRunning(), "Selected process capture is already running", 11},
        {CaptureCapabilityError::captureNotRunning(), "Selected process capture is not running", 12},
        {CaptureCapabilityError::processTapStartTimedOut(),
         "Core Audio process tap did not start within the bounded deadline", 13},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // STREQ compares characters; EXPECT_EQ on what() and a const char* would compare
        // addresses.
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(c.error.code(), c.code) << c.description;
        // Cases that carry a detail hold the lowest codes: 9 does, 10 does not. A new detail case
        // numbered 10 or above would break this check.
        EXPECT_EQ(CaptureCapabilityError::carriesDetail(c.error.errorCase()), c.code < 10) << c.description;
    }
}

TEST(CaptureCapabilityErrorTests, EqualityComparesCaseAndDetail) {
    EXPECT_NE(CaptureCapabilityError::processTapUnavailable("x"), CaptureCapabilityError::processTapUnavailable("y"));
    EXPECT_EQ(CaptureCapabilityError::processTapUnavailable("x"), CaptureCapabilityError::processTapUnavailable("x"));
    // The detail is equal here, so only the case can tell the two apart.
    EXPECT_NE(CaptureCapabilityError::processTapUnavailable("x"), CaptureCapabilityError::processTapStartFailed("x"));
    EXPECT_EQ(CaptureCapabilityError::captureNotRunning(), CaptureCapabilityError::captureNotRunning());
    EXPECT_EQ(CaptureCapabilityError::captureNotRunning().domain(), "CaptureCapability.CaptureCapabilityError");
}

TEST(CaptureCapabilityErrorTests, IsCaughtAsACaptureError) {
    try {
        throw CaptureCapabilityError::emptyProcessGroup("com.apple.Safari");
    } catch (const CaptureFoundation::CaptureError& error) {
        // current_exception is non-null only while an exception is being handled, so identify is
        // called inside the handler. It must report the same domain and code as the error itself,
        // 2 for emptyProcessGroup.
        auto identity = CaptureFoundation::identify(std::current_exception());
        EXPECT_EQ(identity.domain, "CaptureCapability.CaptureCapabilityError");
        EXPECT_EQ(identity.code, 2);
        EXPECT_STREQ(error.what(), "Empty Core Audio process group for com.apple.Safari");
    }
}

}  // namespace
}  // namespace CaptureCapability
