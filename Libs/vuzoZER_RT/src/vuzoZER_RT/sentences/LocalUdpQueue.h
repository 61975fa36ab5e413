#pragma once
// Datagrams to local ports, sent in the order they are handed over.
//
// At the sounder's usual rate the caller sends each at once, as before. While
// the processing feed is behind, a datagram is only copied into the queue and
// a thread of the queue's own sends it: a send to a local port runs the
// receiver's side of the stack on the sending thread too, which costs the
// feed more than the copy. That thread, once it has sent something, looks
// for more every millisecond for as long as datagrams keep coming, so the
// feed wakes nobody for them; after a quiet millisecond it sleeps until
// woken. Nothing is dropped: a full queue makes the caller wait, and the
// destructor sends what is left. When its thread cannot be started, the
// caller sends (logged once).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One datagram of the bytes to 127.0.0.1 at the port, at once (nothing for
// port 0; the result is not examined).
void sendLocalUdp(uint16_t port, const char* data, std::size_t size);

class CLocalUdpQueue {
 public:
  // threadName: at most 15 characters are kept; maxQueued: datagrams that
  // may wait before a caller waits for room.
  explicit CLocalUdpQueue(std::string threadName, std::size_t maxQueued = kMaxQueued);
  ~CLocalUdpQueue();
  CLocalUdpQueue(const CLocalUdpQueue&) = delete;
  CLocalUdpQueue& operator=(const CLocalUdpQueue&) = delete;

  // One datagram of the bytes to 127.0.0.1 at the port (nothing for port 0).
  // Any thread; one caller's datagrams keep their order.
  void send(uint16_t port, const char* data, std::size_t size);
  // Waits until everything handed over has been sent; false when the time
  // ran out first.
  bool flush(std::chrono::milliseconds limit);
  // Every datagram handed to the queue's thread, the feed behind or not (for
  // tests).
  void handOverAlways(bool always);
  // The most datagrams that have waited at once.
  std::size_t peakQueued();

  static constexpr std::size_t kMaxQueued = 4096;

 private:
  struct Item {
    uint16_t port = 0;
    std::string bytes;  // kept with its capacity from one use to the next
  };
  void run();

  const std::string m_threadName;
  const std::size_t m_maxQueued;
  std::size_t m_peakQueued = 0;
  std::mutex m_mutex;
  std::condition_variable m_wake;   // the thread: datagrams or stop
  std::condition_variable m_space;  // callers: space, or all sent
  std::vector<Item> m_items;        // the first m_queued are queued
  std::size_t m_queued = 0;
  std::vector<Item> m_batch;  // the thread's, while it sends them
  bool m_sending = false;
  bool m_sleeping = false;
  bool m_stop = false;
  bool m_always = false;
  bool m_startFailureLogged = false;
  int m_waiters = 0;
  std::thread m_thread;
};
