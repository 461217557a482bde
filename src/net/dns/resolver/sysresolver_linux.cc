// The machine's blocking lookups: getaddrinfo, getnameinfo and libresolv.
// None takes a deadline; sysresolver.cc bounds them.
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstring>

#include "net/dns/resolver/sysresolver.h"
#include "platform/dnsmessage/parser.h"
#include "platform/fmt/fmt.h"

namespace vd::dns::resolver {

namespace {

using platform::Error;
using platform::Result;
namespace dm = platform::dnsmessage;

// Wrapping with %w keeps the error recognisable through Is as ErrNotFound while the text names
// what was looked up.
Error NotFound(std::string_view name) { return platform::Errorf("lookup %s: %w", name, ErrNotFound); }

Result<std::vector<platform::net::Addr>> GetAddrInfo(const std::string& name, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  // A name without addresses of this family is reported like a missing name. Both error returns
  // come before the list is used, and a failed call leaves no list to free.
  if (rc == EAI_NONAME || rc == EAI_NODATA) return NotFound(name);
  if (rc != 0) return platform::Errorf("lookup %s: %s", name, gai_strerror(rc));
  std::vector<platform::net::Addr> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::array<uint8_t, 4> b;
      // The bytes are already in network order, which is the order From4 is given, so nothing is
      // swapped.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(platform::net::Addr::From4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(platform::net::Addr::From16(b));
    }
  }
  ::freeaddrinfo(res);
  // getaddrinfo gives an address once per socket type asked; once is enough.
  std::vector<platform::net::Addr> uniq;
  // Keeps the first of each address and so the order getaddrinfo chose: x, y, x becomes x, y. The
  // scan is quadratic, which suits short lists.
  for (const auto& a : out) {
    if (std::find(uniq.begin(), uniq.end(), a) == uniq.end()) uniq.push_back(a);
  }
  return uniq;
}

// One query of type t for name through libresolv; the answer section's
// records of that type handed to each.
template <class Each>
Error Query(const std::string& name, dm::Type t, Each each) {
  // A resolver state per query, instead of libresolv's shared one, lets lookups run on several
  // tasks at once. res_ninit also loads resolv.conf anew for each query.
  struct __res_state st {};
  if (res_ninit(&st) != 0) return platform::NewError("res_ninit failed");
  // The largest size a DNS message can have over TCP, so a long answer needs no second try with a
  // bigger buffer.
  std::vector<uint8_t> buf(65535);
  const int n = res_nquery(&st, name.c_str(), ns_c_in, static_cast<int>(t), buf.data(), static_cast<int>(buf.size()));
  // Copied out first, because the state is closed before the error is examined.
  const int herr = st.res_h_errno;
  res_nclose(&st);
  if (n < 0) {
    if (herr == HOST_NOT_FOUND || herr == NO_DATA) return NotFound(name);
    return platform::Errorf("lookup %s: %s", name, hstrerror(herr));
  }
  dm::Parser p;
  if (auto h = p.Start(std::span(buf.data(), static_cast<size_t>(n))); !h.ok()) return h.error();
  if (Error e = p.SkipAllQuestions()) return e;
  int found = 0;
  for (;;) {
    Result<dm::ResourceHeader> rh = p.NextHeader(dm::Section::Answers);
    if (!rh.ok()) {
      // The end of the answer section is the one normal way out of the loop; another parser error
      // fails the whole lookup.
      if (Is(rh.error(), dm::ErrSectionDone)) break;
      return rh.error();
    }
    // Answers may hold other types, such as the CNAME that led to a TXT record. The body is
    // skipped here or read by `each`, so either way the parser moves on one record before the next
    // header.
    if (rh->Type != t) {
      if (Error e = p.SkipResource()) return e;
      continue;
    }
    if (Error e = each(p)) return e;
    ++found;
  }
  // A reply that parsed well but held no record of type t, say just a CNAME for a TXT query, also
  // ends as ErrNotFound.
  if (found == 0) return NotFound(name);
  return {};
}

