/*
 * Tests network path reporting at three levels: a manual monitor driven by the test, the parser
 * that turns netlink messages into a path, and the monitor that talks to the real kernel. Monitors
 * deliver on a SerialQueue into a Reports object, and an empty sync on that queue serves as the
 * barrier after which earlier reports have arrived. The parser tests need no socket:
 * NetlinkBuilder lays out messages byte by byte, applyExact feeds them to a NetlinkPathState, and
 * the returned counts and resulting path are compared. Handlers refer to locals of the test, so
 * each test settles its reports before it reads them or ends.
 */
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "foundation/async/SerialQueue.h"
#include "platform/network_path/ManualNetworkPathMonitor.h"
#include "platform/network_path/NetlinkNetworkPathMonitor.h"

using namespace CapturePlatform;
using CaptureFoundation::SerialQueue;

namespace {

const NetworkPath kSatisfied{NetworkPathStatus::satisfied};
const NetworkPath kUnsatisfied{NetworkPathStatus::unsatisfied};

// Collects what a monitor delivers. Reports arrive on the queue's thread while the test reads from
// its own, so the mutex guards both vectors, and the condition variable lets a test wait for an
// arrival.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NetworkPath> paths;
    // Grows in step with paths: entry i tells whether report i arrived on the expected queue.
    std::vector<bool> onQueue;

    // The returned handler refers to this object and to the queue by plain pointer, so both have
    // to stay alive for as long as a report can still arrive.
    NetworkPathMonitor::UpdateHandler handler(const SerialQueue* queue) {
        return [this, queue](const NetworkPath& path) {
            std::lock_guard lock(mutex);
            paths.push_back(path);
            // Only records the comparison, leaving it to the test to judge it later from its own
            // thread.
            onQueue.push_back(SerialQueue::current() == queue);
            changed.notify_all();
        };
    }
    // Returns a copy, made before the lock is released, so the caller can compare it while further
    // reports come in.
    std::vector<NetworkPath> snapshot() {
        std::lock_guard lock(mutex);
        return paths;
    }
};

// ---- manual monitor -------------------------------------------------------

TEST(ManualNetworkPathMonitorTests, ReportsOnItsQueueOnceAtStartAndOnEverySet) {
    auto queue = std::make_shared<SerialQueue>("test.path");
    auto path = ManualNetworkPath::create(kUnsatisfied);
    auto monitor = path->makeMonitor();
    Reports reports;
    monitor->setUpdateHandler(reports.handler(queue.get()));

    path->setPath(kSatisfied);  // before start: nobody is told
    // The queue runs its work in order, so once this empty block has run, whatever was queued
    // before it has run as well. Without it the emptiness check could pass merely by being early.
    queue->sync([] {});
    EXPECT_TRUE(reports.snapshot().empty());

    monitor->start(queue);
    path->setPath(kSatisfied);  // unchanged, still reported
    path->setPath(kUnsatisfied);
    path->setPath(NetworkPath{NetworkPathStatus::requiresConnection});
    path->reportAgain();
    queue->sync([] {});
    // Five reports: the initial one with the path set before the start, one for each of the three
    // calls to setPath, equal value or not, and a repeat of the last path from reportAgain.
    const std::vector<NetworkPath> expected{kSatisfied, kSatisfied, kUnsatisfied,
                                            NetworkPath{NetworkPathStatus::requiresConnection},
                                            NetworkPath{NetworkPathStatus::requiresConnection}};
    EXPECT_EQ(reports.snapshot(), expected);
    // Read without the mutex because the sync above has let the last queued report finish and no
    // path is set after it.
    for (bool onQueue : reports.onQueue) EXPECT_TRUE(onQueue);
    EXPECT_EQ(path->runningMonitors(), 1);
    EXPECT_EQ(path->monitorsMade(), 1);
}

