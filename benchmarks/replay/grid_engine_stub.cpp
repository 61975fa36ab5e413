#include "grid_engine_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <unordered_map>

namespace replay {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxLine = 1024;
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
const char kSignedUp[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool startsNoCase(const std::string& line, const char* name) {
  const std::size_t n = std::strlen(name);
  return line.size() >= n && strncasecmp(line.c_str(), name, n) == 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One client connection and where its current request stands.
struct Conn {
  enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };
  int fd = -1;
  State state = State::Head;
  std::string line;  // the head so far, a chunk-size line or a trailer line
  std::uint64_t remaining = 0;
  bool upload = false;
  bool signup = false;
  bool closeAfter = false;
  bool closing = false;
  unsigned char first[32] = {};
  std::uint64_t bodySize = 0;
  std::string out;  // reply bytes not yet taken by the socket
  bool watchingOut = false;  // EPOLLOUT registered
};

}  // namespace

struct GridEngineStub::Worker {
  explicit Worker(std::uint16_t port) : perFan(new std::atomic<std::uint32_t>[2 * 65536]) {
    for (std::size_t i = 0; i < 2 * 65536; ++i) perFan[i] = 0;
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 4096) != 0) {
      const std::string why = std::strerror(errno);
      if (listener >= 0) ::close(listener);
      throw std::runtime_error("grid-engine stub: cannot listen on port " + std::to_string(port) + ": " + why);
    }
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = &listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);
    e.data.ptr = &wake;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &e);
    thread = std::thread([this] { run(); });
  }

  ~Worker() {
    stopping = true;
    const std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) {
    }
    thread.join();
    for (auto& [fd, c] : conns) ::close(fd);
    ::close(listener);
    ::close(wake);
    ::close(epoll);
  }

  void run() {
    pthread_setname_np(pthread_self(), "stub gridengine");
    std::vector<char> buffer(256 * 1024);
    epoll_event events[64];
    while (!stopping) {
      const int n = ::epoll_wait(epoll, events, 64, 200);
      for (int i = 0; i < n; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &wake) continue;
        if (tag == &listener) {
          acceptAll();
          continue;
        }
        Conn& c = *static_cast<Conn*>(tag);
        if (events[i].events & EPOLLOUT) flush(c);
        if (!c.closing && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) readFrom(c, buffer);
        if (c.closing) drop(c);
      }
    }
  }

  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.ptr = conn.get();
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
      conns[fd] = std::move(conn);
      std::lock_guard<std::mutex> lock(mutex);
      ++counts.connections;
    }
  }

  void drop(Conn& c) {
    const int fd = c.fd;
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);  // c is gone
  }

  void readFrom(Conn& c, std::vector<char>& buffer) {
    for (;;) {
      const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        if (!consume(c, buffer.data(), static_cast<std::size_t>(got))) {
          std::lock_guard<std::mutex> lock(mutex);
          ++counts.protocolErrors;
          c.closing = true;
          return;
        }
        if (static_cast<std::size_t>(got) < buffer.size()) return;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0 && errno == EINTR) continue;
      c.closing = true;  // end of stream or reset
      return;
    }
  }

  // Takes the bytes of the stream; false on a request that is not HTTP/1.1 as expected.
  bool consume(Conn& c, const char* data, std::size_t len) {
    while (len > 0) {
      switch (c.state) {
        case Conn::State::Head: {
          const std::size_t before = c.line.size();
          c.line.append(data, len);
          const std::size_t at = c.line.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
          if (at == std::string::npos) {
            if (c.line.size() > kMaxHead) return false;
            return true;
          }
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
          const std::size_t k = nl == nullptr ? len : static_cast<std::size_t>(nl - data) + 1;
          c.line.append(data, k);
          data += k;
          len -= k;
          if (c.line.size() > kMaxLine) return false;
          if (nl == nullptr) break;
          if (c.state == Conn::State::ChunkSize) {
            char* end = nullptr;
            errno = 0;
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
    const std::string& head = c.line;
    const std::size_t firstEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, firstEnd);
    const std::size_t sp1 = requestLine.find(' ');
    const std::size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1 || requestLine.compare(sp2 + 1, 5, "HTTP/") != 0) return false;
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    c.upload = target.find("gridbuilder/depthdata") != std::string::npos;
    c.signup = target.find("client/signup") != std::string::npos;
    c.closeAfter = requestLine.compare(sp2 + 1, 8, "HTTP/1.0") == 0;
    c.bodySize = 0;
    std::uint64_t contentLength = 0;
    bool chunked = false, expectContinue = false;
    std::size_t pos = firstEnd + 2;
    while (pos < head.size()) {
      const std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      const std::string h = head.substr(pos, end - pos);
      pos = end + 2;
      const std::size_t colon = h.find(':');
      if (colon == std::string::npos) return false;
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      if (startsNoCase(h, "content-length:")) {
        char* e = nullptr;
        contentLength = std::strtoull(value.c_str(), &e, 10);
        if (e == value.c_str()) return false;
      } else if (startsNoCase(h, "transfer-encoding:")) {
        chunked = lower(value).find("chunked") != std::string::npos;
      } else if (startsNoCase(h, "connection:")) {
        const std::string v = lower(value);
        if (v.find("close") != std::string::npos) c.closeAfter = true;
        if (v.find("keep-alive") != std::string::npos) c.closeAfter = false;
      } else if (startsNoCase(h, "expect:")) {
        expectContinue = lower(value).find("100-continue") != std::string::npos;
      }
    }
    c.line.clear();
    if (expectContinue) reply(c, kContinue, sizeof kContinue - 1);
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
    if (c.bodySize < sizeof c.first) {
      const std::size_t take = std::min<std::size_t>(k, sizeof c.first - static_cast<std::size_t>(c.bodySize));
      std::memcpy(c.first + c.bodySize, data, take);
    }
    c.bodySize += k;
  }

  void finishRequest(Conn& c) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (c.upload) {
        std::uint32_t length = 0;
        std::memcpy(&length, c.first, 4);
        if (c.bodySize >= 30 && length == c.bodySize && std::memcmp(c.first + 4, "#MRZ", 4) == 0) {
          ++counts.uploads;
          counts.bodyBytes += c.bodySize;
          counts.lastUpload = Clock::now();
          const std::uint16_t counter = static_cast<std::uint16_t>(c.first[26] | (c.first[27] << 8));
          const int fan = c.first[29];
          if (fan == 0 || fan == 1) perFan[2 * std::size_t(counter) + std::size_t(fan)].fetch_add(1);
        } else {
          ++counts.badUploads;
        }
      } else {
        ++counts.otherRequests;
      }
    }
    if (c.signup) {
      reply(c, kSignedUp, sizeof kSignedUp - 1);
    } else {
      reply(c, kOk, sizeof kOk - 1);
    }
    c.state = Conn::State::Head;
    c.line.clear();
    c.remaining = 0;
    if (c.closeAfter && c.out.empty()) c.closing = true;
  }

  void reply(Conn& c, const char* bytes, std::size_t n) {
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
    if (c.watchingOut == c.out.empty()) {
      c.watchingOut = !c.out.empty();
      epoll_event e{};
      e.events = EPOLLIN | (c.watchingOut ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
      e.data.ptr = &c;
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e);
    }
    if (c.out.empty() && c.closeAfter && c.state == Conn::State::Head) c.closing = true;
  }

  int listener = -1;
  int epoll = -1;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::unordered_map<int, std::unique_ptr<Conn>> conns;  // the worker's thread only
  mutable std::mutex mutex;
  Counts counts;
  std::unique_ptr<std::atomic<std::uint32_t>[]> perFan;
  std::thread thread;
};

