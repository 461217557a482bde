// The cloud VM's user data, from the instance metadata service with a
// session token (its version 2): PUT /latest/api/token for a token valid
// 300 s, then GET /latest/user-data with it. A failed token request does
// not stop the user-data request, which then goes without a token.


#include "ipn/conffile/conffile.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/strings/strings.h"
#include "platform/sync/mutex.h"

namespace vd::conffile {

namespace {

// Bounds the bodies read; user data is at most 16 KiB at the providers.
constexpr size_t kMaxBody = 1 << 20;

struct metadataBase {
  platform::Mutex mu;
  std::string url GUARDED_BY(mu) = "http://169.254.169.254";
};

metadataBase& base() {
  static metadataBase b;
  return b;
}

std::string baseURL() {
  metadataBase& b = base();
  platform::MutexLock lock(b.mu);
  return b.url;
}

// The response's body, read to its end and closed.
platform::Result<std::string> readBody(platform::http::Response& resp) {
  auto body = platform::http::ReadAll(*resp.body, kMaxBody);
  (void)resp.body->Close();  // read to its end or failed: nothing more to tell
  return body;
}

}  // namespace

void SetMetadataBaseForTest(std::string base_url) {
  metadataBase& b = base();
  platform::MutexLock lock(b.mu);
  b.url = std::move(base_url);
}

platform::Result<std::string> getEC2MetadataToken(const platform::Context& ctx) {
  auto req = platform::http::NewRequest("PUT", baseURL() + "/latest/api/token");
  if (!req.ok()) return platform::Errorf("failed to get metadata token: %w", req.error());
  req->header.Set("X-aws-ec2-metadata-token-ttl-seconds", "300");
  platform::http::Client client;
  auto resp = client.Do(ctx, *req);
  if (!resp.ok()) return platform::Errorf("failed to get metadata token: %w", resp.error());
  if (resp->status_code != 200) {
    (void)resp->body->Close();
    return platform::Errorf("failed to get metadata token: %v", resp->status);
  }
  auto body = readBody(*resp);
  if (!body.ok()) return platform::Errorf("failed to read metadata token: %w", body.error());
  return std::string(platform::strings::TrimSpace(*body));
}

platform::Result<std::string> readVMUserData(const platform::Context& ctx) {
  auto token = getEC2MetadataToken(ctx);
  auto req = platform::http::NewRequest("GET", baseURL() + "/latest/user-data");
  if (!req.ok()) return req.error();
  req->header.Set("X-aws-ec2-metadata-token", token.ok() ? *token : std::string());
  platform::http::Client client;
  auto resp = client.Do(ctx, *req);
  if (!resp.ok()) return resp.error();
  if (resp->status_code == 200) return readBody(*resp);
  (void)resp->body->Close();
  if (!token.ok()) {
    return platform::Errorf("failed to get VM user data: %v; also failed to get metadata token: %v", resp->status,
                            token.error());
  }
  return platform::NewError(resp->status);
}

}  // namespace vd::conffile
