// The survey database object against the real ODBC data source "VQELDB"
// (unixODBC + SQLite ODBC driver) on a throw-away SQLite file.

#include "SurveyDb/DBoperations.h"

#include "Platform/SurveyDbSetup.h"
#include "SurveyDbFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using surveydb_fixture::SurveyDb;

namespace {

const std::string kParamsSql =
    "select pavr_path, pavr_argument_str, grid_num_of_cells_x, grid_num_of_cells_y, grid_size_of_cells_x, "
    "grid_size_of_cells_y, max_interpol_seconds, max_interpol_meters, ping_interval_treshold, best_fit_plane_index, "
    "grid_action, comment from pavr_all_parameters_v where processname=upper('";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string logFile(const SurveyDb& fx, const std::string& name, int n) {
  return fx.tempFolder() + "db_" + name + "_" + std::to_string(n) + ".txt";
}

class DbTest : public ::testing::Test {
 protected:
  SurveyDb fx;
  CDBoperations db{"PAVR"};

  void open() {
    testing::internal::CaptureStderr();
    const int rc = db.OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser,
                                   platform::surveyDbPassword().c_str(), nullptr);
    openMessages = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << openMessages << errorLog();
  }
  std::string errorLog() { return SurveyDb::readFile(logFile(fx, "PAVR", 0)); }
  std::string openMessages;
};

// ---------------------------------------------------------------- error-log ring

TEST(ErrorLogRing, TakesFirstMissingNumberAndDeletesTheNext) {
  struct Case {
    std::set<int> present;
    int written;
    int deleted;
  };
  std::set<int> all, firstFive, allButLast;
  for (int n = 0; n < 40; ++n) all.insert(n);
  for (int n = 0; n < 5; ++n) firstFive.insert(n);
  for (int n = 0; n < 39; ++n) allButLast.insert(n);
  firstFive.insert(6);
  const Case cases[] = {{all, 0, 1}, {firstFive, 5, 6}, {allButLast, 39, 0}, {{}, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    SurveyDb fx(false);
    for (int n : c.present) SurveyDb::writeFile(logFile(fx, "PAVR", n), "old " + std::to_string(n) + "\n");
    {
      CDBoperations db("PAVR");
      db.WriteLog("first line\n");
      db.WriteLog("100% second\n");  // never used as a format
      EXPECT_EQ(db.ErrorLogPath(), logFile(fx, "PAVR", c.written));
      EXPECT_EQ(SurveyDb::readFile(logFile(fx, "PAVR", c.written)), "first line\n100% second\n");
    }
    EXPECT_FALSE(exists(logFile(fx, "PAVR", c.deleted)));
    for (int n : c.present)
      if (n != c.written && n != c.deleted) {
        EXPECT_TRUE(exists(logFile(fx, "PAVR", n))) << n;
      }
  }
}

TEST(ErrorLogRing, SecondObjectTakesNextNumberAndLongNamesAreCut) {
  SurveyDb fx(false);
  const std::string longName(40, 'N');
  CDBoperations a(longName.c_str()), b(longName.c_str());
  EXPECT_EQ(std::string(a.Name()), std::string(31, 'N'));
  a.WriteLog("a\n");
  b.WriteLog("b\n");
  EXPECT_EQ(SurveyDb::readFile(logFile(fx, std::string(31, 'N'), 0)), "a\n");
  EXPECT_EQ(SurveyDb::readFile(logFile(fx, std::string(31, 'N'), 1)), "b\n");
}

TEST(ErrorLogRing, NeverWritesThroughALink) {
  SurveyDb fx(false);
  const std::string victim = fx.root() + "/victim";
  SurveyDb::writeFile(victim, "keep");
  for (int n = 0; n < 40; ++n) SurveyDb::writeFile(logFile(fx, "PAVR", n), "x");
  ::remove(logFile(fx, "PAVR", 0).c_str());
  ASSERT_EQ(::symlink(victim.c_str(), logFile(fx, "PAVR", 0).c_str()), 0);
  {
    CDBoperations db("PAVR");  // all 40 exist (one a link): number 0 is replaced by a plain file
    db.WriteLog("line\n");
  }
  EXPECT_EQ(SurveyDb::readFile(victim), "keep");
  EXPECT_EQ(SurveyDb::readFile(logFile(fx, "PAVR", 0)), "line\n");
}

// ---------------------------------------------------------------- connection

TEST(OpenDatabase, NullArgumentsAndUnknownSource) {
  SurveyDb fx;
  CDBoperations db("PAVR");
  EXPECT_EQ(db.OpenDatabase("VQELDB", "qeluser", nullptr, nullptr), -1);
  EXPECT_EQ(db.OpenDatabase(nullptr, "qeluser", "x", nullptr), -1);
  EXPECT_FALSE(db.IsConnected());
  EXPECT_EQ(db.OpenDatabase("NO_SUCH_DSN", "qeluser", "secret-pw", nullptr), -1);
  EXPECT_FALSE(db.IsConnected());
  // Queries on an object that is not connected fail at the allocation (506).
  tagSounderIdentity id{};
  EXPECT_EQ(db.GetSounderIdentity(id, "PAVR_ZQ60_101"), -1);
  const std::string log = SurveyDb::readFile(db.ErrorLogPath());
  EXPECT_EQ(log.rfind("506 (-2): SELECT DISTINCT soundertype", 0), 0u) << log;
  EXPECT_EQ(log.find("secret-pw"), std::string::npos);
}

// Descriptors of this process open on the file.
int openDescriptorsOn(const std::string& file) {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[4096];
    const ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (len > 0 && std::string(link, static_cast<size_t>(len)) == file) ++n;
  }
  return n;
}

