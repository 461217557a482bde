/*
 * Writes flow-log records as compact JSON appended to a caller's string, and hashes connections
 * for use as table keys. Each object writer keeps its own first flag and passes it to the helpers,
 * which use it to place commas. A helper for an optional member tests the value before writing the
 * key, so an omitted member leaves neither name nor comma behind. A message nests the node and
 * connection writers inside its own object.
 */
#include "types/netlogtype/netlogtype.h"

#include <functional>

#include "platform/json/writer.h"

namespace vd::netlogtype {

namespace {

// String values from the records pass through here, which keeps their escaping uniform.
void quoted(std::string& dst, std::string_view s) {
  platform::json::Writer w(dst, {.prefix = {}, .indent = {}, .indented = false, .escape_html = false,
                                 .minimal_escaping = true});
  w.String(s);
}

// k is copied without escaping, so it must be a literal that needs none. first must start true for
// each object and be shared by all its members, or commas go missing or double up.
void key(std::string& dst, bool& first, std::string_view k) {
  if (!first) dst += ',';
  first = false;
  dst += '"';
  dst += k;
  dst += "\":";
}

// An RFC 3339 time holds no character that JSON escapes, so plain quotes suffice.
void time(std::string& dst, platform::Time t) {
  dst += '"';
  platform::AppendRFC3339(dst, t.UTC(), true);
  dst += '"';
}

// Proto arrives widened from uint8_t, so it prints as a number, not a character. With Proto 6,
// TxPackets 0 and TxBytes 90, the calls give "proto":6,"txBytes":90.
void number(std::string& dst, bool& first, std::string_view k, uint64_t v) {
  if (v == 0) return;
  key(dst, first, k);
  dst += std::to_string(v);
}

void addrPort(std::string& dst, bool& first, std::string_view k, const platform::net::AddrPort& ap) {
  if (ap == platform::net::AddrPort()) return;
  key(dst, first, k);
  quoted(dst, ap.String());
}

void trafficList(std::string& dst, bool& first, std::string_view k, const std::vector<ConnectionCounts>& l) {
  if (l.empty()) return;
  key(dst, first, k);
  dst += '[';
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) dst += ',';
    AppendJSON(dst, l[i]);
  }
  dst += ']';
}

// Compares the whole node: one with a name but no NodeID is still written, with an empty nodeId.
bool isZero(const Node& n) { return n == Node(); }

}  // namespace

void AppendJSON(std::string& dst, const Node& n) {
  bool first = true;
  dst += '{';
  // Written even when empty, so a node never encodes as {}.
  key(dst, first, "nodeId");
  quoted(dst, n.NodeID);
  if (!n.Name.empty()) {
    key(dst, first, "name");
    quoted(dst, n.Name);
  }
  if (!n.Addresses.empty()) {
    key(dst, first, "addresses");
    dst += '[';
    for (size_t i = 0; i < n.Addresses.size(); ++i) {
      if (i > 0) dst += ',';
      quoted(dst, n.Addresses[i].MarshalText());
    }
    dst += ']';
  }
  if (!n.OS.empty()) {
    key(dst, first, "os");
    quoted(dst, n.OS);
  }
  if (!n.User.empty()) {
    key(dst, first, "user");
    quoted(dst, n.User);
  }
  if (!n.Tags.empty()) {
    key(dst, first, "tags");
    dst += '[';
    for (size_t i = 0; i < n.Tags.size(); ++i) {
      if (i > 0) dst += ',';
      quoted(dst, n.Tags[i]);
    }
    dst += ']';
  }
  dst += '}';
}

// Connection and counts share one first flag because their members go into one flat object.
void AppendJSON(std::string& dst, const ConnectionCounts& c) {
  bool first = true;
  dst += '{';
  number(dst, first, "proto", c.Conn.Proto);
  addrPort(dst, first, "src", c.Conn.Src);
  addrPort(dst, first, "dst", c.Conn.Dst);
  number(dst, first, "txPkts", c.Cnts.TxPackets);
  number(dst, first, "txBytes", c.Cnts.TxBytes);
  number(dst, first, "rxPkts", c.Cnts.RxPackets);
  number(dst, first, "rxBytes", c.Cnts.RxBytes);
  dst += '}';
}

void AppendJSON(std::string& dst, const Message& m) {
  bool first = true;
  dst += '{';
  key(dst, first, "nodeId");
  quoted(dst, m.NodeID);
  key(dst, first, "start");
  time(dst, m.Start);
  key(dst, first, "end");
  time(dst, m.End);
  if (!isZero(m.SrcNode)) {
    key(dst, first, "srcNode");
    AppendJSON(dst, m.SrcNode);
  }
  if (!m.DstNodes.empty()) {
    key(dst, first, "dstNodes");
    dst += '[';
    for (size_t i = 0; i < m.DstNodes.size(); ++i) {
      if (i > 0) dst += ',';
      AppendJSON(dst, m.DstNodes[i]);
    }
    dst += ']';
  }
  trafficList(dst, first, "virtualTraffic", m.VirtualTraffic);
  trafficList(dst, first, "subnetTraffic", m.SubnetTraffic);
  trafficList(dst, first, "exitTraffic", m.ExitTraffic);
  trafficList(dst, first, "physicalTraffic", m.PhysicalTraffic);
  dst += '}';
}

size_t ConnectionHash::operator()(const Connection& c) const {
  const std::hash<platform::net::AddrPort> h;
  size_t v = h(c.Src);
  // Multiplying the source hash before the XOR makes the endpoints' roles count, so the two
  // directions of a flow generally hash differently. Unsigned overflow simply wraps. The members
  // hashed are the ones equality compares, so equal connections hash alike.
  v = v * 1000003u ^ h(c.Dst);
  return v * 31u + c.Proto;
}

}  // namespace vd::netlogtype
