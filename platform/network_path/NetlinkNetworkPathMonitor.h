#pragma once

// The real path monitor on Linux, over rtnetlink.
//
// The path is satisfied while at least one interface that is not loopback is
// up and running, has an address of global (or site) scope, and a default
// route (destination length 0, unicast, any table but the local one) leads
// out through such an interface (a multipath default route counts when any
// usable interface exists).
//
// Once started, a reader thread of the monitor's own subscribes to link,
// address and route changes (IPv4 and IPv6), reads the current links,
// addresses and routes, reports the path, and then re-evaluates after every
// batch of change messages, reporting when the path or the set of usable
// interfaces changed. When the kernel drops messages (the socket's buffer
// overran) the monitor reads the whole state again. When the platform
// refuses a netlink socket, the monitor reports nothing and `failure()`
// says why.
//
// The parsing half is pure and public so tests can feed it hand-built
// messages: `NetlinkPathState::apply` reads a buffer of netlink messages,
// never past its end, skipping what it does not know or cannot trust.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/network_path/NetworkPathMonitor.h"

namespace CapturePlatform {

class NetworkPathDelivery;

struct NetlinkBatchResult {
    int64_t applied = 0;    // link, address and route messages taken into the state
    int64_t ignored = 0;    // messages of other types, or of unused families/kinds
    int64_t malformed = 0;  // messages whose header, payload or attributes do not fit
    bool truncated = false; // the buffer ended inside a message header or body
    bool done = false;      // an NLMSG_DONE was seen
    std::optional<int> error;  // errno of an NLMSG_ERROR that is not an acknowledgement

    bool operator==(const NetlinkBatchResult&) const = default;
};

class NetlinkPathState {
public:
    struct Link {
        bool up = false;        // IFF_UP and IFF_RUNNING
        bool loopback = false;  // IFF_LOOPBACK
        bool operator==(const Link&) const = default;
    };
    // family, prefix length, address bytes
    using Address = std::tuple<uint8_t, uint8_t, std::vector<uint8_t>>;
    // family, table, priority, output interface (0 for multipath), gateway bytes
    using Route = std::tuple<uint8_t, uint32_t, uint32_t, int32_t, std::vector<uint8_t>>;

    NetlinkBatchResult apply(std::span<const uint8_t> bytes);
    void clear();

    NetworkPath path() const;
    // Interfaces that count towards a satisfied path, by index.
    std::set<int32_t> usableInterfaces() const;

    const std::map<int32_t, Link>& links() const { return links_; }
    const std::map<int32_t, std::set<Address>>& addresses() const { return addresses_; }
    const std::set<Route>& defaultRoutes() const { return defaultRoutes_; }

private:
    bool applyLink(uint16_t type, std::span<const uint8_t> payload);
    bool applyAddress(uint16_t type, std::span<const uint8_t> payload, bool& ignored);
    bool applyRoute(uint16_t type, std::span<const uint8_t> payload, bool& ignored);

    std::map<int32_t, Link> links_;
    std::map<int32_t, std::set<Address>> addresses_;
    std::set<Route> defaultRoutes_;
};

class NetlinkNetworkPathMonitor final : public NetworkPathMonitor {
public:
    NetlinkNetworkPathMonitor();
    ~NetlinkNetworkPathMonitor() override;

    void setUpdateHandler(UpdateHandler handler) override;
    void start(std::shared_ptr<CaptureFoundation::SerialQueue> queue) override;
    void cancel() override;

    // Why the monitor reports nothing ("socket: Permission denied"), if so.
    std::optional<std::string> failure() const;

    // Whether this process may open and bind a route netlink socket.
    static bool netlinkAvailable();

private:
    struct Reader;

    const std::shared_ptr<NetworkPathDelivery> delivery_;
    mutable std::mutex mutex_;
    std::shared_ptr<Reader> reader_;
    std::thread thread_;
    std::optional<std::string> failure_;
    bool cancelled_ = false;
};

}  // namespace CapturePlatform
