#include "vuzoZER_RT/distributor/GatewayHttp.h"

#include "vuzoZER_RT/distributor/GatewayReply.h"

#include "vuzoZER_RT/common/FeedLoad.h"

#include "SurveyDb/IntSetting.h"

#include <pusocktcp/whole_write.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <QtGlobal>

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace gateway {

namespace {

// A read buffer holds at most kReadBufferBytes of a reply not yet parsed
// (more than a header may take), and keeps kKeptReadBufferBytes of its room
// between replies (the reply bodies' own budget: GatewayReply.h).
constexpr std::size_t kReadBufferBytes = 16u << 10;
constexpr std::size_t kKeptReadBufferBytes = 4u << 10;
// A connection left idle this long is not trusted with a request, and is
// closed: the gateway may be about to close it. Where the gateway says how
// long it keeps an idle connection (Keep-Alive: timeout=N), shortly before
// that instead; once it has been seen closing idle connections sooner,
// well before the shortest such idle time (Client::Learning), while the
// gateway is still seen closing idle connections.
constexpr auto kMaxIdle = std::chrono::seconds(2);
// What was learned is dropped when no close of the gateway has been seen
// for this long (no connection could be kept to watch for one: see
// Client::Learning).
constexpr auto kForgetIdleClose = std::chrono::minutes(5);
// A learned idle time is trusted up to a quarter before it, at least
// kLearnedMargin before it: room for a close that lands late (a gateway
// may stop reading a connection well before its FIN arrives).
constexpr auto kLearnedMargin = std::chrono::milliseconds(30);
// Closes that came within kTogether of each other tell a restart when the
// idle times of their connections began further apart than that, by more
// than kTogetherSlack (a gateway's idle close comes at the same idle time
// of each). Closes within kTogether after a restart was told teach nothing.
constexpr auto kTogether = std::chrono::milliseconds(100);
constexpr auto kTogetherSlack = std::chrono::milliseconds(10);
// A close of a connection tells a restart when it came after a shorter idle
// time than one after which the gateway served that connection, by a tenth
// of that and at least kServedSlack.
constexpr auto kServedSlack = std::chrono::milliseconds(2);
constexpr auto kRestartToldEvery = std::chrono::seconds(10);
// Connects under way at once, while connections are open (one while none is).
constexpr std::size_t kMostConnecting = 4;
// After a failed connect the next waits this long, doubled for each that
// fails after it up to the longest, and none once one succeeds.
constexpr auto kFirstConnectPause = std::chrono::milliseconds(50);
constexpr auto kLongestConnectPause = std::chrono::seconds(1);
// Descriptors the connections leave the process beside those it has open,
// for what it opens later (files, local clients): a quarter of those, and
// at least kSpareDescriptors.
constexpr int kSpareDescriptors = 8;
constexpr auto kDescriptorsReadEvery = std::chrono::milliseconds(250);
constexpr auto kShortageWarningEvery = std::chrono::seconds(10);
// Bookkeeping bytes of one request beside its head and body.
constexpr std::size_t kRequestOverhead = 64;
// The gateway counts as answering while a request ended this recently.
constexpr auto kAnswering = std::chrono::milliseconds(100);

// The one thread of every gateway client. It ends at process exit; its I/O
// context is left in place then, because handlers still queued in it may own
// sockets of that context.
class GatewayThread {
 public:
  static asio::io_context& io() {
    static GatewayThread thread;
    return *thread.m_io;
  }
  ~GatewayThread() {
    m_guard.reset();
    m_io->stop();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  GatewayThread() : m_io(new asio::io_context(1)), m_guard(asio::make_work_guard(*m_io)), m_thread([this] { run(); }) {}
  void run() {
    ::pthread_setname_np(::pthread_self(), "pavr-gateway");
    feedload::runAsHelper();
    for (;;) {
      try {
        m_io->run();
        return;
      } catch (const std::exception& e) {
        qCritical("gateway::Client: %s", e.what());
      } catch (...) {
        qCritical("gateway::Client: unknown exception");
      }
    }
  }
  asio::io_context* m_io;
  asio::executor_work_guard<asio::io_context::executor_type> m_guard;
  std::thread m_thread;
};

bool plainToken(const std::string& text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

bool plainValue(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::size_t costOf(const Request& r) {
  return (r.head ? r.head->text().size() : 0) + static_cast<std::size_t>(r.body.size()) + kRequestOverhead;
}

class FunctionCompletion : public Completion {
 public:
  explicit FunctionCompletion(std::function<void(const Outcome&)> fn) : m_fn(std::move(fn)) {}
  void done(const Outcome& outcome) override {
    if (m_fn) m_fn(outcome);
  }

 private:
  std::function<void(const Outcome&)> m_fn;
};

}  // namespace

std::shared_ptr<Completion> completion(std::function<void(const Outcome&)> fn) {
  return std::make_shared<FunctionCompletion>(std::move(fn));
}

// ---------------------------------------------------------------------------
// The client

namespace {

// The sockets of every client of the process (all of them open and close
// on the gateway thread; a client's destructor may close its own elsewhere).
std::atomic<int> gSockets{0};

// The descriptors in use by the process, or -1 when they cannot be counted.
int openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n - 3;  // ".", ".." and the folder's own descriptor
}

// How many sockets the clients may hold together: what the descriptor limit
// leaves beside the process's other descriptors and a spare for what it
// opens later. Read again at most every kDescriptorsReadEvery, or
// held to the sockets in use when a connect found no descriptor. Gateway
// thread only.
class SocketAllowance {
 public:
  static SocketAllowance& instance() {
    static SocketAllowance allowance;
    return allowance;
  }
  int allowed(Clock::time_point now) {
    if (m_read == Clock::time_point{} || now - m_read >= kDescriptorsReadEvery) {
      m_read = now;
      rlimit limit{};
      const int open = openDescriptors();
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || open < 0) {
        m_allowed = std::numeric_limits<int>::max();
      } else {
        const long long others = static_cast<long long>(open) - gSockets.load();
        const long long spare = std::max<long long>(kSpareDescriptors, others / 4);
        const long long left = static_cast<long long>(limit.rlim_cur) - others - spare;
        m_allowed = static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
        if (m_allowed < kDefaultBoundHint && !m_told) {
          m_told = true;
          qInfo("gateway::Client: the descriptor limit (%llu) leaves the gateway connections %d descriptors beside "
                "the process's %lld others and %d spare",
                static_cast<unsigned long long>(limit.rlim_cur), m_allowed, others, static_cast<int>(spare));
        }
      }
    }
    return m_allowed;
  }
  // A connect found no descriptor: no more sockets than now until the next reading.
  void shortage(Clock::time_point now) {
    m_allowed = std::min(m_allowed, gSockets.load());
    m_read = now;
  }

 private:
  static constexpr int kDefaultBoundHint = 128;  // below this the limit is told once
  Clock::time_point m_read{};
  int m_allowed = std::numeric_limits<int>::max();
  bool m_told = false;
};

// Connect errors that tell of this process (no descriptor, no memory, no
// local port), not of the gateway.
bool localShortage(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec.value() == EADDRNOTAVAIL;
}

// Shortly before an idle time after which the gateway closes a connection:
// a tenth less, at least 10 ms less.
Clock::duration shortlyBefore(Clock::duration idle) {
  const Clock::duration margin = std::max<Clock::duration>(idle / 10, std::chrono::milliseconds(10));
  return idle > margin ? idle - margin : Clock::duration{};
}

// Before an idle time learned from the gateway's closes, with room for a
// close that lands late.
Clock::duration wellBefore(Clock::duration idle) {
  const Clock::duration margin = std::max<Clock::duration>(idle / 4, kLearnedMargin);
  return idle > margin ? idle - margin : Clock::duration{};
}

long long millisecondsOf(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

struct Client::Pacing {
  explicit Pacing(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;  // armed until `next`
  bool armed = false;
  Clock::duration pause{};       // after the last failed connect (0: the last succeeded)
  Clock::time_point next{};      // no connect before this
  Clock::time_point toldShort{};  // the last warning of descriptors that ran short
};

// What the client learns of the gateway's idle time, from closes of
// connections that have carried requests. Gateway thread only.
//
// A close teaches the idle time it came after: how long the connection had
// been idle when the gateway closed it, or, for a close that crossed a
// request before any byte of its reply, how long it had been idle when the
// request went out. What is learned is the shortest of these: a lower bound
// of the gateway's idle time, which holds for a gateway whose idle times
// vary from one connection to the next (behind a balancer, or sweeping its
// idle connections), so a close after a longer idle time tells nothing new.
// Connections idle longer than well before it are not used again.
//
// A restart of the gateway closes its connections whatever their idle time,
// and teaches nothing. Two signs tell one: closes that come together from
// connections whose idle spells began apart, and the close of a connection
// after a shorter idle time than one after which the gateway served that
// same connection (which one connection alone shows; a gateway whose idle
// times vary from one connection to the next keeps each connection at least
// as long as it once did, and once its idle time is learned no connection
// is used again after so long). What the closes of that moment taught is
// undone and the closes that follow at once are passed over.
//
// What was learned stays while the gateway is still seen closing idle
// connections. A connection whose trust has run out is kept, unused, as a
// watch (one at a time, counted among the client's connections) until the
// client's own trust of any connection (2 s, or the gateway's Keep-Alive)
// ends; while other connections serve, what waits waits for them rather
// than the watch giving way, so that it sees its time out under any load.
// The gateway's close of it, after whatever idle time, shows that it still
// closes idle connections. A watch still open then, with no close
// seen since it went idle, shows that it keeps them longer than the client
// would use them: what was learned is dropped (a restart that could not be
// told, on one connection, so costs the connects of one such time). It is
// dropped too when no close has been seen for kForgetIdleClose (no watch
// could be kept: no room for it, or descriptors short).
class Client::Learning {
 public:
  // The longest idle time after which a connection that has carried a
  // request is used again, where `base` is what the client trusts of any.
  Clock::duration trusted(Clock::duration base, Clock::time_point now) {
    forgetUnseen(now);
    if (!m_known.learned) return base;
    return std::min(base, wellBefore(m_known.idle));
  }
  // The gateway was seen closing no connection after so short an idle time.
  bool shorterThanSeen(Clock::duration idle) const { return !m_known.learned || idle < m_known.idle; }
  // The gateway closed a connection that went idle at `idleSince`, after
  // `idle`; served: the longest idle time after which it served that connection.
  void closed(Clock::time_point now, std::uint64_t connection, Clock::time_point idleSince, Clock::duration idle,
              Clock::duration served) {
    while (!m_recent.empty() && now - m_recent.front().at > kTogether) m_recent.pop_front();
    if (now < m_quietUntil) {
      m_quietUntil = now + kTogether;  // the same restart
      return;
    }
    const char* restart = nullptr;
    if (idle + std::max<Clock::duration>(served / 10, kServedSlack) < served)
      restart = "after a shorter idle time than one after which it served the same connection";
    for (const Close& r : m_recent) {
      const Clock::duration began = idleSince > r.idleSince ? idleSince - r.idleSince : r.idleSince - idleSince;
      if (r.connection != connection && began > (now - r.at) + kTogetherSlack)
        restart = "together, whatever their idle time";
    }
    if (restart != nullptr) {
      if (!m_recent.empty()) m_known = m_recent.front().before;
      m_recent.clear();
      m_quietUntil = now + kTogether;
      if (m_toldRestart == Clock::time_point{} || now - m_toldRestart >= kRestartToldEvery) {
        m_toldRestart = now;
        qInfo("gateway::Client: the gateway closed connections as a restart does (%s): its idle time is not learned "
              "from them",
              restart);
      }
      return;
    }
    m_recent.push_back(Close{now, idleSince, connection, m_known});
    learn(now, idle);
  }
  // A connection idle since then was kept as long as the client trusts any, unclosed.
  void outlived(Clock::time_point idleSince, Clock::duration base) {
    if (!m_known.learned || m_known.seen >= idleSince) return;
    m_known.learned = false;
    qInfo("gateway::Client: a connection stayed open %lld ms idle, though the gateway was seen closing one idle for "
          "%lld ms: connections are used again after longer idle times",
          millisecondsOf(base), millisecondsOf(m_known.idle));
  }

 private:
  struct Known {
    bool learned = false;       // the gateway was seen closing an idle connection
    Clock::duration idle{};     // the shortest idle time it closed one after
    Clock::time_point seen{};  // the last time it closed one
  };
  struct Close {
    Clock::time_point at;
    Clock::time_point idleSince;
    std::uint64_t connection;
    Known before;  // what was known before it
  };
  // What no close has shown for kForgetIdleClose is dropped.
  void forgetUnseen(Clock::time_point now) {
    if (m_known.learned && now - m_known.seen > kForgetIdleClose) m_known.learned = false;
  }
  void learn(Clock::time_point now, Clock::duration idle) {
    forgetUnseen(now);
    m_known.seen = now;
    if (m_known.learned && idle >= m_known.idle) return;  // nothing new
    // Told when newly learned, and when it falls by more than a tenth, not
    // for each millisecond that closes of one idle time vary by.
    const bool tell = !m_known.learned || idle < m_told - m_told / 10;
    m_known.learned = true;
    m_known.idle = idle;
    if (idle >= kMaxIdle || !tell) return;
    m_told = idle;
    qInfo("gateway::Client: the gateway closed a connection idle for %lld ms: connections idle longer than %lld ms "
          "are not used again",
          millisecondsOf(idle), millisecondsOf(wellBefore(idle)));
  }

  Known m_known;
  std::deque<Close> m_recent;  // within kTogether
  Clock::time_point m_quietUntil{};
  Clock::time_point m_toldRestart{};
  Clock::duration m_told = Clock::duration::max();  // the idle time last told of (max: none)
};

struct Client::Connection {
  explicit Connection(asio::io_context& io) : socket(io), timer(io), buffer(kReadBufferBytes) {}
  ~Connection() {
    shut();
    giveBackReply();
  }
  tcp::socket socket;
  // One deadline per request, armed once: cheaper than one for every read
  // and write of the request. While connecting: the connect's. While the
  // connection is idle: the end of the time it is trusted with a request.
  asio::steady_timer timer;
  std::uint64_t sequence = 0;  // of its connect, of the request on it now, or of its idle spell
  bool timedOut = false;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<ReplyBody>> parser;
  std::uint64_t serial = 0;  // of the client's connections, from 1
  bool counted = false;  // among the process's sockets
  bool connecting = false;
  bool watch = false;    // kept, unused, to see the gateway's close (Client::Learning)
  bool open = false;
  bool busy = false;
  std::uint64_t uses = 0;        // requests it has carried, the one on it now included
  std::uint64_t connectFrom = 0;  // the number the next request queued had when its connect began
  Clock::time_point idleSince;
  Clock::duration idleBefore{};  // how long it had been idle when the request on it now went out
  Clock::duration servedIdle{};  // the longest idle time after a reply after which a request on it was answered
  std::optional<Clock::duration> keepAlive;  // the gateway's Keep-Alive time-out, when it gave one
  bool heard = false;            // a reply to the request on it now has begun
  bool overBudget = false;       // the reply budget had no room for its reply
  std::size_t replyHeld = 0;     // of the reply budget
  Waiting request;
  std::array<char, 48> length{};  // "Content-Length: n" CR LF CR LF
  std::size_t lengthSize = 0;

  // What an idle connection has to read: nothing, the gateway's close (or an
  // error), or bytes nobody asked for.
  enum class Idle { Quiet, Closed, Talked };
  Idle idleState() {
    if (buffer.size() != 0) return Idle::Talked;
    pollfd p{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0) return Idle::Quiet;
    char c;
    const ssize_t n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Idle::Talked;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Idle::Quiet;
    return Idle::Closed;
  }
  void shut() {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    timer.cancel();
    open = false;
    if (counted) {
      counted = false;
      --gSockets;
    }
  }
  void giveBackReply() {
    giveBackReplyBytes(replyHeld);
    replyHeld = 0;
  }
  // Takes the request off the connection, which is then no longer busy.
  Waiting takeRequest() {
    Waiting w = std::move(request);
    request = Waiting();
    busy = false;
    parser.reset();
    timer.cancel();
    return w;
  }
  // One deadline for a connect, or for sending a request and its whole
  // reply: when it passes, the socket is closed and whatever it was doing
  // ends with an error.
  static void armDeadline(const std::shared_ptr<Connection>& c, Clock::duration timeout) {
    const std::uint64_t sequence = c->sequence;
    c->timedOut = false;
    c->timer.expires_after(timeout);
    c->timer.async_wait([c, sequence](const beast::error_code& ec) {
      if (ec || !(c->busy || c->connecting) || c->sequence != sequence) return;
      c->timedOut = true;
      beast::error_code ignored;
      c->socket.close(ignored);
      c->open = false;
    });
  }
  // No byte of the reply to the request on it has come.
  bool unanswered() const { return !heard && buffer.size() == 0 && !(parser && parser->got_some()); }
};

// Held by every handler of one connect or one request's I/O. When the last
// of them goes while the connect or the request is still under way, an
// exception has left a handler (memory not to be had, say) and taken the
// handler with it through the I/O context's run: the connect or the request
// then ends as failed from a handler of its own, so that nothing leaves a
// connection busy or connecting.
class Client::Ending {
 public:
  Ending(std::shared_ptr<Client> client, std::shared_ptr<Connection> c)
      : m_client(std::move(client)), m_c(std::move(c)), m_sequence(m_c->sequence) {}
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;
  ~Ending() {
    if (!(m_c->busy || m_c->connecting) || m_c->sequence != m_sequence) return;
    try {
      asio::post(GatewayThread::io(), [client = m_client, c = m_c, sequence = m_sequence] {
        if (c->sequence != sequence) return;
        if (c->connecting) {
          client->connected(c, asio::error::no_memory);
          return;
        }
        if (!c->busy) return;
        Outcome o;
        o.error = c->timedOut ? client->noReplyWithin() : std::string("reply: its reading failed with an exception");
        client->finish(c, std::move(o), false);
      });
    } catch (...) {
      qCritical("gateway::Client: a request could not be ended");
    }
  }

 private:
  const std::shared_ptr<Client> m_client;
  const std::shared_ptr<Connection> m_c;
  const std::uint64_t m_sequence;
};

std::shared_ptr<Client> Client::create(const Settings& settings) {
  return std::shared_ptr<Client>(new Client(settings));
}

Client::Client(const Settings& settings)
    : m_settings(settings),
      m_learning(std::make_unique<Learning>()),
      m_pacing(std::make_unique<Pacing>(GatewayThread::io())) {}

Client::~Client() {
  for (auto& c : m_connections) c->shut();
}

void Client::drop(const std::shared_ptr<Connection>& c) {
  c->shut();
  for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
    if (*it == c) {
      m_connections.erase(it);
      break;
    }
  }
}

Clock::duration Client::baseIdle(const Connection& c) {
  return c.keepAlive ? shortlyBefore(*c.keepAlive) : Clock::duration(kMaxIdle);
}

Clock::duration Client::trustedIdle(const Connection& c, Clock::time_point now) {
  // What was learned is the gateway's idle time after a reply; a connection
  // that has carried nothing yet is not held to it.
  if (c.uses == 0) return baseIdle(c);
  return m_learning->trusted(baseIdle(c), now);
}

void Client::noteClose(const Connection& c, Clock::time_point now, Clock::duration idle) {
  m_learning->closed(now, c.serial, c.idleSince, idle, c.servedIdle);
}

bool Client::keepAsWatch(const std::shared_ptr<Connection>& c, Clock::time_point now) {
  // Only while what was learned, not the client's own trust, ends its use,
  // and one at a time.
  const Clock::duration base = baseIdle(*c);
  const Clock::time_point end = c->idleSince + base;
  if (c->watch || c->uses == 0 || !c->open || now >= end || m_learning->trusted(base, now) >= base) return false;
  for (const auto& k : m_connections)
    if (k->watch) return false;
  c->watch = true;
  const std::uint64_t sequence = c->sequence;
  auto self = shared_from_this();
  c->timer.expires_at(end);
  c->timer.async_wait([self, c, sequence, base](const beast::error_code& ec) {
    if (ec || c->sequence != sequence || !c->open) return;
    // Not closed within the client's own trust: what was learned goes
    // unless a close was seen meanwhile; the connection is not trusted either way.
    self->m_learning->outlived(c->idleSince, base);
    self->drop(c);
    self->pump();
  });
  return true;
}

std::shared_ptr<Client::Connection> Client::watchToUse(Clock::time_point now) {
  auto it = std::find_if(m_connections.begin(), m_connections.end(),
                         [](const std::shared_ptr<Connection>& k) { return k->watch; });
  if (it == m_connections.end()) return nullptr;
  const std::shared_ptr<Connection> w = *it;
  const Connection::Idle state = w->open ? w->idleState() : Connection::Idle::Closed;
  if (state != Connection::Idle::Quiet) {
    if (state == Connection::Idle::Closed && w->open) noteClose(*w, now, now - w->idleSince);
    drop(w);
    return nullptr;
  }
  // After a failed connect it is the one connection to be had; when only
  // the bound (or the descriptors) leaves no room for another, it takes the
  // request while it has been idle for less than the gateway was seen
  // closing any connection after, and else gives way to a new one.
  const bool connectFailed = m_pacing->pause != Clock::duration{};
  std::size_t held = 0;
  for (const auto& k : m_connections) held += k->open || k->connecting;
  const bool noRoom = held >= static_cast<std::size_t>(std::max(1, m_settings.connections)) ||
                      gSockets.load() >= SocketAllowance::instance().allowed(now);
  if (!connectFailed && !(noRoom && m_learning->shorterThanSeen(now - w->idleSince))) return nullptr;
  w->watch = false;
  return w;
}

void Client::rest(const std::shared_ptr<Connection>& c) {
  const std::uint64_t sequence = ++c->sequence;
  c->idleSince = Clock::now();
  endIdleWhenUntrusted(c, sequence);
  watchIdle(c, sequence);
}

void Client::endIdleWhenUntrusted(const std::shared_ptr<Connection>& c, std::uint64_t sequence) {
  // Closed (or kept as the watch) when it has been idle too long to be trusted...
  auto self = shared_from_this();
  c->timer.expires_at(c->idleSince + trustedIdle(*c, Clock::now()));
  c->timer.async_wait([self, c, sequence](const beast::error_code& ec) {
    if (ec || c->busy || c->sequence != sequence || !c->open) return;
    if (self->keepAsWatch(c, Clock::now())) return;
    self->drop(c);
    self->pump();  // requests that wait for a new connection may want its room
  });
}

void Client::watchIdle(const std::shared_ptr<Connection>& c, std::uint64_t sequence) {
  // ... or as soon as the gateway closes it (or sends what nobody asked for).
  auto self = shared_from_this();
  c->socket.async_wait(tcp::socket::wait_read, [self, c, sequence](const beast::error_code& ec) {
    if (ec || c->busy || c->sequence != sequence || !c->open) return;
    const Connection::Idle state = c->idleState();
    if (state == Connection::Idle::Quiet) {
      self->watchIdle(c, sequence);
      return;
    }
    // What is learned is the gateway's idle time after a reply.
    if (state == Connection::Idle::Closed && c->uses != 0) {
      const Clock::time_point now = Clock::now();
      self->noteClose(*c, now, now - c->idleSince);
    }
    self->drop(c);
    self->pump();
  });
}

std::shared_ptr<const RequestHead> Client::head(const std::string& method, const std::string& target,
                                                const std::string& contentType) const {
  if (method.empty() || !plainToken(method) || !plainToken(target) || !plainValue(contentType) ||
      !plainToken(m_settings.host) || !plainToken(m_settings.basePath))
    throw std::invalid_argument("request line or header with blanks or control characters");
  auto head = std::make_shared<RequestHead>();
  std::string& t = head->m_text;
  const std::string path = target.empty() || target[0] != '/' ? target : target.substr(1);
  const bool ipv6 = m_settings.host.find(':') != std::string::npos;
  t.reserve(128 + m_settings.basePath.size() + path.size());
  t += method;
  t += ' ';
  t += m_settings.basePath;
  t += '/';
  t += path;
  t += " HTTP/1.1\r\nHost: ";
  t += ipv6 ? "[" + m_settings.host + "]" : m_settings.host;
  t += ':';
  t += std::to_string(m_settings.port);
  t += "\r\n";
  if (!contentType.empty()) {
    t += "Content-Type: ";
    t += contentType;
    t += "\r\n";
  }
  return head;
}

bool Client::send(Request request) {
  if (!request.head) return false;
  const std::size_t cost = costOf(request);
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_closed) return false;
    const std::size_t half = m_settings.maxBytes / 2;
    if (m_settings.holdBack.count() > 0 && m_settings.maxBytes != 0 && m_bytes > half && m_ended &&
        Clock::now() - m_lastEnd < kAnswering) {
      ++m_roomWaiters;
      m_room.wait_for(lock, m_settings.holdBack, [&] { return m_closed || m_bytes <= half; });
      --m_roomWaiters;
      if (m_closed) return false;
    }
    if (m_settings.maxBytes != 0 && m_bytes + cost > m_settings.maxBytes) return false;
    m_bytes += cost;
    ++m_pending;
    Waiting w;
    w.request = std::move(request);
    w.number = m_queued++;
    w.since = Clock::now();
    m_queue.push_back(std::move(w));
    wake = m_wake;
    m_wake = false;
  }
  // The gateway thread is told only when it has run out of work; while it
  // is busy it takes the next request itself.
  if (wake) asio::post(GatewayThread::io(), [self = shared_from_this()] { self->pump(); });
  return true;
}

bool Client::waitIdle(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  ++m_waiters;
  const bool idle = m_idle.wait_until(lock, deadline, [this] { return m_pending == 0; });
  --m_waiters;
  return idle;
}

std::size_t Client::pending() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pending;
}

std::size_t Client::bytesWaiting() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

std::size_t Client::close() {
  std::deque<Waiting> dropped;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return 0;
    m_closed = true;
    dropped.swap(m_queue);
    for (Waiting& w : m_retry) dropped.push_back(std::move(w));
    m_retry.clear();
    for (const Waiting& w : dropped) m_bytes -= costOf(w.request);
    m_pending -= dropped.size();
    count = m_pending + dropped.size();
    if (m_pending == 0) m_idle.notify_all();
    m_room.notify_all();
  }
  asio::post(GatewayThread::io(), [self = shared_from_this()] { self->closeConnections(); });
  return count;
}

