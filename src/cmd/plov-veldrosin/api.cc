/*
 * Serves a JSON control API over HTTP that drives at most one node through login, use and logout.
 * /login puts a new node in starting_ and moves it to node_ once Start succeeds; the handlers that
 * use a running node work on a shared copy of that pointer. /logout and CloseNode take both
 * pointers out under mu_ and raise closing_ in the same step, so that a new /login waits until the
 * old node is closed. mu_ is released before a node is started, queried or closed, which lets
 * /status and /logout act while a login waits.
 */
#include "cmd/plov-veldrosin/api.h"

#include <utility>
#include <vector>

#include "ipn/backend.h"
#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "platform/strings/strings.h"

namespace vd::sidecar_api {

namespace http = platform::http;
namespace json = platform::json;
using platform::Duration;
using platform::Second;

namespace {

// 1 MiB, the limit DecodeBody gives to http::ReadAll. A read that fails is answered like any other
// bad parameter.
constexpr size_t kMaxBody = 1 << 20;

// The answers. Each is a record whose members are declared in the order of
// their keys, so that every answer object has its keys sorted.
constexpr std::string_view kNotStarted = "未启动";

// A failed operation is normally answered with HTTP status 200, so clients must look at ok. Only
// Guarded passes another status, 403.
struct Failure {
  std::string error;
  bool ok = false;
  VD_JSON_RECORD(Failure, (error), (ok))
};

struct Done {
  bool ok = true;
  VD_JSON_RECORD(Done, (ok))
};

struct HealthAnswer {
  bool ok = true;
  std::string version;
  VD_JSON_RECORD(HealthAnswer, (ok), (version))
};

// /status without a node.
struct IdleStatusAnswer {
  std::string backend_state = ipn::String(ipn::State::NoState);
  bool connected = false;
  bool ok = true;
  std::string state{kNotStarted};
  VD_JSON_RECORD(IdleStatusAnswer, (backend_state), (connected), (ok), (state))
};

// Here ok says that the request was served, not that the node is well: it stays true even when
// error carries text from the node.
struct StatusAnswer {
  std::string auth_url;
  std::string backend_state;
  bool connected = false;
  std::string dns_suffix;
  std::string error;
  std::string exit_node;
  bool exit_node_online = false;
  std::string hostname;
  std::string ip;
  bool ok = true;
  json::List<sidecar::Peer> peers;
  std::string state;
  std::string veldnet;
  VD_JSON_RECORD(StatusAnswer, (auth_url), (backend_state), (connected), (dns_suffix), (error), (exit_node),
                 (exit_node_online), (hostname), (ip), (ok), (peers), (state), (veldnet))
};

struct LoginAnswer {
  std::string auth_url;
  bool connected = false;
  std::string ip;
  bool ok = true;
  std::string state;
  VD_JSON_RECORD(LoginAnswer, (auth_url), (connected), (ip), (ok), (state))
};

struct LogoutAnswer {
  bool ok = true;
  std::string state{kNotStarted};
  VD_JSON_RECORD(LogoutAnswer, (ok), (state))
};

struct PingAnswer {
  double ms = 0;
  bool ok = true;
  VD_JSON_RECORD(PingAnswer, (ms), (ok))
};

struct LookupAnswer {
  std::vector<std::string> addrs;  // an empty list is written as []
  bool ok = true;
  VD_JSON_RECORD(LookupAnswer, (addrs), (ok))
};

// Writes one answer: its JSON object and a newline.
template <class Answer>
void Reply(http::ResponseWriter& w, const Answer& a, int status = 200) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Marshal(a) + "\n");
}

void Fail(http::ResponseWriter& w, std::string_view text, int status = 200) {
  Reply(w, Failure{.error = std::string(text)}, status);
}

using platform::strings::Lower;
using platform::strings::TrimSpace;

// True for an empty string as well, which is why AllowedHost tests for an empty port itself.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes the two names in any letter case, with or without a port: LocalHost:8080 splits at the
// last colon into localhost and 8080. A colon followed by nothing or by a non-digit is refused,
// and so is [::1]:8080, whose name part is [::1].
bool AllowedHost(std::string_view host) {
  std::string h = Lower(host);
  std::string_view name = h;
  if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = name.substr(colon + 1);
    if (port.empty() || !AllDigits(port)) return false;
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost";
}

bool LoopbackName(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = platform::net::ParseAddr(host);
  return ip.ok() && ip->Unmap().IsLoopback();
}

