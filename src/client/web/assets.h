// The browser interface's files: the handler that serves them, what to run
// at shut-down, and the Content-Security-Policy hash source of the index
// page's one inline script.
#pragma once

#include <functional>
#include <string>

#include "platform/http/server.h"

namespace vd::web {

struct Assets {
  platform::http::Handler handler;
  std::function<void()> cleanup;  // may be null
};

// The served files; in development mode, a proxy to the development server.
Assets newAssets(bool dev_mode, const std::function<void(const std::string&)>& logf);

// "'sha384-" and the base64 text of the SHA-384 digest of the index page's
// inline script, and "'".
const std::string& indexScriptHashSource();

}  // namespace vd::web