void Client::closeConnections() {
  // What is in flight ends with an error and no completion.
  for (auto& c : m_connections) c->shut();
  m_pacing->timer.cancel();
}

std::shared_ptr<Client::Connection> Client::freeConnection(Clock::time_point now, bool fresh, bool spareFresh) {
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    Connection& k = **it;
    if (k.busy || k.connecting || k.watch) {
      ++it;
      continue;
    }
    // Checked right before a request goes out on it, in this handler.
    const Connection::Idle state = k.open ? k.idleState() : Connection::Idle::Closed;
    if (state == Connection::Idle::Closed && k.open && k.uses != 0) noteClose(k, now, now - k.idleSince);
    if (state != Connection::Idle::Quiet || now - k.idleSince > trustedIdle(k, now)) {
      if (state == Connection::Idle::Quiet && keepAsWatch(*it, now)) {
        ++it;
        continue;
      }
      k.shut();
      it = m_connections.erase(it);
      continue;
    }
    if ((fresh && k.uses != 0) || (!fresh && spareFresh && k.uses == 0)) {
      ++it;
      continue;
    }
    return *it;
  }
  return nullptr;
}

void Client::pump() {
  for (;;) {
    bool retries = false, queued = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed) return;
      retries = !m_retry.empty();
      queued = !m_queue.empty();
      if (!retries && !queued) {
        m_wake = true;
        return;
      }
    }
    const Clock::time_point now = Clock::now();
    // A request sent once more goes on a connection that has carried none.
    std::shared_ptr<Connection> c = retries ? freeConnection(now, true, false) : nullptr;
    const bool again = c != nullptr;
    if (!c && queued) c = freeConnection(now, false, retries);
    if (!c && queued) c = watchToUse(now);
    if (!c) break;
    Waiting w;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed) return;
      std::deque<Waiting>& from = again ? m_retry : m_queue;
      if (from.empty()) continue;
      w = std::move(from.front());
      from.pop_front();
    }
    start(c, std::move(w));
  }
  openConnections(Clock::now());
}

