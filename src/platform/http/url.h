// URLs as HTTP uses them, and query strings.
//
// URL keeps the decoded path (for matching) and the path as written (for the
// wire); host is "host" or "host:port" with IPv6 literals in brackets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace vd::platform::http {

// Query parameters in the order given; keys may repeat.
class Values {
 public:
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> GetAll(std::string_view key) const;
  void Add(std::string key, std::string value) { kv_.emplace_back(std::move(key), std::move(value)); }
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  bool empty() const { return kv_.empty(); }
  // "a=1&b=x+y", keys sorted (stable for repeated keys).
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return kv_; }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
};

// Parses a query string; malformed escapes are an error, but the pairs parsed
// so far are kept.
Result<Values> ParseQuery(std::string_view raw);

// Percent-encoding for a query component (space as '+') and a path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

struct URL {
  std::string scheme;    // "http", lower case; empty for a relative reference
  std::string userinfo;  // as written, without '@'
  std::string host;      // "host", "host:port", "[::1]:80"
  std::string path;      // decoded
  std::string raw_path;  // as written; empty when it equals the encoding of path
  std::string raw_query;  // without '?'
  std::string fragment;   // decoded
  bool opaque_authority = false;  // "host:port" of a CONNECT request

  // The host without the port (no brackets for IPv6); and the port (empty
  // when none).
  std::string Hostname() const;
  std::string Port() const;
  // The path as written on the wire ("/" when empty).
  std::string EscapedPath() const;
  // What goes in a request line: the escaped path and "?query".
  std::string RequestURI() const;
  Values Query() const;
  std::string String() const;
  // String with a password in the user information shown as "xxxxx", for
  // logs and errors.
  std::string Redacted() const;
};

// Parses an absolute URL or a reference ("http://h/p?q", "/p").
Result<URL> ParseURL(std::string_view s);
// Parses a request target as a server receives it: origin form ("/p?q"),
// absolute form, "*", or (for CONNECT) authority form "host:port".
Result<URL> ParseRequestURI(std::string_view s, bool connect = false);

}  // namespace vd::platform::http
