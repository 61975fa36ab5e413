#include "netpeers/netpeers.h"
#include "netpeers/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace netpeers {

namespace {

using steady = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0.
int left_ms(steady::time_point deadline) {
  // duration_cast truncates, so 1.9 ms left counts as 1. A deadline already past gives a negative
  // count, which is clamped to 0 so that poll returns at once.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// True as soon as poll reports any event on the descriptor before the deadline. Readiness includes
// end of stream and errors, so callers must still check what recv returns.
bool wait_readable(int fd, steady::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, left_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    // EINTR goes round again with the time that is still left, because left_ms is recomputed on
    // each pass. Any other poll failure is reported like a time-out.
    if (errno != EINTR) return false;
  }
}

int bind_socket(int type, std::uint16_t port, bool reuse) {
  // SOCK_CLOEXEC keeps the descriptor out of any program this process later starts with exec.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // SO_REUSEADDR lets a listener bind a port whose earlier connections are still in TIME_WAIT. Its
  // result is not checked.
  if (reuse) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  const sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(err));
  }
  return fd;
}

}  // namespace

// Only five status codes get their usual reason phrase. Any other status is sent with the word
// "Status", so 302 gives "HTTP/1.1 302 Status".
std::string http_reply(int status, const std::string& content_type, const std::string& body,
                       const std::string& headers) {
  const char* reason = "Status";
  switch (status) {
    case 200: reason = "OK"; break;
    case 400: reason = "Bad Request"; break;
    case 404: reason = "Not Found"; break;
    case 500: reason = "Internal Server Error"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
  // Extra headers go between Content-Length and the blank line, so each one must already end in CR
  // LF. Content-Length is the body's size in bytes, so "hello" gives 5.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
  return r;
}

tcp_stream::~tcp_stream() { close(); }

// The source is left at -1, so its destructor closes nothing.
tcp_stream::tcp_stream(tcp_stream&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }

tcp_stream& tcp_stream::operator=(tcp_stream&& other) noexcept {
  // Without the self-move check, close() would shut the very descriptor that is then kept.
  if (this != &other) {
    close();
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

bool tcp_stream::send_all(const std::string& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a peer that has closed into an EPIPE error instead of a SIGPIPE
    // that ends the process. A partial send moves offset on and loops.
    const ssize_t n = ::send(m_fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error other than EINTR gives false, and bytes already sent stay sent.
      return false;
    }
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

bool tcp_stream::send_bytewise(const std::string& bytes) {
  // Without TCP_NODELAY, Nagle's algorithm would merge the one-byte sends into larger segments.
  // The option's result is not checked.
  const int on = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (char c : bytes) {
    // One send call per byte, so 10 bytes make ten sends.
    if (!send_all(std::string(1, c))) return false;
  }
  return true;
}

std::string tcp_stream::read_exact(std::size_t n, milliseconds timeout) {
  // The deadline covers the whole read, not each recv.
  const auto deadline = steady::now() + timeout;
  std::string out;
  out.reserve(n);
  char buf[65536];
  while (out.size() < n) {
    if (!wait_readable(m_fd, deadline)) break;
    // The read never asks for more than is still missing, so bytes past n stay in the socket for
    // the next read.
    const std::size_t want = std::min(sizeof buf, n - out.size());
    const ssize_t r = ::recv(m_fd, buf, want, 0);
    // EINTR retries; end of stream (0) or any other error ends the read with what has arrived so
    // far.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

bool tcp_stream::wait_closed(milliseconds timeout) {
  const auto deadline = steady::now() + timeout;
  char buf[65536];
  for (;;) {
    // A time-out gives false even when data was read and thrown away in the meantime.
    if (!wait_readable(m_fd, deadline)) return false;
    const ssize_t r = ::recv(m_fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    // Besides an orderly end (0), any error other than EINTR or EAGAIN, such as a reset, counts as
    // closed.
    if (r < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

void tcp_stream::set_receive_buffer(int bytes) {
  ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void tcp_stream::close() {
  if (m_fd >= 0) ::close(m_fd);
  // Setting the descriptor to -1 makes close repeatable and keeps the destructor from closing it a
  // second time.
  m_fd = -1;
}

void tcp_stream::reset() {
  if (m_fd < 0) return;
  // Linger on with a zero time makes close send a reset and discard unsent data.
  linger l{1, 0};
  ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

tcp_stream tcp_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed socket or connect gives an invalid stream (descriptor -1) instead of throwing.
  if (fd < 0) return tcp_stream();
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return tcp_stream();
  }
  return tcp_stream(fd);
}

tcp_listener::tcp_listener(std::uint16_t port, int backlog) {
  m_fd = bind_socket(SOCK_STREAM, port, true);
  if (::listen(m_fd, backlog) != 0) {
    const int err = errno;
    // The descriptor is closed before throwing, because the destructor does not run for a
    // constructor that throws.
    close();
    throw std::runtime_error(std::string("listen: ") + std::strerror(err));
  }
  // The port is read back, so a listener created with port 0 reports the ephemeral port the kernel
  // chose.
  m_port = bound_port(m_fd);
}

tcp_listener::~tcp_listener() { close(); }

tcp_stream tcp_listener::accept(milliseconds timeout) {
  if (m_fd < 0) return tcp_stream();
  if (!wait_readable(m_fd, steady::now() + timeout)) return tcp_stream();
  // accept4 sets close-on-exec on the new descriptor in the same call. A failure gives an invalid
  // stream.
  const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? tcp_stream(fd) : tcp_stream();
}

void tcp_listener::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

void tcp_listener::listen_again(int backlog) {
  close();
  // Binds m_port, the port actually bound at construction even when 0 was asked for, so clients
  // can reach the same address again.
  m_fd = bind_socket(SOCK_STREAM, m_port, true);
  if (::listen(m_fd, backlog) != 0) {
    const int err = errno;
    close();
    throw std::runtime_error(std::string("listen: ") + std::strerror(err));
  }
}

udp_listener::udp_listener(std::uint16_t port) {
  m_fd = bind_socket(SOCK_DGRAM, port, false);
  // Room for a burst while the reading thread waits for a processor on a
  // busy machine (the default holds about 100 kB of datagrams): a listener
  // that drops what it was sent would blame the sender.
  const int bytes = 8 << 20;
  // SO_RCVBUFFORCE may go past the system's limit but needs privilege. When it is refused, plain
  // SO_RCVBUF is tried, which the kernel caps at its limit.
  if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  m_port = bound_port(m_fd);
}

udp_listener::~udp_listener() {
  if (m_fd >= 0) ::close(m_fd);
}

std::optional<std::string> udp_listener::receive(milliseconds timeout) {
  if (!wait_readable(m_fd, steady::now() + timeout)) return std::nullopt;
  // 65536 bytes is more than any UDP payload over IPv4 can carry, so recv never cuts a datagram
  // short.
  std::string buf(65536, '\0');
  const ssize_t r = ::recv(m_fd, buf.data(), buf.size(), 0);
  // An error gives nothing, as a time-out does. A zero-length datagram gives an empty string.
  if (r < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(r));
  return buf;
}

std::vector<std::string> udp_listener::drain() {
  std::vector<std::string> out;
  // The thread_local buffer is reused by every call on the same thread, so drain does no
  // allocation per call.
  static thread_local std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t r = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // With MSG_DONTWAIT the loop ends at the first error, normally EAGAIN once the queue is empty.
    if (r < 0) return out;
    out.emplace_back(buffer.data(), static_cast<std::size_t>(r));
  }
}

bool udp_listener::send_to(std::uint16_t port, const std::string& bytes) {
  const sockaddr_in a = loopback(port);
  const ssize_t r =
      ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  // True only when the whole datagram was accepted.
  return r == static_cast<ssize_t>(bytes.size());
}

void udp_listener::set_receive_buffer(int bytes) {
  ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::uint16_t free_tcp_port() {
  // Binding port 0 lets the kernel choose. The socket is closed at once, so another process may
  // take the port before the caller binds it.
  const int fd = bind_socket(SOCK_STREAM, 0, false);
  const std::uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

std::uint16_t free_udp_port() {
  const int fd = bind_socket(SOCK_DGRAM, 0, false);
  const std::uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

}  // namespace netpeers
