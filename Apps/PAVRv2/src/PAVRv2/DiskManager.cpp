/*
 * Watches the free space of raw-data drives on a thread of its own and reports it as a
 * "$VTQEL,754" datagram. Each pass of svc runs under one semaphore. In mode 1 a pass rescans all
 * drives once the check interval is used up, sends the report, and then handles the queued 753
 * (usage) and 757 (reset) telegrams. In mode 0 a pass checks only the path the owner names and
 * hands the record back through CallOwner. The manager base owns the database, the messages, the
 * semaphore and the task, and sets the task up from tokens. Its destructor stops the thread before
 * it frees any of them.
 */
#include "PAVRv2/DiskManager.h"

#include "Platform/Drives.h"
#include "Platform/SurveyDbSetup.h"
#include "SurveyDb/DBoperations.h"
#include "SurveyDb/GetToken.h"
#include "SurveyDb/Messages.h"
#include "SurveyDb/StringHelpers.h"
#include "vhall/udp_sender.h"

#include <QtDebug>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

namespace {

constexpr double kBytesToGB = 1.0 / 1073741824.0;  // 2^-30

// A text placed into the line-framed report: CR, LF and NUL become blanks.
std::string lineSafe(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return text;
}

// "$VTQEL,753,<n>_<n>:..." and "$VTQEL,757,<n>_<n>,...": the position after
// the separator that follows the two numbers, or npos without that structure.
size_t payloadStart(const std::string& telegram) {
  // The search for the comma starts at index 8, past the comma that ends "$VTQEL". For
  // "$VTQEL,753,12_3:D:/,..." the comma is at 10, the underscore at 13 and the ':' at 15, so the
  // payload starts at 16. A telegram of 8 characters or fewer has no index 8 to search from.
  if (telegram.size() <= 8) return std::string::npos;
  const size_t comma = telegram.find(',', 8);
  if (comma == std::string::npos) return std::string::npos;
  const size_t underscore = telegram.find('_', comma + 1);
  if (underscore == std::string::npos) return std::string::npos;
  const size_t separator = telegram.find_first_of(":,", underscore + 1);
  return separator == std::string::npos ? std::string::npos : separator + 1;
}

// The lock of a pass; no lock when the task runs without the manager.
class PassLock {
 public:
  // A null semaphore means no locking, for a task used without the manager. A non-null one is held
  // from construction to destruction, so no early return can leave it taken.
  explicit PassLock(ACE_Semaphore* lock) : m_lock(lock) {
    if (m_lock) m_lock->acquire();
  }
  ~PassLock() {
    if (m_lock) m_lock->release();
  }
  PassLock(const PassLock&) = delete;
  PassLock& operator=(const PassLock&) = delete;

 private:
  ACE_Semaphore* m_lock;
};

}  // namespace

// ---------------------------------------------------------------------------
// Task

void CDiskCheckTask::SetResources(CDBoperations* db, CMessages* messages, ACE_Semaphore* lock, CGetToken* tokens) {
  // The task does not own these pointers; CDiskManagerBase creates and deletes them. The tokens
  // are read again on every scan, so they must outlive the running task.
  m_db = db;
  m_messages = messages;
  m_lock = lock;
  m_tokens = tokens;
}

void CDiskCheckTask::SetReportAddress(const std::string& address) {
  std::lock_guard<std::mutex> guard(m_addressMutex);
  m_reportAddress = address;
}

void CDiskCheckTask::QueueTelegram(const std::string& telegram) {
  // This takes the same semaphore as a whole pass, so a caller waits while a scan or a report is
  // under way. The telegram then waits until the next pass drains the queue.
  PassLock lock(m_lock);
  m_telegrams.push_back(telegram);
}

void CDiskCheckTask::Stop() {
  {
    // The flag is set under the pause mutex. A thread that is between testing the predicate and
    // sleeping therefore cannot miss the notification.
    std::lock_guard<std::mutex> guard(m_pauseMutex);
    m_stop = 1;
  }
  m_pause.notify_all();
}

bool CDiskCheckTask::PauseOrStop(int ms) {
  std::unique_lock<std::mutex> guard(m_pauseMutex);
  // A negative time becomes 0. The result is the predicate's value, so it is true after a stop
  // even when the wait timed out.
  return m_pause.wait_for(guard, std::chrono::milliseconds(std::max(ms, 0)), [this] { return StopRequested(); });
}