TEST(ManualNetworkPathMonitorTests, CancelEndsReportingForGoodAndStartsOnlyOnce) {
    auto queue = std::make_shared<SerialQueue>("test.path");
    auto path = ManualNetworkPath::create();
    auto monitor = path->makeMonitor();
    Reports reports;
    monitor->setUpdateHandler(reports.handler(queue.get()));
    monitor->start(queue);
    monitor->start(queue);  // a second start adds no second initial report
    queue->sync([] {});
    EXPECT_EQ(reports.snapshot().size(), 1u);

    monitor->cancel();
    path->setPath(kUnsatisfied);
    // Cancelling is final. If this start took effect, it would add an initial report and the count
    // below would be 2.
    monitor->start(queue);  // no restart after cancel
    queue->sync([] {});
    EXPECT_EQ(reports.snapshot().size(), 1u);
    EXPECT_TRUE(monitor->isCancelled());
    EXPECT_EQ(path->runningMonitors(), 0);
}

TEST(ManualNetworkPathMonitorTests, QueuedReportsAreDroppedByCancelAndHandlerRemoval) {
    auto queue = std::make_shared<SerialQueue>("test.path");
    auto path = ManualNetworkPath::create();
    auto monitor = path->makeMonitor();
    Reports reports;
    monitor->setUpdateHandler(reports.handler(queue.get()));
    // The promise acts as a gate. The future is shared because the lambda holding it gets a copy
    // of its own, and a plain future can't be copied.
    std::promise<void> release;
    auto released = release.get_future().share();
    queue->async([released] { released.wait(); });  // hold the queue
    // The initial report and the one for the new path now wait behind the blocked task, so the
    // cancel that follows hits reports that are queued but not yet delivered.
    monitor->start(queue);
    path->setPath(kUnsatisfied);
    monitor->cancel();  // nothing is running, so it does not wait
    // Has to come before the sync, which would otherwise wait for ever behind the blocked task.
    release.set_value();
    queue->sync([] {});
    EXPECT_TRUE(reports.snapshot().empty());

    // A new monitor on the same source shows that cancelling ended only the first one. The path is
    // still the unsatisfied one set earlier, which makes this monitor's initial report the first
    // entry in the collection.
    auto second = path->makeMonitor();
    second->setUpdateHandler(reports.handler(queue.get()));
    second->start(queue);
    queue->sync([] {});
    // Removing the handler silences a monitor that is still running, so the next setPath must
    // leave the single report as it is.
    second->setUpdateHandler(nullptr);
    path->setPath(kSatisfied);
    queue->sync([] {});
    EXPECT_EQ(reports.snapshot(), std::vector<NetworkPath>{kUnsatisfied});
}

TEST(ManualNetworkPathMonitorTests, CancelWaitsForAReportRunningOnTheQueue) {
    auto queue = std::make_shared<SerialQueue>("test.path");
    auto path = ManualNetworkPath::create();
    auto monitor = path->makeMonitor();
    // Atomic because the flags are written on the queue's thread and read on two others: the test
    // thread spins on inReport, and the canceller reads reportFinished.
    std::atomic<bool> inReport{false};
    std::atomic<bool> reportFinished{false};
    std::promise<void> release;
    auto released = release.get_future().share();
    monitor->setUpdateHandler([&](const NetworkPath&) {
        inReport = true;
        released.wait();
        reportFinished = true;
    });
    // Starting queues the initial report, and that is the one that gets stuck in the handler. The
    // loop after it makes sure that the report is really running before anyone cancels.
    monitor->start(queue);
    while (!inReport) std::this_thread::yield();
    // Cancel runs on a thread of its own because it blocks until the handler returns, and the
    // handler waits for the release below. On the test thread the two would wait for each other
    // for ever. The check holds whichever of cancel and release comes first: reportFinished must
    // be true by the time cancel returns.
    std::thread canceller([&] {
        monitor->cancel();
        EXPECT_TRUE(reportFinished.load());
    });
    release.set_value();
    canceller.join();
}

// ---- netlink parsing ------------------------------------------------------

