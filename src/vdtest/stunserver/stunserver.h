// STUNServer: a STUN server for tests on one UDP socket. It answers every
// binding request that the probe's own codec accepts with a binding success
// response that carries the sender's address and port as XOR-MAPPED-ADDRESS,
// at once or after a delay the test sets, or not at all while dropping.
//
// UDPPeer: the probe's side of such a test, one UDP socket whose datagrams
// all go to a handler (the probe's ReceiveSTUNPacket) and whose Send serves
// as the probe's SendPacket.
//
//   vdtest::STUNServer stun;
//   ASSERT_FALSE(stun.Start());
//   vdtest::UDPPeer peer([&](auto pkt, auto from) { client.ReceiveSTUNPacket(pkt, from); });
//   ASSERT_FALSE(peer.Start());
//   client.SendPacket = peer.SendFunc();
//
// Both are thread-safe; Close (also from the destructor) stops the reader
// and waits for it and for every delayed answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/stun/stun.h"
#include "platform/error/error.h"
#include "platform/io/io.h"
#include "platform/net/conn.h"
#include "platform/sync/mutex.h"
#include "platform/task/task.h"
#include "platform/time/time.h"
#include "vdtime/clock.h"

namespace vd::vdtest {

using platform::Duration;
using platform::Error;
using platform::net::AddrPort;

// The binding success response for tx carrying mapped (XOR form).
std::vector<uint8_t> STUNResponse(const stun::TxID& tx, const AddrPort& mapped);

class STUNServer {
 public:
  // Listens on addr ("127.0.0.1:0": a free loopback port).
  explicit STUNServer(std::string addr = "127.0.0.1:0") : listen_(std::move(addr)) {}
  ~STUNServer() { Close(); }
  STUNServer(const STUNServer&) = delete;
  STUNServer& operator=(const STUNServer&) = delete;

  Error Start();
  void Close();
  AddrPort Addr() const { return addr_; }

  void SetDelay(Duration d) { delay_ns_ = d.Nanoseconds(); }
  void SetDrop(bool drop) { drop_ = drop; }
  // Binding requests received so far (answered or not).
  int Requests() const { return requests_; }

 private:
  void Serve();
  void Answer(const std::vector<uint8_t>& resp, const AddrPort& to);

  const std::string listen_;
  std::unique_ptr<platform::net::PacketConn> conn_;
  AddrPort addr_;
  std::thread reader_;
  std::atomic<int64_t> delay_ns_{0};
  std::atomic<bool> drop_{false};
  std::atomic<int> requests_{0};
  const vdtime::StdClock clock_;
  platform::WaitGroup delayed_;
  platform::Mutex mu_;
  std::vector<std::shared_ptr<vdtime::TimerController>> timers_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

class UDPPeer {
 public:
  using Handler = std::function<void(std::span<const uint8_t> pkt, const AddrPort& from)>;
  explicit UDPPeer(Handler h, std::string addr = "127.0.0.1:0") : handler_(std::move(h)), listen_(std::move(addr)) {}
  ~UDPPeer() { Close(); }
  UDPPeer(const UDPPeer&) = delete;
  UDPPeer& operator=(const UDPPeer&) = delete;

  Error Start();
  void Close();
  AddrPort Addr() const { return addr_; }

  platform::io::IoResult Send(std::span<const uint8_t> b, const AddrPort& to);
  // Send as a SendPacket function; it must not outlive the UDPPeer.
  std::function<platform::io::IoResult(std::span<const uint8_t>, const AddrPort&)> SendFunc() {
    return [this](std::span<const uint8_t> b, const AddrPort& to) { return Send(b, to); };
  }

 private:
  const Handler handler_;
  const std::string listen_;
  std::unique_ptr<platform::net::PacketConn> conn_;
  AddrPort addr_;
  std::thread reader_;
};

}  // namespace vd::vdtest
