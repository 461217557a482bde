#include "vdtest/conntest/conn_pairs.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/net/dial.h"
#include "platform/net/errors.h"
#include "platform/tls/tls.h"
#include "vdtest/certs/test_ca.h"

namespace vd::vdtest {

namespace net = platform::net;
namespace io = platform::io;
namespace tls = platform::tls;
using platform::Error;
using platform::Fatal;
using platform::Time;

ConnPair TCPPair() {
  auto l = net::Listen("tcp", "127.0.0.1:0");
  if (!l.ok()) Fatal("TCPPair: listen: " + l.error().Message());
  platform::Result<std::unique_ptr<net::Conn>> accepted = net::ErrClosed;
  std::thread t([&] { accepted = (*l)->Accept(); });
  auto dialed = net::Dialer{}.DialUntil("tcp", (*l)->Addr().String(), Time());
  t.join();
  (void)(*l)->Close();  // the pair is made; the listener has no further use
  if (!dialed.ok()) Fatal("TCPPair: dial: " + dialed.error().Message());
  if (!accepted.ok()) Fatal("TCPPair: accept: " + accepted.error().Message());
  return {std::move(*dialed), std::move(*accepted)};
}

HeldLoopbackPort::HeldLoopbackPort(const char* what, int type, bool reuse_addr, bool connect_self) {
  fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fatal(std::string(what) + ": socket: " + std::to_string(errno));
  const int on = 1;
  if (reuse_addr && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    Fatal(std::string(what) + ": setsockopt: " + std::to_string(errno));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Fatal(std::string(what) + ": bind: " + std::to_string(errno));
  }
  if (connect_self && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Fatal(std::string(what) + ": connect: " + std::to_string(errno));
  }
  port_ = ntohs(sa.sin_port);
}

HeldLoopbackPort::~HeldLoopbackPort() { ::close(fd_); }

std::string HeldLoopbackPort::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

RefusingTCPPort::RefusingTCPPort() : HeldLoopbackPort("RefusingTCPPort", SOCK_STREAM, false, false) {}

ReservedTCPPort::ReservedTCPPort() : HeldLoopbackPort("ReservedTCPPort", SOCK_STREAM, true, false) {}

RefusingUDPPort::RefusingUDPPort() : HeldLoopbackPort("RefusingUDPPort", SOCK_DGRAM, false, true) {}

ConnPair TLSPair(ConnPair inner) {
  // One authority and certificate for every pair of the process.
  static TestCA* const ca = new TestCA("vd conn suite");
  static const Issued* const cert = new Issued(ca->Issue({"conn.test"}));
  tls::Config ccfg;
  ccfg.server_name = "conn.test";
  ccfg.root_cas = ca->Pool();
  tls::Config scfg;
  scfg.certificates = {cert->cert};
  std::unique_ptr<tls::Conn> client = tls::Client(std::move(inner.first), ccfg);
  std::unique_ptr<tls::Conn> server = tls::Server(std::move(inner.second), scfg);
  Error server_err;
  std::thread t([&] {
    server_err = server->Handshake();
    if (server_err) (void)server->Close();  // lets a waiting client fail
  });
  Error client_err = client->Handshake();
  if (client_err) (void)client->Close();
  t.join();
  if (client_err || server_err) return {};
  return {std::move(client), std::move(server)};
}

namespace {

class FdConn final : public net::Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { close(fd_); }
  net::IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (closed_) return {0, net::ErrClosed};
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), Error()};
      if (n == 0) return {0, closed_ ? net::ErrClosed : io::ErrEOF};
      if (errno != EINTR) return {0, net::NewSyscallError("read", errno)};
    }
  }
  net::IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_) return {done, net::ErrClosed};
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, net::NewSyscallError("write", errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }
  Error Close() override {
    if (closed_.exchange(true)) return net::ErrClosed;
    shutdown(fd_, SHUT_RDWR);
    return {};
  }
  Error CloseWrite() override {
    shutdown(fd_, SHUT_WR);
    return {};
  }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::NetAddr LocalAddr() const override { return net::NetAddr("pipe", "local"); }
  net::NetAddr RemoteAddr() const override { return net::NetAddr("pipe", "remote"); }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

ConnPair SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fatal("socketpair failed");
  return {std::make_unique<FdConn>(fds[0]), std::make_unique<FdConn>(fds[1])};
}

}  // namespace vd::vdtest
