// The subscription sender on its own thread, with its rows in the test survey
// database (datagram_dist through ODBC) and UDP receivers on loopback: the
// four distribution modes, the transport flag, the type filter, the
// partitioned records, the re-read (telegram 471) and its effect on the
// repeats, a busy lock, unusable addresses, a serial number over 255, many
// producers at once, and the start, stop and relay through the main object.

#include "SubscribeTestSupport.h"

#include "vuzoZER_RT/chain/PAVR_Main.h"

#include "vhall/le_bytes.h"

#include <SurveyDbFixture.h>
#include <netpeers/test_support.h>

#include <log4cplus/initializer.h>

#include <QThread>

#include <algorithm>
#include <cstring>
#include <set>

using namespace subscribe_test;
using surveydb_fixture::SurveyDb;

namespace {

log4cplus::Initializer gLogInit;
const auto* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

constexpr int64_t kT0 = 1700000000000;  // a fixed clock, ms since the epoch
const std::string kCountLine = "CDatagramSubscribe::fnReadSubscription - number of subscriptions are ";

class SubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override { fx.addProcess(11, "PAVR_ZQ60_101", 3, 60, 101); }

  // One datagram_dist row of sounder 60/101 (or the serial given).
  void row(const std::string& type, int port, int mode, int param, int udpTcp = 0,
           const std::string& ip = "127.0.0.1", int serial = 101) {
    fx.addDatagramDist(nextConfId++, 60, serial, type, ip, port, udpTcp, mode, param, 0);
  }
  // A sender whose initJob has run (rows read, repeat timer started).
  std::unique_ptr<TestSender> started(uint16_t serial = 101) {
    auto sender = std::make_unique<TestSender>(60, serial);
    sender->start();
    return sender;
  }
  // A started sender on the fixed clock with its repeat timer stopped, so
  // that the test drives the 500 ms ticks itself.
  std::unique_ptr<TestSender> onFixedClock() {
    auto sender = started();
    sender->stopTimer();
    sender->setFixedTimeMs(kT0);
    return sender;
  }
  static void send(CDatagramSubscribe& s, const char* type, const std::string& bytes) {
    s.distributeDatagram(QString::fromLatin1(type), bytesOf(bytes));
  }

  QtLogCapture log;
  SurveyDb fx;
  int nextConfId = 1;
};

// ---------------------------------------------------------------- reading the rows

TEST_F(SubscribeTest, NoRowsForTheSounderDropsRecordsWithoutTheLock) {
  UdpCollector rx;
  row("XYZ", rx.port(), 1, 0, 0, "127.0.0.1", 102);  // another sounder's row
  auto sender = started();
  EXPECT_EQ(log.countPrefix("CDatagramSubscribe using database ver.: "), 1);
  EXPECT_EQ(log.count(kCountLine + "0"), 1);
  EXPECT_EQ(sender->subscriptionRows(), 0u);

  // With the lock held elsewhere nothing tries it: a try would fail, count
  // the record lost and report it.
  LockHolder hold(sender->subscriptionLock);
  send(*sender, "XYZ", "record");
  EXPECT_EQ(sender->droppedRecords(), 0u);
  EXPECT_EQ(log.countPrefix("****Error sending type:"), 0);
  hold.release();
  EXPECT_TRUE(rx.settle().empty());
}

TEST_F(SubscribeTest, SerialNumberOver255ReadsItsOwnRows) {
  fx.addProcess(12, "PAVR_ZQ60_300", 4, 60, 300);
  fx.addProcess(13, "PAVR_ZQ60_44", 5, 60, 44);  // 300 cut to 8 bits
  UdpCollector own, narrowed;
  row("XYZ", own.port(), 1, 0, 0, "127.0.0.1", 300);
  row("XYZ", narrowed.port(), 1, 0, 0, "127.0.0.1", 44);
  auto sender = started(300);
  EXPECT_EQ(sender->subscriptionRows(), 1u);
  send(*sender, "XYZ", "x1");
  ASSERT_TRUE(own.waitFor(1));
  EXPECT_TRUE(narrowed.settle().empty());
}

