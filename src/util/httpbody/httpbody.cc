/*
 * Wraps a response body in a reader that counts down a byte allowance and fails once the body runs
 * past it. The limit travels in the request's context under one shared key; LimitSize reads it
 * there and passes it to LimitSizeTo, which takes off an existing wrapper before it puts on a new
 * one.
 */
#include "util/httpbody/httpbody.h"

#include <algorithm>
#include <memory>

#include "platform/fmt/fmt.h"
#include "util/ctxkey/ctxkey.h"

namespace vd::httpbody {
namespace {

using platform::http::Body;

// Built on first use and never destroyed, so the key stays valid while other statics are torn
// down.
const ctxkey::Key<int64_t>& MaxSizeKey() {
  static const auto* key = new ctxkey::Key<int64_t>(ctxkey::Key<int64_t>::New("httpbody.maxSize", kDefaultMaxSize));
  return *key;
}

// A body that fails once more than max bytes would be read. remain is the
// number of bytes still allowed; -1 once the limit was found exceeded.
class LimitedBody final : public Body {
 public:
  LimitedBody(std::unique_ptr<Body> body, int64_t max) : body_(std::move(body)), max_(max), remain_(max) {}

  platform::io::IoResult Read(std::span<uint8_t> buf) override {
    // An empty read must not reach the probe below, which would consume a byte of the body.
    if (buf.empty()) return {};
    if (remain_ > 0) {
      // The request is cut to the allowance: with 4 bytes left and a buffer of 10, the inner body
      // is asked for 4, so remain_ stops at 0.
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), remain_));
      platform::io::IoResult r = body_->Read(buf.first(n));
      remain_ -= static_cast<int64_t>(r.n);
      return r;
    }
    if (remain_ == 0) {
      // At the limit exactly: the body must end here.
      uint8_t probe;
      platform::io::IoResult r = body_->Read(std::span<uint8_t>(&probe, 1));
      // An error without a byte, such as the normal end, is passed on and remain_ stays 0, so a
      // later read probes again.
      if (r.n == 0 && r.err) return {0, r.err};
      remain_ = -1;
    }
    return {0, platform::Errorf("%w: limit %d bytes", ErrTooLarge, max_)};
  }
  platform::Error Close() override { return body_->Close(); }

  // Leaves body_ null, so neither Read nor Close may be called afterwards.
  std::unique_ptr<Body> Release() { return std::move(body_); }

 private:
  std::unique_ptr<Body> body_;
  const int64_t max_;
  int64_t remain_;
};

}  // namespace

const platform::Error ErrTooLarge = platform::NewError("response body too large");

platform::Context WithMaxSize(const platform::Context& ctx, int64_t n) { return MaxSizeKey().WithValue(ctx, n); }

int64_t MaxSize(const platform::Context& ctx) { return MaxSizeKey().Value(ctx); }

void LimitSize(platform::http::Response& resp, const platform::Context& request_ctx) {
  LimitSizeTo(resp, MaxSize(request_ctx));
}

void LimitSizeTo(platform::http::Response& resp, int64_t n) {
  // Without unwrapping, a limit of 10 followed by one of 100 would still fail after 10 bytes. This
  // comes before the check of n so that n below 1 removes the old limit too.
  if (auto* limited = dynamic_cast<LimitedBody*>(resp.body.get())) resp.body = limited->Release();
  if (n < 1) return;
  resp.body = std::make_unique<LimitedBody>(std::move(resp.body), n);
}

}  // namespace vd::httpbody
