/*
 * Builds TLS client configurations in which the library's own certificate verification is switched
 * off and a connection check with several root sets takes its place. Config separates the base's
 * root pool from its other settings and passes it to NewVerifier, whose function judges each
 * connection state it is given. Check reaches the verdict; Report then turns that verdict and the
 * parsed leaf into log lines and health state, without changing what is returned. The debug knob,
 * the names already reported and the health warning are shared by the whole process.
 */
#include "net/tlsdial/tlsdial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "envknob/envknob.h"
#include "net/bakedroots/bakedroots.h"
#include "net/tlsdial/blockblame/blockblame.h"
#include "platform/fmt/fmt.h"
#include "platform/sync/mutex.h"

namespace vd::tlsdial {

using platform::Error;
using platform::Errorf;
using platform::Result;
using platform::MutexLock;
using platform::Sprintf;
namespace tls = platform::tls;

namespace {

// Key logs expose every session key: only debug builds write them.
#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// Registration happens once, on the first call, but the value is read on every call, so one
// long-lived verifier can see the knob change.
bool DebugKnob() {
  static const auto knob = envknob::RegisterBool("VD_DEBUG_TLS_DIAL");
  return knob();
}

// Server names already reported as failing every root set (each once per
// process).
struct Reported {
  platform::Mutex mu;
  std::set<std::string> names GUARDED_BY(mu);
  // Lookup and insertion happen under one lock, so when two handshakes fail for the same name at
  // once, just one of them gets true.
  bool FirstTime(const std::string& name) EXCLUDES(mu) {
    MutexLock lock(mu);
    return names.insert(name).second;
  }
};
// Allocated on first use and never deleted, so a handshake still running while the process exits
// cannot meet a destroyed set.
Reported& ReportedNames() {
  static Reported* r = new Reported;
  return *r;
}

// The key-log file SSLKEYLOGFILE names now, opened for appending by each
// configuration made while it is set, so the file written is always the one
// the warning names. The writer owns the descriptor, which the copies of the
// configuration share; the last of them closes it.
std::function<void(const std::string&)> KeyLogWriter(const logger::Logf& logf) {
  const char* path = std::getenv("SSLKEYLOGFILE");
  if (!kDebugBuild || path == nullptr || *path == '\0') return nullptr;
  const int f = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (f < 0) platform::Fatal(Sprintf("open %s: %s", path, std::strerror(errno)));
  // std::function needs a copyable callable, which rules out a move-only owner for the descriptor.
  auto fd = std::shared_ptr<const int>(new int(f), [](const int* p) {
    (void)close(*p);
    delete p;
  });
  logf("WARNING: writing to SSLKEYLOGFILE %v", std::string(path));
  return [fd = std::move(fd)](const std::string& line) {
    // Text and newline go out in one write, so that lines from connections sharing the file are
    // not split between two calls.
    const std::string l = line + "\n";
    (void)!write(*fd, l.data(), l.size());  // a lost debug line is acceptable
  };
}

struct Verifier {
  health::Tracker ht;
  VerifierOptions opts;

  // The leaf stays empty when nothing was presented or it did not parse, and Report allows for
  // that. Without a tracker Report is skipped, including its log lines.
  Error Verify(const tls::ConnectionState& cs) const {
    const std::string& host = cs.server_name;
    std::optional<tls::CertificateInfo> leaf;
    Error err = Check(cs, &leaf);
    if (ht) Report(host, err, leaf);
    return err;
  }

  Error Check(const tls::ConnectionState& cs, std::optional<tls::CertificateInfo>* leaf) const {
    const std::string& host = cs.server_name;
    // This must come first: the code below takes element 0 and the range starting at element 1.
    if (cs.peer_certificates.empty()) return platform::NewError("tlsdial: no certificate presented");
    Result<tls::CertificateInfo> info = tls::ParseCertificateInfo(cs.peer_certificates[0]);
    if (!info) return info.error();
    *leaf = *info;
    const bool debug = DebugKnob();
    const logger::Logf& log = opts.logf;
    tls::VerifyOptions vo;
    vo.dns_name = host;
    vo.intermediates.assign(cs.peer_certificates.begin() + 1, cs.peer_certificates.end());

    // Only the roots change between the three attempts, so each set is tried with the same host
    // name and intermediates. An empty Error means the chain was accepted.
    vo.roots = opts.system;
    const Error sys_err = tls::VerifyChain(cs.peer_certificates[0], vo);
    if (debug) log("tlsdial(sys %q): %v", host, sys_err);
    if (!sys_err && !debug) return {};

    bool extra_ok = false;
    if (opts.extra) {
      vo.roots = &*opts.extra;
      const Error extra_err = tls::VerifyChain(cs.peer_certificates[0], vo);
      if (debug) log("tlsdial(extra %q): %v", host, extra_err);
      if (!extra_err && !debug) return {};
      extra_ok = !extra_err;
    }

    vo.roots = opts.baked;
    const Error bake_err = tls::VerifyChain(cs.peer_certificates[0], vo);
    if (debug) {
      log("tlsdial(bake %q): %v", host, bake_err);
    } else if (bake_err && ReportedNames().FirstTime(host)) {
      if (opts.extra) {
        log("tlsdial: error: server cert for %q failed system roots, extra roots & Let's Encrypt root validation",
            host);
      } else {
        log("tlsdial: error: server cert for %q failed both system roots & Let's Encrypt root validation", host);
      }
    }
    // With the debug knob every set was tried: any success accepts.
    if (!sys_err || extra_ok || !bake_err) return {};
    // The system roots' verdict is the most telling one: for a certificate from the machine's
    // authority with the wrong name it says so, where the other sets would only report an unknown
    // authority.
    return sys_err;
  }

