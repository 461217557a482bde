// Client: the HTTP client of every request the node sends to control once
// it knows control's Noise key (registration, the map stream, the smaller
// requests). Its only transport is HTTP/2 in clear text over one encrypted
// connection at a time, dialled with the control upgrade dialer; HTTP/2
// multiplexes every concurrent request on it. Requests go out with
// ":scheme" "https" and ":authority" the bare host name (the scheme only
// selects the dial; no TLS is spoken over the encrypted channel).
//
// Response bodies are limited as the request's context says (1 MiB
// unless it sets another limit; below 1 means none, as the map stream
// asks).
//
// Thread-safe. Close closes every connection; afterwards each new dial
// fails with "noise client closed".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "control/vd2021/conn.h"
#include "health/health.h"
#include "net/dnscache/resolver.h"
#include "net/netmon/monitor.h"
#include "net/vddial/vddial.h"
#include "platform/context/context.h"
#include "platform/http/request.h"
#include "platform/http2/http2.h"
#include "platform/json/json.h"
#include "platform/sync/mutex.h"
#include "platform/tls/cert.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "veldcfg/control.h"

namespace vd::vd2021 {

using platform::Context;
namespace http = platform::http;

struct ClientOpts {
  // Control's base URL: scheme "http" or "https", optional port.
  std::string ServerURL;
  // This machine's Noise key and control's.
  key::MachinePrivate PrivKey;
  key::MachinePublic ServerPubKey;
  // Its system dial opens the TCP connections.
  std::shared_ptr<vddial::Dialer> Dialer;
  // Unset: the process's standard logger.
  logger::Logf Logf;
  std::shared_ptr<netmon::Monitor> NetMon;
  std::shared_ptr<dnscache::Resolver> DNSCache;
  health::Tracker HealthTracker;
  std::optional<platform::tls::CertPool> ExtraRootCAs;
  // The current dial plan, asked at every dial; may be unset.
  std::function<std::shared_ptr<const veldcfg::ControlDialPlan>()> DialPlan;
  // The Noise protocol version to announce; 0: the capability version.
  uint16_t ProtocolVersion = 0;
};

// Adds the header "Vd-Lb" with the node key's text form (never replacing
// one); nothing for the zero key. Control balances its load by it.
void AddLBHeader(http::Request& req, const key::NodePublic& node_key);

// The time a whole dial (TCP, upgrade, handshake) may take under plan: 5 s
// or the largest candidate's start delay plus time-out, plus 5 s, within 5
// to 60 s; 10 s without a plan.
platform::Duration dialTimeout(const veldcfg::ControlDialPlan* plan);

class Client {
 public:
  static Result<std::unique_ptr<Client>> NewClient(ClientOpts opts);
  ~Client();  // Close
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req (its URL "https://host/path") and returns the response, whose
  // body the caller reads and closes.
  Result<http::Response> Do(const Context& ctx, http::Request& req);
  // Sends body as JSON with method to path, with the load-balancing header
  // for node_key.
  template <class T>
  Result<http::Response> DoWithBody(const Context& ctx, std::string method, std::string_view path, const T& body,
                                    const key::NodePublic& node_key) {
    std::string js;
    if (Error err = platform::json::MarshalTo(js, body)) return err;
    return doJSON(ctx, std::move(method), path, std::move(js), node_key);
  }
  // Always succeeds.
  Error Close();

  // What the server URL gave: the host without port or brackets, and the
  // HTTP and HTTPS ports (either may be empty).
  const std::string& host() const { return host_; }
  const std::string& httpPort() const { return httpPort_; }
  const std::string& httpsPort() const { return httpsPort_; }

 private:
  explicit Client(ClientOpts opts);
  Result<std::shared_ptr<Conn>> dial(const Context& ctx);
  Result<std::shared_ptr<platform::http2::ClientConn>> getConn(const Context& ctx) EXCLUDES(dialMu_);
  Result<http::Response> doJSON(const Context& ctx, std::string method, std::string_view path, std::string js,
                                const key::NodePublic& node_key);

  const ClientOpts opts_;
  const logger::Logf logf_;
  std::string host_, httpPort_, httpsPort_;

  // Held while a connection is dialled, so that concurrent requests share
  // one; taken before the state's lock.
  platform::Mutex dialMu_;
  // Shared with the connections, which may outlive the client (response
  // bodies hold them) and leave the pool when they close.
  struct State {
    platform::Mutex mu;
    bool closed GUARDED_BY(mu) = false;
    uint64_t nextHandle GUARDED_BY(mu) = 0;
    std::map<uint64_t, std::shared_ptr<Conn>> connPool GUARDED_BY(mu);
    std::shared_ptr<platform::http2::ClientConn> current GUARDED_BY(mu);
  };
  const std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace vd::vd2021
