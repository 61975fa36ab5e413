// The main object and its chain: the name, the chain operations and fan-outs,
// the datagram entry in direct mode with its refusals, the setters, the relay
// to the subscription sender, the distributor's start signal across threads,
// and the module interface (type dispatch, dump files).

#include "ChainTestSupport.h"

#include "../depths/TestProjection.h"

#include "vuzoZER_RT/distributor/DataDistributor.h"
#include "vuzoZER_RT/subscribe/DatagramSubscribe.h"

#include <SurveyDb/GetToken.h>
#include <SurveyDbFixture.h>

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <log4cplus/initializer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

using namespace chain_test;

namespace {

// One log4cplus initializer for the whole test program: it sets the library up before the first
// test and shuts it down after the last, around every LogCapture below.
log4cplus::Initializer gLogInit;

// One process name with the model and serial the main object is expected to take from it.
struct NameCase {
  const char* name;
  int model;
  int serial;
};

TEST(MainObjectName, ModelAndSerialFromTheProcessName) {
  // As the cases expect, a letter after the model number can change the model (50C gives 55, 50P
  // gives 51, 60A stays 60), a serial that is not a number gives 0, a missing model number gives
  // 0, and a part after the serial is ignored.
  const NameCase cases[] = {
      {"PAVR_ZQ60_101", 60, 101}, {"PAVR_ZQ50C_7", 55, 7},   {"PAVR_ZQ50P_12", 51, 12},
      {"PAVR_ZQ60A_3", 60, 3},    {"PAVR_ZQ60_x", 60, 0},    {"PAVR_ZQ_5", 0, 5},
      {"PAVR_ZQ60_101_B", 60, 101}, {"PAVR_Z_9", 0, 9},
  };
  for (const NameCase& c : cases) {
    CPAVR_Main main(QString::fromLatin1(c.name));
    EXPECT_EQ(main.modelId, c.model) << c.name;
    EXPECT_EQ(main.serialNumber, c.serial) << c.name;
  }
}

TEST(MainObjectName, ShortNameGivesZeroAndAnError) {
  // Names without both a model and a serial part each give zero for both values and exactly one
  // error; the capture is made per name so each count covers that name alone.
  for (const char* name : {"PAVR_ZQ60", "PAVR", ""}) {
    LogCapture log("CPAVR_Main");
    CPAVR_Main main(QString::fromLatin1(name));
    EXPECT_EQ(main.modelId, 0) << name;
    EXPECT_EQ(main.serialNumber, 0) << name;
    EXPECT_EQ(log.count(log4cplus::ERROR_LOG_LEVEL, "is not PAVR_<model>_<serial>"), 1) << name;
  }
}

// A main object in direct mode with three recording modules added in the order a, b, c, all
// writing into one journal, so the order of calls across modules can be checked.
class ChainTest : public ::testing::Test {
 protected:
  ChainTest() : main(QStringLiteral("PAVR_ZQ60_101")) {
    main.mrzDirect = true;
    a = new RecordingModule("a", journal);
    b = new RecordingModule("b", journal);
    c = new RecordingModule("c", journal);
    main.addProcessing(a);
    main.addProcessing(b);
    main.addProcessing(c);
  }
  // Declared before main, so it is constructed before and destroyed after main.
  Journal journal;
  CPAVR_Main main;
  RecordingModule* a;
  RecordingModule* b;
  RecordingModule* c;
};

TEST_F(ChainTest, AddAndRemoveKeepTheOrder) {
  ASSERT_EQ(main.chainLength(), 3);
  EXPECT_EQ(a->owner, &main);
  RecordingModule stranger("x", journal);
  // Removing a module that is not in the chain leaves the length at 3.
  main.removeProcessing(&stranger);  // not in the chain: unchanged
  EXPECT_EQ(main.chainLength(), 3);
  main.removeProcessing(b);
  ASSERT_EQ(main.chainLength(), 2);
  EXPECT_EQ(main.chainModule(0), a);
  EXPECT_EQ(main.chainModule(1), c);
  // A module added again goes to the end, not back to its old place.
  main.addProcessing(b);
  EXPECT_EQ(main.chainModule(2), b);
  main.removeProcessing(a);  // the head
  EXPECT_EQ(main.chainModule(0), c);
  delete a;  // removed modules are the caller's
}

TEST_F(ChainTest, ModulesGetTheDatabaseObjectsOfTheirAddition) {
  // The pointer values only serve to be compared: the test expects them to be handed on, as they
  // are, to a module added afterwards.
  auto* db = reinterpret_cast<CDBoperations*>(0x10);
  auto* messages = reinterpret_cast<CMessages*>(0x20);
  main.dbOperations = db;
  main.setMessageLog(messages);
  RecordingModule* d = new RecordingModule("d", journal);
  main.addProcessing(d);
  EXPECT_EQ(d->dbOperations, db);
  EXPECT_EQ(d->messageLog, messages);
  // a was added before the database objects were set and keeps null: a module gets the objects in
  // place at its addition, and later settings are not pushed to it.
  EXPECT_EQ(a->dbOperations, nullptr);
}

// In direct mode every datagram reaches every module, and for each datagram the modules are called
// in chain order before the next module is tried.
TEST_F(ChainTest, DirectModePassesEveryTypeToEveryModuleInOrder) {
  feed(main, spo(kBaseTime, 1.0, 2.0));
  feed(main, mrzBytes(kBaseTime + kSecond / 2, 7));
  feed(main, vhall_writer::write_svp(header("#SVP", kBaseTime), {}));
  feed(main, vhall_writer::write_datagram(header("#SKM", kBaseTime), std::string(16, '\0')));
  const std::vector<std::string> types{"#SPO", "#MRZ", "#SVP", "#SKM"};
  EXPECT_EQ(a->types, types);
  EXPECT_EQ(c->types, types);
  ASSERT_GE(journal.events.size(), 3u);
  EXPECT_EQ(journal.events[0], "a:datagram:#SPO");
  EXPECT_EQ(journal.events[1], "b:datagram:#SPO");
  EXPECT_EQ(journal.events[2], "c:datagram:#SPO");
  // The ping reaches the modules with the position it came with.
  ASSERT_EQ(b->pings.size(), 1u);
  EXPECT_EQ(b->pings[0].latLongInfo, 1);
  EXPECT_DOUBLE_EQ(b->pings[0].latitude, 1.5);
}

// a fails through its result and b by throwing; both count as failed handling (two warnings, two
// messages), b's exception text is also logged as an error, and c and the next datagram are still
// served.
TEST_F(ChainTest, AFailingModuleIsReportedAndTheNextStillGetsTheDatagram) {
  LogCapture log("CPAVR_Main");
  std::vector<QString> messages;
  QObject::connect(&main, &CPAVR_Main::msgToLogfile, [&](const QString& m) { messages.push_back(m); });
  a->failFor = "#SVP";
  b->throwFor = "#SVP";
  feed(main, vhall_writer::write_svp(header("#SVP", kBaseTime), {}));
  feed(main, vhall_writer::write_iop(header("#IOP", kBaseTime), "x"));
  // b lists #SVP even though it threw on it, and the #IOP after it still arrives.
  EXPECT_EQ(b->types, (std::vector<std::string>{"#SVP", "#IOP"}));
  EXPECT_EQ(c->types, (std::vector<std::string>{"#SVP", "#IOP"}));
  ASSERT_EQ(messages.size(), 2u);  // one per failing module
  EXPECT_EQ(messages[0], QStringLiteral("CPAVR_Main::datagramArrived - WARNING : Failed at handling datagram"));
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "Failed at handling datagram"), 2);
  EXPECT_EQ(log.count(log4cplus::ERROR_LOG_LEVEL, "test module failure"), 1);
}

