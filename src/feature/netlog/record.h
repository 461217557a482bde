// The flow logger's record of one flushing period and its conversion into a
// flow-log message, with the size estimates that keep a message under its
// limit.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/net/addr.h"
#include "platform/time/time.h"
#include "types/netlogtype/netlogtype.h"
#include "veldcfg/hostinfo.h"
#include "veldcfg/node.h"

namespace vd::netlog {

// A node of the network and its user's profile (possibly absent); valid
// when the node is present.
struct nodeUser {
  veldcfg::NodeView node;
  veldcfg::UserProfileView user;

  bool Valid() const { return node.valid(); }
  netlogtype::Node toNode() const;
  // An upper bound of the length of toNode's JSON object.
  size_t jsonLen() const;
};

enum class connType : uint8_t { unclassifiedTraffic = 0, virtualTraffic = 1, subnetTraffic = 2, exitTraffic = 3 };

struct countsType {
  netlogtype::Counts counts;
  connType type = connType::unclassifiedTraffic;
};

struct record {
  nodeUser selfNode;
  platform::Time start;
  platform::Time end;
  std::map<platform::net::Addr, nodeUser> seenNodes;
  std::unordered_map<netlogtype::Connection, countsType, netlogtype::ConnectionHash> virtConns;
  std::unordered_map<netlogtype::Connection, netlogtype::Counts, netlogtype::ConnectionHash> physConns;

  // With anonymise, exit traffic is summed per pair of known nodes, other
  // ends and ports dropped.
  netlogtype::Message toMessage(bool anonymise) const;
};

// The exact length of s as a JSON string of the message encoding, quotes
// included.
size_t jsonQuotedLen(std::string_view s);

// The order of traffic lists: by source, then destination, then protocol.
int compareConnCnts(const netlogtype::ConnectionCounts& a, const netlogtype::ConnectionCounts& b);

}  // namespace vd::netlog
