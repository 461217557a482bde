// Direct: the node's client of one coordination server. It performs the
// single requests of the control protocol (the key fetch over plain HTTPS;
// registration, login and logout, the map poll and light updates over the
// Noise channel) and keeps the little state they need: control's keys, the
// persisted login state, and the node's host and network information,
// endpoints, disco key and key-authority head that go into map requests. It
// runs no loops of its own; Auto drives it.
//
// Every method is thread-safe. mu_ guards the state and is never held across
// a request: each request copies what it needs, releases it, and works on
// the copies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/controlclient/direct_api.h"
#include "control/controlclient/login_attempt.h"
#include "control/controlclient/map_poll.h"
#include "control/controlclient/map_session.h"
#include "control/controlclient/options.h"
#include "control/controlclient/ping.h"
#include "control/vd2021/client.h"
#include "net/dnscache/resolver.h"
#include "net/vddial/vddial.h"
#include "platform/clock/clock.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/persist/persist.h"
#include "util/eventbus/eventbus.h"
#include "util/singleflight/singleflight.h"
#include "veldcfg/aux.h"

namespace vd::controlclient {

// The error of a control API call, with whether trying again later may
// help. Its text and chain are the underlying error's.
class apiResponseError final : public platform::ErrorNode {
 public:
  apiResponseError(platform::Error err, bool retryable) : err_(std::move(err)), retryable_(retryable) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<platform::Error> Unwrap() const override { return {err_}; }
  bool retryable() const { return retryable_; }

 private:
  platform::Error err_;
  bool retryable_;
};
// "no noise client" and "no node key", both retryable.
extern const platform::Error errNoNoiseClient;
extern const platform::Error errNoNodeKey;

class Direct final : public DirectAPI {
 public:
  // Fails for missing options: "controlclient.New: no server URL specified",
  // "... no GetMachinePrivateKey specified", "... no Dialer specified",
  // "... Dialer has nil NetMon".
  static platform::Result<std::unique_ptr<Direct>> NewDirect(const Options& opts);
  ~Direct() override;

  // ---- Registration and login
  platform::Result<std::string> TryLogin(const platform::Context& ctx, LoginFlags flags) override;
  platform::Result<std::string> WaitLoginURL(const platform::Context& ctx, const std::string& url) override;
  // Whatever control answers, the persisted state is emptied afterwards.
  platform::Error TryLogout(const platform::Context& ctx) override;
  // Asks control to expire the node key at expiry (sooner than planned).
  platform::Error SetExpirySooner(const platform::Context& ctx, platform::Time expiry) override;

  // ---- Map requests
  platform::Error PollNetMap(const platform::Context& ctx, NetmapUpdater& cb) override;
  platform::Error SendUpdate(const platform::Context& ctx) override;
  // The network map of one response for persisted state p (a debugging aid
  // of control-to-node requests).
  static platform::Result<std::shared_ptr<netmap::NetworkMap>> NetmapFromMapResponseForDebug(
      const platform::Context& ctx, persist::PersistView p, veldcfg::MapResponse& resp);

  // ---- Other requests over the Noise channel
  // Counts "controlclient_setdns" and, when it fails, "..._setdns_error".
  // Its errors: the Noise client's or the transport's unchanged, "set-dns
  // response: %v, %.200s" (status, trimmed body) for a status other than
  // 200, "set-dns-response: %w" for a body that is not the answer.
  platform::Error SetDNS(const platform::Context& ctx, const veldcfg::SetDNSRequest& req) override;
  // Fails with errNoNoiseClient wrapping the cause, errNoNodeKey before a
  // login, the transport's error, or "HTTP error from control plane: %v:
  // %s" (status, body) for a status other than 200.
  platform::Error SetDeviceAttrs(const platform::Context& ctx, const veldcfg::AttrUpdate& attrs) override;
  platform::Result<platform::http::Response> DoNoiseRequest(const platform::Context& ctx,
                                                            platform::http::Request& req) override;

  // ---- State
  persist::PersistView GetPersist() override EXCLUDES(mu_);
  bool SetHostinfo(const veldcfg::Hostinfo& hi) override EXCLUDES(mu_);
  bool SetNetInfo(const veldcfg::NetInfo& ni) override EXCLUDES(mu_);
  bool SetVKAHead(const std::string& head) override EXCLUDES(mu_);
  bool SetEndpoints(const std::vector<veldcfg::Endpoint>& endpoints) override EXCLUDES(mu_);
  bool SetIPForwardingBroken(bool broken) override EXCLUDES(mu_);
  void SetDiscoPublicKey(key::DiscoPublic k) override EXCLUDES(mu_);
  bool Tainted() override { return panicOnUse_; }
  int64_t ClientID() override { return controlClientID_; }
  controlknobs::Knobs* ControlKnobs() override { return controlKnobs_.get(); }
  logger::Logf Logf() override { return logf_; }
  health::Tracker HealthTracker() override { return health_; }
  platform::Error Close() override EXCLUDES(mu_);

