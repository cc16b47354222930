// The app's own links: parse tables of hostile and valid shapes, and the
// round trip of built links.

#include <gtest/gtest.h>

#include "CaptureClientCore/webapi/CaptureHandoffError.h"
#include "CaptureClientCore/webapi/CaptureHandoffURL.h"

namespace {

using namespace CaptureClientCore;

// One row for either link type: the text to parse and the id it should yield, so both tables can
// share parsedId.
struct LinkCase {
    const char* name;
    std::string text;
    std::optional<std::string> id;  // nothing: refused with invalidURL
};

// Turns a parse into a value the tables can compare: the id when the link is accepted, nothing
// when it is refused. It also checks what the rows don't state, that an accepted link has version
// 1 and a refusal is invalidURL. Another exception type passes through and fails the test.
template <class Link>
std::optional<std::string> parsedId(const std::string& text) {
    try {
        const Link link = Link::parse(text);
        EXPECT_EQ(link.protocolVersion(), 1);
        // The choice is made at compile time, so the accessor in the branch not taken need not
        // exist on the type being parsed.
        if constexpr (std::is_same_v<Link, CaptureHandoffURL>) {
            return link.handoffId();
        } else {
            return link.challengeId();
        }
    } catch (const CaptureHandoffError& error) {
        EXPECT_EQ(error, CaptureHandoffError::invalidURL());
        return std::nullopt;
    }
}

// The id must be a single path segment of 1 to 256 letters, digits, hyphens or underscores, and
// the version must be the one query item.
TEST(CaptureHandoffURLTests, HandoffLinkTable) {
    const std::string id256(256, 'a');
    // Scheme, host and path match in any case, but the query name does not: Protocol=1 is refused.
    // The version is read as a number, so +1 and 01 both mean 1, while a value of twenty nines
    // does not fit 64 bits and is refused instead of wrapping. Id256 and Id257 stand on either
    // side of the length limit. An empty fragment or user part counts as present, so a bare # or @
    // is enough for a refusal.
    const std::vector<LinkCase> cases{
        {"Valid", "kelbrin://capture/handoff/h_1-X?protocol=1", "h_1-X"},
        {"Capitals", "KELBRIN://CAPTURE/HANDOFF/abc?protocol=1", "abc"},
        {"TrailingSlash", "kelbrin://capture/handoff/abc/?protocol=1", "abc"},
        {"PlusOne", "kelbrin://capture/handoff/abc?protocol=+1", "abc"},
        {"LeadingZero", "kelbrin://capture/handoff/abc?protocol=01", "abc"},
        {"Id256", "kelbrin://capture/handoff/" + id256 + "?protocol=1", id256},
        {"Id257", "kelbrin://capture/handoff/" + id256 + "a?protocol=1", std::nullopt},
        {"CapitalP", "kelbrin://capture/handoff/abc?Protocol=1", std::nullopt},
        {"IdInQuery", "kelbrin://capture/handoff?id=abc&protocol=1", std::nullopt},
        {"ProtocolTwo", "kelbrin://capture/handoff/abc?protocol=2", std::nullopt},
        {"ProtocolEmpty", "kelbrin://capture/handoff/abc?protocol=", std::nullopt},
        {"ProtocolNoValue", "kelbrin://capture/handoff/abc?protocol", std::nullopt},
        {"ProtocolLetters", "kelbrin://capture/handoff/abc?protocol=one", std::nullopt},
        {"ProtocolOverflow", "kelbrin://capture/handoff/abc?protocol=99999999999999999999", std::nullopt},
        {"ProtocolTwice", "kelbrin://capture/handoff/abc?protocol=1&protocol=1", std::nullopt},
        {"NoQuery", "kelbrin://capture/handoff/abc", std::nullopt},
        {"Dot", "kelbrin://capture/handoff/a.b?protocol=1", std::nullopt},
        {"EncodedSpace", "kelbrin://capture/handoff/a%20b?protocol=1", std::nullopt},
        {"EncodedSlash", "kelbrin://capture/handoff/a%2Fb?protocol=1", std::nullopt},
        {"DotDot", "kelbrin://capture/handoff/../abc?protocol=1", std::nullopt},
        {"ExtraSegment", "kelbrin://capture/handoff/abc/def?protocol=1", std::nullopt},
        {"Fragment", "kelbrin://capture/handoff/abc?protocol=1#", std::nullopt},
        {"User", "kelbrin://user@capture/handoff/abc?protocol=1", std::nullopt},
        {"EmptyUser", "kelbrin://@capture/handoff/abc?protocol=1", std::nullopt},
        {"OtherScheme", "https://capture/handoff/abc?protocol=1", std::nullopt},
        {"OtherHost", "kelbrin://capturex/handoff/abc?protocol=1", std::nullopt},
        {"NoAuthority", "kelbrin:/handoff/abc?protocol=1", std::nullopt},
        {"Space", "kelbrin://capture/handoff/a b?protocol=1", std::nullopt},
        {"Empty", "", std::nullopt},
    };
    for (const LinkCase& c : cases) {
        // The row name is added to the failure text because the comparison shows just the two ids.
        EXPECT_EQ(parsedId<CaptureHandoffURL>(c.text), c.id) << c.name;
    }
}

// Here the id travels in the query, so the rules are about its items: exactly one challenge and
// one protocol, in either order, and nothing else.
TEST(CaptureHandoffURLTests, RegistrationLinkTable) {
    // TwoChallenges has the right number of items but no protocol, so counting items would not be
    // enough to refuse it. An escape does not get a refused character in: %2B stands for a plus
    // sign and the id is turned down. The path is compared as a whole, so registers and register/x
    // both fail.
    const std::vector<LinkCase> cases{
        {"Valid", "kelbrin://capture/register?challenge=c-1&protocol=1", "c-1"},
        {"ProtocolFirst", "kelbrin://capture/register?protocol=1&challenge=c-1", "c-1"},
        {"Capitals", "Kelbrin://Capture/REGISTER?challenge=c-1&protocol=1", "c-1"},
        {"TwoChallenges", "kelbrin://capture/register?challenge=a&challenge=b", std::nullopt},
        {"ThirdItem", "kelbrin://capture/register?challenge=a&protocol=1&x=y", std::nullopt},
        {"MissingProtocol", "kelbrin://capture/register?challenge=a", std::nullopt},
        {"ChallengeWithoutValue", "kelbrin://capture/register?challenge&protocol=1", std::nullopt},
        {"ChallengeEmpty", "kelbrin://capture/register?challenge=&protocol=1", std::nullopt},
        {"ChallengeBadCharacter", "kelbrin://capture/register?challenge=a%2Bb&protocol=1", std::nullopt},
        {"ProtocolTwo", "kelbrin://capture/register?challenge=a&protocol=2", std::nullopt},
        {"OtherPath", "kelbrin://capture/registers?challenge=a&protocol=1", std::nullopt},
        {"ExtraSegment", "kelbrin://capture/register/x?challenge=a&protocol=1", std::nullopt},
    };
    for (const LinkCase& c : cases) {
        EXPECT_EQ(parsedId<CaptureInstallationRegistrationURL>(c.text), c.id) << c.name;
    }
}

// Building and parsing have to agree: a link written by url() must parse back to an equal value,
// and the exact text is fixed as well because other programs may open it.
TEST(CaptureHandoffURLTests, BuiltLinksRoundTrip) {
    const CaptureHandoffURL handoff("h-1", 1);
    EXPECT_EQ(handoff.url(), "kelbrin://capture/handoff/h-1?protocol=1");
    EXPECT_EQ(CaptureHandoffURL::parse(handoff.url()), handoff);
    const CaptureInstallationRegistrationURL registration("c_9", 1);
    // The builder writes challenge before protocol, although the parser takes both orders.
    EXPECT_EQ(registration.url(), "kelbrin://capture/register?challenge=c_9&protocol=1");
    EXPECT_EQ(CaptureInstallationRegistrationURL::parse(registration.url()), registration);

    // The constructors apply the same limits as the parser, so an object with another version, an
    // empty id or a slash in the id cannot exist and url() has no such case to handle.
    EXPECT_THROW(CaptureHandoffURL("h-1", 2), CaptureHandoffError);
    EXPECT_THROW(CaptureHandoffURL("", 1), CaptureHandoffError);
    EXPECT_THROW(CaptureInstallationRegistrationURL("c/1", 1), CaptureHandoffError);
}

}  // namespace
