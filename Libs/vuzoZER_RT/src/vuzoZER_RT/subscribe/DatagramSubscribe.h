#pragma once
// The subscription sender: relays derived records to the receivers that the
// survey database lists for the sounder (table datagram_dist), by UDP, each
// receiver in its distribution mode:
//   1  every record (only rows with udp_tcp 0),
//   2  the first record after a read, then every distr_param-th,
//   3  a record when due, then none for distr_param ms,
//   4  every record, and the last one repeated every distr_param ms (on the
//      500 ms tick of the sender's own thread) while no newer one comes.
// Records of the "#M" types are cut into partitions of at most 64020 record
// bytes while a "#MRZ" row exists.
//
// Threads: the object lives on its own QThread (initJob, stopJob and the
// repeat tick run there); distributeDatagram runs on the producer's thread,
// several at once; fnReadSubscription also runs on the control object's
// thread. The table, the schedules and the kept copies are guarded by one
// mutex that every holder tries for at most 50 ms: a busy lock costs the
// record (counted in droppedRecords), never a blocked producer. Sends go
// through the process-wide thread-safe UDP sender.
//
// Destroy it from a thread other than its own (the control object deletes it
// from its dispatcher thread).

#include "SurveyDb/DBoperations.h"
#include "SurveyDb/Messages.h"

#include <netinet/in.h>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QTimer;

class CBaseSubscribe : public QObject {
  Q_OBJECT

 public:
  explicit CBaseSubscribe(QObject* parent = nullptr);
  ~CBaseSubscribe() override;

  // Does nothing; 0.
  virtual int32_t distributeDatagram(QString type, QByteArray bytes);

 Q_SIGNALS:
  void msgToLogfile(const QString& msg);
};

class CDatagramSubscribe : public CBaseSubscribe {
  Q_OBJECT

 public:
  // Most record bytes in one partition.
  static constexpr int kPartitionBytes = 64020;
  // Longest wait for the subscription lock.
  static constexpr std::chrono::milliseconds kLockWait{50};
  // Interval of the mode-4 repeat tick.
  static constexpr int kResendIntervalMs = 500;

  // Moves the object to its own thread and starts that thread; nothing is
  // read from the database until initJob. The serial number is taken in 16
  // bits, as the sounder identity carries it.
  CDatagramSubscribe(uint16_t soundertype, uint16_t serialnumber, QObject* owner);
  ~CDatagramSubscribe() override;

  // Hands one record to the subscribers of its type; 0. Types containing
  // "#MWC" or "#MST" are never sent.
  int32_t distributeDatagram(QString type, QByteArray bytes) override;
  // One sendBySubscriptionMode of the record, without the type filter and
  // without splitting; 0.
  virtual int32_t distributeDatagramRaw(QString type, QByteArray bytes);

  // Rebuilds the subscriptions from the database (the rows of the sounder
  // given); true when at least one row was read and the table replaced. A
  // lock that stays busy keeps the old table, schedules and kept copies.
  bool fnReadSubscription(uint16_t soundertype, uint16_t serialnumber);

  // Sends one record to every row of its type by the row's mode. False when
  // the lock stayed busy: the record is then lost for every receiver and
  // counted in droppedRecords.
  bool sendBySubscriptionMode(const QString& type, const QByteArray& bytes);
  // The repeat of mode 4 (every 500 ms on the sender's thread); false when
  // the lock stayed busy (the tick is skipped).
  bool resendKeptDatagrams();

  // The partitions of one record: the record itself when its bytes before
  // the trailing length fit one partition; otherwise n partitions {n, k}:
  // the first is the record's first 64020 bytes, each further one the
  // record's 20-byte header, its partition field and the next slice of at
  // most 64020 bytes; every partition ends with its own length (as does its
  // length field), the last one in place of the record's trailing length.
  static QList<QByteArray> splitIntoPartitions(const QByteArray& bytes);

  // Rows in the table after the last read.
  uint32_t subscriptionRows() const { return subscriptionCount.load(); }
  // Records (or partitions) lost to a busy lock since construction.
  uint64_t droppedRecords() const { return droppedCount.load(); }

  // Tests: a fixed clock in milliseconds since the epoch (negative: the
  // system clock, the default).
  void setFixedTimeMs(int64_t ms) { fixedTimeMs.store(ms); }

  // The sounder this sender was made for (telegram 471 re-reads its rows).
  const uint16_t sounderType;
  const uint16_t sounderSerial;

 public Q_SLOTS:
  // Opens the database, reads the rows, starts the repeat timer.
  void initJob();
  // Stops and deletes the repeat timer.
  void stopJob();
  void reportTimeoutNewFmt();

 protected:
  // One subscription row with its destination, parsed once when read.
  struct Subscription {
    tagDatagramDist row;  // row.sendTiming is the send schedule
    sockaddr_in destination;
    bool reachable;  // false: the address does not parse, nothing is sent
  };
  // Rows per record type, the rows of one type newest-read first.
  using Table = std::map<QString, std::vector<Subscription>>;

  int64_t nowMs() const;
  void sendTo(const Subscription& s, const QByteArray& bytes, bool logFailure) const;

  Table subscriptions;
  std::map<QString, QByteArray> keptCopies;  // last record of each type sent under mode 4
  std::timed_mutex subscriptionLock;         // guards both tables (and the schedules)
  QObject* owner = nullptr;
  QThread workerThread;
  std::unique_ptr<QTimer> resendTimer;  // lives on workerThread
  CDBoperations dbOperations{"Unknown"};
  CMessages messageLog;
  std::atomic<uint32_t> subscriptionCount{0};
  std::atomic<bool> hasMrzRow{false};
  std::atomic<uint64_t> droppedCount{0};
  std::atomic<int64_t> fixedTimeMs{-1};
};
