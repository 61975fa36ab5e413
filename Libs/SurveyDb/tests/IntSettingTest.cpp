// The one reader of integer settings: numbers held to the range, never
// overflowing; text that is not a number gives the default (0 in "gui.ini");
// one warning for each value changed.

#include "SurveyDb/IntSetting.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

QStringList gWarnings;
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg) gWarnings << text;
}

struct Collect {
  Collect() {
    gWarnings.clear();
    qInstallMessageHandler(collect);
  }
  ~Collect() { qInstallMessageHandler(nullptr); }
};

// Each row reads "GETIMEOUTSEC" with default 300 and range 1 to 86400. A number out of range is
// moved to the nearer end, text that is not a whole number gives 300, and only those two outcomes
// leave a warning.
TEST(IntSetting, NumbersAreHeldToTheRangeAndTextGivesTheDefault) {
  // Fragments looked for inside the warning. For a clamped value, the value that replaced it is
  // checked separately.
  const char* const held = "is outside 1 to 86400; ";
  const char* const notNumber = "is not a whole number; the default 300 is used";
  // Absent and empty text give the default without a warning, and blanks and a plus sign around a
  // number are accepted. "-0" reads as 0 and so is raised to 1. Twenty-six digit numbers are still
  // numbers, so they clamp to an end rather than giving the default.
  const struct {
    const char* text;
    int expected;
    const char* warning;  // the part after the quoted text; null: none
  } cases[] = {
      {nullptr, 300, nullptr},
      {"", 300, nullptr},
      {"1", 1, nullptr},
      {"86400", 86400, nullptr},
      {" +42 ", 42, nullptr},
      {"0", 1, held},
      {"-0", 1, held},
      {"-5", 1, held},
      {"86401", 86400, held},
      {"3000000", 86400, held},
      {"99999999999999999999999999", 86400, held},
      {"-99999999999999999999999999", 1, held},
      {"abc", 300, notNumber},
      {"12x", 300, notNumber},
      {"1.5", 300, notNumber},
      {"1 2", 300, notNumber},
      {"- 5", 300, notNumber},
      {"-", 300, notNumber},
  };
  for (const auto& c : cases) {
    // A null pointer cannot build a std::string, so absent input is shown as "(absent)" in failure
    // messages.
    const std::string shown = c.text != nullptr ? c.text : "(absent)";
    std::string warning;
    EXPECT_EQ(IntSetting("GETIMEOUTSEC", c.text, 300, 1, 86400, warning), c.expected) << shown;
    if (c.warning == nullptr) {
      EXPECT_EQ(warning, "") << shown;
      continue;
    }
    // rfind from position 0 succeeds only if the warning begins with the key, a colon and the
    // opening quote of the text.
    EXPECT_EQ(warning.rfind("GETIMEOUTSEC: \"", 0), 0u) << warning;
    EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    if (c.warning == held) {
      // For example, "86401" must say "86400 is used".
      EXPECT_NE(warning.find(std::to_string(c.expected) + " is used"), std::string::npos) << warning;
    }
  }
}