// With a projection set, an MRZ is turned into depths first: every module gets depthsReady before
// any module gets the datagram.
TEST_F(ChainTest, ComputedPingFansOutDepthsBeforeDatagram) {
  TempFolder tmp;
  auto projection = makeTestProjection(tmp);
  ASSERT_NE(projection, nullptr);
  main.setProjection(projection.get());
  feed(main, mrzBytes(kBaseTime, 9));
  const std::vector<std::string> expected{"a:depths",          "b:depths",          "c:depths",
                                          "a:datagram:#MRZ", "b:datagram:#MRZ", "c:datagram:#MRZ"};
  EXPECT_EQ(journal.events, expected);
  EXPECT_EQ(main.beamCount, 4);
}

// Start and end of a file fan out in chain order; processFile with no raw file open returns -1 and
// still announces a start, with an empty name.
TEST_F(ChainTest, FileAnnouncementsFanOut) {
  main.fileStarted("0001_line.vall");
  main.fileFinished();
  // The reader with no raw file open announces an empty name.
  EXPECT_EQ(main.processFile(), -1);
  const std::vector<std::string> expected{"a:started:0001_line.vall", "b:started:0001_line.vall",
                                          "c:started:0001_line.vall", "a:finished", "b:finished", "c:finished",
                                          "a:started:",               "b:started:", "c:started:"};
  EXPECT_EQ(journal.events, expected);
}

