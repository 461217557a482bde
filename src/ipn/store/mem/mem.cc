/*
 * Keeps state entries in a map guarded by one mutex, so they vanish with the Store object; New
 * hands out a separate, empty store on each call.
 */
#include "ipn/store/mem/mem.h"

namespace vd::store::mem {

platform::Result<std::string> Store::ReadState(const ipn::StateKey& id) {
  platform::MutexLock lock(mu_);
  if (!cache_) return ipn::ErrNoSuchState;
  auto it = cache_->find(id);
  if (it == cache_->end()) return ipn::ErrNoSuchState;
  return it->second;
}

platform::Error Store::WriteState(const ipn::StateKey& id, std::optional<std::string_view> bs) {
  platform::MutexLock lock(mu_);
  if (!cache_) cache_.emplace();
  if (bs) {
    (*cache_)[id] = std::string(*bs);
  } else {
    // Erasing an absent key does nothing, so a delete can be repeated.
    cache_->erase(id);
  }
  return {};
}

platform::Result<std::shared_ptr<ipn::StateStore>> New(logger::Logf, std::string_view) {
  return std::shared_ptr<ipn::StateStore>(std::make_shared<Store>());
}

}  // namespace vd::store::mem
