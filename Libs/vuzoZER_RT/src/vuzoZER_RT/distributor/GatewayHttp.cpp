#include "vuzoZER_RT/distributor/GatewayHttp.h"

#include "vuzoZER_RT/common/FeedLoad.h"

#include "SurveyDb/IntSetting.h"

#include <pusocktcp/whole_write.h>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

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

#include <poll.h>
#include <pthread.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <exception>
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

// Longest reply body read; a longer one fails the request (the gateway's
// replies are short JSON texts). A reply that declares a longer body is
// refused on its header, before any of the body is read.
constexpr std::uint64_t kMaxReplyBytes = 4u << 20;
// A connection left idle this long is not trusted with a request, and is
// closed: the gateway may be about to close it, and a request it closes on
// cannot be sent again. A new connection costs less than a lost request.
// Once the gateway has been seen closing idle connections sooner, only half
// of the shortest such idle time is trusted (Client::noteIdleClose), until
// no such close has been seen for kForgetIdleClose: a gateway that was
// restarted closed its connections whatever their idle time.
constexpr auto kMaxIdle = std::chrono::seconds(2);
constexpr auto kForgetIdleClose = std::chrono::minutes(5);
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

// ---------------------------------------------------------------------------
// Reading replies

namespace {

// The rules are those of cpprestsdk's extract_json and extract_string, by
// which the gateway's replies were always read, without its message streams
// (whose tasks would start the library's task pool on the gateway thread).

bool sameLetters(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool oneOf(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (sameLetters(value, name)) return true;
  return false;
}

void trimBlanks(std::string& text) {
  std::size_t b = 0;
  while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  text.erase(0, b);
  std::size_t e = text.size();
  while (e > 0 && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  text.erase(e);
}

bool jsonType(const std::string& type) {
  return oneOf(type, {"application/json", "application/x-json", "text/json", "text/x-json", "text/javascript",
                      "text/x-javascript", "application/javascript", "application/x-javascript"});
}

bool textualType(const std::string& type) {
  if (type.size() >= 4 && sameLetters(type.substr(0, 4), "text")) return true;
  return oneOf(type, {"message/http", "application/json", "application/xml", "application/atom+xml", "application/http",
                      "application/x-www-form-urlencoded"});
}

// The media type and the charset of a Content-Type value: the charset
// parameter when it is the first parameter, else UTF-8 for JSON and
// ISO-8859-1 for the rest.
void splitContentType(const std::string& value, std::string& type, std::string& charset) {
  const std::size_t semicolon = value.find(';');
  type = value.substr(0, semicolon);
  trimBlanks(type);
  charset = jsonType(type) ? "utf-8" : "iso-8859-1";
  if (semicolon == std::string::npos) return;
  std::string parameter = value.substr(semicolon + 1);
  trimBlanks(parameter);
  const std::size_t equals = parameter.find('=');
  if (equals == std::string::npos) return;
  std::string key = parameter.substr(0, equals);
  trimBlanks(key);
  if (!sameLetters(key, "charset")) return;
  charset = parameter.substr(equals + 1);
  while (!charset.empty() && charset.back() == ';') charset.pop_back();
  trimBlanks(charset);
  if (!charset.empty() && charset.front() == '"' && charset.back() == '"') {
    charset = charset.size() >= 2 ? charset.substr(1, charset.size() - 2) : std::string();
    trimBlanks(charset);
  }
}

// The body's bytes as 16-bit units in the order they came; an odd last byte is left out.
utf16string unitsOf(const std::string& body) {
  utf16string units(body.size() / 2, 0);
  if (!units.empty()) std::memcpy(&units[0], body.data(), units.size() * 2);
  return units;
}

utf16string swapped(utf16string units) {
  for (auto& u : units) u = static_cast<utf16char>((u << 8) | (u >> 8));
  return units;
}

// UTF-16 as UTF-8: a leading byte order mark says the order and is dropped;
// without one, the order is big-endian.
std::string fromUtf16(const std::string& body) {
  utf16string units = unitsOf(body);
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  if (units.empty()) return std::string();
  if (bytes[0] == 0xFF && bytes[1] == 0xFE) return utility::conversions::utf16_to_utf8(units.substr(1));
  if (bytes[0] == 0xFE && bytes[1] == 0xFF) return utility::conversions::utf16_to_utf8(swapped(units.substr(1)));
  return utility::conversions::utf16_to_utf8(swapped(std::move(units)));
}

// The body as UTF-8 text by the reply's charset; throws for a charset that
// cannot be read. Empty when the Content-Type does not say (read as null).
enum class Want { Json, Text };
std::optional<std::string> bodyText(const Outcome& reply, Want want) {
  std::string type, charset;
  splitContentType(reply.contentType, type, charset);
  if (type.empty() || reply.body.empty()) return std::nullopt;
  if (!(want == Want::Json ? jsonType(type) : textualType(type)))
    throw std::runtime_error("Incorrect Content-Type: must be textual to extract_string, JSON to extract_json.");
  if (charset.empty()) return std::nullopt;
  if (sameLetters(charset, "iso-8859-1")) return utility::conversions::latin1_to_utf8(reply.body);
  if (oneOf(charset, {"utf-8", "us-ascii", "ascii"})) return reply.body;
  if (sameLetters(charset, "utf-16")) return fromUtf16(reply.body);
  if (sameLetters(charset, "utf-16le")) return utility::conversions::utf16_to_utf8(unitsOf(reply.body));
  if (sameLetters(charset, "utf-16be")) return utility::conversions::utf16_to_utf8(swapped(unitsOf(reply.body)));
  throw std::runtime_error("Charset must be iso-8859-1, utf-8, utf-16, utf-16le, or utf-16be to be extracted.");
}

// Runs a reader into `out`; what it throws makes the read fail with the
// exception's text.
template <class Read>
BodyRead readWith(BodyRead out, const Read& read) {
  try {
    read(out);
  } catch (const std::exception& e) {
    out.kind = BodyRead::Fails;
    out.text = e.what();
  } catch (...) {
    out.kind = BodyRead::Fails;
    out.text = "unknown";
  }
  return out;
}

}  // namespace

BodyRead readJson(const Outcome& reply) {
  if (!reply.hasContentType || reply.body.empty()) return BodyRead{};
  return readWith(BodyRead{}, [&](BodyRead& out) {
    const std::optional<std::string> text = bodyText(reply, Want::Json);
    if (!text) return;
    const web::json::value v = web::json::value::parse(*text);
    if (!v.is_null()) {
      out.kind = BodyRead::Value;
      out.text = v.serialize();
    }
  });
}

BodyRead readText(const Outcome& reply) {
  BodyRead out;
  out.kind = BodyRead::Value;
  if (!reply.hasContentType || reply.body.empty()) return out;
  return readWith(out, [&](BodyRead& into) { into.text = bodyText(reply, Want::Text).value_or(std::string()); });
}

std::shared_ptr<Completion> completion(std::function<void(const Outcome&)> fn) {
  return std::make_shared<FunctionCompletion>(std::move(fn));
}

// ---------------------------------------------------------------------------
// The client

struct Client::Connection {
  explicit Connection(asio::io_context& io) : socket(io), timer(io) {}
  tcp::socket socket;
  // One deadline per request, armed once: cheaper than one for every read
  // and write of the request. While the connection is idle: the end of the
  // time it is trusted with a request.
  asio::steady_timer timer;
  std::uint64_t sequence = 0;  // of the request on it now, or of its idle spell
  bool timedOut = false;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  bool open = false;
  bool busy = false;
  Clock::time_point idleSince;
  Request request;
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
  }
};

// Held by every handler of one request's I/O. When the last of them goes
// while the request is still on its connection, an exception has left a
// handler (the reply's storage not to be had, say) and taken the handler
// with it through the I/O context's run: the request then ends as failed
// from a handler of its own, so that nothing leaves a connection busy.
class Client::Ending {
 public:
  Ending(std::shared_ptr<Client> client, std::shared_ptr<Connection> c)
      : m_client(std::move(client)), m_c(std::move(c)), m_sequence(m_c->sequence) {}
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;
  ~Ending() {
    if (!m_c->busy || m_c->sequence != m_sequence) return;
    try {
      asio::post(GatewayThread::io(), [client = m_client, c = m_c, sequence = m_sequence] {
        if (!c->busy || c->sequence != sequence) return;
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

Client::Client(const Settings& settings) : m_settings(settings), m_trustedIdle(kMaxIdle) {}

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

Clock::duration Client::trustedIdle(Clock::time_point now) {
  if (m_trustedIdle < kMaxIdle && now - m_idleCloseSeen > kForgetIdleClose) m_trustedIdle = kMaxIdle;
  return m_trustedIdle;
}

void Client::noteIdleClose(Clock::duration idle) {
  const Clock::time_point now = Clock::now();
  const auto trusted = std::chrono::duration_cast<std::chrono::milliseconds>(idle / 2);
  const bool sooner = trusted < trustedIdle(now);
  m_idleCloseSeen = now;
  if (!sooner) return;
  m_trustedIdle = trusted;
  qInfo("gateway::Client: the gateway closed a connection idle for %lld ms: connections idle longer than %lld ms are "
        "not used again",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()),
        static_cast<long long>(trusted.count()));
}

void Client::rest(const std::shared_ptr<Connection>& c) {
  const std::uint64_t sequence = ++c->sequence;
  c->idleSince = Clock::now();
  auto self = shared_from_this();
  // Closed when it has been idle too long to be trusted...
  c->timer.expires_at(c->idleSince + trustedIdle(c->idleSince));
  c->timer.async_wait([self, c, sequence](const beast::error_code& ec) {
    if (ec || c->busy || c->sequence != sequence || !c->open) return;
    self->drop(c);
  });
  watchIdle(c, sequence);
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
    if (state == Connection::Idle::Closed) self->noteIdleClose(Clock::now() - c->idleSince);
    self->drop(c);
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
    m_queue.push_back(std::move(request));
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
  std::deque<Request> dropped;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return 0;
    m_closed = true;
    dropped.swap(m_queue);
    for (const Request& r : dropped) m_bytes -= costOf(r);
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
}

void Client::pump() {
  const std::size_t most = static_cast<std::size_t>(std::max(1, m_settings.connections));
  for (;;) {
    std::shared_ptr<Connection> c;
    const Clock::time_point now = Clock::now();
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      Connection& k = **it;
      if (k.busy) {
        ++it;
        continue;
      }
      // Checked right before the request goes out on it, in this handler.
      const Connection::Idle state = k.open ? k.idleState() : Connection::Idle::Closed;
      if (state == Connection::Idle::Closed && k.open) noteIdleClose(now - k.idleSince);
      if (state != Connection::Idle::Quiet || now - k.idleSince > trustedIdle(now)) {
        k.shut();
        it = m_connections.erase(it);
        continue;
      }
      c = *it;
      break;
    }
    if (!c && m_connections.size() >= most) return;  // all busy: the next to finish comes back here
    Request request;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed) return;
      if (m_queue.empty()) {
        m_wake = true;
        return;
      }
      request = std::move(m_queue.front());
      m_queue.pop_front();
    }
    if (!c) {
      c = std::make_shared<Connection>(GatewayThread::io());
      m_connections.push_back(c);
    }
    start(c, std::move(request));
  }
}

void Client::start(const std::shared_ptr<Connection>& c, Request request) {
  c->busy = true;
  c->request = std::move(request);
  const std::uint64_t sequence = ++c->sequence;
  auto self = shared_from_this();
  const auto ending = std::make_shared<Ending>(self, c);
  const int n = std::snprintf(c->length.data(), c->length.size(), "Content-Length: %lld\r\n\r\n",
                              static_cast<long long>(c->request.body.size()));
  c->lengthSize = n > 0 ? static_cast<std::size_t>(n) : 0;
  // One deadline for connecting, sending and the whole reply: when it passes,
  // the connection is closed and whatever it was doing ends with an error.
  c->timedOut = false;
  c->timer.expires_after(m_settings.timeout);
  c->timer.async_wait([c, sequence](const beast::error_code& ec) {
    if (ec || !c->busy || c->sequence != sequence) return;
    c->timedOut = true;
    beast::error_code ignored;
    c->socket.close(ignored);
    c->open = false;
  });
  if (c->open) {
    beast::error_code ignored;
    c->socket.cancel(ignored);  // the wait for the gateway's close while idle
    transmit(c, ending);
    return;
  }
  const auto connected = [self, c, ending](const beast::error_code& ec) {
    if (ec) {
      self->finish(c, self->failure("connect", ec, *c), false);
      return;
    }
    c->open = true;
    beast::error_code ignored;
    c->socket.set_option(tcp::no_delay(true), ignored);
    self->transmit(c, ending);
  };
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(m_settings.host, ec);
  if (!ec) {
    c->socket.async_connect(tcp::endpoint(address, m_settings.port), connected);
    return;
  }
  auto resolver = std::make_shared<tcp::resolver>(GatewayThread::io());
  resolver->async_resolve(
      m_settings.host, std::to_string(m_settings.port),
      [self, c, resolver, connected](const beast::error_code& rec, const tcp::resolver::results_type& results) {
        if (rec || c->timedOut) {
          self->finish(c, self->failure("resolve", rec, *c), false);
          return;
        }
        asio::async_connect(c->socket, results,
                            [connected](const beast::error_code& cec, const tcp::endpoint&) { connected(cec); });
      });
}

void Client::transmit(const std::shared_ptr<Connection>& c, const std::shared_ptr<Ending>& ending) {
  const std::array<asio::const_buffer, 3> out{
      asio::buffer(c->request.head->text()), asio::buffer(c->length.data(), c->lengthSize),
      asio::buffer(c->request.body.constData(), static_cast<std::size_t>(c->request.body.size()))};
  auto self = shared_from_this();
  asio::async_write(c->socket, out, wexa::pusocktcp::whole_write(),
                    [self, c, ending](const beast::error_code& ec, std::size_t) {
                      if (ec) {
                        self->finish(c, self->failure("send", ec, *c), false);
                        return;
                      }
                      self->readReply(c, ending);
                    });
}

void Client::readReply(const std::shared_ptr<Connection>& c, const std::shared_ptr<Ending>& ending) {
  // The header first: the size it declares is checked before any of the body is read.
  c->parser.emplace();
  c->parser->body_limit(kMaxReplyBytes);
  auto self = shared_from_this();
  http::async_read_header(c->socket, c->buffer, *c->parser, [self, c, ending](const beast::error_code& ec, std::size_t) {
    auto& parser = *c->parser;
    if (ec == http::error::body_limit && parser.is_header_done() && parser.content_length()) {
      Outcome o;
      o.error = "reply: a body of " + std::to_string(*parser.content_length()) + " bytes declared, more than the " +
                std::to_string(kMaxReplyBytes) + " read";
      self->finish(c, std::move(o), false);
      return;
    }
    if (ec) {
      self->finish(c, self->failure("reply", ec, *c), false);
      return;
    }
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
        self->finish(c, self->failure("reply", rec, *c), false);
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
      o.body = std::move(reply.body());
      const bool reusable = c->parser->keep_alive();
      self->finish(c, std::move(o), reusable);
    });
  });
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
  Request request = std::move(c->request);
  c->request = Request();
  c->busy = false;
  c->parser.reset();
  c->timer.cancel();
  if (reusable && c->open && c->buffer.size() == 0) {
    rest(c);
  } else {
    drop(c);
  }
  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    closed = m_closed;
  }
  if (!closed && request.completion) {
    try {
      request.completion->done(outcome);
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
  pump();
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
