#include "pusocktcp/tcp_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <deque>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>

#include "pusocktcp/split_trimmed.h"
#include "pusocktcp/whole_write.h"

namespace wexa::pusocktcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr int kSocketBufferSize = 67108864;       // 64 MiB, inherited by accepted sockets
constexpr int kListenBacklog = 2147483647;        // the platform's maximum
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

// One accepted client with its queue of frames. The peer's address and port
// are read once when it is accepted: a peer that has already reset by then is
// listed as "unknown:unknown" and is removed at its first failed write.
// Everything but the constructor runs under the manager's mutex.
class client_connection : public connection {
 public:
  explicit client_connection(tcp::socket socket)
      : socket(std::move(socket)), deadline(this->socket.get_executor()) {
    error_code ec;
    const tcp::endpoint peer = this->socket.remote_endpoint(ec);
    if (!ec) {
      m_remote_address = peer.address().to_string(ec);
      if (ec) m_remote_address = kUnknownPeer;
      m_remote_port = std::to_string(peer.port());
    } else {
      m_remote_address = kUnknownPeer;
      m_remote_port = kUnknownPeer;
    }
  }

  // Closes the socket (a write in progress ends as aborted) and forgets the queue.
  void stop() override {
    closed = true;
    error_code ec;
    deadline.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    queue.clear();
    queued_bytes = 0;
  }
  std::string remote_address() const override { return m_remote_address; }
  std::string remote_port() const override { return m_remote_port; }

  tcp::socket socket;
  asio::steady_timer deadline;  // of the write in progress
  std::deque<std::shared_ptr<const std::string>> queue;  // the front one is being written
  std::size_t queued_bytes = 0;
  bool writing = false;
  std::uint64_t write_number = 0;  // tells the deadline of one write from the next
  bool closed = false;
  bool failed = false;  // to be removed by the next sweep

 private:
  std::string m_remote_address;
  std::string m_remote_port;
};

// The set of connected clients. Its recursive mutex guards the set and the
// clients' queues and is held while the callbacks run; the server takes it
// around every handler.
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
    drop_all();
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

  void log(const std::string& text) const { m_callbacks.log(text); }

  const std::set<std::shared_ptr<client_connection>>& connections() const { return m_connections; }

  // Logs the failed write, closes the connection and marks it for the next
  // sweep. The close is a reset: what the kernel still holds for a client
  // that stopped reading is dropped, not kept until the peer reads it.
  void fail(client_connection& c, const error_code& ec) {
    if (c.closed) return;
    m_callbacks.log("Error in interface write: " + ec.message() + ". Code: " + ec.category().name() + ":" +
                    std::to_string(ec.value()) + "\n");
    error_code ignored;
    c.socket.set_option(asio::socket_base::linger(true, 0), ignored);
    c.stop();
    c.failed = true;
    m_sweep_due = true;
  }

  // Removes every failed connection in one pass and reports the list once.
  void sweep() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!m_sweep_due) return;
    m_sweep_due = false;
    for (auto it = m_connections.begin(); it != m_connections.end();)
      it = (*it)->failed ? m_connections.erase(it) : std::next(it);
    notify();
  }

 private:
  std::set<std::shared_ptr<client_connection>> m_connections;
  socket_callbacks<connections_callback> m_callbacks;
  bool m_sweep_due = false;
};

// The server's state. Every pending handler holds it, and does nothing once
// the public object has been destroyed.
struct tcp_server::impl : std::enable_shared_from_this<tcp_server::impl> {
  explicit impl(asio::io_context& context)
      : io(context), acceptor(context), retry_timer(context), accept_retry_timer(context) {}

