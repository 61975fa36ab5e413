// The control object: telegram classifier, file telegrams, allowed senders,
// and the state machine with its saved signals, run in-process inside a
// network namespace of its own (the sounder's fixed ports).

// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "PAVRv2/PAVRControl.h"

#include "RecordingTrace.h"
#include "vuzoZER_RT/sidescan/SonarImageParams.h"
#include "SurveyDb/DBoperations.h"
#include "SurveyDb/GetToken.h"
#include "SurveyDb/Messages.h"
#include "SurveyDbFixture.h"
#include "Platform/SurveyDbSetup.h"
#include "netpeers/http_capture.h"
#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"
#include "vhall/le_bytes.h"
#include "vhall_writer/vhall_writer.h"
#include "vuzoZER_RT/chain/BaseProcessing.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct ClassifyCase {
  std::string line;
  bool ok;
  int id;
  std::string error;
};

TEST(Classifier, TelegramsTideLinesAndRouteSentences) {
  const std::vector<ClassifyCase> cases{
      {"$VTQEL,6,\n\r", true, 50006, ""},
      {"$VTQEL,3005,x", true, 53005, ""},  // no range check against the catalogue
      {"$VTQEL,7x", true, 50007, ""},
      {"$VTQEL, -5,", true, 49995, ""},
      {"$VTQEL,+24", true, 50024, ""},
      {"$VTQEL,abc", false, 0, "invalid stoi argument"},
      {"$VTQEL", false, 0, "invalid stoi argument"},
      {"$VTQEL,", false, 0, "invalid stoi argument"},
      {"$VTQEL,99999999999", false, 0, "stoi argument out of range"},
      {"$VTQEL,2147483000", false, 0, "telegram number out of range"},  // 50000 + n would overflow
      {"$VTQEL,-2147483648", true, INT_MIN + 50000, ""},
      {"$xTIDE,202311142213,1.25*00", true, 59100, ""},  // "TIDE" at offset 2
      {"$xxTIDE,202311142213,1.25*00", true, 0, ""},
      {"$GPAPB,A,A,0.10,R,N", true, 58011, ""},
      {"$IIXTE,A,A,0.67,L,N", true, 58012, ""},
      {"TIDE", true, 0, ""},
      {"$TI", true, 0, ""},
      {"hello", true, 0, ""},
  };
  for (const auto& c : cases) {
    int id = -1;
    std::string error;
    EXPECT_EQ(c.ok, CPAVRControl::ClassifyTelegram(c.line.data(), c.line.size(), id, error)) << c.line;
    EXPECT_EQ(c.id, id) << c.line;
    EXPECT_EQ(c.error, error) << c.line;
  }
  // Only the bytes received count, never what follows them.
  const char buffer[] = "$VTQEL,12345";
  int id = 0;
  std::string error;
  EXPECT_TRUE(CPAVRControl::ClassifyTelegram(buffer, 8, id, error));
  EXPECT_EQ(50001, id);
}

TEST(Classifier, FileNameIsTheFourthToken) {
  std::string name;
  EXPECT_TRUE(CPAVRControl::FileNameOfTelegram("$VTQEL,1,QEL,C:\\raw\\a b.all\n\r", name));
  EXPECT_EQ("C:\\raw\\a b.all", name);
  EXPECT_TRUE(CPAVRControl::FileNameOfTelegram("$VTQEL,,25,,QEL,D:/x.all\r\n", name));  // empty fields skipped
  EXPECT_EQ("D:/x.all", name);
  EXPECT_FALSE(CPAVRControl::FileNameOfTelegram("$VTQEL,1,QEL\n\r", name));
  EXPECT_FALSE(CPAVRControl::FileNameOfTelegram("$VTQEL,1,QEL,\n\r", name));
}

