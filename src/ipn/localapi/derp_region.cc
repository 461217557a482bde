// "debug-derp-region": checks one relay region of the node's DERP map from
// this machine and answers with findings sorted into information, warnings
// and errors. For each relay node: TCP and TLS over IPv4 and IPv6, a
// captive-portal probe over plain HTTP, five DERP connections with a
// throw-away node key (to see which server keys answer) and a STUN binding
// request over IPv4. Every failure becomes an entry of the report; the node's
// own state is never changed.

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "derp/derphttp/client.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/routes.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "net/stun/stun.h"
#include "net/tlsdial/expected.h"
#include "net/tlsdial/tlsdial.h"
#include "net/vddial/vddial.h"
#include "platform/chan/chan.h"
#include "platform/chan/select.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/net/context_deadline.h"
#include "platform/net/dial.h"
#include "platform/net/resolver.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"
#include "types/key/node.h"
#include "vdd/vdd.h"
#include "veldcfg/derpmap.h"

namespace vd::localapi {

namespace {

using http::Request;
using http::ResponseWriter;
using platform::Sprintf;

constexpr std::string_view kHashPrefix = "sha256-raw:";
constexpr int kDERPAttempts = 5;
constexpr platform::Duration kSTUNTimeout = 5 * platform::Second;
// The captive-portal probe has no deadline of its own in the request; a
// port 80 that swallows packets must not hold the report for long.
constexpr platform::Duration kCaptivePortalTimeout = 10 * platform::Second;

// The TLS client configuration for one relay node: the dial path's, with
// the node's host name, and its certificate name's check when it has one.
platform::tls::Config tlsConfigForNode(const veldcfg::DERPNode& node) {
  platform::tls::Config cfg = tlsdial::Config(health::Tracker(), nullptr);
  cfg.server_name = node.HostName;
  if (node.CertName.empty()) return cfg;
  if (node.CertName.starts_with(kHashPrefix)) {
    tlsdial::SetConfigExpectedCertHash(cfg, node.CertName.substr(kHashPrefix.size()));
    return cfg;
  }
  tlsdial::SetConfigExpectedCert(cfg, node.CertName);
  return cfg;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

class regionCheck {
 public:
  regionCheck(Handler& h, const platform::Context& ctx, ipnstate::DebugDERPRegionReport& st)
      : h_(h), ctx_(ctx), st_(st) {}

  void run(const std::string& region_text) {
    std::shared_ptr<const veldcfg::DERPMap> dm = h_.b->currentNode()->DERPMap();
    if (!dm) return addError("no DERP map (not connected?)");
    std::shared_ptr<const veldcfg::DERPRegion> reg = findRegion(*dm, region_text);
    if (!reg) return addError(Sprintf("no such region %q in DERP map", region_text));
    addInfo(Sprintf("Region %v == %q", reg->RegionID, reg->RegionCode));
    if (dm->Regions.size() == 1) {
      addWarning(
          "Having only a single DERP region (i.e. removing the default Veldrosin-provided regions) is a single "
          "point of failure and could hamper connectivity");
    }
    if (reg->Avoid) addWarning("Region is marked with Avoid bit");
    if (reg->Nodes.empty()) return addError("Region has no nodes defined");
    for (const auto& node : reg->Nodes) {
      if (node) checkNode(*reg, *node);
    }
  }

 private:
  void addInfo(std::string s) { st_.Info.push_back(std::move(s)); }
  void addWarning(std::string s) { st_.Warnings.push_back(std::move(s)); }
  void addError(std::string s) { st_.Errors.push_back(std::move(s)); }

  // By ID when the text is one, else by exact code.
  static std::shared_ptr<const veldcfg::DERPRegion> findRegion(const veldcfg::DERPMap& dm, const std::string& text) {
    if (auto id = veldcfg::ParseDERPRegionID(text); id.ok()) {
      auto it = dm.Regions.find(*id);
      return it == dm.Regions.end() ? nullptr : it->second;
    }
    for (const auto& [id, r] : dm.Regions) {
      if (r && r->RegionCode == text) return r;
    }
    return nullptr;
  }

  void checkNode(const veldcfg::DERPRegion& reg, const veldcfg::DERPNode& node) {
    if (node.STUNOnly) {
      addInfo(Sprintf("Node %q is marked STUNOnly; skipped non-STUN checks", node.HostName));
      return checkSTUN4(node);
    }
    const bool reachable = checkConnectivity(node);
    if (!checkCaptivePortal(node)) return;
    if (!reachable) return;
    checkDERPConnections(reg, node);
    checkSTUN4(node);
  }

  // Whether TLS worked over IPv4 or IPv6.
  bool checkConnectivity(const veldcfg::DERPNode& node) {
    const int port = node.DERPPort == 0 ? 443 : node.DERPPort;
    const bool v4 = checkFamily(node, node.IPv4, "tcp4", "IPv4", port);
    const bool v6 = checkFamily(node, node.IPv6, "tcp6", "IPv6", port);
    if (v6 && !v4) addWarning(Sprintf("Node %q only has IPv6 connectivity, not IPv4", node.HostName));
    if (v4 && v6) addInfo(Sprintf("Node %q has working IPv4 and IPv6 connectivity", node.HostName));
    return v4 || v6;
  }

  bool checkFamily(const veldcfg::DERPNode& node, const std::string& ip, std::string_view network,
                   std::string_view family, int port) {
    const std::string addr = joinHostPort(ip.empty() ? node.HostName : ip, port);
    auto conn = platform::net::Dialer{}.Dial(ctx_, network, addr);
    if (!conn.ok()) {
      addError(Sprintf("Error connecting to node %q @ %q over %s: %v", node.HostName, addr, family, conn.error()));
      return false;
    }
    std::unique_ptr<platform::tls::Conn> tls = platform::tls::Client(std::move(*conn), tlsConfigForNode(node));
    platform::Error err;
    {
      // The handshake ends with the request.
      platform::net::ContextDeadline bound(ctx_, *tls);
      err = bound.err() ? bound.err() : tls->Handshake();
    }
    (void)tls->Close();
    if (err) {
      addError(Sprintf("Error upgrading connection to node %q @ %q to TLS over %s: %v", node.HostName, addr, family,
                       err));
      return false;
    }
    return true;
  }

  // False when the node is finished (the request could not be built).
  bool checkCaptivePortal(const veldcfg::DERPNode& node) {
    const std::string url =
        Sprintf("http://%s/generate_204?t=%d", node.HostName, platform::Time::Now().Unix());
    auto req = http::NewRequest("GET", url);
    if (!req.ok()) {
      addWarning(Sprintf("Internal error creating request for captive portal check: %v", req.error()));
      return false;
    }
    req->header.Set("Cache-Control", "no-cache, no-store, must-revalidate, no-transform, max-age=0");
    // Outside the node's dialer and the request's context, on a deadline of
    // its own.
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), kCaptivePortalTimeout);
    http::Client client;
    auto res = client.Do(ctx, *req);
    if (!res.ok()) {
      addWarning(Sprintf("Error making request to the captive portal check %q; is port 80 blocked?", url));
    } else if (res->body) {
      (void)res->body->Close();
    }
    cancel();
    return true;
  }

