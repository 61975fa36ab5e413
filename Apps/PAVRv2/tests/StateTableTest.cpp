// The control object's seven state tables, row by row: for every state and
// every signal that any table knows, which job the machine runs and which
// state it moves to (an unlisted signal runs the state's default job and
// stays). The expected tables below are written down from the survey
// system's telegram plan, not taken from the code. The jobs are not run
// here: the machine reports which one its table names.
//
// Then the jobs that only a running machine shows: a "9999" file telegram
// for the current file, the file-processing job, a database read while a file
// is logged and the loss of the navigation input (a running control object
// on a throw-away survey database, in a network namespace of its own).

// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "PAVRv2/PAVRControl.h"

#include "RecordingTrace.h"
#include "Platform/SurveyDbSetup.h"
#include "SurveyDb/DBoperations.h"
#include "SurveyDb/GetToken.h"
#include "SurveyDb/Messages.h"
#include "SurveyDbFixture.h"
#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The tables

using Job = void (CPAVRControl::*)(std::unique_ptr<CQELSignal>&);

struct NamedJob {
  Job job;
  const char* name;
};
#define JOB(name) NamedJob{&CPAVRControl::name, #name}
// The framework's Save, as the control object offers it to its tables.
#define SAVE NamedJob{&CPAVRControl::JobSave, "Save"}

struct Row {
  int signal;
  EPAVRControlStates next;
  NamedJob job;
};

struct StateTable {
  EPAVRControlStates state;
  const char* name;
  NamedJob defaultJob;
  std::vector<Row> rows;
};

const std::vector<StateTable>& Expected() {
  static const std::vector<StateTable> tables = {
      {Idle, "Idle", JOB(JobDisregardSig),
       {{50006, DBRead, JOB(JobReadDB)}, {50024, Shutdown, JOB(JobShutdown)}, {50471, Idle, SAVE}}},
      {DBRead, "DBRead", JOB(JobDisregardSig),
       {{53001, WaitStart, JOB(JobWaitStart)},
        {53004, WaitStart, JOB(JobDisregardSig)},
        {53002, DBRead, JOB(JobReadDBError)},
        {50024, Shutdown, JOB(JobShutdown)},
        {59100, DBRead, JOB(JobTideUpdate)},
        {50471, DBRead, SAVE},
        {58011, DBRead, JOB(JobUpdateNMEA)},
        {58012, DBRead, JOB(JobUpdateNMEA)},
        {53012, DBRead, JOB(JobResetNMEA)}}},
      {WaitStart, "WaitStart", JOB(JobDisregardSig),
       {{53005, ProcessFile, JOB(JobProcessFile)},
        {50001, DataFileRecvd, JOB(JobDataFileRecvd)},
        {50025, NineFileRecvd, JOB(Job9999FileRecvd)},
        {50006, DBRead, JOB(JobReadDB)},
        {50007, WaitStart, JOB(JobStopProcessing)},
        {50027, WaitStart, JOB(JobSonarImageParams)},
        {50024, Shutdown, JOB(JobShutdown)},
        {59100, WaitStart, JOB(JobTideUpdate)},
        {50356, WaitStart, JOB(JobSeabedImageProcUpd)},
        {50471, WaitStart, JOB(JobUpdateSubscription)},
        {58011, WaitStart, JOB(JobUpdateNMEA)},
        {58012, WaitStart, JOB(JobUpdateNMEA)},
        {53012, WaitStart, JOB(JobResetNMEA)},
        {53013, WaitStart, JOB(JobSendTrackTrig)}}},
      {DataFileRecvd, "DataFileRecvd", SAVE,
       {{53005, ProcessFile, JOB(JobProcessFile)},
        {50001, DataFileRecvd, JOB(JobDataFileRecvd)},
        {50025, NineFileRecvd, JOB(Job9999FileRecvd)},
        {50027, DataFileRecvd, JOB(JobSonarImageParams)},
        {50007, WaitStart, JOB(JobStopProcessing)},
        {53006, WaitStart, JOB(JobDisregardSig)},
        {50024, Shutdown, JOB(JobShutdown)},
        {53004, WaitStart, JOB(JobDisregardSig)},
        {58011, DataFileRecvd, JOB(JobUpdateNMEA)},
        {58012, DataFileRecvd, JOB(JobUpdateNMEA)},
        {53012, DataFileRecvd, JOB(JobResetNMEA)},
        {53013, DataFileRecvd, JOB(JobSendTrackTrig)}}},
      {NineFileRecvd, "9999FileRecvd", SAVE,
       {{53005, ProcessFile, JOB(JobProcessFile)},
        {50001, DataFileRecvd, JOB(JobDataFileRecvd)},
        {50025, NineFileRecvd, JOB(Job9999FileRecvd)},
        {50027, NineFileRecvd, JOB(JobSonarImageParams)},
        {53006, WaitStart, JOB(JobDisregardSig)},
        {50024, Shutdown, JOB(JobShutdown)},
        {53004, WaitStart, JOB(JobDisregardSig)},
        {58011, NineFileRecvd, JOB(JobUpdateNMEA)},
        {58012, NineFileRecvd, JOB(JobUpdateNMEA)},
        {53012, NineFileRecvd, JOB(JobResetNMEA)},
        {53013, NineFileRecvd, JOB(JobSendTrackTrig)}}},
      {ProcessFile, "ProcessFile", SAVE,
       {{53006, WaitStart, JOB(JobDisregardSig)}, {53005, ProcessFile, JOB(JobDisregardSig)}}},
      {Shutdown, "Shutdown", JOB(JobDisregardSig), {}},
  };
  return tables;
}

