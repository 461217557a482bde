#include "wgengine/rozivodod/testing.h"

#include "platform/fmt/fmt.h"
#include "platform/net/dial.h"

namespace vd::rozivodod {

PacketListener loopbackListener() {
  return [](const std::string& network, const std::string& address) -> Result<std::unique_ptr<PacketConn>> {
    const std::string host = network == "udp6" ? "[::1]" : "127.0.0.1";
    auto r = platform::net::ListenConfig{}.ListenUDP(network, host + address);
    if (!r.ok()) return r.error();
    return std::unique_ptr<PacketConn>(std::move(r).value());
  };
}

std::shared_ptr<veldcfg::DERPMap> stunOnlyRegion(const AddrPort& stun) {
  auto node = std::make_shared<veldcfg::DERPNode>();
  node->Name = "1a";
  node->RegionID = 1;
  node->HostName = "stun.invalid";
  node->IPv4 = stun.Address().String();
  node->IPv6 = "none";
  node->STUNPort = stun.Port();
  node->STUNOnly = true;
  auto reg = std::make_shared<veldcfg::DERPRegion>();
  reg->RegionID = 1;
  reg->RegionCode = "stun";
  reg->Nodes.push_back(node);
  reg->Nodes.SetPresent();
  auto dm = std::make_shared<veldcfg::DERPMap>();
  dm->Regions[1] = reg;
  return dm;
}

std::shared_ptr<veldcfg::DERPMap> pinnedRelayRegion(const std::string& ipv4, int derpPort, const std::string& leafHash,
                                                    const std::string& code, int stunPort) {
  auto node = std::make_shared<veldcfg::DERPNode>();
  node->Name = "1a";
  node->RegionID = 1;
  node->HostName = "relay.invalid";
  node->IPv4 = ipv4;
  node->IPv6 = "none";
  node->DERPPort = derpPort;
  if (stunPort) node->STUNPort = stunPort;
  node->CertName = "sha256-raw:" + leafHash;
  auto reg = std::make_shared<veldcfg::DERPRegion>();
  reg->RegionID = 1;
  reg->RegionCode = code;
  reg->Nodes.push_back(node);
  reg->Nodes.SetPresent();
  auto dm = std::make_shared<veldcfg::DERPMap>();
  dm->Regions[1] = reg;
  return dm;
}

bindReceivers::bindReceivers(Transport& c) : c_(c) {
  auto open = c.bind()->Open(0);
  if (!open.ok()) platform::Fatal(platform::Sprintf("bindReceivers: open: %v", open.error()));
  port_ = open->port;
  for (auto& fn : open->fns) {
    threads_.emplace_back([fn] {
      std::vector<uint8_t> buf(kBatchSize * 2048);
      std::vector<conn::ReceivedPacket> pkts(kBatchSize);
      while (!fn(buf, pkts).err) {
      }
    });
  }
}

Error bindReceivers::stop() {
  if (threads_.empty()) return {};
  Error err = c_.bind()->Close();
  for (auto& t : threads_) t.join();
  threads_.clear();
  return err;
}

}  // namespace vd::rozivodod