TEST(Classifier, SonarImageAndSeabedImageTelegrams) {
  CSonarImageParams p;
  ASSERT_TRUE(CPAVRControl::SonarImageParamsOfTelegram("$VTQEL,27,7,1,,600,-3000,4000,300,-5,x,2\n\r", p));
  EXPECT_EQ(p.value1, 7);
  EXPECT_TRUE(p.imageEnabled);
  EXPECT_EQ(p.numCells, 600);  // the empty field is skipped
  EXPECT_EQ(p.portLimit, -3000);
  EXPECT_EQ(p.starboardLimit, 4000);
  EXPECT_EQ(p.value5, 44);  // 300 as an int8
  EXPECT_EQ(p.value6, -5);
  EXPECT_EQ(p.value7, 0);  // "x" reads as 0
  EXPECT_TRUE(p.flag8);
  CSonarImageParams q;
  EXPECT_FALSE(CPAVRControl::SonarImageParamsOfTelegram("$VTQEL,27,1,2,3,4,5,6,7,8", q));  // eight values
  EXPECT_EQ(q.numCells, 800);

  const struct {
    const char* text;
    bool taken;
    bool on;
  } seabed[] = {{"$VTQEL,356,SEABED:ON\n\r", true, true}, {"$VTQEL,356,SEABED:OFF\n\r", true, false},
                {"ON\n\r", true, true},  {"$VTQEL,356,SEABED:ON\r\n", false, false},
                {"$VTQEL,356,SEABED:ON ", false, false}, {"", false, false}, {"a:b:ON\n\r", true, false}};
  for (const auto& c : seabed) {
    bool on = false;
    EXPECT_EQ(CPAVRControl::SeabedImageProcessingOfTelegram(c.text, on), c.taken) << c.text;
    EXPECT_EQ(on, c.on) << c.text;
  }
}

