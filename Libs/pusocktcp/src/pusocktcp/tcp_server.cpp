#include "pusocktcp/tcp_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "pusocktcp/split_trimmed.h"

namespace wexa::pusocktcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using steady = std::chrono::steady_clock;

namespace {
constexpr int kSocketBufferSize = 67108864;       // 64 MiB, inherited by accepted sockets
constexpr int kListenBacklog = 2147483647;        // the platform's maximum
constexpr std::size_t kMaxSendPiece = 65536;      // bytes per send
constexpr std::chrono::seconds kRetryInterval{5};
const char* const kUnknownPeer = "unknown";
}  // namespace

// A server-side connection.
class connection : public std::enable_shared_from_this<connection> {
 public:
  virtual ~connection() = default;
  virtual void stop() = 0;
  virtual std::string remote_address() const = 0;
  virtual std::string remote_port() const = 0;
};

// One accepted client. The peer's address and port are read once when it is
// accepted: a peer that has already reset by then is listed as
// "unknown:unknown" and is removed at its first failed write.
class client_connection : public connection {
 public:
  explicit client_connection(tcp::socket socket) : m_socket(std::move(socket)) {
    error_code ec;
    const tcp::endpoint peer = m_socket.remote_endpoint(ec);
    if (!ec) {
      m_remote_address = peer.address().to_string(ec);
      if (ec) m_remote_address = kUnknownPeer;
      m_remote_port = std::to_string(peer.port());
    } else {
      m_remote_address = kUnknownPeer;
      m_remote_port = kUnknownPeer;
    }
    // Sends are bounded by a deadline, so the socket never blocks on its own.
    m_socket.non_blocking(true, ec);
  }

  void stop() override {
    error_code ec;
    m_socket.shutdown(tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
  }
  std::string remote_address() const override { return m_remote_address; }
  std::string remote_port() const override { return m_remote_port; }

  // Writes the whole string in sends of at most 64 KiB, continuing after
  // partial sends, until all bytes are sent, a send fails, or the deadline
  // passes (timed_out).
  error_code write(const std::string& bytes, steady::time_point deadline) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const std::size_t piece = std::min(kMaxSendPiece, bytes.size() - offset);
      error_code ec;
      const std::size_t sent = m_socket.send(asio::buffer(bytes.data() + offset, piece), 0, ec);
      if (!ec) {
        offset += sent;
        continue;
      }
      if (ec == asio::error::interrupted) continue;
      if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
      if (left.count() <= 0) return asio::error::timed_out;
      pollfd pfd{};
      pfd.fd = m_socket.native_handle();
      pfd.events = POLLOUT;
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
    }
    return error_code();
  }

 private:
  tcp::socket m_socket;
  std::string m_remote_address;
  std::string m_remote_port;
};

// The set of connected clients. Its recursive mutex guards the set and is
// held while the callbacks run; the server takes it around every handler.
class connection_manager {
 public:
  std::recursive_mutex mutex;

  void set_callbacks(const socket_callbacks<connections_callback>& callbacks) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    m_callbacks = callbacks;
  }

  void add(std::shared_ptr<client_connection> c) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    m_connections.insert(std::move(c));
    notify();
  }

  void stop_all() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (const auto& c : m_connections) c->stop();
    m_connections.clear();
    notify();
  }

  // Closes every connection without reporting (the owner is going away).
  void drop_all() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (const auto& c : m_connections) c->stop();
    m_connections.clear();
  }

  void notify() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<std::string> list;
    list.reserve(m_connections.size());
    for (const auto& c : m_connections) list.push_back(c->remote_address() + ":" + c->remote_port());
    if (m_callbacks.event_callback) m_callbacks.event_callback(list);
  }

  void write_all(const std::string& bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<std::shared_ptr<client_connection>> failed;
    for (const auto& c : m_connections) {
      try {
        const error_code ec = c->write(bytes, steady::now() + kClientSendDeadline);
        if (ec) {
          m_callbacks.log("Error in interface write: " + ec.message() + ". Code: " + ec.category().name() +
                          ":" + std::to_string(ec.value()) + "\n");
          failed.push_back(c);
        }
      } catch (const std::exception& e) {
        m_callbacks.log(std::string("Interface write: ") + e.what() + "\n");
      }
    }
    for (const auto& c : failed) {
      std::lock_guard<std::recursive_mutex> again(mutex);
      m_connections.erase(c);
      c->stop();
      notify();
    }
  }

 private:
  std::set<std::shared_ptr<client_connection>> m_connections;
  socket_callbacks<connections_callback> m_callbacks;
};

// The server's state. Every pending handler holds it, and does nothing once
// the public object has been destroyed.
struct tcp_server::impl : std::enable_shared_from_this<tcp_server::impl> {
  explicit impl(asio::io_context& context)
      : io(context), signals(context), acceptor(context), retry_timer(context) {}

