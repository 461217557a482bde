/*
 * Judges whether a failure is transient by searching the error, including those it wraps, for a
 * passed deadline or a server status of 500 or above.
 */
#include "util/authretry/authretry.h"

#include "client/veldrosin/client.h"
#include "platform/oauth2/oauth2.h"

namespace vd::authretry {

bool IsRetriable(const platform::Error& err) {
  if (platform::Is(err, platform::ErrDeadlineExceeded)) return true;
  // An API error settles the answer here: a 499 returns false without reaching the token check.
  if (const auto* api = platform::As<veldrosin::ErrResponseError>(err)) return api->response().Status >= 500;
  if (const auto* token = platform::As<platform::oauth2::RetrieveError>(err)) return token->status_code() >= 500;
  return false;
}

}  // namespace vd::authretry
