// The disk monitor: drive scan and "$VTQEL,754" report over real file systems
// (tmpfs mounts in a mount namespace of the test's own), the usage and reset
// telegrams with the message log of a throw-away survey database, the
// manager's set-up from tokens, and the task's thread.

#include "PAVRv2/DiskManager.h"

#include "Platform/Drives.h"
#include "SurveyDb/DBoperations.h"
#include "SurveyDb/GetToken.h"
#include "SurveyDbFixture.h"
#include "netpeers/netpeers.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using surveydb_fixture::SurveyDb;
using namespace std::chrono_literals;

namespace {

// ---- an owner with a callback ----
struct Owner {
  std::string rawPath;  // handed out when the task asks
  std::vector<tagDiskStat> records;
  int asked = 0;
  std::atomic<int> recorded{0};  // records pushed: another thread may wait for them
  void OnDisk(std::string& text, tagDiskStat* record) {
    if (!record) {
      ++asked;
      text = rawPath;
      return;
    }
    records.push_back(*record);
    ++recorded;
  }
};
using Task = CDoDiskCheck<Owner>;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(text.substr(start, comma - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The token cache as the survey system writes it.
void writeTokenCache(const std::vector<std::string>& tokens) {
  std::string list;
  for (const auto& t : tokens) list += (list.empty() ? "" : ", ") + t;
  SurveyDb::writeFile(CGetToken::cacheFile(), "{\n    \"lastsave\": \"20260101_120000\",\n    \"tokens\": [" + list +
                                                  "],\n    \"version\": \"1\"\n}\n");
}
std::string token(const std::string& name, int type, const std::string& value) {
  return "{\"Descr\": \"\", \"Name\": \"" + name + "\", \"Type\": " + std::to_string(type) + ", \"Value\": \"" +
         value + "\"}";
}

// ---- the scan over real mounts ----

bool inMountNamespace() { return std::getenv("PAVR_DISK_MOUNTNS") != nullptr; }

// Runs the filtered tests of this program again under `unshare -m`; their
// output is passed on and returned.
int runInPrivateMountNamespace(const std::string& filter, std::string& output) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const std::string command = "PAVR_DISK_MOUNTNS=1 unshare -m --propagation private '" + std::string(self) +
                              "' --gtest_filter='" + filter + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buf[4096];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, got);
  const int status = ::pclose(pipe);
  std::fputs(output.c_str(), stdout);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Why this host cannot give the scan a private mount namespace (empty when
// it can): in a chroot, "/" is no mount point and its propagation cannot be
// made private.
std::string noPrivateMountNamespace() {
  FILE* pipe = ::popen("unshare -m --propagation private true 2>&1", "r");
  if (!pipe) return "unshare cannot be run";
  std::string output;
  char buf[512];
  for (size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, got);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return "no private mount namespace here (a chroot?): unshare -m --propagation private: " + output;
}

// Why the file system holding a path cannot be told (empty when it can): it
// is no mount point that this root sees, as in a chroot.
std::string noMountFor(const std::string& path) {
  std::string label;
  if (platform::volumeLabel(path, label)) return std::string();
  return "the file system holding " + path + " is not among the mounts this root sees (a chroot?)";
}

TEST(DiskScan, RunsInAMountNamespaceOfItsOwn) {
  if (inMountNamespace()) GTEST_SKIP() << "inner run";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting test file systems needs root";
  const std::string reason = noPrivateMountNamespace();
  if (!reason.empty()) GTEST_SKIP() << reason;
  std::string output;
  EXPECT_EQ(runInPrivateMountNamespace("DiskScanMounted.*", output), 0);
  EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos);
}

class DiskScanMounted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inMountNamespace()) GTEST_SKIP() << "runs inside DiskScan.RunsInAMountNamespaceOfItsOwn";
    char tmpl[] = "/tmp/pavr_disks_XXXXXX";
    folder = ::mkdtemp(tmpl);
    for (const auto& [name, size] : {std::pair<const char*, const char*>{"RAW_DATA_1", "size=16m"},
                                     {"RAW_DATA_2", "size=32m"},
                                     {"BACKUP", "size=8m"},
                                     {"SYSDISK", "size=8m"}}) {
      const std::string point = folder + "/" + name;
      ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
      ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, size), 0) << point;
      points.push_back(point);
    }
    ::setenv("PAVR_DRIVE_FOLDERS", folder.c_str(), 1);
    ::setenv("PAVR_SYSTEM_DRIVE", "", 1);
  }
  void TearDown() override {
    for (const auto& p : points) ::umount(p.c_str());
    if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
  }
  std::string folder;
  std::vector<std::string> points;
};

