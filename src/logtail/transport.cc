/*
 * Adapts a platform HTTP transport to the uploader's interface; both calls go through one helper
 * that picks the target anew each time.
 */
#include "logtail/transport.h"

#include <utility>

namespace vd::logtail {

UploadTransport::~UploadTransport() = default;

namespace {

class httpTransport final : public UploadTransport {
 public:
  explicit httpTransport(std::shared_ptr<platform::http::Transport> t) : t_(std::move(t)) {}
  platform::Result<platform::http::Response> RoundTrip(const platform::Context& ctx,
                                                        platform::http::Request& req) override {
    return tr().RoundTrip(ctx, req);
  }
  void CloseIdleConnections() override { tr().CloseIdleConnections(); }

 private:
  // With a null t_ the target is shared by the process, so closing idle connections reaches beyond
  // this uploader's own.
  platform::http::Transport& tr() { return t_ ? *t_ : platform::http::DefaultTransport(); }
  std::shared_ptr<platform::http::Transport> t_;
};

}  // namespace

std::shared_ptr<UploadTransport> OverHTTP(std::shared_ptr<platform::http::Transport> t) {
  return std::make_shared<httpTransport>(std::move(t));
}

}  // namespace vd::logtail
