// An in-memory state store: nothing is written to disk.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipn/store.h"
#include "platform/sync/mutex.h"
#include "types/logger/logger.h"

namespace vd::store::mem {

class Store final : public ipn::StateStore {
 public:
  platform::Result<std::string> ReadState(const ipn::StateKey& id) override;
  // Always succeeds; an absent value deletes the key.
  platform::Error WriteState(const ipn::StateKey& id, std::optional<std::string_view> bs) override;
  std::string String() const { return "mem.Store"; }

 private:
  platform::Mutex mu_;
  std::optional<std::map<ipn::StateKey, std::string>> cache_ GUARDED_BY(mu_);  // absent until the first write
};

// A new empty store; both arguments are ignored.
platform::Result<std::shared_ptr<ipn::StateStore>> New(logger::Logf logf, std::string_view path);

}  // namespace vd::store::mem
