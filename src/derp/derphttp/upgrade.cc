/*
 * Handles the HTTP/1.1 side of a relay connection: it writes the GET that asks for the DERP
 * upgrade and reads the answer, including a proxy's answer to CONNECT. ReadResponse finds the end
 * of the head in the caller's buffer and lets the parser take just that many bytes, so what
 * follows stays in the same reader for the next protocol. Host names are checked before they enter
 * a request. ParseMetaCert takes a relay's key and version from a certificate's common name and
 * serial.
 */
#include "derp/derphttp/upgrade.h"

#include <algorithm>
#include <limits>

#include "platform/fmt/fmt.h"
#include "platform/http/wire.h"
#include "platform/net/dial.h"
#include "platform/tls/cert.h"

namespace vd::derphttp {

namespace bufio = platform::bufio;
namespace net = platform::net;
namespace wire = platform::http::wire;

namespace {

// A marker around another error: text, timeout and cause are passed through unchanged, and
// IsUpgradeError finds it by its type.
class UpgradeErrorNode final : public platform::ErrorNode {
 public:
  explicit UpgradeErrorNode(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }
  bool Timeout() const override { return err_.Timeout(); }

 private:
  Error err_;
};

// A connection over the caller's buffered reader, handing out at most
// `limit` bytes, so that the HTTP parser takes the head and nothing after
// it. Writing is not part of reading a response.
class BufferedSource final : public net::Conn {
 public:
  explicit BufferedSource(bufio::Reader& br) : br_(br) {}
  // Reads report the end of the stream while this is 0, so it has to be set before parsing.
  size_t limit = 0;

  net::IoResult Read(std::span<uint8_t> buf) override {
    if (limit == 0) return {0, platform::io::ErrEOF};
    net::IoResult r = br_.Read(buf.first(std::min(buf.size(), limit)));
    limit -= r.n;
    return r;
  }
  net::IoResult Write(std::span<const uint8_t>) override { return {0, net::ErrClosed}; }
  Error Close() override { return Error(); }
  Error SetReadDeadline(platform::Time) override { return Error(); }
  Error SetWriteDeadline(platform::Time) override { return Error(); }
  net::NetAddr LocalAddr() const override { return {}; }
  net::NetAddr RemoteAddr() const override { return {}; }

