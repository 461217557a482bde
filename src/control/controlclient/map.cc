// The map request: the streaming poll, whose answer is a stream of framed,
// compressed map responses handed to a map session, and the light update,
// whose answer is read and dropped.
#include <atomic>

#include "control/controlclient/debug.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/login.h"
#include "control/controlclient/map_poll.h"
#include "control/controlclient/map_stream.h"
#include "control/controlclient/registration.h"
#include "hostinfo/hostinfo.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "util/httpbody/httpbody.h"

namespace vd::controlclient {

using platform::Error;
using platform::MutexLock;

namespace {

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

// The watchdog of one map request: when its timer fires before the request
// is over, it counts and logs that and cancels the request. Its end stops
// the timer and releases the request's context.
class mapWatchdog {
 public:
  mapWatchdog(const vdtime::DefaultClock& clock, const logger::Logf& logf, platform::CancelFunc cancel)
      : cancel_(cancel) {
    timer_ = clock.AfterFunc(kMapWatchdogTimeout, [finished = finished_, logf, cancel] {
      if (finished->load()) return;
      metrics().map_request_watchdog_timeout->Add(1);
      logf("map response long-poll timed out!");
      cancel();
    });
  }
  ~mapWatchdog() {
    finished_->store(true);
    timer_->Stop();
    cancel_();
  }
  mapWatchdog(const mapWatchdog&) = delete;
  mapWatchdog& operator=(const mapWatchdog&) = delete;

  platform::TimerController& timer() { return *timer_; }

 private:
  // Shared with the timer's function, which may run after the request.
  const std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  const platform::CancelFunc cancel_;
  std::shared_ptr<platform::TimerController> timer_;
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

  const mapRequestState state = mapRequestStateNow();
  auto plan = NewMapRequest(state, getMachinePrivKey_, isStreaming);
  if (!plan.ok()) return plan.error();
  logf_("[v1] PollNetMap: stream=%v ep=%v", isStreaming, plan->endpointTexts);
  const logger::Logf vlogf = devKnobs().DumpNetMapsVerbose() ? logf_ : logger::Logf();

  std::string body;
  if (Error err = platform::json::MarshalTo(body, plan->request)) {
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
  mapWatchdog watchdog(clock_, logf_, cancel);

  auto httpReq = platform::http::NewRequest("POST", WithHTTPS(serverURL_) + "/machine/map",
                                            platform::http::StringBody(std::move(body)));
  if (!httpReq.ok()) return httpReq.error();
  vd2021::AddLBHeader(*httpReq, plan->request.NodeKey);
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
    auto text = platform::http::ReadAll(*resp->body);
    return MapRefusal(resp->status_code, resp->header.Get("Retry-After"), text.ok() ? *text : std::string(),
                      clock_.Now());
  }
  health_.NoteMapRequestHeard(plan->request);
  watchdog.timer().Reset(kMapWatchdogTimeout);

  if (cb == nullptr) {
    auto all = platform::http::ReadAll(*resp->body);
    return all.ok() ? Error() : all.error();
  }

  // The persisted state this poll started with: the self node fills in its
  // stable ID and user, unless someone replaced the state meanwhile.
  const persist::Persist* startedWith = state.persist.get();
  mapSession sess(plan->nodeKey, cb, controlKnobs_.get(),
                  {.logf = logf_,
                   .vlogf = vlogf,
                   .machinePubKey = plan->machineKey,
                   .altClock = clockSrc_,
                   .maxDecodedSize = mapDecodeLimit_,
                   .onDebug =
                       [this](const platform::Context& debugCtx, const veldcfg::Debug& d) {
                         return handleDebugMessage(debugCtx, d, logf_, clock_);
                       },
                   .onSelfNodeChanged =
                       [this, &startedWith](const netmap::NetworkMap& nm) {
                         MutexLock lock(mu_);
                         selfNodeUpdate u = SelfNodeUpdate(persist_, startedWith, nm);
                         if (u.persist) {
                           persist_ = platform::json::NewView(std::move(*u.persist));
                           startedWith = persist_.get();
                         }
                         expiry_ = u.expiry;
                       }});

