// Pebble: Debian's packaged ACME test authority, run as a black box on
// loopback with its DNS fixture (pebble-challtestsrv) as the authority's
// resolver, so that a test can publish dns-01 records and have every name
// lead to 127.0.0.1 (no AAAA answers: a test's tls-alpn-01 listener is on
// 127.0.0.1 alone). The authority's own HTTPS listener has a TestCA
// certificate, whose root is ListenerRootPEM(). Validation runs without its
// random sleeps (PEBBLE_VA_NOSLEEP) and every order gets fresh
// authorizations (PEBBLE_AUTHZREUSE=0), so each one proves its challenge;
// its 5% of refused nonces stay on.
#pragma once

#include <memory>
#include <string>

#include "platform/error/error.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::vdtest {

class Pebble {
 public:
  struct Options {
    // Where the authority connects for tls-alpn-01 (0: a port nobody uses).
    int tls_port = 0;
    // Lifetime of issued certificates in seconds (0: the authority's default).
    int validity_seconds = 0;
  };
  // Null, with *why set, when the programs are missing or do not come up.
  static std::unique_ptr<Pebble> Start(const Options& opts, std::string* why);
  ~Pebble();

  std::string DirectoryURL() const;
  // The DNS fixture's address (127.0.0.1:port), which answers its TXT
  // records and every A question with 127.0.0.1.
  std::string DNSAddr() const { return "127.0.0.1:" + std::to_string(dns_port_); }
  const std::string& ListenerRootPEM() const { return ca_.CertPEM(); }
  // Publishes (or removes) a TXT record at host (with or without the final dot).
  platform::Error SetTXT(const std::string& host, const std::string& value);
  platform::Error ClearTXT(const std::string& host);
  // Both programs' output so far, for a failing test's message.
  std::string Output() const;

 private:
  Pebble() = default;
  TestCA ca_{"pebble listener root"};
  TempDir dir_{"pebble"};
  ToolServer dns_;
  int dns_port_ = 0;
  ToolServer acme_;
};

}  // namespace vd::vdtest
