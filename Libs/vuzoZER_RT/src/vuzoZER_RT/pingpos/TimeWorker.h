#pragma once
// Timer worker: once started with `doWork` on a thread of its own, it asks its
// target for a status report every 500 ms until `stop` is called or its
// thread is asked to stop (QThread::requestInterruption).

#include <QObject>

#include <condition_variable>
#include <mutex>

class TimeWorker : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIntervalMs = 500;

  explicit TimeWorker(QObject* parent = nullptr);

  // Ends a running `doWork` at once (any thread).
  void stop();

 Q_SIGNALS:
  void resultReady();
  void reportNow();

 public Q_SLOTS:
  // Connects both signals to the target's slot `reportTimeoutNewFmt()` (the
  // data distributor's status report), emits `resultReady`, then emits
  // `reportNow` every 500 ms until stopped. Blocks its thread meanwhile.
  void doWork(QObject* target);
  void doAgain();

 private:
  bool stopRequested() const;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
};
