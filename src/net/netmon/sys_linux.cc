// The network services of Linux: rtnetlink dumps for interfaces, addresses
// and routes, and a netlink socket subscribed to link, address and route
// groups for change notifications.
#include "net/netmon/sys.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libmnl/libmnl.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>

#include "platform/fmt/fmt.h"

namespace vd::netmon::sys {

using platform::Error;
using platform::NewError;
using platform::Result;
using platform::net::Addr;

// For kOther this is a fixed word; the text kept in the field of that name comes out through
// String.
std::string OSAddr::Network() const {
  switch (kind) {
    case Kind::kIPNet:
      return "ip+net";
    case Kind::kIP:
      return "ip";
    case Kind::kOther:
      break;
  }
  return "other";
}

// The prefix length is the number of ones in the mask: ff ff f0 00 gives 8 + 8 + 4 = 20. Bytes
// that make no valid address print as "<nil>".
std::string OSAddr::String() const {
  if (kind == Kind::kOther) return other;
  Addr a = Addr::FromSlice(ip);
  std::string s = a.IsValid() ? a.String() : std::string("<nil>");
  if (kind == Kind::kIPNet) {
    int ones = 0;
    for (uint8_t b : mask) ones += __builtin_popcount(b);
    s += "/" + std::to_string(ones);
  }
  return s;
}

namespace {

// Takes the error number as an argument, so errno is read before the formatting can change it.
Error Errno(const char* what, int err) { return NewError(platform::Sprintf("%s: %s", what, std::strerror(err))); }

// One netlink socket for the life of a dump.
class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (nl_) mnl_socket_close(nl_);
  }
  // A copy would close the same socket a second time.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // groups is the bit mask of multicast groups to join; 0 gives a socket for requests and answers
  // only. Call it once for each object, since a second call would overwrite the handle. If the
  // bind fails, nl_ stays set and the destructor closes it.
  Error Open(unsigned groups) {
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl_ == nullptr) return Errno("netlink socket", errno);
    // The kernel picks the port id, so dumps and a notifier can have their sockets open at the
    // same time in one process.
    if (mnl_socket_bind(nl_, groups, MNL_SOCKET_AUTOPID) < 0) return Errno("netlink bind", errno);
    return Error();
  }
  mnl_socket* get() const { return nl_; }

 private:
  mnl_socket* nl_ = nullptr;
};

using MsgFn = std::function<void(const nlmsghdr*)>;

// Sends one dump request and hands every answer message to fn.
Error Dump(uint16_t type, uint8_t family, const MsgFn& fn) {
  Socket s;
  // A fresh socket without groups for each dump keeps its answers apart from other dumps and from
  // change notifications.
  if (Error err = s.Open(0)) return err;
  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // One request is sent on each socket, so a constant is enough. mnl_cb_run checks it, with the
  // port id, against the answers.
  const uint32_t seq = 1;
  nlh->nlmsg_seq = seq;
  // rtgenmsg is a prefix of ifinfomsg, ifaddrmsg and rtmsg alike; ask with
  // the full rtmsg size so that strict kernels accept the request.
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = family;
  if (mnl_socket_sendto(s.get(), nlh, nlh->nlmsg_len) < 0) return Errno("netlink send", errno);
  const unsigned portid = mnl_socket_get_portid(s.get());
  // mnl_cb_run takes a plain function and a void pointer, so the lambda below cannot capture fn
  // and gets it through this struct.
  struct Ctx {
    const MsgFn* fn;
  } ctx{&fn};
  // An answer can span several datagrams, and each receive overwrites buf. The message given to fn
  // is therefore valid only during that call, and fn must copy what it keeps.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(s.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("netlink receive", errno);
    }
    int r = mnl_cb_run(
        buf, static_cast<size_t>(n), seq, portid,
        [](const nlmsghdr* h, void* data) -> int {
          (*static_cast<Ctx*>(data)->fn)(h);
          return MNL_CB_OK;
        },
        &ctx);
    // Stop means that the message ending the dump has arrived; any other result that is not
    // negative means more is to come. fn returns nothing, so it cannot end a dump early.
    if (r == MNL_CB_STOP) return Error();
    if (r < 0) return Errno("netlink dump", errno);
  }
}

