// The netlink monitor against a real kernel: a child process in network and
// user namespaces of its own brings a veth interface, an address and a
// default route up and takes them down again, and checks what the monitor
// reports. Skipped where namespaces or veth interfaces are refused.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/async/SerialQueue.h"
#include "platform/network_path/NetlinkNetworkPathMonitor.h"

using namespace CapturePlatform;

namespace {

constexpr int kSkip = 77;

int runIp(std::vector<std::string> arguments) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        std::vector<char*> argv;
        static char ip[] = "ip";
        argv.push_back(ip);
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp("ip", argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool writeFile(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

// Runs in the forked child; the exit code says which step failed.
int followPathInOwnNamespace() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return kSkip;
    writeFile("/proc/self/setgroups", "deny");
    writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (!NetlinkNetworkPathMonitor::netlinkAvailable()) return kSkip;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NetworkPath> reports;
    auto lastIs = [&](NetworkPathStatus status) {
        std::unique_lock lock(mutex);
        // Waits for the kernel's notifications, not for a deadline.
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return !reports.empty() && reports.back().status == status; });
    };
    int outcome = 0;
    {
        auto queue = std::make_shared<CaptureFoundation::SerialQueue>("test.netlink");
        NetlinkNetworkPathMonitor monitor;
        monitor.setUpdateHandler([&](const NetworkPath& path) {
            std::lock_guard lock(mutex);
            reports.push_back(path);
            changed.notify_all();
        });
        monitor.start(queue);
        if (!lastIs(NetworkPathStatus::unsatisfied)) {
            outcome = 10;  // a fresh namespace has only loopback, down
        } else if (runIp({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}) != 0) {
            outcome = kSkip;
        } else if (runIp({"link", "set", "v1", "up"}) != 0 || runIp({"link", "set", "v0", "up"}) != 0 ||
                   runIp({"addr", "add", "192.0.2.5/24", "dev", "v0"}) != 0) {
            outcome = 11;
        } else if (!lastIs(NetworkPathStatus::unsatisfied)) {
            outcome = 12;  // an address without a default route is no path
        } else if (runIp({"route", "add", "default", "via", "192.0.2.1", "dev", "v0"}) != 0) {
            outcome = 13;
        } else if (!lastIs(NetworkPathStatus::satisfied)) {
            outcome = 14;
        } else if (runIp({"link", "set", "v0", "down"}) != 0) {
            outcome = 15;
        } else if (!lastIs(NetworkPathStatus::unsatisfied)) {
            outcome = 16;
        } else if (monitor.failure()) {
            outcome = 17;
        }
        monitor.cancel();
    }
    return outcome;
}

TEST(NetlinkNetworkPathMonitorIntegrationTests, FollowsAnInterfaceAndItsDefaultRouteComingAndGoing) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(followPathInOwnNamespace());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == kSkip) GTEST_SKIP() << "network namespaces or veth interfaces are refused here";
    EXPECT_EQ(code, 0) << "failed at step " << code;
}

}  // namespace
