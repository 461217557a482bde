// The transport's debug page: relay connections, the path-address index
// and every endpoint's paths. It only reads; the text is built under the
// locks and written by the caller after they are released, so a client
// that reads slowly holds up nothing.
#include <algorithm>

#include "platform/fmt/fmt.h"
#include "platform/http/fileserver.h"
#include "wgengine/rozivodod/transport.h"

namespace vd::rozivodod {

namespace {

// Drops the brackets around a short key so that the text can serve as an element id. The address
// index and the headings must both use this form, or the links between them break.
std::string trimmedShort(const key::NodePublic& k) {
  std::string s = k.ShortString();
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

// An unset time prints as "-", since subtracting it from now would give a meaningless age.
std::string age(Time now, Time t) {
  if (t.IsZero()) return "-";
  return now.Sub(t).Round(platform::Millisecond).String();
}

// ip:ports by address (IPv4 first, then by value), then port.
bool addrPortLess(const AddrPort& a, const AddrPort& b) {
  if (a.Address() != b.Address()) {
    if (a.Address().Is4() != b.Address().Is4()) return a.Address().Is4();
    return a.Address() < b.Address();
  }
  return a.Port() < b.Port();
}

// VNI matters only between equal ip:ports, which keeps the paths through one relay address next to
// each other.
bool epAddrLess(const epAddr& a, const epAddr& b) {
  if (!(a.ap == b.ap)) return addrPortLess(a.ap, b.ap);
  return a.vni.Get() < b.vni.Get();
}

// Takes the first label of the node name, then the whole name if it has no dot, then the reported
// host name: "host.example.net" gives "host". A null node gives an empty string. The result is not
// escaped; the caller does that.
std::string peerDebugName(const veldcfg::Node* n) {
  if (!n) return "";
  if (const auto dot = n->Name.find('.'); dot != std::string::npos) return n->Name.substr(0, dot);
  if (!n->Name.empty()) return n->Name;
  const veldcfg::Hostinfo* hi = n->Hostinfo.get();
  return hi ? hi->Hostname : "";
}

}  // namespace

// Runs with the transport's mu_ held and takes the endpoint's own mu_ inside it, so code holding
// an endpoint's lock must not wait for the transport's.
void endpoint::appendDebugHTML(std::string& out, Time now) {
  const bool everReceived = !lastRecvWG.Load().IsZero();
  platform::MutexLock l(mu_);
  // An endpoint with no recorded send and no WireGuard packet received adds nothing, which leaves
  // just its heading on the page.
  if (path_.lastSendExt().IsZero() && !everReceived) return;
  const addrQuality& best = path_.bestAddr();
  // The "for" value is the trust time left, and turns negative once trust has run out.
  platform::Appendf(out, "<p>Best: <b>%v</b>, %v ago (for %v)</p>\n", best.String(), age(now, path_.bestAddrAt()),
                    path_.trustBestAddrUntil().Sub(now).Round(platform::Millisecond));
  platform::Appendf(out, "<p>heartbeating: %v</p>\n", path_.heartbeatRunning());
  platform::Appendf(out, "<p>lastSend: %v ago</p>\n", age(now, path_.lastSendExt()));
  platform::Appendf(out, "<p>lastFullPing: %v ago</p>\n", age(now, path_.lastFullPing()));
  out += "<p>Endpoints:</p><ul>";
  // The addresses are copied out and sorted so that the list order does not depend on the
  // candidate map's.
  std::vector<AddrPort> aps;
  for (const auto& [ap, _] : path_.candidates()) aps.push_back(ap);
  std::sort(aps.begin(), aps.end(), addrPortLess);
  for (const AddrPort& ap : aps) {
    const endpointState& st = path_.candidates().at(ap);
    // Candidates are bare ip:ports, so a best path with a VNI marks none of them: it runs through
    // a relay even if the ip:port is the same.
    if (ap == best.addr.ap && !best.addr.vni.IsSet()) {
      platform::Appendf(out, "<li><b>%s</b>: (best)<ul>", ap.String());
    } else {
      platform::Appendf(out, "<li>%s: ...<ul>", ap.String());
    }
    platform::Appendf(out, "<li>lastPing: %v ago</li>\n", age(now, st.lastPing));
    if (st.lastGotPing.IsZero()) {
      out += "<li>disco-learned-at: -</li>\n";
    } else {
      platform::Appendf(out, "<li>disco-learned-at: %v ago</li>\n", now.Sub(st.lastGotPing).Round(platform::Second));
    }
    platform::Appendf(out, "<li>callMeMaybeTime: %v</li>\n", st.callMeMaybeTime.String());
    const size_t n = st.recentPongs.size();
    for (size_t i = 0; i < std::min<size_t>(5, n); ++i) {
      // Walks the ring backwards from recentPong, at most five entries. With n = 8 and recentPong
      // = 2 it visits 2, 1, 0, 7, 6; adding n before subtracting i keeps the unsigned index from
      // wrapping below zero. With no pongs the loop body, and so the modulo by n, never runs.
      const pongReply& p = st.recentPongs[(st.recentPong + n - i) % n];
      // 100'000 ns rounds the latency to a tenth of a millisecond.
      platform::Appendf(out, "<li>pong %v ago: in %v, from %v src %v</li>\n", age(now, p.pongAt),
                        p.latency.Round(platform::Duration(100'000)), p.from.String(), p.pongSrc.String());
    }
    out += "</ul></li>\n";
  }
  out += "</ul>";
}

// mu_ stays held until the text is complete, because the node pointers gathered below belong to
// peersByID_.
std::string Transport::DebugPageHTML() {
  platform::MutexLock l(mu_);
  const Time now = clock_.Now();
  std::string out = "<h1>rozivodod</h1>";
  out += "<h2 id=derp><a href=#derp>#</a> DERP</h2><ul>";
  if (derpMap_ && activeDerp_) {
    for (const auto& [id, ad] : *activeDerp_) {
      auto r = derpMap_->Regions.find(id);
      // The region code comes from the relay map, so a connection whose region is absent or null
      // there is left out.
      if (r == derpMap_->Regions.end() || !r->second) continue;
      const Time lastWrite = Time::FromUnixNano(ad.lastWrite ? ad.lastWrite->load() : 0);
      platform::Appendf(out, "<li>%s %d - %v: created %v ago, write %v ago</li>\n", id == myDerp_ ? "\U0001F3E0" : "",
                        id, platform::http::HTMLEscape(r->second->RegionCode),
                        now.Sub(ad.createTime).Round(platform::Second), now.Sub(lastWrite).Round(platform::Second));
    }
  }
  out += "</ul>\n";
  out += "<h2 id=ipport><a href=#ipport>#</a> ip:port to endpoint</h2><ul>";
  // One snapshot of the endpoints serves both the address index and the list by key.
  std::vector<endpointPtr> eps;
  peerMap_.forEachEndpoint([&](const endpointPtr& ep) { eps.push_back(ep); });
  std::vector<std::pair<epAddr, endpointPtr>> byAddr;
  for (const endpointPtr& ep : eps) {
    // An endpoint reachable at several addresses gets one index row for each.
    for (const epAddr& a : peerMap_.epAddrsOf(ep->publicKey)) byAddr.emplace_back(a, ep);
  }
  std::sort(byAddr.begin(), byAddr.end(), [](const auto& a, const auto& b) { return epAddrLess(a.first, b.first); });
  for (const auto& [a, ep] : byAddr) {
    platform::Appendf(out, "<li>%v: <a href='#%v'>%v</a></li>\n", a.String(), trimmedShort(ep->publicKey),
                      ep->publicKey.ShortString());
  }
  out += "</ul>\n";
  out += "<h2 id=bykey><a href=#bykey>#</a> endpoints by key</h2>";
  // peersByID_ is keyed by node ID while endpoints know their public key, so this builds the
  // lookup by key once instead of scanning the peers for each endpoint.
  std::map<key::NodePublic, const veldcfg::Node*> nodes;
  for (const auto& [_, n] : peersByID_) {
    if (n.valid()) nodes[n.get()->Key] = n.get();
  }
  // Ordering by raw key bytes keeps each peer's place steady between page loads.
  std::sort(eps.begin(), eps.end(),
            [](const endpointPtr& a, const endpointPtr& b) { return a->publicKey.Raw32() < b->publicKey.Raw32(); });
  for (const endpointPtr& ep : eps) {
    const std::string t = trimmedShort(ep->publicKey);
    auto n = nodes.find(ep->publicKey);
    // Peer names are escaped because they go into HTML as text; an endpoint with no matching node
    // gets an empty name.
    platform::Appendf(out, "<h3 id=%v><a href='#%v'>%v</a> - %s</h3>\n", t, t, ep->publicKey.ShortString(),
                      platform::http::HTMLEscape(peerDebugName(n == nodes.end() ? nullptr : n->second)));
    ep->appendDebugHTML(out, now);
  }
  return out;
}

}  // namespace vd::rozivodod
