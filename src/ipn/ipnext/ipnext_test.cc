#include "ipn/ipnext/ipnext.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

namespace vd::ipnext {
namespace {

class Named final : public Extension {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  platform::Error Init(Host&) override { return {}; }
  std::string Name() const override { return n_; }
  platform::Error Shutdown() override { return {}; }

 private:
  std::string n_;
};

class NoBackend final : public SafeBackend {
 public:
  const vdtime::Clock& Clock() const override { return clock_; }
  vdd::System& Sys() const override { std::abort(); }
  std::string VeldrosinVarRoot() const override { return {}; }

 private:
  vdtime::StdClock clock_;
};

NewExtensionFn Making(std::string name) {
  return [name](logger::Logf, SafeBackend&) -> platform::Result<std::unique_ptr<Extension>> {
    return std::unique_ptr<Extension>(std::make_unique<Named>(name));
  };
}

TEST(RegistryTest, OrderMismatchAndDuplicates) {
  // Registered once per process, as components register, however often the
  // test runs in it.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterExtension("zeta", Making("zeta"));
    RegisterExtension("alpha", Making("other"));
    RegisterExtension("skipper", [](logger::Logf, SafeBackend&) -> platform::Result<std::unique_ptr<Extension>> {
      return ErrSkipExtension;
    });
  });
  ASSERT_EQ(Extensions().size(), 3u);
  EXPECT_EQ(Extensions()[0].Name(), "zeta");  // registration order
  EXPECT_EQ(Extensions()[1].Name(), "alpha");
  NoBackend sb;
  auto z = Extensions()[0].MakeExtension({}, sb);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ((*z)->Name(), "zeta");
  EXPECT_EQ(Extensions()[1].MakeExtension({}, sb).error().Message(),
            "extension name mismatch: registered \"alpha\"; actual \"other\"");
  EXPECT_TRUE(platform::Is(Extensions()[2].MakeExtension({}, sb).error(), ErrSkipExtension));
  EXPECT_DEATH(RegisterExtension("zeta", Making("zeta")), "ipnext: duplicate extension name \"zeta\"");
  EXPECT_DEATH(RegisterExtension("nil", nullptr), "ipnext: newExt is nil: \"nil\"");
}

TEST(RegistryTest, DisabledFeatureIsNotChecked) {
  // VD_DISABLE_FEATURE is read once per process: the check runs in a freshly
  // started child that sets the variable before anything reads it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VD_DISABLE_FEATURE", "off-ext", 1);
        size_t before = Extensions().size();
        RegisterExtension("off-ext", nullptr);  // a null factory is not even looked at
        std::exit(Extensions().size() == before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vd::ipnext
