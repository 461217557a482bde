// The flow-log message: one log entry per flushing period of the flow
// logger, describing the node, the nodes it exchanged traffic with, and
// packet and byte counts per connection, by traffic class.
//
// Encoding (AppendJSON): members in the order declared, zero members and
// empty lists left out (nodeId, start and end always written), times in UTC
// in RFC 3339 with up to nine fraction digits, strings with RFC 8785's
// minimal escaping, no white space. jsonLen estimates elsewhere rely on it.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/addr.h"
#include "platform/net/addr_port.h"
#include "platform/time/time.h"

namespace vd::netlogtype {

struct Node {
  std::string NodeID;
  std::string Name;
  std::vector<platform::net::Addr> Addresses;
  std::string OS;
  std::string User;
  std::vector<std::string> Tags;
  bool operator==(const Node&) const = default;
};

// The key of a counted flow.
struct Connection {
  uint8_t Proto = 0;
  platform::net::AddrPort Src;
  platform::net::AddrPort Dst;
  bool IsZero() const { return Proto == 0 && Src == platform::net::AddrPort() && Dst == platform::net::AddrPort(); }
  bool operator==(const Connection&) const = default;
};

struct Counts {
  uint64_t TxPackets = 0;
  uint64_t TxBytes = 0;
  uint64_t RxPackets = 0;
  uint64_t RxBytes = 0;
  bool IsZero() const { return TxPackets == 0 && TxBytes == 0 && RxPackets == 0 && RxBytes == 0; }
  Counts& operator+=(const Counts& o) {
    TxPackets += o.TxPackets;
    TxBytes += o.TxBytes;
    RxPackets += o.RxPackets;
    RxBytes += o.RxBytes;
    return *this;
  }
  bool operator==(const Counts&) const = default;
};

// Written as one flat object: the connection's members, then the counts'.
struct ConnectionCounts {
  Connection Conn;
  Counts Cnts;
  bool operator==(const ConnectionCounts&) const = default;
};

struct Message {
  std::string NodeID;
  platform::Time Start;
  platform::Time End;
  Node SrcNode;
  std::vector<Node> DstNodes;
  std::vector<ConnectionCounts> VirtualTraffic;
  std::vector<ConnectionCounts> SubnetTraffic;
  std::vector<ConnectionCounts> ExitTraffic;
  std::vector<ConnectionCounts> PhysicalTraffic;
};

void AppendJSON(std::string& dst, const Node& n);
void AppendJSON(std::string& dst, const ConnectionCounts& c);
void AppendJSON(std::string& dst, const Message& m);

struct ConnectionHash {
  size_t operator()(const Connection& c) const;
};

}  // namespace vd::netlogtype