// Whether origin is a web origin (http or https) of a host that is not this
// machine's loopback, or the opaque origin "null", which a sandboxed frame
// of any web page sends.
bool ForeignWebOrigin(std::string_view origin) {
  std::string o = Lower(TrimSpace(origin));
  std::string_view rest = o;
  if (rest == "null") return true;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;  // file:, app schemes: no web site of another host
  }
  // Path, query and fragment go first, so that an @ or a colon inside them is not taken for part
  // of the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  // The brackets keep an IPv6 address's own colons apart from the port's: [::1]:8080 gives ::1.
  // Without brackets the host ends at the last colon, or at the end of the text when there is
  // none.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return true;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.rfind(':'));
  }
  return !LoopbackName(host);
}

// Reads the body and decodes its first JSON value into v. That value must be
// an object: a null would decode into a record as "nothing set", so that
// {"target":""} and null alike cleared the exit node.
template <class T>
bool DecodeBody(http::Request& r, T& v) {
  auto body = http::ReadAll(*r.body, kMaxBody);
  if (!body.ok()) return false;
  // first is a view into *body, so body must live until Unmarshal is done. Text after the first
  // value is ignored; a blank body gives an empty view, which the next test turns down.
  std::string_view first = FirstJSONValue(*body);
  if (!first.starts_with('{')) return false;
  return !json::Unmarshal(first, v);
}

// An empty object is accepted, and keys left out keep these defaults. The values count only when
// Login creates a node; while one is starting or running they are ignored.
struct LoginRequest {
  std::string auth_key;
  std::string hostname;
  bool ephemeral = false;
  bool accept_routes = false;
  bool advertise_exit_node = false;
  std::string exit_node;
  bool exit_node_allow_lan = false;
  VD_JSON_RECORD(LoginRequest, (auth_key), (hostname), (ephemeral), (accept_routes), (advertise_exit_node),
                 (exit_node), (exit_node_allow_lan))
};

struct ExitNodeRequest {
  std::string target;
  bool allow_lan = false;
  VD_JSON_RECORD(ExitNodeRequest, (target), (allow_lan))
};

struct TargetRequest {
  std::string target;
  VD_JSON_RECORD(TargetRequest, (target))
};

struct LookupRequest {
  std::string host;
  VD_JSON_RECORD(LookupRequest, (host))
};

LoginAnswer LoginAnswerOf(const sidecar::NodeStatus& st) {
  return {.auth_url = st.AuthURL, .connected = st.Connected, .ip = st.IP, .state = st.State};
}

}  // namespace

// Returns the text to refuse with, or an empty string when the request may pass. A header that is
// absent is no reason to refuse, and neither is an empty host. Of a repeated header every value is
// looked at, so one foreign Origin is enough.
std::string RefusalReason(const http::Request& r) {
  if (!r.host.empty() && !AllowedHost(r.host)) return "拒绝访问：Host 只能是 127.0.0.1 或 localhost";
  if (const std::vector<std::string>* origins = r.header.Values("Origin")) {
    for (const std::string& origin : *origins) {
      if (ForeignWebOrigin(origin)) return "拒绝访问：不接受其他网站发来的请求";
    }
  }
  // A request a web page makes without an Origin (an image, a link) still
  // says where it comes from.
  if (const std::vector<std::string>* sites = r.header.Values("Sec-Fetch-Site")) {
    for (const std::string& site : *sites) {
      if (Lower(TrimSpace(site)) == "cross-site") return "拒绝访问：不接受其他网站发来的请求";
    }
  }
  return {};
}

// Finds where the first value ends without checking that it is valid JSON; that is left to the
// decoder. {"a":"}"} 5 gives {"a":"}"}, since a brace inside a string does not count. The result
// points into text and is empty when text is blank.
std::string_view FirstJSONValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return {};
  const size_t start = i;
  const char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (in_string) {
        // The character after a backslash is skipped, so an escaped quote does not end the string.
        // A backslash at the very end only ends the loop.
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
          // Depth 0 at a closing quote means that the value itself is a string, not a string
          // inside an object or array.
          if (depth == 0) return text.substr(start, i + 1 - start);
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        // Braces and brackets share one count, so {] ends here too, and the decoder gets to reject
        // it.
        if (--depth == 0) return text.substr(start, i + 1 - start);
      }
    }
    return text.substr(start);  // incomplete: the decoder reports it
  }
  while (i < text.size() && text.substr(i, 1).find_first_of(" \t\r\n,:[]{}\"") == std::string_view::npos) ++i;
  // A number or word runs to the next blank or punctuation mark: null,1 gives null. Text that
  // begins with a comma gives an empty view.
  return text.substr(start, i - start);
}

API::API(std::string dir, sidecar::ServerFactory factory) : dir_(std::move(dir)), factory_(std::move(factory)) {}

