// safesocket: the local API's transport between a front end and a node
// daemon. On this platform the daemon's endpoint is a Unix domain socket:
//
//   kDefaultSocketPath   the daemon's socket, in a directory only root may
//                        write ("/run/veldrosin/veldrosind.sock");
//   UserSocketPath(uid)  the per-user socket, "/tmp/veldrosin-<uid>.sock",
//                        in a directory anyone may write, which is why a
//                        client checks it before talking to it.
//
// The client side connects and, while the daemon is still starting (less
// than 2 s since this program started, or up to 5 s while a process named
// "veldrosind..." runs), retries every 250 ms. The per-user connect also
// refuses a socket that another user owns or serves, or that is open to the
// owner's group or to everyone. The listening side makes a socket that only
// the current user may use (mode 0600).
//
// Thread-safety: every function may be called from any task; a Connector
// is immutable once made. The process's connector is made by Init at start
// (or, without Init, at first use) and only read afterwards. A connect runs
// entirely on its caller's task.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"
#include "platform/net/conn.h"
#include "platform/time/time.h"
#include "vdtime/clock.h"

namespace vd::safesocket {

using platform::Context;
using platform::Error;
using platform::Result;
using ConnPtr = std::unique_ptr<platform::net::Conn>;

inline constexpr std::string_view kDefaultSocketPath = "/run/veldrosin/veldrosind.sock";
// Only root may create entries under this directory.
inline constexpr std::string_view kProtectedDir = "/run/veldrosin/";
inline constexpr std::string_view kUserSocketPrefix = "/tmp/veldrosin-";

// The per-user socket of the user with this id.
std::string UserSocketPath(uid_t uid);

// Who serves a connected Unix socket, as the kernel reports it.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One connection attempt: the connection and, for a Unix socket, the
// credentials of the process at the other end (none for another kind).
struct Attempt {
  ConnPtr conn;
  std::optional<PeerCred> peer;
};
using AttemptFunc = std::function<Result<Attempt>(const Context& ctx, const std::string& path)>;

// One attempt at path over a Unix domain socket, bounded by ctx and by 20 s.
Result<Attempt> dialUnix(const Context& ctx, const std::string& path);

// Whether a list of executable names holds the daemon's: a name of at least
// 10 characters whose first 10 are "veldrosind" in any case.
bool anyDaemonName(const std::vector<std::string>& names);
// The daemon-running hook installed by Init: the running processes' names
// from /proc; false when they cannot be read.
bool daemonRunning();

class Connector {
 public:
  struct Options {
    // Null: the real clock.
    std::shared_ptr<const vdtime::Clock> clock{};
    // The program's start; the zero time: when the connector is made.
    platform::Time start{};
    // Whether a daemon process runs; null: none installed (false).
    std::function<bool()> daemonRunning{};
    // One attempt; null: dialUnix.
    AttemptFunc attempt{};
    // The current user: the process's own unless a test says otherwise.
    uid_t uid = ::getuid();
  };
  explicit Connector(Options o);

  // Connects to path, retrying every 250 ms while the daemon is still
  // starting and ctx lasts.
  Result<ConnPtr> ConnectContext(const Context& ctx, const std::string& path) const;
  // ConnectContext, then the check that only the current user owns, serves
  // and may use the socket; a refused socket is closed and the error names
  // the path.
  Result<ConnPtr> connectCurrentUser(const Context& ctx, const std::string& path) const;
  bool veldrosindStillStarting() const;

 private:
  Result<Attempt> connectAttempts(const Context& ctx, const std::string& path) const;
  Error checkPipeExclusiveToCurrentUser(const Attempt& a, const std::string& path) const;

  vdtime::DefaultClock clock_;
  platform::Time start_;
  std::function<bool()> daemonRunning_;
  AttemptFunc attempt_;
  uid_t uid_;
};

// Records the program's start and installs the daemon-running hook; the
// program's start calls it once, before any connect.
void Init();

// Through the process's connector.
Result<ConnPtr> ConnectContext(const Context& ctx, const std::string& path);
Result<ConnPtr> ConnectCurrentUserContext(const Context& ctx, const std::string& path);

// A local TCP port and its token; never on this platform: "no token on
// windows", so clients never dial TCP or send credentials.
Result<std::pair<uint16_t, std::string>> LocalTCPPortAndToken();

// A listening socket at path whose file has mode (the owner being the
// current user). A stale socket of the current user at path that nobody
// serves is replaced; any other file there is left and the listen fails.
Result<std::unique_ptr<platform::net::Listener>> listenMode(const std::string& path, uint32_t mode);
// A failed listen at path: "namedpipe.Listen: %w", with a hint when access
// was denied under kProtectedDir (compared without regard to case).
Error listenError(const std::string& path, const Error& err);
// listenMode with 0600: the current user alone may connect.
Result<std::unique_ptr<platform::net::Listener>> listenCurrentUser(const std::string& path);

}  // namespace vd::safesocket
