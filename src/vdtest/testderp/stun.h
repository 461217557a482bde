// STUNListener: the test relay's STUN service on one UDP socket, as a relay
// node offers it on its relay map's STUN port. Every binding request of any
// STUN client (ParseAnyBindingRequest) is answered with a binding success
// response carrying the request's source address and port
// (XOR-MAPPED-ADDRESS); every other datagram is dropped.
//
//   auto stun = STUNListener::Listen("127.0.0.1", 0);   // a free port
//   node->STUNPort = (*stun)->Port();
//
// Thread-safe. Close (also from the destructor) ends the reader and waits
// for it; no answer is sent after it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/error/error.h"
#include "platform/net/conn.h"

namespace vd::testderp {

class STUNListener {
 public:
  // Listens on host:port (port 0: a free one).
  static platform::Result<std::unique_ptr<STUNListener>> Listen(const std::string& host, int port);
  ~STUNListener();
  STUNListener(const STUNListener&) = delete;
  STUNListener& operator=(const STUNListener&) = delete;

  int Port() const { return port_; }
  // Binding requests answered (each counted before its answer is sent), and
  // datagrams dropped as no binding request.
  uint64_t Answered() const { return answered_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }
  void Close();

 private:
  explicit STUNListener(std::unique_ptr<platform::net::PacketConn> conn);
  void Serve();

  std::unique_ptr<platform::net::PacketConn> conn_;
  int port_ = 0;
  std::atomic<uint64_t> answered_{0}, dropped_{0};
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

}  // namespace vd::testderp
