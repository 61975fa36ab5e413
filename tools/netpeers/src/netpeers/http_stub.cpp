/*
 * An HTTP/1.1 stub server for load tests, built on epoll: each worker owns one listening socket on
 * the same loopback port (SO_REUSEPORT), so the kernel spreads new connections among the workers'
 * threads. A worker's thread accepts connections, feeds their bytes through a per-connection state
 * machine (head, sized body, chunked body), asks the chooser for an answer by target, and queues
 * the reply bytes, sending them at once or, after a delay, from a time-ordered map. Connections
 * can also be closed after staying idle since their last reply. Only the counters are shared,
 * under each worker's mutex, and totals sums them; stop joins each thread before its descriptors
 * are closed.
 */
#include "netpeers/http_stub.h"
#include "netpeers/netpeers.h"
#include "netpeers/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace netpeers {

namespace {

using Clock = std::chrono::steady_clock;

// A head that grows past this without its blank line makes consume fail, which counts as a
// protocol error.
constexpr std::size_t kMaxHead = 64 * 1024;
// Limits a single chunk-size or trailer line, counted with its line ending.
constexpr std::size_t kMaxLine = 1024;
// sizeof counts the terminating NUL, so callers send sizeof - 1 bytes.
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Callers pass the name with its colon, so only that exact field name matches, not a longer one
// with the same start.
bool startsNoCase(std::string_view line, const char* name) {
  const std::size_t n = std::strlen(name);
  return line.size() >= n && strncasecmp(line.data(), name, n) == 0;
}

// Plain substring search: a value "keep-alive, close" contains both words, and startRequest checks
// keep-alive last, so keep-alive wins.
bool containsNoCase(std::string_view text, const char* word) {
  const std::size_t n = std::strlen(word);
  for (std::size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.data() + i, word, n) == 0) return true;
  return false;
}

std::string replyBytes(const http_stub::answer& a) { return http_reply(a.status, a.content_type, a.body); }

// A listening socket on 127.0.0.1:port that other sockets may share.
int listenOn(std::uint16_t port, int backlog) {
  // Non-blocking, so acceptAll's loop ends with EAGAIN instead of blocking the worker.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  }
  const sockaddr_in a = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    // The error text is taken before close can change errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("http stub: cannot listen on port " + std::to_string(port) + ": " + why);
  }
  return fd;
}

// One client connection and where its current request stands.
struct Conn {
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };
  int fd = -1;
  // Set from the worker's lastId counter, so a queued Due or Idle entry for a closed connection
  // never reaches a new one that reuses the descriptor.
  std::uint64_t id = 0;  // tells a connection from a later one on the same descriptor
  State state = State::Head;
  std::string line;  // the head so far, a chunk-size line or a trailer line
  // Body bytes left (Body), chunk bytes left (ChunkData), or line-ending bytes left, 2 then 1
  // (ChunkEnd).
  std::uint64_t remaining = 0;
  std::string method, target;
  http_stub::answer answer;
  // closeAfter: the client wants the connection closed after the reply; closing: drop it as soon
  // as the event loop gets the chance.
  bool closeAfter = false;
  bool closing = false;
  // At most prefixBytes; handed to the observer as body_start.
  std::string prefix;  // the first bytes of the body
  std::uint64_t bodySize = 0;
  std::string out;  // reply bytes not yet taken by the socket
  bool watchingOut = false;  // EPOLLOUT registered
  std::uint64_t replies = 0;  // sent whole
};

}  // namespace

