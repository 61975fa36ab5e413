// Survey settings in "SurveyInfo.ini". The first LoadSurvey of a process
// writes the file, so the test of that runs first.

#include "SurveyDb/SurveyData.h"

#include "SurveyDbFixture.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QtGlobal>

#include <string>
#include <sys/stat.h>

using surveydb_fixture::SurveyDb;

namespace {

// Filled by quiet; a test clears it before it counts messages.
QStringList gWarnings;
// Keeps only warnings. Every other message type is swallowed while this handler is installed.
void quiet(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg) gWarnings << text;
}

class SurveyDataTest : public ::testing::Test {
 protected:
  SurveyDataTest() : fx(false) {}
  // The handler is installed for each test and reset to Qt's default in TearDown, so one test
  // never collects another test's messages.
  void SetUp() override { qInstallMessageHandler(quiet); }
  void TearDown() override { qInstallMessageHandler(nullptr); }
  std::string iniPath() const { return fx.dataFolder() + "SurveyInfo.ini"; }
  void writeIni(const std::string& text) { SurveyDb::writeFile(iniPath(), text); }
  // Reads the key back from the ini file with its own QSettings. An absent key gives an invalid
  // QVariant, which the GridPath check below relies on.
  QVariant stored(const QString& key) {
    QSettings s(QString::fromStdString(iniPath()), QSettings::IniFormat);
    return s.value(key);
  }
  SurveyDb fx;
};

TEST_F(SurveyDataTest, A_FirstLoadFillsDefaultsAndWritesOnce) {
  {
    CSurveyData survey;
    // With no ini file, every setting comes from the defaults. The survey name is "Fallback_" plus
    // the group, and grid size 500 is shown as "5.00" metres, one hundredth of the stored value.
    ASSERT_TRUE(survey.LoadSurvey("ZQ60_101"));
    EXPECT_EQ(survey.GetCurrentSurvey(), "Fallback_ZQ60_101");
    EXPECT_EQ(survey.GetProjection(), "Mercator");
    EXPECT_EQ(survey.GridSize, 500);
    EXPECT_EQ(survey.GetGridSizeMetres(), "5.00");
    EXPECT_EQ(survey.GetNumGridCells(), "512");
    EXPECT_EQ(survey.GetRawDataRoot(), "C:/qeldata/raw/");
    EXPECT_EQ(survey.GetCommonDataPath(), "C:/qeldata/common/");
    // The getter joins the grid root and the survey name with an extra '/', while the GridPath
    // stored in the file has a single one.
    EXPECT_EQ(survey.GetSurveyGridPath(), "C:/qeldata/grids//Fallback_ZQ60_101");
  }
  EXPECT_EQ(stored("ZQ60_101/PreviousSurveys").toStringList(), QStringList{"Fallback_ZQ60_101"});
  EXPECT_EQ(stored("ZQ60_101/GridSize").toInt(), 500);
  EXPECT_EQ(stored("ZQ60_101/CurrentSurvey").toString(), "Fallback_ZQ60_101");
  EXPECT_EQ(stored("ZQ60_101/Projection").toString(), "Mercator");
  EXPECT_EQ(stored("ZQ60_101/RawPath").toString(), "Fallback_ZQ60_101");
  EXPECT_EQ(stored("ZQ60_101/GridPath").toString(), "C:/qeldata/grids/Fallback_ZQ60_101");
  EXPECT_EQ(stored("ZQ60_101/CurrLine").toInt(), 0);
  EXPECT_EQ(stored("Common/RawDataRoot").toString(), "C:/qeldata/raw/");
  EXPECT_EQ(stored("Common/RawFileNameStructure").toString(), "CNT _ YEAR MONTH DAY _ HOUR MIN SEC");

  // A second load in the same process writes nothing.
  const std::string before = SurveyDb::readFile(iniPath());
  {
    CSurveyData survey;
    survey.LoadSurvey("ZQ70_5");
    // A ZQ70 group defaults to 1000. The file bytes are compared before and after this load to
    // show that nothing was written.
    EXPECT_EQ(survey.GridSize, 1000);
  }
  EXPECT_EQ(SurveyDb::readFile(iniPath()), before);
}

