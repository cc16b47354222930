// The built host executable run end to end: a temporary HOME, pipes for the
// browser's side and a fake desktop app on the rendezvous socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgeAuthentication.h"
#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"
#include "native_messaging_host/testing/HostProcessHarness.h"
#include "tests/support/TemporaryDirectory.h"

namespace CaptureClientNativeMessagingHost {
namespace {

using CaptureClientCore::MeetingObserverBridgePaths;
using CaptureTestSupport::TemporaryDirectory;
using Testing::FakeApp;
using Testing::HostProcess;

const std::string kDevName{MeetingObserverBridgePaths::developmentNativeHostName};
// The slash at the end belongs to the origin; one start-up case removes it and expects a refusal.
const std::string kDevOrigin = "chrome-extension://" + std::string(MeetingObserverBridgePaths::developmentExtensionID) + "/";
const std::string kProductionName{MeetingObserverBridgePaths::productionNativeHostName};
const std::string kProductionId{MeetingObserverBridgePaths::productionExtensionID};
const std::string kHello = R"({"type":"profile_hello","protocolVersion":1,"profileId":"Profile_0123456789"})";

// An upper limit for a wait, not a delay: polling returns as soon as the condition holds.
constexpr int kWaitMs = 10000;

// The number tells frames apart, so order and loss show up in comparisons: frameOf(1) is
// {"type":"observation","n":1}.
std::string frameOf(int i) { return R"({"type":"observation","n":)" + std::to_string(i) + "}"; }

// Polls the host log until a line satisfies `match`.
bool waitForLog(const std::filesystem::path& home, const std::string& hostName,
                const std::function<bool(const std::string&)>& match, int timeoutMs = kWaitMs) {
    // The steady clock keeps the deadline right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole log is read again on each pass, so a line written before the call matches too.
        // Callers need not start waiting before the event happens.
        for (const auto& line : Testing::hostLogEvents(home, hostName)) {
            if (match(line)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Needs the entire line to be equal, and looks only at the development host's log. Lines with
// varying parts need waitForLog and a predicate.
bool waitForLogLine(const std::filesystem::path& home, const std::string& line, int timeoutMs = kWaitMs) {
    return waitForLog(home, kDevName, [&](const std::string& candidate) { return candidate == line; }, timeoutMs);
}

// Process ids differ between runs, so they are masked before whole logs are compared.
std::vector<std::string> withoutPids(std::vector<std::string> lines) {
    for (auto& line : lines) {
        if (line.rfind("host_start pid=", 0) == 0) {
            // The prefix is 15 characters long, so the search starts at the first digit of the
            // pid. "host_start pid=812 host_version=dev" becomes "host_start pid=*
            // host_version=dev".
            const auto space = line.find(' ', 15);
            line = "host_start pid=* " + line.substr(space + 1);
        }
    }
    return lines;
}

// The identifier is a parameter so that a case can build a bundle whose identity is rejected while
// the other keys stay good.
std::string productionInfoPlist(const std::string& extensionId = kProductionId) {
    return Testing::infoPlistXml({{"KelbrinMeetingObserverNativeHostName", kProductionName},
                                  {"KelbrinMeetingObserverExtensionID", extensionId},
                                  {"CFBundleShortVersionString", "2.3.1"},
                                  {"CFBundleVersion", "415"}});
}

// ---- Start-up, manifest and origin --------------------------------------------

struct ExitCase {
    const char* name;
    // Gives the executable to run, given the temporary root.
    std::function<std::filesystem::path(const std::filesystem::path&)> executable;
    std::vector<std::string> arguments;
    int status;
    std::string standardError;
    // The whole standard output (nothing: not compared).
    std::function<std::string(const std::filesystem::path&)> standardOutput;
    std::vector<std::string> logInDevelopment;  // host log of the development directory
    // True when either the development or the production directory exists after the run, so false
    // means that the host created neither.
    bool logDirectoryExists;
};

// Builds the expected text byte for byte, including key order, escaped slashes and the final
// newline. Parsing the output instead would hide a change in any of these.
std::string manifestFor(const std::string& name, const std::string& id, const std::filesystem::path& path) {
    std::string escaped;
    for (char c : path.string()) {
        // The expected JSON writes each slash as \/, so /tmp/host becomes \/tmp\/host.
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return R"({"allowed_origins":["chrome-extension:\/\/)" + id + R"(\/"],"description":"Kelbrin meeting observer bridge",)"
           R"("name":")" + name + R"(","path":")" + escaped + R"(","type":"stdio"})" + "\n";
}

TEST(NativeMessagingHostIntegrationTests, StartUpExitTable) {
    auto shipped = [](const std::filesystem::path&) { return Testing::hostExecutable(); };
    auto bundled = [](std::string infoPlist) {
        // The property list is captured by value because the returned function runs later, after
        // the outer parameter is gone.
        return [infoPlist](const std::filesystem::path& root) {
            return Testing::layOutBundle(root, "Kelbrin", Testing::hostExecutable(), infoPlist);
        };
    };
    // Chrome extension identifiers have 32 letters, so 31 make this one malformed. The foreign
    // origin in the table has the full 32 and is refused for not being the allowed one.
    const std::string badIdentity = productionInfoPlist(std::string(31, 'a'));
    const std::vector<ExitCase> cases{
        {"no argument", shipped, {}, 1, "Kelbrin meeting observer: unauthorized extension origin\n", nullptr,
         {"exit reason=unauthorized_origin"}, true},
        {"another extension's origin", shipped, {"chrome-extension://" + std::string(32, 'a') + "/"}, 1,
         "Kelbrin meeting observer: unauthorized extension origin\n", nullptr, {"exit reason=unauthorized_origin"},
         true},
        {"origin without the final slash", shipped, {kDevOrigin.substr(0, kDevOrigin.size() - 1)}, 1,
         "Kelbrin meeting observer: unauthorized extension origin\n", nullptr, {"exit reason=unauthorized_origin"},
         true},
        {"manifest outside a bundle", shipped, {"--print-manifest"}, 0, "",
         [](const std::filesystem::path&) {
             return manifestFor(kDevName, std::string(MeetingObserverBridgePaths::developmentExtensionID),
                                Testing::hostExecutable());
         },
         {}, false},
        {"manifest from a bundle", bundled(productionInfoPlist()), {"--print-manifest"}, 0, "",
         [](const std::filesystem::path& root) {
             return manifestFor(kProductionName, kProductionId,
                                root / "Kelbrin.app/Contents/MacOS/CaptureClientNativeMessagingHost");
         },
         {}, false},
        {"manifest through a symbolic link to the bundled executable",
         [&](const std::filesystem::path& root) {
             const auto real = Testing::layOutBundle(root, "Kelbrin", Testing::hostExecutable(), productionInfoPlist());
             // The host is started through this link, yet the expected manifest names the
             // executable inside the bundle. Without resolving the link, the host would neither
             // find the bundle's property list nor print that path.
             std::filesystem::create_symlink(real, root / "linked-host");
             return root / "linked-host";
         },
         {"--print-manifest"}, 0, "",
         [](const std::filesystem::path& root) {
             return manifestFor(kProductionName, kProductionId,
                                root / "Kelbrin.app/Contents/MacOS/CaptureClientNativeMessagingHost");
         },
         {}, false},
        {"invalid identity, manifest asked", bundled(badIdentity), {"--print-manifest"}, 1,
         "Kelbrin meeting observer: packaged helper identity is invalid\n",
         [](const std::filesystem::path&) { return std::string(); }, {}, false},
        {"invalid identity, origin given", bundled(badIdentity), {kDevOrigin}, 1,
         "Kelbrin meeting observer: packaged helper identity is invalid\n", nullptr, {}, false},
        {"manifest that cannot be encoded",
         [](const std::filesystem::path& root) {
             // A bundle path that is not UTF-8 cannot be written as JSON text.
             return Testing::layOutBundle(root / "bad\xFFname", "Kelbrin", Testing::hostExecutable(),
                                          productionInfoPlist());
         },
         {"--print-manifest"}, 1, "Kelbrin meeting observer: could not encode the native messaging manifest\n",
         [](const std::filesystem::path&) { return std::string(); }, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case keeps one run's log and directories from satisfying the
        // checks of the next.
        TemporaryDirectory root("host-exit");
        const auto home = root.path() / "home";
        std::filesystem::create_directories(home);
        HostProcess host(c.executable(root.path()), c.arguments, home);
        // Ends the browser's side at once, so a host that wrongly got past its checks would see
        // end of input instead of waiting for frames.
        host.closeStandardInput();
        const auto output = host.readStandardOutput(kWaitMs);
        EXPECT_EQ(host.waitForExit(kWaitMs), c.status);
        EXPECT_EQ(host.standardError(), c.standardError);
        // A null function skips the comparison, while one that returns an empty string requires
        // that nothing was printed.
        if (c.standardOutput) {
            EXPECT_EQ(output, c.standardOutput(root.path()));
        }
        const auto devDirectory = MeetingObserverBridgePaths::directory(kDevName, home);
        const auto productionDirectory = MeetingObserverBridgePaths::directory(kProductionName, home);
        EXPECT_EQ(std::filesystem::exists(devDirectory) || std::filesystem::exists(productionDirectory),
                  c.logDirectoryExists);
        // Cases that fail on identity or only print the manifest expect an empty list here, as
        // they must leave no log behind.
        EXPECT_EQ(Testing::hostLogEvents(home, kDevName), c.logInDevelopment);
    }
}

// ---- Sessions with the fake app ---------------------------------------------

// One host run with its own HOME.
class HostSession {
public:
    // The host always gets the development origin and this session's directory as its home. Tests
    // may pass another executable, such as the fast-time build.
    void startHost(const std::filesystem::path& executable = Testing::hostExecutable()) {
        host = std::make_unique<HostProcess>(executable, std::vector<std::string>{kDevOrigin}, home.path());
    }
    // Until this runs, connection attempts fail with invalidDescriptor. Tests that need frames to
    // be buffered start the host first and call this later.
    void startApp() { app = std::make_unique<FakeApp>(home.path(), kDevName); }

    // The app accepts the host and checks its authentication frame.
    void acceptHost() {
        // ASSERT macros need a function that returns void, so acceptHost reports its failures
        // through them and not through a result.
        ASSERT_TRUE(app->accept(kWaitMs)) << "the host did not connect";
        const auto frame = app->readFrame(kWaitMs);
        ASSERT_TRUE(frame.has_value());
        const auto authentication = CaptureClientCore::MeetingObserverBridgeAuthentication::decodeStrict(*frame);
        ASSERT_TRUE(authentication.has_value());
        // The authentication must fit the challenge of this very FakeApp; a well-formed frame
        // alone is not enough.
        EXPECT_TRUE(authentication->answers(app->challenge()));
    }

    // Connected and replayed: the relay runs from here on.
    void connectLive() {
        // The app comes first so that the host's first attempt succeeds; the relay test expects
        // attempt=1 in its log.
        startApp();
        startHost();
        acceptHost();
        // The replay line marks the end of buffering. Frames written before it could be queued and
        // counted there, and the tests that expect replayed=0 would depend on timing.
        ASSERT_TRUE(waitForLog(home.path(), kDevName,
                               [](const std::string& line) { return line.rfind("replay ", 0) == 0; }));
    }

    std::vector<std::string> log() const { return withoutPids(Testing::hostLogEvents(home.path(), kDevName)); }

    // Everything the app receives until the host's half-close.
    std::vector<std::string> appFramesUntilEnd() {
        // A zero-length frame is an optional holding an empty string, which still counts as true,
        // so it is collected and does not end the loop.
        std::vector<std::string> frames;
        while (auto frame = app->readFrame(kWaitMs)) frames.push_back(*frame);
        return frames;
    }

    // Declared first and therefore destroyed last: the directory outlives the app and the host
    // process that use it.
    TemporaryDirectory home{"host-session"};
    std::unique_ptr<FakeApp> app;
    std::unique_ptr<HostProcess> host;
};

// The fixture gives each test its own session. The reader-end table test creates HostSession
// objects directly, because it needs a new one for each case.
class HostSessionTests : public testing::Test, public HostSession {};

TEST_F(HostSessionTests, RelaysFramesBothWaysAndEndsWhenTheBrowserDoes) {
    connectLive();
    // 65536 bytes is the largest payload accepted; the table below rejects a header that announces
    // 65537. Sending it in both directions checks the limit itself and payloads that need not
    // arrive in one read.
    const std::string big(65536, 'x');
    for (const std::string& payload : {frameOf(1), std::string(), big}) host->writeFrame(payload);
    EXPECT_EQ(app->readFrame(kWaitMs), frameOf(1));
    EXPECT_EQ(app->readFrame(kWaitMs), std::string()) << "a zero-length frame is a header and nothing else";
    EXPECT_EQ(app->readFrame(kWaitMs), big);

    for (const std::string& payload : {frameOf(2), std::string(), big}) app->sendFrame(payload);
    EXPECT_EQ(host->readFrame(kWaitMs), frameOf(2));
    EXPECT_EQ(host->readFrame(kWaitMs), std::string());
    EXPECT_EQ(host->readFrame(kWaitMs), big);

    // Byte order on each side.
    app->sendFrame("{}");
    // The browser's side uses a little-endian length, so the two bytes of "{}" give 02 00 00 00,
    // while the socket's header is big-endian. The raw read works here because the earlier frames
    // were all consumed, which leaves this header first in the stream.
    EXPECT_EQ(host->readStandardOutput(200).substr(0, 4), std::string("\x02\x00\x00\x00", 4));

    // The order decides the exit status. The browser ends first, the host half-closes towards the
    // app, and only the app's own close lets the host finish with 0. If the app closed first, the
    // status would be 1.
    host->closeStandardInput();
    EXPECT_TRUE(app->waitForEndOfStream(kWaitMs)) << "the host half-closes after the browser's end";
    app->closeConnection();
    EXPECT_EQ(host->waitForExit(kWaitMs), 0);
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "host_start pid=* host_version=dev",
                         "connect attempt=1 outcome=connected",
                         "replay replayed=0 dropped_stale=0 dropped_cap=0",
                         "disconnect side=chrome reason=eof",
                         "disconnect side=app reason=eof",
                         "exit reason=relay_ended dropped_cap=0 dropped_stale=0",
                     }));
}

TEST_F(HostSessionTests, TheAppClosingFirstEndsWithStatusOne) {
    connectLive();
    app->closeConnection();
    EXPECT_EQ(host->waitForExit(kWaitMs), 1);
    const auto lines = log();
    // Guards the index size() - 2 below, which would wrap around on a shorter log.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "disconnect side=app reason=eof");
    EXPECT_EQ(lines.back(), "exit reason=app_closed dropped_cap=0 dropped_stale=0");
}

struct ReaderEndCase {
    const char* name;
    std::string lastBytes;
    bool closeInput;
    std::string reason;
};

TEST(HostReaderEndTests, ReaderEndsStillRelayWhatCameBeforeAndExitZero) {
    // Headers are little-endian: 01 00 01 00 announces 65537 bytes, one too many. Three header
    // bytes are a broken frame and give connectionClosed, but a complete header for 5 bytes with
    // no payload after it is expected to count as a plain eof.
    const std::vector<ReaderEndCase> cases{
        {"end of input", "", true, "eof"},
        {"oversize header", std::string("\x01\x00\x01\x00", 4), false, "invalidFrame"},
        {"three header bytes then the end", std::string("\x05\x00\x00", 3), true, "connectionClosed"},
        {"header then the end", std::string("\x05\x00\x00\x00", 4), true, "eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostSession session;
        session.connectLive();
        session.host->writeFrame(frameOf(1));
        // Written without a length header of its own, so that the bytes themselves act as the
        // start of the next frame.
        session.host->writeRaw(c.lastBytes);
        // The oversize case leaves the input open, which proves that the header alone ends the
        // reader.
        if (c.closeInput) session.host->closeStandardInput();
        // Only the good frame may reach the app, followed by the half-close; nothing of the broken
        // one is passed on.
        EXPECT_EQ(session.appFramesUntilEnd(), std::vector<std::string>{frameOf(1)});
        session.app->closeConnection();
        EXPECT_EQ(session.host->waitForExit(kWaitMs), 0);
        const auto lines = session.log();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "disconnect side=chrome reason=" + c.reason), lines.end());
        EXPECT_EQ(lines.back(), "exit reason=relay_ended dropped_cap=0 dropped_stale=0");
    }
}

TEST_F(HostSessionTests, AClosedStandardOutputEndsTheAppDirectionWithoutASignal) {
    connectLive();
    host->closeStandardOutput();
    // The host meets the closed pipe only when it writes, so a frame from the app is needed to
    // trigger the failure.
    app->sendFrame(frameOf(1));
    EXPECT_EQ(host->waitForExit(kWaitMs), 1);
    // Writing to a pipe without a reader raises SIGPIPE, which would kill the host by default. A
    // normal exit shows that it handles the error itself.
    EXPECT_FALSE(host->exitedBySignal());
    const auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "disconnect side=app reason=unknown"), lines.end());
    EXPECT_EQ(lines.back(), "exit reason=app_closed dropped_cap=0 dropped_stale=0");
}

TEST_F(HostSessionTests, AFailedSendToTheAppWaitsForTheAppWhichThenCountsAsEndingFirst) {
    connectLive();
    // Stops only the app's receiving direction. The host's next send fails, while the connection
    // stays open for the app to end later, so the two events can be checked apart.
    ASSERT_EQ(shutdown(app->connectionFD(), SHUT_RD), 0);
    host->writeFrame(frameOf(1));
    ASSERT_TRUE(waitForLogLine(home.path(), "disconnect side=relay reason=transportFailure"));
    EXPECT_TRUE(app->waitForEndOfStream(kWaitMs)) << "half-closed after the failed send";
    // An empty result means that the process was still running after 50 ms.
    EXPECT_FALSE(host->waitForExit(50).has_value()) << "still waiting for the app";
    app->closeConnection();
    // Status 1 even though the failed send came earlier: that failure does not count as the
    // browser ending, so the app's close decides.
    EXPECT_EQ(host->waitForExit(kWaitMs), 1);
    EXPECT_FALSE(host->exitedBySignal());
    EXPECT_EQ(log().back(), "exit reason=app_closed dropped_cap=0 dropped_stale=0");
}

TEST_F(HostSessionTests, ReplaysTheProfileHelloFirstThenTheBufferedFrames) {
    startHost();
    // Waiting for the first failure makes sure that the host runs without an app, so the frames
    // written next go into its buffer.
    ASSERT_TRUE(waitForLogLine(home.path(), "connect attempt=1 outcome=failed reason=invalidDescriptor"));
    host->writeFrame(frameOf(1));
    // Written second on purpose: the app must still receive it first, which shows that the
    // handshake is moved ahead of older frames.
    host->writeFrame(kHello);
    host->writeFrame(frameOf(2));
    startApp();  // a later attempt (the next one comes 250 ms after the first) finds it
    acceptHost();
    EXPECT_EQ(app->readFrame(kWaitMs), kHello);
    EXPECT_EQ(app->readFrame(kWaitMs), frameOf(1));
    EXPECT_EQ(app->readFrame(kWaitMs), frameOf(2));
    host->writeFrame(frameOf(3));
    EXPECT_EQ(app->readFrame(kWaitMs), frameOf(3));
    host->closeStandardInput();
    EXPECT_TRUE(app->waitForEndOfStream(kWaitMs));
    app->closeConnection();
    EXPECT_EQ(host->waitForExit(kWaitMs), 0);
    const auto lines = log();
    // Which later attempt succeeds depends on timing, so any number except 1 is accepted.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) {
                               return line.rfind("connect attempt=", 0) == 0 &&
                                      line.ends_with(" outcome=connected") && line != "connect attempt=1 outcome=connected";
                           }),
              lines.end());
    // The three are the handshake and frames 1 and 2. Frame 3 was written after the replay had
    // reached the app and went through the live relay.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "replay replayed=3 dropped_stale=0 dropped_cap=0"), lines.end());
}