  void checkDERPConnections(const veldcfg::DERPRegion& reg, const veldcfg::DERPNode& node) {
    const key::NodePrivate priv = key::NewNode();
    auto only_node = std::make_shared<veldcfg::DERPRegion>();
    only_node->RegionID = reg.RegionID;
    only_node->RegionCode = reg.RegionCode;
    only_node->RegionName = reg.RegionName;
    only_node->Nodes.push_back(std::make_shared<veldcfg::DERPNode>(node));
    std::shared_ptr<netmon::Monitor> net_mon = h_.b->Sys().Dialer.Get()->NetMon();
    std::set<key::NodePublic> server_keys;
    bool connected_once = false;
    for (int i = 0; i < kDERPAttempts; ++i) {
      std::unique_ptr<derphttp::Client> c = derphttp::Client::NewRegionClient(
          priv, h_.logf, net_mon, [only_node] { return std::shared_ptr<const veldcfg::DERPRegion>(only_node); });
      if (platform::Error err = c->Connect(ctx_)) {
        addError(Sprintf("Error connecting to node %q @ try %d: %v", node.HostName, i, err));
      } else {
        if (!connected_once) {
          addInfo(Sprintf("Successfully established a DERP connection with node %q", node.HostName));
          connected_once = true;
        }
        server_keys.insert(c->ServerPublicKey());
      }
      (void)c->Close();
    }
    if (server_keys.size() > 1) {
      addError(Sprintf("Received multiple server public keys (%d); is the DERP server behind a load balancer?",
                       server_keys.size()));
    }
  }

