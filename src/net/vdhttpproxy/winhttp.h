// The system's automatic proxy discovery on Windows (WinHTTP with WPAD), as
// the detector's system lookup. The WinHTTP calls sit behind a seam (the
// real ones in a Windows build, fakes in tests), and the registry is
// winutil's, so the rules below run and are tested anywhere.
//
// A lookup runs the query on a task of its own and waits for it at most
// 5 s (on the lookup's clock); then the last proxy a query found (or none)
// serves the request, and the late query's answer is dropped. Queries that
// fail with one of the expected discovery errors make the detector back off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/vdhttpproxy/vdhttpproxy.h"
#include "platform/context/context.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "util/winutil/sys.h"

namespace vd::vdhttpproxy {

// System errors the lookup tells apart.
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDownloadScript = 12167;        // ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
inline constexpr uint32_t kErrorAutoDetectionFailed = 12180;  // ERROR_WINHTTP_AUTODETECTION_FAILED

// WINHTTP_AUTOPROXY_OPTIONS without a configuration URL or automatic logon.
struct AutoProxyOptions {
  uint32_t flags = 0;
  uint32_t autoDetectFlags = 0;
  bool operator==(const AutoProxyOptions&) const = default;
};
// WINHTTP_PROXY_INFO; its strings belong to the system until GlobalFree.
struct ProxyInfo {
  uint32_t accessType = 0;
  const char16_t* proxy = nullptr;
  const char16_t* bypass = nullptr;
};

class WinHTTP {
 public:
  virtual ~WinHTTP() = default;
  // WinHttpOpen(agent, accessType, no proxy name, no bypass list, flags 0).
  virtual platform::Result<uintptr_t> Open(std::u16string_view agent, uint32_t accessType) = 0;
  // WinHttpGetProxyForUrl; errors carry the system's code (winutil).
  virtual platform::Result<ProxyInfo> GetProxyForUrl(uintptr_t session, std::u16string_view url,
                                                     const AutoProxyOptions& opts) = 0;
  virtual void GlobalFree(const char16_t* p) = 0;
  virtual void CloseHandle(uintptr_t h) = 0;
};

// WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (4) from Windows 8.1 ("6.3") on, else
// WINHTTP_ACCESS_TYPE_DEFAULT_PROXY (0).
uint32_t AccessTypeFor(std::string_view osVersion);
// Auto-detect (1), and the configuration script (0x100) from build 15063
// on; detection by DHCP and DNS (3).
AutoProxyOptions AutoProxyOptionsFor(int build);

// The proxy a WinHTTP answer names: the first of a ";" list, "http://" in
// front unless it says "https://"; none for an empty answer.
platform::Result<std::optional<platform::http::URL>> ParseWinHTTPProxy(std::u16string_view answer);

struct WinHTTPOptions {
  std::shared_ptr<WinHTTP> winhttp;
  std::shared_ptr<winutil::Sys> registry;
  std::string osVersion;  // as the host reports it, "10.0.19045"
  int build = 0;
  std::shared_ptr<const vdtime::Clock> clock;  // unset: the real one
  logger::Logf logf;
  logger::Logf rateLimitedLogf;
};

class WinHTTPLookup {
 public:
  explicit WinHTTPLookup(WinHTTPOptions opts);
  // Waits for queries still running.
  ~WinHTTPLookup();
  WinHTTPLookup(const WinHTTPLookup&) = delete;
  WinHTTPLookup& operator=(const WinHTTPLookup&) = delete;

  // The system lookup of the detector: none for a request without a URL or
  // with WPAD switched off ("DisableWpad" = 1 under HKLM\...\WinHttp).
  SystemAnswer Lookup(const platform::http::Request& req);
  // One query, on the calling task; ctx only decides whether its answer is
  // still wanted.
  platform::Result<std::optional<platform::http::URL>> Query(const platform::Context& ctx, const std::string& url);

 private:
  bool wpadDisabled() const;

  const WinHTTPOptions opts_;
  const vdtime::DefaultClock clock_;
  const uint32_t accessType_;
  const AutoProxyOptions autoProxy_;
  platform::Mutex cacheMu_;
  std::optional<platform::http::URL> cached_ GUARDED_BY(cacheMu_);
  platform::WaitGroup queries_;
};

}  // namespace vd::vdhttpproxy
