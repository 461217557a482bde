/*
 * Carries HTTP replies inside error values and decides who may see debug pages. AsError wraps a
 * reply in a private error node, AsHTTPError finds that node again in a chain, and WriteHTTPError
 * turns the reply into headers, status and body, in that order. Protected asks AllowDebugAccess
 * before it runs its handler; the check tries the key file first and the remote address after it.
 * The trusted list is shared by the whole process and parsed once, so a later change of its knob
 * has no effect.
 */
#include "vdweb/vdweb.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "envknob/envknob.h"
#include "net/vdaddr/vdaddr.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/log/log.h"
#include "platform/net/dial.h"
#include "platform/strings/strings.h"
#include "types/lazy/lazy.h"

namespace vd::vdweb {

using platform::Result;
using platform::net::Prefix;

// ---- Error replies.

namespace {

// An HTTPError made into an error value.
class HTTPErrorNode final : public platform::ErrorNode {
 public:
  explicit HTTPErrorNode(HTTPError e) : e_(std::move(e)) {}
  std::string Message() const override { return e_.Error(); }
  // An empty Err yields no children, so a walk along the chain ends here.
  std::vector<platform::Error> Unwrap() const override {
    if (!e_.Err) return {};
    return {e_.Err};
  }
  const HTTPError& error() const { return e_; }

 private:
  HTTPError e_;
};

}  // namespace

std::string HTTPError::Error() const { return platform::Sprintf("httperror{%d, %q, %v}", Code, Msg, Err); }

// The node holds its own copy, so the error value does not depend on this HTTPError staying alive.
platform::Error HTTPError::AsError() const { return platform::Error(std::make_shared<HTTPErrorNode>(*this)); }

HTTPError Error(int code, std::string msg, platform::Error err) {
  HTTPError e;
  e.Code = code;
  e.Msg = std::move(msg);
  e.Err = std::move(err);
  return e;
}

std::optional<HTTPError> AsHTTPError(const platform::Error& err) {
  const HTTPErrorNode* n = platform::As<HTTPErrorNode>(err);
  if (!n) return std::nullopt;
  return n->error();
}

const ctxkey::Key<RequestID>& RequestIDKey() {
  static const auto key = ctxkey::Key<RequestID>::New("RequestID");
  return key;
}

void WriteHTTPError(http::ResponseWriter& w, const http::Request& r, const HTTPError& e) {
  // A client that has gone, or a handler that abandoned its reply, gets
  // nothing more on this connection.
  if (r.ctx.Err()) return;
  if (e.Err && platform::Is(e.Err, http::ErrAbortHandler)) return;
  http::Header& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  for (const auto& [key, values] : e.Header) {
    // The key is cleared once and its values are then added: an earlier Vary "stale" gives way to
    // "A" and "B". Calling Set for each value would keep only "B".
    h.Del(key);
    for (const std::string& v : values) h.Add(key, v);
  }
  w.WriteHeader(e.Code);
  (void)w.Write(e.Msg);
  // The type is read back because e's headers may have replaced the default; a JSON Msg gets no
  // line break added.
  if (h.Get("Content-Type").starts_with("text/plain")) (void)w.Write("\n");
  if (const RequestID id = RequestIDKey().Value(r.ctx); !id.empty()) {
    (void)w.Write(id);
    (void)w.Write("\n");
  }
}

// ---- Debug access.

namespace {

constexpr std::string_view kTrustedCIDRsKnob = "VD_DEBUG_TRUSTED_CIDRS";

envknob::KnobGetter<std::string> TrustedCIDRsKnob() {
  static const auto knob = envknob::RegisterString(kTrustedCIDRsKnob);
  return knob;
}

// The trusted list, parsed on first need.
const std::vector<Prefix>& TrustedCIDRs() {
  static lazy::SyncValue<std::vector<Prefix>> list;
  return list.Get([] {
    auto parsed = ParseTrustedCIDRs(TrustedCIDRsKnob()());
    // A configuration error found at first use: the operator must fix it.
    if (!parsed.ok()) platform::log::FatalLine(parsed.error().Message());
    // Reached only with a parsed list, since FatalLine ends the process.
    return std::move(*parsed);
  });
}

// The contents of path; none when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; a partly read key must not be
  // compared.
  if (std::ferror(f.get())) return std::nullopt;
  return out;
}

bool DebugKeyMatches(const http::Request& r) {
  if (r.method != "GET") return false;
  const std::string given = r.FormValue("debugkey");
  // Without this, "debugkey=" would equal a file of white space only, which trims to nothing.
  if (given.empty()) return false;
  const std::string path = envknob::String("VD_DEBUG_KEY_PATH");
  if (path.empty()) return false;
  const std::optional<std::string> contents = ReadWholeFile(path);
  if (!contents) return false;
  // want points into contents, which must outlive the comparison. Only the file's text is trimmed,
  // not the given key.
  const std::string_view want = platform::strings::TrimSpace(*contents);
  // Constant time: how far a guess matches must not show in the answer's
  // timing.
  return platform::crypto::ConstantTimeCompare(
      platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(want.data()), want.size()),
      platform::crypto::ByteView(reinterpret_cast<const uint8_t*>(given.data()), given.size()));
}

}  // namespace

Result<std::vector<Prefix>> ParseTrustedCIDRs(std::string_view text) {
  std::vector<Prefix> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view entry = platform::strings::TrimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (entry.empty()) continue;
    auto p = platform::net::ParsePrefix(entry);
    if (!p.ok()) return platform::Errorf("invalid CIDR in %s: %q: %v", kTrustedCIDRsKnob, entry, p.error());
    out.push_back(*p);
  }
  return out;
}

// The list is fetched before the first rule runs, so a malformed knob ends the process even for a
// loopback request.
bool AllowDebugAccess(const http::Request& r) { return AllowDebugAccess(r, TrustedCIDRs()); }

bool AllowDebugAccess(const http::Request& r, const std::vector<Prefix>& trusted) {
  if (DebugKeyMatches(r)) return true;
  // Behind a proxy the remote address is the proxy's, perhaps loopback, so it says nothing about
  // the client. The key check stands before this line and therefore works through a proxy.
  if (!r.header.Get("X-Forwarded-For").empty()) return false;
  auto hp = platform::net::SplitHostPort(r.remote_addr);
  if (!hp.ok()) return false;
  auto ip = platform::net::ParseAddr(hp->first);
  if (!ip.ok()) return false;
  if (vdaddr::IsVeldrosinIP(*ip) || ip->IsLoopback()) return true;
  // Compared as text, so the knob must spell the address just as remote_addr does. The host has
  // parsed as an address and is not empty, so an empty knob matches nothing.
  if (hp->first == envknob::String("VD_ALLOW_DEBUG_IP")) return true;
  for (const Prefix& p : trusted) {
    if (p.Contains(*ip)) return true;
  }
  return false;
}

void AddBrowserHeaders(http::ResponseWriter& w) {
  http::Header& h = w.Header();
  h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  h.Set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
}

http::Handler Protected(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    if (!AllowDebugAccess(r)) {
      http::ErrorReply(w, "debug access denied", http::StatusForbidden);
      return;
    }
    h(w, r);
  };
}

// The static inside TrustedCIDRsKnob does the registering; the list itself stays unparsed until it
// is needed.
void RegisterKnobs() { (void)TrustedCIDRsKnob(); }

}  // namespace vd::vdweb
