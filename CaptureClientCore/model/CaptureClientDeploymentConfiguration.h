#pragma once

// Values agreed with the service's deployment, kept in one place.
//
// !!! PLACEHOLDERS !!! The production base addresses, the signing domain
// tags and the observer-binding marker below are NOT the deployment's
// values: they have the required shape (an "https" address; fixed ASCII
// tags of the agreed lengths) and must be replaced by the values the
// service uses before a release. Requests signed with the placeholder tags
// will not verify against the production service.
//
// The meeting host names are the services' public meeting hosts.

#include <cstddef>
#include <string_view>

namespace CaptureClientCore::deployment {

// ---- Service base addresses (PLACEHOLDER values) ---------------------------
inline constexpr std::string_view kProductionWebAppURL = "https://app.kelbrin.example";          // PLACEHOLDER
inline constexpr std::string_view kProductionAPIBaseURL = "https://api.kelbrin.example";         // PLACEHOLDER
inline constexpr std::string_view kProductionGatewayBaseURL = "https://gateway.kelbrin.example";  // PLACEHOLDER

// ---- Signing domain tags (PLACEHOLDER values, lengths fixed) ---------------
// Lower-case letters, digits, hyphens or dots, ending in a version suffix.
inline constexpr std::string_view kHandoffChallengeDomainTag = "kelbrin-capture-handoff-v1";                   // PLACEHOLDER
inline constexpr std::string_view kPendingHandoffDomainTag = "kelbrin-capture-handoff-pending-v1";             // PLACEHOLDER
inline constexpr std::string_view kCredentialRecoveryDomainTag = "kelbrin-capture-credential-recovery-v1";     // PLACEHOLDER
inline constexpr std::string_view kRegistrationDomainTag = "kelbrin-capture-installation-registration-v1";     // PLACEHOLDER
// The signed clients of the account, calendars, home, install reports and
// meeting start: one tag per request kind.
inline constexpr std::string_view kAccountDomainTag = "kelbrin-capture-account-v1";                         // PLACEHOLDER
inline constexpr std::string_view kSignOutDomainTag = "kelbrin-capture-sign-out-v1";                        // PLACEHOLDER
inline constexpr std::string_view kCalendarRefreshDomainTag = "kelbrin-capture-calendar-refresh-v1";        // PLACEHOLDER
inline constexpr std::string_view kCalendarImminentDomainTag = "kelbrin-capture-calendar-imminent-v1";      // PLACEHOLDER
inline constexpr std::string_view kCalendarEventStartDomainTag = "kelbrin-capture-calendar-event-start-v1"; // PLACEHOLDER
inline constexpr std::string_view kInstallReportDomainTag = "kelbrin-capture-install-report-v1";            // PLACEHOLDER
inline constexpr std::string_view kHomeDomainTag = "kelbrin-capture-home-v1";                               // PLACEHOLDER
inline constexpr std::string_view kStartOptionsDomainTag = "kelbrin-capture-start-options-v1";              // PLACEHOLDER
inline constexpr std::string_view kStartIntentDomainTag = "kelbrin-capture-start-intent-v1";                // PLACEHOLDER
inline constexpr std::string_view kStartIntentDetailDomainTag = "kelbrin-capture-start-detail-v1";          // PLACEHOLDER
// The first line of the observer-binding group of a handoff challenge.
inline constexpr std::string_view kObserverBindingMarker = "kelbrin-capture-observer-v1";                      // PLACEHOLDER

static_assert(kHandoffChallengeDomainTag.size() == 26);
static_assert(kPendingHandoffDomainTag.size() == 34);
static_assert(kCredentialRecoveryDomainTag.size() == 38);
static_assert(kRegistrationDomainTag.size() == 44);
static_assert(kObserverBindingMarker.size() == 27);
static_assert(kAccountDomainTag.size() == 26);
static_assert(kSignOutDomainTag.size() == 27);
static_assert(kCalendarRefreshDomainTag.size() == 35);
static_assert(kCalendarImminentDomainTag.size() == 36);
static_assert(kCalendarEventStartDomainTag.size() == 39);
static_assert(kInstallReportDomainTag.size() == 33);
static_assert(kHomeDomainTag.size() == 23);
static_assert(kStartOptionsDomainTag.size() == 32);
static_assert(kStartIntentDomainTag.size() == 31);
static_assert(kStartIntentDetailDomainTag.size() == 31);

// ---- Meeting hosts (lower case) ---------------------------------------------
inline constexpr std::string_view kGoogleMeetWebHost = "meet.google.com";
inline constexpr std::string_view kZoomWebHost = "zoom.us";  // subdomains count too
inline constexpr std::string_view kTeamsWebHost = "teams.microsoft.com";
inline constexpr std::string_view kTeamsCloudHost = "teams.cloud.microsoft";
inline constexpr std::string_view kTeamsConsumerHost = "teams.live.com";

}  // namespace CaptureClientCore::deployment
