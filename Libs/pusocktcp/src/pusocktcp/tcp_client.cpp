#include "pusocktcp/tcp_client.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "pusocktcp/split_trimmed.h"

namespace wexa::pusocktcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr int kSocketBufferSize = 67108864;  // 64 MiB
constexpr std::chrono::seconds kReconnectInterval{5};
constexpr std::size_t kLengthFieldSize = 4;
}  // namespace

// Reads the stream on the I/O thread. Every pending handler holds the client;
// once it is stopped every handler returns at once.
class tcp_client : public std::enable_shared_from_this<tcp_client> {
 public:
  using callbacks_type = socket_callbacks<datagram_callback>;

  tcp_client(asio::io_context& io, std::shared_ptr<callbacks_type> callbacks)
      : m_io(io),
        m_socket(io),
        m_callbacks(std::move(callbacks)),
        m_timer(io) {}

  std::atomic<bool> stopped{false};
  bool disconnected = false;
  // Flow control (see tcp_client_handle::set_water_marks).
  std::size_t high_water = 0;
  std::size_t low_water = 0;
  std::atomic<std::int64_t> outstanding{0};
  std::atomic<bool> parked{false};  // reading waits for releases

  // Any thread. The release that brings the bytes down to the low-water
  // mark while reading waits starts it again, on the I/O thread.
  void release(std::size_t bytes) {
    const std::int64_t left = outstanding.fetch_sub(static_cast<std::int64_t>(bytes)) - static_cast<std::int64_t>(bytes);
    if (left <= static_cast<std::int64_t>(low_water) && parked.load() && parked.exchange(false)) {
      asio::post(m_io, [self = shared_from_this()]() {
        if (self->stopped) return;
        self->do_read_header();
      });
    }
  }

  // Construction-time work that needs shared ownership.
  void start() {
    open_socket();
    arm_reconnect_timer();
  }

