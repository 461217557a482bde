// Compiled packet-filter rules.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/ipset/ipset.h"
#include "platform/json/json.h"
#include "platform/net/prefix.h"
#include "types/ipproto/ipproto.h"

namespace vd::filtertype {

using platform::net::Addr;
using platform::net::Prefix;
namespace json = platform::json;

// An inclusive port range; 0-65535 is every port.
struct PortRange {
  uint16_t First = 0;
  uint16_t Last = 0;

  bool Contains(uint16_t port) const { return First <= port && port <= Last; }
  bool IsAll() const { return First == 0 && Last == 65535; }
  // "*" for every port, "22" for one, else "1000-2000".
  std::string String() const;

  VD_JSON_RECORD(PortRange, (First), (Last))
};

inline constexpr PortRange kAllPorts{0, 65535};

// One destination: a prefix and its ports.
struct NetPortRange {
  Prefix Net;
  PortRange Ports;

  // "100.64.0.7/32:22".
  std::string String() const;

  VD_JSON_RECORD(NetPortRange, (Net), (Ports))
};

// A capability a rule grants its sources toward destinations in Dst.
struct CapMatch {
  Prefix Dst;
  std::string Cap;
  json::List<json::RawMessage> Values;

  CapMatch Clone() const { return *this; }
  friend bool operator==(const CapMatch&, const CapMatch&) = default;

  VD_JSON_RECORD_BASE(CapMatch, (Dst), (Cap), (Values))
};

// A read-only, shared list of protocol numbers, with a membership bitmap.
class ProtoList {
 public:
  ProtoList() = default;
  explicit ProtoList(std::vector<ipproto::Proto> protos);

  bool Contains(ipproto::Proto p) const { return list_ && list_->bits.test(uint8_t(p)); }
  size_t size() const { return list_ ? list_->protos.size() : 0; }
  ipproto::Proto operator[](size_t i) const { return list_->protos[i]; }
  const std::vector<ipproto::Proto>& AsVector() const;
  // "{[6 17 1 58]}".
  std::string String() const;
  void MarshalJSON(json::Writer& w) const;
  platform::Error UnmarshalJSON(const json::Node& n);
  // Same protocols in the same order.
  friend bool operator==(const ProtoList& a, const ProtoList& b) { return a.AsVector() == b.AsVector(); }

 private:
  struct Data {
    std::vector<ipproto::Proto> protos;
    std::bitset<256> bits;
  };
  std::shared_ptr<const Data> list_;
};

// TCP, UDP, ICMPv4 and ICMPv6: the protocols of a rule that names none.
const ProtoList& DefaultProtos();

// Whether an address holds a node capability (the filter's creator may give
// none).
using SrcCapTest = std::function<bool(const Addr&, std::string_view cap)>;

// One compiled rule.
struct Match {
  ProtoList IPProto;
  json::List<Prefix> Srcs;
  ipset::ContainsIPFunc SrcsContains;  // over Srcs; never serialised
  json::List<std::string> SrcCaps;
  json::List<NetPortRange> Dsts;
  json::List<CapMatch> Caps;

  // "{[6 17 1 58]}100.64.0.1/32=>[10.0.0.0/8:22,fd7a::/48:*]".
  std::string String() const;
  // Fresh lists (each CapMatch with its own Values list); IPProto and
  // SrcsContains are shared.
  Match Clone() const { return *this; }

  VD_JSON_RECORD_BASE(Match, (IPProto), (Srcs), (SrcCaps), (Dsts), (Caps))
};

}  // namespace vd::filtertype
