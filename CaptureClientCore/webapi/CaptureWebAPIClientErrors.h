/*
 * Builds four error classes from one template. Each class pairs an enum of cases with a fixed type
 * name, and its constructor turns the case into the message through the matching toString(). The
 * template keeps the case and derives the code and equality from it, so a class adds only its
 * naming.
 */
#pragma once

// The errors of the account, connected-calendar, home and meeting-start
// clients: payload-free cases, equal by case. None carries a message for
// users; the app decides what to show.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/CaptureError.h"

namespace CaptureClientCore {

namespace detail {

// The shared shape: a case, its number as the code, equality by case.
template <class Derived, class CaseType>
class CaptureCaseError : public CaptureFoundation::CaptureError {
public:
    using Case = CaseType;

    Case errorCase() const { return case_; }
    // The enumerator's position counted from 0: unauthorized is 0 in all four enums, while
    // invalidResponse is 5 for the account and 2 for the other three.
    int64_t code() const override { return static_cast<int64_t>(case_); }
    // Derived is not used in the body; it makes each error class's base a distinct type, so two
    // classes would not compare with each other even if they shared an enum.
    bool operator==(const CaptureCaseError& other) const { return case_ == other.case_; }

protected:
    // Protected, so a case error is created only through a class that derives from this one.
    CaptureCaseError(Case value, std::string message) : CaptureError(std::move(message)), case_(value) {}

private:
    Case case_;
};

}  // namespace detail

// The order fixes code(): a case inserted before others shifts their numbers. A new case also
// needs its line in toString(), or its message ends in "unknown".
enum class CaptureAccountErrorCase : int64_t {
    unauthorized, meetingInProgress, finishingMeeting, unavailable, clockWrong, invalidResponse,
};
// Declared ahead of the class because the inline constructor calls it.
std::string_view toString(CaptureAccountErrorCase value);

class CaptureAccountError final : public detail::CaptureCaseError<CaptureAccountError, CaptureAccountErrorCase> {
public:
    explicit CaptureAccountError(Case value)
        : CaptureCaseError(value, "CaptureAccountError." + std::string(toString(value))) {}
    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureAccountError"; }
};

// The first three cases have the same numbers as in the home and meeting-start enums;
// rejectedIntent follows as 3.
enum class CaptureCloudCalendarErrorCase : int64_t { unauthorized, unavailable, invalidResponse, rejectedIntent };
std::string_view toString(CaptureCloudCalendarErrorCase value);

class CaptureCloudCalendarError final
    : public detail::CaptureCaseError<CaptureCloudCalendarError, CaptureCloudCalendarErrorCase> {
public:
    explicit CaptureCloudCalendarError(Case value)
        : CaptureCaseError(value, "CaptureCloudCalendarError." + std::string(toString(value))) {}
    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureCloudCalendarError"; }
};

enum class CaptureHomeErrorCase : int64_t { unauthorized, unavailable, invalidResponse };
std::string_view toString(CaptureHomeErrorCase value);

class CaptureHomeError final : public detail::CaptureCaseError<CaptureHomeError, CaptureHomeErrorCase> {
public:
    explicit CaptureHomeError(Case value) : CaptureCaseError(value, "CaptureHomeError." + std::string(toString(value))) {}
    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureHomeError"; }
};

enum class CaptureMeetingStartErrorCase : int64_t { unauthorized, unavailable, invalidResponse };
std::string_view toString(CaptureMeetingStartErrorCase value);

class CaptureMeetingStartError final
    : public detail::CaptureCaseError<CaptureMeetingStartError, CaptureMeetingStartErrorCase> {
public:
    explicit CaptureMeetingStartError(Case value)
        : CaptureCaseError(value, "CaptureMeetingStartError." + std::string(toString(value))) {}
    std::string qualifiedTypeName() const override { return "CaptureClientCore.CaptureMeetingStartError"; }
};

}  // namespace CaptureClientCore
