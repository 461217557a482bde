/*
 * Keeps updates, commit times and a parent-to-children index in memory behind one reader/writer
 * lock. CommitVerifiedAUMs and PurgeAUMs change all three together under the write lock, so the
 * graph queries can rely on them agreeing. Queries return copies, which stay valid after later
 * writes.
 */
#include "vka/mem.h"

#include <algorithm>
#include <cerrno>

namespace vd::vka {

using platform::Error;
using platform::Result;
using platform::Time;

// Shared with FS, so a caller can treat a miss the same way in both stores.
const platform::Error ErrNotFound = platform::NewError(platform::ErrnoText(ENOENT));

Time Mem::now() const { return clock ? clock->Now() : Time::Now(); }

Result<AUM> Mem::AUM(const AUMHash& hash) {
  platform::ReaderMutexLock l(mu);
  if (!aums) return ErrNotFound;
  auto it = aums->find(hash);
  if (it == aums->end()) return ErrNotFound;
  return it->second;
}

Result<std::vector<AUM>> Mem::ChildAUMs(const AUMHash& prev) {
  platform::ReaderMutexLock l(mu);
  std::vector<vka::AUM> out;
  auto it = parentIndex.find(prev);
  if (it == parentIndex.end() || !aums) return out;
  out.reserve(it->second.size());
  // at would throw on a missing hash; it relies on PurgeAUMs removing a child from its parent's
  // list as well.
  for (const AUMHash& h : it->second) out.push_back(aums->at(h));
  return out;
}

Result<std::vector<AUM>> Mem::Heads() {
  platform::ReaderMutexLock l(mu);
  std::vector<vka::AUM> out;
  if (!aums) return out;
  for (const auto& [h, a] : *aums) {
    auto it = parentIndex.find(a.Hash());
    if (it == parentIndex.end() || it->second.empty()) out.push_back(a);
  }
  return out;
}

Result<std::vector<AUMHash>> Mem::AllAUMs() {
  platform::ReaderMutexLock l(mu);
  std::vector<AUMHash> out;
  if (!aums) return out;
  out.reserve(aums->size());
  for (const auto& [h, _] : *aums) out.push_back(h);
  return out;
}

Result<Time> Mem::CommitTime(const AUMHash& hash) {
  platform::ReaderMutexLock l(mu);
  auto it = commitTimes.find(hash);
  if (it == commitTimes.end()) return ErrNotFound;
  return it->second;
}

Error Mem::CommitVerifiedAUMs(const std::vector<vka::AUM>& updates) {
  platform::WriterMutexLock l(mu);
  // aums stays unset until the first commit, even an empty one; the queries treat that as an empty
  // store.
  if (!aums) {
    aums.emplace();
    aums->reserve(64);
    commitTimes.reserve(64);
    parentIndex.reserve(64);
  }
  for (const vka::AUM& a : updates) {
    const AUMHash h = a.Hash();
    (*aums)[h] = a;
    // Committing an update again renews its time, unlike in FS, which keeps the first.
    commitTimes[h] = now();
    if (auto [parent, ok] = a.Parent(); ok) {
      std::vector<AUMHash>& children = parentIndex[parent];
      // Without this check a repeated commit would make ChildAUMs return the same child twice.
      if (std::find(children.begin(), children.end(), h) == children.end()) children.push_back(h);
    }
  }
  return {};
}

Error Mem::PurgeAUMs(const std::vector<AUMHash>& hashes) {
  platform::WriterMutexLock l(mu);
  if (!aums) return {};
  for (const AUMHash& h : hashes) {
    auto it = aums->find(h);
    if (it != aums->end()) {
      // The parent is read from the stored update, so this must come before the erase below.
      // Unknown hashes are ignored.
      if (auto [parent, ok] = it->second.Parent(); ok) {
        auto pit = parentIndex.find(parent);
        if (pit != parentIndex.end()) {
          std::erase(pit->second, h);
          // Dropping the empty list leaves the parent without an entry, and Heads lists it again
          // if it is stored.
          if (pit->second.empty()) parentIndex.erase(pit);
        }
      }
      aums->erase(it);
    }
    commitTimes.erase(h);
  }
  return {};
}

Error Mem::RemoveAll() {
  platform::WriterMutexLock l(mu);
  aums.reset();
  commitTimes.clear();
  parentIndex.clear();
  lastActiveAncestor.reset();
  return {};
}

Error Mem::SetLastActiveAncestor(const AUMHash& hash) {
  platform::WriterMutexLock l(mu);
  lastActiveAncestor = hash;
  return {};
}

Result<std::optional<AUMHash>> Mem::LastActiveAncestor() {
  platform::ReaderMutexLock l(mu);
  return lastActiveAncestor;
}

}  // namespace vd::vka
