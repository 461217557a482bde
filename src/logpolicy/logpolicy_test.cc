#include "logpolicy/logpolicy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "paths/sys.h"
#include "vdtest/tempdir/temp_dir.h"

namespace vd::logpolicy {
namespace {

constexpr std::string_view kCollection = "node.log.example";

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
  EXPECT_EQ(text, "{\n\t\"Collection\": \"node.log.example\",\n\t\"PrivateID\": \"" + c.PrivateID.String() +
                      "\",\n\t\"PublicID\": \"" + c.PublicID.String() + "\"\n}");

  auto back = ConfigFromFile(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->PrivateID, c.PrivateID);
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
  ASSERT_FALSE(short_id.ok());
  EXPECT_NE(short_id.error().Message().find("invalid hex length: 63"), std::string::npos)
      << short_id.error().Message();
}

}  // namespace
}  // namespace vd::logpolicy
