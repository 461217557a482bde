/*
 * Turns one flushing period's record into a flow-log message and bounds the encoded size of its
 * nodes. toMessage describes the self node and the other seen nodes through nodeUser::toNode,
 * sorts connections into four traffic lists by type, and orders them with compareConnCnts. The
 * maps iterate in no useful order, so the sorts are what make the output repeatable. jsonLen
 * mirrors toNode field by field using jsonQuotedLen; a field added to one must be added to the
 * other.
 */
#include "feature/netlog/record.h"

#include <algorithm>
#include <set>
#include <vector>

#include "platform/quote/quote.h"

namespace vd::netlog {

using netlogtype::Connection;
using netlogtype::ConnectionCounts;
using netlogtype::Counts;

namespace {

// Folds the three-way result into an int, so that compareConnCnts can test it for non-zero and
// return it directly.
int cmp(const platform::net::AddrPort& a, const platform::net::AddrPort& b) {
  const auto o = a <=> b;
  return o < 0 ? -1 : o > 0 ? 1 : 0;
}

}  // namespace

size_t jsonQuotedLen(std::string_view s) {
  size_t n = s.size() + 2;
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': n += 1; break;
        default:
          if (c < 0x20) n += 5;
      }
      ++i;
      continue;
    }
    const size_t len = platform::quote::ValidRuneLength(s.substr(i));
    if (len == 0) {
      n += 2;  // the byte becomes the three bytes of U+FFFD
      ++i;
    } else {
      i += len;
    }
  }
  return n;
}

int compareConnCnts(const ConnectionCounts& a, const ConnectionCounts& b) {
  if (int c = cmp(a.Conn.Src, b.Conn.Src)) return c;
  if (int c = cmp(a.Conn.Dst, b.Conn.Dst)) return c;
  return a.Conn.Proto < b.Conn.Proto ? -1 : a.Conn.Proto > b.Conn.Proto ? 1 : 0;
}

netlogtype::Node nodeUser::toNode() const {
  if (!Valid()) return {};
  const veldcfg::Node& n = *node.get();
  netlogtype::Node out;
  out.NodeID = n.StableID.String();
  out.Name = n.Name;
  if (out.Name.ends_with('.')) out.Name.pop_back();
  platform::net::Addr v4, v6;
  // A later single address of the same family overwrites an earlier one, so at most one IPv4 and
  // one IPv6 remain.
  for (const platform::net::Prefix& p : n.Addresses) {
    if (!p.IsSingleIP()) continue;
    (p.Address().Is4() ? v4 : v6) = p.Address();
  }
  if (v4.IsValid()) out.Addresses.push_back(v4);
  if (v6.IsValid()) out.Addresses.push_back(v6);
  if (n.Hostinfo.valid()) out.OS = n.Hostinfo.get()->OS;
  // Tags win over the user: a tagged node gets no User, even with a matching profile. The set
  // sorts the tags and drops duplicates.
  if (!n.Tags.empty()) {
    std::set<std::string> tags(n.Tags.begin(), n.Tags.end());
    out.Tags.assign(tags.begin(), tags.end());
  } else if (user.valid() && user.get()->ID == n.User) {
    out.User = user.get()->LoginName;
  }
  return out;
}

size_t nodeUser::jsonLen() const {
  if (!Valid()) return 13;  // {"nodeId":""}
  const veldcfg::Node& n = *node.get();
  size_t len = 12 + jsonQuotedLen(n.StableID.String());
  if (!n.Name.empty()) len += 8 + jsonQuotedLen(n.Name);
  // An IPv4 address takes at most 15 characters, an IPv6 one 39; two quotes and a comma make 18
  // and 42. Wider prefixes are counted too, although toNode leaves them out.
  if (!n.Addresses.empty()) {
    len += 14;
    for (const platform::net::Prefix& p : n.Addresses) len += p.Address().Is4() ? 18 : 42;
  }
  if (n.Hostinfo.valid() && !n.Hostinfo.get()->OS.empty()) len += 6 + jsonQuotedLen(n.Hostinfo.get()->OS);
  if (!n.Tags.empty()) {
    len += 9;
    for (const std::string& t : n.Tags) len += jsonQuotedLen(t) + 1;
  } else if (user.valid() && user.get()->ID == n.User && !user.get()->LoginName.empty()) {
    len += 8 + jsonQuotedLen(user.get()->LoginName);
  }
  return len;
}

netlogtype::Message record::toMessage(bool anonymise) const {
  netlogtype::Message m;
  if (!selfNode.Valid()) return m;
  m.NodeID = selfNode.node.get()->StableID.String();
  m.Start = start.UTC();
  m.End = end.UTC();
  m.SrcNode = selfNode.toNode();

  // Seeding the set with the self node keeps it out of DstNodes; a node seen under several
  // addresses is inserted once.
  std::set<veldcfg::NodeID> taken{selfNode.node.get()->ID};
  for (const auto& [addr, nu] : seenNodes) {
    if (!nu.Valid() || !taken.insert(nu.node.get()->ID).second) continue;
    m.DstNodes.push_back(nu.toNode());
  }
  std::sort(m.DstNodes.begin(), m.DstNodes.end(),
            [](const netlogtype::Node& a, const netlogtype::Node& b) { return a.NodeID < b.NodeID; });

  std::unordered_map<Connection, Counts, netlogtype::ConnectionHash> anon;
  auto known = [&](const platform::net::AddrPort& ap) {
    return seenNodes.contains(ap.Address()) ? platform::net::AddrPort(ap.Address(), 0) : platform::net::AddrPort();
  };
  for (const auto& [conn, cnt] : virtConns) {
    switch (cnt.type) {
      case connType::virtualTraffic: m.VirtualTraffic.push_back({conn, cnt.counts}); break;
      case connType::subnetTraffic: m.SubnetTraffic.push_back({conn, cnt.counts}); break;
      default:
        if (!anonymise) {
          m.ExitTraffic.push_back({conn, cnt.counts});
        } else {
          anon[Connection{.Proto = 0, .Src = known(conn.Src), .Dst = known(conn.Dst)}] += cnt.counts;
        }
    }
  }
  for (const auto& [conn, cnt] : anon) m.ExitTraffic.push_back({conn, cnt});
  for (const auto& [conn, cnt] : physConns) m.PhysicalTraffic.push_back({conn, cnt});
  auto less = [](const ConnectionCounts& a, const ConnectionCounts& b) { return compareConnCnts(a, b) < 0; };
  for (auto* l : {&m.VirtualTraffic, &m.SubnetTraffic, &m.ExitTraffic, &m.PhysicalTraffic}) {
    std::sort(l->begin(), l->end(), less);
  }
  return m;
}

}  // namespace vd::netlog
