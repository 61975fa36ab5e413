// The watchdog client against a UDP listener on loopback, with the Qt event
// loop of the test thread driving its timers.

#include "PAVRv2/WatchDogInterface.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>

#include <set>
#include <string>
#include <vector>

namespace {

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "watchdog_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

// The watchdog service: collects every datagram that reaches its port.
class WatchdogService {
 public:
  WatchdogService() {
    app();
    EXPECT_TRUE(m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
  }
  int port() const { return m_socket.localPort(); }

  // Runs the event loop for ms and returns what arrived meanwhile.
  std::vector<std::string> collect(int ms) {
    std::vector<std::string> got;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      while (m_socket.hasPendingDatagrams()) {
        QByteArray bytes(static_cast<int>(m_socket.pendingDatagramSize()), '\0');
        m_socket.readDatagram(bytes.data(), bytes.size());
        got.emplace_back(bytes.constData(), static_cast<size_t>(bytes.size()));
      }
    }
    return got;
  }

 private:
  QUdpSocket m_socket;
};

size_t countOf(const std::vector<std::string>& lines, const std::string& line) {
  size_t n = 0;
  for (const auto& l : lines) n += (l == line);
  return n;
}

TEST(WatchDogInterface, JoinArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* joined;
  };
  const Case cases[] = {
      {{"prog", "-name", "PAVR_ZQ60_101"}, "prog~-name~PAVR_ZQ60_101"},
      {{"C:/bin/prog.exe"}, "C:/bin/prog.exe"},
      {{" prog", "-debug", "3 "}, "prog~-debug~3"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const auto& a : c.args) {
      storage.emplace_back(a.begin(), a.end());
      storage.back().push_back('\0');
    }
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    EXPECT_EQ(CWatchDogInterface::joinArguments(static_cast<int>(c.args.size()), argv.data()).toStdString(),
              c.joined);
  }
}

TEST(WatchDogInterface, RunIdsAreInRangeAndVary) {
  std::set<int> ids;
  for (int i = 0; i < 200; ++i) {
    const int id = CWatchDogInterface::makeRunId();
    ASSERT_GE(id, 0);
    ASSERT_LE(id, 2147483646);
    ids.insert(id);
  }
  EXPECT_GT(ids.size(), 190u);
}

// The start-up of the main window: init, configuration, join after 500 ms,
// heartbeats, leave on destruction.
TEST(WatchDogInterface, JoinHeartbeatLeaveAndTheOtherLines) {
  WatchdogService service;
  auto* wd = new CWatchDogInterface();
  wd->setHeartbeatInterval(200);
  wd->init("PAVR");
  wd->setGroupAddress("234.234.1.1");
  wd->setPort(service.port());
  wd->setCommandLine("C:/bin/prog.exe~-name~PAVR_ZQ60_101");
  wd->setEnabled(1);
  QTimer::singleShot(100, wd, SLOT(wd_join()));

  const std::string id = std::to_string(wd->runId());
  const std::string join = "$VHWDG,1," + id + ",20,PAVR,C:/bin/prog.exe~-name~PAVR_ZQ60_101,1,Running*aa\n";
  const std::string leave = "$VHWDG,2," + id + "\n";
  EXPECT_EQ(wd->joinLine().toStdString(), join);
  EXPECT_EQ(wd->leaveLine().toStdString(), leave);

  auto got = service.collect(700);
  ASSERT_GE(got.size(), 3u);
  for (const auto& line : got) EXPECT_EQ(line, join);

  wd->wd_info("info");
  wd->wd_warning("warn");
  wd->wd_error("err");
  wd->wd_allSensors("s1;s2");
  got = service.collect(100);
  const std::vector<std::string> others = {"$VHWDG,3," + id + ",info", "$VHWDG,4," + id + ",warn",
                                           "$VHWDG,5," + id + ",err", "$VHWDG,6," + id + ",s1;s2"};
  std::vector<std::string> nonHeartbeat;
  for (const auto& line : got)
    if (line != join) nonHeartbeat.push_back(line);
  EXPECT_EQ(nonHeartbeat, others);

  // wd_leave ends the heartbeat; the destructor sends the leave line once more.
  // (a heartbeat already on its way may arrive just before the leave line).
  wd->wd_leave();
  got = service.collect(600);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), leave);
  EXPECT_EQ(countOf(got, leave), 1u);
  EXPECT_EQ(countOf(got, join), got.size() - 1);
  EXPECT_LE(got.size(), 2u);
  delete wd;
  got = service.collect(100);
  EXPECT_EQ(got, std::vector<std::string>{leave});
}

TEST(WatchDogInterface, SendBeforeInitMakesItReadyUnderTheNameUnknown) {
  WatchdogService service;
  QPointer<CWatchDogInterface> wd = new CWatchDogInterface();
  wd->setPort(service.port());
  wd->setHeartbeatInterval(150);
  wd->send("$VHWDG,3,0,early");
  EXPECT_EQ(wd->name().toStdString(), "Unknown");

  const auto got = service.collect(500);
  const std::string join = "$VHWDG,1," + std::to_string(wd->runId()) + ",20,Unknown,,0,Running*aa\n";
  EXPECT_EQ(countOf(got, "$VHWDG,3,0,early"), 0u);
  EXPECT_GE(countOf(got, join), 2u);
  EXPECT_EQ(countOf(got, join), got.size());
  delete wd;
}

// Texts with "%" stay as they are: one substitution pass, not one per argument.
TEST(WatchDogInterface, PercentTextsAreNotPlaceholders) {
  CWatchDogInterface wd;
  wd.init("P%2");
  wd.setCommandLine("prog~-name~%3%1");
  wd.setPort(9);  // discard port: nobody listens
  const std::string id = std::to_string(wd.runId());
  EXPECT_EQ(wd.joinLine().toStdString(), "$VHWDG,1," + id + ",20,P%2,prog~-name~%3%1,0,Running*aa\n");
}

// An object that never became ready has sent nothing and sends nothing when it goes.
TEST(WatchDogInterface, NeverReadyObjectIsSilent) {
  WatchdogService service;
  {
    CWatchDogInterface wd;
    wd.setPort(service.port());
  }
  EXPECT_TRUE(service.collect(100).empty());
}

}  // namespace
