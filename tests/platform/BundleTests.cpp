/*
 * Checks the property list XML parser and the bundle lookup that reads an Info.plist through it.
 * Parser tests hand text to parseXml and inspect the resulting tree by kind, or expect a
 * PropertyListError. Some wrap their input with plist and others pass a bare element, so both
 * forms have to stay accepted. Bundle tests first derive a bundle path from an executable path,
 * then read real files from a temporary directory, where one Bundle object stays in use while the
 * file behind it is replaced step by step.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/bundle/PropertyList.h"
#include "tests/support/TemporaryDirectory.h"

namespace CapturePlatform {
namespace {

using Value = PropertyListValue;
using Kind = PropertyListValue::Kind;

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

TEST(PropertyListTests, ReadsAnInfoPlistDictionary) {
    const auto value = PropertyList::parseXml(plist(R"(<dict>
        <key>CFBundleShortVersionString</key><string>2.3.1</string>
        <key>CFBundleVersion</key>
        <string>415</string>
        <!-- a comment between entries -->
        <key>LSMinimumSystemVersion</key><real>14.4</real>
        <key>Build</key><integer>-42</integer>
        <key>Enabled</key><true/>
        <key>Disabled</key><false></false>
        <key>Released</key><date>2026-03-05T14:07:09Z</date>
        <key>Blob</key><data>
            aGVs
            bG8=
        </data>
        <key>Origins</key><array><string>a</string><integer>1</integer><array/></array>
        <key>Nested</key><dict><key>k</key><string/></dict>
    </dict>)"));
    // ASSERT stops the test here on a wrong root, because the lines below dereference what find
    // returns, and find gives null for an absent key.
    ASSERT_EQ(value.kind(), Kind::dictionary);
    EXPECT_EQ(*value.find("CFBundleShortVersionString")->string(), "2.3.1");
    EXPECT_EQ(*value.find("CFBundleVersion")->string(), "415");
    EXPECT_EQ(value.find("LSMinimumSystemVersion")->real(), 14.4);
    EXPECT_EQ(value.find("Build")->integer(), -42);
    EXPECT_EQ(value.find("Enabled")->boolean(), true);
    EXPECT_EQ(value.find("Disabled")->boolean(), false);
    EXPECT_EQ(value.find("Released")->date()->text, "2026-03-05T14:07:09Z");
    // The base64 text is split over indented lines, so whitespace inside data has to be skipped in
    // decoding.
    EXPECT_EQ(*value.find("Blob")->data(), (Value::Data{'h', 'e', 'l', 'l', 'o'}));
    const auto* origins = value.find("Origins")->array();
    ASSERT_NE(origins, nullptr);
    ASSERT_EQ(origins->size(), 3u);
    EXPECT_EQ((*origins)[1], Value::makeInteger(1));
    EXPECT_EQ((*origins)[2], Value::makeArray({}));
    EXPECT_EQ(*value.find("Nested")->find("k")->string(), "");
    EXPECT_EQ(value.find("Missing"), nullptr);
}

TEST(PropertyListTests, BooleansAreNotNumbersAndNumbersAreNotText) {
    const auto value = PropertyList::parseXml(plist(
        "<dict><key>t</key><true/><key>one</key><integer>1</integer><key>text</key><string>1</string></dict>"));
    // An accessor of the wrong kind converts nothing: string() gives null, while boolean() and
    // integer() give an empty optional.
    const auto* t = value.find("t");
    EXPECT_EQ(t->kind(), Kind::boolean);
    EXPECT_FALSE(t->integer().has_value());
    EXPECT_EQ(t->string(), nullptr);
    EXPECT_FALSE(value.find("one")->boolean().has_value());
    EXPECT_EQ(value.find("one")->string(), nullptr);
    EXPECT_FALSE(value.find("text")->integer().has_value());
    // Equality takes the kind into account, so true and 1 stay different.
    EXPECT_NE(Value::makeBoolean(true), Value::makeInteger(1));
}

TEST(PropertyListTests, TextKeepsEntitiesCharacterReferencesAndCData) {
    const auto value = PropertyList::parseXml(
        plist("<string>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &#65;&#x42; \xC3\xA9 <![CDATA[<raw & text>]]></string>"));
    // The decimal reference 65 and the hexadecimal reference 42 become A and B, while the angle
    // brackets and ampersand inside the CDATA section stay as written.
    EXPECT_EQ(*value.string(), "a <b> & \"c\" 'd' AB \xC3\xA9 <raw & text>");
    EXPECT_EQ(*PropertyList::parseXml("<string>  spaced  </string>").string(), "  spaced  ");
}

// An empty integer means that parsing the text must throw, not that it yields an empty value.
struct NumberCase {
    std::string text;
    std::optional<int64_t> integer;
};

TEST(PropertyListTests, IntegersCoverTheSixtyFourBitRange) {
    // Both ends of int64_t are paired with the value one past them, which must be refused and not
    // wrapped or clamped. 0x1F is read as hexadecimal: 16 + 15 = 31.
    const std::vector<NumberCase> cases{
        {"0", 0},
        {" 17 ", 17},
        {"+5", 5},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"0x1F", 31},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"12abc", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = "<integer>" + c.text + "</integer>";
        if (c.integer) {
            EXPECT_EQ(PropertyList::parseXml(text).integer(), c.integer);
        } else {
            EXPECT_THROW(PropertyList::parseXml(text), PropertyListError);
        }
    }
}

TEST(PropertyListTests, RealsIncludeInfinitiesAndNaN) {
    EXPECT_EQ(PropertyList::parseXml("<real>-2.5e3</real>").real(), -2500.0);
    EXPECT_EQ(PropertyList::parseXml("<real>inf</real>").real(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(PropertyList::parseXml("<real>-infinity</real>").real(), -std::numeric_limits<double>::infinity());
    // NaN compares unequal to itself, so it needs isnan in place of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*PropertyList::parseXml("<real>nan</real>").real()));
    EXPECT_THROW(PropertyList::parseXml("<real>abc</real>"), PropertyListError);
}

TEST(PropertyListTests, RepeatedKeysKeepTheLastValue) {
    const auto value = PropertyList::parseXml("<dict><key>a</key><string>1</string><key>a</key><string>2</string></dict>");
    EXPECT_EQ(value.dictionary()->size(), 1u);
    EXPECT_EQ(*value.find("a")->string(), "2");
}

TEST(PropertyListTests, MalformedDocumentsAreRefused) {
    std::string deep;
    // Builds properly nested arrays one level past the limit, so depth is the only thing that can
    // make them fail.
    for (int i = 0; i < PropertyList::maximumDepth + 1; ++i) deep += "<array>";
    for (int i = 0; i < PropertyList::maximumDepth + 1; ++i) deep += "</array>";
    // The name in each pair only labels a failure. In the invalid UTF-8 case the lead byte C3
    // needs a continuation byte from 80 to BF and gets 28 instead.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty", ""},
        {"text only", "hello"},
        {"unknown element", plist("<dict><key>a</key><unknown/></dict>")},
        {"key without value", plist("<dict><key>a</key></dict>")},
        {"value without key", plist("<dict><string>a</string></dict>")},
        {"unclosed dict", plist("<dict><key>a</key><string>b</string>")},
        {"mismatched close", "<array></dict>"},
        {"child inside string", "<string><b/></string>"},
        {"two values in plist", plist("<string>a</string><string>b</string>")},
        {"content after the document", "<string>a</string><string>b</string>"},
        {"unknown entity", "<string>&nbsp;</string>"},
        {"zero character reference", "<string>&#0;</string>"},
        {"surrogate reference", "<string>&#xD800;</string>"},
        {"bad base64", "<data>a===</data>"},
        {"text in true", "<true>yes</true>"},
        {"invalid UTF-8", "<string>\xC3\x28</string>"},
        {"too deep", deep},
        {"unterminated comment", "<!-- <string>a</string>"},
        {"empty plist", "<plist/>"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(PropertyList::parseXml(text), PropertyListError);
    }
}

TEST(BundleTests, FindsTheBundleTwoLevelsAboveTheExecutable) {
    // Dot segments are resolved before the two parent names are compared, so /a/b/.. counts as /a.
    // Both names must match including case, which is why contents is refused. No .app suffix is
    // needed: in the last case the root directory itself is the bundle.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"/Applications/Kelbrin.app/Contents/MacOS/host", "/Applications/Kelbrin.app"},
        {"/Applications/Kelbrin.app/Contents/./MacOS/host", "/Applications/Kelbrin.app"},
        {"/a/b/../Kelbrin.app/Contents/MacOS/host", "/a/Kelbrin.app"},
        {"/usr/local/bin/host", std::nullopt},
        {"/x/contents/MacOS/host", std::nullopt},
        {"host", std::nullopt},
        {"/Contents/MacOS/host", "/"},
    };
    for (const auto& [path, bundle] : cases) {
        SCOPED_TRACE(path);
        const auto found = Bundle::enclosing(path);
        // Settles that both are present or both absent, so inside the if bundle can be
        // dereferenced as well as found.
        ASSERT_EQ(found.has_value(), bundle.has_value());
        if (found) {
            EXPECT_EQ(found->bundlePath(), std::filesystem::path(*bundle));
        }
    }
}

TEST(BundleTests, ReadsInfoPlistOnlyFromARegularFile) {
    CaptureTestSupport::TemporaryDirectory root("bundle");
    const Bundle bundle(root.path() / "Kelbrin.app");
    // Creates Contents along the way, so that only the plist file is absent for the first check.
    std::filesystem::create_directories(bundle.contentsDirectory() / "MacOS");
    EXPECT_THROW(bundle.infoDictionary(), PropertyListError) << "missing";

    std::ofstream(bundle.infoPlistPath()) << plist("<dict><key>CFBundleVersion</key><string>7</string></dict>");
    EXPECT_EQ(*bundle.infoDictionary().find("CFBundleVersion")->string(), "7");

    // The same Bundle object must see the new content, so infoDictionary cannot hold on to an
    // earlier result. The array is a valid property list, but its root is not a dictionary.
    std::ofstream(bundle.infoPlistPath(), std::ios::trunc) << plist("<array/>");
    EXPECT_THROW(bundle.infoDictionary(), PropertyListError) << "not a dictionary";

    std::filesystem::remove(bundle.infoPlistPath());
    // The old file had to be removed first, since mkfifo fails on an existing name. The read must
    // then refuse the FIFO without waiting for a writer.
    ASSERT_EQ(mkfifo(bundle.infoPlistPath().c_str(), 0600), 0);
    EXPECT_THROW(bundle.infoDictionary(), PropertyListError) << "a FIFO does not block the reader";

    std::filesystem::remove(bundle.infoPlistPath());
    const auto real = root.path() / "real.plist";
    std::ofstream(real) << plist("<dict/>");
    // The target is a valid dictionary, so the link itself is the only reason to refuse.
    std::filesystem::create_symlink(real, bundle.infoPlistPath());
    EXPECT_THROW(bundle.infoDictionary(), PropertyListError) << "a symbolic link is not followed";

    // The link has to go first; otherwise the stream below would write through it into real.plist.
    std::filesystem::remove(bundle.infoPlistPath());
    std::ofstream(bundle.infoPlistPath()) << std::string(static_cast<size_t>(Bundle::maximumInfoPlistBytes) + 1, ' ');
    EXPECT_THROW(bundle.infoDictionary(), PropertyListError) << "too large";
}

}  // namespace
}  // namespace CapturePlatform
