/*
 * Tests the state-store helpers and the login profile record. The store tests run the helpers
 * against a map-backed store whose write counter shows whether a call reached the store or was
 * skipped as unchanged; they also cover integer parsing, the choice of the current profile and the
 * registered health warning. The profile test takes one profile through cloning, comparison and
 * JSON.
 */
#include "ipn/profile.h"

#include <gtest/gtest.h>

#include <map>

#include "ipn/serve.h"

namespace vd::ipn {
namespace {

// An in-memory store that counts writes.
class CountingStore : public StateStore {
 public:
  platform::Result<std::string> ReadState(const StateKey& id) override {
    auto it = m.find(id);
    if (it == m.end()) return ErrNoSuchState;
    return it->second;
  }
  platform::Error WriteState(const StateKey& id, std::optional<std::string_view> bs) override {
    // Counted before the branch, so a deletion counts as a write too.
    ++writes;
    if (!bs) {
      m.erase(id);
    } else {
      m[id] = std::string(*bs);
    }
    return platform::Error();
  }
  std::map<StateKey, std::string> m;
  int writes = 0;
};

TEST(StateStore, WriteOnlyWhenChanged) {
  CountingStore s;
  ASSERT_FALSE(WriteState(s, "k", std::string_view("v")));
  ASSERT_FALSE(WriteState(s, "k", std::string_view("v")));
  EXPECT_EQ(s.writes, 1);
  ASSERT_FALSE(WriteState(s, "k", std::string_view("w")));
  EXPECT_EQ(s.writes, 2);
  ASSERT_FALSE(WriteState(s, "e", std::string_view("")));
  // The stored empty value compares equal to nullopt, so no delete reaches the store and the key
  // stays. The three counted writes are "v", "w" and the first "".
  ASSERT_FALSE(WriteState(s, "e", std::nullopt)) << "an empty stored value counts as unchanged";
  EXPECT_EQ(s.writes, 3);
  // The key holds "w" here, which differs from the empty value nullopt compares as, so this delete
  // does reach the store.
  ASSERT_FALSE(WriteState(s, "k", std::nullopt));
  EXPECT_FALSE(s.m.contains("k"));
}

TEST(StateStore, Ints) {
  CountingStore s;
  auto missing = ReadStoreInt(s, "n");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::Is(missing.error(), ErrNoSuchState));
  ASSERT_FALSE(PutStoreInt(s, "n", 0));
  EXPECT_EQ(s.m.at("n"), "0");
  ASSERT_FALSE(PutStoreInt(s, "n", -5));
  EXPECT_EQ(*ReadStoreInt(s, "n"), -5);
  // In turn: no digits, a base prefix, leading space, trailing space, two signs, and one more than
  // the largest int64_t.
  for (const char* bad : {"", "0x10", " 1", "1 ", "+-1", "9223372036854775808"}) {
    s.m["b"] = bad;
    EXPECT_FALSE(ReadStoreInt(s, "b").ok()) << bad;
  }
  s.m["p"] = "+7";
  EXPECT_EQ(*ReadStoreInt(s, "p"), 7);
  EXPECT_EQ(CurrentProfileKey(""), "_current/");
  EXPECT_EQ(CurrentProfileKey("S-1-5"), "_current/S-1-5");
  EXPECT_EQ(ServeConfigKey("ab12"), "_serve/ab12");
  EXPECT_EQ(ErrNoSuchState.Message(), "no state with given ID");
}

TEST(StateStore, CurrentProfilePrefs) {
  using Entries = std::map<StateKey, std::string>;
  const StateKey shared(kCurrentProfileStateKey);
  struct Case {
    const char* name;
    Entries entries;
    std::string_view prefs;
  } cases[] = {
      {"no entries", {}, ""},
      {"the shared entry's profile", {{shared, "profile-a"}, {"profile-a", "A"}}, "A"},
      {"the shared entry before a user's",
       {{shared, "profile-a"}, {"_current/S-1", "profile-b"}, {"profile-a", "A"}, {"profile-b", "B"}}, "A"},
      {"a user's when the shared entry is empty",
       {{shared, ""}, {"_current/S-1", "profile-b"}, {"profile-b", "B"}}, "B"},
      {"the first user's that names one, in key order",
       {{"_current/S-1", ""}, {"_current/S-2", "profile-b"}, {"_current/S-3", "profile-c"}, {"profile-b", "B"},
        {"profile-c", "C"}},
       "B"},
      {"a named profile without preferences is not passed over",
       {{shared, "profile-gone"}, {"_current/S-1", "profile-b"}, {"profile-b", "B"}}, ""},
      {"keys that only start like the per-user ones",
       {{"_current", "profile-b"}, {"_currentS", "profile-b"}, {"profile-b", "B"}}, ""},
      {"no current profile, only profiles", {{"profile-a", "A"}, {std::string(kMachineKeyStateKey), "k"}}, ""},
  };
  // The result is a view into c.entries, which outlives the comparison. An empty result stands
  // both for no current profile and for a named profile with no entry.
  for (const Case& c : cases) EXPECT_EQ(CurrentProfilePrefs(c.entries), c.prefs) << c.name;
}

TEST(StateStore, HealthWarnable) {
  RegisterWarnables();
  const health::Warnable* w = StateStoreHealth();
  // Both calls must give the same pointer, since the warning is made and registered once.
  EXPECT_EQ(w, StateStoreHealth());
  EXPECT_EQ(w->Code, "state-store-health");
  EXPECT_EQ(w->Severity, "high");
  EXPECT_TRUE(w->ImpactsConnectivity);
  EXPECT_EQ(w->Title, "Veldrosin state store failed to initialize");
  std::string text = w->Text(health::Args{{"error", "disk full"}});
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("State store failed to initialize, Veldrosin will not work until this is resolved. See ", 0), 0u);
  EXPECT_TRUE(text.ends_with(". Error: disk full")) << text;
}