TEST_F(DiskScanMounted, ReportOfTwoDrives) {
  Task task;
  task.ScanDrives();
  const std::string report = task.BuildReport();
  EXPECT_EQ(report, "$VTQEL,754,2," + folder + "/RAW_DATA_1,RAW_DATA_1,3,1,100.00,0.02,0.02," + folder +
                        "/RAW_DATA_2,RAW_DATA_2,3,1,100.00,0.03,0.03,\n\r");
  // The header's three fields, seven per drive each closed by a comma, then LF CR.
  const auto fields = split(report);
  ASSERT_EQ(fields.size(), 3u + 14u + 1u);
  EXPECT_EQ(fields.back(), "\n\r");
  EXPECT_EQ(report.find('\\'), std::string::npos);

  // One datagram to the report address, the same bytes.
  netpeers::udp_listener listener;
  task.SetReportAddress("127.0.0.1:" + std::to_string(listener.port()));
  task.SendReport();
  const auto got = listener.receive(2000ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, report);
}

TEST_F(DiskScanMounted, FreeSpaceStatusAndTheSystemDrive) {
  Task task;
  task.SetWarningLimit(0.01);  // 10.24 MiB
  task.ScanDrives();
  ASSERT_EQ(task.DriveMap().size(), 2u);
  EXPECT_EQ(task.DriveMap().at(folder + "/RAW_DATA_1").iFull, 0);

  // 8 MiB written: 8 MiB left, below the limit. A drive seen before keeps its status.
  {
    std::ofstream out(folder + "/RAW_DATA_1/file.raw", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) out << block;
  }
  task.ScanDrives();
  const tagDiskStat& first = task.DriveMap().at(folder + "/RAW_DATA_1");
  EXPECT_EQ(first.iFull, 1);
  EXPECT_EQ(first.iStatus, 3);
  EXPECT_DOUBLE_EQ(first.dFreeGB, 8.0 / 1024);
  EXPECT_DOUBLE_EQ(first.dTotalGB, 16.0 / 1024);
  EXPECT_DOUBLE_EQ(first.dThresholdGB, 0.01);

  // The system drive is reported whatever its label; BACKUP is not.
  ::setenv("PAVR_SYSTEM_DRIVE", (folder + "/SYSDISK").c_str(), 1);
  task.ScanDrives();
  std::vector<std::string> labels;
  for (const auto& entry : task.DriveMap()) labels.push_back(entry.second.strLabel);
  EXPECT_EQ(labels, (std::vector<std::string>{"RAW_DATA_1", "RAW_DATA_2", "SYSDISK"}));
  EXPECT_EQ(task.DriveMap().at(folder + "/SYSDISK").iStatus, 3);
  EXPECT_EQ(task.DriveMap().at(folder + "/RAW_DATA_2").iStatus, 3);

  // The label named by FULLDEBUGDISK counts as full whatever its space.
  EXPECT_EQ(task.DriveMap().at(folder + "/RAW_DATA_2").iFull, 0);
  SurveyDb settings(false);
  writeTokenCache({token("FULLDEBUGDISK", 3, "RAW_DATA_2")});
  CGetToken tokens;
  task.SetResources(nullptr, nullptr, nullptr, &tokens);
  task.ScanDrives();
  EXPECT_EQ(task.DriveMap().at(folder + "/RAW_DATA_2").iFull, 1);

  // The owner's single path: status 1 for a label with the basic name, 2 without.
  task.CheckDrive(folder + "/RAW_DATA_2/");
  ASSERT_EQ(task.DriveMap().size(), 1u);
  EXPECT_EQ(task.DriveMap().begin()->second.strLabel, "RAW_DATA_2");
  EXPECT_EQ(task.DriveMap().begin()->second.iStatus, 1);
  task.CheckDrive(folder + "/BACKUP");
  EXPECT_EQ(task.DriveMap().begin()->second.iStatus, 2);
  task.CheckDrive(folder + "/none");
  EXPECT_TRUE(task.DriveMap().empty());
}

// ---- telegrams, messages and the manager, with a survey database ----

