// vdtest-node: one node as a program, for the end-to-end tests. It runs the
// embedded node server, with a real TUN device when -tun names one (the
// interface appears in the program's network namespace; the test gives it
// its address and routes), logs in to the control server of VD_CONTROL_URL
// and prints
//
//   running ip=100.64.0.N tun=NAME ip6=IPV6 ("-" without one)
//
// once the node runs. With -v every component's log line goes to standard
// error. With -logs the node's log uploads go to the log service at that
// base URL instead of the deployment's. With -webclient the node serves
// its web management client on port 5252 of its own addresses. It then reads commands, one a line,
// from standard input and answers each on standard output with "ok" or
// "error: <text>":
//
//   exit-node IP    use the peer at IP as exit node ("exit-node" alone: none)
//   allow-lan on|off  whether the local network stays reachable while an
//                   exit node is used
//   routes P,...    advertise these routes as a subnet router ("routes"
//                   alone: none)
//   state           answers "ok <backend state>"
//   exit-node-id    answers "ok <stable ID of the exit node in use>" ("ok"
//                   alone: none)
//   peerapi NAME    answers "ok <URL>" of the peer API on the IPv4 address
//                   of the peer whose host name is NAME, as it advertises it
//   metric NAME     answers "ok <value>" of the process's client metric
//   serve-tcp PORT=HOST:PORT,...  serves each node port by forwarding its
//                   connections to the target ("serve-tcp" alone: a
//                   configuration that serves nothing)
//
// An interrupt or terminate signal closes the node; the program then ends
// with status 0 (1 when the node never ran).
//
//   vdtest-node -dir DIR -hostname NAME [-authkey KEY] [-tun NAME] [-logs URL] [-webclient] [-v]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "client/local/local.h"
#include "cmd/plov-veldrosin/register.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "logtail/logtail.h"
#include "platform/context/context.h"
#include "platform/flag/flag.h"
#include "platform/fmt/fmt.h"
#include "platform/signal/signal.h"
#include "util/clientmetric/clientmetric.h"
#include "vdnet/server.h"
#include "vdtest/wgtun/linux_tun.h"

namespace {

using namespace vd;  // NOLINT

// One line to standard output, whole.
void Say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The answer to "peerapi NAME": the first URL that the peer named NAME
// advertises (its IPv4 address comes first).
std::string PeerAPIURL(vdnet::Server& node, const platform::Context& ctx, const std::string& name) {
  auto st = node.LocalClient().Status(ctx);
  if (!st.ok()) return "error: " + st.error().Message();
  for (const auto& [_, peer] : st->Peer) {
    if (!peer || peer->HostName != name) continue;
    if (peer->PeerAPIURL.empty()) return "error: " + name + " advertises no peer API";
    return "ok " + peer->PeerAPIURL.front();
  }
  return "error: no peer " + platform::Sprintf("%q", name);
}

// The answer to "serve-tcp": posts a configuration of plain forwards.
std::string ServeTCP(vdnet::Server& node, const platform::Context& ctx, std::string_view rest) {
  ipn::ServeConfig sc;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    int port = 0;
    const std::string_view digits = eq == std::string_view::npos ? item : item.substr(0, eq);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (eq == std::string_view::npos || ec != std::errc() || end != digits.data() + digits.size() || port <= 0 ||
        port > 65535) {
      return "error: want PORT=HOST:PORT, got " + platform::Sprintf("%q", item);
    }
    auto h = std::make_shared<ipn::TCPPortHandler>();
    h->TCPForward = std::string(item.substr(eq + 1));
    sc.TCP[static_cast<uint16_t>(port)] = std::move(h);
  }
  platform::Error err = node.LocalClient().SetServeConfig(ctx, &sc);
  return err ? "error: " + err.Message() : "ok";
}

