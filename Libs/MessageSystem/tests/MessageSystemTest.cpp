// The operator alert service: sentences on the fixed alert ports 25035 and
// 4817 (in a network namespace of its own), processing-unit messages, the
// response side with the survey database, and the edge copy through the
// proxy layer to a loopback HTTP capture server.

#include "MessageSystem/MessageSystem.h"

#include "QELProxy/QELProxy.h"
#include "SurveyDb/DBoperations.h"
#include "SurveyDb/Messages.h"

#include "EdgeTestSupport.h"
#include "Platform/SurveyDbSetup.h"
#include "SurveyDbFixture.h"
#include "netpeers/http_capture.h"
#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using netpeers::in_private_netns;
using surveydb_fixture::SurveyDb;

namespace {

// ---- the runs in a network namespace of their own (each a fresh process)

TEST(AlertRuns, SentencesAndResponses) {
  // Outside the namespace each run starts a fresh process in a private network namespace with the
  // given test filter and expects it to exit 0; inside that process these wrappers skip, so they
  // start no runs of their own.
  if (in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(netpeers::run_in_private_netns("Alerts.*"), 0);
}
// A process of its own, so the service is made for the first time inside the test.
TEST(AlertRuns, FirstAlertClearsTheDisabledPopups) {
  if (in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(netpeers::run_in_private_netns("AlertsStartup.*"), 0);
}
// The database tests share one process, and with it one service, check window and gate hash.
TEST(AlertRuns, SurveyDatabase) {
  if (in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(netpeers::run_in_private_netns("AlertsDb.*"), 0);
}
// Alone in its process, as it sets environment variables and resets the proxy layer.
TEST(AlertRuns, EdgeCopy) {
  if (in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(netpeers::run_in_private_netns("AlertsEdge.*"), 0);
}

// ---- formatting (no sends)

// A "gui.ini" value that QSettings::IniFormat could not read without ending
// the process reads as its text.
TEST(AlertFormat, ActiveSounderOfACraftedGuiIniIsText) {
  // Written where GetActiveSounder reads gui.ini, and read back through it.
  SurveyDb fx(false);
  SurveyDb::writeFile(fx.dataFolder() + "gui.ini", SurveyDb::craftedGuiIni());
  // The expected bytes hold NULs, so the length comes from sizeof minus the terminator rather than
  // from the first NUL.
  const char expected[] = "@Variant(\0\0\0\tn@Variant(\0\0\0\x7f)";
  EXPECT_EQ(MessageSystem::GetActiveSounder(), QString::fromLatin1(expected, sizeof expected - 1));
}

// The check window's ends: the time never steps back, also across a
// second's boundary (the seconds and the milliseconds are one reading of the
// clock), with and without the message log attached.
TEST(AlertFormat, CurrentTimeNeverStepsBackAcrossASecond) {
  CMessages log;
  // First without a message log (system clock), then with one, whose corrected time
  // CurrentDateTime uses instead.
  for (CMessages* attached : {static_cast<CMessages*>(nullptr), &log}) {
    SCOPED_TRACE(attached ? "message log attached" : "no message log");
    MessageSystem::AttachSurveyData(nullptr, attached);
    auto stamp = [] {
      int date = 0, ms = 0;
      MessageSystem::CurrentDateTime(date, ms);
      // The date times 10^8 plus the milliseconds of the day still orders across midnight, since a
      // day has fewer than 10^8 ms (86,400,000).
      return static_cast<long long>(date) * 100000000LL + ms;
    };
    for (int boundary = 0; boundary < 2; ++boundary) {
      // From a few milliseconds before the next second to a few after it.
      const auto now = std::chrono::system_clock::now();
      const auto second = std::chrono::ceil<std::chrono::seconds>(now);
      std::this_thread::sleep_until(second - 5ms);
      long long last = stamp();
      int back = 0;
      while (std::chrono::system_clock::now() < second + 10ms) {
        const long long next = stamp();
        if (next < last) ++back;
        last = next;
      }
      EXPECT_EQ(back, 0);
    }
  }
  // Detached so later tests in this process do not use the local log after it is gone.
  MessageSystem::AttachSurveyData(nullptr, nullptr);
}

TEST(AlertFormat, KeyIsTheMd5OfTheUtf8Text) {
  // The key the processing-unit test below expects for "(V-Controller) hello".
  EXPECT_EQ(MessageSystem::MessageKey("(V-Controller) hello"), "2f12368a61f41cdfac2d7edfa0e0c9ff");
  EXPECT_EQ(MessageSystem::MessageKey(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MessageSystem::MessageKey(QString::fromUtf8("\xc3\xa9")), "66ddcd97cfdeabb2f6fb8a999b4bc76f");
}

TEST(AlertFormat, OnlyLevelsAwaitingAnAnswerAreGated) {
  MessageSystem* ms = MessageSystem::instance();
  // Time 1 and an empty title give a fully predictable sentence; each case checks the sentence and
  // whether it was kept, with 101 to 103 lying between the two gated ranges.
  struct Case {
    int level;
    bool kept;
  } cases[] = {{-5, false}, {0, false}, {3, false}, {4, true},   {50, true},
               {100, true}, {101, false}, {103, false}, {104, true}, {1000, true}};
  for (const Case& c : cases) {
    const QString key = QString("gate-%1").arg(c.level);
    const QString sentence = ms->FormatAlert(c.level, "", "t", 1, key);
    EXPECT_EQ(sentence, QString("$VTQEL,470,%1,1,%2,QEL Message,t\n\r").arg(key).arg(c.level));
    EXPECT_EQ(ms->gatedSentence(key), c.kept ? sentence : QString()) << c.level;
  }
  // A later alert with the same key replaces the kept one.
  const QString replaced = ms->FormatAlert(4, "T", "new", 2, "gate-4");
  EXPECT_EQ(ms->gatedSentence("gate-4"), replaced);
}

TEST(AlertFormat, TextsAreMadeFitForTheLineFramedSentence) {
  // The length 12 keeps the NUL in the string; CR and LF become two blanks, the NUL one blank, "$"
  // and "*" vanish and the comma stays.
  EXPECT_EQ(MessageSystem::CleanText(QString::fromLatin1("a\r\nb\0c$d*e,f", 12), 100), "a  b cde,f");
  EXPECT_EQ(MessageSystem::CleanText(QString(20, 'x'), 5), "xxxxx");
  // Dropped characters do not count against the limit.
  EXPECT_EQ(MessageSystem::CleanText("$$**x", 1), "x");
  MessageSystem* ms = MessageSystem::instance();
  // "%1" in a text is not a placeholder of the sentence.
  EXPECT_EQ(ms->FormatAlert(3, "%2", "%1 %3", 9, "%5"), "$VTQEL,470,%5,9,3,%2,%1 %3\n\r");
  // With "$" dropped and the newlines blanked, the forged text cannot start a sentence of its own.
  EXPECT_EQ(ms->FormatAlert(3, "T\n", "forged\n\r$VTQEL,24,", 9, "k"),
            "$VTQEL,470,k,9,3,T ,forged  VTQEL,24,\n\r");
}

// ---- sentences on the alert ports

class AlertPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
    // Both fixed ports are free only inside the private namespace.
    mainApp = std::make_unique<netpeers::udp_listener>(25035);
    alertPort = std::make_unique<netpeers::udp_listener>(4817);
  }
  // The next sentence, which must arrive on both ports alike ("" when none).
  std::string next() {
    // Up to 2 s on each port, and the same sentence must come on both.
    const auto a = mainApp->receive(2s);
    const auto b = alertPort->receive(2s);
    EXPECT_TRUE(a.has_value() && b.has_value());
    if (!a || !b) return std::string();
    EXPECT_EQ(*a, *b);
    return *a;
  }
  // True when no sentence arrives within a short wait.
  bool quiet() { return !mainApp->receive(200ms).has_value() && !alertPort->receive(1ms).has_value(); }

  // Made on first use, so that a test can attach the database before.
  static MessageSystem* ms() { return MessageSystem::instance(); }

  std::unique_ptr<netpeers::udp_listener> mainApp, alertPort;
};

// Named for the "Alerts.*" filter of the run.
class Alerts : public AlertPorts {};

TEST_F(Alerts, LevelThreeAlertWithoutKeyOrTitle) {
  // Level 3 is not gated, so the count must not change.
  const int gated = ms()->gatedCount();
  const QString text = QString::fromUtf8("PAVR(m1) error response from Gateway: gridbuilder/depthdata({\"a\":1,\"b\":2}) \xc3\xa9");
  const QString key = ms()->PostAlert(3, "", text);
  EXPECT_EQ(key, MessageSystem::MessageKey(text));
  const std::string got = next();
  // A 32-digit hexadecimal key and a 13-digit millisecond time.
  static const QRegularExpression form("^\\$VTQEL,470,([0-9a-f]{32}),(\\d{13}),3,QEL Message,(.*)\\n\\r$",
                                       QRegularExpression::DotMatchesEverythingOption);
  // Read as Latin-1, the é the service sent as one byte compares equal to the text.
  const auto m = form.match(QString::fromLatin1(got.data(), int(got.size())));
  ASSERT_TRUE(m.hasMatch()) << got;
  EXPECT_EQ(m.captured(1), key);
  EXPECT_EQ(m.captured(3), text);  // commas kept, sent as Latin-1
  EXPECT_EQ(got.back() == '\r' && got[got.size() - 2] == '\n', true);
  // The stamp must lie within 5 s of now.
  EXPECT_NEAR(m.captured(2).toLongLong(), QDateTime::currentMSecsSinceEpoch(), 5000);
  EXPECT_EQ(ms()->gatedCount(), gated);
}

TEST_F(Alerts, RaisedOnAThreadWithoutEventLoopGoesOutAtOnce) {
  // The thread has no event loop; the sentence is on the ports once join returns, because the
  // signal runs its slot directly.
  std::thread([] { MessageSystem::instance()->PostAlert(3, "Grid", "upload failed"); }).join();
  const std::string got = next();
  EXPECT_NE(got.find(",3,Grid,upload failed\n\r"), std::string::npos) << got;
}

TEST_F(Alerts, ForgedLinesAreBrokenAndLongTextsCut) {
  // 19 Latin-1 characters including the NUL, then 3000 x.
  const QString text = QString::fromLatin1("reply\r\n$VTQEL,24,\0*", 19) + QString(3000, 'x');
  const QString key = ms()->PostAlert(3, "Ti\ntle$*", text);
  const std::string got = next();
  EXPECT_EQ(got.find('\n'), got.size() - 2);
  EXPECT_EQ(got.find('\r'), got.size() - 1);
  EXPECT_EQ(got.find('\0'), std::string::npos);
  // The only "$" is the sentence's own, at position 0.
  EXPECT_EQ(got.rfind('$'), 0u);
  EXPECT_EQ(got.find('*'), std::string::npos);
  // Cleaning leaves "reply", two blanks, "VTQEL,24," and one blank for the NUL, 17 characters with
  // "*" dropped; the cut at 1000 leaves 983 x.
  const QString cleaned = "reply  VTQEL,24, " + QString(MessageSystem::kMaxTextLength - 17, 'x');
  EXPECT_EQ(key, MessageSystem::MessageKey(cleaned));
  // The title "Ti\ntle$*" arrives as "Ti tle".
  const std::string tail = ",3,Ti tle," + cleaned.toStdString() + "\n\r";
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
}

TEST_F(Alerts, ProcessingUnitMessages) {
  const auto md5 = [](const char* t) { return MessageSystem::MessageKey(t).toStdString(); };
  struct Case {
    std::string telegram;
    std::string sentence;  // "" when nothing is sent
  } cases[] = {
      {"$VTQEL,499,ZQ,TIME=5,LEVEL=1,MSG=hello",
       "$VTQEL,470,2f12368a61f41cdfac2d7edfa0e0c9ff,5,2,QEL Message,(V-Controller) hello\n\r"},
      {"$VTQEL,499,ZQ,TIME=7.9,LEVEL=0,MSG=x\r\n",
       "$VTQEL,470," + md5("(V-Controller) x") + ",7,1,QEL Message,(V-Controller) x\n\r"},
      {"$VTQEL,499,ZQ,TIME=7,LEVEL=2,MSG=x", "$VTQEL,470," + md5("(V-Controller) x") + ",7,3,QEL Message,(V-Controller) x\n\r"},
      {"$VTQEL,499,ZQ,TIME=7,LEVEL=3,MSG=x", "$VTQEL,470," + md5("(V-Controller) x") + ",7,3,QEL Message,(V-Controller) x\n\r"},
      {"$VTQEL,499,ZQ,TIME=7,MSG=x", ""},
      {"$VTQEL,499,ZQ", ""},
      {"$VTQEL,499,1700000000123.9,3,Pump stopped,Pump",
       "$VTQEL,470," + md5("Pump stopped") + ",1700000000123,3,Pump,Pump stopped\n\r"},
      {"$VTQEL,499,12,3,text,Title,K1", "$VTQEL,470,K1,12,3,Title,text\n\r"},
      {"$VTQEL,499,12,3,te$xt,Ti*tle,K$1", "$VTQEL,470,K1,12,3,Title,text\n\r"},
      {"$VTQEL,499,12,3,text", ""},
      {"$VTQEL,499,12,3", ""},
      {"$VTQEL,499", ""},
      {"$VTQEL,33,12,3,text,Title", ""},
      {"$VTQEL", ""},
      {"VTQEL,499,12,3,text,Title", ""},
  };
  // Each telegram yields one sentence or nothing within quiet()'s wait: LEVEL 0 to 2 go up by one
  // and 3 stays, a time's fraction is cut, a missing LEVEL or too few fields are refused, a given
  // key is cleaned, and other numbers or a missing "$" are ignored.
  for (const Case& c : cases) {
    Q_EMIT ms()->socketMessage(QByteArray::fromStdString(c.telegram));
    if (c.sentence.empty())
      EXPECT_TRUE(quiet()) << c.telegram;
    else
      EXPECT_EQ(next(), c.sentence) << c.telegram;
  }
  // A time that is no number in range means now.
  Q_EMIT ms()->socketMessage("$VTQEL,499,1e300,3,text,Title,K3");
  // 1e300 is out of range, so the sentence carries the current 13-digit time.
  const std::string got = next();
  static const QRegularExpression now("^\\$VTQEL,470,K3,\\d{13},3,Title,text\\n\\r$");
  EXPECT_TRUE(now.match(QString::fromStdString(got)).hasMatch()) << got;
}

TEST_F(Alerts, ResponsesCallTheRegisteredCallbacksOnce) {
  std::vector<std::string> calls;
  // Both callbacks share the key 1234; the second alert replaces the gated sentence, as the check
  // for "check again" shows.
  ms()->PostAlert(5, "Pump", "Pump failure, check", [&](int r) { calls.push_back("first " + std::to_string(r)); }, "1234");
  ms()->PostAlert(5, "Pump", "Pump failure, check again",
                [&](int r) {
                  calls.push_back("second " + std::to_string(r));
                  // A callback may raise an alert of its own.
                  MessageSystem::instance()->PostAlert(3, "", "answered");
                },
                "1234");
  // Both sentences are taken off the ports so they are not mistaken for later ones.
  next();
  next();
  EXPECT_NE(ms()->gatedSentence("1234").indexOf("check again"), -1);

  // Both callbacks run in registration order with the response 7, and the second one's own alert
  // goes out too.
  Q_EMIT ms()->alertRespons({"key=1234", "response=7", "kind=0"});
  EXPECT_EQ(calls, (std::vector<std::string>{"first 7", "second 7"}));
  EXPECT_NE(next().find(",3,QEL Message,answered\n\r"), std::string::npos);
  // The response removed the key from the gate hash.
  EXPECT_TRUE(ms()->gatedSentence("1234").isEmpty());

  // The key is no longer awaited: a level-2 alert says so, and nobody is called.
  Q_EMIT ms()->alertRespons({"key=1234", "response=8", "kind=0"});
  const std::string unknown = next();
  const std::string text = "Message does not exist inn gate hash. Callback not registered.";
  // 44 characters: "$VTQEL,470," (11), the 32-digit MD5 key and the comma.
  EXPECT_EQ(unknown.substr(0, 44), "$VTQEL,470," + MessageSystem::MessageKey(QString::fromStdString(text)).toStdString() + ",");
  EXPECT_NE(unknown.find(",2,ZqExec," + text + "\n\r"), std::string::npos) << unknown;
  EXPECT_EQ(calls.size(), 2u);

  // A response without its three items is refused.
  Q_EMIT ms()->alertRespons({"key=1234", "response=8"});
  Q_EMIT ms()->alertRespons({});
  // Refused responses are only logged, so nothing is sent.
  EXPECT_TRUE(quiet());
}

// ---- with the survey database

class DbAlerts : public AlertPorts {
 protected:
  void SetUp() override {
    AlertPorts::SetUp();
    if (IsSkipped()) return;
    // The fixture holds two operator messages, 586 and 587, which the checks below raise at levels
    // 4 and 3, and two users, of which 'VT user' has id 1.
    fx = std::make_unique<SurveyDb>();
    fx->addToken("FELMAR_LANG", 1);
    fx->addMessage(586, 1, "Disk full", 4, 6);
    fx->addMessage(587, 1, "Pump stopped", 3, 6);
    fx->exec("INSERT INTO users VALUES (1, 'VT user'), (2, 'other')");
  }
  // The service keeps raw pointers to db and log, which go with the fixture; detaching keeps later
  // tests in the process from reaching them.
  void TearDown() override { MessageSystem::AttachSurveyData(nullptr, nullptr); }
  void open() {
    // OpenDatabase's stderr output is captured and dropped.
    testing::internal::CaptureStderr();
    ASSERT_EQ(db.OpenDatabase("VQELDB", "qeluser", platform::surveyDbPassword().c_str(), nullptr), 0);
    testing::internal::GetCapturedStderr();
    log.SetDatabase(&db);
  }
  // An arrival of message number, stamped now (UTC).
  void arrive(int number) {
    // Stamped in UTC as date and milliseconds of the day, the form CurrentDateTime gives the check
    // window.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    fx->exec("INSERT INTO arrivedMessages VALUES (?, ?, ?)",
             {now.date().toString("yyyyMMdd").toInt(), now.time().msecsSinceStartOfDay(), number});
    // The pause keeps arrivals apart and before the check's end time.
    std::this_thread::sleep_for(20ms);
  }
  std::vector<surveydb_fixture::Row> popups() {
    return fx->query("SELECT id, type, number, message FROM disabled_popup_mess ORDER BY number");
  }

  std::unique_ptr<SurveyDb> fx;
  CDBoperations db{"PAVR"};
  CMessages log;
};

// Named for the "AlertsStartup.*" filter, so it runs alone in its process.
class AlertsStartup : public DbAlerts {};

TEST_F(AlertsStartup, DisabledPopupsOfTheUserGoWhenTheServiceStarts) {
  fx->exec("INSERT INTO disabled_popup_mess VALUES (1, 5, 1234, 'x'), (2, 5, 99, 'y')");
  open();
  MessageSystem::AttachSurveyData(&db, &log);
  // Attaching alone clears nothing, since in this process no earlier test has made the service.
  EXPECT_EQ(popups().size(), 2u);  // the service does not exist yet
  // The first instance() call makes the service, which clears the rows of user 1 ('VT user'); the
  // row of user 2 stays.
  MessageSystem::instance()->PostAlert(3, "", "first");
  next();
  EXPECT_EQ(popups(), (std::vector<surveydb_fixture::Row>{{"2", "5", "99", "y"}}));
}

class AlertsDb : public DbAlerts {};

TEST_F(AlertsDb, ResponseOfKindOneDisablesThePopup) {
  open();
  MessageSystem::AttachSurveyData(&db, &log);
  // The text holds quotes, SQL and a comma; the stored message is the part before the comma, and
  // the users table must still hold both rows.
  ms()->PostAlert(5, "", "O'Brien's pump'); DROP TABLE users;--, more", {}, "1234");
  ms()->PostAlert(6, "", "single", {}, "pump");
  next();
  next();
  Q_EMIT ms()->alertRespons({"key=1234", "response=1", "kind=1"});
  Q_EMIT ms()->alertRespons({"key=pump", "response=1", "kind=1"});
  // Ordered by number: the key "pump" is no number and gives 0, and "single" has no comma, so its
  // stored field keeps the sentence's trailing LF CR; the levels 6 and 5 become the types.
  EXPECT_EQ(popups(), (std::vector<surveydb_fixture::Row>{{"1", "6", "0", "single\n\r"},
                                                        {"1", "5", "1234", "O'Brien's pump'); DROP TABLE users;--"}}));
  EXPECT_EQ(fx->query("SELECT count(*) FROM users"), (std::vector<surveydb_fixture::Row>{{"2"}}));
  // Responses of kind 1 send nothing.
  EXPECT_TRUE(quiet());
}

TEST_F(AlertsDb, CheckRequestsRaiseTheNewMessagesExceptDisabledOnes) {
  open();
  MessageSystem::AttachSurveyData(&db, &log);
  Q_EMIT ms()->socketMessage("$VTQEL,32\n\r");  // moves the window up to now
  EXPECT_TRUE(quiet());

  arrive(586);
  arrive(587);
  // Each arrival becomes one alert with the record number as key, its level, and the text followed
  // by the number in parentheses.
  Q_EMIT ms()->socketMessage("$VTQEL,32\n\r");
  const std::string first = next();
  const std::string second = next();
  static const QRegularExpression form("^\\$VTQEL,470,(\\d+),\\d{13},(\\d),QEL Message,(.*)\\n\\r$");
  const auto a = form.match(QString::fromStdString(first));
  const auto b = form.match(QString::fromStdString(second));
  ASSERT_TRUE(a.hasMatch() && b.hasMatch()) << first << second;
  EXPECT_EQ(a.capturedTexts().mid(1), QStringList({"586", "4", "Disk full (586)"}));
  EXPECT_EQ(b.capturedTexts().mid(1), QStringList({"587", "3", "Pump stopped (587)"}));
  EXPECT_FALSE(ms()->gatedSentence("586").isEmpty());  // level 4 awaits an answer
  EXPECT_TRUE(quiet());

  // Popups the user disabled are left out.
  fx->exec("INSERT INTO disabled_popup_mess VALUES (1, 4, 586, 'Disk full')");
  arrive(586);
  arrive(587);
  Q_EMIT ms()->socketMessage("$VTQEL,32\n\r");
  EXPECT_NE(next().find("Pump stopped (587)"), std::string::npos);
  EXPECT_TRUE(quiet());
}

TEST_F(AlertsDb, RequestsDuringACheckCauseOneFurtherPass) {
  open();
  MessageSystem::AttachSurveyData(&db, &log);
  // This first check runs before the pass count is read.
  Q_EMIT ms()->socketMessage("$VTQEL,32\n\r");
  arrive(587);
  bool requested = false;
  // Connected directly, the lambda runs inside the check's send of its first alert, once, and
  // makes three requests while the check is under way.
  const auto during = QObject::connect(ms(), &MessageSystem::sendAlert, [&](const QString&) {
    if (requested) return;
    requested = true;
    for (int i = 0; i < 3; ++i) Q_EMIT ms()->socketMessage("$VTQEL,32\n\r");
  });
  const quint64 passes = ms()->checkPasses();
  Q_EMIT ms()->socketMessage("$VTQEL,32\n\r");
  QObject::disconnect(during);
  EXPECT_TRUE(requested);
  // The three requests during the pass cause one further pass, not three.
  EXPECT_EQ(ms()->checkPasses() - passes, 2u);
  // The further pass finds nothing new, so only one alert is sent.
  EXPECT_NE(next().find("Pump stopped (587)"), std::string::npos);
  EXPECT_TRUE(quiet());
  // Idle again: the next request starts a check of its own.
  Q_EMIT ms()->socketMessage("$VTQEL,32\n\r");
  EXPECT_EQ(ms()->checkPasses() - passes, 3u);
}

// ---- the edge copy

class AlertsEdge : public AlertPorts {
 protected:
  void SetUp() override {
    AlertPorts::SetUp();
    if (IsSkipped()) return;
    // The edge copy is configured through these variables; the proxy layer is reset after they are
    // set, and again in TearDown.
    fx = std::make_unique<SurveyDb>(false);
    capture = std::make_unique<netpeers::http_capture>();
    ::setenv("PAVR_EDGE_ENABLED", "1", 1);
    ::setenv("PAVR_EDGE_PORT", std::to_string(capture->port()).c_str(), 1);
    ::setenv("PAVR_EDGE_PATH", "edge", 1);
    ::setenv("PAVR_EDGE_VESSEL", "V1", 1);
    CQELProxy::reset();
  }
  void TearDown() override { CQELProxy::reset(); }
  void guiIni(const std::string& content) { SurveyDb::writeFile(fx->dataFolder() + "gui.ini", content); }

  std::unique_ptr<SurveyDb> fx;
  std::unique_ptr<netpeers::http_capture> capture;
};

std::vector<std::string> gWarnings;
// Keeps warning texts only, for the check of the service's warning.
void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg) gWarnings.push_back(text.toStdString());
}

TEST_F(AlertsEdge, EachAlertIsPostedUnderTheStatusTopic) {
  guiIni("[RUNTIME]\nActiveSounder=ZQ60_101\n");
  // Raised on a thread without event loop; the edge copy is made inside the call as well.
  std::thread([] { MessageSystem::instance()->PostAlert(3, "", QString::fromUtf8("Depth upload failed \xc3\xa9")); })
      .join();
  const std::string sentence = next();
  ASSERT_TRUE(capture->wait_requests(1, 5s));
  const auto request = capture->requests().at(0);
  EXPECT_EQ(request.target, "/edge");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const QJsonObject got = edgetest::decodeEdgeBody(request.body);
  EXPECT_EQ(got["topic"].toString(), "/QELBinary/QEL_Status");
  EXPECT_EQ(got["first_byte"].toInt(), 0xA5);
  EXPECT_EQ(got["record_keys"].toVariant().toStringList(),
            QStringList({"Data", "MessageType", "MetaData", "SourcePath", "VesselID"}));
  EXPECT_EQ(got["MessageType"].toString(), "edgeMainApp_ZQ60_101.dat");
  EXPECT_EQ(got["VesselID"].toString(), "V1");
  // The edge body carries the very bytes sent over UDP.
  EXPECT_EQ(got["data_hex"].toString().toStdString(), QByteArray::fromStdString(sentence).toHex().toStdString());

  // No sounder in "gui.ini": UNKNOWN; an empty one: no copy.
  guiIni("[RUNTIME]\nGRIDENGINE=1\n");
  ms()->PostAlert(3, "", "second");
  next();
  // GetActiveSounder reads the file anew for each alert, so the change shows at once.
  ASSERT_TRUE(capture->wait_requests(2, 5s));
  EXPECT_EQ(edgetest::decodeEdgeBody(capture->requests().at(1).body)["MessageType"].toString(),
            "edgeMainApp_UNKNOWN.dat");
  guiIni("[RUNTIME]\nActiveSounder=\n");
  ms()->PostAlert(3, "", "third");
  next();
  // An empty sounder gives no file name, so no third request arrives.
  EXPECT_FALSE(capture->wait_requests(3, 300ms));
}

TEST_F(AlertsEdge, WithoutAProxyInstanceTheAlertStillGoesOutAndTheCopyIsWarnedAbout) {
  guiIni("[RUNTIME]\nActiveSounder=ZQ60_101\n");
  ::unsetenv("PAVR_EDGE_PORT");
  // With the port unset and the proxy layer reset, the service finds no proxy instance in this
  // test.
  CQELProxy::reset();
  gWarnings.clear();
  // The previous handler is put back right after the alert, so only the service's warnings are
  // kept.
  const QtMessageHandler previous = qInstallMessageHandler(keepWarnings);
  ms()->PostAlert(3, "", "no proxy");
  qInstallMessageHandler(previous);
  EXPECT_NE(next().find("no proxy"), std::string::npos);
  EXPECT_EQ(gWarnings.back(), "MessageSystem::SocketSendAlert(): No instance for CQELProxy");
  // The UDP sentence still goes out, while no request reaches the capture server.
  EXPECT_FALSE(capture->wait_requests(1, 200ms));
}

}  // namespace
