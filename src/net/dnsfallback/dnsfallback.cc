/*
 * Resolves host names by asking relay servers over HTTPS. MakeLookupFunc returns the entry point,
 * which answers literals, turns away foreign names and hands the rest to lookup; lookup gets its
 * relays from Candidates and calls bootstrapDNSMap on one after another until an answer lists the
 * host. Unless the options supply a relay map, GetDERPMap merges the compiled-in one with the one
 * UpdateCache stored. That stored map sits behind a mutex and is read anew each time, so an update
 * takes effect from the next lookup on.
 */
#include "net/dnsfallback/dnsfallback.h"

#include <map>

#include "net/netns/netns.h"
#include "net/netutil/netutil.h"
#include "net/tlsdial/tlsdial.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/strings/strings.h"
#include "platform/sync/mutex.h"
#include "util/slicesx/slicesx.h"

namespace vd::dnsfallback {

using platform::Errorf;
namespace http = platform::http;

namespace {

// Together with kPerRelayTimeout this bounds a lookup: six silent relays at 3 s each make about 18
// s.
constexpr size_t kMaxCandidates = 6;
constexpr platform::Duration kPerRelayTimeout = 3 * platform::Second;
// A relay's answer is a few names and addresses; more is refused.
constexpr size_t kMaxAnswerBytes = 1 << 20;

using dnsMap = std::map<std::string, std::vector<Addr>>;

// The relay map control sent last, replaced as a whole.
class CachedMap {
 public:
  // Hands out a shared reference, so a reader's map stays alive even if store replaces it
  // meanwhile.
  std::shared_ptr<const veldcfg::DERPMap> load() EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return m_;
  }
  void store(std::shared_ptr<const veldcfg::DERPMap> m) EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    m_ = std::move(m);
  }

 private:
  platform::Mutex mu_;
  // Null until the first store.
  std::shared_ptr<const veldcfg::DERPMap> m_ GUARDED_BY(mu_);
};

// Created on first use and never deleted, so it remains usable while other statics are destroyed
// at exit.
CachedMap& CachedDERPMap() {
  static CachedMap* m = new CachedMap;
  return *m;
}

// Every label made of a-z, 0-9 and "-"; 1 to 253 bytes.
bool validHostname(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  // Bytes in the current label. Zero at a dot or at the end means an empty label, which refuses
  // ".a", "a..b" and "a."; callers strip a final dot first.
  size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    label++;
  }
  return label > 0;
}

// One HTTPS request to one relay. The URL carries the relay's name while the connection goes to
// its address. The relay's whole answer is returned; picking out host is left to lookup.
Result<dnsMap> bootstrapDNSMap(const Context& ctx, const Candidate& relay, const std::string& host,
                               const Options& opts) {
  std::shared_ptr<netns::Dialer> dialer;
  if (opts.netMon) {
    platform::net::Dialer d;
    d.keep_alive = 30 * platform::Second;
    dialer = netns::FromDialer(opts.logf, opts.netMon, d);
  } else {
    dialer = netns::SystemDialer({});
  }
  std::unique_ptr<http::Transport> tr = netutil::NewDefaultTransport();
  // The transport lives for this single request, so a kept connection could not be reused.
  tr->disable_keep_alives = true;
  // The connection goes to the relay's address whatever the transport asks
  // for, so a proxy could not be used: this lookup goes direct.
  tr->proxy = nullptr;
  platform::tls::Config base;
  base.root_cas = opts.roots;
  tr->tls_config = tlsdial::Config(opts.healthTracker, &base);
  const std::string target = platform::net::JoinHostPort(relay.ip.String(), std::to_string(opts.port));
  // Ignores the address it is passed: honouring it would mean resolving the relay's name through
  // DNS.
  tr->dial = [dialer, target](const Context& c, const std::string&, const std::string&) {
    return dialer->DialContext(c, "tcp", target);
  };
  http::Client client(tr.get());
  Result<http::Response> resp =
      client.Get(ctx, "https://" + relay.dnsName + "/bootstrap-dns?q=" + http::QueryEscape(host));
  if (!resp) return resp.error();
  // Declared after resp, client and tr, so it is destroyed before them and closes the body on
  // every return below.
  struct CloseBody {
    http::Body& b;
    ~CloseBody() { (void)b.Close(); }  // nothing is left to do with a failed close
  } close_body{*resp->body};
  if (resp->status_code != 200) return platform::NewError(resp->status);
  Result<std::string> body = http::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!body) return body.error();
  dnsMap m;
  if (Error err = platform::json::Unmarshal(*body, m)) return err;
  return m;
}

