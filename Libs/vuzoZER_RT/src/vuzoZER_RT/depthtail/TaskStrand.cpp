/*
 * Runs the depth tail's background work. TaskStrand chains each posted item onto the last pplx
 * task under a mutex, so items run one at a time in the order they were posted. IntervalTimer
 * drives a periodic callback on a thread of its own, and stop() can interrupt it in the middle of
 * a wait.
 */
#include "vuzoZER_RT/depthtail/TaskStrand.h"

#include <pplx/pplxtasks.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <exception>
#include <memory>
#include <utility>

namespace {

log4cplus::Logger strandLogger() { return log4cplus::Logger::getInstance("CDepthTail"); }

// Observes a finished task; its failure has been logged where it happened.
void observe(pplx::task<void>& task) {
  try {
    task.get();
  } catch (...) {
  }
}

}  // namespace

// Kept behind a pointer so the pplx types stay out of the header. last starts as a completed task,
// so the first post has something to chain onto.
struct TaskStrand::Chain {
  std::mutex mutex;
  pplx::task<void> last = pplx::task_from_result();
};

TaskStrand::TaskStrand(std::string name) : m_name(std::move(name)), m_chain(std::make_unique<Chain>()) {}

TaskStrand::~TaskStrand() { drain(); }

void TaskStrand::post(std::function<void()> work) {
  // The work and what it holds are released inside the task, before the task
  // counts as done: a drain sees nothing of it afterwards.
  auto pending = std::make_shared<std::function<void()>>(std::move(work));
  std::lock_guard<std::mutex> lock(m_chain->mutex);
  // A task-based continuation runs whether the previous item threw or not, so one failing item
  // does not hold back the rest. The lambda captures this, so the strand must outlive its queued
  // items; the destructor drains to wait for them.
  m_chain->last = m_chain->last.then([this, pending](pplx::task<void> previous) {
    observe(previous);
    try {
      (*pending)();
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(strandLogger(), m_name << ": task failed: " << e.what());
    } catch (...) {
      LOG4CPLUS_ERROR(strandLogger(), m_name << ": task failed with an unknown exception");
    }
    *pending = nullptr;
  });
}

void TaskStrand::drain() {
  pplx::task<void> last;
  {
    std::lock_guard<std::mutex> lock(m_chain->mutex);
    // Copies the last task under the lock and waits outside it, so posting can continue meanwhile;
    // items posted after the copy are not waited for.
    last = m_chain->last;
  }
  try {
    last.wait();
  } catch (...) {
  }
  observe(last);
}

// ---------------------------------------------------------------------------

IntervalTimer::~IntervalTimer() { stop(); }

void IntervalTimer::start(int intervalMs, std::function<void()> callback, bool callAtOnce) {
  stop();
  // The new thread locks m_mutex first as well, so it starts its loop only after m_running is set
  // and start has released the lock.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_running = true;
  m_thread = std::thread([this, intervalMs, callAtOnce, callback = std::move(callback)] {
    const auto interval = std::chrono::milliseconds(intervalMs);
    std::unique_lock<std::mutex> guard(m_mutex);
    if (!callAtOnce) m_wake.wait_for(guard, interval, [this] { return !m_running; });
    while (m_running) {
      // The callback runs with the lock released, so stop() can take the lock, clear the flag and
      // notify while it runs.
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
    // The thread is moved out under the lock but joined outside it, because the thread needs the
    // lock to see that m_running was cleared.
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
