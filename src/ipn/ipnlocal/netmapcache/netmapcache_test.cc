// The disk cache over a real directory: what lands in which file, what is
// rewritten and removed, what a load gives back, and what a damaged or
// hostile directory does to a load.

#include "ipn/ipnlocal/netmapcache/netmapcache.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "vdtest/tempdir/temp_dir.h"
#include "veldcfg/filter.h"

namespace vd::netmapcache {
namespace {

namespace json = platform::json;
using platform::net::MustParsePrefix;

// A file store that counts what it writes and removes.
class countingStore final : public RecordStore {
 public:
  explicit countingStore(std::string dir) : fs_(std::move(dir)) {}
  // Counts are kept per plain key, not per file name, and only for calls that reach the store. A
  // write that Cache skips for an equal digest leaves no trace here.
  std::map<std::string, int> stores, removes;

  platform::Error Clear(const platform::Context& ctx) override { return fs_.Clear(ctx); }
  platform::Error Close(const platform::Context& ctx) override { return fs_.Close(ctx); }
  void List(const platform::Context& ctx, std::string_view prefix, const ListFunc& f) override {
    fs_.List(ctx, prefix, f);
  }
  platform::Result<std::string> Load(const platform::Context& ctx, std::string_view key) override {
    return fs_.Load(ctx, key);
  }
  platform::Error Remove(const platform::Context& ctx, std::string_view key) override {
    // Counted before the call, so removing a key that does not exist counts too.
    ++removes[std::string(key)];
    return fs_.Remove(ctx, key);
  }
  platform::Error Store(const platform::Context& ctx, std::string_view key, std::string_view value) override {
    ++stores[std::string(key)];
    return fs_.Store(ctx, key, value);
  }

 private:
  FileStore fs_;
};

// The stable ID follows from the number: node 3 has "n3" and is therefore stored under "peer-n3".
veldcfg::NodeView MakeNode(int64_t id, int64_t user, std::string addr) {
  veldcfg::Node n;
  n.ID = veldcfg::NodeID(id);
  n.StableID = veldcfg::StableNodeID(platform::Sprintf("n%d", id));
  n.Name = platform::Sprintf("node%d.example.veld.net.", id);
  n.User = veldcfg::UserID(user);
  n.Addresses.push_back(MustParsePrefix(addr));
  return json::NewView(std::move(n));
}

veldcfg::UserProfileView MakeUser(int64_t id) {
  veldcfg::UserProfile up;
  up.ID = veldcfg::UserID(id);
  up.LoginName = platform::Sprintf("user%d@example.com", id);
  return json::NewView(std::move(up));
}

// A self node (user 7, one capability), peers 3 and 2, users 7 and 8, one
// filter rule, a domain.
std::shared_ptr<netmap::NetworkMap> MakeMap() {
  auto nm = std::make_shared<netmap::NetworkMap>();
  // A view is read-only, so the node is copied out with AsStruct, changed, and wrapped again.
  veldcfg::Node self = MakeNode(1, 7, "100.64.0.1/32").AsStruct();
  self.Capabilities.push_back(veldcfg::NodeCapability("cache-network-maps"));
  nm->SelfNode = json::NewView(std::move(self));
  // Other tests pick peers by position: Peers[0] is node 3 of user 8, Peers[1] is node 2 of user
  // 7.
  nm->Peers = {MakeNode(3, 8, "100.64.0.3/32"), MakeNode(2, 7, "100.64.0.2/32")};
  nm->UserProfiles[veldcfg::UserID(7)] = MakeUser(7);
  nm->UserProfiles[veldcfg::UserID(8)] = MakeUser(8);
  veldcfg::FilterRule rule;
  rule.SrcIPs.push_back("*");
  veldcfg::NetPortRange dst;
  dst.IP = "*";
  dst.Ports = veldcfg::kPortRangeAny;
  rule.DstPorts.push_back(dst);
  // One rule from any source to any address and port, enough for a load to compile a filter with
  // one match.
  nm->PacketFilterRules.push_back(rule);
  nm->Domain = "example.com";
  return nm;
}

// Gives each test a cache over a directory of its own, with the counting store in between so that
// a test can check both the files and the calls that made them.
class CacheTest : public ::testing::Test {
 protected:
  CacheTest() {
    auto s = std::make_unique<countingStore>(dir.path());
    // The pointer is taken before ownership moves to the cache; it stays valid only as long as the
    // cache lives.
    store = s.get();
    cache = std::make_unique<Cache>(std::move(s));
  }
  // The names of the directory's files.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
    // A directory iterator has no fixed order, so the names are sorted to compare with a sorted
    // expectation.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool HasFile(std::string_view key) const {
    return std::filesystem::exists(dir.Path(EncodeKey(key)));
  }

