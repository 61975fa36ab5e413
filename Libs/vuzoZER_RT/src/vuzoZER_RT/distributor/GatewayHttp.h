#pragma once
// HTTP/1.1 to the grid engine's gateway, for the data distributor's depth-data
// uploads and the control object's grid-engine requests.
//
// A request the gateway may have taken is never sent again: one that fails
// after it went out (closed without an answer, timed out, or anything else
// after its bytes left) is reported as failed. A general-purpose HTTP client
// may repeat such a request; here that would upload a ping twice or sign a
// mission off twice. The one request sent once more is one the gateway never
// took: a reset of a kept-alive connection before any byte of its reply is
// how a gateway's close of an idle connection shows when the request
// crossed it unread; that request goes out once more, on a new connection
// (a gateway that aborts a kept-alive connection on purpose after reading a
// request may so get it twice).
//
//   auto client = gateway::Client::create(settings);   // host, port, connections, time-out, byte bound
//   auto head = client->head("POST", "gridbuilder/depthdata?misson_id=A", "application/octet-stream");
//   if (!client->send({head, bytes, completion})) ...   // dropped: what waits would pass the bound
//   client->waitIdle(deadline);                          // queued and in flight
//
// Requests wait in one queue per client and go out on up to `connections`
// persistent connections, one request at a time on each (no pipelining), in
// the order they were queued. A request is given to a connection only when
// that connection is open and free: none waits for a connect, so a refused,
// slow or failed connect costs no request while other connections serve
// the queue. Connections are opened while requests wait and none is free,
// at the pace the gateway takes them: one at a time while none is open,
// then a few at a time, and after a failed connect only after a pause (a
// gateway with a small accept queue would drop a burst of connects and
// leave them to retry after seconds). `connections` bounds every connection
// the client holds, open or opening, the one kept to watch for the
// gateway's idle close included. Only when no connection is open and
// the last connect failed for the gateway's reason (refused, unreachable,
// no answer) is the gateway taken to be down: the requests queued before
// that connect began fail with its error; while one is open, they wait for
// it (the one kept to watch takes them at once). The upload connections
// leave the process the descriptors it needs: all clients together hold no more
// sockets than the descriptor limit leaves beside the process's other
// descriptors and a reserve; a connect that finds no descriptor fails no
// request (one that waits longer than its time-out with no connection at
// all does). A connection left idle is closed again: after 2 s, or after
// the gateway's Keep-Alive time-out, or well before the shortest idle time
// after which the gateway was seen closing one. That idle time is learned
// from the gateway's closes of connections that carried requests, a reset
// or a plain close, whether the connection was idle or a request crossed
// the close (the request is then lost after a plain close, as the gateway
// may have read it, and goes out once more after a reset), never from a
// restart of the gateway, which closes its connections whatever their idle
// time. It is the shortest such idle time, so that a gateway whose idle
// times vary from one connection to the next is held to its shortest; and
// it is held to only while the gateway is still seen closing idle
// connections (see Client::Learning in the source). send() only queues (a
// short lock, no I/O, no task per request); all network work runs on one
// gateway thread shared by every client of the process. A completion runs
// on that thread once per request: it must be short and must not wait. The
// request's time-out covers sending and the whole reply, and a connect's
// its connect.
//
// A reply is outside input: a body longer than the client's reply limit
// (declared in its header, or chunked, or up to the end of the connection)
// fails the request before more than that is read, and the bodies of all
// replies being read at once, by every client of the process, share one
// budget of 4 MB: a reply that would pass it fails its request; interim 1xx
// replies are skipped (a 101 fails the request); nothing a reply does, an
// exception included, leaves a connection busy.
//
// A client stays alive while it has work (or idle connections) on the
// gateway thread, so requests go on after their sender dropped its handle;
// close() drops what is queued and cuts what is in flight instead, and no
// completion runs after it.
//
// The reading of reply bodies (as JSON or text) and their shared budget are
// in GatewayReply.h. Also here: the time-out setting of grid-engine requests,
// and a gate that lets a message of one key through at most once per interval.

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boost {
namespace system {
class error_code;
}
}  // namespace boost