void Client::openConnections(Clock::time_point now) {
  std::size_t waiting = 0, retries = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return;
    retries = m_retry.size();
    waiting = m_queue.size() + retries;
  }
  // The watch over what was learned counts among the connections.
  std::size_t open = 0, connecting = 0;
  std::shared_ptr<Connection> watch;
  for (const auto& c : m_connections) {
    if (c->watch) watch = c;
    (c->connecting ? connecting : open) += 1;
  }
  const std::size_t most = static_cast<std::size_t>(std::max(1, m_settings.connections));
  // Each connect under way is for one waiting request.
  while (connecting < waiting) {
    if (now < m_pacing->next) {
      connectLater(m_pacing->next);
      return;
    }
    // One at a time while none is open, then one more for each that is.
    if (connecting >= std::min<std::size_t>(kMostConnecting, 1 + open)) return;
    // The first connection of a client is always tried; more only within
    // the bound and what the descriptors allow.
    const bool descriptorsShort = open + connecting > 0 && gSockets.load() >= SocketAllowance::instance().allowed(now);
    const bool full = open + connecting >= most || descriptorsShort;
    // The watch gives way when descriptors run short, to a request to go out
    // once more, and when it is the only connection; else what waits waits
    // for the others, so that the watch sees its time out under any load.
    if (full && watch && (descriptorsShort || retries != 0 || open + connecting == 1)) {
      drop(watch);
      watch.reset();
      --open;
      continue;
    }
    if (full) {
      // A request to go out once more wants a new connection: an idle one
      // that has carried requests makes room for it.
      if (retries == 0) return;
      auto idle = std::find_if(m_connections.begin(), m_connections.end(), [](const std::shared_ptr<Connection>& c) {
        return c->open && !c->busy && c->uses != 0;
      });
      if (idle == m_connections.end()) return;
      drop(std::shared_ptr<Connection>(*idle));
      --open;
      continue;
    }
    connect(now);
    ++connecting;
  }
}

