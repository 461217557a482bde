/*
 * Answers DNS queries from configured hosts and passes the rest to the forwarder. respondOnce
 * parses a packet, lowers the name and gives it to resolveLocal, or to respondReverse for a PTR
 * question; Refused from either becomes ErrNotOurName, which Query turns into Forward and
 * LocalAnswerer hands back to its caller. SetConfig and SetVeldDNSHosts swap shared pointers under
 * mu_ and raise generation_, so a lookup by name keeps one snapshot throughout. The free functions
 * at the end decode names that spell out an address.
 */
#include "net/dns/resolver/resolver.h"

#include <algorithm>
#include <array>

#include "net/dns/resolver/exitnode.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/query.h"
#include "net/vdaddr/vdaddr.h"
#include "net/vddial/vddial.h"
#include "platform/crypto/shorthash.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "platform/net/prefix.h"
#include "platform/strings/strings.h"
#include "platform/task/task.h"
#include "types/logger/ratelimit.h"

namespace vd::dns::resolver {

namespace {

using dnsname::FQDN;
using platform::Error;
using platform::Result;

constexpr platform::Duration kForwardTimeout = 10 * platform::Second;
// Lines a client can cause with every query it sends: a few, then one per
// interval for each format.
constexpr platform::Duration kQueryLogInterval = 10 * platform::Second;
constexpr int64_t kQueryLogBurst = 5;
constexpr int64_t kQueryLogFormats = 4;

// The domains under which the coordination service names the network's
// nodes; a via name may stand below them.
constexpr std::array<std::string_view, 2> kNodeDomains = {"veld.net.", "veldrosin.net."};

// The 99 for a non-digit exceeds each base in use, so the callers' range checks reject it together
// with digits too large for the base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An unsigned 32-bit site ID: decimal, or with a base prefix ("0x", "0o",
// "0b" in either case, or a lone leading "0" for octal); single underscores
// may stand between digits and after a prefix.
std::optional<uint32_t> ParseSiteID(std::string_view s) {
  // "0x1f" gives 31, "010" gives 8, and "08" fails because 8 is no octal digit. A lone "0" is too
  // short for the prefix test and stays decimal.
  int base = 10;
  size_t i = 0;
  bool saw_digit = false;  // the last thing read was a digit or a prefix
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      i = 2;
      // Counting the prefix as a digit lets "0x_1f" pass, while any stays false until a real
      // digit, so "0x" alone fails.
      saw_digit = true;
    } else {
      base = 8;
    }
  }
  uint64_t v = 0;
  bool any = false;
  bool last_underscore = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!saw_digit) return std::nullopt;
      saw_digit = false;
      last_underscore = true;
      continue;
    }
    const int d = DigitValue(s[i]);
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Checking after each digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot wrap however long the input is.
    if (v > 0xffffffffu) return std::nullopt;
    saw_digit = true;
    last_underscore = false;
    any = true;
  }
  if (!any || last_underscore) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Strict dotted decimal: four octets 0-255 without leading zeros.
std::optional<std::array<uint8_t, 4>> ParseDotted(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    // The last part runs to the end of the string: for "1.2.3.4.5" it is "4.5", whose dot the
    // digit check refuses.
    const size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return std::nullopt;
    const std::string_view part = s.substr(0, dot);
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s = dot < s.size() ? s.substr(dot + 1) : std::string_view();
    if (i < 3 && s.empty()) return std::nullopt;
  }
  return out;
}

}  // namespace

const Error ErrNotOurName = platform::NewError("not a Veldrosin DNS name");

void Config::WriteToBufioWriter(LogWriter& w) const {
  w.Write("{Routes:");
  WriteRoutes(w, Routes);
  w.Write(" Hosts:" + std::to_string(Hosts ? Hosts->size() : 0) + " LocalDomains:");
  WriteDomainsCountingArpa(w, LocalDomains);
  w.WriteByte('}');
}

