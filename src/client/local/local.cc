/*
 * Carries out the local API operations as HTTP exchanges with the daemon. Most operations encode
 * their input, call Send and decode the JSON reply; Send goes through SendWithHeaders and
 * doLocalRequestNiceError to DoLocalRequest, which uses the caller's Transport or one built on
 * first use. Errors gain their types on the way back: dial failures, 403 and 412 in
 * doLocalRequestNiceError, other unwanted statuses in SendWithHeaders. WatchIPNBus leaves out the
 * Send layer because its reply body stays open, and hands it to an IPNBusWatcher that decodes it
 * line by line until the context ends or Close cancels the request.
 */
#include "client/local/local.h"

#include <unistd.h>

#include <cerrno>

#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/http/url.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "platform/strings/strings.h"
#include "safesocket/safesocket.h"
#include "veldcfg/ids.h"

namespace vd::local {

namespace json = platform::json;
using platform::Errorf;
using platform::NewError;

const Error ErrPeerNotFound = NewError("peer not found");
const Error ErrWatcherClosed = NewError("IPN bus watcher closed");

namespace {

// The host here must match the one in kDialAddress, which adds the default HTTP port 80;
// defaultDialer refuses an address that differs from it.
constexpr std::string_view kBaseURL = "http://local-veldrosind.sock";
constexpr std::string_view kDialAddress = "local-veldrosind.sock:80";

// The shape of a JSON error reply ({"error": ...}; member names match
// without regard to case).
struct errorJSON {
  std::string Error;
  VD_JSON_RECORD(errorJSON, (Error))
};

// The start options as the server reads them.
struct startOptions {
  std::string FrontendLogID;
  std::shared_ptr<ipn::Prefs> UpdatePrefs;
  std::string AuthKey;
  VD_JSON_RECORD(startOptions, (FrontendLogID), (UpdatePrefs), (AuthKey))
};

// One update of a front-end metric.
struct metricUpdate {
  std::string name;
  std::string type;
  int64_t value = 0;
  std::string op;
  VD_JSON_RECORD(metricUpdate, (name), (type), (value), (op))
};

// The error member of a JSON error body, when it is a non-empty string.
std::string bestError(std::string_view body) {
  errorJSON e;
  // A body that does not decode gives an empty string, which callers take as the sign to use the
  // plain text.
  if (json::Unmarshal(body, e)) return {};
  return e.Error;
}

// What a refusal's body says: its JSON error member, else its trimmed text.
std::string errorMessageFromBody(std::string_view body) {
  std::string best = bestError(body);
  if (!best.empty()) return best;
  return std::string(platform::strings::TrimSpace(body));
}

// Standard base64 with padding: three bytes become four characters, and a short last group is
// filled with "=". The single byte "M" (77) gives the indexes 19 and 16, so the result is "TQ==".
std::string base64(std::string_view in) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to uint8_t comes first because a negative char would otherwise spread its sign bit
    // over the whole word.
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += kAlpha[(n >> 18) & 63];
    out += kAlpha[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlpha[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlpha[n & 63] : '=';
  }
  return out;
}

// The dial failure inside err, as an error of its own; empty when none.
Error dialError(const Error& err) {
  if (!err) return {};
  // An OpError for another operation does not count itself, but its causes are still searched,
  // depth first. The result is the dial error node without the layers around it.
  if (auto* op = dynamic_cast<const platform::net::OpError*>(err.node()); op != nullptr && op->Op() == "dial") {
    return err;
  }
  for (const Error& cause : err.Unwrap()) {
    if (Error found = dialError(cause)) return found;
  }
  return {};
}

template <class T>
Result<T> decodeJSON(std::string_view body) {
  T v{};
  if (Error err = json::Unmarshal(body, v)) {
    return Errorf("failed to unmarshal JSON into %s: %w", platform::TypeName<T>::Name(), err);
  }
  return v;
}

Result<std::string> encodeJSON(const auto& v) {
  std::string out;
  if (Error err = json::MarshalTo(out, v)) return err;
  return out;
}

}  // namespace

Result<std::unique_ptr<platform::net::Conn>> defaultDialer(const Context& ctx, const std::string&,
                                                           const std::string& addr, const std::string& socket_path,
                                                           bool use_socket_only) {
  // Checked before anything is dialled, so a request for another host never reaches the daemon's
  // socket.
  if (addr != kDialAddress) return Errorf("unexpected URL address %q", addr);
  if (!use_socket_only) {
    if (auto port = safesocket::LocalTCPPortAndToken(); port.ok()) {
      return platform::net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(port->first));
    }
  }
  const std::string path = socket_path.empty() ? std::string(safesocket::kDefaultSocketPath) : socket_path;
  auto conn = safesocket::ConnectContext(ctx, path);
  // Only a missing default socket leads on to the user's own. A path the caller chose, or a
  // failure such as a refused connection, is returned as it stands.
  if (conn.ok() || path != safesocket::kDefaultSocketPath || !platform::net::IsErrno(conn.error(), ENOENT)) {
    return conn;
  }
  // No daemon socket: the current user's own, checked to be the user's alone.
  const std::string user_path = safesocket::UserSocketPath(::getuid());
  auto user_conn = safesocket::ConnectCurrentUserContext(ctx, user_path);
  if (user_conn.ok()) return user_conn;
  // With both sockets missing, the error for the default one is reported; another failure on the
  // user's socket is reported with its path.
  if (platform::net::IsErrno(user_conn.error(), ENOENT)) return conn;
  return Errorf("connecting to %s: %w", user_path, user_conn.error());
}