void Client::connectLater(Clock::time_point when) {
  Pacing& p = *m_pacing;
  if (p.armed) return;
  p.armed = true;
  p.timer.expires_at(when);
  p.timer.async_wait([self = shared_from_this()](const beast::error_code&) {
    self->m_pacing->armed = false;
    self->pump();
  });
}

void Client::connect(Clock::time_point now) {
  auto c = std::make_shared<Connection>(GatewayThread::io());
  c->serial = ++m_connectionsMade;
  c->connecting = true;
  c->counted = true;
  ++gSockets;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    c->connectFrom = m_queued;
  }
  c->idleSince = now;
  m_connections.push_back(c);
  const std::uint64_t sequence = ++c->sequence;
  auto self = shared_from_this();
  const auto ending = std::make_shared<Ending>(self, c);
  Connection::armDeadline(c, m_settings.timeout);
  const auto done = [self, c, ending, sequence](const beast::error_code& ec, const char* stage) {
    if (c->sequence != sequence) return;
    self->connected(c, ec, stage);
  };
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(m_settings.host, ec);
  if (!ec) {
    c->socket.async_connect(tcp::endpoint(address, m_settings.port),
                            [done](const beast::error_code& cec) { done(cec, "connect"); });
    return;
  }
  auto resolver = std::make_shared<tcp::resolver>(GatewayThread::io());
  resolver->async_resolve(
      m_settings.host, std::to_string(m_settings.port),
      [c, resolver, done](const beast::error_code& rec, const tcp::resolver::results_type& results) {
        if (rec || c->timedOut) {
          done(rec ? rec : beast::error_code(asio::error::timed_out), "resolve");
          return;
        }
        asio::async_connect(c->socket, results,
                            [done](const beast::error_code& cec, const tcp::endpoint&) { done(cec, "connect"); });
      });
}

