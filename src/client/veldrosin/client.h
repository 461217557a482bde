// A client of the coordination service's administration API (version 2,
// JSON over HTTPS). This system uses one operation of it: creating an auth
// key (CreateKeyWithExpiry, keys.h), which the OAuth exchange of the embedded node does with an
// HTTP client that adds its bearer tokens.
//
//   veldrosin::Client c;
//   c.veldnet = "-";                       // the network of the credentials
//   c.BaseURL = "https://api.example";
//   c.HTTPClient = oauth2::BearerClient(tokens);
//   auto [secret, key] = *c.CreateKeyWithExpiry(ctx, caps, Duration());   // keys.h
//
// Set the fields before use; a Client may then be used from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/fmt/fmt.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace vd::veldrosin {

// Must be set before any request is sent; the program's start sets it (the
// OAuth exchange's registration).
extern std::atomic<bool> I_Acknowledge_This_API_Is_Unstable;

// The administration service's origin when a client names none.
inline constexpr std::string_view kDefaultBaseURL = "https://api.veldrosin.net";

struct Key;
struct KeyCapabilities;

// Adds credentials to an outgoing request.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual void ModifyRequest(platform::http::Request& req) = 0;
};

// An error reply of the API. Member names match without regard to case.
struct ErrResponse {
  int Status = 0;
  std::string Message;
  VD_JSON_RECORD(ErrResponse, (Status), (Message))
};
// The error a reply other than 200 is: "Status: %d, Message: %q".
class ErrResponseError final : public platform::ErrorNode {
 public:
  explicit ErrResponseError(ErrResponse r) : r_(std::move(r)) {}
  std::string Message() const override;
  const ErrResponse& response() const { return r_; }

 private:
  ErrResponse r_;
};

struct Client {
  // The veldnet whose resources are addressed, as a path segment ("-": the
  // network of the caller's credentials).
  std::string veldnet;
  // Adds credentials to each request; may be null.
  std::shared_ptr<Authenticator> auth;
  // Scheme and host of the service; empty: kDefaultBaseURL.
  std::string BaseURL;
  // Empty: the platform's default HTTP client.
  platform::http::DoFunc HTTPClient;
  // Sent as "User-Agent" when not empty.
  std::string UserAgent;

  // The base URL, then "/api/v2" and each part written in its default text
  // form and escaped as one path segment, the path cleaned; a query set
  // given as the last part becomes the query (keys sorted).
  template <class... Parts>
  std::string BuildURL(const Parts&... parts) const {
    std::vector<std::string> segments;
    const platform::http::Values* query = nullptr;
    (AddPart(segments, query, parts), ...);
    return buildURL(segments, query);
  }
  // BuildURL("veldnet", veldnet, parts...).
  template <class... Parts>
  std::string BuildVeldnetURL(const Parts&... parts) const {
    return BuildURL("veldnet", veldnet, parts...);
  }

  // Sends req: "use of Client without setting
  // I_Acknowledge_This_API_Is_Unstable" before the acknowledgement.
  platform::Result<platform::http::Response> Do(const platform::Context& ctx, platform::http::Request& req) const;
  // Do, and the whole body (at most 10 MiB: "API response too large"
  // beyond), closed on every path.
  platform::Result<std::pair<std::string, platform::http::Response>> sendRequest(const platform::Context& ctx,
                                                                                 platform::http::Request& req) const;
  // The error of a reply other than 200: its ErrResponse with the reply's
  // status, or "json.Unmarshal %q: %w" around the body and why it does not
  // decode.
  static platform::Error HandleErrorResponse(std::string_view body, const platform::http::Response& resp);

  // Creates an auth key (keys.h).
  platform::Result<std::pair<std::string, Key>> CreateKeyWithExpiry(const platform::Context& ctx,
                                                                    const KeyCapabilities& caps,
                                                                    platform::Duration expiry) const;

 private:
  template <class P>
  static void AddPart(std::vector<std::string>& segments, const platform::http::Values*& query, const P& p) {
    if constexpr (std::is_same_v<P, platform::http::Values>) {
      query = &p;
    } else {
      segments.push_back(platform::Sprintf("%v", p));
    }
  }
  std::string buildURL(const std::vector<std::string>& segments, const platform::http::Values* query) const;
};

// One path segment, percent-encoded ("/" among the escaped bytes).
std::string EscapePathSegment(std::string_view s);
// A path with empty and "." elements dropped and ".." resolved, rooted.
std::string CleanPath(std::string_view p);

}  // namespace vd::veldrosin
