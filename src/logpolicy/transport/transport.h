// The upload transport of the log uploaders: HTTPS with TLS 1.3 only, the
// system proxy when the proxy feature is built in, at most 2 idle
// connections kept for an hour, and a dialer that falls back to bootstrap
// DNS when normal name resolution fails for the service's own hosts.
//
// In a test binary, or with VD_NO_LOGS_NO_SUPPORT, New gives a transport
// that answers 200 to everything without leaving the process, so tests never
// upload by accident; tests of the real transport call newRealTransport.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health/health.h"
#include "logtail/transport.h"
#include "net/netmon/monitor.h"
#include "net/netx/netx.h"
#include "platform/net/ip.h"
#include "platform/tls/tls.h"
#include "types/logger/logger.h"

namespace vd::logpolicy {

struct TransportOptions {
  // The log service's host; not consulted.
  std::string Host;
  // Interface binding and the bootstrap resolver's network-down test;
  // null: a static monitor.
  std::shared_ptr<netmon::Monitor> NetMon;
  health::Tracker Health;
  // Dial failures and bootstrap use; unset: the process's standard log.
  logger::Logf Logf;
  // The TLS settings to start from.
  std::optional<platform::tls::Config> TLSClientConfig;

  std::shared_ptr<logtail::UploadTransport> New() const;
};

// Takes every request and answers "200 OK" with no headers and no body,
// having read and closed the request body.
std::shared_ptr<logtail::UploadTransport> NoopPretendSuccessTransport();

// The dialer for an upload transport (see the header comment).
netx::DialFunc MakeDialFunc(std::shared_ptr<netmon::Monitor> netMon, logger::Logf logf);

// The parts of the dial procedure, so that tests can replace them.
struct dialParts {
  netx::DialFunc cached;  // through the log dialer's caching resolver
  netx::DialFunc direct;  // literal addresses only
  std::function<platform::Result<std::vector<platform::net::Addr>>(const platform::Context& ctx,
                                                                   const std::string& host)>
      bootstrap;
  logger::Logf logf;
};
// One dial: the cached dial; after its failure, for the service's own hosts
// only, a bootstrap lookup and a dial of its answers.
platform::Result<netx::ConnPtr> dialContext(const platform::Context& ctx, const std::string& network,
                                            const std::string& address, const dialParts& p);

// New without the test-binary and knob checks.
std::shared_ptr<logtail::UploadTransport> newRealTransport(const TransportOptions& opts);

}  // namespace vd::logpolicy
