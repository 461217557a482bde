// The local API client's key-authority calls: each one request to a "vka/"
// route, with the body that route reads (JSON records, or the raw bytes of
// a secret, a key ID or a serialized update).
#include <span>

#include "client/local/local.h"
#include "ipn/apitype/vka.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"

namespace vd::local {

namespace {

namespace json = platform::json;
using platform::Errorf;

// Starts from Empty() so that no keys are written as [] and not as null: a VeldnetLockModify with
// nothing to remove sends "RemoveKeys":[]. The order of the keys is kept. Kind goes out as its
// number and an unset Meta as null.
json::List<apitype::VKAKey> keysJSON(const std::vector<vka::Key>& keys) {
  auto out = json::List<apitype::VKAKey>::Empty();
  for (const vka::Key& k : keys) {
    apitype::VKAKey j;
    j.Kind = static_cast<int>(k.Kind);
    j.Votes = k.Votes;
    j.Public = k.Public;
    j.Meta = k.Meta;
    out.push_back(std::move(j));
  }
  return out;
}


// Takes the whole result of Send, so a transport error or a refusal passes through unchanged and
// keeps its type. Only a body that does not decode is wrapped, with the name of the expected
// record in front; %w keeps the cause.
template <class T>
Result<T> decoded(const Result<std::string>& body) {
  if (!body.ok()) return body.error();
  // Value-initialized, so plain members that the answer leaves out read as zero or false and not
  // as garbage.
  T v{};
  if (Error err = json::Unmarshal(*body, v)) {
    return Errorf("failed to unmarshal JSON into %s: %w", platform::TypeName<T>::Name(), err);
  }
  return v;
}

// Copies byte for byte with an explicit size, so zero bytes do not cut the body short. Nothing is
// encoded here, unlike byte fields inside a JSON record: the bytes of "kid" go out as they are,
// while "rp" in a sign request becomes "cnA=".
std::string bytesBody(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The counterpart of decoded for routes that answer with a serialized update and not with JSON.
// Errors from Send pass through unchanged; bytes that do not parse give "decoding AUM: " and the
// cause.
Result<vka::AUM> aumOf(const Result<std::string>& body) {
  if (!body.ok()) return body.error();
  vka::AUM a;
  if (Error err = a.Unserialize(std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size()))) {
    return Errorf("decoding AUM: %w", err);
  }
  return a;
}

}  // namespace

Result<ipnstate::VeldnetLockStatus> Client::VeldnetLockStatus(const Context& ctx) {
  // A GET with no body. The return type is written with its namespace because inside Client the
  // bare name means this method.
  return decoded<ipnstate::VeldnetLockStatus>(Send(ctx, "GET", "/localapi/v0/vka/status", http::StatusOK));
}

Result<ipnstate::VeldnetLockStatus> Client::VeldnetLockInit(const Context& ctx, const std::vector<vka::Key>& keys,
                                                            const std::vector<json::Bytes>& disablement_values,
                                                            const json::Bytes& support_disablement) {
  apitype::VKAInitRequest req;
  req.Keys = keysJSON(keys);
  // The byte strings are copied into the request in order and appear base64-encoded in the JSON,
  // so "dv" is sent as "ZHY=".
  req.DisablementValues = json::List<json::Bytes>(disablement_values.begin(), disablement_values.end());
  req.SupportDisablement = support_disablement;
  return decoded<ipnstate::VeldnetLockStatus>(
      Send(ctx, "POST", "/localapi/v0/vka/init", http::StatusOK, json::Marshal(req)));
}

Error Client::VeldnetLockSign(const Context& ctx, const key::NodePublic& node_key, const json::Bytes& rotation_public) {
  apitype::VKASignRequest req;
  req.NodeKey = node_key;
  req.RotationPublic = rotation_public;
  // Only success or failure matters, so a body that comes with a 200 is dropped. The error is
  // empty on success.
  return Send(ctx, "POST", "/localapi/v0/vka/sign", http::StatusOK, json::Marshal(req)).error();
}

Error Client::VeldnetLockModify(const Context& ctx, const std::vector<vka::Key>& add,
                                const std::vector<vka::Key>& remove) {
  apitype::VKAModifyRequest req;
  req.AddKeys = keysJSON(add);
  req.RemoveKeys = keysJSON(remove);
  // The one route here that has to answer 204. A 200, even with an empty body, is returned as an
  // error.
  return Send(ctx, "POST", "/localapi/v0/vka/modify", http::StatusNoContent, json::Marshal(req)).error();
}

Result<std::string> Client::VeldnetLockWrapPreauthKey(const Context& ctx, std::string_view auth_key,
                                                      const key::VLPrivate& lock_key) {
  apitype::VKAWrapRequest req;
  req.VDKey = std::string(auth_key);
  // The private key itself travels in the request, in its text form.
  req.VKAKey = lock_key.MarshalText();
  // The answer is the wrapped key as plain text, so it is returned without decoding.
  return Send(ctx, "POST", "/localapi/v0/vka/wrap-preauth-key", http::StatusOK, json::Marshal(req));
}

Result<vka::DeeplinkValidationResult> Client::VeldnetLockVerifySigningDeeplink(const Context& ctx,
                                                                               std::string_view url) {
  apitype::VKAVerifyDeeplinkRequest req;
  // Sent as given; nothing on this side parses the link. The verdict comes back in the result's
  // IsValid.
  req.URL = std::string(url);
  return decoded<vka::DeeplinkValidationResult>(
      Send(ctx, "POST", "/localapi/v0/vka/verify-deeplink", http::StatusOK, json::Marshal(req)));
}

Error Client::VeldnetLockDisable(const Context& ctx, const json::Bytes& secret) {
  return Send(ctx, "POST", "/localapi/v0/vka/disable", http::StatusOK, bytesBody(secret)).error();
}

Error Client::VeldnetLockForceLocalDisable(const Context& ctx) {
  // The call has no arguments, but an empty JSON record is still sent as the body.
  return Send(ctx, "POST", "/localapi/v0/vka/force-local-disable", http::StatusOK, "{}").error();
}

Result<std::vector<ipnstate::VeldnetLockUpdate>> Client::VeldnetLockLog(const Context& ctx, int64_t max_entries) {
  // The limit goes in the query, so 12 gives "?limit=12". No range is checked here: zero and
  // negative values are passed on to the route.
  return decoded<std::vector<ipnstate::VeldnetLockUpdate>>(
      Send(ctx, "GET", platform::Sprintf("/localapi/v0/vka/log?limit=%d", max_entries), http::StatusOK));
}

Result<std::vector<json::Bytes>> Client::VeldnetLockAffectedSigs(const Context& ctx, const json::Bytes& key_id) {
  // The two directions differ: the key ID goes out as raw bytes, and the answer is a JSON list of
  // base64 strings, where "AQI=" decodes to the bytes 1 and 2.
  return decoded<std::vector<json::Bytes>>(
      Send(ctx, "POST", "/localapi/v0/vka/affected-sigs", http::StatusOK, bytesBody(key_id)));
}

Result<vka::AUM> Client::VeldnetLockGenerateRecoveryAUM(const Context& ctx, const std::vector<json::Bytes>& keys,
                                                        const vka::AUMHash& fork_from) {
  apitype::VKARecoveryRequest req;
  req.Keys = json::List<json::Bytes>(keys.begin(), keys.end());
  // A zero hash means that no fork point was chosen. ForkFrom then stays empty, because the text
  // of a zero hash would look like a real choice.
  if (!fork_from.IsZero()) req.ForkFrom = fork_from.String();
  return aumOf(Send(ctx, "POST", "/localapi/v0/vka/generate-recovery-aum", http::StatusOK, json::Marshal(req)));
}

Result<vka::AUM> Client::VeldnetLockCosignRecoveryAUM(const Context& ctx, const vka::AUM& update) {
  // The update goes out and comes back in the same serialized form, with no JSON around it.
  return aumOf(Send(ctx, "POST", "/localapi/v0/vka/cosign-recovery-aum", http::StatusOK, bytesBody(update.Serialize())));
}

Error Client::VeldnetLockSubmitRecoveryAUM(const Context& ctx, const vka::AUM& update) {
  return Send(ctx, "POST", "/localapi/v0/vka/submit-recovery-aum", http::StatusOK, bytesBody(update.Serialize()))
      .error();
}

}  // namespace vd::local