  socket_callbacks<connections_callback> callbacks;
  asio::io_context& io;
  asio::signal_set signals;
  tcp::acceptor acceptor;
  connection_manager manager;
  std::string address;
  asio::steady_timer retry_timer;
  bool destroyed = false;

  bool try_listen() {
    try {
      const std::vector<std::string> parts = split_trimmed(address, ':');
      if (parts.size() < 2) throw boost::system::system_error(asio::error::invalid_argument, "address");
      tcp::resolver resolver(io);
      const auto results = resolver.resolve(parts[0], parts[1]);
      if (results.empty()) throw boost::system::system_error(asio::error::host_not_found, "resolve");
      const tcp::endpoint endpoint = results.begin()->endpoint();
      if (!acceptor.is_open()) acceptor.open(endpoint.protocol());
      acceptor.set_option(asio::socket_base::send_buffer_size(kSocketBufferSize));
      acceptor.set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize));
      acceptor.set_option(asio::socket_base::reuse_address(true));
      acceptor.set_option(asio::socket_base::keep_alive(true));
      acceptor.bind(endpoint);
      acceptor.listen(kListenBacklog);
      return true;
    } catch (const std::exception& e) {
      callbacks.log(std::string("Server try to listen: ") + e.what());
      // A half-set-up socket (bound but not listening) could not be bound
      // again: start the next try from a fresh one.
      error_code ignored;
      acceptor.close(ignored);
      return false;
    }
  }

  void listen_or_retry() {
    if (try_listen()) {
      do_accept();
      callbacks.log("Server listening on: " + address);
      return;
    }
    retry_timer.expires_after(kRetryInterval);
    retry_timer.async_wait([self = shared_from_this()](const error_code& ec) {
      std::lock_guard<std::recursive_mutex> lock(self->manager.mutex);
      if (self->destroyed || ec) return;
      self->listen_or_retry();
    });
  }

  void do_accept() {
    acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
      std::lock_guard<std::recursive_mutex> lock(self->manager.mutex);
      if (self->destroyed) return;
      if (!self->acceptor.is_open()) {
        self->callbacks.log("Server: Stopped by a signal");
        return;
      }
      if (!ec) {
        auto c = std::make_shared<client_connection>(std::move(socket));
        self->manager.set_callbacks(self->callbacks);
        self->manager.add(std::move(c));
      }
      self->do_accept();
    });
  }

  void do_await_stop() {
    signals.async_wait([self = shared_from_this()](const error_code& ec, int) {
      std::lock_guard<std::recursive_mutex> lock(self->manager.mutex);
      if (self->destroyed || ec) return;
      error_code ignored;
      self->acceptor.close(ignored);
      self->manager.stop_all();
    });
  }
};

tcp_server::tcp_server(asio::io_context& io) : m_impl(std::make_shared<impl>(io)) {}

tcp_server::~tcp_server() {
  std::lock_guard<std::recursive_mutex> lock(m_impl->manager.mutex);
  m_impl->destroyed = true;
  try {
    m_impl->retry_timer.cancel();
  } catch (const std::exception&) {
  }
  m_impl->manager.drop_all();
  error_code ignored;
  m_impl->acceptor.close(ignored);
  m_impl->signals.cancel(ignored);
  m_impl->signals.clear(ignored);
}

void tcp_server::set_connections_callback(connections_callback callback) {
  std::lock_guard<std::recursive_mutex> lock(m_impl->manager.mutex);
  m_impl->callbacks.event_callback = std::move(callback);
}

void tcp_server::set_log_callback(log_callback callback) {
  std::lock_guard<std::recursive_mutex> lock(m_impl->manager.mutex);
  m_impl->callbacks.log_cb = std::move(callback);
}

void tcp_server::start(std::string address) {
  std::lock_guard<std::recursive_mutex> lock(m_impl->manager.mutex);
  m_impl->address = std::move(address);
  m_impl->signals.add(SIGINT);
  m_impl->signals.add(SIGTERM);
  m_impl->do_await_stop();
  m_impl->listen_or_retry();
}

void tcp_server::stop() {
  std::lock_guard<std::recursive_mutex> lock(m_impl->manager.mutex);
  error_code ec;
  m_impl->acceptor.cancel(ec);
  if (ec) std::cerr << boost::system::system_error(ec, "cancel").what();
  m_impl->acceptor.close(ec);
}

void tcp_server::write(std::string bytes) {
  if (bytes.empty()) throw std::runtime_error("Invalid datagram in client_connection::write()");
  try {
    m_impl->manager.write_all(bytes);
  } catch (const std::exception& e) {
    m_impl->callbacks.log(std::string("Exception in write datagram: ") + e.what());
  }
}

}  // namespace wexa::pusocktcp