TEST_F(HostSessionTests, TheQueueKeepsSixtyFourFramesWithTheHandshakeWhileConnecting) {
    startHost();
    ASSERT_TRUE(waitForLogLine(home.path(), "connect attempt=1 outcome=failed reason=invalidDescriptor"));
    host->writeFrame(kHello);
    // With the handshake, 71 frames are written for 64 places. The 7 oldest observations, 0 to 6,
    // are dropped; the handshake stays and leaves 63 places for frames 7 to 69.
    for (int i = 0; i < 70; ++i) host->writeFrame(frameOf(i));
    startApp();
    acceptHost();
    std::vector<std::string> expected{kHello};
    for (int i = 7; i < 70; ++i) expected.push_back(frameOf(i));
    // Without this end the host would not half-close, and collecting frames until the end would
    // have nothing to stop it.
    host->closeStandardInput();
    EXPECT_EQ(appFramesUntilEnd(), expected);
    app->closeConnection();
    EXPECT_EQ(host->waitForExit(kWaitMs), 0);
    const auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "replay replayed=64 dropped_stale=0 dropped_cap=7"), lines.end());
    // The drops from the connecting phase are carried into the final line, not only into the
    // replay line.
    EXPECT_EQ(lines.back(), "exit reason=relay_ended dropped_cap=7 dropped_stale=0");
}

