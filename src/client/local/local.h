// The local API client: how front ends inside the process reach the node
// backend. It sends HTTP/1.1 requests over a dial function its owner
// supplies (the in-memory listener's Dial in this program), checks the
// reply status, turns error replies into typed errors and decodes JSON
// replies into the shared records.
//
//   local::Client lc;
//   lc.Dial = [&](const Context& ctx, const std::string& net, const std::string& addr) {
//     return listener.Dial(ctx, net, addr);
//   };
//   Result<ipnstate::Status> st = lc.Status(ctx);
//
// A Client may be used by many tasks at once once its fields are set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipn/apitype/apitype.h"
#include "ipn/backend.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/serve.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/net/addr.h"
#include "platform/sync/mutex.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "veldcfg/control.h"
#include "veldcfg/filter.h"
#include "vka/aum.h"
#include "vka/deeplink.h"
#include "vka/hash.h"
#include "vka/state.h"

namespace vd::local {

using platform::Context;
using platform::Error;
using platform::Result;
namespace http = platform::http;

// The server answered 403. Its text is "Access denied: " and the reply's
// error message; Unwrap gives that message as an error.
class AccessDeniedError final : public platform::ErrorNode {
 public:
  explicit AccessDeniedError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "Access denied: " + err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};

// The server answered 412: "Preconditions failed: " and the message.
class PreconditionsFailedError final : public platform::ErrorNode {
 public:
  explicit PreconditionsFailedError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "Preconditions failed: " + err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};

// Any other status than the one an operation wanted. Its text is the inner
// error's.
class httpStatusError final : public platform::ErrorNode {
 public:
  httpStatusError(Error err, int status, http::Header header)
      : err_(std::move(err)), HTTPStatus(status), Header(std::move(header)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;

 public:
  const int HTTPStatus;
  const http::Header Header;
};

// WhoIs of an address no node has.
extern const Error ErrPeerNotFound;
// Next on a watcher after its Close.
extern const Error ErrWatcherClosed;

// One request-and-reply exchange, in place of the transport the client
// would build.
using RoundTripFunc = std::function<Result<http::Response>(const Context& ctx, http::Request& req)>;

class IPNBusWatcher;

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before the first request.
  // Dials every connection of the transport; absent: the default dialer,
  // which connects to the daemon's socket.
  http::DialFunc Dial;
  // Replaces the transport the client would build.
  RoundTripFunc Transport;
  // The daemon's socket; empty: the default path (safesocket.h).
  std::string Socket;
  // Never try a local TCP port.
  bool UseSocketOnly = false;
  // Never add basic-auth credentials.
  bool OmitAuth = false;

  // GET "/localapi/v0/status" followed by query ("" or "?peers=false").
  Result<ipnstate::Status> Status(const Context& ctx, std::string_view query = "");
  Result<ipn::Prefs> GetPrefs(const Context& ctx);
  // The preferences the edit produced.
  Result<ipn::Prefs> EditPrefs(const Context& ctx, const ipn::MaskedPrefs& edit);
  Error Start(const Context& ctx, const ipn::Options& opts);
  Error Logout(const Context& ctx);
  Result<ipnstate::PingResult> PingWithOpts(const Context& ctx, const platform::net::Addr& ip, std::string_view type,
                                            int size);
  // "peer not found" when the server knows no node at addr.
  Result<apitype::WhoIsResponse> WhoIs(const Context& ctx, std::string_view addr);
  // Adds delta (never negative) to a front-end counter.
  Error IncrementCounter(const Context& ctx, std::string_view name, int64_t delta);
  // The current profile and all profiles.
  Result<std::pair<ipn::LoginProfile, std::vector<ipn::LoginProfile>>> ProfileStatus(const Context& ctx);
  Result<std::vector<veldcfg::FilterRule>> DebugPacketFilterRules(const Context& ctx);
  Result<veldcfg::ClientVersion> CheckUpdate(const Context& ctx);
  // Replaces the serve configuration; null sends "null" without "If-Match".
  Error SetServeConfig(const Context& ctx, const ipn::ServeConfig* config);
  // Watches the backend's notifications with the given option mask.
  Result<std::unique_ptr<IPNBusWatcher>> WatchIPNBus(const Context& ctx, uint64_t mask);

