// Sign-device deep links: every check in its order, the MAC (the expected
// values were computed with Python's hmac module over the same inputs:
// key = StateID1 as 8 little-endian bytes, message = the five values
// joined), and the values of a valid link.
#include "vka/deeplink.h"

#include <gtest/gtest.h>

#include "vka/authority.h"
#include "vka/chain_fixture.h"
#include "vka/mem.h"

namespace vd::vka {
namespace {

// hmac.new(struct.pack('<Q', 0x0102030405060708),
//          b'nodekey:aavlpub:bblaptoplinuxa@example.com', hashlib.sha256)
constexpr std::string_view kMAC = "2fcec34fc9bd780f4070974b6a05557d3ec7ee3c9e47e33aafd73742c6b0892e";
// The same values under StateID1 0x0102030405060709.
constexpr std::string_view kOtherStateMAC = "50234b964f1ef9666f3af43b5ecbbbd7aed810ca3bb95fd9db6baa99af01b30e";

// Gives an authority whose first state ID is id1, by creating a one-key chain's state in an
// in-memory store. StateID2 is fixed at 99, so authorities made here have state IDs that differ in
// StateID1 alone. A failed creation is recorded as a test failure and yields a default Authority,
// so the failed result is never dereferenced.
Authority WithStateID(uint64_t id1) {
  testing::Chain chain(1);
  State s = chain.StateOf({0});
  s.StateID1 = id1;
  s.StateID2 = 99;
  Mem store;
  AUM genesis;
  platform::Result<Authority> a = Authority::Create(store, s, KeySigner(chain.Priv(0)), &genesis);
  EXPECT_TRUE(a.ok()) << a.error().Message();
  return a.ok() ? *a : Authority();
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Deeplink, MACMatchesTheReference) {
  const Authority a = WithStateID(0x0102030405060708);
  const std::array<uint8_t, 32> got = a.generateHMAC("nodekey:aa", "vlpub:bb", "laptop", "linux", "a@example.com");
  // The 32 bytes are printed as 64 lower-case hex digits, the form kMAC is written in.
  EXPECT_EQ(platform::Sprintf("%x", std::vector<uint8_t>(got.begin(), got.end())), kMAC);
  // Bytes moved between adjacent values give the same MAC: nothing
  // separates them.
  EXPECT_EQ(a.generateHMAC("nodekey:aa", "vlpub:bb", "lapto", "plinux", "a@example.com"), got);
  // Order matters: swapping the two values changes the joined text from "laptoplinux" to
  // "linuxlaptop".
  EXPECT_NE(a.generateHMAC("nodekey:aa", "vlpub:bb", "linux", "laptop", "a@example.com"), got);
}

TEST(Deeplink, Checks) {
  const Authority a = WithStateID(0x0102030405060708);
  const std::string q = "nk=nodekey:aa&tp=vlpub:bb&dn=laptop&os=linux&em=a%40example.com";
  const std::string good = "veldrosin://sign-device/v1/?" + q + "&hm=" + std::string(kMAC);
  struct Row {
    std::string name;
    std::string url;
    std::string err;  // empty: valid
  };
  // After the valid links, the rows follow the order of the checks: parsing, scheme, host, path,
  // version, the parameters from nk to hm, hex decoding, then the MAC. Several rows break more
  // than one rule to pin that order; "another scheme" also lacks hm, yet the scheme is what gets
  // reported. The path is counted by its slashes, the leading one included: "/v1" has two parts,
  // "/v1/" three and "/v1/a/b" four. In "a changed value" the extra x lands at the end of em.
  const Row rows[] = {
      {"valid", good, ""},
      {"a scheme in capitals", "VELDROSIN://sign-device/v1/?" + q + "&hm=" + std::string(kMAC), ""},
      {"a third path part", "veldrosin://sign-device/v1/extra?" + q + "&hm=" + std::string(kMAC), ""},
      {"an upper-case MAC", "veldrosin://sign-device/v1/?" + q + "&hm=" + Upper(std::string(kMAC)), ""},
      {"a URL that does not parse", "veldrosin://sign-device/v1/?x=%zz",
       "parse \"veldrosin://sign-device/v1/?x=%zz\": invalid URL"},
      {"another scheme", "https://sign-device/v1/?" + q, "unhandled scheme https, expected veldrosin"},
      {"a host in capitals", "veldrosin://SIGN-DEVICE/v1/?" + q, "unhandled host SIGN-DEVICE, expected sign-device"},
      {"two path parts", "veldrosin://sign-device/v1?" + q, "invalid path components number found"},
      {"four path parts", "veldrosin://sign-device/v1/a/b?" + q, "invalid path components number found"},
      {"another version", "veldrosin://sign-device/v2/?" + q,
       "expected v1 deeplink version, found something else: v2"},
      {"no nk", "veldrosin://sign-device/v1/?tp=x", "missing nk (NodeKey) query parameter"},
      {"an empty tp", "veldrosin://sign-device/v1/?nk=a&tp=", "missing tp (VLPub) query parameter"},
      {"neither dn nor em", "veldrosin://sign-device/v1/?nk=a&tp=b&os=c", "missing dn (DeviceName) query parameter"},
      {"no os", "veldrosin://sign-device/v1/?nk=a&tp=b&dn=c", "missing os (OSName) query parameter"},
      {"no em", "veldrosin://sign-device/v1/?nk=a&tp=b&dn=c&os=d", "missing em (EmailAddress) query parameter"},
      {"no hm", "veldrosin://sign-device/v1/?" + q, "missing hm (HMAC) query parameter"},
      {"an odd number of digits", "veldrosin://sign-device/v1/?" + q + "&hm=abc", "could not hex-decode hmac"},
      {"not hex", "veldrosin://sign-device/v1/?" + q + "&hm=zz", "could not hex-decode hmac"},
      {"31 bytes", "veldrosin://sign-device/v1/?" + q + "&hm=" + std::string(kMAC.substr(0, 62)),
       "hmac authentication failed"},
      {"a changed value", "veldrosin://sign-device/v1/?" + q + "x&hm=" + std::string(kMAC),
       "hmac authentication failed"},
      {"another state's MAC", "veldrosin://sign-device/v1/?" + q + "&hm=" + std::string(kOtherStateMAC),
       "hmac authentication failed"},
  };
  for (const Row& r : rows) {
    // Names the row in a failure message, since all rows share the same expectations.
    SCOPED_TRACE(r.name);
    const DeeplinkValidationResult got = a.ValidateDeeplink(r.url);
    EXPECT_EQ(got.Error, r.err);
    // IsValid and Error must agree: a link is valid exactly when no error text is set.
    EXPECT_EQ(got.IsValid, r.err.empty());
    // Version is expected to be 0 in valid and failed results alike.
    EXPECT_EQ(got.Version, 0);
    if (r.err.empty()) {
      EXPECT_EQ(got.NodeKey, "nodekey:aa");
      EXPECT_EQ(got.VLPub, "vlpub:bb");
      EXPECT_EQ(got.DeviceName, "laptop");
      EXPECT_EQ(got.OSName, "linux");
      EXPECT_EQ(got.EmailAddress, "a@example.com");
    } else {
      // A failed result carries none of the link's values, even when the failure is the final MAC
      // check and all of them had been present.
      EXPECT_TRUE(got.NodeKey.empty() && got.VLPub.empty() && got.DeviceName.empty() && got.OSName.empty() &&
                  got.EmailAddress.empty());
    }
  }
  // The link of one state fails under another.
  EXPECT_EQ(WithStateID(0x0102030405060709).ValidateDeeplink(good).Error, "hmac authentication failed");
  // A second call checks the flag as well as the text, so a link from another state is refused in
  // both.
  EXPECT_FALSE(WithStateID(0x0102030405060709).ValidateDeeplink(good).IsValid);
}

}  // namespace
}  // namespace vd::vka