// Holds no state, so concurrent tasks can share the single instance.
class LibcLookups final : public BlockingLookups {
 public:
  Result<std::vector<platform::net::Addr>> LookupIP(std::string_view network, const std::string& name) override {
    // Any value other than "ip6" selects IPv4.
    return GetAddrInfo(name, network == "ip6" ? AF_INET6 : AF_INET);
  }
  Result<std::vector<std::string>> LookupNS(const std::string& name) override {
    std::vector<std::string> out;
    Error e = Query(name, dm::Type::NS, [&](dm::Parser& p) -> Error {
      auto r = p.NSResource();
      if (!r.ok()) return r.error();
      out.emplace_back(r->NS.str());
      return {};
    });
    // If a later record fails to parse, the ones already collected are dropped with the error.
    if (e) return e;
    return out;
  }
  Result<std::string> LookupCNAME(const std::string& name) override {
    std::string out;
    Error e = Query(name, dm::Type::CNAME, [&](dm::Parser& p) -> Error {
      auto r = p.CNAMEResource();
      if (!r.ok()) return r.error();
      // Keeps the first CNAME when the answer holds a chain of them.
      if (out.empty()) out = std::string(r->CNAME.str());
      return {};
    });
    if (e) return e;
    return out;
  }
  Result<std::vector<std::string>> LookupAddr(const std::string& addr) override {
    Result<platform::net::Addr> ip = platform::net::ParseAddr(addr);
    // Text that is no IP address gives the parse error, not ErrNotFound.
    if (!ip.ok()) return ip.error();
    // Large and aligned enough for either family; len then tells getnameinfo which form was filled
    // in.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ip->Is4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      const auto b = ip->As4();
      std::memcpy(&sin->sin_addr, b.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      const auto b = ip->As16();
      std::memcpy(&sin6->sin6_addr, b.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    char host[NI_MAXHOST];
    // Without NI_NAMEREQD, an address that has no name would come back as its own numeric text and
    // pass for a host name.
    const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0, NI_NAMEREQD);
    if (rc == EAI_NONAME || rc == EAI_NODATA) return NotFound(addr);
    if (rc != 0) return platform::Errorf("lookup %s: %s", addr, gai_strerror(rc));
    std::string h(host);
    // The name usually comes without the final dot, and DNS names here must be fully qualified:
    // "host.test" becomes "host.test.". The result holds exactly one name.
    if (!h.ends_with('.')) h.push_back('.');
    return std::vector<std::string>{h};
  }
  Result<std::vector<std::string>> LookupTXT(const std::string& name) override {
    std::vector<std::string> out;
    Error e = Query(name, dm::Type::TXT, [&](dm::Parser& p) -> Error {
      auto r = p.TXTResource();
      if (!r.ok()) return r.error();
      for (std::string& s : r->TXT) out.push_back(std::move(s));
      return {};
    });
    if (e) return e;
    return out;
  }
  Result<std::vector<SRVRecord>> LookupSRV(const std::string& name) override {
    std::vector<SRVRecord> out;
    Error e = Query(name, dm::Type::SRV, [&](dm::Parser& p) -> Error {
      auto r = p.SRVResource();
      if (!r.ok()) return r.error();
      // Positional: this follows SRVRecord's declaration, not the wire order of priority, weight,
      // port, target.
      out.push_back(SRVRecord{std::string(r->Target.str()), r->Port, r->Priority, r->Weight});
      return {};
    });
    if (e) return e;
    return out;
  }
};

}  // namespace

std::shared_ptr<BlockingLookups> PlatformLookups() {
  // Initialised once, even when several threads make the first call together.
  static const std::shared_ptr<BlockingLookups> l = std::make_shared<LibcLookups>();
  return l;
}

}  // namespace vd::dns::resolver