  // ---- The key authority ("vka/" routes; vka.cc)
  Result<ipnstate::VeldnetLockStatus> VeldnetLockStatus(const Context& ctx);
  // Switches the lock on trusting keys; the status afterwards.
  Result<ipnstate::VeldnetLockStatus> VeldnetLockInit(const Context& ctx, const std::vector<vka::Key>& keys,
                                                      const std::vector<platform::json::Bytes>& disablement_values,
                                                      const platform::json::Bytes& support_disablement);
  // Signs node_key with this node's lock key (rotation_public may be empty).
  Error VeldnetLockSign(const Context& ctx, const key::NodePublic& node_key,
                        const platform::json::Bytes& rotation_public);
  Error VeldnetLockModify(const Context& ctx, const std::vector<vka::Key>& add, const std::vector<vka::Key>& remove);
  // The auth key wrapped with a fresh key signed by lock_key.
  Result<std::string> VeldnetLockWrapPreauthKey(const Context& ctx, std::string_view auth_key,
                                                const key::VLPrivate& lock_key);
  Result<vka::DeeplinkValidationResult> VeldnetLockVerifySigningDeeplink(const Context& ctx, std::string_view url);
  Error VeldnetLockDisable(const Context& ctx, const platform::json::Bytes& secret);
  Error VeldnetLockForceLocalDisable(const Context& ctx);
  // At most max_entries updates, newest first.
  Result<std::vector<ipnstate::VeldnetLockUpdate>> VeldnetLockLog(const Context& ctx, int64_t max_entries);
  // The serialized signatures that rest on the trusted key key_id.
  Result<std::vector<platform::json::Bytes>> VeldnetLockAffectedSigs(const Context& ctx,
                                                                     const platform::json::Bytes& key_id);
  // A recovery update removing the keys (key IDs), forking at fork_from
  // (all zero: where the backend finds it), signed by this node.
  Result<vka::AUM> VeldnetLockGenerateRecoveryAUM(const Context& ctx, const std::vector<platform::json::Bytes>& keys,
                                                  const vka::AUMHash& fork_from);
  Result<vka::AUM> VeldnetLockCosignRecoveryAUM(const Context& ctx, const vka::AUM& update);
  Error VeldnetLockSubmitRecoveryAUM(const Context& ctx, const vka::AUM& update);

  // Sends req with the capability header (and nothing else added); the raw
  // reply, whose body the caller closes.
  Result<http::Response> DoLocalRequest(const Context& ctx, http::Request& req);
  // The body of a reply with want_status, else an error.
  Result<std::string> Send(const Context& ctx, std::string_view method, std::string_view path, int want_status,
                           std::string body = "");
  // As Send with a header set replacing the request's; the reply's header
  // beside the body.
  Result<std::pair<std::string, http::Header>> SendWithHeaders(const Context& ctx, std::string_view method,
                                                               std::string_view path, int want_status,
                                                               const http::Header* headers, std::string body);

 private:
  Result<http::Response> doLocalRequestNiceError(const Context& ctx, http::Request& req);
  http::Transport& transport();

  std::once_flag tsClientOnce_;
  std::unique_ptr<http::Transport> tsClient_;
};

// The stream of one watch: Next returns the notifications one by one.
class IPNBusWatcher {
 public:
  // ctx is the caller's; cancel ends the request's own context under it.
  IPNBusWatcher(Context ctx, platform::CancelFunc cancel, http::Response res);
  ~IPNBusWatcher();
  IPNBusWatcher(const IPNBusWatcher&) = delete;
  IPNBusWatcher& operator=(const IPNBusWatcher&) = delete;

  // The next notification; one task at a time. After the watch's context
  // ended, its error.
  Result<ipn::Notify> Next();
  // Ends the stream and unblocks a waiting Next; a second Close succeeds
  // without effect. Any task, any time. It cancels the request, which closes
  // the connection under a blocked read; the body itself is closed when the
  // watcher goes, since a body is read and closed by one task at a time.
  Error Close();

 private:
  const Context ctx_;
  const platform::CancelFunc cancel_;
  http::Response httpRes_;
  std::string buf_;  // read but not yet decoded; only Next touches it
  platform::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
};

// The default dialer: accepts only "local-veldrosind.sock:80" and connects
// to socket_path, or when that is empty to the daemon's default socket and,
// when that does not exist, to the current user's own socket (which must be
// the user's alone). A local TCP port would come first unless
// use_socket_only, but this platform has none.
Result<std::unique_ptr<platform::net::Conn>> defaultDialer(const Context& ctx, const std::string& network,
                                                           const std::string& addr,
                                                           const std::string& socket_path = "",
                                                           bool use_socket_only = false);

}  // namespace vd::local
