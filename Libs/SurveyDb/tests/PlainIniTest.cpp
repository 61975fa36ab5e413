// Settings files read and written as plain text: what QSettings::IniFormat
// writes reads back the same here, what is written here reads back the same
// with IniFormat (Qt is the oracle both ways), and a value that IniFormat
// would decode from Qt's binary stream stays text.

#include "SurveyDb/PlainIni.h"
#include "SurveyDb/SurveyData.h"

#include "SurveyDbFixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QPoint>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QtGlobal>

#include <string>

using surveydb_fixture::SurveyDb;

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// Values of every kind the survey system's files hold, with the characters
// that need quotes or escapes, under keys that need escapes.
void fill(QSettings& s) {
  s.setValue("top", "at the root");
  s.setValue("General/x", "a group called General");
  s.setValue("Common/RawDataRoot", "C:/qeldata/raw/");
  s.setValue("Common/NumGridCells", 512);
  s.setValue("Common/AppendName", true);
  s.setValue("ZQ60_101/plain", "plain");
  s.setValue("ZQ60_101/comma", "with, comma");
  s.setValue("ZQ60_101/spaces", "  leading and trailing  ");
  s.setValue("ZQ60_101/quotes", "quote \" and backslash \\ and 'single'");
  s.setValue("ZQ60_101/separators", "semi;colon=equals");
  s.setValue("ZQ60_101/controls", QString("line\nbreak\ttab\r\x01\x7f") + QChar(0) + "7");
  s.setValue("ZQ60_101/at", "@at the start");
  s.setValue("ZQ60_101/atat", "@@two");
  s.setValue("ZQ60_101/variantText", "@Variant(not one)");
  s.setValue("ZQ60_101/unicode", QString::fromUtf8("\xC3\x86\xC3\xB8\xC3\xA5 \xE2\x82\xAC \xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"));
  s.setValue("ZQ60_101/empty", "");
  s.setValue("ZQ60_101/PreviousSurveys", QStringList{"Harbour:3", "b, c", " d ", "@e", ""});
  s.setValue("ZQ60_101/one", QStringList{"single"});
  s.setValue("ZQ60_101/none", QStringList{});
  s.setValue("ZQ60_101/sub/key", "nested");
  s.setValue(QString::fromUtf8("a b%c/\xC3\xA6 \xD0\xBA=;"), "odd key");
}

// Both read the same keys with the same texts and lists.
void expectSame(QSettings& a, QSettings& b) {
  ASSERT_EQ(a.allKeys(), b.allKeys());
  for (const QString& key : a.allKeys()) {
    SCOPED_TRACE(key.toStdString());
    const QVariant va = a.value(key), vb = b.value(key);
    EXPECT_EQ(va.isValid(), vb.isValid());
    EXPECT_EQ(va.userType() == QMetaType::QStringList, vb.userType() == QMetaType::QStringList);
    EXPECT_EQ(va.toString(), vb.toString());
    EXPECT_EQ(va.toStringList(), vb.toStringList());
  }
}

class PlainIniTest : public ::testing::Test {
 protected:
  PlainIniTest() : fx(false) { qInstallMessageHandler(quiet); }
  ~PlainIniTest() override { qInstallMessageHandler(nullptr); }
  QString file(const char* name) const { return QString::fromStdString(fx.dataFolder() + name); }
  SurveyDb fx;
};

TEST_F(PlainIniTest, ReadsWhatIniFormatWritesAndWritesWhatItReads) {
  {
    QSettings qt(file("qt.ini"), QSettings::IniFormat);
    fill(qt);
  }
  QSettings qtRead(file("qt.ini"), QSettings::IniFormat);
  QSettings plainRead(file("qt.ini"), plainIniFormat());
  expectSame(qtRead, plainRead);
  EXPECT_EQ(plainRead.value("ZQ60_101/variantText").toString(), "@Variant(not one)");

  {
    QSettings plain(file("plain.ini"), plainIniFormat());
    fill(plain);
  }
  QSettings qtBack(file("plain.ini"), QSettings::IniFormat);
  QSettings plainBack(file("plain.ini"), plainIniFormat());
  expectSame(qtRead, qtBack);
  expectSame(qtBack, plainBack);
}

TEST_F(PlainIniTest, HandWrittenFilesReadAsIniFormatReadsThem) {
  const std::string text =
      "\xEF\xBB\xBF; a comment\n"
      "[General]\nroot = value ; comment after\n"
      "[Survey]\r\n"
      "Quoted = \"  keeps, its spaces  \"  \r\n"
      "List = a , \"b,c\" ,d\\\n"
      " e\n"
      "Escapes=\\x41\\x4e\\101\\n\\q\\\\\n"
      "Key\\With%2FSlash%U00E6=x\n"
      "Utf8=\xC3\xA6\n"
      "NoEquals\n"
      "Multi=\"line\n"
      "two\"\n"
      "[%General]\nk=v\n"
      "[Broken\nafter=broken\n";
  SurveyDb::writeFile(fx.dataFolder() + "hand.ini", text);
  QSettings qt(file("hand.ini"), QSettings::IniFormat);
  QSettings plain(file("hand.ini"), plainIniFormat());
  expectSame(qt, plain);
  EXPECT_EQ(plain.value("Survey/Quoted").toString(), "  keeps, its spaces  ");
}

