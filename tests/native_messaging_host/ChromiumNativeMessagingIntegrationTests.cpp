// A real browser as the host's client: Debian's Chromium, headless, loads a
// small test extension whose service worker connects to the host through
// native messaging. The fake app on the rendezvous socket checks the relay
// both ways. Chromium looks up outside hosts at start, so it runs inside a
// private network namespace with only loopback up.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureClientCore/bridge/MeetingObserverBridgeAuthentication.h"
#include "CaptureClientCore/bridge/MeetingObserverBridgePaths.h"
#include "foundation/Base64.h"
#include "foundation/Crypto.h"
#include "foundation/Json.h"
#include "native_messaging_host/testing/HostProcessHarness.h"
#include "tests/support/TemporaryDirectory.h"

namespace CaptureClientNativeMessagingHost {
namespace {

using CaptureClientCore::MeetingObserverBridgePaths;
using CaptureFoundation::JsonValue;
namespace json = CaptureFoundation::json;

const char* const kChromium = "/usr/lib/chromium/chromium";
// The bundle, the host manifest, the worker script, the fake app and the log lookup must all use
// this one name, or the browser, the host and the app would not find each other.
const std::string kHostName{MeetingObserverBridgePaths::developmentNativeHostName};

// The DER SubjectPublicKeyInfo of a fresh RSA key: an extension's "key".
std::vector<uint8_t> makePublicKey() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) return {};
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself, so it has to go back through
    // OPENSSL_free. A length of 0 or less is a failure and gives an empty key, which the test
    // asserts against.
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) return {};
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// The id Chromium gives an extension with that key: the first 32 hex
// digits of the key's SHA-256, 0-f written as a-p.
std::string extensionIdFor(const std::vector<uint8_t>& publicKey) {
    const std::string hex = CaptureFoundation::crypto::sha256Hex(std::span<const uint8_t>(publicKey));
    std::string id;
    // Counts on lowercase hex: '7' gives 'a' + 7, which is 'h', and 'c' gives 'a' + 12, which is
    // 'm'.
    for (char c : hex.substr(0, 32)) id.push_back(static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10)));
    return id;
}

