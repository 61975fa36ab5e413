#include "vuzoZER_RT/subscribe/DatagramSubscribe.h"

#include "Platform/SurveyDbSetup.h"
#include "vhall/le_bytes.h"
#include "vhall/udp_out.h"
#include "vuzoZER_RT/common/TsanHints.h"

#include <QDebug>
#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Lock = std::unique_lock<std::timed_mutex>;

// The subscription lock, tried for at most 50 ms. try_lock_for waits with
// pthread_mutex_clocklock, which ThreadSanitizer (GCC 12, LLVM 14) does not
// see; under it the wait runs on the system clock (pthread_mutex_timedlock).
Lock tryLock(std::timed_mutex& m) {
  Lock lock(m, std::defer_lock);
#ifdef PAVR_UNDER_TSAN
  lock.try_lock_until(std::chrono::system_clock::now() + CDatagramSubscribe::kLockWait);
#else
  lock.try_lock_for(CDatagramSubscribe::kLockWait);
#endif
  return lock;
}

constexpr int kHeaderBytes = 20;     // length, type, version, ids, time
constexpr int kPartitionField = 4;   // uint16 count, uint16 index at offset 20
constexpr int kTrailerBytes = 4;     // the repeated length at the end
constexpr auto kPartitionPause = std::chrono::milliseconds(2);

// A text column of a row: Latin-1 up to its terminating zero, never past the column.
template <size_t N>
QString columnText(const char (&column)[N]) {
  return QString::fromLatin1(column, static_cast<int>(strnlen(column, N)));
}

void setPartitionField(QByteArray& part, int count, int index) {
  vhall::le::put_u16(part.data() + kHeaderBytes, static_cast<uint16_t>(count));
  vhall::le::put_u16(part.data() + kHeaderBytes + 2, static_cast<uint16_t>(index));
}

// Sets the length field and appends the same length as the trailer.
void closePartition(QByteArray& part) {
  const int size = part.size() + kTrailerBytes;
  char trailer[kTrailerBytes];
  vhall::le::put_u32(trailer, static_cast<uint32_t>(size));
  part.append(trailer, kTrailerBytes);
  vhall::le::put_u32(part.data(), static_cast<uint32_t>(size));
}

}  // namespace

// ---------------------------------------------------------------- CBaseSubscribe

CBaseSubscribe::CBaseSubscribe(QObject* parent) : QObject(parent) {}

CBaseSubscribe::~CBaseSubscribe() = default;

int32_t CBaseSubscribe::distributeDatagram(QString, QByteArray) { return 0; }

// ---------------------------------------------------------------- CDatagramSubscribe

CDatagramSubscribe::CDatagramSubscribe(uint16_t soundertype, uint16_t serialnumber, QObject* ownerObject)
    : CBaseSubscribe(nullptr), sounderType(soundertype), sounderSerial(serialnumber), owner(ownerObject) {
  workerThread.setObjectName(QStringLiteral("DatagramSubscribe"));
  moveToThread(&workerThread);
  // The worker's last act, for the destructor's wait (see TsanHints.h).
  connect(&workerThread, &QThread::finished, this, [this] { tsan::release(&workerThread); }, Qt::DirectConnection);
  workerThread.start();
}

CDatagramSubscribe::~CDatagramSubscribe() {
  // The timer belongs to the worker thread: it is stopped and deleted there.
  if (workerThread.isRunning() && QThread::currentThread() != &workerThread)
    QMetaObject::invokeMethod(this, &CDatagramSubscribe::stopJob, Qt::BlockingQueuedConnection);
  workerThread.quit();
  workerThread.wait();
  tsan::acquire(&workerThread);
}

