// "cert/" and "cert-status/": a domain's certificate, key or both, and the
// state of its stored certificate.

#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/routes.h"
#include "vdweb/vdweb.h"

namespace vd::localapi {

namespace {

constexpr std::string_view kCertPrefix = "/localapi/v0/cert/";
constexpr std::string_view kCertStatusPrefix = "/localapi/v0/cert-status/";

// The first error in err's chain that chooses its own reply.
const vdweb::HTTPStatuser* httpStatuser(const platform::Error& err) {
  // Walks the error tree with an explicit stack, skipping null errors, and gives nullptr when no
  // node matches. The result is a bare pointer to an error node, so the caller must use it while
  // it still holds err.
  std::vector<platform::Error> todo{err};
  while (!todo.empty()) {
    platform::Error e = std::move(todo.back());
    todo.pop_back();
    if (!e) continue;
    if (auto* s = dynamic_cast<const vdweb::HTTPStatuser*>(e.node())) return s;
    for (platform::Error& c : e.Unwrap()) todo.push_back(std::move(c));
  }
  return nullptr;
}

// A missing type means the certificate. An unknown one is refused before the content type is set,
// so no PEM text is sent.
void serveKeyPair(http::ResponseWriter& w, http::Request& r, const ipnlocal::TLSCertKeyPair& p) {
  const std::string type = r.FormValue("type");
  std::string body;
  if (type.empty() || type == "cert" || type == "crt") {
    body = p.CertPEM;
  } else if (type == "key") {
    body = p.KeyPEM;
  } else if (type == "pair") {
    // The key comes first and the certificate follows in the same body, with nothing added between
    // them.
    body = p.KeyPEM + p.CertPEM;
  } else {
    return Error(w, R"(invalid type; want "cert" (default), "key", or "pair")", http::StatusBadRequest);
  }
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.Write(body);  // a failed write means the caller is gone
}

void serveCert(Handler& h, http::ResponseWriter& w, http::Request& r) {
  // Either permission is enough: PermitCert opens this route to callers that may not write.
  if (!h.PermitWrite && !h.PermitCert) return Error(w, "cert access denied", http::StatusForbidden);
  const std::string& path = r.url.path;
  if (!path.starts_with(kCertPrefix)) return Error(w, "internal handler config wired wrong", 500);
  const std::string domain = path.substr(kCertPrefix.size());
  // Stays zero when the parameter is missing or empty; only a value that is present but unparsable
  // is refused.
  platform::Duration min_validity;
  if (const std::string v = r.FormValue("min_validity"); !v.empty()) {
    platform::Result<platform::Duration> d = platform::ParseDuration(v);
    if (!d) return Error(w, "invalid validity parameter: " + d.error().Message(), http::StatusBadRequest);
    min_validity = *d;
  }
  // The request's own context: a caller that goes away ends the issuance.
  platform::Result<ipnlocal::TLSCertKeyPair> pair = h.b->GetCertPEMWithValidity(r.ctx, domain, min_validity);
  if (pair) return serveKeyPair(w, r, *pair);
  // An error in the chain may choose its own code, message and headers; without one the reply is a
  // plain 500.
  if (const vdweb::HTTPStatuser* s = httpStatuser(pair.error())) {
    const vdweb::HTTPError he = s->HTTPStatus();
    for (const auto& [k, vs] : he.Header) {
      // Add keeps repeated values of one header, where Set would leave only the last. The headers
      // go in before Error sends the reply.
      for (const std::string& v : vs) w.Header().Add(k, v);
    }
    return Error(w, he.Msg, he.Code);
  }
  Error(w, pair.error().Message(), 500);
}

void serveCertStatus(Handler& h, http::ResponseWriter& w, http::Request& r) {
  if (!h.PermitRead) return Error(w, "cert status access denied", http::StatusForbidden);
  const std::string& path = r.url.path;
  if (!path.starts_with(kCertStatusPrefix)) return Error(w, "internal handler config wired wrong", 500);
  platform::Result<veldcfg::C2NTLSCertInfo> st = h.b->CertStatus(path.substr(kCertStatusPrefix.size()));
  if (!st) return Error(w, st.error().Message(), 500);
  w.Header().Set("Content-Type", "application/json");
  WriteJSON(w, *st);
}

}  // namespace

// The trailing slash is part of each name, as the domain follows it in the path and the handlers
// cut it out by prefix.
void registerCertRoutes() {
  Register("cert/", serveCert);
  Register("cert-status/", serveCertStatus);
}

}  // namespace vd::localapi
