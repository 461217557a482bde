// The peer API's DNS endpoint: DNS-over-HTTPS (RFC 8484, GET and POST) and a
// JSON debug form for peers that use this node as exit node or app
// connector, and the DNS forwarder's debug page.

#include <algorithm>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/peerapi.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/resolver.h"
#include "platform/dnsmessage/builder.h"
#include "platform/dnsmessage/parser.h"
#include "platform/encoding/base64.h"
#include "platform/fmt/fmt.h"
#include "platform/json/writer.h"
#include "wgengine/filter/filter.h"

namespace vd::ipnlocal {

namespace http = platform::http;
namespace dnsmessage = platform::dnsmessage;
using platform::Error;
using platform::net::Addr;

namespace {

// Whether the caller may use this node's resolver, and under which filter
// (none: every name the backend's own rule allows).
using peerDNSAccessChecker = std::function<std::pair<bool, DNSNameFilter>(PeerAPIHandler& h, const http::Request& r)>;

// A node that forwards the caller's internet traffic resolves its names:
// allowed when the node offers an exit node or an app connector and its
// packet filter lets the caller reach port 53 of the internet.
std::pair<bool, DNSNameFilter> offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet(PeerAPIHandler& h,
                                                                                       const http::Request&) {
  std::shared_ptr<LocalBackend> lb = h.LocalBackend();
  if (!lb) return {false, {}};
  if (!lb->OfferingExitNode() && !lb->OfferingAppConnector()) return {false, {}};
  std::shared_ptr<const filter::Filter> f = lb->currentNode()->filter();
  if (!f) return {false, {}};
  const Addr src = h.RemoteAddr().Address();
  static const Addr kV4 = platform::net::MustParseAddr("0.0.0.0");
  static const Addr kV6 = platform::net::MustParseAddr("2000::");
  return {f->CheckTCP(src, src.Is4() ? kV4 : kV6, 53) == filter::Response::Accept, {}};
}

const std::vector<peerDNSAccessChecker>& peerDNSAccessCheckers() {
  static const std::vector<peerDNSAccessChecker> checkers = {
      offersExitNodeOrAppConnectorAndPeerHasAutogroupInternet};
  return checkers;
}

constexpr size_t kMaxDNSQuery = 262144;
constexpr platform::Duration kDNSQueryTimeout = 5 * platform::Second;

}  // namespace

namespace {

class managerDNSQueryHandler final : public peerDNSQueryHandler {
 public:
  explicit managerDNSQueryHandler(std::weak_ptr<LocalBackend> b) : b_(std::move(b)) {}
  platform::Result<std::vector<uint8_t>> HandlePeerDNSQuery(const platform::Context& ctx,
                                                            std::span<const uint8_t> query,
                                                            const platform::net::AddrPort& from,
                                                            const DNSNameFilter& allow) override {
    std::shared_ptr<LocalBackend> lb = b_.lock();
    if (!lb || !lb->Sys().DNSManager.IsSet()) return platform::NewError("DNS manager not available");
    const std::shared_ptr<dns::Manager> m = lb->Sys().DNSManager.Get();
    if (!m || !m->GetResolver()) return platform::NewError("DNS manager not available");
    return m->GetResolver()->HandlePeerDNSQuery(ctx, query, from, allow);
  }