class DiskTelegrams : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.addMessage(831, 3, "Disk %s (%s): status %d full %d limit %.2f free %.2f total %.2f", 3, 5);
    fx.addMessage(845, 3, "%s [%s]", 3, 5);
    writeTokenCache({token("TAIL_ID", 2, "0")});
    manager = std::make_unique<CDiskManager<Owner>>(tokens());
    task = manager->Task();
    task->SetOwner(&owner, &Owner::OnDisk);
    task->SetReportAddress("127.0.0.1:" + std::to_string(listener.port()));
  }
  void TearDown() override { manager.reset(); }

  CGetToken& tokens() {
    if (!m_tokens) m_tokens = std::make_unique<CGetToken>();
    return *m_tokens;
  }
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const auto& row : fx.query("SELECT mess FROM arrivedMessagesString ORDER BY rowid")) out.push_back(row[0]);
    return out;
  }
  std::vector<std::string> reports(std::chrono::milliseconds wait = 200ms) {
    std::vector<std::string> got;
    while (auto d = listener.receive(wait)) got.push_back(*d);
    return got;
  }

  SurveyDb fx;
  std::unique_ptr<CGetToken> m_tokens;
  netpeers::udp_listener listener;
  Owner owner;
  std::unique_ptr<CDiskManager<Owner>> manager;
  Task* task = nullptr;
};

TEST_F(DiskTelegrams, UsageTelegramWithATotalOfZeroLogsMessage831) {
  task->HandleTelegram("$VTQEL,753,1_2:D:\\raw,RAW_1,1,0,100,55.5,0\n\r");
  EXPECT_EQ(logged(), std::vector<std::string>{"Disk D:\\raw (RAW_1): status 1 full 0 limit 100.00 free 55.50 total 0.00"});
  EXPECT_EQ(fx.query("SELECT number FROM arrivedMessages")[0][0], "831");
  const tagDiskStat& usage = task->UsageRecord();
  EXPECT_EQ(usage.strPath, "");
  EXPECT_EQ(usage.strLabel, "");
  EXPECT_EQ(usage.iStatus, -1);
  EXPECT_EQ(usage.iFull, -1);
  EXPECT_EQ(usage.dThresholdGB, -1.0);
  EXPECT_EQ(usage.dFreeGB, -1.0);
  EXPECT_EQ(usage.dTotalGB, -1.0);
  EXPECT_TRUE(task->DriveMap().empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(owner.records.empty());
}

TEST_F(DiskTelegrams, FaultyUsageTelegrams) {
  struct Case {
    const char* telegram;
    const char* logged;  // "" for nothing
  };
  const Case cases[] = {
      {"$VTQEL,753", "Syntax error in datagram reporting raw data disk usage. [$VTQEL,753]"},
      {"$VTQEL,753,1-2:/raw,RAW_1,1,0,100,50,200\n", "Syntax error in datagram reporting raw data disk usage. "
                                                     "[$VTQEL,753,1-2:/raw,RAW_1,1,0,100,50,200\n]"},
      {"$VTQEL,753,1_2:/raw,RAW_1,1,0,100,50,200", "Syntax error in datagram reporting raw data disk usage. "
                                                   "[$VTQEL,753,1_2:/raw,RAW_1,1,0,100,50,200]"},
      {"$VTQEL,753,1_2,,RAW_1,1,0,100,50,200,",
       "Disk Not Defined (RAW_1): status 1 full 0 limit 100.00 free 50.00 total 200.00"},
      {"$VTQEL,753,1_2:/raw,,3,0,100,50,200\r",
       "Disk /raw (Not Defined): status 3 full 0 limit 100.00 free 50.00 total 200.00"},
      {"$VTQEL,753,1_2:/raw,RAW_1,1,-1,100,50,200\n", "Disk /raw (RAW_1): status 1 full -1 limit 100.00 free 50.00 total 200.00"},
      {"$VTQEL,753,1_2:/raw,RAW_1,1,0,abc,50,200\n", "Disk /raw (RAW_1): status 1 full 0 limit 0.00 free 50.00 total 200.00"},
  };
  for (const Case& c : cases) {
    fx.exec("DELETE FROM arrivedMessagesString");
    fx.exec("DELETE FROM arrivedMessages");
    task->HandleTelegram(c.telegram);
    EXPECT_EQ(logged(), std::vector<std::string>{c.logged}) << c.telegram;
  }
  EXPECT_TRUE(task->DriveMap().empty());
  EXPECT_TRUE(reports().empty());
}

// Each accepted usage telegram updates the map with the reported values,
// decides the usage record's full flag from the other drives, tells the owner
// and sends the report.
TEST_F(DiskTelegrams, UsageTelegramsAndTheCandidateSearch) {
  struct Step {
    const char* telegram;
    int usageFull;  // after the handling
    bool callback;
  };
  const Step steps[] = {
      {"$VTQEL,753,1_2:/mnt/a,RAW_A,1,0,100,500,900\n\r", 0, true},
      // a is a free RAW drive: the full b keeps its flag.
      {"$VTQEL,753,1_2:/mnt/b,RAW_B,1,1,100,50,900\n\r", 1, true},
      // Now a is full too: no candidate left.
      {"$VTQEL,753,1_2:/mnt/a,RAW_A,1,1,100,50,900\n\r", 2, true},
      // Status 2, not full: a free drive with another label is needed; there is none.
      {"$VTQEL,753,1_2:/mnt/c,OTHER,2,0,100,500,900\n\r", 3, true},
      // Status 2, full: a free RAW drive with another label; c is free but not RAW.
      {"$VTQEL,753,1_2:/mnt/d,RAW_D,2,1,100,50,900\n\r", 2, true},
      // Status 2, full, and now e is a free RAW drive.
      {"$VTQEL,753,1_2:/mnt/e,RAW_E,1,0,100,500,900\n\r", 0, true},
      {"$VTQEL,753,1_2:/mnt/d,RAW_D,2,1,100,50,900\n\r", 1, true},
      // Status 0: no search, no callback.
      {"$VTQEL,753,1_2:/mnt/f,RAW_F,0,0,100,500,900\n\r", 0, false},
  };
  size_t callbacks = 0;
  for (const Step& s : steps) {
    task->HandleTelegram(s.telegram);
    EXPECT_EQ(task->UsageRecord().iFull, s.usageFull) << s.telegram;
    callbacks += s.callback;
    ASSERT_EQ(owner.records.size(), callbacks) << s.telegram;
    if (s.callback) {
      EXPECT_EQ(owner.records.back().iFull, s.usageFull);
    }
  }
  // The map keeps the reported full flags.
  EXPECT_EQ(task->DriveMap().at("/mnt/a").iFull, 1);
  EXPECT_EQ(task->DriveMap().at("/mnt/c").iFull, 0);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), std::size(steps));
  EXPECT_EQ(sent.back(),
            "$VTQEL,754,6,/mnt/a,RAW_A,1,1,100.00,50.00,900.00,/mnt/b,RAW_B,1,1,100.00,50.00,900.00,"
            "/mnt/c,OTHER,2,0,100.00,500.00,900.00,/mnt/d,RAW_D,2,1,100.00,50.00,900.00,"
            "/mnt/e,RAW_E,1,0,100.00,500.00,900.00,/mnt/f,RAW_F,0,0,100.00,500.00,900.00,\n\r");
  EXPECT_TRUE(logged().empty());
}

