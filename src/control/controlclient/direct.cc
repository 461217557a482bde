#include "control/controlclient/direct.h"

#include <algorithm>

#include "control/controlclient/registration.h"
#include "control/controlknobs/controlknobs.h"
#include "feature/hooks.h"
#include "hostinfo/hostinfo.h"
#include "net/dnscache/dialer.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/tlsdial/tlsdial.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "util/httpbody/httpbody.h"

namespace vd::controlclient {

using platform::Error;
using platform::MutexLock;
using platform::Result;

namespace {

constexpr int64_t kKeyResponseLimit = 64 << 10;

std::atomic<int64_t> lastControlClientID{0};

bool TrimmedSlashes(std::string& s) {
  const size_t before = s.size();
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.size() != before;
}

}  // namespace

const Error errNoNoiseClient =
    Error(std::make_shared<const apiResponseError>(platform::NewError("no noise client"), true));
const Error errNoNodeKey = Error(std::make_shared<const apiResponseError>(platform::NewError("no node key"), true));

Result<std::unique_ptr<Direct>> Direct::NewDirect(const Options& opts) {
  if (opts.ServerURL.empty()) return platform::NewError("controlclient.New: no server URL specified");
  if (!opts.GetMachinePrivateKey) return platform::NewError("controlclient.New: no GetMachinePrivateKey specified");
  if (!opts.Dialer) return platform::NewError("controlclient.New: no Dialer specified");
  std::shared_ptr<netmon::Monitor> netMon = opts.Dialer->NetMon();
  if (!netMon) return platform::NewError("controlclient.New: Dialer has nil NetMon");

  std::unique_ptr<Direct> c(new Direct());
  c->controlKnobs_ = opts.ControlKnobs ? opts.ControlKnobs : std::make_shared<controlknobs::Knobs>();
  c->serverURL_ = opts.ServerURL;
  (void)TrimmedSlashes(c->serverURL_);
  c->clockSrc_ = opts.Clock;
  c->clock_ = vdtime::DefaultClock(opts.Clock);
  c->logf_ = opts.Logf ? opts.Logf : logger::StdLogf();
  c->netMon_ = netMon;
  c->health_ = opts.HealthTracker;
  c->extraRootCAs_ = opts.ExtraRootCAs;
  c->dialer_ = opts.Dialer;

  // Control's host resolves through a cache of its own, with bootstrap DNS
  // through relay servers when the machine's DNS fails.
  auto dns = std::make_shared<dnscache::Resolver>();
  dns->Forward = dnscache::SharedResolver()->Forward;
  dns->UseLastGood = true;
  dnsfallback::Options fallback;
  fallback.logf = c->logf_;
  fallback.netMon = netMon;
  fallback.healthTracker = c->health_;
  dns->LookupIPFallback = dnsfallback::MakeLookupFunc(std::move(fallback));
  dns->Logf = c->logf_;
  c->dnsCache_ = dns;

  if (opts.HTTPTestClient) {
    c->httpc_ = opts.HTTPTestClient;
  } else {
    auto t = std::make_shared<platform::http::Transport>();
    netx::DialFunc system = [dialer = c->dialer_](const platform::Context& ctx, const std::string& network,
                                                  const std::string& addr) {
      return dialer->SystemDial(ctx, network, addr);
    };
    t->dial = dnscache::Dialer(system, dns);
    // Through proxy support's proxies, when the program has it.
    t->proxy = feature::HookProxyFromEnvironment().GetOrNil();
    if (auto [set, ok] = feature::HookProxySetTransportGetProxyConnectHeader().GetOk(); ok) set(*t);
    platform::tls::Config base;
    if (c->extraRootCAs_) base.root_cas = *c->extraRootCAs_;
    t->tls_config = tlsdial::Config(c->health_, &base);
    t->tls_handshake_timeout = 5 * platform::Second;
    c->transport_ = t;
    c->httpc_ = std::make_shared<platform::http::Client>(t.get());
  }
  c->polc_ = opts.PolicyClient ? opts.PolicyClient : std::make_shared<syspolicy::policyclient::NoPolicyClient>();
  c->certStore_ = opts.CertStore ? opts.CertStore : certstore::OpenFunc(certstore::OpenSystemStore);
  {
    MutexLock lock(c->mu_);
    c->persist_ = platform::json::NewView(opts.Persist.Clone());
    c->discoPubKey_ = opts.DiscoPublicKey;
    c->authKey_ = opts.AuthKey;
    c->veldnet_ = opts.Veldnet;
  }
  c->getMachinePrivKey_ = opts.GetMachinePrivateKey;
  c->debugFlags_ = opts.DebugFlags;
  c->pinger_ = opts.Pinger;
  c->popBrowser_ = opts.PopBrowserURL;
  c->c2nHandler_ = opts.C2NHandler;
  c->dialPlan_ = opts.DialPlan;
  if (opts.TestOnlyMapDecodeLimit != 0) c->mapDecodeLimit_ = opts.TestOnlyMapDecodeLimit;
  std::tie(c->closeCtx_, c->closeCancel_) = platform::WithCancel(platform::Background());
  c->controlClientID_ = lastControlClientID.fetch_add(1) + 1;

  // Ping answers run on tasks of the client's and end with it: Close
  // cancels their context and waits for them, so what they call stays.
  Direct* self = c.get();
  c->pings_.logf = c->logf_;
  c->pings_.clock = c->clock_;
  c->pings_.ctx = c->closeCtx_;
  c->pings_.plainHTTP = [httpc = c->httpc_](const platform::Context& ctx, platform::http::Request& req) {
    return httpc->Do(ctx, req);
  };
  c->pings_.noiseHTTP = [self]() -> Result<platform::http::DoFunc> {
    auto nc = self->getNoiseClient();
    if (!nc.ok()) return nc.error();
    return platform::http::DoFunc([nc = *nc](const platform::Context& ctx, platform::http::Request& req) {
      return nc->Do(ctx, req);
    });
  };
  c->pings_.pinger = c->pinger_;
  c->pings_.c2nHandler = c->c2nHandler_;
  c->pings_.answerC2N = HookAnswerC2NPing().GetOrNil();
  c->pings_.go = [self](platform::Task t) { self->pingTasks_.Go(std::move(t)); };

  if (opts.Hostinfo) {
    c->SetHostinfo(*opts.Hostinfo);
    if (opts.Hostinfo->NetInfo) c->SetNetInfo(*opts.Hostinfo->NetInfo);
  } else {
    c->SetHostinfo(hostinfo::New());
  }

  c->panicOnUse_ = c->serverURL_.find(kDefaultControlHost) != std::string::npos && PanicIfHitMainControl();

  if (opts.Bus) {
    c->busClient_ = opts.Bus->Client("controlClient.direct");
    c->clientVersionPub_ = eventbus::Publish<veldcfg::ClientVersion>(*c->busClient_);
    c->autoUpdatePub_ = eventbus::Publish<AutoUpdate>(*c->busClient_);
    c->controlTimePub_ = eventbus::Publish<ControlTime>(*c->busClient_);
  }
  return c;
}

Direct::~Direct() { (void)Close(); }  // Close fails only for a Noise client that would not close

Error Direct::Close() {
  closeCancel_();
  // The answers' requests end with the context; one that asks for the Noise
  // client must be over before the client is taken away.
  pingTasks_.Wait();
  std::shared_ptr<vd2021::Client> noise;
  {
    MutexLock lock(mu_);
    noise = std::move(noiseClient_);
  }
  if (busClient_) busClient_->Close();
  if (noise) {
    if (Error err = noise->Close()) {
      MutexLock lock(mu_);
      noiseClient_ = std::move(noise);
      return err;
    }
  }
  if (transport_) transport_->CloseIdleConnections();
  return {};
}

// ---- State

persist::PersistView Direct::GetPersist() {
  MutexLock lock(mu_);
  return persist_;
}

bool Direct::SetHostinfo(const veldcfg::Hostinfo& hi) {
  veldcfg::Hostinfo copy = hi.Clone();
  copy.NetInfo.reset();
  MutexLock lock(mu_);
  if (copy == hostinfo_) return false;
  hostinfo_ = std::move(copy);
  logf_("[v1] HostInfo: %s", platform::json::Marshal(hostinfo_));
  return true;
}

bool Direct::SetNetInfo(const veldcfg::NetInfo& ni) {
  MutexLock lock(mu_);
  if (ni == netinfo_) return false;
  netinfo_ = ni.Clone();
  logf_("NetInfo: %v", platform::json::Marshal(netinfo_));
  return true;
}

bool Direct::SetVKAHead(const std::string& head) {
  MutexLock lock(mu_);
  if (head == vkaHead_) return false;
  vkaHead_ = head;
  logf_("vkaHead: %v", head);
  return true;
}

bool Direct::SetEndpoints(const std::vector<veldcfg::Endpoint>& endpoints) {
  MutexLock lock(mu_);
  if (endpoints == endpoints_) return false;
  std::vector<std::string> texts;
  for (const auto& e : endpoints) texts.push_back(e.Addr.String() + " (" + veldcfg::String(e.Type) + ")");
  logf_("[v2] client.newEndpoints(%v)", texts);
  endpoints_ = endpoints;
  return true;
}

bool Direct::SetIPForwardingBroken(bool broken) {
  MutexLock lock(mu_);
  if (broken == ipForwardBroken_) return false;
  ipForwardBroken_ = broken;
  return true;
}

void Direct::SetDiscoPublicKey(key::DiscoPublic k) {
  MutexLock lock(mu_);
  discoPubKey_ = k;
}

std::shared_ptr<veldcfg::Hostinfo> Direct::hostInfoLocked() {
  auto hi = std::make_shared<veldcfg::Hostinfo>(hostinfo_.Clone());
  hi->NetInfo = std::make_shared<veldcfg::NetInfo>(netinfo_.Clone());
  return hi;
}

// ---- Pings

bool Direct::isUniquePingRequest(const veldcfg::PingRequest& pr) {
  if (pr.URL.empty()) return false;
  MutexLock lock(mu_);
  if (pr.URL == lastPingURL_) return false;
  lastPingURL_ = pr.URL;
  return true;
}

void Direct::startPingAnswer(std::shared_ptr<const veldcfg::PingRequest> pr) {
  pingTasks_.Go([a = pings_, pr = std::move(pr)] { answerPing(a, *pr); });
}

// ---- Control's keys and the Noise client

Result<veldcfg::OverTLSPublicKeyResponse> Direct::loadServerPubKeys(const platform::Context& ctx,
                                                                    platform::http::Client& httpc,
                                                                    const std::string& serverURL) {
  auto req = platform::http::NewRequest("GET", platform::Sprintf("%v/key?v=%d", serverURL,
                                                                 veldcfg::kCurrentCapabilityVersion));
  if (!req.ok()) return platform::Errorf("create control key request: %v", req.error());
  auto resp = httpc.Do(ctx, *req);
  if (!resp.ok()) return platform::Errorf("fetch control key: %v", resp.error());
  httpbody::LimitSizeTo(*resp, kKeyResponseLimit);
  auto body = platform::http::ReadAll(*resp->body);
  (void)resp->body->Close();  // read to its end or failed: nothing more to learn
  if (!body.ok()) return platform::Errorf("fetch control key response: %v", body.error());
  if (resp->status_code != 200) return platform::Errorf("fetch control key: %v", resp->status);
  veldcfg::OverTLSPublicKeyResponse out;
  Error json_err = platform::json::Unmarshal(*body, out);
  if (!json_err) return out;
  auto bare = key::ParseMachinePublicUntyped(*body);
  if (!bare.ok()) return platform::Join({json_err, bare.error()});
  out = {};
  out.LegacyPublicKey = *bare;
  return out;
}

Result<std::shared_ptr<vd2021::Client>> Direct::getNoiseClient() {
  key::MachinePublic serverNoiseKey;
  {
    MutexLock lock(mu_);
    if (noiseClient_) return noiseClient_;
    serverNoiseKey = serverNoiseKey_;
  }
  if (serverNoiseKey.IsZero()) return platform::NewError("zero serverNoiseKey");
  auto [nc, err, shared] = sfGroup_.Do(0, [&]() -> std::pair<std::shared_ptr<vd2021::Client>, Error> {
    auto mk = getMachinePrivKey_();
    if (!mk.ok()) return {nullptr, mk.error()};
    logf_("[v1] creating new noise client");
    vd2021::ClientOpts o;
    o.ServerURL = serverURL_;
    o.PrivKey = *mk;
    o.ServerPubKey = serverNoiseKey;
    o.Dialer = dialer_;
    o.DNSCache = dnsCache_;
    o.Logf = logf_;
    o.NetMon = netMon_;
    o.HealthTracker = health_;
    o.ExtraRootCAs = extraRootCAs_;
    if (dialPlan_) o.DialPlan = [p = dialPlan_] { return p->Load(); };
    auto c = vd2021::Client::NewClient(std::move(o));
    if (!c.ok()) return {nullptr, c.error()};
    std::shared_ptr<vd2021::Client> made = std::move(*c);
    MutexLock lock(mu_);
    noiseClient_ = made;
    return {made, {}};
  });
  (void)shared;
  if (err) return err;
  return nc;
}

}  // namespace vd::controlclient