const char* NameOf(Job job) {
  for (const auto& table : Expected()) {
    if (table.defaultJob.job == job) return table.defaultJob.name;
    for (const auto& row : table.rows)
      if (row.job.job == job) return row.job.name;
  }
  return job == nullptr ? "(none)" : "(another job)";
}

// A control object that reports the job its table names instead of running it.
class TableProbe : public CPAVRControl {
 public:
  TableProbe(EPAVRControlStates state, LogTrace* trace)
      : CPAVRControl("PAVR_ZQ60_101", 0, false, false, false, false, state, trace, 0x01) {}
  Job ran = nullptr;
  int runs = 0;

 protected:
  void RunJob(Job job, SignalPtr& pSignal) override {
    ran = job;
    ++runs;
    pSignal.reset();
  }
};

TEST(StateTable, EveryRowAndEveryDefault) {
  CPAVRControl::setProcessObjects(nullptr, nullptr, nullptr);
  // Every signal that a table lists, an unclassified line (0), the pause
  // signal that no table lists, and a telegram without a row anywhere.
  std::set<int> ids = {0, 53009, 50099};
  for (const auto& table : Expected())
    for (const auto& row : table.rows) ids.insert(row.signal);

  for (const auto& table : Expected()) {
    for (const int signal : ids) {
      const auto row = std::find_if(table.rows.begin(), table.rows.end(),
                                    [signal](const Row& r) { return r.signal == signal; });
      const bool listed = row != table.rows.end();
      const NamedJob job = listed ? row->job : table.defaultJob;
      const EPAVRControlStates next = listed ? row->next : table.state;

      RecordingTrace trace;
      TableProbe probe(table.state, &trace);
      ASSERT_STREQ(table.name, probe.GetStateName(table.state));
      const char text[] = "$VTQEL,0,\n\r";
      FsmPayload payload(new char[sizeof text]);
      std::memcpy(payload.get(), text, sizeof text);
      std::unique_ptr<CQELSignal> pSignal(new CQELSignal(signal, &probe, std::move(payload), int(sizeof text)));
      probe.Dispatch(pSignal);

      const std::string where = std::string(table.name) + ", signal " + std::to_string(signal);
      EXPECT_EQ(1, probe.runs) << where;
      EXPECT_TRUE(probe.ran == job.job) << where << ": expected " << job.name << ", ran " << NameOf(probe.ran);
      EXPECT_EQ(next, probe.GetState()) << where;
      // A listed row shows as a transition ("St:"), the default as "ASt:".
      const std::vector<std::string> lines = trace.Lines();
      ASSERT_EQ(1u, lines.size()) << where;
      EXPECT_EQ(listed, lines[0].find("ASt: ") == std::string::npos) << where << ": " << lines[0];
      EXPECT_NE(std::string::npos, lines[0].find(listed ? " St:  " : " ASt: ")) << where << ": " << lines[0];
    }
  }
}

// ---------------------------------------------------------------------------
// Jobs seen on a running machine

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  return netpeers::wait_until(done, timeout);
}