// A file of other programs ("gui.ini") rewritten here, with a key added: the
// values that IniFormat would build from their text read as that text here and
// come back to IniFormat as what it wrote (Qt is the oracle).
TEST_F(PlainIniTest, OtherProgramsValuesSurviveARewrite) {
  QByteArray everyByte;
  for (int i = 0; i < 256; ++i) everyByte += static_cast<char>(i);
  const QList<QPair<QString, QVariant>> values{
      {"Window/geometry", everyByte},
      {"Window/state", QByteArray("@Variant(")},
      {"Window/rect", QRect(-1, 2, 300, 400)},
      {"Window/size", QSize(640, 480)},
      {"Window/point", QPoint(-5, 7)},
      {"Window/when", QDateTime(QDate(2023, 11, 14), QTime(22, 13, 20), Qt::UTC)},
      {"Window/map", QVariantMap{{"a", 1}, {"b", QStringList{"x", "y"}}}},
      {"Window/mixed", QVariantList{1, QByteArray("raw"), "@text", QRect(1, 2, 3, 4)}},
      {"Window/atText", "@Rect(not one)"},
      {"RUNTIME/ActiveSounder", "ZQ60_101"},
      {"RUNTIME/number", 2.5}};
  // Each format on a file of its own: QSettings keeps what it read of a file
  // for the process, whatever the format.
  {
    QSettings qt(file("qt.ini"), QSettings::IniFormat);
    for (const auto& v : values) qt.setValue(v.first, v.second);
  }
  SurveyDb::writeFile(fx.dataFolder() + "gui.ini", SurveyDb::readFile(fx.dataFolder() + "qt.ini"));
  {
    QSettings plain(file("gui.ini"), plainIniFormat());
    EXPECT_EQ(plain.value("Window/rect").toString(), "@Rect(-1 2 300 400)");
    EXPECT_TRUE(plain.value("Window/map").toString().startsWith("@Variant("));
    EXPECT_EQ(plain.value("Window/geometry").toByteArray(), everyByte);
    EXPECT_EQ(plain.value("Window/atText").toString(), "@Rect(not one)");
    EXPECT_EQ(plain.value("RUNTIME/ActiveSounder").toString(), "ZQ60_101");
    EXPECT_EQ(plain.value("Window/mixed").toStringList().value(2), "@text");
    plain.setValue("RUNTIME/GRIDENGINE", 1);
  }
  fprintf(stderr, "FILE<%s>\n", SurveyDb::readFile(fx.dataFolder() + "gui.ini").c_str());
  SurveyDb::writeFile(fx.dataFolder() + "back.ini", SurveyDb::readFile(fx.dataFolder() + "gui.ini"));
  QSettings back(file("back.ini"), QSettings::IniFormat);
  for (const auto& v : values) EXPECT_EQ(back.value(v.first), v.second) << v.first.toStdString();
  EXPECT_EQ(back.value("RUNTIME/GRIDENGINE").toInt(), 1);
}

// Found by fuzzing: with IniFormat a "@Variant(...)" holding a list of 2^32 - 1
// items ended the process (std::bad_alloc) at the first look at the file.
TEST_F(PlainIniTest, VariantValuesStayText) {
  const std::string fuzzInput =
      "[Common5000\n"
      "\n"
      "[ZQ50C_7]\n"
      "Cu0C_7]\n"
      "CurrentSurvey=.\n"
      "Projection=usSurv$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$"
      "$$$$$$$$$$$$$eys=Fjobd:0\" Ola:x,\xDE"
      " Fjord:9, :,n?\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
      "e\"\n"
      "Comm.ent=@Variant(\\0\\0\\0\\tn@Variant(\\0\\0\\0\\x7f)\n";
  SurveyDb::writeFile(fx.dataFolder() + "SurveyInfo.ini", fuzzInput);
  {
    QSettings plain(file("SurveyInfo.ini"), plainIniFormat());
    const char expected[] = "@Variant(\0\0\0\tn@Variant(\0\0\0\x7f)";
    EXPECT_EQ(plain.value("ZQ50C_7/Comm.ent").toString(), QString::fromLatin1(expected, sizeof expected - 1));
  }
  CSurveyData survey;
  ASSERT_TRUE(survey.LoadSurvey("ZQ50C_7"));
  EXPECT_EQ(survey.GetCurrentSurvey(), "Fallback_ZQ50C_7");  // "." is no folder name
  EXPECT_TRUE(survey.SaveSurvey());
  QSettings again(file("SurveyInfo.ini"), plainIniFormat());
  EXPECT_EQ(again.value("ZQ50C_7/Comm.ent").toString().left(9), "@Variant(");
  EXPECT_EQ(again.value("ZQ50C_7/CurrLine").toInt(), 0);
}

// Found by fuzzing: IniFormat writes every group whose name is "general" in
// any case as "[%General]", so a rewrite merged "[%GenerAl]" into
// "[%General]" and lost its keys. Written with its own case, both groups come
// back, here and with IniFormat.
TEST_F(PlainIniTest, GroupsCalledGeneralInAnyCaseSurviveARewrite) {
  SurveyDb::writeFile(fx.dataFolder() + "gui.ini", "[%General]\nk=upper\n[%GenerAl]\nk=mixed\n");
  {
    QSettings plain(file("gui.ini"), plainIniFormat());
    plain.setValue("RUNTIME/GRIDENGINE", 1);
  }
  // Read as written (another name: QSettings keeps what it wrote in memory).
  SurveyDb::writeFile(fx.dataFolder() + "again.ini", SurveyDb::readFile(fx.dataFolder() + "gui.ini"));
  QSettings qt(file("again.ini"), QSettings::IniFormat);
  QSettings plain(file("again.ini"), plainIniFormat());
  expectSame(qt, plain);
  EXPECT_EQ(plain.value("General/k").toString(), "upper");
  EXPECT_EQ(plain.value("GenerAl/k").toString(), "mixed");
}

}  // namespace
