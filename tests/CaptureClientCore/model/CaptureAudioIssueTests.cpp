/*
 * Checks how a capture failure becomes one CaptureAudioIssue and how that issue is then named and
 * worded. Failures arrive in two forms, an error (by value or as an exception_ptr) or an optional
 * reason text, and both are classified together with the source kind that was being captured. When
 * the failure itself does not settle the issue, the kind picks the default. The last two tests
 * take the resulting values on to their string names and to messages in the current app language.
 * The tests share only two constants, so they can run in any order.
 */
#include "CaptureClientCore/model/CaptureAudioIssue.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "CaptureClientCore/model/CaptureClientError.h"
#include "CaptureClientCore/model/CaptureCapabilityError.h"

namespace CaptureClientCore {
namespace {

using CaptureCapability::CaptureAppLanguage;
using CaptureCapability::CaptureCapabilityError;
using Issue = CaptureAudioIssue;
constexpr auto mic = CaptureSourceKind::microphone;
constexpr auto meeting = CaptureSourceKind::meetingAudio;

TEST(CaptureAudioIssueTests, ClassifiesCapabilityErrorsByCase) {
    // One error with the issue expected for each source kind, since the same error may be reported
    // differently for the two.
    struct Case {
        CaptureCapabilityError error;
        Issue forMicrophone;
        Issue forMeetingAudio;
    };
    // The rows fall into three groups. The first three give the same specific issue for both
    // kinds. The next four follow the kind, so invalidAudioFormat is microphoneUnavailable for mic
    // but meetingAudioUnavailable for meeting. From unsupportedApplication on, the answer is
    // meetingAudioUnavailable even when the kind is mic.
    const Case cases[] = {
        {CaptureCapabilityError::noCapturableProcessGroup("us.zoom.xos"), Issue::meetingAppNotRunning, Issue::meetingAppNotRunning},
        {CaptureCapabilityError::emptyProcessGroup("x"), Issue::meetingAppNotRunning, Issue::meetingAppNotRunning},
        {CaptureCapabilityError::captureAlreadyRunning(), Issue::audioBusy, Issue::audioBusy},
        {CaptureCapabilityError::invalidAudioFormat("x"), Issue::microphoneUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::microphoneUnavailable("x"), Issue::microphoneUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::audioDeviceUnavailable("x"), Issue::microphoneUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::unsupportedOperatingSystem("x"), Issue::microphoneUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::unsupportedApplication("x"), Issue::meetingAudioUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::processTapUnavailable("x"), Issue::meetingAudioUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::processTapStartFailed("x"), Issue::meetingAudioUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::processTapRuntimeFailed("x"), Issue::meetingAudioUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::wholeSystemCaptureForbidden(), Issue::meetingAudioUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::captureNotRunning(), Issue::meetingAudioUnavailable, Issue::meetingAudioUnavailable},
        {CaptureCapabilityError::processTapStartTimedOut(), Issue::meetingAudioUnavailable, Issue::meetingAudioUnavailable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audioIssueForError(c.error, mic), c.forMicrophone) << c.error.description();
        EXPECT_EQ(audioIssueForError(c.error, meeting), c.forMeetingAudio) << c.error.description();
        // The exception_ptr overload has to recover the concrete type from the pointer before it
        // can classify by case, so it must agree with the direct call.
        EXPECT_EQ(audioIssueForError(std::make_exception_ptr(c.error), mic), c.forMicrophone) << c.error.description();
    }
}

TEST(CaptureAudioIssueTests, OtherErrorsGiveTheKindsDefault) {
    const std::runtime_error plain("boom");
    EXPECT_EQ(audioIssueForError(plain, mic), Issue::microphoneUnavailable);
    EXPECT_EQ(audioIssueForError(plain, meeting), Issue::meetingAudioUnavailable);
    // Client errors are not matched by case here: spoolFull yields the microphone default, not
    // storageUnavailable.
    EXPECT_EQ(audioIssueForError(CaptureClientError::spoolFull(), mic), Issue::microphoneUnavailable);
    // A thrown int does not derive from std::exception, so catching only that base would let it
    // escape.
    EXPECT_EQ(audioIssueForError(std::make_exception_ptr(42), meeting), Issue::meetingAudioUnavailable);
    // Rethrowing a null exception_ptr is undefined, so the null pointer has to be handled before
    // any rethrow.
    EXPECT_EQ(audioIssueForError(std::exception_ptr{}, mic), Issue::microphoneUnavailable);
}

TEST(CaptureAudioIssueTests, ClassifiesReadinessReasons) {
    struct Case {
        std::optional<std::string> reason;
        CaptureSourceKind kind;
        Issue expected;
    };
    // A reason that equals a case name wins over the kind, as "microphoneMissing" does for
    // meeting. One full sentence also maps to microphoneMissing. Matching is exact, so a capital
    // first letter in either form falls back to the kind's default, as do absent, empty and
    // unrecognised reasons.
    const Case cases[] = {
        {std::nullopt, meeting, Issue::meetingAudioUnavailable},
        {std::nullopt, mic, Issue::microphoneUnavailable},
        {"audioBusy", mic, Issue::audioBusy},
        {"audioBusy", meeting, Issue::audioBusy},
        {"storageUnavailable", mic, Issue::storageUnavailable},
        {"unknown", meeting, Issue::unknown},
        {"microphoneMissing", meeting, Issue::microphoneMissing},
        {"no microphone input device is available", mic, Issue::microphoneMissing},
        {"no microphone input device is available", meeting, Issue::microphoneMissing},
        {"No microphone input device is available", mic, Issue::microphoneUnavailable},
        {"AudioBusy", meeting, Issue::meetingAudioUnavailable},
        {"tap failed", mic, Issue::microphoneUnavailable},
        {"", meeting, Issue::meetingAudioUnavailable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(audioIssueForReason(c.reason, c.kind), c.expected) << c.reason.value_or("<none>");
    }
}

TEST(CaptureAudioIssueTests, StringValuesAreTheCaseNames) {
    // The order must follow allCaptureAudioIssues, because the loop pairs the two by index.
    const char* names[] = {"microphoneMissing", "microphoneUnavailable", "meetingAppNotRunning",
                           "meetingAudioUnavailable", "audioBusy", "storageUnavailable", "unknown"};
    // ASSERT rather than EXPECT, since a size mismatch would let the loop read past the shorter
    // list.
    ASSERT_EQ(allCaptureAudioIssues.size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(toString(allCaptureAudioIssues[i]), names[i]);
        // The null pointer carries only its type, which selects the Issue overload of fromString.
        EXPECT_EQ(fromString(names[i], static_cast<Issue*>(nullptr)), allCaptureAudioIssues[i]);
    }
    EXPECT_EQ(fromString("MicrophoneMissing", static_cast<Issue*>(nullptr)), std::nullopt);
}

TEST(CaptureAudioIssueTests, MessageFollowsTheAppLanguage) {
    // message takes no language argument, so it has to run inside the callable while withLanguage
    // has the language in force.
    auto french = CaptureAppLanguage::withLanguage(CaptureAppLanguage::fr,
                                                   [] { return message(Issue::meetingAudioUnavailable); });
    EXPECT_EQ(french, "Kelbrin n'entend pas l'app de réunion. Laissez la réunion ouverte, puis réessayez.");
    auto english = CaptureAppLanguage::withLanguage(CaptureAppLanguage::en, [] { return message(Issue::audioBusy); });
    EXPECT_EQ(english, "Another recording is already using this audio. Stop it, then try again.");
    auto japanese = CaptureAppLanguage::withLanguage(CaptureAppLanguage::ja, [] { return message(Issue::unknown); });
    EXPECT_EQ(japanese, "この会議の音声を開始できません。もう一度お試しください。");
    // Every issue has three distinct texts.
    for (auto issue : allCaptureAudioIssues) {
        auto t = text(issue);
        // With English known to be non-empty, the two comparisons below catch a translation left
        // as a copy of the English text.
        EXPECT_FALSE(t.en.empty());
        EXPECT_NE(t.en, t.ja);
        EXPECT_NE(t.en, t.fr);
    }
}

}  // namespace
}  // namespace CaptureClientCore
