// The gateway client against a faulty gateway: replies that declare bodies
// too long to hold, interim 1xx replies, a gateway that closes idle
// connections, one that answers slowly, and error replies read on the
// gateway thread. The stand-in gateway is netpeers::http_capture on an
// ephemeral port.
//
// Its own executable: it replaces the global allocation functions to see the
// largest allocation made on the gateway thread and the most memory it held
// at once, and to make allocations there fail at will; and nothing in it may
// start cpprestsdk's task pool (the count of gateway threads below would not
// see a pool started earlier). One test runs a copy of it in a child process
// under a short descriptor limit.

#include "vuzoZER_RT/distributor/GatewayHttp.h"
#include "vuzoZER_RT/distributor/GatewayReply.h"

#include <netpeers/http_capture.h>
#include <netpeers/test_support.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// More than any test here may take: a larger allocation fails, as it would
// for the process on a real machine (the sanitizers would end the run).
constexpr std::size_t kMachineMemory = std::size_t(1) << 30;

std::atomic<bool> gGatewayKnown{false};
pthread_t gGateway{};                      // set once, before gGatewayKnown
std::atomic<std::size_t> gLargest{0};      // largest allocation on the gateway thread
std::atomic<std::size_t> gFailFrom{0};     // allocations this large fail there (0: none)
std::atomic<std::size_t> gLive{0};         // bytes allocated on the gateway thread and not yet freed
std::atomic<std::size_t> gPeakLive{0};     // the most of them at once

bool onGatewayThread() { return gGatewayKnown.load() && pthread_equal(pthread_self(), gGateway) != 0; }

// Each block carries its size, and whether the gateway thread took it, before it.
struct alignas(16) BlockHead {
  std::size_t size;
  std::size_t gateway;
};

}  // namespace

void* operator new(std::size_t n) {
  if (n > kMachineMemory) throw std::bad_alloc();
  const bool gateway = onGatewayThread();
  if (gateway) {
    std::size_t seen = gLargest.load();
    while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
    }
    const std::size_t from = gFailFrom.load();
    if (from != 0 && n >= from) throw std::bad_alloc();
  }
  auto* head = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + n));
  if (head == nullptr) throw std::bad_alloc();
  head->size = n;
  head->gateway = gateway;
  if (gateway) {
    const std::size_t live = gLive += n;
    std::size_t peak = gPeakLive.load();
    while (live > peak && !gPeakLive.compare_exchange_weak(peak, live)) {
    }
  }
  return head + 1;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  BlockHead* head = static_cast<BlockHead*>(p) - 1;
  if (head->gateway) gLive -= head->size;
  std::free(head);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr std::size_t kReplyLimit = 4u << 20;  // the longest reply body the client reads

// A stand-in gateway and one client of its own to it. Each request's body
// names it; completions are kept by name.
class Gateway {
 public:
  explicit Gateway(int connections = 1, std::chrono::milliseconds timeout = 60s, int backlog = 16) : stub(0, backlog) {
    gateway::Settings settings;
    settings.port = stub.port();
    settings.connections = connections;
    settings.timeout = timeout;
    client = gateway::Client::create(settings);
    head = client->head("POST", "gridbuilder/depthdata", "application/octet-stream");
  }
  ~Gateway() { client->close(); }

  bool send(const std::string& name) {
    return client->send({head, QByteArray::fromStdString(name), gateway::completion([this, name](const gateway::Outcome& o) {
                           if (!gGatewayKnown.load()) {
                             gGateway = pthread_self();
                             gGatewayKnown = true;
                           }
                           std::lock_guard<std::mutex> lock(m_mutex);
                           // A long body is not kept: its size is.
                           gateway::Outcome kept;
                           kept.replied = o.replied;
                           kept.status = o.status;
                           kept.error = o.error;
                           if (o.body.size() <= kKeptBody) kept.body = o.body;
                           m_ended[name] = std::move(kept);
                           m_bodySize[name] = o.body.size();
                         })});
  }
  std::size_t bodySize(const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bodySize.at(name);
  }
  bool idle(std::chrono::milliseconds within = 30s) { return client->waitIdle(gateway::Clock::now() + within); }
  std::map<std::string, gateway::Outcome> ended() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
  }
  // How often the gateway received each request.
  std::map<std::string, int> received() const {
    std::map<std::string, int> n;
    for (const auto& r : stub.requests()) ++n[r.body];
    return n;
  }
  // Requests prefix0 ... prefix<count - 1> each received once, and answered.
  void expectEachOnceAnswered(const std::string& prefix, int count) const {
    const auto ended = this->ended();
    const auto times = received();
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + std::to_string(i);
      EXPECT_EQ(times.count(name) ? times.at(name) : 0, 1) << name;
      const auto e = ended.find(name);
      ASSERT_NE(e, ended.end()) << name << " never ended";
      EXPECT_TRUE(e->second.replied) << name << ": " << e->second.error;
    }
  }

  netpeers::http_capture stub;
  std::shared_ptr<gateway::Client> client;
  std::shared_ptr<const gateway::RequestHead> head;

 private:
  static constexpr std::size_t kKeptBody = 64 << 10;
  mutable std::mutex m_mutex;
  std::map<std::string, gateway::Outcome> m_ended;
  std::map<std::string, std::size_t> m_bodySize;
};

// The reply that names the request it answers.
std::string echo(const netpeers::http_request& r) { return "{\"ping\":\"" + r.body + "\"}"; }

