#include "net/vdhttpproxy/winhttp.h"

#include "platform/chan/chan.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/log/bug.h"
#include "util/cmpver/cmpver.h"

namespace vd::vdhttpproxy {

namespace http = platform::http;
using platform::Error;
using platform::MutexLock;
using platform::Result;

namespace {

constexpr platform::Duration kQueryTimeout = 5 * platform::Second;
constexpr std::string_view kWinHTTPKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp";

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xfffd;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = (c & 0x1f) << 6 | (s[i + 1] & 0x3f), n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = (c & 0x0f) << 12 | (s[i + 1] & 0x3f) << 6 | (s[i + 2] & 0x3f), n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3f) << 12 | (s[i + 2] & 0x3f) << 6 | (s[i + 3] & 0x3f), n = 4;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (cp >> 10));
      out += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      cp = 0x10000 + ((cp - 0xd800) << 10) + (s[++i] - 0xdc00);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

std::u16string_view View(const char16_t* p) { return p ? std::u16string_view(p) : std::u16string_view(); }

std::string ProxyText(const std::optional<http::URL>& p) { return p ? p->Redacted() : "<nil>"; }

// An error's raw form: a system error's number in hexadecimal.
std::string RawForm(const Error& err) {
  if (uint32_t code = winutil::SysErrorCode(err)) return platform::Sprintf("0x%x", code);
  return platform::Sprintf("%q", err.Message());
}

}  // namespace

uint32_t AccessTypeFor(std::string_view osVersion) { return cmpver::Compare(osVersion, "6.3") >= 0 ? 4 : 0; }

AutoProxyOptions AutoProxyOptionsFor(int build) {
  AutoProxyOptions o;
  o.flags = 1;  // WINHTTP_AUTOPROXY_AUTO_DETECT
  if (build >= 15063) o.flags |= 0x100;  // WINHTTP_AUTOPROXY_ALLOW_AUTOCONFIG
  o.autoDetectFlags = 3;  // WINHTTP_AUTO_DETECT_TYPE_DHCP | _DNS_A
  return o;
}

Result<std::optional<http::URL>> ParseWinHTTPProxy(std::u16string_view answer) {
  if (answer.empty()) return std::optional<http::URL>();
  std::string text = FromUTF16(answer.substr(0, answer.find(u';')));
  if (!text.starts_with("https://")) text = "http://" + text;
  Result<http::URL> u = http::ParseURL(text);
  if (!u) return u.error();
  return std::optional<http::URL>(std::move(*u));
}

WinHTTPLookup::WinHTTPLookup(WinHTTPOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock),
      accessType_(AccessTypeFor(opts_.osVersion)),
      autoProxy_(AutoProxyOptionsFor(opts_.build)) {}

WinHTTPLookup::~WinHTTPLookup() { queries_.Wait(); }

bool WinHTTPLookup::wpadDisabled() const {
  if (!opts_.registry) return false;
  auto key = opts_.registry->OpenLocalMachineKey(kWinHTTPKey);
  if (!key) return false;
  auto v = (*key)->GetIntegerValue("DisableWpad");
  return v && *v == 1;
}

SystemAnswer WinHTTPLookup::Lookup(const http::Request& req) {
  if (req.url.host.empty() || wpadDisabled()) return {};
  const std::string url = req.url.String();
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), kQueryTimeout, clock_);
  // Room for the one answer: a query that outlives the wait never blocks.
  platform::Chan<std::pair<std::optional<http::URL>, Error>> answer(1);
  queries_.Go([this, ctx = ctx, url, answer] {
    Result<std::optional<http::URL>> r = Query(ctx, url);
    (void)answer.TrySend(r ? std::make_pair(std::move(*r), Error()) : std::make_pair(std::nullopt, r.error()));
  });
  std::optional<std::pair<std::optional<http::URL>, Error>> got;
  platform::Select(platform::OnRecv(answer, [&](auto a) { got = std::move(a); }), platform::OnEvent(ctx.Done()));
  cancel();
  const Metrics& m = metrics();
  if (!got) {
    m.timeout->Add(1);
    MutexLock lock(cacheMu_);
    opts_.rateLimitedLogf("vdhttpproxy: winhttp: GetProxyForURL(%q): timeout; using cached proxy %v", url,
                          ProxyText(cached_));
    return {cached_, {}, false};
  }
  auto& [proxy, err] = *got;
  if (!err) {
    m.success->Add(1);
    MutexLock lock(cacheMu_);
    if (ProxyText(cached_) != ProxyText(proxy)) {
      opts_.logf("vdhttpproxy: winhttp: updating cached proxy setting from %v to %v", ProxyText(cached_),
                 ProxyText(proxy));
    }
    cached_ = proxy;
    return {std::move(proxy), {}, false};
  }
  switch (winutil::SysErrorCode(err)) {
    case kErrorAutoDetectionFailed:
      m.detection_failed->Add(1);
      return {std::nullopt, {}, true};
    case kErrorInvalidParameter:
      m.invalid_param->Add(1);
      // The system refused a URL that came from outside.
      platform::log::PeerBugLead(opts_.rateLimitedLogf, "vdhttpproxy.winhttp.invalidParam",
                                 "vdhttpproxy: winhttp: GetProxyForURL(%q): ERROR_INVALID_PARAMETER ", "", url);
      return {std::nullopt, {}, true};
    default:
      break;
  }
  opts_.rateLimitedLogf("vdhttpproxy: winhttp: GetProxyForURL(%q): %v/%v", url, err, RawForm(err));
  if (winutil::SysErrorCode(err) == kErrorDownloadScript) {
    m.download_script->Add(1);
    return {std::nullopt, {}, true};
  }
  m.other->Add(1);
  return {std::nullopt, err, false};
}

Result<std::optional<http::URL>> WinHTTPLookup::Query(const platform::Context& ctx, const std::string& url) {
  // On Windows the query keeps to one operating-system thread, as WinHTTP
  // asks; a task here is one thread from start to end.
  Result<uintptr_t> session = opts_.winhttp->Open(u"Veldrosin", accessType_);
  if (!session) {
    opts_.rateLimitedLogf("winhttp: Open: %v", session.error());
    return session.error();
  }
  struct Release {
    WinHTTP& w;
    uintptr_t session;
    ProxyInfo info;
    ~Release() {
      if (info.proxy) w.GlobalFree(info.proxy);
      if (info.bypass) w.GlobalFree(info.bypass);
      w.CloseHandle(session);
    }
  } release{*opts_.winhttp, *session, {}};
  const platform::Time t0 = clock_.Now();
  Result<ProxyInfo> info = opts_.winhttp->GetProxyForUrl(*session, ToUTF16(url), autoProxy_);
  const platform::Duration took = clock_.Since(t0).Round(platform::Millisecond);
  if (info) release.info = *info;
  if (Error err = ctx.Err()) {
    opts_.logf("vdhttpproxy: winhttp: context canceled, ignoring GetProxyForURL(%q) after %v", url, took);
    return err;
  }
  if (!info) return info.error();
  return ParseWinHTTPProxy(View(info->proxy));
}

}  // namespace vd::vdhttpproxy
