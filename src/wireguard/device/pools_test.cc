/*
 * Exercises the device's record pools and its index table, first from one thread and then from
 * several. The pool tests take records, mark them or fill their fields, put them back and take
 * again, using pointer identity, reference counts and the Made() count to tell reuse from fresh
 * allocation. The table tests draw indices, then swap, delete and look them up. Threads are joined
 * before the final counts are read, so those checks see settled state.
 */
#include "wireguard/device/pools.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <thread>

#include "platform/chan/chan.h"

#include "wireguard/device/indextable.h"

namespace vd::device {
namespace {

TEST(Pools, SlabSizesFollowTheBatchSize) {
  Pools one(1);
  EXPECT_EQ(&one.packetBufs(), &one.smallPacketBufs()) << "batch size 1: one pool";
  // This buffer never gets a reference, so it goes back by a direct Put rather than through
  // decRef.
  packetBuf* b = one.packetBufs().Get();
  EXPECT_EQ(b->slab().size(), 2104u);
  one.packetBufs().Put(b);

  Pools many(128);
  EXPECT_NE(&many.packetBufs(), &many.smallPacketBufs());
  packetBuf* large = many.packetBufs().Get();
  packetBuf* small = many.smallPacketBufs().Get();
  EXPECT_EQ(large->slab().size(), 131070u);
  EXPECT_EQ(small->slab().size(), 2048u);
  many.packetBufs().Put(large);
  many.smallPacketBufs().Put(small);
  QueueOutboundElementsContainer* c = many.outboundElementsContainer.Get();
  // Capacity is checked, not size: a container comes out able to take a whole batch of 128 without
  // growing.
  EXPECT_GE(c->elems.capacity(), 128u);
  many.PutOutboundElementsContainer(c);
}

TEST(Pools, ASlabReturnsAfterItsLastHolder) {
  Pools pools(128);
  packetBuf* buf = pools.packetBufs().Get();
  EXPECT_EQ(buf->refCount(), 0);
  buf->addRef();  // the reader's own reference
  QueueOutboundElement* elems[3];
  for (auto*& e : elems) {
    e = pools.outboundElements.Get();
    e->buffer = buf;
    // Storing the pointer does not count as a reference, so each element's is added by hand. After
    // the loop the count is 4: the reader's and three elements'.
    buf->addRef();
  }
  for (QueueOutboundElement* e : elems) {
    // Putting an element back also drops its reference on the buffer, so the count goes 4, 3, 2, 1
    // over the loop and the slab must stay out of the pool throughout.
    pools.PutOutboundElement(e);
    packetBuf* other = pools.packetBufs().Get();
    EXPECT_NE(other, buf) << "back in the pool too early";
    pools.packetBufs().Put(other);
  }
  EXPECT_EQ(buf->refCount(), 1);
  buf->decRef();  // the reader moves on
  EXPECT_EQ(pools.packetBufs().Get(), buf) << "the last release put it back";
  // Two buffers cover the whole test: buf, and the one other that each round takes and puts back.
  EXPECT_EQ(pools.packetBufs().Made(), 2u);
}

TEST(Pools, PutClearsReferencesAndKeepsCounters) {
  Pools pools(1);
  auto kp = std::make_shared<Keypair>(platform::crypto::Key32{}, platform::crypto::Key32{});
  QueueOutboundElement* out = pools.outboundElements.Get();
  out->nonce = 77;
  out->plaintextOffset = 24;
  // The count is now 2, the local kp and the element's copy. A pooled element that kept its copy
  // would hold the session's keys alive while idle.
  out->keypair = kp;
  pools.PutOutboundElement(out);  // no buffer: nothing to release
  EXPECT_EQ(kp.use_count(), 1) << "the pooled element let the keypair go";
  QueueOutboundElement* again = pools.outboundElements.Get();
  // The checks below mean something only if this is the same record, so the test stops here if it
  // is not.
  ASSERT_EQ(again, out);
  EXPECT_EQ(again->nonce, 77u) << "the next taker sets it";
  EXPECT_EQ(again->keypair, nullptr);
  EXPECT_EQ(again->peer, nullptr);

  packetBuf* buf = pools.packetBufs().Get();
  // Raises the count from 0 to 1 on behalf of the element below; its Put then brings it to 0,
  // which returns the buffer.
  buf->addRef();
  QueueInboundElement* in = pools.inboundElements.Get();
  in->buffer = buf;
  in->counter = 9;
  in->packet = buf->slab().first(40);
  pools.PutInboundElement(in);
  EXPECT_EQ(pools.packetBufs().Get(), buf) << "its only reference was the element's";
  QueueInboundElement* in2 = pools.inboundElements.Get();
  // The surviving 9 shows that this is the record just put back, so the empty packet and null
  // buffer were cleared by the Put.
  EXPECT_EQ(in2->counter, 9u);
  EXPECT_TRUE(in2->packet.empty());
  EXPECT_EQ(in2->buffer, nullptr);
}

TEST(Pools, ConcurrentUseHandsEachRecordToOneHolder) {
  Pools pools(4);
  constexpr int kThreads = 8, kRounds = 20000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        QueueInboundElement* e = pools.inboundElements.Get();
        // A record held by two threads at once would see the other's mark.
        uint64_t mark = uint64_t(t) << 32 | static_cast<uint32_t>(i);
        e->counter = mark;
        // Yielding between write and check gives other threads a chance to overwrite the mark if
        // they hold the same record.
        std::this_thread::yield();
        if (e->counter != mark) clashes++;
        pools.inboundElements.Put(e);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  // Each thread holds one record at a time, so eight are enough however many rounds run.
  EXPECT_LE(pools.inboundElements.Made(), static_cast<uint32_t>(kThreads));
}

// A record with a mark, in a pool whose threads keep a magazine of 8.
struct Marked : PoolNode {
  // Zero while the record is free, nonzero from a producer's Get until its consumer clears it.
  std::atomic<uint64_t> mark{0};
};

TEST(Pool, RecordsCrossThreadsInChainsAndEachHasOneHolder) {
  // Producers take records and hand them to consumers, which put them back:
  // records leave and enter the shared list in chains, from magazines that
  // run empty on one side and full on the other.
  Pool<Marked> pool([] { return std::make_unique<Marked>(); }, 8);
  // The 80000 Gets stand against a final limit of 4 * 65 + 8 * 8 = 324 records, so the test passes
  // only if records are reused.
  constexpr int kPairs = 4, kEach = 20000;
  std::atomic<int> clashes{0};
  std::vector<std::unique_ptr<platform::Chan<Marked*>>> handoff;
  for (int i = 0; i < kPairs; ++i) handoff.push_back(std::make_unique<platform::Chan<Marked*>>(64));
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // The mark set next uses p + 1, so that even pair 0 in round 0 writes a nonzero value; a
        // plain p would give 0, which means free.
        Marked* m = pool.Get();
        // A record that was still somewhere else would carry that mark.
        if (m->mark.exchange(uint64_t(p + 1) << 32 | static_cast<uint32_t>(i)) != 0) clashes++;
        handoff[p]->Send(m);
      }
      // Ends the consumer's loop once it has drained the channel; without it the join below would
      // never return.
      handoff[p]->Close();
    });
    threads.emplace_back([&, p] {
      while (std::optional<Marked*> m = handoff[p]->Recv()) {
        (*m)->mark.store(0);
        // Must follow the clearing of the mark: once the record is back, a producer may take it at
        // once and would count an old mark as a clash.
        pool.Put(*m);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(clashes.load(), 0);
  // In flight at most: each channel, each producer's record and each
  // thread's magazine.
  EXPECT_LE(pool.Made(), static_cast<uint32_t>(kPairs * (64 + 1) + 2 * kPairs * 8));
}

TEST(Pool, AThreadThatEndsGivesItsRecordsBack) {
  Pool<Marked> pool([] { return std::make_unique<Marked>(); }, 8);
  std::thread([&] {
    Marked* held[8];
    // Holds all eight at once, which forces the pool to make eight distinct records.
    for (auto*& m : held) m = pool.Get();
    for (Marked* m : held) pool.Put(m);  // into this thread's magazine
  }).join();
  ASSERT_EQ(pool.Made(), 8u);
  Marked* again[8];
  for (auto*& m : again) m = pool.Get();
  EXPECT_EQ(pool.Made(), 8u) << "the ended thread's records were not reused";
  for (Marked* m : again) pool.Put(m);
}

TEST(IndexTable, ConcurrentDrawsNeverCollide) {
  IndexTable t;
  t.Init();
  constexpr int kThreads = 8, kEach = 2000;
  // One vector per thread, so the draws are recorded without a lock.
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        platform::Result<uint32_t> idx = t.newIndexForHandshake(nullptr, nullptr);
        // A failure returns from this lambda only: the thread stops drawing and the total checked
        // at the end falls short as well.
        ASSERT_TRUE(idx.ok());
        drawn[i].push_back(*idx);
        // Lookups run alongside the draws.
        (void)t.Lookup(*idx ^ 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& v : drawn) all.insert(v.begin(), v.end());
  // The set drops duplicates, so one collision among the 16000 draws would leave 15999.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(IndexTable, SwapAndDelete) {
  IndexTable t;
  t.Init();
  uint32_t idx = *t.newIndexForHandshake(nullptr, nullptr);
  auto kp = std::make_shared<Keypair>(platform::crypto::Key32{}, platform::crypto::Key32{});
  t.SwapIndexForKeypair(idx, kp);
  IndexTableEntry e = t.Lookup(idx);
  EXPECT_EQ(e.keypair, kp);
  EXPECT_EQ(e.handshake, nullptr);

  t.Delete(idx);
  e = t.Lookup(idx);
  EXPECT_EQ(e.keypair, nullptr);
  EXPECT_EQ(e.peer, nullptr);
  t.SwapIndexForKeypair(idx, kp);  // a deleted index stays absent
  EXPECT_EQ(t.Lookup(idx).keypair, nullptr);
}

TEST(IndexTable, ManyIndicesSharingShardsKeepTheirOwnEntries) {
  // Enough indices that shards hold several each: every operation must find
  // its own entry among its neighbours, and an entry found stays as it was
  // while its shard changes.
  IndexTable t;
  t.Init();
  constexpr int kCount = 5000;
  std::vector<Handshake*> owners(kCount);
  std::vector<uint32_t> idx(kCount);
  for (int i = 0; i < kCount; ++i) {
    // Counting from i + 1 keeps the first tag at 16 rather than null, which would look like an
    // entry without a handshake.
    owners[i] = reinterpret_cast<Handshake*>(uintptr_t{16} * (i + 1));  // distinct tags, never read
    idx[i] = *t.newIndexForHandshake(nullptr, owners[i]);
  }
  ASSERT_EQ(t.Len(), static_cast<size_t>(kCount));
  // Index 0 falls under case 0 below, so its entry survives the loop and is deleted only near the
  // end, with held still in use.
  IndexTable::Found held = t.Find(idx[0]);
  ASSERT_TRUE(held);

  auto kp = std::make_shared<Keypair>(platform::crypto::Key32{}, platform::crypto::Key32{});
  for (int i = 0; i < kCount; ++i) {
    // Each case gets 1250 of the 5000 indices, and neighbouring draws meet different fates.
    switch (i % 4) {
      case 0:
        t.Delete(idx[i], owners[(i + 1) % kCount]);  // another's handshake: stays
        break;
      case 1:
        t.Delete(idx[i], owners[i]);
        break;
      case 2:
        t.SwapIndexForKeypair(idx[i], kp);
        break;
      case 3:
        t.Delete(idx[i], kp.get());  // names a handshake, not this keypair: stays
        break;
    }
  }
  for (int i = 0; i < kCount; ++i) {
    IndexTableEntry e = t.Lookup(idx[i]);
    switch (i % 4) {
      case 0:
      case 3:
        EXPECT_EQ(e.handshake, owners[i]) << i;
        break;
      case 1:
        EXPECT_FALSE(t.Find(idx[i])) << i;
        break;
      case 2:
        EXPECT_EQ(e.keypair, kp) << i;
        EXPECT_EQ(e.handshake, nullptr) << i;
        break;
    }
  }
  // Only case 1 removes entries, which leaves 5000 - 1250 = 3750.
  EXPECT_EQ(t.Len(), static_cast<size_t>(kCount - kCount / 4));
  EXPECT_EQ(held->handshake, owners[0]);

  // Without an owner argument the delete is unconditional, unlike the mismatched one that index 0
  // survived above.
  t.Delete(idx[0]);
  EXPECT_FALSE(t.Find(idx[0]));
  EXPECT_EQ(held->handshake, owners[0]) << "an entry found in place outlives its deletion";
  // A second Init empties a table in use; idx[2], which held a keypair until now, must be gone
  // too.
  t.Init();
  EXPECT_EQ(t.Len(), 0u);
  EXPECT_FALSE(t.Find(idx[2]));
}

}  // namespace
}  // namespace vd::device
