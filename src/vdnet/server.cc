// The one-time build of the node, Up, the auth key and the shut-down.

#include "vdnet/server.h"

#include <unistd.h>

#include <any>
#include <cctype>
#include <functional>

#include "client/local/local.h"
#include "envknob/envknob.h"
#include "feature/hooks.h"
#include "hostinfo/hostinfo.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/package.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/localapi/localapi.h"
#include "ipn/store/mem/mem.h"
#include "ipn/store/store.h"
#include "logpolicy/logpolicy.h"
#include "logpolicy/transport/transport.h"
#include "util/clientmetric/clientmetric.h"
#include "net/dns/manager.h"
#include "net/memnet/memnet.h"
#include "net/netmon/monitor.h"
#include "net/vdaddr/vdaddr.h"
#include "net/vddial/vddial.h"
#include "paths/paths.h"
#include "paths/sys.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/net/errors.h"
#include "platform/timer/timer.h"
#include "vdd/vdd.h"
#include "vdnet/direct_paths.h"
#include "vdnet/netstack_glue.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/manager_dns.h"
#include "wgengine/rozivodod/transport.h"
#include "wgengine/userspace.h"

namespace vd::vdnet {

using platform::Errorf;
using platform::NewError;

// What the build has made so far and must undo should a later step fail:
// each entry undoes one step's work; undo runs them last first, so nothing
// is closed before what was built on it.
struct Server::cleanup {
  std::vector<std::function<void()>> fns;
  void add(std::function<void()> f) { fns.push_back(std::move(f)); }
  void undo() {
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
    fns.clear();
  }
};

namespace {

// The packages the node's parts need registered once per process.
void registerPackagesOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    ipnlocal::Register();
    wgengine::Register();
    rozivodod::Register();
  });
}

// The running executable's base name, lowered, without a final ".exe".
platform::Result<std::string> programName() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Errorf("finding the executable: %s", platform::ErrnoText(errno));
  std::string name(buf, static_cast<size_t>(n));
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// The uploader as the backend sees it: the auth tokens of its uploads, its
// taps and its wake-up.
class uploaderTarget final : public ipnlocal::LogUploadAuthTarget, public ipnlocal::LogTapTarget {
 public:
  explicit uploaderTarget(std::shared_ptr<logtail::Logger> lt) : lt_(std::move(lt)) {}
  void SetAuthID(std::string id) override { lt_->SetAuthID(std::move(id)); }
  void RegisterAuthToken(std::string id, std::function<std::string()> token) override {
    lt_->RegisterAuthToken(std::move(id), std::move(token));
  }
  // The taps are the process's: they see the entries of every uploader.
  std::function<void()> RegisterLogTap(platform::Chan<std::string> lines) override {
    return logtail::RegisterLogTap(std::move(lines));
  }
  void StartFlush() override { lt_->StartFlush(); }

 private:
  std::shared_ptr<logtail::Logger> lt_;
};

// A log function that writes each line into the uploader in slot, when
// there is one, and then hands format and arguments to next (or to the
// standard log when next is unset and std_fallback holds).
logger::Logf uploadingLogf(std::shared_ptr<syncs::AtomicValue<std::shared_ptr<logtail::Logger>>> slot,
                           logger::Logf next, bool std_fallback) {
  if (!next && std_fallback) next = logger::StdLogf();
  return logger::Logf([slot = std::move(slot), next = std::move(next)](std::string_view format, logger::Args args) {
    if (std::shared_ptr<logtail::Logger> lt = slot->Load()) (void)lt->Write(logger::Logf::Format(format, args));
    next.Call(format, args);
  });
}

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

Server::Server() : localClient_(std::make_shared<local::Client>()) {}

Server::~Server() { (void)Close(); }  // a second Close only reports that it was closed

platform::Error Server::Start() {
  hostinfo::SetPackage("vdnet");
  std::call_once(initOnce_, [this] { initErr_ = doInit(); });
  return initErr_;
}

platform::Error Server::doInit() {
  std::tie(shutdownCtx_, shutdownCancel_) = platform::WithCancel(platform::Background());
  cleanup cl;
  if (platform::Error err = start(cl)) {
    cl.undo();
    return Errorf("vdnet: %w", err);
  }
  return {};
}

