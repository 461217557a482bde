// The map request: the streaming poll, whose answer is a stream of framed,
// compressed map responses handed to a map session, and the light update,
// whose answer is read and dropped.
#include <atomic>

#include "control/controlclient/direct.h"
#include "control/controlclient/login.h"
#include "control/controlclient/map_stream.h"
#include "control/controlclient/registration.h"
#include "hostinfo/hostinfo.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"
#include "types/logger/json.h"
#include "util/httpbody/httpbody.h"

namespace vd::controlclient {

using platform::Error;
using platform::MutexLock;

namespace {

constexpr platform::Duration kWatchdogTimeout = 120 * platform::Second;
constexpr int64_t kErrorBodyLimit = 1 << 20;

// Dial plans are of no use to an emulated machine with limited networking.
bool IgnoreDialPlans() {
  static const bool ignore = hostinfo::IsInVM86();
  return ignore;
}

// Counts a request in flight for as long as it lives.
struct ActiveRequest {
  ActiveRequest() { metrics().map_requests_active->Add(1); }
  ~ActiveRequest() { metrics().map_requests_active->Add(-1); }
};

// A NetmapUpdater that keeps the last full map.
class rememberLastNetmapUpdater final : public NetmapUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override {
    last = std::move(nm);
    (void)done.TrySend(true);  // a pending signal is enough
  }
  std::shared_ptr<const netmap::NetworkMap> last;
  platform::Chan<bool> done{1};
};

}  // namespace

Error Direct::PollNetMap(const platform::Context& ctx, NetmapUpdater& cb) { return sendMapRequest(ctx, true, &cb); }

Error Direct::SendUpdate(const platform::Context& ctx) { return sendMapRequest(ctx, false, nullptr); }

