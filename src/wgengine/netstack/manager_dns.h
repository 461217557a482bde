// The node's in-network DNS service: the stack hands the DNS manager the
// queries on the service addresses, over UDP and TCP.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "net/dns/manager.h"
#include "wgengine/netstack/impl.h"

namespace vd::netstack {

class ManagerDNS final : public DNSService {
 public:
  explicit ManagerDNS(std::shared_ptr<dns::Manager> m) : m_(std::move(m)) {}
  void HandleTCPConn(std::unique_ptr<platform::net::Conn> c, AddrPort client) override {
    m_->HandleTCPConn(std::move(c), client);
  }
  // The manager's own context bounds the query: it ends when the manager
  // goes down.
  platform::Result<std::vector<uint8_t>> Query(std::span<const uint8_t> msg, std::string_view protocol,
                                               AddrPort client) override {
    return m_->Query(platform::Background(), msg, protocol, client);
  }

 private:
  const std::shared_ptr<dns::Manager> m_;
};

}  // namespace vd::netstack
