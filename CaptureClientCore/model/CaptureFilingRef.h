#pragma once

// Filing references: opaque, stable identifiers of a recurring meeting
// series that a meeting-start request may carry. A local calendar event's
// reference ("ek:" + 43 URL-safe Base64 characters) is made here from the
// event's identifiers; a connected calendar's reference ("c:" + the same
// kind of body) comes from the service. Both forms are checked here, for
// the UI models and the web API's meeting-start intent alike.

#include <optional>
#include <string>

namespace CaptureClientCore::CaptureFilingRef {

// The reference of a recurring system calendar event: "ek:" and the
// unpadded base64url SHA-256 of the series tag, "eventkit" and the three
// identifiers joined by line feeds. Absent for an event that does not
// recur, and when an identifier is absent, empty or holds a line feed.
std::optional<std::string> eventKit(const std::optional<std::string>& sourceId,
                                    const std::optional<std::string>& calendarId,
                                    const std::optional<std::string>& externalId, bool isRecurring);

// The value itself when it is "c:" or "ek:" followed by exactly 43
// characters of A–Z, a–z, 0–9, "-" and "_"; absent otherwise.
std::optional<std::string> validated(const std::optional<std::string>& value);

// The value itself when it is a well-formed reference of the connected
// ("c:") form; absent otherwise.
std::optional<std::string> connected(const std::optional<std::string>& value);

}  // namespace CaptureClientCore::CaptureFilingRef