void Client::connected(const std::shared_ptr<Connection>& c, const boost::system::error_code& ec, const char* stage) {
  if (!c->connecting) return;
  c->connecting = false;
  c->timer.cancel();
  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    closed = m_closed;
  }
  if (closed) {
    drop(c);
    return;
  }
  const Clock::time_point now = Clock::now();
  Pacing& p = *m_pacing;
  if (!ec && !c->timedOut && c->socket.is_open()) {
    c->open = true;
    beast::error_code ignored;
    c->socket.set_option(tcp::no_delay(true), ignored);
    p.pause = Clock::duration{};
    rest(c);
    pump();
    return;
  }
  const Outcome why = failure(stage, ec, *c);
  const std::uint64_t before = c->connectFrom;
  drop(c);
  const bool local = !c->timedOut && localShortage(ec);
  if (local) {
    SocketAllowance::instance().shortage(now);
    if (now - p.toldShort >= kShortageWarningEvery || p.toldShort == Clock::time_point{}) {
      p.toldShort = now;
      qWarning("gateway::Client: %s: %zu connection(s) to the gateway open; requests wait for them, and more are "
               "opened when descriptors are free again",
               why.error.c_str(), m_connections.size());
    }
  }
  // Not again at once: the gateway (or the process) is given a moment.
  p.pause = std::clamp<Clock::duration>(2 * p.pause, kFirstConnectPause, kLongestConnectPause);
  p.next = now + p.pause;
  // No connection is open and none is under way (an open watch takes what waits, in pump).
  if (m_connections.empty()) {
    if (!local) {
      // The gateway is down, as every request queued before this connect
      // began would have found.
      failWaiting([before](const Waiting& w) { return w.number < before; }, why);
    } else {
      // No connection can be had: what has waited longer than its time-out fails.
      Outcome o = why;
      const Clock::duration timeout = m_settings.timeout;
      failWaiting([now, timeout](const Waiting& w) { return now - w.since >= timeout; }, o);
    }
  }
  pump();
}

