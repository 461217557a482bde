/*
 * Gives TLS tests their certificates, connected socket pairs and helper programs. Build makes and
 * signs every certificate, for the root as well as for leaves, and Finish turns a leaf and its key
 * into an Issued. FdConn wraps one end of a Unix socket pair. Spawn is the base for both RunTool,
 * which waits for the program, and BackgroundTool, which leaves it running; StartToolServer joins
 * the latter with FreePort and probes the port until it accepts. Most setup failures end in Fatal,
 * while a program that cannot be started shows up in the returned values.
 */
#include "platform/tls/testcert.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>

#include "platform/tls/openssl_util.h"

namespace vd::platform::tls::testing {

namespace {

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) Fatal("testcert: EVP_EC_gen failed");
  return k;
}

// The value is in OpenSSL's extension syntax, such as "critical,CA:TRUE". Some values are computed
// from the certificates in the context: "hash" reads cert's public key and "keyid" reads issuer's
// key identifier, so both must be in place before the call.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fatal("testcert: bad extension " + value);
  // X509_add_ext stores a copy (-1 appends it), so ext still belongs to this function and is freed
  // below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string PEMOf(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  std::string out = DrainBIO(bio);
  BIO_free(bio);
  return out;
}

std::string KeyPEM(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = DrainBIO(bio);
  BIO_free(bio);
  return out;
}

std::string DEROf(X509* x) {
  unsigned char* buf = nullptr;
  // With a null buf, i2d_X509 allocates the output itself, which is why it is released with
  // OPENSSL_free.
  int n = i2d_X509(x, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// A certificate for subject_cn with key's public half, signed by
// issuer_key (issuer == nullptr: self-signed).
X509* Build(const std::string& subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
            const std::vector<std::string>& names, Time nb, Time na) {
  // Shared by all certificates of the process and atomic, so parallel tests get distinct serials:
  // 1000, then 1001, and so on.
  static std::atomic<long> serial{1000};
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Each bound has its own default: a caller that gives only not_before still gets an end one day
  // from now.
  if (nb.IsZero()) nb = Time::Now().Add(-Hour);
  if (na.IsZero()) na = Time::Now().Add(Hour * 24);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(nb.Unix()));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(na.Unix()));
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject_cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x, key);
  // A self-signed certificate is its own issuer in the extension context too.
  X509* signer = issuer ? issuer : x;
  if (ca) {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(x, signer, NID_ext_key_usage, "serverAuth");
  }
  // Needs the public key set above. The authority identifier after it copies the issuer's subject
  // identifier, which the root has because it went through this same line.
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x, signer, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const std::string& n : names) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
    const char* kind = ip ? "IP:" : n.find('@') != std::string::npos ? "email:" : "DNS:";
    san += (san.empty() ? "" : ",") + std::string(kind) + n;
  }
  if (!san.empty()) AddExt(x, signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all fields and extensions; a later change
  // would invalidate it.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) Fatal("testcert: X509_sign failed");
  return x;
}

// Takes ownership of leaf and key and frees both, so callers must not use them afterwards.
// chain_pem follows the leaf in cert_pem and is empty for a self-signed certificate.
Issued Finish(X509* leaf, EVP_PKEY* key, const std::string& chain_pem) {
  Issued out;
  out.cert_pem = PEMOf(leaf) + chain_pem;
  out.key_pem = KeyPEM(key);
  out.leaf_der = DEROf(leaf);
  Result<Certificate> c = Certificate::FromPEM(out.cert_pem, out.key_pem);
  if (!c) Fatal("testcert: " + c.error().Message());
  out.cert = *c;
  X509_free(leaf);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

TestCA::TestCA(std::string common_name) {
  EVP_PKEY* k = NewKey();
  // The root signs itself with its own key, and with no names it gets no subjectAltName.
  X509* c = Build(common_name, k, nullptr, k, true, {}, Time(), Time());
  key_ = k;
  cert_ = c;
  cert_pem_ = PEMOf(c);
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

Issued TestCA::Issue(const std::vector<std::string>& names, Time not_before, Time not_after) {
  EVP_PKEY* k = NewKey();
  // The first name doubles as the common name; all of them, the first included, go into the
  // subjectAltName.
  X509* leaf = Build(names.empty() ? "leaf" : names[0], k, static_cast<X509*>(cert_), static_cast<EVP_PKEY*>(key_),
                     false, names, not_before, not_after);
  return Finish(leaf, k, cert_pem_);
}

CertPool TestCA::Pool() const {
  CertPool p;
  if (Error err = p.AppendPEM(cert_pem_)) Fatal("testcert: " + err.Message());
  return p;
}

Issued TestCA::SelfSigned(const std::vector<std::string>& names) {
  EVP_PKEY* k = NewKey();
  X509* leaf = Build(names.empty() ? "self" : names[0], k, nullptr, k, false, names, Time(), Time());
  return Finish(leaf, k, "");
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/vdtlsXXXXXX";
  if (mkdtemp(dir) == nullptr) Fatal("testcert: mkdtemp failed");
  std::string path = std::string(dir) + "/" + name;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace vd::platform::tls::testing

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vd::platform::tls::testing {

namespace {

// Owns the descriptor. Close only shuts the socket down; the number is released in the destructor,
// so a Read still running in another thread cannot end up on a reused descriptor.
class FdConn final : public net::Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { close(fd_); }
  net::IoResult Read(std::span<uint8_t> buf) override {
    // A zero-length read would return 0 and be taken for the end of the stream.
    if (buf.empty()) return {};
    for (;;) {
      if (closed_) return {0, net::ErrClosed};
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), Error()};
      // A local shutdown also makes read return 0, so the flag is checked again to tell our own
      // Close from the peer's end of stream.
      if (n == 0) return {0, closed_ ? net::ErrClosed : io::ErrEOF};
      if (errno != EINTR) return {0, net::NewSyscallError("read", errno)};
    }
  }
  net::IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_) return {done, net::ErrClosed};
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the test process. A short send just advances done, and the loop sends the rest.
      ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, net::NewSyscallError("write", errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }
  Error Close() override {
    // The flag is set before the shutdown, so a reader woken by it already sees closed_. The
    // exchange lets one caller through; later ones get ErrClosed.
    if (closed_.exchange(true)) return net::ErrClosed;
    shutdown(fd_, SHUT_RDWR);
    return {};
  }
  Error CloseWrite() override {
    shutdown(fd_, SHUT_WR);
    return {};
  }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::NetAddr LocalAddr() const override { return net::NetAddr("pipe", "local"); }
  net::NetAddr RemoteAddr() const override { return net::NetAddr("pipe", "remote"); }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<std::unique_ptr<net::Conn>, std::unique_ptr<net::Conn>> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fatal("socketpair failed");
  return {std::make_unique<FdConn>(fds[0]), std::make_unique<FdConn>(fds[1])};
}

}  // namespace vd::platform::tls::testing

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>

