/*
 * Picks the one row the interface shows for an updater state, as a pure mapping: each known state
 * returns straight from the switch and nothing is remembered between calls.
 */
#include "CaptureClientCore/presentation/CaptureAppUpdateRow.h"

namespace CaptureClientCore {

CaptureAppUpdateRow CaptureAppUpdateRow::resolve(const CaptureUpdaterState& state, bool hostBusy,
                                                 const std::optional<std::string>& releasedNewerVersion) {
    using State = CaptureUpdaterState::Case;
    switch (state.updaterCase()) {
        case State::downloading:
        case State::installing:
            return updating(state.version());
        case State::readyToInstall:
            return hostBusy ? installsAfterMeeting(state.version()) : restartToUpdate(state.version());
        case State::unavailable:
            return releasedNewerVersion ? download(*releasedNewerVersion) : none();
        case State::failed:
            // After a failure, a known newer release, say 2.1, is still offered as a download;
            // only without one does the row say that the check failed.
            return releasedNewerVersion ? download(*releasedNewerVersion) : checkForUpdates(CheckStatus::couldNotCheck);
        case State::idle:
            return checkForUpdates(std::nullopt);
        case State::upToDate:
            return checkForUpdates(CheckStatus::upToDate);
        case State::checking:
            return checking();
    }
    return none();
}

}  // namespace CaptureClientCore
