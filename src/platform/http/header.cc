/*
 * Puts header names, header values, status codes and dates into the form HTTP sends, and reads
 * dates back. One character test decides both whether a string is a token and whether a key may be
 * recased. The keyed Header methods recase before they touch the map, so entries whose keys are
 * tokens never differ by case alone. HeaderHasToken searches lists through Values, and WriteTo
 * appends to whatever the caller's buffer already holds. The date functions share no state with
 * the headers: writing knows one form, while parsing tries three in turn.
 */
#include "platform/http/header.h"

#include <ctime>

#include "platform/strings/strings.h"

namespace vd::platform::http {

namespace {

// Explicit ASCII ranges keep the answer independent of the locale. The unsigned parameter makes
// bytes from 0x80 up compare as large values, so they reach the default case and are refused.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsToken(std::string_view s) {
  // The loop alone would accept an empty string, since it finds no bad character in it.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  // The whole key is checked before anything is changed, so a key is either fully recased or left
  // as it was. Two keys with a character outside the token set, such as "bad key" and "Bad key",
  // therefore stay separate entries.
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // Upper and lower case ASCII letters lie 32 apart. In "X-FORWARDED-FOR" the X stays, "-"
    // raises the flag again, F stays and "ORWARDED" is lowered. Digits and symbols match neither
    // branch.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view key) const {
  // The result is a copy, so it outlives later changes to the header. A missing key and a key
  // whose first value is empty both give ""; Has or Values tells them apart.
  const auto* v = Values(key);
  return v && !v->empty() ? v->front() : std::string();
}

// The pointer leads into the map. Adding other keys leaves it valid, but Del of this key or
// clear() makes it dangle, and Set replaces the strings behind it.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = map_.find(CanonicalHeaderKey(key));
  return it == map_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) {
  // Assigning a one-element list drops all earlier values of the key, whereas Add keeps them.
  map_[CanonicalHeaderKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  map_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) { map_.erase(CanonicalHeaderKey(key)); }

// Each value gets a line of its own instead of being joined with commas. The blank line that ends
// a message head is left to the caller, as WriteResponse does.
void Header::WriteTo(std::string& out) const {
  for (const auto& [key, values] : map_) {
    for (const std::string& v : values) {
      out += key;
      out += ": ";
      // Each CR or LF becomes one space, so the value keeps its length: "a\r\nb" is written as
      // "a", two spaces, "b".
      for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
  }
}

bool HeaderHasToken(const Header& h, std::string_view key, std::string_view token) {
  const auto* values = h.Values(key);
  if (!values) return false;
  for (const std::string& v : *values) {
    size_t i = 0;
    // For "keep-alive, Upgrade" the first part spans 0 to 10, the next starts at 11 and loses its
    // leading space. With no further comma j becomes 19, the size, and i becomes 20, which ends
    // the loop.
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string_view part(v.data() + i, j - i);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      // The whole trimmed part must match, so "keep" isn't found in "keep-alive".
      if (strings::EqualFold(part, token)) return true;
      i = j + 1;
    }
  }
  return false;
}

// Callers must cope with the empty text of an unlisted code; WriteResponse still writes the space
// after the number.
std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string FormatHTTPDate(Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  // Fixed English names, indexed by tm_wday (Sunday is 0) and tm_mon (January is 0), keep the
  // output the same in every locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<Time> ParseHTTPDate(std::string_view s) {
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  // strptime needs a terminated string, which a string_view doesn't promise.
  std::string text(s);
  for (const char* form : kForms) {
    // A fresh tm for each form keeps fields filled by a failed attempt out of the next one.
    struct tm tm {};
    const char* end = strptime(text.c_str(), form, &tm);
    // strptime stops where the form ends, so text left over after a match also counts as a
    // mismatch.
    if (end == nullptr || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would apply the local time zone.
    return Time::FromUnix(static_cast<int64_t>(timegm(&tm)));
  }
  return NewError("http: malformed date " + text);
}

}  // namespace vd::platform::http
