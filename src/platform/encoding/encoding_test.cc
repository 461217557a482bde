// Base32 and base64 against the RFC 4648 test vectors, and what strict
// decoding refuses, with the position it names.
#include <gtest/gtest.h>

#include <string>

#include "platform/encoding/base32.h"
#include "platform/encoding/base64.h"

namespace vd::platform::encoding {
namespace {

// A view, not a copy: the characters behind s must outlive the span. The length comes from s, so a
// zero byte would not cut it short.
std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Plain lengths 0 to 6 cover every remainder of a five-byte group, so each possible size of the
// last group is tried.
TEST(Base32, Rfc4648VectorsWithoutFill) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},          {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [plain, text] : rows) {
    EXPECT_EQ(Base32Encode(Bytes(plain)), text);
    // The length functions are held to the same rows because Base32DecodeTo accepts only a buffer
    // of that exact size: 7 characters give 7 * 5 / 8 = 4 bytes.
    EXPECT_EQ(Base32EncodedLen(plain.size()), text.size());
    EXPECT_EQ(Base32DecodedLen(text.size()), plain.size());
    Result<std::vector<uint8_t>> back = Base32Decode(text);
    // ASSERT rather than EXPECT, as the next line reads the value, which a failed result does not
    // have.
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
    EXPECT_EQ(Text(*back), plain);
  }
}

TEST(Base32, RefusesWhatIsNotTheStrictForm) {
  // A bad character is named by its own position. When only the length is wrong, the last
  // character is named: 11 characters leave 3 past a group, hence 10, and 14 leave 6, hence 13.
  const std::pair<std::string, std::string> rows[] = {
      {"mzxw6", "illegal base32 data at input byte 0"},     // lower case
      {"MZXW6===", "illegal base32 data at input byte 5"},  // fill
      {"MZ XW", "illegal base32 data at input byte 2"},
      {"MZXW1", "illegal base32 data at input byte 4"},  // 1 is not in the alphabet
      {"M", "illegal base32 data at input byte 0"},      // 1, 3 and 6 characters hold no whole byte
      {"MZX", "illegal base32 data at input byte 2"},
      {"MZXW6YTBOIM", "illegal base32 data at input byte 10"},
      {"MZXW6YTBOIMZXW", "illegal base32 data at input byte 13"},
  };
  for (const auto& [text, want] : rows) {
    Result<std::vector<uint8_t>> r = Base32Decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Message(), want) << text;
  }
}

TEST(Base32, DecodeToNeedsTheExactLength) {
  // MZXW6 is valid text for 3 bytes, so only the 4-byte buffer can cause the error.
  std::array<uint8_t, 4> out{};
  EXPECT_TRUE(Base32DecodeTo("MZXW6", out).Message().starts_with("base32: "));
}

TEST(Base64, Rfc4648VectorsInEveryForm) {
  struct Row {
    std::string plain, std, raw_url;
  };
  // The last row is the one whose text uses the values 62 and 63, where the alphabets differ: 0xfb
  // 0xff splits into 62, 63 and 60.
  const Row rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Base64Encode(kStdEncoding, Bytes(r.plain)), r.std);
    EXPECT_EQ(Base64Encode(kRawURLEncoding, Bytes(r.plain)), r.raw_url);
    std::string raw_std = r.std;
    while (!raw_std.empty() && raw_std.back() == '=') raw_std.pop_back();
    EXPECT_EQ(Base64Encode(kRawStdEncoding, Bytes(r.plain)), raw_std);
    for (const auto& [enc, text] : {std::pair{kStdEncoding, r.std}, std::pair{kRawStdEncoding, raw_std},
                                    std::pair{kRawURLEncoding, r.raw_url}}) {
      Result<std::vector<uint8_t>> back = Base64Decode(enc, text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error().Message();
      EXPECT_EQ(Text(*back), r.plain) << text;
    }
  }
}

TEST(Base64, RefusesWhatIsNotTheStrictForm) {
  struct Row {
    Base64Encoding enc;
    std::string text;
    size_t pos;
  };
  // At most two fill characters are set aside, so in "Z===" the one at 1 is read as data and
  // refused, and in "Zm9v====" the one at 4. With fill, a length that is not a multiple of 4 is
  // refused at the start of its last group, hence 0 for "Zg" and "Zg=".
  const Row rows[] = {
      {kRawStdEncoding, "Zg==", 2},      // fill where there is none
      {kRawStdEncoding, "Zm9v\nYmFy", 4},  // line breaks are not skipped
      {kRawStdEncoding, "Zh", 1},        // unused bits set
      {kRawStdEncoding, "Zm9=", 3},
      {kRawStdEncoding, "Z", 0},         // one character holds no byte
      {kRawStdEncoding, "-_8", 0},       // the URL alphabet
      {kRawURLEncoding, "+/8", 0},       // the standard alphabet
      {kStdEncoding, "Zg", 0},           // missing fill
      {kStdEncoding, "Zg=", 0},
      {kStdEncoding, "Zg=A", 2},
      {kStdEncoding, "Z===", 1},
      {kStdEncoding, "Zm9v====", 4},
  };
  for (const Row& r : rows) {
    Result<std::vector<uint8_t>> got = Base64Decode(r.enc, r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(r.pos)) << r.text;
  }
}

}  // namespace
}  // namespace vd::platform::encoding
