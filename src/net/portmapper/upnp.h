// The UPnP side of the port mapper: reading SSDP discovery replies during the
// probe, ordering and remembering the devices found, and, when NAT-PMP and
// PCP give no mapping, a UDP mapping through a device's WAN connection
// service (igd.h does the SOAP).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/portmapper/igd.h"
#include "net/portmapper/mapping.h"
#include "platform/error/error.h"
#include "types/logger/logger.h"
#include "vdtime/clock.h"

namespace vd::portmapper {

using platform::Error;
using platform::Result;

// One discovery reply as stored: its Location, Server and USN headers (empty
// when absent).
struct uPnPDiscoResponse {
  std::string Location;
  std::string Server;
  std::string USN;
  std::string String() const;
  friend bool operator==(const uPnPDiscoResponse&, const uPnPDiscoResponse&) = default;
};

// Reads a datagram as an HTTP/1.x response head.
Result<uPnPDiscoResponse> parseUPnPDiscoResponse(std::span<const uint8_t> pkt);
// One discovery reply heard by the probe from src: counted and read; a reply
// that reads well sets *sawUPnP and is collected, at most 11 per probe.
void handleUPnPResponse(const logger::Logf& logf, const AddrPort& src, const Addr& gw, std::span<const uint8_t> pkt,
                        bool* sawUPnP, std::vector<uPnPDiscoResponse>& collected);
// Sorted by USN descending, then Location and Server ascending; of each run
// with equal Location and Server only the first stays.
std::vector<uPnPDiscoResponse> processUPnPResponses(std::vector<uPnPDiscoResponse> metas);

// The SSDP searches the probe sends: every service, and gateways.
std::string_view uPnPPacketAllServices();
std::string_view uPnPPacketIGD();
inline constexpr uint16_t kSSDPPort = 1900;
inline constexpr std::string_view kSSDPMulticast = "239.255.255.250";

// The kinds of WAN connection service, in the order they are preferred.
enum class upnpKind : uint8_t {
  WANIPConnection2,
  WANIPConnection1,
  WANPPPConnection1,
  legacyWANPPPConnection1,
  legacyWANIPConnection1,
};
std::string_view String(upnpKind k);
std::string_view serviceTypeOf(upnpKind k);

// What the mapper needs of a WAN connection service.
class upnpClient {
 public:
  upnpClient(upnpKind kind, igd::ServiceClient sc) : kind_(kind), sc_(std::move(sc)) {}
  upnpKind kind() const { return kind_; }
  const igd::ServiceClient& service() const { return sc_; }

  Error AddPortMappingCtx(const Context& ctx, std::string_view remoteHost, uint16_t externalPort,
                          std::string_view protocol, uint16_t internalPort, std::string_view internalClient,
                          bool enabled, std::string_view description, uint32_t leaseSeconds) const;
  // WANIPConnection version 2 only: the port the gateway chose.
  Result<uint16_t> AddAnyPortMappingCtx(const Context& ctx, std::string_view remoteHost, uint16_t externalPort,
                                        std::string_view protocol, uint16_t internalPort,
                                        std::string_view internalClient, bool enabled, std::string_view description,
                                        uint32_t leaseSeconds) const;
  Error DeletePortMappingCtx(const Context& ctx, std::string_view remoteHost, uint16_t externalPort,
                             std::string_view protocol) const;
  Result<std::string> GetExternalIPAddressCtx(const Context& ctx) const;
  struct statusInfo {
    std::string status;
    std::string lastConnectionError;
    uint32_t uptime = 0;
  };
  // A missing or malformed NewUptime is the action's error, returned with
  // the two texts.
  std::pair<statusInfo, Error> GetStatusInfoCtx(const Context& ctx) const;

 private:
  const upnpKind kind_;
  const igd::ServiceClient sc_;
};

class upnpMapping final : public mapping {
 public:
  AddrPort External() const override { return external; }
  Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override;
  std::string_view MappingType() const override { return "upnp"; }
  // DeletePortMapping of the external port; the answer is ignored.
  void Release(const Context& ctx) const override;
  Time RenewAfter() const override { return renewAfter; }

  Addr gw;
  AddrPort external;
  AddrPort internal;
  Time goodUntil;
  Time renewAfter;
  std::shared_ptr<const igd::RootDevice> rootDev;
  igd::URL loc;
  std::shared_ptr<const upnpClient> client;
};

// Fetches the device description of one discovery reply, repointed at the
// gateway when it names another address. No description and no error when
// UPnP is off or the reply has no Location.
Result<std::pair<std::shared_ptr<const igd::RootDevice>, igd::URL>> getUPnPRootDevice(
    const Context& ctx, const logger::Logf& logf, bool verbose, bool disableUPnP, const Addr& gw,
    const uPnPDiscoResponse& meta, const vdtime::Clock& clock);

// The WAN connection service to use, and its external address when the
// choice asked for it (see upnp.cc).
struct selectedService {
  std::shared_ptr<const upnpClient> client;  // none: no supported service
  Addr external;
};
// Its service clients send through the context's HTTP client.
selectedService selectBestService(const Context& ctx, const logger::Logf& logf, const igd::RootDevice& root,
                                  const igd::URL& loc);
bool serviceIsConnected(const Context& ctx, const upnpClient& c);

// Adds the mapping, AddAnyPortMapping on a version 2 service: the port
// obtained. A requested port below 1024 is replaced by a random one in
// 1024..65534.
Result<uint16_t> addAnyPortMapping(const Context& ctx, const upnpClient& c, uint16_t externalPort,
                                   uint16_t internalPort, std::string_view internalClient, uint32_t leaseSeconds);

// The UPnP error code a SOAP fault carries.
std::pair<int, bool> getUPnPErrorCode(const Error& err);

}  // namespace vd::portmapper
