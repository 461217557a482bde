/*
 * Finds UPnP gateways from their discovery replies and asks one of them to forward a UDP port.
 * Replies are parsed and collected by handleUPnPResponse, then sorted, merged and kept in the
 * client by storeUPnPResponses. getUPnPPortMapping later copies that list under mu_ and, without
 * the lock, tries one device after another: fetch its description, choose a WAN connection
 * service, learn the external address, add the mapping. The first success is stored under mu_
 * again. The HTTP client travels to the service calls inside the context, so it must be attached
 * before a device is asked.
 */
#include "net/portmapper/upnp.h"

#include <algorithm>
#include <charconv>

#include "net/netns/netns.h"
#include "net/portmapper/internal.h"
#include "net/portmapper/metrics.h"
#include "net/portmapper/portmapper.h"
#include "platform/fmt/fmt.h"
#include "platform/http/client.h"
#include "platform/http/client_wire.h"
#include "platform/net/dial.h"
#include "util/rands/rands.h"

namespace vd::portmapper {

using platform::Errorf;
using platform::NewError;
using platform::Second;
using platform::Sprintf;

namespace {

// Must equal kUPnPLeaseSec: that number is sent to the gateway, and this one sets the mapping's
// goodUntil. Renewal at 3600 seconds leaves the second half of the lease for trying again.
constexpr Duration kUPnPLifetime = 7200 * Second;
constexpr Duration kUPnPRenew = 3600 * Second;
constexpr uint32_t kUPnPLeaseSec = 7200;
constexpr Duration kDescriptionTimeout = 3 * Second;
constexpr Duration kHTTPKeepAlive = 30 * Second;
constexpr Duration kHTTPIdle = 2 * Second;
constexpr std::string_view kDescription = "veldrosin-portmap";

// The empty line at the end closes the request head and must stay. MX: 2 lets a device delay its
// answer by up to two seconds.
constexpr std::string_view kAllServices =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "ST: ssdp:all\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "\r\n";
constexpr std::string_view kIGD =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "\r\n";

using args = std::vector<std::pair<std::string, std::string>>;

// Returns the first match. A missing name and an empty value both give an empty string, which
// parseUint refuses and GetExternalIPAddressCtx passes on to its caller.
std::string valueOf(const args& reply, std::string_view name) {
  for (const auto& [k, v] : reply) {
    if (k == name) return v;
  }
  return {};
}

// The whole string must be a number that fits T. For a uint16_t, "56789" passes, while "70000",
// "80x", "-1", " 80" and an empty string fail. After a failure *out may still have been written
// ("80x" leaves 80), so the result must be checked before *out is used.
template <class T>
bool parseUint(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Sends every request's body again after logging it, and every answer's.
igd::HTTPClientPtr requestLogger(logger::Logf logf, igd::HTTPClientPtr inner) {
  // The count sits behind a shared pointer because the function object is const and may be copied;
  // all copies then number from one sequence. It is atomic so that requests running at the same
  // time get different numbers, and a request and its response share one.
  auto n = std::make_shared<std::atomic<int>>(0);
  return std::make_shared<const igd::HTTPClient>(igd::HTTPClient{
      [logf = std::move(logf), inner = std::move(inner), n](const Context& ctx,
                                                           platform::http::Request& req) -> Result<platform::http::Response> {
        const int i = ++*n;
        std::string body;
        if (req.body) {
          // A body can be read once, so logging it uses it up and a copy must take its place. If
          // the read fails, the request is not sent.
          auto b = platform::http::ReadAll(*req.body);
          (void)req.body->Close();  // read to its end; its replacement goes out
          if (!b) return b.error();
          body = std::move(b).value();
          req.body = platform::http::StringBody(body);
          // The length must match the body that replaced the original.
          req.content_length = static_cast<int64_t>(body.size());
        }
        logf("request[%d]: %s %q body=%q", i, req.method, req.url.String(), body);
        auto resp = inner->Do(ctx, req);
        if (!resp) {
          logf("response[%d]: err=%v", i, resp.error());
          return resp.error();
        }
        auto rb = platform::http::ReadAll(*resp->body);
        (void)resp->body->Close();  // its copy goes back to the caller
        if (!rb) {
          logf("response[%d]: %d bodyErr=%v", i, resp->status_code, rb.error());
          return rb.error();
        }
        logf("response[%d]: %d body=%q", i, resp->status_code, *rb);
        resp->body = platform::http::StringBody(std::move(rb).value());
        return resp;
      }});
}

}  // namespace

std::string_view uPnPPacketAllServices() { return kAllServices; }
std::string_view uPnPPacketIGD() { return kIGD; }

std::string uPnPDiscoResponse::String() const {
  return Sprintf("{Location:%s Server:%s USN:%s}", Location, Server, USN);
}

// Reads the datagram as the head of an HTTP response that has no body. A missing Location is not
// an error here: getUPnPRootDevice later passes over a record whose Location is empty.
Result<uPnPDiscoResponse> parseUPnPDiscoResponse(std::span<const uint8_t> pkt) {
  const std::string_view text(reinterpret_cast<const char*>(pkt.data()), pkt.size());
  auto head = platform::http::wire::ParseHead(text, /*request=*/false, /*no_body=*/true);
  if (!head) return head.error();
  return uPnPDiscoResponse{head->header.Get("Location"), head->header.Get("Server"), head->header.Get("Usn")};
}

// Every datagram adds to upnp_response, and then to either upnp_parse_err or upnp_ok. A reply that
// cannot be parsed leaves *sawUPnP as it was, so the caller's earlier findings stand.
void handleUPnPResponse(const logger::Logf& logf, const AddrPort& src, const Addr& gw, std::span<const uint8_t> pkt,
                        bool* sawUPnP, std::vector<uPnPDiscoResponse>& collected) {
  M().upnp_response->Add(1);
  if (src.Address() != gw) {
    // Used all the same: a gateway may answer from another of its addresses.
    logf("UPnP discovery response from %v, but gateway IP is %v", src.Address(), gw);
  }
  auto meta = parseUPnPDiscoResponse(pkt);
  if (!meta) {
    M().upnp_parse_err->Add(1);
    logf("unrecognized UPnP discovery response; ignoring: %v", meta.error());
    return;
  }
  M().upnp_ok->Add(1);
  logf("[v1] UPnP reply %+v, %q", *meta, std::string_view(reinterpret_cast<const char*>(pkt.data()), pkt.size()));
  *sawUPnP = true;
  // Tested before the insertion, so the list can reach eleven records. A reply beyond that is
  // dropped, but it has already set *sawUPnP and counted as good.
  if (collected.size() > 10) {
    logf("too many UPnP responses: skipping");
    return;
  }
  collected.push_back(std::move(meta).value());
}

// The comparison covers all three fields, so the same replies give the same list in whatever order
// they arrived; storeUPnPResponses depends on this to notice real changes. The order is also the
// order in which devices are tried. USNs sort downwards: of two that differ only in a final ":2"
// and ":1", the ":2" comes first.
std::vector<uPnPDiscoResponse> processUPnPResponses(std::vector<uPnPDiscoResponse> metas) {
  std::sort(metas.begin(), metas.end(), [](const uPnPDiscoResponse& a, const uPnPDiscoResponse& b) {
    if (a.USN != b.USN) return a.USN > b.USN;
    if (a.Location != b.Location) return a.Location < b.Location;
    return a.Server < b.Server;
  });
  // One device that answered both searches collapses into one record.
  auto last = std::unique(metas.begin(), metas.end(), [](const uPnPDiscoResponse& a, const uPnPDiscoResponse& b) {
    // The USN is left out because one device may answer under several. std::unique compares
    // neighbours and keeps the first, so the record with the greatest USN of a run survives.
    return a.Location == b.Location && a.Server == b.Server;
  });
  metas.erase(last, metas.end());
  return metas;
}

// Sorting happens before the lock is taken. The time of the sighting is renewed even if the list
// is unchanged, whereas the log line and the metric mark a change.
void Client::storeUPnPResponses(std::vector<uPnPDiscoResponse> responses) {
  std::vector<uPnPDiscoResponse> metas = processUPnPResponses(std::move(responses));
  platform::MutexLock l(mu_);
  uPnPSawTime_ = clock_.Now();
  if (metas == uPnPMetas_) return;
  logf_("UPnP meta changed: %+v", metas);
  uPnPMetas_ = std::move(metas);
  M().upnp_updated_meta->Add(1);
}

// ---- the WAN connection services

std::string_view String(upnpKind k) {
  // There is no default label, so a compiler can warn when a new kind is not handled. The final
  // return serves values outside the enumeration.
  switch (k) {
    case upnpKind::WANIPConnection2: return "WANIPConnection2";
    case upnpKind::WANIPConnection1: return "WANIPConnection1";
    case upnpKind::WANPPPConnection1: return "WANPPPConnection1";
    case upnpKind::legacyWANPPPConnection1: return "legacyWANPPPConnection1";
    case upnpKind::legacyWANIPConnection1: return "legacyWANIPConnection1";
  }
  return "?";
}

// selectBestService compares these strings exactly with the types in a device's description. The
// two legacy kinds name the same services under the dslforum-org domain.
std::string_view serviceTypeOf(upnpKind k) {
  switch (k) {
    case upnpKind::WANIPConnection2: return "urn:schemas-upnp-org:service:WANIPConnection:2";
    case upnpKind::WANIPConnection1: return "urn:schemas-upnp-org:service:WANIPConnection:1";
    case upnpKind::WANPPPConnection1: return "urn:schemas-upnp-org:service:WANPPPConnection:1";
    case upnpKind::legacyWANPPPConnection1: return "urn:dslforum-org:service:WANPPPConnection:1";
    case upnpKind::legacyWANIPConnection1: return "urn:dslforum-org:service:WANIPConnection:1";
  }
  return "";
}

namespace {

// The list keeps the order in which UPnP declares the arguments of these two actions. Numbers
// travel as decimal text and the flag as "1" or "0".
args addArgs(std::string_view remoteHost, uint16_t externalPort, std::string_view protocol, uint16_t internalPort,
             std::string_view internalClient, bool enabled, std::string_view description, uint32_t leaseSeconds) {
  return {{"NewRemoteHost", std::string(remoteHost)},
          {"NewExternalPort", std::to_string(externalPort)},
          {"NewProtocol", std::string(protocol)},
          {"NewInternalPort", std::to_string(internalPort)},
          {"NewInternalClient", std::string(internalClient)},
          {"NewEnabled", enabled ? "1" : "0"},
          {"NewPortMappingDescription", std::string(description)},
          {"NewLeaseDuration", std::to_string(leaseSeconds)}};
}

}  // namespace

Error upnpClient::AddPortMappingCtx(const Context& ctx, std::string_view remoteHost, uint16_t externalPort,
                                    std::string_view protocol, uint16_t internalPort, std::string_view internalClient,
                                    bool enabled, std::string_view description, uint32_t leaseSeconds) const {
  auto r = sc_.PerformAction(ctx, "AddPortMapping",
                             addArgs(remoteHost, externalPort, protocol, internalPort, internalClient, enabled,
                                     description, leaseSeconds));
  return r ? Error() : r.error();
}

Result<uint16_t> upnpClient::AddAnyPortMappingCtx(const Context& ctx, std::string_view remoteHost,
                                                  uint16_t externalPort, std::string_view protocol,
                                                  uint16_t internalPort, std::string_view internalClient, bool enabled,
                                                  std::string_view description, uint32_t leaseSeconds) const {
  auto r = sc_.PerformAction(ctx, "AddAnyPortMapping",
                             addArgs(remoteHost, externalPort, protocol, internalPort, internalClient, enabled,
                                     description, leaseSeconds));
  if (!r) return r.error();
  // The gateway may reserve a port other than the one asked for, so the port in its answer is the
  // one that counts. An answer without a readable port is an error, since no external address
  // could be built from it.
  uint16_t port = 0;
  const std::string reserved = valueOf(*r, "NewReservedPort");
  if (!parseUint(reserved, &port)) return Errorf("AddAnyPortMapping: bad NewReservedPort %q", reserved);
  return port;
}

Error upnpClient::DeletePortMappingCtx(const Context& ctx, std::string_view remoteHost, uint16_t externalPort,
                                       std::string_view protocol) const {
  auto r = sc_.PerformAction(ctx, "DeletePortMapping",
                             {{"NewRemoteHost", std::string(remoteHost)},
                              {"NewExternalPort", std::to_string(externalPort)},
                              {"NewProtocol", std::string(protocol)}});
  return r ? Error() : r.error();
}

Result<std::string> upnpClient::GetExternalIPAddressCtx(const Context& ctx) const {
  auto r = sc_.PerformAction(ctx, "GetExternalIPAddress", {});
  if (!r) return r.error();
  // The text is returned unparsed, and an answer without the element gives an empty string instead
  // of an error. Callers must parse it before use.
  return valueOf(*r, "NewExternalIPAddress");
}

std::pair<upnpClient::statusInfo, Error> upnpClient::GetStatusInfoCtx(const Context& ctx) const {
  statusInfo st;
  auto r = sc_.PerformAction(ctx, "GetStatusInfo", {});
  if (!r) return {st, r.error()};
  st.status = valueOf(*r, "NewConnectionStatus");
  st.lastConnectionError = valueOf(*r, "NewLastConnectionError");
  const std::string uptime = valueOf(*r, "NewUptime");
  // The status fields are filled in even when the uptime is unreadable, but the error is returned
  // with them, and serviceIsConnected then takes the service as not connected.
  if (!parseUint(uptime, &st.uptime)) return {st, Errorf("GetStatusInfo: bad NewUptime %q", uptime)};
  return {st, {}};
}

std::string upnpMapping::MappingDebug() const {
  return Sprintf("upnpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, loc:%q}", gw, external,
                 internal, renewAfter.Unix(), goodUntil.Unix(), loc.String());
}

// Names the mapping by the same remote host (empty), external port and protocol that
// addAnyPortMapping used, because those three identify it on the gateway.
void upnpMapping::Release(const Context& ctx) const {
  // The gateway forgets the mapping on its own once the lease runs out.
  (void)client->DeletePortMappingCtx(ctx, "", external.Port(), "UDP");
}

// ---- finding a device and a service

Result<std::pair<std::shared_ptr<const igd::RootDevice>, igd::URL>> getUPnPRootDevice(
    const Context& ctx, const logger::Logf& logf, bool verbose, bool disableUPnP, const Addr& gw,
    const uPnPDiscoResponse& meta, const vdtime::Clock& clock) {
  using out = std::pair<std::shared_ptr<const igd::RootDevice>, igd::URL>;
  // Success with a null device means there is nothing to ask, so a caller must check the pointer
  // as well as the error.
  if (disableUPnP || meta.Location.empty()) return out();
  if (verbose) logf("fetching %v", meta.Location);
  auto u = platform::http::ParseURL(meta.Location);
  if (!u) return u.error();
  // The host must read as an address and a port; a host name is refused here.
  auto ip = platform::net::ParseAddrPort(u->host);
  if (!ip) return Errorf("unexpected host %q in %q", u->host, meta.Location);
  if (ip->Address() != gw) {
    // Gateways that float between addresses (or announce another of
    // theirs) are asked at the gateway's own address, on the same port.
    logf("UPnP discovered root %q does not match gateway IP %v; repointing at gateway which is assumed to be floating",
         meta.Location, gw);
    u->host = platform::net::AddrPort(gw, ip->Port()).String();
  }
  auto [fctx, cancel] = platform::WithTimeout(ctx, kDescriptionTimeout, clock);
  auto root = igd::FetchRootDevice(fctx, *u);
  // Called before the result is looked at, so the timeout is released on failure as well as on
  // success.
  cancel();
  if (!root) return root.error();
  return out(std::make_shared<const igd::RootDevice>(std::move(root).value()), *u);
}

// Both words are accepted as a working state. Any error, be it a failed call or an unreadable
// uptime, counts as not connected.
bool serviceIsConnected(const Context& ctx, const upnpClient& c) {
  auto [st, err] = c.GetStatusInfoCtx(ctx);
  return !err && (st.status == "Connected" || st.status == "Up");
}

// Ranks the services in four steps: the first connected one with an address that is not private,
// then the first connected one with a private address, then the first connected one without a
// readable address, and last the first service found. Within a step, kOrder decides. An invalid
// address in the result tells the caller to ask for it. A null client means that no known service
// type was found.
selectedService selectBestService(const Context& ctx, const logger::Logf& logf, const igd::RootDevice& root,
                                  const igd::URL& loc) {
  static constexpr upnpKind kOrder[] = {upnpKind::WANIPConnection2, upnpKind::WANIPConnection1,
                                        upnpKind::WANPPPConnection1, upnpKind::legacyWANPPPConnection1,
                                        upnpKind::legacyWANIPConnection1};
  // Taken from the context, where getUPnPPortMapping put it.
  igd::HTTPClientPtr http = igd::HTTPClientKey().Value(ctx);
  std::vector<std::shared_ptr<const upnpClient>> clients;
  int legacy = 0;
  for (const upnpKind k : kOrder) {
    // The device is walked once per kind, which puts the clients in kOrder whatever the order of
    // the description. A device with two services of one type yields two clients.
    root.Device.VisitServices([&](const igd::Service& s) {
      if (s.ServiceType != serviceTypeOf(k)) return;
      clients.push_back(
          std::make_shared<const upnpClient>(k, igd::ServiceClient(http, s.ServiceType, s.ControlURL)));
      if (k == upnpKind::legacyWANPPPConnection1 || k == upnpKind::legacyWANIPConnection1) ++legacy;
    });
  }
  M().upnp_select_legacy->Add(legacy);
  if (clients.empty()) return {};

  auto chosen = [&](std::shared_ptr<const upnpClient> c, Addr external, std::string_view method) {
    logf("saw UPnP type %v at %v; %v (%v), method=%s", String(c->kind()), loc.String(), root.Device.FriendlyName,
         root.Device.Manufacturer, method);
    return selectedService{std::move(c), external};
  };
  // With a single candidate there is nothing to compare, so its status is not asked and it is used
  // even if it would report being disconnected.
  if (clients.size() == 1) {
    M().upnp_select_single->Add(1);
    return chosen(clients[0], Addr(), "single");
  }
  M().upnp_select_multiple->Add(1);
  struct seen {
    std::shared_ptr<const upnpClient> c;
    Addr external;
  };
  std::vector<seen> connected;
  for (const auto& c : clients) {
    if (!serviceIsConnected(ctx, *c)) continue;
    seen s{c, Addr()};
    // A service whose address cannot be fetched or parsed stays a candidate with an invalid
    // address, for the third step.
    if (auto ext = c->GetExternalIPAddressCtx(ctx)) {
      if (auto ip = platform::net::ParseAddr(*ext)) {
        s.external = *ip;
        if (!ip->IsPrivate()) {
          M().upnp_select_external_public->Add(1);
          return chosen(c, *ip, "ext-public");
        }
      }
    }
    connected.push_back(std::move(s));
  }
  for (const auto& s : connected) {
    if (s.external.IsValid()) {
      M().upnp_select_external_private->Add(1);
      return chosen(s.c, s.external, "ext-private");
    }
  }
  if (!connected.empty()) {
    M().upnp_select_up->Add(1);
    return chosen(connected[0].c, Addr(), "up");
  }
  M().upnp_select_none->Add(1);
  return chosen(clients[0], Addr(), "none");
}

// The flag separates a missing code from a code 0. It is false when the error is not a SOAP fault,
// such as a timeout, and when the fault's detail cannot be read.
std::pair<int, bool> getUPnPErrorCode(const Error& err) {
  const auto* fault = platform::As<igd::SOAPFaultError>(err);
  if (!fault) return {0, false};
  auto [detail, ok] = igd::ParseUPnPError(fault->DetailXML);
  if (!ok) return {0, false};
  return {detail.Code, true};
}

Result<uint16_t> addAnyPortMapping(const Context& ctx, const upnpClient& c, uint16_t externalPort,
                                   uint16_t internalPort, std::string_view internalClient, uint32_t leaseSeconds) {
  // Replaces privileged ports and also 0, which a caller passes when it has no earlier port. The
  // sum is at most 1024 + 64511 = 65535, so the cast to 16 bits loses nothing.
  if (externalPort < 1024) externalPort = static_cast<uint16_t>(1024 + rands::Uint64N(64511));
  // AddAnyPortMapping exists from version 2 of the service on, and there the gateway picks the
  // port. The other kinds accept or refuse exactly the port asked for, so that port is returned
  // below.
  if (c.kind() == upnpKind::WANIPConnection2) {
    return c.AddAnyPortMappingCtx(ctx, "", externalPort, "UDP", internalPort, internalClient, true, kDescription,
                                  leaseSeconds);
  }
  if (Error err =
          c.AddPortMappingCtx(ctx, "", externalPort, "UDP", internalPort, internalClient, true, kDescription, leaseSeconds)) {
    return err;
  }
  return externalPort;
}

// ---- the mapping

igd::HTTPClientPtr Client::upnpHTTPClientLocked() {
  // Built once and then reused, so bindSockets_ and debug_.LogHTTP take effect as they stand at
  // the first call. The caller holds mu_, which keeps two clients from being built.
  if (uPnPHTTPClient_) return uPnPHTTPClient_;
  auto tr = std::make_shared<platform::http::Transport>();
  std::shared_ptr<netns::Dialer> d;
  if (bindSockets_) {
    d = netns::NewDialer(logf_, netMon_);
  } else {
    platform::net::Dialer plain;
    plain.keep_alive = kHTTPKeepAlive;
    d = netns::SystemDialer(plain);
  }
  tr->dial = [d](const Context& ctx, const std::string& network, const std::string& addr) {
    return d->DialContext(ctx, network, addr);
  };
  tr->idle_conn_timeout = kHTTPIdle;
  auto hc = std::make_shared<platform::http::Client>(tr.get());
  // The HTTP client was given a bare pointer to the transport, so the function holds both and
  // keeps the transport alive as long as it is itself in use.
  igd::HTTPClientPtr client = std::make_shared<const igd::HTTPClient>(igd::HTTPClient{
      [tr, hc](const Context& ctx, platform::http::Request& req) { return hc->Do(ctx, req); }});
  if (debug_.LogHTTP) client = requestLogger(logf_, std::move(client));
  uPnPHTTPClient_ = client;
  return client;
}

Result<std::pair<AddrPort, std::shared_ptr<const upnpClient>>> Client::tryUPnPPortmapWithDevice(
    const Context& ctx, const AddrPort& internal, uint16_t prevPort,
    const std::shared_ptr<const igd::RootDevice>& rootDev, const igd::URL& loc) {
  selectedService sel = selectBestService(ctx, logf_, *rootDev, loc);
  if (!sel.client) {
    if (debug_.VerboseLogs) {
      rootDev->Device.VisitServices([&](const igd::Service& s) {
        logf_("unsupported UPnP service: Type=%q ID=%q ControlURL=%q", s.ServiceType, s.ServiceId,
              s.ControlURL.String());
      });
    }
    return NewError("no supported UPnP clients");
  }
  Addr external = sel.external;
  // Invalid when the service was chosen without a known address. Unlike during the selection, a
  // failure here ends the attempt with this device, because a mapping needs an external address.
  if (!external.IsValid()) {
    auto text = sel.client->GetExternalIPAddressCtx(ctx);
    vlogf("client.GetExternalIPAddress: %v, %v", text.value_or(std::string()), text ? Error() : text.error());
    if (!text) return text.error();
    auto ip = platform::net::ParseAddr(*text);
    if (!ip) return ip.error();
    external = *ip;
  }
  // Checked before anything is added, so a rejected address leaves no mapping behind on the
  // gateway.
  if (external.IsUnspecified()) {
    logf_("UPnP returned unspecified external IP %v", external);
    return NewError("UPnP returned unspecified external IP");
  }
  if (external.IsLoopback()) {
    logf_("UPnP returned loopback external IP %v", external);
    return NewError("UPnP returned loopback external IP");
  }
  const std::string client = internal.Address().String();
  auto port = addAnyPortMapping(ctx, *sel.client, prevPort, internal.Port(), client, kUPnPLeaseSec);
  vlogf("addAnyPortMapping: %v, err=%q", port.value_or(0), port ? Error() : port.error());
  if (!port) {
    if (auto [code, found] = getUPnPErrorCode(port.error()); found) {
      getUPnPErrorsMetric(code)->Add(1);
      // 725 OnlyPermanentLeasesSupported, and 402 from gateways that take
      // no lease argument: both accept a permanent mapping.
      if (code == 402 || code == 725) {
        // A lease of 0 asks for a permanent mapping. The client still gives it the usual lifetime
        // and renews it like any other. If prevPort is below 1024, this call draws a new random
        // port instead of repeating the first one.
        port = addAnyPortMapping(ctx, *sel.client, prevPort, internal.Port(), client, 0);
        vlogf("addAnyPortMapping: errcode=%d retried: port=%v err=%v", code, port.value_or(0),
              port ? Error() : port.error());
      }
    }
  }
  if (!port) return port.error();
  return std::make_pair(AddrPort(external, *port), sel.client);
}

std::pair<AddrPort, bool> Client::getUPnPPortMapping(const Context& ctx, const Addr& gw, const AddrPort& internal,
                                                     uint16_t prevPort) {
  if (knobsOf().disableUPnP() || debug_.disableUPnP()) return {AddrPort(), false};
  // Read before any request goes out. Time spent talking to the device therefore shortens the
  // mapping's goodUntil, which falls before the end of the lease the gateway counts from its own
  // answer.
  const Time now = clock_.Now();
  std::shared_ptr<const upnpMapping> old;
  std::vector<uPnPDiscoResponse> metas;
  Context uctx;
  {
    platform::MutexLock l(mu_);
    // Null when there is no mapping or when it was made by another protocol; the loop then starts
    // with the discovered devices. The copies made here let the network calls below run without
    // mu_.
    old = std::dynamic_pointer_cast<const upnpMapping>(mapping_);
    metas = uPnPMetas_;
    uctx = igd::HTTPClientKey().WithValue(ctx, upnpHTTPClientLocked());
  }
  struct attempt {
    std::shared_ptr<const igd::RootDevice> rootDev;
    igd::URL loc;
    uPnPDiscoResponse meta;
  };
  std::vector<attempt> attempts;
  // A renewal asks the device that made the mapping first, without fetching
  // its description again.
  if (old && old->rootDev) attempts.push_back({old->rootDev, old->loc, {}});
  for (const auto& m : metas) attempts.push_back({nullptr, {}, m});

  for (attempt& a : attempts) {
    if (!a.rootDev) {
      auto r = getUPnPRootDevice(uctx, logf_, debug_.VerboseLogs, debug_.disableUPnP(), gw, a.meta, clock_);
      vlogf("getUPnPRootDevice: loc=%q err=%v", a.meta.Location, r ? Error() : r.error());
      // Covers both a failed fetch and the null device of a record without a Location.
      if (!r || !r->first) continue;
      a.rootDev = r->first;
      a.loc = r->second;
    }
    auto got = tryUPnPPortmapWithDevice(uctx, internal, prevPort, a.rootDev, a.loc);
    if (!got) continue;
    // Filled in completely before it is stored, since from then on it is shared as a const mapping
    // that others may read.
    auto m = std::make_shared<upnpMapping>();
    m->gw = gw;
    m->internal = internal;
    m->external = got->first;
    m->goodUntil = now.Add(kUPnPLifetime);
    m->renewAfter = now.Add(kUPnPRenew);
    m->client = got->second;
    m->rootDev = a.rootDev;
    m->loc = a.loc;
    std::shared_ptr<const mapping> release;
    bool stored;
    {
      platform::MutexLock l(mu_);
      // Anything handed back for release is passed on after the lock is dropped, as a release is a
      // network call. The local port is recorded in the same locked section as the mapping, so the
      // two cannot be seen out of step.
      stored = storeMappingLocked(m, &release);
      if (stored) localPort_ = internal.Port();
    }
    releaseLater(std::move(release));
    // The loop ends even if the mapping was not stored; the caller then gets the address together
    // with false.
    return {m->external, stored};
  }
  return {AddrPort(), false};
}

}  // namespace vd::portmapper
