/*
 * Turns URL text into a URL value and back, and does the same for query strings and their
 * key/value pairs. Boost.URL checks the grammar, then FromView copies the pieces into owned
 * strings, decoding the path and fragment but leaving the userinfo, host and query encoded.
 * Unescape and Escape are the shared pair underneath, each with a flag for the query form, where a
 * space is written as '+'. Going back to text, EscapedPath chooses between the stored raw path and
 * a fresh encoding, and both RequestURI and String build on it. Failures in parsing come back as
 * an Error in the Result.
 */
#include "platform/http/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

#include "platform/strings/strings.h"

namespace vd::platform::http {

namespace {

// Gives -1 for a non-hex character, which Unescape relies on to reject the escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after the '%', so "%4" at the end of the input fails here
      // before s[i + 1] and s[i + 2] are read.
      if (i + 2 >= s.size()) return NewError("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return NewError("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      // "%2F" gives hi 2 and lo 15, so 2 * 16 + 15 = 47, which is '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, a byte of 0x80 or above would be negative and
  // c >> 4 would index outside kHex.
  for (unsigned char c : s) {
    // In query form '+', '&' and '=' are escaped, because there they stand for a space and the
    // separators; a literal '+' becomes "%2B".
    bool keep = Unreserved(c) ||
                (!query && (c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
                            c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '='));
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<URL> FromView(const boost::urls::url_view& u) {
  URL out;
  out.scheme = strings::Lower(std::string(u.scheme()));
  out.userinfo = std::string(u.encoded_userinfo());
  out.host = std::string(u.encoded_host_and_port());
  std::string_view raw_path = u.encoded_path();
  Result<std::string> path = Unescape(raw_path, false);
  if (!path) return path.error();
  out.path = *path;
  // The raw path is kept only when encoding the decoded one would not reproduce it. "/a%2Fb"
  // decodes to "/a/b", which encodes as "/a/b", so the raw form is stored; "/a%20b" survives the
  // round trip and raw_path stays empty.
  if (PathEscape(out.path) != raw_path) out.raw_path = std::string(raw_path);
  out.raw_query = std::string(u.encoded_query());
  Result<std::string> frag = Unescape(u.encoded_fragment(), false);
  if (!frag) return frag.error();
  out.fragment = *frag;
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : kv_) {
    if (k == key) return v;
  }
  return {};
}

bool Values::Has(std::string_view key) const {
  return std::any_of(kv_.begin(), kv_.end(), [&](const auto& p) { return p.first == key; });
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : kv_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Replaces every value of the key with one, which Add then puts in. The key is taken by value, so
// erasing entries can't invalidate it.
void Values::Set(std::string key, std::string value) {
  Del(key);
  Add(std::move(key), std::move(value));
}

void Values::Del(std::string_view key) {
  kv_.erase(std::remove_if(kv_.begin(), kv_.end(), [&](const auto& p) { return p.first == key; }), kv_.end());
}

std::string Values::Encode() const {
  std::vector<std::pair<std::string, std::string>> sorted = kv_;
  // The sort must be stable so that values of one key keep their order: b=2, a=1, b=1 encodes as
  // "a=1&b=2&b=1".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// Empty parts are skipped, a part without '=' gets an empty value, and only the first '=' splits,
// so "a=b=c" gives "b=c" for "a". One bad escape makes the whole call fail with the first error
// met.
Result<Values> ParseQuery(std::string_view raw) {
  Values vals;
  Error first;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    Result<std::string> k = Unescape(part.substr(0, eq), true);
    Result<std::string> v = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k || !v) {
      if (!first) first = !k ? k.error() : v.error();
      continue;
    }
    vals.Add(std::move(*k), std::move(*v));
  }
  if (first) return first;
  return vals;
}

// Strips the port and the brackets of an IPv6 literal: "[::1]:80" gives "::1".
std::string URL::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URL::Port() const {
  size_t start = 0;
  if (!host.empty() && host[0] == '[') {
    start = host.find(']');
    if (start == std::string::npos) return {};
  }
  // For a bracketed host the search starts at ']', so the colons inside the address are passed
  // over.
  size_t colon = host.find(':', start);
  return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

std::string URL::EscapedPath() const {
  // A non-empty raw_path wins, so code that changes path must also clear or update raw_path for
  // the change to show.
  std::string p = raw_path.empty() ? PathEscape(path) : raw_path;
  return p;
}

std::string URL::RequestURI() const {
  if (opaque_authority) return host;
  std::string uri = EscapedPath();
  if (uri.empty()) uri = "/";
  if (!raw_query.empty()) uri += "?" + raw_query;
  return uri;
}

Values URL::Query() const {
  Result<Values> v = ParseQuery(raw_query);
  // A query that fails to parse yields no values at all, and the error is dropped; call ParseQuery
  // directly to see it.
  return v.ok() ? *v : Values();
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty()) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
  }
  std::string p = EscapedPath();
  // Without this slash a relative path would run into the host: "h" and "x" would become "//hx".
  if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
  out += p;
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + PathEscape(fragment);
  return out;
}

std::string URL::Redacted() const {
  // The userinfo is still encoded, so the first colon is the one that separates user and password.
  // With no colon there is no password to mask.
  const size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return String();
  URL copy = *this;
  copy.userinfo = userinfo.substr(0, colon) + ":xxxxx";
  return copy.String();
}

Result<URL> ParseURL(std::string_view s) {
  auto r = boost::urls::parse_uri_reference(s);
  if (!r) return NewError("parse \"" + std::string(s) + "\": invalid URL");
  return FromView(*r);
}

Result<URL> ParseRequestURI(std::string_view s, bool connect) {
  // A CONNECT target starting with '/' falls through to the origin form below.
  if (connect && !s.empty() && s[0] != '/') {
    // Authority form: "host:port".
    auto r = boost::urls::parse_authority(s);
    if (!r || r->has_userinfo() || !r->has_port()) return NewError("invalid CONNECT target \"" + std::string(s) + "\"");
    URL u;
    u.host = std::string(s);
    u.opaque_authority = true;
    return u;
  }
  if (s == "*") {
    URL u;
    u.path = "*";
    u.raw_path = "*";
    return u;
  }
  // Requires a leading '/' or a "://", so "example.com/x" is refused; the empty check also guards
  // s[0] here and below.
  if (s.empty() || (s[0] != '/' && s.find("://") == std::string_view::npos)) {
    return NewError("invalid request URI \"" + std::string(s) + "\"");
  }
  auto r = s[0] == '/' ? boost::urls::parse_origin_form(s) : boost::urls::parse_absolute_uri(s);
  if (!r) return NewError("invalid request URI \"" + std::string(s) + "\"");
  return FromView(*r);
}

}  // namespace vd::platform::http