  socket_callbacks<connections_callback> callbacks;
  asio::io_context& io;
  tcp::acceptor acceptor;
  connection_manager manager;
  std::string address;
  asio::steady_timer retry_timer;
  asio::steady_timer accept_retry_timer;
  bool accept_failing = false;  // the failure has been logged
  bool sweep_posted = false;
  bool closed = false;     // by close(): for good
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
      if (self->destroyed || self->closed || ec) return;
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
      if (ec) {
        // A failure that lasts (no descriptors left) would complete every
        // accept at once: pause before the next, and log the failure once.
        if (!self->accept_failing) self->callbacks.log("Server accept failed: " + ec.message());
        self->accept_failing = true;
        self->accept_retry_timer.expires_after(kAcceptRetryDelay);
        self->accept_retry_timer.async_wait([self](const error_code& wait_ec) {
          std::lock_guard<std::recursive_mutex> lock(self->manager.mutex);
          if (self->destroyed || wait_ec || !self->acceptor.is_open()) return;
          self->do_accept();
        });
        return;
      }
      self->accept_failing = false;
      auto c = std::make_shared<client_connection>(std::move(socket));
      self->manager.set_callbacks(self->callbacks);
      self->manager.add(std::move(c));
      self->do_accept();
    });
  }

  // The owner's end of the server: nothing is accepted or retried again.
  void close_all() {
    closed = true;
    error_code ignored;
    acceptor.close(ignored);
    retry_timer.cancel();
    accept_retry_timer.cancel();
    manager.stop_all();
  }

  // Queues one frame for every client; the caller holds the manager's mutex.
  void queue_for_all(const std::shared_ptr<const std::string>& frame) {
    for (const auto& c : manager.connections()) {
      if (c->closed) continue;
      try {
        // One frame always fits an empty queue.
        if (!c->queue.empty() && c->queued_bytes + frame->size() > kClientQueueLimit) {
          manager.fail(*c, asio::error::no_buffer_space);
          continue;
        }
        c->queue.push_back(frame);
        c->queued_bytes += frame->size();
        if (!c->writing) start_write(c);
      } catch (const std::exception& e) {
        manager.log(std::string("Interface write: ") + e.what() + "\n");
      }
    }
    manager.sweep();
  }

  // Clients that fail in the handlers of one round (all the clients that left
  // before the same frame) are removed by one sweep after them.
  void schedule_sweep() {
    if (sweep_posted) return;
    sweep_posted = true;
    asio::post(io, [self = shared_from_this()] {
      std::lock_guard<std::recursive_mutex> lock(self->manager.mutex);
      self->sweep_posted = false;
      if (!self->destroyed) self->manager.sweep();
    });
  }

  // Writes the front frame of the client's queue, under a deadline.
  void start_write(const std::shared_ptr<client_connection>& c) {
    c->writing = true;
    const std::uint64_t number = ++c->write_number;
    c->deadline.expires_after(kClientSendDeadline);
    c->deadline.async_wait([self = shared_from_this(), c, number](const error_code& ec) {
      std::lock_guard<std::recursive_mutex> lock(self->manager.mutex);
      if (self->destroyed || ec || c->closed || !c->writing || c->write_number != number) return;
      self->manager.fail(*c, asio::error::timed_out);
      self->schedule_sweep();
    });
    asio::async_write(c->socket, asio::buffer(*c->queue.front()), whole_write(),
                      [self = shared_from_this(), c](const error_code& ec, std::size_t) {
                        std::lock_guard<std::recursive_mutex> lock(self->manager.mutex);
                        if (self->destroyed || c->closed) return;
                        c->deadline.cancel();
                        c->writing = false;
                        if (ec) {
                          self->manager.fail(*c, ec);
                          self->schedule_sweep();
                          return;
                        }
                        c->queued_bytes -= c->queue.front()->size();
                        c->queue.pop_front();
                        if (!c->queue.empty()) self->start_write(c);
                      });
  }
};

tcp_server::tcp_server(asio::io_context& io) : m_impl(std::make_shared<impl>(io)) {}

tcp_server::~tcp_server() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_impl->manager.mutex);
    m_impl->destroyed = true;  // from now on no handler does anything
  }
  // Sockets and timers are used on the I/O thread only: a
  // write in progress there touches its socket outside any lock of ours.
  asio::dispatch(m_impl->io, [impl = m_impl] {
    std::lock_guard<std::recursive_mutex> lock(impl->manager.mutex);
    try {
      impl->retry_timer.cancel();
      impl->accept_retry_timer.cancel();
    } catch (const std::exception&) {
    }
    error_code ignored;
    impl->manager.drop_all();
    impl->acceptor.close(ignored);
  });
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
  if (m_impl->closed) return;
  m_impl->listen_or_retry();
}

void tcp_server::stop() {
  asio::dispatch(m_impl->io, [impl = m_impl] {
    std::lock_guard<std::recursive_mutex> lock(impl->manager.mutex);
    if (impl->destroyed) return;
    error_code ec;
    impl->acceptor.cancel(ec);
    if (ec) std::cerr << boost::system::system_error(ec, "cancel").what();
    impl->acceptor.close(ec);
  });
}

void tcp_server::close() {
  asio::dispatch(m_impl->io, [impl = m_impl] {
    std::lock_guard<std::recursive_mutex> lock(impl->manager.mutex);
    if (impl->destroyed || impl->closed) return;
    impl->close_all();
  });
}

void tcp_server::write(std::string bytes) {
  write(std::make_shared<const std::string>(std::move(bytes)));
}

void tcp_server::write(std::shared_ptr<const std::string> frame) {
  if (!frame || frame->empty()) throw std::runtime_error("Invalid datagram in client_connection::write()");
  // Queued at once when called on the I/O thread (as the datagram callback
  // does), else handed to it.
  asio::dispatch(m_impl->io, [impl = m_impl, frame = std::move(frame)] {
    std::lock_guard<std::recursive_mutex> lock(impl->manager.mutex);
    if (impl->destroyed || impl->manager.connections().empty()) return;
    try {
      impl->queue_for_all(frame);
    } catch (const std::exception& e) {
      impl->callbacks.log(std::string("Exception in write datagram: ") + e.what());
    }
  });
}

}  // namespace wexa::pusocktcp
