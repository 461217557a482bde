// Test fixture: a throw-away certificate authority that issues server
// certificates for tests (made with OpenSSL at test time, P-256 keys).
#pragma once

#include <string>
#include <vector>

#include "platform/time/time.h"
#include "platform/tls/cert.h"

namespace vd::platform::tls::testing {

struct Issued {
  std::string cert_pem;  // the leaf, then the issuer unless it is self-signed
  std::string key_pem;
  std::string leaf_der;
  Certificate cert;
};

class TestCA {
 public:
  explicit TestCA(std::string common_name = "vd test root");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // A server certificate for names (DNS names or IP addresses), valid from
  // not_before to not_after (zero times: an hour ago to a day from now).
  Issued Issue(const std::vector<std::string>& names, Time not_before = Time(), Time not_after = Time());
  const std::string& CertPEM() const { return cert_pem_; }
  CertPool Pool() const;

  // A self-signed server certificate for names.
  static Issued SelfSigned(const std::vector<std::string>& names);

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string cert_pem_;
};

// Writes text to a new file in a fresh temporary directory; returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace vd::platform::tls::testing

#include <memory>
#include <utility>

#include "platform/net/conn.h"

namespace vd::platform::tls::testing {

// Two connected blocking stream sockets as Conns (socketpair), for tests that
// need no network. Close shuts the socket down, which wakes a blocked Read;
// deadlines are not supported (the setters do nothing).
std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> SocketPair();

}  // namespace vd::platform::tls::testing
