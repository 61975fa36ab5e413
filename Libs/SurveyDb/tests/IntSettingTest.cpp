// The one reader of integer settings: range-checked, never overflowing, the
// default with one warning for anything else.

#include "SurveyDb/IntSetting.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <climits>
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

TEST(IntSetting, ValuesOutsideTheRangeGiveTheDefault) {
  const struct {
    const char* text;
    int expected;
    bool warned;
  } cases[] = {
      {nullptr, 300, false},
      {"", 300, false},
      {"1", 1, false},
      {"86400", 86400, false},
      {" +42 ", 42, false},
      {"0", 300, true},
      {"86401", 300, true},
      {"-5", 300, true},
      {"-0", 300, true},
      {"abc", 300, true},
      {"12x", 300, true},
      {"1.5", 300, true},
      {"1 2", 300, true},
      {"- 5", 300, true},
      {"3000000", 300, true},
      {"99999999999999999999999999", 300, true},
      {"-99999999999999999999999999", 300, true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text != nullptr ? c.text : "(absent)";
    std::string warning;
    EXPECT_EQ(IntSetting("GETIMEOUTSEC", c.text, 300, 1, 86400, warning), c.expected) << shown;
    EXPECT_EQ(!warning.empty(), c.warned) << shown;
    if (c.warned) {
      EXPECT_EQ(warning.rfind("GETIMEOUTSEC: \"", 0), 0u) << warning;
      EXPECT_NE(warning.find("is not a whole number from 1 to 86400; the default 300 is used"), std::string::npos)
          << warning;
    }
  }
}

TEST(IntSetting, EdgesOfTheWidestRanges) {
  long long value = 0;
  EXPECT_TRUE(ParseIntInRange("9223372036854775807", LLONG_MIN, LLONG_MAX, value));
  EXPECT_EQ(value, LLONG_MAX);
  EXPECT_TRUE(ParseIntInRange("-9223372036854775808", LLONG_MIN, LLONG_MAX, value));
  EXPECT_EQ(value, LLONG_MIN);
  EXPECT_FALSE(ParseIntInRange("9223372036854775808", LLONG_MIN, LLONG_MAX, value));
  EXPECT_FALSE(ParseIntInRange("-9223372036854775809", LLONG_MIN, LLONG_MAX, value));
  std::string warning;
  EXPECT_EQ(IntSetting("X", "-2147483648", 0, INT_MIN, INT_MAX, warning), INT_MIN);
  EXPECT_EQ(IntSetting("X", "2147483648", 7, INT_MIN, INT_MAX, warning), 7);
  // Control bytes of the text never reach the log line as they are.
  IntSetting("X", "1\nERROR forged", 7, 0, 9, warning);
  EXPECT_EQ(warning.find('\n'), std::string::npos);
  EXPECT_NE(warning.find("1\\x0aERROR forged"), std::string::npos) << warning;
}

TEST(IntSetting, EnvironmentAndIniWarnOncePerValue) {
  Collect log;
  setenv("PAVR_TEST_SETTING", "-1", 1);
  EXPECT_EQ(EnvIntSetting("PAVR_TEST_SETTING", 5, 0, 10), 5);
  EXPECT_EQ(EnvIntSetting("PAVR_TEST_SETTING", 5, 0, 10), 5);
  setenv("PAVR_TEST_SETTING", "8", 1);
  EXPECT_EQ(EnvIntSetting("PAVR_TEST_SETTING", 5, 0, 10), 8);
  unsetenv("PAVR_TEST_SETTING");
  EXPECT_EQ(EnvIntSetting("PAVR_TEST_SETTING", 5, 0, 10), 5);
  EXPECT_EQ(gWarnings.size(), 1) << gWarnings.join("|").toStdString();

  QTemporaryDir dir;
  QSettings ini(dir.filePath("gui.ini"), QSettings::IniFormat);
  ini.setValue("DECIMATIONS/A", "12");
  ini.setValue("DECIMATIONS/B", "1e9");
  ini.setValue("DECIMATIONS/C", "");
  ini.setValue("DECIMATIONS/D", QStringList{"1", "2"});
  ini.beginGroup("DECIMATIONS");
  gWarnings.clear();
  EXPECT_EQ(IniIntSetting(ini, "A", "DECIMATIONS/A", 0, 0, 100), 12);
  EXPECT_EQ(IniIntSetting(ini, "B", "DECIMATIONS/B", 3, 0, 100), 3);
  EXPECT_EQ(IniIntSetting(ini, "C", "DECIMATIONS/C", 4, 0, 100), 4);
  EXPECT_EQ(IniIntSetting(ini, "D", "DECIMATIONS/D", 5, 0, 100), 5);
  EXPECT_EQ(IniIntSetting(ini, "E", "DECIMATIONS/E", 6, 0, 100), 6);  // absent: no warning
  EXPECT_EQ(IniIntSetting(ini, "B", "DECIMATIONS/B", 3, 0, 100), 3);  // read again: no second warning
  EXPECT_EQ(gWarnings.size(), 3) << gWarnings.join("|").toStdString();
}

}  // namespace
