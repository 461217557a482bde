/*
 * Assembles a node's packet engine from its TUN wrapper, DNS manager, peer transport and WireGuard
 * device, then runs and closes it. NewUserspaceEngine fills in absent parts, and build connects
 * them through callbacks that capture the engine, undoing its work if a step fails. Afterwards two
 * watcher tasks follow TUN events and device closure, while bus events drive link changes and
 * disco keys. Values replaced at run time are read through atomics, so callbacks see the latest
 * one. Close stops event delivery before closing the parts, and the destructor first shuts out
 * timers, then joins the watchers.
 */
#include "wgengine/userspace.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "envknob/envknob.h"
#include "feature/hooks.h"
#include "net/dns/resolver/forwarder.h"
#include "net/packet/header.h"
#include "net/vdtun/fake_tun.h"
#include "platform/chan/select.h"
#include "platform/context/context.h"
#include "platform/fmt/fmt.h"
#include "util/clientmetric/clientmetric.h"

namespace vd::wgengine {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::net::Addr;
using platform::net::Prefix;

namespace {

// The function-local static makes the counter on the first call, even when threads race for it;
// later calls return the same pointer.
clientmetric::Metric* majorChanges() {
  static clientmetric::Metric* m = clientmetric::NewCounter("wgengine_major_changes");
  return m;
}
clientmetric::Metric* minorChanges() {
  static clientmetric::Metric* m = clientmetric::NewCounter("wgengine_minor_changes");
  return m;
}

// A device counter that moves a client metric.
class metricCounter final : public device::Counter {
 public:
  // The metric is borrowed, not owned, so it must outlive this adapter.
  explicit metricCounter(clientmetric::Metric* m) : m_(m) {}
  void Add(int64_t n) override { m_->Add(n); }

 private:
  clientmetric::Metric* m_;
};

// The set is built once and then shared by every engine in the process, so its counts are totals
// over all engines. Plain and hybrid handshake messages are counted separately.
const device::Metrics& deviceMetrics() {
  static const device::Metrics m = [] {
    auto c = [](std::string_view name) { return std::make_shared<metricCounter>(clientmetric::NewCounter(name)); };
    device::Metrics r;
    r.MessageInitiationTXAttemptInitial = c("wireguard_message_initiation_tx_attempt_initial");
    r.MessageHybridInitiationTXAttemptInitial = c("wireguard_message_hybrid_initiation_tx_attempt_initial");
    r.MessageInitiationTXAttemptRetry = c("wireguard_message_initiation_tx_attempt_retry");
    r.MessageHybridInitiationTXAttemptRetry = c("wireguard_message_hybrid_initiation_tx_attempt_retry");
    r.MessageResponseTXAttempt = c("wireguard_message_response_tx_attempt");
    r.MessageHybridResponseTXAttempt = c("wireguard_message_hybrid_response_tx_attempt");
    r.MessageCookieReplyTXAttempt = c("wireguard_message_cookie_reply_tx_attempt");
    r.HandshakeInitiatorCompleted = c("wireguard_handshake_initiator_completed");
    r.HandshakeHybridInitiatorCompleted = c("wireguard_handshake_hybrid_initiator_completed");
    r.HandshakeResponderCompleted = c("wireguard_handshake_responder_completed");
    r.HandshakeHybridResponderCompleted = c("wireguard_handshake_hybrid_responder_completed");
    r.MessageTransportRXDroppedReplay = c("wireguard_message_transport_rx_dropped_replay");
    return r;
  }();
  return m;
}

}  // namespace

device::NoisePublicKey noiseKey(const key::NodePublic& k) {
  device::NoisePublicKey n;
  std::copy(k.Raw32().begin(), k.Raw32().end(), n.begin());
  return n;
}

// The key type keeps its bytes to itself; its text form is the only way out.
device::NoisePrivateKey noisePrivateKey(const key::NodePrivate& k) {
  // The hex digits are read from the end of the text, so a prefix of any length is skipped. The
  // text must hold at least two digits for each output byte, and the digits must be lower case:
  // nibble maps 'a' to 10, but an 'A' would give a wrong value. The pair "a3" becomes 10 << 4 | 3
  // = 163.
  device::NoisePrivateKey out{};
  std::string text = k.MarshalText();
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  const size_t off = text.size() - 2 * out.size();
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<uint8_t>(nibble(text[off + 2 * i]) << 4 | nibble(text[off + 2 * i + 1]));
  }
  // The text is a second copy of the private key, so it is overwritten before its memory is
  // released.
  std::fill(text.begin(), text.end(), '\0');
  return out;
}

