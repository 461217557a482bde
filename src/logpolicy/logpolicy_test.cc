/*
 * Exercises the log identity's round trip through disk and bytes, and the choice of the logs
 * directory. The identity tests build a Config, save or hand-write its JSON, decode it again and
 * let Validate judge it, so decoding errors and validation errors are checked apart. The directory
 * test runs logsDirFor over a table of knob values and program names, and compares both the path
 * and the lines logged. It works through process-wide environment variables and a directory tree
 * shared by its cases.
 */
#include "logpolicy/logpolicy.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "envknob/envknob.h"
#include "paths/sys.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::logpolicy {
namespace {

constexpr std::string_view kCollection = "node.log.example";

// Permission bits including setuid, setgid and sticky, hence the mask 07777. A failed stat records
// a test failure but does not stop the test; the zeroed struct then gives mode 0.
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LogPolicyConfigTest, SavedIdentityReadsBackValidForItsCollectionOnly) {
  vdtest::TempDir dir;
  const std::string path = dir.Path("a/b/node.log.conf");
  Config c = NewConfig(kCollection);
  ASSERT_FALSE(c.PrivateID.IsZero());
  ASSERT_FALSE(c.Save(path));
  EXPECT_EQ(Mode(dir.Path("a/b")), 0750u);
  EXPECT_EQ(Mode(path), 0600u);

  const std::string text = dir.ReadFile("a/b/node.log.conf");
  // Pins the exact bytes: tab indentation, this member order and no newline after the closing
  // brace.
  EXPECT_EQ(text, "{\n\t\"Collection\": \"node.log.example\",\n\t\"PrivateID\": \"" + c.PrivateID.String() +
                      "\",\n\t\"PublicID\": \"" + c.PublicID.String() + "\"\n}");

  auto back = ConfigFromFile(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->PrivateID, c.PrivateID);
  // Compared with the key derived afresh from the private ID, so a stored public ID that merely
  // survived the round trip unchanged is not enough.
  EXPECT_EQ(back->PublicID, c.PrivateID.Public());
  EXPECT_FALSE(back->Validate(kCollection));
  EXPECT_EQ(back->Validate("other").Message(),
            "config collection \"node.log.example\" does not match \"other\"");

  // A missing file is the reader's own error, so callers can tell it.
  auto missing = ConfigFromFile(dir.Path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(paths::System().IsNotExist(missing.error())) << missing.error().Message();
}

TEST(LogPolicyConfigTest, BrokenIdentitiesAreRefused) {
  const Config good = NewConfig(kCollection);
  const std::string zero(64, '0');
  // The public ID in the zero case is derived from this zero ID, so the pair matches and only the
  // check for a zero private ID can refuse it.
  const logid::PrivateID zero_id;
  struct Case {
    std::string name, priv, pub, want;
  } cases[] = {
      {"edited public ID", good.PrivateID.String(), NewConfig(kCollection).PublicID.String(),
       "config PrivateID does not match PublicID"},
      {"zero private ID", zero, zero_id.Public().String(), "config has zero PrivateID"},
  };
  for (const Case& c : cases) {
    auto cfg = ConfigFromBytes(R"({"Collection":"node.log.example","PrivateID":")" + c.priv + R"(","PublicID":")" +
                               c.pub + R"("})");
    // Both broken identities must still decode; refusing them is left to Validate, which gives the
    // message compared below.
    ASSERT_TRUE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg->Validate(kCollection).Message(), c.want) << c.name;
  }

  // Saving an edited identity repairs its public ID.
  vdtest::TempDir dir;
  Config edited = good;
  edited.PublicID = NewConfig(kCollection).PublicID;
  ASSERT_FALSE(edited.Save(dir.Path("c.conf")));
  EXPECT_FALSE(ConfigFromFile(dir.Path("c.conf"))->Validate(kCollection));

  // An ID of the wrong length fails while decoding.
  auto short_id = ConfigFromBytes(R"({"Collection":"x","PrivateID":")" + zero.substr(1) + R"("})");
  // Dropping one digit of the 64 leaves 63, the length the message must name.
  ASSERT_FALSE(short_id.ok());
  EXPECT_NE(short_id.error().Message().find("invalid hex length: 63"), std::string::npos)
      << short_id.error().Message();
}

TEST(LogsDirTest, TheKnobThenProgramDataForTheDaemonThenLocalAppData) {
  vdtest::TempDir dir;
  const std::string knobDir = dir.Path("knob");
  bool made = false;
  // The knob counts only when it names an existing directory, so this one is made first. The cases
  // with a plain file and with the path "missing" fall through to the next choice.
  ASSERT_FALSE(paths::System().MkdirAll(knobDir, 0700, &made));
  const std::string file = dir.WriteFile("a-file", "x");
  const std::string programData = dir.Path("pd");
  const std::string localAppData = dir.Path("lad");
  setenv("ProgramData", programData.c_str(), 1);
  setenv("LocalAppData", localAppData.c_str(), 1);
  struct Case {
    std::string name, knob, cmd, want, line;
    bool made;
  } cases[] = {
      {"the knob wins for the daemon", knobDir, "veldrosind", knobDir, "", false},
      {"the knob wins for others", knobDir, "plov-veldrosin", knobDir, "", false},
      {"a file as knob is ignored", file, "plov-veldrosin", localAppData + "/Veldrosin",
       "logpolicy: using LocalAppData dir " + localAppData + "/Veldrosin", false},
      {"the daemon uses ProgramData and makes it", "", "veldrosind", programData + "/Veldrosin",
       "logpolicy: using dir " + programData + "/Veldrosin", true},
      {"others use LocalAppData and make nothing", dir.Path("missing"), "other", localAppData + "/Veldrosin",
       "logpolicy: using LocalAppData dir " + localAppData + "/Veldrosin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    envknob::Setenv("VD_LOGS_DIR", c.knob);
    std::vector<std::string> lines;
    const std::string got =
        logsDirFor(c.cmd, logger::Logf::FromLines([&](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_EQ(got, c.want);
    // An empty line in the table means that nothing at all may be logged, not that one empty line
    // is expected.
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    if (c.made) {
      EXPECT_TRUE(paths::System().Stat(got).ok());
    }
  }
  // Checked after the loop because several cases return this path; none of them may have created
  // it.
  EXPECT_FALSE(paths::System().Stat(localAppData + "/Veldrosin").ok()) << "LocalAppData is never made";
  // Unset variables leave a relative path.
  unsetenv("LocalAppData");
  // With the knob empty and the variable gone, only the last path element remains, without a
  // leading slash.
  envknob::Setenv("VD_LOGS_DIR", "");
  EXPECT_EQ(logsDirFor("other", logger::DiscardLogf()), "Veldrosin");
  unsetenv("ProgramData");
}

}  // namespace
}  // namespace vd::logpolicy
