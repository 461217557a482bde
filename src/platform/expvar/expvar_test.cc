/*
 * Checks the text forms and update rules of exported variables: number formatting, JSON rendering,
 * name order, and counts kept under concurrent updates. The variable tests build their own
 * objects, so they share nothing with each other. The last test works on the process-wide set
 * instead, where a published name stays for the rest of the process.
 */
#include "platform/expvar/expvar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace vd::platform::expvar {
namespace {

TEST(Expvar, FloatForm) {
  struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0001, "0.0001"},       {123456, "123456"},        {3.5, "3.5"},
      {1e6, "1e+06"},           {1234567, "1.234567e+06"}, {1e-5, "1e-05"},
      {0.00012, "0.00012"},     {-2.5e-7, "-2.5e-07"},     {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},                 {-0.0, "-0"},              {1e21, "1e+21"},
      {1e100, "1e+100"},        {5e-324, "5e-324"},        {-999999, "-999999"},
      {std::nan(""), "NaN"},    {INFINITY, "+Inf"},        {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(Expvar, VariableTexts) {
  Int i;
  i.Add(5);
  i.Add(-7);
  EXPECT_EQ(i.String(), "-2");
  Float f(1.5);
  f.Add(2);
  EXPECT_EQ(f.String(), "3.5");

  // A double returned by a Func takes JSON's number form, not FormatFloat's: 1234567.0 stays
  // 1234567 where FormatFloat gives 1.234567e+06, and 1e-7 keeps a one-digit exponent.
  struct {
    FuncValue v;
    const char* want;
  } funcs[] = {
      {int64_t{-3}, "-3"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {true, "true"},
      {std::string("a\"b\\c<d>&\n\x01\xff\u2028"), R"("a\"b\\c\u003cd\u003e\u0026\n\u0001\ufffd\u2028")"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1234567.0, "1234567"},
      {std::nan(""), ""},
  };
  for (const auto& c : funcs) {
    Func fn([v = c.v] { return v; });
    EXPECT_EQ(fn.String(), c.want);
  }
}

TEST(Expvar, MapKeepsNamesSortedAndTypes) {
  Map m;
  m.Add("zeta", 2);
  m.Add("alpha", 1);
  m.Add("alpha", 4);
  m.Set("mid", std::make_shared<Float>(0.5));
  m.Add("mid", 10);  // not an Int: left alone
  // This call matches the entry's kind, so 0.5 becomes 1.5.
  m.AddFloat("mid", 1);
  EXPECT_EQ(m.String(), R"({"alpha": 5, "mid": 1.5, "zeta": 2})");
  std::vector<std::string> names;
  m.Do([&](const std::string& n, const std::shared_ptr<Var>&) { names.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  m.Delete("mid");
  EXPECT_EQ(m.Get("mid"), nullptr);
  EXPECT_EQ(m.String(), R"({"alpha": 5, "zeta": 2})");
}

TEST(Expvar, ConcurrentFirstAddsMakeOneEntry) {
  Map m;
  Float f;
  std::vector<std::thread> threads;
  // Each thread adds 1 to each of the ten keys 100 times, so the total is 8 * 1000. A first Add
  // that replaced another thread's new Int would lose counts and show up there.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        m.Add("k" + std::to_string(i % 10), 1);
        f.Add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  int64_t total = 0;
  for (const auto& [name, v] : m.Entries()) total += dynamic_cast<Int&>(*v).Value();
  EXPECT_EQ(m.Entries().size(), 10u);
  EXPECT_EQ(total, 8000);
  // Whole numbers this small are exact in a double, so an equality test is enough.
  EXPECT_EQ(f.Value(), 8000);
}

TEST(ExpvarDeathTest, PublishingANameTwiceStops) {
  // Published once per process, however often the test runs in it.
  static std::once_flag once;
  std::call_once(once, [] { Publish("expvar_test_once", std::make_shared<Int>()); });
  EXPECT_NE(Get("expvar_test_once"), nullptr);
  // The statement runs in a child process, and the text is matched against what that child writes
  // to standard error.
  EXPECT_DEATH(Publish("expvar_test_once", std::make_shared<Int>()), "Reuse of exported var name: expvar_test_once");
}

}  // namespace
}  // namespace vd::platform::expvar
