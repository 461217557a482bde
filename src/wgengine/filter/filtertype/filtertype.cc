/*
 * Turns compiled rules into text and protocol lists to and from JSON. Match::String joins the
 * texts of its parts, each of which formats itself. A ProtoList is built once and then only read,
 * so its copies can share one block of data.
 */
#include "wgengine/filter/filtertype/filtertype.h"

#include "platform/fmt/fmt.h"

namespace vd::filtertype {

std::string PortRange::String() const {
  if (IsAll()) return "*";
  if (First == Last) return std::to_string(First);
  return std::to_string(First) + "-" + std::to_string(Last);
}

std::string NetPortRange::String() const { return Net.String() + ":" + Ports.String(); }

ProtoList::ProtoList(std::vector<ipproto::Proto> protos) {
  auto d = std::make_shared<Data>();
  // One bit for each 8-bit protocol number, so Contains needs no search; the list itself keeps
  // order and duplicates.
  for (ipproto::Proto p : protos) d->bits.set(uint8_t(p));
  d->protos = std::move(protos);
  list_ = std::move(d);
}

const std::vector<ipproto::Proto>& ProtoList::AsVector() const {
  static const std::vector<ipproto::Proto> empty;
  return list_ ? list_->protos : empty;
}

std::string ProtoList::String() const {
  std::string out = "{[";
  for (size_t i = 0; i < size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(uint8_t((*this)[i]));
  }
  return out + "]}";
}

// A default-made list is written as null and a built but empty one as [], although the two compare
// equal.
void ProtoList::MarshalJSON(json::Writer& w) const {
  if (!list_) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (ipproto::Proto p : list_->protos) w.Uint(uint8_t(p));
  w.EndArray();
}

platform::Error ProtoList::UnmarshalJSON(const json::Node& n) {
  if (n.IsNull()) {
    *this = ProtoList();
    return platform::Error();
  }
  json::List<ipproto::Proto> l;
  // On an error the list keeps its earlier value.
  if (platform::Error err = json::Unmarshal(n, l)) return err;
  *this = ProtoList(std::vector<ipproto::Proto>(l.begin(), l.end()));
  return platform::Error();
}

const ProtoList& DefaultProtos() {
  static const ProtoList l({ipproto::TCP, ipproto::UDP, ipproto::ICMPv4, ipproto::ICMPv6});
  return l;
}

namespace {
// A single item stands without brackets; no items give "[]".
template <class T>
std::string OneOrList(const json::List<T>& l) {
  if (l.size() == 1) return l[0].String();
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += ',';
    out += l[i].String();
  }
  return out + "]";
}
}  // namespace

std::string Match::String() const { return IPProto.String() + OneOrList(Srcs) + "=>" + OneOrList(Dsts); }

}  // namespace vd::filtertype
