// What the ThreadSanitizer pass sees (ThreadSanitizer build only). Each case
// below runs in a child process of this program under the pass's suppression
// file, whole or without one entry:
//   - the entries of scripts/tsan.supp have cases that are reported once the
//     entry is taken out (the library really needs it) and are quiet with it
//     (the connection clean-up entry is shown by the edge-connector tests);
//   - races planted in our own code, through the same libraries, are
//     reported with the whole file in force (no entry hides them);
//   - hand-overs that the libraries make between our threads are shown to
//     the tool (vuzoZER_RT/common/TsanSupport.cpp) and are quiet without any entry.

// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "vuzoZER_RT/common/TsanHints.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QThread>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---- the cases (run in the child) ----

// A value whose destructor writes where the test says.
struct Tracked {
  int* target = nullptr;
  Tracked() = default;
  Tracked(const Tracked&) = default;
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() {
    if (target != nullptr) *target += 1;
  }
};

}  // namespace

Q_DECLARE_METATYPE(Tracked)

class Worker : public QObject {
  Q_OBJECT
 public:
  QString last;
  int* plain = nullptr;
 public Q_SLOTS:
  void take(const QString& text) {
    last = text;
    Q_EMIT answer(text + QStringLiteral(" back"));
  }
  void takeTracked(Tracked) {}
  void writePlain() { *plain = 2; }
 Q_SIGNALS:
  void answer(const QString& text);
};

class Sender : public QObject {
  Q_OBJECT
 Q_SIGNALS:
  void text(const QString& text);
  void tracked(Tracked value);
  void plain();
};

namespace {

// Runs body on the main thread with a worker on a QThread of its own, with
// an event loop on both.
void WithWorker(const std::function<void(Sender&, Worker&, QThread&)>& body) {
  int argc = 1;
  char name[] = "tsan_case";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QThread thread;
  Worker* worker = new Worker;
  worker->moveToThread(&thread);
  // Qt reports the thread's end through locks of its own: ordered by hand,
  // as our classes that join their threads do.
  QObject::connect(&thread, &QThread::finished, [&thread] { tsan::release(&thread); });
  thread.start();
  Sender sender;
  body(sender, *worker, thread);
  thread.quit();
  thread.wait();
  tsan::acquire(&thread);
  delete worker;
}

void Pump(std::chrono::milliseconds howLong) {
  const auto until = std::chrono::steady_clock::now() + howLong;
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(5ms);
  }
}

// Qt's own hand-over: queued calls with shared strings both ways.
void QueuedStringsAcrossThreads() {
  WithWorker([](Sender& sender, Worker& worker, QThread&) {
    QObject::connect(&sender, &Sender::text, &worker, &Worker::take, Qt::QueuedConnection);
    std::atomic<int> answers{0};
    QObject::connect(&worker, &Worker::answer, &sender, [&answers](const QString&) { ++answers; },
                     Qt::QueuedConnection);
    for (int i = 0; i < 50; ++i) Q_EMIT sender.text(QString::number(i).repeated(20));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (answers < 50 && std::chrono::steady_clock::now() < until) Pump(10ms);
  });
}

// glibc's time zone from two threads.
void TimeZoneFromTwoThreads() {
  ::unsetenv("TZ");
  auto convert = [] {
    for (int i = 0; i < 200; ++i) {
      std::tm tm{};
      tm.tm_year = 120;
      tm.tm_mday = 1 + i % 28;
      (void)std::mktime(&tm);
    }
  };
  std::thread a(convert), b(convert);
  a.join();
  b.join();
}

// oneTBB's queue: pages freed by the consumer and reused by the producer.
void QueueOfPointersBetweenTwoThreads() {
  tbb::concurrent_bounded_queue<std::string*> queue;
  std::thread consumer([&queue] {
    for (;;) {
      std::string* item = nullptr;
      queue.pop(item);
      const bool last = item->size() == 9;
      delete item;
      if (last) break;
    }
  });
  for (int i = 0; i < 20000; ++i) queue.push(new std::string(32 + i % 50, 'x'));
  queue.push(new std::string(9, '#'));
  consumer.join();
}

// Planted: our type's destructor runs inside a queued call on the worker
// while another thread writes the same int without any order.
void OwnDestructorInQueuedCall() {
  qRegisterMetaType<Tracked>();
  WithWorker([](Sender& sender, Worker& worker, QThread&) {
    static int shared = 0;
    QObject::connect(&sender, &Sender::tracked, &worker, &Worker::takeTracked, Qt::QueuedConnection);
    std::thread other([] {
      std::this_thread::sleep_for(50ms);
      shared = 7;
    });
    Tracked value;
    value.target = &shared;
    Q_EMIT sender.tracked(value);
    value.target = nullptr;
    Pump(300ms);
    other.join();
  });
}

