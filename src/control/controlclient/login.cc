// Registration and login: every change of the node's registration at
// control is one register request, built and sent by doLogin.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "control/controlclient/direct.h"
#include "control/controlclient/login.h"
#include "control/controlclient/rate_limit.h"
#include "control/controlclient/registration.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/strings/strings.h"
#include "util/rands/rands.h"
#include "util/vizerror/vizerror.h"

namespace vd::controlclient {

using platform::Error;
using platform::MutexLock;
using platform::Result;

namespace {

// The expiry of a logout: a moment long past.
constexpr platform::Time kLogoutExpiry = platform::Time::FromUnix(123);
constexpr platform::Duration kMaxRetryAfter = platform::Hour;

// Auth keys that carry a credential of the network key authority: the plain
// key, then this marker, then the credential.
constexpr std::string_view kWrappedAuthKeyMarker = "--VL";

// This node keeps no network key authority, so it can neither sign with a
// wrapped credential nor re-sign a node-key signature.
const Error kNoKeyAuthority = platform::NewError("this node has no network key authority");
const Error kNoCertificateSubject = platform::NewError("no certificate subject configured");
const Error kNoCertificateStore = platform::NewError("no certificate store");

// Signs a register request with the machine's device certificate. No
// policy on this system names a certificate subject, so there is nothing
// to sign with.
Error signRegisterRequest(veldcfg::RegisterRequest&) { return kNoCertificateSubject; }

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A strict reader of the fixed-width HTTP date forms.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool Lit(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly n digits (or, with pad, a space then n-1 digits).
  bool Num(size_t n, int* out, bool pad = false) {
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (pad && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    *out = v;
    return true;
  }
  bool Month(int* out) {
    for (int m = 0; m < 12; ++m) {
      if (Lit(kMonths[m])) {
        *out = m + 1;
        return true;
      }
    }
    return false;
  }
  // Letters up to (not including) stop, at least one.
  bool Word(char stop) {
    size_t start = pos_;
    while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ > start && pos_ < s_.size() && s_[pos_] == stop;
  }
  bool Clock(int* h, int* m, int* sec) { return Num(2, h) && Lit(":") && Num(2, m) && Lit(":") && Num(2, sec); }
  bool End() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

std::optional<platform::Time> MakeDate(int y, int mon, int d, int h, int m, int s) {
  if (d < 1 || d > platform::DaysIn(y, mon) || h > 23 || m > 59 || s > 60) return std::nullopt;
  return platform::Time::Date(y, mon, d, h, m, s);
}

}  // namespace

std::optional<platform::Time> ParseHTTPDate(std::string_view s) {
  int y = 0, mon = 0, d = 0, h = 0, m = 0, sec = 0;
  {  // RFC 1123: "Mon, 02 Jan 2006 15:04:05 GMT"
    DateReader r(s);
    if (r.Word(',') && r.Lit(", ") && r.Num(2, &d) && r.Lit(" ") && r.Month(&mon) && r.Lit(" ") && r.Num(4, &y) &&
        r.Lit(" ") && r.Clock(&h, &m, &sec) && r.Lit(" GMT") && r.End()) {
      return MakeDate(y, mon, d, h, m, sec);
    }
  }
  {  // RFC 850: "Monday, 02-Jan-06 15:04:05 GMT"
    DateReader r(s);
    if (r.Word(',') && r.Lit(", ") && r.Num(2, &d) && r.Lit("-") && r.Month(&mon) && r.Lit("-") && r.Num(2, &y) &&
        r.Lit(" ") && r.Clock(&h, &m, &sec) && r.Lit(" GMT") && r.End()) {
      // Two-digit years: 69 to 99 are 1969 to 1999, the rest 2000 to 2068.
      return MakeDate(y >= 69 ? 1900 + y : 2000 + y, mon, d, h, m, sec);
    }
  }
  {  // asctime: "Mon Jan  2 15:04:05 2006"
    DateReader r(s);
    if (r.Word(' ') && r.Lit(" ") && r.Month(&mon) && r.Lit(" ") && r.Num(2, &d, true) && r.Lit(" ") &&
        r.Clock(&h, &m, &sec) && r.Lit(" ") && r.Num(4, &y) && r.End()) {
      return MakeDate(y, mon, d, h, m, sec);
    }
  }
  return std::nullopt;
}

platform::Duration RetryAfter(std::string_view header, platform::Time now) {
  platform::Duration wait;
  const std::string_view v = platform::strings::TrimSpace(header);
  bool digits = !v.empty() && v.size() <= 12;
  size_t i = (v.starts_with('-') || v.starts_with('+')) ? 1 : 0;
  digits = digits && i < v.size() && std::all_of(v.begin() + i, v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    int64_t n = 0;
    // Anything past a billion seconds is far beyond the cap: saturate there
    // so twelve digits cannot overflow the duration.
    for (size_t j = i; j < v.size(); ++j) n = std::min<int64_t>(n * 10 + (v[j] - '0'), 1'000'000'000);
    wait = (v.starts_with('-') ? -n : n) * platform::Second;
  } else if (auto t = ParseHTTPDate(v)) {
    wait = t->Sub(now);
  }
  if (wait <= platform::Duration() || wait > kMaxRetryAfter) {
    // Between 5 and 10 seconds, spread so that refused nodes do not return
    // together.
    wait = 5 * platform::Second + platform::Duration(static_cast<int64_t>(rands::Uint64N(5'000'000'000)));
  }
  return wait;
}

Error RateLimitFromAnswer(std::string_view body, std::string_view retryAfter, platform::Time now) {
  return NewRateLimitError(std::string(platform::strings::TrimSpace(body)), RetryAfter(retryAfter, now));
}

Error parseRateLimitError(platform::http::Response& resp, platform::Time now) {
  auto body = platform::http::ReadAll(*resp.body);
  (void)resp.body->Close();  // read to its end or failed: the text is what came
  return RateLimitFromAnswer(body.ok() ? *body : std::string(), resp.header.Get("Retry-After"), now);
}

bool IsRateLimitedStatus(int status, std::string_view retryAfter) {
  return status == 429 || (status == 503 && !retryAfter.empty());
}

bool IsRateLimited(const platform::http::Response& resp) {
  return IsRateLimitedStatus(resp.status_code, resp.header.Get("Retry-After"));
}

std::string WithHTTPS(std::string url) {
  if (size_t at = url.find("http:"); at != std::string::npos) url.replace(at, 5, "https:");
  return url;
}

std::string RedactedRegisterRequest(const veldcfg::RegisterRequest& req) {
  veldcfg::RegisterRequest copy = req.Clone();
  if (copy.Auth && !copy.Auth->AuthKey.empty()) copy.Auth->AuthKey = "[redacted]";
  return platform::json::MarshalIndent(copy, "", "\t");
}

std::pair<std::string, bool> decodeWrappedAuthKey(const std::string& authKey) {
  size_t at = authKey.find(kWrappedAuthKeyMarker);
  if (at == std::string::npos) return {authKey, false};
  return {authKey.substr(0, at), true};
}

Result<std::string> Direct::TryLogin(const platform::Context& ctx, LoginFlags flags) {
  if (serverURL_.find(kDefaultControlHost) != std::string::npos && PanicIfHitMainControl()) {
    platform::Fatal(platform::Sprintf("[unexpected] controlclient: TryLogin called on %s; tainted=%v", serverURL_,
                                      panicOnUse_));
  }
  logf_("[v1] direct.TryLogin(flags=%v)", flags);
  LoginRequest req;
  req.flags = flags;
  LoginResult r = doLoginOrRegen(ctx, req);
  if (r.err) return r.err;
  return r.newURL;
}

Result<std::string> Direct::WaitLoginURL(const platform::Context& ctx, const std::string& url) {
  logf_("[v1] direct.WaitLoginURL");
  LoginRequest req;
  req.url = url;
  LoginResult r = doLoginOrRegen(ctx, req);
  if (r.err) return r.err;
  return r.newURL;
}

Error Direct::TryLogout(const platform::Context& ctx) {
  logf_("[v1] direct.TryLogout()");
  LoginRequest req;
  req.logout = true;
  LoginResult r = doLogin(ctx, req);
  logf_("[v1] TryLogout control response: mustRegen=%v, newURL=%v, err=%v", r.mustRegen, r.newURL, r.err);
  MutexLock lock(mu_);
  persist_ = platform::json::NewView(persist::Persist());
  return r.err;
}

Error Direct::SetExpirySooner(const platform::Context& ctx, platform::Time expiry) {
  logf_("[v1] direct.SetExpirySooner()");
  LoginRequest req;
  req.expiry = expiry;
  LoginResult r = doLoginOrRegen(ctx, req);
  logf_("[v1] SetExpirySooner control response: newURL=%v, err=%v", r.newURL, r.err);
  return r.err;
}

Direct::LoginResult Direct::doLoginOrRegen(const platform::Context& ctx, LoginRequest req) {
  LoginResult r = doLogin(ctx, req);
  if (r.err || !r.mustRegen) return r;
  // Once more with a new key, re-signing what control returned; never a
  // third time.
  req.regen = true;
  req.oldNodeKeySignature = r.nks;
  return doLogin(ctx, req);
}

Direct::LoginResult Direct::doLogin(const platform::Context& ctx, LoginRequest req) {
  if (panicOnUse_) platform::Fatal("tainted client");
  persist::Persist persist;
  key::NodePrivate tryingNewKey;
  key::MachinePublic serverKey, serverNoiseKey;
  std::string authKey;
  bool wrapped = false;
  std::string veldnet;
  std::shared_ptr<veldcfg::Hostinfo> hi;
  bool expired = false;
  {
    MutexLock lock(mu_);
    if (persist_.valid()) persist = persist_.get()->Clone();
    tryingNewKey = tryingNewKey_;
    serverKey = serverLegacyKey_;
    serverNoiseKey = serverNoiseKey_;
    std::tie(authKey, wrapped) = decodeWrappedAuthKey(authKey_);
    veldnet = veldnet_;
    hi = hostInfoLocked();
    expired = !expiry_.IsZero() && expiry_.Before(clock_.Now());
  }
  bool regen = req.regen;
  auto fail = [&](Error err) { return LoginResult{regen, req.url, {}, std::move(err)}; };

  auto mk = getMachinePrivKey_();
  if (!mk.ok()) return fail(platform::Errorf("getMachinePrivKey: %w", mk.error()));
  if (mk->IsZero()) return fail(platform::NewError("getMachinePrivKey returned zero key"));

  if (req.logout) {
    logf_("logging out...");
  } else {
    if (expired) {
      logf_("Old key expired -> regen=true");
      regen = true;
    }
    if (req.flags & LoginInteractive) {
      logf_("LoginInteractive -> regen=true");
      regen = true;
    }
  }
  logf_("doLogin(regen=%v, hasUrl=%v)", regen, !req.url.empty());

  if (serverKey.IsZero()) {
    auto keys = loadServerPubKeys(ctx, *httpc_, serverURL_);
    // Nothing on this machine intercepts the node's dials.
    health_.SetHealthy(ScreenTimeWarnable());
    if (!keys.ok()) return fail(keys.error());
    serverKey = keys->LegacyPublicKey;
    serverNoiseKey = keys->PublicKey;
    {
      MutexLock lock(mu_);
      serverLegacyKey_ = serverKey;
      serverNoiseKey_ = serverNoiseKey;
    }
    logf_("control server key from %s: vd2021=%s, legacy=%v", serverURL_, serverNoiseKey.ShortString(),
          serverKey.ShortString());
    if (transport_) transport_->CloseIdleConnections();
  }
  if (serverNoiseKey.IsZero()) return fail(platform::NewError("control server is too old; no noise key"));

  if (req.logout) {
    tryingNewKey = persist.PrivateNodeKey;
  } else if (req.url.empty()) {
    if (regen || persist.PrivateNodeKey.IsZero()) {
      logf_("Generating a new nodekey.");
      persist.OldPrivateNodeKey = persist.PrivateNodeKey;
      tryingNewKey = key::NewNode();
    } else {
      tryingNewKey = persist.PrivateNodeKey;
    }
  }
  const key::NodePublic oldNodeKey = persist.OldPrivateNodeKey.IsZero() ? key::NodePublic() : persist.OldPrivateNodeKey.Public();
  if (persist.NetworkLockKey.IsZero()) persist.NetworkLockKey = key::NewVLPrivate();
  if (tryingNewKey.IsZero()) {
    if (req.logout) return fail(platform::NewError("no nodekey to log out"));
    platform::Fatal("tryingNewKey is empty, give up");
  }

  platform::json::Bytes nodeKeySignature;
  if (!oldNodeKey.IsZero() && !req.oldNodeKeySignature.empty()) {
    // Re-signing the old signature for the new key needs the key authority.
    logf_("Failed re-signing node-key signature: %v", platform::Errorf("re-signing node-key signature: %w", kNoKeyAuthority));
  } else if (wrapped) {
    return LoginResult{false, "", {}, platform::Errorf("signing the node key with a wrapped auth key: %w", kNoKeyAuthority)};
  }
  if (hi->BackendLogID.empty()) return fail(platform::NewError("hostinfo: BackendLogID missing"));

  veldcfg::RegisterRequest request;
  request.Version = 1;
  request.NodeKey = tryingNewKey.Public();
  request.OldNodeKey = oldNodeKey;
  request.NLKey = persist.NetworkLockKey.Public();
  if (!authKey.empty()) {
    request.Auth = std::make_shared<veldcfg::RegisterResponseAuth>();
    request.Auth->AuthKey = authKey;
  }
  if (req.logout) {
    request.Expiry = kLogoutExpiry;
  } else if (req.expiry) {
    request.Expiry = *req.expiry;
  }
  request.Followup = req.url;
  request.Hostinfo = hi;
  request.Ephemeral = (req.flags & LoginEphemeral) != 0;
  request.NodeKeySignature = nodeKeySignature;
  request.Timestamp = platform::Time::FromUnix((clock_.Now().UnixNano() + 500'000'000) / 1'000'000'000);
  request.Veldnet = veldnet;
  logf_("RegisterReq: onode=%v node=%v fup=%v nks=%v", oldNodeKey.ShortString(), request.NodeKey.ShortString(),
        !req.url.empty(), !nodeKeySignature.empty());
  if (Error err = signRegisterRequest(request)) {
    // Unsigned, then, and without any of the signing fields.
    request.SignatureType = veldcfg::SignatureNone;
    request.Timestamp.reset();
    request.DeviceCert.SetNil();
    request.Signature.SetNil();
    if (!platform::Is(err, kNoCertificateSubject) && !platform::Is(err, kNoCertificateStore)) {
      logf_("RegisterReq sign error: %v", err);
    }
  }
  if (devKnobs().DumpRegister()) logf_("RegisterRequest: %s", RedactedRegisterRequest(request));
  request.Version = veldcfg::kCurrentCapabilityVersion;

  auto noise = getNoiseClient();
  if (!noise.ok()) return fail(platform::Errorf("getNoiseClient: %w", noise.error()));
  auto httpReq = platform::http::NewRequest("POST", WithHTTPS(serverURL_) + "/machine/register",
                                            platform::http::StringBody(platform::json::Marshal(request)));
  if (!httpReq.ok()) return fail(platform::Errorf("register request: %w", httpReq.error()));
  vd2021::AddLBHeader(*httpReq, oldNodeKey);
  vd2021::AddLBHeader(*httpReq, request.NodeKey);
  httpReq->header.Set("Content-Type", "application/json");
  auto resp = (*noise)->Do(ctx, *httpReq);
  if (!resp.ok()) return fail(platform::Errorf("register request: %w", resp.error()));

  if (IsRateLimited(*resp)) {
    Error rl = parseRateLimitError(*resp, clock_.Now());
    const auto* node = platform::As<rateLimitError>(rl);
    return LoginResult{false, "", {}, vizerror::WrapWithMessage(rl, platform::Sprintf(
        "node registration rate limited; will retry after %v", node->retryAfter))};
  }
  auto body = platform::http::ReadAll(*resp->body);
  (void)resp->body->Close();  // read to its end or failed
  if (resp->status_code != 200) {
    std::string text(platform::strings::TrimSpace(body.ok() ? *body : std::string()));
    return fail(platform::Errorf("register request: http %d: %.200s", resp->status_code, text));
  }
  veldcfg::RegisterResponse rr;
  Error decode_err = body.ok() ? platform::json::Unmarshal(*body, rr) : body.error();
  if (decode_err) {
    logf_("error decoding RegisterResponse with server key %s and machine key %s: %v", serverKey.String(),
          mk->Public().String(), decode_err);
    return fail(platform::Errorf("register request: %v", decode_err));
  }
  if (devKnobs().DumpRegister()) logf_("RegisterResponse: %s", platform::json::MarshalIndent(rr, "", "\t"));
  logf_("RegisterReq: got response; nodeKeyExpired=%v, machineAuthorized=%v; authURL=%v", rr.NodeKeyExpired,
        rr.MachineAuthorized, !rr.AuthURL.empty());

  if (!rr.Error.empty()) return LoginResult{false, "", {}, vizerror::New(rr.Error)};
  if (!rr.NodeKeySignature.empty()) return LoginResult{true, "", rr.NodeKeySignature, {}};
  if (rr.NodeKeyExpired) {
    if (regen) {
      return LoginResult{true, "", {}, platform::Errorf("weird: regen=true but server says NodeKeyExpired: %v",
                                                       request.NodeKey)};
    }
    logf_("server reports new node key %v has expired", request.NodeKey.ShortString());
    return LoginResult{true, "", {}, {}};
  }
  persist.UserProfile = veldcfg::UserProfile();
  persist.UserProfile.ID = rr.User.ID;
  persist.UserProfile.LoginName = rr.Login.LoginName;
  persist.UserProfile.DisplayName = rr.Login.DisplayName;
  persist.UserProfile.ProfilePicURL = rr.Login.ProfilePicURL;
  if (!rr.AuthURL.empty()) {
    logf_("AuthURL is %v", rr.AuthURL);
  } else {
    logf_("[v1] No AuthURL");
  }
  {
    MutexLock lock(mu_);
    if (rr.AuthURL.empty()) {
      persist.PrivateNodeKey = tryingNewKey;
    } else {
      tryingNewKey_ = tryingNewKey;
    }
    persist_ = platform::json::NewView(std::move(persist));
  }
  if (Error err = ctx.Err()) return LoginResult{regen, "", {}, err};
  return LoginResult{false, rr.AuthURL, {}, {}};
}

}  // namespace vd::controlclient