http::Transport& Client::transport() {
  // Requests that arrive together build one transport between them. Dial, Socket and UseSocketOnly
  // are copied at this moment, so changing them after the first request that gets here has no
  // effect.
  std::call_once(tsClientOnce_, [this] {
    tsClient_ = std::make_unique<http::Transport>();
    http::DialFunc dial = Dial;
    if (!dial) {
      dial = [socket = Socket, socket_only = UseSocketOnly](const Context& ctx, const std::string& network,
                                                            const std::string& addr) {
        return defaultDialer(ctx, network, addr, socket, socket_only);
      };
    }
    // Dial failures are reported as such, whichever dialer made them.
    tsClient_->dial = [dial = std::move(dial)](const Context& ctx, const std::string& network,
                                               const std::string& addr) -> Result<std::unique_ptr<platform::net::Conn>> {
      auto conn = dial(ctx, network, addr);
      // doLocalRequestNiceError finds dial failures by their OpError, so an error from a custom
      // dialer is wrapped in one unless it already holds one. Without this, such a failure would
      // lose the "not running?" text.
      if (!conn.ok() && !dialError(conn.error())) {
        return Error(std::make_shared<platform::net::OpError>("dial", network, platform::net::NetAddr(),
                                                              platform::net::NetAddr(network, addr), conn.error()));
      }
      return conn;
    };
  });
  return *tsClient_;
}

Result<http::Response> Client::DoLocalRequest(const Context& ctx, http::Request& req) {
  // Set on the caller's request itself, and last, so that it survives the header replacement in
  // SendWithHeaders.
  req.header.Set("Veldrosin-Cap", std::to_string(veldcfg::kCurrentCapabilityVersion));
  // No local TCP port or token exists on this platform, so no credentials
  // are ever added (OmitAuth has nothing to leave out).
  if (Transport) return Transport(ctx, req);
  return transport().RoundTrip(ctx, req);
}