platform::Error Server::start(cleanup& cl) {
  // The build, in order; the first failure ends it with that step's error.
  static constexpr platform::Error (Server::*kSteps[])(cleanup&) = {
      &Server::startStateDir,        // program name, host name, state directory
      &Server::startRegistry,        // log functions; registry with event bus and health tracker
      &Server::startLogger,          // log identity
      &Server::startNetMon,          // network monitor
      &Server::startDialer,          // dialer
      &Server::startEngine,          // engine: TUN wrapper, DNS manager, peer transport, device
      &Server::startNetstack,        // userspace TCP/IP stack
      &Server::startDialerHooks,     // the dialer's dials through the stack
      &Server::startStore,           // state store
      &Server::startBackend,         // backend
      &Server::startStackOnBackend,  // the stack started with the backend
      &Server::startLogin,           // the backend started with preferences and key; a login if needed
      &Server::startAuthLoop,        // login reminder
      &Server::startLocalAPI,        // local API over the in-memory listener
  };
  registerPackagesOnce();
  for (const auto step : kSteps) {
    if (platform::Error err = (this->*step)(cl)) return err;
  }
  return {};
}

platform::Error Server::startStateDir(cleanup&) {
  auto prog = programName();
  if (!prog.ok()) return prog.error();
  hostname_ = Hostname.empty() ? *prog : Hostname;
  rootPath_ = Dir;
  if (Store && std::dynamic_pointer_cast<store::mem::Store>(Store) && !Ephemeral) {
    return NewError("in-memory store is only supported for Ephemeral nodes");
  }
  if (rootPath_.empty()) {
    auto conf = paths::UserConfigDir();
    if (!conf.ok()) return conf.error();
    rootPath_ = join(*conf, "vdnet-" + *prog);
  }
  bool created = false;
  if (platform::Error err = paths::System().MkdirAll(rootPath_, 0700, &created)) return err;
  if (auto st = paths::System().Stat(rootPath_); !st.ok() || !st->is_dir) {
    return Errorf("%v is not a directory", rootPath_);
  }
  return {};
}

platform::Error Server::startRegistry(cleanup& cl) {
  // Both write into the log uploader once it exists; the server's own lines
  // then go to UserLogf (the standard log without one), every component's
  // to Logf (nowhere without it).
  logf_ = uploadingLogf(uploaderSlot_, UserLogf, true);
  componentLogf_ = uploadingLogf(uploaderSlot_, Logf, false);
  sys_ = vdd::NewSystem();
  // Undone last, once nothing publishes any more.
  cl.add([bus = sys_->Bus.Get()] { bus->Close(); });
  return {};
}

platform::Error Server::startNetMon(cleanup& cl) {
  auto mon = netmon::Monitor::New(sys_->Bus.Get(), componentLogf_);
  if (!mon.ok()) return mon.error();
  netMon_ = *mon;
  cl.add([mon = netMon_] { (void)mon->Close(); });  // a failed build has no one to tell
  netMon_->Start();
  sys_->Set(netMon_);
  return {};
}

platform::Error Server::startDialer(cleanup&) {
  dialer_ = std::make_shared<vddial::Dialer>(componentLogf_);
  dialer_->SetBus(sys_->Bus.Get());
  if (SystemDial) dialer_->sysDial = SystemDial;
  dialer_->SetUserDialResolver(
      [this](const platform::Context& ctx, const std::string& network, const std::string& host, uint16_t port) {
        return userDialResolve(ctx, network, host, port);
      });
  return {};
}

