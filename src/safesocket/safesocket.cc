/*
 * Connects to and listens on the Unix domain sockets of the local API. A connect goes through a
 * Connector: each attempt dials once, a failure is repeated while the daemon may still be
 * starting, and the current-user variant then checks the peer's credentials and the socket file
 * before it hands the connection out. The free connect functions share one Connector, built on
 * first use, and its start time fixes the retry window. Listening sets the mode on the descriptor
 * before the bind, and replaces a leftover socket only after a dial to it has failed.
 */
#include "safesocket/safesocket.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <typeinfo>

#include "platform/chan/select.h"
#include "platform/demangle/demangle.h"
#include "platform/fmt/fmt.h"
#include "platform/net/errors.h"
#include "platform/net/sockaddr.h"
#include "platform/net/syscalls.h"
#include "platform/net/tcp.h"

namespace vd::safesocket {

namespace {

using platform::Errorf;
using platform::NewError;
using platform::net::NetAddr;

constexpr platform::Duration kAttemptTimeout = 20 * platform::Second;
constexpr platform::Duration kRetryDelay = 250 * platform::Millisecond;
constexpr platform::Duration kAlwaysStarting = 2 * platform::Second;
constexpr platform::Duration kNeverStarting = 5 * platform::Second;
constexpr std::string_view kDaemonName = "veldrosind";

Error opError(const std::string& op, const std::string& path, Error err) {
  return platform::net::NewOpError(op, "unix", NetAddr(), NetAddr("unix", path), std::move(err));
}

Result<platform::net::SockAddr> unixAddr(const std::string& path) {
  platform::net::SockAddr sa;
  auto* un = reinterpret_cast<sockaddr_un*>(&sa.storage);
  // One byte is kept for the terminating NUL that sa.len counts below: with the 108 bytes sun_path
  // has on Linux, the longest path accepted is 107 bytes.
  if (path.empty() || path.size() >= sizeof(un->sun_path)) return NewError("invalid socket path length");
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  sa.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return sa;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // tolower is defined only for unsigned char values and EOF, hence the casts: a plain char may
    // be negative.
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string UserSocketPath(uid_t uid) { return std::string(kUserSocketPrefix) + std::to_string(uid) + ".sock"; }

Result<Attempt> dialUnix(const Context& ctx, const std::string& path) {
  auto sa = unixAddr(path);
  if (!sa.ok()) return opError("dial", path, sa.error());
  platform::Time deadline = platform::Time::Now().Add(kAttemptTimeout);
  // The earlier limit wins: a context that ends in 5 s cuts the 20 s to 5, and one that ends in a
  // minute leaves them at 20.
  if (auto d = ctx.Deadline(); d && d->Before(deadline)) deadline = *d;
  if (Error err = ctx.Err()) return opError("dial", path, err);
  platform::net::SysCalls& sys = platform::net::OsSysCalls();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return opError("dial", path, platform::net::NewSyscallError("socket", errno));
  // The stream type serves any connected stream socket; it owns fd from here.
  auto conn = platform::net::TCPConn::Connect(sys, fd, "unix", *sa, deadline, nullptr);
  if (!conn.ok()) return opError("dial", path, conn.error());
  Attempt a;
  // fd stays ours while the connection is: nothing else has it yet.
  ucred cred{};
  socklen_t len = sizeof(cred);
  // A failure here does not fail the dial. The peer stays empty, and only the current-user check
  // turns that into a refusal.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    a.peer = PeerCred{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
  }
  a.conn = std::move(*conn);
  return a;
}

bool anyDaemonName(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.size() >= kDaemonName.size() && hasPrefixFold(n, kDaemonName); });
}

bool daemonRunning() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    // A process may exit between the readdir and this open, and its name is then skipped. The
    // kernel cuts a program's comm to 15 characters, which still holds the 10 that the match
    // needs.
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) names.push_back(std::move(name));
  }
  ::closedir(d);
  return anyDaemonName(names);
}

