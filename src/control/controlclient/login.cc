// Registration and login: every change of the node's registration at
// control is one register request, sent by doLogin around the decisions of
// a loginAttempt.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <variant>

#include "control/controlclient/direct.h"
#include "control/controlclient/login.h"
#include "control/controlclient/login_attempt.h"
#include "control/controlclient/rate_limit.h"
#include "control/controlclient/registration.h"
#include "control/controlclient/sign.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "platform/log/bug.h"
#include "platform/strings/strings.h"
#include "util/rands/rands.h"

namespace vd::controlclient {

using platform::Error;
using platform::MutexLock;
using platform::Result;

namespace {

// A longer wait is not cut down to this cap but replaced by RetryAfter's short random one; exactly
// an hour still stands.
constexpr platform::Duration kMaxRetryAfter = platform::Hour;

// The index is the month number minus one. Names match with exact case.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A strict reader of the fixed-width HTTP date forms.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  // Moves on only after a full match, so a failed try costs nothing and Month can test one name
  // after another from the same place.
  bool Lit(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly n digits (or, with pad, a space then n-1 digits).
  bool Num(size_t n, int* out, bool pad = false) {
    // Keeps the indexing below inside the string. pos_ and *out change only once the whole field
    // has been read, so a failure leaves both as they were.
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      // A leading space adds no digit: " 2" reads as 2, while two spaces fail at the second.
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
    // The stop character stays unread for the caller's next Lit. The weekday is judged by its
    // letters alone, not by its spelling or against the date.
    return pos_ > start && pos_ < s_.size() && s_[pos_] == stop;
  }
  // Checks the shape alone; MakeDate checks the ranges.
  bool Clock(int* h, int* m, int* sec) { return Num(2, h) && Lit(":") && Num(2, m) && Lit(":") && Num(2, sec); }
  bool End() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  // Never beyond s_.size(), which Lit relies on: substr throws for a start past the end.
  size_t pos_ = 0;
};

std::optional<platform::Time> MakeDate(int y, int mon, int d, int h, int m, int s) {
  // Num accepts digits alone and Month yields 1 to 12, so no field is negative and DaysIn gets a
  // real month. Second 60 passes, as in a leap second; day 0 gives no date.
  if (d < 1 || d > platform::DaysIn(y, mon) || h > 23 || m > 59 || s > 60) return std::nullopt;
  return platform::Time::Date(y, mon, d, h, m, s);
}

}  // namespace

std::optional<platform::Time> ParseHTTPDate(std::string_view s) {
  // Shared by the three tries. Leftovers of a failed form do no harm, since a form that matches
  // has set all six. A text that fits a form but holds an impossible date gives nullopt at once,
  // without trying the next form.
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
  // The sign counts towards the twelve characters. A longer number goes to the date parser, fails
  // there and ends in the random wait.
  bool digits = !v.empty() && v.size() <= 12;
  size_t i = (v.starts_with('-') || v.starts_with('+')) ? 1 : 0;
  // A lone sign leaves i equal to the size, which has to be tested here because all_of holds for
  // an empty range.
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
  // "120" stays two minutes. "0", "-5" and "7200" come in here, and so does an unreadable header,
  // because wait then still has its default value.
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

bool IsRateLimitedStatus(int status, std::string_view retryAfter) {
  return status == 429 || (status == 503 && !retryAfter.empty());
}

std::string WithHTTPS(std::string url) {
  if (size_t at = url.find("http:"); at != std::string::npos) url.replace(at, 5, "https:");
  return url;
}

Result<std::string> Direct::TryLogin(const platform::Context& ctx, LoginFlags flags) {
  if (serverURL_.find(kDefaultControlHost) != std::string::npos && PanicIfHitMainControl()) {
    platform::Fatal(platform::log::Unexpected(
        platform::Sprintf("controlclient: TryLogin called on %s; tainted=%v", serverURL_, panicOnUse_)));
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
  // A set url goes out as Followup and makes the attempt register tryingNewKey_, the key stored
  // when control handed out a login URL, instead of choosing one.
  req.url = url;
  LoginResult r = doLoginOrRegen(ctx, req);
  if (r.err) return r.err;
  return r.newURL;
}

Error Direct::TryLogout(const platform::Context& ctx) {
  logf_("[v1] direct.TryLogout()");
  LoginRequest req;
  req.logout = true;
  // Sent without the regeneration step, as a logout has no use for a new key. mu_ is taken only
  // afterwards, because doLogin locks it itself.
  LoginResult r = doLogin(ctx, req);
  logf_("[v1] TryLogout control response: mustRegen=%v, newURL=%v, err=%v", r.mustRegen, r.newURL, r.err);
  MutexLock lock(mu_);
  // Cleared whether or not control accepted the logout, so after a failure the node keys are gone
  // here too and the returned error is the sole sign of it.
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

LoginResult Direct::doLoginOrRegen(const platform::Context& ctx, LoginRequest req) {
  LoginResult r = doLogin(ctx, req);
  // An error wins over mustRegen: an answer that calls a fresh key expired sets both, and
  // repeating would not help.
  if (r.err || !r.mustRegen) return r;
  // Once more with a new key, re-signing what control returned; never a
  // third time.
  req.regen = true;
  req.oldNodeKeySignature = r.nks;
  return doLogin(ctx, req);
}

LoginResult Direct::doLogin(const platform::Context& ctx, LoginRequest req) {
  if (panicOnUse_) platform::Fatal("tainted client");
  loginOptions opts;
  opts.logf = logf_;
  opts.serverURL = serverURL_;
  opts.dumpRegister = devKnobs().DumpRegister();
  // Capturing this is fine as long as the options stay inside the attempt, which lives no longer
  // than this call.
  opts.signRequest = [this](veldcfg::RegisterRequest& r, const std::string& url, const key::MachinePublic& serverKey,
                            const key::MachinePublic& machineKey) {
    return signRegisterRequest(*polc_, certStore_, r, url, serverKey, machineKey);
  };
  // The attempt works on a snapshot, so mu_ is not held during the network calls below.
  loginAttempt attempt(std::move(req), loginStateNow(), std::move(opts));

  if (auto r = attempt.Start(getMachinePrivKey_(), clock_.Now())) return std::move(*r);
  if (attempt.NeedsServerKeys()) {
    auto keys = loadServerPubKeys(ctx, *httpc_, serverURL_);
    // Nothing on this machine intercepts the node's dials.
    health_.SetHealthy(ScreenTimeWarnable());
    // A failed fetch returns here, before keys is dereferenced.
    if (auto r = attempt.ServerKeys(keys)) return std::move(*r);
    {
      MutexLock lock(mu_);
      // Later attempts find the legacy key set in their snapshot and skip the fetch.
      serverLegacyKey_ = keys->LegacyPublicKey;
      serverNoiseKey_ = keys->PublicKey;
    }
    if (transport_) transport_->CloseIdleConnections();
  }
  // The clock is read again because fetching the keys may have taken a while and this time becomes
  // the request's Timestamp.
  auto plan = attempt.Request(clock_.Now());
  if (auto* r = std::get_if<LoginResult>(&plan)) return std::move(*r);
  const veldcfg::RegisterRequest& request = std::get<veldcfg::RegisterRequest>(plan);

  auto noise = getNoiseClient();
  if (!noise.ok()) return attempt.Failed(platform::Errorf("getNoiseClient: %w", noise.error()));
  auto httpReq = platform::http::NewRequest("POST", WithHTTPS(serverURL_) + "/machine/register",
                                            platform::http::StringBody(platform::json::Marshal(request)));
  if (!httpReq.ok()) return attempt.Failed(platform::Errorf("register request: %w", httpReq.error()));
  vd2021::AddLBHeader(*httpReq, request.OldNodeKey);
  vd2021::AddLBHeader(*httpReq, request.NodeKey);
  httpReq->header.Set("Content-Type", "application/json");
  auto resp = (*noise)->Do(ctx, *httpReq);
  if (!resp.ok()) return attempt.Failed(platform::Errorf("register request: %w", resp.error()));
  // Read before the status is looked at, since a refusal's text goes into the error. A failed read
  // is not handled here but passed to Answer, which weighs it against the status.
  auto body = platform::http::ReadAll(*resp->body);
  (void)resp->body->Close();  // read to its end or failed

  auto answer = attempt.Answer(resp->status_code, resp->header.Get("Retry-After"), body, clock_.Now());
  if (auto* r = std::get_if<LoginResult>(&answer)) return std::move(*r);
  loginStore& store = std::get<loginStore>(answer);
  {
    MutexLock lock(mu_);
    // Left untouched when the login is complete; a value is present only while a login URL waits.
    if (store.tryingNewKey) tryingNewKey_ = *store.tryingNewKey;
    persist_ = platform::json::NewView(std::move(store.persist));
  }
  // The context is checked after the store, so a registration control has accepted is kept even if
  // the caller has given up meanwhile.
  return attempt.Finish(ctx.Err());
}

loginState Direct::loginStateNow() {
  loginState state;
  MutexLock lock(mu_);
  // Cloned because the attempt edits its copy, moving keys around before control has agreed to
  // anything. Without a valid persist_ the copy stays empty, and a first login then generates a
  // node key.
  if (persist_.valid()) state.persist = persist_.get()->Clone();
  state.tryingNewKey = tryingNewKey_;
  state.serverLegacyKey = serverLegacyKey_;
  state.serverNoiseKey = serverNoiseKey_;
  state.authKey = authKey_;
  state.veldnet = veldnet_;
  state.hostinfo = hostInfoLocked();
  state.expiry = expiry_;
  return state;
}

}  // namespace vd::controlclient
