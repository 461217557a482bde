// "serve-config": front ends read the serve configuration with its entity
// tag and replace it, naming in "If-Match" the tag of the configuration
// they based their change on.

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/serve.h"
#include "ipn/localapi/routes.h"
#include "ipn/serve.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/json/json.h"

namespace vd::localapi {

namespace {

namespace json = platform::json;

constexpr int kStatusPreconditionFailed = 412;

// Serving a file, a directory or a Unix socket acts with the daemon's
// rights, so only a local administrator may configure it.
platform::Error authorizeServeConfigForGOOSAndUserContext(std::string_view goos, const ipn::ServeConfig& sc,
                                                          const Handler& h) {
  if (goos != "windows") return {};
  if (!sc.HasPathHandler() && !sc.IsServingUnixAny()) return {};
  // The backend knows no operator user here, so the caller is asked about
  // the empty user ID.
  if (h.Actor && h.Actor->IsLocalAdmin("")) return {};
  return platform::NewError("must be a Windows local admin to serve a path or Unix socket");
}

}  // namespace

void serveServeConfig(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    if (!h.PermitRead) return Error(w, "serve config denied", http::StatusForbidden);
    auto got = h.b->ServeConfigETag();
    if (!got.ok()) return Error(w, got.error().Message(), http::StatusInternalServerError);
    const auto& [sc, etag] = *got;
    std::string body;
    if (platform::Error err = ipnlocal::encodeServeConfig(sc.valid() ? sc.get() : nullptr, body)) {
      return Error(w, "error encoding config: " + err.Message(), http::StatusInternalServerError);
    }
    w.Header().Set("Etag", etag);
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(body);  // a failed write means the caller is gone
    return;
  }
  if (r.method == "POST") {
    if (!h.PermitWrite) return Error(w, "serve config denied", http::StatusForbidden);
    constexpr size_t kMaxBody = 10 << 20;
    auto text = http::ReadAll(*r.body, kMaxBody);
    if (!text.ok()) return WriteErrorJSON(w, platform::Errorf("decoding config: %w", text.error()));
    ipn::ServeConfig sc;
    if (platform::Error err = json::Unmarshal(*text, sc)) {
      return WriteErrorJSON(w, platform::Errorf("decoding config: %w", err));
    }
    if (platform::Error err = authorizeServeConfigForGOOSAndUserContext("windows", sc, h)) {
      return Error(w, err.Message(), http::StatusUnauthorized);
    }
    platform::Error err = h.b->SetServeConfig(&sc, r.header.Get("If-Match"));
    if (platform::Is(err, ipnlocal::ErrETagMismatch)) return Error(w, err.Message(), kStatusPreconditionFailed);
    if (err) return WriteErrorJSON(w, platform::Errorf("updating config: %w", err));
    w.WriteHeader(http::StatusOK);
    return;
  }
  Error(w, "method not allowed", http::StatusMethodNotAllowed);
}

}  // namespace vd::localapi
