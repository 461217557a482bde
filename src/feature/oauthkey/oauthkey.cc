/*
 * Exchanges an OAuth client secret for a new auth key through the administration API. Register
 * installs ResolveAuthKey as the hook; it calls ResolveAuthKeyWith with default options. That
 * function lets other keys through, splits the secret with parseOptionalAttributes, and builds an
 * API client whose bearer tokens come from a retryTokenSource. No step fetches a token explicitly:
 * the client asks for one when the key is created, so token errors also arrive as the result of
 * that call.
 */
#include "feature/oauthkey/oauthkey.h"

#include "client/veldrosin/client.h"
#include "client/veldrosin/keys.h"
#include "feature/feature.h"
#include "platform/fmt/fmt.h"
#include "platform/http/url.h"
#include "platform/oauth2/oauth2.h"
#include "util/authretry/authretry.h"

namespace vd::oauthkey {

namespace http = platform::http;
using platform::Result;

namespace {

// The platform's boolean texts; none for any other.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// Each token fetch of the exchange, tried again while it fails for a
// moment.
class retryTokenSource final : public platform::oauth2::TokenSource {
 public:
  retryTokenSource(std::shared_ptr<platform::oauth2::TokenSource> src, int attempts, ExchangeOptions opts)
      : src_(std::move(src)), attempts_(attempts), opts_(std::move(opts)) {}
  // One call may send several requests, up to attempts_. The lambda borrows ctx, which is enough
  // because the retries finish before this returns.
  Result<platform::oauth2::Token> GetToken(const platform::Context& ctx) override {
    authretry::Options o;
    o.clock = opts_.clock;
    o.logf = opts_.logf;
    return authretry::RetryOnTransientFailure<platform::oauth2::Token>(
        ctx, "oauth-token", attempts_, [&] { return src_->GetToken(ctx); }, o);
  }

 private:
  const std::shared_ptr<platform::oauth2::TokenSource> src_;
  const int attempts_;
  const ExchangeOptions opts_;
};

}  // namespace

void Register() {
  // When the feature is refused, the hook stays unset and the API use unacknowledged.
  if (!feature::Register("oauthkey")) return;
  veldrosin::I_Acknowledge_This_API_Is_Unstable = true;
  feature::HookResolveAuthKey().Set(ResolveAuthKey);
}

Result<Attributes> parseOptionalAttributes(std::string_view clientSecret) {
  Attributes a;
  // Without a "?" q is npos, and substr(0, npos) takes the whole text as the secret.
  const size_t q = clientSecret.find('?');
  a.secret = std::string(clientSecret.substr(0, q));
  a.baseURL = std::string(veldrosin::kDefaultBaseURL);
  if (q == std::string_view::npos) return a;
  Result<http::Values> attrs = http::ParseQuery(clientSecret.substr(q + 1));
  if (!attrs) return attrs.error();
  // Names are checked before any value is read, so an unknown name is reported even when a boolean
  // is invalid too.
  for (const auto& [name, value] : attrs->Pairs()) {
    if (name != "baseURL" && name != "ephemeral" && name != "preauthorized") {
      return platform::Errorf("unknown attribute %q", name);
    }
  }
  // Of repeated names Get returns the first value.
  if (std::string base = attrs->Get("baseURL"); !base.empty()) a.baseURL = base;
  for (auto [name, field] : {std::pair<const char*, bool*>{"ephemeral", &a.ephemeral},
                             std::pair<const char*, bool*>{"preauthorized", &a.preauthorized}}) {
    const std::string v = attrs->Get(name);
    // An empty value, as in "ephemeral=", keeps the default set in Attributes.
    if (v.empty()) continue;
    std::optional<bool> b = ParseBool(v);
    if (!b) return platform::Errorf("invalid attribute boolean attribute %s value %q", name, v);
    *field = *b;
  }
  return a;
}

Result<std::string> ResolveAuthKey(const platform::Context& ctx, const feature::ResolveAuthKeyArgs& args) {
  return ResolveAuthKeyWith(ctx, args, ExchangeOptions());
}

Result<std::string> ResolveAuthKeyWith(const platform::Context& ctx, const feature::ResolveAuthKeyArgs& args,
                                       const ExchangeOptions& opts) {
  // This test comes before the tag check, so ordinary keys work without tags.
  if (!args.AuthKey.starts_with(kClientSecretPrefix)) return args.AuthKey;
  if (args.Tags.empty()) return platform::NewError("oauth authkeys require --advertise-tags");
  Result<Attributes> attrs = parseOptionalAttributes(args.AuthKey);
  if (!attrs) return attrs.error();

  platform::oauth2::ClientCredentials cc;
  cc.client_id = "some-client-id";
  cc.client_secret = attrs->secret;
  cc.token_url = attrs->baseURL + "/api/v2/oauth/token";
  // The retries sit inside the reuse, so they cover token fetches alone; a refused key creation is
  // not tried again here.
  auto tokens = platform::oauth2::ReuseTokenSource(
      std::make_shared<retryTokenSource>(cc.NewTokenSource(), args.AuthExchangeAttempts, opts));

  veldrosin::Client api;
  // The dash becomes the network's segment of the request path: /api/v2/veldnet/-/keys.
  api.veldnet = "-";
  api.BaseURL = attrs->baseURL;
  api.UserAgent = "veldrosin-cli";
  api.HTTPClient = platform::oauth2::BearerClient(tokens);
  veldrosin::KeyCapabilities caps;
  caps.Devices.Create.Reusable = false;
  caps.Devices.Create.Ephemeral = attrs->ephemeral;
  caps.Devices.Create.Preauthorized = attrs->preauthorized;
  caps.Devices.Create.Tags = platform::json::List<std::string>(args.Tags);
  // The zero duration asks for no expiry: the request then carries no expirySeconds.
  auto key = api.CreateKeyWithExpiry(ctx, caps, platform::Duration());
  if (!key) return key.error();
  return std::move(key->first);
}

}  // namespace vd::oauthkey
