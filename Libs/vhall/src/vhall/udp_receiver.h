#pragma once
// UDP socket bound to a local port that receives datagrams continuously on
// a shared I/O context and hands each one, with its sender, to its owner.
// The system's command socket for telegrams, tide lines and route sentences.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "pusocktcp/socket_callbacks.h"

namespace vhall {

constexpr std::size_t kUdpDatagramCapacity = 65535;

// The first 65 535 bytes of the receive buffer; only the first `count` bytes
// are the datagram, the rest is stale. Texts in it are not terminated.
using udp_datagram = std::array<char, kUdpDatagramCapacity>;

// Takes a copy of the buffer, the number of valid bytes and the sender, so
// that the owner can drop datagrams from senders it does not accept.
using udp_datagram_callback =
    std::function<void(udp_datagram bytes, std::size_t count, const boost::asio::ip::udp::endpoint& sender)>;

class udp_receiver;

class udp_receiver_handle {
 public:
  // Opens an IPv4 UDP socket at once, unbound.
  explicit udp_receiver_handle(boost::asio::io_context& io);
  ~udp_receiver_handle();
  udp_receiver_handle(const udp_receiver_handle&) = delete;
  udp_receiver_handle& operator=(const udp_receiver_handle&) = delete;

  // Both must be set before the I/O context runs the first completion.
  void set_datagram_callback(udp_datagram_callback callback);
  void set_log_callback(wexa::pusocktcp::log_callback callback);

  // Binds to 0.0.0.0 at the port (address reuse on, 32 000 000-byte receive
  // buffer) and starts receiving. Raises boost::system::system_error
  // ("set_option", "bind").
  void start(std::uint16_t port);

  // No datagram is delivered once it has returned, except one whose callback
  // had already begun on the I/O thread: an owner that goes away stops the
  // I/O context (or calls this on the I/O thread) first. The socket is
  // closed on the receiver's strand.
  void stop();

  struct state;

 private:
  std::shared_ptr<state> m_state;
};

}  // namespace vhall