TEST_F(HostSessionTests, TheBrowserEndingBeforeTheAppIsReachableStillReplaysAndExitsZero) {
    startHost();
    ASSERT_TRUE(waitForLogLine(home.path(), "connect attempt=1 outcome=failed reason=invalidDescriptor"));
    host->writeFrame(kHello);
    host->writeFrame(frameOf(1));
    host->closeStandardInput();
    // The app starts only after the host has logged the browser's end, so the end surely comes
    // before the connection.
    ASSERT_TRUE(waitForLogLine(home.path(), "disconnect side=chrome reason=eof"));
    startApp();
    acceptHost();
    EXPECT_EQ(appFramesUntilEnd(), (std::vector<std::string>{kHello, frameOf(1)}));
    app->closeConnection();
    EXPECT_EQ(host->waitForExit(kWaitMs), 0);
    EXPECT_EQ(log().back(), "exit reason=relay_ended dropped_cap=0 dropped_stale=0");
}

TEST_F(HostSessionTests, FramesOlderThanFiveSecondsAreNotReplayed) {
    // In the fast-time build 5000 ms of host time pass in 200 ms.
    startHost(Testing::fastTimeHostExecutable());
    host->writeFrame(kHello);
    host->writeFrame(frameOf(1));  // stale by the time the app is reachable
    // The sixth attempt comes 250 + 500 + 1000 + 2000 + 2000 = 5750 ms of host time after the
    // first, beyond the 5000 ms limit. Frame 1 is stale by then, while frame 2, written next, is
    // still fresh when a following attempt succeeds.
    ASSERT_TRUE(waitForLogLine(home.path(), "connect attempt=6 outcome=failed reason=invalidDescriptor"));
    host->writeFrame(frameOf(2));
    startApp();
    acceptHost();
    EXPECT_EQ(app->readFrame(kWaitMs), kHello) << "the handshake is replayed whatever its age";
    EXPECT_EQ(app->readFrame(kWaitMs), frameOf(2));
    host->closeStandardInput();
    // Nothing may follow the two replayed frames, so the stale one is not delivered late either.
    EXPECT_EQ(appFramesUntilEnd(), std::vector<std::string>{});
    app->closeConnection();
    EXPECT_EQ(host->waitForExit(kWaitMs), 0);
    const auto lines = log();
    // The handshake counts among the two replayed frames despite its age; only frame 1 counts as
    // stale.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "replay replayed=2 dropped_stale=1 dropped_cap=0"), lines.end());
    EXPECT_EQ(lines.back(), "exit reason=relay_ended dropped_cap=0 dropped_stale=1");
}

