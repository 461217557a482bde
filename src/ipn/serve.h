// The serve configuration of one login profile: TCP forwarding, HTTP(S)
// handlers per host:port, per-service configurations, public ingress and the
// foreground sessions of notification watchers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/json/json.h"
#include "veldcfg/capmap.h"
#include "veldcfg/portrange.h"

namespace vd::ipn {

namespace json = platform::json;

// "host:port", such as a node's DNS name and a port.
using HostPort = std::string;

struct TCPPortHandler {
  bool HTTPS = false;
  bool HTTP = false;
  std::string TCPForward;  // host:port, or "unix:" and a socket path
  std::string TerminateTLS;
  int ProxyProtocol = 0;

  VD_JSON_RECORD(TCPPortHandler, (HTTPS, OmitEmpty), (HTTP, OmitEmpty), (TCPForward, OmitEmpty),
                 (TerminateTLS, OmitEmpty), (ProxyProtocol, OmitEmpty))
};
using TCPPortHandlerView = TCPPortHandler::View;

struct HTTPHandler {
  std::string Path;
  std::string Proxy;
  std::string Text;
  json::List<veldcfg::PeerCapability> AcceptAppCaps;
  std::string Redirect;

  VD_JSON_RECORD(HTTPHandler, (Path, OmitEmpty), (Proxy, OmitEmpty), (Text, OmitEmpty),
                 (AcceptAppCaps, OmitEmpty), (Redirect, OmitEmpty))
};
using HTTPHandlerView = HTTPHandler::View;

struct WebServerConfig {
  json::Map<std::string, std::shared_ptr<HTTPHandler>> Handlers;  // by mount path

  VD_JSON_RECORD(WebServerConfig, (Handlers))
};
using WebServerConfigView = WebServerConfig::View;

using TCPHandlers = json::Map<uint16_t, std::shared_ptr<TCPPortHandler>>;
using WebConfigs = json::Map<HostPort, std::shared_ptr<WebServerConfig>>;

struct ServiceConfig {
  TCPHandlers TCP;
  WebConfigs Web;
  bool Tun = false;  // every protocol and port

  // The ports the service uses: one any-protocol full range for Tun, else
  // the TCP ports (0 left out) merged into consecutive ranges.
  json::List<veldcfg::ProtoPortRange> ServicePortRange() const;

  VD_JSON_RECORD(ServiceConfig, (TCP, OmitEmpty), (Web, OmitEmpty), (Tun, OmitEmpty))
};
using ServiceConfigView = ServiceConfig::View;

struct ServeConfig {
  TCPHandlers TCP;
  WebConfigs Web;
  json::Map<veldcfg::ServiceName, std::shared_ptr<ServiceConfig>> Services;
  json::Map<HostPort, bool> AllowDevivi;
  // Foreground sessions by watch session ID.
  json::Map<std::string, std::shared_ptr<ServeConfig>> Foreground;
  // The entity tag as last read through the local API; never written.
  std::string ETag;

  bool HasPathHandler() const;
  bool IsServingUnixAny() const;
  bool IsDeviviOn() const;

  // The service's handler for port, or nullptr.
  const TCPPortHandler* FindServiceTCP(const veldcfg::ServiceName& svc, uint16_t port) const;
  const WebServerConfig* FindServiceWeb(const veldcfg::ServiceName& svc, const HostPort& hp) const;
  // The handler for port from the first foreground session that has one.
  const TCPPortHandler* FindForegroundTCP(uint16_t port) const;
  // FindForegroundTCP, else TCP's handler for port.
  const TCPPortHandler* FindTCP(uint16_t port) const;
  // The first foreground session's configuration for hp, else Web's.
  const WebServerConfig* FindWeb(const HostPort& hp) const;
  // Whether AllowDevivi (here or in a foreground session) has any entry.
  bool HasAllowDevivi() const;
  bool HasDeviviForTarget(const HostPort& hp) const;
  // Every (port, handler) of TCP, then of each foreground session's TCP;
  // stops when fn returns false.
  void TCPs(const std::function<bool(uint16_t, const TCPPortHandler*)>& fn) const;
  // Every (host:port, config) of Web, then the foreground sessions', then
  // each service's; stops when fn returns false.
  void Webs(const std::function<bool(const HostPort&, const WebServerConfig*)>& fn) const;

  VD_JSON_RECORD(ServeConfig, (TCP, OmitEmpty), (Web, OmitEmpty), (Services, OmitEmpty),
                 (AllowDevivi, OmitEmpty), (Foreground, OmitEmpty), (ETag, "-"))
};
using ServeConfigView = ServeConfig::View;

}  // namespace vd::ipn
