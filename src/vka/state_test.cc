// Trusted keys and the trust state: validation, lookups and the transition
// by one update, as tables; the disablement derivation against the argon2
// command-line tool.
#include "vka/state.h"

#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "vdtest/tools/tools.h"
#include "vka/aum.h"
#include "vka/chain_fixture.h"

namespace vd::vka {
namespace {

json::Bytes Fill(size_t n, uint8_t v) { return json::Bytes(std::vector<uint8_t>(n, v)); }

// A key that passes StaticValidate with the default vote. The id fills all 32 public bytes and so
// decides the key's ID: K(1) and K(1, 2) are different keys with the same ID.
Key K(uint8_t id, uint64_t votes = 1) {
  Key k;
  k.Kind = KeyKind::Key25519;
  k.Votes = votes;
  k.Public = Fill(32, id);
  return k;
}

// The rows for votes and metadata sit on both sides of each limit, so moving a bound by one breaks
// a row. A row with a fault has just that one, which keeps the expected text independent of the
// order of the checks.
TEST(Key, StaticValidateAndID) {
  Key meta512 = K(1);
  // One byte of name and 511 of value make exactly 512; the copy below has one byte more.
  meta512.Meta["k"] = std::string(511, 'v');
  Key meta513 = meta512;
  meta513.Meta["k"] = std::string(512, 'v');
  Key kind0 = K(1);
  kind0.Kind = KeyKind::KeyInvalid;
  Key short_pub = K(1);
  short_pub.Public = Fill(31, 1);
  struct Row {
    std::string name;
    Key k;
    std::string err;
  };
  const Row rows[] = {
      {"4096 votes", K(1, 4096), "<nil>"},
      {"4097 votes", K(1, 4097), "excessive key weight: 4097 > 4096"},
      {"0 votes", K(1, 0), "key votes must be non-zero"},
      {"512 bytes of metadata", meta512, "<nil>"},
      {"513 bytes of metadata", meta513, "key metadata too big (513 > 512)"},
      {"kind 0", kind0, "unrecognized key kind: invalid"},
      {"a 31-byte public key", short_pub, "<nil>"},
  };
  // An empty Error prints as "<nil>", so one string column covers both success and failure.
  for (const Row& r : rows) EXPECT_EQ(r.k.StaticValidate().Message(), r.err) << r.name;
  // ID and StaticValidate both refuse the kind but word it differently: "unknown" here,
  // "unrecognized" in the table.
  EXPECT_EQ(kind0.ID().error().Message(), "unknown key kind: invalid");
  EXPECT_EQ(*K(7).ID(), Fill(32, 7));
  EXPECT_EQ(KeyKindString(static_cast<KeyKind>(2)), "Key?<2>");
  EXPECT_EQ(KeyKindString(KeyKind::Key25519), "25519");
}

// Each row applies its edit to a fresh valid state, so the expected error comes from that edit
// alone and the rows do not affect one another.
TEST(State, StaticValidateCheckpoint) {
  auto valid = [] {
    State s;
    s.DisablementValues.push_back(Fill(32, 1));
    s.Keys.push_back(K(1));
    return s;
  };
  auto edit = [&](auto f) {
    State s = valid();
    f(s);
    return s;
  };
  struct Row {
    std::string name;
    State s;
    std::string err;
  };
  const Row rows[] = {
      {"valid", valid(), "<nil>"},
      {"a parent", edit([](State& s) { s.LastAUMHash = AUMHash(); }), "cannot specify a parent AUM"},
      {"no disablement value", edit([](State& s) { s.DisablementValues.clear(); }),
       "at least one disablement secret required"},
      {"32 values and 512 keys", edit([](State& s) {
         s.DisablementValues.clear();
         for (int i = 0; i < 32; i++) s.DisablementValues.push_back(Fill(32, static_cast<uint8_t>(i)));
         s.Keys.clear();
         for (int i = 0; i < 512; i++) {
           Key k = K(0);
           // The low and high bytes of i go into the first two public bytes, because a single byte
           // would repeat after 256 keys. For i = 300 they are 44 and 1.
           k.Public[0] = static_cast<uint8_t>(i);
           k.Public[1] = static_cast<uint8_t>(i >> 8);
           s.Keys.push_back(k);
         }
       }),
       "<nil>"},
      {"33 values", edit([](State& s) {
         // The valid state already holds the value 1, so adding 2 to 33 makes 33 distinct values,
         // one over the limit.
         for (int i = 0; i < 32; i++) s.DisablementValues.push_back(Fill(32, static_cast<uint8_t>(i + 2)));
       }),
       "too many disablement values (33, max 32)"},
      {"equal values", edit([](State& s) { s.DisablementValues.push_back(Fill(32, 1)); }),
       "disablement[0]: duplicates disablement[1]"},
      {"a 31-byte value after two good ones", edit([](State& s) {
         // With the value from valid() at index 0 and this one at index 1, the short value lands
         // at index 2, the index in the expected text.
         s.DisablementValues.push_back(Fill(32, 2));
         s.DisablementValues.push_back(Fill(31, 3));
       }),
       "disablement[2]: invalid length (got 31, want 32)"},
      {"no key", edit([](State& s) { s.Keys.clear(); }), "at least one key is required"},
      {"513 keys", edit([](State& s) {
         // These 512 keys are all equal and join the one from valid(). The error is still about
         // the count, since the number of keys is checked before duplicates.
         for (int i = 0; i < 512; i++) s.Keys.push_back(K(2));
       }),
       "too many keys (513, max 512)"},
      {"a bad key", edit([](State& s) { s.Keys.push_back(K(2, 0)); }), "key[1]: key votes must be non-zero"},
      {"equal keys", edit([](State& s) { s.Keys.push_back(K(1, 2)); }), "key[0]: duplicates key[1]"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.s.staticValidateCheckpoint().Message(), r.err) << r.name;
}

// Base and Child share h0: the state has it as its head and the update names it as its parent. An
// update from Child therefore passes the parent check unless a test changes PrevAUMHash.
class Transition : public ::testing::Test {
 protected:
  // A state with keys 1 (meta) and 2, after an update of hash h0.
  State Base() const {
    State s;
    s.LastAUMHash = h0;
    s.DisablementValues.push_back(Fill(32, 9));
    // Two votes and a metadata entry differ from the defaults, so a test can tell a kept field
    // from a reset one.
    Key k1 = K(1, 2);
    k1.Meta["name"] = "one";
    s.Keys = {k1, K(2)};
    s.StateID1 = 11;
    s.StateID2 = 12;
    return s;
  }
  AUM Child(AUMKind kind) const {
    AUM a;
    a.MessageKind = kind;
    a.PrevAUMHash = json::Bytes(h0.bytes().begin(), h0.bytes().end());
    return a;
  }
  // Three sevens followed by zeros. No update needs to hash to this value, because the parent
  // check only compares bytes.
  AUMHash h0{std::array<uint8_t, 32>{7, 7, 7}};
};

// Each row is applied to the same base state and must fail with its exact text. The rows start
// from Child, so those that leave the parent alone get past the parent check and fail in the
// branch for their kind.
TEST_F(Transition, Failures) {
  auto with = [&](AUMKind kind, auto f) {
    AUM a = Child(kind);
    f(a);
    return a;
  };
  State other_ids = Base();
  other_ids.LastAUMHash.reset();
  // Only the second ID differs, 13 against 12, so the row fails only if StateID2 is compared as
  // well as StateID1.
  other_ids.StateID2 = 13;
  struct Row {
    std::string name;
    AUM a;
    std::string err;
  };
  const Row rows[] = {
      {"another parent", with(AUMKind::AUMNoOp, [](AUM& a) { a.PrevAUMHash = Fill(32, 8); }), "parent AUMHash mismatch"},
      {"31 bytes of the parent", with(AUMKind::AUMNoOp, [](AUM& a) { a.PrevAUMHash.pop_back(); }),
       "parent AUMHash mismatch"},
      {"no key to add", with(AUMKind::AUMAddKey, [](AUM&) {}), "no key to add provided"},
      {"a key that is trusted", with(AUMKind::AUMAddKey, [](AUM& a) { a.Key = K(2, 5); }), "key already exists"},
      {"removing an absent key", with(AUMKind::AUMRemoveKey, [](AUM& a) { a.KeyID = Fill(32, 3); }), "key not found"},
      {"updating an absent key", with(AUMKind::AUMUpdateKey, [](AUM& a) {
         a.KeyID = Fill(32, 3);
         a.Votes = 1;
       }),
       "key not found"},
      {"an update that breaks the key", with(AUMKind::AUMUpdateKey, [](AUM& a) {
         a.KeyID = Fill(32, 2);
         // A present 0 must be read as a new value and not as "no change", or this update would
         // succeed.
         a.Votes = 0;
       }),
       "updated key fails validation: key votes must be non-zero"},
      {"a checkpoint without state", with(AUMKind::AUMCheckpoint, [](AUM&) {}), "missing checkpoint state"},
      {"a checkpoint of other state IDs", with(AUMKind::AUMCheckpoint, [&](AUM& a) { a.State = other_ids; }),
       "checkpointed state has an incorrect stateID"},
  };
  const State base = Base();
  for (const Row& r : rows) {
    platform::Result<State> s = base.applyVerifiedAUM(r.a);
    ASSERT_FALSE(s.ok()) << r.name;
    EXPECT_EQ(s.error().Message(), r.err) << r.name;
    if (r.err == "key not found") {
      // The text alone is not enough: callers compare with ErrKeyAbsent, so the shared error
      // itself has to come back.
      EXPECT_TRUE(s.error() == ErrKeyAbsent) << r.name;
    }
  }
  // A newly built Base() is the reference that shows that no failed update touched the state.
  EXPECT_EQ(base, Base());
}

// The steps start from the same base rather than from each other's result, except the second
// removal, which continues from the first.
TEST_F(Transition, Steps) {
  const State base = Base();
  // A no-op moves only the head; the old state keeps its hash.
  AUM noop = Child(AUMKind::AUMNoOp);
  State after = *base.applyVerifiedAUM(noop);
  EXPECT_EQ(*after.LastAUMHash, noop.Hash());
  EXPECT_EQ(*base.LastAUMHash, h0);
  // Putting the old head back lets one comparison show that keys, disablement values and state IDs
  // did not change.
  after.LastAUMHash = h0;
  EXPECT_EQ(after, base);

  // Updating only the votes keeps the metadata; metadata replaces the map.
  AUM votes = Child(AUMKind::AUMUpdateKey);
  votes.KeyID = Fill(32, 1);
  votes.Votes = 9;
  State v = *base.applyVerifiedAUM(votes);
  EXPECT_EQ(v.Keys[0].Votes, 9u);
  EXPECT_EQ(v.Keys[0].Meta.map(), (std::map<std::string, std::string>{{"name", "one"}}));
  AUM meta = Child(AUMKind::AUMUpdateKey);
  meta.KeyID = Fill(32, 1);
  // The map is replaced and not merged, so the "name" entry of key 1 must disappear while its 2
  // votes stay.
  meta.Meta["other"] = "x";
  State m = *base.applyVerifiedAUM(meta);
  EXPECT_EQ(m.Keys[0].Meta.map(), (std::map<std::string, std::string>{{"other", "x"}}));
  EXPECT_EQ(m.Keys[0].Votes, 2u);

  // Adding appends; removing keeps the others' order; the last key may go.
  AUM add = Child(AUMKind::AUMAddKey);
  add.Key = K(3);
  State a = *base.applyVerifiedAUM(add);
  ASSERT_EQ(a.Keys.size(), 3u);
  EXPECT_EQ(a.Keys[2], K(3));
  AUM remove = Child(AUMKind::AUMRemoveKey);
  remove.KeyID = Fill(32, 1);
  State r = *base.applyVerifiedAUM(remove);
  ASSERT_EQ(r.Keys.size(), 1u);
  EXPECT_EQ(r.Keys[0], K(2));
  AUM remove_last = remove;
  // r has the first removal as its head, so the second must name that hash as its parent; with the
  // copied h0 it would be refused.
  const AUMHash removed = remove.Hash();
  remove_last.PrevAUMHash = json::Bytes(removed.bytes().begin(), removed.bytes().end());
  remove_last.KeyID = Fill(32, 2);
  EXPECT_TRUE(r.applyVerifiedAUM(remove_last)->Keys.empty());

  // A checkpoint restarts keys and values from its own state.
  State cp_state;
  cp_state.DisablementValues.push_back(Fill(32, 5));
  cp_state.Keys.push_back(K(4));
  // The IDs have to repeat those of Base, 11 and 12, or the checkpoint would be refused.
  cp_state.StateID1 = 11;
  cp_state.StateID2 = 12;
  AUM cp = Child(AUMKind::AUMCheckpoint);
  cp.State = cp_state;
  State c = *base.applyVerifiedAUM(cp);
  EXPECT_EQ(c.Keys.vec(), std::vector<Key>{K(4)});
  EXPECT_EQ(c.DisablementValues.vec(), std::vector<json::Bytes>{Fill(32, 5)});
  EXPECT_EQ(*c.LastAUMHash, cp.Hash());

  // A state without a last hash accepts any parent.
  State fresh;
  AUM any = noop;
  any.PrevAUMHash = Fill(32, 0x5a);
  EXPECT_TRUE(fresh.applyVerifiedAUM(any).ok());
}

// Covers a hit, a miss, and a walk that is cut short by a key without an ID.
TEST(State, GetKey) {
  State s;
  s.Keys = {K(1), K(2, 5)};
  EXPECT_EQ(s.GetKey(Fill(32, 2))->Votes, 5u);
  EXPECT_TRUE(s.GetKey(Fill(32, 3)).error() == ErrKeyAbsent);
  // The 31 bytes are a prefix of key 2's ID, which is no match: lengths count too.
  EXPECT_TRUE(s.GetKey(Fill(31, 2)).error() == ErrKeyAbsent);
  Key bad = K(3);
  bad.Kind = KeyKind::KeyInvalid;
  // The bad key goes in front so that the walk meets it before key 2; the lookup that succeeded
  // above now fails with the bad key's error.
  s.Keys.insert(s.Keys.begin(), bad);
  EXPECT_EQ(s.GetKey(Fill(32, 2)).error().Message(), "unknown key kind: invalid");
}

// Two hex digits per byte, so a 32-byte value gives 64 characters.
std::string Hex(std::span<const uint8_t> b) { return platform::Sprintf("%x", std::vector<uint8_t>(b.begin(), b.end())); }

TEST(Disablement, KDFEqualsTheArgon2Tool) {
  if (vdtest::FindTool("argon2").empty()) GTEST_SKIP() << "argon2 is not installed (scripts/deps test installs it)";
  const std::string secret = "a disablement secret";
  const std::array<uint8_t, 32> ours =
      DisablementKDF(std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
  // The tool's options mirror the parameters of DisablementKDF. Its -m takes a power of two in
  // KiB, so 14 means 16384 KiB, the same as 16 * 1024 there; -r prints just the hash in hex, and
  // the secret goes in as the tool's input.
  const vdtest::ToolResult tool = vdtest::RunTool(
      {"argon2", std::string(kDisablementSalt), "-i", "-t", "4", "-m", "14", "-p", "4", "-l", "32", "-r"}, secret);
  ASSERT_EQ(tool.exit_code, 0) << tool.err;
  // Taking 64 characters leaves out the line end after the hash.
  EXPECT_EQ(Hex(ours), tool.out.substr(0, 64));
}

TEST(Disablement, CheckDisablement) {
  const std::vector<uint8_t> secret{1, 2, 3}, other{1, 2, 4};
  const std::array<uint8_t, 32> v = DisablementKDF(secret);
  State s;
  // With no values listed, no secret matches.
  EXPECT_FALSE(s.checkDisablement(secret));
  // A value that does not match comes first, so the search has to go on past it to find the right
  // one.
  s.DisablementValues.push_back(Fill(32, 0));
  s.DisablementValues.push_back(json::Bytes(v.begin(), v.end()));
  EXPECT_TRUE(s.checkDisablement(secret));
  EXPECT_FALSE(s.checkDisablement(other));
}

}  // namespace
}  // namespace vd::vka
