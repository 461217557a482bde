// vdtest-derp: the test relay as a program, for trying nodes against it by
// hand. Prints its URLs, key and relay map, serves until interrupted.
//
//   vdtest-derp [-host 127.0.0.1] [-tls=false] [-rate BYTES_PER_SECOND -burst BYTES]
#include <csignal>
#include <cstdio>

#include "platform/flag/flag.h"
#include "platform/json/json.h"
#include "platform/signal/signal.h"
#include "vdtest/testderp/server.h"

int main(int argc, char** argv) {
  using namespace vd;  // NOLINT
  platform::flag::FlagSet flags("vdtest-derp", platform::flag::ErrorHandling::kExitOnError);
  testderp::Options opts;
  int64_t rate = 0, burst = 0;
  flags.String(&opts.host, "host", "127.0.0.1", "address to listen on (free ports)");
  flags.Bool(&opts.tls, "tls", true, "also serve HTTPS (a throw-away certificate) on a second port");
  flags.Int64(&rate, "rate", 0, "the send limit announced to clients, bytes per second (0: none)");
  flags.Int64(&burst, "burst", 0, "the burst of that limit, bytes");
  if (flags.Parse(argc, argv)) return 2;
  opts.token_bucket_bytes_per_second = rate;
  opts.token_bucket_bytes_burst = burst;
  testderp::Server server(opts);
  if (platform::Error err = server.Start()) {
    std::fprintf(stderr, "vdtest-derp: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("url=%s key=%s http-port=%d", server.URL().c_str(), server.PublicKey().String().c_str(),
              server.HTTPPort());
  if (opts.tls) std::printf(" https-port=%d", server.HTTPSPort());
  std::printf("\nderpmap=%s\n", platform::json::Marshal(server.DERPMap(900, opts.tls)).c_str());
  std::fflush(stdout);
  auto sig = platform::SignalWaiter::Start({SIGINT, SIGTERM});
  if (!sig) return 1;
  (*sig)->Wait();
  server.Close();
  return 0;
}