  const platform::Context ctx = platform::Background();
  // Declared before cache, so it is built first and destroyed last: the directory exists for as
  // long as the store over it.
  vdtest::TempDir dir{"netmapcache"};
  countingStore* store;
  std::unique_ptr<Cache> cache;
};

TEST_F(CacheTest, AFullWriteGivesOnePrivateHexNamedFileOfCompactJSONPerRecord) {
  auto nm = MakeMap();
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the write succeeded.
  ASSERT_FALSE(cache->Store(ctx, nm.get()));

  // The literal name pins the on-disk format; the names below come from EncodeKey and would follow
  // a change in it.
  EXPECT_EQ(EncodeKey("self"), "73656c66");
  std::vector<std::string> want;
  for (auto k : {"msic", "dns", "derpmap", "self", "filter", "peer-n2", "peer-n3", "user-7", "user-8"}) {
    want.push_back(EncodeKey(k));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Files(), want);  // no "ssh" without a policy

  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("73656c66").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string self = dir.ReadFile("73656c66");
  // Pins the compact form: no space after the brace or the colons, and the ID as the node's first
  // member.
  EXPECT_TRUE(self.starts_with("{\"Node\":{\"ID\":1,")) << self;
  EXPECT_EQ(self.find('\n'), std::string::npos);
  EXPECT_EQ(dir.ReadFile(EncodeKey("filter")).substr(0, 10), "{\"Rules\":[");
  const std::string misc = dir.ReadFile(EncodeKey("msic"));
  // MakeMap sets no display messages, so the member must be null and not an empty object.
  EXPECT_NE(misc.find("\"DisplayMessages\":null"), std::string::npos) << misc;
  EXPECT_NE(misc.find("\"Domain\":\"example.com\""), std::string::npos) << misc;

  // The same map again writes nothing.
  ASSERT_FALSE(cache->Store(ctx, nm.get()));
  // Still one store per key after two full writes: the second found equal digests throughout. That
  // nothing was removed shows that skipped records were still marked as wanted.
  for (const auto& [key, n] : store->stores) EXPECT_EQ(n, 1) << key;
  EXPECT_TRUE(store->removes.empty());
}

TEST_F(CacheTest, AMapThatLostAPeerAndAUserLosesTheirFilesAndRewritesNothingElse) {
  auto nm = MakeMap();
  ASSERT_FALSE(cache->Store(ctx, nm.get()));
  // A copy is changed, so the records common to both maps marshal to the same bytes.
  auto smaller = std::make_shared<netmap::NetworkMap>(*nm);
  smaller->Peers = {nm->Peers[1]};  // peer 3 (user 8) is gone
  smaller->UserProfiles.erase(veldcfg::UserID(8));
  ASSERT_FALSE(cache->Store(ctx, smaller.get()));

  EXPECT_FALSE(HasFile("peer-n3"));
  EXPECT_FALSE(HasFile("user-8"));
  EXPECT_TRUE(HasFile("peer-n2"));
  // Exactly the two lost keys are removed, once each. The counts of 1 below cover both writes, so
  // the second one stored nothing.
  EXPECT_EQ(store->removes, (std::map<std::string, int>{{"peer-n3", 1}, {"user-8", 1}}));
  for (const auto& [key, n] : store->stores) EXPECT_EQ(n, 1) << key;
}

// Covers both ways out of unwritable: success without writing for an absent or cached map, and an
// error for a map without a user. Full and self-only writes must agree.
TEST_F(CacheTest, MapsThatAreNotWritten) {
  auto cached = MakeMap();
  cached->Cached = true;
  auto no_user = MakeMap();
  no_user->SelfNode = MakeNode(1, 0, "100.64.0.1/32");
  auto no_self = MakeMap();
  no_self->SelfNode = {};
  struct Case {
    const char* name;
    const netmap::NetworkMap* nm;
    std::string err;
  } cases[] = {
      {"absent", nullptr, ""},
      {"loaded from the cache", cached.get(), ""},
      {"self user 0", no_user.get(), "no user in netmap"},
      {"no self node", no_self.get(), "no user in netmap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error full = cache->Store(ctx, c.nm);
    platform::Error self_only = cache->UpdateSelfOnly(ctx, c.nm);
    EXPECT_EQ(full ? full.Message() : "", c.err);
    EXPECT_EQ(self_only ? self_only.Message() : "", c.err);
    // Even a refused map must leave no file, so the check has to come before the first record is
    // written.
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(CacheTest, PeerDeltasNeedACachedMapThenTouchOnlyTheirPeers) {
  auto nm = MakeMap();
  // Nothing was written or loaded yet, so the self key is not marked and the update is refused
  // before it touches the peer.
  platform::Error early = cache->UpdatePeers(ctx, {nm->Peers[0]}, {});
  ASSERT_TRUE(early);
  EXPECT_EQ(early.Message(), "no netmap is cached to apply an update");
  EXPECT_TRUE(Files().empty());

  ASSERT_FALSE(cache->Store(ctx, nm.get()));
  // Drops the counts of the full write, so that only the stores made by the update are compared
  // below.
  store->stores.clear();
  veldcfg::Node moved = nm->Peers[1].AsStruct();
  moved.Name = "moved.example.veld.net.";
  // Node 2 has a new name and is written. Node 3 is unchanged, so its write is skipped, and then
  // its removal takes effect because removals come last. Removing "n9" succeeds although there is
  // no such record.
  ASSERT_FALSE(cache->UpdatePeers(ctx, {json::NewView(std::move(moved)), nm->Peers[0]},
                                  {veldcfg::StableNodeID("n3"), veldcfg::StableNodeID("n9")}));
  // Peer 3 was unchanged when written and is removed; n9 never existed.
  EXPECT_EQ(store->stores, (std::map<std::string, int>{{"peer-n2", 1}}));
  EXPECT_FALSE(HasFile("peer-n3"));
  EXPECT_NE(dir.ReadFile(EncodeKey("peer-n2")).find("moved.example"), std::string::npos);

  // A fresh cache over the same directory may apply deltas once it loaded.
  Cache again(std::make_unique<FileStore>(dir.path()));
  // The update is empty, yet refused: what counts is whether this cache object knows a map, not
  // what lies in the directory.
  ASSERT_TRUE(again.UpdatePeers(ctx, {}, {}));
  ASSERT_TRUE(again.Load(ctx).ok());
  // Only the load separates this call from the refused one above.
  EXPECT_FALSE(again.UpdatePeers(ctx, {}, {veldcfg::StableNodeID("n2")}));
  EXPECT_FALSE(HasFile("peer-n2"));
}

TEST_F(CacheTest, ALoadRebuildsTheMapWithPeersInNodeIDOrder) {
  auto nm = MakeMap();
  // The IDs have one, two and three digits, so the order of the names and the order of the numbers
  // differ.
  nm->Peers = {MakeNode(30, 7, "100.64.0.30/32"), MakeNode(4, 7, "100.64.0.4/32"), MakeNode(200, 8, "100.64.0.9/32")};
  ASSERT_FALSE(cache->Store(ctx, nm.get()));

  // A second cache starts without remembered keys or digests, as after a restart, so the map can
  // only come from the files.
  Cache reader(std::make_unique<FileStore>(dir.path()));
  auto loaded = reader.Load(ctx);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  const netmap::NetworkMap& got = **loaded;
  EXPECT_TRUE(got.Cached);
  ASSERT_EQ(got.Peers.size(), 3u);
  // File order is "peer-n200", "peer-n30", "peer-n4".
  EXPECT_EQ(got.Peers[0].ID(), veldcfg::NodeID(4));
  EXPECT_EQ(got.Peers[1].ID(), veldcfg::NodeID(30));
  EXPECT_EQ(got.Peers[2].ID(), veldcfg::NodeID(200));
  EXPECT_TRUE(got.SelfNode.Equal(nm->SelfNode));
  // The node key has no record of its own; Load takes it from the self node, as it does the
  // capabilities checked next.
  EXPECT_EQ(got.NodeKey, nm->SelfNode.Key());
  EXPECT_TRUE(got.AllCaps.Contains(veldcfg::NodeCapability("cache-network-maps")));
  ASSERT_EQ(got.UserProfiles.size(), 2u);
  EXPECT_EQ(got.UserProfiles.at(veldcfg::UserID(8)).LoginName(), "user8@example.com");
  EXPECT_EQ(got.Domain, "example.com");
  EXPECT_EQ(got.PacketFilterRules.size(), 1u);
  ASSERT_TRUE(got.PacketFilter);
  // The compiled filter is not stored either: it is rebuilt from the one rule during the load.
  EXPECT_EQ(got.PacketFilter->size(), 1u);
  // A policy without a record and a DERP map stored as null both come back as null pointers.
  EXPECT_FALSE(got.SSHPolicy);
  EXPECT_FALSE(got.DERPMap);

  // Everything but the self record was read with its digest: rewriting the
  // same map rewrites only "self".
  auto s = std::make_unique<countingStore>(dir.path());
  countingStore* counted = s.get();
  Cache rewriter(std::move(s));
  // The load fills in the digests; without it the write below would store every record.
  ASSERT_TRUE(rewriter.Load(ctx).ok());
  ASSERT_FALSE(rewriter.Store(ctx, nm.get()));
  EXPECT_EQ(counted->stores, (std::map<std::string, int>{{"self", 1}}));
}

// The head goes to "msic" as unpadded base32 text; texts that earlier builds
// wrote (and the empty text of a map without one) still read.
TEST_F(CacheTest, KeyAuthorityHeadsReadBackAsWritten) {
  std::array<uint8_t, 32> counting{};
  // The bytes 0, 1, 2 up to 31 are all different, so a swapped or shifted byte would show in the
  // text.
  for (size_t i = 0; i < counting.size(); i++) counting[i] = static_cast<uint8_t>(i);
  struct Row {
    const char* text;  // what an earlier build wrote
    std::array<uint8_t, 32> head;
  } rows[] = {
      {"AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQ", counting},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", {}},
      {"", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto nm = MakeMap();
    nm->VKAEnabled = true;
    nm->VKAHead = r.head;
    ASSERT_FALSE(cache->Store(ctx, nm.get()));
    // A row without text is only read, so there is nothing to look for in the written file.
    if (*r.text) {
      EXPECT_NE(dir.ReadFile(EncodeKey("msic")).find(r.text), std::string::npos);
    }
    // Replaces the record behind the cache's back with just two members. The others take their
    // defaults, so the load depends on the text of the row alone.
    dir.WriteFile(EncodeKey("msic"), platform::Sprintf("{\"VKAEnabled\":true,\"VKAHead\":%q}", r.text));
    // A new reader each time, so that nothing remembered from the previous row plays a part.
    Cache reader(std::make_unique<FileStore>(dir.path()));
    auto loaded = reader.Load(ctx);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_EQ((*loaded)->VKAHead, r.head);
  }
}

TEST_F(CacheTest, ADamagedOrHostileDirectoryFailsTheLoadWithAnError) {
  auto nm = MakeMap();
  struct Case {
    const char* name;
    // Runs after a complete write, so the damage is the only difference from a directory that
    // loads.
    std::function<void(const vdtest::TempDir&)> damage;
    // An empty text marks the case where the load must succeed.
    std::string err;  // a part of the load's error
  } cases[] = {
      {"empty", [](const vdtest::TempDir& d) { std::filesystem::remove_all(d.path()); }, "netmap cache is not available"},
      {"a torn self record", [](const vdtest::TempDir& d) { d.WriteFile("73656c66", "{\"Node\":{\"ID\":"); },
       "\"self\""},
      {"a peer that is not an object",
       [](const vdtest::TempDir& d) { d.WriteFile(EncodeKey("peer-n2"), "[1,2]"); }, "\"peer-n2\""},
      {"a non-hex file name", [](const vdtest::TempDir& d) { d.WriteFile("peer-n2", "{}"); }, "invalid cache file name"},
      {"an odd-length name", [](const vdtest::TempDir& d) { d.WriteFile("abc", "{}"); }, "invalid cache file name"},
      {"a bad key-authority head",
       [](const vdtest::TempDir& d) { d.WriteFile(EncodeKey("msic"), "{\"VKAHead\":\"!!\"}"); },
       "invalid key-authority head"},
      {"a key-authority head in lower case",
       [](const vdtest::TempDir& d) {
         // The text has the right 52 characters and passes the length check; it is the decoder
         // that refuses lowercase letters.
         d.WriteFile(EncodeKey("msic"), "{\"VKAHead\":\"aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq\"}");
       },
       "invalid key-authority head"},
      {"a key-authority head one character short",
       [](const vdtest::TempDir& d) {
         // With 51 characters this one fails at the length check, before any decoding.
         d.WriteFile(EncodeKey("msic"), "{\"VKAHead\":\"AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYP\"}");
       },
       "invalid key-authority head"},
      {"a filter rule that does not compile",
       [](const vdtest::TempDir& d) {
         // The record is valid JSON and its list is not empty, so it decodes and the error comes
         // from the compile step at the end of the load.
         d.WriteFile(EncodeKey("filter"), "{\"Rules\":[{\"SrcIPs\":[\"*\"],\"SrcBits\":[1]}]}");
       },
       "compiling cached packet filter"},
      {"a record that is a directory",
       [](const vdtest::TempDir& d) { std::filesystem::create_directory(d.Path(EncodeKey("user-9"))); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so no damage carries over; the first case even
    // removes the directory itself.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    // A new writer has no digests and so writes all the files. One kept across the cases would
    // skip records it remembers, although their files are gone.
    Cache writer(std::make_unique<FileStore>(dir.path()));
    ASSERT_FALSE(writer.Store(ctx, nm.get()));
    c.damage(dir);
    Cache reader(std::make_unique<FileStore>(dir.path()));
    auto loaded = reader.Load(ctx);
    if (c.err.empty()) {
      EXPECT_TRUE(loaded.ok());  // directories are not records
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    // Only a part is compared, since the messages also carry texts from the JSON and filter code.
    EXPECT_NE(loaded.error().Message().find(c.err), std::string::npos) << loaded.error().Message();
  }
}

TEST_F(CacheTest, ClearingRemovesEveryRecordAndStopsAtANameItCannotRead) {
  auto nm = MakeMap();
  ASSERT_FALSE(cache->Store(ctx, nm.get()));
  ASSERT_FALSE(cache->Clear(ctx));
  EXPECT_TRUE(Files().empty());

  ASSERT_FALSE(cache->Store(ctx, nm.get()));
  // The name has an even length, so it passes the length check and is refused for its letters.
  dir.WriteFile("zz", "x");
  platform::Error err = cache->Clear(ctx);
  ASSERT_TRUE(err);
  // The prefix shows that the failure comes from the listing inside Clear and not from removing a
  // file.
  EXPECT_NE(err.Message().find("list cache contents: "), std::string::npos) << err.Message();

  // A missing directory is already clear, and opens no store.
  std::filesystem::remove_all(dir.path());
  // The missing directory gives an empty listing without an error, so there is nothing to remove
  // and nothing to report.
  EXPECT_FALSE(FileStore(dir.path()).Clear(ctx));
  auto opened = OpenStore(ctx, dir.path());
  ASSERT_TRUE(opened.ok());
  // The result is ok but holds no store, which is how a caller can tell a missing directory from
  // one that cannot be examined.
  EXPECT_EQ(*opened, nullptr);
}

TEST(KeyNamesTest, HexRoundTripAndRefusals) {
  std::string key;
  EXPECT_TRUE(DecodeKey(EncodeKey("user-42"), key));
  EXPECT_EQ(key, "user-42");
  // Uppercase digits decode as well, although EncodeKey writes only lowercase ones.
  EXPECT_TRUE(DecodeKey("73656C66", key));
  EXPECT_EQ(key, "self");
  // Only "7g" gets as far as the digit check; the other three have 1, 7 and 3 characters and fail
  // for their odd length.
  for (const char* bad : {"7", "7g", "peer-n1", " 73"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeKey(bad, key));
  }
}

}  // namespace
}  // namespace vd::netmapcache
