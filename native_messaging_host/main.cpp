// The meeting-observer browser extension's native-messaging host.

#include "native_messaging_host/NativeMessagingHost.h"

// Hands the arguments to the host, at normal speed unless the build defines a time scale; the call
// never returns.
int main(int argc, char** argv) {
    CaptureClientNativeMessagingHost::HostOptions options;
#ifdef CAPTURE_HOST_TIME_SCALE
    options.timeScale = CAPTURE_HOST_TIME_SCALE;
#endif
    CaptureClientNativeMessagingHost::runNativeMessagingHost(argc, argv, options);
}
