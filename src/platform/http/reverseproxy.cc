#include "platform/http/reverseproxy.h"

#include <cstdio>
#include <vector>

#include "platform/strings/strings.h"
#include "platform/task/task.h"
#include "platform/tls/tls.h"

namespace vd::platform::http {
namespace {

constexpr std::string_view kHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// The upgrade protocol a message asks for ("websocket"), or empty.
std::string UpgradeType(const Header& h) {
  if (!HeaderHasToken(h, "Connection", "upgrade")) return "";
  return h.Get("Upgrade");
}

// The inbound body as the outbound request's: reads pass through, Close is
// the server's business (it closes the inbound body after the handler).
class PassBody final : public Body {
 public:
  explicit PassBody(Body& in, int64_t len) : in_(in), len_(len) {}
  io::IoResult Read(std::span<uint8_t> buf) override { return in_.Read(buf); }
  Error Close() override { return {}; }
  int64_t Len() const override { return len_; }

 private:
  Body& in_;
  int64_t len_;
};

void Log(const ReverseProxy& p, const std::string& line) {
  if (p.error_log) {
    p.error_log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Copies from one connection to the other until the source ends, then
// half-closes the destination so that the other side sees the end.
void Pipe(net::Conn& from, net::Conn& to) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    io::IoResult r = from.Read(buf);
    if (r.n > 0 && to.Write(std::span<const uint8_t>(buf.data(), r.n)).err) break;
    if (r.err) break;
  }
  (void)to.CloseWrite();
}

void ServeUpgrade(const ReverseProxy& p, ResponseWriter& w, Response& resp, const std::string& want) {
  std::string got = UpgradeType(resp.header);
  if (!strings::EqualFold(got, want) || !resp.upgraded) {
    Log(p, "http: proxy error: backend tried to switch protocol " + got + " when " + want + " was requested");
    w.WriteHeader(StatusBadGateway);
    return;
  }
  auto hj = w.Hijack();
  if (!hj.ok()) {
    Log(p, "http: proxy error: Hijack failed on protocol switch: " + hj.error().Message());
    w.WriteHeader(StatusBadGateway);
    return;
  }
  std::unique_ptr<net::Conn> client = std::move(hj->conn);
  std::unique_ptr<net::Conn> backend = std::move(resp.upgraded);
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  resp.header.WriteTo(head);
  head += "\r\n";
  auto as_bytes = [](std::string_view s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  if (client->Write(as_bytes(head)).err) return;
  // Bytes the client sent after its request head belong to the backend.
  if (!hj->buffered.empty() && backend->Write(as_bytes(hj->buffered)).err) return;
  // The backend's direction on a task of the pool, so that a process out of
  // threads delays it instead of failing to start it.
  WaitGroup back;
  back.Go([&] {
    Pipe(*backend, *client);
    tls::ReleaseThreadState();  // either side may be TLS
  });
  Pipe(*client, *backend);
  // The client is done sending; once the backend is done too, both close.
  back.Wait();
  (void)client->Close();
  (void)backend->Close();
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  if (const auto* conn = h.Values("Connection")) {
    std::vector<std::string> named;
    for (const std::string& v : *conn) {
      std::string_view rest = v;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view part = strings::TrimSpace(rest.substr(0, comma));
        if (!part.empty()) named.emplace_back(part);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    for (const std::string& n : named) h.Del(n);
  }
  for (std::string_view k : kHopHeaders) h.Del(k);
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  Request out;
  out.method = r.method;
  out.url = r.url;
  out.header = r.header;
  out.host = r.host;
  out.ctx = r.ctx;
  if (r.body && r.content_length != 0) {
    out.body = std::make_unique<PassBody>(*r.body, r.content_length);
    out.content_length = r.content_length;
  }
  const std::string upgrade = UpgradeType(r.header);
  RemoveHopByHopHeaders(out.header);
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }
  for (std::string_view k : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    out.header.Del(k);
  }
  if (rewrite) {
    ProxyRequest pr{r, out};
    if (Error err = rewrite(pr)) {
      ErrorReply(w, err.Message(), StatusInternalServerError);
      return;
    }
  }
  // A missing scheme or host would make the exchange fail on its own; the
  // answer is the same 502.
  auto resp = round_trip ? round_trip(r.ctx, out) : Result<Response>(NewError("no round trip"));
  if (!resp.ok()) {
    Log(*this, "http: proxy error: " + resp.error().Message());
    w.WriteHeader(StatusBadGateway);
    return;
  }
  if (resp->status_code == StatusSwitchingProtocols) {
    ServeUpgrade(*this, w, *resp, upgrade);
    if (resp->body) (void)resp->body->Close();
    return;
  }
  RemoveHopByHopHeaders(resp->header);
  Header& h = w.Header();
  for (const auto& [k, vs] : resp->header) {
    for (const std::string& v : vs) h.Add(k, v);
  }
  if (resp->content_length >= 0 && !h.Has("Content-Length")) {
    h.Set("Content-Length", std::to_string(resp->content_length));
  }
  w.WriteHeader(resp->status_code);
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    io::IoResult rd = resp->body->Read(buf);
    if (rd.n > 0) {
      if (w.Write(std::span<const uint8_t>(buf.data(), rd.n)).err) break;
      (void)w.Flush();
    }
    if (rd.err == io::ErrEOF) break;
    if (rd.err) {
      Log(*this, "http: proxy error: " + rd.err.Message());
      break;
    }
  }
  (void)resp->body->Close();
}

}  // namespace vd::platform::http