TEST(Classifier, AllowedSendersFromTheSetting) {
  unsetenv("PAVR_ALLOWED_SENDERS");
  auto list = CPAVRControl::AllowedSenders();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("127.0.0.1", list[0].to_string());
  setenv("PAVR_ALLOWED_SENDERS", "10.0.0.5, 127.0.0.1,not-an-address", 1);
  list = CPAVRControl::AllowedSenders();
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("10.0.0.5", list[0].to_string());
  EXPECT_TRUE(CPAVRControl::SenderAllowed(list, boost::asio::ip::make_address("127.0.0.1")));
  EXPECT_FALSE(CPAVRControl::SenderAllowed(list, boost::asio::ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(CPAVRControl::SenderAllowed(list, boost::asio::ip::make_address("10.0.0.6")));
  unsetenv("PAVR_ALLOWED_SENDERS");
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return netpeers::wait_until(done, timeout);
}

// Settings of the control object as they are read: any whole number where
// it breaks nothing, held to the nearest safe value where it would (a pause
// limit of 0 or less would hold the machine in its file loop, and telegram
// 24 saved, for good; one above INT_MAX / 1000 s overflows in milliseconds).
TEST(ControlSettings, ValuesAsReadAndHeldWhereTheyWouldBreak) {
  surveydb_fixture::SurveyDb fx(false);
  CPAVRControl::setProcessObjects(nullptr, nullptr, nullptr);
  const struct {
    const char* text;
    int pauseMs;
    int delay;  // PAVR_PROC_DELAY of the same text (read by nothing)
  } cases[] = {{nullptr, 300000, 100},
               {"0", 1000, 0},
               {"-5", 1000, -5},
               {"abc", 300000, 100},
               {"5x", 300000, 100},
               {"1", 1000, 1},
               {"60", 60000, 60},
               {"86400", 86400000, 86400},
               {"86401", 86401000, 86401},
               {"3000000", 2147483000, 3000000},
               {"99999999999", 2147483000, INT_MAX},
               {"-99999999999", 1000, INT_MIN}};
  for (const auto& c : cases) {
    if (c.text != nullptr)
      setenv("GETIMEOUTSEC", c.text, 1);
    else
      unsetenv("GETIMEOUTSEC");
    setenv("PAVR_PROC_DELAY", c.text != nullptr ? c.text : "", 1);
    CPAVRControl control("PAVR_ZQ60_101", 0, false, false, false, false, Idle, nullptr, 0);
    EXPECT_EQ(control.pauseLimitMs(), c.pauseMs) << (c.text ? c.text : "(unset)");
    EXPECT_EQ(control.processingDelay(), c.delay) << (c.text ? c.text : "(unset)");
  }
  unsetenv("GETIMEOUTSEC");
  unsetenv("PAVR_PROC_DELAY");

  // "gui.ini" GRIDENGINE: the value itself; only 1 uses the HTTP gateway.
  const struct {
    const char* ini;
    int type;
  } types[] = {{"", 1}, {"GRIDENGINE=1\n", 1}, {"GRIDENGINE=-1\n", -1}, {"GRIDENGINE=2\n", 2},
               {"GRIDENGINE=0\n", 0}, {"GRIDENGINE=yes\n", 0}};
  for (const auto& t : types) {
    surveydb_fixture::SurveyDb::writeFile(fx.dataFolder() + "gui.ini",
                                          std::string("[RUNTIME]\n") + t.ini);
    CPAVRControl control("PAVR_ZQ60_101", 0, false, false, false, false, Idle, nullptr, 0);
    EXPECT_EQ(control.gridEngineType(), t.type) << t.ini;
  }

  // The process's own settings: held to their ranges (-1 high water: no
  // limit, as 0 is).
  const std::size_t mostKb = std::size_t(4) * 1024 * 1024;
  const struct {
    const char* text;
    std::size_t bytes;
  } marks[] = {{"0", 0},
               {"256", 256 * 1024},
               {"-1", 0},
               {"abc", std::size_t(128) * 1024 * 1024},
               {"5000000", mostKb * 1024},
               {"99999999999", mostKb * 1024}};
  for (const auto& m : marks) {
    setenv("PAVR_QUEUE_HIGH_WATER_KB", m.text, 1);
    EXPECT_EQ(CPAVRControl::queueHighWaterBytes(), m.bytes) << m.text;
  }
  unsetenv("PAVR_QUEUE_HIGH_WATER_KB");
  const struct {
    const char* text;
    int ms;
  } waits[] = {{"86400000", 600000}, {"-1", 0}, {"abc", 5000}, {"300", 300}};
  for (const auto& w : waits) {
    setenv("PAVR_SHUTDOWN_WAIT_MS", w.text, 1);
    EXPECT_EQ(CPAVRControl::shutdownWaitMs(), w.ms) << w.text;
  }
  unsetenv("PAVR_SHUTDOWN_WAIT_MS");
}

TEST(ControlFixedPorts, RunInOwnNetworkNamespace) {
  if (netpeers::in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(netpeers::run_in_private_netns("Control.*"), 0);
}

// A running control object on a throw-away survey database; the grid-engine
// type of "gui.ini" and the gateway's port may be given.
struct Running {
  explicit Running(const std::string& gridEngine = "0", std::uint16_t gatewayPort = 0) : db("PAVR") {
    fx.addProcess(101, "PAVR_ZQ60_101", 7, 60, 101);
    fx.addProcessParameters(101, "C:/qel/PAVR", "sensor", {512, 512, 500, 500, 2, 20, 1000, 3}, "NONE", "c");
    fx.addToken("TAIL_ID", 2);
    surveydb_fixture::SurveyDb::writeFile(fx.dataFolder() + "gui.ini", "[RUNTIME]\nGRIDENGINE=" + gridEngine + "\n");
    surveydb_fixture::SurveyDb::writeFile(fx.dataFolder() + "SurveyInfo.ini",
                                          "[Common]\nRawDataRoot=C:/qeldata/raw/\n\n[ZQ60_101]\nCurrentSurvey=S1\n");
    db.OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser, platform::surveyDbPassword().c_str(), nullptr);
    tokens.reset(new CGetToken());
    messages.SetDatabase(&db);
    CPAVRControl::setProcessObjects(&db, tokens.get(), &messages);
    setenv("PAVR_COMPANION_PROGRAM", "/nonexistent/companion", 1);
    control.reset(new CPAVRControl("PAVR_ZQ60_101", 0, false, false, false, false, Idle, &trace, 0x0C));
    if (gatewayPort != 0) control->setGatewayPort(gatewayPort);
    control->Start(0);
  }
  ~Running() {
    control.reset();
    unsetenv("PAVR_COMPANION_PROGRAM");
  }
  void Send(const std::string& text) { udp.send_to(10703, text); }

  surveydb_fixture::SurveyDb fx;
  CDBoperations db;
  std::unique_ptr<CGetToken> tokens;
  CMessages messages;
  RecordingTrace trace;
  netpeers::udp_listener udp;
  std::unique_ptr<CPAVRControl> control;
};

TEST(Control, StartReadsTheDatabaseAndSavedSignalsRunAfterTheNextStateChange) {
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  netpeers::udp_listener mainApp(25035);
  Running r;
  CPAVRControl& c = *r.control;
  EXPECT_TRUE(c.commandSocketOpen());
  EXPECT_EQ(10703, c.commandPort());
  EXPECT_EQ(10705 + 200, c.mainAppPort());  // kind 4 plus 100 x TAIL_ID
  EXPECT_EQ("127.0.0.1:10707", c.datagramSourceAddress());
  ASSERT_TRUE(WaitFor([&] { return c.GetState() == WaitStart; }));
  const auto ready = mainApp.receive(5000ms);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ("$VTQEL,86,PAVR_ZQ60_101,READY,\n\r", *ready);
  EXPECT_STREQ("S1", c.surveyName());
  EXPECT_TRUE(c.feedThreadRunning());

  // A data file; the same file again rests in DataFileRecvd, where a read
  // and a subscription update are saved until the stop.
  r.Send("$VTQEL,1,QEL,C:/raw/a.all\n\r");
  ASSERT_TRUE(WaitFor([&] { return c.currentRawFile() == "C:\\raw\\a.all"; }));
  ASSERT_TRUE(WaitFor([&] { return c.GetState() == WaitStart && c.processingMode() == 1; }));
  r.Send("$VTQEL,1,QEL,C:\\raw\\a.all\n\r");
  ASSERT_TRUE(WaitFor([&] { return c.GetState() == DataFileRecvd; }));
  r.Send("$VTQEL,6,\n\r");
  r.Send("$VTQEL,471,\n\r");
  r.Send("unclassified");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(DataFileRecvd, c.GetState());
  // The new file started the one-shot track trigger (500 ms): it goes before
  // the stop, so that the jobs after the stop come in a fixed order.
  ASSERT_TRUE(WaitFor([&] {
    const auto jobs = r.trace.Jobs();
    return std::find(jobs.begin(), jobs.end(), "JobSendTrackTrig") != jobs.end();
  }));
  EXPECT_EQ(DataFileRecvd, c.GetState());
  r.Send("$VTQEL,7,\n\r");
  ASSERT_TRUE(WaitFor([&] {
    const auto jobs = r.trace.Jobs();
    return !jobs.empty() && jobs.back() == "JobUpdateSubscription";
  }));
  std::vector<std::string> jobs = r.trace.Jobs();
  const auto from = std::find(jobs.rbegin(), jobs.rend(), "JobStopProcessing").base() - 1;
  EXPECT_EQ((std::vector<std::string>{"JobStopProcessing", "JobReadDB", "Save", "JobDisregardSig",
                                      "JobWaitStart", "JobUpdateSubscription"}),
            std::vector<std::string>(from, jobs.end()));
  EXPECT_EQ(0, c.processingMode());
  EXPECT_EQ(WaitStart, c.GetState());

  // A sonar-image telegram with eight values changes nothing; nine are taken.
  r.Send("$VTQEL,27,1,2,3,4,5,6,7,8\n\r");
  r.Send("$VTQEL,356,SEABED:ON\n\r");
  ASSERT_TRUE(WaitFor([&] { return c.seabedImageProcessing(); }));
  CSonarImageParams params;
  ASSERT_TRUE(c.sonarImageParams(params));
  EXPECT_EQ(800, params.numCells);  // the start-wait defaults
  r.Send("$VTQEL,27,7,1,640,-100,100,1,2,3,1\n\r");
  ASSERT_TRUE(WaitFor([&] { return c.sonarImageParams(params) && params.numCells == 640; }));
  EXPECT_EQ(7, params.value1);
  EXPECT_TRUE(params.imageEnabled);
  EXPECT_TRUE(params.flag8);
  r.Send("$VTQEL,356,SEABED:ON\r\n");  // carriage return first: unchanged
  r.Send("$VTQEL,356,SEABED:on\n\r");
  ASSERT_TRUE(WaitFor([&] { return !c.seabedImageProcessing(); }));

  // Shutdown: the feed thread ends, the machine rests in Shutdown.
  r.Send("$VTQEL,24,\n\r");
  ASSERT_TRUE(WaitFor([&] { return c.GetState() == Shutdown && !c.feedThreadRunning(); }));
}

// The grid-engine type as "gui.ini" gives it: only 1 signs the mission up
// and off and reports the logging state; -1 and 2 mean no gateway, as 0
// does. The coverage and ship-track requests at the end of a file go out
// whatever the type.
TEST(Control, OnlyGridEngineTypeOneUsesTheGateway) {
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  const std::vector<std::string> switches{"gridbuilder/writecoverage", "gridbuilder/writeshiptrack"};
  const std::vector<std::string> typeOne{"client/signup", "gridbuilder/misson_logging", "client/signoff"};
  for (const std::string type : {"1", "-1", "2"}) {
    SCOPED_TRACE(type);
    netpeers::http_capture gateway;
    {
      Running r(type, gateway.port());
      CPAVRControl& c = *r.control;
      std::atomic<bool> terminated{false};
      QObject::connect(&c, &CPAVRControl::terminate, [&terminated] { terminated = true; });
      ASSERT_TRUE(WaitFor([&] { return c.GetState() == WaitStart && c.mainObject() != nullptr; }));
      EXPECT_EQ(c.gridEngineType(), std::stoi(type));
      r.Send("$VTQEL,1,QEL,C:/raw/a.all\n\r");
      ASSERT_TRUE(WaitFor([&] { return c.GetState() == WaitStart && c.processingMode() == 1; }));
      // The ordered shutdown ends the file and waits for the pending requests.
      r.Send("$VTQEL,24,\n\r");
      ASSERT_TRUE(WaitFor([&] { return c.GetState() == Shutdown && terminated; }, 20s));
    }
    std::vector<std::string> targets;
    for (const auto& request : gateway.requests()) targets.push_back(request.target);
    const auto sent = [&](const std::string& path) {
      return std::any_of(targets.begin(), targets.end(),
                         [&](const std::string& t) { return t.find(path) != std::string::npos; });
    };
    for (const std::string& path : switches) EXPECT_TRUE(sent(path)) << path;
    for (const std::string& path : typeOne) EXPECT_EQ(sent(path), type == "1") << path;
  }
}

// Writes down the sequence number of every "#TST" datagram the main object passes on.
class SequenceRecorder : public CBaseProcessing {
 public:
  explicit SequenceRecorder(std::shared_ptr<std::vector<std::uint32_t>> seen) : m_seen(std::move(seen)) {}
  int datagramArrived() override {
    const char* d = owner->datagram;
    if (owner->datagramLength >= 28 && std::memcmp(d + 4, "#TST", 4) == 0)
      m_seen->push_back(vhall::le::u32(d + 20));
    return 0;
  }

 private:
  std::shared_ptr<std::vector<std::uint32_t>> m_seen;
};

TEST(Control, TheSourceWaitsWhileTheFeedIsBehind) {
  // A source that sends 24 MB as fast as TCP lets it and a feed held still:
  // the queue stops at its high-water mark (256 kB here) and the source
  // waits; once the feed goes on, every datagram is processed, in order.
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  constexpr std::uint32_t kCount = 3000;
  constexpr std::size_t kBody = 8000;
  setenv("PAVR_QUEUE_HIGH_WATER_KB", "256", 1);
  netpeers::tcp_listener source(10707);
  Running r;
  CPAVRControl& c = *r.control;
  ASSERT_TRUE(WaitFor([&] { return c.GetState() == WaitStart && c.mainObject() != nullptr; }));
  EXPECT_EQ(std::size_t(256 * 1024), CPAVRControl::queueHighWaterBytes());
  auto peer = source.accept(10s);
  ASSERT_TRUE(peer.valid());
  auto seen = std::make_shared<std::vector<std::uint32_t>>();
  std::unique_lock<std::mutex> feedHeld(gProcessingMutex);
  c.mainObject()->addProcessing(new SequenceRecorder(seen));

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    std::string stream;
    for (std::uint32_t i = 0; i < kCount; ++i) {
      std::string body(kBody, 'x');
      vhall::le::put_u32(&body[0], i);
      stream += vhall_writer::write_datagram(vhall_writer::make_header("#TST", 0, 0, 40, 101), body);
    }
    sent = peer.send_all(stream);
  });
  // The queue fills up to the mark and stays there.
  ASSERT_TRUE(WaitFor([&] { return c.queuedBytes() >= 256 * 1024; }));
  std::this_thread::sleep_for(500ms);
  const std::int64_t queued = c.queuedBytes();
  EXPECT_LE(queued, std::int64_t(256 * 1024 + kBody + 24));
  EXPECT_FALSE(sent.load());
  feedHeld.unlock();

  ASSERT_TRUE(WaitFor([&] { return c.datagramsProcessed() >= kCount; }, 60s));
  sender.join();
  EXPECT_TRUE(sent.load());
  {
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    ASSERT_EQ(std::size_t(kCount), seen->size());
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(i, (*seen)[i]);
  }
  EXPECT_EQ(0, c.queuedBytes());
  unsetenv("PAVR_QUEUE_HIGH_WATER_KB");
}

