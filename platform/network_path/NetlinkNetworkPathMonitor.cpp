/*
 * Keeps a model of the kernel's links, addresses and default routes from route netlink messages
 * and derives the network path from it. start opens the socket, an eventfd for stopping and a
 * reader thread; that thread dumps the whole state, then applies change messages and hands each
 * changed result to the delivery, which passes it to the handler on the caller's queue. The state
 * belongs to the reader thread alone, while the monitor's mutex guards the members that start,
 * cancel and failure share. Lost messages lead to a fresh dump, since the model can no longer be
 * trusted to match the kernel.
 */
#include "platform/network_path/NetlinkNetworkPathMonitor.h"

#include <asm/types.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "foundation/async/SerialQueue.h"
#include "platform/network_path/NetworkPathDelivery.h"

namespace CapturePlatform {

namespace {

// Netlink pads messages and attributes to four bytes while their length fields leave the padding
// out, so a length of 5 takes up 8 bytes and one of 8 stays 8.
constexpr size_t align4(size_t length) { return (length + 3) & ~size_t{3}; }

// Copies the value out because a position in the buffer need not be aligned for T. The caller must
// have checked that at least sizeof(T) bytes are there.
template <class T>
T readAt(std::span<const uint8_t> bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

// Calls `visit(type, payload)` for every attribute in `bytes`; false when an
// attribute's length does not fit (nothing past it is read).
template <class Visit>
bool forEachAttribute(std::span<const uint8_t> bytes, Visit&& visit) {
    // Fewer bytes than an attribute header at the end count as padding, not as an error.
    while (bytes.size() >= sizeof(rtattr)) {
        const auto attribute = readAt<rtattr>(bytes);
        const size_t length = attribute.rta_len;
        if (length < sizeof(rtattr) || length > bytes.size()) return false;
        // The mask strips the nested and byte order flags that share the type field. The payload
        // runs from after the header to the unpadded length, so a length of 8 gives 4 bytes.
        if (!visit(static_cast<uint16_t>(attribute.rta_type & NLA_TYPE_MASK),
                   bytes.subspan(align4(sizeof(rtattr)), length - align4(sizeof(rtattr))))) {
            return false;
        }
        // The last attribute may come without its padding. With a length of 5 and 5 bytes left,
        // the step of 8 would run past the end, so the loop stops there instead.
        const size_t step = align4(length);
        if (step >= bytes.size()) break;
        bytes = bytes.subspan(step);
    }
    return true;
}

// Anything but AF_INET gets the IPv6 length, so callers rule out other families first.
size_t addressLength(uint8_t family) { return family == AF_INET ? 4 : 16; }

std::vector<uint8_t> copyBytes(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// ---- parsing --------------------------------------------------------------

NetlinkBatchResult NetlinkPathState::apply(std::span<const uint8_t> bytes) {
    // Walks the buffer message by message. A message with a bad payload is counted and passed
    // over, because its length still leads to the next one; only a bad length or a cut-off message
    // ends the walk. What was applied before that stays in the state.
    NetlinkBatchResult result;
    size_t offset = 0;
    while (offset < bytes.size()) {
        const size_t remaining = bytes.size() - offset;
        if (remaining < sizeof(nlmsghdr)) {
            result.truncated = true;
            break;
        }
        const auto header = readAt<nlmsghdr>(bytes.subspan(offset));
        const size_t length = header.nlmsg_len;
        if (length < sizeof(nlmsghdr)) {
            // No way to find the next message.
            ++result.malformed;
            break;
        }
        if (length > remaining) {
            result.truncated = true;
            break;
        }
        // The payload ends at this message's own length, so the parsers below cannot read into the
        // next message.
        const auto payload = bytes.subspan(offset + sizeof(nlmsghdr), length - sizeof(nlmsghdr));
        bool ignored = false;
        bool wellFormed = true;
        switch (header.nlmsg_type) {
            case NLMSG_DONE:
                result.done = true;
                break;
            // A code of 0 is an acknowledgement and leaves the error empty, while -13 is stored as
            // 13. INT32_MIN has no positive counterpart in an int, so it becomes INT32_MAX instead
            // of overflowing.
            case NLMSG_ERROR:
                if (payload.size() < sizeof(int)) {
                    wellFormed = false;
                } else if (const int code = readAt<int>(payload); code != 0) {
                    // The kernel sends -errno; keep a positive value either way.
                    result.error = code < 0 ? (code == INT32_MIN ? INT32_MAX : -code) : code;
                }
                break;
            case RTM_NEWLINK:
            case RTM_DELLINK:
                wellFormed = applyLink(header.nlmsg_type, payload);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                wellFormed = applyAddress(header.nlmsg_type, payload, ignored);
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                wellFormed = applyRoute(header.nlmsg_type, payload, ignored);
                break;
            default:
                ignored = true;
                break;
        }
        if (!wellFormed) {
            ++result.malformed;
        } else if (ignored) {
            ++result.ignored;
        } else if (header.nlmsg_type != NLMSG_DONE && header.nlmsg_type != NLMSG_ERROR) {
            ++result.applied;
        }
        // A message of length 30 moves the offset by 32. The last message may lack its padding, so
        // a step that reaches or passes the end finishes the walk.
        const size_t step = align4(length);
        if (step >= remaining) break;
        offset += step;
    }
    return result;
}

// Replaces or removes what is known of one interface. Returns false, leaving the state as it was,
// when the payload is too short or the index is not positive.
bool NetlinkPathState::applyLink(uint16_t type, std::span<const uint8_t> payload) {
    if (payload.size() < sizeof(ifinfomsg)) return false;
    const auto info = readAt<ifinfomsg>(payload);
    if (info.ifi_index <= 0) return false;
    const int32_t index = info.ifi_index;
    if (type == RTM_DELLINK) {
        // Addresses and routes go with the link, so that an interface created later with the same
        // index does not inherit them. Multipath routes are stored with interface 0 and stay.
        links_.erase(index);
        addresses_.erase(index);
        std::erase_if(defaultRoutes_, [&](const Route& route) { return std::get<3>(route) == index; });
        return true;
    }
    // An interface that is up but not running, such as one without a carrier, is unusable but
    // keeps its addresses and routes here, so it counts again as soon as it runs.
    const bool up = (info.ifi_flags & IFF_UP) != 0 && (info.ifi_flags & IFF_RUNNING) != 0;
    if ((info.ifi_flags & IFF_UP) == 0) {
        // An interface taken down loses its routes without a deletion message.
        std::erase_if(defaultRoutes_, [&](const Route& route) { return std::get<3>(route) == index; });
    }
    links_[index] = Link{up, (info.ifi_flags & IFF_LOOPBACK) != 0};
    return true;
}

// Adds or removes one address. A false return means malformed; a true return with ignored set
// means well formed but of no use to the path. Both leave the state unchanged.
bool NetlinkPathState::applyAddress(uint16_t type, std::span<const uint8_t> payload, bool& ignored) {
    if (payload.size() < sizeof(ifaddrmsg)) return false;
    const auto info = readAt<ifaddrmsg>(payload);
    if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6) {
        ignored = true;
        return true;
    }
    if (info.ifa_index == 0) return false;
    const size_t expected = addressLength(info.ifa_family);
    // Both attributes are collected first because they can arrive in either order.
    std::optional<std::vector<uint8_t>> local;
    std::optional<std::vector<uint8_t>> address;
    const bool attributesFit =
        forEachAttribute(payload.subspan(align4(sizeof(ifaddrmsg))), [&](uint16_t attribute, auto bytes) {
            if (attribute != IFA_LOCAL && attribute != IFA_ADDRESS) return true;
            if (bytes.size() != expected) return false;
            (attribute == IFA_LOCAL ? local : address) = copyBytes(bytes);
            return true;
        });
    if (!attributesFit) return false;
    // On a point-to-point link IFA_ADDRESS holds the peer's address and IFA_LOCAL our own, so the
    // local one wins when both are present.
    auto chosen = local ? std::move(local) : std::move(address);
    if (!chosen) return false;
    // This covers deletions too: such addresses are never stored, so there is nothing to remove.
    if (info.ifa_scope == RT_SCOPE_HOST || info.ifa_scope == RT_SCOPE_LINK) {
        // Link-local and host addresses never carry traffic out.
        ignored = true;
        return true;
    }
    // The kernel's index is unsigned here, and one above INT32_MAX turns negative in the cast and
    // is rejected.
    const auto index = static_cast<int32_t>(info.ifa_index);
    if (index <= 0) return false;
    // The prefix length is part of the key, so the same address with prefixes 24 and 16 makes two
    // entries, and deleting one keeps the other.
    Address key{info.ifa_family, info.ifa_prefixlen, std::move(*chosen)};
    if (type == RTM_NEWADDR) {
        addresses_[index].insert(std::move(key));
    } else if (auto found = addresses_.find(index); found != addresses_.end()) {
        found->second.erase(key);
        // Dropping the empty set keeps the map to interfaces that have at least one stored
        // address.
        if (found->second.empty()) addresses_.erase(found);
    }
    return true;
}

// Adds or removes one default route. Attributes are checked before the route is filtered, so a
// route of no interest with a wrongly sized attribute counts as malformed, not as ignored.
bool NetlinkPathState::applyRoute(uint16_t type, std::span<const uint8_t> payload, bool& ignored) {
    if (payload.size() < sizeof(rtmsg)) return false;
    const auto info = readAt<rtmsg>(payload);
    if (info.rtm_family != AF_INET && info.rtm_family != AF_INET6) {
        ignored = true;
        return true;
    }
    // The header's table field has only 8 bits. RTA_TABLE carries the full 32-bit number and
    // replaces this value when present.
    uint32_t table = info.rtm_table;
    uint32_t priority = 0;
    // Stays 0 when the message has no RTA_OIF, as with a multipath route, whose next hops are
    // listed in another attribute. path() treats 0 as any usable interface.
    int32_t outputInterface = 0;
    std::vector<uint8_t> gateway;
    const size_t expected = addressLength(info.rtm_family);
    const bool attributesFit =
        forEachAttribute(payload.subspan(align4(sizeof(rtmsg))), [&](uint16_t attribute, auto bytes) {
            switch (attribute) {
                case RTA_TABLE:
                    if (bytes.size() != sizeof(uint32_t)) return false;
                    table = readAt<uint32_t>(bytes);
                    return true;
                case RTA_PRIORITY:
                    if (bytes.size() != sizeof(uint32_t)) return false;
                    priority = readAt<uint32_t>(bytes);
                    return true;
                case RTA_OIF:
                    if (bytes.size() != sizeof(int32_t)) return false;
                    outputInterface = readAt<int32_t>(bytes);
                    return outputInterface >= 0;
                case RTA_GATEWAY:
                    if (bytes.size() != expected) return false;
                    gateway = copyBytes(bytes);
                    return true;
                default:
                    return true;
            }
        });
    if (!attributesFit) return false;
    // A destination length of 0 is what makes a route the default one. Blackhole, unreachable and
    // similar types fail the unicast test, as they lead nowhere.
    if (info.rtm_dst_len != 0 || info.rtm_type != RTN_UNICAST || table == RT_TABLE_LOCAL) {
        ignored = true;
        return true;
    }
    // All five fields identify a route, so default routes with priorities 100 and 600 through the
    // same interface are separate entries, and deleting one leaves the other. A deletion must
    // match every field to take effect.
    Route key{info.rtm_family, table, priority, outputInterface, std::move(gateway)};
    if (type == RTM_NEWROUTE) {
        defaultRoutes_.insert(std::move(key));
    } else {
        defaultRoutes_.erase(key);
    }
    return true;
}

void NetlinkPathState::clear() {
    links_.clear();
    addresses_.clear();
    defaultRoutes_.clear();
}

// Joins links with addresses at the time of the call, so it does not matter which of the two
// messages came first. An interface with addresses but no known link does not count.
std::set<int32_t> NetlinkPathState::usableInterfaces() const {
    std::set<int32_t> usable;
    for (const auto& [index, link] : links_) {
        if (!link.up || link.loopback) continue;
        if (auto found = addresses_.find(index); found != addresses_.end() && !found->second.empty()) {
            usable.insert(index);
        }
    }
    return usable;
}

// One matching default route is enough. With usable interfaces {2}, a route through 3 is passed
// over, while a route through 2, or a multipath one stored as 0, satisfies the path. Without
// default routes the path is unsatisfied whatever the interfaces are.
NetworkPath NetlinkPathState::path() const {
    const auto usable = usableInterfaces();
    for (const auto& route : defaultRoutes_) {
        const int32_t outputInterface = std::get<3>(route);
        if (outputInterface == 0 ? !usable.empty() : usable.contains(outputInterface)) {
            return NetworkPath{NetworkPathStatus::satisfied};
        }
    }
    return NetworkPath{NetworkPathStatus::unsatisfied};
}

// ---- the monitor ----------------------------------------------------------

namespace {

std::string describeErrno(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// These groups bring the same kinds of message that the state applies: links, and addresses and
// routes of both IP versions.
constexpr uint32_t kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

// A bound route netlink socket, or -1 with errno-based text in `failure`.
int openRouteSocket(std::string& failure) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        failure = describeErrno("socket", errno);
        return -1;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kGroups;
    // Binding joins the groups before any dump is requested, so changes made while the dump runs
    // are queued on the socket and not missed.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        // The text is made before close, which may overwrite errno.
        failure = describeErrno("bind", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// What the reader thread works with. The monitor and the thread each hold a shared pointer to it,
// so the descriptors stay open until both have let go. After start, cancel touches only the stop
// descriptor; the rest is the thread's.
struct NetlinkNetworkPathMonitor::Reader {
    int socket = -1;
    int stop = -1;
    uint32_t sequence = 0;
    NetlinkPathState state;
    // 256 KiB, or 262144 bytes; a longer datagram is treated as an overrun.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(256 * 1024);

    ~Reader() {
        if (socket >= 0) ::close(socket);
        if (stop >= 0) ::close(stop);
    }

    // After overrun the state can no longer be relied on and needs a new dump. After failed, errno
    // holds the reason, and the thread reads it.
    enum class Received { messages, stopped, overrun, failed };

    // Waits for the next datagram from the kernel (or the stop signal) and
    // applies it to the state.
    Received receive(NetlinkBatchResult& result) {
        for (;;) {
            pollfd fds[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return Received::failed;
            }
            // The stop signal is checked first, so a steady stream of messages cannot hold up
            // cancel.
            if (fds[1].revents != 0) return Received::stopped;
            if (fds[0].revents == 0) continue;
            sockaddr_nl sender{};
            socklen_t senderLength = sizeof(sender);
            // MSG_TRUNC makes the call return the datagram's real length even when it did not fit,
            // which is how the check below notices a cut. MSG_DONTWAIT keeps the thread from
            // blocking here, where the stop signal could not wake it.
            const ssize_t got = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                           reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                // The kernel reports ENOBUFS when the socket's receive buffer overflowed and
                // messages were dropped.
                if (errno == ENOBUFS) return Received::overrun;
                return Received::failed;
            }
            // Only the kernel speaks for the routing tables.
            if (senderLength < sizeof(sender) || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) continue;
            if (static_cast<size_t>(got) > buffer.size()) return Received::overrun;  // cut short: state unknown
            result = state.apply(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
            return Received::messages;
        }
    }

    // Asks the kernel for every object of one kind; the replies arrive through receive. Returns
    // false with errno set when the request could not be sent.
    bool sendDump(uint16_t type) {
        struct {
            nlmsghdr header;
            union {
                ifinfomsg link;
                ifaddrmsg address;
                rtmsg route;
            } body;
        } request{};
        // The length must fit the kind asked for: with the 16-byte header, 32 bytes for links, 24
        // for addresses and 28 for routes. The zeroed body leaves the family unspecified, which
        // asks for all families.
        size_t bodyLength = type == RTM_GETLINK ? sizeof(ifinfomsg)
                            : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                  : sizeof(rtmsg);
        request.header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodyLength));
        request.header.nlmsg_type = type;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = ++sequence;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        for (;;) {
            if (::sendto(socket, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                         sizeof(kernel)) >= 0) {
                return true;
            }
            if (errno != EINTR) return false;
        }
    }

    // Reads links, addresses and routes afresh.
    Received dumpAll() {
        // Without this, entries deleted while messages were being lost would stay in the state for
        // good.
        state.clear();
        // Each dump is read to its end before the next is requested. Change messages that arrive
        // in between go through the same receive and are applied as well.
        for (const uint16_t type : {uint16_t{RTM_GETLINK}, uint16_t{RTM_GETADDR}, uint16_t{RTM_GETROUTE}}) {
            if (!sendDump(type)) return Received::failed;
            for (;;) {
                NetlinkBatchResult result;
                const auto received = receive(result);
                if (received != Received::messages) return received;
                if (result.error) {
                    // Puts the kernel's code where the thread looks for the reason of any failure.
                    errno = *result.error;
                    return Received::failed;
                }
                // A dump can span several datagrams, and only NLMSG_DONE marks its end.
                if (result.done) break;
            }
        }
        return Received::messages;
    }
};

NetlinkNetworkPathMonitor::NetlinkNetworkPathMonitor() : delivery_(NetworkPathDelivery::create()) {}

// The thread uses this object, so it must be joined before the members go away.
NetlinkNetworkPathMonitor::~NetlinkNetworkPathMonitor() { cancel(); }

void NetlinkNetworkPathMonitor::setUpdateHandler(UpdateHandler handler) {
    delivery_->setUpdateHandler(std::move(handler));
}

void NetlinkNetworkPathMonitor::start(std::shared_ptr<CaptureFoundation::SerialQueue> queue) {
    std::lock_guard lock(mutex_);
    // The delivery allows one successful start, so a second call ends here. An empty queue is
    // refused without using up that start, but a socket or eventfd failure below does use it up.
    if (cancelled_ || !delivery_->start(std::move(queue))) return;
    auto reader = std::make_shared<Reader>();
    std::string failure;
    reader->socket = openRouteSocket(failure);
    if (reader->socket < 0) {
        failure_ = failure;
        return;
    }
    reader->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Returning here drops the only pointer to the reader, whose destructor closes the socket
    // opened above.
    if (reader->stop < 0) {
        failure_ = describeErrno("eventfd", errno);
        return;
    }
    reader_ = reader;
    // The raw this is used only to record a failure, and stays valid because cancel joins the
    // thread before destruction goes on.
    thread_ = std::thread([reader, delivery = delivery_, this] {
        // Empty until the first report, so the first path is reported even when it is unsatisfied.
        std::optional<std::pair<NetworkPath, std::set<int32_t>>> reported;
        bool needsDump = true;
        for (;;) {
            Reader::Received received;
            if (needsDump) {
                received = reader->dumpAll();
                needsDump = false;
            } else {
                NetlinkBatchResult result;
                received = reader->receive(result);
            }
            if (received == Reader::Received::stopped) return;
            // Nothing is reported from a doubtful state. The next pass dumps again, also when the
            // overrun happened during a dump.
            if (received == Reader::Received::overrun) {
                needsDump = true;
                continue;
            }
            if (received == Reader::Received::failed) {
                // Saved first, since taking the lock may change errno.
                const int code = errno;
                std::lock_guard failureLock(mutex_);
                failure_ = describeErrno("netlink", code);
                return;
            }
            auto current = std::make_pair(reader->state.path(), reader->state.usableInterfaces());
            // The interfaces are compared too: moving from {2} to {3} reports satisfied a second
            // time, though the status is the same.
            if (!reported || *reported != current) {
                reported = current;
                delivery->report(current.first);
            }
        }
    });
}

// Stops reports first, then the thread. A later call finds no reader and no thread left to stop.
void NetlinkNetworkPathMonitor::cancel() {
    std::shared_ptr<Reader> reader;
    std::thread thread;
    {
        // The members are moved out under the lock and the thread is joined without it, because a
        // failing reader thread takes the same mutex and the join would otherwise never end.
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        reader = std::move(reader_);
        reader_.reset();
        thread = std::move(thread_);
    }
    delivery_->cancel();
    if (reader && reader->stop >= 0) {
        // An eventfd takes an 8-byte count. Nothing reads it back, so it stays readable and the
        // thread sees it at its next poll even if it was busy when this was written.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(reader->stop, &one, sizeof(one));
    }
    if (thread.joinable()) thread.join();
}

std::optional<std::string> NetlinkNetworkPathMonitor::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Goes through the same open and bind as start, groups included, so a refusal of either step shows
// here too.
bool NetlinkNetworkPathMonitor::netlinkAvailable() {
    std::string failure;
    const int fd = openRouteSocket(failure);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

NetworkPathMonitorFactory systemNetworkPathMonitorFactory() {
    return []() -> std::shared_ptr<NetworkPathMonitor> { return std::make_shared<NetlinkNetworkPathMonitor>(); };
}

}  // namespace CapturePlatform
