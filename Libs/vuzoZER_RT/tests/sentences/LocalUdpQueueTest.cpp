// The ordered sender of datagrams to local ports: sent at once at the usual
// rate, handed to its thread while the feed is behind, in order either way,
// and nothing left unsent at a flush or at the end.

#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/common/HelperThread.h"
#include "vuzoZER_RT/sentences/LocalUdpQueue.h"

#include <log_capture/log_capture.h>
#include <netpeers/netpeers.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Datagram n: its number, then a tail whose length varies, so that bytes
// left over from a longer datagram in a reused buffer would show.
std::string numbered(const std::string& tag, int n) {
  return tag + std::to_string(n) + ":" + std::string(static_cast<size_t>((n * 37) % 300), static_cast<char>('a' + n % 26));
}

// Reads up to `count` datagrams while they are sent (a kernel buffer alone
// would not hold them all).
class Reader {
 public:
  Reader(netpeers::udp_listener& socket, size_t count)
      : m_thread([this, &socket, count] {
          while (m_count.load() < count) {
            auto d = socket.receive(5000ms);
            if (!d) break;
            m_got.push_back(*d);
            m_count.store(m_got.size());
          }
        }) {}
  // Waits (a few seconds at most) until the reader has `n`: the sender does
  // not outrun a reader slowed down by a loaded machine, whose socket would
  // drop what it cannot hold.
  void waitFor(size_t n) const {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (m_count.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
  }
  std::vector<std::string> join() {
    m_thread.join();
    return m_got;
  }

 private:
  std::vector<std::string> m_got;
  std::atomic<size_t> m_count{0};
  std::thread m_thread;
};

// While its thread cannot be started, the caller sends each datagram at once
// (said once); the thread starts with a later datagram once it can, the
// order kept throughout.
TEST(LocalUdpQueue, CallerSendsWhileTheThreadCannotStart) {
  netpeers::udp_listener sink;
  log_capture::LogCapture log("CmakeDepths");
  CLocalUdpQueue queue("test udp queue");
  queue.handOverAlways(true);
  failHelperThreadStarts(true);
  for (int n = 0; n < 3; ++n) {
    const std::string d = numbered("", n);
    queue.send(sink.port(), d.data(), d.size());
  }
  failHelperThreadStarts(false);
  // Already in the socket's buffer: sent by the caller.
  EXPECT_EQ(sink.drain(), (std::vector<std::string>{numbered("", 0), numbered("", 1), numbered("", 2)}));
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "test udp queue: thread cannot be started"), 1);
  for (int n = 3; n < 6; ++n) {
    const std::string d = numbered("", n);
    queue.send(sink.port(), d.data(), d.size());
  }
  ASSERT_TRUE(queue.flush(5000ms));
  EXPECT_EQ(sink.drain(), (std::vector<std::string>{numbered("", 3), numbered("", 4), numbered("", 5)}));
}

TEST(LocalUdpQueue, HandedOverDatagramsArriveInOrderAndTheEndSendsWhatIsLeft) {
  netpeers::udp_listener sink;
  constexpr int kCount = 3000;
  Reader reader(sink, kCount);
  auto queue = std::make_unique<CLocalUdpQueue>("test udp queue");
  queue->handOverAlways(true);
  for (int n = 0; n < kCount; ++n) {
    const std::string d = numbered("", n);
    queue->send(sink.port(), d.data(), d.size());
    if (n % 500 == 0) std::this_thread::sleep_for(3ms);  // the thread sleeps in between
    if (n % 50 == 49 && n + 1 < kCount) reader.waitFor(static_cast<size_t>(n + 1 - 50));
  }
  queue.reset();  // at once: what is still queued goes out first
  const std::vector<std::string> got = reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int n = 0; n < kCount; ++n) ASSERT_EQ(got[static_cast<size_t>(n)], numbered("", n)) << n;
}

// A caller faster than the thread waits for room: no more than the limit
// waits at once, and nothing is dropped or reordered.
TEST(LocalUdpQueue, AFullQueueMakesTheCallerWait) {
  netpeers::udp_listener sink;
  constexpr int kCount = 2000;
  constexpr std::size_t kLimit = 4;
  Reader reader(sink, kCount);
  CLocalUdpQueue queue("test udp queue", kLimit);
  queue.handOverAlways(true);
  for (int n = 0; n < kCount; ++n) {
    const std::string d = numbered("", n);
    queue.send(sink.port(), d.data(), d.size());
    if (n % 50 == 49 && n + 1 < kCount) reader.waitFor(static_cast<size_t>(n + 1 - 50));
  }
  ASSERT_TRUE(queue.flush(5000ms));
  EXPECT_EQ(queue.peakQueued(), kLimit);  // the caller outran the thread, which looks every millisecond
  const std::vector<std::string> got = reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int n = 0; n < kCount; ++n) ASSERT_EQ(got[static_cast<size_t>(n)], numbered("", n)) << n;
}

TEST(LocalUdpQueue, AtTheUsualRateTheCallerSendsAndWhileBehindAFlushWaitsForTheThread) {
  netpeers::udp_listener sink;
  CLocalUdpQueue queue("test udp queue");
  queue.send(sink.port(), "now", 3);
  // Already in the socket's buffer: sent by the caller.
  EXPECT_EQ(sink.drain(), std::vector<std::string>{"now"});

  // The feed behind: two callers at once, each keeping its own order.
  feedload::noteWaiting(2 * feedload::kBehindBytes);
  constexpr int kEach = 60;  // all held by the socket until read
  std::thread other([&] {
    for (int n = 0; n < kEach; ++n) {
      const std::string d = numbered("b", n);
      queue.send(sink.port(), d.data(), d.size());
    }
  });
  for (int n = 0; n < kEach; ++n) {
    const std::string d = numbered("a", n);
    queue.send(sink.port(), d.data(), d.size());
  }
  other.join();
  ASSERT_TRUE(queue.flush(5000ms));
  feedload::noteWaiting(0);
  const std::vector<std::string> got = sink.drain();  // nothing more to wait for
  ASSERT_EQ(got.size(), 2u * kEach);
  int a = 0, b = 0;
  for (const std::string& d : got) {
    if (d[0] == 'a') {
      EXPECT_EQ(d, numbered("a", a++));
    } else {
      EXPECT_EQ(d, numbered("b", b++));
    }
  }
  EXPECT_EQ(a, kEach);
  EXPECT_EQ(b, kEach);

  // Back at the usual rate, with nothing queued: the caller again.
  queue.send(sink.port(), "later", 5);
  EXPECT_EQ(sink.drain(), std::vector<std::string>{"later"});
}

}  // namespace
