/*
 * Emits the code of both templates for MeetingObserverDocumentBinding, matching the header's
 * extern declarations.
 */
#include "CaptureClientCore/bridge/MeetingMicrophoneSyncCoordinatorImpl.h"

namespace CaptureClientCore {

template class MeetingMicrophoneSyncState<MeetingObserverDocumentBinding>;
template class MeetingMicrophoneSyncCoordinator<MeetingObserverDocumentBinding>;

}  // namespace CaptureClientCore