  mapPollOptions opts;
  opts.streaming = isStreaming;
  opts.clientID = controlClientID_;
  opts.opensURLs = static_cast<bool>(popBrowser_);
  opts.publishes = busClient_ != nullptr;
  opts.storesDialPlans = dialPlan_ != nullptr;
  opts.ignoresDialPlans = IgnoreDialPlans();
  opts.logf = logf_;
  opts.vlogf = vlogf;
  mapPoll poll(std::move(opts));
  return readMapStream(reqCtx, *resp->body, poll, sess, watchdog.timer(), vlogf, start);
}

mapRequestState Direct::mapRequestStateNow() {
  mapRequestState state;
  {
    MutexLock lock(mu_);
    state.persist = persist_;
    state.serverNoiseKey = serverNoiseKey_;
    state.discoKey = discoPubKey_;
    state.hostinfo = hostInfoLocked();
    state.vkaHead = vkaHead_;
    state.endpoints = endpoints_;
  }
  state.debugFlags = debugFlags_;
  state.routerUnhealthy = static_cast<bool>(health_.RouterHealth());
  state.healthDebugFlags = health_.AppendWarnableDebugFlags({});
  return state;
}

Error Direct::readMapStream(const platform::Context& reqCtx, platform::io::Reader& stream, mapPoll& poll,
                            mapSession& sess, platform::TimerController& watchdog, const logger::Logf& vlogf,
                            platform::Time start) {
  const Metrics& m = metrics();
  std::vector<uint8_t> buf;
  while (poll.WantsMessage()) {
    watchdog.Reset(kMapWatchdogTimeout);
    vlogf("netmap: starting size read after %v (poll %v)", clock_.Since(start).Round(platform::Millisecond),
          poll.messages());
    auto msg = readMapResponseMessage(stream, buf);
    if (!msg.ok()) {
      Error err = mapPoll::ReadFailed(msg.error(), reqCtx.Err());
      vlogf("netmap: message read error after %v: %v", clock_.Since(start).Round(platform::Millisecond), err);
      return err;
    }
    vlogf("netmap: read message of %d bytes after %v", msg->size(), clock_.Since(start).Round(platform::Millisecond));
    veldcfg::MapResponse mr;
    if (Error err = sess.decodeMsg(*msg, mr)) {
      vlogf("netmap: decode error: %v", err);
      return err;
    }
    // A large message's bytes are decoded: its storage goes, so the idle
    // stream waits on a small buffer rather than the size of a whole map.
    if (buf.capacity() > kKeptMapBuffer) std::vector<uint8_t>().swap(buf);
    // Handling a message, however long, is not the watchdog's business.
    watchdog.Stop();
    m.map_response_message->Add(1);

    mapMessageStep step = poll.OnMessage(mr);
    if (step.streamed) health_.GotStreamedMapResponse();
    if (step.ping && isUniquePingRequest(*step.ping)) {
      m.map_response_ping->Add(1);
      startPingAnswer(step.ping);
    }
    if (!step.openURL.empty()) popBrowser_(step.openURL);
    if (step.clientVersion) clientVersionPub_.Publish(*step.clientVersion);
    if (step.controlTime) controlTimePub_.Publish(*step.controlTime);
    if (step.dialPlan) dialPlan_->Store(step.dialPlan);
    if (step.keepAlive) {
      m.map_response_keepalive->Add(1);
      continue;
    }
    for (const AutoUpdate& u : step.autoUpdates) autoUpdatePub_.Publish(u);
    m.map_response_map->Add(1);
    if (step.delta) m.map_response_map_delta->Add(1);
    if (step.err) return step.err;
    if (Error err = sess.HandleNonKeepAliveMapResponse(reqCtx, mr)) return err;
  }
  return reqCtx.Err();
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