// Six refusals: a length of 19, a length field one byte beyond the bytes given, a zero length
// field, a null pointer, a negative length and a length one beyond the buffer; after them the good
// datagram is still handled.
TEST_F(ChainTest, BadLengthsAreRefusedAndTheNextDatagramIsHandled) {
  LogCapture log("CPAVR_Main");
  const std::string good = vhall_writer::write_iop(header("#IOP", kBaseTime), "text");
  std::string shortOfField = good;
  shortOfField.resize(good.size() - 1);  // the length field says one byte more
  std::string zeroField = good;
  // The bytes are whole, but the length field says zero.
  vhall::le::put_u32(&zeroField[0], 0);
  main.handleDatagram(good.data(), 19);
  main.handleDatagram(shortOfField.data(), static_cast<int>(shortOfField.size()));
  main.handleDatagram(zeroField.data(), static_cast<int>(zeroField.size()));
  main.handleDatagram(nullptr, 100);
  main.handleDatagram(good.data(), -5);
  // Longer than the buffer (the bytes beyond the datagram are never read).
  main.handleDatagram(good.data(), vuzoZER_Qt::kDatagramBufferSize + 1);
  EXPECT_TRUE(a->types.empty());
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "Refused datagram"), 6);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "longer than the datagram buffer"), 1);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "shorter than its length field"), 1);
  feed(main, good);
  EXPECT_EQ(a->types, std::vector<std::string>{"#IOP"});
  EXPECT_EQ(main.datagramLength, static_cast<int>(good.size()));
}

// A datagram exactly as long as the buffer is the largest taken; its length field is set to the
// whole buffer, so the zero bytes after the #IOP body count as part of it.
TEST_F(ChainTest, ADatagramAsLongAsTheBufferIsTaken) {
  std::string big(vuzoZER_Qt::kDatagramBufferSize, '\0');
  const std::string body = vhall_writer::write_iop(header("#IOP", kBaseTime), "x");
  std::memcpy(&big[0], body.data(), body.size());
  vhall::le::put_u32(&big[0], static_cast<uint32_t>(big.size()));
  feed(main, big);
  EXPECT_EQ(a->types, std::vector<std::string>{"#IOP"});
  EXPECT_EQ(main.datagramLength, vuzoZER_Qt::kDatagramBufferSize);
}

// The 50-byte sentence is kept whole; the 5000-byte text is cut to 1023 bytes and terminated with
// a zero at index 1023.
TEST_F(ChainTest, UpdateNmeaKeepsAtMost1023Bytes) {
  const std::string sentence = "$GPAPB,A,A,0.10,R,N,V,V,011,M,DEST,011,M,011,M*3C";
  main.updateNmea(sentence.data(), static_cast<int>(sentence.size()));
  EXPECT_EQ(main.nmeaLength, static_cast<int>(sentence.size()));
  EXPECT_STREQ(main.nmeaText, sentence.c_str());
  const std::string longText(5000, 'X');
  main.updateNmea(longText.data(), static_cast<int>(longText.size()));
  EXPECT_EQ(main.nmeaLength, 1023);
  EXPECT_EQ(main.nmeaText[1022], 'X');
  EXPECT_EQ(main.nmeaText[1023], '\0');
  main.resetCorridor();  // reaches the corridor control
}

// A real CDatagramSubscribe is constructed, which starts its own worker thread; initJob is never
// invoked, so no database is opened and no rows are read, and only distributeDatagram is replaced
// to record what arrives.
class RecordingSubscribe : public CDatagramSubscribe {
 public:
  RecordingSubscribe() : CDatagramSubscribe(60, 101, nullptr) {}
  int32_t distributeDatagram(QString type, QByteArray bytes) override {
    records.emplace_back(type, bytes);
    return 0;
  }
  std::vector<std::pair<QString, QByteArray>> records;
};