// The chooser and observer are held by reference and called on this worker's thread, so they may
// run on several threads at once.
struct http_stub::worker {
  worker(int listening, const http_stub::chooser& choose, const http_stub::observer& observe, std::size_t prefix,
         std::chrono::milliseconds idleClose)
      : listener(listening), choose(choose), observe(observe), prefixBytes(prefix), idleClose(idleClose) {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    // The epoll tags are the addresses of these two fields, which lets run tell them apart from
    // Conn pointers.
    e.data.ptr = &listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);
    e.data.ptr = &wake;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &e);
    thread = std::thread([this] { run(); });
  }

  ~worker() { stop(); }

  void stop() {
    // Repeated calls do nothing once the thread has been joined.
    if (!thread.joinable()) return;
    stopping = true;
    const std::uint64_t one = 1;
    // Wakes epoll_wait at once instead of after its timeout; the result is ignored.
    if (::write(wake, &one, sizeof one) < 0) {
    }
    thread.join();
    // Descriptors are closed only after the join, so the thread never touches a closed one.
    for (auto& [fd, c] : conns) ::close(fd);
    conns.clear();
    ::close(listener);
    ::close(wake);
    ::close(epoll);
  }

  void run() {
    pthread_setname_np(pthread_self(), "http stub");
    // One receive buffer for all of this worker's connections.
    std::vector<char> buffer(256 * 1024);
    epoll_event events[64];
    while (!stopping) {
      // Waits until the earliest due reply or idle deadline, at most 200 ms: a reply due in 3.2 ms
      // gives ceil to 4 ms, and a deadline already past gives 0.
      int timeoutMs = 200;
      for (const auto* next : {due.empty() ? nullptr : &due.begin()->first,
                               idle.empty() ? nullptr : &idle.begin()->first}) {
        if (next == nullptr) continue;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        timeoutMs = std::min(timeoutMs, static_cast<int>(std::clamp<long long>(wait, 0, 200)));
      }
      const int n = ::epoll_wait(epoll, events, 64, timeoutMs);
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        // The eventfd is never read; only stop writes it, and stopping then ends the loop.
        if (tag == &wake) continue;
        if (tag == &listener) {
          acceptAll();
          continue;
        }
        Conn& c = *static_cast<Conn*>(tag);
        // A failed send or read sets closing, and the drop that follows destroys c, so nothing
        // uses it after that.
        if (events[i].events & EPOLLOUT) flush(c);
        if (!c.closing && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readFrom(c, buffer);
        if (c.closing) drop(c);
      }
      sendDue();
      closeIdle();
    }
  }

  // Connections idle since their last reply for idleClose.
  void closeIdle() {
    const auto now = Clock::now();
    // Entries are ordered by deadline, so the loop stops at the first that still lies in the
    // future.
    while (!idle.empty() && idle.begin()->first <= now) {
      const Idle i = idle.begin()->second;
      idle.erase(idle.begin());
      const auto it = conns.find(i.fd);
      if (it == conns.end() || it->second->id != i.id) continue;
      Conn& c = *it->second;
      // Kept open when a later reply restarted its idle time, a request has begun arriving, or
      // reply bytes are still pending.
      if (c.replies != i.replies || c.state != Conn::State::Head || !c.line.empty() || !c.out.empty()) continue;
      drop(c);
    }
  }

  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // Ends on EAGAIN once the queue is empty, and also on any other accept error.
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held by unique_ptr so its address, the epoll tag, stays fixed while the map rehashes.
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      conn->id = ++lastId;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = conn.get();
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
      conns[fd] = std::move(conn);
      std::lock_guard<std::mutex> lock(mutex);
      ++totals.connections;
    }
  }

  void drop(Conn& c) {
    const int fd = c.fd;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    // Removed from epoll before the close, and erasing from the map destroys the Conn.
    conns.erase(fd);  // c is gone
  }

  void readFrom(Conn& c, std::vector<char>& buffer) {
    for (;;) {
      const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        if (!consume(c, buffer.data(), static_cast<std::size_t>(got))) {
          std::lock_guard<std::mutex> lock(mutex);
          ++totals.protocol_errors;
          c.closing = true;
          return;
        }
        // A read that filled the whole buffer may leave more waiting, so only then is recv tried
        // again.
        if (c.closing || static_cast<std::size_t>(got) < buffer.size()) return;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0 && errno == EINTR) continue;
      // got == 0 (end of stream) or a hard error such as a reset.
      c.closing = true;  // end of stream or reset
      return;
    }
  }

  // Takes the bytes of the stream; false on a request that is not HTTP/1.1 as expected.
  bool consume(Conn& c, const char* data, std::size_t len) {
    while (len > 0 && !c.closing) {
      switch (c.state) {
        case Conn::State::Head: {
          const std::size_t before = c.line.size();
          c.line.append(data, len);
          // Starts 3 bytes before the new data, so a terminator split across reads is still found:
          // a head ending in "\r\n\r" at size 10 is searched from 7.
          const std::size_t at = c.line.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
          if (at == std::string::npos) return c.line.size() <= kMaxHead;
          // Only the bytes up to the blank line belong to the head; the rest (body or a pipelined
          // request) goes on through the loop.
          const std::size_t used = at + 4 - before;
          c.line.resize(at + 4);
          data += used;
          len -= used;
          if (!startRequest(c)) return false;
          break;
        }
        case Conn::State::Body:
        case Conn::State::ChunkData: {
          const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(c.remaining, len));
          body(c, data, k);
          data += k;
          len -= k;
          c.remaining -= k;
          if (c.remaining == 0) {
            if (c.state == Conn::State::Body) {
              finishRequest(c);
            } else {
              // After the chunk's data, its CR LF has to follow.
              c.state = Conn::State::ChunkEnd;
              c.remaining = 2;
            }
          }
          break;
        }
        case Conn::State::ChunkEnd: {
          if (*data != (c.remaining == 2 ? '\r' : '\n')) return false;
          ++data;
          --len;
          if (--c.remaining == 0) c.state = Conn::State::ChunkSize;
          break;
        }
        case Conn::State::ChunkSize:
        case Conn::State::Trailer: {
          const char* nl = static_cast<const char*>(std::memchr(data, '\n', len));
          // Takes bytes up to and including the newline, or all of them while the line is still
          // incomplete.
          const std::size_t k = nl == nullptr ? len : static_cast<std::size_t>(nl - data) + 1;
          c.line.append(data, k);
          data += k;
          len -= k;
          if (c.line.size() > kMaxLine) return false;
          if (nl == nullptr) break;
          if (c.state == Conn::State::ChunkSize) {
            char* end = nullptr;
            errno = 0;
            // The hex parse stops at a ';' extension or the CR; size 0 is the last chunk, and
            // trailer lines follow it.
            const unsigned long long size = std::strtoull(c.line.c_str(), &end, 16);
            if (end == c.line.c_str() || errno != 0) return false;
            c.line.clear();
            if (size == 0) {
              c.state = Conn::State::Trailer;
            } else {
              c.state = Conn::State::ChunkData;
              c.remaining = size;
            }
          } else {
            // The empty line ends the trailer and with it the request.
            const bool empty = c.line == "\r\n" || c.line == "\n";
            c.line.clear();
            if (empty) finishRequest(c);
          }
          break;
        }
      }
    }
    return true;
  }

  bool startRequest(Conn& c) {
    // head views c.line, which is cleared only once parsing is done.
    const std::string_view head = c.line;
    const std::size_t firstEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, firstEnd);
    const std::size_t sp1 = requestLine.find(' ');
    // The last space marks the version, so a request line with a single space fails because sp2 ==
    // sp1.
    const std::size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || requestLine.compare(sp2 + 1, 5, "HTTP/") != 0) return false;
    c.method.assign(requestLine.substr(0, sp1));
    c.target.assign(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    // HTTP/1.0 closes after the reply unless a Connection header asks for keep-alive.
    c.closeAfter = requestLine.compare(sp2 + 1, 8, "HTTP/1.0") == 0;
    c.bodySize = 0;
    c.prefix.clear();
    std::uint64_t contentLength = 0;
    bool chunked = false, expectContinue = false;
    std::size_t pos = firstEnd + 2;
    while (pos < head.size()) {
      const std::size_t end = head.find("\r\n", pos);
      // Stops at the blank line that ends the head.
      if (end == std::string_view::npos || end == pos) break;
      const std::string_view h = head.substr(pos, end - pos);
      pos = end + 2;
      const std::size_t colon = h.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (startsNoCase(h, "content-length:")) {
        const std::string v(value);
        char* e = nullptr;
        contentLength = std::strtoull(v.c_str(), &e, 10);
        if (e == v.c_str()) return false;
      } else if (startsNoCase(h, "transfer-encoding:")) {
        chunked = containsNoCase(value, "chunked");
      } else if (startsNoCase(h, "connection:")) {
        if (containsNoCase(value, "close")) c.closeAfter = true;
        if (containsNoCase(value, "keep-alive")) c.closeAfter = false;
      } else if (startsNoCase(h, "expect:")) {
        expectContinue = containsNoCase(value, "100-continue");
      }
    }
    // The answer is chosen by target alone, before the body arrives.
    c.answer = choose ? choose(c.target) : http_stub::answer();
    c.line.clear();
    // 100 Continue is sent only when a reply will follow; close and hold answers stay silent.
    if (expectContinue && c.answer.what == http_stub::answer::action::reply) send(c, kContinue, sizeof kContinue - 1);
    // Chunked takes precedence over a Content-Length in the same head.
    if (chunked) {
      c.state = Conn::State::ChunkSize;
    } else if (contentLength > 0) {
      c.state = Conn::State::Body;
      c.remaining = contentLength;
    } else {
      finishRequest(c);
    }
    return true;
  }

  void body(Conn& c, const char* data, std::size_t k) {
    if (c.prefix.size() < prefixBytes) c.prefix.append(data, std::min(k, prefixBytes - c.prefix.size()));
    c.bodySize += k;
  }

  void finishRequest(Conn& c) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++totals.requests;
      totals.body_bytes += c.bodySize;
    }
    if (observe) {
      http_stub::seen s;
      s.method = c.method;
      s.target = c.target;
      s.body_size = c.bodySize;
      s.body_start = c.prefix;
      observe(s);
    }
    // Reset before acting, so a held or answered connection goes on to read its next request.
    c.state = Conn::State::Head;
    c.line.clear();
    c.remaining = 0;
    switch (c.answer.what) {
      case http_stub::answer::action::close:
        c.closing = true;
        return;
      case http_stub::answer::action::hold:
        return;
      case http_stub::answer::action::reply:
        break;
    }
    if (c.answer.delay.count() > 0) {
      // The reply bytes and closeAfter are captured now; fd plus id find the connection later.
      due.emplace(Clock::now() + c.answer.delay, Due{c.fd, c.id, replyBytes(c.answer), c.closeAfter});
      return;
    }
    const std::string reply = replyBytes(c.answer);
    send(c, reply.data(), reply.size());
    replied(c);
    // If bytes remain in out, flush sets closing once they drain.
    if (c.closeAfter && c.out.empty()) c.closing = true;
  }

  // Replies whose delay has passed, in the order they were due.
  void sendDue() {
    const auto now = Clock::now();
    while (!due.empty() && due.begin()->first <= now) {
      const Due d = std::move(due.begin()->second);
      due.erase(due.begin());
      const auto it = conns.find(d.fd);
      // A connection closed meanwhile, or a new one on the same descriptor, has a different id and
      // is skipped.
      if (it == conns.end() || it->second->id != d.id) continue;  // the client left
      Conn& c = *it->second;
      c.closeAfter = c.closeAfter || d.closeAfter;
      send(c, d.bytes.data(), d.bytes.size());
      replied(c);
      if (c.closeAfter && c.out.empty()) c.closing = true;
      // Dropped here because this runs outside the event loop's own drop.
      if (c.closing) drop(c);
    }
  }

  void send(Conn& c, const char* bytes, std::size_t n) {
    c.out.append(bytes, n);
    flush(c);
  }

  void flush(Conn& c) {
    while (!c.out.empty()) {
      const ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        c.out.erase(0, static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      c.closing = true;
      return;
    }
    // EPOLLOUT changes only when out's emptiness changes: registered when bytes stay behind,
    // removed once it drains.
    if (c.watchingOut == c.out.empty()) {
      c.watchingOut = !c.out.empty();
      epoll_event e{};
      e.events = EPOLLIN | (c.watchingOut ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
      e.data.ptr = &c;
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e);
    }
    // Closes after the last reply byte leaves when the request asked for it and no delayed reply
    // is involved; sendDue closes those.
    if (c.out.empty() && c.closeAfter && c.state == Conn::State::Head && c.answer.delay.count() == 0)
      c.closing = true;
  }

  // A reply has gone whole: the connection's idle time begins.
  void replied(Conn& c) {
    ++c.replies;
    // Each reply starts a new idle entry; closeIdle uses the replies count to ignore the older
    // ones.
    if (idleClose.count() > 0) idle.emplace(Clock::now() + idleClose, Idle{c.fd, c.id, c.replies});
  }

  struct Due {
    int fd;
    std::uint64_t id;
    std::string bytes;
    bool closeAfter;
  };
  struct Idle {
    int fd;
    std::uint64_t id;
    std::uint64_t replies;  // the connection's count when its idle time began
  };

  int listener = -1;
  int epoll = -1;
  int wake = -1;
  const http_stub::chooser& choose;
  const http_stub::observer& observe;
  const std::size_t prefixBytes;
  const std::chrono::milliseconds idleClose;
  std::atomic<bool> stopping{false};
  std::unordered_map<int, std::unique_ptr<Conn>> conns;  // the worker's thread only
  std::multimap<Clock::time_point, Due> due;              // likewise
  std::multimap<Clock::time_point, Idle> idle;            // likewise
  std::uint64_t lastId = 0;
  mutable std::mutex mutex;
  http_stub::counts totals;
  std::thread thread;
};