TEST_F(SubscribeTest, UnusableAddressesAreReportedOnceAtTheRead) {
  UdpCollector rx;
  row("XYZ", rx.port(), 1, 0, 0, "not-an-address");
  row("XYZ", 65536, 1, 0);                 // low 16 bits 0
  row("XYZ", 65536 + rx.port(), 1, 0);     // low 16 bits are the port
  row("XYZ", rx.port(), 1, 0, 0, "::1");   // IPv4 only
  auto sender = started();
  EXPECT_EQ(sender->subscriptionRows(), 4u);
  EXPECT_EQ(log.countPrefix("CDatagramSubscribe::fnReadSubscription - no usable address for XYZ"), 3);
  for (const char* r : {"r1", "r2", "r3"}) send(*sender, "XYZ", r);
  ASSERT_TRUE(rx.waitFor(3));
  EXPECT_EQ(rx.settle(), (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_EQ(log.countPrefix("Error sending."), 0);
}

// ---------------------------------------------------------------- the modes

// Mode 1 serves only rows whose transport flag is 0; modes 2 to 4 send by UDP
// whatever the flag holds; other modes send nothing.
TEST_F(SubscribeTest, TransportFlagMattersOnlyToModeOne) {
  struct Case {
    int mode, param, udpTcp;
    size_t expected;
  };
  const Case cases[] = {{1, 0, 0, 2}, {1, 0, 1, 0}, {2, 1, 1, 2}, {3, 0, 1, 2}, {4, 1000000, 1, 2}, {0, 1, 0, 0}, {5, 1, 0, 0}};
  std::vector<std::unique_ptr<UdpCollector>> rx;
  for (const Case& c : cases) {
    rx.push_back(std::make_unique<UdpCollector>());
    row("$DPT0", rx.back()->port(), c.mode, c.param, c.udpTcp);
  }
  auto sender = onFixedClock();
  send(*sender, "$DPT0", "first");
  send(*sender, "$DPT0", "second");
  for (size_t i = 0; i < rx.size(); ++i) {
    SCOPED_TRACE("mode " + std::to_string(cases[i].mode) + " udp_tcp " + std::to_string(cases[i].udpTcp));
    rx[i]->waitFor(cases[i].expected, 2s);
    EXPECT_EQ(rx[i]->settle(50ms).size(), cases[i].expected);
  }
}

// Mode 2: the first record after a read, then every n-th; 0 sends only the
// first; a re-read starts the count again.
TEST_F(SubscribeTest, ModeTwoSendsEveryNthRecord) {
  UdpCollector every3, every1, only1;
  row("#SRV", every3.port(), 2, 3);
  row("#SRV", every1.port(), 2, 1);
  row("#SRV", only1.port(), 2, 0);
  auto sender = onFixedClock();
  for (int i = 1; i <= 9; ++i) send(*sender, "#SRV", "r" + std::to_string(i));
  ASSERT_TRUE(every1.waitFor(9));
  EXPECT_EQ(every3.settle(), (std::vector<std::string>{"r1", "r4", "r7"}));
  EXPECT_EQ(only1.bytes(), (std::vector<std::string>{"r1"}));

  ASSERT_TRUE(sender->fnReadSubscription(60, 101));  // "$VTQEL,471"
  send(*sender, "#SRV", "r10");
  send(*sender, "#SRV", "r11");
  ASSERT_TRUE(every1.waitFor(11));
  EXPECT_EQ(every3.settle(), (std::vector<std::string>{"r1", "r4", "r7", "r10"}));
  EXPECT_EQ(only1.bytes(), (std::vector<std::string>{"r1", "r10"}));
}

// Mode 3: at most one record per interval, measured from the last send.
TEST_F(SubscribeTest, ModeThreeSendsAtMostOnePerInterval) {
  UdpCollector rx;
  row("$TVRDS", rx.port(), 3, 1000);
  auto sender = onFixedClock();
  const std::pair<int64_t, const char*> records[] = {
      {0, "t0"}, {999, "t999"}, {1000, "t1000"}, {1999, "t1999"}, {2500, "t2500"}, {3499, "t3499"}, {3500, "t3500"}};
  for (const auto& [at, text] : records) {
    sender->setFixedTimeMs(kT0 + at);
    send(*sender, "$TVRDS", text);
  }
  ASSERT_TRUE(rx.waitFor(4));
  EXPECT_EQ(rx.settle(), (std::vector<std::string>{"t0", "t1000", "t2500", "t3500"}));
}

// Mode 4: every record at once; the last one again at the first 500 ms tick
// at least distr_param after the last send, then every distr_param on that
// grid; a new record restarts the schedule from its own time.
TEST_F(SubscribeTest, ModeFourRepeatsTheLastRecordOnTheTick) {
  UdpCollector rx, quiet;
  row("$VTQEL_30", rx.port(), 4, 2000);
  row("$DPT1", quiet.port(), 4, 0);  // no record of its type: nothing to repeat
  auto sender = onFixedClock();
  std::vector<std::pair<int64_t, std::string>> sent;  // (tick time, record) for each datagram

  send(*sender, "$VTQEL_30", "R1");  // at T0
  ASSERT_TRUE(rx.waitFor(1));
  for (int64_t tick = 500; tick <= 7000; tick += 500) {
    const size_t before = rx.settle(0ms).size();
    if (tick == 4500) {
      sender->setFixedTimeMs(kT0 + 4200);
      send(*sender, "$VTQEL_30", "R2");
    }
    sender->setFixedTimeMs(kT0 + tick);
    ASSERT_TRUE(sender->resendKeptDatagrams());
    const std::vector<std::string> now = rx.settle(30ms);
    for (size_t i = before; i < now.size(); ++i) sent.emplace_back(tick, now[i]);
  }
  // R2 arrives at once (logged here with the tick after it); its repeats follow
  // at T0 + 6500 (the first tick at or after 4200 + 2000).
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {2000, "R1"}, {4000, "R1"}, {4500, "R2"}, {6500, "R2"}};
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(quiet.bytes().empty());
}

// Two rows of one type both get every record, the row read later first.
TEST_F(SubscribeTest, TwoRowsOfOneTypeNewestReadFirst) {
  if (!netpeers::in_private_netns()) {
    EXPECT_EQ(netpeers::run_in_private_netns("SubscribeTest.TwoRowsOfOneTypeNewestReadFirst"), 0);
    return;
  }
  UdpCollector rx(true);  // both addresses reach it; it keeps each destination
  row("XYZ", rx.port(), 1, 0, 0, "127.0.0.1");
  row("XYZ", rx.port(), 1, 0, 0, "127.0.0.2");
  auto sender = started();
  send(*sender, "XYZ", "A");
  send(*sender, "XYZ", "B");
  ASSERT_TRUE(rx.waitFor(4));
  std::vector<std::string> order;
  for (const Received& r : rx.all()) order.push_back(r.bytes + "@" + r.to);
  EXPECT_EQ(order, (std::vector<std::string>{"A@127.0.0.2", "A@127.0.0.1", "B@127.0.0.2", "B@127.0.0.1"}));
}

// ---------------------------------------------------------------- re-read and repeats (threaded)

// The repeat timer runs on the sender's thread; a re-read from another thread
// (telegram 471 on the control object's thread) forgets the kept records: no
// repeats follow until a new record comes.
TEST_F(SubscribeTest, NoRepeatsAfterReRead) {
  UdpCollector rx;
  row("$VTQEL_30", rx.port(), 4, 100);  // shorter than the tick: repeated at every tick
  auto sender = started();
  send(*sender, "$VTQEL_30", "tail");
  ASSERT_TRUE(rx.waitFor(3, 5s));  // the record and two repeats
  for (const std::string& b : rx.bytes()) EXPECT_EQ(b, "tail");

  std::thread dispatcher([&] { EXPECT_TRUE(sender->fnReadSubscription(60, 101)); });
  dispatcher.join();
  EXPECT_EQ(log.count(kCountLine + "1"), 2);
  const size_t afterReRead = rx.settle(50ms).size();
  EXPECT_EQ(rx.settle(1600ms).size(), afterReRead);  // three ticks and more

  send(*sender, "$VTQEL_30", "new");
  ASSERT_TRUE(rx.waitFor(afterReRead + 2, 5s));  // the new record and its repeat
  EXPECT_EQ(rx.bytes().back(), "new");
}

// ---------------------------------------------------------------- type filter and partitions

TEST_F(SubscribeTest, MwcAndMstTypesAreNeverSent) {
  UdpCollector blocked, open;
  for (const char* type : {"#MWC", "#MST", "x#MWCy", "#MST2"}) row(type, blocked.port(), 1, 0);
  row("$DBS0", open.port(), 1, 0);
  auto sender = started();
  for (const char* type : {"#MWC", "#MST", "x#MWCy", "#MST2"}) sender->distributeDatagram(type, "never");
  send(*sender, "$DBS0", "dbs");
  ASSERT_TRUE(open.waitFor(1));
  EXPECT_TRUE(blocked.settle().empty());
  // The raw hand-over has no type filter.
  sender->distributeDatagramRaw("#MWC", "raw");
  ASSERT_TRUE(blocked.waitFor(1));
  EXPECT_EQ(blocked.bytes(), (std::vector<std::string>{"raw"}));
}

// A "#MRZ" record of 150,000 bytes with a "#MRZ" row.
std::string mrzRecord(int size, const char* type = "#MRZ") {
  std::string r(static_cast<size_t>(size), '\0');
  for (int i = 24; i < size; ++i) r[static_cast<size_t>(i)] = static_cast<char>(i * 13);
  vhall::le::put_u32(&r[0], static_cast<uint32_t>(size));
  std::memcpy(&r[4], type, 4);
  r[8] = 1;
  vhall::le::put_u16(&r[10], 60);
  vhall::le::put_u32(&r[12], 1700000000u);
  vhall::le::put_u16(&r[20], 1);
  vhall::le::put_u16(&r[22], 1);
  vhall::le::put_u32(&r[static_cast<size_t>(size - 4)], static_cast<uint32_t>(size));
  return r;
}

TEST_F(SubscribeTest, MTypeRecordsAreSplitWhileAnMrzRowExists) {
  UdpCollector mrz, other;
  row("#MRZ", mrz.port(), 1, 0);
  row("#MGG", other.port(), 1, 0);
  auto sender = started();
  const std::string big = mrzRecord(150000);
  send(*sender, "#MRZ", big);
  ASSERT_TRUE(mrz.waitFor(3));
  const std::vector<std::string> parts = mrz.bytes();
  ASSERT_EQ(parts.size(), 3u);
  const size_t sizes[] = {64024, 64048, 21984};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(parts[k].size(), sizes[k]);
    EXPECT_EQ(vhall::le::u32(parts[k].data()), sizes[k]);
    EXPECT_EQ(vhall::le::u16(parts[k].data() + 20), 3);
    EXPECT_EQ(vhall::le::u16(parts[k].data() + 22), k + 1);
    EXPECT_EQ(vhall::le::u32(parts[k].data() + sizes[k] - 4), sizes[k]);
  }
  EXPECT_EQ(parts[1].substr(4, 16), big.substr(4, 16));

  // A short one goes out unchanged; another "#M" type is split for its own receivers.
  const std::string small = mrzRecord(1000);
  send(*sender, "#MRZ", small);
  ASSERT_TRUE(mrz.waitFor(4));
  EXPECT_EQ(mrz.bytes().back(), small);
  send(*sender, "#MGG", mrzRecord(70000, "#MGG"));
  ASSERT_TRUE(other.waitFor(2));
  EXPECT_EQ(other.settle(50ms).size(), 2u);
  EXPECT_EQ(mrz.bytes().size(), 4u);
}