// Calling the accessors makes their counters exist from the start, at zero, rather than from the
// first link change or the first engine.
void Register() {
  majorChanges();
  minorChanges();
  clientmetric::NewCounter("packet_reflect_to_os");
  deviceMetrics();
}

std::vector<Prefix> dnsIPsOverVeldrosin(const dns::Config& dn, const router::Config& rt) {
  std::vector<Prefix> out;
  // Both resolver lists go through this one lambda, so a server named in several routes is still
  // added once, at the place where it was first seen.
  auto consider = [&](const std::shared_ptr<dnstype::Resolver>& r) {
    if (!r) return;
    Addr ip;
    // A bare address is tried first, then address:port. A resolver written in some other form,
    // such as a URL, matches neither and is left out.
    if (auto a = platform::net::ParseAddr(r->Addr); a.ok()) {
      ip = *a;
    } else if (auto ap = platform::net::ParseAddrPort(r->Addr); ap.ok()) {
      ip = ap->Address();
    } else {
      return;
    }
    // Without the zone, the same address written with two different zones yields one prefix, and
    // the address is compared with the routes by its bits alone.
    ip = ip.WithZone("");
    const auto inside = [&](const auto& list) {
      return std::any_of(list.begin(), list.end(), [&](const Prefix& p) { return p.Contains(ip); });
    };
    if (!inside(rt.Routes) || inside(rt.LocalRoutes)) return;
    const Prefix p = platform::net::PrefixFrom(ip, ip.BitLen());
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& r : dn.DefaultResolvers) consider(r);
  for (const auto& [_, list] : dn.Routes)
    for (const auto& r : list) consider(r);
  return out;
}

std::string userspaceEngine::linkSelector::PickLink(const Addr& ip) {
  // The loaded shared pointer keeps the predicate alive for this call, even if another thread
  // stores a new one meanwhile. An empty result means that no link is chosen for the address.
  auto pred = e->isDNSIPOverVeldrosin_.Load();
  if (pred && (*pred)(ip)) return tunName;
  return "";
}

Result<std::shared_ptr<Engine>> NewUserspaceEngine(logger::Logf logf, Config conf) {
  // This is checked before anything is made, because build dereferences Metrics when it wraps the
  // TUN device.
  if (!conf.Metrics) {
    return platform::NewError("NewUserspaceEngine: opts.Metrics is required, please pass a *usermetric.Registry");
  }
  if (!conf.Tun) {
    logf("[v1] using fake (no-op) tun device");
    conf.Tun = vdtun::NewFake();
  }
  if (!conf.Router) {
    logf("[v1] using fake (no-op) OS network configurator");
    conf.Router = router::NewFake(logf);
  }
  if (!conf.DNS) {
    logf("[v1] using fake (no-op) DNS configurator");
    conf.DNS = std::make_shared<dns::noopManager>();
  }
  if (!conf.Dialer) {
    conf.Dialer = std::make_shared<vddial::Dialer>(logf);
    // Without a bus in the config this is skipped; build then makes a bus and attaches it to the
    // dialer itself.
    if (conf.EventBus) conf.Dialer->SetBus(conf.EventBus);
  }
  auto e = std::shared_ptr<userspaceEngine>(new userspaceEngine(logf, conf));
  // The constructor only copied shared parts out of conf. The TUN device has a single owner, so
  // the whole config is moved here and build takes the device from it.
  if (Error err = e->build(std::move(conf))) return err;
  return std::shared_ptr<Engine>(std::move(e));
}

