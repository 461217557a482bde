// The key authority's routes ("vka/..."): status, initialisation, signing,
// key changes, wrapped pre-auth keys, deep-link checks, disablement, the
// forced local disablement, the update log, the signatures of one key and
// the three recovery steps. Each tests its permission, then its method, then
// its body, and calls one backend operation. The log and the signatures of
// a key show the network's history and its members' keys, so they need read
// permission like the status.

#include <charconv>

#include "ipn/apitype/vka.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/routes.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "vka/aum.h"
#include "vka/deeplink.h"
#include "vka/hash.h"
#include "vka/state.h"

namespace vd::localapi {

namespace {

namespace json = platform::json;
using http::Request;
using http::ResponseWriter;

// Turns each HTTP request into a call on the backend h.b and its result into a status and body;
// the handlers keep no state of their own between requests. Structured requests pass through
// decodeBody into an apitype record, while updates travel as raw serialised bytes through readAUM
// and writeAUM. Each refusal writes its answer and returns at once, so a request gets one answer.
// registerVKARoutes ties the handlers to their paths.
constexpr size_t kMaxAUMBody = 1 << 20;
constexpr size_t kMaxSecretBody = 1 << 20;
// Passed to decodeBody in place of its 10 MiB default. It covers the whole body, white space
// included: a valid request followed by 12288 spaces is refused.
constexpr size_t kMaxWrapBody = 12288;
constexpr size_t kMaxKeyIDBody = 2048;
// A JSON request body; larger ones fail to decode.
constexpr size_t kMaxJSONBody = 10 << 20;

// Copies the JSON form of a key field by field into the form the backend takes. A field added to
// both structs must be added here too, or it is dropped without an error.
vka::Key keyOf(const apitype::VKAKey& j) {
  vka::Key k;
  k.Kind = static_cast<vka::KeyKind>(j.Kind);
  k.Votes = j.Votes;
  k.Public = j.Public;
  k.Meta = j.Meta;
  return k;
}
// Keeps order and duplicates as sent. An empty list gives an empty vector, so a modify request may
// name keys to add, keys to remove, both or neither.
std::vector<vka::Key> keysOf(const json::List<apitype::VKAKey>& in) {
  std::vector<vka::Key> out;
  for (const apitype::VKAKey& k : in) out.push_back(keyOf(k));
  return out;
}

// Has no fields: it lets a handler insist on a JSON body without taking anything from it.
struct emptyRecord {
  VD_JSON_RECORD(emptyRecord)
};

// One JSON value of the body into v; false for a body that is not one.
template <class T>
bool decodeBody(Request& r, T& v, size_t limit = kMaxJSONBody) {
  // Unmarshal returns an error that tests true on failure, hence the negation. A failed read ends
  // the expression first, so *body is touched only when it holds a value. The callers answer 400
  // on false and do not use v.
  auto body = http::ReadAll(*r.body, limit);
  return body.ok() && !json::Unmarshal(*body, v);
}

// The first n bytes of the body at most; the rest is not read.
platform::Result<std::string> readPrefix(Request& r, size_t n) {
  std::string out;
  std::array<uint8_t, 16 << 10> buf;
  while (out.size() < n) {
    // Caps the read at what is still missing, so out never grows past n. With n at 1048576 and
    // 1048000 bytes held, the next read asks for 576 bytes rather than 16384.
    const size_t want = std::min(buf.size(), n - out.size());
    platform::io::IoResult got = r.body->Read(std::span(buf.data(), want));
    // Appended before the error is looked at, because a read may deliver its last bytes together
    // with the end of the body.
    out.append(reinterpret_cast<const char*>(buf.data()), got.n);
    // The end of the body is the normal way out for a short body. Any other error discards what
    // was collected and goes to the caller.
    if (got.err == platform::io::ErrEOF) break;
    if (got.err) return got.err;
  }
  return out;
}

// A serialised update from the body, or the answer already written.
std::optional<vka::AUM> readAUM(ResponseWriter& w, Request& r) {
  // An empty body is not an error at this stage; it fails in the decoding below and is answered
  // with "decoding AUM".
  auto body = readPrefix(r, kMaxAUMBody);
  if (!body.ok()) {
    Error(w, "reading AUM", http::StatusBadRequest);
    return std::nullopt;
  }
  vka::AUM a;
  if (a.Unserialize(std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size()))) {
    Error(w, "decoding AUM", http::StatusBadRequest);
    return std::nullopt;
  }
  return a;
}

// Answers with the same binary form that readAUM accepts, so a caller can send the answer of one
// recovery step unchanged as the body of the next.
void writeAUM(ResponseWriter& w, const vka::AUM& a) {
  const vkatype::MarshaledAUM bytes = a.Serialize();
  w.Header().Set("Content-Type", "application/octet-stream");
  (void)w.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));  // the caller left
}

void serveVKAStatus(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "lock status access denied", http::StatusForbidden);
  if (r.method != "GET") return Error(w, "use GET", http::StatusMethodNotAllowed);
  // Answers 200 whether or not an authority exists; without one the record says "Enabled": false.
  // The last argument asks for the indented form.
  WriteJSON(w, h.b->VeldnetLockStatus(), true);
}