TEST_F(ChainTest, RelayToTheSubscriptionSender) {
  // With no sender set, the relay drops the record.
  main.datagramSubscrArrived(QStringLiteral("$TVRDS"), QByteArray("early"));  // no sender yet: nothing
  RecordingSubscribe sender;
  main.datagramSubscribe = &sender;
  main.datagramSubscrArrived(QStringLiteral("$VTQEL_30"), QByteArray("tail"));
  ASSERT_EQ(sender.records.size(), 1u);
  EXPECT_EQ(sender.records[0].first, QStringLiteral("$VTQEL_30"));
  EXPECT_EQ(sender.records[0].second, QByteArray("tail"));
  // Cleared before sender, a local, is destroyed at the end of the test, so main never holds its
  // address after that.
  main.datagramSubscribe = nullptr;
}

TEST_F(ChainTest, MissionGoesToTheDistributorWhenThereIsOne) {
  // Without a distributor the mission id reaches no one, and nothing fails.
  main.setMissionId(QStringLiteral("nothing to receive it"));
  auto* distributor = new CDataDistributor(&main);
  main.dataDistributor = distributor;
  main.addProcessing(distributor);
  main.setMissionId(QStringLiteral("Survey_2024"));
  EXPECT_EQ(distributor->missionId, QStringLiteral("Survey_2024"));
}

// ---- a ping whose seabed image is counted beyond its datagram ----

// A main object in direct mode with one recording module.
struct PingRun {
  // Same setup as the ChainTest fixture, but for one module and a given projection, so two runs
  // can be compared side by side.
  explicit PingRun(CProjection* projection) : main(QStringLiteral("PAVR_ZQ60_101")) {
    main.mrzDirect = true;
    main.setProjection(projection);
    module = new RecordingModule("m", journal);
    main.addProcessing(module);
  }
  // Declared before main, so it is constructed before and destroyed after main.
  Journal journal;
  CPAVR_Main main;
  RecordingModule* module;
};

