// CloudInfo: the public addresses a cloud provider gives this machine that
// its interfaces do not show, read from the provider's instance metadata
// service, so the peer transport can offer them as endpoint candidates.
// Only the kind "aws" is asked (a token first, then the interfaces'
// addresses); for any other kind nothing is asked. The cloud detection of
// this platform finds no cloud, so New's client asks nothing.
//
// Thread-safe; nothing is cached or retried: each call asks again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/http/client.h"
#include "platform/net/addr.h"
#include "types/logger/logger.h"

namespace vd::cloudinfo {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::net::Addr;

// The instance metadata service: plain HTTP to the provider's link-local
// address.
inline constexpr const char* kMetadataEndpoint = "http://169.254.169.254";

class CloudInfo {
 public:
  // cloud: the cloud kind ("aws", or empty); endpoint: the metadata
  // service's base address, without a path.
  CloudInfo(logger::Logf logf, std::string cloud, std::string endpoint);

  // The cloud's public addresses for this machine, IPv4 before IPv6, each
  // family ascending; none outside a cloud that is asked.
  Result<std::vector<Addr>> GetPublicIPs(const Context& ctx);

 private:
  Result<std::vector<Addr>> getAWS(const Context& ctx);
  Result<std::vector<std::string>> getAWSMetadata(const Context& ctx, const std::string& token,
                                                  const std::string& path);

  std::unique_ptr<platform::http::Transport> transport_;
  platform::http::Client client_;
  logger::Logf logf_;
  std::string cloud_;
  std::string endpoint_;
};

// The cloud kind of this host, detected once: never a cloud on this
// platform.
std::string DetectCloud();

// A client for this host's cloud (DetectCloud) at kMetadataEndpoint; its
// connections are not kept and connect within 2 s.
std::unique_ptr<CloudInfo> New(logger::Logf logf);

}  // namespace vd::cloudinfo