  // Caller's thread: resolves, then starts connecting on the I/O thread.
  void connect(const std::string& address) {
    const std::vector<std::string> parts = split_trimmed(address, ':');
    if (parts.size() < 2) throw std::invalid_argument("Client: address without port: " + address);
    tcp::resolver resolver(m_io);
    const auto results = resolver.resolve(tcp::v4(), parts[0], parts[1]);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) throw boost::system::system_error(asio::error::host_not_found, "resolve");
    asio::post(m_io, [self = shared_from_this(), address, endpoints]() {
      if (self->stopped) return;
      self->m_address = address;
      self->m_endpoints = endpoints;
      self->connect_endpoint(0);
    });
  }

  // I/O thread: the close that stop() posts.
  void close() {
    stopped = true;
    error_code ec;
    if (m_socket.is_open()) {
      m_socket.cancel(ec);
      if (ec) std::cerr << boost::system::system_error(ec, "cancel").what();
    }
    m_socket.close(ec);
    try {
      m_timer.cancel();
    } catch (const std::exception&) {
    }
  }

  // On the I/O thread: the next datagram is read into this string.
  void recycle(std::unique_ptr<std::string> datagram) { m_spare = std::move(datagram); }

 private:
  void log(const std::string& text) const { m_callbacks->log(text); }

  void open_socket() {
    if (m_socket.is_open()) return;
    try {
      m_socket.open(tcp::v4());
      m_socket.set_option(asio::socket_base::send_buffer_size(kSocketBufferSize));
      m_socket.set_option(asio::socket_base::receive_buffer_size(kSocketBufferSize));
      m_socket.set_option(asio::socket_base::reuse_address(true));
      m_socket.set_option(asio::socket_base::keep_alive(true));
    } catch (const std::exception& e) {
      log(std::string("Exception: ") + e.what());
    }
  }

  void close_socket() {
    error_code ignored;
    if (m_socket.is_open()) m_socket.close(ignored);
  }

  // Tries the resolved endpoints in order on the socket as opened (keeping
  // its options) until one connects.
  void connect_endpoint(std::size_t index) {
    open_socket();
    m_socket.async_connect(m_endpoints[index], [self = shared_from_this(), index](const error_code& ec) {
      if (self->stopped) return;
      if (ec) {
        if (index + 1 < self->m_endpoints.size()) {
          self->close_socket();
          self->connect_endpoint(index + 1);
          return;
        }
        self->log("Client: Failed to connect to " + self->m_address);
        self->disconnected = true;
        self->close_socket();
        return;
      }
      self->log("Client: Connected to " + self->m_address);
      self->disconnected = false;
      self->read_next();
    });
  }

  void arm_reconnect_timer() {
    m_timer.expires_after(kReconnectInterval);
    m_timer.async_wait([self = shared_from_this()](const error_code& ec) {
      if (self->stopped || ec) return;
      self->check_reconnect();
      self->arm_reconnect_timer();
    });
  }

  void check_reconnect() {
    if (!disconnected || m_endpoints.empty()) return;
    // The attempt is in flight from here on; its failure marks the client
    // disconnected again, so attempts never overlap on the socket.
    disconnected = false;
    open_socket();
    const tcp::endpoint& first = m_endpoints.front();
    error_code ec;
    log("Reconnecting to server: " + first.address().to_string(ec) + ":" + std::to_string(first.port()));
    connect_endpoint(0);
  }

  void do_read_header() {
    asio::async_read(m_socket, asio::buffer(m_length_field, kLengthFieldSize),
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (self->stopped) return;
                       if (ec) {
                         self->read_failed("Client: Error in do_read_header " + ec.message());
                         return;
                       }
                       const auto* b = reinterpret_cast<const unsigned char*>(self->m_length_field);
                       const std::uint32_t raw = static_cast<std::uint32_t>(b[0]) |
                                                 (static_cast<std::uint32_t>(b[1]) << 8) |
                                                 (static_cast<std::uint32_t>(b[2]) << 16) |
                                                 (static_cast<std::uint32_t>(b[3]) << 24);
                       std::int32_t length;
                       std::memcpy(&length, &raw, sizeof length);
                       if (length < kMinDatagramLength || length > kMaxDatagramLength) {
                         // Nothing after a bad length can be trusted to be in step.
                         self->read_failed("Client: Error in do_read_header Invalid datagram length: " +
                                           std::to_string(length));
                         return;
                       }
                       // The body is read straight into the string handed over: no copy
                       // of the datagram on this thread.
                       if (self->m_spare) {
                         // Only what grows beyond the last datagram's length is cleared.
                         self->m_datagram = std::move(self->m_spare);
                         self->m_datagram->resize(static_cast<std::size_t>(length));
                       } else {
                         self->m_datagram.reset(new std::string(static_cast<std::size_t>(length), '\0'));
                       }
                       std::memcpy(&(*self->m_datagram)[0], self->m_length_field, kLengthFieldSize);
                       self->do_read_body();
                     });
  }

  void do_read_body() {
    asio::async_read(m_socket, asio::buffer(&(*m_datagram)[kLengthFieldSize], m_datagram->size() - kLengthFieldSize),
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (self->stopped) return;
                       if (ec) {
                         self->read_failed("Client: Error in do_read_body(): " + ec.message());
                         return;
                       }
                       self->deliver();
                       if (self->stopped) return;
                       self->read_next();
                     });
  }

  // The next datagram, unless what the owner holds has reached the
  // high-water mark: then reading waits for the release that brings it down
  // to the low-water mark. Parking and releasing each look at the other's
  // change after making their own, so one of them always sees both.
  void read_next() {
    if (high_water > 0 && outstanding.load() >= static_cast<std::int64_t>(high_water)) {
      parked.store(true);
      if (outstanding.load() > static_cast<std::int64_t>(low_water)) return;
      // Released meanwhile: read on here unless a release has taken it.
      if (!parked.exchange(false)) return;
    }
    do_read_header();
  }

  void read_failed(const std::string& text) {
    log(text);
    disconnected = true;
    close_socket();
  }

  // The datagram read, in its own heap string, owned by the callee from here on.
  void deliver() {
    std::unique_ptr<std::string> datagram = std::move(m_datagram);
    if (!m_callbacks->event_callback) return;
    // Counted with or without a mark: the owner reads how far behind it is.
    outstanding.fetch_add(static_cast<std::int64_t>(datagram->size()));
    m_callbacks->event_callback(datagram.release());
  }

  asio::io_context& m_io;
  tcp::socket m_socket;
  std::shared_ptr<callbacks_type> m_callbacks;
  char m_length_field[kLengthFieldSize] = {};
  std::unique_ptr<std::string> m_datagram;  // the datagram being read
  std::unique_ptr<std::string> m_spare;     // given back by the owner, read into next
  std::vector<tcp::endpoint> m_endpoints;
  asio::steady_timer m_timer;
  std::string m_address;
};

struct tcp_client_handle::state {
  explicit state(asio::io_context& context)
      : io(context),
        guard(asio::make_work_guard(context)),
        callbacks(std::make_shared<tcp_client::callbacks_type>()),
        client(std::make_shared<tcp_client>(context, callbacks)) {}

  asio::io_context& io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::shared_ptr<tcp_client::callbacks_type> callbacks;
  std::shared_ptr<tcp_client> client;
};

tcp_client_handle::tcp_client_handle(asio::io_context& io) : m_state(std::make_shared<state>(io)) {
  m_state->client->start();
}

tcp_client_handle::~tcp_client_handle() {
  stop();
}

void tcp_client_handle::set_datagram_callback(datagram_callback callback) {
  m_state->callbacks->event_callback = std::move(callback);
}

void tcp_client_handle::set_log_callback(log_callback callback) {
  m_state->callbacks->log_cb = std::move(callback);
}

void tcp_client_handle::set_water_marks(std::size_t high, std::size_t low) {
  m_state->client->high_water = high;
  m_state->client->low_water = high > 0 ? std::min(low, high - 1) : 0;
}

void tcp_client_handle::release(std::size_t bytes) { m_state->client->release(bytes); }

std::int64_t tcp_client_handle::outstanding() const { return m_state->client->outstanding.load(); }

void tcp_client_handle::recycle(std::unique_ptr<std::string> datagram) {
  if (datagram) m_state->client->recycle(std::move(datagram));
}

void tcp_client_handle::connect(const std::string& address) {
  m_state->client->connect(address);
}

void tcp_client_handle::stop() {
  m_state->client->stopped = true;
  asio::post(m_state->io, [client = m_state->client]() { client->close(); });
}

}  // namespace wexa::pusocktcp
