#include "net/dns/resolver/forwarder.h"

#include <algorithm>

#include "net/dns/resolver/fwdlog.h"
#include "net/dns/resolver/metrics.h"
#include "net/dns/resolver/query.h"
#include "net/dns/resolver/resolver.h"
#include "platform/chan/select.h"
#include "platform/dnsmessage/builder.h"
#include "platform/fmt/fmt.h"

namespace vd::dns::resolver {

namespace {

using platform::Error;
using platform::Errorf;
using platform::Result;

constexpr uint16_t kMaxUpstreamEDNS = 4095;
constexpr size_t kOPTLen = 11;

// Puts r into ch, waiting for room until ctx ends ("waiting to send <what>").
Error Deliver(const platform::Context& ctx, const ResponseChan& ch, std::shared_ptr<Response> r,
              std::string_view what) {
  if (ch.TrySend(r)) return {};
  bool sent = false;
  platform::Select(platform::OnSend(ch, std::move(r), [&](bool ok) { sent = ok; }),
                   platform::OnEvent(ctx.Done(), [] {}));
  if (sent) return {};
  Error why = ctx.Err();
  if (!why) why = platform::net::ErrClosed;
  return Errorf("waiting to send %s: %w", what, why);
}

// The synthesised answers: the query's header with QR, its first question
// as it appeared.
Result<std::vector<uint8_t>> Synthesise(std::span<const uint8_t> query, bool nxdomain) {
  dnsParser p;
  if (Error e = parseQuery(p, query)) return e;
  dm::Header h = p.Header;
  h.Response = true;
  if (nxdomain) {
    h.RecursionAvailable = h.RecursionDesired;
    h.RCode = dm::RCode::NameError;
  } else {
    h.Authoritative = true;
    h.RCode = dm::RCode::ServerFailure;
  }
  dm::Builder b({}, h);
  if (Error e = b.StartQuestions()) return e;
  if (Error e = b.AddQuestion(p.Question)) return e;
  return b.Finish();
}

}  // namespace

std::shared_ptr<forwarder> forwarder::New(logger::Logf logf, std::shared_ptr<netmon::Monitor> netMon,
                                          ForwardLinkSelector* linkSel, std::shared_ptr<vddial::Dialer> dialer,
                                          health::Tracker health, std::shared_ptr<const controlknobs::Knobs> knobs) {
  if (netMon == nullptr) platform::Fatal("nil netMon");
  std::shared_ptr<forwarder> f(new forwarder());
  f->logf_ = logger::WithPrefix(std::move(logf), "forward: ");
  f->netMon_ = std::move(netMon);
  f->linkSel_ = linkSel;
  f->dialer_ = std::move(dialer);
  f->health_ = health;
  f->controlKnobs_ = std::move(knobs);
  f->verboseFwd_ = GetKnobs().debugDNSForwardSend();
  std::tie(f->ctx_, f->ctxCancel_) = platform::WithCancel(platform::Background());
  return f;
}

void forwarder::setRoutes(const RouteMap& routes, bool acceptDNS) {
  auto list = std::make_shared<std::vector<route>>();
  list->reserve(routes.size());
  for (const auto& [suffix, rs] : routes) {
    route r{suffix, {}};
    // Until the public resolver table exists, every resolver starts at once
    // and none gets a DNS-over-HTTPS twin.
    for (const auto& res : rs) r.Resolvers.push_back({res, platform::Duration()});
    list->push_back(std::move(r));
  }
  // More labels first; the root has none and so comes last.
  std::stable_sort(list->begin(), list->end(),
                   [](const route& a, const route& b) { return a.Suffix.NumLabels() > b.Suffix.NumLabels(); });
  platform::MutexLock lock(mu_);
  routes_ = std::move(list);
  acceptDNS_ = acceptDNS;
}

std::shared_ptr<const std::vector<route>> forwarder::routesSnapshot() const {
  platform::MutexLock lock(mu_);
  return routes_;
}

std::vector<resolverAndDelay> forwarder::resolvers(const dnsname::FQDN& name) const {
  for (const route& r : *routesSnapshot()) {
    if (r.Suffix.Contains(name)) return r.Resolvers;
  }
  return {};
}

ResolverList forwarder::GetUpstreamResolvers(const dnsname::FQDN& name) const {
  ResolverList out;
  for (const resolverAndDelay& r : resolvers(name)) out.push_back(r.name);
  return out;
}

bool forwarder::HasConfiguredRouteFor(const dnsname::FQDN& name) const {
  for (const route& r : *routesSnapshot()) {
    if (r.Suffix.Contains(name)) return true;
  }
  return false;
}

Error forwarder::forwardWithDestChan(const platform::Context& ctx, const packet& query,
                                     const ResponseChan& responseChan) {
  Counters& m = Metrics();
  m.query_fwd->Add(1);
  Result<std::pair<dnsname::FQDN, dm::Type>> q = nameFromQuery(query.bs);
  if (!q.ok()) {
    m.query_fwd_error_name->Add(1);
    return q.error();
  }
  const dnsname::FQDN& name = q->first;
  auto [qctx, cancel] = platform::WithCancel(ctx);
  struct Cancel {
    platform::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};

  if (hasRDNSBonjourPrefix(name.str())) {
    m.query_fwd_drop_bonjour->Add(1);
    Result<std::vector<uint8_t>> nx = nxDomainResponse(query.bs);
    if (!nx.ok()) return nx.error();
    return Deliver(qctx, responseChan, std::make_shared<Response>(Response{std::move(*nx), nullptr}), "NXDOMAIN");
  }
  AddForwardedName(name.str(), clock_.Now());

  // The query as it would go upstream: a payload size above 4095 is lowered.
  std::vector<uint8_t> upstream(query.bs.begin(), query.bs.end());
  clampEDNSSize(upstream, kMaxUpstreamEDNS);

  const std::vector<resolverAndDelay> rs = resolvers(name);
  if (rs.empty()) {
    m.query_fwd_error_no_upstream->Add(1);
    logf_("no upstream resolvers set, returning SERVFAIL");
  } else {
    health_.SetHealthy(DNSForwarderFailing());
  }
  // No upstream exchange exists yet: a route with resolvers fails as if
  // every one of them had.
  Result<std::vector<uint8_t>> fail = servfailResponse(upstream);
  if (!fail.ok()) return fail.error();
  return Deliver(qctx, responseChan, std::make_shared<Response>(Response{std::move(*fail), nullptr}), "SERVFAIL");
}

void forwarder::probeLocks() { platform::MutexLock lock(mu_); }

void forwarder::Close() { ctxCancel_(); }

bool ShouldUseRoutes(const controlknobs::Knobs*) {
  auto [v, ok] = GetKnobs().useRoutes().Get();
  return ok ? v : true;
}

Result<std::pair<dnsname::FQDN, dm::Type>> nameFromQuery(std::span<const uint8_t> bs) {
  dnsParser p;
  if (Error e = parseQuery(p, bs)) return e;
  Result<dnsname::FQDN> name = dnsname::ToFQDN(rawNameToLower(p.Question.Name.str()));
  if (!name.ok()) return name.error();
  return std::make_pair(std::move(*name), p.Question.Type);
}

Result<std::vector<uint8_t>> nxDomainResponse(std::span<const uint8_t> query) { return Synthesise(query, true); }
Result<std::vector<uint8_t>> servfailResponse(std::span<const uint8_t> query) { return Synthesise(query, false); }

std::optional<OPTRecord> findOPTRecord(std::span<const uint8_t> msg) {
  if (msg.size() < 12 + kOPTLen) return std::nullopt;
  if (msg[10] == 0 && msg[11] == 0) return std::nullopt;  // ARCOUNT
  const std::span<const uint8_t> opt = msg.subspan(msg.size() - kOPTLen);
  // Root owner, type 41, version 0, no options.
  if (opt[0] != 0 || opt[1] != 0 || opt[2] != 41 || opt[6] != 0 || opt[9] != 0 || opt[10] != 0) return std::nullopt;
  return OPTRecord{static_cast<uint16_t>(opt[3] << 8 | opt[4]), opt};
}

void clampEDNSSize(std::span<uint8_t> msg, uint16_t max) {
  std::optional<OPTRecord> opt = findOPTRecord(msg);
  if (!opt || opt->udpSize <= max) return;
  uint8_t* size = msg.data() + msg.size() - kOPTLen + 3;
  size[0] = static_cast<uint8_t>(max >> 8);
  size[1] = static_cast<uint8_t>(max);
}

void checkResponseSizeAndSetTC(std::span<uint8_t> answer, std::span<const uint8_t> query, std::string_view family) {
  if (family != "udp" || answer.size() < 12 || (answer[2] & 0x02) != 0) return;
  size_t limit = 512;
  if (std::optional<OPTRecord> opt = findOPTRecord(query)) limit = opt->udpSize;
  if (answer.size() > limit) answer[2] |= 0x02;
}

}  // namespace vd::dns::resolver
