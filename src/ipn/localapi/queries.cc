/*
 * Answers who is behind an address or node key, which peer or user has an ID, and how a ping went.
 * Each registered route goes through withBackend, which wraps the node's backend in a
 * backendQueries for that one request and passes it to the serve function as the narrow interface
 * that function takes. The serve functions check the request's parameters before they ask the
 * backend, so malformed main parameters cost no backend call. Whois alone makes two calls: it
 * finds the node first and then asks for capabilities by that node's first address.
 */
#include "ipn/localapi/queries.h"

#include <charconv>

#include "ipn/apitype/apitype.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/localapi/routes.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"

namespace vd::localapi {

namespace {

namespace json = platform::json;

// A positive decimal ID that fits 64 signed bits.
std::optional<int64_t> parseID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so comparing end with the end of the
  // text refuses "5x". A number too large for 64 bits, such as 99999999999999999999, sets ec. A
  // minus sign does parse, which leaves "-5" and "0" to the last test.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// The node backend behind the narrow interfaces. The capability questions
// go to the current node view, as the backend's own PeerCaps does.
class backendQueries final : public localBackendWhoIsMethods,
                             public peerByIDBackend,
                             public userProfileBackend,
                             public pingBackend {
 public:
  explicit backendQueries(ipnlocal::LocalBackend& b) : b_(b) {}

  veldcfg::PeerCapMap PeerCaps(const Addr& src) override { return b_.PeerCaps(src); }
  veldcfg::PeerCapMap PeerCapsForIP(const Addr& src, const Addr& dst) override { return b_.PeerCapsForIP(src, dst); }
  veldcfg::PeerCapMap PeerCapsForService(const Addr& src, const veldcfg::ServiceName& svc) override {
    return b_.PeerCapsForService(src, svc);
  }
  WhoIsAnswer WhoIs(std::string_view proto, const AddrPort& ipp) override { return b_.WhoIs(proto, ipp); }
  WhoIsAnswer WhoIsNodeKey(const key::NodePublic& k) override { return b_.WhoIsNodeKey(k); }
  std::pair<veldcfg::NodeView, bool> PeerByID(veldcfg::NodeID id) override { return b_.PeerByID(id); }
  std::pair<veldcfg::UserProfile, bool> UserProfile(veldcfg::UserID id) override {
    // The backend answers with a view, while the interface promises the plain struct, hence the
    // conversion.
    auto [profile, ok] = b_.UserProfile(id);
    return {profile.AsStruct(), ok};
  }
  platform::Result<ipnstate::PingResult> Ping(const platform::Context& ctx, const Addr& ip, std::string_view type,
                                              int size) override {
    return b_.Ping(ctx, ip, type, size);
  }

 private:
  // Not owned. The adapter lives on the stack for one request, so the backend has only to outlive
  // that request.
  ipnlocal::LocalBackend& b_;
};

// A route over the node's own backend.
template <auto serve>
void withBackend(Handler& h, http::ResponseWriter& w, http::Request& r) {
  // The serve function is a template argument and not a captured value, so each instance is an
  // ordinary function that addRoute can take.
  backendQueries q(*h.b);
  serve(h, w, r, q);
}

}  // namespace

void registerQueryRoutes() {
  addRoute("whois", withBackend<serveWhoIsWithBackend>);
  addRoute("peer-by-id", withBackend<servePeerByIDWithBackend>);
  addRoute("user-profile", withBackend<serveUserProfileWithBackend>);
  addRoute("ping", withBackend<servePingWithBackend>);
}

void serveWhoIsWithBackend(Handler& h, http::ResponseWriter& w, http::Request& r, localBackendWhoIsMethods& b) {
  if (!h.PermitRead) return Error(w, "whois access denied", http::StatusForbidden);
  http::Values form = Form(r);
  std::string addr = form.Get("addr");
  if (addr.empty()) return Error(w, "missing 'addr' parameter", http::StatusBadRequest);
  WhoIsAnswer found;
  // The "nodekey:" prefix alone chooses the lookup, and it stays on the text that is parsed.
  if (addr.starts_with("nodekey:")) {
    key::NodePublic k;
    if (k.UnmarshalText(addr)) return Error(w, "invalid nodekey in 'addr' parameter", http::StatusBadRequest);
    found = b.WhoIsNodeKey(k);
  } else {
    AddrPort ipp;
    if (auto ip = platform::net::ParseAddr(addr); ip.ok()) {
      ipp = AddrPort(*ip, 0);
    } else if (auto ap = platform::net::ParseAddrPort(addr); ap.ok()) {
      ipp = *ap;
    } else {
      return Error(w, "invalid 'addr' parameter", http::StatusBadRequest);
    }
    found = b.WhoIs(form.Get("proto"), ipp);
  }
  // The names refer into found itself, so moving user below empties that tuple's profile; it must
  // not be read again afterwards.
  auto& [node, user, ok] = found;
  if (!ok) return Error(w, "no match for IP:port", http::StatusNotFound);
  apitype::WhoIsResponse res;
  res.Node = std::make_shared<veldcfg::Node>(node.get()->Clone());
  res.UserProfile = std::make_shared<veldcfg::UserProfile>(std::move(user));
  // A node without addresses keeps an empty CapMap, and in that case svc_name and dst_ip are not
  // looked at.
  if (!res.Node->Addresses.empty()) {
    Addr first = res.Node->Addresses.front().Address();
    // The service name wins when both svc_name and dst_ip are given. With neither, the
    // capabilities are asked for the source address alone.
    if (std::string svc = form.Get("svc_name"); !svc.empty()) {
      veldcfg::ServiceName name(svc);
      // A true result is the validation error: "web" is refused, while "svc:web" passes.
      if (name.Validate()) return Error(w, "invalid svc_name", http::StatusBadRequest);
      res.CapMap = b.PeerCapsForService(first, name);
    } else if (std::string dst = form.Get("dst_ip"); !dst.empty()) {
      auto dst_ip = platform::net::ParseAddr(dst);
      if (!dst_ip.ok()) return Error(w, "invalid dst_ip", http::StatusBadRequest);
      res.CapMap = b.PeerCapsForIP(first, *dst_ip);
    } else {
      res.CapMap = b.PeerCaps(first);
    }
  }
  std::string out;
  // The reply is encoded completely before anything is written, so a failure here can still be
  // answered with status 500.
  if (json::MarshalTo(out, res, json::WriteOptions{"", "\t", true})) {
    return Error(w, "JSON encoding error", http::StatusInternalServerError);
  }
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(out);  // the caller may have left
}

void servePeerByIDWithBackend(Handler& h, http::ResponseWriter& w, http::Request& r, peerByIDBackend& b) {
  if (!h.PermitRead) return Error(w, "peer-by-id access denied", http::StatusForbidden);
  std::optional<int64_t> id = parseID(Form(r).Get("id"));
  if (!id) return Error(w, "invalid 'id' parameter", http::StatusBadRequest);
  // A well-formed ID that matches nobody gives 404, which keeps it apart from the 400 for text
  // that is no ID.
  auto [node, ok] = b.PeerByID(veldcfg::NodeID(*id));
  if (!ok) return Error(w, "no peer with that NodeID", http::StatusNotFound);
  WriteJSON(w, node.get()->Clone(), true);
}

void serveUserProfileWithBackend(Handler& h, http::ResponseWriter& w, http::Request& r, userProfileBackend& b) {
  if (!h.PermitRead) return Error(w, "user-profile access denied", http::StatusForbidden);
  std::optional<int64_t> id = parseID(Form(r).Get("id"));
  if (!id) return Error(w, "invalid 'id' parameter", http::StatusBadRequest);
  // UserID is a separate type from NodeID, so the same number may name a peer there and an
  // unrelated user here.
  auto [profile, ok] = b.UserProfile(veldcfg::UserID(*id));
  if (!ok) return Error(w, "no user with that UserID", http::StatusNotFound);
  WriteJSON(w, profile, true);
}

void servePingWithBackend(Handler&, http::ResponseWriter& w, http::Request& r, pingBackend& b) {
  // A wrong method gets 400 here rather than 405.
  if (r.method != "POST") return Error(w, "want POST", http::StatusBadRequest);
  http::Values form = Form(r);
  std::string ip_text = form.Get("ip");
  if (ip_text.empty()) return Error(w, "missing 'ip' parameter", http::StatusBadRequest);
  auto ip = platform::net::ParseAddr(ip_text);
  if (!ip.ok()) return Error(w, "invalid IP", http::StatusBadRequest);
  std::string type = form.Get("type");
  if (type.empty()) return Error(w, "missing 'type' parameter", http::StatusBadRequest);
  // Stays 0 when the parameter is absent, so an explicit size=0 and no size look the same to the
  // backend.
  int size = 0;
  if (std::string s = form.Get("size"); !s.empty()) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), size);
    if (ec != std::errc() || end != s.data() + s.size()) {
      return Error(w, "invalid 'size' parameter", http::StatusBadRequest);
    }
    // Only a nonzero size is tied to the disco type; size=0 is accepted with any type.
    if (size != 0 && type != "disco") {
      return Error(w, "'size' parameter is only supported with disco pings", http::StatusBadRequest);
    }
    // The limit itself is allowed: 1948 goes through and 1949 is refused before the backend is
    // asked.
    if (size > kMaxDiscoPingSize) {
      return Error(w, platform::Sprintf("maximum value for 'size' is %v", kMaxDiscoPingSize), http::StatusBadRequest);
    }
  }
  auto res = b.Ping(r.ctx, *ip, type, size);
  // Failures of the ping itself are answered as JSON, unlike the plain-text parameter errors
  // above.
  if (!res.ok()) return WriteErrorJSON(w, res.error());
  WriteJSON(w, *res);
}

}  // namespace vd::localapi
