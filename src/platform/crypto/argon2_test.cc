// Argon2i against the argon2 command-line tool (Debian's argon2, built from
// the reference implementation's own command), over several parameter sets
// and passwords; the test skips that half with a message when it is missing.
#include "platform/crypto/argon2.h"

#include <gtest/gtest.h>

#include <string>

#include "vdtest/tools/tools.h"

namespace vd::platform::crypto {
namespace {

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // High half first: 0x3c gives d[3] and d[12], so "3c".
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

ByteView Bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Argon2i, AgreesWithTheCommandLineTool) {
  if (vdtest::FindTool("argon2").empty()) GTEST_SKIP() << "argon2 is not installed (scripts/deps test installs it)";
  struct Row {
    std::string password, salt;
    Argon2Params params;
    int log2_kib;  // the tool takes the memory as a power of two
  };
  // memory_kib and log2_kib must name the same amount, or the two sides derive different keys: 1
  // << 14 is 16384 KiB, passed to the tool as 14.
  const Row rows[] = {
      {"correct horse", "a salt of some length", {4, 1 << 14, 4, 32}, 14},
      {"p", "saltsalt", {1, 1 << 8, 1, 16}, 8},
      {std::string(120, 'x'), "another salt, a longer one than the first", {3, 1 << 10, 2, 64}, 10},
  };
  for (const Row& r : rows) {
    Result<std::vector<uint8_t>> ours = Argon2i(Bytes(r.password), Bytes(r.salt), r.params);
    ASSERT_TRUE(ours.ok()) << ours.error().Message();
    ASSERT_EQ(ours->size(), r.params.out_len);
    // The tool reads the password from standard input, so it is kept apart from the arguments.
    // With -r it prints only the hash in hex, which is what Hex produces.
    const vdtest::ToolResult tool = vdtest::RunTool(
        {"argon2", r.salt, "-i", "-t", std::to_string(r.params.passes), "-m", std::to_string(r.log2_kib), "-p",
         std::to_string(r.params.lanes), "-l", std::to_string(r.params.out_len), "-r"},
        r.password);
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    // The printed line ends in a newline, which would spoil the comparison.
    std::string want = tool.out;
    while (!want.empty() && (want.back() == '\n' || want.back() == ' ')) want.pop_back();
    EXPECT_EQ(Hex(*ours), want) << r.salt;
  }
}

TEST(Argon2i, RefusesBadParameters) {
  struct Row {
    const char* name;
    std::string salt;
    Argon2Params params;
  };
  // Each row breaks one limit and keeps the others. In the last, 4 lanes need at least 4 * 8 = 32
  // KiB and get 8.
  const Row rows[] = {
      {"short salt", "salt", {1, 64, 1, 32}},
      {"no passes", "saltsalt", {0, 64, 1, 32}},
      {"no lanes", "saltsalt", {1, 64, 0, 32}},
      {"short output", "saltsalt", {1, 64, 1, 2}},
      {"too little memory for the lanes", "saltsalt", {1, 8, 4, 32}},
  };
  for (const Row& r : rows) {
    Result<std::vector<uint8_t>> out = Argon2i(Bytes("pw"), Bytes(r.salt), r.params);
    ASSERT_FALSE(out.ok()) << r.name;
    // The prefix is added only where the library's return code is turned into an error, so it
    // shows that the refusal came from there.
    EXPECT_TRUE(out.error().Message().starts_with("argon2i: ")) << r.name << ": " << out.error().Message();
  }
}

}  // namespace
}  // namespace vd::platform::crypto
