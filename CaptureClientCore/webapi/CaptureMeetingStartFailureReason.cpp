/*
 * Maps each start-failure reason to three things through one constant table: its raw word, its
 * message group and the text the user sees. The object stores only the enum value, and the
 * accessors look the rest up by using that value as an index into the table. The table therefore
 * has to stay in enum order. fromRawValue goes the other way by searching the words, and logDetail
 * combines the raw word with caller-supplied context.
 */
#include "CaptureClientCore/webapi/CaptureMeetingStartFailureReason.h"

#include "foundation/LogFieldSanitizer.h"

namespace CaptureClientCore {

namespace {

using CaptureCapability::CaptureText;
using Reason = CaptureMeetingStartFailureReason;

// Reasons that call for the same action from the user share one message. Five reasons map to
// reopen, one each to front and notFound, and the other fourteen to generic.
enum class Group { reopen, front, notFound, generic };

struct Entry {
    Reason::Value value;
    std::string_view rawValue;
    Group group;
};

// The position of an entry must equal the numeric value of its enumerator, because the
// constructor, rawValue() and ownerText() index by value and never compare the value field. For
// example documentLost is 5, and kEntries[5] holds "document_lost". A reason inserted in the enum
// but not at the same place here would shift the word and message of those after it. Too few
// entries would still compile, leaving the last ones with an empty word.
constexpr std::array<Entry, 21> kEntries{{
    {Reason::noObserverAuthority, "no_observer_authority", Group::reopen},
    {Reason::chromeAudioUnavailable, "chrome_audio_unavailable", Group::reopen},
    {Reason::registerFailed, "register_failed", Group::generic},
    {Reason::unauthorized, "unauthorized", Group::generic},
    {Reason::noForegroundAuthority, "no_foreground_authority", Group::front},
    {Reason::documentLost, "document_lost", Group::reopen},
    {Reason::observerChanged, "observer_changed", Group::reopen},
    {Reason::desktopSourceUnavailable, "desktop_source_unavailable", Group::generic},
    {Reason::handoffFailed, "handoff_failed", Group::generic},
    {Reason::invalidResponse, "invalid_response", Group::generic},
    {Reason::bridgeUnavailable, "bridge_unavailable", Group::generic},
    {Reason::prepareTimeout, "prepare_timeout", Group::generic},
    {Reason::prepareRejected, "prepare_rejected", Group::generic},
    {Reason::handoffRejected, "handoff_rejected", Group::generic},
    {Reason::meetingEnded, "meeting_ended", Group::generic},
    {Reason::authorityLost, "authority_lost", Group::generic},
    {Reason::superseded, "superseded", Group::generic},
    {Reason::notRegistered, "not_registered", Group::generic},
    {Reason::calendarMeetingNotFound, "calendar_meeting_not_found", Group::notFound},
    {Reason::lobbyGone, "lobby_gone", Group::reopen},
    {Reason::failed, "failed", Group::generic},
}};

// The texts are function-local statics, so the reference returned here, and by ownerText(), stays
// valid after the call.
const CaptureText& textOf(Group group) {
    static const CaptureText reopen{"Open the meeting again to start the transcript.",
                                    "文字起こしを始めるには、会議をもう一度開いてください。",
                                    "Rouvrez la réunion pour démarrer la transcription."};
    static const CaptureText front{
        "Bring the meeting to the front in Chrome, then press Start transcript again.",
        "Chromeで会議を前面に表示してから、もう一度「文字起こしを始める」を押してください。",
        "Affichez la réunion au premier plan dans Chrome, puis appuyez de nouveau sur « Démarrer la transcription »."};
    static const CaptureText notFound{
        "Kelbrin couldn't find this meeting in Chrome. Open it in Chrome, then press Start again.",
        "Chromeでこの会議が見つかりませんでした。Chromeで開いてから、もう一度開始してください。",
        "Kelbrin ne trouve pas cette réunion dans Chrome. Ouvrez-la dans Chrome, puis relancez."};
    static const CaptureText generic{"Couldn\u2019t start the transcript. Please try again.",
                                     "文字起こしを始められませんでした。もう一度お試しください。",
                                     "Impossible de démarrer la transcription. Réessayez."};
    switch (group) {
        case Group::reopen: return reopen;
        case Group::front: return front;
        case Group::notFound: return notFound;
        case Group::generic: return generic;
    }
    // Reached only by a value outside the four enumerators.
    return generic;
}

}  // namespace

// The base class receives the type name joined to the raw word, so documentLost gives
// "CaptureMeetingStartFailureReason.document_lost". The value is used as an index without a range
// check, so it must be one of the enumerators.
CaptureMeetingStartFailureReason::CaptureMeetingStartFailureReason(Value value)
    : CaptureError("CaptureMeetingStartFailureReason." + std::string(kEntries[static_cast<size_t>(value)].rawValue)),
      value_(value) {}

const std::array<CaptureMeetingStartFailureReason, 21>& CaptureMeetingStartFailureReason::allCases() {
    // Built once, on the first call, in enum order. Each enumerator converts through the implicit
    // constructor, which reads kEntries. The class has no default constructor, so a list with
    // fewer than 21 items does not compile.
    static const std::array<CaptureMeetingStartFailureReason, 21> all = [] {
        return std::array<CaptureMeetingStartFailureReason, 21>{
            noObserverAuthority, chromeAudioUnavailable, registerFailed,    unauthorized,        noForegroundAuthority,
            documentLost,        observerChanged,        desktopSourceUnavailable, handoffFailed, invalidResponse,
            bridgeUnavailable,   prepareTimeout,         prepareRejected,   handoffRejected,     meetingEnded,
            authorityLost,       superseded,             notRegistered,     calendarMeetingNotFound, lobbyGone,
            failed};
    }();
    return all;
}

// Compares whole words, case included: "failed" is found, "Failed" and an empty text give nullopt.
std::optional<CaptureMeetingStartFailureReason> CaptureMeetingStartFailureReason::fromRawValue(std::string_view rawValue) {
    for (const Entry& entry : kEntries) {
        if (entry.rawValue == rawValue) return CaptureMeetingStartFailureReason(entry.value);
    }
    return std::nullopt;
}

std::string_view CaptureMeetingStartFailureReason::rawValue() const { return kEntries[static_cast<size_t>(value_)].rawValue; }

const CaptureText& CaptureMeetingStartFailureReason::ownerText() const {
    return textOf(kEntries[static_cast<size_t>(value_)].group);
}

std::string CaptureMeetingStartFailureReason::ownerMessage() const { return ownerText().resolved(); }

std::string CaptureMeetingStartFailureReason::logDetail(const std::optional<std::string>& provider,
                                                        std::string_view surface) const {
    // Both texts come from outside (page and window observations): each
    // stays one field of the line.
    const std::string providerField = provider ? CaptureFoundation::sanitizeLogField(*provider) : std::string("none");
    // The raw word comes from kEntries and goes in as it is. An absent provider is written as
    // "none", while a present but empty one goes through the sanitizer instead.
    return "event=failed reason=" + std::string(rawValue()) + " provider=" + providerField +
           " surface=" + CaptureFoundation::sanitizeLogField(surface);
}

}  // namespace CaptureClientCore
