// plov-veldrosin: the sidecar that makes this machine one node of a veldnet.
//
// It serves a small JSON API on 127.0.0.1 through which the desktop
// application logs a node in, reads its status, chooses an exit node, pings
// a peer, resolves a name inside the network and logs the node out. An
// interrupt or terminate signal closes the node and ends the program.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "cmd/plov-veldrosin/api.h"
#include "cmd/plov-veldrosin/register.h"
#include "platform/flag/flag.h"
#include "platform/fmt/fmt.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/memory/memory.h"
#include "platform/net/dial.h"
#include "platform/signal/signal.h"

namespace {

using namespace vd;
using platform::Sprintf;

// Log lines: "plov-veldrosin: 2026/01/02 15:04:05 message".
void WriteLogLine(std::string_view line) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = "plov-veldrosin: ";
  out += stamp;
  out += line;
  (void)!write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread allocates: freed large buffers leave the process.
  platform::memory::UseNodeAllocatorPolicy();
  int port = 18099;
  std::string dir;
  bool print_version = false;
  // The usage text names the directory this machine's default resolves to.
  const std::string default_dir = sidecar::Config{}.EffectiveDir();
  platform::flag::FlagSet flags("plov-veldrosin", platform::flag::ErrorHandling::kExitOnError);
  flags.Int(&port, "port", 18099, "本机 HTTP 监听端口（只绑 127.0.0.1）");
  flags.String(&dir, "dir", "", Sprintf("vdnet 状态目录（默认 %s）", default_dir));
  flags.Bool(&print_version, "version", false, "打印版本号就退出");
  (void)flags.Parse(argc, argv);  // kExitOnError: a bad flag has ended the program
  // Flags stop at the first other argument, so a stray word would silently
  // leave every flag after it unread: refuse it as a bad flag is refused.
  if (!flags.Args().empty()) {
    std::string text = Sprintf("unexpected argument %q\n", flags.Args().front()) + flags.UsageText();
    std::fputs(text.c_str(), stderr);
    return 2;
  }
  if (print_version) {
    std::printf("plov-veldrosin %s\n", std::string(sidecar_api::kVersion).c_str());
    return 0;
  }

  // The signals must be blocked before any other thread exists.
  auto waiter = platform::SignalWaiter::Start({SIGINT, SIGTERM});
  if (!waiter.ok()) {
    std::fprintf(stderr, "plov-veldrosin: %s\n", waiter.error().Message().c_str());
    return 1;
  }

  vd::sidecar_main::RegisterPackages();

  if (dir.empty()) dir = default_dir;
  platform::log::SetPrefix("");
  platform::log::SetOutput(WriteLogLine);

  sidecar_api::API api(dir);
  platform::http::ServeMux mux;
  api.Register(mux);
  platform::http::Server server;
  server.handler = sidecar_api::Guarded(mux.AsHandler());
  // Bounds on what one client can hold. The API's requests are a few small
  // JSON bodies, so a head of 64 KiB is ample, and 512 connections of it stay
  // small; a client that dribbles its request, never reads its answer or
  // sits idle frees its connection in time. The answer's bound is counted
  // from the end of the request head, so it covers the slowest route (a
  // login waits up to two minutes).
  server.read_header_timeout = 10 * platform::Second;
  server.read_timeout = 30 * platform::Second;
  server.write_timeout = 150 * platform::Second;
  server.idle_timeout = 60 * platform::Second;
  server.max_header_bytes = 64 << 10;
  server.error_log = [](const std::string& line) { platform::log::Output(line); };

  const std::string addr = Sprintf("127.0.0.1:%d", port);
  auto listener = platform::net::Listen("tcp", addr);
  if (!listener.ok()) {
    platform::log::Printf("监听 127.0.0.1:%d，状态目录 %s", port, dir);
    platform::log::Fatalf("监听失败：%v", listener.error());
  }

  std::thread signal_task([&] {
    if ((*waiter)->Wait() == 0) return;  // stopped: serving ended on its own
    if (platform::Error err = api.CloseNode()) platform::log::Printf("关闭节点失败：%v", err);
    if (platform::Error err = server.Close()) platform::log::Printf("关闭 HTTP 服务失败：%v", err);
  });

  int bound = (*listener)->Addr().IPPort().Port();
  platform::log::Printf("监听 127.0.0.1:%d，状态目录 %s", bound, dir);
  platform::Error err = server.Serve(**listener);
  if (!platform::Is(err, platform::http::ErrServerClosed)) {
    platform::log::Fatalf("监听失败：%v", err);
  }
  signal_task.join();
  return 0;
}
