/*
 * Receives UDP datagrams without pause on a bound socket and passes each one to the owner's
 * callback. The handle owns a state that holds the receiver and the callback set it shares, so
 * callbacks set after construction still reach the receiver. start binds the socket and posts the
 * first receive on the strand. Each completion delivers its datagram and starts the next receive,
 * so one receive at most is outstanding. stop sets the stopped flag at once and closes the socket
 * on the strand, which ends the chain.
 */
#include "vhall/udp_receiver.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstring>
#include <iostream>
#include <string>

namespace vhall {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;
using callbacks_type = wexa::pusocktcp::socket_callbacks<udp_datagram_callback>;

namespace {
constexpr int kReceiveBufferSize = 32000000;
}

// Every socket operation after start runs on the strand; each pending
// completion holds the receiver.
class udp_receiver : public std::enable_shared_from_this<udp_receiver> {
 public:
  udp_receiver(asio::io_context& io, std::shared_ptr<callbacks_type> callbacks)
      : m_strand(asio::make_strand(io)), m_socket(io), m_callbacks(std::move(callbacks)) {
    // Raises boost::system::system_error when the socket cannot open, so no handle exists without
    // one.
    m_socket.open(udp::v4());
  }

  std::atomic<int> stopped{0};

  void start(std::uint16_t port) {
    log("Set reuse_address to true");
    m_socket.set_option(asio::socket_base::reuse_address(true));
    log("Bind to input port " + std::to_string(port));
    m_socket.bind(udp::endpoint(udp::v4(), port));
    log("Bound to input port");
    m_socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferSize));
    log("UDP receive starting");
    asio::post(m_strand, [self = shared_from_this()] { self->do_receive(); });
  }

  void stop() {
    stopped = 1;
    asio::post(m_strand, [self = shared_from_this()] {
      error_code ec;
      self->m_socket.close(ec);
      if (ec) std::cerr << boost::system::system_error(ec, "close").what();
    });
  }

 private:
  void log(const std::string& text) const { m_callbacks->log(text); }

  void do_receive() {
    if (stopped || !m_socket.is_open()) return;
    m_socket.async_receive_from(
        asio::buffer(m_buffer.data(), kUdpDatagramCapacity), m_sender,
        asio::bind_executor(m_strand, [self = shared_from_this()](const error_code& ec, std::size_t count) {
          // Checked first: once stop has run, a completion that was already queued delivers
          // nothing and ends the chain, even before the close has run.
          if (self->stopped) return;
          // Failed and zero-length receives deliver nothing, but the next receive is still
          // started; after the close, do_receive finds the socket shut and stops.
          if (!ec && count > 0) self->deliver(count);
          self->do_receive();
        }));
  }

  void deliver(std::size_t count) const {
    if (!m_callbacks->event_callback) return;
    udp_datagram copy;
    // The callback gets an array of its own while the next receive reuses m_buffer; bytes past
    // `count` are stale.
    std::memcpy(copy.data(), m_buffer.data(), kUdpDatagramCapacity);
    m_callbacks->event_callback(copy, count, m_sender);
  }

  asio::strand<asio::io_context::executor_type> m_strand;
  udp::socket m_socket;
  std::shared_ptr<callbacks_type> m_callbacks;
  std::array<char, kUdpDatagramCapacity + 1> m_buffer{};
  udp::endpoint m_sender;
};

struct udp_receiver_handle::state {
  explicit state(asio::io_context& context)
      : io(context),
        callbacks(std::make_shared<callbacks_type>()),
        receiver(std::make_shared<udp_receiver>(context, callbacks)) {}
  asio::io_context& io;
  std::shared_ptr<callbacks_type> callbacks;
  std::shared_ptr<udp_receiver> receiver;
};

udp_receiver_handle::udp_receiver_handle(asio::io_context& io) : m_state(std::make_shared<state>(io)) {}

// The receiver outlives the handle for as long as the posted close or a pending completion still
// holds it.
udp_receiver_handle::~udp_receiver_handle() { m_state->receiver->stop(); }

void udp_receiver_handle::set_datagram_callback(udp_datagram_callback callback) {
  m_state->callbacks->event_callback = std::move(callback);
}

void udp_receiver_handle::set_log_callback(wexa::pusocktcp::log_callback callback) {
  m_state->callbacks->log_cb = std::move(callback);
}

void udp_receiver_handle::start(std::uint16_t port) { m_state->receiver->start(port); }

void udp_receiver_handle::stop() { m_state->receiver->stop(); }

}  // namespace vhall