void Client::failWaiting(const std::function<bool(const Waiting&)>& which, const Outcome& outcome) {
  std::vector<Waiting> failed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::deque<Waiting>* q : {&m_retry, &m_queue}) {
      for (auto it = q->begin(); it != q->end();) {
        if (which(*it)) {
          failed.push_back(std::move(*it));
          it = q->erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (Waiting& w : failed) settle(std::move(w.request), &outcome);
}

void Client::start(const std::shared_ptr<Connection>& c, Waiting waiting) {
  const Clock::time_point now = Clock::now();
  c->busy = true;
  ++c->uses;
  c->idleBefore = now - c->idleSince;
  c->heard = false;
  c->overBudget = false;
  c->request = std::move(waiting);
  ++c->sequence;
  const auto ending = std::make_shared<Ending>(shared_from_this(), c);
  const int n = std::snprintf(c->length.data(), c->length.size(), "Content-Length: %lld\r\n\r\n",
                              static_cast<long long>(c->request.request.body.size()));
  c->lengthSize = n > 0 ? static_cast<std::size_t>(n) : 0;
  Connection::armDeadline(c, m_settings.timeout);
  beast::error_code ignored;
  c->socket.cancel(ignored);  // the wait for the gateway's close while idle
  transmit(c, ending);
}

void Client::transmit(const std::shared_ptr<Connection>& c, const std::shared_ptr<Ending>& ending) {
  const Request& r = c->request.request;
  const std::array<asio::const_buffer, 3> out{
      asio::buffer(r.head->text()), asio::buffer(c->length.data(), c->lengthSize),
      asio::buffer(r.body.constData(), static_cast<std::size_t>(r.body.size()))};
  auto self = shared_from_this();
  asio::async_write(c->socket, out, wexa::pusocktcp::whole_write(),
                    [self, c, ending](const beast::error_code& ec, std::size_t) {
                      if (ec) {
                        if (!self->crossedClose(c, ec)) self->finish(c, self->failure("send", ec, *c), false);
                        return;
                      }
                      self->readReply(c, ending);
                    });
}

void Client::readReply(const std::shared_ptr<Connection>& c, const std::shared_ptr<Ending>& ending) {
  // The header first: the size it declares is checked before any of the body is read.
  c->parser.emplace();
  c->parser->body_limit(m_settings.maxReplyBytes);
  c->parser->get().body().held = &c->replyHeld;
  c->parser->get().body().over = &c->overBudget;
  auto self = shared_from_this();
  http::async_read_header(c->socket, c->buffer, *c->parser, [self, c, ending](const beast::error_code& ec, std::size_t) {
    auto& parser = *c->parser;
    if (ec == http::error::body_limit && parser.is_header_done() && parser.content_length()) {
      Outcome o;
      o.error = "reply: a body of " + std::to_string(*parser.content_length()) + " bytes declared, more than the " +
                std::to_string(self->m_settings.maxReplyBytes) + " read";
      self->finish(c, std::move(o), false);
      return;
    }
    if (ec) {
      if (!self->crossedClose(c, ec)) self->finish(c, self->failure("reply", ec, *c), false);
      return;
    }
    c->heard = true;
    // The gateway's idle time runs from a reply: a connection's first request counts not.
    if (c->uses >= 2) c->servedIdle = std::max(c->servedIdle, c->idleBefore);
    const unsigned status = parser.get().result_int();
    if (status == 101) {
      // Not asked for: what follows on the connection is not HTTP any more.
      Outcome o;
      o.error = "reply: 101 Switching Protocols, which was not asked for";
      self->finish(c, std::move(o), false);
      return;
    }
    if (status / 100 == 1) {
      self->readReply(c, ending);  // an interim reply: the final one follows
      return;
    }
    http::async_read(c->socket, c->buffer, parser, [self, c, ending](const beast::error_code& rec, std::size_t) {
      if (rec) {
        Outcome o = self->failure("reply", rec, *c);
        if (c->overBudget && !c->timedOut)
          o.error = "reply: its body would take more than the " + std::to_string(kReplyBudget) +
                    " bytes that the replies being read may hold together";
        self->finish(c, std::move(o), false);
        return;
      }
      auto& reply = c->parser->get();
      Outcome o;
      o.replied = true;
      o.status = static_cast<int>(reply.result_int());
      const auto type = reply.find(http::field::content_type);
      if (type != reply.end()) {
        o.hasContentType = true;
        o.contentType = std::string(type->value());
      }
      const auto keepAlive = reply.find(http::field::keep_alive);
      c->keepAlive = keepAlive != reply.end() ? keepAliveTimeout(keepAlive->value()) : std::nullopt;
      o.body = std::move(reply.body().text);
      const bool reusable = c->parser->keep_alive();
      self->finish(c, std::move(o), reusable);
    });
  });
}

bool Client::crossedClose(const std::shared_ptr<Connection>& c, const boost::system::error_code& ec) {
  // Only a close of a kept-alive connection before any byte of the reply.
  if (c->timedOut || c->uses < 2 || !c->unanswered()) return false;
  const bool reset = ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
  const bool plain = ec == http::error::end_of_stream || ec == asio::error::eof;
  if (!reset && !plain) return false;
  noteClose(*c, Clock::now(), c->idleBefore);
  // Sent once more only after a reset (the gateway reset the connection with
  // the request unread), and once: after a plain close the gateway may have
  // read it.
  if (!reset || c->request.resent) return false;
  Waiting w = c->takeRequest();
  w.resent = true;
  drop(c);
  c->giveBackReply();
  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    closed = m_closed;
    if (!closed) m_retry.push_back(std::move(w));
  }
  if (closed) {
    settle(std::move(w.request), nullptr);
    return true;
  }
  pump();
  return true;
}

std::string Client::noReplyWithin() const {
  return "no reply within " + std::to_string(m_settings.timeout.count()) + " ms";
}

Outcome Client::failure(const char* stage, const boost::system::error_code& ec, const Connection& c) const {
  Outcome o;
  if (c.timedOut) {
    o.error = noReplyWithin();
  } else if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) {
    o.error = std::string("the gateway closed the connection (") + stage + "): " + ec.message();
  } else {
    o.error = std::string(stage) + ": " + ec.message();
  }
  return o;
}

