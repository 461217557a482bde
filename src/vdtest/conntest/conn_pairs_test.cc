// The held loopback ports: each keeps its port from every other socket for
// as long as it lives, and refuses what it is there to refuse.
#include "vdtest/conntest/conn_pairs.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/context/context.h"
#include "platform/net/dial.h"
#include "platform/net/errors.h"

namespace vd::vdtest {
namespace {

namespace net = platform::net;

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The errno of a plain bind (neither SO_REUSEADDR nor SO_REUSEPORT) to
// 127.0.0.1:port, or 0 when it binds.
int PlainBindErrno(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  const int err = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The error of a TCP dial to the port (none when it connects).
platform::Error DialTCP(uint16_t port) {
  auto c = net::Dial(platform::Background(), "tcp4", Loopback(port));
  return c.ok() ? platform::Error() : c.error();
}

TEST(HeldPorts, TCPPortsRefuseDialsAndNoOtherSocketBindsThem) {
  const RefusingTCPPort refusing;
  const ReservedTCPPort reserved;
  for (const auto& [name, port] : {std::pair{"refusing", refusing.Port()}, std::pair{"reserved", reserved.Port()}}) {
    SCOPED_TRACE(name);
    ASSERT_NE(port, 0);
    const platform::Error dialed = DialTCP(port);
    EXPECT_TRUE(net::IsErrno(dialed, ECONNREFUSED)) << dialed.Message();
    EXPECT_EQ(PlainBindErrno(SOCK_STREAM, port), EADDRINUSE);
  }
  EXPECT_NE(refusing.Port(), reserved.Port());
  auto listener = net::Listen("tcp4", Loopback(refusing.Port()));
  EXPECT_FALSE(listener.ok()) << "a refusing port takes no listener";
}

// The listener the reserved port is kept for binds and accepts; while it
// listens no second listener shares the port, and once it is closed the
// port refuses again and is still held.
TEST(HeldPorts, AReservedPortTakesOneListenerThatSetsSO_REUSEADDR) {
  const ReservedTCPPort reserved;
  {
    auto l = net::Listen("tcp4", Loopback(reserved.Port()));
    ASSERT_TRUE(l.ok()) << l.error().Message();
    auto c = net::Dial(platform::Background(), "tcp4", Loopback(reserved.Port()));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto accepted = (*l)->Accept();  // the dial is queued already
    ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
    EXPECT_EQ((*accepted)->RemoteAddr().String(), (*c)->LocalAddr().String());
    auto second = net::Listen("tcp4", Loopback(reserved.Port()));
    ASSERT_FALSE(second.ok()) << "two listeners share the port";
    EXPECT_TRUE(net::IsErrno(second.error(), EADDRINUSE)) << second.error().Message();
    EXPECT_FALSE((*l)->Close());
  }
  const platform::Error dialed = DialTCP(reserved.Port());
  EXPECT_TRUE(net::IsErrno(dialed, ECONNREFUSED)) << dialed.Message();
  EXPECT_EQ(PlainBindErrno(SOCK_STREAM, reserved.Port()), EADDRINUSE);
}

TEST(HeldPorts, ARefusingUDPPortRefusesDatagramsAndNoOtherSocketBindsIt) {
  const RefusingUDPPort refusing;
  ASSERT_NE(refusing.Port(), 0);
  auto c = net::Dial(platform::Background(), "udp4", Loopback(refusing.Port()));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_FALSE((*c)->SetReadDeadline(platform::Time::Now().Add(30 * platform::Second)));
  const uint8_t query[] = {1, 2, 3};
  ASSERT_FALSE((*c)->Write(query).err);
  uint8_t buf[8];
  const platform::io::IoResult got = (*c)->Read(buf);
  EXPECT_TRUE(net::IsErrno(got.err, ECONNREFUSED)) << got.err.Message();
  EXPECT_EQ(PlainBindErrno(SOCK_DGRAM, refusing.Port()), EADDRINUSE);
  auto shared = net::ListenConfig{.reuse_port = true}.ListenUDP("udp4", Loopback(refusing.Port()));
  EXPECT_FALSE(shared.ok()) << "a socket with SO_REUSEPORT shares the port";
}

}  // namespace
}  // namespace vd::vdtest