// A ping whose soundings are whole but one of whose seabed-image sample
// counts runs beyond the datagram goes through the chain as with its true
// counts: the same beam results and summary, depthsReady and the datagram for
// every module; its side scan has the beams whose samples are all there. The
// depth computation tells of it once, whichever record counts beyond and
// whether or not the ping's side scan is made.
TEST(ChainSeabedImage, APingCountedBeyondItsDatagramGoesOnAsWithTrueCountsAndIsToldOnce) {
  TempFolder tmp;
  auto projection = makeTestProjection(tmp);
  ASSERT_NE(projection, nullptr);
  struct Case {
    const char* what;
    std::size_t record;     // counts 600 samples where 4 are (5 soundings, then 1 extra detection)
    bool withoutDetection;  // that sounding has detection type 1 (no side-scan samples)
    bool skippedSwath;      // a second swath with SKIP_SW2 set: no side scan at all
    int trueSamples;        // side-scan samples of the ping with true counts
    int samples;            // and with the count beyond
  } const cases[] = {
      {"the third sounding", 2, false, false, 20, 8},
      {"the extra detection", 5, false, false, 20, 20},
      {"the last sounding, without a detection", 4, true, false, 16, 16},
      {"the third sounding of a second swath without side scan", 2, false, true, 0, 0},
  };
  // For each case, one ping with 5 soundings of 4 samples each is written with true counts, and a
  // second copy has one record's sample count overwritten with 600.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vhall_writer::synthetic_ping p;
    p.time_ns = kBaseTime;
    p.ping_counter = 31;
    p.num_soundings = 5;
    p.num_extra_detections = 1;
    p.samples_per_sounding = 4;
    vhall_writer::mrz_datagram m = vhall_writer::synthetic_mrz(p);
    // Detection type 1 is set on the chosen record itself; here that is index 4, the last
    // sounding.
    if (c.withoutDetection) m.soundings[c.record].detection_type = 1;
    if (c.skippedSwath) m.swath_position = 1;
    const std::string trueCounts = vhall_writer::write_mrz(m);
    std::string beyond = trueCounts;
    // Only the count field changes; the datagram keeps its length and its 4 real samples.
    vhall::le::put_u16(&beyond[vhall_writer::mrz_sample_count_offset(beyond, c.record)], 600);

    // Set only around the two constructions; the assertion after unsetenv shows that the main
    // object reads it when constructed.
    if (c.skippedSwath) setenv("SKIP_SW2", "", 1);
    PingRun withTrueCounts(projection.get());
    PingRun countedBeyond(projection.get());
    unsetenv("SKIP_SW2");
    ASSERT_EQ(countedBeyond.main.skipSecondSwath, c.skippedSwath);
    // Counts the depth computation's warnings about seabed-image samples during one feed of the
    // datagram.
    const auto toldOf = [](PingRun& run, const std::string& dgm) {
      LogCapture log("CmakeDepths");
      feed(run.main, dgm);
      return log.count(log4cplus::WARN_LOG_LEVEL, "seabed-image samples");
    };
    EXPECT_EQ(toldOf(withTrueCounts, trueCounts), 0);
    EXPECT_EQ(toldOf(countedBeyond, beyond), 1);

    const CPAVR_Main& t = withTrueCounts.main;
    const CPAVR_Main& b = countedBeyond.main;
    EXPECT_EQ(withTrueCounts.journal.events, (std::vector<std::string>{"m:depths", "m:datagram:#MRZ"}));
    EXPECT_EQ(countedBeyond.journal.events, withTrueCounts.journal.events);
    ASSERT_EQ(countedBeyond.module->pings.size(), 1u);
    EXPECT_EQ(countedBeyond.module->pings[0].length, static_cast<int>(beyond.size()));
    ASSERT_EQ(b.beamCount, 5);
    ASSERT_EQ(b.extraDetectionCount, 1);
    // 6 entries: the 5 soundings and the 1 extra detection.
    EXPECT_EQ(std::memcmp(b.beams, t.beams, sizeof(S_oneDepth_RT) * 6), 0);
    EXPECT_EQ(std::memcmp(&b.pingSummary, &t.pingSummary, sizeof(SPingSummary)), 0);
    EXPECT_EQ(b.lastPingCounter, 31);
    // With true counts, 20 is 5 soundings times 4 samples; in the first case the count beyond
    // leaves 8, the 4 samples of each of the first two soundings; without a detection on the last
    // sounding, 16 is 4 times 4.
    EXPECT_EQ(t.sideScanSampleTotal, c.trueSamples);
    ASSERT_EQ(b.sideScanSampleTotal, c.samples);
    // Only the samples present in both runs are compared, c.samples of them.
    EXPECT_EQ(std::memcmp(b.sideScanSamples, t.sideScanSamples, sizeof(int16_t) * std::size_t(c.samples)), 0);
  }
}

TEST(MainObjectTerminate, TerminateClearsTheReaderFlag) {
  CPAVR_Main main(QStringLiteral("PAVR_ZQ60_101"));
  // The reader flag is set from construction on; the terminate signal clears it.
  EXPECT_TRUE(main.readerRunning.load());
  main.receiveTerminateSignal();
  EXPECT_FALSE(main.readerRunning.load());
}

// ---- MRZ_INTERPOLATE ----

TEST(MainObjectToken, InterpolateTokenChoosesTheMode) {
  // A token value, whether the token is in the database, and whether direct mode is expected.
  struct Case {
    int value;
    bool present;
    bool direct;
  };
  // Only a present token with value 1 selects direct mode; 0, 2 and no token all leave it off.
  for (const Case& c : {Case{1, true, true}, Case{0, true, false}, Case{2, true, false}, Case{0, false, false}}) {
    // A fresh fixture database per case, so no token from an earlier case remains.
    surveydb_fixture::SurveyDb fx;
    if (c.present) fx.addToken("MRZ_INTERPOLATE", c.value);
    CGetToken tokens;
    // The reader is set for all CmakeDepths and captures the local tokens by reference; it is
    // reset at the end of each case, so no later use reaches a destroyed object.
    CmakeDepths::setTokenReader([&tokens](const char* name) { return tokens.getTokValueInt(name); });
    CPAVR_Main main(QStringLiteral("PAVR_ZQ60_101"));
    auto* db = reinterpret_cast<CDBoperations*>(0x10);
    // The return value is the mode chosen; the pointer is stored in every case.
    EXPECT_EQ(main.setDbOperations(db), c.direct) << c.value << " " << c.present;
    EXPECT_EQ(main.mrzDirect, c.direct);
    EXPECT_EQ(main.dbOperations, db);
    CmakeDepths::setTokenReader(nullptr);
  }
}

