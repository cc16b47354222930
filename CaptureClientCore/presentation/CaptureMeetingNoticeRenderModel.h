#pragma once

// The small floating notice shown near the top-right corner around a
// meeting: an offer to start recording, a prompt to stop, a request for
// Accessibility access, the armed state, or a plain notice. Values only;
// the app builds one for each notice it shows.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureClientCore/diagnostics/CaptureAppLanguage.h"
#include "CaptureClientCore/model/MeetingObserverProvider.h"
#include "CaptureClientCore/presentation/CaptureScreenRect.h"
#include "foundation/JsonFwd.h"

namespace CaptureClientCore {

struct CaptureMeetingNoticeRenderModel {
    // Raw values are the case names.
    enum class Kind { start, stop, accessibility, armed, notice };

    static constexpr int64_t width = 468;
    static constexpr int64_t height = 72;
    static constexpr int64_t entranceDurationMs = 180;

    // Button and title texts of the notice, in the three languages, and
    // resolved for the current app language.
    static CaptureCapability::CaptureText dismissLabelText();
    static CaptureCapability::CaptureText startLabelText();
    static CaptureCapability::CaptureText allowAccessLabelText();
    static CaptureCapability::CaptureText stopLabelText();
    static CaptureCapability::CaptureText keepRecordingLabelText();
    static CaptureCapability::CaptureText cancelLabelText();
    static CaptureCapability::CaptureText armedTitleText();
    static CaptureCapability::CaptureText didNotJoinTitleText();
    static CaptureCapability::CaptureText didNotJoinDetailText();
    static CaptureCapability::CaptureText closeLabelText();
    static CaptureCapability::CaptureText moreLabelText();
    static CaptureCapability::CaptureText openMeetingLabelText();
    static CaptureCapability::CaptureText openAppLabelText();
    static std::string dismissLabel() { return dismissLabelText().resolved(); }
    static std::string startLabel() { return startLabelText().resolved(); }
    static std::string allowAccessLabel() { return allowAccessLabelText().resolved(); }
    static std::string stopLabel() { return stopLabelText().resolved(); }
    static std::string keepRecordingLabel() { return keepRecordingLabelText().resolved(); }
    static std::string cancelLabel() { return cancelLabelText().resolved(); }
    static std::string armedTitle() { return armedTitleText().resolved(); }
    static std::string didNotJoinTitle() { return didNotJoinTitleText().resolved(); }
    static std::string didNotJoinDetail() { return didNotJoinDetailText().resolved(); }
    static std::string closeLabel() { return closeLabelText().resolved(); }
    static std::string moreLabel() { return moreLabelText().resolved(); }
    static std::string openMeetingLabel() { return openMeetingLabelText().resolved(); }
    static std::string openAppLabel() { return openAppLabelText().resolved(); }

    std::string eventId;
    Kind kind = Kind::start;
    CaptureCapability::CaptureText titleText;
    CaptureCapability::CaptureText timeTextValue;
    std::optional<int64_t> countdownStartedAtMs;
    std::optional<int64_t> expiresAtMs;
    std::vector<std::string> meetingAppBundleIdentifiers;
    std::optional<MeetingObserverProvider> meetingService;
    bool showsStartMenu = false;  // only ever true for a start notice
    bool canOpenMeeting = false;  // only ever true with the start menu

    // The full form: the start menu is kept only for a start notice, the
    // open-meeting offer only with the start menu.
    CaptureMeetingNoticeRenderModel(std::string eventId, CaptureCapability::CaptureText titleText,
                                    CaptureCapability::CaptureText timeText, Kind kind,
                                    std::optional<int64_t> countdownStartedAtMs, std::optional<int64_t> expiresAtMs,
                                    std::vector<std::string> meetingAppBundleIdentifiers,
                                    std::optional<MeetingObserverProvider> meetingService, bool showsStartMenu,
                                    bool canOpenMeeting);
    // For plain strings: the texts are the same in all three languages, and
    // the kind is the one whose primary label (in the current app language)
    // is `primaryLabel`, a start notice for any other label.
    CaptureMeetingNoticeRenderModel(std::string eventId, const std::string& title, const std::string& timeText,
                                    const std::string& primaryLabel, std::optional<int64_t> countdownStartedAtMs,
                                    std::optional<int64_t> expiresAtMs);

    std::string title() const { return titleText.resolved(); }
    std::string timeText() const { return timeTextValue.resolved(); }
    std::string primaryLabel() const;
    bool isMeetingEnd() const { return kind == Kind::stop; }
    bool hasSingleAction() const { return kind == Kind::armed || kind == Kind::notice; }
    // 1 at the countdown's start falling to 0 at expiry, clamped to 0…1;
    // absent without a proper countdown.
    std::optional<double> countdownFraction(int64_t nowMs) const;
    std::string accessibilityLabel() const { return title() + ", " + timeText(); }

    // Keys are the field names in field order; the three optionals are left
    // out when absent. Reading keeps the stored values as they are.
    CaptureFoundation::JsonValue toJson() const;
    static CaptureMeetingNoticeRenderModel fromJson(const CaptureFoundation::JsonValue& json);

    bool operator==(const CaptureMeetingNoticeRenderModel&) const = default;

private:
    CaptureMeetingNoticeRenderModel() = default;
};

std::string_view toString(CaptureMeetingNoticeRenderModel::Kind kind);
std::optional<CaptureMeetingNoticeRenderModel::Kind> fromString(std::string_view text,
                                                                CaptureMeetingNoticeRenderModel::Kind*);

class CaptureMeetingNoticePlacement {
public:
    CaptureMeetingNoticePlacement() = delete;

    static constexpr double inset = 16;

    // The notice's frame in the visible frame of its screen: `inset` points
    // in from the right and top edges, or from the left and bottom edges
    // when the visible frame is too small.
    static CaptureScreenRect frame(const CaptureScreenRect& visibleFrame);
};

}  // namespace CaptureClientCore

CAPTURE_JSON_ENUM(CaptureClientCore::CaptureMeetingNoticeRenderModel::Kind);
