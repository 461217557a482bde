#include "wgengine/router/router.h"

namespace vd::router {
namespace {

class fakeRouter final : public Router {
 public:
  explicit fakeRouter(logger::Logf logf) : logf_(std::move(logf)) {}
  platform::Error Up() override {
    logf_("[v1] warning: fakeRouter.Up: not implemented.");
    return {};
  }
  platform::Error Set(const Config*) override {
    logf_("[v1] warning: fakeRouter.Set: not implemented.");
    return {};
  }
  platform::Error Close() override {
    logf_("[v1] warning: fakeRouter.Close: not implemented.");
    return {};
  }

 private:
  logger::Logf logf_;
};

}  // namespace

std::shared_ptr<Router> NewFake(logger::Logf logf) { return std::make_shared<fakeRouter>(std::move(logf)); }

}  // namespace vd::router
