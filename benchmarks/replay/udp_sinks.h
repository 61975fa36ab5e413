#pragma once
// The local UDP peers of the process as the replay benchmark needs them:
// sockets on 127.0.0.1 read by one thread (recvmmsg, large receive
// buffers), which counts what arrives instead of keeping it. Datagrams the
// kernel had to drop at a socket (its buffer full) are counted apart, so a
// loss on the benchmark's side is never taken for one of the process.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace replay {

// Steady clock minus real-time clock, in nanoseconds, read together: turns
// the kernel's arrival stamps (real time) into steady-clock instants.
inline std::int64_t SteadyMinusRealNs() {
  timespec real{}, steady{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &steady);
  return (std::int64_t(steady.tv_sec) - std::int64_t(real.tv_sec)) * 1000000000 +
         (std::int64_t(steady.tv_nsec) - std::int64_t(real.tv_nsec));
}

class UdpSinks {
 public:
  using Clock = std::chrono::steady_clock;

  // What a datagram counts as on its port.
  enum class Kind {
    Any,       // every datagram
    SideScan,  // the 3036-byte side-scan line (0x02 0x7F), by its ping counter
    Status,    // a status line with the tide of a ping (",TIDE,")
    Tail,      // a depth tail ("$VTQEL,30,")
  };

  struct Counts {
    std::uint64_t datagrams = 0;  // all that arrived
    std::uint64_t matching = 0;   // those of the port's kind
    std::uint64_t bytes = 0;
    std::uint64_t dropped = 0;  // dropped by the kernel at this socket (buffer full)
    Clock::time_point lastMatching{};
  };

  UdpSinks();
  ~UdpSinks();
  UdpSinks(const UdpSinks&) = delete;
  UdpSinks& operator=(const UdpSinks&) = delete;

  // A socket on the port (0: an ephemeral one); before start(). Returns the port.
  std::uint16_t add(std::uint16_t port, Kind kind);  // throws std::runtime_error
  void start();
  void stop();

  Counts counts(std::uint16_t port) const;
  // Side-scan lines of a ping counter, and when the last of them arrived.
  std::uint32_t linesOf(std::uint16_t counter) const;
  Clock::time_point lastLineOf(std::uint16_t counter) const;
  double cpuSeconds() const;

 private:
  struct Sink;
  void run();

  std::vector<std::unique_ptr<Sink>> m_sinks;
  std::unique_ptr<std::atomic<std::uint32_t>[]> m_lines;
  std::unique_ptr<std::atomic<std::int64_t>[]> m_lineTimes;  // ns of Clock
  mutable std::mutex m_mutex;                                  // guards the counts
  int m_epoll = -1;
  int m_wake = -1;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};

}  // namespace replay