 private:
  bufio::Reader& br_;
};

// The length of the head at the front of br's buffer, reading as needed.
Result<size_t> HeadLength(bufio::Reader& br) {
  size_t scanned = 0;
  for (;;) {
    std::span<const uint8_t> b = br.BufferedView();
    std::string_view seen(reinterpret_cast<const char*>(b.data()), b.size());
    // Steps back three bytes because the blank line may straddle two fills. If 10 bytes were
    // scanned and the last three are "\r\n\r", the search resumes at 7 and finds the end once "\n"
    // arrives.
    size_t from = scanned > 3 ? scanned - 3 : 0;
    if (size_t end = seen.find("\r\n\r\n", from); end != std::string_view::npos) return end + 4;
    scanned = seen.size();
    if (Error err = br.Fill()) {
      // The head must fit in the reader's buffer, so the buffer's size is the limit on its length.
      if (err == bufio::ErrBufferFull) return wire::ErrHeaderTooLarge;
      // An end after some bytes is a cut-off head; an end before the first byte stays a plain EOF.
      if (err == platform::io::ErrEOF && scanned > 0) return platform::io::ErrUnexpectedEOF;
      return err;
    }
  }
}

bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

Error UpgradeError(Error err) {
  // An empty error stays empty; wrapping it would turn success into a failure.
  if (!err) return err;
  return Error(std::make_shared<UpgradeErrorNode>(std::move(err)));
}

bool IsUpgradeError(const Error& err) { return platform::As<UpgradeErrorNode>(err) != nullptr; }

std::string URLHost(const veldcfg::DERPNode& node, bool use_https) {
  const int default_port = use_https ? 443 : 80;
  // The default port is left out: with https, 443 gives "relay.test" and 8443 gives
  // "relay.test:8443".
  if (node.DERPPort != 0 && node.DERPPort != default_port) {
    return net::JoinHostPort(node.HostName, std::to_string(node.DERPPort));
  }
  // A bare IPv6 address needs brackets, or its colons would read as a port separator: "::1"
  // becomes "[::1]".
  if (node.HostName.find(':') != std::string::npos) return "[" + node.HostName + "]";
  return node.HostName;
}

std::string URLString(const veldcfg::DERPNode& node, bool use_https) {
  return std::string(use_https ? "https" : "http") + "://" + URLHost(node, use_https) + "/derp";
}

bool ValidHostHeader(std::string_view host) {
  if (host.empty()) return false;
  // Checks characters, not form: "a..b" passes, while a space, a slash, an "@" or a line break
  // does not.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  });
}

Result<std::string> UpgradeRequest(const UpgradeRequestOptions& o) {
  if (!ValidHostHeader(o.host)) return platform::NewError("http: invalid Host header");
  std::string req = "GET /derp HTTP/1.1\r\nHost: " + o.host + "\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n";
  if (!o.ideal_node.empty()) {
    // A header value cannot hold a line break: written as spaces.
    std::string v = o.ideal_node;
    // Each character is replaced separately, so "a\r\nb" becomes "a", two spaces, "b".
    for (char& c : v) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    req += "Ideal-Node: " + v + "\r\n";
  }
  if (o.fast_start) req += "Derp-Fast-Start: 1\r\n";
  req += "\r\n";
  return req;
}

Result<ResponseHead> ReadResponse(bufio::Reader& br, size_t max_body) {
  Result<size_t> head_len = HeadLength(br);
  if (!head_len) return head_len.error();
  BufferedSource src(br);
  // Caps what the parser's reader can pull from br at the head, however much it asks for.
  src.limit = *head_len;
  wire::ConnReader cr(&src);
  std::unique_ptr<wire::MessageParser> p = wire::MessageParser::New(false, *head_len, max_body == 0);
  if (Error err = p->ReadHead(cr)) return err;
  ResponseHead out;
  out.status = p->head().status;
  out.status_text = std::to_string(out.status) + " " + p->head().reason;
  if (max_body == 0 || !p->head().has_body) return out;
  // The connection is given up after such an answer: reading past the body
  // loses nothing.
  src.limit = std::numeric_limits<size_t>::max();
  out.body.resize(max_body);
  size_t got = 0;
  while (got < max_body) {
    platform::io::IoResult r =
        p->ReadBody(cr, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.body.data()) + got, max_body - got));
    // Counted before the error is checked, because the last bytes may come with it. A body longer
    // than max_body is cut there without an error.
    got += r.n;
    if (r.err) break;  // the end of the body, or of the stream: what came is what is shown
  }
  out.body.resize(got);
  return out;
}

// Returns the first certificate that passes every check; one that fails is skipped, not reported.
// With no match the result is a default MetaCert.
MetaCert ParseMetaCert(const std::vector<std::string>& der_certs) {
  constexpr std::string_view kPrefix = "derpkey";
  for (const std::string& der : der_certs) {
    Result<platform::tls::CertificateInfo> info = platform::tls::ParseCertificateInfo(der);
    if (!info || !info->common_name.starts_with(kPrefix)) continue;
    std::string_view hex = std::string_view(info->common_name).substr(kPrefix.size());
    if (hex.size() != 64 || !IsHex(hex)) continue;
    Result<key::NodePublic> k = key::ParseNodePublicUntyped(hex);
    if (!k) continue;
    // The version is a single byte, so a negative or longer serial disqualifies the certificate.
    if (info->serial_negative || info->serial.size() > 1) continue;
    MetaCert m;
    // An empty serial means 0. The cast keeps a byte such as 0x80 at 128 where a signed char would
    // give -128.
    m.version = info->serial.empty() ? 0 : static_cast<uint8_t>(info->serial[0]);
    m.key = *k;
    return m;
  }
  return {};
}

}  // namespace vd::derphttp