// The Local stored at the end has an empty host map, so queries that come before the first
// SetConfig can dereference it. A missing network monitor is only logged, unlike a missing dialer
// or tracker.
std::shared_ptr<Resolver> Resolver::New(logger::Logf logf, ForwardLinkSelector* linkSel,
                                        std::shared_ptr<vddial::Dialer> dialer, health::Tracker health,
                                        std::shared_ptr<const controlknobs::Knobs> knobs) {
  if (dialer == nullptr) platform::Fatal("nil Dialer");
  if (!health) platform::Fatal("nil health");
  std::shared_ptr<netmon::Monitor> netMon = dialer->NetMon();
  if (netMon == nullptr) logf("nil netMon");
  std::shared_ptr<Resolver> r(new Resolver());
  r->logf_ = logger::WithPrefix(std::move(logf), "resolver: ");
  r->queryLogf_ = logger::RateLimitedFn(r->logf_, kQueryLogInterval, kQueryLogBurst, kQueryLogFormats);
  r->netMon_ = netMon;
  r->dialer_ = dialer;
  r->health_ = health;
  r->forwarder_ = forwarder::New(r->logf_, std::move(netMon), linkSel, std::move(dialer), health, std::move(knobs));
  auto empty = std::make_shared<Local>();
  empty->hostToIP = std::make_shared<const HostMap>();
  platform::MutexLock lock(r->mu_);
  r->local_ = std::move(empty);
  return r;
}

Resolver::~Resolver() { Close(); }

void Resolver::SetClockForTest(std::shared_ptr<const vdtime::Clock> c) {
  clock_ = vdtime::DefaultClock(c);
  forwarder_->SetClockForTest(std::move(c));
}