namespace gateway {

using Clock = std::chrono::steady_clock;

// What came of one request.
struct Outcome {
  bool replied = false;  // false: failed before a reply (error says why); it was not sent again
  int status = 0;
  bool hasContentType = false;
  std::string contentType;
  std::string body;
  std::string error;
  // The Content-Type, null when the reply had none (as the reply readers of GatewayReply.h take it).
  const std::string* contentTypeIfAny() const { return hasContentType ? &contentType : nullptr; }
};

// Runs on the gateway thread when a request has ended, replied or failed.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void done(const Outcome& outcome) = 0;
};
// A completion that calls fn.
std::shared_ptr<Completion> completion(std::function<void(const Outcome&)> fn);

// Request line and the fixed header lines of a request, ready to go out;
// shared by every request to the same target.
class RequestHead {
 public:
  const std::string& text() const { return m_text; }

 private:
  friend class Client;
  std::string m_text;
};

struct Request {
  std::shared_ptr<const RequestHead> head;
  QByteArray body;                         // shared, not copied
  std::shared_ptr<Completion> completion;  // may be null
};

struct Settings {
  std::string host = "127.0.0.1";  // an address or a name
  std::uint16_t port = 9091;
  std::string basePath = "/v1/qelgridengine/api";
  int connections = 1;  // at most this many at a time, opened as needed, closed when idle
  std::chrono::milliseconds timeout{30000};
  std::size_t maxBytes = 0;  // bound on the bytes of what waits, queued and in flight; 0: none
  // Longest reply body read; a longer one fails its request. All replies
  // being read share the process's reply budget besides.
  std::size_t maxReplyBytes = 4u << 20;
  // While more than half of maxBytes waits and the gateway is answering (a
  // request ended within the last 100 ms), a sender waits up to this long
  // for what waits to fall to half before its request is queued (or
  // dropped, past the bound). A sender faster than the gateway thread (a
  // backlog worked off at full speed) is so held to its pace instead of
  // losing requests; a gateway that does not answer costs no wait. 0: none.
  std::chrono::microseconds holdBack{0};
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(const Settings& settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The head of a request to basePath + "/" + target (the path and query,
  // percent-encoded; a leading "/" is dropped). Throws std::invalid_argument
  // for a method or target with blanks or control characters.
  std::shared_ptr<const RequestHead> head(const std::string& method, const std::string& target,
                                          const std::string& contentType = std::string()) const;
  // Queues the request, after waiting for room as holdBack says. False when
  // it would take what waits past maxBytes, or after close(): then nothing is
  // sent and no completion runs.
  bool send(Request request);
  // Waits until nothing is queued or in flight; false when something still is at the deadline.
  bool waitIdle(Clock::time_point deadline) const;
  std::size_t pending() const;       // queued and in flight
  std::size_t bytesWaiting() const;  // their bytes
  // Drops what is queued and cuts what is in flight (neither gets a
  // completion); returns how many requests that were.
  std::size_t close();
  const Settings& settings() const { return m_settings; }

 private:
  struct Connection;
  class Ending;
  // A request that waits for a connection.
  struct Waiting {
    Request request;
    std::uint64_t number = 0;  // in the order of queueing
    Clock::time_point since;   // queued
    bool resent = false;       // to go out once more, on a new connection
  };
  explicit Client(const Settings& settings);
  void pump();
  // A free connection that may carry a request (fresh: one that has carried
  // none yet); stale and closed ones are dropped on the way.
  std::shared_ptr<Connection> freeConnection(Clock::time_point now, bool fresh, bool spareFresh);
  void openConnections(Clock::time_point now);
  void connect(Clock::time_point now);
  // A connect has ended; stage: the step that failed, "resolve" or "connect".
  void connected(const std::shared_ptr<Connection>& c, const boost::system::error_code& ec,
                 const char* stage = "connect");
  void connectLater(Clock::time_point when);
  void start(const std::shared_ptr<Connection>& c, Waiting waiting);
  void transmit(const std::shared_ptr<Connection>& c, const std::shared_ptr<Ending>& ending);
  void readReply(const std::shared_ptr<Connection>& c, const std::shared_ptr<Ending>& ending);
  // A request that failed on its connection before any of its reply: a
  // close of a kept-alive connection that crossed it (reset or plain)
  // teaches the gateway's idle time; true when the request goes out once
  // more (after a reset).
  bool crossedClose(const std::shared_ptr<Connection>& c, const boost::system::error_code& ec);
  void finish(const std::shared_ptr<Connection>& c, Outcome outcome, bool reusable);
  // A request has ended: its completion (unless closed) and the counts.
  void settle(Request request, const Outcome* outcome);
  // Fails the waiting requests that `which` picks, with the outcome.
  void failWaiting(const std::function<bool(const Waiting&)>& which, const Outcome& outcome);
  // An idle connection: closed when the gateway closes it or when it has
  // been idle longer than is trusted.
  void rest(const std::shared_ptr<Connection>& c);
  void watchIdle(const std::shared_ptr<Connection>& c, std::uint64_t sequence);
  // Its idle spell ends (closed, or kept as the watch) once it is no longer trusted.
  void endIdleWhenUntrusted(const std::shared_ptr<Connection>& c, std::uint64_t sequence);
  void drop(const std::shared_ptr<Connection>& c);
  // The gateway closed the connection after this idle time.
  void noteClose(const Connection& c, Clock::time_point now, Clock::duration idle);
  // The longest idle time after which a connection is used again: what the
  // client trusts of any (baseIdle), or less by what it learned.
  static Clock::duration baseIdle(const Connection& c);
  Clock::duration trustedIdle(const Connection& c, Clock::time_point now);
  // An idle connection past its trust: kept, unused, as the watch over the
  // idle time learned when there is none (true), else to be closed.
  bool keepAsWatch(const std::shared_ptr<Connection>& c, Clock::time_point now);
  // The watch, to carry a request that no other connection can take now
  // (see Client::Learning in the source); null when it is not to.
  std::shared_ptr<Connection> watchToUse(Clock::time_point now);
  // A request that failed before its reply, and why (the time-out when it passed).
  Outcome failure(const char* stage, const boost::system::error_code& ec, const Connection& c) const;
  // Why a request whose time-out passed failed.
  std::string noReplyWithin() const;
  void closeConnections();

  const Settings m_settings;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_idle;
  std::deque<Waiting> m_queue;
  std::deque<Waiting> m_retry;  // to go out once more, on a new connection
  std::uint64_t m_queued = 0;   // requests queued so far (the next one's number)
  std::size_t m_pending = 0;
  std::size_t m_bytes = 0;
  mutable int m_waiters = 0;
  std::condition_variable m_room;  // what waits fell to half the bound, or closed
  int m_roomWaiters = 0;
  Clock::time_point m_lastEnd{};  // of the last request that ended (replied or failed)
  bool m_ended = false;           // one has
  bool m_wake = true;  // the gateway thread waits to be told of new work
  bool m_closed = false;
  // Gateway thread only.
  std::vector<std::shared_ptr<Connection>> m_connections;
  class Learning;  // of the gateway's idle time
  std::unique_ptr<Learning> m_learning;
  std::uint64_t m_connectionsMade = 0;
  struct Pacing;  // of the connects
  std::unique_ptr<Pacing> m_pacing;
};

// PAVR_GRIDENGINE_TIMEOUT_MS: the time-out of every grid-engine request, the
// depth-data uploads included (default 30000; outside 1 ... 3600000 the default, with a warning).
std::chrono::milliseconds requestTimeout();

// Lets a message of one key through at most once per interval and counts
// those held back in between (thread-safe).
class OncePerInterval {
 public:
  explicit OncePerInterval(std::chrono::milliseconds interval) : m_interval(interval) {}
  std::chrono::milliseconds interval() const { return m_interval; }
  // True when a message of the key may go now; heldBefore: how many of the
  // key were held back since the last one that went. label: kept with the
  // key for takeHeld.
  bool pass(const std::string& key, Clock::time_point now, std::uint64_t& heldBefore,
            const std::string& label = std::string());
  // Keys whose interval has ended with messages held back: label and count,
  // each count reset. all: every key that holds some, whatever its interval.
  std::vector<std::pair<std::string, std::uint64_t>> takeHeld(Clock::time_point now, bool all = false);

 private:
  struct Entry {
    Clock::time_point last;
    std::uint64_t held = 0;
    std::string label;
  };
  const std::chrono::milliseconds m_interval;
  std::mutex m_mutex;
  std::map<std::string, Entry> m_entries;
};

}  // namespace gateway
