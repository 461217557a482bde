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

  // A server certificate for names (DNS names, IP addresses, or e-mail
  // addresses: those with an "@"), valid from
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

#include <sys/types.h>

#include <functional>

namespace vd::platform::tls::testing {

// The path of a program on PATH, or empty (tests skip when a tool is missing).
std::string FindTool(const std::string& name);

struct ToolResult {
  int exit_code = -1;
  std::string out, err;
};
// Runs a program to its end with the given standard input (killed after
// timeout); output captured.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "",
                   Duration timeout = 60 * Second);

// A program running in the background, killed and reaped on destruction.
// Output goes to files that Output() reads.
class BackgroundTool {
 public:
  explicit BackgroundTool(const std::vector<std::string>& argv);
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;
  // Standard output and error so far.
  std::string Output() const;
  bool Running();
  // Writes to the program's standard input.
  void Input(const std::string& text);
  void CloseInput();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string out_path_;
};

// A TCP port that was free a moment ago on 127.0.0.1, for tools that cannot
// listen on port 0 and report it.
int FreePort();

// A server program listening on 127.0.0.1.
struct ToolServer {
  std::unique_ptr<BackgroundTool> tool;
  int port = 0;
};
// Starts the program that argv_for(port) describes on a free port and waits
// until the port accepts connections. When the program exits first (another
// process took the port meanwhile), tries again on another port. A null
// tool means it never came up.
ToolServer StartToolServer(const std::function<std::vector<std::string>(int port)>& argv_for);

}  // namespace vd::platform::tls::testing
