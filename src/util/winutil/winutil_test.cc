/*
 * Drives the winutil helpers in two ways: over FakeSys, whose registry and accounts each test
 * fills in as plain maps, and over the real services of the machine running the test. The fake
 * covers cases a machine may not offer, such as a denied key, a value of the wrong type or a
 * server edition. LogCapture collects the log lines, so a test can tell a silent failure from a
 * logged one.
 */
#include "util/winutil/winutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <variant>

#include "util/winutil/sys.h"

namespace vd::winutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A registry holding one optional product key with typed values, and an
// account database of a few users and groups.
class FakeSys final : public Sys {
 public:
  using Value = std::variant<std::string, uint64_t>;
  bool key_exists = false;
  // Takes effect just while key_exists is false; with the key present, opening it succeeds
  // whatever this holds.
  uint32_t open_error = kErrorFileNotFound;
  std::map<std::string, Value> values;
  bool workstation = true;
  std::map<std::string, Account> users;
  std::map<std::string, Group> groups;
  std::map<std::string, std::vector<std::string>> memberships;  // username -> gids
  // Counts the Key objects alive now: the constructor adds one and the destructor takes one off,
  // so a value above 0 after a read means a handle was leaked.
  int open_keys = 0;

  class Key final : public RegKey {
   public:
    explicit Key(FakeSys* sys) : sys_(sys) { ++sys_->open_keys; }
    ~Key() override { --sys_->open_keys; }
    platform::Result<std::string> GetStringValue(std::string_view name) override {
      auto it = sys_->values.find(std::string(name));
      if (it == sys_->values.end()) return NotFound();
      if (auto* s = std::get_if<std::string>(&it->second)) return *s;
      // A value of the other type is present but unreadable, so it gets a code different from "not
      // found" and the helpers log it.
      return NewSysError(kErrorUnsupportedType, "unexpected key value type");
    }
    platform::Result<uint64_t> GetIntegerValue(std::string_view name) override {
      auto it = sys_->values.find(std::string(name));
      if (it == sys_->values.end()) return NotFound();
      if (auto* n = std::get_if<uint64_t>(&it->second)) return *n;
      return NewSysError(kErrorUnsupportedType, "unexpected key value type");
    }

   private:
    FakeSys* sys_;
  };

  static platform::Error NotFound() { return NewSysError(kErrorFileNotFound, "not found"); }

  platform::Result<std::unique_ptr<RegKey>> OpenLocalMachineKey(std::string_view path) override {
    // Other paths read as missing even when key_exists is true, so a helper that opened the wrong
    // key would find no values.
    if (path != kRegBase) return NotFound();
    if (!key_exists) return NewSysError(open_error, open_error == 5 ? "Access is denied." : "not found");
    return std::unique_ptr<RegKey>(std::make_unique<Key>(this));
  }
  platform::Result<UserSIDs> CurrentProcessSIDs() override { return UserSIDs{"S-1-5-21-1", "S-1-5-21-513"}; }
  bool VerifyWorkstationProductType() override { return workstation; }
  platform::Result<Account> LookupUser(std::string_view name) override {
    auto it = users.find(std::string(name));
    if (it == users.end()) return platform::NewError("user: unknown user " + std::string(name));
    return it->second;
  }
  platform::Result<Group> LookupGroup(std::string_view name) override {
    auto it = groups.find(std::string(name));
    if (it == groups.end()) return platform::NewError("group: unknown group " + std::string(name));
    return it->second;
  }
  // An account without an entry in memberships gets an empty list, not an error, because
  // operator[] inserts one.
  platform::Result<std::vector<std::string>> GroupIds(const Account& a) override { return memberships[a.Username]; }
};

