// The key authority's eight exchanges with the control plane: a JSON record
// sent as the body of a GET over the Noise channel to a path under
// "/machine/vka/", and a JSON record back. Each exchange has its own
// 60-second deadline, not the caller's; three may bring back large answers
// (every update or signature of a network) and take up to 512 MiB, the
// others the default 1 MiB. Nothing is retried here.

#include "ipn/ipnlocal/local.h"
#include "platform/http/body.h"
#include "platform/json/json.h"
#include "util/httpbody/httpbody.h"
#include "vka/aum.h"
#include "vka/sync.h"

namespace vd::ipnlocal {

namespace {

using platform::Errorf;
using platform::Result;

// The control plane's capability version these requests speak.
constexpr veldcfg::CapabilityVersion kVKAVersion = 152;
constexpr int64_t kLargeAnswer = 512 << 20;
constexpr platform::Duration kVKARequestTimeout = 60 * platform::Second;

// The Noise channel ignores scheme and host.
constexpr std::string_view kNoiseBase = "https://unused";

json::Bytes Bytes(std::span<const uint8_t> b) { return json::Bytes(b.begin(), b.end()); }

template <class Resp>
Result<Resp> decodeAnswer(const Result<std::string>& body) {
  if (!body.ok()) return body.error();
  Resp resp;
  if (platform::Error err = json::Unmarshal(*body, resp)) return Errorf("decoding JSON: %w", err);
  return resp;
}

}  // namespace

Result<std::string> LocalBackend::vkaNoiseRequest(std::string_view path, const std::string& json_body,
                                                   int64_t limit, bool check_ctx) {
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), kVKARequestTimeout, clock);
  struct cancelOnReturn {
    platform::CancelFunc& f;
    ~cancelOnReturn() { f(); }
  } cancel_on_return{cancel};
  if (limit != httpbody::kDefaultMaxSize) ctx = httpbody::WithMaxSize(ctx, limit);
  if (check_ctx) {
    if (platform::Error err = ctx.Err()) return Errorf("ctx: %w", err);
  }
  auto req = platform::http::NewRequest("GET", std::string(kNoiseBase) + std::string(path),
                                        platform::http::StringBody(json_body));
  if (!req.ok()) return Errorf("req: %w", req.error());
  req->ctx = ctx;
  auto resp = DoNoiseRequest(ctx, *req);
  if (!resp.ok()) return Errorf("resp: %w", resp.error());
  // Read under the body's limit either way: a refusal's text is the
  // server's explanation, and it reaches the log or the user.
  Result<std::string> body = platform::http::ReadAll(*resp->body);
  (void)resp->body->Close();  // read to its end or failed; nothing more to learn from closing
  if (resp->status_code != 200) {
    return Errorf("request returned (%d): %s", resp->status_code, body.ok() ? *body : std::string());
  }
  if (!body.ok()) return Errorf("decoding JSON: %w", body.error());
  return body;
}

Result<veldcfg::VKAInitBeginResponse> LocalBackend::vkaInitBegin(const key::NodePublic& nk,
                                                                 const vka::AUM& genesis) {
  veldcfg::VKAInitBeginRequest req;
  req.Version = kVKAVersion;
  req.NodeKey = nk;
  req.GenesisAUM = Bytes(genesis.Serialize());
  return decodeAnswer<veldcfg::VKAInitBeginResponse>(
      vkaNoiseRequest("/machine/vka/init/begin", json::Marshal(req) + "\n", kLargeAnswer, false));
}

Result<veldcfg::VKAInitFinishResponse> LocalBackend::vkaInitFinish(
    const key::NodePublic& nk, const json::Map<veldcfg::NodeID, veldcfg::VKAMarshaledSignature>& sigs,
    const json::Bytes& support_disablement) {
  veldcfg::VKAInitFinishRequest req;
  req.Version = kVKAVersion;
  req.NodeKey = nk;
  req.Signatures = sigs;
  req.SupportDisablement = support_disablement;
  return decodeAnswer<veldcfg::VKAInitFinishResponse>(
      vkaNoiseRequest("/machine/vka/init/finish", json::Marshal(req) + "\n", httpbody::kDefaultMaxSize, false));
}