userspaceEngine::userspaceEngine(logger::Logf logf, const Config& conf)
    : eventBus_(conf.EventBus),
      logf_(std::move(logf)),
      router_(conf.Router),
      dialer_(conf.Dialer),
      confListenPort_(conf.ListenPort),
      health_(conf.HealthTracker),
      controlKnobs_(conf.ControlKnobs),
      reconfigureVPN_(conf.ReconfigureVPN),
      clock_(conf.Clock) {
  // The DNS manager is later given the address of linkSel_, so the selector needs its way back to
  // the engine before build runs.
  linkSel_.e = this;
  platform::MutexLock l(timerGuard_->mu);
  timerGuard_->e = this;
}

// Reading e and raising running happen under one lock, so the destructor either hides the engine
// first or sees this call and waits for it. fn runs without the lock and may therefore take engine
// locks. It must not release the last reference to the engine: the destructor would then wait for
// the very call it runs in.
void userspaceEngine::timerGuard::Run(const std::function<void(userspaceEngine&)>& fn) {
  userspaceEngine* engine;
  {
    platform::MutexLock l(mu);
    engine = e;
    if (engine == nullptr) return;  // the engine is being destroyed
    ++running;
  }
  fn(*engine);
  platform::MutexLock l(mu);
  --running;
  cv.SignalAll();
}

userspaceEngine::~userspaceEngine() {
  {
    // Close leaves pending opens to time out and be diagnosed and pings to
    // time out; the engine itself going ends that.
    timerGuard& g = *timerGuard_;
    platform::MutexLock l(g.mu);
    // Clearing e before waiting means no new timer work can begin, so running can only fall, and
    // once it reaches zero no timer callback is left to re-arm the pending-open timer stopped
    // below.
    g.e = nullptr;
    g.cv.Wait(g.mu, [&]() REQUIRES(g.mu) { return g.running == 0; });
  }
  {
    platform::MutexLock l(mu_);
    if (pendOpenTimer_) pendOpenTimer_->Stop();
  }
  // Close may already be under way in the device watcher, in which case this call returns early.
  // Waiting for the tasks afterwards covers that case, and it has to happen here rather than in
  // Close, since a watcher calling Close would wait for itself.
  Close();
  tasks_.Wait();
}

