#pragma once
// Network peers for tests and the demo, on 127.0.0.1 only: a TCP listener
// that plays the datagram source (or holds a port), a TCP stream for either
// side of a connection, and a UDP listener and sender. Plain blocking POSIX
// sockets with time limits on every wait; nothing here shares code with the
// transport it is used to test.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace netpeers {

using std::chrono::milliseconds;

// The bytes of a whole HTTP/1.1 reply: status line, Content-Type (when
// given), Content-Length, further header lines (each ending in CR LF) and the body.
std::string http_reply(int status, const std::string& content_type, const std::string& body,
                       const std::string& headers = std::string());

// One connected TCP socket.
class tcp_stream {
 public:
  tcp_stream() = default;
  explicit tcp_stream(int fd) : m_fd(fd) {}
  ~tcp_stream();
  tcp_stream(tcp_stream&& other) noexcept;
  tcp_stream& operator=(tcp_stream&& other) noexcept;
  tcp_stream(const tcp_stream&) = delete;
  tcp_stream& operator=(const tcp_stream&) = delete;

  bool valid() const { return m_fd >= 0; }
  int fd() const { return m_fd; }

  // Sends all bytes in as few sends as the kernel allows.
  bool send_all(const std::string& bytes);
  // Sends one byte per send call, with Nagle off, so the peer sees the
  // stream arrive in the smallest pieces.
  bool send_bytewise(const std::string& bytes);
  // Reads up to n bytes, waiting at most the timeout in all; shorter on
  // time-out, end of stream or error.
  std::string read_exact(std::size_t n, milliseconds timeout);
  // True when the peer closes (end of stream or reset) within the timeout;
  // data that arrives meanwhile is discarded.
  bool wait_closed(milliseconds timeout);
  // Kernel receive buffer (SO_RCVBUF), for clients that should fill up fast.
  void set_receive_buffer(int bytes);

  void close();
  // Closes with a reset (SO_LINGER 0) instead of an orderly end.
  void reset();

 private:
  int m_fd = -1;
};

// Connects to 127.0.0.1:port; an invalid stream when it fails.
tcp_stream tcp_connect(std::uint16_t port);

// Listening TCP socket on 127.0.0.1 (port 0: an ephemeral one), with address
// reuse so that it can be restarted on the same port at once; backlog: the
// length of its queue of connections not yet accepted.
class tcp_listener {
 public:
  explicit tcp_listener(std::uint16_t port = 0, int backlog = 16);  // throws std::runtime_error
  ~tcp_listener();
  tcp_listener(const tcp_listener&) = delete;
  tcp_listener& operator=(const tcp_listener&) = delete;

  std::uint16_t port() const { return m_port; }
  // The next client, or an invalid stream after the timeout.
  tcp_stream accept(milliseconds timeout);
  void close();
  // Listens on the same port again after close(); throws std::runtime_error.
  void listen_again(int backlog);

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

// UDP socket bound to 127.0.0.1 (port 0: an ephemeral one).
class udp_listener {
 public:
  explicit udp_listener(std::uint16_t port = 0);  // throws std::runtime_error
  ~udp_listener();
  udp_listener(const udp_listener&) = delete;
  udp_listener& operator=(const udp_listener&) = delete;

  std::uint16_t port() const { return m_port; }
  // The next datagram (possibly empty), or nothing after the timeout.
  std::optional<std::string> receive(milliseconds timeout);
  // Every datagram waiting, oldest first, without waiting for more.
  std::vector<std::string> drain();
  // Sends one datagram to 127.0.0.1:port from this socket's port.
  bool send_to(std::uint16_t port, const std::string& bytes);
  // Kernel receive buffer (SO_RCVBUF), for a listener drained seldom.
  void set_receive_buffer(int bytes);

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

// A port that was free on 127.0.0.1 a moment ago (bound and released).
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();

}  // namespace netpeers