// The attributes of a message after its fixed header, by type.
std::map<uint16_t, const nlattr*> Attrs(const nlmsghdr* h, size_t header_len) {
  // The values point into the message and must not outlive its buffer. If a type occurs twice, the
  // last one wins.
  std::map<uint16_t, const nlattr*> out;
  // The remaining length is worked out anew for each attribute, so the walk ends before one whose
  // stated length would pass the end of the message.
  for (const nlattr* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(h, header_len));
       mnl_attr_ok(a, static_cast<int>(static_cast<const char*>(mnl_nlmsg_get_payload_tail(h)) -
                                       reinterpret_cast<const char*>(a)));
       a = mnl_attr_next(a))
    out[mnl_attr_get_type(a)] = a;
  return out;
}

// Copies the payload, so the result may outlive the receive buffer. The length is whatever the
// kernel sent, and callers that need 4 or 16 bytes must check.
std::vector<uint8_t> Bytes(const nlattr* a) {
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  return std::vector<uint8_t>(p, p + mnl_attr_get_payload_len(a));
}

// For 20 bits over 4 bytes, bits runs 20, 12, 4, -4 and the mask is ff ff f0 00. Zero bits leave
// every byte zero, and bits beyond len bytes are ignored.
std::vector<uint8_t> MaskBytes(int bits, size_t len) {
  std::vector<uint8_t> m(len, 0);
  for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8) m[i] = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
  return m;
}

// The kernel's bit positions differ from this package's, so each flag is mapped by itself and the
// rest are dropped. An up, running loopback link has 0x1 | 0x8 | 0x40 = 0x49 and becomes 0x1 | 0x4
// | 0x20 = 0x25.
uint32_t LinkFlags(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  if (f & IFF_RUNNING) out |= kFlagRunning;
  return out;
}

}  // namespace

// Links are dumped before addresses because an address message names its interface only by index.
// An address whose index was not in the link dump is skipped, as can happen when an interface
// appears between the two.
Result<std::vector<IfaceRecord>> Interfaces() {
  std::vector<IfaceRecord> out;
  // Holds positions in out, not pointers, because out may move its records as it grows.
  std::map<int, size_t> by_index;
  Error err = Dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr* h) {
    // The length is checked before the fixed header is read, and messages of other types are
    // passed over.
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(h));
    IfaceRecord r;
    r.Index = ifi->ifi_index;
    r.Flags = LinkFlags(ifi->ifi_flags);
    auto attrs = Attrs(h, sizeof(ifinfomsg));
    // A missing or malformed attribute leaves the field at its default, here an empty name, and
    // does not fail the dump.
    if (auto it = attrs.find(IFLA_IFNAME); it != attrs.end() && mnl_attr_validate(it->second, MNL_TYPE_NUL_STRING) >= 0)
      r.Name = mnl_attr_get_str(it->second);
    if (auto it = attrs.find(IFLA_MTU); it != attrs.end() && mnl_attr_validate(it->second, MNL_TYPE_U32) >= 0)
      r.MTU = static_cast<int>(mnl_attr_get_u32(it->second));
    if (auto it = attrs.find(IFLA_ADDRESS); it != attrs.end()) {
      r.HardwareAddr = Bytes(it->second);
      // Links without a hardware address report zeros (loopback, tunnels).
      bool zero = true;
      for (uint8_t b : r.HardwareAddr) zero = zero && b == 0;
      if (zero) r.HardwareAddr.clear();
    }
    // Must come before the push: the current size is the position the record is about to get, and
    // r is moved from afterwards.
    by_index[r.Index] = out.size();
    out.push_back(std::move(r));
  });
  if (err) return err;
  // One dump for each family, so every interface lists its IPv4 addresses before its IPv6 ones.
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    err = Dump(RTM_GETADDR, family, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
      const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(h));
      auto it = by_index.find(static_cast<int>(ifa->ifa_index));
      if (it == by_index.end()) return;
      auto attrs = Attrs(h, sizeof(ifaddrmsg));
      // IFA_LOCAL is the interface's own address on point-to-point links;
      // IFA_ADDRESS is the peer there and the address elsewhere.
      const nlattr* a = attrs.count(IFA_LOCAL) ? attrs[IFA_LOCAL] : attrs.count(IFA_ADDRESS) ? attrs[IFA_ADDRESS] : nullptr;
      if (a == nullptr) return;
      OSAddr o;
      o.kind = OSAddr::Kind::kIPNet;
      o.ip = Bytes(a);
      if (o.ip.size() != 4 && o.ip.size() != 16) return;
      o.mask = MaskBytes(ifa->ifa_prefixlen, o.ip.size());
      out[it->second].Addrs.push_back(std::move(o));
    });
    // A failed address dump fails the whole call, so a caller never takes a partial list for a
    // host that lost its addresses.
    if (err) return err;
  }
  return out;
}