struct LogCapture {
  std::vector<std::string> lines;
  LogLine Sink() {
    // The sink points back at this object, so the LogCapture must outlive each helper call that
    // uses it.
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

TEST(Registry, MissingKeyReadsEmptyWithoutLogging) {
  FakeSys sys;
  LogCapture log;
  EXPECT_EQ(GetRegString(sys, log.Sink(), "MSIDist"), "");
  EXPECT_EQ(GetRegInteger(sys, log.Sink(), "MSI"), 0u);
  // A missing key is the normal state of a machine without settings, so neither read may log.
  EXPECT_THAT(log.lines, IsEmpty());
}

TEST(Registry, ValuesAndTheirFailures) {
  FakeSys sys;
  sys.key_exists = true;
  // The explicit types choose the variant's alternative. MSI holds the text "1", not a number, so
  // reading it as an integer fails below.
  sys.values = {{"MSI", std::string("1")}, {"MSIDist", std::string("corp")}, {"Count", uint64_t{7}}};
  LogCapture log;
  EXPECT_EQ(GetRegString(sys, log.Sink(), "MSIDist"), "corp");
  EXPECT_EQ(GetRegInteger(sys, log.Sink(), "Count"), 7u);
  EXPECT_THAT(log.lines, IsEmpty());

  // A missing value is silent; a value of the wrong type is logged once.
  EXPECT_EQ(GetRegString(sys, log.Sink(), "Nope"), "");
  EXPECT_EQ(GetRegInteger(sys, log.Sink(), "MSI"), 0u);
  EXPECT_EQ(GetRegString(sys, log.Sink(), "Count"), "");
  // The lines follow the order of the calls and name the value that was read. The lookup of Nope
  // leaves no line between them.
  EXPECT_THAT(log.lines, ElementsAre("registry.GetIntegerValue(MSI): unexpected key value type",
                                     "registry.GetStringValue(Count): unexpected key value type"));
  EXPECT_EQ(sys.open_keys, 0) << "every key is closed";
}

TEST(Registry, UnexpectedOpenFailureIsLogged) {
  FakeSys sys;
  // key_exists stays false, so the open fails with 5 instead of 2, and the helper logs it before
  // returning 0.
  sys.open_error = 5;
  LogCapture log;
  EXPECT_EQ(GetRegInteger(sys, log.Sink(), "MSI"), 0u);
  EXPECT_THAT(log.lines, ElementsAre("registry.OpenKey(SOFTWARE\\Veldrosin): Access is denied."));
}

TEST(Registry, ThisPlatformHasNoProductKey) {
  // This goes through the real System(), where opening the key must fail or hold no such values
  // for both defaults to come back.
  EXPECT_EQ(GetRegString("MSIDist"), "");
  EXPECT_EQ(GetRegInteger("MSI"), 0u);
}

TEST(Edition, ServerUnlessWorkstation) {
  FakeSys sys;
  EXPECT_FALSE(IsWindowsServer(sys));
  sys.workstation = false;
  EXPECT_TRUE(IsWindowsServer(sys));
  EXPECT_FALSE(IsWindowsServer()) << "this machine answers as a workstation";
}

TEST(Accounts, GroupMembership) {
  FakeSys sys;
  sys.users["ana"] = Account{"1001", "1001", "ana", "Ana", "/home/ana"};
  sys.groups["admins"] = Group{"27", "admins"};
  sys.groups["staff"] = Group{"50", "staff"};
  // Ana's list holds 27, the Gid of admins, but not 50, the Gid of staff. Staff therefore gives a
  // plain false, while the unknown names further down give errors.
  sys.memberships["ana"] = {"1001", "27"};

  auto yes = IsMemberOfGroup(sys, "admins", "ana");
  ASSERT_TRUE(yes.ok()) << yes.error().Message();
  EXPECT_TRUE(*yes);
  auto no = IsMemberOfGroup(sys, "staff", "ana");
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);

  auto no_group = IsMemberOfGroup(sys, "ghosts", "ana");
  ASSERT_FALSE(no_group.ok());
  EXPECT_EQ(no_group.error().Message(), "group: unknown group ghosts");
  auto no_user = IsMemberOfGroup(sys, "admins", "bob");
  ASSERT_FALSE(no_user.ok());
  EXPECT_EQ(no_user.error().Message(), "user: unknown user bob");
}

TEST(Accounts, ThisMachinesDatabase) {
  passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  // Copied at once, because getpwuid returns a static record that a later call may overwrite.
  std::string name = me->pw_name;

  auto account = LookupByUsername(name);
  ASSERT_TRUE(account.ok()) << account.error().Message();
  EXPECT_EQ(account->Uid, std::to_string(geteuid()));
  EXPECT_EQ(account->Username, name);
  EXPECT_EQ(account->HomeDir, me->pw_dir);

  auto sids = GetCurrentUserSIDs();
  ASSERT_TRUE(sids.ok());
  EXPECT_EQ(sids->User, std::to_string(geteuid()));
  EXPECT_EQ(sids->PrimaryGroup, std::to_string(getegid()));

  // Every account belongs to its primary group.
  group* primary = getgrgid(me->pw_gid);
  ASSERT_NE(primary, nullptr);
  // Uses the gid of the passwd entry, not getegid(), since the process may run under another group
  // than the account's primary one.
  auto member = IsMemberOfGroup(primary->gr_name, name);
  ASSERT_TRUE(member.ok()) << member.error().Message();
  EXPECT_TRUE(*member);

  auto missing = LookupByUsername("no-such-user-vd");
  ASSERT_FALSE(missing.ok());
  // Just the start is compared, which tells an unknown account from a lookup that failed for
  // another reason.
  EXPECT_THAT(missing.error().Message(), StartsWith("user: unknown user"));
  // The account exists here, so the error can come from the group alone.
  EXPECT_FALSE(IsMemberOfGroup("no-such-group-vd", name).ok());
}

}  // namespace
}  // namespace vd::winutil