Result<veldcfg::VKABootstrapResponse> LocalBackend::vkaFetchBootstrap(const key::NodePublic& nk,
                                                                      const vka::AUMHash& head) {
  veldcfg::VKABootstrapRequest req;
  req.Version = kVKAVersion;
  req.NodeKey = nk;
  // A node without an authority sends no head at all, not a zero hash.
  if (!head.IsZero()) req.Head = head.String();
  return decodeAnswer<veldcfg::VKABootstrapResponse>(
      vkaNoiseRequest("/machine/vka/bootstrap", json::Marshal(req) + "\n", httpbody::kDefaultMaxSize, true));
}

Result<veldcfg::VKASyncOfferResponse> LocalBackend::vkaDoSyncOffer(const key::NodePublic& nk,
                                                                   const vka::SyncOffer& offer) {
  const vka::SyncOfferText text = vka::FromSyncOffer(offer);
  veldcfg::VKASyncOfferRequest req;
  req.Version = kVKAVersion;
  req.NodeKey = nk;
  req.Head = text.head;
  req.Ancestors = json::List<std::string>::Empty();
  for (const std::string& a : text.ancestors) req.Ancestors.push_back(a);
  return decodeAnswer<veldcfg::VKASyncOfferResponse>(
      vkaNoiseRequest("/machine/vka/sync/offer", json::Marshal(req) + "\n", kLargeAnswer, false));
}

Result<veldcfg::VKASyncSendResponse> LocalBackend::vkaDoSyncSend(const key::NodePublic& nk,
                                                                 const vka::AUMHash& head,
                                                                 const std::vector<vka::AUM>& missing,
                                                                 bool interactive) {
  veldcfg::VKASyncSendRequest req;
  req.Version = kVKAVersion;
  req.NodeKey = nk;
  req.Head = head.String();
  // An empty list, never null: the control plane reads "nothing to add".
  req.MissingAUMs = json::List<veldcfg::VKAMarshaledAUM>::Empty();
  for (const vka::AUM& a : missing) req.MissingAUMs.push_back(Bytes(a.Serialize()));
  req.Interactive = interactive;
  return decodeAnswer<veldcfg::VKASyncSendResponse>(
      vkaNoiseRequest("/machine/vka/sync/send", json::Marshal(req) + "\n", httpbody::kDefaultMaxSize, false));
}

Result<veldcfg::VKADisableResponse> LocalBackend::vkaDoDisablement(const key::NodePublic& nk,
                                                                   const vka::AUMHash& head,
                                                                   const json::Bytes& secret) {
  veldcfg::VKADisableRequest req;
  req.Version = kVKAVersion;
  req.NodeKey = nk;
  req.Head = head.String();
  req.DisablementSecret = secret;
  return decodeAnswer<veldcfg::VKADisableResponse>(
      vkaNoiseRequest("/machine/vka/disable", json::Marshal(req) + "\n", httpbody::kDefaultMaxSize, false));
}

Result<veldcfg::VKASubmitSignatureResponse> LocalBackend::vkaSubmitSignature(const key::NodePublic& nk,
                                                                             const json::Bytes& sig) {
  veldcfg::VKASubmitSignatureRequest req;
  req.Version = kVKAVersion;
  req.NodeKey = nk;
  req.Signature = sig;
  return decodeAnswer<veldcfg::VKASubmitSignatureResponse>(
      vkaNoiseRequest("/machine/vka/sign", json::Marshal(req) + "\n", httpbody::kDefaultMaxSize, false));
}

Result<veldcfg::VKASignaturesUsingKeyResponse> LocalBackend::vkaReadAffectedSigs(const key::NodePublic& nk,
                                                                                 const json::Bytes& key_id) {
  veldcfg::VKASignaturesUsingKeyRequest req;
  req.Version = kVKAVersion;
  req.NodeKey = nk;
  req.KeyID = key_id;
  return decodeAnswer<veldcfg::VKASignaturesUsingKeyResponse>(
      vkaNoiseRequest("/machine/vka/affected-sigs", json::Marshal(req) + "\n", kLargeAnswer, false));
}

}  // namespace vd::ipnlocal
