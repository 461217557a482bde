// A sidecar whose state directory is full (root only; the test skips with a
// message elsewhere): a small tmpfs in a mount namespace that a holder
// process keeps for the test, so that the sidecar started in it twice finds
// the same directory.
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vdtest/veldnet/poll.h"
#include "vdtest/veldnet/veldnet.h"

namespace vd::vdtest {
namespace {

using platform::Second;

const Veldnet::Programs kPrograms{VD_SIDECAR_BIN, VD_CONTROL_BIN, VD_RELAY_BIN};

// Runs argv to its end; its exit status (its output goes into *out).
int RunToEnd(std::vector<std::string> argv, std::string* out = nullptr) {
  Process::Options o;
  o.argv = std::move(argv);
  auto p = Process::Start(std::move(o));
  if (!p.ok()) return -1;
  const int st = (*p)->Wait(60 * Second);
  if (out) *out = (*p)->Out() + (*p)->Err();
  return st;
}

std::string Link(const std::string& path) {
  char buf[256];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The stored preferences of the current profile in the entries of a state
// file, as JSON text.
std::string StoredPrefs(const std::string& state) {
  std::map<std::string, std::vector<uint8_t>> entries;
  if (platform::json::Unmarshal(state, entries)) return "";
  auto cur = entries.find("_current-profile");
  if (cur == entries.end()) return "";
  auto prefs = entries.find(std::string(cur->second.begin(), cur->second.end()));
  if (prefs == entries.end()) return "";
  return std::string(prefs->second.begin(), prefs->second.end());
}

// An exit-node change that the full directory cannot store is answered as a
// failure with the store's error and is not put in force; the state file
// keeps what it had, and the sidecar started again (with room again) runs
// with the stored preferences, unchanged.
TEST(StateDirectory, AFullStateDirectoryRefusesAnExitNodeChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir tmp("vd-e2e-full");
  Veldnet net(kPrograms, tmp.path());
  ASSERT_FALSE(net.Start());

  Process::Options ho;
  ho.argv = {"unshare", "-m", "--propagation", "private", "sleep", "infinity"};
  auto holder = Process::Start(std::move(ho));
  ASSERT_TRUE(holder.ok()) << holder.error().Message();
  const std::string pid = std::to_string((*holder)->pid());
  ASSERT_TRUE(Poll([&] { return Link("/proc/" + pid + "/ns/mnt") != Link("/proc/self/ns/mnt"); }, 30 * Second))
      << "the holder has no mount namespace of its own";
  auto in_mounts = [&](std::vector<std::string> cmd) {
    std::vector<std::string> argv = {"nsenter", "-t", pid, "-m", "-r", "-w"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return argv;
  };
  const std::string dir = tmp.Path("full-node");
  const std::string state_file = dir + "/veldrosind.state";
  std::string out;
  ASSERT_EQ(RunToEnd({"mkdir", "-p", dir}, &out), 0) << out;
  ASSERT_EQ(RunToEnd(in_mounts({"mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", dir}), &out), 0) << out;
  auto stored = [&] {
    std::string text;
    EXPECT_EQ(RunToEnd(in_mounts({"cat", state_file}), &text), 0) << text;
    return text;
  };

  Sidecar::Options so;
  so.name = "full-node";
  so.dir = dir;
  so.wrapper = in_mounts({});
  auto a = net.StartSidecar(so);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto login = (*a)->Call("/login", LoginBody(net.auth_key(), "full-node"));
  ASSERT_TRUE(login.ok()) << login.error().Message();
  ASSERT_TRUE(Flag(*login, "ok")) << platform::json::Marshal(*login);
  ASSERT_TRUE((*a)->WaitForStatus([&](const Value& st) { return FindPeer(st, net.exit_node_name()) != nullptr; }));

  // The directory fills up.
  EXPECT_NE(RunToEnd(in_mounts({"dd", "if=/dev/zero", "of=" + dir + "/filler", "bs=64k"}), &out), 0);
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  const std::string before = stored();
  ASSERT_FALSE(StoredPrefs(before).empty()) << before;

  auto chosen = (*a)->Call("/exit-node", platform::Sprintf("{\"target\":%q}", net.exit_node_name()));
  ASSERT_TRUE(chosen.ok()) << chosen.error().Message();
  EXPECT_FALSE(Flag(*chosen, "ok")) << platform::json::Marshal(*chosen);
  const std::string err = Str(*chosen, "error");
  EXPECT_TRUE(err.starts_with("设置出口节点失败：")) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  Value st = (*a)->Status();
  EXPECT_TRUE(IsRunning(st)) << platform::json::Marshal(st);
  EXPECT_EQ(Str(st, "exit_node"), "") << platform::json::Marshal(st);
  EXPECT_EQ(stored(), before);

  // Started again, with room again, from what was stored.
  (*a)->process().Signal(SIGTERM);
  EXPECT_EQ((*a)->process().Wait(), 0) << (*a)->process().Err();
  ASSERT_EQ(RunToEnd(in_mounts({"rm", dir + "/filler"}), &out), 0) << out;
  auto again = net.StartSidecar(so);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  auto relogin = (*again)->Call("/login", LoginBody("", "full-node"));
  ASSERT_TRUE(relogin.ok()) << relogin.error().Message();
  ASSERT_TRUE(Flag(*relogin, "ok")) << platform::json::Marshal(*relogin);
  ASSERT_TRUE((*again)->WaitForStatus([&](const Value& v) { return FindPeer(v, net.exit_node_name()) != nullptr; }));
  st = (*again)->Status();
  EXPECT_EQ(Str(st, "exit_node"), "") << platform::json::Marshal(st);
  auto prefs = platform::json::Parse(StoredPrefs(stored()));
  auto prefs_before = platform::json::Parse(StoredPrefs(before));
  ASSERT_TRUE(prefs.ok() && prefs_before.ok());
  for (const char* member : {"ExitNodeID", "ExitNodeIP", "ExitNodeAllowLANAccess", "WantRunning"}) {
    const Value* now = prefs->Find(member);
    const Value* then = prefs_before->Find(member);
    EXPECT_EQ(now ? platform::json::Marshal(*now) : "", then ? platform::json::Marshal(*then) : "") << member;
  }
  EXPECT_TRUE(Str(*prefs, "ExitNodeID").empty()) << platform::json::Marshal(*prefs);
  (*again)->process().Signal(SIGTERM);
  EXPECT_EQ((*again)->process().Wait(), 0) << (*again)->process().Err();
}

}  // namespace
}  // namespace vd::vdtest
