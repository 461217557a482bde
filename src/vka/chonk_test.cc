// One suite over both stores (Mem and FS): lookups, heads, children, commit
// times, purging, the last active ancestor and RemoveAll, with the points
// where the two differ; readers beside a writer. Then FS alone: its files,
// their bytes, damaged directories, and a second FS on the same directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/cbor/cbor.h"
#include "vka/chain_fixture.h"
#include "vka/fs.h"
#include "vka/mem.h"

namespace vd::vka {
namespace {

using testing::Chain;
using testing::Stores;

std::vector<AUMHash> Hashes(const std::vector<AUM>& aums) {
  std::vector<AUMHash> out;
  for (const AUM& a : aums) out.push_back(a.Hash());
  return out;
}

std::vector<AUMHash> Sorted(std::vector<AUMHash> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class StoreSuite : public ::testing::TestWithParam<bool> {
 protected:
  StoreSuite() : store(stores.Make(GetParam())) {}
  bool on_disk() const { return GetParam(); }

  Stores stores;
  std::unique_ptr<CompactableChonk> store;
  Chain chain;
};

TEST_P(StoreSuite, AnEmptyStore) {
  EXPECT_TRUE(store->Heads()->empty());
  EXPECT_TRUE(store->AllAUMs()->empty());
  EXPECT_TRUE(store->AUM(AUMHash()).error() == ErrNotFound);
  EXPECT_TRUE(store->CommitTime(AUMHash()).error() == ErrNotFound);
  platform::Result<std::optional<AUMHash>> laa = store->LastActiveAncestor();
  ASSERT_TRUE(laa.ok());
  EXPECT_FALSE(laa->has_value());
  EXPECT_TRUE(store->ChildAUMs(AUMHash())->empty());
}

TEST_P(StoreSuite, HeadsChildrenAndRecommits) {
  const AUM g = chain.Genesis();
  const AUM c = chain.NoOp(g);
  ASSERT_FALSE(store->CommitVerifiedAUMs({g}));
  ASSERT_FALSE(store->CommitVerifiedAUMs({c}));
  EXPECT_EQ(Hashes(*store->Heads()), std::vector<AUMHash>{c.Hash()});
  EXPECT_EQ(Hashes(*store->ChildAUMs(g.Hash())), std::vector<AUMHash>{c.Hash()});
  EXPECT_TRUE(store->ChildAUMs(c.Hash())->empty());
  EXPECT_EQ(*store->AUM(c.Hash()), c);
  EXPECT_EQ(Sorted(*store->AllAUMs()), Sorted({g.Hash(), c.Hash()}));

  // Committed again: listed once; the commit time differs by store.
  const platform::Time first = *store->CommitTime(c.Hash());
  stores.clock->Advance(10 * platform::Second);
  ASSERT_FALSE(store->CommitVerifiedAUMs({c}));
  EXPECT_EQ(Hashes(*store->ChildAUMs(g.Hash())), std::vector<AUMHash>{c.Hash()});
  const platform::Time second = *store->CommitTime(c.Hash());
  if (on_disk()) {
    EXPECT_EQ(second.Unix(), first.Unix());  // the first commit, kept in the file
  } else {
    EXPECT_EQ(second, first.Add(10 * platform::Second));  // the latest commit
  }
  EXPECT_EQ(first.Unix(), stores.clock->Now().Add(-10 * platform::Second).Unix());
}

TEST_P(StoreSuite, TwoChildrenInTheirOrder) {
  const AUM g = chain.Genesis();
  AUM c1 = chain.NoOp(g, {0}, 1), c2 = chain.NoOp(g, {0}, 2);
  ASSERT_FALSE(store->CommitVerifiedAUMs({g, c1, c2}));
  std::vector<AUMHash> want{c1.Hash(), c2.Hash()};
  // Mem lists them in the order of first commit, FS by their hash texts.
  if (on_disk() && want[1].String() < want[0].String()) std::swap(want[0], want[1]);
  EXPECT_EQ(Hashes(*store->ChildAUMs(g.Hash())), want);
  EXPECT_EQ(Sorted(Hashes(*store->Heads())), Sorted(want));
}

TEST_P(StoreSuite, Purging) {
  const AUM g = chain.Genesis();
  const AUM c = chain.NoOp(g);
  ASSERT_FALSE(store->CommitVerifiedAUMs({g, c}));

  // Purging the parent keeps its child listed under it.
  ASSERT_FALSE(store->PurgeAUMs({g.Hash()}));
  EXPECT_TRUE(store->AUM(g.Hash()).error() == ErrNotFound);
  EXPECT_TRUE(store->CommitTime(g.Hash()).error() == ErrNotFound);
  EXPECT_EQ(Hashes(*store->ChildAUMs(g.Hash())), std::vector<AUMHash>{c.Hash()});
  EXPECT_EQ(Hashes(*store->Heads()), std::vector<AUMHash>{c.Hash()});
  EXPECT_EQ(*store->AllAUMs(), std::vector<AUMHash>{c.Hash()});

  // A purged update committed again is visible again.
  ASSERT_FALSE(store->CommitVerifiedAUMs({g}));
  EXPECT_EQ(*store->AUM(g.Hash()), g);

  // Purging the child makes the parent a head again.
  ASSERT_FALSE(store->PurgeAUMs({c.Hash()}));
  EXPECT_EQ(Hashes(*store->Heads()), std::vector<AUMHash>{g.Hash()});
  EXPECT_FALSE(store->PurgeAUMs({}));

  // A hash that was never stored: ignored in memory, refused on disk.
  const AUMHash never = chain.NoOp(c).Hash();
  platform::Error err = store->PurgeAUMs({never});
  if (on_disk()) {
    EXPECT_TRUE(err.Message().starts_with(platform::Sprintf("reading 0 (%x): ", never))) << err.Message();
  } else {
    EXPECT_FALSE(err);
  }
}

TEST_P(StoreSuite, LastActiveAncestorAndRemoveAll) {
  const AUM g = chain.Genesis();
  ASSERT_FALSE(store->CommitVerifiedAUMs({g}));
  ASSERT_FALSE(store->SetLastActiveAncestor(g.Hash()));
  EXPECT_EQ(**store->LastActiveAncestor(), g.Hash());
  // It may name an update the store does not hold.
  const AUMHash other = chain.NoOp(g).Hash();
  ASSERT_FALSE(store->SetLastActiveAncestor(other));
  EXPECT_EQ(**store->LastActiveAncestor(), other);

  ASSERT_FALSE(store->RemoveAll());
  EXPECT_FALSE(store->LastActiveAncestor()->has_value());
  EXPECT_TRUE(store->AUM(g.Hash()).error() == ErrNotFound);
  if (on_disk()) {
    EXPECT_FALSE(std::filesystem::exists(stores.dir.Path("store0")));
    EXPECT_TRUE(store->Heads().error().Message().starts_with("reading prefix dirs: "));
  } else {
    EXPECT_TRUE(store->Heads()->empty());
  }
  // A commit afterwards works as on a new store.
  ASSERT_FALSE(store->CommitVerifiedAUMs({g}));
  EXPECT_EQ(Hashes(*store->Heads()), std::vector<AUMHash>{g.Hash()});
}

TEST_P(StoreSuite, CommitTimesComeFromTheClock) {
  const AUM g = chain.Genesis();
  ASSERT_FALSE(store->CommitVerifiedAUMs({g}));
  EXPECT_EQ(store->CommitTime(g.Hash())->Unix(), stores.clock->Now().Unix());
  // Without a clock: the system's time.
  std::unique_ptr<CompactableChonk> plain;
  if (on_disk()) {
    plain = std::move(*FS::ChonkDir(stores.dir.Path("plain")));
  } else {
    plain = std::make_unique<Mem>();
  }
  const platform::Time before = platform::Time::Now();
  ASSERT_FALSE(plain->CommitVerifiedAUMs({g}));
  const platform::Time t = *plain->CommitTime(g.Hash());
  EXPECT_GE(t.Unix(), before.Unix());
  EXPECT_LE(t.Unix(), platform::Time::Now().Unix());
}

// Readers run beside a writer that keeps committing and purging; each answer
// is one the store could give at some moment: every head is stored, every
// child names its parent.
TEST_P(StoreSuite, ReadersBesideAWriter) {
  const std::vector<AUM> line = chain.Linear(40);
  ASSERT_FALSE(store->CommitVerifiedAUMs({line[0]}));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        platform::Result<std::vector<AUM>> heads = store->Heads();
        if (heads.ok()) {
          for (const AUM& h : *heads) {
            platform::Result<AUM> again = store->AUM(h.Hash());
            if (again.ok()) {
              EXPECT_EQ(*again, h);
            }
          }
        }
        platform::Result<std::vector<AUM>> kids = store->ChildAUMs(line[0].Hash());
        if (kids.ok()) {
          for (const AUM& k : *kids) EXPECT_EQ(k.Parent().first, line[0].Hash());
        }
        reads.fetch_add(1);
      }
    });
  }
  // Purged from the oldest up, so that no purge makes a new head.
  size_t purged = 0;
  for (size_t i = 1; i < line.size(); i++) {
    ASSERT_FALSE(store->CommitVerifiedAUMs({line[i]}));
    if (i % 3 == 0) {
      ASSERT_FALSE(store->PurgeAUMs({line[purged++].Hash()}));
    }
    ASSERT_FALSE(store->SetLastActiveAncestor(line[i].Hash()));
  }
  // Let the readers see the final store at least once.
  const int seen = reads.load();
  while (reads.load() < seen + 3) std::this_thread::yield();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(Hashes(*store->Heads()), std::vector<AUMHash>{line.back().Hash()});
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreSuite, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "FS" : "Mem"; });