#include <chrono>
#include <sstream>
#include <thread>

extern char** environ;

namespace vd::platform::tls::testing {

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts argv with stdin from a pipe (write end returned in *stdin_fd) or a
// file, and stdout/stderr to files.
pid_t Spawn(const std::vector<std::string>& argv, int* stdin_fd, const std::string& out, const std::string& err) {
  int in[2];
  // Close-on-exec keeps the write end out of the child, which would otherwise hold its own stdin
  // open and never see its end. The copy that dup2 makes on descriptor 0 does not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) Fatal("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // On failure *stdin_fd is left as the caller set it, and both pipe ends are closed.
  if (rc != 0) {
    close(in[1]);
    return -1;
  }
  *stdin_fd = in[1];
  return pid;
}

std::string TempDir() {
  char dir[] = "/tmp/vdtoolXXXXXX";
  if (mkdtemp(dir) == nullptr) Fatal("mkdtemp failed");
  return dir;
}

}  // namespace

std::string FindTool(const std::string& name) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  // The last entry has no colon, so j becomes p.size() and i then passes it. For "/usr/bin:/bin"
  // (13 characters) i goes 0, 9, 14 and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string candidate = p.substr(i, j - i) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return {};
}

ToolResult RunTool(const std::vector<std::string>& argv, const std::string& input, Duration timeout) {
  std::string dir = TempDir();
  ToolResult res;
  int in_fd = -1;
  pid_t pid = Spawn(argv, &in_fd, dir + "/out", dir + "/err");
  // The result keeps its defaults here: exit code -1 and no output.
  if (pid < 0) return res;
  if (!input.empty()) {
    ssize_t w = write(in_fd, input.data(), input.size());
    (void)w;
  }
  // Ends the child's input; a program that reads to the end of stdin would otherwise not finish
  // before the time-out.
  close(in_fd);
  // Wait for the child's exit on its pidfd, bounded by the time-out.
  int status = 0;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    int ms = static_cast<int>(timeout.Milliseconds());
    // poll returns 0 only when the time runs out. The waitpid below then collects the killed
    // child, whose exit code is reported as -1.
    if (poll(&pfd, 1, ms) == 0) kill(pid, SIGKILL);
    close(pidfd);
  }
  waitpid(pid, &status, 0);
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  res.out = Slurp(dir + "/out");
  res.err = Slurp(dir + "/err");
  return res;
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& argv) {
  out_path_ = TempDir() + "/out";
  pid_ = Spawn(argv, &stdin_fd_, out_path_, out_path_ + ".err");
}

BackgroundTool::~BackgroundTool() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // A failed start leaves pid_ at -1, and kill(-1) would signal every process this user may
  // signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

std::string BackgroundTool::Output() const { return Slurp(out_path_) + Slurp(out_path_ + ".err"); }

bool BackgroundTool::Running() {
  if (pid_ <= 0) return false;
  int status;
  // With WNOHANG, 0 means the child is still running. Once it has ended, this call reaps it and
  // later calls fail with -1, which also reads as not running.
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void BackgroundTool::Input(const std::string& text) {
  if (stdin_fd_ < 0) return;
  ssize_t w = write(stdin_fd_, text.data(), text.size());
  (void)w;
}

void BackgroundTool::CloseInput() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // Marks the pipe as closed, so Input becomes a no-op and the destructor does not close the
  // number a second time.
  stdin_fd_ = -1;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fatal("bind failed");
  socklen_t len = sizeof sa;
  // Binding to port 0 lets the kernel choose; this reads the choice back, in network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace vd::platform::tls::testing

namespace vd::platform::tls::testing {

namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

ToolServer StartToolServer(const std::function<std::vector<std::string>(int port)>& argv_for) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Lives for one attempt: when the port never came up, its destructor kills the program before
    // the next attempt starts.
    ToolServer ts;
    ts.port = FreePort();
    ts.tool = std::make_unique<BackgroundTool>(argv_for(ts.port));
    // Wait for the port to accept, or for the program to give up; the
    // child's exit is waited for on its pidfd between probes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool up = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(ts.port)) {
        up = true;
        break;
      }
      // An early exit moves on to the next attempt at once; a program that runs without accepting
      // uses up the full 30 seconds first.
      if (!ts.tool->Running()) break;
      std::this_thread::yield();
    }
    if (up) return ts;
  }
  return {};
}

}  // namespace vd::platform::tls::testing