// The gateway thread, known to the allocation functions from here on.
void knowGatewayThread() {
  if (gGatewayKnown.load()) return;
  Gateway g;
  ASSERT_TRUE(g.send("first"));
  ASSERT_TRUE(g.idle());
  ASSERT_TRUE(gGatewayKnown.load());
}

// Replies the client must refuse, each followed by nothing (the gateway
// holds the connection): a client that waited for the rest of the body
// would wait for the request's time-out.
struct Oversized {
  const char* what;
  std::string reply;
};

std::string chunked(std::size_t chunks, std::size_t chunkBytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunkBytes);
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t i = 0; i < chunks; ++i) out += size + std::string(chunkBytes, 'c') + "\r\n";
  return out;
}

TEST(GatewayReplies, BodiesLongerThanTheLimitAreRefusedAndLaterRequestsGoOn) {
  knowGatewayThread();
  const std::string someBody(64 << 10, 'x');  // sent with the header, in one write
  const std::vector<Oversized> cases = {
      {"64 MB declared", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 67108864\r\n\r\n" + someBody},
      {"1 TB declared", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1099511627776\r\n\r\n" + someBody},
      {"chunks past the limit", chunked(5, 1 << 20)},
      {"a chunk of 1 TB declared",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000\r\n" + someBody},
      {"no length, more than the limit before the end", "HTTP/1.1 200 OK\r\n\r\n" + std::string(5 << 20, 'e')},
  };
  for (const Oversized& c : cases) {
    SCOPED_TRACE(c.what);
    gLargest = 0;
    // Two connections: a connection left busy by each refused reply would leave none for the rest.
    Gateway g(2);
    g.stub.set_policy([&c](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.body = echo(r);
      if (r.body.rfind("bad", 0) == 0) {
        a.raw = {c.reply};
        a.what = netpeers::http_answer::action::hold;
      }
      return a;
    });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.send("bad" + std::to_string(i)));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(g.send("good" + std::to_string(i)));
    // Well within the requests' time-out of 60 s: nothing waited for the rest of a body.
    if (!g.idle(30s)) {
      ADD_FAILURE() << g.client->pending() << " requests still pending";
      continue;
    }
    const auto ended = g.ended();
    for (int i = 0; i < 4; ++i) {
      const gateway::Outcome& o = ended.at("bad" + std::to_string(i));
      EXPECT_FALSE(o.replied) << o.status;
      EXPECT_FALSE(o.error.empty());
      EXPECT_EQ(o.error.find("no reply within"), std::string::npos) << o.error;
    }
    const auto received = g.received();
    for (int i = 0; i < 8; ++i) {
      const std::string name = "good" + std::to_string(i);
      const gateway::Outcome& o = ended.at(name);
      EXPECT_TRUE(o.replied && o.status == 200) << name << ": " << o.error;
      EXPECT_EQ(o.body, "{\"ping\":\"" + name + "\"}");
      EXPECT_EQ(received.count(name) ? received.at(name) : 0, 1) << name;
    }
    // Nothing near the declared sizes was allocated: a body up to the limit
    // may take twice its size while it grows.
    EXPECT_LT(gLargest.load(), 3 * kReplyLimit);
  }
}

// The reply's storage cannot be had (memory exhausted while its body is
// read): the request fails, the connection is not left busy and later
// requests go out.
TEST(GatewayReplies, StorageNotToBeHadFailsTheRequestOnly) {
  knowGatewayThread();
  Gateway g(1);
  const std::string body(3 << 20, 'b');
  g.stub.set_policy([&body](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    a.body = r.body == "big" ? body : echo(r);
    return a;
  });
  gFailFrom = 2 << 20;
  ASSERT_TRUE(g.send("big"));
  ASSERT_TRUE(g.idle(30s));
  gFailFrom = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.send("after" + std::to_string(i)));
  ASSERT_TRUE(g.idle(30s)) << g.client->pending() << " requests still pending";
  const auto ended = g.ended();
  EXPECT_FALSE(ended.at("big").replied);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ended.at("after" + std::to_string(i)).status, 200);
}

// Replies of nearly 4 MB to many requests at once, with a declared length,
// in chunks, and up to the end of the connection: the bodies being read
// share one budget, so the gateway thread holds a few MB at most whatever
// the gateway sends (each within the client's own reply limit, 32 of them
// would take 125 MB). Every request ends once; later ones are answered.
TEST(GatewayReplies, AllRepliesTogetherHoldAFewMegabytes) {
  knowGatewayThread();
  const std::string big(3900000, 'r');
  struct Case {
    const char* what;
    std::string reply;
    netpeers::http_answer::action then;
  };
  const std::vector<Case> cases = {
      {"declared", netpeers::http_reply(200, "text/plain", big), netpeers::http_answer::action::reply},
      {"chunked", chunked(4, 975000) + "0\r\n\r\n", netpeers::http_answer::action::reply},
      {"up to the end of the connection", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + big,
       netpeers::http_answer::action::close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr int kBig = 32;
    Gateway g(kBig);
    g.stub.set_policy([&c](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.body = echo(r);
      if (r.body.rfind("big", 0) == 0) {
        a.raw = {c.reply};
        a.what = c.then;
        a.delay = 300ms;  // the replies come together
      }
      return a;
    });
    const std::size_t baseline = gLive.load();
    gPeakLive = baseline;
    for (int i = 0; i < kBig; ++i) ASSERT_TRUE(g.send("big" + std::to_string(i)));
    ASSERT_TRUE(g.idle());
    const std::size_t peak = gPeakLive.load() - baseline;
    EXPECT_LT(peak, std::size_t(16) << 20) << "bytes held at once on the gateway thread";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.send("after" + std::to_string(i)));
    ASSERT_TRUE(g.idle());
    const auto ended = g.ended();
    const auto received = g.received();
    for (int i = 0; i < kBig; ++i) {
      const std::string name = "big" + std::to_string(i);
      EXPECT_EQ(received.count(name) ? received.at(name) : 0, 1) << name;
      const gateway::Outcome& o = ended.at(name);
      if (o.replied) EXPECT_EQ(g.bodySize(name), big.size()) << name;
      else EXPECT_FALSE(o.error.empty()) << name;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ended.at("after" + std::to_string(i)).status, 200);
  }
}

