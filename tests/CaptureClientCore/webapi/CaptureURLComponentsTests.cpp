// The URL-reference parser under the links and meeting-link rules: parts
// as written, absent versus empty, and hostile texts refused whole.

#include <gtest/gtest.h>

#include "CaptureClientCore/webapi/CaptureURLComponents.h"

namespace {

using namespace CaptureClientCore;

// One text exercises every part at once, so a change in how one part ends also shows in its
// neighbours.
TEST(CaptureURLComponentsTests, PartsAsWrittenAndAbsentVersusEmpty) {
    const auto parts = CaptureURLComponents::parse("Kelbrin://us%65r:pw@Capture:8080/a%2Fb//c/?x=1&y&=z&x=%41#");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "Kelbrin");
    // Parts keep their percent escapes; pathComponents() and queryItems() decode them further
    // down.
    EXPECT_EQ(parts->user, "us%65r");
    EXPECT_EQ(parts->password, "pw");
    EXPECT_EQ(parts->host, "Capture");
    EXPECT_EQ(parts->port, 8080);
    EXPECT_EQ(parts->path, "/a%2Fb//c/");
    // The path is split on "/" before it is decoded, so the escaped slash in "a%2Fb" stays inside
    // one component. The empty segments from "//" and the closing "/" are dropped.
    EXPECT_EQ(parts->pathComponents(), (std::vector<std::string>{"a/b", "c"}));
    // Order and duplicates are kept: "y" without "=" has no value, "=z" has an empty name, and the
    // second "x" decodes %41 to "A".
    EXPECT_EQ(parts->queryItems(), (std::vector<CaptureURLQueryItem>{
                                       {"x", "1"}, {"y", std::nullopt}, {"", "z"}, {"x", "A"}}));
    EXPECT_EQ(parts->fragment, "");
    EXPECT_EQ(parts->string(), "Kelbrin://us%65r:pw@Capture:8080/a%2Fb//c/?x=1&y&=z&x=%41#");

    const auto bare = CaptureURLComponents::parse("https://[::1]/p");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "::1");
    EXPECT_FALSE(bare->user || bare->port || bare->query || bare->fragment);
    // A colon with no digits behind it reads as an absent port, not as port 0 or a refusal.
    EXPECT_EQ(CaptureURLComponents::parse("https://h:/")->port, std::nullopt);
    EXPECT_EQ(CaptureURLComponents::parse("https://@h/")->user, "");
    EXPECT_EQ(CaptureURLComponents::parse("x://h?")->queryItems().size(), 0u);
    EXPECT_FALSE(CaptureURLComponents::parse("mailto:a")->host.has_value());
}

TEST(CaptureURLComponentsTests, HostileTextsAreRefused) {
    // The explicit length 13 carries the NUL and the "b" behind it; a plain literal would end
    // after 11 characters. 65536 is one past the largest port.
    const std::vector<std::string> refused{
        "https://h/a b",
        "https://h/%zz",
        "https://h/%4",
        "https://h/\xC3\xA9",
        std::string("https://h/a\0b", 13),
        "https://h/a\r\nX: y",
        "https://h\t/",
        "https://[::1/",
        "https://[v7.x]/",
        "https://h:80a/",
        "https://h:65536/",
        "https://h:99999999999999999999/",
        "https://h/?q=<script>",
        "https://h/#a#b",
        "1http://h/",
        "ht tp://h/",
        "https://h\\@evil/",
        "https://a\"b/",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(CaptureURLComponents::parse(text).has_value()) << text;
    }
    EXPECT_FALSE(percentDecode("%G1").has_value());
    EXPECT_EQ(percentDecode("a%2fb%2F"), "a/b/");
}

}  // namespace
