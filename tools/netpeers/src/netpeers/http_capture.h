#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request
// (method, target, headers, body by Content-Length) and answers each with a
// set status and body. Keeps connections open between requests; every wait is
// bounded and the destructor stops all threads.

#include "netpeers/netpeers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace netpeers {

struct http_request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Value of a header (name compared without case), "" when absent.
  std::string header(const std::string& name) const;
};

class http_capture {
 public:
  explicit http_capture(std::uint16_t port = 0);  // throws std::runtime_error
  ~http_capture();
  http_capture(const http_capture&) = delete;
  http_capture& operator=(const http_capture&) = delete;

  std::uint16_t port() const { return m_listener.port(); }
  // The answer to the following requests (default 200 with an empty body).
  void set_reply(int status, std::string body = std::string());
  // Waits until at least n requests have arrived.
  bool wait_requests(std::size_t n, milliseconds timeout);
  std::vector<http_request> requests() const;
  void stop();

 private:
  void accept_loop();
  void serve(tcp_stream stream);

  tcp_listener m_listener;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<http_request> m_requests;
  int m_status = 200;
  std::string m_body;
  std::vector<std::thread> m_clients;  // under m_mutex
  std::thread m_acceptor;
};

}  // namespace netpeers