// Interim replies before the final one, at once or after a pause: each
// request gets its own final reply, on the same connection.
TEST(GatewayReplies, InterimRepliesAreSkipped) {
  struct Case {
    const char* what;
    std::vector<std::string> interim;
    std::chrono::milliseconds pause;
  };
  const std::vector<Case> cases = {
      {"100 with the reply", {"HTTP/1.1 100 Continue\r\n\r\n"}, 0ms},
      {"100, a pause, the reply", {"HTTP/1.1 100 Continue\r\n\r\n"}, 200ms},
      {"103 with the reply", {"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"}, 0ms},
      {"103, a pause, the reply", {"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"}, 200ms},
      {"100, 102 and 103 apart",
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 102 Processing\r\n\r\n", "HTTP/1.1 103 Early Hints\r\n\r\n"},
       50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gateway g(1);
    g.stub.set_policy([&c](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.raw = c.interim;
      a.raw.push_back(netpeers::http_reply(200, "application/json", echo(r)));
      a.pause = c.pause;
      return a;
    });
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.send("ping" + std::to_string(i)));
    ASSERT_TRUE(g.idle(30s));
    const auto ended = g.ended();
    for (int i = 0; i < 4; ++i) {
      const std::string name = "ping" + std::to_string(i);
      EXPECT_EQ(ended.at(name).status, 200) << name;
      EXPECT_EQ(ended.at(name).body, "{\"ping\":\"" + name + "\"}");
    }
    EXPECT_EQ(g.stub.connection_count(), 1u);
  }
}

// 101 Switching Protocols is not asked for: the request fails and its
// connection is not used again.
TEST(GatewayReplies, SwitchingProtocolsFailsTheRequestAndItsConnection) {
  Gateway g(1);
  g.stub.set_policy([](const netpeers::http_request& r, std::size_t index) {
    netpeers::http_answer a;
    a.body = echo(r);
    if (index == 0) a.raw = {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"};
    return a;
  });
  ASSERT_TRUE(g.send("upgraded"));
  ASSERT_TRUE(g.idle());
  ASSERT_TRUE(g.send("next"));
  ASSERT_TRUE(g.idle());
  const auto ended = g.ended();
  EXPECT_FALSE(ended.at("upgraded").replied);
  EXPECT_NE(ended.at("upgraded").error.find("101"), std::string::npos) << ended.at("upgraded").error;
  EXPECT_EQ(ended.at("next").status, 200);
  EXPECT_EQ(ended.at("next").body, "{\"ping\":\"next\"}");
  const auto requests = g.stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

// Sends requests prefix0, prefix1, ... at the gaps given (in turn, from the
// first on), each as soon as its time has come.
void sendApart(Gateway& g, const std::string& prefix, int count, const std::vector<int>& gapsMs) {
  auto at = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (i > 0) at += std::chrono::milliseconds(gapsMs[(i - 1) % gapsMs.size()]);
    std::this_thread::sleep_until(at);
    ASSERT_TRUE(g.send(prefix + std::to_string(i)));
  }
}

// A gateway that closes connections left idle after its reply, its close
// landing some time after it decided on it; a request that comes meanwhile
// is not read. Its close is a reset (a server's close with the request
// unread), or a plain one (it half-closes the connection, FIN, and leaves
// the request unread). Uploads 150 to 160 ms apart from the first on, a
// feed's jitter of a few milliseconds either way: the one that meets the
// first close goes once more on a new connection after a reset, and is lost
// after a plain close (the gateway may have read it: not sent again); from
// then on the gateway's idle time is known and no other upload meets its
// close. Then uploads 80 ms apart use their connection again.
TEST(GatewayConnections, GatewayThatClosesIdleConnectionsCostsAtMostTheFirstRequest) {
  struct Case {
    const char* what;
    std::chrono::milliseconds idleClose, lag;
    bool plain;
    std::size_t mostLost;
  };
  for (const Case& c : {Case{"reset 20 ms after 145 ms idle", 145ms, 20ms, false, 0},
                        Case{"plain close 30 ms after 140 ms idle", 140ms, 30ms, true, 1}}) {
    SCOPED_TRACE(c.what);
    Gateway g(4);
    g.stub.set_policy([&c](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.body = echo(r);
      a.idle_close = c.idleClose;
      a.close_lag = c.lag;
      a.plain_close = c.plain;
      return a;
    });
    constexpr int kRequests = 30;
    sendApart(g, "upload", kRequests, {150, 157, 152, 158, 155, 156, 151, 159, 150, 153});
    ASSERT_TRUE(g.idle());
    const auto ended = g.ended();
    const auto received = g.received();
    std::size_t lost = 0;
    for (int i = 0; i < kRequests; ++i) {
      const std::string name = "upload" + std::to_string(i);
      const int times = received.count(name) ? received.at(name) : 0;
      EXPECT_LE(times, 1) << name;
      const auto e = ended.find(name);
      ASSERT_NE(e, ended.end()) << name << " never ended";
      if (times == 1) {
        EXPECT_TRUE(e->second.replied) << name << ": " << e->second.error;
      } else {
        ++lost;
        EXPECT_FALSE(e->second.replied) << name;
      }
    }
    EXPECT_LE(lost, c.mostLost) << "uploads lost of " << kRequests;
    // Shortly before the learned idle time a connection is used again.
    const std::size_t before = g.stub.connection_count();
    constexpr int kCloser = 20;
    sendApart(g, "closer", kCloser, {80});
    ASSERT_TRUE(g.idle());
    g.expectEachOnceAnswered("closer", kCloser);
    EXPECT_LT(g.stub.connection_count() - before, static_cast<std::size_t>(kCloser / 2))
        << "connections opened for " << kCloser << " uploads 80 ms apart";
  }
}

// What a gateway does with the next request on a kept-alive connection, one
// request after the other: a reset with the request unread (an idle close
// that crossed it) sends it once more, on a new connection; a close after
// reading it (end of stream, the gateway may have taken it) never does.
TEST(GatewayConnections, RequestLostToAKeptAliveConnectionGoesOnceMoreOnlyWhenUnread) {
  struct Case {
    const char* what;
    bool unread;  // true: the second request on a connection is reset unread; false: read, then closed
  };
  for (const Case& c : {Case{"reset with the request unread", true}, Case{"closed after reading it", false}}) {
    SCOPED_TRACE(c.what);
    Gateway g(2);
    auto served = std::make_shared<std::map<std::size_t, int>>();  // requests read per connection
    g.stub.set_policy([&c, served](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.body = echo(r);
      const int n = ++(*served)[r.connection];
      if (c.unread) a.reset_next = true;
      else if (n == 2) a.what = netpeers::http_answer::action::close;
      return a;
    });
    constexpr int kRequests = 6;
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_TRUE(g.send("ping" + std::to_string(i)));
      ASSERT_TRUE(g.idle());
    }
    const auto ended = g.ended();
    const auto received = g.received();
    for (int i = 0; i < kRequests; ++i) {
      const std::string name = "ping" + std::to_string(i);
      EXPECT_EQ(received.count(name) ? received.at(name) : 0, 1) << name;
      const gateway::Outcome& o = ended.at(name);
      if (c.unread) {
        EXPECT_TRUE(o.replied && o.status == 200) << name << ": " << o.error;
      } else if (i == 1) {
        // The first to meet the close: the gateway may have taken it, so it
        // is not sent again (and the connections after it are not used again).
        EXPECT_FALSE(o.replied) << name;
      }
    }
  }
}