platform::Error Server::startEngine(cleanup& cl) {
  const health::Tracker& ht = *sys_->HealthTracker.Get();
  wgengine::Config ec;
  ec.Tun = std::move(Tun);
  fakeTun_ = ec.Tun == nullptr;
  ec.ListenPort = Port;
  ec.NetMon = netMon_;
  ec.Dialer = dialer_;
  ec.SetSubsystem = [this, fake_tun = fakeTun_](std::any part) {
    if (auto* w = std::any_cast<std::shared_ptr<vdtun::Wrapper>>(&part)) {
      sys_->SetTun(*w, fake_tun);
    } else if (auto* c = std::any_cast<std::shared_ptr<rozivodod::Transport>>(&part)) {
      sys_->Set(std::shared_ptr<rozivodod::Conn>(*c));
    } else if (auto* d = std::any_cast<std::shared_ptr<dns::Manager>>(&part)) {
      sys_->Set(*d);
    } else if (auto* r = std::any_cast<std::shared_ptr<router::Router>>(&part)) {
      sys_->Set(*r);
    } else if (auto* dl = std::any_cast<std::shared_ptr<vddial::Dialer>>(&part)) {
      sys_->Set(*dl);
    } else if (auto* m = std::any_cast<std::shared_ptr<netmon::Monitor>>(&part)) {
      sys_->Set(*m);
    }
  };
  ec.ControlKnobs = sys_->ControlKnobs();
  ec.HealthTracker = ht;
  ec.Metrics = std::shared_ptr<usermetric::Registry>(std::shared_ptr<void>(), &sys_->UserMetricsRegistry());
  ec.EventBus = sys_->Bus.Get();
  auto eng = wgengine::NewUserspaceEngine(componentLogf_, std::move(ec));
  if (!eng.ok()) return eng.error();
  engine_ = *eng;
  cl.add([d = dialer_] { (void)d->Close(); });  // always succeeds
  // A half-built node closes its engine too; the backend's shut-down
  // closes it otherwise.
  cl.add([e = engine_] { e->Close(); });
  sys_->Set(engine_);
  ht.SetMetricsRegistry(&sys_->UserMetricsRegistry());
  return {};
}

platform::Error Server::startNetstack(cleanup& cl) {
  netstack::CreateArgs na;
  na.Logf = componentLogf_;
  na.Tundev = sys_->Tun.Get().get();
  na.Engine = engine_.get();
  na.MagicConn = sys_->RozivOdod.Get().get();
  na.Dialer = dialer_.get();
  na.ProxyMapper = &sys_->ProxyMapper();
  // Queries to the service addresses over the stack go to the engine's DNS
  // manager, as the OS's resolver on a TUN node sends them.
  dnsService_ = std::make_shared<netstack::ManagerDNS>(sys_->DNSManager.Get());
  na.DNS = dnsService_.get();
  if (fakeTun_) {
    na.ProcessLocalIPs = true;
    na.ProcessSubnets = true;
  } else {
    na.CheckLocalTransportEndpoints = true;
  }
  auto ns = netstack::Impl::Create(na);
  if (!ns.ok()) return Errorf("netstack.Create: %w", ns.error());
  netstack_ = std::shared_ptr<netstack::Impl>(std::move(*ns));
  cl.add([ns = netstack_, dns = dnsService_] { (void)ns->Close(); });  // later calls do nothing
  netstack_->SetMetricsRegistry(sys_->UserMetricsRegistry());
  sys_->Tun.Get()->Start();
  // This node opens no listeners of its own: a flow to the node's own
  // addresses or the veldnet's ranges that no service of the backend took
  // is claimed without a handler, so the stack refuses it and never
  // forwards it to the machine's loopback. A flow to a 4via6 or subnet
  // destination stays the stack's to forward. (The test lives with the
  // stack it asks.)
  netstack::Impl* const stack = netstack_.get();
  auto claimed = [stack](const netstack::AddrPort& dst) {
    const platform::net::Addr a = dst.Address();
    if (a.IsLoopback() || stack->Addresses().IsLocalIP(a)) return true;
    return vdaddr::IsVeldrosinIP(a) && !vdaddr::VeldrosinViaRange().Contains(a);
  };
  sys_->Set(std::static_pointer_cast<vdd::NetstackImpl>(std::make_shared<netstackGlue>(netstack_, std::move(claimed))));
  return {};
}

platform::Error Server::startDialerHooks(cleanup&) {
  // The dialer's dials to the veldnet's peers go through the stack, from
  // this node's own address of the destination's family. The backend is
  // built below, before anything can dial through the node.
  dialer_->UseNetstackForIP = [this](const platform::net::Addr& ip) {
    return lb_ && lb_->currentNode()->PeerForIP(ip).second;
  };
  const std::weak_ptr<netstack::Impl> weak_ns = netstack_;
  dialer_->NetstackDialTCP = [this, weak_ns](const platform::Context& ctx,
                                             const platform::net::AddrPort& dst) -> platform::Result<netx::ConnPtr> {
    auto local = ownAddrFor(dst.Address());
    if (!local.ok()) return local.error();
    auto ns = weak_ns.lock();
    if (!ns) return platform::net::ErrClosed;
    return ns->DialContextTCPWithBind(ctx, *local, dst);
  };
  dialer_->NetstackDialUDP = [this, weak_ns](const platform::Context& ctx,
                                             const platform::net::AddrPort& dst) -> platform::Result<netx::ConnPtr> {
    auto local = ownAddrFor(dst.Address());
    if (!local.ok()) return local.error();
    auto ns = weak_ns.lock();
    if (!ns) return platform::net::ErrClosed;
    auto pc = ns->DialContextUDPWithBind(ctx, *local, dst);
    if (!pc.ok()) return pc.error();
    return netx::ConnPtr(std::make_unique<connectedPacketConn>(std::move(*pc), dst));
  };
  return {};
}