TEST_F(DbTest, OpensDirectHandleAndReadsVersion) {
  fx.exec("INSERT INTO qel_version VALUES(7, 'old'), (8, 'Release 8')");
  open();
  EXPECT_TRUE(db.HasDirectHandle());
  EXPECT_NE(openMessages.find("SQLite specific, PAVR: Opened database " + fx.dbFile() + " successfully\n"),
            std::string::npos)
      << openMessages;
  EXPECT_NE(openMessages.find("SQLite specific, PAVR: Setting timeout 10000ms for database " + fx.dbFile() + "\n"),
            std::string::npos);
  EXPECT_EQ(openMessages.find(platform::surveyDbPassword()), std::string::npos);
  int version = -1;
  char* name = nullptr;
  ASSERT_EQ(db.GetDbVersion(version, name), 0);
  EXPECT_EQ(version, 8);  // the last row counts
  EXPECT_STREQ(name, "Release 8");
  delete[] name;

  // A last row without a name gives no name, not the row before's.
  fx.exec("INSERT INTO qel_version VALUES(9, NULL)");
  ASSERT_EQ(db.GetDbVersion(version, name), 0);
  EXPECT_EQ(version, 9);
  EXPECT_STREQ(name, "");
  delete[] name;
}

// Opening again closes the direct handle of the first opening.
TEST_F(DbTest, OpeningAgainKeepsOneDirectHandle) {
  open();
  const int once = openDescriptorsOn(fx.dbFile());
  ASSERT_GE(once, 1);
  open();
  open();
  EXPECT_TRUE(db.HasDirectHandle());
  EXPECT_EQ(openDescriptorsOn(fx.dbFile()), once);
}

// ReportResult looks at the last return code only: success and no data pass,
// a failure writes the step line.
TEST_F(DbTest, ReportResultFollowsTheLastReturnCode) {
  EXPECT_EQ(db.ReportResult(1, "nothing yet"), 0);
  tagSounderIdentity id{};
  EXPECT_EQ(db.GetSounderIdentity(id, "PAVR_ZQ60_101"), -1);  // not connected: the allocation fails
  const std::string before = SurveyDb::readFile(db.ErrorLogPath());
  EXPECT_EQ(db.ReportResult(42, "the statement"), -1);
  EXPECT_EQ(SurveyDb::readFile(db.ErrorLogPath()), before + "42 (-2): the statement\n");
  open();
  int type = 0, logging = 0;
  EXPECT_EQ(db.GetMessageType(999, type, logging), -1);  // no data
  const std::string after = SurveyDb::readFile(db.ErrorLogPath());
  EXPECT_EQ(db.ReportResult(43, "no data"), 0);
  fx.addMessage(1, 1, "one", 1, 1);
  EXPECT_EQ(db.GetMessageType(1, type, logging), 0);
  EXPECT_EQ(db.ReportResult(44, "success"), 0);
  EXPECT_EQ(SurveyDb::readFile(db.ErrorLogPath()), after);
}