TEST(Control, ShutdownDropsWhatTheFeedCannotTakeInTime) {
  // The feed is stuck (the processing lock held) when telegram 24 comes:
  // after the shutdown wait the rest of the queue is dropped and counted,
  // not processed into a file that has already ended.
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  constexpr std::uint32_t kCount = 50;
  setenv("PAVR_SHUTDOWN_WAIT_MS", "300", 1);
  netpeers::tcp_listener source(10707);
  Running r;
  CPAVRControl& c = *r.control;
  std::atomic<bool> terminated{false};
  QObject::connect(&c, &CPAVRControl::terminate, [&terminated] { terminated = true; });
  ASSERT_TRUE(WaitFor([&] { return c.GetState() == WaitStart && c.mainObject() != nullptr; }));
  auto peer = source.accept(10s);
  ASSERT_TRUE(peer.valid());
  auto seen = std::make_shared<std::vector<std::uint32_t>>();
  std::unique_lock<std::mutex> feedHeld(gProcessingMutex);
  c.mainObject()->addProcessing(new SequenceRecorder(seen));
  std::string stream;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    std::string body(100, 'x');
    vhall::le::put_u32(&body[0], i);
    stream += vhall_writer::write_datagram(vhall_writer::make_header("#TST", 0, 0, 40, 101), body);
  }
  ASSERT_TRUE(peer.send_all(stream));
  ASSERT_TRUE(WaitFor([&] { return c.queuedBytes() == std::int64_t(stream.size()); }));

  r.Send("$VTQEL,24,\n\r");
  // The drain's wait and the wait for the dropping both run out.
  std::this_thread::sleep_for(1s);
  feedHeld.unlock();
  ASSERT_TRUE(WaitFor([&] { return c.GetState() == Shutdown && terminated && !c.feedThreadRunning(); }));
  // Only the datagram the feed had taken before it stuck.
  EXPECT_EQ(1u, c.datagramsProcessed());
  EXPECT_EQ(kCount - 1, c.datagramsDiscarded());
  EXPECT_EQ(0, c.queuedBytes());
  std::lock_guard<std::mutex> lock(gProcessingMutex);
  EXPECT_EQ(std::vector<std::uint32_t>{0}, *seen);
  unsetenv("PAVR_SHUTDOWN_WAIT_MS");
}

