/*
 * Turns capabilities and an expiry into one JSON POST, and the reply into the new key's secret and
 * record. The expiry is checked first, so a refused one sends nothing. sendRequest then brings the
 * whole body, which is decoded as a key only on status 200 and goes to HandleErrorResponse
 * otherwise.
 */
#include "client/veldrosin/keys.h"

#include "platform/http/body.h"

namespace vd::veldrosin {

namespace http = platform::http;

namespace {

struct CreateKeyRequest {
  KeyCapabilities Capabilities;
  // Zero drops the member from the JSON, which is how no expiry is requested.
  int64_t ExpirySeconds = 0;
  VD_JSON_RECORD(CreateKeyRequest, (Capabilities, "capabilities"), (ExpirySeconds, "expirySeconds", OmitEmpty))
};

// The key record and, beside its members, the new key's secret.
struct CreateKeyResponse {
  Key K;
  std::string Secret;
  VD_JSON_RECORD(CreateKeyResponse, (K, Embed), (Secret, "key"))
};

}  // namespace

platform::Result<std::pair<std::string, Key>> Client::CreateKeyWithExpiry(const platform::Context& ctx,
                                                                          const KeyCapabilities& caps,
                                                                          platform::Duration expiry) const {
  const int64_t seconds = expiry / platform::Second;  // toward zero
  if (seconds < 0) return platform::NewError("expiry must be positive");
  // -500 ms also truncates to 0, so it is caught here and not by the sign test.
  if (seconds == 0 && expiry != platform::Duration()) {
    return platform::NewError("non-zero expiry must be at least one second");
  }
  CreateKeyRequest body;
  body.Capabilities = caps;
  body.ExpirySeconds = seconds;
  auto req = http::NewRequest("POST", BuildVeldnetURL("keys"), http::StringBody(platform::json::Marshal(body)));
  if (!req) return req.error();
  req->header.Set("Content-Type", "application/json");
  auto sent = sendRequest(ctx, *req);
  if (!sent) return sent.error();
  auto& [text, resp] = *sent;
  if (resp.status_code != 200) return HandleErrorResponse(text, resp);
  CreateKeyResponse out;
  if (platform::Error err = platform::json::Unmarshal(text, out)) return err;
  return std::make_pair(std::move(out.Secret), std::move(out.K));
}

}  // namespace vd::veldrosin
