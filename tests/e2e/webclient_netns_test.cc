// The web management client on a node with a real TUN device (root only; the
// tests skip with a message elsewhere): the node opens one host listener on
// port 5252 of each of its addresses, IPv4 and IPv6, and keeps it through
// later recomputations until shut-down closes it; a headless browser in the
// node's namespace loads the page from the service address and renders the
// node's name and address without a security-policy violation, which a page
// with a wrong script hash does produce; from a peer's namespace the same
// page loads from port 5252 of a node's address, and curl there signs in and
// switches that node's exit node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "platform/net/addr.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/veldnet.h"
#include "tun_node.h"

namespace vd::vdtest {
namespace {

using platform::Second;

const Veldnet::Programs kPrograms{VD_SIDECAR_BIN, VD_CONTROL_BIN, VD_RELAY_BIN};
constexpr int kWebClientPort = 5252;

// One HTTP/1.1 GET of path with the given Host through the kernel to
// ip:port; the whole answer (headers and body), or "" when the connection
// fails.
std::string Get(const std::string& ip, int port, const std::string& host, const std::string& path) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};  // bounds a hung server
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return "";
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) ADD_FAILURE() << "write";
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got;
}

// Serves one fixed answer to every connection on a loopback port.
class FixedServer {
 public:
  explicit FixedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "fixed server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down by the destructor
        // The request's head, then the answer; the browser's request has
        // no body.
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        (void)!write(c, answer_.data(), answer_.size());
        close(c);
      }
    });
  }
  ~FixedServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string URL() const { return platform::Sprintf("http://127.0.0.1:%d/", port_); }

 private:
  const std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A network namespace for the calling thread with loopback up and a default
// route over a veth pair; the text of the failure, or "".
TEST(WebClientNetns, TunNodeListensOnPort5252OfEachAddressOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  std::string skip;
  std::thread body([&] {
    const std::string veth = platform::Sprintf("vdwc%d", getpid() % 100000);
    skip = EnterNamespaceWithDefaultRoute(veth, 83);
    if (!skip.empty()) return;
    TempDir tmp("vd-e2e-webclient");
    Veldnet net(kPrograms, tmp.path());
    net.GiveIPv6Addresses();
    ASSERT_FALSE(net.Start());
    const std::string tun = veth + "t";
    std::string ip, ip6;
    auto node = StartNodeProgram(net, tmp.Path("web-node"), "web-node", {"-tun", tun, "-webclient"}, &ip, &ip6);
    ASSERT_TRUE(node);
    ASSERT_NE(ip6, "-");
    const std::string v4_ap = platform::Sprintf("%s:%d", ip, kWebClientPort);
    const std::string v6_ap = platform::Sprintf("[%s]:%d", ip6, kWebClientPort);

    // Before the TUN device has the addresses, both binds are retried
    // quietly.
    EXPECT_TRUE(Poll([&] { return CountIn(node->Err(), "webclient-listener: [v1] backoff:") >= 4; }, 60 * Second))
        << node->Err();
    EXPECT_EQ(CountIn(node->Err(), "localListener failed to listen"), 0) << node->Err();

    AddressTun(tun, ip, ip6);
    EXPECT_TRUE(Poll(
        [&] {
          const std::string log = node->Err();
          return CountIn(log, "listening on " + v4_ap) == 1 && CountIn(log, "listening on " + v6_ap) == 1;
        },
        90 * Second))
        << node->Err();
    // The host's stack hands a connection to either address to the web
    // client, whose server starts once.
    for (const std::string& a : {ip, ip6}) {
      const std::string host = a == ip ? v4_ap : v6_ap;
      const std::string got = Get(a, kWebClientPort, host, "/");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << a << ": " << got;
      EXPECT_NE(got.find("Content-Security-Policy:"), std::string::npos) << got;
    }
    EXPECT_EQ(CountIn(node->Err(), "webClientGetOrInit: started web ui"), 1) << node->Err();

    // Later recomputations of the intercepted ports keep the listeners as
    // they are.
    ASSERT_EQ(NodeCommand(*node, "allow-lan on", 0), "ok");
    ASSERT_EQ(NodeCommand(*node, "serve-tcp", 1), "ok");
    ASSERT_EQ(NodeCommand(*node, "state", 2), "ok Running");
    EXPECT_EQ(CountIn(node->Err(), "listening on " + v4_ap), 1) << node->Err();
    EXPECT_EQ(CountIn(node->Err(), "listening on " + v6_ap), 1) << node->Err();

    // Shut-down closes both listeners and the server; the node ends
    // cleanly.
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(60 * Second), 0) << node->Err();
    const std::string log = node->Err();
    EXPECT_EQ(CountIn(log, "closing listener " + v4_ap), 1) << log;
    EXPECT_EQ(CountIn(log, "closing listener " + v6_ap), 1) << log;
    EXPECT_EQ(CountIn(log, "WebClientShutdown: shut down web ui"), 1) << log;
    EXPECT_EQ(CountIn(log, "localListener accept error"), 0) << log;
  });
  body.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The browser's program, or "" when it is not installed.
