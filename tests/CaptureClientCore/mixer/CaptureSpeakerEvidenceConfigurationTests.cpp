/*
 * Checks that a bundle property list switches speaker evidence on only when its key holds a
 * boolean true. Each case's fragment is wrapped into a whole plist and parsed before the check, so
 * the value types come from the real XML parser.
 */
#include "CaptureClientCore/mixer/CaptureSpeakerEvidenceConfiguration.h"

#include <gtest/gtest.h>

#include <string>

namespace CaptureClientCore {
namespace {

using CapturePlatform::PropertyList;
using CapturePlatform::PropertyListValue;

struct BundleCase {
    // Used as the generated test's name suffix, so it must be unique and hold only letters, digits
    // or underscores.
    std::string name;
    std::string plistBody;  // the dictionary's contents
    bool enabled;
};

class SpeakerEvidenceSwitchTest : public ::testing::TestWithParam<BundleCase> {};

TEST_P(SpeakerEvidenceSwitchTest, OnlyARealBooleanTrueSwitchesItOn) {
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" +
                             GetParam().plistBody + "</dict></plist>";
    EXPECT_EQ(CaptureSpeakerEvidenceConfiguration::isEnabled(PropertyList::parseXml(text)), GetParam().enabled);
}

// A missing key means off, and a true under another key or inside a nested dictionary doesn't
// count.
INSTANTIATE_TEST_SUITE_P(
    Bundle, SpeakerEvidenceSwitchTest,
    ::testing::Values(BundleCase{"booleanTrue", "<key>KelbrinSpeakerEvidenceEnabled</key><true/>", true},
                      BundleCase{"booleanFalse", "<key>KelbrinSpeakerEvidenceEnabled</key><false/>", false},
                      BundleCase{"integerOne", "<key>KelbrinSpeakerEvidenceEnabled</key><integer>1</integer>", false},
                      BundleCase{"textYes", "<key>KelbrinSpeakerEvidenceEnabled</key><string>YES</string>", false},
                      BundleCase{"textTrue", "<key>KelbrinSpeakerEvidenceEnabled</key><string>true</string>", false},
                      BundleCase{"empty", "", false},
                      BundleCase{"otherKey", "<key>KelbrinPlatformSpeakersEnabled</key><true/>", false},
                      BundleCase{"nestedDictionary",
                                 "<key>KelbrinSpeakerEvidenceEnabled</key><dict><key>a</key><true/></dict>", false}),
    [](const auto& info) { return info.param.name; });

TEST(SpeakerEvidenceSwitchTest, ANonDictionaryHoldsNoSwitch) {
    // A bare true has the right type but no key to find it under.
    EXPECT_FALSE(CaptureSpeakerEvidenceConfiguration::isEnabled(PropertyListValue::makeBoolean(true)));
    // The cases above spell the key out; if the constant changed, those expecting false could pass
    // merely because their key is never looked up.
    EXPECT_EQ(CaptureSpeakerEvidenceConfiguration::bundleKey, "KelbrinSpeakerEvidenceEnabled");
}

}  // namespace
}  // namespace CaptureClientCore
