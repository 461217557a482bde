/*
 * Checks the scope, value, definition and item types of policy settings through their text forms,
 * comparisons and JSON. Most tests run a table of cases through one loop, where an empty error
 * string marks a case that must succeed. Targets are often preloaded with a value the case should
 * replace or keep, so that a missed write or a partial one shows up. Snapshots are not exercised
 * here.
 */
#include <gtest/gtest.h>

#include "platform/fmt/fmt.h"
#include "platform/json/json.h"
#include "util/syspolicy/setting/definition.h"
#include "util/syspolicy/setting/policy_scope.h"
#include "util/syspolicy/setting/raw_item.h"
#include "util/syspolicy/setting/types.h"

namespace vd::syspolicy::setting {
namespace {

namespace json = platform::json;

TEST(ScopeTest, KindTexts) {
  EXPECT_EQ(ScopeString(Scope::kDevice), "Device");
  EXPECT_EQ(ScopeString(Scope::kUser), "User");
  EXPECT_EQ(platform::Sprintf("%v", Scope::kProfile), "Profile");
  // Scope names are read without regard to case but print in one fixed spelling.
  for (const char* t : {"device", "DEVICE", "Device"}) EXPECT_EQ(*ParseScope(t), Scope::kDevice) << t;
  EXPECT_EQ(ParseScope("foo").error().Message(), "\"foo\" is not a valid scope");
  EXPECT_EQ(TypeString(Type::kPreferenceOption), "PreferenceOption");
  // Casts to values outside the handled range, since the string functions are expected to abort
  // the process there and not return a text.
  EXPECT_DEATH(ScopeString(static_cast<Scope>(3)), "unreachable");
  EXPECT_DEATH(TypeString(static_cast<Type>(8)), "unreachable");
}

TEST(PolicyScopeTest, ParseAndPrint) {
  // When err is not empty the loop stops after checking the error, so the remaining fields of such
  // a row are fillers.
  struct Case {
    const char* in;
    const char* err;   // empty: parses
    const char* text;  // the parsed scope's text
    Scope kind;
    const char* user;
    const char* profile;
  } cases[] = {
      {"device", "", "Device", Scope::kDevice, "", ""},
      {"DEVICE", "", "Device", Scope::kDevice, "", ""},
      {"user", "", "User", Scope::kUser, "", ""},
      {"User(u)", "", "User(u)", Scope::kUser, "u", ""},
      {"profile(p)", "", "Profile(p)", Scope::kProfile, "", "p"},
      {"profile(p)/user(u)", "", "Profile(p)/User(u)", Scope::kUser, "u", "p"},
      {"device/user(u)", "", "User(u)", Scope::kUser, "u", ""},
      {"user(a(b)c)trailing", "", "User(a(b)c)", Scope::kUser, "a(b)c", ""},
      {"device(x)", "the device scope must not have an ID: device(x)", "", Scope::kDevice, "", ""},
      {"user/profile", "invalid scope hierarchy: user/profile", "", Scope::kDevice, "", ""},
      {"user/user", "invalid scope hierarchy: user/user", "", Scope::kDevice, "", ""},
      {"user(x", "\"user(x\" is not a valid scope string", "", Scope::kDevice, "", ""},
      {"foo(x)", "\"foo\" is not a valid scope", "", Scope::kDevice, "", ""},
      // A third component stays inside the second one.
      {"device/profile(p)/user(u)", "", "Profile(p)/user(u)", Scope::kProfile, "", "p)/user(u"},
  };
  for (const auto& c : cases) {
    // Starts from a user scope with an ID, so a failed parse that wrote anything is noticed, and a
    // successful parse of "device" must also clear the old user.
    PolicyScope s = PolicyScope::User("keep");
    platform::Error err = s.UnmarshalText(c.in);
    if (*c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.in;
      EXPECT_EQ(s, PolicyScope::User("keep")) << c.in;  // unchanged on failure
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    // Kind and IDs are checked apart from the text because the text can mislead:
    // "device/profile(p)/user(u)" prints as "Profile(p)/user(u)" yet is a profile scope whose ID
    // is "p)/user(u".
    EXPECT_EQ(s.Kind(), c.kind) << c.in;
    EXPECT_EQ(s.UserID(), c.user) << c.in;
    EXPECT_EQ(s.ProfileID(), c.profile) << c.in;
    EXPECT_EQ(s.String(), c.text) << c.in;
  }
  // With no ID at all, String takes its early return and prints the bare kind.
  EXPECT_EQ(PolicyScope::Profile("").String(), "Profile");
  EXPECT_EQ(DefaultScope(), PolicyScope::Device());
}

TEST(PolicyScopeTest, Containment) {
  const PolicyScope dev = PolicyScope::Device();
  const PolicyScope p1 = PolicyScope::Profile("p1");
  const PolicyScope u1 = PolicyScope::User("u1");
  const PolicyScope u1p1 = PolicyScope::User("u1", "p1");
  const PolicyScope u2 = PolicyScope::User("u2");
  EXPECT_TRUE(dev.Contains(u1));
  EXPECT_TRUE(dev.Contains(dev));
  EXPECT_FALSE(dev.StrictlyContains(dev));
  EXPECT_TRUE(dev.StrictlyContains(p1));
  // A user scope falls within a profile scope when it carries the same profile ID.
  EXPECT_TRUE(p1.Contains(PolicyScope::User("x", "p1")));
  EXPECT_FALSE(p1.Contains(u1));  // another profile (none)
  EXPECT_FALSE(u1.Contains(p1));  // broader
  // Holds although the profiles differ, "" against "p1", because user scopes compare the user ID
  // alone.
  EXPECT_TRUE(u1.Contains(u1p1));
  EXPECT_FALSE(u1.Contains(u2));
  Definition user_setting("K", Scope::kUser, Type::kBoolean);
  Definition device_setting("K", Scope::kDevice, Type::kBoolean);
  EXPECT_TRUE(dev.IsConfigurableSetting(&device_setting));
  EXPECT_TRUE(dev.IsConfigurableSetting(&user_setting));
  EXPECT_TRUE(u1.IsConfigurableSetting(&user_setting));
  // A setting's scope must be at least as narrow as the policy's; a device setting is broader than
  // a user policy, so that policy cannot set it.
  EXPECT_FALSE(u1.IsConfigurableSetting(&device_setting));
  EXPECT_FALSE(dev.IsConfigurableSetting(nullptr));
}

TEST(ValueTypesTest, PreferenceAndVisibilityTexts) {
  struct Pref {
    const char* text;
    const char* reads_as;
  } prefs[] = {{"never", "never"}, {"always", "always"}, {"Always", "user-decides"}, {"user-decides", "user-decides"},
               {"", "user-decides"}};
  for (const auto& p : prefs) {
    // Preloaded with "never", so a row that reads as "user-decides" proves that the text replaced
    // the option and was not merely ignored.
    PreferenceOption o(PreferenceOption::kNeverByPolicy);
    // No error is expected for any row: text that is not recognised, "Always" with its capital
    // included, falls back to "user-decides".
    EXPECT_FALSE(o.UnmarshalText(p.text));
    EXPECT_EQ(o.String(), p.reads_as) << p.text;
  }
  EXPECT_EQ(PreferenceOption(7).String(), "user-decides");
  EXPECT_FALSE(PreferenceOption(PreferenceOption::kNeverByPolicy).ShouldEnable(true));
  EXPECT_TRUE(PreferenceOption(PreferenceOption::kAlwaysByPolicy).ShouldEnable(false));
  // When the user decides, ShouldEnable hands back the caller's own choice; the two policy options
  // above override it.
  EXPECT_TRUE(PreferenceOption().ShouldEnable(true));
  EXPECT_FALSE(PreferenceOption().ShouldEnable(false));

  Visibility v;
  EXPECT_EQ(v.String(), "show");  // the zero value
  EXPECT_FALSE(v.UnmarshalText("hide"));
  EXPECT_EQ(v.String(), "hide");
  // Follows a successful "hide", so ending at "show" means the unmatched capitals reset the value
  // and did not leave it alone.
  EXPECT_FALSE(v.UnmarshalText("HIDE"));
  EXPECT_EQ(v.String(), "show");
}

TEST(ValueTypesTest, PlatformListsAndErrorTexts) {
  // An empty list means no restriction, so it has every platform.
  EXPECT_TRUE(PlatformList().Has("linux"));
  // Passes only where the current platform counts as Windows, and shows that names in a list match
  // whatever their case.
  EXPECT_TRUE(PlatformList({"Windows"}).HasCurrent());
  EXPECT_FALSE(PlatformList({"android"}).HasCurrent());
  PlatformList l({"windows", "android"});
  // Merging gives a sorted union without duplicates: "android" is in both lists but appears once.
  l.MergeFrom(PlatformList({"android", "macos"}));
  EXPECT_EQ(l.List(), (std::vector<std::string>{"android", "macos", "windows"}));
  // Merging with an unrestricted list lifts the restriction, so the result is empty and not the
  // three names from before.
  l.MergeFrom(PlatformList());
  EXPECT_TRUE(l.empty());
  PlatformList all;
  // The same rule from the other side: an unrestricted list stays unrestricted when a restricted
  // one is merged in.
  all.MergeFrom(PlatformList({"ios"}));
  EXPECT_TRUE(all.empty());

  EXPECT_FALSE(MaybeErrorText({}));
  // A setting that is not configured or has no key is not reported as an error text, even when the
  // cause is wrapped with %w as in the next check.
  EXPECT_FALSE(MaybeErrorText(ErrNotConfigured));
  EXPECT_FALSE(MaybeErrorText(platform::Errorf("reading: %w", ErrNoSuchKey)));
  EXPECT_EQ(MaybeErrorText(platform::NewError("boom"))->text, "boom");
  EXPECT_EQ(MaybeErrorText(ErrorText{"kept"}.AsError())->text, "kept");
  EXPECT_EQ(MaybeErrorText(ErrTypeMismatch)->text, "type mismatch");
}

TEST(DefinitionTest, TextsAndMaps) {
  auto a = std::make_shared<Definition>("AlwaysOn.Enabled", Scope::kDevice, Type::kBoolean, PlatformList({"windows"}));
  EXPECT_EQ(a->String(), "Device(\"AlwaysOn.Enabled\", Boolean)");
  EXPECT_EQ(DefinitionString(nullptr), "(nil)");
  // Differs from the first definition in its platforms only, which equality leaves out; the next
  // one differs in scope and so is not equal.
  auto same = std::make_shared<Definition>("AlwaysOn.Enabled", Scope::kDevice, Type::kBoolean, PlatformList({"macos"}));
  auto other = std::make_shared<Definition>("AlwaysOn.Enabled", Scope::kUser, Type::kBoolean);
  EXPECT_TRUE(DefinitionsEqual(a.get(), same.get()));
  EXPECT_FALSE(DefinitionsEqual(a.get(), other.get()));
  EXPECT_FALSE(DefinitionsEqual(a.get(), nullptr));
  EXPECT_TRUE(DefinitionsEqual(nullptr, nullptr));

  // Equal definitions under one key collapse into a single entry whose platforms are merged, and
  // repeating the same pointer adds nothing.
  auto m = DefinitionMapOf({a, same, a});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->at("AlwaysOn.Enabled")->Platforms().List(), (std::vector<std::string>{"macos", "windows"}));
  // The same key with a different scope is a conflict, not something to merge.
  EXPECT_EQ(DefinitionMapOf({a, other}).error().Message(), "duplicate policy definition: \"AlwaysOn.Enabled\"");
  auto defs = Definitions();  // nothing registered in this system
  ASSERT_TRUE(defs.ok());
  EXPECT_TRUE(defs->empty());
}

TEST(RawItemTest, Texts) {
  const Origin dev_origin(PolicyScope::Device(), "Registry");
  EXPECT_EQ(dev_origin.String(), "Registry (Device)");
  EXPECT_EQ(Origin(PolicyScope::User("u")).String(), "User(u)");
  EXPECT_EQ(RawValue().String(), "(empty[<nil>])");
  struct Case {
    RawItem item;
    const char* text;
  } cases[] = {
      {RawItemWith(true, std::nullopt, std::nullopt), "true"},
      {RawItemWith(uint64_t{42}, std::nullopt, dev_origin), "42 - {Registry (Device)}"},
      {RawItemWith(std::string("x"), std::nullopt, std::nullopt), "x"},
      {RawItemWith(json::List<std::string>{"a", "b"}, std::nullopt, std::nullopt), "[a b]"},
      {RawItemWith(PreferenceOption(PreferenceOption::kAlwaysByPolicy), std::nullopt, std::nullopt), "always"},
      {RawItemWith(Visibility(Visibility::kHidden), std::nullopt, std::nullopt), "hide"},
      {RawItemWith(90 * platform::Second, std::nullopt, std::nullopt), "1m30s"},
      {RawItem(RawValue(), ErrorText{"bad \"value\""}, dev_origin), "Error{\"bad \\\"value\\\"\"} - {Registry (Device)}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.item.String(), c.text);
  // Indexes into the table above, where 7 is the error item and 0 the plain boolean, so new rows
  // belong at the end. Error gives the raw text, while String quotes and escapes it.
  EXPECT_EQ(cases[7].item.Error().Message(), "bad \"value\"");
  EXPECT_FALSE(cases[0].item.Error());
}

TEST(RawItemTest, Summaries) {
  EXPECT_TRUE(SummaryWith().IsEmpty());
  EXPECT_EQ(SummaryWith().String(), "{Empty}");
  const Origin o(PolicyScope::User("u"), "Store");
  Summary s = SummaryWith(o);
  EXPECT_EQ(s.Scope(), PolicyScope::User("u"));  // from the origin
  EXPECT_EQ(s.String(), "Store (User(u))");
  // The order of options matters: the origin fills in a scope only when none has been set before
  // it.
  Summary t = SummaryWith(PolicyScope::Device(), o);
  EXPECT_EQ(t.Scope(), PolicyScope::Device());  // a scope set first stays
  EXPECT_EQ(SummaryWith(PolicyScope::Profile("p")).String(), "Profile(p)");
  EXPECT_EQ(SummaryWith(PolicyScope::Device(), s), s);  // a summary replaces all
}

TEST(RawItemTest, JSONForms) {
  const Origin o(PolicyScope::User("u", "p"), "Store");
  struct Case {
    RawItem item;
    const char* json;
  } cases[] = {
      {RawItem(), "{}"},
      {RawItemWith(true, std::nullopt, std::nullopt), R"({"Value":true})"},
      {RawItemWith(uint64_t{18446744073709551615u}, std::nullopt, std::nullopt), R"({"Value":18446744073709551615})"},
      {RawItemWith(json::List<std::string>{"a"}, std::nullopt, o),
       R"j({"Value":["a"],"Origin":{"Name":"Store","Scope":"Profile(p)/User(u)"}})j"},
      {RawItemWith(PreferenceOption(PreferenceOption::kNeverByPolicy), std::nullopt, std::nullopt),
       R"({"Value":"never"})"},
      {RawItemWith(Visibility(Visibility::kHidden), std::nullopt, std::nullopt), R"({"Value":"hide"})"},
      {RawItemWith(2 * platform::Second, std::nullopt, std::nullopt), R"({"Value":"2s"})"},
      {RawItem(RawValue(), ErrorText{"boom"}, Origin(PolicyScope::Device())),
       R"({"Error":"boom","Origin":{"Scope":"Device"}})"},
  };
  // The rows also pin what is left out: an unset value, error or origin, and an origin's empty
  // name. An origin's scope is written even when it is the plain device scope.
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.item), c.json);

  // Decoding goes by the JSON kind.
  struct Dec {
    const char* json;
    // A "*" asks for some error without fixing its message, which comes from the JSON library.
    const char* err;  // empty: decodes
    RawValue want;
  } decs[] = {
      {R"("s")", "", RawValue(std::string("s"))},
      {"7", "", RawValue(uint64_t{7})},
      {"true", "", RawValue(true)},
      {R"(["a","b"])", "", RawValue(json::List<std::string>{"a", "b"})},
      {"null", "", RawValue(json::List<std::string>())},
      {R"({"a":1})", "unexpected token: {", RawValue()},
      {"-1", "*", RawValue()},
      {"1.5", "*", RawValue()},
      {R"([1])", "*", RawValue()},
      {"[", "*", RawValue()},
      {"", "*", RawValue()},
  };
  for (const auto& d : decs) {
    // Preloaded with true, so finding the value unset after a failure proves that decoding cleared
    // it.
    RawValue v(true);
    platform::Error err = json::Unmarshal(d.json, v);
    if (!*d.err) {
      EXPECT_FALSE(err) << d.json << ": " << err.Message();
      EXPECT_EQ(v, d.want) << d.json;
    } else {
      EXPECT_TRUE(err) << d.json;
      if (std::string(d.err) != "*") {
        EXPECT_EQ(err.Message(), d.err);
      }
      // "[" and the empty input are excluded because they fail as JSON syntax before the value's
      // own decoder runs, so nothing clears the preloaded true.
      if (std::string(d.json) != "[" && *d.json) {
        EXPECT_FALSE(v.IsSet()) << d.json;  // a decoding failure leaves it unset
      }
      RawValue fresh;  // a syntax error never reaches the value
      EXPECT_TRUE(json::Unmarshal(d.json, fresh));
      EXPECT_FALSE(fresh.IsSet()) << d.json;
    }
  }

  RawItem back;
  // The j delimiter is needed because the text contains )" after the user ID, which would end a
  // plain raw string early.
  ASSERT_FALSE(json::Unmarshal(R"j({"Value":"x","Error":"e","Origin":{"Name":"N","Scope":"user(u)"}})j", back));
  EXPECT_EQ(back.String(), "Error{\"e\"} - {N (User(u))}");
  // The value survives next to the error, although the item's text shows the error alone.
  EXPECT_EQ(std::get<std::string>(*back.Value().Get()), "x");
  Summary sum;
  // Decoding sets scope and origin independently, so a profile scope can stand beside a device
  // origin and both are written back unchanged.
  ASSERT_FALSE(json::Unmarshal(R"j({"Scope":"Profile(p)","Origin":{"Scope":"Device"}})j", sum));
  EXPECT_EQ(json::Marshal(sum), R"j({"Scope":"Profile(p)","Origin":{"Scope":"Device"}})j");
  // Fails because "nope" is not a scope name.
  EXPECT_TRUE(json::Unmarshal(R"({"Scope":"nope"})", sum));
  EXPECT_EQ(json::Marshal(Summary()), "{}");

  // As every record, member names match ignoring case, null leaves a member
  // absent, and a member of the wrong kind fails the decoding.
  RawItem folded;
  ASSERT_FALSE(json::Unmarshal(R"j({"value":7,"ERROR":null,"origin":{"name":"N","scope":"device"}})j", folded));
  EXPECT_EQ(folded, RawItemWith(uint64_t{7}, std::nullopt, Origin(PolicyScope::Device(), "N")));
  Origin bad;
  EXPECT_TRUE(json::Unmarshal(R"({"Name":5,"Scope":"Device"})", bad));
  EXPECT_TRUE(json::Unmarshal(R"({"Scope":{}})", bad));
  // Even valid scope text is refused here, since a record has to be a JSON object.
  EXPECT_TRUE(json::Unmarshal(R"("Device")", bad));
}

}  // namespace
}  // namespace vd::syspolicy::setting
