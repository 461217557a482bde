// vdtest-derp: the test relay as a program, for the end-to-end tests, the
// local demo network and trying nodes by hand. Prints its URLs, key and
// relay map, then a line "client <node key>" for every client that
// connects; serves until interrupted.
//
//   vdtest-derp [-host 127.0.0.1] [-http-port N] [-https-port N] [-tls=false]
//               [-stun-port N] [-stun=false] [-insecure]
//               [-rate BYTES_PER_SECOND -burst BYTES]
//
// It answers STUN on a UDP port of the host, as a relay node does, and its
// relay map names that port; with -stun=false it answers none and the map
// says so.
//
// Started again with the ports it printed, it is the same relay to the
// nodes' relay map (a restart: every client reconnects).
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
  bool insecure = false;
  flags.String(&opts.host, "host", "127.0.0.1", "address to listen on");
  flags.Int(&opts.http_port, "http-port", 0, "plain HTTP port (0: a free one)");
  flags.Int(&opts.https_port, "https-port", 0, "HTTPS port (0: a free one)");
  flags.Bool(&opts.tls, "tls", true, "also serve HTTPS (a throw-away certificate) on a second port");
  flags.Bool(&opts.stun, "stun", true, "answer STUN binding requests on a UDP port");
  flags.Int(&opts.stun_port, "stun-port", 0, "the STUN port (0: a free one)");
  flags.Bool(&insecure, "insecure", false,
             "mark the printed relay map's node as not to be verified (its "
             "certificate is a throw-away one)");
  flags.Int64(&rate, "rate", 0, "the send limit announced to clients, bytes per second (0: none)");
  flags.Int64(&burst, "burst", 0, "the burst of that limit, bytes");
  if (flags.Parse(argc, argv)) return 2;
  opts.token_bucket_bytes_per_second = rate;
  opts.token_bucket_bytes_burst = burst;
  // Blocked before the relay's threads exist, so the waiter gets them.
  auto sig = platform::SignalWaiter::Start({SIGINT, SIGTERM});
  if (!sig) return 1;
  testderp::Server server(opts);
  server.on_client = [](const key::NodePublic& client, const derp::ClientInfo&, bool) {
    std::printf("client %s\n", client.String().c_str());
    std::fflush(stdout);
  };
  if (platform::Error err = server.Start()) {
    std::fprintf(stderr, "vdtest-derp: %s\n", err.Message().c_str());
    return 1;
  }
  veldcfg::DERPMap map = server.DERPMap(900, opts.tls);
  for (auto& [id, region] : map.Regions) {
    for (auto& node : region->Nodes) {
      node->InsecureForTests = insecure;
      if (!opts.stun) node->STUNPort = -1;  // the relay serves no STUN
    }
  }
  std::printf("url=%s key=%s http-port=%d", server.URL().c_str(), server.PublicKey().String().c_str(),
              server.HTTPPort());
  if (opts.tls) std::printf(" https-port=%d", server.HTTPSPort());
  if (opts.stun) std::printf(" stun-port=%d", server.STUNPort());
  std::printf("\nderpmap=%s\n", platform::json::Marshal(map).c_str());
  std::fflush(stdout);
  (*sig)->Wait();
  server.Close();
  return 0;
}