// The first relay with a non-empty list for host wins. A failed request is logged and skipped; an
// answer without the host is skipped silently.
Result<std::vector<Addr>> lookup(const Context& ctx, const std::string& host, const Options& opts) {
  const std::vector<Candidate> chosen = Candidates(opts.derpMap ? opts.derpMap() : GetDERPMap());
  if (chosen.empty()) return Errorf("no DNS fallback options for %q", host);

  const logger::Logf& logf = opts.logf;
  for (const Candidate& c : chosen) {
    if (Error err = ctx.Err()) return err;
    logf("trying bootstrapDNS(%q, %q) for %q ...", c.dnsName, c.ip, host);
    // Derived from ctx, so an earlier deadline of the caller still holds, while running out of the
    // 3 s ends this attempt alone.
    auto [rctx, cancel] = platform::WithTimeout(ctx, kPerRelayTimeout);
    Result<dnsMap> m = bootstrapDNSMap(rctx, c, host, opts);
    cancel();
    if (!m) {
      logf("bootstrapDNS(%q, %q) for %q error: %v", c.dnsName, c.ip, host, m.error());
      continue;
    }
    auto it = m->find(host);
    if (it == m->end() || it->second.empty()) continue;
    std::vector<Addr> ips = it->second;
    slicesx::Shuffle(ips);
    logf("bootstrapDNS(%q, %q) for %q = %v", c.dnsName, c.ip, host, ips);
    return ips;
  }
  // If the caller's context ended during the last attempt, report that rather than a lack of
  // candidates.
  if (Error err = ctx.Err()) return err;
  return Errorf("no DNS fallback candidates remain for %q", host);
}

}  // namespace

std::vector<Candidate> Candidates(const veldcfg::DERPMap& dm) {
  std::vector<Candidate> cands4, cands6;
  for (const auto& [id, region] : dm.Regions) {
    if (!region) continue;
    for (const auto& n : region->Nodes) {
      if (!n) continue;
      // A node with both addresses yields two candidates; an address that does not parse yields
      // none.
      if (auto ip = platform::net::ParseAddr(n->IPv4)) cands4.push_back({n->HostName, *ip});
      if (auto ip = platform::net::ParseAddr(n->IPv6)) cands6.push_back({n->HostName, *ip});
    }
  }
  slicesx::Shuffle(cands4);
  slicesx::Shuffle(cands6);
  std::vector<Candidate> chosen;
  // When one family runs out, the other fills the remaining places: two IPv4 and five IPv6
  // addresses give 4, 6, 4, 6, 6, 6.
  for (size_t i = 0; chosen.size() < kMaxCandidates && (i < cands4.size() || i < cands6.size()); i++) {
    if (i < cands4.size()) chosen.push_back(cands4[i]);
    if (i < cands6.size() && chosen.size() < kMaxCandidates) chosen.push_back(cands6[i]);
  }
  return chosen;
}

bool IsVeldrosinHost(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  const std::string host = platform::strings::Lower(h);
  if (!validHostname(host)) return false;
  // The size test comes first and keeps the index in range. For "evilveldrosin.net", 17 - 13 - 1 =
  // 3 finds "l" instead of a dot, so it is refused.
  auto under = [&](std::string_view domain) {
    return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
  };
  return host == kPrimaryDomain || under(kPrimaryDomain) || under(kSecondDomain);
}

dnscache::LookupFunc MakeLookupFunc(Options opts) {
  // lookup calls logf unchecked, so an unset one is replaced here.
  if (!opts.logf) opts.logf = logger::DiscardLogf();
  return [opts = std::move(opts)](const Context& ctx, const std::string& host) -> Result<std::vector<Addr>> {
    if (auto ip = platform::net::ParseAddr(host)) return std::vector<Addr>{*ip};
    if (!IsVeldrosinHost(host)) return dnscache::ErrNoFallbackDNS;
    // A missing state counts as down; without a monitor the check is skipped.
    if (opts.netMon) {
      netmon::StatePtr st = opts.netMon->InterfaceState();
      if (!st || (!st->HaveV4 && !st->HaveV6)) return platform::NewError("dnsfallback: network is down");
    }
    return lookup(ctx, host, opts);
  };
}

veldcfg::DERPMap GetDERPMap() {
  veldcfg::DERPMap dm;
  if (Error err = platform::json::Unmarshal(kCompiledDERPMap, dm)) {
    platform::Fatal("dnsfallback: the compiled-in relay map does not decode: " + err.Message());
  }
  std::shared_ptr<const veldcfg::DERPMap> cached = CachedDERPMap().load();
  if (!cached) return dm;
  for (const auto& [id, region] : cached->Regions) {
    if (!region) continue;
    auto it = dm.Regions.find(id);
    if (it == dm.Regions.end() || !it->second) {
      // Shares the cached region instead of copying it.
      dm.Regions[id] = region;
      continue;
    }
    // The compiled-in region is this map's own: extend a copy.
    auto merged = std::make_shared<veldcfg::DERPRegion>(*it->second);
    // Nodes are matched by host name alone, so for a known name the compiled-in addresses stay.
    // Three compiled-in nodes plus one known and one new make four.
    for (const auto& n : region->Nodes) {
      if (!n) continue;
      bool known = false;
      for (const auto& m : merged->Nodes) known = known || (m && m->HostName == n->HostName);
      if (!known) merged->Nodes.push_back(n);
    }
    it->second = merged;
  }
  return dm;
}

void UpdateCache(const std::shared_ptr<const veldcfg::DERPMap>& dm, const logger::Logf& logf) {
  if (!dm) return;
  std::shared_ptr<const veldcfg::DERPMap> old = CachedDERPMap().load();
  if (old && *old == *dm) return;
  std::string encoded;
  // A map that cannot be encoded is not stored, and the previous one stays in use.
  if (Error err = platform::json::MarshalTo(encoded, *dm)) {
    logf("[v1] dnsfallback: UpdateCache error marshaling: %v", err);
    return;
  }
  CachedDERPMap().store(dm);
}

}  // namespace vd::dnsfallback