// A gateway that says how long it keeps an idle connection (Keep-Alive:
// timeout=N): a connection is used again until shortly before that, and not
// after, whatever the client's own rule of 2 s would say.
TEST(GatewayConnections, KeepAliveTimeoutOfTheGatewayIsHonoured) {
  struct Case {
    const char* header;
    std::chrono::milliseconds gap;
    std::size_t connections;  // for three requests
  };
  for (const Case& c : {Case{"Keep-Alive: timeout=1\r\n", 1300ms, 3}, Case{"Keep-Alive: timeout=4, max=100\r\n", 2600ms, 1}}) {
    SCOPED_TRACE(c.header);
    Gateway g(2);
    g.stub.set_policy([&c](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.body = echo(r);
      a.headers = c.header;
      return a;
    });
    for (int i = 0; i < 3; ++i) {
      if (i > 0) std::this_thread::sleep_for(c.gap);
      ASSERT_TRUE(g.send("ping" + std::to_string(i)));
      ASSERT_TRUE(g.idle());
      EXPECT_EQ(g.ended().at("ping" + std::to_string(i)).status, 200);
    }
    EXPECT_EQ(g.stub.connection_count(), c.connections);
  }
}

// A gateway that stops closing idle connections after it did: once a
// connection has outlived the idle time learned (nothing then sent on it),
// that idle time is no longer held to, and requests 300 ms apart use their
// connection again.
TEST(GatewayConnections, IdleTimeNoLongerSeenIsForgotten) {
  Gateway g(2);
  std::atomic<bool> closesIdle{true};
  g.stub.set_policy([&closesIdle](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    a.body = echo(r);
    if (closesIdle) {
      a.idle_close = 150ms;
      a.plain_close = true;
    }
    return a;
  });
  ASSERT_TRUE(g.send("learnt"));
  ASSERT_TRUE(g.idle());
  // The gateway's close after 150 ms idle is seen.
  ASSERT_TRUE(netpeers::wait_until([&] { return g.stub.open_connections() == 0; }, 10s));
  closesIdle = false;
  ASSERT_TRUE(g.send("outlives"));
  ASSERT_TRUE(g.idle());
  std::this_thread::sleep_for(3s);  // its connection outlives 150 ms, and the client's own 2 s
  const std::size_t before = g.stub.connection_count();
  constexpr int kRequests = 10;
  sendApart(g, "later", kRequests, {300});
  ASSERT_TRUE(g.idle());
  g.expectEachOnceAnswered("later", kRequests);
  EXPECT_LE(g.stub.connection_count() - before, 2u) << "connections opened for " << kRequests << " requests 300 ms apart";
}