void serveVKASign(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "lock sign access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  apitype::VKASignRequest req;
  if (!decodeBody(r, req)) return Error(w, "invalid JSON body", http::StatusBadRequest);
  // An Error tests true when it holds a failure, so the branch is the failing case and success
  // falls through to the bare 200.
  if (platform::Error err = h.b->VeldnetLockSign(req.NodeKey, req.RotationPublic)) {
    return Error(w, "signing failed: " + err.Message(), http::StatusInternalServerError);
  }
  w.WriteHeader(http::StatusOK);
}

void serveVKAInit(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "lock init access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  apitype::VKAInitRequest req;
  if (!decodeBody(r, req)) return Error(w, "invalid JSON body", http::StatusBadRequest);
  // The backend takes a plain vector, so the JSON list is copied into one, in the order sent.
  const std::vector<json::Bytes> values(req.DisablementValues.begin(), req.DisablementValues.end());
  if (platform::Error err = h.b->VeldnetLockInit(keysOf(req.Keys), values, req.SupportDisablement)) {
    return Error(w, "initialization failed: " + err.Message(), http::StatusInternalServerError);
  }
  // The status is fetched after the initialisation has succeeded, so the caller sees the state it
  // led to without a second request.
  WriteJSON(w, h.b->VeldnetLockStatus(), true);
}

void serveVKAModify(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "veldnet-lock modify access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  apitype::VKAModifyRequest req;
  if (!decodeBody(r, req)) return Error(w, "invalid JSON body", http::StatusBadRequest);
  if (platform::Error err = h.b->VeldnetLockModify(keysOf(req.AddKeys), keysOf(req.RemoveKeys))) {
    return Error(w, "veldnet-lock modify failed: " + err.Message(), http::StatusInternalServerError);
  }
  // Success has no body here, hence 204 where sign and disable answer 200.
  w.WriteHeader(http::StatusNoContent);
}

void serveVKAWrapPreauthKey(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "veldnet-lock modify access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  apitype::VKAWrapRequest req;
  key::VLPrivate priv;
  // The order matters: the key text is parsed only once the body has been decoded into req. A
  // malformed key, such as "00", gets the same answer as malformed JSON.
  if (!decodeBody(r, req, kMaxWrapBody) || priv.UnmarshalText(req.VKAKey)) {
    return Error(w, "invalid JSON body", http::StatusBadRequest);
  }
  // The wrapped key goes back as bare text, not as a JSON string.
  auto wrapped = h.b->VeldnetLockWrapPreauthKey(req.VDKey, priv);
  if (!wrapped.ok()) return Error(w, wrapped.error().Message(), http::StatusInternalServerError);
  w.WriteHeader(http::StatusOK);
  (void)w.Write(*wrapped);  // a failed write means the caller left
}

void serveVKAVerifySigningDeeplink(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "signing deeplink verification access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  apitype::VKAVerifyDeeplinkRequest req;
  if (!decodeBody(r, req)) return Error(w, "invalid JSON for verifyRequest body", http::StatusBadRequest);
  // A link that fails validation is still a 200: the verdict and its reason are fields of the
  // result. Error statuses are left for requests that could not be judged at all.
  WriteJSON(w, h.b->VeldnetLockVerifySigningDeeplink(req.URL), true);
}

void serveVKADisable(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "veldnet-lock modify access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  // The body is the secret itself, not JSON. Its bytes are passed on as they came, so a trailing
  // newline would count as part of the secret.
  auto secret = readPrefix(r, kMaxSecretBody);
  if (!secret.ok()) return Error(w, "reading secret", http::StatusBadRequest);
  // A refusal by the backend is answered with 400 here and in the local disablement, where the
  // other routes use 500.
  if (platform::Error err = h.b->VeldnetLockDisable(json::Bytes(secret->begin(), secret->end()))) {
    return Error(w, "veldnet-lock disable failed: " + err.Message(), http::StatusBadRequest);
  }
  w.WriteHeader(http::StatusOK);
}

void serveVKALocalDisable(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "veldnet-lock modify access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  // The body must still be a JSON value: "{}" passes, while an empty body is answered with 400 and
  // the backend is not called.
  emptyRecord req;
  if (!decodeBody(r, req)) return Error(w, "invalid JSON body", http::StatusBadRequest);
  if (platform::Error err = h.b->VeldnetLockForceLocalDisable()) {
    return Error(w, "veldnet-lock local disable failed: " + err.Message(), http::StatusBadRequest);
  }
  w.WriteHeader(http::StatusOK);
}

