#pragma once
// Client of the sounder's datagram stream: connects to the datagram source,
// cuts the byte stream into vhall datagrams by their leading length field,
// hands each one to its owner and reconnects every 5 s while the connection
// is down.

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pusocktcp/socket_callbacks.h"

namespace wexa::pusocktcp {

// Takes a newly allocated byte string: the callee owns it and must delete it.
using datagram_callback = std::function<void(std::string*)>;

// Limits of the length field: a datagram is at least its own 4-byte length
// and at most what the receive buffer holds.
constexpr std::int32_t kMinDatagramLength = 4;
constexpr std::int32_t kMaxDatagramLength = 0x4FFFF;  // 327 679

class tcp_client;

class tcp_client_handle {
 public:
  // Opens the socket and arms the 5 s reconnect timer; holds the I/O context's
  // run loop open for as long as the handle exists.
  explicit tcp_client_handle(boost::asio::io_context& io);
  ~tcp_client_handle();
  tcp_client_handle(const tcp_client_handle&) = delete;
  tcp_client_handle& operator=(const tcp_client_handle&) = delete;

  // Set both before connect().
  void set_datagram_callback(datagram_callback callback);
  void set_log_callback(log_callback callback);

  // Flow control: with a high-water mark, the client stops reading from the
  // source once the bytes of the datagrams it has handed over and that the
  // owner has not yet released reach the mark (the datagram that reaches it
  // is still delivered), and reads on once releases bring them down to the
  // low-water mark. Nothing is dropped: while it waits, the socket's buffer
  // and the source's own hold what comes, and the source is slowed by TCP.
  // A high-water mark of 0 (the default) reads without limit. Set before
  // connect(); low is kept below high.
  void set_water_marks(std::size_t high, std::size_t low);
  // Any thread: the owner is done with `bytes` of the datagrams handed over
  // (the whole length of each).
  void release(std::size_t bytes);
  // Bytes handed over and not released.
  std::int64_t outstanding() const;
  // From the datagram callback only (the I/O thread): a string handed over
  // that the owner no longer needs; the next datagram is read into it, so a
  // steady stream neither allocates nor clears a new string for each.
  void recycle(std::unique_ptr<std::string> datagram);

  // Address text "host:port" (IPv4). Resolves on the caller's thread: an
  // address without ':' raises std::invalid_argument, a failed resolution a
  // boost::system::system_error. The connection itself runs on the I/O thread.
  void connect(const std::string& address);

  // Stops the client for good: no datagram is delivered once it has
  // returned, except one whose callback had already begun on the I/O thread
  // (an owner that goes away stops the I/O context first). The close of the
  // socket and the timer runs on the I/O thread.
  void stop();

  struct state;

 private:
  std::shared_ptr<state> m_state;
};

}  // namespace wexa::pusocktcp