 private:
  const std::weak_ptr<LocalBackend> b_;
};

}  // namespace

std::shared_ptr<peerDNSQueryHandler> newPeerDNSQueryHandler(std::weak_ptr<LocalBackend> b) {
  return std::make_shared<managerDNSQueryHandler>(std::move(b));
}

bool peerAPIHandler::allowExitNodeDNSProxyToServeName(std::string_view name) const {
  std::shared_ptr<ipnlocal::LocalBackend> lb = ps->b.lock();
  return lb && lb->allowExitNodeDNSProxyToServeName(name);
}

std::pair<bool, DNSNameFilter> peerAPIHandler::isPeerAPIDNSAllowed(const http::Request& r) const {
  // The filter may outlive the request; it holds the backend weakly, as the
  // server does.
  DNSNameFilter base = [b = ps->b](std::string_view name) {
    std::shared_ptr<ipnlocal::LocalBackend> lb = b.lock();
    return lb && lb->allowExitNodeDNSProxyToServeName(name);
  };
  if (selfNode.Tags().empty() && peerNode.Tags().empty() && isSelf) return {true, base};
  if (!remoteAddr.Address().IsValid()) return {false, {}};
  std::vector<DNSNameFilter> filters;
  for (const peerDNSAccessChecker& check : peerDNSAccessCheckers()) {
    auto [allowed, f] = check(const_cast<peerAPIHandler&>(*this), r);
    if (!allowed) continue;
    if (!f) return {true, base};
    filters.push_back(std::move(f));
  }
  if (filters.empty()) return {false, {}};
  return {true, [base, filters](std::string_view name) {
            if (!base(name)) return false;
            return std::any_of(filters.begin(), filters.end(), [&](const DNSNameFilter& f) { return f(name); });
          }};
}

std::pair<std::vector<uint8_t>, std::string> dohQuery(http::Request& r) {
  if (r.method == "GET") {
    const std::string q = r.FormValue("dns");
    if (q.empty()) {
      return {{}, "missing ‘dns’ parameter; try '?dns=' (DoH standard) or use '?q=<name>' for JSON debug mode"};
    }
    // Unpadded base64 carries three bytes in four characters and one or two
    // in a last group of two or three: the decoded size is size * 3 / 4,
    // rounded down, told before anything is decoded.
    if (q.size() * 3 / 4 > kMaxDNSQuery) return {{}, "query too large"};
    auto decoded = platform::encoding::Base64Decode(platform::encoding::kRawURLEncoding, q);
    if (!decoded.ok()) return {{}, "invalid 'dns' base64 encoding"};
    return {std::move(*decoded), {}};
  }
  if (r.method == "POST") {
    if (r.header.Get("Content-Type") != "application/dns-message") return {{}, "unexpected Content-Type"};
    // Reads one byte beyond the limit at most, so an oversized body is told
    // apart without holding more of it.
    std::vector<uint8_t> body(kMaxDNSQuery + 1);
    size_t n = 0;
    while (n < body.size()) {
      platform::io::IoResult got = r.body->Read(std::span(body.data() + n, body.size() - n));
      n += got.n;
      if (got.err == platform::io::ErrEOF) break;
      if (got.err) return {{}, "error reading post body with DNS query"};
    }
    if (n > kMaxDNSQuery) return {{}, "query too large"};
    body.resize(n);
    return {std::move(body), {}};
  }
  return {{}, "bad HTTP method"};
}

platform::Result<std::vector<uint8_t>> dnsQueryForName(std::string_view name, std::string_view type) {
  std::string t(type);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  dnsmessage::Type qtype = dnsmessage::Type::A;
  if (t == "txt") qtype = dnsmessage::Type::TXT;
  if (t == "aaaa") qtype = dnsmessage::Type::AAAA;
  std::string fqdn(name);
  if (!fqdn.ends_with('.')) fqdn += '.';
  auto n = dnsmessage::Name::New(fqdn);
  if (!n.ok()) return n.error();
  dnsmessage::Header h;
  h.ID = 1;
  h.RecursionDesired = true;
  dnsmessage::Builder b({}, h);
  if (Error err = b.StartQuestions()) return err;
  if (Error err = b.AddQuestion(dnsmessage::Question{*n, qtype, dnsmessage::Class::INET})) return err;
  return b.Finish();
}

namespace {

// The addresses and texts of a reply's answers, or the reason there are
// none to show.
platform::Result<std::vector<std::string>> prettyDNSAnswers(std::span<const uint8_t> reply) {
  dnsmessage::Parser p;
  auto h = p.Start(reply);
  if (!h.ok()) return h.error();
  if (h->RCode != dnsmessage::RCode::Success) return platform::Errorf("DNS RCode = %v", h->RCode);
  if (Error err = p.SkipAllQuestions()) return err;
  std::vector<std::string> out;
  for (;;) {
    auto rh = p.NextHeader(dnsmessage::Section::Answers);
    if (!rh.ok()) {
      if (platform::Is(rh.error(), dnsmessage::ErrSectionDone)) return out;
      return rh.error();
    }
    if (rh->Class != dnsmessage::Class::INET) {
      if (Error err = p.SkipResource()) return err;
      continue;
    }
    switch (rh->Type) {
      case dnsmessage::Type::A: {
        auto a = p.AResource();
        if (!a.ok()) return a.error();
        out.push_back(Addr::From4(a->A).String());
        break;
      }
      case dnsmessage::Type::AAAA: {
        auto a = p.AAAAResource();
        if (!a.ok()) return a.error();
        out.push_back(Addr::From16(a->AAAA).String());
        break;
      }
      case dnsmessage::Type::TXT: {
        auto txt = p.TXTResource();
        if (!txt.ok()) return txt.error();
        for (std::string& s : txt->TXT) out.push_back(std::move(s));
        break;
      }
      default:
        if (Error err = p.SkipResource()) return err;
    }
  }
}

}  // namespace

Error writePrettyDNSReply(std::string& out, std::span<const uint8_t> reply) {
  auto answers = prettyDNSAnswers(reply);
  platform::json::Writer jw(out);
  if (!answers.ok()) {
    jw.BeginObject();
    jw.Key("Error");
    jw.String(answers.error().Message());
    jw.EndObject();
  } else if (answers->empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const std::string& s : *answers) jw.String(s);
    jw.EndArray();
  }
  out += '\n';
  return answers.ok() ? Error() : answers.error();
}

