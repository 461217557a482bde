#include "platform/net/dial.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/context/context.h"
#include "platform/net/errors.h"
#include "platform/net/ip.h"
#include "platform/net/sockaddr.h"
#include "platform/net/tcp.h"
#include "platform/strings/strings.h"
#include "platform/task/task.h"

namespace vd::platform::net {

namespace {

struct Network {
  bool stream = true;  // tcp, else udp
  int family = 0;      // 0 either, 4 or 6
};

Result<Network> ParseNetwork(std::string_view network) {
  Network n;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    n.stream = true;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    n.stream = false;
  } else {
    return NewError("unknown network " + std::string(network));
  }
  if (network.back() == '4') n.family = 4;
  if (network.back() == '6') n.family = 6;
  return n;
}

Result<uint16_t> ParsePort(std::string_view network, std::string_view port) {
  if (port.empty()) return uint16_t{0};
  uint32_t v = 0;
  bool numeric = true;
  for (char c : port) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return NewAddrError("invalid port", port);
  }
  if (!numeric) {
    return NewError("lookup " + std::string(network.substr(0, 3)) + "/" + std::string(port) + ": unknown port");
  }
  return static_cast<uint16_t>(v);
}

// The socket family for addr on a network of the given family, or 0 when the
// address does not belong there.
int FamilyFor(const Addr& addr, int want) {
  if (want == 4) return addr.Unmap().Is4() ? AF_INET : 0;
  if (want == 6) return addr.Is6() ? AF_INET6 : 0;
  return addr.Unmap().Is4() ? AF_INET : AF_INET6;
}