// Must run once, straight after construction. Most callbacks installed here capture this, so each
// step may rely only on the members set before it.
Error userspaceEngine::build(Config conf) {
  // What to undo when a later step fails, in the order it was gathered.
  std::vector<std::function<void()>> cleanup;
  // Leaves closing_ set, so the destructor's later Close returns before it touches parts that were
  // never made, such as a null conn_.
  auto fail = [&](Error err) {
    {
      platform::MutexLock l(mu_);
      closing_ = true;  // the device-closed watcher must leave this engine alone
    }
    for (auto& f : cleanup) f();
    // Null when the failure came before the DNS manager was made.
    if (dns_) {
      // The clean-up list does not hold the DNS manager; shut it down too.
      if (Error derr = dns_->Down()) logf_("wgengine: dns down: %v", derr);
    }
    // Wakes the device watcher in case the device never closed, so that the wait below can finish.
    // Failures before the watchers start find no tasks to wait for.
    waitCh_.Set();
    tasks_.Wait();
    return err;
  };

    if (!eventBus_) eventBus_ = eventbus::New();
  tundev_ = std::shared_ptr<vdtun::Wrapper>(
      vdtun::Wrapper::Wrap(logf_, std::move(conf.Tun), *conf.Metrics, *eventBus_, clock_.clock));
  cleanup.push_back([w = tundev_] {
    // Closing errors change nothing on the way out.
    (void)w->Close();
  });

  if (!conf.BIRDSocket.empty()) {
    return fail(platform::NewError("wgengine: Config.BIRDSocket set but the feature/bird package is not linked in"));
  }
  // Until another predicate is stored, no address counts as a DNS server inside the network, so
  // PickLink chooses no link.
  isDNSIPOverVeldrosin_.Store(std::make_shared<const ipset::ContainsIPFunc>([](const Addr&) { return false; }));

  netMon_ = conf.NetMon;
  if (!netMon_) {
    auto mon = netmon::Monitor::New(eventBus_, logf_);
    if (!mon.ok()) return fail(mon.error());
    netMon_ = *mon;
    // Close reads this flag so that a monitor supplied by the caller is left open.
    netMonOwned_ = true;
    cleanup.push_back([m = netMon_] { (void)m->Close(); });  // closing errors change nothing here
  }

  std::string tunName;
  // If the device cannot tell its name, tunName stays empty and PickLink returns an empty string
  // even for matching addresses.
  if (auto n = tundev_->Name(); n.ok()) tunName = *n;
  dialer_->SetTUNName(tunName);
  dialer_->SetNetMon(netMon_);
  dialer_->SetBus(eventBus_);

  // A plain string without a lock, so it must be set before the DNS manager receives the selector
  // and can call PickLink.
  linkSel_.tunName = tunName;
  dns_ = dns::Manager::New(logf_, conf.DNS, health_, dialer_, &linkSel_, controlKnobs_, eventBus_, "windows");

  logf_("link state: %+v", netmon::String(netMon_->InterfaceState().get()));

  rozivodod::Options ro;
  ro.EventBus = eventBus_;
  ro.Logf = logf_;
  ro.Port = conf.ListenPort;
  // hardware_concurrency may return 0 when the count is unknown; the lower bound still gives one
  // socket.
  ro.UDPSockets = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // The endpoints are stored under mu_, which is released before RequestStatus, because that
  // method takes mu_ itself.
  ro.EndpointsFunc = [this](const std::vector<veldcfg::Endpoint>& eps) {
    {
      platform::MutexLock l(mu_);
      endpoints_ = eps;
    }
    RequestStatus();
  };
  ro.DERPActiveFunc = [this] { RequestStatus(); };
  ro.IdleFunc = [w = tundev_.get()] { return w->IdleDuration(); };
  ro.NetMon = netMon_;
  ro.HealthTracker = health_;
  ro.ExtraRootCAs = conf.ExtraRootCAs;
  ro.DERPAppName = conf.DERPAppName;
  ro.Metrics = conf.Metrics;
  ro.ControlKnobs = controlKnobs_;
  ro.PeerByKeyFunc = [this](const key::NodePublic& k) { return peerByKey(k); };
  ro.ForceDiscoKey = conf.ForceDiscoKey;
  ro.OnDERPRecv = conf.OnDERPRecv;
  ro.TestOnlyPacketListener = conf.TestOnlyPacketListener;
  ro.Clock = clock_;
  auto conn = rozivodod::NewConn(std::move(ro));
  if (!conn.ok()) return fail(platform::NewError(platform::Sprintf("wgengine: %v", conn.error())));
  conn_ = *conn;
  cleanup.push_back([c = conn_] { (void)c->Close(); });  // closing errors change nothing here

  // The tracker hears the network's state from the start, as the peer
  // transport does: an engine that starts with no interface up sees no link
  // change until one comes up, and its node waits for a network meanwhile.
  const bool network_up = netmon::AnyInterfaceUp(netMon_->InterfaceState().get());
  conn_->SetNetworkUp(network_up);
  health_.SetAnyInterfaceUp(network_up);
  if (auto [newNetLogger, ok] = HookNewNetLogger().GetOk(); ok) {
    NetLoggerDeps deps;
    deps.Logf = logf_;
    deps.Tun = tundev_;
    deps.Sock = conn_;
    deps.NetMon = netMon_;
    deps.Health = health_;
    deps.Bus = eventBus_;
    // The source is loaded at each call, so one set after construction still reaches the logger.
    deps.Source = [this] { return netLogSource_.Load(); };
    netlogger_ = newNetLogger(std::move(deps));
  }
  tundev_->SetDiscoKey(conn_->DiscoPublicKey());

  // The hook runs after the filter, so echo requests that the filter drops get no reply. It
  // accepts each packet whether or not a reply was sent, and hands the batch on unchanged.
  if (conf.RespondToPing) {
    // A userspace stack built on this wrapper later takes this slot over
    // (it answers echo requests itself): its answer wins, and this
    // responder then never runs.
    tundev_->SetPostFilterPacketInboundFromWireGuard(
        [this](packet::Parsed& p, vdtun::Wrapper&, vdtun::StackBatch* batch) {
          echoRespondToAll(p);
          return std::pair<filter::Response, vdtun::StackBatch*>(filter::Response::Accept, batch);
        });
  }
  tundev_->SetPreFilterPacketOutboundToWireGuardEngineIntercept(
      [](packet::Parsed&, vdtun::Wrapper&) { return filter::Response::Accept; });
  if (envknob::BoolDefaultTrue("VD_DEBUG_CONNECT_FAILURES")) {
    tundev_->SetPreFilterPacketInboundFromWireGuard(
        [this](packet::Parsed& p, vdtun::Wrapper& w) { return trackOpenPreFilterIn(p, w); });
    tundev_->SetPostFilterPacketOutboundToWireGuard(
        [this](packet::Parsed& p, vdtun::Wrapper& w) { return trackOpenPostFilterOut(p, w); });
  }

  // The lookup is loaded for each string, so it can be installed or replaced after the logger
  // exists. Until then the logger is told that no name was found.
  wgLogger_ = std::make_unique<wglog::Logger>(logf_, [this](const std::string& s) -> std::pair<std::string, bool> {
    auto fn = wgPeerLookup_.Load();
    if (!fn || !*fn) return {"", false};
    return (*fn)(s);
  });

  tundev_->SetOnVDMPPongReceived([this](const packet::VDMPPongReply& pong) { onVDMPPong(pong); });
  tundev_->SetOnICMPEchoResponseReceived([this](const packet::Parsed& p) { return onICMPEchoResponse(p); });

  logf_("Creating WireGuard device...");
  // Four slots per hardware thread, capped at 1024: 8 threads give 32, an unknown count gives 4,
  // and 256 or more give 1024.
  const int qsize = static_cast<int>(std::min(4u * std::max(1u, std::thread::hardware_concurrency()), 1024u));
  wgdev_ = device::NewDevice(tundev_, conn_->bind(), wgLogger_->DeviceLogger(),
                             {device::WithQueueInboundSize(qsize), device::WithQueueOutboundSize(qsize),
                              device::WithMetrics(deviceMetrics())});
  cleanup.push_back([d = wgdev_.get()] { d->Close(); });
  cleanup.push_back([this] {
    if (Error err = conn_->Close()) logf_("error closing rozivodod conn: %v", err);
  });

  // Both watchers start before the device is brought up, so they are already in place for its
  // first events. The second needs wgdev_, so it cannot start before the device is made.
  tasks_.Go([this, ch = tundev_->EventsUpDown()] { watchTUNUpDown(ch); });
  tasks_.Go([this] { watchDeviceClosed(); });

  logf_("Bringing WireGuard device up...");
  if (Error err = wgdev_->Up()) return fail(Errorf("wgdev.Up: %w", err));
  logf_("Bringing router up...");
  if (Error err = router_->Up()) return fail(Errorf("router.Up: %w", err));
  logf_("Clearing router settings...");
  // A null configuration clears what the router had set, so the engine starts from a clean state.
  if (Error err = router_->Set(nullptr)) return fail(Errorf("router.Set(nil): %w", err));

  auto client = eventBus_->Client("userspaceEngine");
  // Subscribing before the monitor starts keeps its first change from being missed. The delta is
  // copied because the handler runs later from the queue, after the bus callback has returned.
  auto changeSub = eventbus::SubscribeFunc<netmon::ChangeDelta>(*client, [this](const netmon::ChangeDelta& d) {
    auto delta = std::make_shared<const netmon::ChangeDelta>(d);
    linkChangeQueue_.Add([this, delta] { linkChange(*delta); });
  });

  logf_("Starting network monitor...");
  netMon_->Start();

  if (conf.SetSubsystem) {
    conf.SetSubsystem(tundev_);
    conf.SetSubsystem(conn_);
    conf.SetSubsystem(dns_);
    conf.SetSubsystem(router_);
    conf.SetSubsystem(dialer_);
    conf.SetSubsystem(netMon_);
  }

  auto discoSub = eventbus::SubscribeFunc<vdtun::DiscoKeyAdvertisement>(
      *client, [this](const vdtun::DiscoKeyAdvertisement& ev) { onDiscoKeyAdvertisement(ev); });
  {
    // The device watcher is already running and may call Close, which takes these members under
    // the same lock.
    platform::MutexLock l(eventMu_);
    eventClient_ = std::move(client);
    changeSub_ = std::move(changeSub);
    discoSub_ = std::move(discoSub);
  }
  logf_("Engine created.");
  return {};
}

