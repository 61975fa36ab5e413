#include "Platform/SafeFile.h"
#include "Platform/SurveyDbSetup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/pavr_safefile_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

TEST(SafeFile, NeverFollowsALink) {
  TempDir dir;
  const std::string target = dir.path + "/target";
  const std::string link = dir.path + "/link";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  for (const char* mode : {"r", "w", "a", "r+", "w+", "a+"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(platform::fopenNoFollow(link, mode), nullptr);
  }
  EXPECT_LT(platform::openNoFollow(link, O_RDWR | O_CREAT | O_TRUNC), 0);
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");  // the link's target was not emptied
  EXPECT_TRUE(platform::existsNoFollow(link));

  std::FILE* f = platform::fopenNoFollow(dir.path + "/plain", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SafeFile, WriteNoReplaceNeverWritesThroughWhatIsThere) {
  TempDir dir;
  const std::string target = dir.path + "/target";
  { std::ofstream(target) << "keep"; }
  const std::string path = dir.path + "/index.json";
  const std::string temp = path + ".locked";
  // A temporary name taken by a link (or left by a crash) is removed, not written through.
  ASSERT_EQ(::symlink(target.c_str(), temp.c_str()), 0);
  const platform::SafeWriteResult first = platform::writeFileNoReplace(path, temp, "data", 4);
  EXPECT_TRUE(first);
  EXPECT_EQ(Read(path), "data");
  EXPECT_EQ(Read(target), "keep");
  EXPECT_FALSE(platform::existsNoFollow(temp));

  // What exists at the name stays: a file of that name, or a link planted there.
  const std::string link = dir.path + "/link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& taken : {path, link}) {
    SCOPED_TRACE(taken);
    const platform::SafeWriteResult again = platform::writeFileNoReplace(taken, taken + ".locked", "other", 5);
    EXPECT_EQ(again.error, EEXIST);
    EXPECT_STREQ(again.step, "rename");
    EXPECT_FALSE(platform::existsNoFollow(taken + ".locked"));
  }
  EXPECT_EQ(Read(path), "data");
  EXPECT_EQ(Read(target), "keep");

  const platform::SafeWriteResult noFolder =
      platform::writeFileNoReplace(dir.path + "/none/x", dir.path + "/none/x.t", "x", 1);
  EXPECT_EQ(noFolder.error, ENOENT);
  EXPECT_STREQ(noFolder.step, "create");
}

TEST(SafeFile, OfdLockIsPerOpenHandle) {
  TempDir dir;
  const std::string lock = dir.path + "/token.lck";
  const int a = platform::openNoFollow(lock, O_RDWR | O_CREAT | O_TRUNC);
  const int b = platform::openNoFollow(lock, O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(platform::tryLockRange(a, 0, 256));
  EXPECT_FALSE(platform::tryLockRange(b, 0, 256));    // same process, other handle: excluded
  EXPECT_FALSE(platform::tryLockRange(b, 255, 1));
  EXPECT_TRUE(platform::tryLockRange(b, 256, 10));    // outside the range
  platform::unlockRange(a, 0, 256);
  EXPECT_TRUE(platform::tryLockRange(b, 0, 256));
  ::close(b);                                         // closing releases
  EXPECT_TRUE(platform::tryLockRange(a, 0, 256));
  ::close(a);
}

TEST(SurveyDbSetup, PasswordSettingAndDefault) {
  ::unsetenv("VQELDB_PASSWORD");
  EXPECT_EQ(platform::surveyDbPassword(), "quibex4");
  ::setenv("VQELDB_PASSWORD", "other", 1);
  EXPECT_EQ(platform::surveyDbPassword(), "other");
  ::unsetenv("VQELDB_PASSWORD");
  ::setenv("ProgramData", "/srv/pd", 1);
  EXPECT_EQ(platform::surveyDbFile(), "/srv/pd/Varnholt/vqel/vqel.db");
}

}  // namespace
