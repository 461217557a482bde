// The routes that ask the node's own DNS path: one question through the
// in-node resolver ("dns-query"), and the system's base DNS settings as the
// DNS manager sees them ("dns-osconfig"). Both are for callers that may see
// internals. "set-dns" asks the control server to publish a TXT record
// under the node's name.

#include <array>
#include <utility>

#include "ipn/apitype/apitype.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/routes.h"
#include "net/dns/config.h"
#include "platform/json/json.h"
#include "platform/strings/strings.h"

namespace vd::localapi {

namespace {

using http::Request;
using http::ResponseWriter;

// The answer of a request that succeeded with nothing to tell.
struct emptyObject {
  VD_JSON_RECORD(emptyObject)
};

// The record types a caller may ask for, by name.
constexpr std::array<std::pair<std::string_view, uint16_t>, 14> kQueryTypes{{
    {"A", 1},
    {"NS", 2},
    {"CNAME", 5},
    {"SOA", 6},
    {"WKS", 11},
    {"PTR", 12},
    {"HINFO", 13},
    {"MINFO", 14},
    {"MX", 15},
    {"TXT", 16},
    {"AAAA", 28},
    {"SRV", 33},
    {"OPT", 41},
    {"ALL", 255},
}};

// The type number of a "type" value; empty means A.
std::optional<uint16_t> queryType(std::string& name) {
  name = std::string(platform::strings::TrimSpace(name));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (name.empty()) return 1;
  for (const auto& [n, t] : kQueryTypes) {
    if (n == name) return t;
  }
  return std::nullopt;
}

void serveDNSQuery(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Error(w, "only GET allowed", http::StatusMethodNotAllowed);
  if (!h.PermitWrite) return Error(w, "dns-query access denied", http::StatusForbidden);
  const http::Values form = Form(r);
  std::string type_name = form.Get("type");
  const std::optional<uint16_t> qtype = queryType(type_name);
  if (!qtype) return Error(w, "unknown DNS message type: " + type_name, http::StatusBadRequest);
  auto res = h.b->QueryDNS(r.ctx, form.Get("name"), *qtype);
  if (!res.ok()) return Error(w, res.error().Message(), http::StatusInternalServerError);
  auto& [answer, resolvers] = *res;
  apitype::DNSQueryResponse out;
  out.Bytes = platform::json::Bytes(std::move(answer));
  for (auto& rr : resolvers) out.Resolvers.push_back(std::move(rr));
  WriteJSON(w, out);
}

void serveDNSOSConfig(Handler& h, ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Error(w, "only GET allowed", http::StatusMethodNotAllowed);
  if (!h.PermitWrite) return Error(w, "dns-osconfig dump access denied", http::StatusForbidden);
  auto cfg = h.b->GetDNSOSConfig();
  if (!cfg.ok()) return Error(w, cfg.error().Message(), http::StatusInternalServerError);
  apitype::DNSOSConfig out;
  for (const auto& ip : cfg->Nameservers) out.Nameservers.push_back(ip.String());
  for (const auto& d : cfg->SearchDomains) out.SearchDomains.push_back(std::string(d.WithoutTrailingDot()));
  for (const auto& d : cfg->MatchDomains) out.MatchDomains.push_back(std::string(d.WithoutTrailingDot()));
  WriteJSON(w, out);
}

void serveSetDNS(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "want POST", http::StatusBadRequest);
  const http::Values form = Form(r);
  if (platform::Error err = h.b->SetDNS(r.ctx, form.Get("name"), form.Get("value"))) return WriteErrorJSON(w, err);
  WriteJSON(w, emptyObject{});
}

}  // namespace

void registerDNSRoutes() {
  addRoute("set-dns", serveSetDNS);
  addRoute("dns-query", serveDNSQuery);
  addRoute("dns-osconfig", serveDNSOSConfig);
}

}  // namespace vd::localapi
