#include "ipn/store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ipn/store/mem/mem.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::store {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class StoreTest : public ::testing::Test {
 protected:
  // A test may leave the folder unwritable; it is opened again for removal.
  void TearDown() override { chmod((root_ + "/veldrosin").c_str(), 0700); }
  std::shared_ptr<FileStore> Open() {
    auto s = New(logf_, path_);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::dynamic_pointer_cast<FileStore>(*s) : nullptr;
  }
  logger::Logf logf_ = logger::Logf::FromLines([this](std::string_view l) { logs_ += std::string(l) + "\n"; });
  std::string logs_;
  vdtest::TempDir dir_{"vd-store"};
  const std::string root_ = dir_.path();
  const std::string path_ = root_ + "/veldrosin/veldrosind.state";
};

TEST_F(StoreTest, NewFileIsCreated) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadFile(path_), "{}");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root_ + "/veldrosin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s->String(), "FileStore(\"" + path_ + "\")");
  EXPECT_TRUE(platform::Is(s->ReadState("x").error(), ipn::ErrNoSuchState));
}

TEST_F(StoreTest, FileFormatIsExact) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("b", std::string_view("\x01\x02<&>")));
  ASSERT_FALSE(s->WriteState("a", std::string_view("hello")));
  // An empty value for a missing key stores nothing; over a value it stays
  // as a present, empty entry.
  ASSERT_FALSE(s->WriteState("_empty", std::string_view("")));
  EXPECT_TRUE(platform::Is(s->ReadState("_empty").error(), ipn::ErrNoSuchState));
  ASSERT_FALSE(s->WriteState("_empty", std::string_view("x")));
  ASSERT_FALSE(s->WriteState("_empty", std::string_view("")));
  EXPECT_EQ(ReadFile(path_), "{\n  \"_empty\": \"\",\n  \"a\": \"aGVsbG8=\",\n  \"b\": \"AQI8Jj4=\"\n}");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto empty = s->ReadState("_empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  // Reopening reads the same entries back.
  auto again = Open();
  EXPECT_EQ(*again->ReadState("b"), "\x01\x02<&>");
  EXPECT_EQ(*again->ReadState("a"), "hello");
  EXPECT_TRUE(again->ReadState("_empty").ok());

  // An absent value deletes; for a missing key it writes nothing.
  ASSERT_FALSE(again->WriteState("a", std::nullopt));
  EXPECT_EQ(ReadFile(path_), "{\n  \"_empty\": \"\",\n  \"b\": \"AQI8Jj4=\"\n}");
  ASSERT_FALSE(again->WriteState("_empty", std::nullopt));  // absent over empty keeps the entry
  EXPECT_TRUE(again->ReadState("_empty").ok());
}

TEST_F(StoreTest, UnchangedWritesTouchNothing) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("k", std::string_view("v")));
  // Replace the file behind the store's back: an unchanged write must not
  // rewrite it.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "marker";
  ASSERT_FALSE(s->WriteState("k", std::string_view("v")));
  ASSERT_FALSE(s->WriteState("missing", std::nullopt));
  ASSERT_FALSE(s->WriteState("missing", std::string_view("")));
  EXPECT_EQ(ReadFile(path_), "marker");
  EXPECT_TRUE(platform::Is(s->ReadState("missing").error(), ipn::ErrNoSuchState));
}

TEST_F(StoreTest, FailedWriteKeepsOldValueForRetry) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("k", std::string_view("old")));
  // Make the file's place unwritable: a directory where the file was.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  Error err = s->WriteState("k", std::string_view("new"));
  EXPECT_TRUE(err);
  EXPECT_EQ(*s->ReadState("k"), "old");
  err = s->WriteState("fresh", std::string_view("x"));
  EXPECT_TRUE(err);
  EXPECT_TRUE(platform::Is(s->ReadState("fresh").error(), ipn::ErrNoSuchState));
  // Once the place is free again the same write goes through.
  std::filesystem::remove(path_);
  ASSERT_FALSE(s->WriteState("k", std::string_view("new")));
  EXPECT_EQ(ReadFile(path_), "{\n  \"k\": \"bmV3\"\n}");
}

// The writes of one step: each as WriteState would make it, in order (a
// later write of a key wins, an unchanged one is none), and the file is
// rewritten once with all of them, or, when that fails, keeps none.
TEST_F(StoreTest, WriteStatesKeepsAllOrNone) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("gone", std::string_view("x")));
  ASSERT_FALSE(s->WriteState("same", std::string_view("s")));
  const std::vector<ipn::StateWrite> step = {
      {"b", "first"}, {"a", "one"}, {"b", "second"}, {"gone", std::nullopt}, {"same", "s"}, {"empty", ""}};
  // Unchanged entries only: the file is not touched.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "marker";
  ASSERT_FALSE(s->WriteStates(std::span(step).subspan(4)));
  EXPECT_EQ(ReadFile(path_), "marker");

  // A failing file write keeps the cache as the file was.
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  EXPECT_TRUE(s->WriteStates(step));
  EXPECT_TRUE(platform::Is(s->ReadState("a").error(), ipn::ErrNoSuchState));
  EXPECT_TRUE(platform::Is(s->ReadState("b").error(), ipn::ErrNoSuchState));
  EXPECT_EQ(*s->ReadState("gone"), "x");
  EXPECT_EQ(*s->ReadState("same"), "s");

  std::filesystem::remove(path_);
  ASSERT_FALSE(s->WriteStates(step));
  EXPECT_EQ(ReadFile(path_), "{\n  \"a\": \"b25l\",\n  \"b\": \"c2Vjb25k\",\n  \"same\": \"cw==\"\n}");
  EXPECT_EQ(*s->ReadState("b"), "second");
  EXPECT_TRUE(platform::Is(s->ReadState("gone").error(), ipn::ErrNoSuchState));
  EXPECT_TRUE(platform::Is(s->ReadState("empty").error(), ipn::ErrNoSuchState));
  // What a reopened store reads is what the step left.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->ReadState("a"), "one");
  EXPECT_EQ(*again->ReadState("b"), "second");
}

