/*
 * Runs the knob reader against the real process environment: registration into cells, refresh
 * through Setenv, direct reads, the notes behind LogCurrent, the named readers and the exits on
 * malformed text. The environment, the cells and the notes outlive a single test, so tests keep
 * apart by variable name and filter the log by a name prefix. Malformed values are read inside
 * death tests, because such a read ends the process.
 */
#include "envknob/envknob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fmt/fmt.h"

namespace vd::envknob {
namespace {

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::Pair;
using platform::Duration;
using platform::Millisecond;
using platform::Minute;

// Each test uses variables of its own (the environment and the knob tables
// are process-wide).
void Set(const char* name, const char* value) { ::setenv(name, value, 1); }

// The LogCurrent lines whose names start with prefix.
std::vector<std::string> Logged(std::string_view prefix) {
  // Goes through LogCurrent rather than Noted, so the expectations also cover the line format and
  // its quoting.
  std::vector<std::string> lines;
  LogCurrent([&](std::string_view format, const std::string& name, const std::string& value) {
    // The filter hides knobs noted by other tests in the same process. Lines are kept in the order
    // LogCurrent gives them, so callers can check the sorting.
    if (std::string_view(name).starts_with(prefix)) lines.push_back(platform::Sprintf(format, name, value));
  });
  return lines;
}

TEST(RegisterTest, EmptyIsUnsetForEveryKind) {
  // Present but empty, not removed: the number and duration kinds must give their zero here
  // instead of stopping on text that does not parse.
  for (const char* n : {"VD_T1_S", "VD_T1_B", "VD_T1_O", "VD_T1_D", "VD_T1_I"}) Set(n, "");
  EXPECT_EQ(RegisterString("VD_T1_S")(), "");
  EXPECT_FALSE(RegisterBool("VD_T1_B")());
  EXPECT_EQ(RegisterOptBool("VD_T1_O")(), opt::Bool());
  EXPECT_EQ(RegisterDuration("VD_T1_D")(), Duration());
  EXPECT_EQ(RegisterInt("VD_T1_I")(), 0);
  // Only the second member tells an empty variable from one that holds 0.
  EXPECT_EQ(LookupInt("VD_T1_I"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(LookupBool("VD_T1_B"), std::make_pair(false, false));
  EXPECT_TRUE(BoolDefaultTrue("VD_T1_B"));
  // Neither the registrations nor the direct reads above may leave a note for an empty value.
  EXPECT_TRUE(Logged("VD_T1_").empty());
}

TEST(RegisterTest, ParsesEachKind) {
  Set("VD_T2_S", "x y");
  Set("VD_T2_B", "True");
  Set("VD_T2_O", "0");
  Set("VD_T2_D", "1.5h");
  Set("VD_T2_U", "3\xce\xbcs");  // Greek mu
  Set("VD_T2_I", "-42");
  EXPECT_EQ(RegisterString("VD_T2_S")(), "x y");
  EXPECT_TRUE(RegisterBool("VD_T2_B")());
  // The cell holds a normal spelling: the text 0 equals an opt::Bool made from "false", while the
  // note checked below keeps 0.
  EXPECT_EQ(RegisterOptBool("VD_T2_O")(), opt::Bool("false"));
  EXPECT_EQ(RegisterDuration("VD_T2_D")(), 90 * Minute);
  EXPECT_EQ(RegisterDuration("VD_T2_U")(), 3 * platform::Microsecond);
  EXPECT_EQ(RegisterInt("VD_T2_I")(), -42);
  // Registration notes the text as read.
  EXPECT_THAT(Logged("VD_T2_"), ElementsAre("envknob: VD_T2_B=\"True\"", "envknob: VD_T2_D=\"1.5h\"",
                                            "envknob: VD_T2_I=\"-42\"", "envknob: VD_T2_O=\"0\"",
                                            "envknob: VD_T2_S=\"x y\"", "envknob: VD_T2_U=\"3\xce\xbcs\""));
}

TEST(RegisterTest, SameNameSameCellAndSetenvRefreshes) {
  // A name of this run's own: the cells of a name live as long as the
  // process, and a repeated run would find them filled.
  static int runs = 0;
  const std::string knob = "VD_T3_DERP_HTTP_" + std::to_string(runs++);
  const char* name = knob.c_str();
  Set(name, "");
  KnobGetter<bool> a = RegisterBool(name);
  Set(name, "1");  // not read again by a second registration
  KnobGetter<bool> b = RegisterBool(name);
  // Both getters still give false although the environment now holds 1, because the second
  // registration returned the existing cell without parsing again.
  EXPECT_FALSE(a());
  EXPECT_FALSE(b());
  // The same name in another kind is a cell of its own, read now.
  KnobGetter<opt::Bool> o = RegisterOptBool(name);
  EXPECT_EQ(o(), opt::Bool("true"));
  // One call has to reach the bool cell and the opt::Bool cell of this name.
  Setenv(name, "false");
  EXPECT_FALSE(a());
  EXPECT_EQ(o(), opt::Bool("false"));
  Setenv(name, "true");
  EXPECT_TRUE(a());
  EXPECT_TRUE(b());
  EXPECT_EQ(o(), opt::Bool("true"));
  // Setenv writes the environment as well, so getenv and direct reads agree with the cells.
  EXPECT_STREQ(std::getenv(name), "true");
}

TEST(SetenvTest, IntKnobAndNotes) {
  Set("VD_T4_RING", "");
  KnobGetter<int64_t> g = RegisterInt("VD_T4_RING");
  Setenv("VD_T4_RING", "12");
  EXPECT_EQ(g(), 12);
  EXPECT_THAT(Logged("VD_T4_"), ElementsAre("envknob: VD_T4_RING=\"12\""));
  // Empty text takes the cell back to 0 and removes the note, rather than listing an empty value.
  Setenv("VD_T4_RING", "");
  EXPECT_EQ(g(), 0);
  EXPECT_TRUE(Logged("VD_T4_").empty());
}

TEST(DirectReadTest, BoolNotesNormalForm) {
  Set("VD_T5_FLAG", "T");
  EXPECT_TRUE(Bool("VD_T5_FLAG"));
  Set("VD_T5_OFF", "F");
  EXPECT_FALSE(BoolDefaultTrue("VD_T5_OFF"));
  Set("VD_T5_LOOK", "1");
  EXPECT_EQ(LookupBool("VD_T5_LOOK"), std::make_pair(true, true));  // notes nothing
  // Bool and BoolDefaultTrue note the parsed value, so T is listed as true and F as false;
  // registration keeps the text instead.
  EXPECT_THAT(Logged("VD_T5_"), ElementsAre("envknob: VD_T5_FLAG=\"true\"", "envknob: VD_T5_OFF=\"false\""));
}

TEST(DirectReadTest, StringNotesAndUnnotes) {
  Set("VD_T6_MODE", "ro");
  EXPECT_EQ(String("VD_T6_MODE"), "ro");
  EXPECT_THAT(Logged("VD_T6_"), ElementsAre("envknob: VD_T6_MODE=\"ro\""));
  // The second read sees the emptied variable and drops the note that the first read took.
  Set("VD_T6_MODE", "");
  EXPECT_EQ(String("VD_T6_MODE"), "");
  EXPECT_TRUE(Logged("VD_T6_").empty());
}

TEST(DirectReadTest, Numbers) {
  struct Case {
    const char* text;
    int64_t want;
  } ints[] = {{"7", 7}, {"+5", 5}, {"-5", -5}, {"9223372036854775807", INT64_MAX}};
  // The last case is 2^63 - 1, the largest int64; one more is refused in the death test below.
  for (const Case& c : ints) {
    Set("VD_T7_INT", c.text);
    EXPECT_EQ(LookupInt("VD_T7_INT"), std::make_pair(c.want, true)) << c.text;
  }
  Set("VD_T7_MTU", "1500");
  EXPECT_EQ(LookupUintSized("VD_T7_MTU", 10, 32), std::make_pair(uint64_t{1500}, true));
  // 2^32 - 1 is the largest value that 32 bits admit; 4294967296 stops the process, as a death
  // case shows.
  Set("VD_T7_MTU", "4294967295");
  EXPECT_EQ(LookupUintSized("VD_T7_MTU", 10, 32), std::make_pair(uint64_t{4294967295}, true));
  // Base 16 digits carry no prefix; ff is 255, the largest value for 8 bits.
  Set("VD_T7_MTU", "ff");
  EXPECT_EQ(LookupUintSized("VD_T7_MTU", 16, 8), std::make_pair(uint64_t{255}, true));
  // A name has one note, holding the text of its last read: ff, not 255.
  EXPECT_THAT(Logged("VD_T7_"), ElementsAre("envknob: VD_T7_INT=\"9223372036854775807\"", "envknob: VD_T7_MTU=\"ff\""));
}

TEST(LogCurrentTest, ByteOrderOfNames) {
  // MAP sorts before MAX because P comes before X, and VD_T8_lower comes last because small
  // letters follow capitals in ASCII.
  Set("VD_T8_DEBUG_MAX_QUEUES", "3");
  Set("VD_T8_DEBUG_MAP", "1");
  Set("VD_T8_lower", "x");
  // A quote, a backslash and a newline: %q has to escape them, so that the entry stays on one
  // line.
  Set("VD_T8_ESC", "a\"b\\c\n");
  (void)LookupInt("VD_T8_DEBUG_MAX_QUEUES");
  (void)LookupInt("VD_T8_DEBUG_MAP");
  (void)String("VD_T8_lower");
  (void)String("VD_T8_ESC");
  EXPECT_THAT(Logged("VD_T8_"),
              ElementsAre("envknob: VD_T8_DEBUG_MAP=\"1\"", "envknob: VD_T8_DEBUG_MAX_QUEUES=\"3\"",
                          "envknob: VD_T8_ESC=\"a\\\"b\\\\c\\n\"", "envknob: VD_T8_lower=\"x\""));
}

TEST(NamedReadersTest, Table) {
  // 0 and -4 are well-formed integers, so they are raised to 1 and do not stop the process.
  Set("VD_DEBUG_MAX_QUEUES", "0");
  EXPECT_EQ(MaxQueues(), 1);
  Set("VD_DEBUG_MAX_QUEUES", "-4");
  EXPECT_EQ(MaxQueues(), 1);
  Set("VD_DEBUG_MAX_QUEUES", "7");
  EXPECT_EQ(MaxQueues(), 7);
  Set("VD_DEBUG_MAX_QUEUES", "");
  // Without an override the result depends on the machine, so only the range can be checked.
  EXPECT_GE(MaxQueues(), 1);
  EXPECT_LE(MaxQueues(), 16);

  Set("VD_DEBUG_FAKE_GOOS", "");
  EXPECT_EQ(GOOS(), "windows");
  Set("VD_DEBUG_FAKE_GOOS", "linux");
  EXPECT_EQ(GOOS(), "linux");
  // Emptied again, so that the fake system name does not reach tests that run later in this
  // process.
  Set("VD_DEBUG_FAKE_GOOS", "");

  Set("VD_CERT_SHARE_MODE", "ro");
  EXPECT_TRUE(IsCertShareReadOnlyMode());
  Set("VD_CERT_SHARE_MODE", "rw");
  EXPECT_FALSE(IsCertShareReadOnlyMode());

  Set("VD_DISABLE_SSH_SERVER", "1");
  EXPECT_FALSE(CanSSHD());
  Set("VD_NO_LOGS_NO_SUPPORT", "");
  EXPECT_FALSE(NoLogsNoSupport());
  SetNoLogsNoSupport();
  EXPECT_TRUE(NoLogsNoSupport());

  Set("VD_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE", "true");
  // The variable has to be set before this call, since registration reads it only once.
  RegisterKnobs();
  EXPECT_TRUE(AllowsRemoteUpdate());
  EXPECT_FALSE(ApplyDiskConfigError());
}

TEST(MalformedDeathTest, StopsWithMessage) {
  struct Case {
    const char* name;
    const char* value;
    // A plain function pointer, so the read is put off until EXPECT_EXIT runs it in the child
    // process.
    void (*read)();
    // Matched as a regular expression, which is why the plus sign of the +-5 case is escaped.
    const char* message;
  } cases[] = {
      {"VD_TD_B1", "yes", [] { (void)Bool("VD_TD_B1"); }, "invalid boolean environment variable VD_TD_B1 value \"yes\""},
      {"VD_TD_B2", " true", [] { (void)BoolDefaultTrue("VD_TD_B2"); },
       "invalid boolean environment variable VD_TD_B2 value \" true\""},
      {"VD_TD_B3", "on", [] { (void)LookupBool("VD_TD_B3"); },
       "invalid boolean environment variable VD_TD_B3 value \"on\""},
      {"VD_TD_R1", "yes", [] { (void)RegisterBool("VD_TD_R1"); },
       "invalid boolean environment variable VD_TD_R1 value \"yes\""},
      {"VD_TD_R2", "TRUE ", [] { (void)RegisterOptBool("VD_TD_R2"); },
       "invalid boolean environment variable VD_TD_R2 value \"TRUE \""},
      {"VD_TD_R3", "5", [] { (void)RegisterDuration("VD_TD_R3"); },
       "invalid duration environment variable VD_TD_R3 value \"5\""},
      {"VD_TD_R4", "1e3", [] { (void)RegisterInt("VD_TD_R4"); },
       "invalid int environment variable VD_TD_R4 value \"1e3\""},
      {"VD_TD_L1", "5x", [] { (void)LookupInt("VD_TD_L1"); }, "invalid integer environment variable VD_TD_L1: 5x"},
      {"VD_TD_L2", "+-5", [] { (void)LookupInt("VD_TD_L2"); }, "invalid integer environment variable VD_TD_L2: \\+-5"},
      {"VD_TD_L3", "9223372036854775808", [] { (void)LookupInt("VD_TD_L3"); },
       "invalid integer environment variable VD_TD_L3: 9223372036854775808"},
      {"VD_TD_U1", "4294967296", [] { (void)LookupUintSized("VD_TD_U1", 10, 32); },
       "invalid unsigned integer environment variable VD_TD_U1: 4294967296"},
      {"VD_TD_U2", "-1", [] { (void)LookupUintSized("VD_TD_U2", 10, 32); },
       "invalid unsigned integer environment variable VD_TD_U2: -1"},
  };
  for (const Case& c : cases) {
    Set(c.name, c.value);
    EXPECT_EXIT(c.read(), ExitedWithCode(1), c.message) << c.name;
  }
}

TEST(MalformedDeathTest, SetenvRefreshStops) {
  // The empty value lets registration succeed; the int cell it leaves is what makes the later
  // Setenv parse its text.
  Set("VD_TD_S1", "");
  (void)RegisterInt("VD_TD_S1");
  // The exit happens in the child, so the variable stays empty in the test process.
  EXPECT_EXIT(Setenv("VD_TD_S1", "twelve"), ExitedWithCode(1),
              "invalid int environment variable VD_TD_S1 value \"twelve\"");
}

}  // namespace
}  // namespace vd::envknob