// Builds a buffer of netlink messages by hand.
class NetlinkBuilder {
public:
    // A link message carries only its fixed part here, with no attributes. The type picks between
    // announcing and deleting, and the flags decide later whether the interface counts as running
    // or as loopback.
    NetlinkBuilder& link(uint16_t type, int32_t index, unsigned flags) {
        ifinfomsg info{};
        info.ifi_family = AF_UNSPEC;
        info.ifi_index = index;
        info.ifi_flags = flags;
        return message(type, bytesOf(info), {});
    }
    // The byte count isn't checked against the family, which lets a test put a four-byte address
    // into an IPv6 message. The attribute type is a parameter so that an address can come as
    // IFA_LOCAL, or be missing altogether when the bytes are filed under IFA_LABEL.
    NetlinkBuilder& address(uint16_t type, uint8_t family, uint32_t index, uint8_t scope,
                            std::vector<uint8_t> bytes, uint16_t attribute = IFA_ADDRESS) {
        ifaddrmsg info{};
        info.ifa_family = family;
        info.ifa_prefixlen = family == AF_INET ? 24 : 64;
        info.ifa_scope = scope;
        info.ifa_index = index;
        return message(type, bytesOf(info), attribute_(attribute, bytes));
    }
    // A destination length of 0 makes this a default route. Without an oif the interface attribute
    // is left out, which is how the multipath case is built.
    NetlinkBuilder& route(uint16_t type, uint8_t family, uint8_t dstLength, uint8_t table, uint8_t routeType,
                          std::optional<int32_t> oif, std::vector<uint8_t> gateway = {}) {
        rtmsg info{};
        info.rtm_family = family;
        info.rtm_dst_len = dstLength;
        info.rtm_table = table;
        info.rtm_type = routeType;
        std::vector<uint8_t> attributes;
        // The interface attribute goes first, directly after the fixed part. The test with broken
        // attribute lengths patches the bytes at that place and depends on this order.
        if (oif) append(attributes, attribute_(RTA_OIF, bytesOf(*oif)));
        if (!gateway.empty()) append(attributes, attribute_(RTA_GATEWAY, gateway));
        return message(type, bytesOf(info), attributes);
    }
    // Wraps any payload in a valid header, for control messages and for bodies too short for their
    // type.
    NetlinkBuilder& raw(uint16_t type, std::vector<uint8_t> payload) { return message(type, payload, {}); }
    // Appends bytes as they are, with no header, padding or length, for messages whose header
    // itself has to be wrong.
    NetlinkBuilder& bytes(std::vector<uint8_t> extra) {
        append(buffer_, extra);
        return *this;
    }

    // Copies the value's memory as it lies, in the machine's own byte order, which is what netlink
    // headers use. It suits only trivially copyable types.
    template <class T>
    static std::vector<uint8_t> bytesOf(const T& value) {
        std::vector<uint8_t> out(sizeof(T));
        std::memcpy(out.data(), &value, sizeof(T));
        return out;
    }
    // The stored length covers header and payload but not the padding after them, as rtnetlink
    // expects. A four-byte interface index gives 4 + 4 = 8 and needs no padding.
    static std::vector<uint8_t> attribute_(uint16_t type, const std::vector<uint8_t>& payload) {
        rtattr header{};
        header.rta_type = type;
        header.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
        auto out = bytesOf(header);
        append(out, payload);
        out.resize(RTA_ALIGN(out.size()), 0);
        return out;
    }
    static void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
        to.insert(to.end(), from.begin(), from.end());
    }

    const std::vector<uint8_t>& buffer() const { return buffer_; }

private:
    // Pads the fixed part before adding attributes, so that the first attribute starts on a
    // four-byte boundary. The header's length counts that padding: a three-byte raw payload
    // becomes four bytes and a message length of 20. A default route with interface and gateway
    // comes to 16 + 12 + 8 + 8 = 44.
    NetlinkBuilder& message(uint16_t type, std::vector<uint8_t> body, const std::vector<uint8_t>& attributes) {
        body.resize(NLMSG_ALIGN(body.size()), 0);
        append(body, attributes);
        nlmsghdr header{};
        header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
        header.nlmsg_type = type;
        auto out = bytesOf(header);
        append(out, body);
        out.resize(NLMSG_ALIGN(out.size()), 0);
        append(buffer_, out);
        return *this;
    }

    std::vector<uint8_t> buffer_;
};