// The handlers hold a plain this pointer, so the API object must outlive its use by mux.
void API::Register(http::ServeMux& mux) {
  using Method = void (API::*)(http::ResponseWriter&, http::Request&);
  const std::pair<const char*, Method> routes[] = {
      {"/health", &API::Health},       {"/status", &API::Status}, {"/login", &API::Login},
      {"/logout", &API::Logout},       {"/exit-node", &API::ExitNode}, {"/ping", &API::Ping},
      {"/lookup", &API::Lookup},
  };
  for (const auto& route : routes) {
    Method method = route.second;
    mux.HandleFunc(route.first, [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); });
  }
}

// Wraps a whole handler, so that a refused request is answered 403 before next sees it. The routes
// themselves do not repeat the check.
http::Handler Guarded(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (std::string why = RefusalReason(r); !why.empty()) return Fail(w, why, 403);
    next(w, r);
  };
}

// Returns a copy of the pointer, which keeps the node object alive while a request uses it, even
// if /logout drops and closes it meanwhile. A node still starting is not returned: /ping then
// answers that nothing is started, though /status already reports on it.
std::shared_ptr<sidecar::Node> API::CurrentNode() {
  platform::MutexLock lock(mu_);
  return node_;
}

void API::DoneClosing() {
  platform::MutexLock lock(mu_);
  --closing_;
  closed_.SignalAll();
}

// Returns once no close is under way, including one begun by a /logout on another thread. The
// error is that of the running node's Close; the result for a starting node is dropped.
platform::Error API::CloseNode() {
  std::shared_ptr<sidecar::Node> node, starting;
  {
    platform::MutexLock lock(mu_);
    node = std::exchange(node_, nullptr);
    starting = std::exchange(starting_, nullptr);
    // Raised even when there is no node to take, because DoneClosing below lowers it
    // unconditionally.
    ++closing_;
  }
  // The waiting /login is answered that its login was cancelled.
  if (starting) (void)starting->Close();
  platform::Error err;
  if (node) err = node->Close();
  DoneClosing();
  platform::MutexLock lock(mu_);
  // This call's own share was given back by DoneClosing just before, so two CloseNode calls at
  // once do not wait for each other forever.
  closed_.Wait(mu_, [this]() REQUIRES(mu_) { return closing_ == 0; });
  return err;
}

void API::Health(http::ResponseWriter& w, http::Request&) {
  Reply(w, HealthAnswer{.version = std::string(kVersion)});
}

void API::Status(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<sidecar::Node> node;
  {
    platform::MutexLock lock(mu_);
    // Falling back to the starting node lets a client follow a login whose /login request is still
    // waiting.
    node = node_ ? node_ : starting_;
  }
  if (!node) {
    Reply(w, IdleStatusAnswer{});
    return;
  }
  auto [ctx, cancel] = platform::WithTimeout(r.ctx, 10 * Second);
  sidecar::NodeStatus st = node->Status(ctx);
  cancel();
  Reply(w, StatusAnswer{.auth_url = st.AuthURL,
                        .backend_state = st.BackendState,
                        .connected = st.Connected,
                        .dns_suffix = st.DNSSuffix,
                        .error = st.Error,
                        .exit_node = st.ExitNode,
                        .exit_node_online = st.ExitNodeOnline,
                        .hostname = st.Hostname,
                        .ip = st.IP,
                        .peers = st.Peers,
                        .state = st.State,
                        .veldnet = st.Veldnet});
}

