// Loads a cache whose records are arbitrary bytes. The input is a list of
// records separated by NUL bytes, each "key=value". A load either fails with
// an error or gives a map whose records write back into a fresh cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "ipn/ipnlocal/netmapcache/netmapcache.h"

namespace {

using vd::platform::Error;

class memStore final : public vd::netmapcache::RecordStore {
 public:
  std::map<std::string, std::string> m;
  Error Clear(const vd::platform::Context&) override {
    m.clear();
    return {};
  }
  Error Close(const vd::platform::Context&) override { return {}; }
  void List(const vd::platform::Context&, std::string_view prefix, const ListFunc& f) override {
    for (const auto& [k, v] : m) {
      if (k.starts_with(prefix) && !f(k, {})) return;
    }
  }
  vd::platform::Result<std::string> Load(const vd::platform::Context&, std::string_view key) override {
    auto it = m.find(std::string(key));
    if (it == m.end()) return vd::netmapcache::ErrKeyNotFound;
    return it->second;
  }
  Error Remove(const vd::platform::Context&, std::string_view key) override {
    m.erase(std::string(key));
    return {};
  }
  Error Store(const vd::platform::Context&, std::string_view key, std::string_view value) override {
    m[std::string(key)] = value;
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = std::make_unique<memStore>();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t end = in.find('\0');
    std::string_view rec = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) continue;
    store->m[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
  }
  const vd::platform::Context ctx = vd::platform::Background();
  vd::netmapcache::Cache cache(std::move(store));
  auto nm = cache.Load(ctx);
  if (!nm) return 0;
  if (!(*nm)->Cached) std::abort();
  for (size_t i = 1; i < (*nm)->Peers.size(); ++i) {
    if ((*nm)->Peers[i].ID() < (*nm)->Peers[i - 1].ID()) std::abort();
  }
  // What was loaded writes back: as a fresh map into an empty cache.
  (*nm)->Cached = false;
  vd::netmapcache::Cache out(std::make_unique<memStore>());
  if (Error err = out.Store(ctx, nm->get()); err && err.Message() != "no user in netmap") std::abort();
  return 0;
}