Error Direct::sendMapRequest(const platform::Context& ctx, bool isStreaming, NetmapUpdater* cb) {
  if (isStreaming && cb == nullptr) platform::Fatal("cb must be non-nil if isStreaming is true");
  if (panicOnUse_) platform::Fatal("tainted client");
  const Metrics& m = metrics();
  m.map_requests->Add(1);
  ActiveRequest active;
  (isStreaming ? m.map_requests_poll : m.map_requests_lite)->Add(1);

  persist::PersistView persist;
  key::MachinePublic serverNoiseKey;
  key::DiscoPublic disco;
  std::shared_ptr<veldcfg::Hostinfo> hi;
  std::string vkaHead;
  std::vector<veldcfg::Endpoint> endpoints;
  {
    MutexLock lock(mu_);
    persist = persist_;
    serverNoiseKey = serverNoiseKey_;
    disco = discoPubKey_;
    hi = hostInfoLocked();
    vkaHead = vkaHead_;
    endpoints = endpoints_;
  }
  if (serverNoiseKey.IsZero()) return platform::NewError("control server is too old; no noise key");
  auto mk = getMachinePrivKey_();
  if (!mk.ok()) return platform::Errorf("getMachinePrivKey: %w", mk.error());
  if (mk->IsZero()) return platform::NewError("getMachinePrivKey returned zero key");
  const key::NodePrivate nodeKey = persist.valid() ? persist.get()->PrivateNodeKey : key::NodePrivate();
  if (nodeKey.IsZero()) return platform::NewError("privateNodeKey is zero");
  if (hi->BackendLogID.empty()) return platform::NewError("hostinfo: BackendLogID missing");

  std::vector<std::string> epStrs;
  veldcfg::MapRequest request;
  for (const auto& e : endpoints) {
    request.Endpoints.push_back(e.Addr);
    request.EndpointTypes.push_back(e.Type);
    epStrs.push_back(e.Addr.String());
  }
  logf_("[v1] PollNetMap: stream=%v ep=%v", isStreaming, epStrs);
  const logger::Logf vlogf = devKnobs().DumpNetMapsVerbose() ? logf_ : logger::Logf();

  request.Version = veldcfg::kCurrentCapabilityVersion;
  request.Compress = "zstd";
  request.KeepAlive = true;
  request.NodeKey = nodeKey.Public();
  request.DiscoKey = disco;
  request.Stream = isStreaming;
  request.Hostinfo = hi;
  request.VKAHead = vkaHead;
  request.OmitPeers = !isStreaming;
  // The client's own flags stay as they are; the health flags go on a copy.
  std::vector<std::string> flags = debugFlags_;
  if (health_.RouterHealth()) flags.push_back("warn-router-unhealthy");
  flags = health_.AppendWarnableDebugFlags(std::move(flags));
  if (!flags.empty()) request.DebugFlags = platform::json::List<std::string>(std::move(flags));
  // The hardware attestation key of this system is always absent, so no
  // attestation goes with the request.

  std::string body;
  if (Error err = platform::json::MarshalTo(body, request)) {
    vlogf("netmap: encode: %v", err);
    return err;
  }
  if (devKnobs().DumpNetMaps()) platform::log::Printf("MapRequest: %s", body);

  // The map stream is not held to the default limit on response bodies.
  auto [cctx, cancel_ctx] = platform::WithCancel(ctx);
  const platform::CancelFunc cancel = cancel_ctx;  // clang 14 cannot capture a structured binding
  const platform::Context reqCtx = httpbody::WithMaxSize(cctx, 0);
  const platform::Time start = clock_.Now();
  auto noise = getNoiseClient();
  if (!noise.ok()) {
    cancel();
    return platform::Errorf("getNoiseClient: %w", noise.error());
  }

  // The watchdog: a poll that hears nothing for 120 s is cancelled.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<platform::TimerController> watchdog = clock_.AfterFunc(kWatchdogTimeout, [=, logf = logf_] {
    if (finished->load()) return;
    metrics().map_request_watchdog_timeout->Add(1);
    logf("map response long-poll timed out!");
    cancel();
  });
  struct Stop {
    std::shared_ptr<platform::TimerController> t;
    std::shared_ptr<std::atomic<bool>> finished;
    platform::CancelFunc cancel;
    ~Stop() {
      finished->store(true);
      t->Stop();
      cancel();
    }
  } stop{watchdog, finished, cancel};

  auto httpReq = platform::http::NewRequest("POST", WithHTTPS(serverURL_) + "/machine/map",
                                            platform::http::StringBody(std::move(body)));
  if (!httpReq.ok()) return httpReq.error();
  vd2021::AddLBHeader(*httpReq, request.NodeKey);
  httpReq->header.Set("Content-Type", "application/json");
  auto resp = (*noise)->Do(reqCtx, *httpReq);
  if (!resp.ok()) {
    vlogf("netmap: Do: %v", resp.error());
    return resp.error();
  }
  vlogf("netmap: Do = %v after %v", resp->status_code, clock_.Since(start).Round(platform::Millisecond));
  struct CloseBody {
    platform::http::Body* b;
    ~CloseBody() { (void)b->Close(); }  // the stream is over either way
  } closeBody{resp->body.get()};

  if (resp->status_code != 200) {
    httpbody::LimitSizeTo(*resp, kErrorBodyLimit);
    if (IsRateLimited(*resp)) {
      return platform::Errorf("initial fetch failed %d: %w", resp->status_code, parseRateLimitError(*resp, clock_.Now()));
    }
    auto text = platform::http::ReadAll(*resp->body);
    std::string trimmed(platform::strings::TrimSpace(text.ok() ? *text : std::string()));
    Error err = platform::Errorf("initial fetch failed %d: %.200s", resp->status_code, trimmed);
    // The backend tells a deleted node by this error.
    if (resp->status_code == 404) err = platform::Errorf("%w: %w", ErrNodeRemoved, err);
    return err;
  }
  health_.NoteMapRequestHeard(request);
  watchdog->Reset(kWatchdogTimeout);

  if (cb == nullptr) {
    auto all = platform::http::ReadAll(*resp->body);
    return all.ok() ? Error() : all.error();
  }

  mapSession sess(nodeKey, cb, controlKnobs_.get());
  sess.logf = logf_;
  sess.vlogf = vlogf;
  sess.altClock = clockSrc_;
  sess.machinePubKey = mk->Public();
  // Control's debug directives are not carried out by this node yet.
  sess.onDebug = [](const platform::Context&, const veldcfg::Debug&) { return Error(); };
  // The persisted state this poll started with: the self node fills in its
  // stable ID and user, unless someone replaced the state meanwhile.
  const persist::Persist* startedWith = persist.get();
  sess.onSelfNodeChanged = [this, &startedWith](const netmap::NetworkMap& nm) {
    MutexLock lock(mu_);
    if (persist_.get() == startedWith && nm.SelfNode.valid()) {
      persist::Persist next = persist_.get()->Clone();
      next.NodeID = nm.SelfNode.get()->StableID;
      auto up = nm.UserProfiles.find(nm.SelfNode.get()->User);
      if (up != nm.UserProfiles.end() && up->second.valid()) next.UserProfile = up->second.get()->Clone();
      persist_ = platform::json::NewView(std::move(next));
      startedWith = persist_.get();
    }
    expiry_ = nm.SelfNode.valid() ? nm.SelfNode.get()->KeyExpiry : platform::Time();
  };

  std::vector<uint8_t> buf;
  bool sawMap = false;
  for (int i = 0;; ++i) {
    if (!isStreaming && i > 0) return reqCtx.Err();
    watchdog->Reset(kWatchdogTimeout);
    vlogf("netmap: starting size read after %v (poll %v)", clock_.Since(start).Round(platform::Millisecond), i);
    auto msg = readMapResponseMessage(*resp->body, buf);
    if (!msg.ok()) {
      Error err = reqCtx.Err() ? reqCtx.Err() : msg.error();
      vlogf("netmap: message read error after %v: %v", clock_.Since(start).Round(platform::Millisecond), err);
      return err;
    }
    vlogf("netmap: read message of %d bytes after %v", msg->size(), clock_.Since(start).Round(platform::Millisecond));
    veldcfg::MapResponse mr;
    if (Error err = sess.decodeMsg(*msg, mr)) {
      vlogf("netmap: decode error: %v", err);
      return err;
    }
    // Handling a message, however long, is not the watchdog's business.
    watchdog->Stop();
    m.map_response_message->Add(1);
    if (isStreaming) health_.GotStreamedMapResponse();

    // Control's pings are not answered by this node yet.
    if (!mr.PopBrowserURL.empty() && mr.PopBrowserURL != sess.lastPopBrowserURL) {
      sess.lastPopBrowserURL = mr.PopBrowserURL;
      if (popBrowser_) {
        logf_("netmap: control says to open URL %v; opening...", mr.PopBrowserURL);
        popBrowser_(mr.PopBrowserURL);
      } else {
        logf_("netmap: control says to open URL %v; no popBrowser func", mr.PopBrowserURL);
      }
    }
    if (mr.ClientVersion && busClient_) clientVersionPub_.Publish(*mr.ClientVersion);
    if (mr.ControlTime && !mr.ControlTime->IsZero()) {
      logger::JSON(logf_, 1, "controltime", mr.ControlTime->UTC());
      if (busClient_) controlTimePub_.Publish(ControlTime{controlClientID_, *mr.ControlTime});
    }
    vlogf(mr.KeepAlive ? "netmap: got keep-alive" : "netmap: got new map");
    if (mr.ControlDialPlan && !IgnoreDialPlans()) {
      if (dialPlan_) {
        dialPlan_->Store(mr.ControlDialPlan);
        logf_("netmap: got new dial plan from control");
      } else {
        logf_("netmap: [unexpected] new dial plan; nowhere to store it");
      }
    }
    if (mr.KeepAlive) {
      m.map_response_keepalive->Add(1);
      continue;
    }
    publishAutoUpdates(mr);
    m.map_response_map->Add(1);
    if (sawMap) {
      m.map_response_map_delta->Add(1);
    } else if (!mr.Node) {
      logf_("initial MapResponse lacked Node");
      return platform::NewError("initial MapResponse lacked node");
    }
    sawMap = true;
    if (Error err = sess.HandleNonKeepAliveMapResponse(reqCtx, mr)) return err;
  }
}

