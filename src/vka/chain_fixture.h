// Test fixture: builds chains of signed authority updates (keys with votes,
// forks, checkpoints) and the stores to hold them, a Mem or an FS, both on
// one fake clock that starts 30 days before the real time, so that updates
// are old for compaction unless the test moves the clock on first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "types/key/nl.h"
#include "vdtest/clock/fake_clock.h"
#include "vdtest/tempdir/temp_dir.h"
#include "vka/aum.h"
#include "vka/chonk.h"
#include "vka/fs.h"
#include "vka/mem.h"

namespace vd::vka::testing {

class Chain {
 public:
  // n keys; key i has votes[i] (1 by default).
  explicit Chain(int n = 2, std::vector<uint64_t> votes = {});

  const key::VLPrivate& Priv(int i) const { return keys_[static_cast<size_t>(i)]; }
  KeyID ID(int i) const;
  vka::Key TrustedKey(int i) const;
  // A state trusting the given keys, with one disablement value.
  vka::State StateOf(const std::vector<int>& keys) const;

  // Signs a by each listed key.
  vka::AUM Sign(vka::AUM a, const std::vector<int>& signers) const;
  // The genesis checkpoint trusting keys, signed by the first of them.
  vka::AUM Genesis(const std::vector<int>& keys = {0, 1}) const;
  vka::AUM NoOp(const vka::AUM& parent, const std::vector<int>& signers = {0}, uint64_t salt = 0) const;
  vka::AUM AddKey(const vka::AUM& parent, int key, const std::vector<int>& signers = {0}) const;
  vka::AUM RemoveKey(const vka::AUM& parent, int key, const std::vector<int>& signers = {0}) const;
  vka::AUM Checkpoint(const vka::AUM& parent, const std::vector<int>& keys, const std::vector<int>& signers = {0}) const;

  // A genesis and n no-ops after it, in order.
  std::vector<vka::AUM> Linear(int n) const;

 private:
  std::vector<key::VLPrivate> keys_;
  std::vector<uint64_t> votes_;
};

// The parent field for a.
json::Bytes ParentOf(const vka::AUM& a);

// A store of either kind on a shared fake clock.
struct StoreFactory {
  std::string name;
  bool on_disk;
};

class Stores {
 public:
  Stores();
  std::unique_ptr<CompactableChonk> Make(bool on_disk);
  std::shared_ptr<vdtest::FakeClock> clock;
  vdtest::TempDir dir{"vka"};

 private:
  int n_ = 0;
};

}  // namespace vd::vka::testing