Result<std::vector<RouteRow>> RouteTable(int family) {
  // Callers pass the package's own family numbers: 23 becomes AF_INET6, which has another value on
  // Linux. Other numbers fail before a socket is opened.
  const uint8_t af = family == kFamilyV4 ? AF_INET : family == kFamilyV6 ? AF_INET6 : AF_UNSPEC;
  if (af == AF_UNSPEC) return NewError("invalid address family");
  std::vector<RouteRow> out;
  Error err = Dump(RTM_GETROUTE, af, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(h));
    if (rtm->rtm_family != af) return;
    auto attrs = Attrs(h, sizeof(rtmsg));
    // The header field is only eight bits wide, so the attribute, which holds the full table
    // number, takes precedence when present.
    uint32_t table = rtm->rtm_table;
    if (auto it = attrs.find(RTA_TABLE); it != attrs.end() && mnl_attr_validate(it->second, MNL_TYPE_U32) >= 0)
      table = mnl_attr_get_u32(it->second);
    // The local table is read besides the main one because the kernel keeps the routes of the
    // host's own addresses there; those become the loopback rows.
    if (table != RT_TABLE_MAIN && table != RT_TABLE_LOCAL) return;
    if (rtm->rtm_type != RTN_UNICAST && rtm->rtm_type != RTN_LOCAL) return;
    RouteRow r;
    r.dst_len = rtm->rtm_dst_len;
    r.loopback = rtm->rtm_type == RTN_LOCAL;
    // The kernel sends no destination for a route of prefix length 0, so a missing one means the
    // default route and gets the family's zero address.
    if (auto it = attrs.find(RTA_DST); it != attrs.end()) {
      r.dst = Addr::FromSlice(Bytes(it->second));
    } else {
      r.dst = af == AF_INET ? platform::net::IPv4Unspecified() : platform::net::IPv6Unspecified();
    }
    // Without a gateway, as on a directly connected network, next_hop stays invalid.
    if (auto it = attrs.find(RTA_GATEWAY); it != attrs.end()) r.next_hop = Addr::FromSlice(Bytes(it->second));
    if (auto it = attrs.find(RTA_OIF); it != attrs.end() && mnl_attr_validate(it->second, MNL_TYPE_U32) >= 0)
      r.if_index = mnl_attr_get_u32(it->second);
    if (auto it = attrs.find(RTA_PRIORITY); it != attrs.end() && mnl_attr_validate(it->second, MNL_TYPE_U32) >= 0)
      r.metric = mnl_attr_get_u32(it->second);
    out.push_back(r);
  });
  if (err) return err;
  return out;
}

Result<uint32_t> InterfaceMetric(int family, uint32_t if_index) {
  (void)family;
  // Linux has no per-interface metric: a route's priority is its whole cost.
  char name[IF_NAMESIZE];
  // The name is not used; the lookup serves to fail for an index that no interface has.
  if (if_indextoname(if_index, name) == nullptr) return Errno("interface lookup", errno);
  return uint32_t{0};
}

// Every call runs the full link and address dumps and then picks one record, so it is costly to
// call in a loop.
Result<IfRow> InterfaceRow(uint32_t if_index) {
  auto ifs = Interfaces();
  if (!ifs.ok()) return ifs.error();
  for (const IfaceRecord& r : *ifs) {
    if (static_cast<uint32_t>(r.Index) != if_index) continue;
    IfRow row;
    row.InterfaceIndex = if_index;
    row.Alias = r.Name;
    // Up is the administrator's setting and running the state of the link: an enabled port without
    // a cable has the first but not the second.
    row.OperUp = (r.Flags & kFlagUp) && (r.Flags & kFlagRunning);
    row.SoftwareLoopback = (r.Flags & kFlagLoopback) != 0;
    return row;
  }
  return NewError(platform::Sprintf("no interface with index %d", if_index));
}