struct UnreachableCase {
    const char* name;
    // Sets up the home before its host starts, so that the first attempt already meets the failure
    // described by reason.
    std::function<void(const std::filesystem::path& home)> prepare;
    std::string reason;
};

// The complete log of a host that never connects, with the pid masked. Each of the ten attempts
// must fail for the same reason, and the two closing lines allow nothing after them.
std::vector<std::string> expectedGiveUp(const std::string& reason) {
    std::vector<std::string> lines{"host_start pid=* host_version=dev"};
    for (int attempt = 1; attempt <= 10; ++attempt) {
        lines.push_back("connect attempt=" + std::to_string(attempt) + " outcome=failed reason=" + reason);
    }
    lines.push_back("connect_gave_up attempts=10 budget_ms=15000 dropped_cap=0");
    lines.push_back("exit reason=connect_budget_exhausted");
    return lines;
}

TEST_F(HostSessionTests, AnUnreachableAppEndsAfterTenAttempts) {
    const std::vector<UnreachableCase> cases{
        {"no descriptor", [](const std::filesystem::path&) {}, "invalidDescriptor"},
        {"stale socket",
         [](const std::filesystem::path& homePath) {
             FakeApp app(homePath, kDevName);
             // The path must be free again, because bind fails when a file already exists there.
             app.stopListening();
             // A socket file that nobody listens on.
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             // Zeroed first, since the copy below brings no terminating NUL with it.
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::memcpy(address.sun_path, app.socketPath().c_str(), app.socketPath().string().size());
             ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             chmod(app.socketPath().c_str(), 0600);
             // Closing a bound socket leaves its file in place. The host then finds a path but its
             // connection is refused, which gives transportFailure instead of invalidDescriptor.
             close(fd);
         },
         "transportFailure"},
    };
    // Each host waits out its whole schedule; the cases run side by side so
    // that the test takes one schedule's time, not one per case.
    std::vector<std::unique_ptr<TemporaryDirectory>> homes;
    // Declared after homes, so the processes are destroyed before the directories they write to.
    std::vector<std::unique_ptr<HostProcess>> processes;
    for (const auto& c : cases) {
        homes.push_back(std::make_unique<TemporaryDirectory>("host-unreachable"));
        c.prepare(homes.back()->path());
        processes.push_back(
            std::make_unique<HostProcess>(Testing::fastTimeHostExecutable(), std::vector<std::string>{kDevOrigin},
                                          homes.back()->path()));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // At 25 times normal speed (5000 ms in 200 ms), the 13750 ms of waiting take about 550 ms,
        // well inside this limit.
        EXPECT_EQ(processes[i]->waitForExit(kWaitMs), 1);
        EXPECT_EQ(processes[i]->standardError(), "Kelbrin meeting observer: could not connect to the native app\n");
        EXPECT_EQ(withoutPids(Testing::hostLogEvents(homes[i]->path(), kDevName)), expectedGiveUp(cases[i].reason));
    }
}