// Planted: a byte array's data read on one thread while another drops the
// last reference (and frees it) without any order.
void ByteArrayReadRacingItsRelease() {
  auto* array = new QByteArray(4096, 'x');
  char seen = 0;
  std::thread reader([array, &seen] { seen = array->constData()[100]; });
  std::thread releaser([array] {
    std::this_thread::sleep_for(50ms);
    delete array;
  });
  reader.join();
  releaser.join();
  (void)seen;
}

// Planted: a slot run by a queued call writes what another thread writes
// without any order.
void QueuedSlotRacingAnotherThread() {
  WithWorker([](Sender& sender, Worker& worker, QThread&) {
    static int shared = 0;
    worker.plain = &shared;
    QObject::connect(&sender, &Sender::plain, &worker, &Worker::writePlain, Qt::QueuedConnection);
    std::thread other([] {
      std::this_thread::sleep_for(50ms);
      shared = 3;
    });
    Q_EMIT sender.plain();
    Pump(300ms);
    other.join();
  });
}

const std::map<std::string, void (*)()>& Cases() {
  static const std::map<std::string, void (*)()> cases = {
      {"QueuedStringsAcrossThreads", QueuedStringsAcrossThreads},
      {"TimeZoneFromTwoThreads", TimeZoneFromTwoThreads},
      {"QueueOfPointersBetweenTwoThreads", QueueOfPointersBetweenTwoThreads},
      {"OwnDestructorInQueuedCall", OwnDestructorInQueuedCall},
      {"ByteArrayReadRacingItsRelease", ByteArrayReadRacingItsRelease},
      {"QueuedSlotRacingAnotherThread", QueuedSlotRacingAnotherThread},
  };
  return cases;
}

// ---- the checks (run in the parent) ----

std::string SuppressionFile() {
  const char* source = std::getenv("PAVR_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/scripts/tsan.supp";
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether the case, run under the suppression file without `dropped`, gets a report.
bool Reported(const std::string& name, const std::string& dropped) {
  const std::vector<std::string> lines = Lines(SuppressionFile());
  EXPECT_FALSE(lines.empty()) << SuppressionFile();
  bool found = dropped.empty();
  char folder[] = "/tmp/pavr_tsan_case_XXXXXX";
  if (::mkdtemp(folder) == nullptr) return false;
  const std::string supp = std::string(folder) + "/tsan.supp";
  {
    std::ofstream out(supp);
    for (const auto& line : lines) {
      if (!dropped.empty() && line == dropped) {
        found = true;
        continue;
      }
      out << line << "\n";
    }
  }
  EXPECT_TRUE(found) << dropped << " is not an entry of " << SuppressionFile();
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  const std::string output = std::string(folder) + "/output.txt";
  const std::string command = "PAVR_TSAN_CASE=" + name + " TSAN_OPTIONS='suppressions=" + supp +
                              ":halt_on_error=0:exitcode=66:report_thread_leaks=0' '" + self + "' > '" + output +
                              "' 2>&1";
  const int status = std::system(command.c_str());
  std::stringstream text;
  text << std::ifstream(output).rdbuf();
  std::system(("rm -rf '" + std::string(folder) + "'").c_str());
  const bool reported = text.str().find("WARNING: ThreadSanitizer") != std::string::npos;
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 66)) << text.str();
  return reported;
}

struct Expectation {
  const char* name;
  const char* entry;  // the entry it needs ("": none)
  bool reportedWithTheWholeFile;
};

TEST(TsanSuppressions, EachEntryIsNeededAndHidesNothingOfOurs) {
  const Expectation cases[] = {
      {"QueuedStringsAcrossThreads", "called_from_lib:libQt5Core.so.5", false},
      {"TimeZoneFromTwoThreads", "race:tzset_internal", false},
      {"QueueOfPointersBetweenTwoThreads", "", false},
      {"OwnDestructorInQueuedCall", "", true},
      {"ByteArrayReadRacingItsRelease", "", true},
      {"QueuedSlotRacingAnotherThread", "", true},
  };
  for (const Expectation& c : cases) {
    EXPECT_EQ(c.reportedWithTheWholeFile, Reported(c.name, "")) << c.name;
    if (*c.entry != '\0') {
      EXPECT_TRUE(Reported(c.name, c.entry)) << c.name << " without " << c.entry;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* name = std::getenv("PAVR_TSAN_CASE")) {
    const auto it = Cases().find(name);
    if (it == Cases().end()) return 2;
    it->second();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "SuppressionsTest.moc"