// The advertisement names only a source address, so the peer is looked up by it; a key from an
// address without a known peer is logged and dropped.
void userspaceEngine::onDiscoKeyAdvertisement(const vdtun::DiscoKeyAdvertisement& ev) {
  if (!conn_) {
    logf_("wgengine: no rozivododConn");
    return;
  }
  auto [pip, ok] = peerForIP(ev.Src);
  if (!ok) {
    logf_("wgengine: no peer found for %v", ev.Src);
    return;
  }
  conn_->HandleDiscoKeyAdvertisement(*pip.Node.get(), ev.Key);
}

// Requests a status only when the state changes: up, up, down gives two requests. The bits are
// tested in turn, so an event carrying both while the state is down logs up and then down. The
// task ends when the channel yields nothing more.
void userspaceEngine::watchTUNUpDown(platform::Chan<tun::Event> ch) {
  bool up = false;
  while (std::optional<tun::Event> ev = ch.Recv()) {
    if ((*ev & tun::EventUp) && !up) {
      logf_("external route: up");
      RequestStatus();
      up = true;
    }
    if ((*ev & tun::EventDown) && up) {
      logf_("external route: down");
      RequestStatus();
      up = false;
    }
  }
}

void userspaceEngine::watchDeviceClosed() {
  bool devClosed = false;
  // Wakes on whichever comes first, the end of the engine or the end of the device. Only a device
  // that closed by itself should take the engine down, hence the closing_ check for a device
  // closed by Close or by a failed build.
  platform::Select(platform::OnEvent(waitCh_), platform::OnEvent(wgdev_->Wait(), [&] { devClosed = true; }));
  if (!devClosed) return;
  {
    platform::MutexLock l(mu_);
    if (closing_) return;
  }
  logf_("Closing the engine because the WireGuard device has been closed...");
  Close();
}

