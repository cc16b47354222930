/*
 * Gives each error case its own name as text, which the error classes append to their type name to
 * form a message such as "CaptureHomeError.unavailable". The switches have no default, so a
 * compiler that checks enum switches can point out a case that was added to an enum but not here.
 */
#include "CaptureClientCore/webapi/CaptureWebAPIClientErrors.h"

namespace CaptureClientCore {

std::string_view toString(CaptureAccountErrorCase value) {
    switch (value) {
        case CaptureAccountErrorCase::unauthorized: return "unauthorized";
        case CaptureAccountErrorCase::meetingInProgress: return "meetingInProgress";
        case CaptureAccountErrorCase::finishingMeeting: return "finishingMeeting";
        case CaptureAccountErrorCase::unavailable: return "unavailable";
        case CaptureAccountErrorCase::clockWrong: return "clockWrong";
        case CaptureAccountErrorCase::invalidResponse: return "invalidResponse";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number.
    return "unknown";
}

std::string_view toString(CaptureCloudCalendarErrorCase value) {
    switch (value) {
        case CaptureCloudCalendarErrorCase::unauthorized: return "unauthorized";
        case CaptureCloudCalendarErrorCase::unavailable: return "unavailable";
        case CaptureCloudCalendarErrorCase::invalidResponse: return "invalidResponse";
        case CaptureCloudCalendarErrorCase::rejectedIntent: return "rejectedIntent";
    }
    return "unknown";
}

std::string_view toString(CaptureHomeErrorCase value) {
    switch (value) {
        case CaptureHomeErrorCase::unauthorized: return "unauthorized";
        case CaptureHomeErrorCase::unavailable: return "unavailable";
        case CaptureHomeErrorCase::invalidResponse: return "invalidResponse";
    }
    return "unknown";
}

// Like its siblings it returns a view of a string literal, so the result stays valid for the whole
// run of the program.
std::string_view toString(CaptureMeetingStartErrorCase value) {
    switch (value) {
        case CaptureMeetingStartErrorCase::unauthorized: return "unauthorized";
        case CaptureMeetingStartErrorCase::unavailable: return "unavailable";
        case CaptureMeetingStartErrorCase::invalidResponse: return "invalidResponse";
    }
    return "unknown";
}

}  // namespace CaptureClientCore
