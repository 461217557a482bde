// vdtest-control: the test control server as a program, for the end-to-end
// tests, the local demo network and trying nodes by hand. It runs a whole
// network: one user, an auth key that logs nodes in as that user, the relay
// map it is given and, when asked, a peer that offers itself as an exit node.
// It prints one line
//
//   url=http://127.0.0.1:PORT key=mkey:... authkey=KEY [exit-node=NAME,IP]
//
// then "register HOSTNAME" for every register request, and serves until
// interrupted. With -state, the network (its machine key, users, auth keys
// and nodes) is read from that file at the start and written back at the
// end, so the server started again on the same address is the same control
// server to the nodes that know it.
//
//   vdtest-control [-addr 127.0.0.1:0] [-tls] [-authkey KEY] [-derpmap JSON]
//                  [-exit-node NAME] [-peers N] [-state FILE] [-ipv6]
//                  [-resolvers ADDR,ADDR...] [-dns-routes SUFFIX=ADDR,SUFFIX=ADDR...]
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/rand.h"
#include "platform/flag/flag.h"
#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/signal/signal.h"
#include "vdtest/certs/test_ca.h"
#include "vdtest/testcontrol/control.h"

namespace {

using namespace vd;  // NOLINT

// What -state holds.
struct StateFile {
  std::string Key;  // the machine key's text form
  std::string Network;
  VD_JSON_RECORD(StateFile, (Key), (Network))
};

std::vector<std::string> SplitCommas(const std::string& list) {
  std::vector<std::string> out;
  for (size_t at = 0; at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "vdtest-control: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::flag::FlagSet flags("vdtest-control", platform::flag::ErrorHandling::kExitOnError);
  std::string addr, auth_key, derp_map, exit_node, state_path;
  int idle_peers = 0;
  bool with_tls = false;
  flags.String(&addr, "addr", "127.0.0.1:0", "address to listen on for plain HTTP");
  flags.Bool(&with_tls, "tls", false, "also serve HTTPS (a throw-away certificate) on a second port");
  flags.String(&auth_key, "authkey", "", "the auth key nodes log in with (empty: a random one)");
  flags.String(&derp_map, "derpmap", "", "the relay map (JSON) handed to the nodes");
  flags.String(&exit_node, "exit-node", "", "host name of a peer that offers itself as an exit node");
  flags.Int(&idle_peers, "peers", 0, "idle peers (peer-1, peer-2, ...) that never poll, for a large map");
  flags.String(&state_path, "state", "", "file the network is read from at the start and written to at the end");
  bool ipv6 = false;
  flags.Bool(&ipv6, "ipv6", false, "give every new node an IPv6 address beside its IPv4 one");
  std::string resolvers;
  flags.String(&resolvers, "resolvers", "", "comma-separated global DNS resolvers of every map (ip, ip:port or URL)");
  std::string dns_routes;
  flags.String(&dns_routes, "dns-routes", "", "comma-separated split DNS routes, each SUFFIX=ADDR (ip or ip:port)");
  if (flags.Parse(argc, argv)) return 2;

  // Blocked before the server's threads exist, so the waiter gets them.
  auto sig = platform::SignalWaiter::Start({SIGINT, SIGTERM});
  if (!sig) return Fail(sig.error().Message());

  StateFile saved;
  bool have_saved = false;
  if (!state_path.empty()) {
    std::ifstream in(state_path);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if (platform::Error err = platform::json::Unmarshal(text.str(), saved)) {
        return Fail(platform::Sprintf("%s: %v", state_path, err));
      }
      have_saved = true;
    }
  }

  testcontrol::Options opts;
  opts.listen_addr = addr;
  if (with_tls) opts.tls_cert = vdtest::TestCA().Issue({"localhost", "127.0.0.1"}).cert;
  if (have_saved) {
    key::MachinePrivate k;
    if (platform::Error err = k.UnmarshalText(saved.Key)) return Fail(platform::Sprintf("%s: %v", state_path, err));
    opts.private_key = k;
  }
  testcontrol::Control control(opts);
  control.SetGiveIPv6(ipv6);
  if (have_saved) {
    if (platform::Error err = control.LoadState(saved.Network)) {
      return Fail(platform::Sprintf("%s: %v", state_path, err));
    }
  }

  // The one user every key logs in as: the first of a saved network.
  veldcfg::UserID user(1);
  if (!have_saved) user = control.AddUser("alice");
  if (auth_key.empty()) {
    std::array<uint8_t, 12> raw;
    platform::crypto::RandomBytes(raw);
    auth_key =
        "vdkey-test-" + platform::Sprintf("%x", std::string_view(reinterpret_cast<char*>(raw.data()), raw.size()));
  }
  control.AddAuthKey(auth_key, user);
  if (!derp_map.empty()) {
    veldcfg::DERPMap dm;
    if (platform::Error err = platform::json::Unmarshal(derp_map, dm))
      return Fail(platform::Sprintf("-derpmap: %v", err));
    control.SetDERPMap(dm);
  }
  if (!resolvers.empty()) control.SetResolvers(SplitCommas(resolvers));
  if (!dns_routes.empty()) {
    std::map<std::string, std::vector<std::string>> routes;
    for (const std::string& route : SplitCommas(dns_routes)) {
      const size_t eq = route.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == route.size()) {
        return Fail("-dns-routes: " + route + " is not SUFFIX=ADDR");
      }
      routes[route.substr(0, eq)].push_back(route.substr(eq + 1));
    }
    control.SetDNSRoutes(routes);
  }
  std::string exit_line;
  if (!exit_node.empty()) {
    std::optional<veldcfg::Node> peer;
    for (auto& n : control.Nodes()) {
      if (n.Hostinfo.valid() && n.Hostinfo.get()->Hostname == exit_node) peer = std::move(n);
    }
    if (!peer) {
      peer = control.AddPeer(exit_node, user,
                             {platform::net::MustParsePrefix("0.0.0.0/0"), platform::net::MustParsePrefix("::/0")});
    }
    exit_line = " exit-node=" + exit_node + "," + peer->Addresses.front().Address().String();
  }

  control.OnRegister([](const veldcfg::RegisterRequest& req) {
    std::printf("register %s\n", req.Hostinfo ? req.Hostinfo->Hostname.c_str() : "");
    std::fflush(stdout);
  });
  if (!have_saved) {
    for (int i = 1; i <= idle_peers; ++i) (void)control.AddPeer("peer-" + std::to_string(i), user);
  }
  if (platform::Error err = control.Start()) return Fail(err.Message());
  std::printf("url=%s key=%s authkey=%s%s", control.URL().c_str(), control.server().ControlKey().String().c_str(),
              auth_key.c_str(), exit_line.c_str());
  if (with_tls) std::printf(" https-port=%s", control.server().HTTPSPort().c_str());
  std::printf("\n");
  std::fflush(stdout);
  (*sig)->Wait();
  control.Close();

  if (!state_path.empty()) {
    StateFile out{control.server().ControlPrivateKey().MarshalText(), control.SaveState()};
    std::ofstream f(state_path, std::ios::trunc);
    f << platform::json::Marshal(out);
    if (!f.flush()) return Fail("writing " + state_path + " failed");
  }
  return 0;
}