TEST_F(HostSessionTests, TheRealScheduleWaitsThirteenThousandSevenHundredFiftyMilliseconds) {
    startHost();
    // The real schedule lasts longer than kWaitMs, hence the larger limit.
    EXPECT_EQ(host->waitForExit(30000), 1);
    EXPECT_EQ(log(), expectedGiveUp("invalidDescriptor"));
    // The waits between attempts, read from the log's timestamps, are at
    // least the schedule's (the timestamps have millisecond resolution).
    std::ifstream file(MeetingObserverBridgePaths::directory(kDevName, home.path()) / "host.log");
    std::vector<int64_t> stamps;
    std::string line;
    while (std::getline(file, line)) {
        if (line.find(" connect attempt=") == std::string::npos) continue;
        // 2026-03-05T14:07:09.042Z: minutes, seconds and milliseconds suffice
        // for gaps below an hour.
        const int64_t minutes = std::stoll(line.substr(14, 2));
        const int64_t seconds = std::stoll(line.substr(17, 2));
        const int64_t millis = std::stoll(line.substr(20, 3));
        // The sample stamp above gives (7 * 60 + 9) * 1000 + 42 = 429042.
        stamps.push_back((minutes * 60 + seconds) * 1000 + millis);
    }
    // Ten attempts have nine gaps; the loop below reads stamps[i + 1] up to index 9.
    ASSERT_EQ(stamps.size(), 10u);
    const std::vector<int64_t> schedule{250, 500, 1000, 2000, 2000, 2000, 2000, 2000, 2000};
    for (size_t i = 0; i < schedule.size(); ++i) {
        // Adding an hour before the remainder handles a run that crosses the full hour: from
        // 59:59.900 to 00:00.150 is 150 - 3599900 + 3600000 = 250 ms.
        const int64_t gap = (stamps[i + 1] - stamps[i] + 3600000) % 3600000;
        // Only a lower bound is checked, because a busy machine can stretch a gap.
        EXPECT_GE(gap, schedule[i] - 1) << "wait " << i;
    }
}

}  // namespace
}  // namespace CaptureClientNativeMessagingHost