TEST_F(SubscribeTest, WithoutAnMrzRowMTypeRecordsGoWhole) {
  UdpCollector rx;
  row("#MGG", rx.port(), 1, 0);
  auto sender = started();
  const std::string fits = mrzRecord(60000, "#MGG");
  send(*sender, "#MGG", fits);
  ASSERT_TRUE(rx.waitFor(1));
  EXPECT_EQ(rx.bytes().front(), fits);
  // Whole, and too long for one UDP datagram: the failed send is logged.
  send(*sender, "#MGG", mrzRecord(70000, "#MGG"));
  EXPECT_EQ(log.count("Error sending. To Send 70000 Sent: -1"), 1);
  EXPECT_EQ(rx.settle(50ms).size(), 1u);
}

// ---------------------------------------------------------------- a busy lock

// A record that meets a busy lock is lost (no waiting past 50 ms), reported
// by a false result and counted; a partitioned record counts once. A re-read
// and a tick meeting the busy lock change nothing.
TEST_F(SubscribeTest, BusyLockDropsAndCounts) {
  UdpCollector all, nth, kept;
  row("XYZ", all.port(), 1, 0);
  row("XYZ", nth.port(), 2, 2);
  row("XYZ", kept.port(), 4, 1000);
  row("#MRZ", all.port(), 1, 0);
  auto sender = onFixedClock();
  send(*sender, "XYZ", "R1");
  ASSERT_TRUE(kept.waitFor(1));

  {
    LockHolder hold(sender->subscriptionLock);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender->sendBySubscriptionMode("XYZ", "R2"));
    EXPECT_EQ(sender->droppedRecords(), 1u);
    send(*sender, "#MRZ", mrzRecord(150000));  // three partitions, given up at the first
    EXPECT_EQ(sender->droppedRecords(), 2u);
    EXPECT_FALSE(sender->fnReadSubscription(60, 101));
    EXPECT_FALSE(sender->resendKeptDatagrams());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  }
  EXPECT_EQ(log.count("****Error sending type:XYZ Size to send: 2"), 1);
  EXPECT_EQ(log.count("****Error sending type:#MRZ Size to send: 64024"), 1);
  EXPECT_EQ(log.count(kCountLine + "4"), 2);  // the failed re-read logs the table it kept

  // The kept record survived: its repeat is due 1000 ms after it was sent.
  sender->setFixedTimeMs(kT0 + 1000);
  ASSERT_TRUE(sender->resendKeptDatagrams());
  ASSERT_TRUE(kept.waitFor(2));
  // The mode-2 count went on from where it was (the re-read did not restart it).
  send(*sender, "XYZ", "R3");
  send(*sender, "XYZ", "R4");
  ASSERT_TRUE(all.waitFor(3));
  EXPECT_EQ(all.settle(), (std::vector<std::string>{"R1", "R3", "R4"}));
  EXPECT_EQ(nth.bytes(), (std::vector<std::string>{"R1", "R4"}));
  EXPECT_EQ(kept.bytes(), (std::vector<std::string>{"R1", "R1", "R3", "R4"}));
}

