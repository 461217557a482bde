// Snapshot: an immutable set of policy items with a summary of what it is
// about, hashed once when made so that "did the policy change?" compares two
// digests instead of walking the items.
//
// Snapshots are shared as std::shared_ptr<const Snapshot>; a null pointer
// behaves as a snapshot with no items and an empty summary, which the free
// functions below accept.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "util/deephash/deephash.h"
#include "util/syspolicy/setting/raw_item.h"

namespace vd::syspolicy::setting {

using ItemMap = std::unordered_map<Key, RawItem>;

class Snapshot {
  struct PassKey {};

 public:
  Snapshot(PassKey, ItemMap m, deephash::Sum sig, setting::Summary summary)
      : m_(std::move(m)), sig_(sig), summary_(std::move(summary)) {}

  // A snapshot of a copy of items, hashed, with SummaryWith(opts...).
  template <class... Opts>
  static std::shared_ptr<const Snapshot> New(const ItemMap& items, const Opts&... opts) {
    return Make(items, SummaryWith(opts...));
  }
  static std::shared_ptr<const Snapshot> Make(ItemMap items, setting::Summary summary);

  size_t Len() const { return m_.size(); }
  // The keys, in no order.
  std::vector<Key> Keys() const;
  const setting::Summary& Summary() const { return summary_; }
  const ItemMap& Items() const { return m_; }
  const deephash::Sum& Sig() const { return sig_; }
  // A present item's value (none when unset) and error; an absent key gives
  // no value and ErrNotConfigured.
  std::pair<std::optional<RawValue::Value>, platform::Error> GetErr(const Key& k) const;

 private:
  friend std::shared_ptr<const Snapshot> MergeSnapshots(const std::shared_ptr<const Snapshot>& first,
                                                        const std::shared_ptr<const Snapshot>& second);
  ItemMap m_;
  deephash::Sum sig_;
  setting::Summary summary_;
};

// The same object; otherwise the same number of items and either none or
// equal digests. Summaries are ignored.
bool EqualItems(const Snapshot* a, const Snapshot* b);
// EqualItems and equal summaries.
bool Equal(const Snapshot* a, const Snapshot* b);

// The items of second win, except that a broader scope wins over a
// narrower one: when both summaries carry a scope and first's strictly
// contains second's, the two are swapped first. A second without items
// gives first itself.
std::shared_ptr<const Snapshot> MergeSnapshots(const std::shared_ptr<const Snapshot>& first,
                                               const std::shared_ptr<const Snapshot>& second);

// "{Empty}", or the summary in braces followed by one "key = item" line per
// key in ascending order.
std::string SnapshotString(const Snapshot* s);

// {"Summary": ..., "Settings": {key: item}}, each left out when empty; a
// null snapshot is {}.
std::string SnapshotJSON(const Snapshot* s);
void EncodeSnapshot(platform::json::Writer& w, const Snapshot* s);
// Reads the items and summary and hashes the items.
platform::Result<std::shared_ptr<const Snapshot>> DecodeSnapshot(std::string_view json);

}  // namespace vd::syspolicy::setting
