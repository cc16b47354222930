// Meeting links in text: a table of links and hostile texts, list order,
// and normalization for a known service.

#include <gtest/gtest.h>

#include "CaptureClientCore/webapi/CaptureMeetingURLDetector.h"
#include "foundation/Json.h"

namespace {

using namespace CaptureClientCore;
using Platform = CaptureMeetingPlatform;

// Finds a meeting link in free text and returns it in a normal form together with its service, or
// nothing. The table feeds single texts to detect and compares both parts, where an empty
// expectation means that no link may be found. The list form applies the same search to several
// optional texts in order. The normalize tests are stricter: the whole text must be one link, and
// of the service asked for. The last test covers how a result is written to JSON and read back.
struct DetectCase {
    const char* name;
    std::string text;
    std::optional<CaptureDetectedMeeting> expected;
};

CaptureDetectedMeeting found(std::string url, Platform platform) { return {std::move(url), platform}; }

// A text is cut at white space, quotes, angle brackets, pipes and backticks, and surrounding
// parentheses and closing punctuation are dropped. A missing scheme or http becomes https, and the
// host is put in lower case while paths stay case-sensitive. A user, a password, a port (even 443)
// or another scheme rules the link out.
TEST(CaptureMeetingURLDetectorTests, DetectionTable) {
    // Meet needs its exact host and three non-empty groups of ASCII letters. Zoom also takes
    // subdomains, but only after a dot, so "evilzoom.us" fails, and its number has 8 to 14 ASCII
    // digits. The number may come from the query: a confno without a value gives way to
    // meetingNumber, and "1234%35678" decodes to "12345678" (%35 is "5") while the returned link
    // keeps the encoded form. A path such as "/j/abc" is refused without falling back to the
    // query. Teams allows the meetup-join path on the work host but not on teams.live.com.
    const std::vector<DetectCase> cases{
        {"Meet", "Join https://meet.google.com/abc-defg-hij now", found("https://meet.google.com/abc-defg-hij", Platform::googleMeet)},
        {"MeetAnyGroupLengths", "meet.google.com/a-bcdefgh-ij", found("https://meet.google.com/a-bcdefgh-ij", Platform::googleMeet)},
        {"MeetInParentheses", "(https://meet.google.com/abc-defg-hij)", found("https://meet.google.com/abc-defg-hij", Platform::googleMeet)},
        {"MeetInAngleBrackets", "<https://meet.google.com/abc-defg-hij>", found("https://meet.google.com/abc-defg-hij", Platform::googleMeet)},
        {"MeetInTypographicQuotes", "\u201Chttps://meet.google.com/abc-defg-hij\u201D", found("https://meet.google.com/abc-defg-hij", Platform::googleMeet)},
        {"MeetWithDigit", "https://meet.google.com/abc-d3fg-hij", std::nullopt},
        {"MeetAccented", "https://meet.google.com/abc-d\u00E9fg-hij", std::nullopt},
        {"MeetTwoGroups", "https://meet.google.com/abc-defg", std::nullopt},
        {"MeetFourGroups", "https://meet.google.com/abc-defg-hij-klm", std::nullopt},
        {"MeetEmptyGroup", "https://meet.google.com/abc--hij", std::nullopt},
        {"MeetSubdomain", "https://x.meet.google.com/abc-defg-hij", std::nullopt},
        {"HttpBecomesHttps", "http://meet.google.com/abc-defg-hij", found("https://meet.google.com/abc-defg-hij", Platform::googleMeet)},
        {"Port", "https://meet.google.com:443/abc-defg-hij", std::nullopt},
        {"User", "https://me@meet.google.com/abc-defg-hij", std::nullopt},
        {"Password", "https://me:pw@zoom.us/j/12345678", std::nullopt},
        {"OtherScheme", "ftp://meet.google.com/abc-defg-hij", std::nullopt},
        {"JavascriptScheme", "javascript://zoom.us/j/12345678", std::nullopt},
        {"HostInCapitals", "Call: HTTPS://ZOOM.US/j/123456789?pwd=x.", found("https://zoom.us/j/123456789?pwd=x", Platform::zoom)},
        {"QuestionMarkAfterLink", "Is it https://zoom.us/j/123456789?", found("https://zoom.us/j/123456789", Platform::zoom)},
        {"ZoomSubdomain", "us02web.zoom.us/j/12345678901", found("https://us02web.zoom.us/j/12345678901", Platform::zoom)},
        {"ZoomLookalikeHost", "https://evilzoom.us/j/12345678", std::nullopt},
        {"ZoomWebClient", "https://zoom.us/wc/12345678/join", found("https://zoom.us/wc/12345678/join", Platform::zoom)},
        {"Zoom7Digits", "https://zoom.us/j/1234567", std::nullopt},
        {"Zoom8Digits", "https://zoom.us/j/12345678", found("https://zoom.us/j/12345678", Platform::zoom)},
        {"Zoom14Digits", "https://zoom.us/j/12345678901234", found("https://zoom.us/j/12345678901234", Platform::zoom)},
        {"Zoom15Digits", "https://zoom.us/j/123456789012345", std::nullopt},
        {"ZoomNonAsciiDigits", "https://zoom.us/j/\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18", std::nullopt},
        {"ZoomCapitalJ", "https://zoom.us/J/12345678", std::nullopt},
        {"ZoomConfno", "https://zoom.us/j?confno=12345678", found("https://zoom.us/j?confno=12345678", Platform::zoom)},
        {"ZoomConfnoWithoutValue", "https://zoom.us/join?confno&meetingNumber=87654321", found("https://zoom.us/join?confno&meetingNumber=87654321", Platform::zoom)},
        {"ZoomEncodedConfno", "https://zoom.us/join?confno=1234%35678", found("https://zoom.us/join?confno=1234%35678", Platform::zoom)},
        {"ZoomPathWinsOverQuery", "https://zoom.us/j/abc?confno=12345678", std::nullopt},
        {"TeamsMeet", "https://teams.live.com/meet/9876543210", found("https://teams.live.com/meet/9876543210", Platform::teams)},
        {"TeamsMeetupJoin", "https://teams.microsoft.com/l/meetup-join/19%3ameeting/0?context=x", found("https://teams.microsoft.com/l/meetup-join/19%3ameeting/0?context=x", Platform::teams)},
        {"TeamsCloud", "https://teams.cloud.microsoft/meet/123", found("https://teams.cloud.microsoft/meet/123", Platform::teams)},
        {"TeamsConsumerMeetupJoin", "https://teams.live.com/l/meetup-join/19/0", std::nullopt},
        {"TeamsSubdomain", "https://x.teams.microsoft.com/meet/123", std::nullopt},
        {"TeamsMeetLetters", "https://teams.microsoft.com/meet/12a", std::nullopt},
        {"TeamsCapitalMeet", "https://teams.microsoft.com/Meet/123", std::nullopt},
        {"SchemeAfterNonScheme", "x y1$://zoom.us/j/12345678", std::nullopt},
        {"FirstInTextWins", "zoom.us/j/12345678 then meet.google.com/abc-defg-hij", found("https://zoom.us/j/12345678", Platform::zoom)},
        {"SeparatedByPipeAndBacktick", "a|`https://zoom.us/j/12345678`|b", found("https://zoom.us/j/12345678", Platform::zoom)},
        {"OnlySeparators", " \t\n\"'<>|`", std::nullopt},
        {"Empty", "", std::nullopt},
        {"NotALink", "lunch at noon", std::nullopt},
    };
    for (const DetectCase& c : cases) {
        // Wrapping the text in an optional selects the overload for a single text, and the case
        // name identifies the row when a comparison fails.
        EXPECT_EQ(CaptureMeetingURLDetector::detect(std::optional<std::string>(c.text)), c.expected) << c.name;
    }
    // An absent text gives the same result as one without a link, so callers can pass an optional
    // field straight through.
    EXPECT_EQ(CaptureMeetingURLDetector::detect(std::optional<std::string>()), std::nullopt);
}

// The order of the list decides, not the service. Absent elements and those without a link are
// passed over, and the search ends at the first hit.
TEST(CaptureMeetingURLDetectorTests, ListFormTakesTheFirstElementWithALink) {
    // Two of the elements hold a valid link. The Teams one stands before the Meet one and has to
    // win.
    const std::vector<std::optional<std::string>> fields{std::nullopt, "no link", "https://teams.live.com/meet/1",
                                                         "https://meet.google.com/abc-defg-hij"};
    EXPECT_EQ(CaptureMeetingURLDetector::detect(fields), found("https://teams.live.com/meet/1", Platform::teams));
    // A list with nothing but absent elements ends without a result and without an error.
    EXPECT_EQ(CaptureMeetingURLDetector::detect(std::vector<std::optional<std::string>>{std::nullopt}), std::nullopt);
}

TEST(CaptureMeetingURLDetectorTests, NormalizeChecksOneServiceAndTheWholeText) {
    // White space at both ends is trimmed and the missing scheme is added, so a pasted address
    // comes back in the form that detect would return.
    EXPECT_EQ(CaptureMeetingURLDetector::normalize("  zoom.us/j/12345678\n", Platform::zoom), "https://zoom.us/j/12345678");
    // The link itself is valid, but it belongs to another service than the one asked for.
    EXPECT_EQ(CaptureMeetingURLDetector::normalize("https://zoom.us/j/12345678", Platform::teams), std::nullopt);
    // detect would find this link inside the sentence. normalize refuses it because of the word in
    // front, as the text has to be the link and nothing else.
    EXPECT_EQ(CaptureMeetingURLDetector::normalize("see https://zoom.us/j/12345678", Platform::zoom), std::nullopt);
}

TEST(CaptureMeetingURLDetectorTests, DetectedMeetingJson) {
    namespace json = CaptureFoundation::json;
    const CaptureDetectedMeeting meeting = found("https://zoom.us/j/12345678", Platform::zoom);
    EXPECT_EQ(CaptureDetectedMeeting::fromJson(meeting.toJson()), meeting);
    // A platform name outside the known ones throws instead of turning into a default, and so does
    // the missing key below.
    EXPECT_THROW(CaptureDetectedMeeting::fromJson(json::parse(R"({"url":"u","platform":"webex"})")),
                 CaptureFoundation::JsonDecodingError);
    EXPECT_THROW(CaptureDetectedMeeting::fromJson(json::parse(R"({"url":"u"})")), CaptureFoundation::JsonDecodingError);
    // The null pointer only carries the type: it makes overload resolution pick the fromString of
    // this enum. Names are matched exactly, so "Zoom" with a capital finds nothing.
    EXPECT_EQ(fromString("google_meet", static_cast<Platform*>(nullptr)), Platform::googleMeet);
    EXPECT_EQ(fromString("Zoom", static_cast<Platform*>(nullptr)), std::nullopt);
}

}  // namespace
