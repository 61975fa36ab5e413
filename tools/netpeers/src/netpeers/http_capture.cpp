#include "netpeers/http_capture.h"
#include "netpeers/netpeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>

namespace netpeers {

namespace {

// Reads more bytes into buffer; false on end of stream, error or stop. Reads
// at once what is there and waits (in short slices, for the stop) only when
// nothing is.
template <class Stop>
bool read_more(int fd, std::string& buffer, const Stop& stop) {
  while (!stop) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads exactly n bytes into out; false on end of stream, error or stop.
template <class Stop>
bool read_into(int fd, char* out, std::size_t n, const Stop& stop) {
  while (n > 0) {
    if (stop) return false;
    const ssize_t got = ::recv(fd, out, n, MSG_DONTWAIT);
    if (got > 0) {
      out += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return false;
  }
  return true;
}

// Sends all bytes, waiting in short slices while the peer does not read;
// false on error, a closed peer or stop.
template <class Stop>
bool send_while(int fd, const std::string& bytes, const Stop& stop) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (stop) return false;
    const ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return false;
  }
  return true;
}

// Waits the time out in short slices; false on stop.
template <class Stop>
bool pause(milliseconds time, const Stop& stop) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (!stop && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(), milliseconds(5)));
  return !stop;
}

// Waits up to the time for bytes to read; false when none came (or stop).
template <class Stop>
bool readable_within(int fd, milliseconds time, const Stop& stop) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (!stop) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Waits up to the time for the peer to close its side (bytes that came
// before are left unread); false when it did not (or stop).
template <class Stop>
bool wait_hang_up(int fd, milliseconds time, const Stop& stop) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (!stop && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLRDHUP, 0};
    const int r = ::poll(&p, 1, 50);
    if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// What ends the waits of one connection: the server stops, or drops its
// connections.
struct http_capture::halt {
  const std::atomic<bool>& stop;
  const std::atomic<unsigned>& drops;
  unsigned seen;  // the drops when the connection was taken
  explicit operator bool() const { return stop || drops.load() != seen; }
};

std::string http_request::header(const std::string& name) const {
  for (const auto& h : headers)
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return std::string();
}

http_capture::http_capture(std::uint16_t port, int backlog) : m_listener(port, backlog), m_backlog(backlog) {
  m_acceptor = std::thread([this] { accept_loop(); });
}

http_capture::~http_capture() { stop(); }

void http_capture::stop() {
  m_stop = true;
  if (m_acceptor.joinable()) m_acceptor.join();
  std::vector<std::thread> clients;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    clients.swap(m_clients);
  }
  for (auto& t : clients) t.join();
  m_listener.close();
}

void http_capture::stop_accepting() {
  m_accepting = false;
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return !m_listening; });
}

void http_capture::accept_again() {
  stop_accepting();
  if (m_acceptor.joinable()) m_acceptor.join();
  m_listener.listen_again(m_backlog);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listening = true;
  }
  m_accepting = true;
  m_acceptor = std::thread([this] { accept_loop(); });
}

void http_capture::drop_connections(bool reset) {
  // Each connection's thread ends what it does at once and closes its
  // stream, with a reset when asked (the descriptors stay theirs to close);
  // a plain close's FIN goes at once from here, and both wake the threads
  // that wait to read.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reset_drops = reset;
  ++m_drops;
  for (const int fd : m_fds) ::shutdown(fd, reset ? SHUT_RD : SHUT_RDWR);
}

void http_capture::set_accept_pause(milliseconds pause) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_accept_pause = pause;
}

void http_capture::set_reply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status = status;
  m_body = std::move(body);
}

void http_capture::set_policy(policy p) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_policy = std::move(p);
}

void http_capture::keep_requests(bool keep) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keep = keep;
}

void http_capture::set_observer(std::function<void(const http_request&)> observer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_observer = std::move(observer);
}

void http_capture::set_connection_observer(std::function<void(std::size_t, bool)> observer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connection_observer = std::move(observer);
}

bool http_capture::wait_requests(std::size_t n, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, timeout, [&] { return m_count >= n; });
}

std::vector<http_request> http_capture::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

std::size_t http_capture::request_count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_count;
}

std::size_t http_capture::connection_count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections;
}

std::size_t http_capture::open_connections() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_open;
}

std::size_t http_capture::most_open_connections() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_most_open;
}