platform::Error Server::startStore(cleanup&) {
  if (!Store) {
    const std::string path = join(rootPath_, kStateFile);
    logf_("vdnet running state path %s", path);
    auto st = store::New(componentLogf_, path);
    if (!st.ok()) return st.error();
    Store = *st;
  }
  sys_->Set(Store);
  return {};
}

platform::Error Server::startBackend(cleanup&) {
  controlclient::LoginFlags flags = ipnlocal::LoginLocalBackendOSNeutral;
  if (Ephemeral) flags |= 4;  // the control client's ephemeral login
  auto lb = ipnlocal::LocalBackend::NewLocalBackend(componentLogf_, logid_, *sys_, flags);
  if (!lb.ok()) return Errorf("NewLocalBackend: %v", lb.error());
  lb_ = *lb;
  lb_->SetVarRoot(rootPath_);
  lb_->SetPeerAPIServerFactory(ipnlocal::NewPeerAPIServerFactory(lb_));
  // Public-ingress flows would go to a listener of the embedder on the
  // node's address and port; this server opens none, so every flow goes
  // to the serve configuration's handlers.
  lb_->SetDeviviFlowHook([](const platform::net::AddrPort&, uint16_t) { return ipnlocal::LocalBackend::ConnHandler(); });
  if (logtail_) {
    auto target = std::make_shared<uploaderTarget>(logtail_);
    lb_->SetLogUploader(target);
    lb_->SetLogTapTarget(target);
    lb_->SetLogFlushFunc([lt = logtail_] { lt->StartFlush(); });
  }
  logf_("vdnet starting with hostname %q, varRoot %q", hostname_, rootPath_);
  return {};
}

platform::Error Server::startStackOnBackend(cleanup& cl) {
  if (platform::Error err = sys_->Netstack.Get()->Start(lb_.get())) {
    return Errorf("failed to start netstack: %w", err);
  }
  cl.add([lb = lb_] { lb->Shutdown(); });
  return {};
}

platform::Error Server::startLogin(cleanup&) {
  auto prefs = std::make_shared<ipn::Prefs>(ipn::NewPrefs());
  prefs->Hostname = hostname_;
  prefs->WantRunning = true;
  prefs->ControlURL = ControlURL.empty() ? envknob::String("VD_CONTROL_URL") : ControlURL;
  prefs->RunWebClient = RunWebClient;
  if (!AdvertiseTags.empty()) prefs->AdvertiseTags = platform::json::List<std::string>(AdvertiseTags);

  auto auth_key = resolveAuthKey();
  if (!auth_key.ok()) return Errorf("error resolving auth key: %w", auth_key.error());
  ipn::Options opts;
  opts.UpdatePrefs = prefs;
  opts.AuthKey = *auth_key;
  if (platform::Error err = lb_->Start(opts)) return Errorf("starting backend: %w", err);

  const ipn::State st = lb_->State();
  if (st == ipn::State::NeedsLogin || envknob::Bool("VDNET_FORCE_LOGIN")) {
    logf_("LocalBackend state is %v; running StartLoginInteractive...", ipn::String(st));
    if (platform::Error err = lb_->StartLoginInteractiveAs(shutdownCtx_, nullptr)) {
      return Errorf("StartLoginInteractive: %w", err);
    }
  } else if (!auth_key->empty()) {
    logf_("Authkey is set; but state is %v. Ignoring authkey. Re-run with VDNET_FORCE_LOGIN=1 to force use of "
          "authkey.",
          ipn::String(st));
  }
  return {};
}

platform::Error Server::startAuthLoop(cleanup&) {
  authLoop_ = std::thread([this] { printAuthURLLoop(); });
  return {};
}