http_stub::http_stub(options o, chooser choose, observer observe)
    : m_choose(std::move(choose)), m_observe(std::move(observe)) {
  // Port 0 lets the system pick; the other workers then listen on the port it bound.
  const int first = listenOn(o.port, o.backlog);
  m_port = bound_port(first);
  std::vector<int> sockets{first};
  try {
    // At least one worker, even when threads is 0 or negative.
    for (int i = 1; i < std::max(1, o.threads); ++i) sockets.push_back(listenOn(m_port, o.backlog));
  } catch (...) {
    // A failure closes all sockets opened so far before the exception goes on.
    for (int fd : sockets) ::close(fd);
    throw;
  }
  for (int fd : sockets)
    m_workers.push_back(std::make_unique<worker>(fd, m_choose, m_observe, o.body_prefix, o.idle_close));
}

http_stub::~http_stub() { stop(); }

void http_stub::stop() {
  for (auto& w : m_workers) w->stop();
}

http_stub::counts http_stub::totals() const {
  counts all;
  for (const auto& w : m_workers) {
    // Each worker's counters are read under its own mutex, so the sum need not be one consistent
    // snapshot.
    std::lock_guard<std::mutex> lock(w->mutex);
    all.requests += w->totals.requests;
    all.body_bytes += w->totals.body_bytes;
    all.connections += w->totals.connections;
    all.protocol_errors += w->totals.protocol_errors;
  }
  return all;
}

double http_stub::cpu_seconds() const {
  double s = 0;
  for (const auto& w : m_workers) {
    clockid_t id;
    timespec ts{};
    // Sums the CPU time of each worker thread still running; stopped workers count nothing.
    if (w->thread.joinable() && pthread_getcpuclockid(const_cast<std::thread&>(w->thread).native_handle(), &id) == 0 &&
        clock_gettime(id, &ts) == 0)
      s += double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
  return s;
}

}  // namespace netpeers