TEST_F(DiskTelegrams, ResetAndOtherTelegrams) {
  task->HandleTelegram("$VTQEL,753,1_2:C:\\raw,RAW_A,1,0,100,500,900\n\r");
  task->HandleTelegram("$VTQEL,753,1_2:/mnt/b,RAW_B,2,0,100,500,900\n\r");
  ASSERT_EQ(reports().size(), 2u);

  task->HandleTelegram("$VTQEL,757,3_4,RAW_B\n\r");
  EXPECT_EQ(task->DriveMap().at("/mnt/b").iStatus, 0);
  EXPECT_EQ(task->DriveMap().at("C:\\raw").iStatus, 1);
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "$VTQEL,754,2,/mnt/b,RAW_B,0,0,100.00,500.00,900.00,C:/raw,RAW_A,1,0,100.00,500.00,900.00,\n\r");

  // Nothing happens without the structure or the label, for other numbers and for over-long telegrams.
  for (const std::string& t : std::vector<std::string>{"$VTQEL,757,3_4,\n", "$VTQEL,757,34,RAW_A\n", "$VTQEL,757", "$VTQEL,758,3_4,RAW_A\n",
                              "$VTQEL,753,1_2:/mnt/x,RAW_X,1,0,100,500,900" + std::string(1000, ' ') + "\n"})
    task->HandleTelegram(t);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(task->DriveMap().size(), 2u);
  EXPECT_EQ(task->DriveMap().at("C:\\raw").iStatus, 1);
}