platform::Error Server::startLocalAPI(cleanup& cl) {
  localAPIHandler_ = std::make_unique<localapi::Handler>();
  localAPIHandler_->PermitRead = true;
  localAPIHandler_->PermitWrite = true;
  localAPIHandler_->Actor = &ipnauth::Unrestricted();
  localAPIHandler_->b = lb_;
  localAPIHandler_->logf = componentLogf_;
  localAPIHandler_->backendLogID = logid_;
  localAPIHandler_->clock = std::make_shared<vdtime::StdClock>();
  localAPIHandler_->eventBus = sys_->Bus.Get();
  localAPIListener_ = std::make_unique<memnet::Listener>(std::string(kLocalAPIAddress));
  localClient_->Dial = [l = localAPIListener_.get()](const platform::Context& ctx, const std::string& network,
                                                      const std::string& addr) { return l->Dial(ctx, network, addr); };
  // The backend's web client reaches the node through the same client.
  lb_->ConfigureWebClient(localClient_);
  localAPIServer_ = std::make_unique<platform::http::Server>();
  // A request lives no longer than the node: a notification stream that has
  // nothing to write would otherwise never notice its caller is gone, and
  // the shut-down would wait for it.
  localAPIServer_->handler = [this, api = localAPIHandler_.get()](platform::http::ResponseWriter& w,
                                                                   platform::http::Request& r) {
    auto [ctx, cancel] = platform::WithCancel(shutdownCtx_);
    r.ctx = ctx;
    api->ServeHTTP(w, r);
    cancel();
  };
  localAPIServe_ = std::thread([this] {
    platform::Error err = localAPIServer_->Serve(*localAPIListener_);
    if (err && !platform::Is(err, platform::http::ErrServerClosed)) logf_("localapi serve error: %v", err);
  });
  cl.add([l = localAPIListener_.get()] { (void)l->Close(); });  // always succeeds
  return {};
}

platform::Error Server::startLogger(cleanup& cl) {
  const std::string path = join(rootPath_, kLogConfFile);
  auto conf = logpolicy::ConfigFromFile(path);
  if (!conf.ok()) {
    if (!paths::System().IsNotExist(conf.error())) {
      return Errorf("logpolicy.LoadConfig for %v: %w", path, conf.error());
    }
    conf = logpolicy::NewConfig(kNodeLogCollection);
    if (platform::Error err = conf->Save(path)) return Errorf("logpolicy.Config.Save for %v: %w", path, err);
  }
  if (platform::Error err = conf->Validate(kNodeLogCollection)) {
    return Errorf("logpolicy.Config.Validate for %v: %w", path, err);
  }
  logid_ = conf->PublicID;

  auto buf = filch::Filch::New(join(rootPath_, kLogBufferPrefix));
  if (!buf.ok()) return Errorf("error creating filch: %w", buf.error());
  logbuffer_ = std::move(*buf);
  cl.add([b = logbuffer_] { (void)b->Close(); });

  logpolicy::TransportOptions topts;
  topts.Host = std::string(logtail::kLogHost);
  topts.Health = *sys_->HealthTracker.Get();
  topts.Logf = componentLogf_;
  // No network monitor: it is made after the logger.

  logtail::Config lc;
  lc.Collection = conf->Collection;
  lc.PrivateID = conf->PrivateID;
  lc.Stderr = logtail::DiscardWriter();
  lc.Buffer = logbuffer_;
  lc.HTTPC = LogTransportForTest ? LogTransportForTest : topts.New();
  lc.MetricsDelta = [] { return clientmetric::EncodeLogZodaMetricsDelta(); };
  lc.Bus = sys_->Bus.Get();
  lc.CompressLogs = true;
  logtail_ = logtail::NewLogger(std::move(lc), componentLogf_);
  uploaderSlot_->Store(logtail_);
  // Shut down before the buffer closes (the clean-up runs last first).
  cl.add([lt = logtail_] {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5 * platform::Second);
    (void)lt->Shutdown(ctx);
    cancel();
  });
  return {};
}

std::string Server::getAuthKey() const {
  if (!AuthKey.empty()) return AuthKey;
  if (std::string v = envknob::String("VD_AUTHKEY"); !v.empty()) return v;
  return envknob::String("VD_AUTH_KEY");
}