  // The shared Noise client, made on first use: "zero serverNoiseKey" until
  // control's key is known.
  platform::Result<std::shared_ptr<vd2021::Client>> getNoiseClient() EXCLUDES(mu_);
  // Whether a ping should be answered: not without a URL, nor when its URL
  // is the one answered last (control repeats a ping across polls); else
  // the URL becomes the last one and the answer is due.
  bool isUniquePingRequest(const veldcfg::PingRequest& pr) EXCLUDES(mu_);
  // Answers pr on a task of the client's; Close ends and waits for it.
  void startPingAnswer(std::shared_ptr<const veldcfg::PingRequest> pr);
  // GET "<serverURL>/key?v=152": control's keys.
  platform::Result<veldcfg::OverTLSPublicKeyResponse> loadServerPubKeys(const platform::Context& ctx,
                                                                         platform::http::Client& httpc,
                                                                         const std::string& serverURL);

 private:
  Direct() = default;
  platform::Error setDNS(const platform::Context& ctx, const veldcfg::SetDNSRequest& req);
  LoginResult doLogin(const platform::Context& ctx, LoginRequest req) EXCLUDES(mu_);
  LoginResult doLoginOrRegen(const platform::Context& ctx, LoginRequest req);
  // What a register request starts from, as the client holds it now.
  loginState loginStateNow() EXCLUDES(mu_);
  platform::Error sendMapRequest(const platform::Context& ctx, bool isStreaming, NetmapUpdater* cb) EXCLUDES(mu_);
  // What a map request is made from, as the client holds it now.
  mapRequestState mapRequestStateNow() EXCLUDES(mu_);
  std::shared_ptr<veldcfg::Hostinfo> hostInfoLocked() REQUIRES(mu_);
  // Reads the stream of a poll until it fails or its context ends, doing
  // what the poll's step says with each message; the one error returned is
  // the poll's outcome.
  platform::Error readMapStream(const platform::Context& reqCtx, platform::io::Reader& stream, mapPoll& poll,
                                mapSession& sess, platform::TimerController& watchdog, const logger::Logf& vlogf,
                                platform::Time start);

  // Set at construction, then only read.
  std::shared_ptr<platform::http::Transport> transport_;
  std::shared_ptr<platform::http::Client> httpc_;
  std::shared_ptr<vddial::Dialer> dialer_;
  std::shared_ptr<dnscache::Resolver> dnsCache_;
  std::shared_ptr<controlknobs::Knobs> controlKnobs_;
  std::string serverURL_;
  std::shared_ptr<const vdtime::Clock> clockSrc_;
  vdtime::DefaultClock clock_;
  logger::Logf logf_;
  std::shared_ptr<netmon::Monitor> netMon_;
  health::Tracker health_;
  std::optional<platform::tls::CertPool> extraRootCAs_;
  std::shared_ptr<eventbus::Client> busClient_;
  eventbus::Publisher<veldcfg::ClientVersion> clientVersionPub_;
  eventbus::Publisher<AutoUpdate> autoUpdatePub_;
  eventbus::Publisher<ControlTime> controlTimePub_;
  std::function<platform::Result<key::MachinePrivate>()> getMachinePrivKey_;
  std::vector<std::string> debugFlags_;
  std::shared_ptr<controlclient::Pinger> pinger_;
  std::function<void(const std::string&)> popBrowser_;
  std::shared_ptr<const syspolicy::policyclient::Client> polc_;
  certstore::OpenFunc certStore_;
  platform::http::Handler c2nHandler_;
  bool panicOnUse_ = false;
  std::shared_ptr<ControlDialPlanner> dialPlan_;
  // What ping answers use; their tasks, which Close waits for.
  pingAnswerer pings_;
  platform::WaitGroup pingTasks_;
  uint64_t mapDecodeLimit_ = kMaxDecodedMapResponse;
  int64_t controlClientID_ = 0;
  platform::Context closeCtx_;
  platform::CancelFunc closeCancel_;

  singleflight::Group<int, std::shared_ptr<vd2021::Client>> sfGroup_;

  platform::Mutex mu_;
  key::MachinePublic serverLegacyKey_ GUARDED_BY(mu_);
  key::MachinePublic serverNoiseKey_ GUARDED_BY(mu_);
  key::DiscoPublic discoPubKey_ GUARDED_BY(mu_);
  bool ipForwardBroken_ GUARDED_BY(mu_) = false;
  std::shared_ptr<vd2021::Client> noiseClient_ GUARDED_BY(mu_);
  persist::PersistView persist_ GUARDED_BY(mu_);
  std::string authKey_ GUARDED_BY(mu_);
  std::string veldnet_ GUARDED_BY(mu_);
  key::NodePrivate tryingNewKey_ GUARDED_BY(mu_);
  platform::Time expiry_ GUARDED_BY(mu_);
  veldcfg::Hostinfo hostinfo_ GUARDED_BY(mu_);
  veldcfg::NetInfo netinfo_ GUARDED_BY(mu_);
  std::vector<veldcfg::Endpoint> endpoints_ GUARDED_BY(mu_);
  std::string vkaHead_ GUARDED_BY(mu_);
  // Never cleared: a ping repeated in a later poll is not answered again.
  std::string lastPingURL_ GUARDED_BY(mu_);
};

}  // namespace vd::controlclient
