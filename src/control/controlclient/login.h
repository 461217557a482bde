// Pieces of registration and the map request that stand on their own: the
// rate-limit answer, the HTTP date forms of Retry-After, the wrapped auth
// key's marker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/time/time.h"

namespace vd::controlclient {

// The three date forms HTTP allows, tried in this order: RFC 1123 ("Mon, 02
// Jan 2006 15:04:05 GMT"), RFC 850 ("Monday, 02-Jan-06 15:04:05 GMT") and
// asctime ("Mon Jan  2 15:04:05 2006"); nullopt for anything else.
std::optional<platform::Time> ParseHTTPDate(std::string_view s);
// The wait a Retry-After header asks for: decimal seconds or an HTTP date
// (counted from now); a wait that is not positive, longer than an hour or
// unreadable becomes a random one of at least 5 s and below 10 s.
platform::Duration RetryAfter(std::string_view header, platform::Time now);
// A rateLimitError from a refusal: the body's text (trimmed) and the
// Retry-After wait.
platform::Error RateLimitFromAnswer(std::string_view body, std::string_view retryAfter, platform::Time now);
// Status 429, or 503 with a Retry-After header.
bool IsRateLimitedStatus(int status, std::string_view retryAfter);
// The URL with its first "http:" made "https:" (the scheme only picks the
// dial over the Noise channel).
std::string WithHTTPS(std::string url);

}  // namespace vd::controlclient
