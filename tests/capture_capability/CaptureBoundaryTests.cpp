/*
 * Checks which bundle and process ids are admitted as a process tap target, and which error comes
 * back otherwise. Each table row passes through one helper that calls the chosen admission
 * function and turns a thrown capability error into a return value. Accepted and refused inputs
 * can then be compared with a single equality check.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture_capability/CaptureBoundary.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"

using namespace CaptureCapability;

namespace {
using Ids = std::optional<std::vector<uint32_t>>;
Ids idList(std::vector<uint32_t> ids) { return Ids(std::move(ids)); }
using Bundle = std::optional<std::string>;

std::variant<ProcessTapTarget, CaptureCapabilityError> admitted(bool browsersOnly, const Bundle& bundle, const Ids& ids) {
    try {
        return browsersOnly ? CaptureBoundary::admit(bundle, ids) : CaptureBoundary::admitSelectedApplication(bundle, ids);
    } catch (const CaptureCapabilityError& error) {
        // Only this error type becomes a value; any other exception escapes to the test framework
        // and fails the test.
        return error;
    }
}
}  // namespace

TEST(CaptureBoundaryTest, AdmissionChecksInOrder) {
    struct Case {
        const char* what;
        bool browsersOnly;
        Bundle bundle;
        Ids ids;
        std::variant<ProcessTapTarget, CaptureCapabilityError> expected;
    };
    // Rows with two faults fix the order of checks: an empty bundle with no ids must report the
    // whole-system error, and an unsupported bundle with empty ids must report the bundle.
    // 4000000000 exceeds the signed 32-bit maximum, so a signed comparison would place it before
    // 5.
    const Case cases[] = {
        {"repeats removed and sorted", false, "us.zoom.xos", idList({7, 3, 7}), ProcessTapTarget{"us.zoom.xos", {3, 7}}},
        {"no bundle", false, std::nullopt, idList({1}), CaptureCapabilityError::wholeSystemCaptureForbidden()},
        {"empty bundle before anything else", false, "", std::nullopt, CaptureCapabilityError::wholeSystemCaptureForbidden()},
        {"unsupported before empty ids", false, "com.example.App", Ids{}, CaptureCapabilityError::unsupportedApplication("com.example.App")},
        {"no ids", false, "us.zoom.xos", std::nullopt, CaptureCapabilityError::emptyProcessGroup("us.zoom.xos")},
        {"empty ids", false, "us.zoom.xos", idList({}), CaptureCapabilityError::emptyProcessGroup("us.zoom.xos")},
        {"browsers only refuses a meeting app", true, "us.zoom.xos", idList({4}), CaptureCapabilityError::unsupportedApplication("us.zoom.xos")},
        {"browsers only admits a browser", true, "com.apple.Safari", idList({9, 2}), ProcessTapTarget{"com.apple.Safari", {2, 9}}},
        {"large ids sort as unsigned", false, "com.google.Chrome", idList({4000000000u, 5}), ProcessTapTarget{"com.google.Chrome", {5, 4000000000u}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admitted(c.browsersOnly, c.bundle, c.ids), c.expected) << c.what;
    }
}