// Passes one network change to health, DNS, the proxy cache and the transport. A change is counted
// as major or minor by RebindLikelyRequired alone, so losing all links without that flag counts as
// minor, although DNS is flushed.
void userspaceEngine::linkChange(const netmon::ChangeDelta& delta) {
  const bool up = delta.AnyInterfaceUp();
  if (!up) {
    logf_("LinkChange: all links down; pausing: %v", delta.StateDesc());
  } else if (delta.RebindLikelyRequired) {
    logf_("LinkChange: major, rebinding: %v", delta.StateDesc());
  } else {
    logf_("[v1] LinkChange: minor");
  }
  health_.SetAnyInterfaceUp(up);
  if (!up || delta.RebindLikelyRequired) dns::Flush();
  // What proxy discovery decided for the old network no longer holds.
  if (auto [invalidate, ok] = feature::HookProxyInvalidateCache().GetOk(); ok) invalidate();
  conn_->SetNetworkUp(up);
  std::string why;
  if (delta.RebindLikelyRequired) {
    majorChanges()->Add(1);
    why = "link-change-major";
  } else {
    minorChanges()->Add(1);
    why = "link-change-minor";
  }
  // With no interface up there is nothing to rebind or probe; the change that brings a link back
  // does that work. When it does, rebinding comes before ReSTUN, so the endpoints are found
  // through the new sockets.
  if (!up) return;
  if (delta.RebindLikelyRequired) conn_->Rebind();
  conn_->ReSTUN(why);
}

