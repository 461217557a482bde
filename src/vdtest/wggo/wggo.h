// WireGuardGoPair: two network namespaces, each running Debian's
// wireguard-go configured with wg, each the other's one peer, the tunnel
// addresses 100.64.0.1 (side 'a') and 100.64.0.2 ('b'). The namespaces are
// joined by a veth pair, or by a delayed tap link when a round trip is
// given. Iperf3 measures one TCP flow from one namespace to another.
//
//   vdtest::WireGuardGoPair p({.mtu = 1280, .roundTrip = 10 * platform::Millisecond});
//   if (std::string e = p.Start(); !e.empty()) ...
//   auto [bps, err] = vdtest::Iperf3(p.NS('a'), p.NS('b'), "100.64.0.2", 5);
//
// Everything is torn down on destruction. Needs root, ip, wireguard-go and
// wg (and vde2 for a delay, iperf3 and ss for Iperf3).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/time/time.h"
#include "vdtest/delaylink/delaylink.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"

namespace vd::vdtest {

// Why namespaces and these tools cannot be used here, or empty.
std::string MissingForNamespaces(std::initializer_list<const char*> tools);

// iperf3 for `seconds` from namespace `from` to a server on address `to`
// in namespace `at`: the bits per second received, or 0 and what failed.
// client_args go to the client as they are (e.g. -C cubic).
std::pair<double, std::string> Iperf3(const std::string& from, const std::string& at, const std::string& to,
                                      int seconds, const std::vector<std::string>& client_args = {});

class WireGuardGoPair {
 public:
  struct Options {
    int mtu = 1280;                  // of both tunnel interfaces
    platform::Duration roundTrip{};  // of the link between the namespaces
    std::string tag = "vdbg";        // names begin <tag><pid><n>
    int net = 95;                    // the link's subnet 10.<net>.0.0/24
  };
  WireGuardGoPair() : WireGuardGoPair(Options{}) {}
  explicit WireGuardGoPair(Options o);
  ~WireGuardGoPair();
  WireGuardGoPair(const WireGuardGoPair&) = delete;
  WireGuardGoPair& operator=(const WireGuardGoPair&) = delete;

  std::string NS(char side) const { return prefix_ + side; }
  // The tunnel interface of a side (in NS(side)).
  std::string Device(char side) const { return prefix_ + "w" + side; }

  // Makes the namespaces and the link, starts both daemons and configures
  // them: empty, or what failed.
  std::string Start();

 private:
  const Options opts_;
  const std::string prefix_;
  TempDir dir_{"vd-wggo"};
  std::vector<std::string> made_;
  std::unique_ptr<DelayedLink> delayed_;
  std::vector<std::unique_ptr<BackgroundTool>> daemons_;
};

// One wireguard-go in an existing namespace (made by the test): its tunnel
// device with one address, its own key, one peer allowed at peerAllowedIPs
// and no endpoint for it (it learns the peer's from the first handshake),
// listening on a port the system picks. The daemon is killed on
// destruction; the namespace is the test's to delete.
//
//   vdtest::WireGuardGoPeer wg(t.NS("wg"), "vdwg0");
//   if (std::string e = wg.Start("10.0.0.2/24", ourKey, "10.0.0.1/32"); !e.empty()) ...
class WireGuardGoPeer {
 public:
  WireGuardGoPeer(std::string ns, std::string dev) : ns_(std::move(ns)), dev_(std::move(dev)) {}
  ~WireGuardGoPeer();
  WireGuardGoPeer(const WireGuardGoPeer&) = delete;
  WireGuardGoPeer& operator=(const WireGuardGoPeer&) = delete;

  // Starts and configures the daemon: empty, or what failed.
  std::string Start(const std::string& tunnelCIDR, const std::array<uint8_t, 32>& peerPublic,
                    const std::string& peerAllowedIPs);
  const std::array<uint8_t, 32>& PublicKey() const { return pub_; }
  uint16_t ListenPort() const { return port_; }
  // What the daemon wrote (for a failing test's message).
  std::string Output() const;

 private:
  const std::string ns_, dev_;
  TempDir dir_{"vd-wggo1"};
  std::unique_ptr<BackgroundTool> daemon_;
  std::array<uint8_t, 32> pub_{};
  uint16_t port_ = 0;
};

}  // namespace vd::vdtest