std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// Runs the headless browser on url; its DOM and its standard error.
void Browse(const std::string& chromium, const TempDir& tmp, const std::string& profile, const std::string& url,
            std::string* dom, std::string* err) {
  Process::Options o;
  o.argv = {chromium,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--user-data-dir=" + tmp.Path(profile),
            "--enable-logging=stderr",
            "--virtual-time-budget=5000",
            "--dump-dom",
            url};
  auto p = Process::Start(std::move(o));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ((*p)->Wait(120 * Second), 0) << (*p)->Err();
  *dom = (*p)->Out();
  *err = (*p)->Err();
}

TEST(WebClientNetns, BrowserRendersTheNodeFromTheServiceAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps test installs it)";
  std::string skip;
  std::thread body([&] {
    const std::string veth = platform::Sprintf("vdwb%d", getpid() % 100000);
    skip = EnterNamespaceWithDefaultRoute(veth, 83);
    if (!skip.empty()) return;
    TempDir tmp("vd-e2e-webclient-browser");
    Veldnet net(kPrograms, tmp.path());
    net.GiveIPv6Addresses();
    ASSERT_FALSE(net.Start());
    const std::string tun = veth + "t";
    std::string ip, ip6;
    auto node = StartNodeProgram(net, tmp.Path("browsed-node"), "browsed-node", {"-tun", tun}, &ip, &ip6);
    ASSERT_TRUE(node);
    AddressTun(tun, ip, ip6);
    std::string out;
    ASSERT_EQ(RunToEnd({"ip", "route", "add", "100.100.100.100/32", "dev", tun}, &out), 0) << out;

    std::string page;
    ASSERT_TRUE(Poll(
        [&] {
          page = Get("100.100.100.100", 80, "100.100.100.100", "/");
          return page.starts_with("HTTP/1.1 200");
        },
        60 * Second))
        << page;

    std::string dom, err;
    Browse(chromium, tmp, "profile", "http://100.100.100.100/", &dom, &err);
    EXPECT_TRUE(std::regex_search(dom, std::regex("id=\"node-name\">browsed-node"))) << dom;
    EXPECT_NE(dom.find("id=\"node-ipv4\">" + ip + "<"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<p>The web interface is unavailable.</p>"), std::string::npos) << dom;
    EXPECT_EQ(CountIn(err, "Content Security Policy"), 0) << err;

    // The same page under a policy with another script hash: the browser
    // refuses the inline script and says so on standard error.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page, m, std::regex("'sha384-([A-Za-z0-9+/=]+)'"))) << page;
    std::string wrong = page;
    const std::string good = m[1];
    std::string bad = good;
    bad[0] = bad[0] == 'A' ? 'B' : 'A';
    wrong.replace(wrong.find(good), good.size(), bad);
    // The body is sent to its end: the server closes the connection.
    const size_t head_end = wrong.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string head = wrong.substr(0, head_end);
    head = std::regex_replace(head, std::regex("\r\n(Content-Length|Connection|Transfer-Encoding):[^\r]*",
                                               std::regex::icase),
                              "");
    FixedServer fixed(head + "\r\nConnection: close\r\n\r\n" + wrong.substr(head_end + 4));
    std::string wdom, werr;
    Browse(chromium, tmp, "profile-wrong", fixed.URL(), &wdom, &werr);
    EXPECT_GE(CountIn(werr, "Content Security Policy"), 1) << werr;

    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(60 * Second), 0) << node->Err();
  });
  body.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// One curl exchange with the web client (cookies kept in jar); the body,
// with the test failed when curl fails or the status is not 2xx.
std::string Curl(const std::string& jar, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--fail-with-body", "--max-time", "30", "-b", jar, "-c", jar};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(RunToEnd(argv, &out), 0) << out;
  return out;
}

platform::json::Value ParseJSON(const std::string& text) {
  auto v = platform::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : platform::json::Value();
}

// A userspace node serves its web client on port 5252 of its veldnet
// address; a TUN node of the same user, whose kernel routes that address
// into the veldnet, is the browser's machine.
TEST(WebClientNetns, APeerLoadsThePageSignsInAndSwitchesTheExitNode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps test installs it)";
  std::string skip;
  std::thread body([&] {
    const std::string veth = platform::Sprintf("vdwp%d", getpid() % 100000);
    skip = EnterNamespaceWithDefaultRoute(veth, 83);
    if (!skip.empty()) return;
    TempDir tmp("vd-e2e-webclient-peer");
    Veldnet net(kPrograms, tmp.path());
    net.GiveIPv6Addresses();
    ASSERT_FALSE(net.Start());
    std::string web_ip, unused;
    auto web = StartNodeProgram(net, tmp.Path("web-node"), "web-node", {"-webclient"}, &web_ip, &unused);
    ASSERT_TRUE(web);
    const std::string tun = veth + "t";
    std::string ip, ip6;
    auto peer = StartNodeProgram(net, tmp.Path("browser-node"), "browser-node", {"-tun", tun}, &ip, &ip6);
    ASSERT_TRUE(peer);
    AddressTun(tun, ip, ip6);
    std::string out;
    ASSERT_EQ(RunToEnd({"ip", "route", "add", web_ip + "/32", "dev", tun}, &out), 0) << out;

    const std::string base = platform::Sprintf("http://%s:%d", web_ip, kWebClientPort);
    std::string page;
    ASSERT_TRUE(Poll(
        [&] {
          page = Get(web_ip, kWebClientPort, platform::Sprintf("%s:%d", web_ip, kWebClientPort), "/");
          return page.starts_with("HTTP/1.1 200");
        },
        60 * Second))
        << page << web->Err();

    std::string dom, err;
    Browse(chromium, tmp, "profile", base + "/", &dom, &err);
    EXPECT_TRUE(std::regex_search(dom, std::regex("id=\"node-name\">web-node"))) << dom;
    EXPECT_NE(dom.find("id=\"node-ipv4\">" + web_ip + "<"), std::string::npos) << dom;
    EXPECT_EQ(CountIn(err, "Content Security Policy"), 0) << err;

    // Sign-in: against a self-hosted control server a new session is
    // confirmed at once, with no URL to visit.
    const std::string jar = tmp.Path("cookies");
    platform::json::Value auth = ParseJSON(Curl(jar, {base + "/api/auth"}));
    EXPECT_EQ(Str(auth, "serverMode"), "manage");
    EXPECT_FALSE(Flag(auth, "authorized"));
    const std::string fresh = Curl(jar, {base + "/api/auth/session/new"});
    EXPECT_EQ(ParseJSON(fresh).Find("authUrl"), nullptr) << fresh;
    std::string cookies;
    ASSERT_EQ(RunToEnd({"cat", jar}, &cookies), 0);
    EXPECT_NE(cookies.find("VD-Web-Session"), std::string::npos) << cookies;
    auth = ParseJSON(Curl(jar, {base + "/api/auth"}));
    EXPECT_TRUE(Flag(auth, "authorized")) << platform::json::Marshal(auth);
    const platform::json::Value* viewer = auth.Find("viewerIdentity");
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(Str(*viewer, "nodeIP"), ip);
    const platform::json::Value* caps = viewer->Find("capabilities");
    ASSERT_NE(caps, nullptr);
    EXPECT_TRUE(Flag(*caps, "*"));

    // The exit node the control server offers, chosen through the API: it
    // lands in the serving node's preferences.
    platform::json::Value exits = ParseJSON(Curl(jar, {base + "/api/exit-nodes"}));
    ASSERT_EQ(exits.size(), 1u) << platform::json::Marshal(exits);
    const std::string exit_id = Str(exits.AsArray().front(), "ID");
    ASSERT_FALSE(exit_id.empty());
    ASSERT_EQ(NodeCommand(*web, "exit-node-id", 0), "ok");
    Curl(jar, {"-H", "Origin: " + base, "-H", "Content-Type: application/json", "--data",
               "{\"SetExitNode\":true,\"UseExitNode\":\"" + exit_id + "\"}", base + "/api/routes"});
    EXPECT_EQ(NodeCommand(*web, "exit-node-id", 1), "ok " + exit_id);

    peer->Signal(SIGTERM);
    EXPECT_EQ(peer->Wait(60 * Second), 0) << peer->Err();
    web->Signal(SIGTERM);
    EXPECT_EQ(web->Wait(60 * Second), 0) << web->Err();
  });
  body.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace vd::vdtest