// Both flags are needed for a usable link. IFF_UP alone is the case without a carrier below.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;
const std::vector<uint8_t> kGlobalV4{192, 0, 2, 10};
const std::vector<uint8_t> kGatewayV4{192, 0, 2, 1};
const std::vector<uint8_t> kLinkLocalV6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::vector<uint8_t> kGlobalV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Applies `bytes` from a heap copy of exactly their size, so a read past the
// end is caught by the address sanitizer.
NetlinkBatchResult applyExact(NetlinkPathState& state, const std::vector<uint8_t>& bytes) {
    // Allocates one byte for an empty buffer so that there is still a real allocation to point at.
    // The span keeps its length of zero, so reading even that byte would be wrong.
    auto copy = std::make_unique<uint8_t[]>(bytes.size() == 0 ? 1 : bytes.size());
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return state.apply(std::span<const uint8_t>(copy.get(), bytes.size()));
}

// Five messages that together make a satisfied path: loopback with its address, then interface 2
// with an address and a default route. The route has to stay last, because the prefix test below
// expects every shorter piece of this batch to fall short of satisfied.
NetlinkBuilder usableEthernet() {
    NetlinkBuilder b;
    b.link(RTM_NEWLINK, 1, kUp | IFF_LOOPBACK)
        .address(RTM_NEWADDR, AF_INET, 1, RT_SCOPE_HOST, {127, 0, 0, 1})
        .link(RTM_NEWLINK, 2, kUp)
        .address(RTM_NEWADDR, AF_INET, 2, RT_SCOPE_UNIVERSE, kGlobalV4, IFA_LOCAL)
        .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 2, kGatewayV4);
    return b;
}