Result<http::Response> Client::doLocalRequestNiceError(const Context& ctx, http::Request& req) {
  auto res = DoLocalRequest(ctx, req);
  if (!res.ok()) {
    // Only a failure to connect suggests that the daemon is not running; an exchange that broke
    // later keeps its own error.
    if (Error dial = dialError(res.error())) {
      std::string path = req.url.path;
      return Errorf("Failed to connect to local Veldrosin daemon for %s; %s Error: %w", path, "not running?", dial);
    }
    return res.error();
  }
  // These two statuses are consumed here, so callers of Send see them as their own error types and
  // never as httpStatusError. In the other cases the body is still open and the caller must close
  // it.
  if (res->status_code == http::StatusForbidden || res->status_code == 412) {
    auto body = http::ReadAll(*res->body);
    (void)res->body->Close();  // the refusal is all that matters now
    // A body that could not be read leaves the message empty, but the error keeps its type.
    Error inner = NewError(errorMessageFromBody(body.ok() ? *body : std::string()));
    if (res->status_code == http::StatusForbidden) return Error(std::make_shared<AccessDeniedError>(inner));
    return Error(std::make_shared<PreconditionsFailedError>(inner));
  }
  return res;
}

Result<std::string> Client::Send(const Context& ctx, std::string_view method, std::string_view path,
                                 int want_status, std::string body) {
  std::string reason = apitype::RequestReasonKey.Value(ctx);
  http::Header headers;
  // Encoded because a reason may hold characters that a header value cannot, such as line breaks.
  if (!reason.empty()) headers.Set("X-Veldrosin-Reason", base64(reason));
  auto res = SendWithHeaders(ctx, method, path, want_status, reason.empty() ? nullptr : &headers, std::move(body));
  if (!res.ok()) return res.error();
  return std::move(res->first);
}

Result<std::pair<std::string, http::Header>> Client::SendWithHeaders(const Context& ctx, std::string_view method,
                                                                     std::string_view path, int want_status,
                                                                     const http::Header* headers,
                                                                     std::string body) {
  std::string url = std::string(kBaseURL) + std::string(path);
  auto req = http::NewRequest(std::string(method), url, body.empty() ? nullptr : http::StringBody(std::move(body)));
  if (!req.ok()) return req.error();
  // Replaces the whole header set of the new request, so it has to happen before DoLocalRequest
  // adds the capability header.
  if (headers != nullptr) req->header = *headers;
  auto res = doLocalRequestNiceError(ctx, *req);
  if (!res.ok()) return res.error();
  // Read in full before the status is looked at, because success and failure both need the text.
  auto text = http::ReadAll(*res->body);
  (void)res->body->Close();  // read to the end or failed; the read's error is what counts
  if (!text.ok()) return text.error();
  // The match is exact: a 200 is an error for an operation that wants 204.
  if (res->status_code == want_status) return std::pair{std::move(*text), std::move(res->header)};
  Error err = NewError(res->status + ": " + std::string(platform::strings::TrimSpace(*text)));
  // A JSON error member replaces the status text entirely: {"error":"busy"} reads "busy", while a
  // plain body "busy" reads as the status, a colon and "busy".
  if (std::string best = bestError(*text); !best.empty()) err = NewError(best);
  return Error(std::make_shared<httpStatusError>(err, res->status_code, std::move(res->header)));
}

Result<ipnstate::Status> Client::Status(const Context& ctx, std::string_view query) {
  // The query is appended as given, so it must bring its own "?" and be escaped already.
  auto body = Send(ctx, "GET", "/localapi/v0/status" + std::string(query), http::StatusOK);
  if (!body.ok()) return body.error();
  return decodeJSON<ipnstate::Status>(*body);
}

Result<ipn::Prefs> Client::GetPrefs(const Context& ctx) {
  auto body = Send(ctx, "GET", "/localapi/v0/prefs", http::StatusOK);
  if (!body.ok()) return body.error();
  ipn::Prefs p;
  if (Error err = json::Unmarshal(*body, p)) return Errorf("invalid prefs JSON: %w", err);
  return p;
}

Result<ipn::Prefs> Client::EditPrefs(const Context& ctx, const ipn::MaskedPrefs& edit) {
  auto req = encodeJSON(edit);
  if (!req.ok()) return req.error();
  auto body = Send(ctx, "PATCH", "/localapi/v0/prefs", http::StatusOK, std::move(*req));
  if (!body.ok()) return body.error();
  return decodeJSON<ipn::Prefs>(*body);
}