// ---- FS alone ----

class FSTest : public ::testing::Test {
 protected:
  std::unique_ptr<FS> Open(const std::string& rel) {
    platform::Result<std::unique_ptr<FS>> fs = FS::ChonkDir(dir.Path(rel));
    EXPECT_TRUE(fs.ok()) << fs.error().Message();
    return fs.ok() ? std::move(*fs) : nullptr;
  }
  std::string FileOf(const AUMHash& h, const std::string& rel = "s") const {
    const std::string t = h.String();
    return dir.Path(rel + "/" + t.substr(0, 2) + "/" + t);
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void Write(const std::string& path, std::string_view data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  vdtest::TempDir dir{"vka-fs"};
  Chain chain;
};

TEST_F(FSTest, ChonkDir) {
  std::unique_ptr<FS> fs = Open("a/b/c");
  ASSERT_TRUE(fs);
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("a/b/c")));
  EXPECT_EQ(Mode(dir.Path("a/b")), 0755u);
  EXPECT_TRUE(fs->Heads()->empty());
  EXPECT_TRUE(fs->AllAUMs()->empty());
  EXPECT_FALSE(fs->LastActiveAncestor()->has_value());
  EXPECT_TRUE(Open("a/b/c"));
  dir.WriteFile("file", "x");
  platform::Result<std::unique_ptr<FS>> on_file = FS::ChonkDir(dir.Path("file"));
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().Message(), platform::Sprintf("chonk directory %q is a file", dir.Path("file")));
}

