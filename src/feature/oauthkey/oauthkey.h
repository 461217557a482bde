// The OAuth exchange as an optional feature ("oauthkey"): a node may be
// started with an OAuth client secret in place of an auth key. Before the
// backend starts, the embedded node's auth-key resolution exchanges such a
// secret (recognised by its prefix) for a new single-use auth key carrying
// the node's advertised tags: a token from the administration API's token
// endpoint (the client-credentials grant), then a key created with it. Any
// other key passes unchanged.
//
// A secret may carry attributes after a "?", as a query: "baseURL" (the
// administration API's origin; empty: the standard one), "ephemeral"
// (default true) and "preauthorized" (default false) of the key created.
#pragma once

#include <string>
#include <string_view>

#include "feature/hooks.h"
#include "platform/context/context.h"
#include "platform/error/error.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"

namespace vd::oauthkey {

// The marker OAuth client secrets start with.
inline constexpr std::string_view kClientSecretPrefix = "vdkey-client-";

// The program's start calls it: when the feature is not disabled, the
// auth-key resolution hook is set to ResolveAuthKey (and use of the
// administration API acknowledged).
void Register();

// What the attributes of a secret say.
struct Attributes {
  std::string secret;   // the text before "?", prefix included
  std::string baseURL;  // the origin to use (the standard one when none given)
  bool ephemeral = true;
  bool preauthorized = false;
};
// "unknown attribute %q" for a name other than the three; "invalid
// attribute boolean attribute %s value %q" for a value that is not one of
// 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False (empty: the
// default); a query that does not parse is its parser's error.
platform::Result<Attributes> parseOptionalAttributes(std::string_view clientSecret);

// What tests change of an exchange.
struct ExchangeOptions {
  vdtime::DefaultClock clock;  // of the token retries' waits
  logger::Logf logf;           // unset: the process's standard logger
};

// The hook's function: args.AuthKey unchanged unless it is a client secret;
// "oauth authkeys require --advertise-tags" without tags; else the created
// key, or the first error of the token, the key creation or the
// attributes. The token request is tried args.AuthExchangeAttempts times
// while it fails for a moment.
platform::Result<std::string> ResolveAuthKey(const platform::Context& ctx, const feature::ResolveAuthKeyArgs& args);
platform::Result<std::string> ResolveAuthKeyWith(const platform::Context& ctx, const feature::ResolveAuthKeyArgs& args,
                                                 const ExchangeOptions& opts);

}  // namespace vd::oauthkey
