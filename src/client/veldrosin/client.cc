/*
 * Builds the URLs of the HTTP API, sends requests and turns error replies into typed errors. Do is
 * the gate for sending: it fails until the process-wide flag I_Acknowledge_This_API_Is_Unstable is
 * set, then adds authentication and the user agent. sendRequest goes through Do and returns the
 * body, read up to a limit, together with the response. It does not judge the status, so its
 * caller has to check that and pass a failed reply to HandleErrorResponse.
 */
#include "client/veldrosin/client.h"

#include "platform/http/body.h"

namespace vd::veldrosin {

namespace http = platform::http;
using platform::Result;

std::atomic<bool> I_Acknowledge_This_API_Is_Unstable{false};

namespace {

// 10 MiB, that is 10,485,760 bytes. A body of exactly this size is still accepted.
constexpr size_t kMaxResponseBody = 10 << 20;

}  // namespace

std::string ErrResponseError::Message() const {
  return platform::Sprintf("Status: %d, Message: %q", r_.Status, r_.Message);
}

// A slash is escaped, so "a/b" becomes "a%2Fb" and stays one segment. The loop variable is
// unsigned because a negative char would index outside kHex.
std::string EscapePathSegment(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' ||
                      c == '$';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Works on the text alone: "/a//b/../c/" becomes "/a/c". A ".." with nothing before it is dropped,
// a trailing slash is lost, and an empty result is "/".
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    const size_t slash = p.find('/');
    std::string_view el = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  for (std::string_view el : parts) out += "/" + std::string(el);
  return out.empty() ? "/" : out;
}

std::string Client::buildURL(const std::vector<std::string>& segments, const http::Values* query) const {
  std::string path = "/api/v2";
  for (const std::string& s : segments) path += "/" + EscapePathSegment(s);
  std::string out = (BaseURL.empty() ? std::string(kDefaultBaseURL) : BaseURL) + CleanPath(path);
  if (query && !query->empty()) out += "?" + query->Encode();
  return out;
}

Result<http::Response> Client::Do(const platform::Context& ctx, http::Request& req) const {
  if (!I_Acknowledge_This_API_Is_Unstable.load()) {
    // The request will not reach a transport, so its body is closed here.
    if (req.body) (void)req.body->Close();  // never sent
    return platform::NewError("use of Client without setting I_Acknowledge_This_API_Is_Unstable");
  }
  if (auth) auth->ModifyRequest(req);
  if (!UserAgent.empty()) req.header.Set("User-Agent", UserAgent);
  if (HTTPClient) return HTTPClient(ctx, req);
  http::Client c;
  return c.Do(ctx, req);
}

Result<std::pair<std::string, http::Response>> Client::sendRequest(const platform::Context& ctx,
                                                                   http::Request& req) const {
  Result<http::Response> resp = Do(ctx, req);
  if (!resp) return resp.error();
  // Reads one byte past the limit, so that a full-sized body can be told from one that is too
  // large.
  Result<std::string> body = http::ReadAll(*resp->body, kMaxResponseBody + 1);
  (void)resp->body->Close();  // read to its end, or as far as wanted
  if (!body) return body.error();
  if (body->size() == kMaxResponseBody + 1) return platform::NewError("API response too large");
  return std::make_pair(std::move(*body), std::move(*resp));
}

platform::Error Client::HandleErrorResponse(std::string_view body, const http::Response& resp) {
  ErrResponse er;
  if (platform::Error err = platform::json::Unmarshal(body, er)) {
    return platform::Errorf("json.Unmarshal %q: %w", body, err);
  }
  // Set after decoding, so the real HTTP status replaces any that the body gave.
  er.Status = resp.status_code;
  return platform::Error(std::make_shared<const ErrResponseError>(std::move(er)));
}

}  // namespace vd::veldrosin
