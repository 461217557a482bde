// HTTP header fields, status texts and a few wire helpers.
//
// Header keys are kept in canonical form ("Content-Type"): every method
// canonicalises the key it is given, so lookups ignore case. Iteration is in
// key order, the values of one key in the order they were added.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/time/time.h"

namespace vd::platform::http {

// "content-type" -> "Content-Type". Keys holding a space or a character not
// allowed in a token are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Whether s is a token: one or more of the characters allowed in a field
// name or a method.
bool IsToken(std::string_view s);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or empty.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  void clear() { map_.clear(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  // Writes "Key: value\r\n" for every value; values have CR and LF replaced by
  // spaces, so a header cannot inject lines.
  void WriteTo(std::string& out) const;

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map map_;
};

// Whether a comma-separated header (Connection, Upgrade, ...) has token,
// ignoring case.
bool HeaderHasToken(const Header& h, std::string_view key, std::string_view token);

// "OK" for 200, "Not Found" for 404; empty for an unknown code.
std::string StatusText(int code);

// The date format of HTTP: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(Time t);
// Parses the three date forms HTTP allows (the one above, RFC 850's
// "Monday, 02-Jan-06 15:04:05 GMT" and C's "Mon Jan  2 15:04:05 2006"); the
// time is whole seconds, UTC.
Result<Time> ParseHTTPDate(std::string_view s);

// Common status codes.
inline constexpr int StatusContinue = 100;
inline constexpr int StatusSwitchingProtocols = 101;
inline constexpr int StatusOK = 200;
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusPartialContent = 206;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusFound = 302;
inline constexpr int StatusNotModified = 304;
inline constexpr int StatusTemporaryRedirect = 307;
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusUnauthorized = 401;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusRequestTimeout = 408;
inline constexpr int StatusPreconditionFailed = 412;
inline constexpr int StatusRequestEntityTooLarge = 413;
inline constexpr int StatusRequestedRangeNotSatisfiable = 416;
inline constexpr int StatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;

}  // namespace vd::platform::http