// Each case but the satisfied ones takes away or spoils one thing a path needs: a running link
// that isn't loopback, an address of wider than link scope, or a unicast default route in the main
// table.
TEST(NetlinkPathStateTests, PathOfAssembledStates) {
    struct Case {
        const char* name;
        NetlinkBuilder messages;
        NetworkPathStatus expected;
    };
    std::vector<Case> cases;
    cases.push_back({"ethernet with address and default route", usableEthernet(), NetworkPathStatus::satisfied});
    {
        NetlinkBuilder b;
        // The address is given universe scope on purpose, so that only the loopback flag can rule
        // the interface out.
        b.link(RTM_NEWLINK, 1, kUp | IFF_LOOPBACK)
            .address(RTM_NEWADDR, AF_INET, 1, RT_SCOPE_UNIVERSE, {127, 0, 0, 1})
            .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 1);
        cases.push_back({"loopback only", b, NetworkPathStatus::unsatisfied});
    }
    {
        NetlinkBuilder b;
        b.link(RTM_NEWLINK, 2, IFF_UP)  // no carrier
            .address(RTM_NEWADDR, AF_INET, 2, RT_SCOPE_UNIVERSE, kGlobalV4)
            .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 2);
        cases.push_back({"up without running", b, NetworkPathStatus::unsatisfied});
    }
    {
        NetlinkBuilder b;
        b.link(RTM_NEWLINK, 2, kUp)
            .address(RTM_NEWADDR, AF_INET, 2, RT_SCOPE_UNIVERSE, kGlobalV4)
            .route(RTM_NEWROUTE, AF_INET, 24, RT_TABLE_MAIN, RTN_UNICAST, 2);
        cases.push_back({"only a subnet route", b, NetworkPathStatus::unsatisfied});
    }
    {
        NetlinkBuilder b;
        // Link and default route are both fine here, leaving the link scope of the address as the
        // only reason to refuse.
        b.link(RTM_NEWLINK, 2, kUp)
            .address(RTM_NEWADDR, AF_INET6, 2, RT_SCOPE_LINK, kLinkLocalV6)
            .route(RTM_NEWROUTE, AF_INET6, 0, RT_TABLE_MAIN, RTN_UNICAST, 2);
        cases.push_back({"link-local address only", b, NetworkPathStatus::unsatisfied});
    }
    {
        NetlinkBuilder b;
        b.link(RTM_NEWLINK, 2, kUp)
            .address(RTM_NEWADDR, AF_INET6, 2, RT_SCOPE_UNIVERSE, kGlobalV6)
            .route(RTM_NEWROUTE, AF_INET6, 0, RT_TABLE_MAIN, RTN_UNICAST, 2);
        cases.push_back({"IPv6 only", b, NetworkPathStatus::satisfied});
    }
    {
        NetlinkBuilder b;
        // Two default routes, each wrong in one way: the first sits in the local table, the second
        // has the unreachable type.
        b.link(RTM_NEWLINK, 2, kUp)
            .address(RTM_NEWADDR, AF_INET, 2, RT_SCOPE_UNIVERSE, kGlobalV4)
            .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_LOCAL, RTN_UNICAST, 2)
            .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNREACHABLE, 2);
        cases.push_back({"local-table and unreachable defaults", b, NetworkPathStatus::unsatisfied});
    }
    {
        NetlinkBuilder b;
        // The route names no interface, so it can't be matched to one by index. With a usable
        // interface present, it still counts.
        b.link(RTM_NEWLINK, 2, kUp)
            .address(RTM_NEWADDR, AF_INET, 2, RT_SCOPE_UNIVERSE, kGlobalV4)
            .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, std::nullopt);
        cases.push_back({"multipath default", b, NetworkPathStatus::satisfied});
    }
    {
        NetlinkBuilder b;
        // Interface 2 has the address and interface 3 has the route. Address and route must meet
        // on the same interface, so the two halves don't add up to a path.
        b.link(RTM_NEWLINK, 2, kUp)
            .link(RTM_NEWLINK, 3, kUp)
            .address(RTM_NEWADDR, AF_INET, 2, RT_SCOPE_UNIVERSE, kGlobalV4)
            .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 3);
        cases.push_back({"default route through an interface without address", b, NetworkPathStatus::unsatisfied});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetlinkPathState state;
        const auto result = applyExact(state, c.messages.buffer());
        // Makes sure that the batch was read in full, so that an unsatisfied result comes from the
        // state described and not from a message that was thrown out.
        EXPECT_EQ(result.malformed, 0);
        EXPECT_FALSE(result.truncated);
        EXPECT_EQ(state.path().status, c.expected);
    }
}

