// Limits on response bodies: reading past the limit fails, and the limit is
// chosen per request through the request's context (1 MiB unless the request
// says otherwise).
#pragma once

#include <cstdint>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/request.h"

namespace vd::httpbody {

inline constexpr int64_t kDefaultMaxSize = 1 << 20;

// "response body too large": wrapped as "%w: limit %d bytes".
extern const platform::Error ErrTooLarge;

// Requests made with the returned context get responses limited to n bytes;
// n below 1 means no limit.
platform::Context WithMaxSize(const platform::Context& ctx, int64_t n);
// The limit ctx asks for; 1 MiB when none is set.
int64_t MaxSize(const platform::Context& ctx);

// Limits resp to MaxSize(request_ctx), the context its request was made
// with.
void LimitSize(platform::http::Response& resp, const platform::Context& request_ctx);
// Limits resp to n bytes whatever the context. Limits never nest (the newest
// wins), and n below 1 removes any limit.
void LimitSizeTo(platform::http::Response& resp, int64_t n);

}  // namespace vd::httpbody