// ---- the distributor's start signal across threads ----

class StartReceiver : public QObject {
  Q_OBJECT
 public:
  // Atomics: the slot writes them on the worker thread while the test thread polls them.
  std::atomic<int> calls{0};
  std::atomic<bool> onOwnThread{false};
  std::atomic<int> type{0};
  std::atomic<int> serial{0};
 public Q_SLOTS:
  void initJob(uint16_t iSoundertype, uint16_t iSerialnumber) {
    type = iSoundertype;
    serial = iSerialnumber;
    // True only when the slot runs on the receiver's own thread and that thread is not the
    // application's.
    onOwnThread = QThread::currentThread() == thread() && QThread::currentThread() != qApp->thread();
    ++calls;
  }
};

// Polls every 5 ms for up to 10 s; false when the condition still fails after that.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(MainObjectSignals, DistributorStartRunsOnTheReceivingThread) {
  int argc = 1;
  char arg0[] = "chain_tests";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  // Serial 1234 is more than 8 bits, to show that both connections carry the full 16 bits.
  CPAVR_Main main(QStringLiteral("PAVR_ZQ60_1234"));
  QThread worker;
  worker.start();

  // Connected by signature text, as the control object does.
  StartReceiver byText;
  byText.moveToThread(&worker);
  // A text connection works only when the signature matches the signal's declared types exactly.
  ASSERT_TRUE(QObject::connect(&main, SIGNAL(startDataDistribution(uint16_t, uint16_t)), &byText,
                               SLOT(initJob(uint16_t, uint16_t)), Qt::QueuedConnection));
  // And with member pointers, to the distributor's own slot.
  CDataDistributor distributor(&main);
  distributor.moveToThread(&worker);
  ASSERT_TRUE(QObject::connect(&main, &CPAVR_Main::startDataDistribution, &distributor, &CDataDistributor::initJob,
                               Qt::QueuedConnection));

  Q_EMIT main.startDataDistribution(static_cast<uint16_t>(main.modelId), static_cast<uint16_t>(main.serialNumber));
  EXPECT_TRUE(waitFor([&] { return byText.calls.load() == 1; }));
  EXPECT_TRUE(byText.onOwnThread.load());
  EXPECT_EQ(byText.type.load(), 60);
  EXPECT_EQ(byText.serial.load(), 1234);  // more than 8 bits
  // The distributor's slot runs on the worker thread, so its fields are polled rather than read
  // straight away.
  EXPECT_TRUE(waitFor([&] { return distributor.sounderSerial == 1234; }));
  EXPECT_EQ(distributor.sounderType, 60);

  // The worker thread is stopped before the distributor, still assigned to it, is moved back and
  // destroyed in this scope.
  worker.quit();
  worker.wait();
  distributor.moveToThread(QThread::currentThread());
}

// ---- the module interface ----

class BaseModuleTest : public ::testing::Test {
 protected:
  BaseModuleTest() : main(QStringLiteral("PAVR_ZQ60_101")) {
    main.mrzDirect = true;
    module = new DispatchModule();
    main.addProcessing(module);
  }

  // Each handler records its name and checks that it was given the main object's current datagram
  // buffer itself, not a copy.
  class DispatchModule : public CBaseProcessing {
   public:
    int handleMRZ(const char* d) override { return note("MRZ", d); }
    int handleSPO(const char* d) override { return note("SPO", d); }
    int handleSVP(const char* d) override { return note("SVP", d); }
    int handleIIP(const char* d) override { return note("IIP", d); }
    int handleIOP(const char* d) override { return note("IOP", d); }
    int note(const char* what, const char* d) {
      calls.push_back(what);
      EXPECT_EQ(d, owner->datagram);
      // The test sets this result to make every handled datagram fail.
      return result;
    }
    std::vector<std::string> calls;
    int result = 0;
  };

  CPAVR_Main main;
  DispatchModule* module;
};