  void Report(const std::string& host, const Error& err, const std::optional<tls::CertificateInfo>& leaf) const {
    std::optional<blockblame::Manufacturer> vendor;
    if (err && leaf) vendor = blockblame::VerifyCertificate(*leaf);
    if (vendor) {
      opts.logf("tlsdial: server cert seen while dialing %q looks like %q equipment (could be blocking Veldrosin)",
                host, vendor->Name);
      ht.SetUnhealthy(MITMDetectedWarnable(), {{"manufacturer", vendor->Name}});
    } else {
      // Reached on success as well as on a failure that matches no vendor, so the warning reflects
      // the latest connection.
      ht.SetHealthy(MITMDetectedWarnable());
    }
    const bool self_signed = leaf && leaf->self_issued;
    if (err && self_signed) {
      ht.SetTLSConnectionError(host, Errorf("likely intercepted connection; certificate is self-signed by %v",
                                            leaf->issuer));
      return;
    }
    // A failure whose leaf is not self-issued also ends here with an empty error, so what is
    // recorded for a host is only ever a suspected interception.
    ht.SetTLSConnectionError(host, Error());
    if (!err && self_signed) {
      opts.logf("tlsdial: warning: server cert for %q passed x509 validation but is self-signed by %q", host,
                leaf->issuer);
    }
  }
};

}  // namespace

// The static's initializer runs once even with concurrent callers, so the warning is registered
// once and one pointer serves both raising and clearing it. Text reads the "manufacturer" argument
// under the key that Report sets.
const health::Warnable* MITMDetectedWarnable() {
  static const health::Warnable* w = [] {
    auto* n = new health::Warnable;
    n->Code = "blockblame-mitm-detected";
    n->Title = "Network may be blocking Veldrosin";
    n->Text = [](const health::Args& args) {
      return Sprintf(
          "Network equipment from %q may be blocking Veldrosin traffic on this network. Connect to another network, "
          "or contact your network administrator for assistance.",
          health::ArgOf(args, "manufacturer"));
    };
    n->Severity = std::string(health::SeverityMedium);
    n->ImpactsConnectivity = true;
    return health::Register(n);
  }();
  return w;
}

void Register() {
  (void)DebugKnob();
  (void)MITMDetectedWarnable();
}

// Copies of the returned function share one immutable Verifier and keep it alive. It owns the
// extra pool but only points to the system and baked pools, which must outlive it.
std::function<Error(const tls::ConnectionState&)> NewVerifier(health::Tracker ht, VerifierOptions opts) {
  if (!opts.logf) opts.logf = logger::StdLogf();
  auto v = std::make_shared<const Verifier>(Verifier{std::move(ht), std::move(opts)});
  return [v](const tls::ConnectionState& cs) { return v->Verify(cs); };
}

tls::Config Config(health::Tracker ht, const tls::Config* base) {
  tls::Config cfg = base ? *base : tls::Config();
  std::optional<tls::CertPool> extra = std::move(cfg.root_cas);
  // Moving from an optional leaves it holding a moved-from pool, so it has to be emptied
  // explicitly.
  cfg.root_cas.reset();
  if (auto w = KeyLogWriter(logger::StdLogf())) cfg.key_log_writer = std::move(w);
  // Both checks must precede the assignments below, which set these same two fields.
  if (cfg.insecure_skip_verify) platform::Fatal("unexpected base.InsecureSkipVerify");
  if (cfg.verify_connection) platform::Fatal("unexpected base.VerifyConnection");
  cfg.insecure_skip_verify = true;
  VerifierOptions opts;
  opts.extra = std::move(extra);
  opts.baked = &bakedroots::Get();
  cfg.verify_connection = NewVerifier(std::move(ht), std::move(opts));
  return cfg;
}

}  // namespace vd::tlsdial
