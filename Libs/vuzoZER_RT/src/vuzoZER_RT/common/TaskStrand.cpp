/*
 * Runs posted items one by one, in posting order, on a thread started by the first post, and calls
 * a timer callback periodically on its own thread. Posts queue under the mutex and notify only a
 * sleeping thread; with no thread, the poster runs the item itself. Drains wait until the done
 * count reaches the posted count read at their call.
 */
#include "vuzoZER_RT/common/TaskStrand.h"

#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/common/HelperThread.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pthread.h>

#include <exception>
#include <utility>

namespace {

log4cplus::Logger strandLogger() { return log4cplus::Logger::getInstance("CDepthTail"); }

}  // namespace

TaskStrand::TaskStrand(std::string name, std::string threadName)
    : m_name(std::move(name)), m_threadName(std::move(threadName)) {}

TaskStrand::~TaskStrand() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;  // what is queued still runs
  }
  m_wake.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

void TaskStrand::post(std::function<void()> work) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Starting under the mutex keeps two posters from both starting a thread; an already running
    // thread gives true at once.
    if (startHelperThread(m_thread, [this] { run(); }, strandLogger(), m_name, m_startFailureLogged)) {
      m_items.push_back(std::move(work));
      ++m_posted;
      // m_sleeping is set and cleared under this mutex, so a sleeping thread is never left unwoken
      // with an item queued.
      wake = m_sleeping;
      work = nullptr;
    }
  }
  // No thread: nothing is queued before this item (items are queued only
  // once the thread runs), so it runs here, in its order.
  if (work) {
    runItem(work);
    return;
  }
  // A busy thread takes the next item itself: only a sleeping one is woken.
  if (wake) m_wake.notify_one();
}

void TaskStrand::runItem(std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(strandLogger(), m_name << ": task failed: " << e.what());
  } catch (...) {
    LOG4CPLUS_ERROR(strandLogger(), m_name << ": task failed with an unknown exception");
  }
  // The item and what it holds are released before it counts as done: a
  // drain sees nothing of it afterwards.
  work = nullptr;
}

void TaskStrand::drain() { drain(std::chrono::steady_clock::time_point::max()); }

bool TaskStrand::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Counts, not queue emptiness: items posted after this call do not lengthen the wait. With 5
  // posted and 3 done, it returns when the fifth finishes.
  const unsigned long long target = m_posted;
  // m_drainers lets run skip notifying m_idle when no drain waits.
  ++m_drainers;
  const auto done = [&] { return m_done >= target; };
  const bool drained = deadline == std::chrono::steady_clock::time_point::max()
                           ? (m_idle.wait(lock, done), true)
                           : m_idle.wait_until(lock, deadline, done);
  --m_drainers;
  return drained;
}

void TaskStrand::run() {
  ::pthread_setname_np(::pthread_self(), m_threadName.substr(0, 15).c_str());
  feedload::runAsHelper();
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_items.empty()) {
      // Stop is honoured only once the queue is empty, so items posted before destruction still
      // run.
      if (m_stop) return;
      m_sleeping = true;
      m_wake.wait(lock, [this] { return m_stop || !m_items.empty(); });
      m_sleeping = false;
      continue;
    }
    std::function<void()> work = std::move(m_items.front());
    m_items.pop_front();
    // The item runs unlocked so that posts and drains are not held up by it.
    lock.unlock();
    runItem(work);
    lock.lock();
    ++m_done;
    if (m_drainers > 0) m_idle.notify_all();
  }
}

// ---------------------------------------------------------------------------

IntervalTimer::~IntervalTimer() { stop(); }

void IntervalTimer::start(int intervalMs, std::function<void()> callback, bool callAtOnce) {
  stop();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_running = true;
  m_thread = std::thread([this, intervalMs, callAtOnce, callback = std::move(callback)] {
    const auto interval = std::chrono::milliseconds(intervalMs);
    std::unique_lock<std::mutex> guard(m_mutex);
    // Without callAtOnce the first call waits an interval, unless stop clears m_running earlier.
    if (!callAtOnce) m_wake.wait_for(guard, interval, [this] { return !m_running; });
    while (m_running) {
      guard.unlock();
      callback();
      guard.lock();
      m_wake.wait_for(guard, interval, [this] { return !m_running; });
    }
  });
}

void IntervalTimer::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    m_wake.notify_all();
    // The thread is taken out under the lock and joined outside it, since the loop needs the lock
    // to see m_running.
    thread = std::move(m_thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the loop sees the cleared flag when the callback returns
  } else {
    thread.join();
  }
}

bool IntervalTimer::running() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running;
}
