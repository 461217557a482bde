/*
 * Builds, compares, merges, prints and decodes immutable snapshots of policy items. Building
 * through Make hashes the items into a signature, which comparisons then use in place of walking
 * the maps. The comparing, printing and encoding functions take a null snapshot as an empty one.
 * Items sit in an unordered map, so text and JSON output sort the keys first to stay the same from
 * run to run.
 */
#include "util/syspolicy/setting/snapshot.h"

#include <algorithm>

namespace vd::syspolicy::setting {

namespace json = platform::json;

std::shared_ptr<const Snapshot> Snapshot::Make(ItemMap items, setting::Summary summary) {
  // Must come before the return statement, which moves the items away.
  const deephash::Sum sig = deephash::Hash(&items);
  return std::make_shared<const Snapshot>(PassKey{}, std::move(items), sig, std::move(summary));
}

std::vector<Key> Snapshot::Keys() const {
  std::vector<Key> out;
  out.reserve(m_.size());
  for (const auto& [k, _] : m_) out.push_back(k);
  return out;
}

std::pair<std::optional<RawValue::Value>, platform::Error> Snapshot::GetErr(const Key& k) const {
  auto it = m_.find(k);
  if (it == m_.end()) return {std::nullopt, ErrNotConfigured};
  // A key that is present may still yield no value together with its item's error;
  // ErrNotConfigured from here is for missing keys.
  return {it->second.Value().Get(), it->second.Error()};
}

bool EqualItems(const Snapshot* a, const Snapshot* b) {
  if (a == b) return true;
  const size_t na = a ? a->Len() : 0;
  const size_t nb = b ? b->Len() : 0;
  if (na != nb) return false;
  // The zero check comes first because either pointer may be null when both lengths are 0.
  return na == 0 || a->Sig() == b->Sig();
}

bool Equal(const Snapshot* a, const Snapshot* b) {
  if (!EqualItems(a, b)) return false;
  const Summary none;
  return (a ? a->Summary() : none) == (b ? b->Summary() : none);
}

std::shared_ptr<const Snapshot> MergeSnapshots(const std::shared_ptr<const Snapshot>& first_in,
                                               const std::shared_ptr<const Snapshot>& second_in) {
  std::shared_ptr<const Snapshot> first = first_in, second = second_in;
  const Summary none;
  auto summary = [&](const std::shared_ptr<const Snapshot>& s) -> const Summary& { return s ? s->Summary() : none; };
  const auto& s1 = summary(first).Scope();
  const auto& s2 = summary(second).Scope();
  // Puts the broader snapshot second, where its items win. With a user snapshot and a device
  // snapshot, the device's value is kept for a shared key whichever way they were passed in.
  if (s1 && s2 && s1->StrictlyContains(*s2)) std::swap(first, second);
  if (!second || second->Len() == 0) return first;
  Summary merged;
  // The result takes the first, narrower scope. It is applied before the origin below, which would
  // otherwise fill in its own scope.
  if (summary(first).Scope()) merged.Apply(*summary(first).Scope());
  if (!first || first->Len() == 0) {
    if (second->Summary().Origin()) merged.Apply(*second->Summary().Origin());
    // The items are exactly those of second, so its signature is reused and not computed again.
    return std::make_shared<const Snapshot>(Snapshot::PassKey{}, second->m_, second->sig_, std::move(merged));
  }
  ItemMap m;
  m.reserve(first->Len() + second->Len());
  for (const auto& [k, v] : first->m_) m.insert_or_assign(k, v);
  // Runs after the first loop so that second overwrites shared keys. The merged summary has no
  // origin here, as the items come from two snapshots.
  for (const auto& [k, v] : second->m_) m.insert_or_assign(k, v);
  return Snapshot::Make(std::move(m), std::move(merged));
}

std::string SnapshotString(const Snapshot* s) {
  const size_t n = s ? s->Len() : 0;
  const Summary none;
  const Summary& sum = s ? s->Summary() : none;
  if (n == 0 && sum.IsEmpty()) return "{Empty}";
  std::string out;
  if (!sum.IsEmpty()) {
    out += "{";
    if (n == 0) out += "Empty, ";
    out += sum.String();
    out += "}";
  }
  if (n > 0) {
    std::vector<Key> keys = s->Keys();
    std::sort(keys.begin(), keys.end());
    for (const Key& k : keys) {
      if (!out.empty()) out += "\n";
      out += k + " = " + s->Items().at(k).String();
    }
  }
  return out;
}

void EncodeSnapshot(json::Writer& w, const Snapshot* s) {
  w.BeginObject();
  if (s) {
    if (!s->Summary().IsEmpty()) {
      w.Key("Summary");
      json::Encode(w, s->Summary());
    }
    if (s->Len() > 0) {
      w.Key("Settings");
      w.BeginObject();
      std::vector<Key> keys = s->Keys();
      std::sort(keys.begin(), keys.end());
      for (const Key& k : keys) {
        w.Key(k);
        json::Encode(w, s->Items().at(k));
      }
      w.EndObject();
    }
  }
  w.EndObject();
}

std::string SnapshotJSON(const Snapshot* s) {
  std::string out;
  json::Writer w(out);
  EncodeSnapshot(w, s);
  return out;
}

platform::Result<std::shared_ptr<const Snapshot>> DecodeSnapshot(std::string_view text) {
  json::Document doc;
  if (platform::Error err = doc.Parse(text)) return err;
  const json::Node root = doc.Root();
  if (root.kind() != json::Kind::kObject) return platform::NewError("policy snapshot: want an object");
  ItemMap items;
  Summary summary;
  for (const auto& m : root.Members()) {
    // Member names must match exactly at this level, and other members are skipped.
    if (m.key == "Summary") {
      if (platform::Error err = json::Unmarshal(m.value, summary)) return err;
    } else if (m.key == "Settings") {
      if (m.value.IsNull()) continue;
      if (m.value.kind() != json::Kind::kObject) return platform::NewError("policy snapshot: Settings is not an object");
      for (const auto& item : m.value.Members()) {
        RawItem it;
        if (platform::Error err = json::Unmarshal(item.value, it)) return err;
        // If a setting's key occurs twice, the later item replaces the earlier one.
        items.insert_or_assign(std::string(item.key), std::move(it));
      }
    }
  }
  // Goes through Make because the JSON carries no signature; it is computed afresh from the
  // decoded items.
  return Snapshot::Make(std::move(items), std::move(summary));
}

}  // namespace vd::syspolicy::setting
