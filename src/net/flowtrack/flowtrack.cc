/*
 * Builds the flow keys, hashes them and converts them to text and JSON. Decoding ends in MakeTuple
 * as well, so a decoded flow has the same byte form as a built one and compares equal to it.
 */
#include "net/flowtrack/flowtrack.h"

#include "platform/fmt/fmt.h"

namespace vd::flowtrack {

Tuple MakeTuple(ipproto::Proto proto, const AddrPort& src, const AddrPort& dst) {
  Tuple t;
  t.src_ = src.Address().As16();
  t.dst_ = dst.Address().As16();
  t.src_port_ = src.Port();
  t.dst_port_ = dst.Port();
  t.proto_ = proto;
  return t;
}

size_t TupleHash::operator()(const Tuple& t) const noexcept {
  // The 38 bytes fill four words and six bytes of the fifth; zeroing the rest makes equal tuples
  // hash alike.
  uint64_t w[5] = {};
  std::memcpy(w, &t, sizeof(Tuple));
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (uint64_t x : w) h = platform::net::detail::Mix64(h ^ x);
  return static_cast<size_t>(h);
}

std::string Tuple::String() const {
  return platform::Sprintf("(%v %v => %v)", Proto().String(), Src().String(), Dst().String());
}

void Tuple::MarshalJSON(platform::json::Writer& w) const {
  w.BeginObject();
  w.Key("proto");
  w.Uint(proto_);
  w.Key("src");
  w.String(Src().String());
  w.Key("dst");
  w.String(Dst().String());
  w.EndObject();
}

platform::Error Tuple::UnmarshalJSON(const platform::json::Node& n) {
  // Decoded into locals first, so an error leaves this tuple unchanged.
  ipproto::Proto proto;
  AddrPort src, dst;
  if (platform::json::Node p = n.Find("proto")) {
    if (platform::Error err = proto.UnmarshalJSON(p)) return err;
  }
  if (platform::json::Node s = n.Find("src")) {
    if (platform::Error err = platform::json::Unmarshal(s, src)) return err;
  }
  if (platform::json::Node d = n.Find("dst")) {
    if (platform::Error err = platform::json::Unmarshal(d, dst)) return err;
  }
  *this = MakeTuple(proto, src, dst);
  return platform::Error();
}

}  // namespace vd::flowtrack