// Works on one state throughout, so each step depends on what the earlier ones left behind. Route
// and address are removed and restored in turn, then the link goes down, comes back and is finally
// deleted.
TEST(NetlinkPathStateTests, ChangesFollowDeletionsAndLinksGoingDown) {
    NetlinkPathState state;
    applyExact(state, usableEthernet().buffer());
    ASSERT_EQ(state.path(), kSatisfied);
    EXPECT_EQ(state.usableInterfaces(), std::set<int32_t>{2});

    applyExact(state, NetlinkBuilder()
                          .route(RTM_DELROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 2, kGatewayV4)
                          .buffer());
    EXPECT_EQ(state.path(), kUnsatisfied);
    applyExact(state, NetlinkBuilder()
                          .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 2, kGatewayV4)
                          .buffer());
    EXPECT_EQ(state.path(), kSatisfied);

    // The default route stays in place while the address goes, and the interface stops being
    // usable on that account alone.
    applyExact(state, NetlinkBuilder()
                          .address(RTM_DELADDR, AF_INET, 2, RT_SCOPE_UNIVERSE, kGlobalV4, IFA_LOCAL)
                          .buffer());
    EXPECT_EQ(state.path(), kUnsatisfied);
    EXPECT_TRUE(state.usableInterfaces().empty());
    applyExact(state, NetlinkBuilder()
                          .address(RTM_NEWADDR, AF_INET, 2, RT_SCOPE_UNIVERSE, kGlobalV4, IFA_LOCAL)
                          .buffer());
    EXPECT_EQ(state.path(), kSatisfied);

    // Taken down: the kernel drops its routes without telling; coming back
    // up, it is unusable until a default route is added again.
    applyExact(state, NetlinkBuilder().link(RTM_NEWLINK, 2, 0).buffer());
    EXPECT_EQ(state.path(), kUnsatisfied);
    applyExact(state, NetlinkBuilder().link(RTM_NEWLINK, 2, kUp).buffer());
    EXPECT_EQ(state.path(), kUnsatisfied);
    EXPECT_TRUE(state.defaultRoutes().empty());

    // Adding only the route is enough to be satisfied again, which shows that the address outlived
    // the link going down even though the route did not.
    applyExact(state, NetlinkBuilder()
                          .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 2, kGatewayV4)
                          .buffer());
    EXPECT_EQ(state.path(), kSatisfied);
    // Deleting a link goes further than taking it down: its addresses are forgotten as well, so a
    // later interface with the same index doesn't inherit them.
    applyExact(state, NetlinkBuilder().link(RTM_DELLINK, 2, 0).buffer());
    EXPECT_EQ(state.path(), kUnsatisfied);
    EXPECT_EQ(state.addresses().count(2), 0u);
    EXPECT_EQ(state.links().count(2), 0u);
}