struct Socket {
  SysCalls& sys;
  int fd = -1;
  ~Socket() {
    if (fd >= 0) (void)sys.Close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Error SetInt(SysCalls& sys, int fd, int level, int name, int value, const char* what) {
  SysResult r = sys.SetSockOpt(fd, level, name, &value, sizeof(value));
  if (!r.ok()) return NewSyscallError(what, r.err);
  return Error();
}

// A non-blocking socket bound to local (when valid), with control applied.
Result<int> OpenSocket(SysCalls& sys, const Network& n, int family, bool v6only, bool listener,
                       const AddrPort& local, const SocketControl& control, const std::string& network,
                       const std::string& address, bool reuse_port = false) {
  int type = (n.stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  SysResult r = sys.Socket(family, type, 0);
  if (!r.ok()) return NewSyscallError("socket", r.err);
  Socket s{sys, static_cast<int>(r.rc)};
  if (family == AF_INET6) {
    if (Error err = SetInt(sys, s.fd, IPPROTO_IPV6, IPV6_V6ONLY, v6only ? 1 : 0, "setsockopt")) return err;
  }
  if (listener && n.stream) {
    if (Error err = SetInt(sys, s.fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt")) return err;
  }
  if (!n.stream) {
    // Allow sending to broadcast addresses, as the system's UDP users expect.
    (void)SetInt(sys, s.fd, SOL_SOCKET, SO_BROADCAST, 1, "setsockopt");
  }
  if (reuse_port) {
    if (Error err = SetInt(sys, s.fd, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt")) return err;
  }
  if (control) {
    if (Error err = control(network, address, s.fd)) return err;
  }
  if (local.IsValid()) {
    SockAddr sa = ToSockAddr(local, family);
    if (sa.len == 0) return NewAddrError("address family not supported by the socket", local.String());
    SysResult b = sys.Bind(s.fd, sa.get(), sa.len);
    if (!b.ok()) return NewSyscallError("bind", b.err);
  }
  return s.Release();
}

struct ListenTarget {
  Network n;
  AddrPort addr;
  int family = AF_INET;
  bool v6only = false;
  bool dual = false;  // wildcard that may fall back to IPv4
};

Result<ListenTarget> ResolveListen(std::string_view network, std::string_view address) {
  auto n = ParseNetwork(network);
  if (!n) return n.error();
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto port = ParsePort(network, hp->second);
  if (!port) return port.error();
  ListenTarget t;
  t.n = *n;
  Addr ip;
  if (!hp->first.empty()) {
    auto addrs = LookupHost(network, hp->first);
    if (!addrs) return addrs.error();
    // Like the resolver's users expect of a listener: the first IPv4 address.
    ip = addrs->front();
    for (const Addr& a : *addrs) {
      if (a.Unmap().Is4()) {
        ip = a;
        break;
      }
    }
  }
  if (!ip.IsValid() || ip.IsUnspecified()) {
    if (n->family == 4) {
      ip = IPv4Unspecified();
    } else {
      t.dual = n->family == 0;
      ip = IPv6Unspecified();
    }
  }
  t.family = FamilyFor(ip, n->family);
  if (t.family == 0) {
    return NewAddrError(n->family == 4 ? "non-IPv4 address" : "non-IPv6 address", hp->first);
  }
  if (t.family == AF_INET) ip = ip.Unmap();
  t.v6only = n->family == 6;
  t.addr = AddrPort(ip, *port);
  return t;
}

// Opens the listening socket for t, falling back from dual-stack to IPv4 on
// machines without IPv6.
Result<int> OpenListen(SysCalls& sys, ListenTarget& t, const SocketControl& control, const std::string& network,
                       const std::string& address, bool reuse_port) {
  auto fd = OpenSocket(sys, t.n, t.family, t.v6only, true, t.addr, control, network, address, reuse_port);
  if (!fd && t.dual && (IsErrno(fd.error(), EAFNOSUPPORT) || IsErrno(fd.error(), EADDRNOTAVAIL))) {
    t.family = AF_INET;
    t.addr = AddrPort(IPv4Unspecified(), t.addr.Port());
    fd = OpenSocket(sys, t.n, t.family, false, true, t.addr, control, network, address, reuse_port);
  }
  return fd;
}

Error ListenError(std::string_view network, const NetAddr& addr, Error err) {
  return NewOpError("listen", std::string(network), NetAddr(), addr, err);
}

// An ICMP socket of the given type (SOCK_RAW or SOCK_DGRAM) for network
// "ip4:icmp"/"udp4" (IPv4) or "ip6:icmp"/"udp6" (IPv6), bound to address
// (an IP literal, or empty for any).
Result<std::unique_ptr<PacketConn>> ListenICMP(SysCalls& sys, const SocketControl& control, std::string_view network,
                                               std::string_view address, int type, bool v6) {
  const std::string net(network);
  auto fail = [&](Error err) { return ListenError(network, NetAddr(net, std::string(address)), err); };
  Addr ip = v6 ? IPv6Unspecified() : IPv4Unspecified();
  if (!address.empty()) {
    auto a = ParseAddr(address);
    if (!a) return fail(NewAddrError("not an IP address", address));
    ip = v6 ? *a : a->Unmap();
    if (ip.Is4() == v6) return fail(NewAddrError(v6 ? "non-IPv6 address" : "non-IPv4 address", address));
  }
  const int family = v6 ? AF_INET6 : AF_INET;
  SysResult r = sys.Socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (!r.ok()) return fail(NewSyscallError("socket", r.err));
  Socket s{sys, static_cast<int>(r.rc)};
  if (control) {
    if (Error err = control(net, std::string(address), s.fd)) return fail(err);
  }
  SockAddr sa = ToSockAddr(AddrPort(ip, 0), family);
  SysResult b = sys.Bind(s.fd, sa.get(), sa.len);
  if (!b.ok()) return fail(NewSyscallError("bind", b.err));
  auto c = UDPConn::Adopt(sys, s.Release(), family, net);
  if (!c) return fail(c.error());
  const bool strip = type == SOCK_RAW && !v6;
  return std::unique_ptr<PacketConn>(std::make_unique<IPConn>(std::move(*c), strip));
}

// The raw ICMP networks: 4 or 6, or 0 for any other name.
int RawICMPNetwork(std::string_view network) {
  if (network == "ip4:icmp" || network == "ip4:1") return 4;
  if (network == "ip6:icmp" || network == "ip6:ipv6-icmp" || network == "ip6:58") return 6;
  return 0;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  auto fail = [&](std::string_view why) { return NewAddrError(why, hostport); };
  size_t j = 0, k = 0;
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != i) return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

namespace {

Result<std::vector<Addr>> LookupHostWith(SysCalls& sys, std::string_view network, std::string_view host) {
  int want = 0;
  if (!network.empty() && network.back() == '4') want = 4;
  if (!network.empty() && network.back() == '6') want = 6;
  if (auto lit = ParseAddr(host)) {
    if (FamilyFor(*lit, want) == 0) {
      return NewAddrError(want == 4 ? "non-IPv4 address" : "non-IPv6 address", host);
    }
    return std::vector<Addr>{*lit};
  }
  std::string name(host);
  if (name.empty() || name.find('\0') != std::string::npos) return NewError("lookup " + name + ": no such host");
  addrinfo hints{};
  hints.ai_family = want == 4 ? AF_INET : want == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = sys.GetAddrInfo(name.c_str(), &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    if (!why.empty()) why[0] = strings::LowerByte(why[0]);
    return NewError("lookup " + name + ": " + why);
  }
  std::vector<Addr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    AddrPort ap = FromSockAddr(ai->ai_addr, ai->ai_addrlen);
    if (ap.IsValid() && std::find(out.begin(), out.end(), ap.Address()) == out.end()) out.push_back(ap.Address());
  }
  freeaddrinfo(res);
  if (out.empty()) return NewError("lookup " + name + ": no such host");
  return out;
}

// A system lookup, which nothing can interrupt, run on a task of its own
// so that its caller can stop waiting. The task keeps the state alive: one
// given up on finishes, frees its answer and the state, and ends. On the
// task pool, so that a process out of threads makes the lookup wait for one
// (within the caller's deadline) instead of failing where a thread cannot
// start.
struct PendingLookup {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  bool aborted GUARDED_BY(mu) = false;
  std::optional<Result<std::vector<Addr>>> result GUARDED_BY(mu);
};

// LookupHostWith, returning ErrDeadlineExceeded at the deadline (zero Time:
// none) or the abort's reason once it fires, whichever comes first.
Result<std::vector<Addr>> LookupHostUntil(SysCalls& sys, std::string_view network, std::string_view host,
                                          Time deadline, DialAbort* abort) {
  // A literal address needs no lookup, and one without a limit no thread.
  if (ParseAddr(host) || (deadline.IsZero() && !abort)) return LookupHostWith(sys, network, host);
  auto st = std::make_shared<PendingLookup>();
  if (abort && !abort->SetWaker([st] {
        MutexLock lock(st->mu);
        st->aborted = true;
        st->cv.SignalAll();
      })) {
    return abort->Reason();
  }
  Go([st, &sys, network = std::string(network), host = std::string(host)] {
    auto r = LookupHostWith(sys, network, host);
    MutexLock lock(st->mu);
    st->result.emplace(std::move(r));
    st->done = true;
    st->cv.SignalAll();
  });
  std::optional<Result<std::vector<Addr>>> out;
  {
    MutexLock lock(st->mu);
    for (;;) {
      if (st->done) {
        out = std::move(st->result);
        break;
      }
      if (st->aborted) break;
      if (!deadline.IsZero()) {
        const Duration left = deadline.Sub(Time::Now());
        if (left <= Duration()) break;
        (void)st->cv.WaitUntil(st->mu, std::chrono::steady_clock::now() + std::chrono::nanoseconds(left.Nanoseconds()));
      } else {
        st->cv.Wait(st->mu);
      }
    }
  }
  if (abort) abort->ClearWaker();
  if (out) return std::move(*out);
  if (abort && abort->Aborted()) return abort->Reason();
  return ErrDeadlineExceeded;
}

}  // namespace

Result<std::vector<Addr>> LookupHost(std::string_view network, std::string_view host) {
  return LookupHostWith(OsSysCalls(), network, host);
}

Result<std::unique_ptr<Listener>> ListenConfig::Listen(std::string_view network, std::string_view address) const {
  SysCalls& s = sys ? *sys : OsSysCalls();
  auto t = ResolveListen(network, address);
  if (!t) return ListenError(network, NetAddr(), t.error());
  if (!t->n.stream) return ListenError(network, NetAddr(), NewError("unknown network " + std::string(network)));
  auto fd = OpenListen(s, *t, control, std::string(network), std::string(address), reuse_port);
  if (!fd) return ListenError(network, NetAddr(std::string(network), t->addr), fd.error());
  SysResult r = s.Listen(*fd, 4096);
  if (!r.ok()) {
    (void)s.Close(*fd);
    return ListenError(network, NetAddr(std::string(network), t->addr), NewSyscallError("listen", r.err));
  }
  auto l = TCPListener::Adopt(s, *fd, std::string(network));
  if (!l) return ListenError(network, NetAddr(std::string(network), t->addr), l.error());
  return std::unique_ptr<Listener>(std::move(*l));
}

Result<std::unique_ptr<UDPConn>> ListenConfig::ListenUDP(std::string_view network, std::string_view address) const {
  SysCalls& s = sys ? *sys : OsSysCalls();
  auto t = ResolveListen(network, address);
  if (!t) return ListenError(network, NetAddr(), t.error());
  if (t->n.stream) return ListenError(network, NetAddr(), NewError("unknown network " + std::string(network)));
  auto fd = OpenListen(s, *t, control, std::string(network), std::string(address), reuse_port);
  if (!fd) return ListenError(network, NetAddr(std::string(network), t->addr), fd.error());
  auto c = UDPConn::Adopt(s, *fd, t->family, std::string(network));
  if (!c) return ListenError(network, NetAddr(std::string(network), t->addr), c.error());
  return c;
}

Result<std::unique_ptr<PacketConn>> ListenConfig::ListenPacket(std::string_view network,
                                                               std::string_view address) const {
  if (int v = RawICMPNetwork(network)) return ListenICMP(sys ? *sys : OsSysCalls(), control, network, address, SOCK_RAW, v == 6);
  auto c = ListenUDP(network, address);
  if (!c) return c.error();
  return std::unique_ptr<PacketConn>(std::move(*c));
}

Result<std::unique_ptr<PacketConn>> ListenConfig::ListenICMPDatagram(std::string_view network,
                                                                     std::string_view address) const {
  if (network != "udp4" && network != "udp6") {
    return ListenError(network, NetAddr(), NewError("unknown network " + std::string(network)));
  }
  return ListenICMP(sys ? *sys : OsSysCalls(), control, network, address, SOCK_DGRAM, network == "udp6");
}

namespace {
Error ContextReason(const Context& ctx);
}  // namespace

Result<std::unique_ptr<Listener>> ListenConfig::Listen(const Context& ctx, std::string_view network,
                                                       std::string_view address) const {
  if (ctx.Err()) return ListenError(network, NetAddr(std::string(network), std::string(address)), ContextReason(ctx));
  return Listen(network, address);
}

Result<std::unique_ptr<PacketConn>> ListenConfig::ListenPacket(const Context& ctx, std::string_view network,
                                                               std::string_view address) const {
  if (ctx.Err()) return ListenError(network, NetAddr(std::string(network), std::string(address)), ContextReason(ctx));
  return ListenPacket(network, address);
}

Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  return ListenConfig().Listen(network, address);
}

Result<std::unique_ptr<PacketConn>> ListenPacket(std::string_view network, std::string_view address) {
  return ListenConfig().ListenPacket(network, address);
}

namespace detail {

Result<std::unique_ptr<Conn>> DialCore(const Dialer& d, std::string_view network, std::string_view address,
                                       Time deadline, DialAbort* abort) {
  SysCalls& s = d.sys ? *d.sys : OsSysCalls();
  std::string net(network);
  NetAddr source = d.local_addr.IsValid() ? NetAddr(net, d.local_addr) : NetAddr();
  auto fail = [&](const NetAddr& to, Error err) { return NewOpError("dial", net, source, to, err); };
  auto n = ParseNetwork(network);
  if (!n) return fail(NetAddr(), n.error());
  auto hp = SplitHostPort(address);
  if (!hp) return fail(NetAddr(), hp.error());
  auto port = ParsePort(network, hp->second);
  if (!port) return fail(NetAddr(), port.error());
  // The limit covers the name's lookup too.
  if (d.timeout > Duration()) {
    Time limit = Time::Now().Add(d.timeout);
    if (deadline.IsZero() || limit.Before(deadline)) deadline = limit;
  }
  std::vector<Addr> addrs;
  if (hp->first.empty()) {
    // No host: the local system, as "dial :80" means.
    addrs.push_back(n->family == 6 ? IPv6Loopback() : Addr::From4({127, 0, 0, 1}));
  } else {
    auto r = LookupHostUntil(s, network, hp->first, deadline, abort);
    if (!r) return fail(NetAddr(), r.error());
    addrs = std::move(*r);
  }
  Error first;
  for (Addr ip : addrs) {
    int family = FamilyFor(ip, n->family);
    if (family == AF_INET) ip = ip.Unmap();
    AddrPort to(ip, *port);
    NetAddr to_name(net, to);
    if (abort && abort->Aborted()) return fail(to_name, abort->Reason());
    auto fd = OpenSocket(s, *n, family, false, false, d.local_addr, d.control, net, to.String());
    Error err;
    if (fd) {
      SockAddr sa = ToSockAddr(to, family);
      if (n->stream) {
        auto c = TCPConn::Connect(s, *fd, net, sa, deadline, abort);
        if (c) {
          SetDefaultTCPOptions(s, *fd, d.keep_alive);
          return std::unique_ptr<Conn>(std::move(*c));
        }
        err = c.error();
      } else {
        SysResult r = s.Connect(*fd, sa.get(), sa.len);
        if (r.ok()) {
          auto c = UDPConn::Adopt(s, *fd, family, net);
          if (c) return std::unique_ptr<Conn>(std::move(*c));
          err = c.error();
        } else {
          (void)s.Close(*fd);
          err = NewSyscallError("connect", r.err);
        }
      }
    } else {
      err = fd.error();
    }
    if (abort && abort->Aborted()) err = abort->Reason();
    if (!first) first = fail(to_name, err);
    if (Is(err, ErrDeadlineExceeded) || Is(err, ErrCanceled)) break;
  }
  return first;
}

}  // namespace detail

namespace {
// The dial error for an ended context: the context's deadline gives the
// time-out, a cancellation "operation was canceled".
Error ContextReason(const Context& ctx) {
  return Is(ctx.Err(), platform::ErrDeadlineExceeded) ? ErrDeadlineExceeded : ErrCanceled;
}
}  // namespace

Result<std::unique_ptr<Conn>> Dialer::Dial(const Context& ctx, std::string_view network,
                                           std::string_view address) const {
  auto abort = std::make_shared<DialAbort>();
  if (ctx.Err()) abort->Abort(ContextReason(ctx));
  std::function<bool()> stop = AfterFunc(ctx, [abort, ctx] { abort->Abort(ContextReason(ctx)); });
  Time deadline = ctx.Deadline().value_or(Time());
  auto r = detail::DialCore(*this, network, address, deadline, abort.get());
  stop();
  return r;
}

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view network, std::string_view address) {
  return Dialer().Dial(ctx, network, address);
}

Result<std::unique_ptr<Conn>> Dialer::DialUntil(std::string_view network, std::string_view address,
                                                Time deadline) const {
  return detail::DialCore(*this, network, address, deadline, nullptr);
}

}  // namespace vd::platform::net