void serveVKALog(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "veldnet-lock log access denied", http::StatusForbidden);
  if (r.method != "GET") return Error(w, "use GET", http::StatusMethodNotAllowed);
  // Holds when the parameter is absent or empty; "limit=" therefore means 50 as well.
  int64_t limit = 50;
  if (const std::string text = Form(r).Get("limit"); !text.empty()) {
    // A signed decimal: "-1", "5" and "+5" (from_chars takes no plus sign).
    const char* begin = text.data();
    // Steps over one plus sign if something other than a minus follows. "+5" is parsed from the 5.
    // "+" and "+-5" keep their plus, on which from_chars fails; without the second test "+-5"
    // would pass as -5.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') ++begin;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), limit);
    // Both tests are needed: ec reports text with no number or one too large for int64_t, while
    // "5x" parses as 5 without an error and is caught only because end stops at the x.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Error(w, "parsing 'limit' parameter: not a decimal integer: \"" + text + "\"", http::StatusBadRequest);
    }
  }
  // The sign of limit is not judged here. A limit of -1 reaches the backend and comes back as an
  // empty log, written as "null".
  auto entries = h.b->VeldnetLockLog(limit);
  if (!entries.ok()) return Error(w, "reading log failed: " + entries.error().Message(), http::StatusInternalServerError);
  WriteJSON(w, *entries, true);
}

void serveVKAAffectedSigs(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitRead) return Error(w, "veldnet-lock affected signatures access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  // ReadAll refuses a longer body where readPrefix would cut it: 2048 bytes go on to the backend,
  // 2049 are answered with 400. A shortened key ID would not be the one the caller asked about.
  auto body = http::ReadAll(*r.body, kMaxKeyIDBody);
  if (!body.ok()) return Error(w, "reading body", http::StatusBadRequest);
  auto sigs = h.b->VeldnetLockAffectedSigs(json::Bytes(body->begin(), body->end()));
  if (!sigs.ok()) return Error(w, sigs.error().Message(), http::StatusInternalServerError);
  json::List<json::Bytes> out;
  // Moves each signature out of the result, so sigs must not be read after this loop.
  for (json::Bytes& s : *sigs) out.push_back(std::move(s));
  WriteJSON(w, out, true);
}

void serveVKAGenerateRecoveryAUM(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  apitype::VKARecoveryRequest req;
  if (!decodeBody(r, req)) return Error(w, "invalid JSON for verifyRequest body", http::StatusBadRequest);
  // Stays at its default value when the request names no fork point, and is passed to the backend
  // that way. Text that is present must parse: "nope" is answered with 400.
  vka::AUMHash fork;
  if (!req.ForkFrom.empty()) {
    if (platform::Error err = fork.UnmarshalText(req.ForkFrom)) {
      return Error(w, "decoding fork-from: " + err.Message(), http::StatusBadRequest);
    }
  }
  const std::vector<json::Bytes> keys(req.Keys.begin(), req.Keys.end());
  auto made = h.b->VeldnetLockGenerateRecoveryAUM(keys, fork);
  if (!made.ok()) return Error(w, made.error().Message(), http::StatusInternalServerError);
  writeAUM(w, *made);
}

void serveVKACosignRecoveryAUM(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  std::optional<vka::AUM> update = readAUM(w, r);
  // readAUM has already written the 400 answer, so the handler must leave without writing another.
  if (!update) return;
  // The update is given away here; the signed one returned by the backend is what goes to the
  // caller.
  auto signed_update = h.b->VeldnetLockCosignRecoveryAUM(std::move(*update));
  if (!signed_update.ok()) return Error(w, signed_update.error().Message(), http::StatusInternalServerError);
  writeAUM(w, *signed_update);
}

void serveVKASubmitRecoveryAUM(Handler& h, ResponseWriter& w, Request& r) {
  if (!h.PermitWrite) return Error(w, "access denied", http::StatusForbidden);
  if (r.method != "POST") return Error(w, "use POST", http::StatusMethodNotAllowed);
  std::optional<vka::AUM> update = readAUM(w, r);
  if (!update) return;
  if (platform::Error err = h.b->VeldnetLockSubmitRecoveryAUM(*update)) {
    return Error(w, err.Message(), http::StatusInternalServerError);
  }
  w.WriteHeader(http::StatusOK);
}

}  // namespace

// Names are given without the "/localapi/v0/" prefix that requests carry. Some differ from their
// handlers: "force-local-disable" leads to serveVKALocalDisable and "verify-deeplink" to
// serveVKAVerifySigningDeeplink. A new handler needs a line here to be reached.
void registerVKARoutes() {
  addRoute("vka/affected-sigs", serveVKAAffectedSigs);
  addRoute("vka/cosign-recovery-aum", serveVKACosignRecoveryAUM);
  addRoute("vka/disable", serveVKADisable);
  addRoute("vka/force-local-disable", serveVKALocalDisable);
  addRoute("vka/generate-recovery-aum", serveVKAGenerateRecoveryAUM);
  addRoute("vka/init", serveVKAInit);
  addRoute("vka/log", serveVKALog);
  addRoute("vka/modify", serveVKAModify);
  addRoute("vka/sign", serveVKASign);
  addRoute("vka/status", serveVKAStatus);
  addRoute("vka/submit-recovery-aum", serveVKASubmitRecoveryAUM);
  addRoute("vka/verify-deeplink", serveVKAVerifySigningDeeplink);
  addRoute("vka/wrap-preauth-key", serveVKAWrapPreauthKey);
}

}  // namespace vd::localapi