TEST(StateTableFixedPorts, RunInOwnNetworkNamespace) {
  if (netpeers::in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(netpeers::run_in_private_netns("ControlJobs.*"), 0);
}

constexpr std::uint16_t kCommandPort = 10703;  // sounder model 60, serial 101
constexpr std::uint16_t kMainAppPort = 25035;
constexpr std::uint16_t kCorridorPort = 14002;
const std::string kReady = "$VTQEL,86,PAVR_ZQ60_101,READY,\n\r";
const std::string kTrackTrig = "$VTQEL,33,\n\r";

// A running control object on a throw-away survey database, in WaitStart
// after its first read, with MainApp listening.
class ControlJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
    fx.addProcess(101, "PAVR_ZQ60_101", 7, 60, 101);
    fx.addProcessParameters(101, "C:/qel/PAVR", "sensor", {512, 512, 500, 500, 2, 20, 1000, 3}, "NONE", "c");
    fx.addToken("TAIL_ID", 0);
    fx.addToken("CORRIDOR_ENABLE", 1);
    fx.addToken("CORRIDOR_WIDTH_PORT", 100);
    fx.addToken("CORRIDOR_WIDTH_STARB", 100);
    fx.addToken("CORRIDOR_MAX_ANGLE_PORT", 70);
    fx.addToken("CORRIDOR_MAX_ANGLE_STARB", 70);
    surveydb_fixture::SurveyDb::writeFile(fx.dataFolder() + "gui.ini", "[RUNTIME]\nGRIDENGINE=0\n");
    writeSurvey("S1");
    db.OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser, platform::surveyDbPassword().c_str(), nullptr);
    tokens.reset(new CGetToken());
    messages.SetDatabase(&db);
    CPAVRControl::setProcessObjects(&db, tokens.get(), &messages);
    ::setenv("PAVR_COMPANION_PROGRAM", "/nonexistent/companion", 1);
    mainApp.reset(new netpeers::udp_listener(kMainAppPort));
    control.reset(new CPAVRControl("PAVR_ZQ60_101", 0, false, false, false, false, Idle, &trace, 0x0F));
    control->Start(0);
    ASSERT_TRUE(WaitFor([&] { return control->GetState() == WaitStart && control->mainObject() != nullptr; }));
    ASSERT_EQ(kReady, Next());
  }
  void TearDown() override {
    control.reset();
    ::unsetenv("PAVR_COMPANION_PROGRAM");
  }
  void writeSurvey(const std::string& survey) {
    surveydb_fixture::SurveyDb::writeFile(
        fx.dataFolder() + "SurveyInfo.ini",
        "[Common]\nRawDataRoot=C:/qeldata/raw/\n\n[ZQ60_101]\nCurrentSurvey=" + survey + "\n");
  }
  void Send(const std::string& text) { udp.send_to(kCommandPort, text); }
  // Sends a telegram and waits until the machine has run these jobs (the
  // telegram's and its follow-ups') and rests in `state`; nothing else runs.
  void Handle(const std::string& text, const std::vector<std::string>& jobs, EPAVRControlStates state) {
    const std::size_t from = trace.Lines().size();
    Send(text);
    const auto done = [&] { return trace.Jobs(from) == jobs && control->GetState() == state; };
    ASSERT_TRUE(WaitFor(done)) << text << ": state " << control->GetState() << ", jobs " << Joined(trace.Jobs(from));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(done()) << text << ": state " << control->GetState() << ", jobs " << Joined(trace.Jobs(from));
  }
  // A data file announced and taken: its track trigger follows 500 ms later.
  void StartFile(const std::string& name) {
    const std::size_t from = trace.Lines().size();
    Handle("$VTQEL,1,QEL," + name + "\n\r", {"JobDataFileRecvd", "JobDisregardSig"}, WaitStart);
    ASSERT_EQ(kTrackTrig, Next());
    ASSERT_TRUE(WaitFor([&] { return trace.Jobs(from).size() == 3; }));
    ASSERT_EQ("JobSendTrackTrig", trace.Jobs(from).back());
  }
  static std::string Joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
  }
  std::string Next(std::chrono::milliseconds wait = 5000ms) {
    auto got = mainApp->receive(wait);
    return got ? *got : std::string();
  }

  surveydb_fixture::SurveyDb fx;
  CDBoperations db{"PAVR"};
  std::unique_ptr<CGetToken> tokens;
  CMessages messages;
  RecordingTrace trace;
  netpeers::udp_listener udp;
  std::unique_ptr<netpeers::udp_listener> mainApp;
  std::unique_ptr<CPAVRControl> control;
};

