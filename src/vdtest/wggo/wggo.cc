/*
 * Sets up real wireguard-go daemons in network namespaces by running command-line tools, and
 * measures throughput between namespaces with iperf3. Failures travel as text: a step answers with
 * an empty string on success, otherwise with what went wrong, and Start stops at the first
 * failure. WireGuardGoPair builds namespaces, link, keys and daemons in that order, and its
 * destructor also cleans up after a Start that stopped halfway. WireGuardGoPeer does the daemon's
 * part alone, inside a namespace it does not own.
 */
#include "vdtest/wggo/wggo.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/fmt/fmt.h"
#include "platform/encoding/base64.h"
#include "vdtest/enginens/enginens.h"
#include "vdtest/wait/wait_until.h"

namespace vd::vdtest {

using platform::Sprintf;

namespace {

std::string run(const std::vector<std::string>& argv, const std::string& input = "") {
  ToolResult r = RunTool(argv, input, 20 * platform::Second);
  if (r.exit_code == 0) return "";
  return Sprintf("%s exited %d: %s%s", argv[0], r.exit_code, r.out, r.err);
}

// The number after "bits_per_second" in the "sum_received" record of
// iperf3's JSON report; 0 when absent.
double receivedBitsPerSecond(const std::string& json) {
  // iperf3 reports rates for intervals and for the sending side too, so the search for the key
  // begins at the receiver's summary; an earlier match would be the wrong rate.
  const size_t sum = json.find("\"sum_received\"");
  if (sum == std::string::npos) return 0;
  const size_t key = json.find("\"bits_per_second\"", sum);
  if (key == std::string::npos) return 0;
  const size_t colon = json.find(':', key);
  return colon == std::string::npos ? 0 : std::strtod(json.c_str() + colon + 1, nullptr);
}

// Names unique in the process too, since a killed daemon leaves its
// control socket behind.
std::string uniquePrefix(const std::string& tag) {
  static std::atomic<int> made{0};
  // The counter gives one digit because Linux limits interface names to 15 characters: "vdbg", a
  // seven-digit pid, one digit and "wa" make 14.
  return Sprintf("%s%d%d", tag, getpid(), made.fetch_add(1) % 10);
}

std::string socketPath(const std::string& dev) { return "/var/run/wireguard/" + dev + ".sock"; }

}  // namespace

std::string MissingForNamespaces(std::initializer_list<const char*> tools) {
  if (std::string why = CannotMakeNamespaces(); !why.empty()) return why;
  for (const char* t : tools) {
    if (FindTool(t).empty()) return std::string(t) + " is not installed (scripts/deps test)";
  }
  return "";
}

std::pair<double, std::string> Iperf3(const std::string& from, const std::string& at, const std::string& to,
                                      int seconds, const std::vector<std::string>& client_args) {
  // -1 makes the server exit after one client. The wait below sleeps at most 100 * 50 ms, 5
  // seconds in all; after that the client runs anyway and its failure is what gets reported.
  BackgroundTool server({"ip", "netns", "exec", at, "iperf3", "-s", "-1", "-B", to});
  // Until its own socket listens on its port (in its namespace).
  for (int i = 0; i < 100 && !HoldersOfPort(server.pid(), 5201, PortUse::kTCP).tool; i++) {
    usleep(50 * 1000);  // polling an outside program; nothing to wait on
  }
  std::vector<std::string> client = {"ip", "netns", "exec", from, "iperf3", "-c", to, "-t", std::to_string(seconds), "-J"};
  client.insert(client.end(), client_args.begin(), client_args.end());
  ToolResult c = RunTool(client, "", (seconds + 20) * platform::Second);
  const double bps = receivedBitsPerSecond(c.out);
  // A rate of 0 counts as failure even when iperf3 exited with 0, so a result of 0 always comes
  // with a message.
  if (c.exit_code != 0 || bps <= 0) return {0, Sprintf("iperf3 exited %d: %s%s", c.exit_code, c.out, c.err)};
  return {bps, ""};
}

WireGuardGoPair::WireGuardGoPair(Options o) : opts_(std::move(o)), prefix_(uniquePrefix(opts_.tag)) {}

WireGuardGoPair::~WireGuardGoPair() {
  // The daemons go first, since they hold the tunnel interfaces and sockets. Network namespaces
  // share the file system, so the control sockets can be unlinked from outside.
  daemons_.clear();
  for (char s : {'a', 'b'}) unlink(socketPath(prefix_ + "w" + s).c_str());  // absent when the daemon never started
  delayed_.reset();
  for (const std::string& ns : made_) (void)RunTool({"ip", "netns", "del", ns});  // gone either way
}

std::string WireGuardGoPair::Start() {
  for (char s : {'a', 'b'}) {
    if (std::string e = run({"ip", "netns", "add", NS(s)}); !e.empty()) return e;
    // Noted as soon as it exists, so that the destructor deletes it even when a later step fails.
    made_.push_back(NS(s));
    if (std::string e = run({"ip", "-n", NS(s), "link", "set", "lo", "up"}); !e.empty()) return e;
  }
  if (opts_.roundTrip > platform::Duration{}) {
    delayed_ = std::make_unique<DelayedLink>();
    if (std::string e = delayed_->Start(NS('a'), prefix_ + "va", NS('b'), prefix_ + "vb", opts_.roundTrip); !e.empty()) {
      return e;
    }
  } else if (std::string e = run({"ip", "link", "add", prefix_ + "va", "netns", NS('a'), "type", "veth", "peer", "name",
                                  prefix_ + "vb", "netns", NS('b')});
             !e.empty()) {
    return e;
  }
  std::string key[2], pub[2];
  for (int i = 0; i < 2; i++) {
    // wg set takes the private key as a file name, not as a value, hence the key files.
    key[i] = dir_.WriteFile(Sprintf("%d.key", i), RunTool({"wg", "genkey"}).out);
    pub[i] = RunTool({"wg", "pubkey"}, dir_.ReadFile(Sprintf("%d.key", i))).out;
    while (!pub[i].empty() && pub[i].back() == '\n') pub[i].pop_back();
    if (pub[i].empty()) return "wg genkey / pubkey failed";
  }
  for (int i = 0; i < 2; i++) {
    const char s = "ab"[i];
    const std::string dev = prefix_ + "w" + s, link = prefix_ + "v" + s;
    if (std::string e = run({"ip", "-n", NS(s), "-batch", "-"},
                            Sprintf("addr add 10.%d.0.%d/24 dev %s\nlink set %s up\n", opts_.net, i + 1, link, link));
        !e.empty()) {
      return e;
    }
    daemons_.push_back(std::make_unique<BackgroundTool>(
        std::vector<std::string>{"ip", "netns", "exec", NS(s), "env", "LOG_LEVEL=error", "wireguard-go", "-f", dev}));
    const std::string sock = socketPath(dev);
    // wg reaches the daemon through this socket. A time-out is not reported here: wg set runs
    // anyway, and its failure message carries the daemon's output.
    for (int t = 0; t < 100 && access(sock.c_str(), F_OK) != 0; t++) usleep(50 * 1000);  // an outside program
    if (std::string e = run({"ip", "netns", "exec", NS(s), "wg", "set", dev, "listen-port", std::to_string(51820 + i),
                             "private-key", key[i], "peer", pub[1 - i], "endpoint",
                             Sprintf("10.%d.0.%d:%d", opts_.net, 2 - i, 51820 + (1 - i)), "allowed-ips",
                             Sprintf("100.64.0.%d/32", 2 - i)});
        !e.empty()) {
      return e + daemons_.back()->Output();
    }
    if (std::string e = run({"ip", "-n", NS(s), "-batch", "-"},
                            Sprintf("addr add 100.64.0.%d/24 dev %s\nlink set %s mtu %d up\n", i + 1, dev, dev, opts_.mtu));
        !e.empty()) {
      return e;
    }
  }
  return "";
}

WireGuardGoPeer::~WireGuardGoPeer() {
  daemon_.reset();
  unlink(socketPath(dev_).c_str());  // absent when the daemon never started or removed it
}

std::string WireGuardGoPeer::Output() const { return daemon_ ? daemon_->Output() : ""; }

std::string WireGuardGoPeer::Start(const std::string& tunnelCIDR, const std::array<uint8_t, 32>& peerPublic,
                                   const std::string& peerAllowedIPs) {
  const std::string keyFile = dir_.WriteFile("wg.key", RunTool({"wg", "genkey"}).out);
  std::string pub = RunTool({"wg", "pubkey"}, dir_.ReadFile("wg.key")).out;
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  // wg prints the key as base64 text, while PublicKey() hands out the 32 raw bytes, so exactly
  // that length is required.
  const auto raw = platform::encoding::Base64Decode(platform::encoding::kStdEncoding, pub);
  if (!raw.ok() || raw->size() != 32) return "wg genkey / pubkey failed";
  std::copy(raw->begin(), raw->end(), pub_.begin());
  daemon_ = std::make_unique<BackgroundTool>(
      std::vector<std::string>{"ip", "netns", "exec", ns_, "env", "LOG_LEVEL=error", "wireguard-go", "-f", dev_});
  const std::string sock = socketPath(dev_);
  if (!WaitUntil([&] { return access(sock.c_str(), F_OK) == 0; })) return "wireguard-go did not start: " + Output();
  const std::string peer = platform::encoding::Base64Encode(platform::encoding::kStdEncoding, peerPublic);
  // Port 0 lets the system choose. No endpoint is set, so the other side has to send first.
  ToolResult r = RunTool({"ip", "netns", "exec", ns_, "wg", "set", dev_, "listen-port", "0", "private-key", keyFile,
                          "peer", peer, "allowed-ips", peerAllowedIPs});
  if (r.exit_code != 0) return "wg set: " + r.err + Output();
  r = RunTool({"ip", "-n", ns_, "-batch", "-"},
              platform::Sprintf("addr add %s dev %s\nlink set %s up\n", tunnelCIDR, dev_, dev_));
  if (r.exit_code != 0) return "ip: " + r.err;
  // Asked only now that the interface is up, since wireguard-go opens its UDP socket then. atoi
  // gives 0 for text that is no number, which counts as failure.
  r = RunTool({"ip", "netns", "exec", ns_, "wg", "show", dev_, "listen-port"});
  port_ = static_cast<uint16_t>(std::atoi(r.out.c_str()));
  if (r.exit_code != 0 || port_ == 0) return "wg show listen-port: " + r.out + r.err;
  return "";
}

}  // namespace vd::vdtest