TEST_F(BaseModuleTest, TypeDispatch) {
  feed(main, spo(kBaseTime, 1, 2));
  feed(main, mrzBytes(kBaseTime, 1));
  feed(main, vhall_writer::write_svp(header("#SVP", kBaseTime), {}));
  feed(main, vhall_writer::write_iip(header("#IIP", kBaseTime), "x"));
  feed(main, vhall_writer::write_iop(header("#IOP", kBaseTime), "x"));
  // #CPO matches none of the five overridden handlers, so it adds no call.
  feed(main, vhall_writer::write_datagram(header("#CPO", kBaseTime), std::string(8, '\0')));
  EXPECT_EQ(module->calls, (std::vector<std::string>{"SPO", "MRZ", "SVP", "IIP", "IOP"}));

  std::vector<QString> messages;
  QObject::connect(module, &CBaseProcessing::msgToLogfile, [&](const QString& m) { messages.push_back(m); });
  // A nonzero result gives one warning message naming the datagram type.
  module->result = -3;
  feed(main, vhall_writer::write_iop(header("#IOP", kBaseTime), "x"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], QStringLiteral("CBaseProcessing::datagramArrived - WARNING : Handling of datagram '#IOP' failed"));

  // A module with no owner has no datagram to dispatch and returns 0.
  CBaseProcessing orphan;  // no owner: nothing to dispatch
  EXPECT_EQ(orphan.datagramArrived(), 0);
}

TEST_F(BaseModuleTest, DumpFileRecordsAndTheirLimits) {
  TempFolder tmp;
  const QString path = QString::fromStdString(tmp.file("dump.bin"));
  // Nothing is written before a dump file is open.
  EXPECT_EQ(module->writeDumpRecord("abc", 3), -1);
  ASSERT_TRUE(module->openDumpFile(path));
  feed(main, vhall_writer::write_iop(header("#IOP", kBaseTime), "x"));  // the current datagram's type
  // A record is its 4-byte little-endian length then its bytes: 4 + 3 = 7.
  EXPECT_EQ(module->writeDumpRecord("abc", 3), 7);
  // A datagram dump is the current datagram's 4-character type then the bytes: "#IOP" + "xyz" = 7.
  EXPECT_EQ(module->writeDumpDatagram("xyz", 3), 7);
  const std::string max(CBaseProcessing::kMaxDumpLength, 'm');
  // The longest record is accepted: 65539 = 65535 + 4, as the length bytes ff ff 00 00 in the file
  // show.
  EXPECT_EQ(module->writeDumpRecord(max.data(), static_cast<int>(max.size())), 65539);
  EXPECT_EQ(module->writeDumpRecord(max.data(), 0), -1);
  EXPECT_EQ(module->writeDumpRecord(nullptr, 3), -1);
  const std::string over(65536, 'o');
  // Zero length, null data and 65536 bytes are all refused with -1 and write nothing, so the file
  // holds only the three records above.
  EXPECT_EQ(module->writeDumpRecord(over.data(), 65536), -1);
  EXPECT_EQ(module->writeDumpDatagram(over.data(), 65536), -1);
  // The start of a raw file closes and frees the dump file.
  module->fileStarted("next");
  EXPECT_EQ(module->dumpFile, nullptr);
  EXPECT_EQ(module->writeDumpRecord("abc", 3), -1);

  const std::string bytes = readText(tmp.file("dump.bin"));
  ASSERT_EQ(bytes.size(), 7u + 7u + 65539u);
  EXPECT_EQ(bytes.substr(0, 7), std::string("\x03\0\0\0abc", 7));
  EXPECT_EQ(bytes.substr(7, 7), "#IOPxyz");
  EXPECT_EQ(bytes.substr(14, 4), std::string("\xff\xff\0\0", 4));
}

TEST_F(BaseModuleTest, DefaultsAndFailedOpen) {
  // The default handler refuses a null datagram with -1; the other defaults accept with 0 or true.
  EXPECT_EQ(module->handleDatagramDefault(nullptr), -1);
  EXPECT_EQ(module->CBaseProcessing::handleMRZ(main.datagram), 0);
  EXPECT_EQ(module->CBaseProcessing::depthsReady(), 0);
  EXPECT_EQ(module->reservedOperation(), 0);
  EXPECT_TRUE(module->reservedCheck());
  // A failed open leaves no dump file, so writes still return -1.
  EXPECT_FALSE(module->openDumpFile(QStringLiteral("/nonexistent-folder/dump.bin")));
  EXPECT_EQ(module->writeDumpRecord("abc", 3), -1);
  EXPECT_EQ(module->fileFinished(), 0);
  EXPECT_EQ(module->dumpFile, nullptr);
}

}  // namespace

#include "ChainTest.moc"
