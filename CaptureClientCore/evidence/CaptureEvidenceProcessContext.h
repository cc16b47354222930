#pragma once

// The identity under which this desktop process reports evidence: its
// build (provenance) and its place in the session's evidence report.
// Lengths are counted in UTF-8 bytes; every check is by bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CaptureClientCore {

// The build identity of the desktop process. Accepts any values; validity
// is decided by the process context.
struct CaptureEvidenceDesktopProvenance {
    std::string appVersion;
    std::string buildNumber;
    std::string gitRevision;
    std::string artifactSha256;

    bool operator==(const CaptureEvidenceDesktopProvenance&) const = default;
};

struct CaptureEvidenceProcessContext {
    std::string sessionAlias;
    int64_t processIndex = 0;
    CaptureEvidenceDesktopProvenance provenance;
    // The evidence-clock reading of the clock-sync point of the handshake;
    // also the timestamp of events whose clock reading failed.
    double clockSyncMonotonicMs = 0;

    bool operator==(const CaptureEvidenceProcessContext&) const = default;

    // A context, or nothing when any rule fails (checked in this order):
    // alias "ve1_" + 22 of A-Z a-z 0-9 "_" "-"; index 0 to 15; a valid app
    // version, build number, git revision and artifact digest; a valid
    // clock-sync reading (see the checks below).
    static std::optional<CaptureEvidenceProcessContext> make(std::string sessionAlias, int64_t processIndex,
                                                             CaptureEvidenceDesktopProvenance provenance,
                                                             double clockSyncMonotonicMs);
};

// The field checks shared by the process context and the coordinator.
namespace CaptureEvidenceValidation {

inline constexpr int64_t kMaximumSafeInteger = 9007199254740991;  // 2^53 - 1

// 26 bytes: "ve1_" then 22 of A-Z a-z 0-9 "_" "-".
bool isValidSessionAlias(std::string_view alias);
// 1 to 32 bytes; first an ASCII letter or digit; all letters, digits, "+", "-", ".".
bool isValidAppVersion(std::string_view version);
// 1 to 12 ASCII digits.
bool isValidBuildNumber(std::string_view build);
// Exactly `length` bytes of 0-9 and a-f.
bool isLowercaseHex(std::string_view text, std::size_t length);
// 40 lower-case hex digits.
bool isValidGitRevision(std::string_view revision);
// 64 lower-case hex digits.
bool isValidArtifactSha256(std::string_view digest);
// Finite, not negative (negative zero accepted), at most 2^53 - 1.
bool isValidMonotonicMs(double value);
// 0 to 2^53 - 1.
bool isValidUtcMs(int64_t value);
// 32 to 256 bytes of A-Z a-z 0-9 "_" "-".
bool isValidUploadToken(std::string_view token);

}  // namespace CaptureEvidenceValidation

}  // namespace CaptureClientCore