void CDiskCheckTask::CallOwner(std::string&, tagDiskStat*) {}

int CDiskCheckTask::svc() {
  // In mode 0 the counter is also at or above half the interval, so that mode checks at once too.
  m_counter = m_intervalMs;  // the first pass scans at once
  // A stop that arrives before the thread starts ends it without any pass.
  if (StopRequested()) return 0;
  for (;;) {
    {
      PassLock lock(m_lock);
      if (m_mode == 1) {
        // With an interval of 180000 and a pass period of 10000, the counter climbs 10000, 20000 …
        // 180000 over 18 passes, and the 19th pass scans. Passes are 10 s pauses plus the work, so
        // scans come about 190 s apart.
        if (m_counter < m_intervalMs) {
          m_counter += m_passMs;
        } else {
          m_counter = 0;
          ScanDrives();
          SendReport();
        }
        // The queue is drained on every pass, scan or not, in arrival order, while the semaphore
        // is still held.
        while (!m_telegrams.empty()) {
          const std::string telegram = m_telegrams.front();
          m_telegrams.pop_front();
          HandleTelegram(telegram);
        }
      } else {
        if (m_counter < m_intervalMs / 2) {
          m_counter += m_passMs;
        } else {
          m_counter = 0;
          std::string path;
          // The first call has no record and asks the owner for the path. The base CallOwner
          // leaves the path empty, so nothing is checked.
          CallOwner(path, nullptr);  // the owner names its raw-data path
          if (!path.empty()) {
            CheckDrive(path);
            auto it = m_drives.find(path);
            // When CheckDrive could not read the label, the map is empty. The owner then gets a
            // default record: status 0, full 0, values of -1.
            tagDiskStat entry = it != m_drives.end() ? it->second : tagDiskStat();
            CallOwner(path, &entry);
          }
        }
      }
    }
    // The pause happens outside the semaphore so QueueTelegram can get in between passes.
    if (PauseOrStop(m_passMs)) return 0;
  }
}

// Without tokens the label is empty, and no drive is forced full.
std::string CDiskCheckTask::FullDebugLabel() { return m_tokens ? m_tokens->getTokValueStr("FULLDEBUGDISK") : ""; }

bool CDiskCheckTask::IsDiskFull(const std::string& path, double* freeGB, double* totalGB) {
  std::uint64_t freeBytes = 0, totalBytes = 0;
  // When the space query fails, both outputs keep the caller's values; every caller passes -1.
  // With a limit of 100, a drive with 100.0 GB free is full and one with 100.5 GB free is not.
  if (platform::diskSpace(path, freeBytes, totalBytes)) {
    *freeGB = static_cast<double>(freeBytes) * kBytesToGB;
    *totalGB = static_cast<double>(totalBytes) * kBytesToGB;
  }
  // An unknown free space (-1) counts as full: the limit is at least 1.
  return !(*freeGB > m_limitGB);
}

void CDiskCheckTask::ScanDrives() {
  std::vector<platform::Drive> drives;
  int skipped = 0;
  if (!platform::listDrives(drives, &skipped)) return;  // the map stays as it was
  if (skipped > 0)
    qWarning("CDoDiskCheck::ScanDrives - WARNING : %d drives left out (mount point over %d bytes or over %d drives)",
             skipped, static_cast<int>(platform::kMaxDriveText), static_cast<int>(platform::kMaxDrives));

  // The map is rebuilt from the drives found now, so a drive that is gone drops out of the report.
  std::map<std::string, tagDiskStat> previous;
  previous.swap(m_drives);
  const std::string fullDebug = FullDebugLabel();

  for (const platform::Drive& drive : drives) {
    // An empty basic name would match every label, because find of an empty string returns 0.
    if (drive.label.empty()) continue;
    // On Windows: the label holds the basic name, or the root is "C:".
    if (drive.label.find(m_basicName) == std::string::npos && !drive.system) continue;

    tagDiskStat record;
    // The earlier record is found by its label, not its root. A drive mounted at another root
    // keeps its status, for example 0 after a reset.
    auto known = std::find_if(previous.begin(), previous.end(),
                              [&](const auto& entry) { return entry.second.strLabel == drive.label; });
    if (known != previous.end())
      record = known->second;
    else
      record.iStatus = 3;
    record.strPath = drive.root;
    record.strLabel = drive.label;
    double freeGB = -1.0, totalGB = -1.0;
    const bool full = IsDiskFull(drive.root, &freeGB, &totalGB);
    record.dFreeGB = freeGB;
    record.dTotalGB = totalGB;
    // The drive whose label equals the FULLDEBUGDISK token is reported full whatever its free
    // space.
    record.iFull = (full || (!fullDebug.empty() && drive.label == fullDebug)) ? 1 : 0;
    record.dThresholdGB = m_limitGB;
    m_drives[drive.root] = record;
  }
}