TEST_F(SurveyDataTest, PreviousSurveysAreTidiedAndMatchedByName) {
  struct Case {
    const char* ini;
    QStringList loaded;
    QStringList saved;
  };
  // The rows imply these rules for the comma-separated list. Duplicates and empty names are
  // dropped. A count that is missing or not a number becomes 0, except that the current survey
  // always takes CurrLine. The result is sorted, so "S1:2" with CurrentSurvey S1 and CurrLine 9
  // loads as "S1:9", ahead of "S10:4".
  const Case cases[] = {
      {"[ZQ60_1]\nCurrentSurvey=b\nCurrLine=7\nPreviousSurveys=a:3, b, a:3, c:x\n",
       {"a:3", "b:7", "c:0"},
       {"a:3", "b:7", "c:0"}},
      // S10 is another survey, not the current S1.
      {"[ZQ60_1]\nCurrentSurvey=S1\nCurrLine=9\nPreviousSurveys=S10:4, S1:2, :, x:1:2\n",
       {"S1:9", "S10:4", "x:0"},
       {"S1:9", "S10:4", "x:0"}},
      {"[ZQ60_1]\nCurrentSurvey=new\nCurrLine=2\nPreviousSurveys=S10:4\n", {"S10:4"}, {"S10:4", "new"}},
      // From a fuzz input: a name holding "%1" took the line number in its place.
      {"[ZQ60_1]\nCurrentSurvey=Fjord\nCurrLine=12\nPreviousSurveys=Fjord:2, Old:x, /......%1, Old:x, Frd:2\n",
       {"/......%1:0", "Fjord:12", "Frd:2", "Old:0"},
       {"/......%1:0", "Fjord:12", "Frd:2", "Old:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    writeIni(c.ini);
    CSurveyData survey;
    survey.LoadSurvey("ZQ60_1");
    EXPECT_EQ(survey.PreviousSurveys, c.loaded);
    survey.SaveSurvey();
    EXPECT_EQ(stored("ZQ60_1/PreviousSurveys").toStringList(), c.saved);
  }
}

TEST_F(SurveyDataTest, CellSizeFromTheSounderFamily) {
  writeIni("[Common]\nCellSize60=250\n[ZQ80_2]\nGridSize=0\n[ZQ50_3]\nGridSize=42\n");
  struct Case {
    const char* group;
    int size;
    const char* metres;
  };
  // ZQ50P and ZQ50C give 100. ZQ60 takes Common/CellSize60 (250). ZQ70 gives 1000. ZQ80 with
  // GridSize=0 still gets its family value of 5000, so 0 counts as unset. Lower-case and unknown
  // groups fall to 100, and an explicit GridSize of 42 wins and reads as "0.42".
  for (const Case& c : {Case{"ZQ50P_1", 100, "1.00"}, Case{"ZQ50C_1", 100, "1.00"}, Case{"ZQ60_1", 250, "2.50"},
                        Case{"ZQ70_1", 1000, "10.00"}, Case{"ZQ80_2", 5000, "50.00"}, Case{"zq60_1", 100, "1.00"},
                        Case{"XX_1", 100, "1.00"}, Case{"ZQ50_3", 42, "0.42"}}) {
    CSurveyData survey;
    survey.LoadSurvey(c.group);
    EXPECT_EQ(survey.GridSize, c.size) << c.group;
    EXPECT_EQ(survey.GetGridSizeMetres(), c.metres) << c.group;
  }
}

TEST_F(SurveyDataTest, UnusableNamesAreSkippedAndLeftInTheFile) {
  // The rejected names are path-like names, ".", ".." and two quote characters. Each one leaves
  // the default survey and projection in effect.
  for (const char* bad : {"../../etc", "a/b", "a\\\\b", "..", ".", "\"\""}) {
    SCOPED_TRACE(bad);
    writeIni(std::string("[ZQ60_1]\nCurrentSurvey=") + bad + "\nProjection=" + bad + "\n");
    CSurveyData survey;
    survey.LoadSurvey("ZQ60_1");
    EXPECT_EQ(survey.GetCurrentSurvey(), "Fallback_ZQ60_1");
    EXPECT_EQ(survey.GetProjection(), "Mercator");
    const QVariant before = stored("ZQ60_1/CurrentSurvey");
    survey.SaveSurvey();
    // SaveSurvey leaves the rejected CurrentSurvey value in the file as it was and writes no
    // GridPath for it.
    EXPECT_EQ(stored("ZQ60_1/CurrentSurvey"), before);
    EXPECT_FALSE(stored("ZQ60_1/GridPath").isValid());
  }
}

TEST_F(SurveyDataTest, FallbackFromAnUnsafeGroupStaysOneFolder) {
  struct Case {
    QString group;
    const char* storedSurvey;  // written under the group before loading, or null
    const char* fallback;
  };
  // The fallback name takes the group with '/', '\' and NUL each replaced by '_', so
  // "../../../etc" becomes "Fallback_.._.._.._etc", a single folder name. ".." has none of these
  // characters and stays as it is.
  const Case cases[] = {
      {"../../../etc", nullptr, "Fallback_.._.._.._etc"},
      {"ZQ60\\101", nullptr, "Fallback_ZQ60_101"},
      {QString::fromUtf8("ZQ\0" "60", 5), nullptr, "Fallback_ZQ_60"},
      {"../up", "../x", "Fallback_.._up"},  // a rejected survey name falls back the same way
      {"..", nullptr, "Fallback_.."},
  };
  // The notice is given once per group and process: a repeated run uses new groups.
  static int run = 0;
  // Each run of this test gets a fresh numeric suffix, so its groups are new to the process.
  const std::string suffix = "_" + std::to_string(++run);
  for (const Case& c : cases) {
    const QString group = c.group + QString::fromStdString(suffix);
    const std::string fallback = c.fallback + suffix;
    SCOPED_TRACE(group.toStdString());
    writeIni("");
    if (c.storedSurvey) {
      QSettings s(QString::fromStdString(iniPath()), QSettings::IniFormat);
      // A rejected CurrentSurvey stored under the group produces the same fallback as having none.
      s.setValue(group + "/CurrentSurvey", c.storedSurvey);
    }
    gWarnings.clear();
    // Loading twice in one process checks that the notice is not repeated.
    for (int load = 0; load < 2; ++load) {
      CSurveyData survey;
      survey.LoadSurvey(group);
      EXPECT_EQ(survey.GetCurrentSurvey().toStdString(), fallback);
      EXPECT_EQ(survey.GetSurveyGridPath().toStdString(), "C:/qeldata/grids//" + fallback);
    }
    // A notice is expected only when the group actually had a character replaced.
    const bool changed = c.group.contains('/') || c.group.contains('\\') || c.group.contains(QChar(0));
    int fallbackLines = 0;
    for (const QString& w : gWarnings) fallbackLines += w.contains("fallback survey") ? 1 : 0;
    EXPECT_EQ(fallbackLines, changed ? 1 : 0);  // once per group
  }
}

TEST_F(SurveyDataTest, GridPathGetsOneSeparator) {
  for (const char* root : {"D:/grids", "D:/grids/"}) {
    writeIni(std::string("[Common]\nGridDataRoot=") + root + "\n[ZQ60_1]\nCurrentSurvey=S\n");
    CSurveyData survey;
    survey.LoadSurvey("ZQ60_1");
    survey.SaveSurvey();
    // Both forms of the root, with or without a trailing '/', must give exactly one separator
    // before the survey name.
    EXPECT_EQ(stored("ZQ60_1/GridPath").toString(), "D:/grids/S") << root;
  }
}

TEST_F(SurveyDataTest, ProjectionFileIsInstalledOnce) {
  writeIni("[ZQ60_1]\nCurrentSurvey=Survey1\nProjection=UTM32\n");
  const std::string proj4 = fx.dataFolder() + "proj4";
  ASSERT_EQ(::mkdir(proj4.c_str(), 0755), 0);
  SurveyDb::writeFile(proj4 + "/UTM32.projsetup", "first");
  CSurveyData survey;
  survey.LoadSurvey("ZQ60_1");
  const QString target = survey.InstallProjectionFile();
  // The set-up file proj4/<Projection>.projsetup under the data folder is copied into the survey's
  // grid folder as qel_projv6.txt.
  EXPECT_EQ(target.toStdString(), fx.dataFolder() + "qeldata/grids//Survey1/qel_projv6.txt");
  EXPECT_EQ(SurveyDb::readFile(target.toStdString()), "first");
  SurveyDb::writeFile(proj4 + "/UTM32.projsetup", "second");
  EXPECT_EQ(survey.InstallProjectionFile(), target);
  // After the source changes, a second install returns the same path but leaves the existing
  // target's content ("first") in place.
  EXPECT_EQ(SurveyDb::readFile(target.toStdString()), "first");

  survey.Projection = "../../x";  // set behind the loader's back: still refused
  // The projection name is checked again at install time, and a rejected name gives an empty
  // QString.
  EXPECT_EQ(survey.InstallProjectionFile(), QString());
}

// A projection file that cannot be installed is logged as an ERROR, with
// the path returned all the same; a target already there is no failure.
TEST_F(SurveyDataTest, FailedProjectionInstallIsLogged) {
  // The list is static so that the captureless lambda, which qInstallMessageHandler needs as a
  // plain function pointer, can reach it.
  static QStringList errors;
  errors.clear();
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtCriticalMsg) errors << text;
  });
  const std::string grids = fx.dataFolder() + "grids";
  const std::string blocked = fx.dataFolder() + "blocked";
  // A plain file used as the grid root makes creating the survey folder beneath it fail.
  SurveyDb::writeFile(blocked, "a file where a folder should be");
  ASSERT_EQ(::mkdir(grids.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((grids + "/Kept").c_str(), 0755), 0);
  SurveyDb::writeFile(grids + "/Kept/qel_projv6.txt", "kept");
  struct Case {
    const char* what;
    std::string root, survey;
    const char* error;  // part of the one ERROR line, or none
  } const cases[] = {
      {"no set-up file for the projection", grids, "Missing", "cannot install"},
      {"survey folder cannot be made", blocked, "Missing", "cannot create the survey folder"},
      {"target already there", grids, "Kept", nullptr},
  };
  for (const Case& c : cases) {
    errors.clear();
    writeIni("[Common]\nGridDataRoot=" + c.root + "\n[ZQ60_1]\nCurrentSurvey=" + c.survey +
             "\nProjection=NoSuchProjection\n");
    CSurveyData survey;
    survey.LoadSurvey("ZQ60_1");
    // In every case, failures included, the returned path is the root plus "/" plus the survey
    // name plus "/qel_projv6.txt".
    EXPECT_EQ(survey.InstallProjectionFile().toStdString(), c.root + "/" + c.survey + "/qel_projv6.txt") << c.what;
    if (c.error == nullptr) {
      EXPECT_TRUE(errors.isEmpty()) << c.what;
    } else {
      ASSERT_EQ(errors.size(), 1) << c.what;
      EXPECT_TRUE(errors[0].contains(c.error)) << c.what << ": " << errors[0].toStdString();
    }
  }
  // The target that was already there keeps its content.
  EXPECT_EQ(SurveyDb::readFile(grids + "/Kept/qel_projv6.txt"), "kept");
}

}  // namespace