void Serve(vdnet::Server& node) {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 30 * platform::Second);
    if (line == "state") {
      auto st = node.LocalClient().Status(ctx);
      Say(st.ok() ? "ok " + st->BackendState : "error: " + st.error().Message());
    } else if (line == "exit-node" || line.starts_with("exit-node ")) {
      ipn::MaskedPrefs edit;
      edit.ExitNodeIDSet = true;
      edit.ExitNodeIPSet = true;
      if (line.size() > 10) {
        auto ip = platform::net::ParseAddr(line.substr(10));
        if (!ip.ok()) {
          Say("error: " + ip.error().Message());
          cancel();
          continue;
        }
        edit.Prefs.ExitNodeIP = *ip;
      }
      auto r = node.LocalClient().EditPrefs(ctx, edit);
      Say(r.ok() ? "ok" : "error: " + r.error().Message());
    } else if (line == "exit-node-id") {
      auto p = node.LocalClient().GetPrefs(ctx);
      if (!p.ok()) {
        Say("error: " + p.error().Message());
      } else {
        Say(p->ExitNodeID.IsEmpty() ? "ok" : "ok " + std::string(p->ExitNodeID.v));
      }
    } else if (line == "allow-lan on" || line == "allow-lan off") {
      ipn::MaskedPrefs edit;
      edit.Prefs.ExitNodeAllowLANAccess = line.ends_with("on");
      edit.ExitNodeAllowLANAccessSet = true;
      auto r = node.LocalClient().EditPrefs(ctx, edit);
      Say(r.ok() ? "ok" : "error: " + r.error().Message());
    } else if (line.starts_with("metric ")) {
      const std::string name = line.substr(7);
      std::string answer = "error: no metric " + platform::Sprintf("%q", name);
      for (clientmetric::Metric* m : *clientmetric::Metrics()) {
        if (m->Name() == name) answer = platform::Sprintf("ok %d", m->Value());
      }
      Say(answer);
    } else if (line == "routes" || line.starts_with("routes ")) {
      ipn::MaskedPrefs edit;
      edit.AdvertiseRoutesSet = true;
      edit.Prefs.AdvertiseRoutes = platform::json::List<platform::net::Prefix>::Empty();
      std::string bad;
      for (std::string_view rest = line.size() > 7 ? std::string_view(line).substr(7) : ""; !rest.empty();) {
        const size_t comma = rest.find(',');
        auto p = platform::net::ParsePrefix(rest.substr(0, comma));
        if (!p.ok()) {
          bad = p.error().Message();
          break;
        }
        edit.Prefs.AdvertiseRoutes.push_back(*p);
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      }
      if (!bad.empty()) {
        Say("error: " + bad);
      } else {
        auto r = node.LocalClient().EditPrefs(ctx, edit);
        Say(r.ok() ? "ok" : "error: " + r.error().Message());
      }
    } else if (line == "serve-tcp" || line.starts_with("serve-tcp ")) {
      Say(ServeTCP(node, ctx, line.size() > 10 ? line.substr(10) : ""));
    } else if (line.starts_with("peerapi ")) {
      Say(PeerAPIURL(node, ctx, line.substr(8)));
    } else {
      Say("error: unknown command " + platform::Sprintf("%q", line));
    }
    cancel();
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::flag::FlagSet flags("vdtest-node", platform::flag::ErrorHandling::kExitOnError);
  std::string dir, hostname, auth_key, tun_name, logs_url;
  bool verbose = false, webclient = false;
  flags.String(&dir, "dir", "", "state directory");
  flags.String(&hostname, "hostname", "", "host name of the node");
  flags.String(&auth_key, "authkey", "", "auth key (empty: the stored login)");
  flags.String(&tun_name, "tun", "", "name of a real TUN device to create (empty: none)");
  flags.String(&logs_url, "logs", "", "base URL of the log service (empty: the deployment's)");
  flags.Bool(&verbose, "v", false, "every component's log line to standard error");
  flags.Bool(&webclient, "webclient", false, "serve the web management client on port 5252");
  if (flags.Parse(argc, argv)) return 2;

  // Blocked before any other thread exists, so the waiter gets them.
  auto sig = platform::SignalWaiter::Start({SIGINT, SIGTERM});
  if (!sig) {
    std::fprintf(stderr, "vdtest-node: %s\n", sig.error().Message().c_str());
    return 1;
  }
  sidecar_main::RegisterPackages();
  // Before the node builds its uploader, which reads the base URL once.
  if (!logs_url.empty()) logtail::SetDefaultBaseURL(logs_url);

  vdnet::Server node;
  node.Dir = dir;
  node.Hostname = hostname;
  node.AuthKey = auth_key;
  node.RunWebClient = webclient;
  node.UserLogf = logger::Logf::FromLines([](std::string_view line) {
    std::string out = "vdtest-node: " + std::string(line);
    if (!out.ends_with('\n')) out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
  });
  if (verbose) node.Logf = node.UserLogf;
  if (!tun_name.empty()) {
    vdtest::LinuxTUN::Options o;
    o.name = tun_name;
    auto dev = vdtest::LinuxTUN::Create(o);
    if (!dev.ok()) {
      std::fprintf(stderr, "vdtest-node: TUN %s: %s\n", tun_name.c_str(), dev.error().Message().c_str());
      return 1;
    }
    node.Tun = std::move(*dev);
  }

  std::atomic<int> status{0};
  auto [up_ctx, cancel_up] = platform::WithTimeout(platform::Background(), 120 * platform::Second);
  std::thread up([&, ctx = up_ctx] {
    auto st = node.Up(ctx);
    if (!st.ok()) {
      std::fprintf(stderr, "vdtest-node: %s\n", st.error().Message().c_str());
      status = 1;
      kill(getpid(), SIGTERM);
      return;
    }
    const auto [v4, v6] = node.VeldrosinIPs();
    Say(platform::Sprintf("running ip=%s tun=%s ip6=%s", v4.String(), tun_name, v6.IsValid() ? v6.String() : "-"));
    std::thread(Serve, std::ref(node)).detach();  // ends with the input or the process
  });
  (*sig)->Wait();
  cancel_up();  // a signal during the login ends it
  up.join();
  (void)node.Close();  // the first close, which succeeds
  std::fflush(stdout);
  std::_Exit(status.load());  // the command reader may still wait for input
}
