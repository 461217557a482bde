// NetAddr: the endpoint name of any transport.
//
// Every Conn and Listener reports its ends as a NetAddr: the network's name
// ("tcp", "udp", "pipe", "unix", ...) and the endpoint's text. Transports over
// IP also carry the AddrPort, so callers that need the IP and port read it
// without parsing; other transports leave it invalid.
#pragma once

#include <string>

#include "platform/net/addr_port.h"

namespace vd::platform::net {

class NetAddr {
 public:
  // No address ("<nil>").
  NetAddr() = default;
  // A non-IP endpoint (a pipe's name, a socket path).
  NetAddr(std::string network, std::string text) : network_(std::move(network)), text_(std::move(text)) {}
  // An IP endpoint; the text is ap.String().
  NetAddr(std::string network, AddrPort ap) : network_(std::move(network)), text_(ap.String()), ap_(ap) {}

  // Empty for the absent address.
  bool IsEmpty() const { return network_.empty() && text_.empty(); }
  const std::string& Network() const { return network_; }
  // The endpoint's text; "<nil>" for the absent address.
  std::string String() const { return IsEmpty() ? std::string("<nil>") : text_; }
  // The IP address and port; invalid for non-IP transports.
  const AddrPort& IPPort() const { return ap_; }

  friend bool operator==(const NetAddr&, const NetAddr&) = default;

 private:
  std::string network_;
  std::string text_;
  AddrPort ap_;
};

}  // namespace vd::platform::net