void peerAPIHandler::handleDNSQuery(http::ResponseWriter& w, http::Request& r) {
  if (!ps->resolver) return http::ErrorReply(w, "DNS not wired up", 501);
  auto [allowed, name_filter] = isPeerAPIDNSAllowed(r);
  if (!allowed) return http::ErrorReply(w, "DNS access denied", 403);
  auto [query, public_err] = dohQuery(r);
  bool pretty = false;
  if (!public_err.empty() && r.method == "GET") {
    if (const std::string q = r.FormValue("q"); !q.empty()) {
      auto built = dnsQueryForName(q, r.FormValue("t"));
      if (built.ok()) {
        query = std::move(*built);
        public_err.clear();
        pretty = true;
      } else {
        public_err = "invalid name in ‘q’ parameter";
      }
    }
  }
  if (!public_err.empty()) return http::ErrorReply(w, public_err, 400);

  std::shared_ptr<ipnlocal::LocalBackend> lb = ps->b.lock();
  if (!lb) return http::ErrorReply(w, "DNS forwarding error", 500);
  auto [ctx, cancel] = platform::WithTimeout(r.ctx, kDNSQueryTimeout, lb->Clock());
  platform::Result<std::vector<uint8_t>> res = ps->resolver->HandlePeerDNSQuery(ctx, query, remoteAddr, name_filter);
  const Error ctx_err = ctx.Err();
  cancel();
  if (!res.ok()) {
    logf("handleDNS fwd error: %v", res.error());
    if (ctx_err) return http::ErrorReply(w, ctx_err.Message(), 500);
    return http::ErrorReply(w, "DNS forwarding error", 500);
  }
  // An app connector learns the addresses of its domains from the answers.
  if (lb->OfferingAppConnector()) {
    if (Error err = lb->ObserveDNSResponse(*res)) logf("ObserveDNSResponse error: %v", err);
  }

  if (pretty) {
    w.Header().Set("Content-Type", "application/json");
    std::string out;
    (void)writePrettyDNSReply(out, *res);  // a bad reply is written as its error; the status stays 200
    (void)w.Write(out);  // the caller may be gone
    return;
  }
  w.Header().Set("Content-Type", "application/dns-message");
  w.Header().Set("Content-Length", std::to_string(res->size()));
  (void)w.Write(*res);  // the caller may be gone
}

}  // namespace vd::ipnlocal
