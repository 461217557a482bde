/*
 * Builds the handler behind the browser interface, paired with the function that undoes its
 * start-up. Outside development mode, newAssets wraps the compiled-in tree in filesHandler, which
 * turns a request path into a file name and falls back to the index page. In development mode it
 * starts a Python file server as a child process and forwards requests to it through a reverse
 * proxy. Trouble starting the child goes to Fatalf, while trouble reaching it later becomes a 502
 * page.
 */
#include "client/web/assets.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "client/web/buildtime.h"
#include "client/web/embedded.h"
#include "platform/exec/exec.h"
#include "platform/fmt/fmt.h"
#include "platform/fs/fs.h"
#include "platform/http/client.h"
#include "platform/http/reverseproxy.h"
#include "platform/log/log.h"
#include "platform/strings/strings.h"

extern char** environ;

namespace vd::web {

namespace http = platform::http;
using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

constexpr std::string_view kAssetsCacheControl = "public, max-age=31535996";

// An earlier attempt to serve a file may have left headers describing that file, so its length and
// encoding are dropped before this text goes out. Headers have to be settled before WriteHeader.
void plainError(http::ResponseWriter& w, std::string_view msg, int code) {
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(std::string(msg) + "\n");
}

// The top directory of the source checkout.
std::string gitRootDir() {
  auto git = platform::exec::LookSystemPath("git");
  if (!git) platform::log::Fatalf("web client dev: %v", git.error());
  platform::exec::Command c;
  c.Path = *git;
  c.Args = {"git", "rev-parse", "--show-toplevel"};
  auto out = platform::exec::Run(platform::Background(), c);
  if (!out) platform::log::Fatalf("web client dev: finding the checkout: %v", out.error());
  // Run reports whether git could be run; a non-zero exit, as outside a checkout, shows up here.
  if (!out->Success())
    platform::log::Fatalf("web client dev: finding the checkout: %v: %s", out->StatusError(), out->Combined);
  // git ends its output with a newline, which would otherwise land in the middle of the path
  // startDevServer builds.
  return std::string(platform::strings::TrimSpace(out->Combined));
}

// Serves the interface's directory of the checkout on kDevServerAddr; the
// returned function stops it.
std::function<void()> startDevServer() {
  std::string dir = gitRootDir() + "/src/client/web/ui";
  auto python = platform::exec::LookSystemPath("python3");
  if (!python) platform::log::Fatalf("web client dev: %v", python.error());
  // Address and port repeat kDevServerAddr, which the proxy dials; change them together.
  std::vector<std::string> args = {"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, "4000"};
  // argv points into the strings of args, so args must stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence ErrnoText(rc).
  int rc = posix_spawn(&pid, python->c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) platform::log::Fatalf("web client dev: starting the development server: %s", platform::ErrnoText(rc));
  platform::log::Printf("web client dev: serving %s on %s (pid %d)", dir, kDevServerAddr, static_cast<int>(pid));
  // Blocks until the child has ended; waitpid reaps it so that no zombie remains. Call it once,
  // since afterwards the pid may belong to another process.
  return [pid] {
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      platform::log::Printf("web client dev: development server exited with status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      platform::log::Printf("web client dev: development server ended by signal %d", WTERMSIG(status));
    }
  };
}

}  // namespace

const std::string& indexScriptHashSource() {
  static const std::string source = "'sha384-" + std::string(IndexScriptHash()) + "'";
  return source;
}

std::shared_ptr<const compserve::FS> embeddedFS() {
  static const std::shared_ptr<const compserve::FS> fsys = [] {
    std::map<std::string, compserve::File, std::less<>> files;
    for (const EmbeddedFile& f : EmbeddedFiles()) files.emplace(std::string(f.name), compserve::File{.data = f.data});
    return StampFS(std::make_shared<compserve::MapFS>(std::move(files)), BuildModTime());
  }();
  return fsys;
}

http::Handler filesHandler(std::shared_ptr<const compserve::FS> fsys) {
  return [fsys = std::move(fsys)](http::ResponseWriter& w, http::Request& r) {
    std::string name = r.url.path;
    // Strips one slash: "/" becomes "" and then "index.html", "/details" becomes "details", and
    // "//x" keeps a slash, which ServeFile reports as not existing.
    if (name.starts_with('/')) name.erase(0, 1);
    if (name.empty()) name = "index.html";
    if (name.starts_with("assets/")) w.Header().Set("Cache-Control", std::string(kAssetsCacheControl));
    Error err = compserve::ServeFile(w, r, *fsys, name);
    // Other errors skip this fallback and end as a 500. The caching set above is taken back first,
    // or "/assets/missing.js" would keep the index page cached under a script's name.
    if (err && platform::Is(err, platform::fs::ErrNotExist)) {
      // The interface's own routes ("/details") are pages of the index.
      w.Header().Del("Cache-Control");
      w.Header().Del("Content-Encoding");
      err = compserve::ServeFile(w, r, *fsys, "index.html");
      if (err && platform::Is(err, platform::fs::ErrNotExist)) return plainError(w, "404 page not found", 404);
    }
    if (err) {
      platform::log::Printf("web client: serving %q: %v", name, err);
      plainError(w, "internal error", 500);
    }
  };
}

http::Handler devServerProxy(std::string addr) {
  auto proxy = std::make_shared<http::ReverseProxy>();
  proxy->rewrite = [addr](http::ProxyRequest& pr) {
    pr.out.url.scheme = "http";
    pr.out.url.host = addr;
    pr.out.host = addr;
    return Error();
  };
  // Turns a failed round trip into an ordinary response, so the browser shows the instructions and
  // the transport's error text.
  proxy->round_trip = [](const platform::Context& ctx, http::Request& req) -> Result<http::Response> {
    auto res = http::DefaultTransport().RoundTrip(ctx, req);
    if (res) return res;
    http::Response failed;
    failed.status_code = 502;
    failed.header.Set("Content-Type", "text/plain");
    std::string body =
        "The web client development server is not running. Start it with VD_DEBUG_WEB_CLIENT_DEV=1 from a source "
        "checkout, where it serves src/client/web/ui on " +
        std::string(kDevServerAddr) + ".\n\nError: " + res.error().Message();
    // The size is read before the next line moves body away.
    failed.content_length = static_cast<int64_t>(body.size());
    failed.body = http::StringBody(std::move(body));
    return failed;
  };
  return [proxy](http::ResponseWriter& w, http::Request& r) { proxy->ServeHTTP(w, r); };
}

Assets newAssets(bool dev_mode, const std::function<void(const std::string&)>&) {
  // The proxy connects per request, so it can be built before the server is started.
  if (dev_mode) return Assets{.handler = devServerProxy(std::string(kDevServerAddr)), .cleanup = startDevServer()};
  return Assets{.handler = filesHandler(embeddedFS()), .cleanup = nullptr};
}

}  // namespace vd::web
