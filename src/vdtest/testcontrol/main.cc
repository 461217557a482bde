// vdtest-control: the test control server as a program, for trying the
// node against it by hand. Prints its URL and key, serves until interrupted.
//
//   vdtest-control -addr 127.0.0.1:8080 [-tls]
#include <csignal>
#include <cstdio>

#include "platform/flag/flag.h"
#include "platform/signal/signal.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/testcontrol/server.h"

int main(int argc, char** argv) {
  using namespace vd;  // NOLINT
  platform::flag::FlagSet flags("vdtest-control", platform::flag::ErrorHandling::kExitOnError);
  std::string addr;
  bool with_tls = false;
  flags.String(&addr, "addr", "127.0.0.1:0", "address to listen on for plain HTTP");
  flags.Bool(&with_tls, "tls", false, "also serve HTTPS (a throw-away certificate) on a second port");
  if (flags.Parse(argc, argv)) return 2;
  testcontrol::Options opts;
  opts.listen_addr = addr;
  if (with_tls) opts.tls_cert = vdtest::TestCA().Issue({"localhost", "127.0.0.1"}).cert;
  testcontrol::Server server(opts);
  if (platform::Error err = server.Start()) {
    std::fprintf(stderr, "vdtest-control: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("url=%s key=%s", server.URL().c_str(), server.ControlKey().String().c_str());
  if (with_tls) std::printf(" https-port=%s", server.HTTPSPort().c_str());
  std::printf("\n");
  std::fflush(stdout);
  auto sig = platform::SignalWaiter::Start({SIGINT, SIGTERM});
  if (!sig) return 1;
  (*sig)->Wait();
  server.Close();
  return 0;
}
