#pragma once
// Two small workers of the depth tail.
//
// TaskStrand: work items run one after the other, in the order they were
// posted, on the task pool of cpprestsdk. Each item is a continuation of the
// one before, which observes its predecessor's result inside try/catch, so no
// task result is left unobserved; drain() waits for everything posted so far
// and observes the last one. An exception thrown by an item is logged and
// does not stop the items after it.
//
// IntervalTimer: a thread that calls its callback every interval (the first
// time at once, or after the first interval) until stopped. stop() wakes the wait at once (condition variable)
// and joins the thread.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TaskStrand {
 public:
  // name: used in the log line of an item that throws.
  explicit TaskStrand(std::string name);
  // Drains.
  ~TaskStrand();
  TaskStrand(const TaskStrand&) = delete;
  TaskStrand& operator=(const TaskStrand&) = delete;

  void post(std::function<void()> work);
  // Waits until every item posted before the call has run.
  void drain();

 private:
  struct Chain;  // the last task posted (cpprestsdk kept out of this header)
  std::string m_name;
  std::unique_ptr<Chain> m_chain;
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
