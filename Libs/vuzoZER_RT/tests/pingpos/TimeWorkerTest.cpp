// The timer worker: reports to its target every 500 ms on its own thread and
// ends at once when stopped or when its thread is asked to stop.

#include "TestSupport.h"

#include "vuzoZER_RT/pingpos/TimeWorker.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using namespace std::chrono_literals;
using pingpos_test::QtMessages;

// Stands for the data distributor: the slot the worker reports to.
class ReportTarget : public QObject {
  Q_OBJECT
 public:
  std::atomic<int> calls{0};
 public Q_SLOTS:
  void reportTimeoutNewFmt() { ++calls; }
};

// A worker running doWork on a thread of its own.
class WorkerRun {
 public:
  explicit WorkerRun(QObject* target) {
    worker = new TimeWorker;
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();
    TimeWorker* w = worker;
    QMetaObject::invokeMethod(worker, [w, target] { w->doWork(target); }, Qt::QueuedConnection);
  }
  // Ends the thread after `request`; the time it took.
  template <class Request>
  std::chrono::milliseconds endAfter(Request request) {
    const auto start = std::chrono::steady_clock::now();
    request();
    thread.quit();
    EXPECT_TRUE(thread.wait(5000));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  QThread thread;
  TimeWorker* worker;  // deleted when the thread ends
};

TEST(TimeWorkerTest, ReportsUntilStopped) {
  ReportTarget target;
  WorkerRun run(&target);
  // resultReady at once, then reportNow every 500 ms.
  ASSERT_TRUE(pingpos_test::pumpUntil([&] { return target.calls >= 3; }, 5000ms));
  TimeWorker* worker = run.worker;
  EXPECT_LT(run.endAfter([worker] { worker->stop(); }), 2000ms);
}

TEST(TimeWorkerTest, EndsWhenItsThreadIsAskedToStop) {
  ReportTarget target;
  WorkerRun run(&target);
  ASSERT_TRUE(pingpos_test::pumpUntil([&] { return target.calls >= 1; }, 5000ms));
  QThread* thread = &run.thread;
  EXPECT_LT(run.endAfter([thread] { thread->requestInterruption(); }), 2000ms);
}

TEST(TimeWorkerTest, DoAgainWritesItsDebugLine) {
  QtMessages messages;
  TimeWorker worker;
  worker.doAgain();
  EXPECT_EQ(QtMessages::all(), std::vector<std::string>{"doAagain..... "});
}

}  // namespace

#include "TimeWorkerTest.moc"