// A gateway whose idle times vary from one connection to the next (behind a
// balancer, or sweeping its idle connections): it stops reading each
// connection after an idle time of its own and ends its side (FIN) 60 ms
// later, a request that came meanwhile left unread (lost: the client cannot
// tell it from one read). Its closes are its idle time, never a restart;
// and a connection it keeps longer than the shortest idle time it was seen
// closing one after shows nothing wrong. A request that would meet a close
// goes on a new connection instead: none is lost, none arrives twice.
TEST(GatewayConnections, GatewayWhoseIdleTimesVaryCostsNoRequest) {
  struct Step {
    const char* name;
    std::chrono::milliseconds after;  // after the previous request ended
  };
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> idleCloses;  // of the gateway's connections, in order
    std::vector<Step> steps;  // sent one at a time
  };
  constexpr auto kLag = 60ms;
  const std::vector<Case> cases = {
      // The first connection is closed after 150 ms, teaching the idle time;
      // the second, used again after 100 ms, stays open long past it: the
      // next request would meet its close.
      {"a connection kept longer than the shortest idle time seen",
       {150ms, 900ms, 900ms, 900ms},
       {{"first", 0ms}, {"second", 400ms}, {"again", 100ms}, {"late", 930ms}}},
      // The first connection is served after 300 ms idle, then a second
      // one, opened beside it, is closed after 100 ms: no restart. The
      // first would meet its own close after 1,000 ms.
      {"a close after a shorter idle time than one served",
       {1000ms, 100ms, 1000ms, 1000ms},
       {{"first", 0ms}, {"served", 300ms}, {"pair", 0ms}, {"late", 1030ms}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gateway g(4);
    g.stub.set_policy([&c, kLag](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.body = echo(r);
      a.idle_close = c.idleCloses.at(std::min(r.connection, c.idleCloses.size() - 1));
      a.close_lag = kLag;
      a.plain_close = true;
      // The pair's first request holds its connection while the second opens another.
      if (r.body == "pair") a.delay = 200ms;
      return a;
    });
    std::vector<std::string> names;
    for (const Step& step : c.steps) {
      std::this_thread::sleep_for(step.after);
      ASSERT_TRUE(g.send(step.name));
      names.push_back(step.name);
      if (std::string(step.name) == "pair") {
        ASSERT_TRUE(g.send("pair.beside"));
        names.push_back("pair.beside");
      }
      ASSERT_TRUE(g.idle());
    }
    const auto ended = g.ended();
    const auto received = g.received();
    for (const std::string& name : names) {
      EXPECT_EQ(received.count(name) ? received.at(name) : 0, 1) << name;
      EXPECT_TRUE(ended.at(name).replied) << name << ": " << ended.at(name).error;
    }
  }
}

// PAVR_UPLOAD_CONNECTIONS=1 is one connection: the one kept to watch for
// the gateway's idle close counts. Requests that come after a connection
// has passed its trust but before the gateway was seen closing any (a
// gateway closing idle connections after 800 ms, trusted up to 600 ms,
// requests 650 ms apart) go on it; one connection is open at a time. While the gateway takes no new
// connection, what waits goes on the connection that is open instead of
// failing with the refused connect (the same with 4 connections allowed).
TEST(GatewayConnections, TheConnectionBoundCountsEveryConnection) {
  for (const int connections : {1, 4}) {
    SCOPED_TRACE(connections);
    Gateway g(connections);
    g.stub.set_policy([](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.body = echo(r);
      a.idle_close = 800ms;
      a.plain_close = true;
      return a;
    });
    // Its idle time is seen first.
    ASSERT_TRUE(g.send("taught"));
    ASSERT_TRUE(g.idle());
    ASSERT_TRUE(netpeers::wait_until([&] { return g.stub.open_connections() == 0; }, 10s));
    constexpr int kRequests = 8;
    sendApart(g, "accepted", kRequests, {650});
    const auto last = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    g.stub.stop_accepting();
    std::this_thread::sleep_until(last + 650ms);
    sendApart(g, "refused", kRequests, {650});
    ASSERT_TRUE(g.idle());
    g.expectEachOnceAnswered("accepted", kRequests);
    g.expectEachOnceAnswered("refused", kRequests);
    EXPECT_LE(g.stub.most_open_connections(), static_cast<std::size_t>(connections)) << "connections open at once";
  }
}

// Closes that tell a restart of the gateway, not its idle time: connections
// closed together whatever their idle time, and a connection closed after a
// shorter idle time than one after which it was served itself. They teach
// nothing: requests 150 ms apart then use their connection again. (A
// connection closed after a shorter idle time than one after which another
// was served is what a gateway whose idle times vary does:
// GatewayWhoseIdleTimesVaryCostsNoRequest.)
TEST(GatewayRestarts, ClosesOfARestartTeachNoIdleTime) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> delays;  // of the first requests, sent together
    std::chrono::milliseconds servedIdle;           // 0: none served on a connection used again
    std::chrono::milliseconds closedIdle;           // the shortest idle time at the close
  };
  const std::vector<Case> cases = {
      {"four connections closed together, idle 50 to 350 ms", {50ms, 150ms, 250ms, 350ms}, 0ms, 50ms},
      {"one connection closed idle 100 ms, after it was served idle 300 ms", {0ms}, 300ms, 100ms},
  };
  for (const Case& c : cases) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reset ? ", reset" : ", plain close"));
      Gateway g(4);
      g.stub.set_policy([&c](const netpeers::http_request& r, std::size_t) {
        netpeers::http_answer a;
        a.body = echo(r);
        if (r.body.rfind("first", 0) == 0) a.delay = c.delays.at(std::stoul(r.body.substr(5)));
        return a;
      });
      for (std::size_t i = 0; i < c.delays.size(); ++i) ASSERT_TRUE(g.send("first" + std::to_string(i)));
      ASSERT_TRUE(g.idle());
      ASSERT_EQ(g.stub.connection_count(), c.delays.size());
      if (c.servedIdle.count() > 0) {
        std::this_thread::sleep_for(c.servedIdle);
        ASSERT_TRUE(g.send("served"));
        ASSERT_TRUE(g.idle());
        ASSERT_EQ(g.stub.connection_count(), c.delays.size());
      }
      std::this_thread::sleep_for(c.closedIdle);
      g.stub.drop_connections(reset);
      ASSERT_TRUE(netpeers::wait_until([&] { return g.stub.open_connections() == 0; }, 10s));
      const std::size_t before = g.stub.connection_count();
      constexpr int kRequests = 10;
      sendApart(g, "after", kRequests, {150});
      ASSERT_TRUE(g.idle());
      g.expectEachOnceAnswered("after", kRequests);
      EXPECT_LE(g.stub.connection_count() - before, 2u)
          << "connections opened for " << kRequests << " requests 150 ms apart";
    }
  }
}