// ParseIntInRange at the full long long range: both extremes parse, and one past either end is
// rejected rather than wrapping round.
TEST(IntSetting, EdgesOfTheWidestRanges) {
  long long value = 0;
  EXPECT_TRUE(ParseIntInRange("9223372036854775807", LLONG_MIN, LLONG_MAX, value));
  EXPECT_EQ(value, LLONG_MAX);
  EXPECT_TRUE(ParseIntInRange("-9223372036854775808", LLONG_MIN, LLONG_MAX, value));
  EXPECT_EQ(value, LLONG_MIN);
  EXPECT_FALSE(ParseIntInRange("9223372036854775808", LLONG_MIN, LLONG_MAX, value));
  EXPECT_FALSE(ParseIntInRange("-9223372036854775809", LLONG_MIN, LLONG_MAX, value));
  std::string warning;
  // INT_MIN lies inside its own range, so it passes with no warning.
  EXPECT_EQ(IntSetting("X", "-2147483648", 0, INT_MIN, INT_MAX, warning), INT_MIN);
  EXPECT_EQ(warning, "");
  // One past INT_MAX is still a number, so it is clamped to INT_MAX rather than falling back to
  // the default 7.
  EXPECT_EQ(IntSetting("X", "2147483648", 7, INT_MIN, INT_MAX, warning), INT_MAX);
  EXPECT_NE(warning.find("is outside -2147483648 to 2147483647; 2147483647 is used"), std::string::npos) << warning;
  // Even below the long long range the text counts as a number and clamps to INT_MIN.
  EXPECT_EQ(IntSetting("X", "-9223372036854775809", 7, INT_MIN, INT_MAX, warning), INT_MIN);
  // Control bytes of the text never reach the log line as they are.
  IntSetting("X", "1\nERROR forged", 7, 0, 9, warning);
  // The newline is written as the escape "\x0a", so one warning cannot become two log lines.
  EXPECT_EQ(warning.find('\n'), std::string::npos);
  EXPECT_NE(warning.find("1\\x0aERROR forged"), std::string::npos) << warning;
}

// As scanf's %i reads a number: the leading one (hexadecimal after "0x",
// octal after another leading 0), 0 without one; held to the range.
TEST(IntSetting, LeadingNumberAsPercentIReadsIt) {
  // The range is -2147483 to 2147483, and only clamping warns. "0x20C49B" is exactly the upper
  // end, so it passes, while "0x20C49C" is clamped. "08" reads the octal 0 and stops at the 8.
  // "0XfFg" stops at the g and gives 255.
  const struct {
    const char* text;
    int expected;
    bool warned;
  } cases[] = {
      {nullptr, 0, false},  {"", 0, false},          {"5", 5, false},          {" -7", -7, false},
      {"5x", 5, false},     {"abc", 0, false},        {"+", 0, false},          {"-2147483", -2147483, false},
      {"2147484", 2147483, true},   {"-2147484", -2147483, true},   {"99999999999999999999x", 2147483, true},
      {"0x10", 16, false},  {"020", 16, false},       {"-0x10", -16, false},    {"0XfFg", 255, false},
      {"0x", 0, false},     {"0xg", 0, false},        {"08", 0, false},         {"0777", 511, false},
      {"0x20C49B", 2147483, false}, {"0x20C49C", 2147483, true},  {"0x8000000000000000", 2147483, true},
      {"-0x8000000000000001", -2147483, true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text != nullptr ? c.text : "(absent)";
    std::string warning;
    EXPECT_EQ(LeadingIntSetting("-replay", c.text, -2147483, 2147483, warning), c.expected) << shown;
    // Only whether some warning was written is compared, not its text.
    EXPECT_EQ(!warning.empty(), c.warned) << shown << ": " << warning;
  }
}

// The reading above against the C library's own strtoll with base 0 (what
// scanf's %i reads), held to the same range, over many texts built of signs,
// blanks, prefixes, digits of every base and other characters.
TEST(IntSetting, LeadingNumberAgreesWithStrtollBaseZero) {
  // Pieces chosen so that joined texts hit signs, blanks, base prefixes, digits valid in one base
  // but not another, and values past the range.
  const char* const pieces[] = {"", " ", "\t", "+", "-", "0", "00", "0x", "0X", "x", "1", "7", "8", "9",
                                "a", "f", "F", "g", "z", "10", "777", "ff", "2147483", "2147484", "99999999999999999999"};
  constexpr std::size_t kPieces = sizeof pieces / sizeof pieces[0];
  // A fixed seed gives the same 20000 texts on every run, so a failure can be repeated.
  std::uint64_t state = 42;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits are returned because the low bits of a power-of-two linear congruential
    // generator repeat over short periods.
    return static_cast<std::size_t>(state >> 33);
  };
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Zero to four pieces per text, so the empty text is among the cases.
    for (std::size_t k = next() % 5; k > 0; --k) text += pieces[next() % kPieces];
    // On overflow strtoll saturates at LLONG_MIN or LLONG_MAX, and clamping that gives the same
    // end as clamping the true value.
    const long long expected = std::clamp<long long>(std::strtoll(text.c_str(), nullptr, 0), -2147483, 2147483);
    std::string warning;
    // ASSERT stops at the first mismatch, so one fault cannot flood the output with thousands of
    // failures.
    ASSERT_EQ(LeadingIntSetting("-replay", text.c_str(), -2147483, 2147483, warning), expected) << '"' << text << '"';
  }
}

