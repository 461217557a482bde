/*
 * Exercises a FlagSet from end to end: accepted syntax, error messages, the usage listing, custom
 * values and exit statuses. Apart from the exit test, the tests build a Fixture, which joins the
 * target variables, a FlagSet that fills them and the captured output, so each starts from fresh
 * defaults. The table tests then compare the variables, leftover arguments and output, or the
 * error's message and the usage text printed after it.
 */
#include "platform/flag/flag.h"

#include <gtest/gtest.h>

namespace vd::platform::flag {
namespace {

struct Vars {
  int port = 0;
  int64_t big = 0;
  std::string dir;
  bool version = false;
  bool v = false;
};

// The program's own flag set plus a one-letter boolean; output captured.
struct Fixture {
  // vars and out come before fs because members are destroyed in reverse order: what the flags and
  // the output callback refer to must outlive the FlagSet.
  Vars vars;
  std::string out;
  FlagSet fs{"prog"};
  Fixture() {
    fs.Int(&vars.port, "port", 18099, "local API port");
    fs.Int64(&vars.big, "big", 0, "a big `number`");
    fs.String(&vars.dir, "dir", "", "state directory");
    fs.Bool(&vars.version, "version", false, "print the version and exit");
    fs.Bool(&vars.v, "v", false, "verbose");
    // The callback keeps this, so a Fixture has to stay where it was built. FlagSet's deleted copy
    // constructor already rules out copies.
    fs.SetOutput([this](std::string_view s) { out += s; });
  }
};

TEST(FlagTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string dir;
    bool version, v;
    // What Args should return once the flags end.
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, 18099, "", false, false, {}},
      {{"-port", "1"}, 1, "", false, false, {}},
      {{"-port=2"}, 2, "", false, false, {}},
      {{"--port", "3"}, 3, "", false, false, {}},
      {{"--port=0x10"}, 16, "", false, false, {}},
      {{"-port", "-5"}, -5, "", false, false, {}},
      {{"-v", "-version"}, 18099, "", true, true, {}},
      {{"-v=false", "-version=1"}, 18099, "", true, false, {}},
      {{"-v", "false"}, 18099, "", false, true, {"false"}},  // booleans take no separate argument
      {{"-dir", "", "x"}, 18099, "", false, false, {"x"}},
      {{"-dir=a=b"}, 18099, "a=b", false, false, {}},
      {{"-v", "--", "-port", "1"}, 18099, "", false, true, {"-port", "1"}},
      {{"-v", "-", "-port", "1"}, 18099, "", false, true, {"-", "-port", "1"}},
      {{"a", "-port", "1"}, 18099, "", false, false, {"a", "-port", "1"}},
      {{"-dir", "-v"}, 18099, "-v", false, false, {}},
  };
  for (const Case& c : cases) {
    // A new Fixture for each row, since a FlagSet keeps its variables and set marks from one Parse
    // to the next.
    Fixture f;
    Error err = f.fs.Parse(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    // An Error is true when it holds an error, so false means that Parse succeeded.
    EXPECT_FALSE(err) << what << ": " << err.Message();
    EXPECT_EQ(f.vars.port, c.port) << what;
    EXPECT_EQ(f.vars.dir, c.dir) << what;
    EXPECT_EQ(f.vars.version, c.version) << what;
    EXPECT_EQ(f.vars.v, c.v) << what;
    EXPECT_EQ(f.fs.Args(), c.rest) << what;
    EXPECT_EQ(f.out, "") << what;
  }
}

TEST(FlagTest, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 99999999999 fits in 64 bits but not in a 32-bit int, and the long hex number is too big even
  // for the 64-bit flag. "08" fails as octal, where 8 is not a digit.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-big", "0x1ffffffffffffffff"}, "invalid value \"0x1ffffffffffffffff\" for flag -big: value out of range"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      // Values are quoted as %q does: named escapes, invalid bytes as \x..
      {{"-port", "8\a\xff"}, "invalid value \"8\\a\\xff\" for flag -port: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.args[0];
    EXPECT_EQ(err.Message(), c.message);
    // The match is exact: the message comes first, then the usage text once, through the same
    // callback.
    EXPECT_EQ(f.out, c.message + "\n" + f.fs.UsageText());
  }
}

TEST(FlagTest, HelpPrintsUsage) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    Fixture f;
    Error err = f.fs.Parse({arg});
    EXPECT_TRUE(Is(err, ErrHelp)) << arg;
    EXPECT_EQ(f.out, f.fs.UsageText());
  }
  // A program that defines -h gets the flag instead.
  Fixture f;
  bool h = false;
  // With h defined, the lookup finds it and the help branch is not tried.
  f.fs.Bool(&h, "h", false, "hosts");
  EXPECT_FALSE(f.fs.Parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagTest, UsageListing) {
  Fixture f;
  std::string s;
  // Covers two listing rules at once: a usage text of two lines, and a text default whose own
  // quotes must be escaped.
  f.fs.String(&s, "name", "bob \"b\"", "who\nsecond line");
  // No default is shown for big, dir, v and version, whose defaults are zero values. v has its
  // usage on the same line because "  -v" is just 4 characters long.
  EXPECT_EQ(f.fs.UsageText(),
            "Usage of prog:\n"
            "  -big number\n"
            "    \ta big number\n"
            "  -dir string\n"
            "    \tstate directory\n"
            "  -name string\n"
            "    \twho\n"
            "    \tsecond line (default \"bob \\\"b\\\"\")\n"
            "  -port int\n"
            "    \tlocal API port (default 18099)\n"
            "  -v\tverbose\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

TEST(FlagTest, SetLookupAndCustomValue) {
  // Keeps the base class's answers for IsBoolFlag and TypeName, so this flag takes an argument and
  // would be listed with "value".
  struct Upper : Value {
    std::string* p;
    explicit Upper(std::string* p) : p(p) {}
    std::string String() const override { return *p; }
    Error Set(std::string_view t) override {
      if (t.empty()) return NewError("empty");
      p->clear();
      // std::toupper is undefined for negative values other than EOF, hence the step through
      // unsigned char.
      for (char c : t) p->push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      return {};
    }
  };
  Fixture f;
  std::string up;
  f.fs.Var(std::make_unique<Upper>(&up), "up", "shouted");
  EXPECT_FALSE(f.fs.Parse({"-up", "abc", "-port", "7"}));
  EXPECT_EQ(up, "ABC");
  EXPECT_TRUE(f.fs.IsSet("up"));
  EXPECT_TRUE(f.fs.IsSet("port"));
  EXPECT_FALSE(f.fs.IsSet("dir"));
  ASSERT_NE(f.fs.Lookup("port"), nullptr);
  EXPECT_EQ(f.fs.Lookup("port")->default_value, "18099");
  EXPECT_EQ(f.fs.Lookup("port")->value->String(), "7");
  EXPECT_EQ(f.fs.Lookup("nope"), nullptr);
  EXPECT_FALSE(f.fs.Set("dir", "/x"));
  EXPECT_EQ(f.vars.dir, "/x");
  // True means an error here: the name is not defined.
  EXPECT_TRUE(f.fs.Set("nope", "1"));
  // "-up=" passes an empty text, which Upper refuses, and its message ends up at the end of the
  // FlagSet's own.
  Error err = f.fs.Parse({"-up="});
  EXPECT_EQ(err.Message(), "invalid value \"\" for flag -up: empty");
}

TEST(FlagDeathTest, ExitOnError) {
  // Parse exits by itself on an error or a help request, so just a successful parse reaches the
  // exit below. Status 7 proves that port was stored, and 7 and 8 cannot be mistaken for Parse's 0
  // and 2.
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog", ErrorHandling::kExitOnError);
    fs.SetOutput([](std::string_view) {});
    int port = 0;
    fs.Int(&port, "port", 1, "p");
    (void)fs.Parse(args);
    std::exit(port == 3 ? 7 : 8);
  };
  // Each run takes place in a child process, so std::exit does not end the test program.
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2), "");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run({"-port=3"}), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vd::platform::flag