// A restart that cannot be told from an idle close: one connection, used
// again at once after each reply, closed a little later. What it taught
// (connections idle longer than 0 ms not used again) is dropped once a
// connection of the gateway's has stayed open idle as long as the client
// trusts any (2 s), and requests 50 ms apart use their connection again.
// So too when they come two at a time and the client may hold only two
// connections: they wait for the one that serves rather than the one kept
// to watch giving way.
TEST(GatewayRestarts, IdleTimeTaughtByAnUntoldRestartIsSoonDropped) {
  struct Case {
    int connections;
    int together;  // requests sent at once, every 50 ms
  };
  for (const Case& c : {Case{4, 1}, Case{2, 2}}) {
    SCOPED_TRACE(std::to_string(c.connections) + " connections, " + std::to_string(c.together) + " at once");
    Gateway g(c.connections);
    g.stub.set_policy([](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.body = echo(r);
      return a;
    });
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(g.send("back" + std::to_string(i)));
      ASSERT_TRUE(g.idle());
    }
    ASSERT_EQ(g.stub.connection_count(), 1u);
    std::this_thread::sleep_for(30ms);
    g.stub.drop_connections(false);
    ASSERT_TRUE(netpeers::wait_until([&] { return g.stub.open_connections() == 0; }, 10s));
    // 2.5 s of requests, then 2 s more that are counted.
    const auto sendEvery50ms = [&](const std::string& prefix, int ticks) {
      auto at = std::chrono::steady_clock::now();
      for (int i = 0; i < ticks; ++i) {
        std::this_thread::sleep_until(at += 50ms);
        for (int k = 0; k < c.together; ++k) ASSERT_TRUE(g.send(prefix + std::to_string(i * c.together + k)));
      }
    };
    constexpr int kBefore = 50, kTicks = 40;
    sendEvery50ms("before", kBefore);
    std::this_thread::sleep_for(50ms);
    const std::size_t before = g.stub.connection_count();
    sendEvery50ms("after", kTicks);
    ASSERT_TRUE(g.idle());
    g.expectEachOnceAnswered("before", kBefore * c.together);
    g.expectEachOnceAnswered("after", kTicks * c.together);
    EXPECT_LE(g.stub.connection_count() - before, static_cast<std::size_t>(kTicks / 10))
        << "connections opened for " << kTicks * c.together << " requests, " << c.together << " every 50 ms";
  }
}

// A gateway killed with requests in flight (every connection closed at once,
// its port refusing connects) and started again on the same port: what it
// closed at that moment is not its idle time. Once it is back, requests
// 50 ms apart use their connections again; none arrives twice.
TEST(GatewayRestarts, RequestsUseTheirConnectionsAgainOnceTheGatewayIsBack) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "connections reset" : "connections closed plainly");
    auto first = std::make_unique<netpeers::http_capture>();
    const std::uint16_t port = first->port();
    const auto answerIn20ms = [](const netpeers::http_request& r, std::size_t) {
      netpeers::http_answer a;
      a.body = echo(r);
      a.delay = 20ms;
      return a;
    };
    first->set_policy(answerIn20ms);
    gateway::Settings settings;
    settings.port = port;
    settings.connections = 8;
    settings.timeout = 10s;
    auto client = gateway::Client::create(settings);
    const auto head = client->head("POST", "gridbuilder/depthdata");
    std::mutex mutex;
    std::map<std::string, gateway::Outcome> ended;
    const auto send = [&](const std::string& name) {
      return client->send({head, QByteArray::fromStdString(name), gateway::completion([&, name](const gateway::Outcome& o) {
                             std::lock_guard<std::mutex> lock(mutex);
                             ended[name] = o;
                           })});
    };
    // Served a few connections at once, 200 ms apart, then a request every
    // 10 ms; the gateway is killed among them.
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(send("round" + std::to_string(round) + "." + std::to_string(i)));
      ASSERT_TRUE(client->waitIdle(gateway::Clock::now() + 30s));
      std::this_thread::sleep_for(200ms);
    }
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(send("busy" + std::to_string(i)));
      std::this_thread::sleep_for(10ms);
      if (i == 15) {
        first->drop_connections(reset);
        first->stop();
      }
    }
    std::vector<netpeers::http_request> received = first->requests();
    first.reset();
    ASSERT_TRUE(client->waitIdle(gateway::Clock::now() + 30s));
    std::this_thread::sleep_for(300ms);
    netpeers::http_capture second(port);
    second.set_policy(answerIn20ms);
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_TRUE(send("after" + std::to_string(i)));
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(client->waitIdle(gateway::Clock::now() + 30s));
    client->close();
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (int i = 0; i < kRequests; ++i) {
        const auto e = ended.find("after" + std::to_string(i));
        ASSERT_NE(e, ended.end());
        EXPECT_TRUE(e->second.replied) << e->first << ": " << e->second.error;
      }
    }
    EXPECT_LE(second.connection_count(), 4u) << "connections opened for " << kRequests << " requests 50 ms apart";
    for (const auto& r : second.requests()) received.push_back(r);
    std::map<std::string, int> times;
    for (const auto& r : received) ++times[r.body];
    for (const auto& t : times) EXPECT_EQ(t.second, 1) << t.first;
  }
}

