// vdtest_wgnode: one WireGuard device over a Linux TUN interface and the
// test UDP Bind, with one peer, for interoperability tests and tunnel
// benchmarks against other WireGuard implementations in network namespaces.
//
//   vdtest_wgnode --tun wgv0 --port 51820 --private <hex> --peer <hex>
//                 --endpoint 10.200.0.2:51821 --allowed 10.210.0.2/32 [--hybrid]
//
// Keys are 64 hexadecimal digits. The interface is created in the caller's
// network namespace and left down: the caller gives it its address and
// brings it up. Prints "ready" on standard output once the device is up,
// logs errors (and with --verbose every line) on standard error, and runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/net/prefix.h"
#include "types/key/util.h"
#include "types/logger/logger.h"
#include "vdtest/wgconn/udp_bind.h"
#include "vdtest/wgtun/linux_tun.h"
#include "wireguard/device/device.h"

namespace vd {
namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "vdtest_wgnode: %s\n", what.c_str());
  return 1;
}

bool ParseKey(std::string_view hex, std::array<uint8_t, 32>& out) {
  return !key::internal::ParseHex(out, hex, "");
}

int Run(int argc, char** argv) {
  std::string tunName = "wgv0", endpoint, privateHex, peerHex;
  std::vector<std::string> allowed;
  int port = 0, queues = 1;
  bool hybrid = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--tun") {
      tunName = value();
    } else if (arg == "--port") {
      port = std::atoi(value().c_str());
    } else if (arg == "--private") {
      privateHex = value();
    } else if (arg == "--peer") {
      peerHex = value();
    } else if (arg == "--endpoint") {
      endpoint = value();
    } else if (arg == "--allowed") {
      allowed.push_back(value());
    } else if (arg == "--queues") {
      queues = std::atoi(value().c_str());
    } else if (arg == "--hybrid") {
      hybrid = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      return Fail("unknown argument " + arg);
    }
  }
  device::NoisePrivateKey sk;
  device::NoisePublicKey peer;
  if (!ParseKey(privateHex, sk) || !ParseKey(peerHex, peer)) return Fail("--private and --peer take 64 hex digits");

  // Signals are waited for below; every thread made from here on has them
  // blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto made = vdtest::LinuxTUN::Create({.name = tunName, .queues = queues, .batch = 128});
  if (!made.ok()) return Fail(platform::Sprintf("creating %s: %v", tunName, made.error()));
  std::shared_ptr<vdtest::LinuxTUN> tun(std::move(*made));
  auto bind = std::make_shared<vdtest::UDPBind>(
      vdtest::UDPBind::Options{.v4 = "0.0.0.0", .batch = 128, .port = static_cast<uint16_t>(port)});

  auto sink = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  device::Logger log;
  log.Errorf = logger::Logf::FromLines(sink);
  if (verbose) log.Verbosef = logger::Logf::FromLines(sink);
  std::unique_ptr<device::Device> dev = device::NewDevice(tun, bind, log);

  device::NewPeerConfig cfg;
  cfg.Hybrid = hybrid;
  for (const std::string& a : allowed) {
    platform::Result<platform::net::Prefix> p = platform::net::ParsePrefix(a);
    if (!p.ok()) return Fail(platform::Sprintf("--allowed %s: %v", a, p.error()));
    cfg.AllowedIPs.push_back(*p);
  }
  if (!endpoint.empty()) {
    platform::Result<conn::EndpointPtr> ep = bind->ParseEndpoint(endpoint);
    if (!ep.ok()) return Fail(platform::Sprintf("--endpoint %s: %v", endpoint, ep.error()));
    cfg.Endpoint = *ep;
  }
  dev->SetPeerLookupFunc([peer, cfg](const device::NoisePublicKey& k) -> std::optional<device::NewPeerConfig> {
    if (k != peer) return std::nullopt;
    return cfg;
  });
  (void)dev->SetPrivateKey(sk);  // never fails
  // The peer exists from the start, so outgoing packets find it by its
  // allowed IPs.
  if (!dev->LookupPeer(peer)) return Fail("the peer was not created");
  if (platform::Error err = dev->Up()) return Fail(platform::Sprintf("up: %v", err));
  std::printf("ready port=%d\n", dev->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  dev->Close();
  return 0;
}

}  // namespace
}  // namespace vd

int main(int argc, char** argv) { return vd::Run(argc, argv); }