int64_t CDatagramSubscribe::nowMs() const {
  const int64_t fixed = fixedTimeMs.load();
  if (fixed >= 0) return fixed;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CDatagramSubscribe::initJob() {
  messageLog.SetDatabase(&dbOperations);
  // A failed open shows as a failed row read below (no subscriptions).
  dbOperations.OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser, platform::surveyDbPassword().c_str(),
                            nullptr);
  messageLog.LoadMessageTypes();

  int version = -1;
  char* process = nullptr;
  dbOperations.GetDbVersion(version, process);
  const std::unique_ptr<char[]> processText(process);
  qDebug().noquote().nospace() << "CDatagramSubscribe using database ver.: " << version
                               << " proc: " << (process ? process : "");

  fnReadSubscription(sounderType, sounderSerial);

  resendTimer.reset(new QTimer());
  resendTimer->setInterval(kResendIntervalMs);
  connect(resendTimer.get(), &QTimer::timeout, this, &CDatagramSubscribe::reportTimeoutNewFmt);
  resendTimer->start();
}

void CDatagramSubscribe::stopJob() {
  if (resendTimer) resendTimer->stop();
  resendTimer.reset();
}

void CDatagramSubscribe::reportTimeoutNewFmt() { resendKeptDatagrams(); }

bool CDatagramSubscribe::fnReadSubscription(uint16_t soundertype, uint16_t serialnumber) {
  // The rows are read and their addresses parsed outside the lock; the lock
  // only covers the exchange of the tables.
  Table fresh;
  uint32_t rowCount = 0;
  tagDatagramDist* rows = nullptr;
  int count = 0;
  const int rc = dbOperations.GetDatagramDistribution(soundertype, serialnumber, rows, count);
  const std::unique_ptr<tagDatagramDist, decltype(&std::free)> rowArray(rows, &std::free);
  if (rc == 0 && rows != nullptr) {
    for (int i = 0; i < count; ++i) {
      Subscription s{};
      s.row = rows[i];
      if (s.row.distr_mode == 2)
        s.row.sendTiming = 1;
      else if (s.row.distr_mode == 3 || s.row.distr_mode == 4)
        s.row.sendTiming = 0;
      const QString key = columnText(s.row.datagram);
      const QString ip = columnText(s.row.ip);
      const auto port = static_cast<uint16_t>(s.row.port & 0xFFFFu);
      s.reachable = vhall::udp_out::make_address(ip.toStdString(), port, s.destination);
      if (!s.reachable)
        qWarning().noquote().nospace() << "CDatagramSubscribe::fnReadSubscription - no usable address for "
                                       << key << " (conf_id " << s.row.conf_id << "): " << ip << ":" << port;
      auto& rowsOfKey = fresh[key];
      rowsOfKey.insert(rowsOfKey.begin(), s);  // newest read first
      ++rowCount;
    }
  }

  bool replaced = false;
  {
    const Lock lock = tryLock(subscriptionLock);
    if (lock.owns_lock()) {
      subscriptions.swap(fresh);
      keptCopies.clear();
      hasMrzRow.store(subscriptions.count(QStringLiteral("#MRZ")) != 0);
      subscriptionCount.store(rowCount);
      replaced = true;
    }
  }
  // The old table (now in fresh) is freed on return, outside the lock.
  qDebug().noquote().nospace() << "CDatagramSubscribe::fnReadSubscription - number of subscriptions are "
                               << subscriptionCount.load();
  return replaced && rowCount > 0;
}

int32_t CDatagramSubscribe::distributeDatagram(QString type, QByteArray bytes) {
  if (subscriptionCount.load() == 0) return 0;
  if (type.contains(QLatin1String("#MWC")) || type.contains(QLatin1String("#MST"))) return 0;
  if (type.contains(QLatin1String("#M")) && hasMrzRow.load()) {
    for (const QByteArray& part : splitIntoPartitions(bytes)) {
      // A lost partition makes the rest useless to the receiver: the record
      // is given up (one drop), and the caller waits at most once.
      if (!sendBySubscriptionMode(type, part)) break;
      std::this_thread::sleep_for(kPartitionPause);
    }
    return 0;
  }
  sendBySubscriptionMode(type, bytes);
  return 0;
}

