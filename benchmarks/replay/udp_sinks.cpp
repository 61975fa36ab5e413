#include "udp_sinks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace replay {

namespace {

// A batch needs 32 × 65536 bytes, or 2 MiB, of buffers; 65536 is above the largest IPv4 UDP
// payload, so no datagram is truncated.
constexpr int kBatch = 32;
constexpr std::size_t kMaxDatagram = 65536;
// 64 << 20 is 64 MiB, the requested receive buffer size.
constexpr int kReceiveBuffer = 64 << 20;

// Tries every offset, so the cost is O(n·k), and a datagram shorter than the text returns false at
// once.
bool contains(const char* data, std::size_t n, const char* text) {
  const std::size_t k = std::strlen(text);
  if (n < k) return false;
  for (std::size_t i = 0; i + k <= n; ++i)
    if (std::memcmp(data + i, text, k) == 0) return true;
  return false;
}

}  // namespace

struct UdpSinks::Sink {
  int fd = -1;
  std::uint16_t port = 0;
  Kind kind = Kind::Any;
  Counts counts;
  // SO_RXQ_OVFL reports the socket's running drop total, so it is stored rather than added to the
  // count.
  std::uint32_t lastDropCount = 0;
};

// Both arrays have 65536 entries, so any 16-bit ping counter indexes them without a bounds check.
UdpSinks::UdpSinks()
    : m_lines(new std::atomic<std::uint32_t>[65536]), m_lineTimes(new std::atomic<std::int64_t>[65536]) {
  for (int i = 0; i < 65536; ++i) {
    m_lines[i] = 0;
    m_lineTimes[i] = 0;
  }
  m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  // The null pointer marks the eventfd, so run() can tell it apart from sinks, whose pointers are
  // never null, and skip it.
  e.data.ptr = nullptr;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e);
}

UdpSinks::~UdpSinks() {
  stop();
  // stop() joins the thread first, so run() never reads a socket after it is closed here.
  for (auto& s : m_sinks) ::close(s->fd);
  ::close(m_wake);
  ::close(m_epoll);
}