void CDiskCheckTask::CheckDrive(const std::string& path) {
  // After this call the map holds at most this one path. When the label cannot be read, the map
  // stays empty.
  m_drives.clear();
  std::string label;
  if (!platform::volumeLabel(path, label)) return;
  const std::string fullDebug = FullDebugLabel();
  tagDiskStat record;
  record.strPath = path;
  record.strLabel = label;
  // An empty label gives 2.
  record.iStatus = (!label.empty() && label.find(m_basicName) != std::string::npos) ? 1 : 2;
  double freeGB = -1.0, totalGB = -1.0;
  const bool full = IsDiskFull(path, &freeGB, &totalGB);
  record.dFreeGB = freeGB;
  record.dTotalGB = totalGB;
  // An unset FULLDEBUGDISK never matches (a drive without a label is not full for it).
  record.iFull = (full || (!fullDebug.empty() && label == fullDebug)) ? 1 : 0;
  record.dThresholdGB = m_limitGB;
  m_drives[path] = record;
}

std::string CDiskCheckTask::FormatDiskStatusHeader(int count) {
  std::stringEx header;
  header.format("$VTQEL,754,%d,", count);
  return header;
}

std::string CDiskCheckTask::FormatDiskStatusEntry(std::string report, const std::string& path,
                                                  const std::string& label, int status, int full, double threshold,
                                                  double freeGB, double totalGB) {
  std::stringEx entry;
  // Every field is followed by a comma, and the GB values are printed with two decimals. For
  // example: "D:\,RAW1,1,0,100.00,250.50,931.51,", which the next step turns into "D:/...".
  entry.format("%s,%s,%d,%d,%.2f,%.2f,%.2f,", lineSafe(path).c_str(), lineSafe(label).c_str(), status, full,
               threshold, freeGB, totalGB);
  report += entry;
  // The replacement runs over the whole report built so far, header included, not only the new
  // entry.
  std::replace(report.begin(), report.end(), '\\', '/');
  return report;
}

// The line ends with LF and then CR, in that order.
std::string CDiskCheckTask::FormatDiskStatusEnd(std::string report) { return report + "\n\r"; }

std::string CDiskCheckTask::BuildReport() {
  // The count is the size of the map, and the entries follow in the map's key order, which is by
  // path.
  std::string report = FormatDiskStatusHeader(static_cast<int>(m_drives.size()));
  for (const auto& entry : m_drives) {
    const tagDiskStat& d = entry.second;
    report = FormatDiskStatusEntry(report, d.strPath, d.strLabel, d.iStatus, d.iFull, d.dThresholdGB, d.dFreeGB,
                                   d.dTotalGB);
  }
  return FormatDiskStatusEnd(report);
}

void CDiskCheckTask::SendReport() {
  std::string address;
  {
    // The address is copied under its own mutex. Building and sending then happen without holding
    // it, so SetReportAddress never waits on a send.
    std::lock_guard<std::mutex> guard(m_addressMutex);
    address = m_reportAddress;
  }
  if (address.empty()) return;
  const std::string report = BuildReport();
  try {
    vhall::send_datagram(report, address, 0);
  } catch (const std::exception& e) {
    // The exception is logged, and the pass goes on to its telegrams.
    qWarning("CDoDiskCheck::SendReport - WARNING : report address unusable: %s", e.what());
  }
}

