/*
 * Turns a snapshot of the client's state into one register request and control's answer into
 * either a result or a new state to store. Start settles whether a new node key is wanted, Request
 * picks the key and edits the attempt's own persist copy, and Answer hands that copy back once
 * control has accepted the key. Until then the edits exist in the attempt alone, so a refused or
 * failed attempt leaves the client's state as it was. The steps share regen_, registering_ and
 * state_, which is why their order matters.
 */
#include "control/controlclient/login_attempt.h"

#include "control/controlclient/login.h"
#include "control/controlclient/rate_limit.h"
#include "control/controlclient/sign.h"
#include "platform/fmt/fmt.h"
#include "platform/strings/strings.h"
#include "util/vizerror/vizerror.h"
#include "vka/sig.h"

namespace vd::controlclient {

using platform::Error;

namespace {

// The expiry of a logout: a moment long past.
constexpr platform::Time kLogoutExpiry = platform::Time::FromUnix(123);

// Redacts a clone because the request itself still has to go out with its auth key. This needs
// Clone to copy what Auth points to, not just the pointer.
std::string RedactedRegisterRequest(const veldcfg::RegisterRequest& req) {
  veldcfg::RegisterRequest copy = req.Clone();
  if (copy.Auth && !copy.Auth->AuthKey.empty()) copy.Auth->AuthKey = "[redacted]";
  return platform::json::MarshalIndent(copy, "", "\t");
}

}  // namespace

// The parameters are moved from here, so the body must use the members. regen_ starts as the
// caller's wish and can later be turned on, never off.
loginAttempt::loginAttempt(LoginRequest req, loginState state, loginOptions opts)
    : req_(std::move(req)), state_(std::move(state)), opts_(std::move(opts)), regen_(req_.regen) {
  // A wrapped key carries a credential whose key signs the node key; the
  // plain part alone goes to control.
  wrapped_ = vka::DecodeWrappedAuthkey(state_.authKey, opts_.logf);
  state_.authKey = wrapped_.authkey;
}

std::optional<LoginResult> loginAttempt::Start(const platform::Result<key::MachinePrivate>& machineKey,
                                               platform::Time now) {
  if (!machineKey.ok()) return fail(platform::Errorf("getMachinePrivKey: %w", machineKey.error()));
  // A successful lookup may still yield an empty key, which could not identify the machine.
  if (machineKey->IsZero()) return fail(platform::NewError("getMachinePrivKey returned zero key"));
  machineKey_ = machineKey->Public();

  // A logout skips both tests, because it has to name the key control already knows, even an
  // expired one.
  if (req_.logout) {
    opts_.logf("logging out...");
  } else {
    // A zero expiry means none is known and must not count as past.
    if (!state_.expiry.IsZero() && state_.expiry.Before(now)) {
      opts_.logf("Old key expired -> regen=true");
      regen_ = true;
    }
    if (req_.flags & LoginInteractive) {
      opts_.logf("LoginInteractive -> regen=true");
      regen_ = true;
    }
  }
  opts_.logf("doLogin(regen=%v, hasUrl=%v)", regen_, !req_.url.empty());
  return std::nullopt;
}

std::optional<LoginResult> loginAttempt::ServerKeys(const platform::Result<veldcfg::OverTLSPublicKeyResponse>& keys) {
  if (!keys.ok()) return fail(keys.error());
  // Kept for this attempt's own request; the driver stores the same keys for later attempts.
  state_.serverLegacyKey = keys->LegacyPublicKey;
  state_.serverNoiseKey = keys->PublicKey;
  opts_.logf("control server key from %s: vd2021=%s, legacy=%v", opts_.serverURL, state_.serverNoiseKey.ShortString(),
             state_.serverLegacyKey.ShortString());
  return std::nullopt;
}

std::variant<veldcfg::RegisterRequest, LoginResult> loginAttempt::Request(platform::Time now) {
  if (state_.serverNoiseKey.IsZero()) return fail(platform::NewError("control server is too old; no noise key"));

  // The key to register: a logout's is the current one; a login URL being
  // completed keeps the key that waits for it.
  persist::Persist& persist = state_.persist;
  // This value survives only when a login URL is being completed; the branches below replace it
  // otherwise.
  registering_ = state_.tryingNewKey;
  if (req_.logout) {
    registering_ = persist.PrivateNodeKey;
  } else if (req_.url.empty()) {
    if (regen_ || persist.PrivateNodeKey.IsZero()) {
      opts_.logf("Generating a new nodekey.");
      // With current key A, a regeneration makes A the old key and registers a fresh B. If control
      // accepts B at once, B becomes current; if it answers with a login URL, A stays current and
      // B waits as tryingNewKey.
      persist.OldPrivateNodeKey = persist.PrivateNodeKey;
      registering_ = opts_.newNodeKey();
    } else {
      registering_ = persist.PrivateNodeKey;
    }
  }
  const key::NodePublic oldNodeKey =
      persist.OldPrivateNodeKey.IsZero() ? key::NodePublic() : persist.OldPrivateNodeKey.Public();
  // Generated once and then persisted with the accepted registration, so later attempts reuse it.
  if (persist.NetworkLockKey.IsZero()) persist.NetworkLockKey = opts_.newNetworkLockKey();
  if (registering_.IsZero()) {
    // Logging out with no stored node key is an ordinary error. Completing a login URL without its
    // waiting key breaks the callers' contract and is fatal.
    if (req_.logout) return fail(platform::NewError("no nodekey to log out"));
    platform::Fatal("tryingNewKey is empty, give up");
  }

  platform::json::Bytes nodeKeySignature;
  // Both signatures below cover the registered key's public half, so the key choice must be
  // settled by now. A failed re-signing does not fall back to the wrapped credential.
  if (!oldNodeKey.IsZero() && !req_.oldNodeKeySignature.empty()) {
    // The old key's signature, re-signed for the new key with this node's
    // network-lock key; without it the request goes unsigned.
    const platform::json::Bytes& old = req_.oldNodeKeySignature;
    auto resigned = vka::ResignNKS(persist.NetworkLockKey, registering_.Public(),
                                   std::span<const uint8_t>(old.data(), old.size()));
    if (!resigned.ok()) {
      opts_.logf("Failed re-signing node-key signature: %v", resigned.error());
    } else {
      nodeKeySignature = platform::json::Bytes(resigned->begin(), resigned->end());
    }
  } else if (wrapped_.wrapped) {
    auto sig = vka::SignByCredential(wrapped_.priv, *wrapped_.credential, registering_.Public());
    // Unlike a failed re-signing this ends the attempt, since the wrapped key was given in order
    // to sign.
    if (!sig.ok()) {
      return LoginResult{false, "", {}, platform::Errorf("signing the node key with a wrapped auth key: %w", sig.error())};
    }
    nodeKeySignature = platform::json::Bytes(sig->begin(), sig->end());
  }
  if (!state_.hostinfo || state_.hostinfo->BackendLogID.empty()) {
    return fail(platform::NewError("hostinfo: BackendLogID missing"));
  }

  veldcfg::RegisterRequest request;
  // The signer and the dump see 1; the version actually sent is set at the very end, and setting
  // it earlier would change what the signer is given.
  request.Version = 1;
  request.NodeKey = registering_.Public();
  request.OldNodeKey = oldNodeKey;
  request.NLKey = persist.NetworkLockKey.Public();
  if (!state_.authKey.empty()) {
    request.Auth = std::make_shared<veldcfg::RegisterResponseAuth>();
    request.Auth->AuthKey = state_.authKey;
  }
  // A logout's expiry takes precedence over one the caller asked for.
  if (req_.logout) {
    request.Expiry = kLogoutExpiry;
  } else if (req_.expiry) {
    request.Expiry = *req_.expiry;
  }
  request.Followup = req_.url;
  request.Hostinfo = state_.hostinfo;
  request.Ephemeral = (req_.flags & LoginEphemeral) != 0;
  request.NodeKeySignature = nodeKeySignature;
  // Rounded to the nearest whole second by adding half a second before the integer division: 10.6
  // s becomes 11, 10.4 s becomes 10.
  request.Timestamp = platform::Time::FromUnix((now.UnixNano() + 500'000'000) / 1'000'000'000);
  request.Veldnet = state_.veldnet;
  opts_.logf("RegisterReq: onode=%v node=%v fup=%v nks=%v", oldNodeKey.ShortString(), request.NodeKey.ShortString(),
             !req_.url.empty(), !nodeKeySignature.empty());
  // Comes after the other fields are filled, so that the signer sees them. A missing signer counts
  // as having no certificate subject, and no signing failure stops the request.
  Error signErr = opts_.signRequest ? opts_.signRequest(request, opts_.serverURL, state_.serverLegacyKey, machineKey_)
                                     : errNoCertSubject;
  if (signErr) {
    // Unsigned, then, and without any of the signing fields.
    request.SignatureType = veldcfg::SignatureNone;
    request.Timestamp.reset();
    request.DeviceCert.SetNil();
    request.Signature.SetNil();
    if (!platform::Is(signErr, errNoCertSubject)) opts_.logf("RegisterReq sign error: %v", signErr);
  }
  if (opts_.dumpRegister) opts_.logf("RegisterRequest: %s", RedactedRegisterRequest(request));
  request.Version = veldcfg::kCurrentCapabilityVersion;
  return request;
}

std::variant<LoginResult, loginStore> loginAttempt::Answer(int status, std::string_view retryAfter,
                                                           const platform::Result<std::string>& body,
                                                           platform::Time now) {
  // A failed read counts as empty text here, so a 429 whose body broke off is still reported as a
  // rate limit.
  const std::string_view text = body.ok() ? std::string_view(*body) : std::string_view();
  if (IsRateLimitedStatus(status, retryAfter)) {
    Error rl = RateLimitFromAnswer(text, retryAfter, now);
    // Dereferenced below without a check: this relies on RateLimitFromAnswer returning a
    // rateLimitError.
    const auto* limit = platform::As<rateLimitError>(rl);
    return LoginResult{false, "", {}, vizerror::WrapWithMessage(rl, platform::Sprintf(
        "node registration rate limited; will retry after %v", limit->retryAfter))};
  }
  if (status != 200) {
    // At most 200 characters of the body go into the error.
    return fail(platform::Errorf("register request: http %d: %.200s", status, platform::strings::TrimSpace(text)));
  }
  veldcfg::RegisterResponse rr;
  Error decode_err = body.ok() ? platform::json::Unmarshal(*body, rr) : body.error();
  if (decode_err) {
    opts_.logf("error decoding RegisterResponse with server key %s and machine key %s: %v",
               state_.serverLegacyKey.String(), machineKey_.String(), decode_err);
    return fail(platform::Errorf("register request: %v", decode_err));
  }
  if (opts_.dumpRegister) opts_.logf("RegisterResponse: %s", platform::json::MarshalIndent(rr, "", "\t"));
  opts_.logf("RegisterReq: got response; nodeKeyExpired=%v, machineAuthorized=%v; authURL=%v", rr.NodeKeyExpired,
             rr.MachineAuthorized, !rr.AuthURL.empty());

  // The order decides: an error text outranks a returned signature, and a signature outranks the
  // expired flag.
  if (!rr.Error.empty()) return LoginResult{false, "", {}, vizerror::New(rr.Error)};
  // Nothing is stored; doLoginOrRegen feeds the signature into a second attempt, which re-signs it
  // for a new key.
  if (!rr.NodeKeySignature.empty()) return LoginResult{true, "", rr.NodeKeySignature, {}};
  if (rr.NodeKeyExpired) {
    // The key was already new, so asking for another would repeat the same answer; the error makes
    // doLoginOrRegen stop.
    if (regen_) {
      return LoginResult{true, "", {}, platform::Errorf("weird: regen=true but server says NodeKeyExpired: %v",
                                                       registering_.Public())};
    }
    opts_.logf("server reports new node key %v has expired", registering_.Public().ShortString());
    return LoginResult{true, "", {}, {}};
  }

  loginStore store;
  // Moves the edited copy out, old key and network-lock key included, so Answer can run only once
  // per attempt.
  store.persist = std::move(state_.persist);
  // Reset first so that nothing from an earlier user's profile remains beside the four fields set
  // here.
  store.persist.UserProfile = veldcfg::UserProfile();
  store.persist.UserProfile.ID = rr.User.ID;
  store.persist.UserProfile.LoginName = rr.Login.LoginName;
  store.persist.UserProfile.DisplayName = rr.Login.DisplayName;
  store.persist.UserProfile.ProfilePicURL = rr.Login.ProfilePicURL;
  if (!rr.AuthURL.empty()) {
    opts_.logf("AuthURL is %v", rr.AuthURL);
    // The key is not current until the user has visited the URL, so persist keeps its previous
    // PrivateNodeKey.
    store.tryingNewKey = registering_;
  } else {
    opts_.logf("[v1] No AuthURL");
    store.persist.PrivateNodeKey = registering_;
  }
  authURL_ = rr.AuthURL;
  return store;
}

LoginResult loginAttempt::Finish(const Error& ctxErr) const {
  // The answer has been stored by now; the error tells the caller just that its context ended, and
  // the login URL is left out.
  if (ctxErr) return LoginResult{regen_, "", {}, ctxErr};
  return LoginResult{false, authURL_, {}, {}};
}

}  // namespace vd::controlclient
