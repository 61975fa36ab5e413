#pragma once
// TCP server that accepts any number of local clients and writes the same
// bytes to all of them; it never reads from a client. The system runs one for
// the ping stream on "127.0.0.1:25123".

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pusocktcp/socket_callbacks.h"

namespace wexa::pusocktcp {

// Takes the list of all connected clients, one "address:port" entry each.
using connections_callback = std::function<void(std::vector<std::string>)>;

// Longest time one frame may take to reach one client. A client that does not
// take its bytes within it is treated as a failed write and removed, so a
// client that stops reading cannot hold up the I/O thread.
constexpr std::chrono::milliseconds kClientSendDeadline{3000};

class tcp_server {
 public:
  explicit tcp_server(boost::asio::io_context& io);
  ~tcp_server();
  tcp_server(const tcp_server&) = delete;
  tcp_server& operator=(const tcp_server&) = delete;

  // Set both before start().
  void set_connections_callback(connections_callback callback);
  void set_log_callback(log_callback callback);

  // Address text "host:port". Waits once for SIGINT/SIGTERM (which close the
  // server and all its clients), then listens, or retries every 5 s until it
  // can. Raises a boost::system::system_error ("add") when the signals
  // cannot be registered.
  void start(std::string address);

  // Closes the listening socket; connected clients stay.
  void stop();

  // Sends the bytes unchanged to every connected client before it returns.
  // A client whose write fails (or misses the send deadline) is logged,
  // closed and removed. An empty string raises std::runtime_error.
  void write(std::string bytes);

  struct impl;

 private:
  std::shared_ptr<impl> m_impl;
};

}  // namespace wexa::pusocktcp