TEST(NetlinkPathStateTests, ControlMessagesAndUnknownTypes) {
    nlmsgerr denied{};
    // The kernel sends errno values negated. The result is expected to hold the positive EPERM.
    denied.error = -EPERM;
    // An error message with code 0 is an acknowledgement and must leave the result at its
    // defaults, not counted as ignored or malformed.
    nlmsgerr ack{};
    struct Case {
        const char* name;
        NetlinkBuilder messages;
        NetlinkBatchResult expected;
    };
    std::vector<Case> cases;
    cases.push_back({"done", NetlinkBuilder().raw(NLMSG_DONE, {0, 0, 0, 0}), {.done = true}});
    cases.push_back({"error", NetlinkBuilder().raw(NLMSG_ERROR, NetlinkBuilder::bytesOf(denied)),
                     {.error = EPERM}});
    cases.push_back({"acknowledgement", NetlinkBuilder().raw(NLMSG_ERROR, NetlinkBuilder::bytesOf(ack)), {}});
    {
        // A header that claims 18 bytes: two bytes of payload, too few for the code.
        nlmsghdr header{};
        // Written by hand because the builder would pad the two bytes to four and count them,
        // giving 20 instead of 18. The last two zeros added below are the padding that lies
        // outside the stated length.
        header.nlmsg_len = NLMSG_HDRLEN + 2;
        header.nlmsg_type = NLMSG_ERROR;
        auto bytes = NetlinkBuilder::bytesOf(header);
        bytes.insert(bytes.end(), {0xff, 0xff, 0, 0});
        cases.push_back({"error without code", NetlinkBuilder().bytes(bytes), {.malformed = 1}});
    }
    // Messages that are well formed but of no interest are counted as ignored, not as malformed.
    // Each of the two counts once.
    cases.push_back({"unknown type and neighbour message",
                     NetlinkBuilder().raw(0x7777, {1, 2, 3, 4}).raw(RTM_NEWNEIGH, std::vector<uint8_t>(12, 0)),
                     {.ignored = 2}});
    cases.push_back({"unknown family", NetlinkBuilder().address(RTM_NEWADDR, AF_PACKET, 2, 0, {1, 2, 3, 4}),
                     {.ignored = 1}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetlinkPathState state;
        // Compares the whole result, so a counter or flag that a row doesn't name has to be at its
        // default.
        EXPECT_EQ(applyExact(state, c.messages.buffer()), c.expected);
        EXPECT_TRUE(state.links().empty());
    }
}

// Feeds the parser broken input in three rounds: hand-made faults with exact expected counts,
// every prefix of a good batch, and random damage. The state must stay usable in each, and
// applyExact makes reads past the end visible to the address sanitizer.
TEST(NetlinkPathStateTests, HostileBuffersAreNeverReadPastTheirEnd) {
    const auto good = usableEthernet().buffer();
    // Overwrites four bytes at the given offset of its own copy, so the source buffer can be used
    // again. Offset 0 is the message length in a netlink header.
    auto withLength = [](std::vector<uint8_t> bytes, size_t at, uint32_t length) {
        std::memcpy(bytes.data() + at, &length, sizeof(length));
        return bytes;
    };
    const auto oneLink = NetlinkBuilder().link(RTM_NEWLINK, 2, kUp).buffer();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        NetlinkBatchResult expected;
        size_t links;
    };
    // Truncated means that the buffer ends before the message does, so nothing after it can be
    // read. Malformed is a message whose extent is known but whose content is unusable, and the
    // parser goes on behind it: after the payload that is too short, link 3 is still applied.
    std::vector<Case> cases{
        {"empty", {}, {}, 0},
        {"half a header", std::vector<uint8_t>(good.begin(), good.begin() + 10), {.truncated = true}, 0},
        {"length past the buffer", withLength(oneLink, 0, 4096), {.truncated = true}, 0},
        {"length past the buffer after a good message",
         [&] {
             auto b = oneLink;
             // Rounding this length up to a multiple of four in 32 bits would wrap to 0, so a
             // comparison made only after rounding would let it through. The good link in front
             // must still be applied.
             auto tail = withLength(NetlinkBuilder().link(RTM_NEWLINK, 3, kUp).buffer(), 0, 0xffffffffu);
             b.insert(b.end(), tail.begin(), tail.end());
             return b;
         }(),
         {.applied = 1, .truncated = true}, 1},
        {"length shorter than a header", withLength(oneLink, 0, 8), {.malformed = 1}, 0},
        {"payload shorter than its fixed part",
         NetlinkBuilder().raw(RTM_NEWLINK, {1, 2, 3}).link(RTM_NEWLINK, 3, kUp).buffer(),
         {.applied = 1, .malformed = 1}, 1},
        {"attribute longer than its message",
         NetlinkBuilder()
             .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 2)
             .buffer(),
         {.malformed = 1}, 0},
        {"attribute shorter than its header",
         NetlinkBuilder()
             .route(RTM_NEWROUTE, AF_INET, 0, RT_TABLE_MAIN, RTN_UNICAST, 2)
             .buffer(),
         {.malformed = 1}, 0},
        {"address of the wrong size",
         NetlinkBuilder().address(RTM_NEWADDR, AF_INET6, 2, RT_SCOPE_UNIVERSE, kGlobalV4).buffer(),
         {.malformed = 1}, 0},
        {"address without address attribute",
         NetlinkBuilder().address(RTM_NEWADDR, AF_INET, 2, RT_SCOPE_UNIVERSE, kGlobalV4, IFA_LABEL).buffer(),
         {.malformed = 1}, 0},
        {"link with index 0", NetlinkBuilder().link(RTM_NEWLINK, 0, kUp).buffer(), {.malformed = 1}, 0},
    };
    // The route message: header 16, rtmsg 12, then the RTA_OIF attribute.
    const size_t attributeLength = 16 + 12;
    {
        // Cases 6 and 7 are picked by position, so a row added above them shifts these numbers.
        // Both are 36-byte route messages whose attribute begins at byte 28 with its two-byte
        // length. The claimed 200 runs far past the 8 bytes left, and the claimed 2 is less than
        // the attribute's own 4-byte header.
        auto& b = cases[6].bytes;
        const uint16_t tooLong = 200;
        std::memcpy(b.data() + attributeLength, &tooLong, sizeof(tooLong));
        auto& c = cases[7].bytes;
        const uint16_t tooShort = 2;
        std::memcpy(c.data() + attributeLength, &tooShort, sizeof(tooShort));
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetlinkPathState state;
        EXPECT_EQ(applyExact(state, c.bytes), c.expected);
        EXPECT_EQ(state.links().size(), c.links);
        // A route whose attribute can't be read must not be kept in part, or it could later pass
        // for a default route that names no interface.
        EXPECT_TRUE(state.defaultRoutes().empty());
        EXPECT_EQ(state.path(), kUnsatisfied);
    }

    // Every prefix of a good batch, and the batch with single bytes flipped.
    for (size_t size = 0; size <= good.size(); ++size) {
        NetlinkPathState state;
        const auto result = applyExact(state, std::vector<uint8_t>(good.begin(), good.begin() + size));
        // The default route is the last message, so it is incomplete in every prefix but the full
        // batch.
        if (size < good.size()) {
            EXPECT_NE(state.path(), kSatisfied) << size;
        }
        // The good batch holds five messages, so no prefix of it can apply more.
        EXPECT_LE(result.applied, 5);
    }
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 random(17);
    for (int round = 0; round < 2000; ++round) {
        auto bytes = good;
        for (int flips = 0; flips < 4; ++flips) {
            // Overwrites a byte with a random value. Positions may repeat and a value may equal
            // the old one, so up to four bytes change in a round.
            bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        }
        NetlinkPathState state;
        const auto result = applyExact(state, bytes);
        // Never more messages than 16-byte headers fit in the buffer.
        EXPECT_LE(static_cast<size_t>(result.applied + result.ignored + result.malformed), bytes.size() / 16);
    }
}

