#pragma once
// A fast HTTP/1.1 stand-in on 127.0.0.1 for peers that only need answers (a
// grid-engine gateway under load, say): a few threads, each with its own
// listening socket on the port (the kernel spreads the connections) and an
// epoll loop over its connections. Bodies are read by Content-Length or in
// chunks and counted, not kept: an observer sees each request's method,
// target, body size and the first bytes of its body. Connections stay open
// as long as the client keeps them. Each request is answered as the answer
// chosen for its target says: at once or after a delay, not at all with the
// connection closed, or never (held open).
//
// For tests that check what was sent (headers, whole bodies), http_capture.h
// records every request instead.
//
//   netpeers::http_stub stub({9091, 2, 32},
//       [](std::string_view target) { return target.find("signup") != target.npos ? json : plain; },
//       [&](const netpeers::http_stub::seen& r) { ... });   // on the stub's threads
//   ... stub.counts().requests ...

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace netpeers {

class http_stub {
 public:
  struct answer {
    enum class action { reply, close, hold };
    action what = action::reply;
    int status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    std::chrono::milliseconds delay{0};  // before the reply
  };

  // What the stub saw of one request that was read whole (valid during the
  // call only).
  struct seen {
    std::string_view method;
    std::string_view target;
    std::uint64_t body_size = 0;
    std::string_view body_start;  // the first bytes of the body, at most options::body_prefix
  };

  struct options {
    std::uint16_t port = 0;       // 0: an ephemeral one (see port())
    int threads = 1;              // listening sockets and loops
    std::size_t body_prefix = 64; // bytes of each body shown to the observer
    int backlog = 4096;           // each listening socket's queue of connections not yet accepted
    // A connection that stays idle this long after a reply (no next request
    // begun) is closed (0: it stays open).
    std::chrono::milliseconds idle_close{0};
  };

  struct counts {
    std::uint64_t requests = 0;         // read whole
    std::uint64_t body_bytes = 0;
    std::uint64_t connections = 0;      // accepted
    std::uint64_t protocol_errors = 0;  // connections closed on what could not be read as HTTP/1.1
  };

  // Chooses the answer for a request when its head has been read; without
  // one every request gets 200 with an empty body.
  using chooser = std::function<answer(std::string_view target)>;
  // Sees each request read whole, on the thread that read it.
  using observer = std::function<void(const seen&)>;

  explicit http_stub(options o, chooser choose = chooser(), observer observe = observer());  // throws std::runtime_error
  ~http_stub();
  http_stub(const http_stub&) = delete;
  http_stub& operator=(const http_stub&) = delete;

  std::uint16_t port() const { return m_port; }
  counts totals() const;
  // Processor time of the stub's threads (seconds).
  double cpu_seconds() const;
  // Ends the threads and closes every connection (also done by the destructor).
  void stop();

 private:
  struct worker;
  const chooser m_choose;
  const observer m_observe;
  std::uint16_t m_port = 0;
  std::vector<std::unique_ptr<worker>> m_workers;
};

}  // namespace netpeers