Connector::Connector(Options o)
    : clock_(std::move(o.clock)),
      start_(o.start),
      daemonRunning_(std::move(o.daemonRunning)),
      attempt_(o.attempt ? std::move(o.attempt) : AttemptFunc(dialUnix)),
      uid_(o.uid) {
  // Read through clock_, so that a fake clock also supplies the start from which the retry window
  // is measured.
  if (start_.IsZero()) start_ = clock_.Now();
}

// The hook is asked only from 2 s to 5 s, both included, which spares a scan of the processes
// outside that span. At 1.9 s the answer is true and at 5.1 s it is false, whatever runs.
bool Connector::veldrosindStillStarting() const {
  const platform::Duration since = clock_.Since(start_);
  if (since < kAlwaysStarting) return true;
  if (since > kNeverStarting) return false;
  return daemonRunning_ ? daemonRunning_() : false;
}

Result<Attempt> Connector::connectAttempts(const Context& ctx, const std::string& path) const {
  for (;;) {
    auto a = attempt_(ctx, path);
    // The window is tested after the attempt, so at least one attempt is made however late the
    // call comes. Any failure is retried, whatever its cause, and once the window has closed the
    // caller gets the last attempt's own error.
    if (a.ok() || !veldrosindStillStarting()) return a;
    if (Error err = ctx.Err()) return err;
    auto [timer, fired] = clock_.NewTimer(kRetryDelay);
    Error ended;
    // If the timer fires first, ended stays empty and the loop tries again; if the context ends
    // first, its error replaces that of the attempt.
    platform::Select(platform::OnRecv(fired), platform::OnEvent(ctx.Done(), [&] { ended = ctx.Err(); }));
    timer->Stop();
    if (ended) return ended;
  }
}

Result<ConnPtr> Connector::ConnectContext(const Context& ctx, const std::string& path) const {
  auto a = connectAttempts(ctx, path);
  if (!a.ok()) return a.error();
  return std::move(a->conn);
}

Error Connector::checkPipeExclusiveToCurrentUser(const Attempt& a, const std::string& path) const {
  // This test comes first because the peer is dereferenced right after it. The process and the
  // file are then checked separately, since the file's owner can change after the bind and so
  // differ from the user who serves it.
  if (!a.peer) return Errorf("unexpected pipe conn type %s", platform::DynamicTypeName(*a.conn));
  // The process that serves the socket, which the kernel vouches for.
  if (a.peer->uid != uid_) {
    return Errorf("named pipe is owned by %v, not by the current user %v; refusing to talk to it", a.peer->uid, uid_);
  }
  // The file: lstat, so that a link to someone else's socket counts as the
  // link it is.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    return Errorf("getting the pipe's security descriptor: %w", platform::net::NewSyscallError("lstat", errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return Errorf("getting the pipe's security descriptor: %s is not a socket", path);
  }
  if (st.st_uid != uid_) {
    return Errorf("named pipe is owned by %v, not by the current user %v; refusing to talk to it", st.st_uid, uid_);
  }
  // Any one of the three bits is enough: 0606 & 0007 leaves 6. Others are tested before the group,
  // so a 0666 file is reported as open to any user and not as open to its group.
  if ((st.st_mode & S_IRWXO) != 0) {
    return NewError("named pipe has no DACL, so any user may serve it; refusing to talk to it");
  }
  if ((st.st_mode & S_IRWXG) != 0) {
    return Errorf(
        "named pipe grants access to %v, not only to the current user %v, so another user could serve it; refusing to "
        "talk to it",
        platform::Sprintf("group %d", st.st_gid), uid_);
  }
  return {};
}

Result<ConnPtr> Connector::connectCurrentUser(const Context& ctx, const std::string& path) const {
  auto a = connectAttempts(ctx, path);
  if (!a.ok()) return a.error();
  // The check needs a live connection, because the peer's credentials exist only once connected.
  // It runs before the connection is handed out, so the caller cannot send anything to a refused
  // peer.
  if (Error err = checkPipeExclusiveToCurrentUser(*a, path)) {
    (void)a->conn->Close();
    return Errorf("%s: %w", path, err);
  }
  return std::move(a->conn);
}