TEST_F(DbTest, LogNameReplacesTheName) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(db.OpenDatabase("VQELDB", "qeluser", "quibex4", "AnotherNameThatIsLongerThan31Characters"), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(db.Name(), "AnotherNameThatIsLongerThan31Ch");
}

// ---------------------------------------------------------------- configuration queries

TEST_F(DbTest, SounderIdentityAndProcessParameters) {
  fx.addProcess(11, "PAVR_ZQ60_101", 3, 60, 101);
  fx.addProcessParameters(11, "C:/pavr", "-x", {1, 2, 3, 4, 5, 6, 7, 8}, "keep", std::string(150, 'c'));
  open();

  tagSounderIdentity id{};
  ASSERT_EQ(db.GetSounderIdentity(id, "PAVR_ZQ60_101"), 0);
  EXPECT_EQ(id.soundertype, 60);
  EXPECT_EQ(id.serialnumber, 101);
  id = {5, 5};
  ASSERT_EQ(db.GetSounderIdentity(id, "PAVR_NONE"), 0);
  EXPECT_EQ(id.soundertype, 0);
  EXPECT_EQ(id.serialnumber, 0);

  tagProcessParameters p{};
  std::strcpy(p.spare_str, "mine");
  ASSERT_EQ(db.GetProcessParameters(p, "pavr_zq60_101"), 0);  // matched in upper case
  EXPECT_STREQ(p.pavr_path, "C:/pavr");
  EXPECT_STREQ(p.pavr_argument_str, "-x");
  EXPECT_EQ(p.grid_num_of_cells_x, 1);
  EXPECT_EQ(p.best_fit_plane_index, 8);
  EXPECT_STREQ(p.grid_action, "keep");
  EXPECT_EQ(std::string(p.comment), std::string(100, 'c'));  // longer than the column: cut, accepted
  EXPECT_STREQ(p.spare_str, "mine");

  EXPECT_EQ(db.GetProcessParameters(p, "PAVR_NONE"), -1);
  EXPECT_EQ(errorLog(), "505: (SQL_NO_DATA): " + kParamsSql + "PAVR_NONE')\n");
}