void Client::finish(const std::shared_ptr<Connection>& c, Outcome outcome, bool reusable) {
  Waiting w = c->takeRequest();
  if (reusable && c->open && c->buffer.size() == 0) {
    // What a long reply made the read buffer hold goes back.
    if (c->buffer.capacity() > kKeptReadBufferBytes) c->buffer.shrink_to_fit();
    rest(c);
  } else {
    drop(c);
  }
  settle(std::move(w.request), &outcome);
  // The reply's budget is held until its completion has run.
  std::string().swap(outcome.body);
  c->giveBackReply();
  pump();
}

void Client::settle(Request request, const Outcome* outcome) {
  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    closed = m_closed;
  }
  if (!closed && outcome != nullptr && request.completion) {
    try {
      request.completion->done(*outcome);
    } catch (const std::exception& e) {
      qCritical("gateway::Client: completion: %s", e.what());
    } catch (...) {
      qCritical("gateway::Client: completion: unknown exception");
    }
  }
  // Counted as done only now: a waiter sees every completion run.
  const std::size_t cost = costOf(request);
  request = Request();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes -= cost;
    --m_pending;
    m_lastEnd = Clock::now();
    m_ended = true;
    if (m_pending == 0 && m_waiters > 0) m_idle.notify_all();
    if (m_roomWaiters > 0 && m_bytes <= m_settings.maxBytes / 2) m_room.notify_all();
  }
}

