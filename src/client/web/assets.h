// The browser interface's files: the handler that serves them (compiled-in
// files, or in development mode a proxy to a development server of the
// source checkout), what to run at shut-down, and the security policy's hash
// source for the index page's one inline script.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/web/compserve.h"
#include "platform/http/server.h"

namespace vd::web {

struct Assets {
  platform::http::Handler handler;
  std::function<void()> cleanup;  // null outside development mode
};

// The served files; in development mode, a proxy to the development server,
// started here.
Assets newAssets(bool dev_mode, const std::function<void(const std::string&)>& logf);

// Serves the tree: a path naming no file gets the index page; files under
// "assets/" are cached for a year (their names change with their content).
platform::http::Handler filesHandler(std::shared_ptr<const compserve::FS> fsys);

// The compiled-in tree, stamped with the build time.
std::shared_ptr<const compserve::FS> embeddedFS();

// "'sha384-" and the base64 text of the SHA-384 digest of the index page's
// inline script, and "'".
const std::string& indexScriptHashSource();

// The development proxy's backend.
inline constexpr std::string_view kDevServerAddr = "127.0.0.1:4000";
// A reverse proxy to addr; when addr does not answer, 502 with how to start
// the development server.
platform::http::Handler devServerProxy(std::string addr);

}  // namespace vd::web
