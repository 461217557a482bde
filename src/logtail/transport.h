// The HTTP side of an uploader: one exchange, and dropping idle
// connections at shut-down. The log policy builds the real one; tests hand
// in a platform transport aimed at a test server.
#pragma once

#include <memory>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/http/request.h"

namespace vd::logtail {

class UploadTransport {
 public:
  virtual ~UploadTransport();
  // As http::Transport::RoundTrip: the response's body must be closed.
  virtual platform::Result<platform::http::Response> RoundTrip(const platform::Context& ctx,
                                                                platform::http::Request& req) = 0;
  virtual void CloseIdleConnections() = 0;
};

// An UploadTransport over a platform transport (null: the process's default
// transport).
std::shared_ptr<UploadTransport> OverHTTP(std::shared_ptr<platform::http::Transport> t);

}  // namespace vd::logtail