// A gateway that stops taking new connections (at its limit, or while its
// listener restarts) and serves those open: the requests go out on them,
// none fails on a refused connect.
TEST(GatewayConnections, RefusedConnectsCostNoRequest) {
  Gateway g(16);
  g.stub.set_policy([](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    a.body = echo(r);
    a.delay = 20ms;
    return a;
  });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.send("warm" + std::to_string(i)));
  ASSERT_TRUE(g.idle());
  ASSERT_GE(g.stub.open_connections(), 1u);
  g.stub.stop_accepting();
  constexpr int kRequests = 60;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(g.send("upload" + std::to_string(i)));
  ASSERT_TRUE(g.idle());
  g.expectEachOnceAnswered("upload", kRequests);
}

// While no connection is open, connects go one at a time: a gateway whose
// accept queue is full (it takes no more) drops their opening packets, and
// ten requests then wait behind one connect, not ten (the kernel's sockets
// in SYN_SENT towards the gateway's port, from /proc/net/tcp).
TEST(GatewayConnections, OneConnectAtATimeWhileNoneIsOpen) {
  netpeers::tcp_listener full(0, 0);  // a queue of one, filled below and never accepted
  netpeers::tcp_stream filler = netpeers::tcp_connect(full.port());
  ASSERT_TRUE(filler.valid());
  gateway::Settings settings;
  settings.port = full.port();
  settings.connections = 16;
  auto client = gateway::Client::create(settings);
  const auto head = client->head("POST", "gridbuilder/depthdata");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client->send({head, QByteArray("waits"), nullptr}));
  // Sockets of this namespace opening a connection to the port.
  const auto opening = [&full] {
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(full.port()));
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    int n = 0;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      n += remote.size() > 5 && remote.compare(remote.size() - 5, 5, port) == 0 && state == "02";
    }
    return n;
  };
  EXPECT_TRUE(netpeers::wait_until([&] { return opening() >= 1; }, 10s));
  std::this_thread::sleep_for(300ms);  // time for more, had they been started
  EXPECT_EQ(opening(), 1);
  EXPECT_EQ(client->pending(), 10u);
  client->close();
}

// A burst to a gateway with a small accept queue (5, a small threaded
// server's default) that answers at once: every request arrives once and is
// answered. None waits on a connect the gateway dropped, which would be
// tried again only after 1, 3 and 7 s: the requests' time-out is 5 s.
TEST(GatewayConnections, BurstToASmallAcceptQueueGetsEveryRequest) {
  Gateway g(128, 5s, 5);
  g.stub.set_policy([](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    a.body = echo(r);
    return a;
  });
  constexpr int kRequests = 360;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(g.send("upload" + std::to_string(i)));
  ASSERT_TRUE(g.idle(120s));
  g.expectEachOnceAnswered("upload", kRequests);
}

// While requests wait for a gateway that answers after a delay, connections
// are opened up to the bound and no further; idle, they are closed again.
TEST(GatewayConnections, FollowTheBacklogUpToTheBound) {
  constexpr int kBound = 6;
  Gateway g(kBound);
  g.stub.set_policy([](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    a.body = echo(r);
    a.delay = 200ms;
    return a;
  });
  constexpr int kRequests = 30;
  for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(g.send("upload" + std::to_string(i)));
  ASSERT_TRUE(g.idle());
  EXPECT_EQ(g.stub.connection_count(), static_cast<std::size_t>(kBound));
  EXPECT_EQ(g.stub.request_count(), static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(netpeers::wait_until([&] { return g.stub.open_connections() == 0; }, 20s))
      << g.stub.open_connections() << " connections still open";
  // And opened again for the next.
  ASSERT_TRUE(g.send("later"));
  ASSERT_TRUE(g.idle());
  EXPECT_EQ(g.ended().at("later").status, 200);
}

// ---- a short descriptor limit

const char* const kDescriptorsChild = "GATEWAY_TEST_DESCRIPTORS_PORT";

// The child: a limit of the descriptors it has open plus 30, then 200
// requests at once to a gateway that answers each after 200 ms. Each must
// be answered (none fails for want of a descriptor), and while they are
// under way the process can still open files of its own.
void requestsUnderAShortLimit(std::uint16_t port) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(netpeers::open_descriptors() + 30);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  gateway::Settings settings;
  settings.port = port;
  settings.connections = 128;
  settings.timeout = 60s;
  auto client = gateway::Client::create(settings);
  const int withoutConnections = netpeers::open_descriptors();
  const auto head = client->head("POST", "gridbuilder/depthdata", "application/octet-stream");
  std::mutex mutex;
  std::map<std::string, gateway::Outcome> ended;
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    const std::string name = "upload" + std::to_string(i);
    ASSERT_TRUE(client->send({head, QByteArray::fromStdString(name),
                              gateway::completion([&mutex, &ended, name](const gateway::Outcome& o) {
                                std::lock_guard<std::mutex> lock(mutex);
                                ended[name] = o;
                              })}));
  }
  std::this_thread::sleep_for(100ms);  // the connections are open
  int opened = 0;
  std::vector<int> files;
  for (int i = 0; i < 6; ++i) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) files.push_back(fd);
  }
  opened = static_cast<int>(files.size());
  for (int fd : files) ::close(fd);
  EXPECT_EQ(opened, 6) << "files the process could open while the requests were under way";
  ASSERT_TRUE(client->waitIdle(gateway::Clock::now() + 120s));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(ended.size(), static_cast<std::size_t>(kRequests));
  for (const auto& e : ended) EXPECT_TRUE(e.second.replied && e.second.status == 200) << e.first << ": " << e.second.error;
  client->close();
  // Its connections closed, on the gateway thread.
  EXPECT_TRUE(netpeers::wait_until([&] { return netpeers::open_descriptors() <= withoutConnections; }, 10s));
}