TEST(IntSetting, EnvironmentAndIniWarnOncePerValue) {
  Collect log;
  // "-1" is clamped to 0 and warns once. Reading the same value again adds no second warning.
  setenv("PAVR_TEST_SETTING", "-1", 1);
  EXPECT_EQ(EnvIntSetting("PAVR_TEST_SETTING", 5, 0, 10), 0);
  EXPECT_EQ(EnvIntSetting("PAVR_TEST_SETTING", 5, 0, 10), 0);
  setenv("PAVR_TEST_SETTING", "8", 1);
  EXPECT_EQ(EnvIntSetting("PAVR_TEST_SETTING", 5, 0, 10), 8);
  // "eight" gives the default 5 with a warning, and an unset variable gives 5 silently. That makes
  // two warnings in all.
  setenv("PAVR_TEST_SETTING", "eight", 1);
  EXPECT_EQ(EnvIntSetting("PAVR_TEST_SETTING", 5, 0, 10), 5);
  unsetenv("PAVR_TEST_SETTING");
  EXPECT_EQ(EnvIntSetting("PAVR_TEST_SETTING", 5, 0, 10), 5);
  EXPECT_EQ(gWarnings.size(), 2) << gWarnings.join("|").toStdString();

  // A key of "gui.ini" that is present but not a number reads as 0, its
  // integer value.
  QTemporaryDir dir;
  QSettings ini(dir.filePath("gui.ini"), QSettings::IniFormat);
  ini.setValue("DECIMATIONS/A", "12");
  ini.setValue("DECIMATIONS/B", "1e9");
  ini.setValue("DECIMATIONS/C", "");
  ini.setValue("DECIMATIONS/D", QStringList{"1", "2"});
  ini.setValue("DECIMATIONS/F", "-500");
  // Inside the group the short keys "A" to "F" are read, while the warnings name each value by its
  // full path.
  ini.beginGroup("DECIMATIONS");
  gWarnings.clear();
  EXPECT_EQ(IniIntSetting(ini, "A", "DECIMATIONS/A", 0, -100, 100), 12);
  // "1e9" is not a whole number, and for an ini value the fallback is 0, not the default 3.
  EXPECT_EQ(IniIntSetting(ini, "B", "DECIMATIONS/B", 3, -100, 100), 0);
  EXPECT_EQ(IniIntSetting(ini, "C", "DECIMATIONS/C", 4, -100, 100), 0);
  EXPECT_EQ(IniIntSetting(ini, "D", "DECIMATIONS/D", 5, -100, 100), 0);
  EXPECT_EQ(IniIntSetting(ini, "E", "DECIMATIONS/E", 6, -100, 100), 6);  // absent: the default, no warning
  EXPECT_EQ(IniIntSetting(ini, "F", "DECIMATIONS/F", 7, -100, 100), -100);
  EXPECT_EQ(IniIntSetting(ini, "B", "DECIMATIONS/B", 3, -100, 100), 0);  // read again: no second warning
  // B, C, D and F each warn once. A is in range, E is absent, and the second read of B adds
  // nothing.
  EXPECT_EQ(gWarnings.size(), 4) << gWarnings.join("|").toStdString();
  EXPECT_TRUE(gWarnings.contains("DECIMATIONS/B: \"1e9\" is not a whole number; 0 is used"))
      << gWarnings.join("|").toStdString();
}

}  // namespace