  void checkSTUN4(const veldcfg::DERPNode& node) {
    platform::net::ListenConfig lc = netns::Listener(h_.logf, h_.b->Sys().Dialer.Get()->NetMon());
    auto pc = lc.ListenPacket("udp4", ":0");
    if (!pc.ok()) return addError(Sprintf("Error creating IPv4 STUN listener: %v", pc.error()));
    std::shared_ptr<platform::net::PacketConn> conn = std::move(*pc);
    // Counted from here, and independent of the request.
    platform::Context ctx;
    platform::CancelFunc cancel;
    std::tie(ctx, cancel) = platform::WithTimeout(platform::Background(), kSTUNTimeout);

    platform::net::Addr ip;
    if (!node.IPv4.empty()) {
      auto parsed = platform::net::ParseAddr(node.IPv4);
      if (!parsed.ok() || !parsed->Is4()) {
        cancel();
        (void)conn->Close();
        return;
      }
      ip = *parsed;
    } else {
      auto ips = platform::net::DefaultResolver()->LookupIP(ctx, "ip4", node.HostName);
      if (!ips.ok() || ips->empty()) {
        addError(Sprintf("Error resolving node %q IPv4 addresses: %v", node.HostName,
                         ips.ok() ? platform::NewError("no addresses") : ips.error()));
        cancel();
        (void)conn->Close();
        return;
      }
      ip = ips->front();
    }
    const platform::net::AddrPort target(ip, static_cast<uint16_t>(node.STUNPort == 0 ? 3478 : node.STUNPort));

    const stun::TxID tx = platform::crypto::RandomArray<12>();
    const stun::RequestBytes req = stun::Request(tx);

    platform::Chan<platform::net::AddrPort> got(1);
    // The reader and the guard run on the task pool, which a process out of
    // threads makes them wait for instead of failing to start them.
    platform::WaitGroup helpers;
    helpers.Go([conn, tx, got]() mutable {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        auto r = conn->ReadFrom(buf);
        if (!r.ok()) return;
        std::span<const uint8_t> b(buf.data(), r->n);
        if (!stun::Is(b) || !r->addr.IsValid()) continue;
        stun::Response res = stun::ParseResponse(b);
        if (res.err || res.tx != tx) continue;
        (void)got.TrySend(res.addr);
        return;
      }
    });
    // The guard: the socket closes when the check ends or the 5 s run out,
    // which ends the reader.
    platform::Event finished;
    helpers.Go([&] {
      platform::Select(platform::OnEvent(finished), platform::OnEvent(ctx.Done()));
      (void)conn->Close();
    });

    if (platform::net::IoResult w = conn->WriteTo(req, target); w.err) {
      addError(Sprintf("Error sending IPv4 STUN packet to %v (%q): %v", target, node.HostName, w.err));
    } else {
      std::optional<platform::net::AddrPort> mapped;
      platform::Select(platform::OnRecv(got, [&](std::optional<platform::net::AddrPort> v) { mapped = v; }),
                       platform::OnEvent(ctx.Done()));
      if (mapped) {
        addInfo(Sprintf("Node %q returned IPv4 STUN response: %v", node.HostName, *mapped));
      } else {
        addWarning(Sprintf("Node %q did not return a IPv4 STUN response", node.HostName));
      }
    }
    finished.Set();
    helpers.Wait();
    cancel();
  }

  Handler& h_;
  const platform::Context& ctx_;
  ipnstate::DebugDERPRegionReport& st_;
};

void serveDebugDERPRegion(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "debug access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "POST required", http::StatusMethodNotAllowed);
  ipnstate::DebugDERPRegionReport st;
  regionCheck(h, r.ctx, st).run(Form(r).Get("region"));
  w.Header().Set("Content-Type", "application/json");
  (void)w.Write(platform::json::Marshal(st));  // one object, no line break after it
}

}  // namespace

void registerDERPRegionRoute() { addRoute("debug-derp-region", serveDebugDERPRegion); }

}  // namespace vd::localapi
