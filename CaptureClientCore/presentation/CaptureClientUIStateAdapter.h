#pragma once

// Turns what the app knows about capture into the render model it draws:
// `render` for each snapshot the app reads, `uploadWarning` for the
// delivery state, and the fixed models for moments the snapshot does not
// describe (probing, starting, unpublished captures, slow stops, failed
// recovery). Pure functions of their arguments and of the current app
// language; nothing is kept, logged or thrown.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "CaptureClientCore/model/CaptureAudioIssue.h"
#include "CaptureClientCore/model/CaptureClientSnapshot.h"
#include "CaptureClientCore/model/CaptureSourceKind.h"
#include "CaptureClientCore/model/CaptureSpoolStatus.h"
#include "CaptureClientCore/presentation/CaptureClientRenderModel.h"

namespace CaptureClientCore {

class CaptureClientUIStateAdapter {
public:
    CaptureClientUIStateAdapter() = delete;

    static CaptureClientRenderModel render(const CaptureClientSnapshot& snapshot,
                                           const std::optional<std::string>& meetingTitle,
                                           int64_t nowMilliseconds, CaptureUIPermissionStatus permission,
                                           const std::optional<std::string>& actionableError, bool reduceMotion,
                                           bool reconnectInFlight, const std::optional<std::string>& sourceCaption,
                                           const std::optional<std::string>& sourceBundleIdentifier,
                                           bool showsRestingChooseSource);

    static std::optional<CaptureUploadWarning> uploadWarning(CaptureClientLifecycle lifecycle,
                                                             bool deliveryRecoveryIsPending,
                                                             CaptureSpoolCapacityState spoolLevel,
                                                             bool reconnectInFlight);

    // ---- Fixed models --------------------------------------------------

    static CaptureClientRenderModel systemAudioProbe(bool reduceMotion);
    static CaptureClientRenderModel systemAudioUnavailable(CaptureAudioIssue reason, bool reduceMotion);
    static CaptureClientRenderModel permissionRepair(CaptureUIPermissionStatus permission, bool reduceMotion);
    static CaptureClientRenderModel startingMeeting(bool reduceMotion);
    // Absent sources count as still capturing.
    static CaptureClientRenderModel unpublishedCaptureStopping(
        bool reduceMotion, const std::optional<std::set<CaptureSourceKind>>& capturingSources);
    static CaptureClientRenderModel unpublishedCaptureTeardownFailed(
        bool reduceMotion, const std::optional<std::set<CaptureSourceKind>>& capturingSources);
    static CaptureClientRenderModel recoveryStateUnavailable(bool reduceMotion);
    static CaptureClientRenderModel consumedSessionRecovery(bool reduceMotion,
                                                            const std::optional<std::string>& sourceCaption,
                                                            const std::optional<std::string>& sourceBundleIdentifier,
                                                            bool showsChangeSource);
    static CaptureClientRenderModel stopTakingLonger(const std::optional<std::string>& meetingTitle,
                                                     const std::string& elapsedText,
                                                     const std::set<CaptureSourceKind>& capturingSources,
                                                     bool reduceMotion);

    // ---- Steps shared by the models (public for the app's own use) ------

    // A meeting whose capture stopped but whose closing is not done: the
    // saving form while a close is running or scheduled, else the form that
    // asks the person to retry.
    static CaptureClientRenderModel stoppedFinalization(const std::optional<std::string>& meetingTitle, bool saving,
                                                        bool reduceMotion);
    // Title and guidance for the statuses that need the system settings.
    static std::optional<std::pair<std::string, std::string>> permissionWarningCopy(CaptureUIPermissionStatus status);
    // "mm:ss", or "hh:mm:ss" from an hour on; "00:00" without a start and
    // for a start in the future.
    static std::string elapsedText(std::optional<int64_t> startedAtMs, int64_t nowMilliseconds);
    // Two digits below 10 ("07"), plain decimal otherwise.
    static std::string twoDigits(int64_t value);
};

}  // namespace CaptureClientCore
