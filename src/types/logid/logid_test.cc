/*
 * Checks the identifiers from derivation through text, ordering and hashing to JSON. Fixed byte
 * patterns pin exact texts and error messages, while freshly generated identifiers are checked
 * only for properties that hold whatever the random bytes are. The JSON test then sends such an
 * identifier through a record and back, and uses the public form as a map key.
 */
#include "types/logid/logid.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "platform/crypto/sha.h"
#include "platform/json/json.h"

namespace vd::logid {
namespace {

namespace json = platform::json;

// Joins n copies of s; n of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LogID, PublicIsSHA256OfPrivate) {
  std::array<uint8_t, 32> ff;
  ff.fill(0xff);
  const PrivateID priv(ff);
  EXPECT_EQ(priv.String(), Repeat("ff", 32));
  // SHA-256 of 32 bytes of 0xff.
  EXPECT_EQ(priv.Public().String(), "af9613760f72635fbdb44a5a0a63c39f12af30f950a6ee5c971be188e89c4051");
  EXPECT_EQ(priv.Public(), PublicID(platform::crypto::Sha256::Sum(ff)));
  std::string appended = "id=";
  priv.Public().AppendText(appended);
  EXPECT_EQ(appended, "id=" + priv.Public().String());
}

TEST(LogID, Parse) {
  // 16 + 48 digits make the required 64; the letters a to f are what makes the upper-case copy
  // differ.
  const std::string hex = "0123456789abcdef" + Repeat("0", 48);
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  platform::Result<PrivateID> lower_id = ParsePrivateID(hex), upper_id = ParsePrivateID(upper);
  ASSERT_TRUE(lower_id.ok() && upper_id.ok());
  EXPECT_EQ(*lower_id, *upper_id);
  // Output is lowercase even when the input was not.
  EXPECT_EQ(upper_id->String(), hex);

  std::string g10 = hex;
  // Index 9 is the second digit of byte 4, so the low-digit check is the one that reports it; the
  // length stays 64 and passes.
  g10[9] = 'g';
  struct Case {
    std::string text;
    std::string priv_err, pub_err;
  } cases[] = {
      {hex.substr(0, 63), "logid.PrivateID: invalid hex length: 63", "logid.ParsePublicID: invalid hex length: 63"},
      {hex + "0", "logid.PrivateID: invalid hex length: 65", "logid.ParsePublicID: invalid hex length: 65"},
      {"", "logid.PrivateID: invalid hex length: 0", "logid.ParsePublicID: invalid hex length: 0"},
      {g10, "logid.PrivateID: invalid hex character: g", "logid.ParsePublicID: invalid hex character: g"},
  };
  // Each text goes through three parsers; the two expected columns differ only in the name that
  // starts the message.
  for (const Case& c : cases) {
    PrivateID priv;
    PublicID pub;
    EXPECT_EQ(priv.UnmarshalText(c.text).Message(), c.priv_err);
    EXPECT_EQ(pub.UnmarshalText(c.text).Message(), c.pub_err);
    // ParsePrivateID names the public operation, as the log policy's texts expect.
    EXPECT_EQ(ParsePrivateID(c.text).error().Message(), c.pub_err);
  }
}

TEST(LogID, NewIsClampedAndOrdered) {
  for (int i = 0; i < 64; ++i) {
    platform::Result<PrivateID> id = NewPrivateID();
    ASSERT_TRUE(id.ok());
    // Masking byte 0 with 248 clears its low three bits, leaving a multiple of 8.
    EXPECT_EQ(id->Bytes()[0] % 8, 0);
    // Byte 31 is masked with 127 and then gets bit 64 set, so it lies in 64 to 127. That bit also
    // means that a generated identifier can't be zero.
    EXPECT_GE(id->Bytes()[31], 64);
    EXPECT_LE(id->Bytes()[31], 127);
    EXPECT_FALSE(id->IsZero());
  }
  std::array<uint8_t, 32> one{};
  // Only the last byte differs from zero, so the comparisons below must look at all 32 bytes to
  // tell the two apart.
  one[31] = 1;
  EXPECT_TRUE(PrivateID().IsZero());
  EXPECT_TRUE(PublicID().Less(PublicID(one)));
  EXPECT_EQ(PublicID(one).Compare(PublicID()), 1);
  EXPECT_EQ(PrivateID().Compare(PrivateID(one)), -1);
  EXPECT_EQ(PrivateID(one).Compare(PrivateID(one)), 0);
  // Both values start with eight zero bytes and so share a hash; the set has to separate them by
  // equality, and it drops the repeated one.
  std::unordered_set<PublicID> set = {PublicID(one), PublicID(), PublicID(one)};
  EXPECT_EQ(set.size(), 2u);
}

struct Policy {
  PrivateID PrivateID_;
  PublicID PublicID_;
  VD_JSON_RECORD(Policy, (PrivateID_, "PrivateID"), (PublicID_, "PublicID"))
};

TEST(LogID, JSON) {
  platform::Result<PrivateID> id = NewPrivateID();
  ASSERT_TRUE(id.ok());
  Policy p{*id, id->Public()};
  const std::string text = json::Marshal(p);
  EXPECT_EQ(text, R"({"PrivateID":")" + id->String() + R"(","PublicID":")" + id->Public().String() + "\"}");
  Policy back;
  // Unmarshal returns an error that tests true on failure, so false means success here.
  ASSERT_FALSE(json::Unmarshal(text, back));
  EXPECT_TRUE(back == p);
  // As a map key the identifier becomes the member name, in the same hex text.
  std::map<PublicID, int> m = {{id->Public(), 1}};
  EXPECT_EQ(json::Marshal(m), "{\"" + id->Public().String() + "\":1}");
  // Two characters fail the length check before any digit is looked at.
  EXPECT_TRUE(json::Unmarshal(R"({"PublicID":"zz"})", back));
}

}  // namespace
}  // namespace vd::logid
