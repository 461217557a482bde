// Validation of sign-device deep links.

#include "vka/deeplink.h"

#include "platform/crypto/hmac.h"
#include "platform/crypto/rand.h"
#include "platform/fmt/fmt.h"
#include "platform/http/url.h"
#include "vka/authority.h"

namespace vd::vka {

namespace {

constexpr std::string_view kScheme = "veldrosin";
constexpr std::string_view kHost = "sign-device";

DeeplinkValidationResult invalid(std::string message) {
  DeeplinkValidationResult r;
  // Sets the message alone, so IsValid keeps its default; ValidateDeeplink sets it to true in one
  // place, after the last check.
  r.Error = std::move(message);
  return r;
}

// The first non-empty-or-not value of each key; pairs that do not decode
// are skipped one by one, not the whole query.
platform::http::Values lenientQuery(std::string_view raw) {
  platform::http::Values out;
  while (!raw.empty()) {
    // For "nk=1&&os=x" the first round takes "nk=1" and leaves "&os=x", the second finds an empty
    // pair and skips it, and the third takes "os=x". Without a further '&' raw becomes empty,
    // which ends the loop.
    const size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    platform::Result<platform::http::Values> one = platform::http::ParseQuery(pair);
    if (!one.ok()) continue;
    for (const auto& [k, v] : one->Pairs()) out.Add(k, v);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lies outside 0 to 15, so decodeHex can test the sign before it combines two digits.
  return -1;
}

// Gives no value for an odd length or a character that is not a hex digit. Empty input gives an
// empty vector, not a failure. "1f" becomes 1 << 4 | 15 = 31.
std::optional<std::vector<uint8_t>> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigit(s[2 * i]), lo = hexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::array<uint8_t, 32> Authority::generateHMAC(std::string_view node_key, std::string_view vl_pub,
                                                std::string_view device_name, std::string_view os_name,
                                                std::string_view email) const {
  std::array<uint8_t, 8> key{};
  // Lays the number out with its lowest byte first, whatever the byte order of the machine: 0x0102
  // gives key[0] = 0x02 and key[1] = 0x01. The signing side must use the same layout.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(state.StateID1 >> (8 * i));
  platform::crypto::HmacSha256 mac(key);
  // The order of the parts belongs to the link format; changing it gives another digest and makes
  // existing links fail.
  for (std::string_view part : {node_key, vl_pub, device_name, os_name, email}) {
    mac.Update(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
  }
  const auto digest = mac.Final();
  std::array<uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Checks run from the form of the link to its digest, and the first failure decides the message.
// The link's values are copied into the result only once the digest matches.
DeeplinkValidationResult Authority::ValidateDeeplink(std::string_view url) const {
  platform::Result<platform::http::URL> u = platform::http::ParseURL(url);
  if (!u.ok()) return invalid(u.error().Message());
  if (u->scheme != kScheme) return invalid(platform::Sprintf("unhandled scheme %s, expected %s", u->scheme, kScheme));
  if (u->host != kHost) return invalid(platform::Sprintf("unhandled host %s, expected %s", u->host, kHost));
  // The escaped form keeps an encoded slash as %2F, so it does not split a component. The string
  // must outlive parts, whose views point into it.
  const std::string path = u->EscapedPath();
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The empty piece before the leading slash counts: "/v1/x" splits into "", "v1" and "x" and
  // passes, while "/v1" gives two pieces and fails. This check also makes parts[1] below valid.
  if (parts.size() != 3) return invalid("invalid path components number found");
  if (parts[1] != "v1") {
    return invalid(platform::Sprintf("expected v1 deeplink version, found something else: %s", parts[1]));
  }

  const platform::http::Values q = lenientQuery(u->raw_query);
  struct Param {
    const char* key;
    const char* what;
  };
  // The positions matter: values[0] to values[4] are passed to generateHMAC and copied to the
  // result by index, and values[5] is the digest they are compared with.
  static constexpr Param kParams[] = {{"nk", "NodeKey"},     {"tp", "VLPub"},        {"dn", "DeviceName"},
                                      {"os", "OSName"},      {"em", "EmailAddress"}, {"hm", "HMAC"}};
  std::string values[6];
  for (size_t i = 0; i < 6; ++i) {
    values[i] = q.Get(kParams[i].key);
    // A parameter that is present but empty is refused just like a missing one.
    if (values[i].empty()) {
      return invalid(platform::Sprintf("missing %s (%s) query parameter", kParams[i].key, kParams[i].what));
    }
  }
  const std::array<uint8_t, 32> want = generateHMAC(values[0], values[1], values[2], values[3], values[4]);
  const std::optional<std::vector<uint8_t>> got = decodeHex(values[5]);
  if (!got) return invalid("could not hex-decode hmac");
  // The length is checked first, so the comparison gets two runs of 32 bytes, which is 64 hex
  // digits in the link. Comparing in constant time keeps the duration from showing how many
  // leading bytes matched.
  if (got->size() != want.size() || !platform::crypto::ConstantTimeCompare(*got, want)) {
    return invalid("hmac authentication failed");
  }
  DeeplinkValidationResult r;
  r.IsValid = true;
  r.NodeKey = values[0];
  r.VLPub = values[1];
  r.DeviceName = values[2];
  r.OSName = values[3];
  r.EmailAddress = values[4];
  return r;
}

}  // namespace vd::vka
