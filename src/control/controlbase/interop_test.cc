// The node's handshake and records against an independent implementation of
// control's side: testdata/noise_responder.py, written from the Noise
// framework's definitions with Python's hashlib, hmac and cryptography.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "control/controlbase/client.h"
#include "net/memnet/memnet.h"
#include "platform/crypto/rand.h"
#include "vdtest/tools/tools.h"

namespace vd::controlbase {
namespace {

using vdtest::FindTool;
using vdtest::RunTool;

// Lowercase, two digits per byte: 0x0a becomes "0a".
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Takes the digits in pairs. An odd digit at the end is dropped, and std::stoi throws on a pair
// that does not start with a hex digit, which fails the test.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// A newline at the end of the text adds no empty element, so "ab\n" gives one line. The size
// checks below rely on that.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Interop, HandshakeAndRecordsWithAnIndependentResponder) {
  const std::string python = FindTool("python3");
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  if (RunTool({python, "-c", "import cryptography"}).exit_code != 0) GTEST_SKIP() << "python3-cryptography is missing";
  const char* src = std::getenv("VD_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "VD_SOURCE_DIR is not set (ctest sets it)";
  const std::string script = std::string(src) + "/src/control/controlbase/testdata/noise_responder.py";
  const key::MachinePrivate machine = key::NewMachine(), control = key::NewMachine();
  // The script gets the bare digits, so the text form's prefix is cut off.
  const std::string control_hex = control.MarshalText().substr(std::string("privkey:").size());
  // Drawn once and passed to both runs of the script: with a new ephemeral key in the second run,
  // the node's record could not be opened.
  const std::string ephemeral_hex = Hex(platform::crypto::RandomArray<32>());

  Result<Deferred> d = ClientDeferred(machine, control.Public(), 152);
  ASSERT_TRUE(d.ok());
  const std::string init_hex = Hex(d->initiation);
  auto first = RunTool({python, script, control_hex, ephemeral_hex}, init_hex + "\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::vector<std::string> out = Lines(first.out);
  ASSERT_EQ(out.size(), 1u);

  auto [client_end, server_end] = memnet::NewConn("interop", 1 << 16);
  // The response is written before the continuation runs, because both ends are driven from this
  // one thread and nobody could supply it later.
  ASSERT_FALSE(server_end->Write(Bytes(Unhex(out[0]))).err);
  Result<std::unique_ptr<Conn>> c = std::move(d->cont)(platform::Background(), std::move(client_end));
  ASSERT_TRUE(c.ok()) << c.error().Message();

  const std::string hello = "hello from the node";
  ASSERT_FALSE((*c)->Write(Bytes(hello)).err);
  // Header, text and tag: 3 + 19 + 16 = 38 bytes.
  std::string rec(kHeaderLen + hello.size() + kTagLen, '\0');
  ASSERT_FALSE(platform::io::ReadFull(*server_end, std::span(reinterpret_cast<uint8_t*>(rec.data()), rec.size())).err);

  // The same handshake again (the responder's keys are fixed), now with the
  // node's record.
  auto second = RunTool({python, script, control_hex, ephemeral_hex}, init_hex + "\n" + Hex(Bytes(rec)) + "\n");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  out = Lines(second.out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(Unhex(out[1]), hello);
  // Both records arrive in one write, so the connection has to find the border between them from
  // their headers.
  ASSERT_FALSE(server_end->Write(Bytes(Unhex(out[2]) + Unhex(out[3]))).err);
  // The expected text is 57 bytes, three times 19: the greeting reversed, then the greeting twice.
  // Only the joined stream is compared, not how it was split into records.
  std::string got(hello.size() * 3, '\0');
  ASSERT_FALSE(platform::io::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())).err);
  EXPECT_EQ(got, std::string(hello.rbegin(), hello.rend()) + hello + hello);
}

}  // namespace
}  // namespace vd::controlbase
