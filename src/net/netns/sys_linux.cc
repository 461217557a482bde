#include <sys/socket.h>

#include <cerrno>

#include "net/netmon/sys.h"
#include "net/netns/sys.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "platform/net/prefix.h"

namespace vd::netns::sys {

using platform::Error;
using platform::Result;

int SocketFamily(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return 0;
  return domain == AF_INET ? 4 : domain == AF_INET6 ? 6 : 0;
}

Error BindSocket(int fd, int, uint32_t if_index) {
  // A new socket is not bound to any interface, so index 0 needs no call.
  if (if_index == 0) return {};
  const int idx = static_cast<int>(if_index);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
    return platform::net::NewSyscallError("setsockopt", errno);
  }
  return {};
}

Result<uint32_t> InterfaceIndexFor(const platform::net::Addr& dst) {
  const bool v4 = dst.Unmap().Is4();
  auto rows = netmon::sys::RouteTable(v4 ? netmon::sys::kFamilyV4 : netmon::sys::kFamilyV6);
  if (!rows.ok()) return rows.error();
  const platform::net::Addr ip = v4 ? dst.Unmap() : dst;
  const netmon::sys::RouteRow* best = nullptr;
  for (const netmon::sys::RouteRow& r : *rows) {
    const platform::net::Prefix p = platform::net::PrefixFrom(r.dst, r.dst_len);
    if (r.loopback || !p.IsValid() || !p.Contains(ip)) continue;
    if (!best || r.dst_len > best->dst_len || (r.dst_len == best->dst_len && r.metric < best->metric)) best = &r;
  }
  if (!best) return platform::NewError(platform::Sprintf("no route to %v", ip));
  return best->if_index;
}

Result<bool> IsVeldrosinInterface(uint32_t if_index) {
  auto row = netmon::sys::InterfaceRow(if_index);
  if (!row.ok()) return row.error();
  return row->SystemTunnelAdapter;
}

}  // namespace vd::netns::sys
