#include "SurveyDb/StringHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string formatted(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return s;
}

TEST(StringHelpers, FormatLengthsAroundTheBuffers) {
  for (int n : {0, 159, 160, 161, 319, 320, 100000}) {
    std::stringEx s;
    s.format("%s%d", std::string(static_cast<size_t>(n), 'x').c_str(), 7);
    EXPECT_EQ(s.size(), static_cast<size_t>(n) + 1) << n;
    EXPECT_EQ(s.back(), '7');
  }
  // The previous content is replaced, not appended to.
  std::stringEx s;
  s.format("%s", "abc");
  s.format("%d%06d", 20240101, 42);
  EXPECT_EQ(s, "20240101000042");
}

TEST(StringHelpers, LongTextIsCutAtTheCap) {
  const std::string big(2000000, 'y');
  const std::string s = formatted("%s", big.c_str());
  EXPECT_EQ(s.size(), 1310719u);
}

TEST(StringHelpers, SeparatorTable) {
  struct Case {
    const char* in;
    const char* back;
    const char* fwd;
    const char* collapsed;
  } cases[] = {
      {"a//b\\\\c/", "a\\b\\c\\", "a/b/c/", "a/b\\c/"},
      {"x/\\/y", "x\\y", "x/y", "x/\\/y"},
      {"//\\\\", "\\", "/", "/\\"},
      {"\\\\server\\share", "\\server\\share", "/server/share", "\\server\\share"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeSeparators(c.in, false), c.back) << c.in;
    EXPECT_EQ(NormalizeSeparators(c.in, true), c.fwd) << c.in;
    EXPECT_EQ(CollapseSeparators(c.in), c.collapsed) << c.in;
  }
}

TEST(StringHelpers, ToUpperOnlyTouchesAsciiLetters) {
  std::string s = "abz09 .,\xe6\xff";
  ToUpper(s);
  EXPECT_EQ(s, "ABZ09 .,\xe6\xff");
}

TEST(StringHelpers, SettingsPaths) {
  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(GetProgramDataPath(), "/pd/Varnholt/vqel/");
  EXPECT_EQ(GetGuiIniPath(), "/pd/Varnholt/vqel/gui.ini");
  ::unsetenv("ProgramData");
  EXPECT_EQ(GetGuiIniPath(), "/Varnholt/vqel/gui.ini");
}

}  // namespace