namespace {

struct processState {
  std::once_flag once;
  std::unique_ptr<Connector> connector;
};

processState& process() {
  static processState s;
  return s;
}

const Connector& processConnector() {
  processState& s = process();
  // Concurrent first callers wait here until the one Connector is built. The zero start makes this
  // moment count as the program's start, so a late first call opens the 2 s window late.
  std::call_once(s.once, [&s] {
    s.connector = std::make_unique<Connector>(
        Connector::Options{.clock = nullptr, .start = platform::Time(), .daemonRunning = daemonRunning,
                           .attempt = nullptr, .uid = ::getuid()});
  });
  return *s.connector;
}

}  // namespace

void Init() { (void)processConnector(); }

Result<ConnPtr> ConnectContext(const Context& ctx, const std::string& path) {
  return processConnector().ConnectContext(ctx, path);
}

Result<ConnPtr> ConnectCurrentUserContext(const Context& ctx, const std::string& path) {
  return processConnector().connectCurrentUser(ctx, path);
}

Result<std::pair<uint16_t, std::string>> LocalTCPPortAndToken() { return NewError("no token on windows"); }

Error listenError(const std::string& path, const Error& err) {
  // The trailing slash of kProtectedDir keeps a sibling such as /run/veldrosin2 from matching; the
  // message leaves the slash out.
  if (platform::net::IsErrno(err, EACCES) && hasPrefixFold(path, kProtectedDir)) {
    return Errorf(
        "namedpipe.Listen: %w; creating a pipe under %s requires running as an administrator; run elevated or pass "
        "--socket with another pipe name",
        err, kProtectedDir.substr(0, kProtectedDir.size() - 1));
  }
  return Errorf("namedpipe.Listen: %w", err);
}

Result<std::unique_ptr<platform::net::Listener>> listenMode(const std::string& path, uint32_t mode) {
  auto fail = [&path](const Error& err) { return listenError(path, err); };
  auto sa = unixAddr(path);
  if (!sa.ok()) return fail(sa.error());
  platform::net::SysCalls& sys = platform::net::OsSysCalls();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(platform::net::NewSyscallError("socket", errno));
  // The file bind makes takes the socket's mode (less the umask), so the
  // socket is never reachable with wider permissions, not even briefly.
  if (::fchmod(fd, mode) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(platform::net::NewSyscallError("fchmod", e));
  }
  int rc = ::bind(fd, sa->get(), sa->len);
  if (rc != 0 && errno == EADDRINUSE) {
    // A socket of ours that nobody serves is what a daemon that died
    // leaves behind; anything else stays.
    struct stat st{};
    // The tests run from cheap to costly: the dial, which may take up to 20 s, is made only to a
    // socket file that the current user owns. lstat keeps a symbolic link from passing for a
    // socket.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid() &&
        !dialUnix(platform::Background(), path).ok()) {
      ::unlink(path.c_str());
      rc = ::bind(fd, sa->get(), sa->len);
    } else {
      // lstat and the dial may have changed errno, so the bind's error is put back for the report
      // below.
      errno = EADDRINUSE;
    }
  }
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return fail(platform::net::NewSyscallError("bind", e));
  }
  // The umask may have taken bits away, never added them; make the mode exact.
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // bind has created the file by now, so a failure must remove it along with the descriptor.
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(platform::net::NewSyscallError("listen", e));
  }
  auto l = platform::net::TCPListener::Adopt(sys, fd, "unix");
  if (!l.ok()) return fail(l.error());
  return std::unique_ptr<platform::net::Listener>(std::move(*l));
}

Result<std::unique_ptr<platform::net::Listener>> listenCurrentUser(const std::string& path) {
  return listenMode(path, 0600);
}

}  // namespace vd::safesocket