int32_t CDatagramSubscribe::distributeDatagramRaw(QString type, QByteArray bytes) {
  if (subscriptionCount.load() != 0) sendBySubscriptionMode(type, bytes);
  return 0;
}

void CDatagramSubscribe::sendTo(const Subscription& s, const QByteArray& bytes, bool logFailure) const {
  if (!s.reachable) return;  // reported once, when the row was read
  const bool sent =
      vhall::udp_out::shared().send(s.destination, bytes.constData(), static_cast<size_t>(bytes.size()));
  if (!sent && logFailure)
    qDebug().noquote().nospace() << "Error sending. To Send " << bytes.size() << " Sent: " << -1;
}

bool CDatagramSubscribe::sendBySubscriptionMode(const QString& type, const QByteArray& bytes) {
  const Lock lock = tryLock(subscriptionLock);
  if (!lock.owns_lock()) {
    ++droppedCount;
    qDebug().noquote().nospace() << "****Error sending type:" << type << " Size to send: " << bytes.size();
    return false;
  }
  const auto found = subscriptions.find(type);
  if (found == subscriptions.end()) return true;
  const int64_t now = nowMs();
  for (Subscription& s : found->second) {
    tagDatagramDist& row = s.row;
    switch (row.distr_mode) {
      case 1:
        if (row.udp_tcp == 0) sendTo(s, bytes, true);
        break;
      case 2:
        if (--row.sendTiming == 0) {
          sendTo(s, bytes, false);
          row.sendTiming = row.distr_param;
        }
        break;
      case 3:
        if (static_cast<uint64_t>(row.sendTiming) <= static_cast<uint64_t>(now)) {
          sendTo(s, bytes, false);
          row.sendTiming = now + row.distr_param;
        }
        break;
      case 4:
        keptCopies[type] = bytes;
        sendTo(s, bytes, false);
        row.sendTiming = now + row.distr_param;
        break;
      default:
        break;
    }
  }
  return true;
}

bool CDatagramSubscribe::resendKeptDatagrams() {
  const Lock lock = tryLock(subscriptionLock);
  if (!lock.owns_lock()) return false;
  const int64_t now = nowMs();
  for (auto& [type, rows] : subscriptions) {
    const auto kept = keptCopies.find(type);
    if (kept == keptCopies.end()) continue;
    for (Subscription& s : rows) {
      if (s.row.distr_mode != 4) continue;
      if (static_cast<uint64_t>(s.row.sendTiming) > static_cast<uint64_t>(now)) continue;
      sendTo(s, kept->second, false);
      s.row.sendTiming = now + s.row.distr_param;
    }
  }
  return true;
}

QList<QByteArray> CDatagramSubscribe::splitIntoPartitions(const QByteArray& bytes) {
  // The record's own trailing length is not part of any slice: each
  // partition ends with its own.
  const int payload = bytes.size() - kTrailerBytes;
  if (payload <= kPartitionBytes) return {bytes};
  const int count = static_cast<int>((int64_t{payload} + kPartitionBytes - 1) / kPartitionBytes);
  QList<QByteArray> parts;
  parts.reserve(count);
  for (int k = 1; k <= count; ++k) {
    const int offset = (k - 1) * kPartitionBytes;
    const int size = std::min(kPartitionBytes, payload - offset);
    // The first partition is the record's first slice; the others are the
    // record's header and partition field before their slice.
    const int head = k == 1 ? size : kHeaderBytes + kPartitionField;
    QByteArray part(bytes.constData(), head);
    part.reserve(head + (k == 1 ? 0 : size) + kTrailerBytes);
    if (k > 1) part.append(bytes.constData() + offset, size);
    setPartitionField(part, count, k);
    closePartition(part);
    parts.append(part);
  }
  return parts;
}
