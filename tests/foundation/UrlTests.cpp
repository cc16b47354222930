/*
 * Checks how URL text is split into parts, refused, joined and encoded, and which hosts count as
 * loopback. Most checks are tables: a struct holds an input with its expected result, a
 * parameterised fixture carries it, and a single test body runs once per row, so a new case is
 * just a new row. An expected nullopt means the input is refused as a whole, with no partial
 * result. The plain tests chain the functions, feeding encoded segments and queries into join,
 * joined text back into Url::parse, and parsed hosts into the loopback check.
 */
#include "foundation/Url.h"

#include <gtest/gtest.h>

#include <string>

namespace CaptureFoundation {
namespace {

struct ParseCase {
    // Becomes the suffix of the test's name, so it must be unique within the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::string text;
    std::optional<Url> expected;
};

class UrlParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParseTest, Parses) {
    const auto& c = GetParam();
    // Comparing the optionals covers both outcomes in one line: a refusal has to match nullopt,
    // and a success has to equal the expected Url.
    EXPECT_EQ(Url::parse(c.text), c.expected) << c.text;
}

// Builds the expected value without calling the parser, so a parsing error cannot hide on both
// sides of the comparison. The function shares its name with the namespace url; a lookup before ::
// ignores functions, so url::join still finds the namespace.
Url url(std::string scheme, std::string host, std::optional<int64_t> port, std::string path,
        std::optional<std::string> query = std::nullopt, std::optional<std::string> fragment = std::nullopt) {
    // Initialised by position, so the order must follow Url's members; scheme and host are both
    // strings, and swapping them would still compile.
    return Url{std::move(scheme), std::move(host), port, std::move(path), std::move(query), std::move(fragment)};
}

// The port is nullopt when it is missing or empty; 8080 passes, while 0 and 65536 are refused.
// Scheme and host are lower-cased, but the path keeps its case. An IPv6 host is stored without
// brackets and in its short form. Percent escapes in the path stay as written, while one in the
// host is refused. Query and fragment are stored without their "?" and "#", and a missing path
// stays an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParseTest,
    ::testing::Values(
        ParseCase{"https", "https://api.example.com/v1/x?a=b", url("https", "api.example.com", std::nullopt, "/v1/x", "a=b")},
        ParseCase{"noPath", "wss://gw.example.com", url("wss", "gw.example.com", std::nullopt, "")},
        ParseCase{"port", "http://127.0.0.1:8080/", url("http", "127.0.0.1", 8080, "/")},
        ParseCase{"emptyPort", "http://h:/x", url("http", "h", std::nullopt, "/x")},
        ParseCase{"caseFolded", "HTTPS://API.Example.COM/Path", url("https", "api.example.com", std::nullopt, "/Path")},
        ParseCase{"ipv6", "ws://[::1]:9000/s", url("ws", "::1", 9000, "/s")},
        ParseCase{"ipv6Canonical", "ws://[0:0:0:0:0:0:0:1]/", url("ws", "::1", std::nullopt, "/")},
        ParseCase{"fragmentKept", "https://h/p#frag", url("https", "h", std::nullopt, "/p", std::nullopt, "frag")},
        ParseCase{"encodedPath", "https://h/a%20b", url("https", "h", std::nullopt, "/a%20b")},
        ParseCase{"ftpRefused", "ftp://h/x", std::nullopt},
        ParseCase{"fileRefused", "file:///etc/passwd", std::nullopt},
        ParseCase{"relativeRefused", "/v1/x", std::nullopt},
        ParseCase{"noHost", "https:///x", std::nullopt},
        ParseCase{"noAuthority", "https:x", std::nullopt},
        ParseCase{"userinfoRefused", "https://user:pass@h/x", std::nullopt},
        ParseCase{"portZero", "https://h:0/", std::nullopt},
        ParseCase{"portTooLarge", "https://h:65536/", std::nullopt},
        ParseCase{"portHuge", "https://h:99999999999/", std::nullopt},
        ParseCase{"space", "https://h/a b", std::nullopt},
        ParseCase{"crlf", "https://h/a\r\nHost: evil", std::nullopt},
        ParseCase{"percentHost", "https://ev%69l.com/", std::nullopt},
        ParseCase{"empty", "", std::nullopt},
        // The authority ends at "/", "?" or "#"; nothing may follow a port or an IP literal.
        ParseCase{"ipv4Path", "http://127.0.0.1/x", url("http", "127.0.0.1", std::nullopt, "/x")},
        ParseCase{"ipv4Query", "http://127.0.0.1?x", url("http", "127.0.0.1", std::nullopt, "", "x")},
        ParseCase{"ipv4Fragment", "http://127.0.0.1#f", url("http", "127.0.0.1", std::nullopt, "", std::nullopt, "f")},
        ParseCase{"portNoPath", "https://h:8080", url("https", "h", 8080, "")},
        ParseCase{"portQuery", "https://h:8080?a=b", url("https", "h", 8080, "", "a=b")},
        ParseCase{"ipv6Query", "ws://[::1]?x", url("ws", "::1", std::nullopt, "", "x")},
        ParseCase{"textAfterIpv4", "http://127.0.0.1.evil.example/x", std::nullopt},
        ParseCase{"lettersAfterIpv4", "http://127.0.0.1evil.example/x", std::nullopt},
        ParseCase{"textAfterIpv4NoPath", "http://127.0.0.1.evil.example", std::nullopt},
        ParseCase{"textAfterIpv4Port", "http://127.0.0.1:80.evil.example/", std::nullopt},
        ParseCase{"textAfterPort", "https://h:8080x/", std::nullopt},
        ParseCase{"lettersAsPort", "https://h:pw", std::nullopt},
        ParseCase{"textAfterIpv6", "http://[::1]x/", std::nullopt},
        ParseCase{"textAfterIpv6Port", "http://[::1]:9x", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Url, Accessors) {
    auto u = Url::parse("wss://[::1]:9000/s?x=1#f");
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->isSecure());
    EXPECT_TRUE(u->isWebSocket());
    EXPECT_EQ(u->effectivePort(), 9000);
    // The parsed host carries no brackets, so authority has to put them back; otherwise the colons
    // of the address would run into the one before the port.
    EXPECT_EQ(u->authority(), "[::1]:9000");
    // The fragment is left out because HTTP clients do not send it with the request.
    EXPECT_EQ(u->target(), "/s?x=1");
    EXPECT_EQ(u->toString(), "wss://[::1]:9000/s?x=1#f");

    auto plain = Url::parse("http://h");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->isSecure());
    // The text names no port, so the number comes from the scheme: 80 for http and ws, 443 for
    // https.
    EXPECT_EQ(plain->effectivePort(), 80);
    // The path was parsed as empty, but a request line needs at least a slash.
    EXPECT_EQ(plain->target(), "/");
    EXPECT_EQ(Url::parse("https://h")->effectivePort(), 443);
    EXPECT_EQ(Url::parse("ws://h")->effectivePort(), 80);
}