// Linux has no system-wide proxy auto-detection.
PACLookupFunc PACLookup() { return nullptr; }

namespace {

// Wait alternates between non-blocking reads and a poll on two descriptors, the netlink socket and
// an eventfd. Close sets closed_, which carries the decision, and writes to the eventfd only to
// end the poll. Open must succeed before either is called, and Wait must have returned before the
// object is destroyed, because that closes both descriptors.
class NetlinkNotifier final : public Notifier {
 public:
  ~NetlinkNotifier() override {
    if (wake_ >= 0) ::close(wake_);
  }

  Error Open() {
    if (Error err = sock_.Open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                               RTMGRP_IPV6_ROUTE))
      return err;
    int fd = mnl_socket_get_fd(sock_.get());
    int fl = fcntl(fd, F_GETFL);
    // With a blocking socket, Wait would sleep in recv, where the write to the eventfd could not
    // wake it.
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return Errno("netlink nonblock", errno);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Errno("eventfd", errno);
    return Error();
  }

  Result<std::vector<Notification>> Wait() override {
    std::vector<Notification> out;
    alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
    const int fd = mnl_socket_get_fd(sock_.get());
    for (;;) {
      // Checked on every round before reading, so after Close a Wait returns at once even if
      // notifications are still queued.
      if (closed_.load()) return out;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        Parse(buf, static_cast<size_t>(n), out);
        // A datagram without an event of interest does not end the wait, so an empty list without
        // an error can only mean closed.
        if (!out.empty()) return out;
        continue;
      }
      if (n < 0 && errno == ENOBUFS) {
        // The kernel dropped notifications: report a change of everything.
        out.push_back(Notification{Notification::Kind::kRoute, Addr()});
        return out;
      }
      // An empty queue leads on to the poll, and an interrupted call just goes round again; other
      // errors end the wait.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Errno("netlink receive", errno);
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Errno("poll", errno);
    }
  }

  void Close() override {
    // Only the first call writes. The flag is set before the write, so a Wait woken by it finds
    // closed_ true.
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof(one));
  }

 private:
  // Appends one event for each address, route or link message; additions and removals are not told
  // apart.
  static void Parse(const char* buf, size_t n, std::vector<Notification>& out) {
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(h, static_cast<int>(n));
         h = mnl_nlmsg_next(h, reinterpret_cast<int*>(&n))) {
      switch (h->nlmsg_type) {
        case RTM_NEWADDR:
        case RTM_DELADDR: {
          // The break leaves the switch and not the loop: a message too short for its header is
          // skipped and the next one is read.
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) break;
          auto attrs = Attrs(h, sizeof(ifaddrmsg));
          const nlattr* a = attrs.count(IFA_LOCAL) ? attrs[IFA_LOCAL] : attrs.count(IFA_ADDRESS) ? attrs[IFA_ADDRESS] : nullptr;
          out.push_back({Notification::Kind::kAddress, a ? Addr::FromSlice(Bytes(a)) : Addr()});
          break;
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
          auto attrs = Attrs(h, sizeof(rtmsg));
          // Stays invalid when the route has no destination attribute, as for a default route.
          Addr dst;
          if (auto it = attrs.find(RTA_DST); it != attrs.end()) dst = Addr::FromSlice(Bytes(it->second));
          out.push_back({Notification::Kind::kRoute, dst});
          break;
        }
        case RTM_NEWLINK:
        case RTM_DELLINK:
          out.push_back({Notification::Kind::kInterface, Addr()});
          break;
        default:
          break;
      }
    }
  }

  Socket sock_;
  int wake_ = -1;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Notifier>> NewNotifier() {
  auto n = std::make_unique<NetlinkNotifier>();
  // On failure the pointer destroys the notifier, which closes whatever Open had already opened.
  if (Error err = n->Open()) return err;
  return std::unique_ptr<Notifier>(std::move(n));
}

}  // namespace vd::netmon::sys