// add() pushes to m_sinks without taking the lock, so it must run before start().
std::uint16_t UdpSinks::add(std::uint16_t port, Kind kind) {
  auto sink = std::make_unique<Sink>();
  sink->kind = kind;
  sink->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(sink->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A large buffer (beyond rmem_max where the benchmark may), and the drop count with every datagram.
  if (::setsockopt(sink->fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
    ::setsockopt(sink->fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  ::setsockopt(sink->fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  // The kernel's arrival time of each datagram: a line's latency is taken
  // when it reached this socket, not when this thread woke to read it.
  ::setsockopt(sink->fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port, and getsockname reads it back for the return value.
  if (sink->fd < 0 || ::bind(sink->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(sink->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    const std::string why = std::strerror(errno);
    if (sink->fd >= 0) ::close(sink->fd);
    throw std::runtime_error("UDP sink: cannot bind port " + std::to_string(port) + ": " + why);
  }
  sink->port = ntohs(a.sin_port);
  epoll_event e{};
  e.events = EPOLLIN;
  // The Sink lives on the heap behind a unique_ptr, so this pointer stays valid when m_sinks
  // grows.
  e.data.ptr = sink.get();
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, sink->fd, &e);
  m_sinks.push_back(std::move(sink));
  return m_sinks.back()->port;
}

void UdpSinks::start() { m_thread = std::thread([this] { run(); }); }

void UdpSinks::stop() {
  // Calling stop() before start(), or a second time, returns at once.
  if (!m_thread.joinable()) return;
  m_stopping = true;
  const std::uint64_t one = 1;
  // The result is ignored, because the 200 ms epoll timeout still ends the loop.
  if (::write(m_wake, &one, sizeof one) < 0) {
  }
  m_thread.join();
}

void UdpSinks::run() {
  pthread_setname_np(pthread_self(), "stub udp");
  std::vector<char> buffers(kBatch * kMaxDatagram);
  // Gives each message room for one uint32 drop count and one timespec.
  constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec));
  std::vector<char> controls(kBatch * kControl);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  epoll_event events[16];
  while (!m_stopping) {
    const int n = ::epoll_wait(m_epoll, events, 16, 200);
    for (int e = 0; e < n; ++e) {
      Sink* sink = static_cast<Sink*>(events[e].data.ptr);
      if (sink == nullptr) continue;
      for (;;) {
        for (int i = 0; i < kBatch; ++i) {
          iov[i] = {buffers.data() + std::size_t(i) * kMaxDatagram, kMaxDatagram};
          // Each header is reset every round because recvmmsg overwrites msg_controllen and
          // msg_len.
          msgs[i] = {};
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_control = controls.data() + std::size_t(i) * kControl;
          msgs[i].msg_hdr.msg_controllen = kControl;
        }
        const int got = ::recvmmsg(sink->fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        // One steady time per batch is taken here; lastMatching uses it, not the kernel stamp.
        const auto now = Clock::now();
        const std::int64_t realToSteadyNs = SteadyMinusRealNs();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < got; ++i) {
          const char* d = static_cast<const char*>(iov[i].iov_base);
          const std::size_t size = msgs[i].msg_len;
          std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
          for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
              std::uint32_t drops = 0;
              std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
              sink->lastDropCount = drops;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
              timespec ts{};
              std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
              // A real-time stamp plus the steady-minus-real offset gives steady time; for
              // example, 1000.2 s real with an offset of −900 s gives 100.2 s.
              nowNs = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec + realToSteadyNs;
            }
          }
          Counts& k = sink->counts;
          ++k.datagrams;
          k.bytes += size;
          k.dropped = sink->lastDropCount;
          bool match = false;
          switch (sink->kind) {
            case Kind::Any:
              match = true;
              break;
            case Kind::SideScan:
              match = size == 3036 && static_cast<unsigned char>(d[0]) == 0x02 && static_cast<unsigned char>(d[1]) == 0x7F;
              if (match) {
                const std::uint16_t counter =
                    static_cast<std::uint16_t>(static_cast<unsigned char>(d[12]) | (static_cast<unsigned char>(d[13]) << 8));
                m_lines[counter].fetch_add(1, std::memory_order_relaxed);
                // Stores are relaxed, so a reader may see the count and the time of a line out of
                // step.
                m_lineTimes[counter].store(nowNs, std::memory_order_relaxed);
              }
              break;
            case Kind::Status:
              match = contains(d, size, ",TIDE,");
              break;
            case Kind::Tail:
              match = size >= 10 && std::memcmp(d, "$VTQEL,30,", 10) == 0;
              break;
          }
          if (match) {
            ++k.matching;
            k.lastMatching = now;
          }
        }
        // A short batch means the socket is drained; a full one reads again.
        if (got < kBatch) break;
      }
    }
  }
}

UdpSinks::Counts UdpSinks::counts(std::uint16_t port) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& s : m_sinks)
    if (s->port == port) return s->counts;
  return Counts{};
}

std::uint32_t UdpSinks::linesOf(std::uint16_t counter) const { return m_lines[counter].load(); }

UdpSinks::Clock::time_point UdpSinks::lastLineOf(std::uint16_t counter) const {
  return Clock::time_point(std::chrono::nanoseconds(m_lineTimes[counter].load()));
}

double UdpSinks::cpuSeconds() const {
  if (!m_thread.joinable()) return 0;
  clockid_t id;
  timespec ts{};
  // native_handle() is not const, which is why the const_cast is needed; a thread not started
  // yields 0 seconds.
  if (pthread_getcpuclockid(const_cast<std::thread&>(m_thread).native_handle(), &id) != 0 ||
      clock_gettime(id, &ts) != 0)
    return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace replay
