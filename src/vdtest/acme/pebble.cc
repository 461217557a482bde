/*
 * Runs pebble and its companion DNS server as child processes, so that a test can get certificates
 * from a real ACME server on 127.0.0.1. The DNS server is started first because pebble is told its
 * address on the command line. Tests then publish and remove TXT records through the DNS server's
 * management API, where pebble finds them when it validates dns-01.
 */
#include "vdtest/acme/pebble.h"

#include "platform/context/context.h"
#include "platform/fmt/fmt.h"
#include "platform/http/body.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace vd::vdtest {

namespace http = platform::http;
using platform::Sprintf;

// Gives null on failure and writes the reason to why, which must not be null; it is left untouched
// on success. An early return destroys the partly built object along with what it had started.
std::unique_ptr<Pebble> Pebble::Start(const Options& opts, std::string* why) {
  if (FindTool("pebble").empty() || FindTool("pebble-challtestsrv").empty()) {
    *why = "pebble is not installed (Debian's package pebble)";
    return nullptr;
  }
  std::unique_ptr<Pebble> p(new Pebble());
  // Its management API over TCP, and its DNS over UDP and TCP.
  p->dns_ = StartToolServer({PortUse::kTCP, PortUse::kTCPAndUDP}, [](const std::vector<int>& ports) {
    return std::vector<std::string>{"pebble-challtestsrv", "-management", Sprintf("127.0.0.1:%d", ports[0]),
                                    "-dns01", Sprintf("127.0.0.1:%d", ports[1]), "-http01", "", "-https01", "",
                                    "-tlsalpn01", "", "-defaultIPv6", ""};
  });
  if (!p->dns_.tool) {
    *why = "pebble-challtestsrv did not start";
    return nullptr;
  }
  p->dns_port_ = p->dns_.ports[1];
  // Pebble reads its certificate and key from files, so both are written out first and the config
  // names their paths.
  Issued listener = p->ca_.Issue({"127.0.0.1", "localhost"});
  const std::string cert = p->dir_.WriteFile("listener.crt", listener.cert_pem);
  const std::string key = p->dir_.WriteFile("listener.key", listener.key_pem);
  // The ACME and management listeners; the last two are where it connects
  // for http-01 and tls-alpn-01 (a test's own listener, or a port nobody
  // serves).
  p->acme_ = StartToolServer({PortUse::kTCP, PortUse::kTCP, PortUse::kNone, PortUse::kNone},
                             [&](const std::vector<int>& ports) {
    // Starts with a comma because it is appended after the last member: 3600 gives
    // ,"certificateValidityPeriod":3600, and zero or less leaves the setting out.
    std::string validity =
        opts.validity_seconds > 0 ? Sprintf(R"(,"certificateValidityPeriod":%d)", opts.validity_seconds) : "";
    // Written inside the callback because the ports are known only here. The paths are marshalled
    // to get JSON quoting; a tls_port from the test replaces the reserved one.
    const std::string cfg = p->dir_.WriteFile(
        "pebble.json",
        Sprintf(R"({"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":"127.0.0.1:%d",)"
                R"("certificate":%s,"privateKey":%s,"httpPort":%d,"tlsPort":%d,"ocspResponderURL":"",)"
                R"("externalAccountBindingRequired":false%s}})",
                ports[0], ports[1], platform::json::Marshal(cert), platform::json::Marshal(key), ports[2],
                opts.tls_port > 0 ? opts.tls_port : ports[3], validity));
    // The variables are passed through env: the first turns off pebble's random wait before
    // validation, the second its reuse of valid authorizations, so each order is validated anew.
    return std::vector<std::string>{"env", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0", "pebble", "-config", cfg,
                                    "-dnsserver", p->DNSAddr()};
  });
  if (!p->acme_.tool) {
    *why = "pebble did not start: " + p->Output();
    return nullptr;
  }
  return p;
}

Pebble::~Pebble() = default;

std::string Pebble::DirectoryURL() const { return Sprintf("https://127.0.0.1:%d/dir", acme_.port); }

namespace {

// Only status 200 counts as success; a failed connection or the 30 second limit comes back as the
// client's error.
platform::Error post(int port, const std::string& path, const std::string& body) {
  http::Client c;
  auto [ctx, cancel] = platform::WithTimeout(platform::Background(), 30 * platform::Second);
  platform::Result<http::Response> r =
      c.Post(ctx, Sprintf("http://127.0.0.1:%d%s", port, path), "application/json", body);
  cancel();
  if (!r) return r.error();
  (void)http::ReadAll(*r->body);
  (void)r->body->Close();
  if (r->status_code != 200) return platform::NewError(Sprintf("%s: status %d", path, r->status_code));
  return {};
}

// Makes the name absolute: "a.example" becomes "a.example.", and one that ends in a dot is kept.
// Setting and clearing both go through it, so they address the same record.
std::string fqdn(const std::string& host) { return host.ends_with('.') ? host : host + "."; }

}  // namespace

platform::Error Pebble::SetTXT(const std::string& host, const std::string& value) {
  return post(dns_.port, "/set-txt",
              Sprintf(R"({"host":%s,"value":%s})", platform::json::Marshal(fqdn(host)), platform::json::Marshal(value)));
}

platform::Error Pebble::ClearTXT(const std::string& host) {
  return post(dns_.port, "/clear-txt", Sprintf(R"({"host":%s})", platform::json::Marshal(fqdn(host))));
}

// Start() calls this when pebble failed, so either tool may be absent and is then skipped.
std::string Pebble::Output() const {
  std::string out;
  if (dns_.tool) out += "challtestsrv:\n" + dns_.tool->Output();
  if (acme_.tool) out += "\npebble:\n" + acme_.tool->Output();
  return out;
}

}  // namespace vd::vdtest
