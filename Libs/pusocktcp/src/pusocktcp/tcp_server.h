#pragma once
// TCP server that accepts any number of local clients and writes the same
// bytes to all of them; it never reads from a client. The system runs one for
// the ping stream on "127.0.0.1:25123".

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pusocktcp/socket_callbacks.h"

namespace wexa::pusocktcp {

// Takes the list of all connected clients, one "address:port" entry each.
using connections_callback = std::function<void(std::vector<std::string>)>;

// Writes never wait for a client: each client has its own queue of frames,
// sent asynchronously on the I/O context. A client that has not taken a frame
// within kClientSendDeadline (its write failing with "timed out"), or whose
// queue would grow beyond kClientQueueLimit bytes (failing with "no buffer
// space"), is treated as a failed write: logged, closed and removed. A slow
// or stalled client therefore costs neither the I/O thread nor the others.
constexpr std::chrono::milliseconds kClientSendDeadline{3000};
constexpr std::size_t kClientQueueLimit = 16u * 1024u * 1024u;

// Pause before the next accept after a failed one (out of descriptors, for
// example), so that a lasting failure does not spin the I/O thread.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

class tcp_server {
 public:
  explicit tcp_server(boost::asio::io_context& io);
  // No callback runs once it has returned (except one already running on the
  // I/O thread); the sockets are closed on the I/O thread.
  ~tcp_server();
  tcp_server(const tcp_server&) = delete;
  tcp_server& operator=(const tcp_server&) = delete;

  // Set both before start().
  void set_connections_callback(connections_callback callback);
  void set_log_callback(log_callback callback);

  // Address text "host:port". Listens, or retries every 5 s until it can.
  // The process's signals are left to its owner, which closes the server as
  // part of its own shutdown.
  void start(std::string address);

  // Closes the listening socket; connected clients stay. Done on the I/O
  // thread: at once when called there.
  void stop();

  // Ends the server for good: closes the listening socket and every client
  // (the connections callback gets the empty list) and stops retrying. Done
  // on the I/O thread: at once when called there.
  void close();

  // Queues the bytes, unchanged, for every connected client and returns; they
  // go out in order, one copy shared by all clients. A client whose write
  // fails, misses the deadline or overflows its queue is logged, closed and
  // removed; removals are reported once per batch. Called on the I/O thread
  // (as the system does) the bytes are queued before it returns; from another
  // thread they are handed to the I/O thread. An empty string raises
  // std::runtime_error.
  void write(std::string bytes);
  // The same for bytes the caller shares (not empty, not null); the server
  // holds them until the last client has been written.
  void write(std::shared_ptr<const std::string> bytes);

  struct impl;

 private:
  std::shared_ptr<impl> m_impl;
};

}  // namespace wexa::pusocktcp