struct JoinCase {
    std::string base;
    std::string path;
    std::optional<std::string> expected;
};

class UrlJoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(UrlJoinTest, KeepsTheBasePathPrefix) {
    const auto& c = GetParam();
    EXPECT_EQ(url::join(c.base, c.path), c.expected) << c.base << " + " << c.path;
}

// Exactly one slash ends up between base and path, whether both, one or neither of them brings it.
// The base's own query and fragment are dropped, so "/base?old=1#frag" plus "/v1" gives
// "/base/v1", while a query in the added path is kept. An empty path leaves the base as it is. A
// space, a line break or a "#" in the path makes the whole join fail, as does a base that
// Url::parse refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlJoinTest,
    ::testing::Values(JoinCase{"https://h/base", "/v1/x", "https://h/base/v1/x"},
                      JoinCase{"https://h/base/", "/v1/x", "https://h/base/v1/x"},
                      JoinCase{"https://h", "/v1/x", "https://h/v1/x"},
                      JoinCase{"https://h/", "/v1/x", "https://h/v1/x"},
                      JoinCase{"https://h/base", "v1/x", "https://h/base/v1/x"},
                      JoinCase{"https://h:8443/a/b", "/c?d=e", "https://h:8443/a/b/c?d=e"},
                      JoinCase{"https://h/base?old=1#frag", "/v1", "https://h/base/v1"},
                      JoinCase{"https://h/base", "", "https://h/base"},
                      JoinCase{"http://[::1]:80/p", "/q", "http://[::1]:80/p/q"},
                      JoinCase{"https://h/base", "/a b", std::nullopt},
                      JoinCase{"https://h/base", "/x#y", std::nullopt},
                      JoinCase{"https://h/base", "/x\r\nHost: e", std::nullopt},
                      JoinCase{"not a url", "/v1", std::nullopt},
                      JoinCase{"ftp://h/base", "/v1", std::nullopt}));

struct EncodeCase {
    std::string input;
    std::string expected;
};

class UrlPathSegmentTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(UrlPathSegmentTest, EncodesAllButUnreserved) {
    EXPECT_EQ(url::percentEncodePathSegment(GetParam().input), GetParam().expected);
}