TEST_F(ControlJobs, FirstNineNineNineNineTelegramIsActedOnEvenForTheCurrentFile) {
  StartFile("C:/raw/a.all");
  EXPECT_EQ(1, control->processingMode());
  EXPECT_EQ("C:\\raw\\a.all", control->currentRawFile());

  // The first "9999" telegram since start names the current file: acted on,
  // so the logging of the data file is stopped first ("$VTQEL,33").
  Handle("$VTQEL,25,QEL,C:\\raw\\a.all\n\r", {"Job9999FileRecvd", "JobStopProcessing", "JobDisregardSig"},
         WaitStart);
  EXPECT_EQ(2, control->processingMode());
  EXPECT_EQ(kTrackTrig, Next());

  // The same telegram again is not: the machine rests in 9999FileRecvd.
  Handle("$VTQEL,25,QEL,C:/raw/a.all\n\r", {"Job9999FileRecvd", "Job9999FileRecvd Same file as current"},
         NineFileRecvd);
  EXPECT_EQ(2, control->processingMode());
  EXPECT_EQ("", Next(300ms));
}

TEST_F(ControlJobs, ProcessFileAbortsWhenIdleAndLooksForDataWhileAFileIsLogged) {
  // No file: aborted, and back to WaitStart through DATA_PROCESSED.
  std::size_t from = trace.Lines().size();
  Handle("$VTQEL,3005,x\n\r", {"JobProcessFile", "JobDisregardSig"}, WaitStart);
  EXPECT_EQ(1u, trace.Count("Processing aborted!", from));
  EXPECT_EQ(1u, trace.Count("S: DATA_PROCESSED    St:  ProcessFile     --> WaitStart", from));

  // A file is logged: the first pass is the new file's, the next ones loop.
  StartFile("C:/raw/b.all");
  from = trace.Lines().size();
  Handle("$VTQEL,3005,x\n\r", {"JobProcessFile", "JobDisregardSig"}, WaitStart);
  EXPECT_EQ(1u, trace.Count("New file. Looking for data to send...", from));
  from = trace.Lines().size();
  Handle("$VTQEL,3005,x\n\r", {"JobProcessFile", "JobDisregardSig"}, WaitStart);
  EXPECT_EQ(1u, trace.Count("Loop timeout - Looking for data to send...", from));
  EXPECT_EQ(0u, trace.Count("Processing aborted!", from));
  EXPECT_EQ(1, control->processingMode());
}

TEST_F(ControlJobs, ReadRequestWhileAFileIsLoggedOnlyAnswersReady) {
  StartFile("C:/raw/c.all");
  writeSurvey("S2");  // a read would take the new survey
  const std::size_t from = trace.Lines().size();
  Handle("$VTQEL,6,\n\r", {"JobReadDB", "JobDisregardSig"}, WaitStart);
  EXPECT_EQ(kReady, Next());
  EXPECT_EQ(1u, trace.Count("S: WAIT_START        St:  DBRead          --> WaitStart", from));
  EXPECT_EQ(1u, trace.Count("Warning HandleBRQ::JobReadDB - Trying to reread database, but processing of rawdata "
                            "is in progress!",
                            from));
  EXPECT_STREQ("S1", control->surveyName());
  EXPECT_EQ(1, control->processingMode());
}

TEST_F(ControlJobs, LostNavigationInputResetsTheCorridor) {
  // The expiry of the 20 s timer that every route sentence restarts.
  netpeers::udp_listener corridor(kCorridorPort);
  control->Input(std::unique_ptr<CQELSignal>(new CQELSignal(PAVR_NMEA_INPUT_LOST, control.get(), nullptr, 0)), true);
  ASSERT_TRUE(WaitFor([&] { return trace.Count("Job: JobResetNMEA") == 1; }));
  const auto reset = corridor.receive(3000ms);
  ASSERT_TRUE(reset.has_value());
  EXPECT_NE(std::string::npos, reset->find(",RUNT_PARAM_PU_COVERAGE_PORT=1000,RUNT_PARAM_PU_COVERAGE_STARB=1000,"))
      << *reset;
  EXPECT_EQ(WaitStart, control->GetState());
}

}  // namespace

// The processing objects' threads (data distributor, subscription sender) run
// Qt event loops, as under the process's application object.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
