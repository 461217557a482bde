// The decisions of one register request, without I/O: whether a new node
// key is wanted, which key is registered and which goes as the old one, the
// request made from the client's state, and what control's answer means for
// the caller and for the persisted state.
//
// Direct's doLogin is the driver around a loginAttempt: it copies the
// client's state, fetches control's keys when the attempt needs them, sends
// the request the attempt made and stores what its answer step says. The
// steps run in this order, each at most once: Start, ServerKeys (when
// NeedsServerKeys), Request, Answer, Finish; any of them may end the attempt
// with a result instead, and Failed gives the result of a failure of the
// driver's own between them. Only an answer that registered the key stores
// anything.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "control/controlclient/client.h"
#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/time/time.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/logger/logger.h"
#include "types/persist/persist.h"
#include "veldcfg/aux.h"
#include "veldcfg/control.h"
#include "vka/sig.h"

namespace vd::controlclient {

// What a login step asks of control.
struct LoginRequest {
  LoginFlags flags = LoginDefault;
  bool regen = false;  // a new node key is wanted
  // The login URL being completed; empty for a first attempt.
  std::string url;
  bool logout = false;
  std::optional<platform::Time> expiry;
  // A signature control returned, to be re-signed for the new key.
  platform::json::Bytes oldNodeKeySignature;
};

struct LoginResult {
  bool mustRegen = false;  // repeat the request with a new node key
  std::string newURL;      // a login URL the user has to visit
  platform::json::Bytes nks;  // a node-key signature control returned
  platform::Error err;
};

// The client's state a register request starts from, copied at its start.
struct loginState {
  persist::Persist persist;  // the attempt's own copy
  key::NodePrivate tryingNewKey;  // the key waiting for a login URL
  key::MachinePublic serverLegacyKey;
  key::MachinePublic serverNoiseKey;
  std::string authKey;  // as configured, possibly wrapped
  std::string veldnet;
  std::shared_ptr<veldcfg::Hostinfo> hostinfo;  // with the network information
  platform::Time expiry;  // the node key's, from the last map; zero when none
};

struct loginOptions {
  logger::Logf logf;
  std::string serverURL;      // named in the log line of control's keys
  bool dumpRegister = false;  // log the request (auth key redacted) and the answer
  // Where fresh keys come from.
  std::function<key::NodePrivate()> newNodeKey = key::NewNode;
  std::function<key::VLPrivate()> newNetworkLockKey = key::NewVLPrivate;
  // Signs a request with the machine's device certificate (see sign.h);
  // unset: the machine has none to sign with.
  std::function<platform::Error(veldcfg::RegisterRequest& req, const std::string& serverURL,
                                const key::MachinePublic& serverKey, const key::MachinePublic& machineKey)>
      signRequest;
};

// What the client stores after an answer that registered the key.
struct loginStore {
  persist::Persist persist;
  // The registered key while a login URL waits for the user; absent when
  // the login is complete (the key is then persist's current one).
  std::optional<key::NodePrivate> tryingNewKey;
};

class loginAttempt {
 public:
  loginAttempt(LoginRequest req, loginState state, loginOptions opts);

  // With the machine key and the time: decides whether a new node key is
  // wanted (an expired key or an interactive login, not for a logout). A
  // result ends the attempt: "getMachinePrivKey: %w", "getMachinePrivKey
  // returned zero key".
  std::optional<LoginResult> Start(const platform::Result<key::MachinePrivate>& machineKey, platform::Time now);

  // Control's keys are not known yet: the driver fetches them and hands the
  // outcome to ServerKeys. A failed fetch ends the attempt; fetched keys are
  // the driver's to store.
  bool NeedsServerKeys() const { return state_.serverLegacyKey.IsZero(); }
  std::optional<LoginResult> ServerKeys(const platform::Result<veldcfg::OverTLSPublicKeyResponse>& keys);

  // The register request to send (its Version is the capability version;
  // signed when signRequest signs it, else without any of the signing
  // fields, the failure logged unless no subject is configured), or the
  // result that ends the attempt before it is sent: "control
  // server is too old; no noise key", "no nodekey to log out", a wrapped
  // auth key this node cannot sign with, "hostinfo: BackendLogID missing".
  std::variant<veldcfg::RegisterRequest, LoginResult> Request(platform::Time now);

  // The result of a failure of the driver's own (the Noise client, the
  // request's transport).
  LoginResult Failed(platform::Error err) const { return LoginResult{regen_, req_.url, {}, std::move(err)}; }

  // Control's answer: its status, Retry-After header and body (the read's
  // failure when it failed). Either the result, and nothing is stored, or
  // what to store, after which Finish gives the result.
  std::variant<LoginResult, loginStore> Answer(int status, std::string_view retryAfter,
                                               const platform::Result<std::string>& body, platform::Time now);
  // After the store: the context's error when the context ended, else the
  // login URL to visit (empty when the login is complete).
  LoginResult Finish(const platform::Error& ctxErr) const;

 private:
  LoginResult fail(platform::Error err) const { return Failed(std::move(err)); }

  const LoginRequest req_;
  loginState state_;
  const loginOptions opts_;
  bool regen_;
  vka::WrappedAuthkey wrapped_;  // the auth key, and the credential it may carry
  key::MachinePublic machineKey_;
  key::NodePrivate registering_;  // the key the request registers
  std::string authURL_;
};

}  // namespace vd::controlclient