void CDiskCheckTask::HandleTelegram(const std::string& telegram) {
  // The limit is kMaxTelegram, so a telegram of exactly 1000 characters is already skipped.
  if (telegram.size() >= kMaxTelegram) {
    qWarning("CDoDiskCheck::svc - WARNING : telegram of %zu characters skipped (at most %zu)", telegram.size(),
             kMaxTelegram - 1);
    return;
  }
  const size_t comma = telegram.find(',');
  if (comma == std::string::npos) return;
  const size_t end = telegram.find_first_of(",\n\r", comma + 1);
  // The number is the field after the first comma: 753 in "$VTQEL,753,...". Text that is not a
  // number gives 0, which matches no case and is ignored.
  const int number = std::atoi(telegram.substr(comma + 1, end == std::string::npos ? end : end - comma - 1).c_str());
  if (number == 753) {
    if (!ParseDiskUsageTelegram(telegram)) return;
    // The record is stored under its own path and replaces any scanned entry there. A later scan
    // copies its status to a drive with the same label.
    m_drives[m_usage.strPath] = m_usage;
    ActOnUsageRecord();
    SendReport();
  } else if (number == 757) {
    HandleReset(telegram);
  }
}

void CDiskCheckTask::HandleReset(const std::string& telegram) {
  const size_t start = payloadStart(telegram);
  if (start == std::string::npos) return;
  const size_t end = telegram.find_first_of("\n\r", start);
  // The label runs from the payload to the line end. "$VTQEL,757,1_2,RAW2\n\r" gives "RAW2".
  const std::string label = telegram.substr(start, end == std::string::npos ? end : end - start);
  if (label.empty()) return;
  // Only the first entry with that label, in map order, is reset. The report is sent even when no
  // entry matched.
  for (auto& entry : m_drives) {
    if (entry.second.strLabel == label) {
      entry.second.iStatus = 0;
      break;
    }
  }
  SendReport();
}

void CDiskCheckTask::ActOnUsageRecord() {
  const bool pathSet = !CollapseSeparators(m_usage.strPath).empty();
  const std::string& ownLabel = m_usage.strLabel;
  // A candidate is an entry that is not full. Where asked, its label must also contain the basic
  // name, or differ from the usage record's label. The usage record itself is in the map after
  // HandleTelegram.
  auto candidate = [&](bool needBasic, bool needOtherLabel) {
    for (const auto& entry : m_drives) {
      const tagDiskStat& d = entry.second;
      if (d.iFull != 0) continue;
      if (needBasic && d.strLabel.find(m_basicName) == std::string::npos) continue;
      if (needOtherLabel && d.strLabel == ownLabel) continue;
      return true;
    }
    return false;
  };
  const int status = m_usage.iStatus;
  const int full = m_usage.iFull;
  int fullWithoutCandidate = -1;  // the flag when no candidate is found; -1 no search
  // If no candidate is found, status 1 full 1 becomes full 2, status 2 full 1 becomes full 2, and
  // status 2 full 0 becomes full 3. Status 1 full 0 reaches the owner unchanged, and any other
  // pair returns without a callback.
  if (status == 1 && full == 1) {
    if (!candidate(true, false)) fullWithoutCandidate = 2;
  } else if (status == 2 && full == 1) {
    if (!candidate(true, true)) fullWithoutCandidate = 2;
  } else if (status == 2 && full == 0) {
    if (!candidate(false, true)) fullWithoutCandidate = 3;
  } else if (!(status == 1 && full == 0)) {
    return;  // no callback
  }
  // Only m_usage changes here; the copy stored in the map keeps the parsed flag.
  if (fullWithoutCandidate >= 0 && pathSet) m_usage.iFull = fullWithoutCandidate;
  std::string text;
  CallOwner(text, &m_usage);
}