// ---------------------------------------------------------------- many producers (threaded)

// Four producer threads at once, with re-reads from a fifth and the repeat
// tick running: every record arrives once or is counted lost, and nothing
// that was never sent arrives.
TEST_F(SubscribeTest, ManyProducersAtOnce) {
  UdpCollector all, tail;
  row("XYZ", all.port(), 1, 0);
  row("$VTQEL_30", tail.port(), 4, 0);
  auto sender = started();
  constexpr int kThreads = 4, kRecords = 250;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        const std::string id = std::to_string(t) + "/" + std::to_string(i);
        send(*sender, "XYZ", id);
        if (i % 10 == 0) send(*sender, "$VTQEL_30", id);
      }
    });
  }
  std::thread rereads([&] {
    for (int i = 0; i < 5; ++i) {
      sender->fnReadSubscription(60, 101);
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& p : producers) p.join();
  rereads.join();

  const uint64_t lost = sender->droppedRecords();
  all.waitFor(kThreads * kRecords - lost, 10s);
  const std::vector<std::string> got = all.settle();
  const std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_LE(got.size(), size_t(kThreads * kRecords));
  EXPECT_GE(got.size() + lost, size_t(kThreads * kRecords));
  EXPECT_GT(tail.size(), 0u);
}

// ---------------------------------------------------------------- wiring and lifetime (threaded)

// As the control object wires it: the main object's queued start and stop
// signals run the jobs on the sender's thread, and the main object's relay
// reaches the receivers.
TEST_F(SubscribeTest, StartStopAndRelayThroughTheMainObject) {
  UdpCollector rx;
  row("$TVRDS", rx.port(), 4, 0);
  CPAVR_Main main(QStringLiteral("PAVR_ZQ60_101"));
  auto* sender = new TestSender(static_cast<uint16_t>(main.modelId), static_cast<uint16_t>(main.serialNumber), &main);
  ASSERT_TRUE(QObject::connect(&main, &CPAVR_Main::startDatagramSubscribe, sender, &CDatagramSubscribe::initJob,
                               Qt::QueuedConnection));
  ASSERT_TRUE(QObject::connect(&main, &CPAVR_Main::stopDatagramSubscribe, sender, &CDatagramSubscribe::stopJob,
                               Qt::QueuedConnection));
  main.datagramSubscribe = sender;
  EXPECT_NE(sender->thread(), QThread::currentThread());
  EXPECT_EQ(sender->thread(), &sender->workerThread);

  main.datagramSubscrArrived(QStringLiteral("$TVRDS"), "before the rows");  // dropped
  Q_EMIT main.startDatagramSubscribe();
  ASSERT_TRUE(log.waitFor(kCountLine + "1"));
  main.datagramSubscrArrived(QStringLiteral("$TVRDS"), "rds");
  ASSERT_TRUE(rx.waitFor(2, 5s));  // the record and a repeat on the next tick
  EXPECT_EQ(rx.bytes().front(), "rds");

  Q_EMIT main.stopDatagramSubscribe();
  sender->sync();
  const size_t stopped = rx.settle(50ms).size();
  EXPECT_EQ(rx.settle(1200ms).size(), stopped);  // no tick after the stop

  main.datagramSubscribe = nullptr;
  delete sender;
}

// Destroyed with its timer running, or never started: the timer goes on its
// own thread, and nothing is reported.
TEST_F(SubscribeTest, DestroyedRunningOrNeverStarted) {
  { TestSender idle(60, 101); }
  {
    auto sender = started();
    EXPECT_TRUE(sender->workerThread.isRunning());
  }
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("QObject"), std::string::npos) << line;
    EXPECT_EQ(line.find("QThread"), std::string::npos) << line;
  }
}

}  // namespace