TEST_F(FSTest, FilesAndTheirBytes) {
  std::unique_ptr<FS> fs = Open("s");
  auto clock = std::make_shared<vdtest::FakeClock>(platform::Time::FromUnix(1700000000));
  fs->clock.clock = clock;
  const AUM g = chain.Genesis();
  ASSERT_FALSE(fs->CommitVerifiedAUMs({g}));
  const std::string text = g.Hash().String();
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("s"))) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{text.substr(0, 2)});
  EXPECT_EQ(Mode(dir.Path("s/" + text.substr(0, 2))), 0755u);
  EXPECT_EQ(Mode(FileOf(g.Hash())), 0644u);

  // A2, 02, the update, 03 1A 65 53 F1 00.
  const std::vector<uint8_t> aum = g.Serialize();
  std::string want = "\xa2\x02";
  want.append(aum.begin(), aum.end());
  want += std::string("\x03\x1a\x65\x53\xf1\x00", 6);
  EXPECT_EQ(Read(FileOf(g.Hash())), want);

  // Purging keeps the file and adds key 4; committing again drops it and
  // keeps key 3.
  clock->Advance(100 * platform::Second);
  ASSERT_FALSE(fs->PurgeAUMs({g.Hash()}));
  std::string purged = want;
  purged[0] = '\xa3';
  purged += std::string("\x04\x1a\x65\x53\xf1\x64", 6);
  EXPECT_EQ(Read(FileOf(g.Hash())), purged);
  EXPECT_TRUE(fs->AUM(g.Hash()).error() == ErrNotFound);
  EXPECT_TRUE(fs->CommitTime(g.Hash()).error() == ErrNotFound);
  EXPECT_TRUE(fs->Heads()->empty());
  ASSERT_FALSE(fs->CommitVerifiedAUMs({g}));
  EXPECT_EQ(Read(FileOf(g.Hash())), want);
  EXPECT_EQ(fs->CommitTime(g.Hash())->Unix(), 1700000000);

  // The last active ancestor: 32 raw bytes.
  ASSERT_FALSE(fs->SetLastActiveAncestor(g.Hash()));
  const std::string laa = Read(dir.Path("s/last_active_ancestor"));
  EXPECT_EQ(laa, std::string(reinterpret_cast<const char*>(g.Hash().bytes().data()), 32));
  EXPECT_EQ(Mode(dir.Path("s/last_active_ancestor")), 0644u);
}