namespace {

uint64_t addrHash(const Addr& ip) { return std::hash<Addr>{}(ip); }

uint64_t nameHash(std::string_view name) {
  return platform::crypto::ShortHash(platform::crypto::ProcessShortHashKey(),
                                     {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
}

}  // namespace

// Builds both tables over hostToIP, which must be set first and stay unchanged afterwards: a slot
// holds positions in the map, not copies. An address slot {2, 0} means the first address of entry
// 2.
void Resolver::Local::indexHosts() {
  const HostMap& hosts = *hostToIP;
  size_t ips = 0;
  for (const auto& [host, list] : hosts) ips += list.size();
  const auto addrOf = [&](const hostSlot& s) -> const Addr& { return hosts.entry(s.host).second[s.ip]; };
  const auto nameOf = [&](const nameSlot& s) -> const std::string& { return hosts.entry(s.host).first.str(); };
  const auto byAddr = [&](const hostSlot& s) { return addrHash(addrOf(s)); };
  const auto byName = [&](const nameSlot& s) { return nameHash(nameOf(s)); };
  ipToHost.reserve(ips, byAddr);
  hostsByName.reserve(hosts.size(), byName);
  for (uint32_t e = 0; e < hosts.size(); ++e) {
    const auto& [host, list] = hosts.entry(e);
    for (uint32_t i = 0; i < list.size(); ++i) {
      const Addr& ip = list[i];
      const uint64_t h = addrHash(ip);
      if (hostSlot* s = ipToHost.find(h, [&](const hostSlot& x) { return addrOf(x) == ip; })) {
        *s = hostSlot{e, i};  // a later name of the same address wins
      } else {
        ipToHost.insert(h, hostSlot{e, i}, byAddr);
      }
    }
    // Names are unique in the map: each goes in once.
    hostsByName.insert(nameHash(host.str()), nameSlot{e}, byName);
  }
}

// The pointer leads into hostToIP and is good only while this Local is held.
const dnsname::FQDN* Resolver::Local::hostOf(const Addr& ip) const {
  const HostMap& hosts = *hostToIP;
  const hostSlot* s =
      ipToHost.find(addrHash(ip), [&](const hostSlot& x) { return hosts.entry(x.host).second[x.ip] == ip; });
  return s ? &hosts.entry(s->host).first : nullptr;
}

// Null means an unknown name; a known name with an empty list still gives a pointer, which
// resolveLocal counts as found.
const HostAddrs* Resolver::Local::addrsOf(std::string_view name) const {
  const HostMap& hosts = *hostToIP;
  const nameSlot* s =
      hostsByName.find(nameHash(name), [&](const nameSlot& x) { return hosts.entry(x.host).first.str() == name; });
  return s ? &hosts.entry(s->host).second : nullptr;
}

// The new Local is built and indexed before mu_ is taken, so a large host map does not hold up
// queries. A null Hosts becomes an empty map because indexHosts dereferences it.
Error Resolver::SetConfig(Config cfg) {
  auto local = std::make_shared<Local>();
  local->hostToIP = cfg.Hosts ? std::move(cfg.Hosts) : std::make_shared<const HostMap>();
  local->indexHosts();
  local->localDomains = std::move(cfg.LocalDomains);
  local->subdomainHosts = std::move(cfg.SubdomainHosts);
  for (const FQDN& host : local->subdomainHosts) local->subdomainHostNames.insert(host.str());
  forwarder_->setRoutes(cfg.Routes, cfg.AcceptDNS);
  platform::MutexLock lock(mu_);
  local_ = std::move(local);
  // Raised before mu_ is released: an answerer that reads the new number waits for mu_ in
  // snapshot() and so gets the new Local. Raised ahead of the lock, the number could be paired
  // with the old snapshot, which would then be kept until the next change.
  generation_.fetch_add(1, std::memory_order_release);
  return {};
}

void Resolver::SetVeldDNSHosts(std::shared_ptr<VeldDNSHosts> hosts) {
  platform::MutexLock lock(mu_);
  magicHosts_ = std::move(hosts);
  generation_.fetch_add(1, std::memory_order_release);
}

// The copied pointers keep the hosts alive for a query still running when SetConfig replaces them.
Resolver::Snapshot Resolver::snapshot() const {
  platform::MutexLock lock(mu_);
  return Snapshot{local_, magicHosts_};
}

void Resolver::ProbeLocks() {
  { platform::MutexLock lock(mu_); }
  forwarder_->probeLocks();
}

// The flag is set before the forwarder closes, so later queries get ErrClosed during the shutdown.
// A repeated call returns early, which lets the destructor follow an explicit Close.
void Resolver::Close() {
  if (closed_.IsSet()) return;
  closed_.Set();
  forwarder_->Close();
}

// Blocks in Forward when the name is not ours; other errors go to the caller without forwarding. A
// malformed query is no error here, as respondOnce answers it with FormatError.
Result<std::shared_ptr<Response>> Resolver::Query(const platform::Context& ctx, std::span<const uint8_t> bs,
                                                  std::string_view family, platform::net::AddrPort from) {
  Counters& m = Metrics();
  m.query_local->Add(1);
  if (closed_.IsSet()) {
    m.query_local_error_closed->Add(1);
    return platform::net::ErrClosed;
  }
  std::vector<uint8_t> local;
  local.reserve(512);
  if (Error err = respondOnce(bs, snapshot(), local)) {
    if (!Is(err, ErrNotOurName)) return err;
    return Forward(ctx, bs, family, from);
  }
  checkResponseSizeAndSetTC(local, bs, family);
  return std::make_shared<Response>(Response{std::move(local), nullptr});
}

Result<std::shared_ptr<Response>> Resolver::Forward(const platform::Context& ctx, std::span<const uint8_t> bs,
                                                    std::string_view family, platform::net::AddrPort from) {
  if (closed_.IsSet()) return platform::net::ErrClosed;
  // The receive below runs only after forwardWithDestChan has returned, so the answer needs a
  // buffered slot to wait in.
  ResponseChan responses(1);
  auto [fctx, cancel] = platform::WithTimeout(ctx, kForwardTimeout, clock_);
  Error err = forwarder_->forwardWithDestChan(fctx, packet{bs, family, from}, responses);
  cancel();
  responses.Close();
  if (err) return err;
  std::optional<std::shared_ptr<Response>> resp = responses.TryRecv();
  if (!resp || !*resp) return platform::NewError("forwarder gave no response");
  return std::move(*resp);
}

void Resolver::ForwardAsync(const platform::Context& ctx, std::span<const uint8_t> bs, std::string_view family,
                            platform::net::AddrPort from, forwarder::ForwardDone done) {
  if (closed_.IsSet()) {
    done(platform::net::ErrClosed);
    return;
  }
  // done is passed without a move because the fallback below still needs it when this returns
  // false.
  if (forwarder_->forwardAsync(ctx, packet{bs, family, from}, kForwardTimeout, done)) return;
  // The task can outlast the caller's buffers, so the query and family are copied out of their
  // views. The resolver is captured as a bare pointer and has to stay alive until done has run.
  platform::Go([this, ctx, q = std::vector<uint8_t>(bs.begin(), bs.end()), family = std::string(family), from,
                done = std::move(done)]() mutable { done(Forward(ctx, q, family, from)); });
}

// Asks the system resolver and does not consult the local hosts. An empty allow lets every name
// through; a name it turns down gets a Refused message, which is a normal result and not an error.
Result<std::vector<uint8_t>> Resolver::HandlePeerDNSQuery(const platform::Context& ctx, std::span<const uint8_t> query,
                                                          platform::net::AddrPort,
                                                          const std::function<bool(std::string_view)>& allow) {
  Counters& m = Metrics();
  m.exit_node_query->Add(1);
  std::optional<response> resp = parseExitNodeQuery(query);
  if (!resp) return platform::NewError("bad query");
  if (allow && !allow(resp->Question.Name.str())) {
    m.exit_node_error_name->Add(1);
    resp->Header.RCode = dm::RCode::Refused;
    return marshalResponse(*resp, clock_.Now());
  }
  std::shared_ptr<SystemResolver> sys = sysResolver_ ? sysResolver_ : DefaultSystemResolver();
  return handleExitNodeDNSQueryWithNetPkg(ctx, logf_, sys.get(), std::move(*resp), clock_.Now());
}

// Ends with an answer in out, with ErrNotOurName and out untouched so that the caller can forward
// the same packet, or with an error from marshalling.
Error Resolver::respondOnce(std::span<const uint8_t> bs, const Snapshot& s, std::vector<uint8_t>& out) {
  Counters& m = Metrics();
  dnsParser p;
  response resp;
  if (Error err = parseQuery(p, bs)) {
    if (Is(err, dm::ErrSectionDone)) {
      m.query_respond_error_no_question->Add(1);
      queryLogf_("parseQuery(%02x): no DNS questions", std::string(bs.begin(), bs.end()));
    } else {
      m.query_respond_error_parse->Add(1);
      queryLogf_("parseQuery(%02x): %v", std::string(bs.begin(), bs.end()), err);
    }
    resp.Header = p.Header;
    resp.Header.RCode = dm::RCode::FormatError;
    resp.Question = p.Question;
    return marshalResponseInto(resp, clock_.Now(), out);
  }
  resp.Header = p.Header;
  resp.Question = p.Question;
  // The name in lower case, in a buffer of the call's own. A name read off
  // the wire is fully qualified already, so the check alone decides; one
  // that ToFQDN would still change (never seen from a parser) takes the copy.
  const std::string_view asked = p.Question.Name.str();
  // Only the lookup uses lower case; resp.Question keeps the client's spelling.
  std::array<char, dm::Name::kMaxText> lower;
  std::transform(asked.begin(), asked.end(), lower.begin(), platform::strings::LowerByte);
  std::string_view name(lower.data(), asked.size());
  // Declared outside the block because name may point into it until the function returns.
  std::optional<FQDN> normalised;
  if (dnsname::CheckFQDN(name)) {
    Result<FQDN> n = dnsname::ToFQDN(std::string(name));
    if (!n.ok()) {
      m.query_respond_error_not_fqdn->Add(1);
      resp.Header.RCode = dm::RCode::FormatError;
      return marshalResponseInto(resp, clock_.Now(), out);
    }
    normalised = std::move(*n);
    name = normalised->str();
  }
  if (p.Question.Type == dm::Type::PTR) return respondReverse(FQDN(std::string(name)), resp, *s.local, out);

  const auto [ip, rcode] = resolveLocal(name, p.Question.Type, s);
  if (rcode == dm::RCode::Refused) return ErrNotOurName;
  resp.Header.RCode = rcode;
  resp.IP = ip;
  const dm::Type t = p.Question.Type;
  // The name exists but has no address of the kind asked for, as with AAAA for a host that has
  // only IPv4. Clients cache a negative answer by the zone's SOA record, so the zone is set here
  // as for NameError.
  const bool empty_address_answer =
      rcode == dm::RCode::Success && !ip.IsValid() && (t == dm::Type::A || t == dm::Type::AAAA || t == dm::Type::ALL);
  if (rcode == dm::RCode::NameError || empty_address_answer) resp.SOAZone = authoritativeZoneFor(name, *s.local);
  m.query_magic_success_name->Add(1);
  return marshalResponseInto(resp, clock_.Now(), out);
}

// The first match wins, in this order: onion names, the service name, via names, configured hosts,
// the host source, parents that answer for subdomains, local domains. Refused is what remains, and
// it is the one code that leads to forwarding.
std::pair<Addr, dm::RCode> Resolver::resolveLocal(std::string_view name, dm::Type typ, const Snapshot& s) {
  Counters& m = Metrics();
  m.resolve_local->Add(1);
  // Onion names belong to Tor and must not reach public DNS. NameError ends the query here, where
  // Refused would forward it.
  if (dnsname::HasSuffix(name, "onion")) {
    m.resolve_local_error_onion->Add(1);
    return {Addr(), dm::RCode::NameError};
  }
  if (name == kServiceName) {
    if (typ == dm::Type::A) return {vdaddr::VeldrosinServiceIP(), dm::RCode::Success};
    if (typ == dm::Type::AAAA) return {vdaddr::VeldrosinServiceIPv6(), dm::RCode::Success};
  }
  if (std::optional<Addr> via = resolveViaDomain(name, typ)) return {*via, dm::RCode::Success};

  const Local& local = *s.local;
  VeldDNSHosts* magic = s.magic.get();
  // Views either the Local's list, kept alive by the snapshot, or looked_up, which must therefore
  // outlive the lookup.
  std::span<const Addr> addrs;
  std::vector<Addr> looked_up;
  // The host source takes names as FQDNs: only asking it copies the name.
  auto lookup = [&](std::string_view n) {
    if (const HostAddrs* ips = local.addrsOf(n)) {
      addrs = ips->span();
      return true;
    }
    if (magic) {
      auto [ips, found] = magic->LookupHost(FQDN(std::string(n)));
      if (found) {
        looked_up = std::move(ips);
        addrs = looked_up;
        return true;
      }
    }
    return false;
  };
  bool found = lookup(name);
  // For "a.b.nas.veld.net." this tries "b.nas.veld.net.", then "nas.veld.net.". The nearest parent
  // marked for subdomains ends the walk even when it yields no addresses, so a farther one cannot
  // answer in its place.
  for (std::string_view parent = dnsname::ParentOf(name); !found && !parent.empty();
       parent = dnsname::ParentOf(parent)) {
    if (local.subdomainHostNames.contains(parent)) {
      if (const HostAddrs* ips = local.addrsOf(parent)) {
        addrs = ips->span();
        found = true;
      }
      break;
    }
    if (magic && magic->SubdomainHost(FQDN(std::string(parent)))) {
      auto [ips, ok] = magic->LookupHost(FQDN(std::string(parent)));
      if (ok) {
        looked_up = std::move(ips);
        addrs = looked_up;
        found = true;
      }
      break;
    }
  }
  if (found) {
    switch (typ) {
      case dm::Type::A:
        for (const Addr& a : addrs) {
          if (a.Is4()) {
            m.resolve_local_ok_a->Add(1);
            return {a, dm::RCode::Success};
          }
        }
        // Success without an address, because NameError would deny the name for the other record
        // types too.
        m.resolve_local_no_a->Add(1);
        return {Addr(), dm::RCode::Success};
      case dm::Type::AAAA:
        for (const Addr& a : addrs) {
          if (a.Is6()) {
            m.resolve_local_ok_aaaa->Add(1);
            return {a, dm::RCode::Success};
          }
        }
        m.resolve_local_no_aaaa->Add(1);
        return {Addr(), dm::RCode::Success};
      case dm::Type::ALL:
        if (!addrs.empty()) {
          m.resolve_local_ok_all->Add(1);
          return {addrs.front(), dm::RCode::Success};
        }
        m.resolve_local_no_all->Add(1);
        return {Addr(), dm::RCode::Success};
      case dm::Type::NS:
      case dm::Type::SOA:
      case dm::Type::HINFO:
      case dm::Type::AXFR:
        m.resolve_local_not_impl_type->Add(1);
        return {Addr(), dm::RCode::NotImplemented};
      default:
        m.resolve_local_no_record_type->Add(1);
        return {Addr(), dm::RCode::Success};
    }
  }
  // With "veld.net." local, an unknown "x.veld.net." gets NameError here, while "x.example." goes
  // on to Refused and is forwarded.
  for (const FQDN& d : local.localDomains) {
    if (dnsname::NameContains(d.str(), name)) {
      m.resolve_local_error_missing->Add(1);
      return {Addr(), dm::RCode::NameError};
    }
  }
  m.resolve_local_error_refused->Add(1);
  return {Addr(), dm::RCode::Refused};
}

// Takes the first containing domain in configured order, not the longest; the result is empty when
// none contains the name.
FQDN Resolver::authoritativeZoneFor(std::string_view name, const Local& local) {
  for (const FQDN& d : local.localDomains) {
    if (dnsname::NameContains(d.str(), name)) return d;
  }
  return FQDN();
}

// The snapshot's Local supplies only the SOA zone; the lookup itself reads the current
// configuration.
Error Resolver::respondReverse(const FQDN& name, response& resp, const Local& local, std::vector<uint8_t>& out) {
  Counters& m = Metrics();
  if (hasRDNSBonjourPrefix(name.str())) {
    m.reverse_miss_bonjour->Add(1);
    return ErrNotOurName;
  }
  auto [target, rcode] = resolveLocalReverse(name);
  resp.Name = std::move(target);
  resp.Header.RCode = rcode;
  if (rcode == dm::RCode::Refused) {
    m.reverse_miss_other->Add(1);
    return ErrNotOurName;
  }
  if (rcode == dm::RCode::NameError) resp.SOAZone = authoritativeZoneFor(name.str(), local);
  m.query_magic_success_reverse->Add(1);
  return marshalResponseInto(resp, clock_.Now(), out);
}

// A name that does not spell a whole address, such as "2.10.in-addr.arpa.", gives Refused and so
// is left to the forwarder.
std::pair<FQDN, dm::RCode> Resolver::resolveLocalReverse(const FQDN& name) {
  std::optional<Addr> ip;
  if (name.str().ends_with(".in-addr.arpa.")) {
    ip = rdnsNameToIPv4(name.str());
  } else if (name.str().ends_with(".ip6.arpa.")) {
    ip = rdnsNameToIPv6(name.str());
  }
  if (!ip) return {FQDN(), dm::RCode::Refused};
  platform::MutexLock lock(mu_);
  // An IPv6 address that maps to an IPv4 one is tried as IPv4 first. Only a success counts;
  // otherwise the IPv6 address gets its own lookup.
  if (std::optional<Addr> v4 = vdaddr::Veldrosin6to4(*ip)) {
    auto res = fqdnForIPLocked(*v4, name);
    if (res.second == dm::RCode::Success) return res;
  }
  return fqdnForIPLocked(*ip, name);
}

std::pair<FQDN, dm::RCode> Resolver::fqdnForIPLocked(const Addr& ip, const FQDN& name) {
  if (ip == vdaddr::VeldrosinServiceIP() || ip == vdaddr::VeldrosinServiceIPv6()) {
    return {FQDN(std::string(kServiceName)), dm::RCode::Success};
  }
  if (const FQDN* host = local_->hostOf(ip)) return {*host, dm::RCode::Success};
  if (magicHosts_) {
    auto [host, found] = magicHosts_->LookupPTR(ip);
    if (found) return {std::move(host), dm::RCode::Success};
  }
  for (const FQDN& d : local_->localDomains) {
    if (d.Contains(name)) return {FQDN(), dm::RCode::NameError};
  }
  return {FQDN(), dm::RCode::Refused};
}

// Does the local half of Query on a cached snapshot, renewed only when the generation has changed.
// The cache is written without a lock, so two threads must not share an answerer at once. On
// ErrNotOurName the caller has to forward the query itself.
Error LocalAnswerer::Answer(std::span<const uint8_t> bs, std::string_view family, std::vector<uint8_t>& out) {
  Counters& m = Metrics();
  m.query_local->Add(1);
  if (r_->closed_.IsSet()) {
    m.query_local_error_closed->Add(1);
    return platform::net::ErrClosed;
  }
  // The generation is read before the snapshot is taken: a change between
  // the two leaves a newer snapshot with an older number, renewed once more
  // at the next query.
  const uint64_t g = r_->generation_.load(std::memory_order_acquire);
  if (g != generation_) {
    snap_ = r_->snapshot();
    generation_ = g;
  }
  if (Error err = r_->respondOnce(bs, snap_, out)) return err;
  checkResponseSizeAndSetTC(out, bs, family);
  return {};
}

std::optional<Addr> resolveViaDomain(std::string_view name, dm::Type typ) {
  if (typ != dm::Type::A && typ != dm::Type::AAAA && typ != dm::Type::ALL) return std::nullopt;
  const std::string_view t = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
  // The shortest form, "1-1-1-1-via-1", has 13 characters. The marker may still stand in a later
  // label, so the first label is searched again below.
  if (t.size() < 13 || t.find("-via-") == std::string_view::npos) return std::nullopt;
  const size_t dot = t.find('.');
  const std::string_view label = t.substr(0, dot);
  const std::string_view rest = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  if (!rest.empty()) {
    bool under = false;
    for (std::string_view d : kNodeDomains) under = under || dnsname::HasSuffix(rest, d);
    if (!under) return std::nullopt;
  }
  const size_t via = label.find("-via-");
  if (via == std::string_view::npos) return std::nullopt;
  std::string x(label.substr(0, via));
  for (char& c : x) {
    if (c == '-') c = '.';
  }
  Result<Addr> ip = platform::net::ParseAddr(x);
  std::optional<uint32_t> site = ParseSiteID(label.substr(via + 5));
  if (!ip.ok() || !site) return std::nullopt;
  if (typ == dm::Type::A || !ip->Is4()) return Addr();
  Result<platform::net::Prefix> p = vdaddr::MapVia(*site, platform::net::PrefixFrom(*ip, 32));
  if (!p.ok()) return Addr();
  return p->Address();
}

// The caller must have checked the suffix, since its length is cut off unseen.
// "4.3.2.1.in-addr.arpa." gives 1.2.3.4.
std::optional<Addr> rdnsNameToIPv4(std::string_view name) {
  std::string_view s = name.substr(0, name.size() - std::string_view(".in-addr.arpa.").size());
  std::optional<std::array<uint8_t, 4>> b = ParseDotted(s);
  if (!b) return std::nullopt;
  return Addr::From4({(*b)[3], (*b)[2], (*b)[1], (*b)[0]});
}

std::optional<Addr> rdnsNameToIPv6(std::string_view name) {
  const std::string_view s = name.substr(0, name.size() - std::string_view(".ip6.arpa.").size());
  // 32 hex digits with 31 dots between them make 63 characters; this also keeps the indexing below
  // in range.
  if (s.size() != 63) return std::nullopt;
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 32; ++i) {
    // The last character is the address's first (most significant) nibble.
    const char c = s[62 - 2 * i];
    // Digit 31 stands at index 0 with nothing before it, so it has no dot to check.
    if (i < 31 && s[62 - 2 * i - 1] != '.') return std::nullopt;
    const int d = DigitValue(c);
    if (d > 15) return std::nullopt;
    // Even digits fill a byte's high half and odd ones its low half: 2, 0, 0, 1 give 0x20 and
    // 0x01.
    b[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? d << 4 : d);
  }
  return Addr::From16(b);
}

}  // namespace vd::dns::resolver
