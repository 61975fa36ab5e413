/*
 * Tests the data folder, the mapping of Windows paths and the private temp folder. Each is driven
 * by environment variables that ScopedEnv sets for one test and restores afterwards. The mapping
 * tests also check that the temp folder they map into is created with mode 0700.
 */
#include "Platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ScopedEnv {
 public:
  // Records whether the variable existed and its old value before changing it; a null value unsets
  // the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) {
      had_ = true;
      old_ = old;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

std::string makeTempDir() {
  char tmpl[] = "/tmp/pavr-platform-XXXXXX";
  return ::mkdtemp(tmpl);
}

TEST(Paths, DataFolderFollowsProgramDataOnEveryCall) {
  ScopedEnv a("ProgramData", "/srv/pd");
  EXPECT_EQ(platform::dataFolder(), "/srv/pd/Varnholt/vqel/");
  // b is destroyed before a, so a restores the value the variable had before the test.
  ScopedEnv b("ProgramData", nullptr);
  EXPECT_EQ(platform::dataFolder(), "/Varnholt/vqel/");
}

TEST(Paths, WindowsPathsMapBelowTheDataFolder) {
  const std::string root = makeTempDir();
  ScopedEnv pd("ProgramData", root.c_str());
  ScopedEnv tmp("PAVR_TEMP_DIR", nullptr);
  const std::string data = root + "/Varnholt/vqel/";
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"c:\\temp\\token.lck", data + "temp/token.lck"},
      {"C:\\Temp\\db_PAVR_3.txt", data + "temp/db_PAVR_3.txt"},
      {"c:/temp/missingtokens.txt", data + "temp/missingtokens.txt"},
      {"C:\\ProgramData\\Varnholt\\vqel\\vqel.db", data + "vqel.db"},
      {"C:/qeldata/grid/a.txt", data + "qeldata/grid/a.txt"},
      {"D:\\survey\\x.all", "D:/survey/x.all"},
      {"relative\\file", "relative/file"},
  };
  // C:\temp maps into the temp folder in any letter case or slash style. Other C: paths lose the
  // drive and land under the data folder, while other drives and relative paths only get forward
  // slashes.
  for (const auto& c : cases) EXPECT_EQ(platform::mapWindowsPath(c.in), c.out) << c.in;

  struct stat st {};
  ASSERT_EQ(::stat((data + "temp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Paths, TempFolderSetting) {
  const std::string root = makeTempDir() + "/private";
  ScopedEnv tmp("PAVR_TEMP_DIR", root.c_str());
  EXPECT_EQ(platform::tempFolder(), root + "/");
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // With PAVR_TEMP_DIR set, C:\temp maps into that folder rather than under the data folder.
  EXPECT_EQ(platform::mapWindowsPath("c:\\temp\\token.lck"), root + "/token.lck");
}

}  // namespace