// Letters, digits and "-._~" pass through; other bytes become "%" and two upper-case hex digits,
// one escape per byte, so a two-byte UTF-8 character gives two. A segment that is exactly "." or
// ".." has its dots escaped too, because path normalisation would otherwise act on it; "..." and
// "../x" keep theirs. The zero byte needs the length constructor, since a plain literal would end
// before it.
INSTANTIATE_TEST_SUITE_P(Cases, UrlPathSegmentTest,
                         ::testing::Values(EncodeCase{"abc-DEF_0.9~", "abc-DEF_0.9~"}, EncodeCase{"a/b", "a%2Fb"},
                                           EncodeCase{"a?b#c", "a%3Fb%23c"}, EncodeCase{"100%", "100%25"},
                                           EncodeCase{"a b+c", "a%20b%2Bc"}, EncodeCase{"a;b=c&d", "a%3Bb%3Dc%26d"},
                                           EncodeCase{"\xC3\xA9", "%C3%A9"}, EncodeCase{std::string("\0", 1), "%00"},
                                           EncodeCase{".", "%2E"}, EncodeCase{"..", "%2E%2E"},
                                           EncodeCase{"...", "..."}, EncodeCase{"../x", "..%2Fx"}, EncodeCase{"", ""}));

TEST(Url, EncodedSegmentStaysOneSegmentWhenJoined) {
    // "%2e%2e" is here because its "%" must itself be escaped to "%25"; left alone, a decoder
    // would turn the id into "..".
    for (std::string id : {"../../admin", "a/b", "x?y=1", "..", "%2e%2e", "a#b"}) {
        auto joined = url::join("https://h/api", "/v1/sessions/" + url::percentEncodePathSegment(id) + "/stop");
        ASSERT_TRUE(joined.has_value()) << id;
        auto parsed = Url::parse(*joined);
        ASSERT_TRUE(parsed.has_value());
        // The "?" of "x?y=1" would start a query here if it had not been escaped.
        EXPECT_FALSE(parsed->query.has_value()) << *joined;
        // Exactly the five segments: api v1 sessions <id> stop.
        EXPECT_EQ(std::count(parsed->path.begin(), parsed->path.end(), '/'), 5) << *joined;
    }
}

TEST(Url, BuildQuery) {
    // The result has no leading "?"; the caller adds it, as the join below does.
    EXPECT_EQ(url::buildQuery({}), "");
    EXPECT_EQ(url::buildQuery({{"a", "1"}, {"b", "x y"}}), "a=1&b=x%20y");
    // Separators inside names and values are escaped, so "k&" cannot split a pair. "+" is escaped
    // as well, since form decoders read it as a space. An empty value keeps its "=".
    EXPECT_EQ(url::buildQuery({{"k&", "v=+"}, {"e", ""}}), "k%26=v%3D%2B&e=");
    auto joined = url::join("https://h/base", "/v1?" + url::buildQuery({{"q", "a&b"}}));
    // The "%26" arrives unchanged, which shows that join does not escape a second time.
    EXPECT_EQ(joined, "https://h/base/v1?q=a%26b");
}

struct LoopbackCase {
    std::string host;
    bool loopback;
};

class UrlLoopbackTest : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(UrlLoopbackTest, Classifies) { EXPECT_EQ(url::isLoopbackHost(GetParam().host), GetParam().loopback) << GetParam().host; }

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlLoopbackTest,
    ::testing::Values(LoopbackCase{"localhost", true}, LoopbackCase{"LocalHost", true}, LoopbackCase{"127.0.0.1", true},
                      LoopbackCase{"127.255.255.254", true}, LoopbackCase{"127.1.2.3", true}, LoopbackCase{"::1", true},
                      LoopbackCase{"[::1]", true}, LoopbackCase{"0:0:0:0:0:0:0:1", true},
                      LoopbackCase{"::ffff:127.0.0.1", true}, LoopbackCase{"[::ffff:127.0.0.1]", true},
                      LoopbackCase{"128.0.0.1", false}, LoopbackCase{"126.255.255.255", false},
                      LoopbackCase{"10.0.0.1", false}, LoopbackCase{"0.0.0.0", false}, LoopbackCase{"::", false},
                      LoopbackCase{"::2", false}, LoopbackCase{"::ffff:10.0.0.1", false},
                      LoopbackCase{"localhost.evil.com", false}, LoopbackCase{"127.0.0.1.evil.com", false},
                      LoopbackCase{"evil-localhost", false}, LoopbackCase{"127.1", false},
                      LoopbackCase{"0x7f.0.0.1", false}, LoopbackCase{"127.000.000.001", false},
                      LoopbackCase{"", false}, LoopbackCase{"[localhost]", false}));

// Ties the check to what the parser stores: an IPv6 host that has lost its brackets and a name
// that has been lower-cased.
TEST(Url, LoopbackFromParsedHost) {
    EXPECT_TRUE(url::isLoopbackHost(Url::parse("ws://[::1]:9/")->host));
    EXPECT_TRUE(url::isLoopbackHost(Url::parse("http://LOCALHOST:9/")->host));
    EXPECT_FALSE(url::isLoopbackHost(Url::parse("https://example.com/")->host));
}

}  // namespace
}  // namespace CaptureFoundation
