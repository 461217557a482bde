// Starts the built plov-veldrosin and talks to it over HTTP on loopback.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/context/context.h"
#include "platform/json/json.h"
#include "platform/net/dial.h"
#include "vdtest/buildkind/buildkind.h"
#include "vdtest/conntest/conn_pairs.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/tools/tools.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/wait/wait_until.h"

extern char** environ;

namespace {

using vd::platform::Background;
using vd::platform::Second;

// Reads one descriptor to its end on a thread of its own.
class Drain {
 public:
  explicit Drain(int fd) : fd_(fd), t_([this] { Run(); }) {}
  ~Drain() {
    t_.join();
    close(fd_);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool Ended() const { return ended_; }

 private:
  void Run() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
    ended_ = true;
  }
  int fd_;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> ended_{false};
  std::thread t_;
};

class Program {
 public:
  // env: variables beside this process's own.
  explicit Program(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> all = {VD_SIDECAR_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    // A test never sends the program's logs to the real log service.
    env.push_back("VD_NO_LOGS_NO_SUPPORT=true");
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, VD_SIDECAR_BIN, &fa, nullptr, argv.data(), envp.data());
    EXPECT_EQ(rc, 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    stdout_ = std::make_unique<Drain>(out[0]);
    stderr_ = std::make_unique<Drain>(err[0]);
  }
  ~Program() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  // The exit status; -1 when it ended by a signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    // Let the drains see the end of their pipes.
    vd::vdtest::WaitUntil([&] { return stdout_->Ended() && stderr_->Ended(); });
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for the listening line and returns the port it names.
  int Port() {
    std::smatch m;
    static const std::regex re("监听 127\\.0\\.0\\.1:([0-9]+)，");
    std::string text;
    bool ok = vd::vdtest::WaitUntil([&] {
      text = stderr_->Text();
      return std::regex_search(text, m, re) || stderr_->Ended();
    });
    if (!ok || m.empty()) {
      ADD_FAILURE() << "no listening line in: " << text;
      return 0;
    }
    return std::stoi(m[1]);
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string Out() { return stdout_->Text(); }
  std::string Err() { return stderr_->Text(); }

 private:
  pid_t pid_ = 0;
  bool exited_ = false;
  std::unique_ptr<Drain> stdout_, stderr_;
};

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.1 exchange on a fresh connection; extra holds whole header
// lines ("Origin: x\r\n"). Without a Host line in extra, Host is 127.0.0.1.
// The answer must come within timeout.
Reply Exchange(int port, const std::string& method, const std::string& path, const std::string& body,
               const std::string& extra = "", vd::platform::Duration timeout = 20 * Second) {
  Reply r;
  auto conn = vd::platform::net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!conn.ok()) {
    ADD_FAILURE() << conn.error().Message();
    return r;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  if (extra.find("Host:") == std::string::npos) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  req += extra;
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_FALSE((*conn)->SetDeadline(vd::platform::Time::Now().Add(timeout)));
  EXPECT_FALSE((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())).err);
  std::string all;
  uint8_t buf[4096];
  for (;;) {
    auto res = (*conn)->Read(buf);
    all.append(reinterpret_cast<char*>(buf), res.n);
    if (res.err) break;
  }
  EXPECT_FALSE((*conn)->Close());
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) {
    ADD_FAILURE() << "bad response: " << all;
    return r;
  }
  r.status = std::stoi(all.substr(9, 3));
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  if (r.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string out;
    std::string_view rest = r.body;
    for (;;) {
      size_t nl = rest.find("\r\n");
      size_t n = std::stoul(std::string(rest.substr(0, nl)), nullptr, 16);
      if (n == 0) break;
      out.append(rest.substr(nl + 2, n));
      rest.remove_prefix(nl + 2 + n + 2);
    }
    r.body = out;
  }
  return r;
}

class ProgramTest : public ::testing::Test {
 protected:
  vd::vdtest::TempDir tmp_{"vd-sidecar-program"};
  const std::string dir_ = tmp_.path();
};

TEST_F(ProgramTest, VersionPrintsAndOpensNoPort) {
  // A port that is taken: -version must not even try it.
  auto taken = vd::platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  int port = (*taken)->Addr().IPPort().Port();
  Program p({"-version", "-port", std::to_string(port), "-dir", dir_});
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Out(), "plov-veldrosin v2.3.7\n");
  EXPECT_EQ(p.Err(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(ProgramTest, RoutesWithoutNode) {
  Program p({"-port", "0", "-dir", dir_});
  int port = p.Port();
  ASSERT_NE(port, 0);
  static const std::regex line(
      "^plov-veldrosin: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 监听 127\\.0\\.0\\.1:[0-9]+，状态目录 (.*)\n");
  std::smatch m;
  std::string err = p.Err();
  ASSERT_TRUE(std::regex_search(err, m, line)) << err;
  EXPECT_EQ(m[1], dir_);

  const std::string bad = "{\"error\":\"参数错误\",\"ok\":false}\n";
  const std::string not_started = "{\"error\":\"Veldrosin 节点还没启动\",\"ok\":false}\n";
  const std::string needs_login =
      "{\"error\":\"Veldrosin 需要登录：没有 auth key，本地也没有旧登录状态。请在 Veldrosin 后台生成一个 auth key "
      "后填入，或点“登录”去浏览器开授权链接\",\"ok\":false}\n";
  struct Case {
    std::string method, path, body, want;
  } cases[] = {
      {"GET", "/health", "", "{\"ok\":true,\"version\":\"v2.3.7\"}\n"},
      {"POST", "/health?x=1", "junk", "{\"ok\":true,\"version\":\"v2.3.7\"}\n"},
      {"GET", "/status", "", "{\"backend_state\":\"NoState\",\"connected\":false,\"ok\":true,\"state\":\"未启动\"}\n"},
      {"DELETE", "/status", "", "{\"backend_state\":\"NoState\",\"connected\":false,\"ok\":true,\"state\":\"未启动\"}\n"},
      {"POST", "/logout", "", "{\"ok\":true,\"state\":\"未启动\"}\n"},
      {"POST", "/login", "", bad},
      {"POST", "/login", "{", bad},
      {"POST", "/login", "[1,2]", bad},
      {"POST", "/login", "{\"ephemeral\":\"yes\"}", bad},
      {"POST", "/login", "{\"auth_key\":7}", bad},
      {"GET", "/login", "{}", needs_login},  // a GET with a body is a POST
      {"POST", "/login", "  {\"hostname\":\"a\"} trailing", needs_login},
      {"POST", "/login", "{\"hostname\":\"bad host\"}",
       "{\"error\":\"主机名 \\\"bad host\\\" 含非法字符（只允许字母、数字、-、.）\",\"ok\":false}\n"},
      {"POST", "/login", "{\"auth_key\":\"k \"}",
       "{\"error\":\"auth key 里不应有空格或换行（是不是多复制了空白？）\",\"ok\":false}\n"},
      {"POST", "/exit-node", "", bad},
      {"POST", "/exit-node", "{\"target\":1}", bad},
      {"POST", "/exit-node", "{\"target\":\"\"}", not_started},
      // The first value must be an object; what follows it is ignored.
      {"POST", "/exit-node", "null", bad},
      {"POST", "/exit-node", "[]", bad},
      {"POST", "/exit-node", "1", bad},
      {"POST", "/exit-node", "{\"target\":\"\"} [] trailing", not_started},
      {"POST", "/login", "null", bad},
      {"POST", "/ping", "null", bad},
      {"POST", "/lookup", "null", bad},
      {"POST", "/exit-node", "{\"target\":\"gw\",\"allow_lan\":true}", not_started},
      {"POST", "/ping", "", bad},
      {"POST", "/ping", "not json", bad},
      {"POST", "/ping", "{\"target\":\"peer\"}", not_started},
      {"POST", "/lookup", "", bad},
      {"POST", "/lookup", "{\"host\":false}", bad},
      {"POST", "/lookup", "{\"host\":\"h.example\"}", not_started},
      {"POST", "/lookup", "{\"HOST\":\"h\"}", not_started},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Reply r = Exchange(port, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, c.want);
  }

  // A login whose node cannot be built (its state file's place is taken by a
  // directory) answers at once with the failure, and no node is stored.
  ASSERT_TRUE(std::filesystem::create_directory(dir_ + "/veldrosind.state"));
  Reply r = Exchange(port, "POST", "/login", "{\"auth_key\":\"vdkey-123\"}");
  EXPECT_TRUE(r.body.starts_with("{\"error\":\"Veldrosin 启动失败：")) << r.body;
  EXPECT_TRUE(r.body.ends_with("\",\"ok\":false}\n")) << r.body;
  EXPECT_EQ(Exchange(port, "GET", "/status", "").body,
            "{\"backend_state\":\"NoState\",\"connected\":false,\"ok\":true,\"state\":\"未启动\"}\n");

  EXPECT_EQ(Exchange(port, "GET", "/nothing", "").status, 404);
  EXPECT_EQ(Exchange(port, "GET", "/status/", "").status, 404);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST_F(ProgramTest, RefusesForeignHostAndOrigin) {
  Program p({"-port", "0", "-dir", dir_});
  int port = p.Port();
  ASSERT_NE(port, 0);
  const std::string host_refused = "{\"error\":\"拒绝访问：Host 只能是 127.0.0.1 或 localhost\",\"ok\":false}\n";
  const std::string origin_refused = "{\"error\":\"拒绝访问：不接受其他网站发来的请求\",\"ok\":false}\n";
  const std::string health = "{\"ok\":true,\"version\":\"v2.3.7\"}\n";
  struct Case {
    std::string headers;
    int status;
    std::string want;
  } cases[] = {
      {"Host: evil.example\r\n", 403, host_refused},
      {"Host: evil.example:" + std::to_string(port) + "\r\n", 403, host_refused},
      {"Host: 127.0.0.1.evil.example\r\n", 403, host_refused},
      {"Host: 10.0.0.1\r\n", 403, host_refused},
      {"Host: [::1]:80\r\n", 403, host_refused},
      {"Host: 127.0.0.1:\r\n", 403, host_refused},
      {"Host: localhost:\r\n", 403, host_refused},
      {"Host: localhost\r\n", 200, health},
      {"Host: LocalHost:" + std::to_string(port) + "\r\n", 200, health},
      {"Host: 127.0.0.1\r\n", 200, health},
      {"Origin: https://evil.example\r\n", 403, origin_refused},
      {"Origin: http://evil.example:8080\r\n", 403, origin_refused},
      {"Origin: http://localhost.evil.example\r\n", 403, origin_refused},
      {"Origin: HTTP://192.168.1.1\r\n", 403, origin_refused},
      {"Origin: http://127.0.0.1:3000\r\n", 200, health},
      {"Origin: http://localhost:5173\r\n", 200, health},
      {"Origin: https://[::1]:8443\r\n", 200, health},
      {"Origin: null\r\n", 403, origin_refused},
      {"Origin: NULL \r\n", 403, origin_refused},
      {"Origin: file://\r\n", 200, health},
      // An image or a link of a web page sends no Origin, but says where it
      // comes from; a page of the machine's own loopback is same-site.
      {"Sec-Fetch-Site: cross-site\r\n", 403, origin_refused},
      {"Sec-Fetch-Site: Cross-Site \r\n", 403, origin_refused},
      {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", 403, origin_refused},
      {"Origin: http://localhost:5173\r\nSec-Fetch-Site: cross-site\r\n", 403, origin_refused},
      {"Sec-Fetch-Site: same-site\r\n", 200, health},
      {"Sec-Fetch-Site: same-origin\r\n", 200, health},
      {"Sec-Fetch-Site: none\r\n", 200, health},
  };
  for (const std::string path : {"/health", "/status", "/login", "/logout", "/exit-node", "/ping", "/lookup"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + " " + c.headers);
      Reply r = Exchange(port, "POST", path, "", c.headers);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body, c.want);
      } else if (path == "/health") {
        EXPECT_EQ(r.body, c.want);
      }
    }
  }
  // Refusal comes before the body is looked at, and before the path is:
  // neither a path to clean (a 301 otherwise) nor an unknown one gets past.
  EXPECT_EQ(Exchange(port, "POST", "/login", "{", "Host: evil.example\r\n").body, host_refused);
  for (const std::string path : {"//health", "/./status", "/nothing"}) {
    SCOPED_TRACE(path);
    Reply r = Exchange(port, "GET", path, "", "Host: evil.example\r\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, host_refused);
    EXPECT_EQ(Exchange(port, "GET", path, "", "Origin: null\r\n").status, 403);
    EXPECT_EQ(Exchange(port, "GET", path, "", "Sec-Fetch-Site: cross-site\r\n").status, 403);
  }
  EXPECT_EQ(Exchange(port, "GET", "//health", "").status, 301);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

// A login whose control server accepts connections and never answers waits
// (up to its two minutes) without holding up the program: /status answers
// within 100 ms all the while (more is allowed in sanitized or unoptimised
// builds), showing the node that waits; a second /login is refused at once;
// a /logout answers at once and cancels the wait, which the login answers.
TEST_F(ProgramTest, AWaitingLoginHoldsUpNoOtherRoute) {
  auto silent = vd::platform::net::Listen("tcp", "127.0.0.1:0");  // never accepts
  ASSERT_TRUE(silent.ok());
  const int control_port = (*silent)->Addr().IPPort().Port();
  Program p({"-port", "0", "-dir", dir_}, {"VD_CONTROL_URL=http://127.0.0.1:" + std::to_string(control_port)});
  int port = p.Port();
  ASSERT_NE(port, 0);

  Reply login;
  std::thread waiting([&] { login = Exchange(port, "POST", "/login", "{\"auth_key\":\"vdkey-test-1\"}"); });
  // The starting node's summary has every member; once its backend is
  // built it waits for the login.
  Reply st;
  ASSERT_TRUE(vd::vdtest::WaitUntil([&] {
    st = Exchange(port, "GET", "/status", "");
    return st.body.find("\"state\":\"需要登录\"") != std::string::npos;
  })) << st.body;
  EXPECT_NE(st.body.find("\"backend_state\":\"NeedsLogin\""), std::string::npos) << st.body;
  EXPECT_NE(st.body.find("\"auth_url\":"), std::string::npos) << st.body;

  using Clock = std::chrono::steady_clock;
  const double bound_ms = vd::vdtest::kOptimizedBuild && !vd::vdtest::kSanitizedBuild ? 100 : 2000;
  auto timed = [&](const std::string& path, const std::string& body, double* ms) {
    auto start = Clock::now();
    Reply r = Exchange(port, "POST", path, body);
    *ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return r;
  };
  double worst = 0, ms = 0;
  for (int i = 0; i < 20; ++i) {
    Reply r = timed("/status", "", &ms);
    EXPECT_NE(r.body.find("\"ok\":true"), std::string::npos) << r.body;
    worst = std::max(worst, ms);
  }
  EXPECT_LT(worst, bound_ms) << "the slowest /status while the login waits";
  std::printf("/status while a login waits: the slowest of 20 in %.1f ms\n", worst);

  Reply again = timed("/login", "{\"auth_key\":\"vdkey-test-2\"}", &ms);
  EXPECT_EQ(again.body, "{\"error\":\"Veldrosin 正在登录：请等这次登录结束，或先登出\",\"ok\":false}\n");
  EXPECT_LT(ms, bound_ms) << "the second /login";

  Reply out = timed("/logout", "", &ms);
  EXPECT_EQ(out.body, "{\"ok\":true,\"state\":\"未启动\"}\n");
  // It also closes the node, which takes longer than an answer; far less
  // than the login's wait all the same.
  EXPECT_LT(ms, 10 * bound_ms) << "the /logout";
  std::printf("/logout of the waiting login: %.1f ms\n", ms);
  waiting.join();
  EXPECT_EQ(login.body, "{\"error\":\"Veldrosin 登录已取消\",\"ok\":false}\n");
  EXPECT_EQ(Exchange(port, "GET", "/status", "").body,
            "{\"backend_state\":\"NoState\",\"connected\":false,\"ok\":true,\"state\":\"未启动\"}\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A login that cannot reach its control server waits its two minutes, but
// says why from the moment the backend knows: /status carries the cause in
// "error" while the login waits, and the login's final error leads with
// it. Two cases side by side: a control URL whose port refuses (the login
// error is known at once), and a namespace of the test's own with no
// network interface up, where the control client waits for one and tries
// nothing (root only; skipped with a message elsewhere).
TEST_F(ProgramTest, ALoginThatCannotReachControlSaysWhyWhileItWaits) {
  // A port held without a listener: every connection to it is refused, and
  // no other socket (another test's server) can be given it meanwhile.
  const vd::vdtest::RefusingTCPPort gone;
  const std::string refusing = "http://" + gone.Addr();

  const std::string refused = "You are logged out. The last login error was: ";
  const std::string no_network =
      "Veldrosin cannot connect because the network is down. Check your Internet connection.";
  struct Case {
    std::string name;
    bool own_namespace;
    std::string control_url;
    std::string cause_start;  // how the cause begins
    std::string cause_has;    // and a part of it
    double bound_s;           // when /status must show it (optimised builds)
  } cases[] = {
      {"refused", false, refusing, refused, "refused", 5},
      {"no network", true, "http://127.0.0.1:9", no_network, no_network, 10},
  };
  const bool can_unshare = geteuid() == 0;
  std::string skipped;
  auto run = [&](const Case& c, const std::string& dir) {
    SCOPED_TRACE(c.name);
    if (c.own_namespace) {
      // Only its loopback, which counts as no network.
      ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
      vd::vdtest::ToolResult up = vd::vdtest::RunTool({"ip", "link", "set", "lo", "up"});
      ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    }
    Program p({"-port", "0", "-dir", dir}, {"VD_CONTROL_URL=" + c.control_url});
    const int port = p.Port();
    ASSERT_NE(port, 0);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::atomic<bool> answered{false};
    Reply login;
    std::thread waiting([&] {
      login = Exchange(port, "POST", "/login", "{\"auth_key\":\"vdkey-test-1\"}", "", 200 * Second);
      answered = true;
    });
    std::string cause;
    const bool told = vd::vdtest::Poll(
        [&] {
          auto st = vd::platform::json::Parse(Exchange(port, "GET", "/status", "").body);
          if (!st.ok()) return false;
          const vd::platform::json::Value* e = st->Find("error");
          cause = e ? e->AsString() : "";
          return !cause.empty() || answered.load();
        },
        100 * Second, std::chrono::milliseconds(20));
    const double took_s = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(told && !answered.load()) << "the login answered before /status said why: " << login.body;
    EXPECT_TRUE(cause.starts_with(c.cause_start)) << cause;
    EXPECT_NE(cause.find(c.cause_has), std::string::npos) << cause;
    const double bound_s = vd::vdtest::kOptimizedBuild && !vd::vdtest::kSanitizedBuild ? c.bound_s : 6 * c.bound_s;
    EXPECT_LT(took_s, bound_s) << "the time /status took to tell why";
    std::printf("%s: /status told why %.1f s after the login began: %s\n", c.name.c_str(), took_s, cause.c_str());

    waiting.join();  // the login's own deadline, two minutes
    auto answer = vd::platform::json::Parse(login.body);
    ASSERT_TRUE(answer.ok()) << login.body;
    const vd::platform::json::Value* err = answer->Find("error");
    ASSERT_NE(err, nullptr) << login.body;
    EXPECT_TRUE(err->AsString().starts_with("Veldrosin 启动失败：" + c.cause_start)) << err->AsString();
    EXPECT_NE(err->AsString().find(c.cause_has), std::string::npos) << err->AsString();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  };
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].own_namespace && !can_unshare) {
      skipped = "not root: no network namespace for the case \"" + cases[i].name + "\"";
      continue;
    }
    std::filesystem::create_directories(dir_ + "/" + std::to_string(i));
    runs.emplace_back(run, std::cref(cases[i]), dir_ + "/" + std::to_string(i));
  }
  for (auto& t : runs) t.join();
  if (!skipped.empty()) std::printf("%s\n", skipped.c_str());
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A chunked /login whose chunk line or trailer never ends: the program holds
// no more of it than its header limit, answers and closes, so its memory
// stays where it was however much is sent.
TEST_F(ProgramTest, ChunkLineAndTrailerFloodsStayBounded) {
  Program p({"-port", "0", "-dir", dir_});
  int port = p.Port();
  ASSERT_NE(port, 0);
  const std::string health = "{\"ok\":true,\"version\":\"v2.3.7\"}\n";
  ASSERT_EQ(Exchange(port, "GET", "/health", "").body, health);
  constexpr size_t kFlood = 64 << 20;
  const std::string block(64 << 10, 'a');
  struct Case {
    std::string name, start;
  } cases[] = {
      {"trailer", "2\r\n{}\r\n0\r\nX-Flood: "},
      {"chunk extension", "2;x="},
      {"last chunk's extension", "2\r\n{}\r\n0;x="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = vd::vdtest::ResidentKiB(p.pid());
    ASSERT_GT(before, 0);
    auto conn = vd::platform::net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE((*conn)->SetDeadline(vd::platform::Time::Now().Add(60 * Second)));
    std::string head =
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start;
    ASSERT_FALSE((*conn)->Write(Bytes(head)).err);
    size_t sent = 0;
    while (sent < kFlood && !(*conn)->Write(Bytes(block)).err) sent += block.size();
    const long during = vd::vdtest::ResidentKiB(p.pid());  // the connection is still open
    EXPECT_FALSE((*conn)->Close());
    EXPECT_LT(sent, kFlood) << "the program read the whole flood";
    EXPECT_LT(during - before, 16 << 10) << "resident KiB before " << before << ", with the flood " << during;
    std::printf("%s flood: %zu KiB sent, resident %ld KiB before, %ld KiB with it\n", c.name.c_str(), sent >> 10,
                before, during);
  }
  EXPECT_EQ(Exchange(port, "GET", "/health", "").body, health);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// The API's head limit is far below the HTTP layer's general one: a head
// of 128 KiB, which that one lets through, is refused.
TEST_F(ProgramTest, LargeRequestHeadsAreRefused) {
  Program p({"-port", "0", "-dir", dir_});
  int port = p.Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(Exchange(port, "GET", "/health", "", "X-Pad: " + std::string(16 << 10, 'a') + "\r\n").status, 200);
  EXPECT_EQ(Exchange(port, "GET", "/health", "", "X-Pad: " + std::string(128 << 10, 'a') + "\r\n").status, 431);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// JSON nested as deep as the parser allows, and deeper, on every task stack
// the build gives: refused as a bad body, never a crash.
TEST_F(ProgramTest, DeeplyNestedBodiesAreRefused) {
  Program p({"-port", "0", "-dir", dir_});
  int port = p.Port();
  ASSERT_NE(port, 0);
  const std::string bad = "{\"error\":\"参数错误\",\"ok\":false}\n";
  const std::string deep_open(1000, '['), deep_close(1000, ']');
  const std::string bodies[] = {
      deep_open,
      deep_open + deep_close,
      "{\"auth_key\":" + deep_open + deep_close + "}",
      "{\"hostname\":" + std::string(999, '{') + std::string(999, '}') + "}",
      std::string(200000, '['),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 20) + "... (" + std::to_string(body.size()) + " bytes)");
    for (const std::string path : {"/login", "/ping", "/lookup", "/exit-node"}) {
      EXPECT_EQ(Exchange(port, "POST", path, body).body, bad) << path;
    }
  }
  EXPECT_EQ(Exchange(port, "GET", "/health", "").body, "{\"ok\":true,\"version\":\"v2.3.7\"}\n");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// Sets this process's soft descriptor limit for its lifetime (a spawned
// program inherits it); ok() is false when the limit cannot be had.
class NoFileLimit {
 public:
  explicit NoFileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit want = saved_;
    if (want.rlim_max < soft) want.rlim_max = soft;  // allowed to root
    want.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &want) == 0;
  }
  ~NoFileLimit() {
    rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    saved_.rlim_max = now.rlim_max;  // a raised hard limit stays
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A burst of connections far beyond the program's descriptor limit: the
// program keeps under its connection limit (closing the longest idle ones for
// newer ones), says so once, never runs out of descriptors, and /health
// stays quick throughout.
TEST_F(ProgramTest, HealthAnswersQuicklyThroughAConnectionBurst) {
  constexpr int kBurst = 2000;
  std::unique_ptr<Program> p;
  {
    NoFileLimit limit(1024);  // the usual limit, for the program
    if (!limit.ok()) GTEST_SKIP() << "cannot set the descriptor limit";
    p = std::make_unique<Program>(std::vector<std::string>{"-port", "0", "-dir", dir_});
  }
  NoFileLimit limit(kBurst + 256);  // room for the burst here
  if (!limit.ok()) GTEST_SKIP() << "cannot raise the descriptor limit to " << kBurst + 256;
  int port = p->Port();
  ASSERT_NE(port, 0);
  const std::string health = "{\"ok\":true,\"version\":\"v2.3.7\"}\n";
  ASSERT_EQ(Exchange(port, "GET", "/health", "").body, health);

  std::atomic<int> opened{0};
  std::atomic<bool> burst_done{false};
  std::vector<std::unique_ptr<vd::platform::net::Conn>> burst;
  std::thread opener([&] {
    for (int i = 0; i < kBurst; ++i) {
      auto c = vd::platform::net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
      if (!c.ok()) {
        ADD_FAILURE() << "connection " << i << ": " << c.error().Message();
        break;
      }
      burst.push_back(std::move(*c));
      ++opened;
    }
    burst_done = true;
  });
  using Clock = std::chrono::steady_clock;
  double worst_ms = 0;
  int asked = 0;
  auto ask = [&] {
    auto start = Clock::now();
    EXPECT_EQ(Exchange(port, "GET", "/health", "").body, health);
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ++asked;
  };
  // From the first hundred connections of the burst to its end, and once more.
  ASSERT_TRUE(vd::vdtest::WaitUntil([&] { return opened.load() >= 100 || burst_done.load(); }));
  while (!burst_done.load()) ask();
  ask();
  opener.join();
  std::printf("/health during a burst of %d connections: %d answers, the slowest in %.1f ms\n", kBurst, asked,
              worst_ms);
  // The program's goal is well under 100 ms; a loaded machine running
  // sanitized builds is allowed far more.
  EXPECT_LT(worst_ms, 3000);
  burst.clear();

  std::string err = p->Err();
  EXPECT_EQ(err.find("too many open files"), std::string::npos) << err;
  size_t first = err.find("connections open, the limit");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("connections open, the limit", first + 1), std::string::npos) << err;
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
}

TEST_F(ProgramTest, TakenPortEndsWithStatusOne) {
  auto taken = vd::platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  int port = (*taken)->Addr().IPPort().Port();
  Program p({"-port", std::to_string(port), "-dir", dir_});
  EXPECT_EQ(p.Wait(), 1);
  std::string err = p.Err();
  static const std::regex fail_line(
      "plov-veldrosin: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 监听失败：.*address already in use\n");
  EXPECT_TRUE(std::regex_search(err, fail_line)) << err;
  EXPECT_NE(err.find("监听 127.0.0.1:" + std::to_string(port) + "，状态目录 " + dir_), std::string::npos) << err;
}

// A bad flag or a stray word anywhere among the flags ends the program with
// status 2 and the usage text before it listens (a word before -port used to
// end flag parsing there, and the program listened on the default port).
TEST_F(ProgramTest, BadArgumentsPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"extra-arg", "-port", "0", "-dir", dir_}, "unexpected argument \"extra-arg\""},
      {{"-port", "0", "-dir", dir_, "extra-arg"}, "unexpected argument \"extra-arg\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Program p(c.args);
    EXPECT_EQ(p.Wait(), 2);
    std::string err = p.Err();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find("本机 HTTP 监听端口（只绑 127.0.0.1）"), std::string::npos) << err;
    EXPECT_EQ(err.find("监听 127.0.0.1"), std::string::npos) << err;
  }
}

// -h names the state directory the program would use on this machine.
TEST_F(ProgramTest, HelpNamesTheDefaultDirectory) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  Program p({"-h"});
  int status = p.Wait();
  old ? setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(status, 0);
  std::string err = p.Err();
  EXPECT_NE(err.find("vdnet 状态目录（默认 " + dir_ + "/Plov/veldrosin）"), std::string::npos) << err;
}

}  // namespace
