#pragma once
// Disk monitor: watches the drives that hold raw data, reports their free
// space to the survey system ("$VTQEL,754") and handles its raw-data disk
// usage (753) and reset (757) telegrams.
//
// The control object holds a CDiskManager<CPAVRControl> as a member. Building
// the manager opens a survey-database connection of its own, loads the message
// types and reads three tokens; it does not start the monitoring task. An
// owner that wants the monitor running configures and activates the task:
//
//   CDiskManager<CPAVRControl> disks(gTokenStore);
//   disks.Task()->SetReportAddress("127.0.0.1:25035");
//   disks.Task()->SetOwner(this, &CPAVRControl::OnDiskStatus);   // optional
//   disks.Task()->activate();
//   disks.Task()->QueueTelegram(telegram);                        // 753 / 757
//
// The manager's destructor stops the task and waits for its thread.
//
// Drives are mount points (see Platform/Drives.h): a drive is reported when
// its label contains the basic label name (token DISK_VOLUME_LABEL_BASIC_NAME,
// "RAW" by default) or when it is the system drive (on Windows: "C:").

#include <ace/Semaphore.h>
#include <ace/Task.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>

class CDBoperations;
class CGetToken;
class CMessages;

// The status of one drive.
struct tagDiskStat {
  virtual ~tagDiskStat() = default;
  std::string strPath;   // mount point
  std::string strLabel;  // volume label
  int iStatus = 0;       // 1 label holds the basic name, 2 it does not, 3 new drive; 0..2 from a usage telegram
  int iFull = 0;         // 1 free space at or below the limit; 2, 3 set by usage-telegram handling
  double dThresholdGB = -1.0;
  double dFreeGB = -1.0;  // -1: unknown, counts as full
  double dTotalGB = -1.0;
};

// The monitoring task, without its owner's type.
class CDiskCheckTask : public ACE_Task_Base {
 public:
  CDiskCheckTask() = default;
  ~CDiskCheckTask() override = default;

  int svc() override;

  // ---- set-up (the manager, or a test) ----
  void SetResources(CDBoperations* db, CMessages* messages, ACE_Semaphore* lock, CGetToken* tokens);
  void SetBasicLabelName(const std::string& name) { m_basicName = name; }
  void SetWarningLimit(double gb) { m_limitGB = gb; }
  void SetCheckInterval(int ms) { m_intervalMs = ms; }
  void SetMode(int mode) { m_mode = mode; }  // 1 drive scan (default), 0 the owner's single path
  void SetReportAddress(const std::string& address);  // host:port; empty: no report is sent
  // Time between passes, 10000 ms; the counter advances by it each pass.
  void SetPassPeriod(int ms) { m_passMs = ms; }
  // Queues a survey-system telegram for the next pass (taken under the task lock).
  void QueueTelegram(const std::string& telegram);
  // Sets the stop flag and cuts the current pause short.
  void Stop();

  const std::string& BasicLabelName() const { return m_basicName; }
  double WarningLimit() const { return m_limitGB; }
  int CheckInterval() const { return m_intervalMs; }
  const std::map<std::string, tagDiskStat>& DriveMap() const { return m_drives; }
  const tagDiskStat& UsageRecord() const { return m_usage; }

  // ---- the operations of a pass ----
  void ScanDrives();
  void CheckDrive(const std::string& path);
  bool IsDiskFull(const std::string& path, double* freeGB, double* totalGB);
  bool ParseDiskUsageTelegram(const std::string& telegram);
  void HandleTelegram(const std::string& telegram);
  std::string FormatDiskStatusHeader(int count);
  std::string FormatDiskStatusEntry(std::string report, const std::string& path, const std::string& label,
                                    int status, int full, double threshold, double freeGB, double totalGB);
  std::string FormatDiskStatusEnd(std::string report);
  // Header, every drive in map order, end.
  std::string BuildReport();
  // Builds the report and sends it to the report address, when there is one.
  void SendReport();

  // Telegrams of this many characters or more are skipped.
  static constexpr std::size_t kMaxTelegram = 1000;

 protected:
  // The owner callback; nothing by default.
  virtual void CallOwner(std::string& text, tagDiskStat* record);

 private:
  bool StopRequested() const { return m_stop.load() != 0; }
  bool PauseOrStop(int ms);  // true when stopped
  void ActOnUsageRecord();
  void HandleReset(const std::string& telegram);
  std::string FullDebugLabel();

  std::atomic<int> m_stop{0};
  std::mutex m_pauseMutex;
  std::condition_variable m_pause;
  CDBoperations* m_db = nullptr;
  CMessages* m_messages = nullptr;
  ACE_Semaphore* m_lock = nullptr;
  CGetToken* m_tokens = nullptr;
  int m_mode = 1;
  int m_counter = 0;
  int m_intervalMs = 180000;
  int m_passMs = 10000;
  std::map<std::string, tagDiskStat> m_drives;
  std::string m_basicName = "RAW";
  std::list<std::string> m_telegrams;
  tagDiskStat m_usage;
  std::mutex m_addressMutex;
  std::string m_reportAddress;
  double m_limitGB = 100.0;
};

// The task with its owner's callback: a member operation of T.
template <class T>
class CDoDiskCheck : public CDiskCheckTask {
 public:
  using Callback = void (T::*)(std::string&, tagDiskStat*);
  void SetOwner(T* owner, Callback callback) {
    m_owner = owner;
    m_callback = callback;
  }

 protected:
  void CallOwner(std::string& text, tagDiskStat* record) override {
    if (m_owner && m_callback) (m_owner->*m_callback)(text, record);
  }

 private:
  T* m_owner = nullptr;
  Callback m_callback = nullptr;
};

// What the manager does whatever its owner's type.
class CDiskManagerBase {
 public:
  virtual ~CDiskManagerBase();
  CDiskManagerBase(const CDiskManagerBase&) = delete;
  CDiskManagerBase& operator=(const CDiskManagerBase&) = delete;

  CDBoperations* Database() const { return m_db; }
  CMessages* Messages() const { return m_messages; }

  // Token LOW_DISKSPACE_WARNING_LIMIT to gigabytes: 0 gives 100, below 1 gives 1.
  static double WarningLimitFromToken(int value);
  // Token LOW_DISKSPACE_CHECK_INTERVAL to milliseconds: 0 gives 180000.
  static int CheckIntervalFromToken(int value);

 protected:
  // Takes the task; connects the own database ("Unknown", password from the
  // setting VQELDB_PASSWORD), loads the message types, reads the tokens.
  CDiskManagerBase(CDiskCheckTask* task, CGetToken& tokens);

  CDiskCheckTask* m_task;
  CDBoperations* m_db = nullptr;
  CMessages* m_messages = nullptr;
  ACE_Semaphore* m_lock = nullptr;
};

template <class T>
class CDiskManager : public CDiskManagerBase {
 public:
  explicit CDiskManager(CGetToken& tokens) : CDiskManagerBase(new CDoDiskCheck<T>(), tokens) {}
  CDoDiskCheck<T>* Task() const { return static_cast<CDoDiskCheck<T>*>(m_task); }
};