// ---------------------------------------------------------------------------
// Settings

std::chrono::milliseconds requestTimeout() {
  return std::chrono::milliseconds(EnvIntSetting("PAVR_GRIDENGINE_TIMEOUT_MS", 30000, 1, 3600000));
}

// ---------------------------------------------------------------------------
// Once per interval

bool OncePerInterval::pass(const std::string& key, Clock::time_point now, std::uint64_t& heldBefore,
                           const std::string& label) {
  std::lock_guard<std::mutex> lock(m_mutex);
  heldBefore = 0;
  auto it = m_entries.find(key);
  if (it == m_entries.end()) {
    if (m_entries.size() >= 1024) {
      // Keys whose interval is over and that hold nothing are forgotten.
      for (auto e = m_entries.begin(); e != m_entries.end();)
        e = (e->second.held == 0 && now - e->second.last >= m_interval) ? m_entries.erase(e) : std::next(e);
    }
    m_entries.emplace(key, Entry{now, 0, label});
    return true;
  }
  Entry& e = it->second;
  if (now - e.last >= m_interval) {
    heldBefore = e.held;
    e.held = 0;
    e.last = now;
    return true;
  }
  ++e.held;
  return false;
}

std::vector<std::pair<std::string, std::uint64_t>> OncePerInterval::takeHeld(Clock::time_point now, bool all) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& entry : m_entries) {
    Entry& e = entry.second;
    if (e.held == 0 || (!all && now - e.last < m_interval)) continue;
    out.emplace_back(e.label, e.held);
    e.held = 0;
  }
  return out;
}

}  // namespace gateway