TEST_F(FSTest, DamagedDirectories) {
  std::unique_ptr<FS> fs = Open("s");
  const AUM g = chain.Genesis();
  const AUM c = chain.NoOp(g);
  ASSERT_FALSE(fs->CommitVerifiedAUMs({g, c}));

  // A last_active_ancestor of 31 bytes.
  Write(dir.Path("s/last_active_ancestor"), std::string(31, 'x'));
  EXPECT_EQ(fs->LastActiveAncestor().error().Message(), "stored hash is of wrong length: 31 != 32");

  // Names that are no hash are logged and passed over; files at the top are
  // passed over silently.
  Write(dir.Path("s/" + g.Hash().String().substr(0, 2) + "/" + "file.tmp123"), "junk");
  Write(dir.Path("s/stray"), "junk");
  EXPECT_EQ(Hashes(*fs->Heads()), std::vector<AUMHash>{c.Hash()});

  // A record without key 3 takes the file's modification time.
  std::string no_created = "\xa1\x02";
  const std::vector<uint8_t> gb = g.Serialize();
  no_created.append(gb.begin(), gb.end());
  Write(FileOf(g.Hash()), no_created);
  const platform::Time mtime = platform::Time::FromUnix(1600000000);
  std::filesystem::last_write_time(
      FileOf(g.Hash()), std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1600000000))));
  EXPECT_EQ(fs->CommitTime(g.Hash())->Unix(), mtime.Unix());

  // An update under another hash's name.
  std::string other = "\xa1\x02";
  const std::vector<uint8_t> cb = c.Serialize();
  other.append(cb.begin(), cb.end());
  Write(FileOf(g.Hash()), other);
  const std::string mismatch =
      platform::Sprintf("%s: AUM does not match file name hash %s", FileOf(g.Hash()), c.Hash());
  EXPECT_EQ(fs->AUM(g.Hash()).error().Message(), mismatch);
  ASSERT_FALSE(fs->CommitVerifiedAUMs({}));  // drops the index
  EXPECT_EQ(fs->Heads().error().Message(), platform::Sprintf("reading %x: %s", g.Hash(), mismatch));

  // A file that does not decode.
  Write(FileOf(g.Hash()), "\xff");
  EXPECT_EQ(fs->AUM(g.Hash()).error().Message(), "cbor: unexpected break code at offset 0");
}

// A second FS on the same directory sees what the first wrote, and opens the
// same head.
TEST_F(FSTest, ASecondValueOnTheDirectory) {
  std::unique_ptr<FS> a = Open("s");
  const std::vector<AUM> line = chain.Linear(5);
  ASSERT_FALSE(a->CommitVerifiedAUMs(line));
  ASSERT_FALSE(a->SetLastActiveAncestor(line[0].Hash()));
  std::unique_ptr<FS> b = Open("s");
  EXPECT_EQ(Hashes(*b->Heads()), std::vector<AUMHash>{line.back().Hash()});
  EXPECT_EQ(**b->LastActiveAncestor(), line[0].Hash());
  EXPECT_EQ(Sorted(*b->AllAUMs()), Sorted(Hashes(line)));
}

}  // namespace
}  // namespace vd::vka
