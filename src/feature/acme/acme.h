// The feature "acme": registers the local API's certificate routes and,
// unless the feature is switched off (VD_DISABLE_FEATURE=acme), the
// certificate extension of every backend and the backend's certificate
// hooks. The program's start calls Register once.
#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/time/time.h"
#include "vdweb/vdweb.h"

namespace vd::feature::acme {

void Register();

// An authority's rate limit as the local API answers it: 429, the
// authority's message, and Retry-After in whole seconds when it gave one.
class certRateLimitedError final : public platform::ErrorNode, public vdweb::HTTPStatuser {
 public:
  certRateLimitedError(platform::Duration retry_after, platform::Error underlying)
      : retryAfter(retry_after), underlying(std::move(underlying)) {}
  std::string Message() const override { return underlying.Message(); }
  std::vector<platform::Error> Unwrap() const override { return {underlying}; }
  std::string Error() const override { return Message(); }
  vdweb::HTTPError HTTPStatus() const override;

  const platform::Duration retryAfter;
  const platform::Error underlying;
};

}  // namespace vd::feature::acme
