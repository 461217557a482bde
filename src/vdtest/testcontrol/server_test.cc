// The test control server's own surface: the key endpoint, a refused
// handshake, the early payload's layout, and Close while a hook waits.
#include "vdtest/testcontrol/server.h"

#include <gtest/gtest.h>

#include <atomic>

#include "control/controlhttp/controlhttp.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "vdtest/wait/wait_until.h"

namespace vd::testcontrol {
namespace {

TEST(TestControl, KeyEndpoint) {
  Server s;
  ASSERT_FALSE(s.Start());
  platform::http::Client c;
  auto resp = c.Get(platform::Background(), s.URL() + "/key?v=152");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
  auto body = platform::http::ReadAll(*resp->body);
  ASSERT_TRUE(body.ok());
  // The two keys come back through JSON and are compared with the server's own, and must differ,
  // so a reply that sent one key in both fields fails the test.
  veldcfg::OverTLSPublicKeyResponse keys;
  ASSERT_FALSE(platform::json::Unmarshal(*body, keys)) << *body;
  EXPECT_EQ(keys.PublicKey, s.ControlKey());
  EXPECT_EQ(keys.LegacyPublicKey, s.LegacyKey());
  EXPECT_NE(keys.PublicKey, keys.LegacyPublicKey);
}

TEST(TestControl, HookRefusesAHandshake) {
  Server s;
  // A returned text refuses the handshake and nullopt accepts it.
  s.check_handshake = [](const key::MachinePublic&, uint16_t version) -> std::optional<std::string> {
    if (version < 152) return "unsupported protocol version " + std::to_string(version);
    return std::nullopt;
  };
  ASSERT_FALSE(s.Start());
  controlhttp::Dialer d;
  d.Hostname = s.Host();
  d.HTTPPort = s.HTTPPort();
  d.HTTPSPort = "none";
  d.MachineKey = key::NewMachine();
  d.ControlKey = s.ControlKey();
  // One below the hook's bound of 152, so the hook returns its text, which the dial error below
  // must carry.
  d.ProtocolVersion = 151;
  auto c = d.Dial(platform::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "all connection attempts failed (http: server error: \"unsupported protocol version 151\")");
  EXPECT_EQ(s.Handshakes(), 0);
}

TEST(TestControl, EarlyPayloadLayout) {
  const std::string p = EncodeEarlyPayload(veldcfg::EarlyNoise());
  const std::string json = platform::json::Marshal(veldcfg::EarlyNoise());
  // 9 is the five marker bytes plus the four length bytes.
  ASSERT_EQ(p.size(), 9 + json.size());
  EXPECT_EQ(p.substr(0, 5), std::string("\xff\xff\xffVD", 5));
  // Big-endian: the three zeros hold only while the empty record's JSON is shorter than 256 bytes.
  EXPECT_EQ(p.substr(5, 4), std::string({0, 0, 0, static_cast<char>(json.size())}));
  EXPECT_EQ(p.substr(9), json);
}

TEST(TestControl, CloseWakesAHookBlockedOnItsConnection) {
  Server s;
  // Atomic because the hook sets it on the connection's thread while the test thread polls it.
  std::atomic<bool> in_hook{false};
  s.on_noise_conn = [&](controlbase::Conn& c) {
    in_hook = true;
    uint8_t b[16];
    (void)c.Read(b);  // until Close
  };
  ASSERT_FALSE(s.Start());
  controlhttp::Dialer d;
  d.Hostname = s.Host();
  d.HTTPPort = s.HTTPPort();
  d.HTTPSPort = "none";
  d.MachineKey = key::NewMachine();
  d.ControlKey = s.ControlKey();
  auto c = d.Dial(platform::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Without this wait, Close could run before the hook was entered, and the test would pass with
  // no hook there to wake.
  ASSERT_TRUE(vdtest::WaitUntil([&] { return in_hook.load(); }));
  s.Close();  // returns: the hook's read was woken
  uint8_t b[1];
  // The client's end must notice the closing too, as a read error.
  EXPECT_TRUE((*c)->Read(b).err);
}

}  // namespace
}  // namespace vd::testcontrol