TEST_F(DbTest, DatagramDistributionRows) {
  fx.addProcess(11, "PAVR_ZQ60_101", 3, 60, 101);
  fx.addDatagramDist(1, 60, 101, "#MRZ", "127.0.0.1", 4001, 0, 1, 2, 0);
  fx.addDatagramDist(2, 60, 101, "XYZ", "10.0.0.1", 65535, 1, 3, 500, 1);
  fx.addDatagramDist(3, 60, 102, "#SPO", "x", 1, 0, 0, 0, 0);
  open();
  tagDatagramDist* rows = nullptr;
  int count = -1;
  ASSERT_EQ(db.GetDatagramDistribution(60, 101, rows, count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(rows[0].conf_id, 1u);
  EXPECT_STREQ(rows[0].datagram, "#MRZ");
  EXPECT_STREQ(rows[1].ip, "10.0.0.1");
  EXPECT_EQ(rows[1].port, 65535u);
  EXPECT_EQ(rows[1].distr_mode, 3);
  EXPECT_EQ(rows[1].distr_param, 500);
  EXPECT_EQ(rows[1].intern, 1);
  EXPECT_EQ(rows[1].sendTiming, 0);
  std::free(rows);

  rows = reinterpret_cast<tagDatagramDist*>(0x1);
  ASSERT_EQ(db.GetDatagramDistribution(50, 1, rows, count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(rows, nullptr);
}

TEST_F(DbTest, RegisterProcessKeepsOneRowAndStoresQuotes) {
  open();
  ASSERT_EQ(db.RegisterProcess(100, "PAVR_ZQ60_101"), 0);
  ASSERT_EQ(db.RegisterProcess(200, "PAVR_ZQ60_101"), 0);
  ASSERT_EQ(db.RegisterProcess(300, "PAVR_O'Brien'); DROP TABLE pid_list; --"), 0);
  auto rows = fx.query("SELECT pid, proc_name FROM pid_list ORDER BY pid");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (surveydb_fixture::Row{"200", "PAVR_ZQ60_101"}));
  EXPECT_EQ(rows[1], (surveydb_fixture::Row{"300", "PAVR_O'Brien'); DROP TABLE pid_list; --"}));
}

TEST_F(DbTest, ReadTokenOfEveryKind) {
  fx.addToken("TAIL_ID", 3);
  fx.addToken("GAIN", 0.25);
  fx.addToken("TALKER", "GP");
  open();
  struct Case {
    const char* name;
    int result;
    int type;
  };
  for (const Case& c : {Case{"tail_id", 0, 2}, Case{"GAIN", 0, 1}, Case{"Talker", 0, 3}, Case{"MISSING", -1, 0},
                        Case{"X') OR ('1'='1", -1, 0}}) {
    SCOPED_TRACE(c.name);
    tagTokenValue v{};
    EXPECT_EQ(db.ReadToken(c.name, v), c.result);
    EXPECT_EQ(v.type, c.type);
    if (c.type == 1) {
      EXPECT_DOUBLE_EQ(v.floatValue, 0.25);
    } else if (c.type == 2) {
      EXPECT_EQ(v.intValue, 3);
    } else if (c.type == 3) {
      EXPECT_STREQ(v.stringValue, "GP");
    }
  }
  // Only an integer token reads as a number: "GP" is not 20551, 0.1 not the
  // low half of its double.
  fx.addToken("RATIO", 0.1);
  for (const auto& [name, value] : {std::pair<const char*, int>{"TAIL_ID", 3}, {"MISSING", 0}, {"TALKER", 0},
                                    {"RATIO", 0}, {"GAIN", 0}}) {
    EXPECT_EQ(db.ReadTokenInt(name), value) << name;
  }

  // A value table that cannot be queried only means "not in this table".
  fx.exec("DROP TABLE float_values");
  for (const Case& c : {Case{"TAIL_ID", 0, 2}, Case{"GAIN", -1, 0}}) {
    SCOPED_TRACE(c.name);
    tagTokenValue v{};
    EXPECT_EQ(db.ReadToken(c.name, v), c.result);
    EXPECT_EQ(v.type, c.type);
  }
  EXPECT_EQ(db.ErrorLogPath(), std::string());  // nothing logged
}

// ---------------------------------------------------------------- operator messages

TEST_F(DbTest, MessageTextsAndTypes) {
  fx.addMessage(100, 1, "Gr\xE6" "d \\u00e6 \\n", 2, 5);
  fx.addMessage(101, 1, std::string(500, 'm'), 0, 0);
  open();
  char* text = db.GetMessageText(100, 1);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Gr\xC3\xA6" "d \xC3\xA6 n");
  std::free(text);
  text = db.GetMessageText(101, 1);  // longer than the column: the first 399 characters
  EXPECT_EQ(std::string(text), std::string(399, 'm'));
  std::free(text);
  text = db.GetMessageText(999, 1);
  EXPECT_STREQ(text, "**** Error retrieving message no: 999 from database ****\r\n");
  std::free(text);

  int type = -1, logging = -1;
  ASSERT_EQ(db.GetMessageType(100, type, logging), 0);
  EXPECT_EQ(type, 2);
  EXPECT_EQ(logging, 5);
  EXPECT_EQ(db.GetMessageType(999, type, logging), -1);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(errorLog(), "505: (SQL_NO_DATA): select type,typeLogging from messages where number = 999\n");
}

// One arrival: time, number, text, noText, expected result, expected suppression.
struct Arrival {
  int time;
  int ms;
  int number;
  const char* text;
  bool noText;
  int result;
  bool suppressed;
};

TEST_F(DbTest, ArrivalStampsAndRepeatSuppression) {
  fx.addMessage(586, 3, "Started", 1, 1);
  open();
  const Arrival steps[] = {
      {120000, 0, 586, " ", true, 43200000, false},   // first arrival
      {120005, 0, 586, " ", true, 0, true},           // within 10 s, no text: suppressed
      {120010, 0, 586, " ", true, 43210000, false},   // 10 s after the stored stamp
      {120011, 0, 700, "a", false, 43211000, false},  // another number
      {120012, 0, 700, "a", false, 0, true},          // same text within the window
      {120013, 0, 700, "b", false, 43213000, false},  // new text within the window
      {120040, 0, 700, "c", false, 43240000, false},  // after the window: text not recorded
      {120045, 0, 700, "c", false, 43245000, false},  // compared with "b": inserted, now recorded
      {120046, 0, 700, "c", false, 0, true},
      {130000, 0, 801, "x", false, 46800000, false},  // two numbers in one millisecond
      {130000, 0, 802, "y", false, 46800001, false},
      {235959, 999, 803, "x", false, 86399999, false},
      {235959, 999, 804, "y", false, 86399999, false},  // plus 1, then minus 1
      {0, 0, 805, "m", false, 0, false},                // midnight: logged with stamp 0, not suppressed
  };
  for (const Arrival& a : steps) {
    SCOPED_TRACE(std::to_string(a.number) + " at " + std::to_string(a.time));
    bool suppressed = !a.suppressed;
    EXPECT_EQ(db.InsertArrivedMessage(20260101, a.time, a.ms, a.number, a.text, a.noText, &suppressed), a.result);
    EXPECT_EQ(suppressed, a.suppressed);
  }
  EXPECT_EQ(fx.query("SELECT count(*) FROM arrivedMessages")[0][0], "11");
  EXPECT_EQ(fx.query("SELECT millisecSinceMidnight FROM arrivedMessages WHERE number=805")[0][0], "0");
}

TEST_F(DbTest, FailedInsertRecordsNoStamp) {
  open();
  fx.exec("DROP TABLE arrivedMessages");
  EXPECT_EQ(db.InsertArrivedMessage(20260101, 120000, 0, 586, " ", true), -1);
  EXPECT_NE(errorLog().find("505 (-1): INSERT INTO arrivedMessages(dateYYYYMMDD,millisecSinceMidnight,number) "
                            "values (20260101,43200000,586)\n"),
            std::string::npos)
      << errorLog();
  fx.exec("CREATE TABLE arrivedMessages(dateYYYYMMDD INTEGER, millisecSinceMidnight INTEGER, number INTEGER)");
  // The failed arrival did not count: a repeat within the window is logged.
  EXPECT_EQ(db.InsertArrivedMessage(20260101, 120001, 0, 586, " ", true), 43201000);
}

TEST_F(DbTest, ArrivalStringsStoreQuotesAndCutAt400) {
  open();
  const std::string quoted = "It's 'quoted'";
  EXPECT_EQ(db.InsertArrivedMessageString(20260101, 5, 3, quoted.c_str()), 0);
  char longText[451];
  std::memset(longText, 'L', 450);
  longText[450] = '\0';
  EXPECT_EQ(db.InsertArrivedMessageString(20260101, 6, 3, longText), 0);
  EXPECT_EQ(std::strlen(longText), 450u);  // cut in a copy: the caller's writable buffer is untouched
  auto rows = fx.query("SELECT mess FROM arrivedMessagesString ORDER BY millisecSinceMidnight");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], quoted);
  EXPECT_EQ(rows[1][0], std::string(400, 'L'));
}

TEST_F(DbTest, ArrivedMessagesMergeTheMatchingFormattedText) {
  fx.addToken("FELMAR_LANG", 1);  // names are kept in upper case
  fx.addToken("MAIN_W_LOGGING_STATUS_ON_OFF", 1);
  fx.addMessage(10, 1, "plain ten", 2, 6);
  fx.addMessage(11, 1, "plain eleven", 3, 7);
  fx.addMessage(20, 3, "only in language 3", 4, 8);
  // Arrivals in the window from 00:00:01.500: number 20 has no text in language 1, so it is
  // not in the first list, but its formatted text heads the second; number 10 arrived twice
  // in one millisecond (two processes), with one formatted text for that millisecond.
  fx.exec("INSERT INTO arrivedMessages VALUES (20260101, 1000, 10), (20260101, 1800, 20), (20260101, 2000, 11), "
          "(20260101, 3000, 10), (20260101, 3000, 10), (20260102, 500, 11)");
  fx.exec("INSERT INTO arrivedMessagesString VALUES (20260101, 1800, 1, 'formatted X'), "
          "(20260101, 2000, 1, 'formatted B'), (20260101, 3000, 1, 'formatted C')");
  open();
  auto list = db.GetArrivedMessages(20260101, 0, 1500, 20260102, 0, 0);
  ASSERT_EQ(list.size(), 3u);
  auto it = list.begin();
  EXPECT_EQ(it->milliseconds, 0);
  EXPECT_EQ(it->timeHHMMSS, 2);
  EXPECT_EQ(it->type, 7);  // logging on: typeLogging
  EXPECT_STREQ(it->text, "formatted B");
  ++it;
  EXPECT_EQ(it->timeHHMMSS, 3);
  EXPECT_EQ(it->number, 10);
  EXPECT_STREQ(it->text, "formatted C");
  // The formatted text was taken by the first arrival of that millisecond (and X, which
  // matched nothing, is still unused): the second keeps its catalogue text.
  ++it;
  EXPECT_EQ(it->timeHHMMSS, 3);
  EXPECT_STREQ(it->text, "plain ten");
}

// The logging switch stored as the text "0" is not an integer token: logging
// is off (the text's byte 48 would read as on). A NULL type reads as 0, not
// as the row before's.
TEST_F(DbTest, ArrivedMessagesReadOnlyIntegerTokensAndClearNullColumns) {
  fx.addToken("FELMAR_LANG", 1);
  fx.addToken("MAIN_W_LOGGING_STATUS_ON_OFF", "0");
  fx.addMessage(10, 1, "ten", 2, 6);
  fx.exec("INSERT INTO messages(number, lang, mess, type, typeLogging) VALUES (12, 1, 'twelve', NULL, NULL)");
  fx.exec("INSERT INTO arrivedMessages VALUES (20260101, 1000, 10), (20260101, 2000, 12)");
  open();
  const auto list = db.GetArrivedMessages(20260101, 0, 0, 20260101, 235959, 999);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.front().number, 10);
  EXPECT_EQ(list.front().type, 2);  // logging off: the type column
  EXPECT_EQ(list.back().number, 12);
  EXPECT_EQ(list.back().type, 0);
  EXPECT_STREQ(list.back().text, "twelve");
}

TEST_F(DbTest, DisabledPopupsPerUser) {
  fx.exec("INSERT INTO users VALUES (1, 'VT user'), (2, 'other')");
  open();
  tagDisabledPopup popup{};
  popup.type = 3;
  popup.number = 586;
  std::strcpy(popup.message, "Don't show 'this'");
  EXPECT_EQ(db.DisablePopup("VT user", popup), 0);
  EXPECT_EQ(db.DisablePopup("nobody", popup), -1);
  tagDisabledPopup* rows = nullptr;
  int count = 0;
  ASSERT_EQ(db.GetDisabledPopups("VT user", rows, count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rows[0].id, 1);
  EXPECT_EQ(rows[0].number, 586);
  EXPECT_STREQ(rows[0].message, "Don't show 'this'");
  std::free(rows);
  EXPECT_EQ(db.DeleteDisabledPopups("VT user"), 0);
  EXPECT_EQ(db.DeleteDisabledPopups("VT user"), 0);  // nothing left: still success
  ASSERT_EQ(db.GetDisabledPopups("VT user", rows, count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(rows, nullptr);
}

}  // namespace
