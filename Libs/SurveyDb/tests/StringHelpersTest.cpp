/*
 * Exercises the SurveyDb string helpers against exact expected outputs: printf-style formatting
 * through stringEx::format and vformat, separator normalising and collapsing, ASCII upper-casing,
 * settings paths built from the ProgramData environment variable, and LogSafeText, which escapes
 * text so it stays on one log line.
 */
#include "SurveyDb/StringHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Builds a va_list from ordinary arguments so that vformat can be called directly; va_end runs
// before the string is returned, as the va_start pairing requires.
std::string formatted(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return s;
}

TEST(StringHelpers, FormatLengthsAroundTheBuffers) {
  // The lengths sit on both sides of 160 and 320 and far past them; with the trailing 7 each
  // result must be n + 1 bytes, so 160 x's give 161 bytes ending in '7'.
  for (int n : {0, 159, 160, 161, 319, 320, 100000}) {
    std::stringEx s;
    s.format("%s%d", std::string(static_cast<size_t>(n), 'x').c_str(), 7);
    EXPECT_EQ(s.size(), static_cast<size_t>(n) + 1) << n;
    EXPECT_EQ(s.back(), '7');
  }
  // The previous content is replaced, not appended to.
  std::stringEx s;
  s.format("%s", "abc");
  // %06d pads 42 to 000042, so the expected text is the first number followed by those six digits,
  // with nothing left over from "abc".
  s.format("%d%06d", 20240101, 42);
  EXPECT_EQ(s, "20240101000042");
}

TEST(StringHelpers, LongTextIsCutAtTheCap) {
  const std::string big(2000000, 'y');
  const std::string s = formatted("%s", big.c_str());
  // Two million input bytes come back as exactly 1310719, the cap vformat puts on its output.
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
  // The rows show how the two functions differ. NormalizeSeparators turns any run of mixed slashes
  // and backslashes into one separator of the chosen kind. CollapseSeparators only merges repeats
  // of the same character, so "x/\/y" is left as it is.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeSeparators(c.in, false), c.back) << c.in;
    EXPECT_EQ(NormalizeSeparators(c.in, true), c.fwd) << c.in;
    EXPECT_EQ(CollapseSeparators(c.in), c.collapsed) << c.in;
  }
}

TEST(StringHelpers, ToUpperOnlyTouchesAsciiLetters) {
  // Digits, space, punctuation and the two bytes above 127 must come through unchanged.
  std::string s = "abz09 .,\xe6\xff";
  ToUpper(s);
  EXPECT_EQ(s, "ABZ09 .,\xe6\xff");
}

TEST(StringHelpers, SettingsPaths) {
  ::setenv("ProgramData", "/pd", 1);
  EXPECT_EQ(GetProgramDataPath(), "/pd/Varnholt/vqel/");
  EXPECT_EQ(GetGuiIniPath(), "/pd/Varnholt/vqel/gui.ini");
  ::unsetenv("ProgramData");
  // With the variable unset the prefix is empty, so the path starts at the root.
  EXPECT_EQ(GetGuiIniPath(), "/Varnholt/vqel/gui.ini");
}

// Outside bytes in a log line: nothing ends the line or forges another one.
TEST(StringHelpers, LogSafeTextTable) {
  // Line breaks, NUL, tab and other control bytes become backslash escapes. Malformed or listed
  // UTF-8 sequences are escaped byte by byte as \xNN. max cuts the input before escaping, so
  // "abcdef\n" with 3 keeps "abc", and a two-byte sequence cut after its lead byte leaves only
  // that byte, escaped.
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"x\nERROR CPAVRControl forged by 127.0.0.2\n", std::string::npos,
       "x\\nERROR CPAVRControl forged by 127.0.0.2\\n"},
      {"$VTQEL,24,\n\r", std::string::npos, "$VTQEL,24,\\n\\r"},
      {std::string("a\0b\tc\x1b[2J\x7f", 10), std::string::npos, "a\\x00b\\tc\\x1b[2J\\x7f"},
      {"C:\\raw\\a.all", std::string::npos, "C:\\raw\\a.all"},  // paths as they are
      {"Stasjon \xc3\x98st \xe2\x82\xac \xf0\x9f\x8c\x8a", std::string::npos,
       "Stasjon \xc3\x98st \xe2\x82\xac \xf0\x9f\x8c\x8a"},  // UTF-8 kept
      {"\xc2\x85|\xe2\x80\xa8|\xe2\x80\xa9", std::string::npos,
       "\\xc2\\x85|\\xe2\\x80\\xa8|\\xe2\\x80\\xa9"},  // NEL, line and paragraph separators
      {"\xff\xc0\xaf\xed\xa0\x80\xe2\x82", std::string::npos,
       "\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82"},  // not well-formed
      {"abcdef\n", 3, "abc"},
      {"ab\xc3\x98", 3, "ab\\xc3"},  // a sequence cut by the limit
      {"", std::string::npos, ""},
  };
  for (const auto& c : cases) {
    const std::string out = LogSafeText(c.in, c.max);
    EXPECT_EQ(out, c.out) << c.in;
    // Whatever the row, no CR, LF or NUL byte may remain, so outside text can never end the line
    // early.
    EXPECT_EQ(out.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  }
  EXPECT_EQ(LogSafeText(nullptr, 4), "");
}

}  // namespace