// The task's thread handles queued telegrams, asks the owner for its path in
// single-path mode, and stops at once, whatever its pass period.
TEST_F(DiskTelegrams, TaskThreadRunsAndStopsPromptly) {
  // No drives: the first pass scans at once and reports none; the next scan is a minute away.
  ::setenv("PAVR_DRIVE_FOLDERS", (fx.root() + "/no-drives").c_str(), 1);
  ::setenv("PAVR_SYSTEM_DRIVE", "", 1);
  task->SetPassPeriod(20);
  task->SetCheckInterval(60000);
  ASSERT_EQ(task->activate(), 0);
  auto got = listener.receive(3000ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "$VTQEL,754,0,\n\r");
  task->QueueTelegram("$VTQEL,753,1_2:/mnt/a,RAW_A,1,0,100,500,900\n\r");
  got = listener.receive(3000ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(split(*got)[2], "1");
  task->Stop();
  task->wait();
  ::unsetenv("PAVR_DRIVE_FOLDERS");
  ::unsetenv("PAVR_SYSTEM_DRIVE");

  task->SetPassPeriod(10000);
  ASSERT_EQ(task->activate(), 0);
  const auto before = std::chrono::steady_clock::now();
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);

  const std::string reason = noMountFor(fx.root());
  if (!reason.empty()) GTEST_SKIP() << "single-path mode: " << reason;
  // Single-path mode with the default pass period of 10 s: its end does not wait for it.
  Task single;
  Owner pathOwner;
  pathOwner.rawPath = fx.root();
  single.SetOwner(&pathOwner, &Owner::OnDisk);
  single.SetMode(0);
  single.SetCheckInterval(0);
  ASSERT_EQ(single.activate(), 0);
  for (int i = 0; i < 200 && pathOwner.recorded == 0; ++i) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  single.Stop();
  single.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_EQ(pathOwner.records.size(), 1u);
  EXPECT_EQ(pathOwner.asked, 1);
  EXPECT_EQ(pathOwner.records[0].strPath, fx.root());
  EXPECT_GT(pathOwner.records[0].dTotalGB, 0.0);
}

// A drive without a label is not "the FULLDEBUGDISK drive" when that token is
// unset; an unknown free space still counts as full.
TEST_F(DiskTelegrams, UnsetDebugTokenAndUnknownSpace) {
  double freeGB = -1.0, totalGB = -1.0;
  EXPECT_TRUE(task->IsDiskFull(fx.root() + "/none", &freeGB, &totalGB));
  EXPECT_EQ(freeGB, -1.0);
  EXPECT_EQ(totalGB, -1.0);

  const std::string reason = noMountFor("/");
  if (!reason.empty()) GTEST_SKIP() << reason;
  std::string rootLabel;
  ASSERT_TRUE(platform::volumeLabel("/", rootLabel));
  if (!rootLabel.empty()) GTEST_SKIP() << "the root file system has a label on this host";
  task->SetWarningLimit(1e-6);
  task->CheckDrive("/");
  ASSERT_EQ(task->DriveMap().count("/"), 1u);
  EXPECT_EQ(task->DriveMap().at("/").iStatus, 2);
  EXPECT_EQ(task->DriveMap().at("/").iFull, 0);
}

TEST(DiskManagerSettings, TokenRules) {
  const std::pair<int, double> limits[] = {{0, 100.0}, {-5, 1.0}, {1, 1.0}, {250, 250.0}};
  for (const auto& l : limits) EXPECT_EQ(CDiskManagerBase::WarningLimitFromToken(l.first), l.second) << l.first;
  EXPECT_EQ(CDiskManagerBase::CheckIntervalFromToken(0), 180000);
  EXPECT_EQ(CDiskManagerBase::CheckIntervalFromToken(60000), 60000);
}

TEST_F(DiskTelegrams, ManagerTakesItsSettingsFromTokensAndKeepsThePasswordOut) {
  // Defaults from missing tokens (set up by the fixture).
  EXPECT_EQ(task->BasicLabelName(), "RAW");
  EXPECT_EQ(task->WarningLimit(), 100.0);
  EXPECT_EQ(task->CheckInterval(), 180000);
  EXPECT_TRUE(manager->Database()->IsConnected());

  manager.reset();
  m_tokens.reset();
  writeTokenCache({token("DISK_VOLUME_LABEL_BASIC_NAME", 3, "DATA"), token("LOW_DISKSPACE_WARNING_LIMIT", 2, "-5"),
               token("LOW_DISKSPACE_CHECK_INTERVAL", 2, "60000")});
  const std::string secret = "disk-secret-4711";
  ::setenv("VQELDB_PASSWORD", secret.c_str(), 1);
  manager = std::make_unique<CDiskManager<Owner>>(tokens());
  ::unsetenv("VQELDB_PASSWORD");
  EXPECT_EQ(manager->Task()->BasicLabelName(), "DATA");
  EXPECT_EQ(manager->Task()->WarningLimit(), 1.0);
  EXPECT_EQ(manager->Task()->CheckInterval(), 60000);

  EXPECT_TRUE(manager->Database()->IsConnected());

  // Whatever the connection wrote (error logs in the temp folder, data folder files), the password is not in it.
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fx.root())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(SurveyDb::readFile(entry.path().string()).find(secret), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