// May be called more than once and from several threads. Only the first caller past the closing_
// check closes the parts; a later one returns at once, possibly before the first has finished.
void userspaceEngine::Close() {
  std::shared_ptr<eventbus::Client> client;
  eventbus::SubscriberFunc<netmon::ChangeDelta> changeSub;
  eventbus::SubscriberFunc<vdtun::DiscoKeyAdvertisement> discoSub;
  {
    platform::MutexLock l(eventMu_);
    // Moved out under the lock, so one caller gets the client and closes it without holding
    // eventMu_; the others find it null.
    client = std::move(eventClient_);
    changeSub = std::move(changeSub_);
    discoSub = std::move(discoSub_);
  }
  if (client) client->Close();
  // With the client closed, queued link changes get up to 5 seconds to finish, since linkChange
  // uses the transport that is closed below.
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5 * platform::Second);
  // Running past the wait is no failure: the close goes on.
  (void)linkChangeQueue_.ShutdownAndWait(ctx);
  cancel();
  {
    platform::MutexLock l(mu_);
    if (closing_) return;
    closing_ = true;
  }
  // Errors of the closes change nothing: every part is closed regardless.
  (void)conn_->Close();
  if (netMonOwned_) (void)netMon_->Close();
  (void)dns_->Down();
  (void)router_->Close();
  // This also wakes the device watcher, which finds closing_ set and returns without calling Close
  // again.
  wgdev_->Close();
  (void)tundev_->Close();
  waitCh_.Set();
  if (netlogger_) netlogger_->Shutdown();
}

// Set at the end of closing or after a failed build, but before the flow logger shuts down. The
// reference points into the engine, so the caller must keep the engine alive while waiting.
platform::Event& userspaceEngine::Done() { return waitCh_; }

// Returns only once each lock could be taken, so a call that hangs reveals a stuck lock. The two
// are taken one after the other, never together, so the lock order is not involved.
void userspaceEngine::ProbeLocks() {
  { platform::MutexLock l(mu_); }
  { platform::MutexLock l(wgLock_); }
}

std::shared_ptr<const filter::Filter> userspaceEngine::GetFilter() { return tundev_->GetFilter(); }
void userspaceEngine::SetFilter(std::shared_ptr<const filter::Filter> f) { tundev_->SetFilter(std::move(f)); }
std::shared_ptr<const filter::Filter> userspaceEngine::GetJailedFilter() { return tundev_->GetJailedFilter(); }
void userspaceEngine::SetJailedFilter(std::shared_ptr<const filter::Filter> f) {
  tundev_->SetJailedFilter(std::move(f));
}
void userspaceEngine::InstallCaptureHook(packet::CaptureCallback cb) {
  // Copied here and moved on the next line; swapping the two would leave the TUN wrapper with a
  // moved-from callback.
  tundev_->InstallCaptureHook(cb);
  conn_->InstallCaptureHook(std::move(cb));
}
void userspaceEngine::SetPeerRoutes(const Addr& self4, const Addr& self6,
                                    std::shared_ptr<const routemanager::OutboundTable> table) {
  tundev_->SetPeerRoutes(self4, self6, std::move(table));
}
void userspaceEngine::SetWGPeerLookup(std::function<std::pair<std::string, bool>(const std::string&)> f) {
  // Even an empty function is stored behind a non-null pointer, which is why the logger's callback
  // tests both the pointer and the function.
  wgPeerLookup_.Store(std::make_shared<const WGPeerLookup>(std::move(f)));
}

