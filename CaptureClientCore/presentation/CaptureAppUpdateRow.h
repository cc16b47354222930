#pragma once

// The app updater's state as the app reports it, and what the update row
// of the interface shows for it.

#include <optional>
#include <string>
#include <variant>

namespace CaptureClientCore {

class CaptureUpdaterState {
public:
    enum class Case { unavailable, idle, checking, upToDate, failed, downloading, readyToInstall, installing };

    static CaptureUpdaterState unavailable() { return CaptureUpdaterState(Case::unavailable, {}); }
    static CaptureUpdaterState idle() { return CaptureUpdaterState(Case::idle, {}); }
    static CaptureUpdaterState checking() { return CaptureUpdaterState(Case::checking, {}); }
    static CaptureUpdaterState upToDate() { return CaptureUpdaterState(Case::upToDate, {}); }
    static CaptureUpdaterState failed() { return CaptureUpdaterState(Case::failed, {}); }
    static CaptureUpdaterState downloading(std::string version) { return {Case::downloading, std::move(version)}; }
    static CaptureUpdaterState readyToInstall(std::string version) { return {Case::readyToInstall, std::move(version)}; }
    static CaptureUpdaterState installing(std::string version) { return {Case::installing, std::move(version)}; }

    Case updaterCase() const { return case_; }
    // The version of downloading, readyToInstall and installing; empty otherwise.
    const std::string& version() const { return version_; }

    bool operator==(const CaptureUpdaterState&) const = default;

private:
    CaptureUpdaterState(Case c, std::string version) : case_(c), version_(std::move(version)) {}
    Case case_;
    std::string version_;
};

class CaptureAppUpdateRow {
public:
    enum class Case { none, checking, checkForUpdates, download, updating, restartToUpdate, installsAfterMeeting };
    enum class CheckStatus { upToDate, couldNotCheck };

    static CaptureAppUpdateRow none() { return CaptureAppUpdateRow(Case::none, {}, {}); }
    static CaptureAppUpdateRow checking() { return CaptureAppUpdateRow(Case::checking, {}, {}); }
    static CaptureAppUpdateRow checkForUpdates(std::optional<CheckStatus> status) {
        return CaptureAppUpdateRow(Case::checkForUpdates, {}, status);
    }
    static CaptureAppUpdateRow download(std::string version) { return {Case::download, std::move(version), {}}; }
    static CaptureAppUpdateRow updating(std::string version) { return {Case::updating, std::move(version), {}}; }
    static CaptureAppUpdateRow restartToUpdate(std::string version) {
        return {Case::restartToUpdate, std::move(version), {}};
    }
    static CaptureAppUpdateRow installsAfterMeeting(std::string version) {
        return {Case::installsAfterMeeting, std::move(version), {}};
    }

    // The row for the updater's state; `hostBusy` matters only for a ready
    // update, the newer released version only while the updater is
    // unavailable or failed.
    static CaptureAppUpdateRow resolve(const CaptureUpdaterState& state, bool hostBusy,
                                       const std::optional<std::string>& releasedNewerVersion);

    Case rowCase() const { return case_; }
    // The version of download, updating, restartToUpdate and installsAfterMeeting; empty otherwise.
    const std::string& version() const { return version_; }
    // The status of checkForUpdates; absent otherwise.
    std::optional<CheckStatus> status() const { return status_; }

    // True exactly for checkForUpdates, whatever its status.
    bool canCheckForUpdates() const { return case_ == Case::checkForUpdates; }

    bool operator==(const CaptureAppUpdateRow&) const = default;

private:
    CaptureAppUpdateRow(Case c, std::string version, std::optional<CheckStatus> status)
        : case_(c), version_(std::move(version)), status_(status) {}
    Case case_;
    std::string version_;
    std::optional<CheckStatus> status_;
};

}  // namespace CaptureClientCore
