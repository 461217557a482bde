// The HTTP side of serving: the record every served request carries, and
// the rules that pick and run a configured handler (mount matching, fixed
// texts, redirects, files and directories). The backend's serveWebHandler
// (serve_http.cc) joins them to the current serve configuration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipn/serve.h"
#include "platform/context/context.h"
#include "platform/fs/root.h"
#include "platform/http/server.h"
#include "platform/net/addr_port.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"
#include "veldcfg/capmap.h"

namespace vd::ipnlocal {

// What the connection's HTTP server knows about a served request; attached
// to every request's context under serveHTTPContextKey.
struct serveHTTPContext {
  platform::net::AddrPort SrcAddr;  // the client
  veldcfg::ServiceName ForVIPService;  // set for a VIP service's connection
  uint16_t DestPort = 0;
  bool Devivi = false;  // came through public ingress
  // Whether the connection is TLS, and the server name its handshake named
  // (the request itself does not carry the handshake).
  bool TLS = false;
  std::string TLSServerName;
};

const platform::ContextKey<serveHTTPContext>& serveHTTPContextKey();
// The accepted capability names of the handler a proxied request matched.
const platform::ContextKey<std::vector<veldcfg::PeerCapability>>& appCapsContextKey();

const serveHTTPContext* serveHTTPContextOf(const platform::http::Request& r);

// "301:/x" -> {301, "/x"}: a three-digit code 300..399 and ':' in front, else
// 302 and the whole text.
std::pair<int, std::string> parseRedirectWithCode(std::string_view redirect);

// The host name a plain-HTTP request selects: Host without port and one
// trailing '.', lower-cased, with "." and dns_name appended unless it already
// ends with them.
std::string serveHostFromHostHeader(std::string_view host, std::string_view dns_name);

// "host:port", the host bracketed when it holds ':'.
std::string serveHostPortKey(std::string_view host, uint16_t port);

// The handler of web for the request path: the path exactly, else the
// cleaned path and its parents, each tried with a trailing '/' first.
struct serveMount {
  std::shared_ptr<const ipn::HTTPHandler> handler;
  std::string mount_point;
};
std::optional<serveMount> findServeMount(const ipn::WebServerConfig& web, std::string_view request_path);

// The file system handed to the static file server: names resolve inside
// one opened directory root only, and every failure other than not-exist
// and permission reads as not-exist.
class confinedDir final : public platform::fs::FileSystem {
 public:
  explicit confinedDir(std::unique_ptr<platform::fs::Root> root) : fs_(std::move(root)) {}
  platform::Result<std::unique_ptr<platform::fs::File>> Open(std::string_view name) override {
    return fs_.Open(name);
  }

 private:
  platform::fs::ConfinedFS fs_;
};

// Rewrites a relative "Location" the file server writes (it sees the path
// below the mount point) so that the client gets a path under the mount
// point; once, before the head is written.
class fixLocationHeaderResponseWriter final : public platform::http::ResponseWriter {
 public:
  fixLocationHeaderResponseWriter(platform::http::ResponseWriter& w, std::string mount_point, std::string req_path)
      : ResponseWriter_(w), mountPoint(std::move(mount_point)), reqPath(std::move(req_path)) {}
  platform::http::Header& Header() override { return ResponseWriter_.Header(); }
  void WriteHeader(int status) override;
  platform::io::IoResult Write(std::span<const uint8_t> data) override;
  using platform::http::ResponseWriter::Write;
  platform::Error Flush() override { return ResponseWriter_.Flush(); }
  platform::Result<platform::http::Hijacked> Hijack() override { return ResponseWriter_.Hijack(); }

 private:
  void fix();
  platform::http::ResponseWriter& ResponseWriter_;
  std::string mountPoint;
  std::string reqPath;
  bool fixOnce = false;
};

// Serves the configured file or directory path for a request matched at
// mount_point; log lines go to logf.
void serveFileOrDirectory(platform::http::ResponseWriter& w, platform::http::Request& r, const std::string& path,
                          const std::string& mount_point, const logger::Logf& logf);

}  // namespace vd::ipnlocal

namespace vd::ipnlocal {

// A proxy that the serve configuration names (serve_proxy.cc makes them).
class serveProxy {
 public:
  virtual ~serveProxy() = default;
  virtual void ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) = 0;
  // Retires the proxy: later requests get 503, idle connections close.
  virtual void close() = 0;
};

// The backend's proxies by backend text, exactly as configured. Safe for
// concurrent use: every request reads it, the configuration's application
// writes it.
class serveProxyCache {
 public:
  std::shared_ptr<serveProxy> Load(const std::string& backend) const EXCLUDES(mu_);
  void Store(const std::string& backend, std::shared_ptr<serveProxy> p) EXCLUDES(mu_);
  // Removes every entry whose text keep lacks and returns them (to close
  // outside the lock).
  std::vector<std::pair<std::string, std::shared_ptr<serveProxy>>> RemoveExcept(
      const std::set<std::string>& keep) EXCLUDES(mu_);
  std::vector<std::string> Keys() const EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;
  std::map<std::string, std::shared_ptr<serveProxy>> m_ GUARDED_BY(mu_);
};

// What LocalBackend::webServerConfig finds: the configuration (kept alive by
// its view) or none.
struct serveWebLookup {
  ipn::ServeConfigView keep;
  const ipn::WebServerConfig* web = nullptr;
};

// What LocalBackend::getServeHandler finds.
struct serveHandlerLookup {
  std::shared_ptr<const ipn::HTTPHandler> handler;  // null: none found
  std::string mount_point;
  ipn::ServeConfigView keep;
};

}  // namespace vd::ipnlocal
