// ChangeRequestServer: a STUN server on two addresses and two ports that
// answers a binding request's CHANGE-REQUEST (RFC 5780: change IP, change
// port) from the other address and/or port, as a gateway's check for
// inbound filtering expects. Every answer carries the sender's address as
// XOR-MAPPED-ADDRESS and MAPPED-ADDRESS. Any binding request is answered,
// whatever software sent it.
//
//   vdtest::ChangeRequestServer s("203.0.113.2", "203.0.113.3");  // ports 3478 and 3479
//   ASSERT_FALSE(s.Start());
//
// Thread-safe; Close (also from the destructor) stops the readers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "platform/net/conn.h"

namespace vd::vdtest {

class ChangeRequestServer {
 public:
  ChangeRequestServer(std::string primary, std::string alternate, uint16_t port = 3478, uint16_t altPort = 3479)
      : ips_{std::move(primary), std::move(alternate)}, ports_{port, altPort} {}
  ~ChangeRequestServer() { Close(); }
  ChangeRequestServer(const ChangeRequestServer&) = delete;
  ChangeRequestServer& operator=(const ChangeRequestServer&) = delete;

  platform::Error Start();
  void Close();
  // Binding requests answered, and those that asked for a change.
  int Answered() const { return answered_; }
  int ChangeRequests() const { return changes_; }

  // The answer to a binding request from sender, or empty when req is none;
  // *change gets its CHANGE-REQUEST flags (4: address, 2: port).
  static std::vector<uint8_t> Answer(std::span<const uint8_t> req, const platform::net::AddrPort& sender,
                                     uint32_t* change);

 private:
  void Serve(size_t i);

  const std::array<std::string, 2> ips_;
  const std::array<uint16_t, 2> ports_;
  // Socket i*2+j: address i, port j.
  std::array<std::unique_ptr<platform::net::PacketConn>, 4> conns_;
  std::vector<std::thread> readers_;
  std::atomic<int> answered_{0};
  std::atomic<int> changes_{0};
  bool closed_ = false;
};

}  // namespace vd::vdtest
