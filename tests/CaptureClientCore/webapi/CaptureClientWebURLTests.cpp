// Web-app page addresses, the companion panel check and canonical titles.

#include <gtest/gtest.h>

#include <functional>

#include "CaptureClientCore/webapi/CaptureClientWebURL.h"
#include "CaptureClientCore/webapi/CaptureHandoffError.h"

namespace {

using namespace CaptureClientCore;
using CaptureFoundation::Url;

Url url(std::string_view text) { return *Url::parse(text); }

template <class F>
void expectTransportFailure(F&& build) {
    try {
        build();
        ADD_FAILURE() << "built";
    } catch (const CaptureHandoffError& error) {
        EXPECT_EQ(error, CaptureHandoffError::transportFailure());
    }
}

TEST(CaptureClientWebURLTests, StartPageReplacesPathQueryAndFragment) {
    const Url base = url("https://app.example.com:8443/some/path?x=1#frag");
    EXPECT_EQ(CaptureWebStartURL::make(base, "inst-1", 1, std::nullopt, std::nullopt).toString(),
              "https://app.example.com:8443/start?captureMode=local_client&installId=inst-1&protocolVersion=1");
    EXPECT_EQ(CaptureWebStartURL::make(url("HTTPS://app.example.com"), "i", 1, std::nullopt, "  Team\n sync & plan ")
                  .toString(),
              "https://app.example.com/start?captureMode=local_client&installId=i&protocolVersion=1&title=Team%20sync%20%26%20plan");

    const CaptureMeetingPrefill prefill("HTTP://ZOOM.US/j/12345678", CaptureMeetingPlatform::zoom, "Weekly");
    EXPECT_EQ(CaptureWebStartURL::make(base, "i", 1, prefill, "ignored").toString(),
              "https://app.example.com:8443/start?captureMode=local_client&installId=i&protocolVersion=1"
              "&meetUrl=https%3A%2F%2Fzoom.us%2Fj%2F12345678&platform=zoom&title=Weekly");
    const CaptureMeetingPrefill untitled("https://zoom.us/j/12345678", CaptureMeetingPlatform::zoom, " \t");
    EXPECT_EQ(untitled.title, std::nullopt);
    EXPECT_EQ(CaptureWebStartURL::make(base, "i", 1, untitled, "a title").query,
              "captureMode=local_client&installId=i&protocolVersion=1&meetUrl=https%3A%2F%2Fzoom.us%2Fj%2F12345678&platform=zoom");

    const std::vector<std::function<void()>> refusals{
        [&] { CaptureWebStartURL::make(url("http://127.0.0.1:3000"), "i", 1, std::nullopt, std::nullopt); },
        [&] { CaptureWebStartURL::make(base, "i", 2, std::nullopt, std::nullopt); },
        [&] { CaptureWebStartURL::make(base, "", 1, std::nullopt, std::nullopt); },
        [&] {
            CaptureWebStartURL::make(base, "i", 1,
                                     CaptureMeetingPrefill("https://zoom.us/j/12345678", CaptureMeetingPlatform::teams,
                                                           std::nullopt),
                                     std::nullopt);
        },
    };
    for (const auto& refusal : refusals) expectTransportFailure(refusal);
}

TEST(CaptureClientWebURLTests, RegistrationPage) {
    EXPECT_EQ(CaptureWebRegistrationURL::make(url("https://app.example.com/x?y#z"), "c 1&2", 1).toString(),
              "https://app.example.com/capture/register?challenge=c%201%262&protocol=1");
    expectTransportFailure([] { CaptureWebRegistrationURL::make(url("https://app.example.com"), "", 1); });
    expectTransportFailure([] { CaptureWebRegistrationURL::make(url("https://app.example.com"), "c", 2); });
    expectTransportFailure([] { CaptureWebRegistrationURL::make(url("http://localhost"), "c", 1); });
}

TEST(CaptureClientWebURLTests, CompanionPanelBuildAndCheck) {
    const Url base = url("https://app.example.com/base?q#f");
    const Url panel = CaptureClientWebURL::companionPanel(base, "team/a b?");
    EXPECT_EQ(panel.toString(), "https://app.example.com/m/team%2Fa%20b%3F");
    EXPECT_EQ(CaptureClientWebURL::make(base, std::nullopt), base);
    expectTransportFailure([&] { CaptureClientWebURL::companionPanel(base, ""); });
    expectTransportFailure([] { CaptureClientWebURL::companionPanel(url("http://localhost"), "m"); });

    struct Case {
        const char* text;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"https://app.example.com/m/team%2Fa%20b%3F", true},
        {"https://elsewhere.example.org:444/m/team%2Fa%20b%3F", true},
        {"  https://app.example.com/m/team%2Fa%20b%3F\n", true},
        {"https://app.example.com/m/team%2fa%20b%3f", false},
        {"https://app.example.com/m/team%2Fa%20b%3F/", false},
        {"https://app.example.com/m/team%2Fa%20b%3F?", false},
        {"https://app.example.com/m/team%2Fa%20b%3F#", false},
        {"https://user@app.example.com/m/team%2Fa%20b%3F", false},
        {"http://app.example.com/m/team%2Fa%20b%3F", false},
        {"https://app.example.com/m/team/a%20b%3F", false},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureClientWebURL::validatedCompanionPanelURL(std::optional<std::string>(c.text), "team/a b?")
                      .has_value(),
                  c.accepted)
            << c.text;
    }
    EXPECT_FALSE(CaptureClientWebURL::validatedCompanionPanelURL(std::optional<Url>(panel), ""));
    EXPECT_FALSE(CaptureClientWebURL::validatedCompanionPanelURL(std::optional<Url>(), "m"));
    EXPECT_EQ(CaptureClientWebURL::validatedCompanionPanelURL(std::optional<Url>(panel), "team/a b?"), panel);
}

TEST(CaptureClientWebURLTests, CanonicalTitleTable) {
    const std::string letters119(119, 'a');
    const std::string emoji = "\U0001F600";
    struct Case {
        const char* name;
        std::optional<std::string> title;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"Absent", std::nullopt, ""},
        {"Spaces", "   ", ""},
        {"Tab", "\t", ""},
        {"InnerLineBreaks", "\n Weekly\r\n\tsync \u2028 call  ", "Weekly sync call"},
        {"OnlyWhiteAndControls", " \x01\x7F \u0085\u00A0", ""},
        {"ControlsDroppedWithoutSpace", "a\x01" "b\u0085c", "abc"},
        {"ZeroWidthSpaceKept", "a\u200Bb", "a\u200Bb"},
        {"ByteOrderMarkIsWhite", "a\uFEFFb", "a b"},
        {"Cut130To120", std::string(130, 'x'), std::string(120, 'x')},
        {"AstralNotSplit", letters119 + emoji, letters119},
        {"AstralFits", std::string(118, 'a') + emoji, std::string(118, 'a') + emoji},
        {"TrailingSpaceAfterCut", letters119 + " more", letters119},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CaptureMeetingPrefill::canonicalTitle(c.title), c.expected) << c.name;
        EXPECT_EQ(CaptureMeetingPrefill::normalizedTitle(c.title),
                  c.expected.empty() ? std::nullopt : std::optional<std::string>(c.expected))
            << c.name;
    }
    const CaptureMeetingPrefill fromMeeting(CaptureDetectedMeeting{"https://teams.live.com/meet/1",
                                                                   CaptureMeetingPlatform::teams},
                                            "  T  ");
    EXPECT_EQ(fromMeeting, CaptureMeetingPrefill("https://teams.live.com/meet/1", CaptureMeetingPlatform::teams, "T"));
}

}  // namespace