void userspaceEngine::echoRespondToAll(const packet::Parsed& p) {
  if (p.IPProto != ipproto::ICMPv4) return;
  const auto b = p.Buffer();
  if (b.size() < 20) return;
  // The low four bits of the first byte give the header length in 32-bit words: 0x45 gives 5 * 4 =
  // 20 bytes. The next check needs a full 8-byte ICMP header there, with type 8 and code 0, an
  // echo request.
  const size_t icmpOff = static_cast<size_t>(b[0] & 0x0f) * 4;
  if (b.size() < icmpOff + 8 || b[icmpOff] != 8 || b[icmpOff + 1] != 0) return;
  packet::ICMP4Header h;
  h.IP4Header = p.IP4Header();
  std::swap(h.IP4Header.Src, h.IP4Header.Dst);
  // Inverting the bits gives the reply an ID that differs from the request's: 0x1234 becomes
  // 0xedcb.
  h.IP4Header.IPID = static_cast<uint16_t>(~h.IP4Header.IPID);
  h.Type = packet::ICMP4Type::EchoReply;
  h.Code = packet::ICMP4Code::NoCode;
  std::span<const uint8_t> payload;
  const size_t total = static_cast<size_t>(b[2]) << 8 | b[3];
  // The payload starts after type, code and checksum, so the identifier and sequence number are
  // echoed along with the data. For a packet of 84 bytes with a 20-byte header that is 84 - 20 - 4
  // = 60 bytes. Bytes beyond the IP total length are left out.
  if (b.size() >= total && total >= icmpOff + 4) payload = b.subspan(icmpOff + 4, total - icmpOff - 4);
  std::vector<uint8_t> reply = packet::Generate(h, payload);
  if (!reply.empty() && reply.size() <= 1976) {
    // A reply that finds the queue full is dropped like any lost packet.
    (void)tundev_->TryInjectOutbound(std::move(reply));
  }
}

// These casts are unchecked, so the Engine passed in must be a userspaceEngine.
vdtun::Wrapper& EngineTestPeer::tun(Engine& e) { return *static_cast<userspaceEngine&>(e).tundev_; }
device::Device& EngineTestPeer::device(Engine& e) { return *static_cast<userspaceEngine&>(e).wgdev_; }
rozivodod::Transport& EngineTestPeer::transport(Engine& e) { return *static_cast<userspaceEngine&>(e).conn_; }
std::string EngineTestPeer::pickLink(Engine& e, const Addr& ip) {
  return static_cast<userspaceEngine&>(e).linkSel_.PickLink(ip);
}
void EngineTestPeer::queueStatusToken(Engine& e) { static_cast<userspaceEngine&>(e).reqCh_.store(true); }
// The qualified name is needed: inside the class, plain majorChanges would find this member and
// call itself without end.
clientmetric::Metric* EngineTestPeer::majorChanges() { return vd::wgengine::majorChanges(); }
clientmetric::Metric* EngineTestPeer::minorChanges() { return vd::wgengine::minorChanges(); }
std::optional<wgint::Peer> EngineTestPeer::peerByKey(Engine& e, const key::NodePublic& k) {
  return static_cast<userspaceEngine&>(e).peerByKey(k);
}

}  // namespace vd::wgengine
