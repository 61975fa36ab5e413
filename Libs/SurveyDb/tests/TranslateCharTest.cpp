#include "SurveyDb/TranslateChar.h"

#include "SurveyDbFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes a table of the given size in which byte i holds 0xC0 + i, except that byte 0 is set to
// 0xC6.
std::string tableFile(const std::string& folder, size_t bytes) {
  std::string table(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) table[i] = static_cast<char>(0xC0 + i);
  table[0] = static_cast<char>(0xC6);
  const std::string path = folder + "/translate.bin";
  surveydb_fixture::SurveyDb::writeFile(path, table);
  return path;
}

TEST(TranslateChar, ReplacesEveryOccurrenceOnePerPass) {
  surveydb_fixture::SurveyDb fx(false);
  CTranslateChar t(tableFile(fx.root(), 100).c_str());
  ASSERT_TRUE(t.IsEnabled());
  EXPECT_EQ(std::string(t.Translate("x!!AEy!!AEz")), "x\xC6y\xC6z");
  // A trailing "!!" with nothing after it that is replaced stays in the text.
  EXPECT_EQ(std::string(t.Translate("!!o_!!ae!!")), "\xCD\xC1!!");
  const std::string tooLong(2000, '!');
  // EXPECT_EQ on two char pointers compares addresses, so text of 2000 bytes must come back as the
  // very same pointer.
  EXPECT_EQ(t.Translate(tooLong.c_str()), tooLong.c_str());  // returned unchanged, same text
}

TEST(TranslateChar, ShortOrMissingTableDisables) {
  surveydb_fixture::SurveyDb fx(false);
  // 99 bytes is one byte short of the 100-byte table used above; a short table disables
  // translation just as a missing file does.
  CTranslateChar shortTable(tableFile(fx.root(), 99).c_str());
  CTranslateChar missing((fx.root() + "/none.bin").c_str());
  for (CTranslateChar* t : {&shortTable, &missing}) {
    EXPECT_FALSE(t->IsEnabled());
    EXPECT_STREQ(t->Translate("a!!AE"), "a!!AE");
  }
}

TEST(DecodeEscapes, Latin1AndEscapesToUtf8) {
  BuildLatin1Map();
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xE6", "\xC3\xA6"},          {"\\u00e6", "\xC3\xA6"}, {"\\u20AC", ""},   {"\\n", "n"},
      {"\xBA", ""},                  {"\\uzz", "uzz"},        {"a\\", "a\\"},    {"\\u41B", "\xD0\x9B"},
      {"\\u0041\\u00C6", "A\xC3\x86"}, {"\xC6\xF8", "\xC3\x86\xC3\xB8"},
      // A backslash before a byte above 127: the byte as the map says, never raw.
      {"a\\\xE6", "a\xC3\xA6"},  {"a\\\xBA", "a"},          {"\\\x80\\\xFF", ""},
      {"\\u00\xE6", std::string("\0\xC3\xA6", 3)},
      // Found by fuzzing.
      {" Gr\xE6n:s\xFF\xFF\\u00E2 \\u[\x88" "0AC \\n \\\xFF\xFF\xFF\xFF\xBA \xF8", " Gr\xC3\xA6n:s\xC3\xA2 u[0AC n  \xC3\xB8"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeEscapes(c.in), c.out) << c.in;
  // Whatever the input, the result is UTF-8.
  for (int b = 0x80; b <= 0xFF; ++b)
    for (const std::string& in : {std::string(1, char(b)), "\\" + std::string(1, char(b))}) {
      const std::string out = DecodeEscapes(in);
      // Each output is empty or exactly one two-byte UTF-8 sequence: a lead byte of the form
      // 110xxxxx followed by a continuation byte of the form 10xxxxxx.
      EXPECT_TRUE(out.empty() || (out.size() == 2 && (out[0] & 0xE0) == 0xC0 && (out[1] & 0xC0) == 0x80)) << b;
    }
  EXPECT_EQ(EncodeLatin1("\xC6x\x80"), "\\u00C6x\x80");
}

}  // namespace
