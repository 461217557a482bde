// The bound around the platform's blocking lookups: a task per lookup, the
// caller's context for the wait, and a cap on the lookups still running.
#include <atomic>

#include "net/dns/resolver/sysresolver.h"
#include "platform/chan/chan.h"
#include "platform/chan/select.h"
#include "platform/fmt/fmt.h"
#include "platform/task/task.h"

namespace vd::dns::resolver {

const platform::Error ErrNotFound = platform::NewError("no such host");
const platform::Error ErrTooManyLookups = platform::NewError("too many system lookups in progress");

namespace {

using platform::Error;
using platform::Result;

class boundedResolver final : public SystemResolver {
 public:
  boundedResolver(std::shared_ptr<BlockingLookups> lookups, int max_running)
      : lookups_(std::move(lookups)), max_running_(max_running) {}

  Result<std::vector<platform::net::Addr>> LookupIP(const platform::Context& ctx, std::string_view network,
                                                    const std::string& name) override {
    return Bounded<std::vector<platform::net::Addr>>(
        ctx, name, [network = std::string(network), name](BlockingLookups& l) { return l.LookupIP(network, name); });
  }
  Result<std::vector<std::string>> LookupNS(const platform::Context& ctx, const std::string& name) override {
    return Bounded<std::vector<std::string>>(ctx, name, [name](BlockingLookups& l) { return l.LookupNS(name); });
  }
  Result<std::string> LookupCNAME(const platform::Context& ctx, const std::string& name) override {
    return Bounded<std::string>(ctx, name, [name](BlockingLookups& l) { return l.LookupCNAME(name); });
  }
  Result<std::vector<std::string>> LookupAddr(const platform::Context& ctx, const std::string& addr) override {
    return Bounded<std::vector<std::string>>(ctx, addr, [addr](BlockingLookups& l) { return l.LookupAddr(addr); });
  }
  Result<std::vector<std::string>> LookupTXT(const platform::Context& ctx, const std::string& name) override {
    return Bounded<std::vector<std::string>>(ctx, name, [name](BlockingLookups& l) { return l.LookupTXT(name); });
  }
  Result<std::vector<SRVRecord>> LookupSRV(const platform::Context& ctx, const std::string& name) override {
    return Bounded<std::vector<SRVRecord>>(ctx, name, [name](BlockingLookups& l) { return l.LookupSRV(name); });
  }

 private:
  // Runs f on a task and waits for its result or for the end of ctx; an
  // abandoned lookup finishes on its own and its result is dropped. The
  // task holds its place in running_ until f returns, and gives it back
  // before the result is handed over, so a caller that has its answer may
  // start the next lookup at once.
  template <class T, class F>
  Result<T> Bounded(const platform::Context& ctx, std::string_view what, F f) {
    if (Error e = ctx.Err()) return e;
    if (running_->fetch_add(1, std::memory_order_acq_rel) >= max_running_) {
      running_->fetch_sub(1, std::memory_order_acq_rel);
      return platform::Errorf("lookup %s: %w", what, ErrTooManyLookups);
    }
    platform::Chan<Result<T>> done(1);
    platform::Go([done, f = std::move(f), lookups = lookups_, running = running_]() mutable {
      Result<T> r = f(*lookups);
      running->fetch_sub(1, std::memory_order_acq_rel);
      (void)done.TrySend(std::move(r));
    });
    std::optional<Result<T>> out;
    platform::Select(platform::OnRecv(done, [&](std::optional<Result<T>> v) { out = std::move(v); }),
                     platform::OnEvent(ctx.Done()));
    if (out) return std::move(*out);
    return ctx.Err();
  }

  const std::shared_ptr<BlockingLookups> lookups_;
  const int max_running_;
  // Shared with the tasks, which may outlive the resolver.
  const std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

std::shared_ptr<SystemResolver> NewBoundedSystemResolver(std::shared_ptr<BlockingLookups> lookups, int max_running) {
  return std::make_shared<boundedResolver>(std::move(lookups), max_running);
}

std::shared_ptr<SystemResolver> DefaultSystemResolver() {
  static const std::shared_ptr<SystemResolver> r = NewBoundedSystemResolver(PlatformLookups());
  return r;
}

}  // namespace vd::dns::resolver
