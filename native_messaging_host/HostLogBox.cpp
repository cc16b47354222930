/*
 * Shares one replaceable log reference between threads and drops records while there is none.
 */
#include "native_messaging_host/HostLogBox.h"

namespace CaptureClientNativeMessagingHost {

void HostLogBox::install(std::shared_ptr<CaptureClientCore::MeetingObserverHostLog> log) {
    std::lock_guard guard(lock_);
    log_ = std::move(log);
}

std::shared_ptr<CaptureClientCore::MeetingObserverHostLog> HostLogBox::log() const {
    std::lock_guard guard(lock_);
    return log_;
}

void HostLogBox::record(std::string_view event, std::string_view detail) const {
    // The copied reference keeps the log alive after the box's lock is released, even if another
    // log is installed meanwhile.
    if (auto current = log()) current->record(event, detail);
}

}  // namespace CaptureClientNativeMessagingHost
