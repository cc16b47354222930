/*
 * Checks that platform speakers are switched on by one thing only, a property list dictionary
 * whose switch key holds the boolean true. bundleWith builds such a dictionary around a given
 * value, and isEnabled must answer false for the other types and shapes tried, without throwing.
 */
#include "CaptureClientCore/model/PlatformSpeakerConfiguration.h"

#include <gtest/gtest.h>

namespace CaptureClientCore {
namespace {

using CapturePlatform::PropertyListValue;

// nullopt leaves the key out, which is a different case from storing false. The identifier entry
// keeps the dictionary from being empty then, so the missing key is tested apart from the empty
// dictionary.
PropertyListValue bundleWith(std::optional<PropertyListValue> value) {
    PropertyListValue::Dictionary entries{{"CFBundleIdentifier", PropertyListValue::makeString("com.kelbrin.capture")}};
    if (value) entries.push_back({"KelbrinPlatformSpeakersEnabled", *value});
    return PropertyListValue::makeDictionary(std::move(entries));
}

TEST(PlatformSpeakerConfigurationTests, OnlyABooleanTrueSwitchesOn) {
    struct Case {
        const char* name;
        PropertyListValue bundle;
        bool expected;
    };
    // No conversion is made: 1, 1.0, "true" and "YES" all leave the feature off. The last row
    // passes a boolean true as the bundle itself, so the answer has to come from the entry and not
    // from the root value.
    const Case cases[] = {
        {"boolean true", bundleWith(PropertyListValue::makeBoolean(true)), true},
        {"boolean false", bundleWith(PropertyListValue::makeBoolean(false)), false},
        {"number 1", bundleWith(PropertyListValue::makeInteger(1)), false},
        {"text true", bundleWith(PropertyListValue::makeString("true")), false},
        {"text YES", bundleWith(PropertyListValue::makeString("YES")), false},
        {"real 1", bundleWith(PropertyListValue::makeReal(1.0)), false},
        {"missing key", bundleWith(std::nullopt), false},
        {"empty dictionary", PropertyListValue::makeDictionary({}), false},
        {"not a dictionary", PropertyListValue::makeBoolean(true), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlatformSpeakerConfiguration::isEnabled(c.bundle), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace CaptureClientCore
