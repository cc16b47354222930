#pragma once

// Decides when a downloaded update may be installed: never while the host
// captures a meeting, at once when the person asks, otherwise after a quiet
// period without activity. While the install runs, new capture starts stay
// closed; they are reopened when the install is refused, abandoned or takes
// longer than the termination deadline. The caller passes the time in.

#include <cstdint>
#include <optional>
#include <string>

namespace CaptureClientCore {

class CaptureUpdateInstallGate {
public:
    static constexpr int64_t defaultQuietMilliseconds = 60000;
    static constexpr int64_t defaultTerminationDeadlineMilliseconds = 180000;

    class Phase {
    public:
        enum class Case { noUpdate, ready, installing };
        static Phase noUpdate() { return Phase(Case::noUpdate, 0); }
        static Phase ready() { return Phase(Case::ready, 0); }
        static Phase installing(int64_t sinceMs) { return Phase(Case::installing, sinceMs); }
        Case phaseCase() const { return case_; }
        // When starts were closed; 0 unless installing.
        int64_t sinceMs() const { return sinceMs_; }
        bool operator==(const Phase&) const = default;

    private:
        Phase(Case c, int64_t sinceMs) : case_(c), sinceMs_(sinceMs) {}
        Case case_;
        int64_t sinceMs_;
    };

    // What the caller must do: try to close starts and install, or open
    // starts again.
    enum class Action { none, attemptInstall, reopenStarts };

    CaptureUpdateInstallGate(int64_t quietMilliseconds, int64_t terminationDeadlineMilliseconds)
        : quietMilliseconds_(quietMilliseconds), terminationDeadlineMilliseconds_(terminationDeadlineMilliseconds) {}

    int64_t quietMilliseconds() const { return quietMilliseconds_; }
    int64_t terminationDeadlineMilliseconds() const { return terminationDeadlineMilliseconds_; }
    const Phase& phase() const { return phase_; }
    const std::optional<std::string>& version() const { return version_; }
    bool isInstalling() const { return phase_.phaseCase() == Phase::Case::installing; }

    // An update was downloaded and waits; while installing only the version changes.
    void updateReady(std::string version);
    // `busyReason` is present while the host captures a meeting.
    Action evaluate(const std::optional<std::string>& busyReason, int64_t nowMs, bool personRequested);
    // The person did something at that time.
    void noteActivity(int64_t nowMs);
    // The app closed new capture starts to install (only from ready).
    void startsClosed(int64_t nowMs);
    // Closing the starts did not happen; the quiet period starts over.
    void startsStayedOpen();
    // The quit the install needs was refused. From installing the gate is
    // ready again and gives reopenStarts, so that a refused install never
    // leaves the app unable to capture; otherwise nothing changes.
    Action terminationRefused();
    // The updater gave the update up; reopenStarts when it was installing.
    Action updateAbandoned();

    bool operator==(const CaptureUpdateInstallGate&) const = default;

private:
    int64_t quietMilliseconds_;
    int64_t terminationDeadlineMilliseconds_;
    Phase phase_ = Phase::noUpdate();
    std::optional<std::string> version_;
    std::optional<int64_t> idleSinceMs_;
    std::optional<int64_t> lastActivityMs_;
};

}  // namespace CaptureClientCore
