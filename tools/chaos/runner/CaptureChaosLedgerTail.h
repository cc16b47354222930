#pragma once

// Follows the engine's ledger while a launch runs, so that the runner can
// aim its kills: reads what was appended since the last look, whole lines
// only (a torn last line waits for its end), and keeps the little the kill
// moments need. The full reading, for the checks, is the ledger reader's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace CaptureTools {

class CaptureChaosLedgerTail {
public:
    explicit CaptureChaosLedgerTail(std::filesystem::path path) : path_(std::move(path)) {}

    // Reads what was appended. A missing file reads as empty.
    void poll();

    int64_t launches() const { return launches_; }
    int64_t spooled() const { return spooled_; }
    int64_t released() const { return released_; }
    int64_t finalized() const { return finalized_; }
    // The last phase and position written (of any launch).
    const std::optional<std::string>& phase() const { return phase_; }
    std::optional<double> position() const { return position_; }
    // The furthest meeting position written by any launch.
    std::optional<double> furthestPosition() const { return furthest_; }
    // Whether any launch reached the phase.
    bool reached(const std::string& phase) const;

private:
    void take(const std::string& line);

    std::filesystem::path path_;
    int64_t offset_ = 0;
    std::string partial_;
    int64_t launches_ = 0;
    int64_t spooled_ = 0;
    int64_t released_ = 0;
    int64_t finalized_ = 0;
    std::optional<std::string> phase_;
    std::optional<double> position_;
    std::optional<double> furthest_;
    std::string phasesReached_ = " ";
};

}  // namespace CaptureTools