void Direct::publishAutoUpdates(const veldcfg::MapResponse& resp) {
  if (resp.Node) {
    if (auto it = resp.Node->CapMap.find("default-auto-update"); it != resp.Node->CapMap.end()) {
      for (const auto& v : it->second) {
        if (v.Text() == "true" || v.Text() == "false") {
          if (busClient_) autoUpdatePub_.Publish(AutoUpdate{controlClientID_, v.Text() == "true"});
        } else {
          logf_("netmap: [unexpected] unknown %s in CapMap: %q", "default-auto-update", v.Text());
        }
      }
    }
  }
  if (auto [v, ok] = resp.DeprecatedDefaultAutoUpdate.Get(); ok && busClient_) {
    autoUpdatePub_.Publish(AutoUpdate{controlClientID_, v});
  }
}

platform::Result<std::shared_ptr<netmap::NetworkMap>> Direct::NetmapFromMapResponseForDebug(
    const platform::Context& ctx, persist::PersistView p, veldcfg::MapResponse& resp) {
  if (!resp.Node) return platform::NewError("MapResponse lacks Node");
  if (!p.valid()) return platform::NewError("PersistView invalid");
  rememberLastNetmapUpdater up;
  mapSession sess(p.get()->PrivateNodeKey, &up, nullptr);
  if (Error err = sess.HandleNonKeepAliveMapResponse(ctx, resp)) {
    return platform::Errorf("HandleNonKeepAliveMapResponse: %w", err);
  }
  (void)up.done.Recv();  // every response builds a full map for this updater
  return sess.netmap();
}

}  // namespace vd::controlclient