platform::Result<std::string> Server::resolveAuthKey() {
  std::string key = getAuthKey();
  // Without the OAuth exchange the key is used as it stands.
  auto [exchange, ok] = feature::HookResolveAuthKey().GetOk();
  if (!ok) return key;
  if (key.empty()) key = !ClientSecret.empty() ? ClientSecret : envknob::String("VD_CLIENT_SECRET");
  feature::ResolveAuthKeyArgs args;
  args.AuthKey = std::move(key);
  args.Tags = AdvertiseTags;
  args.AuthExchangeAttempts = 0;
  return exchange(shutdownCtx_, args);
}

void Server::printAuthURLLoop() {
  auto [ctx, cancel] = platform::WithCancel(shutdownCtx_);
  platform::Chan<bool> poke(1);
  std::thread watch([this, ctx = ctx, poke] {
    lb_->WatchNotificationsAs(ctx, nullptr, ipn::NotifyInitialState, {}, [poke](const ipn::Notify& n) {
      if (n.State) (void)poke.TrySend(true);  // a poke already waiting is enough
      return true;
    });
  });
  while (!shutdownCtx_.Err()) {
    const ipn::State st = lb_->State();
    if (st != ipn::State::NoState && st != ipn::State::NeedsLogin) {
      logf_("AuthLoop: state is %v; done", ipn::String(st));
      break;
    }
    if (const std::string url = lb_->StatusWithoutPeers().AuthURL; !url.empty()) {
      logf_("To start this vdnet server, restart with VD_AUTHKEY set, or go to: %s", url);
    }
    auto [timer, fired] = platform::timer::NewTimer(5 * platform::Second);
    platform::Select(platform::OnRecv(fired), platform::OnRecv(poke), platform::OnEvent(shutdownCtx_.Done()));
    timer->Stop();
  }
  cancel();
  watch.join();
}

namespace {

// What Up still waited for when its watch ended (mostly its deadline): the
// backend's state then (not the last one its watch delivered, which may lag
// behind) and the health warnings standing then, which name the usual
// reasons (no network, so the control client is paused; the control server
// unreachable; the login waiting for a browser).
std::string waitingForRunning(const std::shared_ptr<health::Tracker>& ht, ipn::State now) {
  std::string out = platform::Sprintf("waiting for Running, the backend is %s", ipn::String(now));
  if (ht) {
    for (const std::string& w : ht->Strings()) out += "; " + w;
  }
  return out;
}

}  // namespace

platform::Result<ipnstate::Status> Server::Up(const platform::Context& ctx) {
  if (platform::Error err = Start()) return Errorf("vdnet.Up: %w", err);
  // Running needs a live relay connection or a live peer (a WireGuard
  // session). Without a relay in the map only a session counts, and no event
  // reports one: with engine updates the backend asks the engine for its
  // status every two seconds while this watch lasts. Nothing may send the
  // packet that opens a session, so the opener does while the watch lasts.
  // The watch, the status and the serve reset below go to the backend
  // itself rather than through the local API: that would add its handler's
  // task, and an encoding and a decoding, to each, on the way to Running
  // and after it.
  const DirectPathOpener opener(lb_, sys_->Engine.IsSet() ? sys_->Engine.Get() : nullptr);
  std::optional<std::string> backend_err;
  bool running = false;
  lb_->WatchNotificationsAs(ctx, &ipnauth::Unrestricted(), ipn::NotifyInitialState | ipn::NotifyWatchEngineUpdates, {},
                            [&](const ipn::Notify& n) {
                              if (n.ErrMessage) {
                                backend_err = *n.ErrMessage;
                              } else if (n.State == ipn::State::Running) {
                                running = true;
                              }
                              return !backend_err && !running;
                            });
  if (backend_err) return Errorf("vdnet.Up: backend: %s", *backend_err);
  if (!running) {
    const std::shared_ptr<health::Tracker> ht = sys_->HealthTracker.IsSet() ? sys_->HealthTracker.Get() : nullptr;
    const platform::Error why = ctx.Err() ? ctx.Err() : NewError("the backend ended the watch");
    return Errorf("vdnet.Up: %s: %w", waitingForRunning(ht, lb_->State()), why);
  }
  ipnstate::Status status = lb_->Status();
  if (status.VeldrosinIPs.empty()) return NewError("vdnet.Up: running, but no ip");

  platform::Error clear_err;
  std::call_once(resetServeStateOnce_, [&] {
    std::vector<platform::Error> errs;
    const ipn::ServeConfig empty;
    if (platform::Error err = lb_->SetServeConfig(&empty, "")) {
      errs.push_back(Errorf("clearing serve config: %w", err));
    }
    ipn::MaskedPrefs edit;
    edit.AdvertiseServicesSet = true;
    if (auto res = lb_->EditPrefsAs(edit, ipnauth::Unrestricted()); !res.ok()) {
      errs.push_back(Errorf("clearing Service advertisements: %w", res.error()));
    }
    if (!errs.empty()) clear_err = platform::Join(std::move(errs));
  });
  if (clear_err) return Errorf("vdnet.Up: %w", clear_err);
  return status;
}