// ---- the real monitor -----------------------------------------------------

TEST(NetlinkNetworkPathMonitorTests, ReportsTheMachinesPathOnceStarted) {
    if (!NetlinkNetworkPathMonitor::netlinkAvailable()) GTEST_SKIP() << "route netlink sockets are refused here";
    auto queue = std::make_shared<SerialQueue>("test.path");
    Reports reports;
    {
        // The inner block destroys the monitor before the reports are examined and before the
        // collection its handler writes to goes away.
        NetlinkNetworkPathMonitor monitor;
        monitor.setUpdateHandler(reports.handler(queue.get()));
        monitor.start(queue);
        {
            // The wait needs this lock, since the predicate reads the vector that the handler
            // fills on the queue's thread.
            std::unique_lock lock(reports.mutex);
            // Waits for the kernel's answer, not for a deadline.
            ASSERT_TRUE(reports.changed.wait_for(lock, std::chrono::seconds(30), [&] { return !reports.paths.empty(); }))
                << monitor.failure().value_or("no failure recorded");
        }
        EXPECT_FALSE(monitor.failure().has_value());
        monitor.cancel();
        // A second cancel must be harmless, as must the destructor that follows it.
        monitor.cancel();
    }
    const auto paths = reports.snapshot();
    ASSERT_FALSE(paths.empty());
    // Whether this machine is online isn't known, so satisfied and unsatisfied are both accepted.
    // Only the third status is ruled out.
    EXPECT_NE(paths.front().status, NetworkPathStatus::requiresConnection);
    EXPECT_TRUE(reports.onQueue.front());
}

TEST(NetlinkNetworkPathMonitorTests, CancelBeforeStartAndDestructionWithoutStartAreQuiet) {
    auto queue = std::make_shared<SerialQueue>("test.path");
    Reports reports;
    {
        NetlinkNetworkPathMonitor monitor;
        monitor.setUpdateHandler(reports.handler(queue.get()));
        monitor.cancel();
        // Starting after a cancel must do nothing at all: no report, and no failure recorded
        // either.
        monitor.start(queue);
        EXPECT_FALSE(monitor.failure().has_value());
    }
    { NetlinkNetworkPathMonitor unused; }
    // Lets a report that was queued by mistake arrive before the collection is checked for being
    // empty.
    queue->sync([] {});
    EXPECT_TRUE(reports.snapshot().empty());
}

}  // namespace
