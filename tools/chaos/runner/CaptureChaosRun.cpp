/*
 * Drives a whole chaos run: it starts the engine as a child process again and again against a
 * gateway peer held in this process, kills it at drawn moments until the asked kills are spent,
 * and then judges what the ledger, the fault log and the peer hold. The second of the meeting to
 * start from is carried from launch to launch, and the ledger tail tells when a launch's aim has
 * come. A launch that exits with 0 unkilled ends the loop, and one more then tests that nothing is
 * spooled again. All choices come from one seeded stream, so the order of the draws is part of a
 * run's behaviour.
 */
#include "tools/chaos/runner/CaptureChaosRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <span>
#include <system_error>
#include <thread>

#include "tools/chaos/engine/CaptureChaosEngine.h"
#include "tools/chaos/runner/CaptureChaosChild.h"
#include "tools/chaos/runner/CaptureChaosFaultsLibrary.h"
#include "tools/chaos/runner/CaptureChaosLedgerTail.h"
#include "tools/gateway_peer/CaptureGatewayPeer.h"
#include "tools/gateway_peer/CaptureGatewayPeerRecorder.h"

namespace CaptureTools {

namespace {

// In nanoseconds, the unit of the monotonic times here; options and results in milliseconds are
// converted with it.
constexpr int64_t kMillisecond = 1'000'000;
// Launches in a row that neither finished nor were killed on purpose, hangs included. A planned
// kill sets the count back to 0, so this ends a run whose engine cannot get going.
constexpr int64_t kMaximumConsecutiveFailures = 25;
// Meeting seconds of capture after which an aim at releases or at an
// outage's end that has not come is given up for a kill there and then.
constexpr double kAimFallbackSeconds = 4.0;
// The fault library's log in the run's folder.
constexpr const char* kFaultLogName = "faults.log";
// The engine writes its meeting position every quarter second of the meeting.
constexpr double kPositionSeconds = 0.25;

// splitmix64: one stream of choices per seed, the same on every machine.
class Choices {
public:
    explicit Choices(uint64_t seed) : state_(seed ^ 0xC4A05C4A05ull) {}
    uint64_t bits() {
        // Each draw moves the state by one fixed step and mixes a copy of it. A draw added,
        // dropped or moved anywhere in the run therefore changes all later choices of the same
        // seed.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits fill a double's mantissa exactly, so the result lies in [0, 1) and 1 itself
    // does not come.
    double unit() { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }
    double between(double low, double high) { return low + (high - low) * unit(); }
    // Both ends are included, and low must not exceed high. For 1 to 4 the remainder is taken by
    // 4, giving 0 to 3, and 1 is added. The arguments must both be int64_t, or the call is
    // ambiguous with the double form.
    int64_t between(int64_t low, int64_t high) {
        return low + static_cast<int64_t>(bits() % static_cast<uint64_t>(high - low + 1));
    }
    // Since unit() stays below 1, p = 0 does not happen and p = 1 does each time.
    bool chance(double p) { return unit() < p; }

private:
    uint64_t state_;
};

// What a kill aims at.
enum class Moment { capture, afterRelease, backlogDrain, stopPhase, realTime };

// These names go into the kill list and the launch outcome, and the result table counts kills by
// them.
std::string_view nameOf(Moment moment) {
    switch (moment) {
        case Moment::capture: return "capture";
        case Moment::afterRelease: return "after-release";
        case Moment::backlogDrain: return "backlog-drain";
        case Moment::stopPhase: return "stop-phase";
        case Moment::realTime: return "real-time";
    }
    return "?";
}

// No phase counts as not stopping. The names must match those the ledger tail gives.
bool isStopPhase(const std::optional<std::string>& phase) {
    return phase && (*phase == "stopping" || *phase == "draining" || *phase == "finalizing");
}

// A launch reads the fields its moment needs, but the moment can change on the way: a capture or
// release aim that meets the stop first becomes a stop aim and then uses delayNs as well.
struct Aim {
    Moment moment = Moment::realTime;
    double positionAhead = 0;  // capture: meeting seconds past the launch's first position
    int64_t releases = 1;      // after-release: how many release lines to wait for
    int64_t delayNs = 0;       // real-time: after the launch; stop-phase: after the phase
};

// Rounded to milliseconds, so a start at 2.3456 s is passed to the engine and shown as "2.346".
std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// A meeting long enough for the kills, unless one is asked for.
constexpr double kMeetingSecondsBeforeKills = 10.0;
// With 20 kills and no length asked for, the meeting lasts 10 + 1.5 * 20 = 40 s.
constexpr double kMeetingSecondsPerKill = 1.5;

// The engine's command line for one launch.
std::vector<std::string> engineArguments(const CaptureChaosRunOptions& options, const std::filesystem::path& state,
                                         const std::string& gateway, bool relaunch, double from) {
    // The options check builds its trial command lines here too, so a new argument is tried on the
    // engine's parser before the first launch.
    std::vector<std::string> arguments{"--state", state.string(), "--gateway", gateway, "--launch",
                                       relaunch ? "relaunch" : "first", "--seed", std::to_string(options.seed),
                                       "--meeting-seconds", formatSeconds(captureChaosMeetingSeconds(options)),
                                       "--from-seconds", formatSeconds(from)};
    if (options.meetingMix) arguments.push_back("--meeting-mix");
    return arguments;
}

// A missing time shows as "-"; 1,500,000 ns shows as "1.5 ms".
std::string formatMilliseconds(std::optional<int64_t> ns) {
    if (!ns) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(*ns) / kMillisecond);
    return text;
}

// The start of a launch's log, where the loader and the fault library say
// whether the library took (before the engine writes anything).
std::string logStart(const std::filesystem::path& log) {
    // At most 64 KiB are read, however long the log is. A log that cannot be opened gives an empty
    // text, which the preload check takes as saying nothing either way.
    constexpr size_t kRead = 64 << 10;
    std::string text(kRead, '\0');
    const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::read(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(at);
    return text;
}

// The peer's side of the checks.
CaptureChaosPeerRecord peerRecordOf(const CaptureGatewayPeer& peer) {
    CaptureChaosPeerRecord record;
    record.received = peer.receivedFrames();
    record.durable = peer.durableTimes();
    for (const auto& gap : peer.gaps()) {
        // The time is set to 0 because no time is taken from the peer's gaps; their order is the
        // peer's.
        record.gaps.push_back({0, gap.sessionId, gap.sourceId, gap.sourceEpoch, gap.startSequence, gap.endSequence,
                               std::string(CaptureClientCore::toString(gap.reason))});
    }
    // Counted per session, so a session finalized more than once shows a number above 1.
    for (const auto& finalization : peer.finalizations()) ++record.finalizations[finalization.sessionId];
    return record;
}

// One run, from the peer's set-up to the result. The options are held by reference and must
// outlive it, and run() is for a single call because it moves the result out. The paths and the
// tail are initialized from members declared before them, so the declaration order matters.
class Run {
public:
    explicit Run(const CaptureChaosRunOptions& options)
        : options_(options), choices_(options.seed), state_(options.output / "state"),
          ledger_(state_ / "ledger.txt"), faultLog_(options.output / kFaultLogName), tail_(ledger_) {
        meetingSeconds_ = captureChaosMeetingSeconds(options);
        CaptureGatewayPeerOptions peerOptions;
        peerOptions.grantDualWatermarks = true;
        peerOptions.grantMeetingMix = options.meetingMix;
        peer_ = std::make_unique<CaptureGatewayPeer>(peerOptions);
        if (options.misbehave) {
            CaptureGatewayPeerMisbehaviour rates;
            // The peer's choices get a seed of their own derived from the run's, so seed 3 gives 3
            // * 7919 + 1 = 23758 and the same run seed gives the same one again.
            rates.seed = options.seed * 7919 + 1;
            rates.drop = 0.02;
            rates.duplicate = 0.03;
            rates.holdForReorder = 0.03;
            rates.closeConnection = 0.004;
            rates.abortConnection = 0.004;
            rates.delay = 0.05;
            rates.maximumDelayMilliseconds = 40;
            peer_->setReplyChooser(rates);
        }
        gateway_ = peer_->baseURL() + "/gw/";
    }

    CaptureChaosRunResult run() {
        const auto started = std::chrono::steady_clock::now();
        // The meeting second the next launch starts at. It takes the furthest position any launch
        // wrote, adds a drawn down time and stops at the meeting's end: from 12.5 s with 0.8 s of
        // down time it becomes 13.3 s, or 13 s in a meeting of 13 s. It does not go back.
        double from = 0;
        int64_t consecutiveFailures = 0;
        for (int64_t index = 0;; ++index) {
            // The last kills are kept for the stop, drain and finalization.
            const bool stopOnly = result_.kills >= options_.kills - stopReserve();
            CaptureChaosLaunchOutcome outcome =
                launch(index, index > 0, from, result_.kills < options_.kills, stopOnly, true);
            // A hang also has a moment, "hang", so it has to be ruled out here: it counts as a
            // failure and uses up none of the asked kills.
            const bool killed = !outcome.moment.empty() && !outcome.hung;
            if (killed) ++result_.kills;
            if (index > 0) ++result_.relaunches;
            // Compared with the text that the exit's description gives for status 0; a change of
            // that wording would keep the run from ending.
            const bool finished = !killed && !outcome.hung && outcome.exit == "exit 0";
            result_.launches.push_back(outcome);
            if (finished) {
                result_.finishedLaunch = true;
                break;
            }
            consecutiveFailures = killed ? 0 : consecutiveFailures + 1;
            if (consecutiveFailures >= kMaximumConsecutiveFailures) {
                // The finding is added and the loop left without a finished launch, which the
                // result then reports as a failure of its own.
                result_.findings.push_back("the engine failed " + std::to_string(consecutiveFailures) +
                                           " launches in a row; the run stops");
                break;
            }
            // The engine plays no further than the meeting's end.
            from = std::min(meetingSeconds_, std::max(from, tail_.furthestPosition().value_or(0)) +
                                                 choices_.between(0.0, options_.maximumDowntimeSeconds));
        }
        // The extra relaunch comes before finish(), so that what it adds to the ledger and to the
        // peer is judged too. The outage is closed before finish() as well, since only closed
        // outages are in the list the capture rules take.
        if (result_.finishedLaunch) checkRelaunchAfterFinalization();
        endOutage();
        finish();
        result_.wallMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count();
        return std::move(result_);
    }

private:
    // Without a setting, kills on the stop path are allowed; a setting of 0 forbids them.
    bool stopKillsAllowed() const { return !options_.stopKills || *options_.stopKills > 0; }

    // How many of the last kills are held back for the stop path. Without a setting it is a tenth,
    // at least 1, from 3 kills on: 20 kills keep 2, 5 keep 1 and 2 keep none. With 20 asked, a
    // launch becomes stop-only once 18 are done.
    int64_t stopReserve() const {
        if (options_.stopKills) return *options_.stopKills;
        return options_.kills >= 3 ? std::max<int64_t>(1, options_.kills / 10) : 0;
    }

    // Draws what this launch's kill waits for. A launch that is not to be killed draws an aim as
    // well, which keeps the stream of choices moving in the same way.
    Aim chooseAim(int64_t index, bool stopOnly) {
        Aim aim;
        // True once any launch has journaled the stop, or with less than a second of the meeting
        // left, when there is little capture to aim at.
        const bool stopTail = tail_.reached("stopping") || meetingSeconds_ - furthest() < 1.0;
        const double draw = choices_.unit();
        if (stopOnly && !stopTail) {
            // Not before the meeting ends: a capture aim that never comes
            // turns into a stop aim once the launch stops.
            aim.moment = Moment::capture;
            // No position reaches infinity, so the capture test in the launch loop cannot come
            // true. The loop turns the aim into a stop aim at the first stopping phase, and the 0
            // to 40 ms below then run from there.
            aim.positionAhead = std::numeric_limits<double>::infinity();
            aim.delayNs = choices_.between(int64_t{0}, int64_t{40}) * kMillisecond;
            return aim;
        }
        if (index == 0) {
            // The first launch is not killed before it captures.
            aim.moment = draw < 0.6 ? Moment::capture : Moment::afterRelease;
        } else if (stopTail) {
            aim.moment = draw < 0.6 ? Moment::stopPhase : Moment::realTime;
        } else if (draw < 0.30) {
            // One draw is split into bands. With misbehaviour on, 0.55 falls to the backlog drain;
            // without it no outages are planned, so the same draw goes on to real time.
            aim.moment = Moment::capture;
        } else if (draw < 0.50) {
            aim.moment = Moment::afterRelease;
        } else if (draw < 0.65 && options_.misbehave) {
            aim.moment = Moment::backlogDrain;
        } else {
            aim.moment = Moment::realTime;
        }
        aim.positionAhead = choices_.between(0.2, 3.0);
        aim.releases = choices_.between(int64_t{1}, int64_t{4});
        // Three ranges: 0 to 40 ms after the stopping phase is seen, 5 to 400 ms after the start
        // for a launch near the meeting's end, and 30 to 1500 ms otherwise. The last also serves a
        // capture or release aim that becomes a stop aim.
        aim.delayNs = aim.moment == Moment::stopPhase ? choices_.between(int64_t{0}, int64_t{40}) * kMillisecond
                      : stopTail ? choices_.between(int64_t{5}, int64_t{400}) * kMillisecond
                                 : choices_.between(int64_t{30}, int64_t{1500}) * kMillisecond;
        return aim;
    }

    // Before any position was written the meeting stands at 0.
    double furthest() const { return tail_.furthestPosition().value_or(0); }

    // The fault log the launches append to: made new (0600) before the
    // first launch with faults; before each other it must still be the
    // file of one name this run made, not a link of either kind.
    void prepareFaultLog() {
        // After the first time O_CREAT is left out, so a log that was removed between launches
        // makes the open fail and is not quietly replaced by a new one.
        const int flags =
            O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (faultLogMade_ ? 0 : O_CREAT | O_EXCL);
        const int fd = ::open(faultLog_.c_str(), flags, 0600);
        if (fd < 0) {
            throw std::system_error(
                errno, std::generic_category(),
                faultLog_.string() + (faultLogMade_ ? ": cannot be opened" : ": cannot be made new"));
        }
        struct stat info{};
        // Asked of the open descriptor, so the answer is about the very file opened. O_NOFOLLOW
        // has already refused a symbolic link; a link count other than 1 shows a second hard link
        // or a removed name.
        const bool own = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
        ::close(fd);
        if (!own) throw std::runtime_error(faultLog_.string() + " is a link now; the run does not write through it");
        // Set after the tests have passed, so the O_EXCL open belongs to the first use alone.
        faultLogMade_ = true;
    }

    void beginOutage(double fromSeconds, double lengthSeconds) {
        peer_->setOutage(true);
        // The end stays 0 while the outage runs and is filled in when it ends. The planned end is
        // kept in meeting seconds: begun at 5.5 for 0.75 s, it runs until 6.25.
        outage_ = CaptureChaosOutage{capturePeerMonotonicNowNs(), 0, fromSeconds, fromSeconds + lengthSeconds};
    }

    // Ends the outage under way, if one is.
    void endOutage() {
        // A plan that has not begun is dropped too, even when no outage is under way, so calling
        // this twice does nothing more.
        outagePlan_.reset();
        if (!outage_) return;
        peer_->setOutage(false);
        outage_->toNs = capturePeerMonotonicNowNs();
        // Added once its end is known; an outage that was not closed here would be missing from
        // the capture rules.
        result_.outages.push_back(*outage_);
        outage_.reset();
    }

    // The variables to add for one launch; none without faults. The library's path is dereferenced
    // below without a test, which relies on the options check having refused faults without a
    // library.
    std::map<std::string, std::string> environment(int64_t index, bool faults) {
        std::map<std::string, std::string> env;
        if (!faults) return env;
        prepareFaultLog();
        env["LD_PRELOAD"] = captureChaosPreloadPath(*options_.faultsLibrary).string();
        // The spool and the session record; never the ledger, the run's
        // instrument, beside them.
        env["CAPTURE_CHAOS_FAULT_ROOT"] = std::filesystem::absolute(state_ / "spool").string();
        // The launch index is added so that launches of one run get different seeds: run seed 7
        // and launch 3 give 7 * 100003 + 3 = 700024.
        env["CAPTURE_CHAOS_FAULT_SEED"] = std::to_string(options_.seed * 100003 + static_cast<uint64_t>(index));
        // Every digit asked for: the library reads the rate as it is written.
        env["CAPTURE_CHAOS_FAULT_RATE"] = formatToolNumber(options_.faultRate);
        env["CAPTURE_CHAOS_FAULT_KINDS"] = "enospc,fsync,rename";
        // Drawn from the run's own stream, so turning faults on shifts the choices that follow.
        env["CAPTURE_CHAOS_FAULT_SKIP"] = std::to_string(choices_.between(int64_t{20}, int64_t{300}));
        env["CAPTURE_CHAOS_FAULT_LOG"] = std::filesystem::absolute(faultLog_).string();
        return env;
    }

    int64_t timeoutNs(double from) const {
        // A limit asked for holds for each launch alike; 0 means the one worked out below.
        if (options_.launchTimeoutMilliseconds > 0) return options_.launchTimeoutMilliseconds * kMillisecond;
        const double remaining = std::max(0.0, meetingSeconds_ - from);
        // Half a minute on top of the meeting left to play: from second 10 of 40 that is 60 s.
        return static_cast<int64_t>((30.0 + remaining) * 1000) * kMillisecond;
    }

    void progress(const std::string& line) {
        // endl flushes, so a line is visible while the next launch is still running.
        if (options_.progress) *options_.progress << line << std::endl;
    }

    // One launch; kills it when `mayKill` and its aim comes.
    CaptureChaosLaunchOutcome launch(int64_t index, bool relaunch, double from, bool mayKill, bool stopOnly,
                                     bool faults) {
        // A launch goes through set-up, a loop that ends by exit, kill or timeout, and the judging
        // of how it ended. Kills and relaunches are counted by the callers; hangs, failures and
        // findings are counted here.
        CaptureChaosLaunchOutcome outcome;
        outcome.index = index;
        outcome.relaunch = relaunch;
        outcome.fromSeconds = from;
        char name[32];
        // The prefix and suffix are the ones the check of the output folder looks for, so the two
        // must change together.
        std::snprintf(name, sizeof name, "launch-%04lld.log", static_cast<long long>(index));
        outcome.log = options_.output / name;
        const std::vector<std::string> arguments = engineArguments(options_, state_, gateway_, relaunch, from);
        const Aim aim = chooseAim(index, stopOnly);
        // Looked at before the baselines are taken, so that lines of earlier launches are not
        // counted as this one's.
        tail_.poll();
        const int64_t releasedBefore = tail_.released();
        const int64_t launchesBefore = tail_.launches();

        // An outage the meeting has passed the end of ends before the launch;
        // none goes on into a launch from the meeting's end, where no meeting
        // time passes that the runner could read. One planned for a launch
        // that ended before it began is dropped.
        if (outage_ && (from >= outage_->untilSeconds || from >= meetingSeconds_)) endOutage();
        outagePlan_.reset();
        // Taken before the spawn, so real-time delays and the timeout include the time the process
        // needs to start.
        const int64_t startedAt = capturePeerMonotonicNowNs();
        CaptureChaosChild child = CaptureChaosChild::spawn(options_.engine, arguments,
                                                           environment(index, faults && options_.faults), outcome.log);
        // The 0.2 chance is drawn when the tests before it let it: a backlog-drain aim needs no
        // draw and gets its outage without one. That aim waits for an outage to end, so it depends
        // on this plan unless an outage is already under way.
        if (options_.misbehave && mayKill && (aim.moment == Moment::backlogDrain || choices_.chance(0.2)) &&
            !outage_ && from < meetingSeconds_) {
            // In quarter seconds of the meeting, the steps its positions come in.
            OutagePlan plan;
            // One to three steps give a start 0.25 to 0.75 s on, and one to five give a length of
            // 0.25 to 1.25 s.
            plan.delaySeconds = kPositionSeconds * static_cast<double>(choices_.between(int64_t{1}, int64_t{3}));
            plan.lengthSeconds = kPositionSeconds * static_cast<double>(choices_.between(int64_t{1}, int64_t{5}));
            outagePlan_ = plan;
        }
        constexpr int64_t never = std::numeric_limits<int64_t>::max();
        // The largest time stands for "no kill set", so the comparison with the present time below
        // needs no case of its own.
        int64_t killAt = never;
        std::optional<double> firstPosition;
        // A copy, because the loop may change what is aimed at; the kill is listed under the
        // moment it ended up with.
        Moment moment = aim.moment;
        bool sawStop = false;
        // Once the stop is journaled, a launch is killed only where the stop path may be.
        bool killing = mayKill && (stopKillsAllowed() || !tail_.reached("stopping"));
        // This kill waits for no line of the ledger, so it can fall while the engine is still
        // starting. The first launch does not draw this moment.
        if (killing && moment == Moment::realTime) killAt = startedAt + aim.delayNs;
        std::optional<CaptureChaosExit> exit;
        for (;;) {
            // Asked first in each pass, so an engine that ended by itself leaves the loop with its
            // own exit and is not listed as killed.
            if ((exit = child.poll())) break;
            tail_.poll();
            const int64_t now = capturePeerMonotonicNowNs();
            // Until this launch's own line is in the ledger, the tail still holds the phase and
            // position of the launch before, which must not trigger anything here.
            const bool thisLaunch = tail_.launches() > launchesBefore;
            const auto phase = thisLaunch ? tail_.phase() : std::nullopt;
            const auto position = thisLaunch ? tail_.position() : std::nullopt;
            // The start from which capture aims and the fallback measure, as the engine reported
            // it rather than as it was asked for.
            if (position && !firstPosition) firstPosition = position;
            // The peer's outages run on the meeting's clock, as this launch's
            // positions give it: one begins a while after the launch enters
            // its capturing phase and ends once the meeting has played its
            // length on, or has ended (past its end no position comes).
            bool outageEnded = false;
            if (outagePlan_ && position && phase == "capturing" && *position < meetingSeconds_) {
                // Fixed at the first position seen while capturing: at 5.0 s with a delay of 0.5 s
                // the outage begins with the first position at or past 5.5 s.
                if (!outagePlan_->startsAt) outagePlan_->startsAt = *position + outagePlan_->delaySeconds;
                if (*position >= *outagePlan_->startsAt) {
                    beginOutage(*position, outagePlan_->lengthSeconds);
                    outagePlan_.reset();
                }
            } else if (outage_ && ((position && (*position >= outage_->untilSeconds ||
                                                              *position >= meetingSeconds_)) ||
                                                isStopPhase(phase))) {
                endOutage();
                // Holds for this pass alone, so the backlog-drain case below has to read it in the
                // same pass.
                outageEnded = true;
            }
            if (killing && isStopPhase(phase) && !sawStop) {
                // Makes the change to a stop aim happen once; otherwise the kill time could be set
                // afresh while the stop phases go on.
                sawStop = true;
                if (!stopKillsAllowed()) {
                    // The meeting is over for this launch and the stop path is not to be killed.
                    killing = false;
                    killAt = never;
                } else if (killAt == never) {
                    // The meeting is over for this launch: aim at the stop instead.
                    if (moment != Moment::realTime) moment = Moment::stopPhase;
                    // The delay counts from the pass that first saw a stopping phase, not from the
                    // time in the ledger. A kill time that was set earlier is left as it is.
                    if (moment == Moment::stopPhase) killAt = now + aim.delayNs;
                }
            }
            if (killing && killAt == never) {
                switch (moment) {
                    case Moment::capture:
                        if (phase == "capturing" && position && firstPosition &&
                            *position >= *firstPosition + aim.positionAhead) {
                            // Setting the time to now makes the kill below happen in this same
                            // pass.
                            killAt = now;
                        }
                        break;
                    case Moment::afterRelease:
                        // A relaunch may release frames left from earlier before it captures
                        // again, so its releases count at once; those of the first launch count
                        // while it is capturing.
                        if (phase == "capturing" || relaunch) {
                            // The tail counts over all launches, hence the baseline: with 40
                            // before the launch and an aim of 3, the kill comes at 43.
                            if (tail_.released() - releasedBefore >= aim.releases) killAt = now;
                        }
                        break;
                    case Moment::backlogDrain:
                        // The kill falls up to 150 ms after the peer answers again, while what
                        // piled up in the outage may still be going out.
                        if (outageEnded) killAt = now + choices_.between(int64_t{0}, int64_t{150}) * kMillisecond;
                        break;
                    // Nothing to wait for here: these moments get their kill time above, at the
                    // launch's start or at the stop.
                    case Moment::stopPhase:
                    case Moment::realTime:
                        break;
                }
                // An aim that did not come within a while of capture becomes a capture kill.
                const bool waitsOnCapture = moment == Moment::afterRelease || moment == Moment::backlogDrain;
                // With a first position of 5.0 s, an aim still waiting at 9.0 s is given up and
                // listed as a capture kill. A capture aim is left out, as the infinite one has to
                // wait for the stop.
                if (killAt == never && waitsOnCapture && phase == "capturing" && position && firstPosition &&
                    *position >= *firstPosition + kAimFallbackSeconds) {
                    moment = Moment::capture;
                    killAt = now;
                }
                // The first launch is not killed before it captures.
                if (killAt != never && index == 0 && !tail_.reached("capturing")) killAt = never;
            }
            if (now >= killAt) {
                // The clock is read again, and before the kill, because kill() returns after the
                // child is reaped and a time taken then would be too late for the checks that
                // compare it with the ledger.
                result_.killList.push_back({capturePeerMonotonicNowNs(), std::string(nameOf(moment))});
                exit = child.kill();
                outcome.moment = nameOf(moment);
                break;
            }
            // This also bounds launches that are not to be killed. The child is reaped by kill(),
            // so the next launch does not run beside it.
            if (now - startedAt > timeoutNs(from)) {
                exit = child.kill();
                outcome.hung = true;
                outcome.moment = "hang";
                break;
            }
            // The child and the ledger are looked at about every half millisecond, which bounds
            // how closely a kill can follow its moment.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Picks up what the engine wrote between the last look and its end. The preload check
        // below, the next start position and the spool count of the final relaunch depend on it.
        tail_.poll();
        // Each way out of the loop has set the exit, so it can be dereferenced.
        outcome.exit = exit->describe();
        outcome.wallMilliseconds = (capturePeerMonotonicNowNs() - startedAt) / kMillisecond;
        const bool killed = !outcome.moment.empty() && !outcome.hung;
        if (outcome.hung) {
            ++result_.hangs;
            result_.findings.push_back("launch " + std::to_string(index) + " hung (more than " +
                                       std::to_string(timeoutNs(from) / kMillisecond) + " ms); log " +
                                       outcome.log.string());
        } else if (!killed && exit->describe() != "exit 0") {
            // Neither killed nor hung, yet not status 0: the engine ended by itself with an error
            // or a signal.
            outcome.failed = true;
            ++result_.engineFailures;
            result_.findings.push_back("launch " + std::to_string(index) + " ended with " + outcome.exit + "; log " +
                                       outcome.log.string());
        }
        // A launch given the fault library must show that it took.
        bool preloadFailed = false;
        if (faults && options_.faults) {
            // Whether the engine started is read from the launch count, because a silent log means
            // something different for an engine that got as far as its ledger.
            if (const auto problem =
                    captureChaosPreloadProblem(logStart(outcome.log), tail_.launches() > launchesBefore)) {
                preloadFailed = true;
                ++result_.launchesWithoutFaults;
                result_.findings.push_back("launch " + std::to_string(index) +
                                           " ran without the fault library: " + *problem + "; log " +
                                           outcome.log.string());
            }
        }
        // Logs are kept for launches that have a finding. The path is cleared with the file, so a
        // path left in an outcome is that of a log kept on purpose.
        if (!outcome.hung && !outcome.failed && !preloadFailed) {
            std::error_code ignored;
            std::filesystem::remove(outcome.log, ignored);
            outcome.log.clear();
        }
        progress("launch " + std::to_string(index) + (relaunch ? " relaunch" : " first") + " from " +
                 formatSeconds(from) + " s: " + (killed ? "killed (" + outcome.moment + ")" : outcome.exit) +
                 " after " + std::to_string(outcome.wallMilliseconds) + " ms");
        return outcome;
    }

    // A relaunch after the session finalized must finish again and spool nothing.
    void checkRelaunchAfterFinalization() {
        // The peer must be answering again, or this launch could not show that it finishes.
        endOutage();
        tail_.poll();
        const int64_t spooledBefore = tail_.spooled();
        const auto finalizationsBefore = peer_->finalizations().size();
        // Its index is the number of launches so far, so its log gets a name not used yet. It
        // starts at the meeting's end, with kills and faults both off.
        const auto outcome = launch(static_cast<int64_t>(result_.launches.size()), true,
                                    meetingSeconds_, false, false, false);
        result_.launches.push_back(outcome);
        ++result_.relaunches;
        // The spool count must not move, while the peer's finalizations may grow: being told again
        // that the session is final is allowed.
        result_.idempotentRelaunch = outcome.exit == "exit 0" && tail_.spooled() == spooledBefore &&
                                     peer_->finalizations().size() >= finalizationsBefore;
        if (!result_.idempotentRelaunch) {
            result_.findings.push_back("the relaunch after finalization was not idempotent (" + outcome.exit + ", " +
                                       std::to_string(tail_.spooled() - spooledBefore) + " frames spooled)");
        }
    }

    void finish() {
        // This is the full reading of the ledger. The tail kept counts and latest values, while
        // the checks need the records themselves.
        const CaptureChaosEngineRecord engine = readCaptureChaosEngineRecord(ledger_);
        // A run without faults made no log, and a missing one reads as an empty list.
        const std::vector<CaptureChaosStorageFault> faults = readCaptureChaosFaultLog(faultLog_);
        result_.checks = checkCaptureChaosRun(engine, peerRecordOf(*peer_));
        result_.killsAsked = options_.kills;
        result_.meetingSeconds = meetingSeconds_;
        CaptureChaosCaptureRules rules;
        rules.meetingSeconds = meetingSeconds_;
        // The bound on audio in flight at a kill serves twice: here as the allowance for the
        // lanes' capture, and below to mark kills that exceeded it.
        rules.allowanceSeconds = options_.inFlightBoundSeconds;
        rules.lanes = captureChaosLanes(options_.meetingMix);
        rules.outages = result_.outages;
        // The kills, storage faults and outages all go in, so the outages have to be closed by
        // now.
        result_.lanes = laneCaptures(engine, result_.killList, faults, rules);
        result_.inFlight = inFlightAtKills(engine, result_.killList, options_.inFlightBoundSeconds, rules.lanes);
        for (const auto& entry : result_.inFlight) {
            result_.framesInFlightAtKills += entry.frames;
            if (entry.overBound) ++result_.killsOverInFlightBound;
        }
        // An entry without a time is a relaunch that did not get as far as recovering, and is
        // counted rather than left out.
        for (const auto& recovery : recoveryTimesNs(engine)) {
            if (recovery) {
                result_.recoveryNs.push_back(*recovery);
            } else {
                ++result_.relaunchesKilledBeforeRecovery;
            }
        }
        // The same relaunches, measured from their first position; the missing ones were counted
        // above and are not counted again.
        for (const auto& recovery : recoveryTimesNs(engine, true)) {
            if (recovery) result_.recoveryFromPositionNs.push_back(*recovery);
        }
        result_.storageFaults = static_cast<int64_t>(faults.size());
        // A rate of 0 counts as not asking, so that a run which could not inject anything does not
        // fail for injecting nothing.
        result_.faultsAsked = options_.faults && options_.faultRate > 0;
        result_.misbehaviour = peer_->misbehaviourCounts();
        result_.peerProtocolViolations = peer_->protocolViolations();
        // Added after the findings of the launches, which are already in the list.
        for (const auto& finding : result_.checks.findings) result_.findings.push_back(finding);
        // A new file renamed into place: a link planted under the name is replaced, not written through.
        const std::string summary = peer_->recordingSummaryText();
        writeFileAtomically(options_.output / "peer-summary.txt",
                            std::span(reinterpret_cast<const uint8_t*>(summary.data()), summary.size()));
    }

    const CaptureChaosRunOptions& options_;
    Choices choices_;
    std::filesystem::path state_;
    std::filesystem::path ledger_;
    std::filesystem::path faultLog_;
    bool faultLogMade_ = false;
    CaptureChaosLedgerTail tail_;
    double meetingSeconds_ = 0;
    std::unique_ptr<CaptureGatewayPeer> peer_;
    std::string gateway_;
    // An outage drawn for the launch: it begins `delaySeconds` of the
    // meeting after the launch's first position in its capturing phase
    // (`startsAt` once that is known) and lasts `lengthSeconds` of it.
    struct OutagePlan {
        double delaySeconds = 0;
        double lengthSeconds = 0;
        std::optional<double> startsAt;
    };
    std::optional<OutagePlan> outagePlan_;
    // The outage under way: when it began, and on the meeting's clock where it began and is to end.
    std::optional<CaptureChaosOutage> outage_;
    CaptureChaosRunResult result_;
};

// A path in a refusal; one past the system's length is cut.
std::string shownPath(const std::filesystem::path& path) {
    constexpr size_t kShown = 160;
    const std::string text = path.string();
    // A path of 200 bytes shows its first 160 and then "... (200 bytes)".
    return text.size() <= kShown ? text : text.substr(0, kShown) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The name of a log a launch appends to ("faults.log", "launch-NNNN.log")
// that is in `folder` already; none when there is none (or no folder).
std::optional<std::string> runLogIn(const std::filesystem::path& folder) {
    // With an error code in place of exceptions, a folder that is not there or cannot be listed
    // gives no name, the same as an empty one.
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name == kFaultLogName || (name.starts_with("launch-") && name.ends_with(".log"))) return name;
    }
    return std::nullopt;
}

}  // namespace

// A length asked for is taken as it is; 0 or less gives the derived one. The options check, the
// command line and the run all ask here, so they agree on the length.
double captureChaosMeetingSeconds(const CaptureChaosRunOptions& options) {
    return options.meetingSeconds > 0
               ? options.meetingSeconds
               : kMeetingSecondsBeforeKills + kMeetingSecondsPerKill * static_cast<double>(options.kills);
}

// Refuses by throwing std::invalid_argument at the first problem, mostly with the option's name in
// the text. The run relies on what passes here, among it the library being present when faults are
// on.
void checkCaptureChaosRunOptions(const CaptureChaosRunOptions& options) {
    if (options.kills < 0) throw std::invalid_argument("--kills must be at least 0");
    if (options.stopKills && (*options.stopKills < 0 || *options.stopKills > options.kills)) {
        throw std::invalid_argument("--stop-kills must be 0...--kills (" + std::to_string(options.kills) + ")");
    }
    if (!(options.launchTimeoutMilliseconds >= 0 &&
          options.launchTimeoutMilliseconds <= captureChaosLongestLaunchTimeoutMilliseconds)) {
        throw std::invalid_argument("--launch-timeout-ms must be 0..." +
                                    std::to_string(captureChaosLongestLaunchTimeoutMilliseconds));
    }
    if (options.engine.empty()) throw std::invalid_argument("--engine: no engine program");
    // The path is looked at without throwing: a link loop or a name past
    // the system's length is refused by the option's name.
    std::error_code error;
    const auto engine = std::filesystem::status(options.engine, error);
    if (error || !std::filesystem::exists(engine)) {
        throw std::invalid_argument("--engine: no engine program at " + shownPath(options.engine) +
                                    (error ? " (" + error.message() + ")" : ""));
    }
    // Both tests are needed: a folder can pass the X_OK test, as that bit means something else
    // there, and a regular file need not be executable.
    if (!std::filesystem::is_regular_file(engine) || ::access(options.engine.c_str(), X_OK) != 0) {
        throw std::invalid_argument("--engine takes a program it can run, not " + shownPath(options.engine) +
                                    (std::filesystem::is_directory(engine) ? " (a folder)"
                                                                           : " (not an executable file)"));
    }
    if (options.faults) {
        // Tested before the optional is dereferenced in the lines that follow.
        if (!options.faultsLibrary) {
            throw std::invalid_argument("--faults asked for, but no fault library (--faults-library)");
        }
        const auto library = std::filesystem::status(*options.faultsLibrary, error);
        if (error || !std::filesystem::exists(library)) {
            throw std::invalid_argument("--faults asked for, but no fault library (--faults-library) at " +
                                        shownPath(*options.faultsLibrary) +
                                        (error ? " (" + error.message() + ")" : ""));
        }
        // Looked at from its file, never loaded here: the launches preload it.
        if (const auto problem = captureChaosFaultsLibraryProblem(*options.faultsLibrary)) {
            throw std::invalid_argument(
                "--faults-library takes the storage-fault library (libcapture-chaos-faults.so); " +
                shownPath(*options.faultsLibrary) + " " + *problem);
        }
        // The loader splits LD_PRELOAD at spaces and colons (of the path it is given: the absolute one).
        if (captureChaosPreloadPath(*options.faultsLibrary).string().find_first_of(" :") != std::string::npos) {
            throw std::invalid_argument("--faults-library: " + shownPath(*options.faultsLibrary) +
                                        " holds a space or a colon, which cannot be preloaded");
        }
    }
    if (options.output.empty()) throw std::invalid_argument("--output: no output folder");
    if (const auto problem = writableFolderProblem(options.output)) {
        throw std::invalid_argument("--output takes a folder it can write: " + options.output.string() + " " +
                                    *problem);
    }
    // Written as the negation of the allowed range so that NaN, for which each comparison is
    // false, is refused as well. The down time and the meeting length are tested in the same form.
    if (!(options.faultRate >= 0 && options.faultRate <= 1)) throw std::invalid_argument("--fault-rate must be 0...1");
    if (!(options.maximumDowntimeSeconds >= 0)) throw std::invalid_argument("chaos run: a negative downtime");
    const double meeting = captureChaosMeetingSeconds(options);
    const std::string engineRange = formatToolNumber(captureChaosEngineShortestMeetingSeconds) + "..." +
                                    formatToolNumber(captureChaosEngineLongestMeetingSeconds);
    if (!(meeting >= captureChaosEngineShortestMeetingSeconds && meeting <= captureChaosEngineLongestMeetingSeconds)) {
        // The same range error has two causes, so it is blamed on the option the caller gave: the
        // length itself, or the number of kills it was derived from.
        if (options.meetingSeconds > 0) {
            throw std::invalid_argument("--meeting-seconds must be 0 (long enough for the kills) or " + engineRange +
                                        ", not " + formatToolNumber(options.meetingSeconds));
        }
        const double roomForKills = captureChaosEngineLongestMeetingSeconds - kMeetingSecondsBeforeKills;
        // The length formula turned round and rounded down. If the engine played at most 100 s,
        // (100 - 10) / 1.5 would allow 60 kills.
        const auto mostKills = static_cast<int64_t>(std::floor(roomForKills / kMeetingSecondsPerKill));
        throw std::invalid_argument("--kills must be 0..." + std::to_string(mostKills) +
                                    " without --meeting-seconds (the meeting lasts " +
                                    formatToolNumber(kMeetingSecondsBeforeKills) + " s and " +
                                    formatToolNumber(kMeetingSecondsPerKill) + " s per kill, and the engine plays " +
                                    engineRange + " s), not " + std::to_string(options.kills));
    }
    // What the launches will pass the engine (from the meeting's start to
    // its end), as the engine reads it.
    for (const bool relaunch : {false, true}) {
        try {
            const double from = relaunch ? meeting : 0;
            // The engine's own parser tries the first launch's arguments and those of a relaunch
            // at the meeting's end, the two extremes of the start position, so a refusal comes
            // before any launch.
            parseCaptureChaosEngineArguments(
                engineArguments(options, options.output / "state", "http://127.0.0.1:1/gw/", relaunch, from));
        } catch (const CaptureChaosEngineUsageError& error) {
            throw std::invalid_argument(std::string("the engine would refuse its command line: ") + error.what());
        }
    }
    // An earlier ledger must not be there: the tail and the checks read the file from its
    // beginning and would count the old launches as this run's. A path that cannot be looked into
    // is refused too.
    if (std::filesystem::exists(options.output / "state" / "ledger.txt", error) || error) {
        throw std::invalid_argument("--output: " + shownPath(options.output) + " already holds a run" +
                                    (error ? " or cannot be looked into (" + error.message() + ")" : ""));
    }
    // The logs the launches append to are made new by this run; one there
    // already (a link among them) is another run's, or planted.
    if (const auto found = runLogIn(options.output)) {
        throw std::invalid_argument("--output: " + shownPath(options.output) + " already holds a run's " + *found);
    }
}

// The options are checked before this function makes its folders, and the folders are made before
// the first launch needs them for its log and state. A refusal comes out as the exception of the
// check.
CaptureChaosRunResult runCaptureChaos(const CaptureChaosRunOptions& options) {
    checkCaptureChaosRunOptions(options);
    makePrivateDirectories(options.output);
    makePrivateDirectories(options.output / "state");
    Run run(options);
    return run.run();
}

bool CaptureChaosRunResult::capturedThrough() const {
    // The test for an empty list is needed because all_of is true of no elements, and a run in
    // which no lane spooled must not pass as captured through.
    return !lanes.empty() && std::all_of(lanes.begin(), lanes.end(), [](const CaptureChaosLaneCapture& lane) {
               return !lane.nothingCaptured() && lane.uncaptured.empty();
           });
}

// The one case in which fewer kills than asked is no failure: the session finished and its lanes
// were captured to the end, so there was no meeting left to kill in.
bool CaptureChaosRunResult::killsOutrunByTheMeeting() const {
    return kills < killsAsked && finishedLaunch && capturedThrough();
}

// An empty list means the run passed; the table takes its verdict from here. Protocol violations
// of the peer, engine failures and hangs are shown in the table but add no reason of their own
// here.
std::vector<std::string> CaptureChaosRunResult::failures() const {
    std::vector<std::string> reasons;
    // Adds "<count> <what>" for a count above 0 and nothing otherwise.
    const auto counted = [&](int64_t count, const std::string& what) {
        if (count > 0) reasons.push_back(std::to_string(count) + " " + what);
    };
    counted(checks.lost, "lost");
    counted(checks.duplicates, "duplicated");
    counted(checks.releasedBeforeDurable, "released before durable");
    counted(checks.spooledAfterFinalization, "spooled after finalization");
    if (launchesWithoutFaults > 0) {
        reasons.push_back(std::to_string(launchesWithoutFaults) +
                          (launchesWithoutFaults == 1 ? " launch" : " launches") + " without the fault library");
    }
    if (faultsAsked && storageFaults == 0) reasons.push_back("faults asked for, none injected");
    if (!checks.finalized) reasons.push_back("not finalized");
    // The relaunch after finalization is made when a launch finished, so its result is not held
    // against a run that got no further.
    if (!finishedLaunch) {
        reasons.push_back("no launch finished the session");
    } else if (!idempotentRelaunch) {
        reasons.push_back("the relaunch after finalization changed something");
    }
    if (lanes.empty()) reasons.push_back("no lane spooled a frame");
    for (const auto& lane : lanes) {
        if (lane.nothingCaptured()) {
            reasons.push_back(lane.sourceId + ": nothing captured");
            // Goes on to the next lane, since a lane that captured nothing would otherwise be
            // listed a second time for its missing stretches.
            continue;
        }
        if (lane.uncaptured.empty()) continue;
        reasons.push_back(lane.sourceId + " not captured for " + formatToolNumber(lane.uncapturedSeconds()) +
                          " s outside the kills' down time");
    }
    if (kills < killsAsked && !killsOutrunByTheMeeting()) {
        reasons.push_back(std::to_string(kills) + " of " + std::to_string(killsAsked) + " kills");
    }
    return reasons;
}

// Formats the result without changing it, one aligned row per fact and the verdict last.
std::string formatCaptureChaosTable(const CaptureChaosRunResult& result) {
    std::ostringstream out;
    constexpr size_t kNameWidth = 34;
    const auto row = [&](const std::string& name, const std::string& value) {
        // Values start in one column: "kills" gets 29 spaces of padding and one more. A name of 34
        // characters or longer gets the single space and pushes its value to the right.
        out << "  " << name << std::string(name.size() < kNameWidth ? kNameWidth - name.size() : 0, ' ') << " "
            << value << "\n";
    };
    const auto number = [](int64_t value) { return std::to_string(value); };
    // Counted in a map, so the moments come out in alphabetical order, not in the order of the
    // kills.
    std::map<std::string, int64_t> moments;
    for (const auto& kill : result.killList) ++moments[kill.moment];
    std::string momentText;
    for (const auto& [moment, count] : moments) {
        momentText += (momentText.empty() ? "" : ", ") + moment + " " + std::to_string(count);
    }
    // The largest single value over all kills and sources; the sources of one kill are not added
    // up.
    double worst = 0;
    for (const auto& entry : result.inFlight) {
        for (const auto& [source, seconds] : entry.secondsPerSource) worst = std::max(worst, seconds);
    }
    const auto& c = result.checks;
    const auto& m = result.misbehaviour;
    out << "chaos run results\n";
    std::string killText = number(result.kills) + " of " + number(result.killsAsked) + " asked" +
                           (momentText.empty() ? "" : " (" + momentText + ")");
    if (result.kills < result.killsAsked) {
        const std::string rest = "the other " + number(result.killsAsked - result.kills);
        // A shortfall has three readings: the meeting ended with capture complete, which is
        // accepted, it ended with stretches missing, or the run stopped early. The last two are
        // marked SHORT.
        if (result.killsOutrunByTheMeeting()) {
            killText += "; the meeting ended before " + rest;
        } else if (result.finishedLaunch) {
            killText += "; SHORT: the meeting ended before " + rest + ", with capture not through";
        } else {
            killText += "; SHORT: the run stopped before " + rest;
        }
    }
    row("kills", killText);
    row("relaunches", number(result.relaunches));
    row("frames spooled", number(c.framesSpooled));
    row("delivered", number(c.delivered));
    row("in gaps", number(c.inGaps));
    row("in flight at kills", number(result.framesInFlightAtKills) + " frames (worst " + formatSeconds(worst) +
                                  " s of a source; kills over the bound: " + number(result.killsOverInFlightBound) +
                                  ")");
    row("duplicates after de-duplication", number(c.duplicates));
    // Frames whose digest did not match are shown in brackets, and left out when there are none.
    row("lost", number(c.lost) + (c.digestMismatches ? " (" + number(c.digestMismatches) + " other audio)" : ""));
    row("released before durable", number(c.releasedBeforeDurable));
    row("spooled after finalization", number(c.spooledAfterFinalization));
    row("recovery after relaunch (median/max)",
        formatMilliseconds(medianOf(result.recoveryNs)) + " / " + formatMilliseconds(maximumOf(result.recoveryNs)) +
            " (" + number(static_cast<int64_t>(result.recoveryNs.size())) + " measured, " +
            number(result.relaunchesKilledBeforeRecovery) + " killed before)");
    row("  from the launch's first position", formatMilliseconds(medianOf(result.recoveryFromPositionNs)) + " / " +
                                                 formatMilliseconds(maximumOf(result.recoveryFromPositionNs)));
    // The two notes can come together and are then joined by a semicolon, as one launch may miss
    // the library while the rest inject nothing.
    std::string faultNotes;
    if (result.faultsAsked && result.storageFaults == 0) faultNotes = "faults asked for, none injected";
    if (result.launchesWithoutFaults > 0) {
        faultNotes += (faultNotes.empty() ? "" : "; ") + number(result.launchesWithoutFaults) +
                      (result.launchesWithoutFaults == 1 ? " launch" : " launches") + " without the fault library";
    }
    row("storage faults injected", number(result.storageFaults) + (faultNotes.empty() ? "" : " (" + faultNotes + ")"));
    const auto outages = static_cast<int64_t>(result.outages.size());
    // The outages are run from here and not by the peer's reply chooser, so they are added to its
    // total and listed last.
    row("peer misbehaviours", number(m.misbehaviours() + outages) + " (dropped " + number(m.dropped) +
                                  ", duplicated " + number(m.duplicated) + ", reordered " + number(m.heldForReorder) +
                                  ", closed " + number(m.closed) + ", aborted " + number(m.aborted) + ", delayed " +
                                  number(m.delayed) + ", outages " + number(outages) + ")");
    row("peer protocol violations", number(result.peerProtocolViolations));
    row("at the peer, never spooled", number(c.receivedNotSpooled));
    row("engine failures / hangs", number(result.engineFailures) + " / " + number(result.hangs));
    // Where each lane's capture ran to, and what it missed for another
    // reason than a kill (a few stretches of it, each with why).
    constexpr size_t kStretchesShown = 4;
    if (result.lanes.empty()) row("capture", "no lane spooled a frame");
    for (const auto& lane : result.lanes) {
        std::string mixOf;
        for (const auto& source : lane.mixOf) mixOf += (mixOf.empty() ? "" : ", ") + source;
        const std::string captured =
            lane.capturedUntilSeconds
                ? "until " + formatSeconds(*lane.capturedUntilSeconds) + " s of " +
                      formatToolNumber(result.meetingSeconds) + " s"
                : "nothing captured of " + formatToolNumber(result.meetingSeconds) + " s";
        // The ending depends on the lane: seconds missed outside the kills, nothing more when it
        // captured nothing and has no stretches, or the statement that each second was captured.
        row("capture of " + lane.sourceId + (mixOf.empty() ? "" : " (mix)"),
            captured + (mixOf.empty() ? "" : " (the mix of " + mixOf + ")") +
                (!lane.uncaptured.empty()
                     ? "; " + formatSeconds(lane.uncapturedSeconds()) + " s not captured outside the kills' down time"
                 : lane.nothingCaptured() ? std::string()
                                          : std::string("; every second captured outside the kills' down time")));
        // A lane with 6 stretches shows the first 4 and then a row saying "2 more stretches".
        for (size_t i = 0; i < lane.uncaptured.size() && i < kStretchesShown; ++i) {
            const auto& stretch = lane.uncaptured[i];
            row("  " + formatSeconds(stretch.fromSeconds) + "..." + formatSeconds(stretch.toSeconds) + " s",
                stretch.why);
        }
        if (lane.uncaptured.size() > kStretchesShown) {
            row("  ...", number(static_cast<int64_t>(lane.uncaptured.size() - kStretchesShown)) + " more stretches");
        }
    }
    row("finalized", std::string(c.finalized ? "yes" : "no") + " (peer finalizations " + number(c.peerFinalizations) +
                         "; relaunch after finalization " + (result.idempotentRelaunch ? "idempotent" : "NOT idempotent") +
                         ")");
    row("wall time", number(result.wallMilliseconds) + " ms");
    const std::vector<std::string> failures = result.failures();
    // The bracket opened here for a failure is closed in the result row below, after the reasons
    // have been joined.
    std::string verdict = failures.empty() ? "PASS" : "FAIL (";
    for (size_t i = 0; i < failures.size(); ++i) verdict += (i ? "; " : "") + failures[i];
    row("result", failures.empty() ? verdict : verdict + ")");
    return out.str();
}

}  // namespace CaptureTools
