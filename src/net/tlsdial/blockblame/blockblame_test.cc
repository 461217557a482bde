/*
 * Runs hand-built certificates, with just the issuer and e-mail addresses set, through
 * VerifyCertificate and compares the vendor name.
 */
#include "net/tlsdial/blockblame/blockblame.h"

#include <gtest/gtest.h>

namespace vd::blockblame {
namespace {

TEST(BlockBlame, VendorTable) {
  struct Case {
    std::string issuer;
    std::vector<std::string> emails;
    std::string want;  // empty: no match
  };
  // Some rows differ from the vendor table in letter case, so they match only if both sides are
  // lowered.
  const std::vector<Case> cases = {
      {"CN=FortiGate CA,O=FoRtInEt", {}, "Fortinet"},
      {"CN=device", {"Support@Fortinet.com"}, "Fortinet"},
      {"CN=device", {"noc@example.com", "MOBILE@huawei.com"}, "Huawei"},
      {"CN=PAN-FW Trust", {}, "Palo Alto Networks"},
      {"O=Cisco Systems,CN=Aruba", {}, "Aruba Networks"},  // the first match wins
      {"CN=UniFi Gateway", {}, "Ubiquiti"},
      {"CN=Sophos SSL CA", {}, "Sophos"},
      {"CN=Example Root", {"admin@example.com"}, ""},
  };
  for (const Case& c : cases) {
    platform::tls::CertificateInfo info;
    info.issuer = c.issuer;
    info.email_addresses = c.emails;
    std::optional<Manufacturer> m = VerifyCertificate(info);
    // A miss holds no Manufacturer, so m is tested before Name is read.
    EXPECT_EQ(m ? m->Name : "", c.want) << c.issuer;
  }
}

}  // namespace
}  // namespace vd::blockblame