Error Client::Start(const Context& ctx, const ipn::Options& opts) {
  // Only these three options are sent; a value in another member of opts does not reach the
  // server.
  auto req = encodeJSON(startOptions{opts.FrontendLogID, opts.UpdatePrefs, opts.AuthKey});
  if (!req.ok()) return req.error();
  return Send(ctx, "POST", "/localapi/v0/start", http::StatusNoContent, std::move(*req)).error();
}

Error Client::Logout(const Context& ctx) {
  return Send(ctx, "POST", "/localapi/v0/logout", http::StatusNoContent).error();
}

Result<ipnstate::PingResult> Client::PingWithOpts(const Context& ctx, const platform::net::Addr& ip,
                                                  std::string_view type, int size) {
  http::Values v;
  v.Set("ip", ip.String());
  v.Set("size", std::to_string(size));
  v.Set("type", std::string(type));
  auto body = Send(ctx, "POST", "/localapi/v0/ping?" + v.Encode(), http::StatusOK);
  // The failed exchange's body is not kept, so the text ends in ": ".
  if (!body.ok()) return Errorf("error %w: %s", body.error(), "");
  return decodeJSON<ipnstate::PingResult>(*body);
}

Result<apitype::WhoIsResponse> Client::WhoIs(const Context& ctx, std::string_view addr) {
  auto body = Send(ctx, "GET", "/localapi/v0/whois?addr=" + http::QueryEscape(addr), http::StatusOK);
  if (!body.ok()) {
    const auto* se = platform::As<httpStatusError>(body.error());
    // SendWithHeaders keeps the status in its error, which lets a 404 be told from other failures
    // here.
    if (se != nullptr && se->HTTPStatus == http::StatusNotFound) return ErrPeerNotFound;
    return body.error();
  }
  return decodeJSON<apitype::WhoIsResponse>(*body);
}

Error Client::IncrementCounter(const Context& ctx, std::string_view name, int64_t delta) {
  // Refused before anything is sent. A delta of 0 passes and still makes a request.
  if (delta < 0) return NewError("negative delta not allowed");
  // The updates travel as a JSON array, here with a single element.
  std::vector<metricUpdate> updates{{std::string(name), "counter", delta, "add"}};
  auto req = encodeJSON(updates);
  if (!req.ok()) return req.error();
  return Send(ctx, "POST", "/localapi/v0/upload-client-metrics", http::StatusOK, std::move(*req)).error();
}

Result<std::pair<ipn::LoginProfile, std::vector<ipn::LoginProfile>>> Client::ProfileStatus(const Context& ctx) {
  auto body = Send(ctx, "GET", "/localapi/v0/profiles/current", http::StatusOK);
  if (!body.ok()) return body.error();
  auto current = decodeJSON<ipn::LoginProfile>(*body);
  if (!current.ok()) return current.error();
  // Asked for only once the current profile has been decoded; a failure in either exchange returns
  // no profiles at all.
  body = Send(ctx, "GET", "/localapi/v0/profiles/", http::StatusOK);
  if (!body.ok()) return body.error();
  auto all = decodeJSON<std::vector<ipn::LoginProfile>>(*body);
  if (!all.ok()) return all.error();
  return std::pair{std::move(*current), std::move(*all)};
}

Result<std::vector<veldcfg::FilterRule>> Client::DebugPacketFilterRules(const Context& ctx) {
  auto body = Send(ctx, "POST", "/localapi/v0/debug-packet-filter-rules", http::StatusOK);
  if (!body.ok()) return Errorf("error %w: %s", body.error(), "");
  return decodeJSON<std::vector<veldcfg::FilterRule>>(*body);
}

Result<veldcfg::ClientVersion> Client::CheckUpdate(const Context& ctx) {
  auto body = Send(ctx, "GET", "/localapi/v0/update/check", http::StatusOK);
  if (!body.ok()) return body.error();
  return decodeJSON<veldcfg::ClientVersion>(*body);
}

