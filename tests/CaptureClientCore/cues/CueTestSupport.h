/*
 * Shortens the set-up of cue tests to one call per report. The builders nest: changes go into a
 * report, and a verified roster is a roster whose count is derived from its refs. The shared
 * identities stand for the sources such reports can come from.
 */
#pragma once

// Small builders for cue reports in the tracker and hub tests.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CaptureClientCore/cues/PlatformCueReport.h"

namespace CueTestSupport {

using namespace CaptureClientCore;

inline PlatformCueReport::Change change(int64_t atMs, std::set<std::string> active) {
    return PlatformCueReport::Change{atMs, std::move(active)};
}

// An extension-style report on teams-web alive at `aliveAtMs`.
inline PlatformCueReport report(int64_t aliveAtMs, std::vector<PlatformCueReport::Change> changes = {},
                                std::optional<int64_t> seq = std::nullopt,
                                PlatformSurface surface = PlatformSurface::teamsWeb) {
    PlatformCueReport r;
    r.surface = surface;
    r.aliveAtMs = aliveAtMs;
    r.changes = std::move(changes);
    r.seq = seq;
    return r;
}

// Each entry's name is the ref after its first colon, so "name:Ann" gives "Ann". Without a colon,
// find returns npos, npos + 1 wraps to 0, and the whole ref becomes the name.
inline PlatformRosterReport roster(std::vector<std::string> refs, bool complete, std::optional<int64_t> count,
                                   std::optional<int64_t> atMs = std::nullopt) {
    PlatformRosterReport r{atMs, complete, count, {}};
    for (auto& ref : refs) r.entries.push_back(PlatformRosterReportEntry{ref, ref.substr(ref.find(':') + 1), false, false});
    return r;
}

inline PlatformRosterReport verified(std::vector<std::string> refs, std::optional<int64_t> atMs = std::nullopt) {
    // Counted before the move below, which may leave refs empty.
    auto n = static_cast<int64_t>(refs.size());
    return roster(std::move(refs), true, n, atMs);
}

// Two documents that differ only in their id, for tests where one source gives way to another.
inline const PlatformCueSourceIdentity document = PlatformCueSourceIdentity::extensionDocument("doc-1");
inline const PlatformCueSourceIdentity otherDocument = PlatformCueSourceIdentity::extensionDocument("doc-2");
inline const PlatformCueSourceIdentity zoomReader =
    PlatformCueSourceIdentity::nativeReader(PlatformSurface::zoomDesktop, 100);

}  // namespace CueTestSupport