void http_capture::accept_loop() {
  while (!m_stop && m_accepting) {
    tcp_stream stream = m_listener.accept(milliseconds(50));
    if (!stream.valid()) continue;
    milliseconds accept_pause;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::size_t connection = m_connections++;
      m_most_open = std::max(m_most_open, ++m_open);
      m_fds.push_back(stream.fd());
      if (m_connection_observer) m_connection_observer(connection, true);
      accept_pause = m_accept_pause;
      m_clients.emplace_back([this, connection, drops = m_drops.load(), s = std::move(stream)]() mutable {
        const int fd = s.fd();
        serve(s, connection, halt{m_stop, m_drops, drops});
        std::lock_guard<std::mutex> done(m_mutex);
        m_fds.erase(std::find(m_fds.begin(), m_fds.end(), fd));
        --m_open;
        if (m_connection_observer) m_connection_observer(connection, false);
        // Once no longer among those drop_connections reaches.
        if (m_drops.load() != drops && m_reset_drops) s.reset();
        s.close();
      });
    }
    if (accept_pause.count() > 0) pause(accept_pause, m_stop);
  }
  // Taking no more connections: connects are refused from now on.
  if (!m_accepting) m_listener.close();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listening = false;
  m_cv.notify_all();
}

void http_capture::serve(tcp_stream& stream, std::size_t connection, const halt& cut) {
  std::uint16_t client_port = 0;
  {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(stream.fd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) client_port = ntohs(peer.sin_port);
  }
  std::string buffer;
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(stream.fd(), buffer, cut)) return;
    http_request request;
    request.client_port = client_port;
    request.connection = connection;
    std::size_t line_end = buffer.find("\r\n");
    const std::string first = buffer.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < head_end) {
      const std::size_t end = buffer.find("\r\n", pos);
      const std::string line = buffer.substr(pos, end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
      pos = end + 2;
    }
    const std::size_t length = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
    // The body straight into its own string, read in place: long bodies
    // are copied once, from the kernel.
    const std::size_t body_start = head_end + 4;
    const std::size_t held = std::min(length, buffer.size() - body_start);
    request.body.resize(length);
    std::memcpy(&request.body[0], buffer.data() + body_start, held);
    buffer.erase(0, body_start + held);
    if (!read_into(stream.fd(), &request.body[0] + held, length - held, cut)) return;

    http_answer answer;
    std::function<void(const http_request&)> observer;
    std::size_t index;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      index = m_count;
      answer.status = m_status;
      answer.body = m_body;
      if (m_policy) answer = m_policy(request, index);
      observer = m_observer;
    }
    if (observer) observer(request);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_count;
      if (m_keep) m_requests.push_back(std::move(request));
    }
    m_cv.notify_all();

    // Never answers; the connection stays until the client leaves or the server stops.
    const auto hold = [&] {
      std::string ignored;
      while (read_more(stream.fd(), ignored, cut)) ignored.clear();
    };
    // Bytes of its own go out before the connection is closed or held.
    if (answer.raw.empty() && answer.what == http_answer::action::close) return;
    if (answer.raw.empty() && answer.what == http_answer::action::hold) return hold();
    if (!pause(answer.delay, cut)) return;
    if (answer.raw.empty()) {
      if (!stream.send_all(http_reply(answer.status, answer.content_type, answer.body, answer.headers))) return;
    } else {
      for (std::size_t i = 0; i < answer.raw.size(); ++i)
        if ((i > 0 && !pause(answer.pause, cut)) || !send_while(stream.fd(), answer.raw[i], cut)) return;
      if (answer.what == http_answer::action::close) return;
      if (answer.what == http_answer::action::hold) return hold();
    }
    if (answer.reset_next) {
      // Closed with the next request unread, as soon as it begins to arrive.
      while (buffer.empty() && !readable_within(stream.fd(), milliseconds(50), cut))
        if (cut) return;
      return;
    }
    if (answer.idle_close.count() > 0 && buffer.empty() && !readable_within(stream.fd(), answer.idle_close, cut)) {
      pause(answer.close_lag, cut);
      if (answer.plain_close) {
        // Its side ended, what came meanwhile unread; the client's end awaited.
        ::shutdown(stream.fd(), SHUT_WR);
        wait_hang_up(stream.fd(), milliseconds(5000), cut);
      }
      return;
    }
  }
}

}  // namespace netpeers
