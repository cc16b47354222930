/*
 * Traces a quit request to the updater by comparing the sender's executable path with the tools'
 * paths, and refuses it while an activity reason exists. Classification comes first and its result
 * goes to refuses; a sender that cannot be matched counts as other and is therefore never refused.
 */
#include "CaptureClientCore/session/CaptureTerminationPolicy.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace CaptureClientCore {

std::string_view toString(CaptureTerminationSource source) {
    return source == CaptureTerminationSource::updater ? "updater" : "other";
}

std::optional<CaptureTerminationSource> terminationSourceFromString(std::string_view text) {
    if (text == "updater") return CaptureTerminationSource::updater;
    if (text == "other") return CaptureTerminationSource::other;
    return std::nullopt;
}

namespace {

// Symbolic links of the part that exists resolved, then "." and ".."
// removed; a path that cannot be read stays as written, made normal.
std::string normalizedPath(const std::filesystem::path& path) {
    // The error-code overload reports a failed lookup here rather than throwing, which lets the
    // path fall back to its written form.
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) resolved = path;
    return resolved.lexically_normal().string();
}

}  // namespace

CaptureTerminationSource CaptureTerminationSourceClassifier::classify(
    bool quitAppleEvent, const std::optional<std::string>& senderExecutablePath,
    const std::optional<std::string>& updaterFrameworkPath) {
    if (!quitAppleEvent || !senderExecutablePath || senderExecutablePath->empty()) return CaptureTerminationSource::other;
    const std::string sender = normalizedPath(*senderExecutablePath);
    if (!updaterFrameworkPath || updaterFrameworkPath->empty()) return CaptureTerminationSource::other;
    const std::filesystem::path framework = normalizedPath(*updaterFrameworkPath);
    for (std::string_view tool : std::array{updaterApplicationExecutable, updaterAutoupdateTool}) {
        // The joined path is resolved again because Current is usually a symbolic link in a
        // framework: if it points to B, a sender under Versions/B still matches.
        if (normalizedPath(framework / std::filesystem::path(tool)) == sender) return CaptureTerminationSource::updater;
    }
    return CaptureTerminationSource::other;
}

bool CaptureTerminationPolicy::refuses(CaptureTerminationSource source,
                                       const std::optional<std::string>& sessionActivityReason) {
    return source == CaptureTerminationSource::updater && sessionActivityReason.has_value();
}

}  // namespace CaptureClientCore
