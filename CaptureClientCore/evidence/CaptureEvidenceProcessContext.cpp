/*
 * Checks the fields that identify an evidence-reporting process and builds a context only from a
 * full set that passes. The character predicates feed the text checks, and make runs the field
 * checks in a fixed order, stopping at the first failure and giving back nothing, without a
 * reason. The checks hold no state and can be called alone; those for UTC times and upload tokens
 * are not part of make.
 */
#include "CaptureClientCore/evidence/CaptureEvidenceProcessContext.h"

#include <cmath>
#include <utility>

namespace CaptureClientCore {

namespace CaptureEvidenceValidation {

namespace {

// Explicit ranges keep the result independent of the locale, unlike std::isalpha.
bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isTokenByte(unsigned char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '_' || c == '-'; }

}  // namespace

bool isValidSessionAlias(std::string_view alias) {
    constexpr std::string_view prefix = "ve1_";
    if (alias.size() != 26 || alias.substr(0, prefix.size()) != prefix) return false;
    // The size test above keeps this substr within bounds. Taking each char as unsigned turns
    // non-ASCII bytes into 128 to 255, outside every accepted range.
    for (unsigned char c : alias.substr(prefix.size())) {
        if (!isTokenByte(c)) return false;
    }
    return true;
}

bool isValidAppVersion(std::string_view version) {
    if (version.empty() || version.size() > 32) return false;
    // front() is undefined on an empty view, so the length test has to come first. "1.4.0-beta+7"
    // passes, while "-1.4" fails here and "1.4 b" in the loop.
    const auto first = static_cast<unsigned char>(version.front());
    if (!isAsciiLetter(first) && !isAsciiDigit(first)) return false;
    for (unsigned char c : version) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool isValidBuildNumber(std::string_view build) {
    if (build.empty() || build.size() > 12) return false;
    // Only the digits count, not the value, so leading zeros pass, as in "007".
    for (unsigned char c : build) {
        if (!isAsciiDigit(c)) return false;
    }
    return true;
}

bool isLowercaseHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (unsigned char c : text) {
        if (!isAsciiDigit(c) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

bool isValidGitRevision(std::string_view revision) { return isLowercaseHex(revision, 40); }

bool isValidArtifactSha256(std::string_view digest) { return isLowercaseHex(digest, 64); }

// A double holds 2^53 - 1 exactly, so the cast does not shift the limit.
bool isValidMonotonicMs(double value) {
    // -0.0 compares equal to 0 and passes; NaN fails every comparison.
    return std::isfinite(value) && value >= 0 && value <= static_cast<double>(kMaximumSafeInteger);
}

bool isValidUtcMs(int64_t value) { return value >= 0 && value <= kMaximumSafeInteger; }

bool isValidUploadToken(std::string_view token) {
    if (token.size() < 32 || token.size() > 256) return false;
    for (unsigned char c : token) {
        if (!isTokenByte(c)) return false;
    }
    return true;
}

}  // namespace CaptureEvidenceValidation

std::optional<CaptureEvidenceProcessContext> CaptureEvidenceProcessContext::make(
    std::string sessionAlias, int64_t processIndex, CaptureEvidenceDesktopProvenance provenance,
    double clockSyncMonotonicMs) {
    using namespace CaptureEvidenceValidation;
    if (!isValidSessionAlias(sessionAlias)) return std::nullopt;
    if (processIndex < 0 || processIndex > 15) return std::nullopt;
    if (!isValidAppVersion(provenance.appVersion)) return std::nullopt;
    if (!isValidBuildNumber(provenance.buildNumber)) return std::nullopt;
    if (!isValidGitRevision(provenance.gitRevision)) return std::nullopt;
    if (!isValidArtifactSha256(provenance.artifactSha256)) return std::nullopt;
    if (!isValidMonotonicMs(clockSyncMonotonicMs)) return std::nullopt;
    // The strings are moved only here, after the checks have read them; moved earlier, they would
    // be tested in an unspecified state.
    return CaptureEvidenceProcessContext{std::move(sessionAlias), processIndex, std::move(provenance),
                                         clockSyncMonotonicMs};
}

}  // namespace CaptureClientCore
