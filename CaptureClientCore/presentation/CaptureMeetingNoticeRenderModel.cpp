/*
 * Supplies the texts of a meeting notice, works out its countdown and screen frame, and converts
 * it to and from JSON. The kind links the parts: it selects the primary label, and the short
 * constructor goes the other way, finding the kind from a label. That constructor delegates to the
 * full one, which drops start-menu flags that do not fit the kind.
 */
#include "CaptureClientCore/presentation/CaptureMeetingNoticeRenderModel.h"

#include <algorithm>

#include "CaptureClientCore/model/CaptureGatewayWireEnum.h"
#include "foundation/Json.h"

namespace CaptureClientCore {

namespace {

namespace json = CaptureFoundation::json;
using CaptureCapability::CaptureText;
using Kind = CaptureMeetingNoticeRenderModel::Kind;

// One table serves both toString and fromString, so the two directions cannot disagree. A new kind
// needs a row here and a larger array size, as well as a case in primaryLabel.
constexpr std::array<wire::EnumText<Kind>, 5> kKinds{{
    {Kind::start, "start"},
    {Kind::stop, "stop"},
    {Kind::accessibility, "accessibility"},
    {Kind::armed, "armed"},
    {Kind::notice, "notice"},
}};

constexpr std::string_view kEventId = "eventId";
constexpr std::string_view kKind = "kind";
constexpr std::string_view kTitleText = "titleText";
constexpr std::string_view kTimeTextValue = "timeTextValue";
constexpr std::string_view kCountdownStartedAtMs = "countdownStartedAtMs";
constexpr std::string_view kExpiresAtMs = "expiresAtMs";
constexpr std::string_view kMeetingAppBundleIdentifiers = "meetingAppBundleIdentifiers";
constexpr std::string_view kMeetingService = "meetingService";
constexpr std::string_view kShowsStartMenu = "showsStartMenu";
constexpr std::string_view kCanOpenMeeting = "canOpenMeeting";

// Compares against labels resolved at the time of the call, so the caller's label must be in the
// same language. With English current, "Stop" gives stop, while "停止" matches nothing and becomes a
// start notice. The start label needs no test of its own because it takes the fallback.
Kind kindForPrimaryLabel(const std::string& label) {
    using Model = CaptureMeetingNoticeRenderModel;
    if (label == Model::stopLabel()) return Kind::stop;
    if (label == Model::allowAccessLabel()) return Kind::accessibility;
    if (label == Model::cancelLabel()) return Kind::armed;
    if (label == Model::dismissLabel()) return Kind::notice;
    return Kind::start;
}

}  // namespace

std::string_view toString(Kind kind) { return wire::textOf(kKinds, kind); }
// The unnamed pointer is not read. It only selects the overload, since C++ cannot overload
// fromString on its return type alone.
std::optional<Kind> fromString(std::string_view text, Kind*) { return wire::valueOf(kKinds, text); }

// Texts are given in the order English, Japanese, French. The dismiss, allow-access, stop and
// cancel labels also identify a kind in kindForPrimaryLabel, so within a language they must differ
// from each other and from the start label; otherwise the first match there decides.
CaptureText CaptureMeetingNoticeRenderModel::dismissLabelText() { return {"Dismiss", "閉じる", "Ignorer"}; }
CaptureText CaptureMeetingNoticeRenderModel::startLabelText() { return {"Start", "始める", "Démarrer"}; }
CaptureText CaptureMeetingNoticeRenderModel::allowAccessLabelText() {
    return {"Allow access", "アクセスを許可", "Autoriser l'accès"};
}
CaptureText CaptureMeetingNoticeRenderModel::stopLabelText() { return {"Stop", "停止", "Arrêter"}; }
CaptureText CaptureMeetingNoticeRenderModel::keepRecordingLabelText() {
    return {"Keep recording", "録音を続ける", "Continuer l'enregistrement"};
}
CaptureText CaptureMeetingNoticeRenderModel::cancelLabelText() { return {"Cancel", "キャンセル", "Annuler"}; }
CaptureText CaptureMeetingNoticeRenderModel::armedTitleText() {
    return {"Ready. Recording starts when you join.", "準備ができました。会議に参加すると録音が始まります。",
            "C'est prêt. L'enregistrement démarre dès que vous rejoignez la réunion."};
}
CaptureText CaptureMeetingNoticeRenderModel::didNotJoinTitleText() {
    return {"Recording didn't start", "録音は始まりませんでした", "L'enregistrement n'a pas démarré"};
}
CaptureText CaptureMeetingNoticeRenderModel::didNotJoinDetailText() {
    return {"You didn't join the meeting.", "会議に参加しませんでした。", "Vous n'avez pas rejoint la réunion."};
}
CaptureText CaptureMeetingNoticeRenderModel::closeLabelText() { return {"Close", "閉じる", "Fermer"}; }
CaptureText CaptureMeetingNoticeRenderModel::moreLabelText() { return {"More options", "その他の操作", "Plus d'options"}; }
CaptureText CaptureMeetingNoticeRenderModel::openMeetingLabelText() {
    return {"Open meeting", "会議を開く", "Ouvrir la réunion"};
}
CaptureText CaptureMeetingNoticeRenderModel::openAppLabelText() { return {"Open Kelbrin", "Kelbrinを開く", "Ouvrir Kelbrin"}; }

// Members initialize in declaration order, so canOpenMeeting can read the already reduced
// this->showsStartMenu; declaring it before showsStartMenu would read an unset value. A stop
// notice passed true for both flags ends with both false.
CaptureMeetingNoticeRenderModel::CaptureMeetingNoticeRenderModel(
    std::string eventId, CaptureText titleText, CaptureText timeText, Kind kind,
    std::optional<int64_t> countdownStartedAtMs, std::optional<int64_t> expiresAtMs,
    std::vector<std::string> meetingAppBundleIdentifiers, std::optional<MeetingObserverProvider> meetingService,
    bool showsStartMenu, bool canOpenMeeting)
    : eventId(std::move(eventId)),
      kind(kind),
      titleText(std::move(titleText)),
      timeTextValue(std::move(timeText)),
      countdownStartedAtMs(countdownStartedAtMs),
      expiresAtMs(expiresAtMs),
      meetingAppBundleIdentifiers(std::move(meetingAppBundleIdentifiers)),
      meetingService(meetingService),
      showsStartMenu(showsStartMenu && kind == Kind::start),
      canOpenMeeting(canOpenMeeting && this->showsStartMenu) {}

CaptureMeetingNoticeRenderModel::CaptureMeetingNoticeRenderModel(std::string eventId, const std::string& title,
                                                                 const std::string& timeText,
                                                                 const std::string& primaryLabel,
                                                                 std::optional<int64_t> countdownStartedAtMs,
                                                                 std::optional<int64_t> expiresAtMs)
    : CaptureMeetingNoticeRenderModel(std::move(eventId), CaptureText::verbatim(title), CaptureText::verbatim(timeText),
                                      kindForPrimaryLabel(primaryLabel), countdownStartedAtMs, expiresAtMs, {},
                                      std::nullopt, false, false) {}

// The inverse of kindForPrimaryLabel while the language stays the same. The return after the
// switch is reached only by a value outside the enum.
std::string CaptureMeetingNoticeRenderModel::primaryLabel() const {
    switch (kind) {
        case Kind::start: return startLabel();
        case Kind::stop: return stopLabel();
        case Kind::accessibility: return allowAccessLabel();
        case Kind::armed: return cancelLabel();
        case Kind::notice: return dismissLabel();
    }
    return startLabel();
}

std::optional<double> CaptureMeetingNoticeRenderModel::countdownFraction(int64_t nowMs) const {
    // A start equal to the expiry would divide by zero and a later one would flip the sign, so
    // both count as having no countdown.
    if (!countdownStartedAtMs || !expiresAtMs || *countdownStartedAtMs >= *expiresAtMs) return std::nullopt;
    // In double precision throughout: the differences of two int64 instants
    // may not fit an int64.
    const double expires = static_cast<double>(*expiresAtMs);
    // This is the share of time left. With a start of 1000 and an expiry of 11000, a time of 3500
    // gives 7500 / 10000 = 0.75; 12000 gives -0.1, clamped to 0, and 0 gives 1.1, clamped to 1.
    const double fraction = (expires - static_cast<double>(nowMs)) / (expires - static_cast<double>(*countdownStartedAtMs));
    return std::clamp(fraction, 0.0, 1.0);
}

CaptureFoundation::JsonValue CaptureMeetingNoticeRenderModel::toJson() const {
    CaptureFoundation::JsonValue out = CaptureFoundation::JsonValue::object();
    json::put(out, kEventId, eventId);
    json::put(out, kKind, kind);
    json::put(out, kTitleText, titleText);
    json::put(out, kTimeTextValue, timeTextValue);
    json::putIfPresent(out, kCountdownStartedAtMs, countdownStartedAtMs);
    json::putIfPresent(out, kExpiresAtMs, expiresAtMs);
    json::put(out, kMeetingAppBundleIdentifiers, meetingAppBundleIdentifiers);
    json::putIfPresent(out, kMeetingService, meetingService);
    json::put(out, kShowsStartMenu, showsStartMenu);
    json::put(out, kCanOpenMeeting, canOpenMeeting);
    return out;
}

// Fills a default-built model field by field instead of calling the full constructor, so the flag
// reductions made there are not applied to what is read.
CaptureMeetingNoticeRenderModel CaptureMeetingNoticeRenderModel::fromJson(const CaptureFoundation::JsonValue& object) {
    json::requireObject(object);
    CaptureMeetingNoticeRenderModel model;
    model.eventId = json::required<std::string>(object, kEventId);
    model.kind = json::required<Kind>(object, kKind);
    model.titleText = json::required<CaptureText>(object, kTitleText);
    model.timeTextValue = json::required<CaptureText>(object, kTimeTextValue);
    model.countdownStartedAtMs = json::optional<int64_t>(object, kCountdownStartedAtMs);
    model.expiresAtMs = json::optional<int64_t>(object, kExpiresAtMs);
    // Required even when there are no apps, because toJson writes the list unconditionally, unlike
    // the three optionals.
    model.meetingAppBundleIdentifiers = json::required<std::vector<std::string>>(object, kMeetingAppBundleIdentifiers);
    model.meetingService = json::optional<MeetingObserverProvider>(object, kMeetingService);
    model.showsStartMenu = json::required<bool>(object, kShowsStartMenu);
    model.canOpenMeeting = json::required<bool>(object, kCanOpenMeeting);
    return model;
}

CaptureScreenRect CaptureMeetingNoticePlacement::frame(const CaptureScreenRect& visibleFrame) {
    constexpr double noticeWidth = CaptureMeetingNoticeRenderModel::width;
    constexpr double noticeHeight = CaptureMeetingNoticeRenderModel::height;
    // The right-aligned position wins unless it would start left of the inset. A visible frame at
    // 0, 0 of 1440 by 900 gives x = 1440 - 468 - 16 = 956 and y = 900 - 72 - 16 = 812. At a width
    // of 400 the first term wins with x = 16, and the notice, which is not shrunk, runs to 484,
    // past the right edge.
    const double x = std::max(visibleFrame.minX() + inset, visibleFrame.maxX() - noticeWidth - inset);
    const double y = std::max(visibleFrame.minY() + inset, visibleFrame.maxY() - noticeHeight - inset);
    return CaptureScreenRect{x, y, noticeWidth, noticeHeight};
}

}  // namespace CaptureClientCore
