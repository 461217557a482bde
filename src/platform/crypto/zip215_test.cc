// Ed25519 under the ZIP 215 rules: a table of the cases where the rule sets
// part (small-order and non-canonical A and R, S at or above the group order,
// torsion in R), each checked against our verifier, against the strict one
// of ed25519.h, and against an independent implementation (an npm package run
// by node) with its ZIP 215 rules on and off; the test skips the oracle's
// half with a message when node or the package is missing.
#include "platform/crypto/zip215.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <unistd.h>

#include "platform/crypto/ed25519.h"
#include "platform/crypto/rand.h"
#include "platform/crypto/test_util.h"
#include "vdtest/tools/tools.h"

namespace vd::platform::crypto {
namespace {

using testing::HexArray;
using testing::ToHex;

// The message every row signs: "zip215 case".
constexpr std::string_view kMessageHex = "7a69703231352063617365";

struct Case {
  const char* name;
  const char* pub;
  const char* sig;
  bool zip215;   // our verifier, and the oracle with its ZIP 215 rules
  bool rfc8032;  // the oracle with its strict rules
  bool sodium;   // Ed25519Verify
  // The oracle hashes the re-encoded R and A where ZIP 215 and RFC 8032 hash
  // the bytes as given; for a non-canonical R that is not the same digest,
  // so the row is ours alone.
  bool oracle_agrees = true;
};

const Case kCases[] = {
    {"valid",  // a signature by the key
     "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c",
     "81ce91dd15376288d62d558b4026b3459b7655771c34b1ec0ab4ced4d109c9faa845c88bb0c592f9fd5b8bb7d7edfbc5a8c5d1624263a6690f9e5c35726cff04",
     true, true, true},
    {"s_plus_l",  // S + L: the same S mod L, not below L
     "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c",
     "81ce91dd15376288d62d558b4026b3459b7655771c34b1ec0ab4ced4d109c9fa9519bee8ca28a551d4f8825ab6e7dadaa8c5d1624263a6690f9e5c35726cff14",
     false, false, false},
    {"s_equals_l",  // S = L
     "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c",
     "81ce91dd15376288d62d558b4026b3459b7655771c34b1ec0ab4ced4d109c9faedd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
     false, false, false},
    {"small_order_a_and_r",  // A and R the identity, S = 0: every message
     "0100000000000000000000000000000000000000000000000000000000000000",
     "01000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     true, false, false},
    {"order8_a_and_r",  // A and R of order 8, S = 0
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc050000000000000000000000000000000000000000000000000000000000000000",
     true, false, false},
    {"noncanonical_a",  // A the identity written with y = p + 1
     "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
     "01000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     true, false, false},
    {"negative_zero_a",  // A the identity with the sign bit of x = 0 set; R of order 4
     "0100000000000000000000000000000000000000000000000000000000000080",
     "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
     true, false, false},
    {"small_order_r",  // R of order 8 and S = k a: only the cofactored equation holds
     "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c",
     "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc059a1f82a9608e0c9128ac8c7890b408265ed37a485d7ffe7587736aabfd0a7d02",
     true, true, false},
    {"noncanonical_r",  // R of order 4 written with y = p, S = k a, k over R as given
     "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7fdf5d712657449b4f4281dc9605dd9064a79db9955d436877b53ca30708aaaa00",
     true, false, false, false},
    {"torsion_r",  // a valid R plus a point of order 8
     "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c",
     "62cb056932d032175005bcf037f5073bb3bd624254b99f32f051422d6d97b2125f279f6e030494bf73abf7db078f55510401f81cfd9b32f806507760eec35902",
     true, true, false},
    {"a_off_curve",  // A with a y of no curve point
     "0200000000000000000000000000000000000000000000000000000000000000",
     "81ce91dd15376288d62d558b4026b3459b7655771c34b1ec0ab4ced4d109c9faa845c88bb0c592f9fd5b8bb7d7edfbc5a8c5d1624263a6690f9e5c35726cff04",
     false, false, false},
    {"r_off_curve",  // R with a y of no curve point
     "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c",
     "0200000000000000000000000000000000000000000000000000000000000000a845c88bb0c592f9fd5b8bb7d7edfbc5a8c5d1624263a6690f9e5c35726cff04",
     false, false, false},
    {"wrong_message",  // a signature of another message
     "ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c",
     "7da42e02bc30358dd63d5b4471b18c496cb7bfa336a4cdc2a97984c2f8fe8beb6a58074026743b8174aead4af5e8f90a5fa27c8cfa2a4b713389f290542e5a00",
     false, false, false},
    {"noncanonical_r_small_a",  // R of order 4 written with y = p, A the identity, S = 0
     "0100000000000000000000000000000000000000000000000000000000000000",
     "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f0000000000000000000000000000000000000000000000000000000000000000",
     true, false, false},
};

std::vector<uint8_t> Message() { return testing::Hex(kMessageHex); }

TEST(Zip215, Cases) {
  const std::vector<uint8_t> msg = Message();
  for (const Case& c : kCases) {
    const Ed25519Public pub = HexArray<32>(c.pub);
    const Ed25519Signature sig = HexArray<64>(c.sig);
    EXPECT_EQ(Ed25519VerifyZIP215(pub, msg, sig), c.zip215) << c.name;
    EXPECT_EQ(Ed25519Verify(pub, msg, sig), c.sodium) << c.name;
  }
}

// Signatures of random keys and messages pass both verifiers; a flipped bit
// anywhere in key, signature or message fails both.
TEST(Zip215, AgreesWithStrictOnOrdinarySignatures) {
  for (int i = 0; i < 64; i++) {
    const Ed25519Private priv = NewEd25519Private();
    const Ed25519Public pub = Ed25519PublicOf(priv);
    std::vector<uint8_t> msg(static_cast<size_t>(i) * 7);
    RandomBytes(msg);
    Ed25519Signature sig = Ed25519Sign(priv, msg);
    ASSERT_TRUE(Ed25519VerifyZIP215(pub, msg, sig)) << i;
    ASSERT_TRUE(Ed25519Verify(pub, msg, sig)) << i;

    const std::array<uint8_t, 2> pick = RandomArray<2>();
    const size_t bit = (size_t{pick[0]} << 8 | pick[1]) % ((32 + 64 + msg.size()) * 8);
    Ed25519Public pub2 = pub;
    std::vector<uint8_t> msg2 = msg;
    Ed25519Signature sig2 = sig;
    uint8_t* target = bit < 256 ? &pub2[bit / 8] : bit < 768 ? &sig2[(bit - 256) / 8] : &msg2[(bit - 768) / 8];
    *target ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(Ed25519VerifyZIP215(pub2, msg2, sig2), Ed25519Verify(pub2, msg2, sig2)) << i << " bit " << bit;
    EXPECT_FALSE(Ed25519Verify(pub2, msg2, sig2)) << i << " bit " << bit;
  }
}

struct OracleAnswer {
  bool zip215 = false, strict = false;
};

// Runs the oracle on (pub, sig) pairs over the message; empty skip on success.
std::vector<OracleAnswer> RunOracle(const std::vector<std::pair<std::string, std::string>>& reqs, std::string* skip) {
  const char* src = getenv("VD_SOURCE_DIR");
  const std::string root = src ? src : ".";
  const std::string dir = root + "/build/oracles/ed25519";
  const std::string script = root + "/src/platform/crypto/ed25519_oracle/oracle.mjs";
  if (vdtest::FindTool("node").empty()) {
    *skip = "node is not installed (scripts/deps installs nodejs)";
    return {};
  }
  if (access((dir + "/node_modules/@noble/curves").c_str(), F_OK) != 0) {
    *skip = "the Ed25519 oracle is not installed in " + dir + " (run scripts/oracles)";
    return {};
  }
  std::string requests;
  for (const auto& [pub, sig] : reqs) requests += "verify " + pub + " " + sig + " " + std::string(kMessageHex) + "\n";
  const vdtest::ToolResult r = vdtest::RunTool({"env", "VD_ORACLE_DIR=" + dir, "node", script}, requests);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<OracleAnswer> out;
  std::istringstream lines(r.out);
  std::string zname, sname;
  int z = 0, s = 0;
  while (lines >> zname >> z >> sname >> s) out.push_back({z == 1, s == 1});
  return out;
}

TEST(Zip215, AgreesWithAnIndependentImplementation) {
  std::vector<std::pair<std::string, std::string>> reqs;
  for (const Case& c : kCases) reqs.emplace_back(c.pub, c.sig);
  std::string skip;
  const std::vector<OracleAnswer> answers = RunOracle(reqs, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(answers.size(), std::size(kCases));
  for (size_t i = 0; i < answers.size(); i++) {
    const Case& c = kCases[i];
    EXPECT_EQ(answers[i].strict, c.rfc8032) << c.name;
    if (c.oracle_agrees) {
      EXPECT_EQ(answers[i].zip215, c.zip215) << c.name;
    } else {
      EXPECT_NE(answers[i].zip215, c.zip215) << c.name << ": the oracle now hashes R as given; make the row plain";
    }
  }
}

}  // namespace
}  // namespace vd::platform::crypto
