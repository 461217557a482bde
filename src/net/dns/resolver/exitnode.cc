/*
 * Answers a DNS query with a single call to the system resolver. parseExitNodeQuery turns the raw
 * bytes into a response that holds the header and question; handleExitNodeDNSQueryWithNetPkg fills
 * in the records for the question's type and marshals it, with unARPA turning a reverse name into
 * the address to look up. Questions it cannot serve return an error at once, before any lookup.
 * Lookup failures are gathered in one variable and settled after the switch, where a name that was
 * not found becomes an answer and other errors go to the caller.
 */
#include "net/dns/resolver/exitnode.h"

#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/query.h"
#include "platform/fmt/fmt.h"
#include "platform/net/addr.h"
#include "util/dnsname/dnsname.h"

namespace vd::dns::resolver {

namespace {

using platform::Error;
using platform::Errorf;
using platform::Result;

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<response> parseExitNodeQuery(std::span<const uint8_t> query) {
  dnsParser p;
  // parseQuery returns an error value, so true here means that parsing failed.
  if (parseQuery(p, query)) return std::nullopt;
  response r;
  r.Header = p.Header;
  r.Question = p.Question;
  return r;
}

std::optional<std::string> unARPA(std::string_view name) {
  constexpr std::string_view kV4 = ".in-addr.arpa.";
  constexpr std::string_view kV6 = ".ip6.arpa.";
  if (name.ends_with(kV4)) {
    Result<platform::net::Addr> ip = platform::net::ParseAddr(name.substr(0, name.size() - kV4.size()));
    if (!ip.ok() || !ip->Is4()) return std::nullopt;
    const std::array<uint8_t, 4> b = ip->As4();
    return platform::net::Addr::From4({b[3], b[2], b[1], b[0]}).String();
  }
  // 32 nibbles with a dot after each take 64 characters and "ip6.arpa." takes 9, which makes 73.
  // The fixed length keeps the indexes in the loop within the name.
  if (name.size() == 73 && name.ends_with(kV6)) {
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < 32; ++i) {
      // Byte 2i is the i-th nibble, least significant first; a dot follows.
      if (name[2 * i + 1] != '.') return std::nullopt;
      const int v = Nibble(name[2 * i]);
      if (v < 0) return std::nullopt;
      const size_t at = 31 - i;  // nibble position, most significant first
      // An even position is the high half of its byte. The first nibble (i = 0) has position 31,
      // the low half of b[15]; the last (i = 31) has position 0, the high half of b[0]. The OR
      // needs b to start as zeros.
      b[at / 2] |= static_cast<uint8_t>(at % 2 == 0 ? v << 4 : v);
    }
    return platform::net::Addr::From16(b).Unmap().String();
  }
  return std::nullopt;
}

Result<std::vector<uint8_t>> handleExitNodeDNSQueryWithNetPkg(const platform::Context& ctx, logger::Logf logf,
                                                              SystemResolver* sys, response resp, platform::Time now) {
  logf = logger::WithPrefix(std::move(logf), "exitNodeDNSQueryWithNetPkg: ");
  const bool debug = GetKnobs().exitNodeNetPkg();
  auto dlogf = [&](auto&&... args) {
    if (debug) logf(args...);
  };
  if (resp.Question.Class != dm::Class::INET) return platform::NewError("unsupported class");
  if (!sys) return platform::NewError("no system resolver");
  // The header was copied from the query, so the code is set here rather than taken from the peer.
  resp.Header.RCode = dm::RCode::Success;
  const std::string name(resp.Question.Name.str());
  // Set by a failed lookup, whose break leaves the switch for the common handling below.
  Error err;
  switch (resp.Question.Type) {
    case dm::Type::A:
    case dm::Type::AAAA: {
      const std::string_view network = resp.Question.Type == dm::Type::A ? "ip4" : "ip6";
      dlogf("resolving %s %q", network, name);
      Result<std::vector<platform::net::Addr>> ips = sys->LookupIP(ctx, network, name);
      if (!ips.ok()) {
        err = ips.error();
        break;
      }
      // IPv4-mapped addresses are stored as plain IPv4. The family is not compared with the type
      // asked, so an IPv6 address in the result of an "ip4" lookup is passed on too.
      for (const platform::net::Addr& ip : *ips) {
        if (ip.Is4() || ip.Is4In6()) {
          resp.IPs.push_back(ip.Unmap());
        } else if (ip.Is6()) {
          resp.IPs.push_back(ip);
        }
      }
      break;
    }
    case dm::Type::NS: {
      dlogf("resolving NS %q", name);
      Result<std::vector<std::string>> ns = sys->LookupNS(ctx, name);
      if (!ns.ok()) {
        err = ns.error();
        break;
      }
      for (std::string& h : *ns) resp.NSs.push_back(std::make_shared<NSRecord>(NSRecord{std::move(h)}));
      break;
    }
    case dm::Type::CNAME: {
      dlogf("resolving CNAME %q", name);
      Result<std::string> c = sys->LookupCNAME(ctx, name);
      if (!c.ok()) {
        err = c.error();
        break;
      }
      resp.CNAME = std::move(*c);
      break;
    }
    case dm::Type::PTR: {
      std::optional<std::string> ip = unARPA(name);
      if (!ip) return platform::NewError("bogus PTR name");
      dlogf("resolving PTR %q", *ip);
      Result<std::vector<std::string>> names = sys->LookupAddr(ctx, *ip);
      if (!names.ok()) {
        err = names.error();
        break;
      }
      // Only the first name is used. With an empty list, or a name that ToFQDN rejects, resp.Name
      // stays unset and the code stays Success.
      if (!names->empty()) {
        Result<dnsname::FQDN> f = dnsname::ToFQDN(names->front());
        if (f.ok()) resp.Name = std::move(*f);
      }
      break;
    }
    case dm::Type::TXT: {
      dlogf("resolving TXT %q", name);
      Result<std::vector<std::string>> txt = sys->LookupTXT(ctx, name);
      if (!txt.ok()) {
        err = txt.error();
        break;
      }
      resp.TXT = std::move(*txt);
      break;
    }
    case dm::Type::SRV: {
      dlogf("resolving SRV %q", name);
      Result<std::vector<SRVRecord>> srv = sys->LookupSRV(ctx, name);
      if (!srv.ok()) {
        err = srv.error();
        break;
      }
      for (SRVRecord& r : *srv) resp.SRVs.push_back(std::make_shared<SRVRecord>(std::move(r)));
      break;
    }
    default: {
      // A type without a known name is reported by number: 999 gives "unsupported record type
      // 999", while MX gives "unsupported record type TypeMX".
      const std::string_view t = dm::TypeName(resp.Question.Type);
      if (t.empty()) return Errorf("unsupported record type %d", static_cast<uint16_t>(resp.Question.Type));
      return Errorf("unsupported record type %v", t);
    }
  }
  if (err) {
    // Is also finds ErrNotFound inside an error that wraps it, so a resolver may add the name to
    // its message.
    if (Is(err, ErrNotFound)) {
      dlogf("returning NXDOMAIN from not-found error: %v", err);
      resp.Header.RCode = dm::RCode::NameError;
      resp.IPs.clear();
      return marshalResponse(resp, now);
    }
    dlogf("returning error: %v", err);
    return err;
  }
  return marshalResponse(resp, now);
}

}  // namespace vd::dns::resolver
