// The peer API's "/v0/drive" route, which every path that begins with those
// nine characters reaches: a peer reaches this node's shares only
// when the node may share, the packet filter grants the peer the folder
// capability and a share server runs. The request is counted both ways and
// logged once it is answered.

#include <mutex>

#include "drive/drive.h"
#include "drive/fs.h"
#include "ipn/ipnlocal/drive.h"
#include "ipn/ipnlocal/local.h"
#include "platform/fmt/fmt.h"

namespace vd::ipnlocal {

namespace {

namespace http = platform::http;
namespace io = platform::io;

constexpr std::string_view kDrivePrefix = "/v0/drive";

// Records the status the share server chose and the bytes it wrote.
class httpResponseWrapper final : public http::ResponseWriter {
 public:
  explicit httpResponseWrapper(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    statusCode = status;
    noteHead();
    w_.WriteHeader(status);
  }
  io::IoResult Write(std::span<const uint8_t> data) override {
    noteHead();
    io::IoResult r = w_.Write(data);
    contentLength += static_cast<int64_t>(r.n);
    return r;
  }
  platform::Error Flush() override { return w_.Flush(); }
  platform::Result<http::Hijacked> Hijack() override { return w_.Hijack(); }

  // The answer's Content-Type as it was sent (as it stands now when
  // nothing was sent).
  std::string ContentType() { return headSent_ ? contentType_ : w_.Header().Get("Content-Type"); }

  int statusCode = 0;
  int64_t contentLength = 0;

 private:
  void noteHead() {
    if (headSent_) return;
    headSent_ = true;
    contentType_ = w_.Header().Get("Content-Type");
  }

  http::ResponseWriter& w_;
  bool headSent_ = false;
  std::string contentType_;
};

// Counts the bytes the share server read of the request body.
class requestBodyWrapper final : public http::Body {
 public:
  explicit requestBodyWrapper(std::unique_ptr<http::Body> body) : body_(std::move(body)) {}
  io::IoResult Read(std::span<uint8_t> buf) override {
    io::IoResult r = body_->Read(buf);
    bytesRead += static_cast<int64_t>(r.n);
    return r;
  }
  platform::Error Close() override { return body_->Close(); }
  int64_t Len() const override { return body_->Len(); }

  int64_t bytesRead = 0;

 private:
  std::unique_ptr<http::Body> body_;
};

}  // namespace

void handleServeDrive(PeerAPIHandler& h, http::ResponseWriter& w, http::Request& r) {
  const std::shared_ptr<LocalBackend> b = h.LocalBackend();
  if (!b) return http::ErrorReply(w, "velddrive not enabled", http::StatusNotFound);
  const logger::Logf& logf = b->Logf();
  const veldcfg::NodeView peer = h.Peer();
  const std::string peer_key = peer.valid() ? peer.Key().ShortString() : std::string();
  logf("[v1] peerapi: velddrive: got %s request from %s", r.method, peer_key);

  if (!b->DriveSharingEnabled()) {
    logf("peerapi: velddrive: not enabled");
    return http::ErrorReply(w, "velddrive not enabled", http::StatusNotFound);
  }
  const veldcfg::PeerCapMap caps = h.PeerCaps();
  const auto grants = caps.find(std::string(kPeerCapabilityDriveSharer));
  if (grants == caps.end()) {
    logf("peerapi: velddrive: not permitted");
    return http::ErrorReply(w, "velddrive not permitted", http::StatusForbidden);
  }
  platform::Result<drive::Permissions> perms = drive::ParsePermissions(grants->second);
  if (!perms) {
    logf("peerapi: velddrive: error parsing permissions: %v", perms.error());
    return http::ErrorReply(w, perms.error().Message(), http::StatusInternalServerError);
  }
  const std::shared_ptr<drive::FileSystemForRemote> fs = b->driveForRemote();
  if (!fs) {
    logf("peerapi: velddrive: not supported on platform");
    return http::ErrorReply(w, "velddrive not supported on platform", http::StatusNotFound);
  }

  httpResponseWrapper wr(w);
  auto counted = std::make_unique<requestBodyWrapper>(r.body ? std::move(r.body) : http::NoBody());
  requestBodyWrapper* body = counted.get();
  r.body = std::move(counted);
  std::string path = r.url.path;
  if (path.starts_with(kDrivePrefix)) path.erase(0, kDrivePrefix.size());
  r.url.path = path;

  fs->ServeHTTPWithPerms(*perms, wr, r);

  const int64_t rx = body->bytesRead;
  if (wr.statusCode == http::StatusNotModified) return;
  std::string content_type = wr.ContentType();
  if (content_type.empty()) content_type = "unknown";
  const veldcfg::NodeView self = h.Self();
  const std::string self_key = self.valid() ? self.Key().ShortString() : std::string();
  const std::string line = platform::Sprintf(
      "velddrive: share: %s from %s to %s: status-code=%d ext=%q content-type=%q tx=%.f rx=%.f", r.method, peer_key,
      self_key, wr.statusCode, parseDriveFileExtensionForLog(path), content_type, roundTraffic(wr.contentLength),
      roundTraffic(rx));
  if (r.method == "PUT" || r.method == "GET") {
    logf("peerapi: %s", line);
  } else {
    logf("[v1] peerapi: %s", line);
  }
}

void registerDrivePeerAPIRoute() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerPeerAPIPrefixRoute(std::string(kDrivePrefix), handleServeDrive);
  });
}

}  // namespace vd::ipnlocal