void API::Login(http::ResponseWriter& w, http::Request& r) {
  LoginRequest req;
  if (!DecodeBody(r, req)) return Fail(w, "参数错误");
  // Answers are written with the lock released: a client that reads slowly
  // holds up only itself.
  std::shared_ptr<sidecar::Node> running, node;
  bool busy = false;
  {
    platform::MutexLock lock(mu_);
    // A node being closed still holds the state directory.
    closed_.Wait(mu_, [this]() REQUIRES(mu_) { return closing_ == 0; });
    // Read together with node_ under one lock. At most one of the two pointers is set, since a new
    // node is made only when both are null.
    busy = starting_ != nullptr;
    running = node_;
    if (!busy && !running) {
      sidecar::Config cfg;
      cfg.Dir = dir_;
      cfg.Hostname = req.hostname;
      cfg.AuthKey = req.auth_key;
      cfg.Ephemeral = req.ephemeral;
      cfg.AcceptRoutes = req.accept_routes;
      cfg.AdvertiseExitNode = req.advertise_exit_node;
      cfg.ExitNode = req.exit_node;
      cfg.ExitNodeAllowLAN = req.exit_node_allow_lan;
      node = sidecar::New(std::move(cfg), factory_);
      // Stored under the same lock as the test above, so two logins at once cannot both create a
      // node on dir_.
      starting_ = node;
    }
  }
  if (busy) return Fail(w, sidecar::ErrStarting.Message());
  // A second login answers the node that runs; it never replaces it.
  if (running) return Reply(w, LoginAnswerOf(running->Status(r.ctx)));

  // Start may wait up to two minutes, or less if the request's own context ends first. The lock is
  // free meanwhile, so a /logout can take the node and close it.
  auto [ctx, cancel] = platform::WithTimeout(r.ctx, 120 * Second);
  platform::Error err = node->Start(ctx);
  cancel();
  {
    platform::MutexLock lock(mu_);
    // Compared with this node rather than with null: after a /logout has finished, a later /login
    // may already have put its own node in starting_, and that one must be left alone.
    if (starting_ != node) {
      // A /logout or the signal task took the node and closes it.
      if (!err) err = sidecar::ErrStartCancelled;
    } else {
      starting_.reset();
      if (!err) node_ = node;
    }
  }
  if (err) return Fail(w, err.Message());
  // The timed context was cancelled after Start, so the status is asked for with the request's
  // own.
  Reply(w, LoginAnswerOf(node->Status(r.ctx)));
}

void API::Logout(http::ResponseWriter& w, http::Request& r) {
  std::shared_ptr<sidecar::Node> node, starting;
  {
    platform::MutexLock lock(mu_);
    node = std::exchange(node_, nullptr);
    starting = std::exchange(starting_, nullptr);
    // Raised in the same locked step that empties the pointers; otherwise a /login could find no
    // node and no close pending while the old node still runs. With nothing taken it stays as it
    // is, which matches the early return that skips DoneClosing.
    if (node || starting) ++closing_;
  }
  if (!node && !starting) return Reply(w, LogoutAnswer{});
  // A node still starting never ran: its Close cancels the wait, and there
  // is no login to end at the control server.
  if (starting) (void)starting->Close();
  if (node) {
    auto [ctx, cancel] = platform::WithTimeout(r.ctx, 30 * Second);
    // Neither result changes the answer: the node is dropped either way, and
    // the next /login starts a new one.
    (void)node->Logout(ctx);
    cancel();
    (void)node->Close();
  }
  // Comes after both closes, since it wakes any /login waiting to create the next node.
  DoneClosing();
  Reply(w, LogoutAnswer{});
}

void API::ExitNode(http::ResponseWriter& w, http::Request& r) {
  ExitNodeRequest req;
  if (!DecodeBody(r, req)) return Fail(w, "参数错误");
  auto node = CurrentNode();
  if (!node) return Fail(w, sidecar::ErrNotStarted.Message());
  auto [ctx, cancel] = platform::WithTimeout(r.ctx, 30 * Second);
  // A target of blanks alone trims to empty, which clears the exit node just as a missing target
  // key does.
  platform::Error err = node->SetExitNode(ctx, TrimSpace(req.target), req.allow_lan);
  cancel();
  if (err) return Fail(w, err.Message());
  Reply(w, Done{});
}

void API::Ping(http::ResponseWriter& w, http::Request& r) {
  TargetRequest req;
  if (!DecodeBody(r, req)) return Fail(w, "参数错误");
  auto node = CurrentNode();
  if (!node) return Fail(w, sidecar::ErrNotStarted.Message());
  auto [ctx, cancel] = platform::WithTimeout(r.ctx, 30 * Second);
  auto ms = node->Ping(ctx, TrimSpace(req.target));
  cancel();
  if (!ms.ok()) return Fail(w, ms.error().Message());
  Reply(w, PingAnswer{.ms = *ms});
}

void API::Lookup(http::ResponseWriter& w, http::Request& r) {
  LookupRequest req;
  if (!DecodeBody(r, req)) return Fail(w, "参数错误");
  auto node = CurrentNode();
  if (!node) return Fail(w, sidecar::ErrNotStarted.Message());
  auto [ctx, cancel] = platform::WithTimeout(r.ctx, 15 * Second);
  auto addrs = node->LookupIP(ctx, TrimSpace(req.host));
  cancel();
  if (!addrs.ok()) return Fail(w, addrs.error().Message());
  // A lookup that succeeds with no addresses is still answered ok, with addrs as [].
  LookupAnswer answer;
  for (const auto& a : *addrs) answer.addrs.push_back(a.String());
  Reply(w, answer);
}

}  // namespace vd::sidecar_api