TEST(LoginProfile, EqualsCloneJSON) {
  LoginProfile p;
  p.ID = "ab12";
  p.Name = "u@example";
  p.Key = "profile-ab12";
  p.UserProfile.Groups = {"g1", "g2"};
  LoginProfile q = p.Clone();
  // Only Created differs now, and Equals leaves it out, so the two still compare equal, directly
  // and through their views.
  q.Created = platform::Time::FromUnix(100);
  EXPECT_TRUE(p.Equals(q));
  EXPECT_TRUE(LoginProfileView(&p).Equal(LoginProfileView(&q)));
  // The same groups in another order make the profiles differ. That p keeps "g1" first shows the
  // clone has its own list.
  q.UserProfile.Groups = {"g2", "g1"};
  EXPECT_FALSE(p.Equals(q));
  EXPECT_EQ(p.UserProfile.Groups[0], "g1");
  EXPECT_TRUE(LoginProfilesEqual(nullptr, nullptr));
  EXPECT_FALSE(LoginProfilesEqual(&p, nullptr));

  // A zero Created is omitted from the JSON, while empty strings such as Name are still written.
  EXPECT_EQ(json::Marshal(LoginProfile{}),
            R"({"ID":"","Name":"","NetworkProfile":{"VeldDNSName":"","DomainName":"","DisplayName":""},"Key":"",)"
            R"("UserProfile":{"ID":0,"LoginName":"","DisplayName":""},"NodeID":"","LocalUserID":"","ControlURL":""})");
  std::string js = json::Marshal(q);
  // 100 seconds after the epoch is one minute and forty seconds past midnight.
  EXPECT_NE(js.find(R"("Created":"1970-01-01T00:01:40Z")"), std::string::npos);
  json::Map<ProfileID, LoginProfile> profiles;
  ASSERT_FALSE(json::Unmarshal(R"({"ab12":)" + js + "}", profiles));
  EXPECT_TRUE(profiles.at("ab12").Equals(q));
  // A view that already refers to a profile refuses to be unmarshalled into, so p can't be
  // replaced through it.
  LoginProfileView v(&p);
  EXPECT_EQ(json::Unmarshal(js, v).Message(), "already initialized");
}

}  // namespace
}  // namespace vd::ipn