// The child, then: no descriptor left at all. A request waits for one
// instead of failing, goes out once one is free again, and fails only when
// none has come within its time-out.
void requestWithoutADescriptor(std::uint16_t port) {
  for (const auto timeout : {60000ms, 500ms}) {
    SCOPED_TRACE(timeout.count());
    const int withoutConnections = netpeers::open_descriptors();
    gateway::Settings settings;
    settings.port = port;
    settings.timeout = timeout;
    auto client = gateway::Client::create(settings);
    // Every descriptor the limit leaves is taken here.
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    const auto giveBack = [&taken] {
      for (int fd : taken) ::close(fd);
      taken.clear();
    };
    std::mutex mutex;
    std::optional<gateway::Outcome> outcome;
    gateway::Clock::time_point ended;
    const auto sent = gateway::Clock::now();
    ASSERT_TRUE(client->send({client->head("POST", "gridbuilder/depthdata"), QByteArray("alone"),
                              gateway::completion([&](const gateway::Outcome& o) {
                                std::lock_guard<std::mutex> lock(mutex);
                                outcome = o;
                                ended = gateway::Clock::now();
                              })}));
    if (timeout > 1s) {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(client->pending(), 1u) << "the request waits for a descriptor";
      giveBack();
      ASSERT_TRUE(client->waitIdle(gateway::Clock::now() + 30s));
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_TRUE(outcome);
      EXPECT_TRUE(outcome->replied && outcome->status == 200) << outcome->error;
    } else {
      const bool idle = client->waitIdle(gateway::Clock::now() + 30s);
      giveBack();
      ASSERT_TRUE(idle);
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_TRUE(outcome);
      EXPECT_FALSE(outcome->replied);
      EXPECT_NE(outcome->error.find("Too many open files"), std::string::npos) << outcome->error;
      EXPECT_GE(ended - sent, timeout) << "failed before its time-out";
    }
    client->close();
    EXPECT_TRUE(netpeers::wait_until([&] { return netpeers::open_descriptors() <= withoutConnections; }, 10s));
  }
}

// A process with few descriptors to spare, or none: its connections to the
// gateway stay within what the limit leaves, and a request fails for want of
// a descriptor only when none has come within its time-out.
TEST(GatewayDescriptors, ShortLimitCostsNoRequest) {
  if (const char* port = std::getenv(kDescriptorsChild)) {
    requestsUnderAShortLimit(static_cast<std::uint16_t>(std::atoi(port)));
    requestWithoutADescriptor(static_cast<std::uint16_t>(std::atoi(port)));
    return;
  }
  netpeers::http_capture stub;
  stub.set_policy([](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    a.body = echo(r);
    a.delay = 200ms;
    return a;
  });
  // This test alone, again, in a process of its own that is told the port.
  const std::string portSetting = std::string(kDescriptorsChild) + "=" + std::to_string(stub.port());
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(portSetting.c_str()));
  env.push_back(nullptr);
  const char* argv[] = {"/proc/self/exe", "--gtest_filter=GatewayDescriptors.ShortLimitCostsNoRequest", nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve("/proc/self/exe", const_cast<char* const*>(argv), env.data());
    ::_exit(127);
  }
  int status = 0;
  const bool exited = netpeers::wait_until([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 180s);
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(exited) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's run failed (its output is above)";
  std::map<std::string, int> received;
  for (const auto& r : stub.requests()) ++received[r.body];
  EXPECT_EQ(received.size(), 201u);  // and the request that waited for a descriptor
  for (const auto& r : received) EXPECT_EQ(r.second, 1) << r.first;
}

// The names of this process's threads.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Error replies read as JSON and as text on the gateway thread, as their
// completions do: one gateway thread, and no thread started by reading them.
TEST(GatewayThreads, ReadingErrorRepliesStartsNoThread) {
  Gateway g(1);
  g.stub.set_reply(500, "{\"code\":1}");
  std::atomic<int> read{0};
  std::string json, text;
  ASSERT_TRUE(g.client->send({g.head, QByteArray("x"), gateway::completion([&](const gateway::Outcome& o) {
                                json = gateway::readJson(o.contentTypeIfAny(), o.body).text;
                                text = gateway::readText(o.contentTypeIfAny(), o.body).text;
                                ++read;
                              })}));
  ASSERT_TRUE(g.idle());
  ASSERT_EQ(read.load(), 1);
  EXPECT_EQ(json, "{\"code\":1}");
  EXPECT_EQ(text, "{\"code\":1}");
  // Threads started on the gateway thread carry its name.
  const auto names = threadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "pavr-gateway"), 1);
}

}  // namespace