platform::Error Server::awaitRunning(const platform::Context& ctx) {
  ipn::State st = lb_->State();
  for (;;) {
    if (platform::Error err = ctx.Err()) return err;
    switch (st) {
      case ipn::State::NeedsLogin:
      case ipn::State::Starting:
        lb_->WatchNotificationsAs(ctx, nullptr, ipn::NotifyInitialState, {}, [&st](const ipn::Notify& n) {
          if (n.State) st = *n.State;
          return st == ipn::State::NeedsLogin || st == ipn::State::Starting;
        });
        break;
      case ipn::State::Running:
        return {};
      default:
        return Errorf("vdnet: backend in state %v", ipn::String(st));
    }
  }
}

platform::Error Server::Close() {
  bool ran = false;
  std::call_once(closeOnce_, [&] {
    ran = true;
    close();
  });
  if (ran) return {};
  return Errorf("vdnet: %w", platform::net::ErrClosed);
}

void Server::close() {
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 5 * platform::Second);
  // The uploader's last attempt and the local API's graceful stop run
  // beside the rest, both bounded by the 5 s; the buffer closes only after
  // the uploader has stopped reading it.
  std::thread log_stop;
  if (logtail_) {
    log_stop = std::thread([lt = logtail_, buf = logbuffer_, ctx = ctx] {
      (void)lt->Shutdown(ctx);
      if (buf) (void)buf->Close();
    });
  } else if (logbuffer_) {
    (void)logbuffer_->Close();
  }
  std::thread api_stop;
  if (localAPIServer_) {
    api_stop = std::thread([srv = localAPIServer_.get(), ctx = ctx] { (void)srv->Shutdown(ctx); });
  }
  if (shutdownCancel_) shutdownCancel_();
  if (netstack_) (void)netstack_->Close();  // later calls do nothing
  if (lb_) lb_->Shutdown();
  if (netMon_) (void)netMon_->Close();
  if (dialer_) (void)dialer_->Close();  // always succeeds
  if (localAPIListener_) (void)localAPIListener_->Close();
  if (api_stop.joinable()) api_stop.join();
  if (log_stop.joinable()) log_stop.join();
  if (localAPIServe_.joinable()) localAPIServe_.join();
  if (authLoop_.joinable()) authLoop_.join();
  if (sys_ && sys_->Bus.IsSet()) {
    if (const auto& bus = sys_->Bus.Get()) bus->Close();
  }
  cancel();
}

platform::Result<platform::net::Addr> Server::ownAddrFor(const platform::net::Addr& dst) {
  const auto [v4, v6] = VeldrosinIPs();
  const platform::net::Addr own = dst.Is6() ? v6 : v4;
  if (!own.IsValid()) {
    return Errorf("vdnet: this node has no %s address to dial %v from", dst.Is6() ? "IPv6" : "IPv4", dst.String());
  }
  return own;
}

std::pair<platform::net::Addr, platform::net::Addr> Server::VeldrosinIPs() {
  std::pair<platform::net::Addr, platform::net::Addr> out;
  if (!lb_) return out;
  const std::shared_ptr<const netmap::NetworkMap> nm = lb_->currentNode()->NetMap();
  if (!nm || !nm->SelfNode.valid()) return out;
  for (const platform::net::Prefix& p : nm->SelfNode.get()->Addresses) {
    if (!p.IsSingleIP()) continue;
    (p.Address().Is4() ? out.first : out.second) = p.Address();
  }
  return out;
}

}  // namespace vd::vdnet
