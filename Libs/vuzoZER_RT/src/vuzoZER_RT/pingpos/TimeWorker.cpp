/*
 * Runs a blocking loop that asks a target for a status report every `kIntervalMs` until stopped.
 * `doWork` sleeps on a condition variable that `stop` or the interval time-out wakes.
 */
#include "vuzoZER_RT/pingpos/TimeWorker.h"

#include <QDebug>
#include <QThread>

#include <chrono>

TimeWorker::TimeWorker(QObject* parent) : QObject(parent) {}

void TimeWorker::stop() {
  // Notified under the lock: the owner may destroy the object as soon as
  // the waiting thread has seen the stop.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stop = true;
  m_wake.notify_all();
}

bool TimeWorker::stopRequested() const {
  // An interruption request alone does not wake the wait; the loop sees it at the next time-out,
  // up to 500 ms later.
  return m_stop || QThread::currentThread()->isInterruptionRequested();
}

void TimeWorker::doWork(QObject* target) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = false;
  }
  if (target) {
    // UniqueConnection keeps repeated `doWork` calls from adding duplicate connections.
    connect(this, SIGNAL(resultReady()), target, SLOT(reportTimeoutNewFmt()), Qt::UniqueConnection);
    connect(this, SIGNAL(reportNow()), target, SLOT(reportTimeoutNewFmt()), Qt::UniqueConnection);
  }
  Q_EMIT resultReady();
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!stopRequested()) {
    if (m_wake.wait_for(lock, std::chrono::milliseconds(kIntervalMs), [this] { return stopRequested(); })) break;
    // The lock is released while emitting, so a directly connected slot that calls `stop` cannot
    // deadlock.
    lock.unlock();
    Q_EMIT reportNow();
    lock.lock();
  }
}

void TimeWorker::doAgain() { qDebug("doAagain..... "); }
