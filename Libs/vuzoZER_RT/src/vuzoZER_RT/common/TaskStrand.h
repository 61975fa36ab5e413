#pragma once
// Two small workers of the processing modules.
//
// TaskStrand: work items run one after the other, in the order they were
// posted, on a thread of the strand's own (started with the first item, so a
// strand that is never used costs nothing). Posting only queues the item and
// wakes the thread when it sleeps: no task objects, no shared pool whose
// threads contend for one queue. drain() waits for everything posted so far
// (at most until a deadline, if one is given).
// An exception thrown by an item is logged and does not stop the items after
// it. When the thread cannot be started, post runs the item itself (logged
// once) and tries to start the thread again with the next item.
//
// IntervalTimer: a thread that calls its callback every interval (the first
// time at once, or after the first interval) until stopped. stop() wakes the wait at once (condition variable)
// and joins the thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TaskStrand {
 public:
  // name: used in the log line of an item that throws (the depth tail's
  // logger); threadName: the
  // thread's name (at most 15 characters are kept).
  TaskStrand(std::string name, std::string threadName);
  // Runs what is posted, then ends the thread.
  ~TaskStrand();
  TaskStrand(const TaskStrand&) = delete;
  TaskStrand& operator=(const TaskStrand&) = delete;

  void post(std::function<void()> work);
  // Waits until every item posted before the call has run (an item that
  // post ran itself has run when post returns).
  void drain();
  // The same, at most until the deadline; false when items were still left.
  bool drain(std::chrono::steady_clock::time_point deadline);

 private:
  void run();
  // Runs the item, logs what it throws, and releases it.
  void runItem(std::function<void()>& work);

  const std::string m_name;
  const std::string m_threadName;
  std::mutex m_mutex;
  std::condition_variable m_wake;  // the thread: work or stop
  std::condition_variable m_idle;  // drain: an item is done
  std::deque<std::function<void()>> m_items;
  unsigned long long m_posted = 0;  // items posted, and done, since the start
  unsigned long long m_done = 0;
  bool m_sleeping = false;
  int m_drainers = 0;
  bool m_stop = false;
  bool m_startFailureLogged = false;
  std::thread m_thread;
};

class IntervalTimer {
 public:
  IntervalTimer() = default;
  ~IntervalTimer();
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;

  // Stops a running timer first, then calls the callback on a new thread:
  // at once (or, without callAtOnce, after one interval) and again after
  // every interval.
  void start(int intervalMs, std::function<void()> callback, bool callAtOnce = true);
  // Ends the wait in progress at once and joins the thread. From the timer's
  // own thread (inside the callback) the thread is only told to end.
  void stop();
  bool running() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_running = false;
  std::thread m_thread;
};