GridEngineStub::GridEngineStub(std::uint16_t port, int threads) {
  for (int i = 0; i < std::max(1, threads); ++i) m_workers.push_back(std::make_unique<Worker>(port));
}

GridEngineStub::~GridEngineStub() = default;

GridEngineStub::Counts GridEngineStub::counts() const {
  Counts all;
  for (const auto& w : m_workers) {
    std::lock_guard<std::mutex> lock(w->mutex);
    const Counts& c = w->counts;
    all.uploads += c.uploads;
    all.badUploads += c.badUploads;
    all.otherRequests += c.otherRequests;
    all.connections += c.connections;
    all.protocolErrors += c.protocolErrors;
    all.bodyBytes += c.bodyBytes;
    all.lastUpload = std::max(all.lastUpload, c.lastUpload);
  }
  return all;
}

std::uint32_t GridEngineStub::uploadsOf(std::uint16_t counter, int fan) const {
  std::uint32_t n = 0;
  for (const auto& w : m_workers) n += w->perFan[2 * std::size_t(counter) + std::size_t(fan & 1)].load();
  return n;
}

double GridEngineStub::cpuSeconds() const {
  double s = 0;
  for (const auto& w : m_workers) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(w->thread).native_handle(), &id) == 0 &&
        clock_gettime(id, &ts) == 0)
      s += double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
  return s;
}

}  // namespace replay
