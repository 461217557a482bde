// rateLimitError: control refused a request for now and said when to come
// back. The loops look for it anywhere in an error's chain and wait
// retryAfter instead of backing off.
#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "platform/time/time.h"

namespace vd::controlclient {

class rateLimitError final : public platform::ErrorNode {
 public:
  rateLimitError(std::string msg, platform::Duration retryAfter) : msg(std::move(msg)), retryAfter(retryAfter) {}
  // "rate limited: <msg> (retry after <retryAfter>)".
  std::string Message() const override { return platform::Sprintf("rate limited: %s (retry after %v)", msg, retryAfter); }

  std::string msg;
  platform::Duration retryAfter;
};

inline platform::Error NewRateLimitError(std::string msg, platform::Duration retryAfter) {
  return platform::Error(std::make_shared<const rateLimitError>(std::move(msg), retryAfter));
}

}  // namespace vd::controlclient
