/*
 * Guesses the maker of an intercepting device from a certificate's issuer text and e-mail
 * addresses. Small matcher functions are combined into a fixed table of vendors, which
 * VerifyCertificate walks from the top, returning a copy of the first hit's manufacturer or
 * nothing.
 */
#include "net/tlsdial/blockblame/blockblame.h"

#include <functional>
#include <vector>

#include "platform/strings/strings.h"

namespace vd::blockblame {
namespace {

using platform::tls::CertificateInfo;
using platform::strings::Lower;
using Match = std::function<bool(const CertificateInfo&)>;

Match issuerContains(std::string word) {
  // The word is lowered once and captured by value, because the matcher outlives this call.
  return [w = Lower(word)](const CertificateInfo& c) { return Lower(c.issuer).find(w) != std::string::npos; };
}

Match certEmail(std::string value) {
  return [v = Lower(value)](const CertificateInfo& c) {
    for (const std::string& e : c.email_addresses) {
      if (Lower(e).find(v) != std::string::npos) return true;
    }
    return false;
  };
}

Match matchAny(std::vector<Match> ms) {
  return [ms = std::move(ms)](const CertificateInfo& c) {
    for (const Match& m : ms) {
      if (m(c)) return true;
    }
    return false;
  };
}

struct Entry {
  Manufacturer m;
  Match match;
};

// Built on the first call and shared afterwards. Order matters: an issuer holding both "Aruba" and
// "Cisco" is reported as Aruba Networks.
const std::vector<Entry>& Table() {
  static const std::vector<Entry> table = {
      {{"Aruba Networks"}, issuerContains("Aruba")},
      {{"Cisco"}, issuerContains("Cisco")},
      {{"Fortinet"}, matchAny({issuerContains("Fortinet"), certEmail("support@fortinet.com")})},
      {{"Huawei"}, certEmail("mobile@huawei.com")},
      {{"Palo Alto Networks"}, matchAny({issuerContains("Palo Alto Networks"), issuerContains("PAN-FW")})},
      {{"Sophos"}, issuerContains("Sophos")},
      {{"Ubiquiti"}, matchAny({issuerContains("UniFi"), issuerContains("Ubiquiti")})},
  };
  return table;
}

}  // namespace

std::optional<Manufacturer> VerifyCertificate(const CertificateInfo& cert) {
  for (const Entry& e : Table()) {
    if (e.match(cert)) return e.m;
  }
  return std::nullopt;
}

}  // namespace vd::blockblame
