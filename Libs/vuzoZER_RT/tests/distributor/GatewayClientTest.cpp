// The gateway client against a faulty gateway: replies that declare bodies
// too long to hold, interim 1xx replies, a gateway that closes idle
// connections, one that answers slowly, and error replies read on the
// gateway thread. The stand-in gateway is netpeers::http_capture on an
// ephemeral port.
//
// Its own executable: it replaces the global allocation functions to see the
// largest allocation made on the gateway thread and to make allocations
// there fail at will; and nothing in it may start cpprestsdk's task pool
// (the count of gateway threads below would not see a pool started earlier).

#include "vuzoZER_RT/distributor/GatewayHttp.h"

#include <netpeers/http_capture.h>
#include <netpeers/test_support.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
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

bool onGatewayThread() { return gGatewayKnown.load() && pthread_equal(pthread_self(), gGateway) != 0; }

}  // namespace

void* operator new(std::size_t n) {
  if (n > kMachineMemory) throw std::bad_alloc();
  if (onGatewayThread()) {
    std::size_t seen = gLargest.load();
    while (n > seen && !gLargest.compare_exchange_weak(seen, n)) {
    }
    const std::size_t from = gFailFrom.load();
    if (from != 0 && n >= from) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t kReplyLimit = 4u << 20;  // the longest reply body the client reads

// A stand-in gateway and one client of its own to it. Each request's body
// names it; completions are kept by name.
class Gateway {
 public:
  explicit Gateway(int connections = 1, std::chrono::milliseconds timeout = 60s) {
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
                           m_ended[name] = o;
                         })});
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

  netpeers::http_capture stub;
  std::shared_ptr<gateway::Client> client;
  std::shared_ptr<const gateway::RequestHead> head;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, gateway::Outcome> m_ended;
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

// A gateway that closes connections idle for 155 ms after its reply, its
// close landing a few milliseconds after it decided on it, so that a request
// that comes then is lost. Uploads about 150 ms apart, a feed's jitter of a
// few milliseconds either way (the first gap longer: the gateway closes an
// idle connection before the rest begin): each arrives once.
TEST(GatewayConnections, GatewayThatClosesIdleConnectionsGetsEveryRequestOnce) {
  Gateway g(4);
  g.stub.set_policy([](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    a.body = echo(r);
    a.idle_close = 155ms;
    a.close_lag = 5ms;
    return a;
  });
  const std::vector<int> gapsMs = {200, 150, 157, 152, 158, 165, 156, 151, 159, 150};
  constexpr int kRequests = 30;
  auto at = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (i > 0) at += std::chrono::milliseconds(gapsMs[(i - 1) % gapsMs.size()]);
    std::this_thread::sleep_until(at);
    ASSERT_TRUE(g.send("upload" + std::to_string(i)));
  }
  ASSERT_TRUE(g.idle());
  const auto ended = g.ended();
  const auto received = g.received();
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    const std::string name = "upload" + std::to_string(i);
    EXPECT_EQ(received.count(name) ? received.at(name) : 0, 1) << name;
    EXPECT_TRUE(ended.at(name).replied) << name << ": " << ended.at(name).error;
  }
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
                                json = gateway::readJson(o).text;
                                text = gateway::readText(o).text;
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
