#include "net/dns/resolver/query.h"

namespace vd::dns::resolver {

const platform::Error ErrNotQuery = platform::NewError("not a DNS query");

platform::Error parseQuery(dnsParser& p, std::span<const uint8_t> packet) {
  p = dnsParser{};
  dm::Parser parser;
  platform::Result<dm::Header> h = parser.Start(packet);
  if (!h.ok()) return h.error();
  p.Header = *h;
  if (h->Response) return ErrNotQuery;
  platform::Result<dm::Question> q = parser.NextQuestion();
  if (!q.ok()) return q.error();
  p.Question = *q;
  return {};
}

bool hasRDNSBonjourPrefix(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view label = name.substr(0, dot);
  if (label != "b" && label != "db" && label != "r" && label != "dr" && label != "lb") return false;
  return name.substr(dot + 1).starts_with("_dns-sd._udp.");
}

}  // namespace vd::dns::resolver
