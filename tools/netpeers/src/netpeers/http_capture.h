#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: it records every request
// (method, target, headers, body by Content-Length, the client's port) and
// answers each with a set status and body. Keeps connections open between
// requests; every wait is bounded and the destructor stops all threads.
//
// A policy may choose per request what the server does instead: answer
// (optionally after a delay), close the connection without answering, or
// hold it open and never answer; send bytes of its own in place of the
// reply (a faulty gateway), or close the connection when it stays idle for a
// while after the reply (with a reset or a plain close). Every connection
// can be closed at once, as a server process that ends closes them, and the
// server can take its connections slowly. For long runs the requests can be
// counted without keeping them (a callback sees each one).

#include "netpeers/netpeers.h"

#include <atomic>
#include <condition_variable>
#include <functional>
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
  std::uint16_t client_port = 0;  // the client's end of the connection
  std::size_t connection = 0;     // connections counted from 0 in order of acceptance
  // Value of a header (name compared without case), "" when absent.
  std::string header(const std::string& name) const;
};

// What the server does with one request.
struct http_answer {
  enum class action { reply, close, hold };
  action what = action::reply;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string headers;                            // further header lines of the reply, each ending in CR LF
  milliseconds delay{0};                          // before the reply
  // When not empty: these bytes go out in place of the reply built from
  // status, content type and body, one part after the other with `pause`
  // between them; then the connection is served on (reply), closed or held
  // open as `what` says.
  std::vector<std::string> raw;
  milliseconds pause{0};
  // After the reply: the connection is closed when no next request has
  // begun to arrive within this time (0: it stays open). The close lands
  // close_lag after that, and a request that arrives meanwhile is not read.
  milliseconds idle_close{0};
  milliseconds close_lag{0};
  // The idle close is a plain one: the server half-closes the connection
  // (its FIN) and leaves a request that came meanwhile unread, as a server
  // that stops reading an idle connection and ends its side does; the
  // connection is let go once the client has closed its side.
  bool plain_close = false;
  // After the reply: the next request on the connection is not read; the
  // connection is closed with it unread as soon as it begins to arrive
  // (which resets it), as a server's idle close that crossed it would.
  bool reset_next = false;
};

class http_capture {
 public:
  // index: the request's number in order of arrival, from 0.
  using policy = std::function<http_answer(const http_request&, std::size_t index)>;

  // backlog: the listening socket's queue of connections not yet accepted.
  explicit http_capture(std::uint16_t port = 0, int backlog = 16);  // throws std::runtime_error
  ~http_capture();
  http_capture(const http_capture&) = delete;
  http_capture& operator=(const http_capture&) = delete;

  std::uint16_t port() const { return m_listener.port(); }
  // The answer to the following requests (default 200 with an empty body).
  void set_reply(int status, std::string body = std::string());
  // Chooses the answer per request (replaces set_reply's answer while set).
  void set_policy(policy p);
  // false: requests are counted and shown to the observer but not kept.
  void keep_requests(bool keep);
  // Sees every request as it arrives (on the connection's thread).
  void set_observer(std::function<void(const http_request&)> observer);
  // Sees each connection taken (true) and let go (false), by its number.
  void set_connection_observer(std::function<void(std::size_t connection, bool open)> observer);
  // Waits until at least n requests have arrived.
  bool wait_requests(std::size_t n, milliseconds timeout);
  std::vector<http_request> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  // Connections the server holds now (accepted and not yet closed by either side).
  std::size_t open_connections() const;
  // The most it held at once.
  std::size_t most_open_connections() const;
  // Takes no more connections (the listening socket is closed, so connects
  // are refused); those open are served on.
  void stop_accepting();
  // Listens on its port again and takes connections, after stop_accepting.
  void accept_again();
  // Closes every connection open now at once, as the end of a server
  // process does: with a reset, or with a plain close (FIN). What they were
  // doing ends; the server goes on taking connections.
  void drop_connections(bool reset);
  // After each connection it accepts, the server takes no other for this
  // long (a server slow to take connections; 0: none).
  void set_accept_pause(milliseconds pause);
  void stop();

 private:
  void accept_loop();
  struct halt;  // what ends a connection's waits
  void serve(tcp_stream& stream, std::size_t connection, const halt& cut);

  tcp_listener m_listener;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_accepting{true};
  bool m_listening = true;  // under m_mutex
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<http_request> m_requests;
  std::size_t m_count = 0;
  std::size_t m_connections = 0;
  std::size_t m_open = 0;
  std::size_t m_most_open = 0;
  const int m_backlog;
  std::vector<int> m_fds;  // of the connections open, until their streams close
  std::atomic<unsigned> m_drops{0};  // times every connection was dropped
  bool m_reset_drops = false;        // under m_mutex: with a reset
  milliseconds m_accept_pause{0};
  bool m_keep = true;
  int m_status = 200;
  std::string m_body;
  policy m_policy;
  std::function<void(const http_request&)> m_observer;
  std::function<void(std::size_t, bool)> m_connection_observer;
  std::vector<std::thread> m_clients;  // under m_mutex
  std::thread m_acceptor;
};

}  // namespace netpeers