TEST(Control, NoSounderIdentityOpensNoSockets) {
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  surveydb_fixture::SurveyDb fx;
  CDBoperations db("PAVR");
  db.OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser, platform::surveyDbPassword().c_str(), nullptr);
  CGetToken tokens;
  CMessages messages;
  CPAVRControl::setProcessObjects(&db, &tokens, &messages);
  setenv("PAVR_COMPANION_PROGRAM", "/nonexistent/companion", 1);
  RecordingTrace trace;
  CPAVRControl c("PAVR_ZQ60_101", 0, false, false, false, false, Idle, &trace, 0x0C);
  std::atomic<bool> terminated{false};
  QObject::connect(&c, &CPAVRControl::terminate, [&terminated] { terminated = true; });
  c.Start(0);
  EXPECT_FALSE(c.commandSocketOpen());
  EXPECT_TRUE(c.datagramSourceAddress().empty());
  // The first read fails (no parameters) and the machine shuts itself down.
  ASSERT_TRUE(WaitFor([&] { return c.GetState() == Shutdown && terminated; }));
  EXPECT_TRUE(trace.Has("ERROR: Couldn't read default input sockets (CCU/BRQ)"));
  unsetenv("PAVR_COMPANION_PROGRAM");
}

}  // namespace

// The processing objects' threads (data distributor, subscription sender) run
// Qt event loops, as under the process's application object.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