// Finds the program through PATH and throws its output away. A command that cannot be started,
// exits with a code other than 0 or dies from a signal counts as failed.
bool commandSucceeds(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    std::vector<std::string> store = command;
    for (auto& part : store) argv.push_back(part.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Chromium and everything it starts, in a process group of its own.
class BrowserProcess {
public:
    // Starts the command with exactly the given environment and sends its output to logFile. There
    // is no PATH search here, so the first part must be the program's path. A failed start is not
    // thrown but shows in started().
    BrowserProcess(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                   const std::filesystem::path& logFile) {
        std::vector<std::string> argumentStore = command;
        std::vector<char*> argv;
        for (auto& part : argumentStore) argv.push_back(part.data());
        argv.push_back(nullptr);
        std::vector<std::string> environmentStore = environment;
        std::vector<char*> envp;
        for (auto& variable : environmentStore) envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must follow the open of standard output: the actions run in order, and standard error is
        // to share the log file, not the test's own output.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Group 0 puts the child at the head of a new group whose id is its own pid, which the
        // destructor relies on.
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored SIGPIPE would be inherited across exec, so the child gets the default action
        // back.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
        const int result = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling or
        // reaping some other process.
        if (result != 0) pid_ = -1;
    }
    ~BrowserProcess() {
        if (pid_ > 0) {
            // The negative pid reaches the whole group, so the browser's helper processes in it
            // end too; waitpid then reaps the direct child.
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Objects compared as sets of keys (the browser writes keys in its own order).
nlohmann::json unordered(const std::string& text) { return nlohmann::json::parse(text); }

TEST(ChromiumNativeMessagingIntegrationTests, AHeadlessChromiumExtensionTalksToTheAppThroughTheHost) {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    // Having the tool is not enough, as a new network namespace needs privileges, so a trial run
    // decides.
    if (!commandSucceeds({"unshare", "--net", "true"})) {
        GTEST_SKIP() << "unshare --net is unavailable or not permitted here";
    }

    CaptureTestSupport::TemporaryDirectory root("chromium");
    const auto home = root.path() / "home";
    const auto userData = root.path() / "profile";
    const auto extension = root.path() / "extension";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(userData / "NativeMessagingHosts");
    std::filesystem::create_directories(extension);

    const auto publicKey = makePublicKey();
    ASSERT_FALSE(publicKey.empty());
    // The id follows from the key alone, so it is known before the browser starts and the host's
    // bundle can already name the extension.
    const std::string extensionId = extensionIdFor(publicKey);

    // The host in a bundle that names the test extension, and its manifest
    // as the host prints it.
    const auto bundled = Testing::layOutBundle(
        root.path(), "Kelbrin", Testing::hostExecutable(),
        Testing::infoPlistXml({{"KelbrinMeetingObserverNativeHostName", kHostName},
                               {"KelbrinMeetingObserverExtensionID", extensionId},
                               {"CFBundleShortVersionString", "1.0"},
                               {"CFBundleVersion", "1"}}));
    std::string manifest;
    {
        Testing::HostProcess printer(bundled, {"--print-manifest"}, home);
        printer.closeStandardInput();
        manifest = printer.readStandardOutput(10000);
        ASSERT_EQ(printer.waitForExit(10000), 0) << printer.standardError();
    }
    const auto parsedManifest = json::parse(manifest);
    ASSERT_EQ(parsedManifest["path"], bundled.string());
    // Chromium looks for a host's manifest under its user data directory, in a file named after
    // the host. The temporary stream is closed at the end of the statement, so the file is
    // complete before the browser starts.
    std::ofstream(userData / "NativeMessagingHosts" / (kHostName + ".json")) << manifest;

    JsonValue extensionManifest = JsonValue::object();
    extensionManifest["manifest_version"] = 3;
    extensionManifest["name"] = "Kelbrin bridge test";
    extensionManifest["version"] = "1.0";
    extensionManifest["key"] = CaptureFoundation::base64::encode(std::span<const uint8_t>(publicKey));
    extensionManifest["permissions"] = JsonValue::array({"nativeMessaging"});
    extensionManifest["background"] = {{"service_worker", "worker.js"}};
    std::ofstream(extension / "manifest.json") << json::encode(extensionManifest, {.escapeSlash = false});
    std::ofstream(extension / "worker.js") << R"JS(
const port = chrome.runtime.connectNative(")JS" + kHostName + R"JS(");
port.onMessage.addListener((message) => {
  port.postMessage({type: "echo", received: message});
});
port.postMessage({type: "profile_hello", protocolVersion: 1, profileId: "Profile_0123456789"});
port.postMessage({type: "observation", n: 1, text: "a/b \u00e9"});
)JS";

    // Has to exist before the browser starts: the log check at the end expects the very first
    // connection attempt to succeed.
    Testing::FakeApp app(home, kHostName);

    std::vector<std::string> chromium{kChromium,
                                      "--headless=new",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--disable-features=DisableLoadExtensionCommandLineSwitch",
                                      "--user-data-dir=" + userData.string(),
                                      "--load-extension=" + extension.string(),
                                      "about:blank"};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) chromium.insert(chromium.begin() + 2, "--no-sandbox");
    // A new network namespace starts with loopback down. exec then replaces the shell, so the
    // browser keeps the pid and the group that BrowserProcess kills.
    std::string inner = "ip link set lo up 2>/dev/null; exec";
    // The quotes keep each argument whole in the shell, so no part may contain a single quote
    // itself.
    for (const auto& part : chromium) inner += " '" + part + "'";
    const auto browserLog = root.path() / "chromium.log";
    // The host inherits HOME from the browser and so finds the fake app's files. The app's socket
    // is a file, and such sockets can be reached across network namespaces.
    BrowserProcess browser({"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", inner},
                           {"HOME=" + home.string(), "PATH=/usr/sbin:/usr/bin:/bin", "LC_ALL=C"}, browserLog);
    ASSERT_TRUE(browser.started());

    ASSERT_TRUE(app.accept(90000)) << "the host never connected; Chromium said:\n" << readFile(browserLog);
    // The host authenticates before it relays anything, so this frame precedes the hello.
    // Answering the challenge shows that it read this app's descriptor.
    const auto authentication = app.readFrame(10000);
    ASSERT_TRUE(authentication.has_value());
    const auto decoded = CaptureClientCore::MeetingObserverBridgeAuthentication::decodeStrict(*authentication);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->answers(app.challenge()));

    // Browser to app: the extension's frames in order, the hello first.
    const auto hello = app.readFrame(30000);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(unordered(*hello),
              unordered(R"({"type":"profile_hello","protocolVersion":1,"profileId":"Profile_0123456789"})"));
    const auto observation = app.readFrame(30000);
    ASSERT_TRUE(observation.has_value());
    EXPECT_EQ(unordered(*observation), unordered("{\"type\":\"observation\",\"n\":1,\"text\":\"a/b \xC3\xA9\"}"));

    // App to browser and back: the extension echoes what it gets.
    const std::string large(30000, 'z');
    const std::vector<std::string> sent{R"({"type":"capabilities","protocolVersion":1,"capabilities":["observer_speaking_v1"]})",
                                        "{\"type\":\"resync\",\"protocolVersion\":1,\"padding\":\"" + large + "\"}"};
    for (const auto& payload : sent) app.sendFrame(payload);
    // Both payloads were sent before any echo was read, so this also checks that their order
    // survives the round trip.
    for (const auto& payload : sent) {
        const auto echo = app.readFrame(30000);
        ASSERT_TRUE(echo.has_value());
        const auto parsed = unordered(*echo);
        EXPECT_EQ(parsed["type"], "echo");
        EXPECT_EQ(parsed["received"], unordered(payload));
    }

    const auto events = Testing::hostLogEvents(home, kHostName);
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].rfind("host_start pid=", 0), 0u);
    EXPECT_NE(events[0].find(" host_version=1.0(1)"), std::string::npos);
    EXPECT_EQ(events[1], "connect attempt=1 outcome=connected");
}

}  // namespace
}  // namespace CaptureClientNativeMessagingHost