bool CDiskCheckTask::ParseDiskUsageTelegram(const std::string& telegram) {
  // The record is cleared first, so after a failed parse it holds empty texts and status and full
  // of -1.
  m_usage = tagDiskStat();
  m_usage.iStatus = -1;
  m_usage.iFull = -1;

  // Syntax: the two numbers, then path, label, status, full, limit, free and total.
  std::string fields[7];
  bool syntaxOk = false;
  size_t pos = payloadStart(telegram);
  if (pos != std::string::npos) {
    syntaxOk = true;
    for (int i = 0; i < 7 && syntaxOk; ++i) {
      // Six fields must end with a comma. The seventh may end with a comma, LF or CR, and a
      // telegram missing that end fails the syntax check.
      const size_t end = telegram.find_first_of(i < 6 ? "," : ",\n\r", pos);
      if (end == std::string::npos) {
        syntaxOk = false;
      } else {
        fields[i] = telegram.substr(pos, end - pos);
        pos = end + 1;
      }
    }
  }
  if (!syntaxOk) {
    if (m_messages) m_messages->LogMessage(845, "Syntax error in datagram reporting raw data disk usage.", telegram);
    return false;
  }

  bool valuesOk = true;
  std::string path = fields[0], label = fields[1];
  // "Not Defined" stands in only for the log entry; the telegram is rejected either way.
  if (path.empty()) {
    path = "Not Defined";
    valuesOk = false;
  }
  if (label.empty()) {
    label = "Not Defined";
    valuesOk = false;
  }
  const int status = std::atoi(fields[2].c_str());
  const int full = std::atoi(fields[3].c_str());
  const double limit = std::atof(fields[4].c_str());
  const double freeGB = std::atof(fields[5].c_str());
  const double totalGB = std::atof(fields[6].c_str());
  if (status < 0 || status > 2 || full < 0 || full > 2) valuesOk = false;
  // A limit, free space or total that is not a number reads as 0 and is rejected, just like an
  // actual 0.
  if (limit == 0 || freeGB == 0 || totalGB == 0) valuesOk = false;
  if (!valuesOk) {
    if (m_messages && !CollapseSeparators(path).empty())
      m_messages->LogMessage(831, path, label, status, full, limit, freeGB, totalGB);
    return false;
  }
  m_usage.strPath = path;
  m_usage.strLabel = label;
  m_usage.iStatus = status;
  m_usage.iFull = full;
  m_usage.dThresholdGB = limit;
  m_usage.dFreeGB = freeGB;
  m_usage.dTotalGB = totalGB;
  return true;
}

// ---------------------------------------------------------------------------
// Manager

double CDiskManagerBase::WarningLimitFromToken(int value) {
  // 0 gives 100 GB, -5 gives 1 and 50 gives 50.
  if (value == 0) return 100.0;
  return value < 1 ? 1.0 : static_cast<double>(value);
}

int CDiskManagerBase::CheckIntervalFromToken(int value) { return value == 0 ? 180000 : value; }

// The manager owns what it makes here, including the task. It is all freed in the destructor.
CDiskManagerBase::CDiskManagerBase(CDiskCheckTask* task, CGetToken& tokens) : m_task(task) {
  m_db = new CDBoperations("Unknown");
  m_messages = new CMessages();
  m_messages->SetDatabase(m_db);
  // A failed connection is in the database's error log; the owner carries on.
  const std::string password = platform::surveyDbPassword();
  m_db->OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser, password.c_str(), nullptr);
  // The message types are loaded even when the database did not open.
  m_messages->LoadMessageTypes();

  // An initial count of 1 makes the semaphore a mutual exclusion between a pass and QueueTelegram.
  m_lock = new ACE_Semaphore(1, USYNC_THREAD, nullptr, nullptr, 0x7fffffff);
  m_task->SetResources(m_db, m_messages, m_lock, &tokens);

  std::string basic = tokens.getTokValueStr("DISK_VOLUME_LABEL_BASIC_NAME");
  m_task->SetBasicLabelName(basic.empty() ? "RAW" : basic);
  m_task->SetWarningLimit(WarningLimitFromToken(tokens.getTokValueInt("LOW_DISKSPACE_WARNING_LIMIT")));
  m_task->SetCheckInterval(CheckIntervalFromToken(tokens.getTokValueInt("LOW_DISKSPACE_CHECK_INTERVAL")));
}

CDiskManagerBase::~CDiskManagerBase() {
  // The thread is stopped and joined first because it still uses the semaphore, the database and
  // the messages deleted below.
  m_task->Stop();
  m_task->wait();
  delete m_lock;
  delete m_db;
  delete m_messages;
  delete m_task;
}