Error Client::SetServeConfig(const Context& ctx, const ipn::ServeConfig* config) {
  http::Header headers;
  // For a null config this text is the whole body, and the header set stays empty.
  std::string body = "null";
  if (config != nullptr) {
    // The ETag names the configuration that the edit started from. If the server answers 412
    // because its own has changed, the caller finds a PreconditionsFailedError inside the returned
    // error.
    headers.Set("If-Match", config->ETag);
    auto enc = encodeJSON(*config);
    if (!enc.ok()) return enc.error();
    body = std::move(*enc);
  }
  auto res = SendWithHeaders(ctx, "POST", "/localapi/v0/serve-config", http::StatusOK, &headers, std::move(body));
  if (!res.ok()) return Errorf("sending serve config: %w", res.error());
  return {};
}

Result<std::unique_ptr<IPNBusWatcher>> Client::WatchIPNBus(const Context& ctx, uint64_t mask) {
  auto req = http::NewRequest("GET", std::string(kBaseURL) + "/localapi/v0/watch-ipn-bus?mask=" + std::to_string(mask));
  if (!req.ok()) return req.error();
  // A context of its own lets Close end this request without ending the caller's context. The
  // failure paths below must call cancel themselves, since no watcher exists yet to do it.
  auto [watch_ctx, cancel] = platform::WithCancel(ctx);
  auto res = doLocalRequestNiceError(watch_ctx, *req);
  if (!res.ok()) {
    cancel();
    return res.error();
  }
  if (res->status_code != http::StatusOK) {
    (void)res->body->Close();  // the status line is the whole answer
    cancel();
    return NewError(res->status);
  }
  // The watcher takes over the open body and the cancel function. It gets the caller's ctx, not
  // watch_ctx, so that Next can tell the caller's cancellation from a Close.
  return std::make_unique<IPNBusWatcher>(ctx, std::move(cancel), std::move(*res));
}

IPNBusWatcher::IPNBusWatcher(Context ctx, platform::CancelFunc cancel, http::Response res)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), httpRes_(std::move(res)) {}

// Cancels first, then closes the body. No Next may still be running, as both would use the body at
// once.
IPNBusWatcher::~IPNBusWatcher() {
  (void)Close();                  // always succeeds
  (void)httpRes_.body->Close();  // the stream was cut; nothing to report
}

Result<ipn::Notify> IPNBusWatcher::Next() {
  // The server writes one compact JSON object per line.
  for (;;) {
    // Checked on each pass, so lines already in the buffer are not delivered once the caller's
    // context has ended.
    if (Error err = ctx_.Err()) return err;
    {
      // Held only for this check. If it were held across the read below, Close would wait for the
      // very read it is meant to interrupt.
      platform::MutexLock lock(mu_);
      if (closed_) return ErrWatcherClosed;
    }
    // One read may hold several lines or part of one. With "{}\n{" in the buffer, the first object
    // is returned and "{" stays until a later read completes it, so a line may be longer than a
    // chunk.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (platform::strings::TrimSpace(line).empty()) continue;
      ipn::Notify n;
      if (Error err = json::Unmarshal(line, n)) {
        if (Error ctx_err = ctx_.Err()) return ctx_err;
        return err;
      }
      return n;
    }
    uint8_t chunk[4096];
    platform::io::IoResult r = httpRes_.body->Read(chunk);
    buf_.append(reinterpret_cast<const char*>(chunk), r.n);
    // An error that arrives together with bytes is put off: the bytes are searched for a line
    // first, and the next read has to report the end again.
    if (r.err && r.n == 0) {
      // A cancelled request shows up as a plain read error, so the likely causes are asked first:
      // the caller's context, then Close, and only then the stream's own error.
      if (Error ctx_err = ctx_.Err()) return ctx_err;
      platform::MutexLock lock(mu_);
      if (closed_) return ErrWatcherClosed;
      return r.err;
    }
  }
}

Error IPNBusWatcher::Close() {
  platform::MutexLock lock(mu_);
  if (closed_) return {};
  // Set before the cancel and under the same lock, so a Next that the cancel wakes finds closed_
  // true and returns ErrWatcherClosed. It also keeps cancel_ to a single call.
  closed_ = true;
  cancel_();
  return {};
}

}  // namespace vd::local