TEST_F(StoreTest, EmptyAndCorruptFiles) {
  std::filesystem::create_directories(root_ + "/veldrosin");
  std::ofstream(path_, std::ios::binary) << "";
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadFile(path_), "{}");
  EXPECT_EQ(logs_, "store.NewFileStore(\"" + path_ + "\"): file empty; treating it like a missing file [warning]\n");

  for (const char* bad : {"not json", "[1]", "{\"a\": 1}", "{\"a\": \"***\"}"}) {
    SCOPED_TRACE(bad);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bad;
    auto r = New(logf_, path_);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(ReadFile(path_), bad);  // neither repaired nor replaced
  }
}

// A write whose process was killed before its rename left a temporary file
// of a half-written state beside the state file: the next open removes it
// (and says so), keeps the state the last finished write stored, and leaves
// every other file of the directory alone.
TEST_F(StoreTest, OpenRemovesTheTemporaryFileOfAnUnfinishedWrite) {
  {
    auto s = Open();
    ASSERT_FALSE(s->WriteState("k", std::string_view("stored")));
  }
  const std::string stored = ReadFile(path_);
  const std::string leftover = path_ + ".tmp2718281828";
  std::ofstream(leftover, std::ios::binary) << "{\n  \"k\": \"aGFs";  // cut off mid-write
  const std::string other = root_ + "/veldrosin/veldrosind.log.conf";
  std::ofstream(other, std::ios::binary) << "{}";

  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(*s->ReadState("k"), "stored");
  EXPECT_EQ(ReadFile(path_), stored);
  EXPECT_EQ(logs_, "store.NewFileStore(\"" + path_ + "\"): removed \"" + leftover +
                       "\", left by a write that did not finish\n");
}

TEST_F(StoreTest, SealedFileIsRefused) {
  std::filesystem::create_directories(root_ + "/veldrosin");
  std::ofstream(path_, std::ios::binary) << R"({"data":"AA==","key":"AA==","nonce":"AA=="})";
  auto r = New(logf_, path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "failed to migrate existing TPM-sealed state file to plaintext format: this build does not support TPM "
            "integration");
}

TEST_F(StoreTest, AllListsEntriesAndStops) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("a", std::string_view("1")));
  ASSERT_FALSE(s->WriteState("b", std::string_view("2")));
  std::map<std::string, std::string> seen;
  s->All([&](const ipn::StateKey& k, std::string_view v) {
    seen[k] = std::string(v);
    return true;
  });
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  int calls = 0;
  s->All([&](const ipn::StateKey&, std::string_view) { return ++calls < 1; });
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreTest, ReadStateFileOnlyReads) {
  // Absent: no entries, and neither the directory nor the file appears.
  auto none = ReadStateFile(path_);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/veldrosin"));

  // What the store wrote reads back entry by entry, bytes as they were.
  auto s = Open();
  const std::string binary("\0\xff{\"", 4);
  ASSERT_FALSE(s->WriteState("_current-profile", std::string_view("profile-1")));
  ASSERT_FALSE(s->WriteState("profile-1", std::string_view(binary)));
  auto entries = ReadStateFile(path_);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  EXPECT_EQ(*entries, (std::map<ipn::StateKey, std::string>{{"_current-profile", "profile-1"}, {"profile-1", binary}}));

  // An empty file holds nothing and stays empty; a corrupt one is an error
  // and stays as it is.
  for (const char* bytes : {"", "not json", "{\"a\": \"***\"}"}) {
    SCOPED_TRACE(bytes);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    auto r = ReadStateFile(path_);
    EXPECT_EQ(r.ok(), *bytes == '\0');
    if (r.ok()) {
      EXPECT_TRUE(r->empty());
    }
    EXPECT_EQ(ReadFile(path_), bytes);
  }
}

TEST_F(StoreTest, MemPrefix) {
  auto r = New(logf_, "mem:anything");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(root_ + "/veldrosin"));
  ipn::StateStore& m = **r;
  EXPECT_TRUE(platform::Is(m.ReadState("k").error(), ipn::ErrNoSuchState));
  ASSERT_FALSE(m.WriteState("k", std::string_view("")));
  EXPECT_EQ(*m.ReadState("k"), "");
  ASSERT_FALSE(m.WriteState("k", std::nullopt));
  EXPECT_TRUE(platform::Is(m.ReadState("k").error(), ipn::ErrNoSuchState));
}

TEST(RegisterTest, DuplicateAndEmptyPrefixStop) {
  EXPECT_DEATH(Register("", mem::New), "prefix is empty");
  EXPECT_DEATH(Register("mem:", mem::New), "\"mem:\" already registered");
}

}  // namespace
}  // namespace vd::store
