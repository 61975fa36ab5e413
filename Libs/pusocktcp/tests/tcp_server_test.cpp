#include "pusocktcp/split_trimmed.h"
#include "pusocktcp/tcp_server.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"

using namespace std::chrono_literals;
using netpeers::io_thread;
using netpeers::recorder;
using wexa::pusocktcp::tcp_server;

namespace {

// "127.0.0.1:port" of the local end of a client socket, as the server lists it.
std::string local_entry(const netpeers::tcp_stream& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Joins a connections list into one text, for the recorder.
std::string joined(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out + "]";
}

struct ServerFixture : ::testing::Test {
  io_thread io;
  recorder logs;
  recorder lists;
  std::unique_ptr<tcp_server> server = std::make_unique<tcp_server>(io.io);

  void SetUp() override {
    server->set_connections_callback([this](std::vector<std::string> l) { lists.add(joined(l)); });
    server->set_log_callback([this](const std::string& t) { logs.add(t); });
  }
  void TearDown() override {
    server.reset();
    io.stop();
  }
  std::uint16_t start_listening() {
    const std::uint16_t port = netpeers::free_tcp_port();
    server->start("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(logs.wait_for("Server listening on: 127.0.0.1:" + std::to_string(port), 2s));
    return port;
  }
};

// The kernel's cap on a socket's send buffer.
std::size_t max_send_buffer() {
  std::ifstream in("/proc/sys/net/core/wmem_max");
  std::size_t bytes = 4 * 1024 * 1024;
  in >> bytes;
  return bytes;
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

TEST_F(ServerFixture, TwoClientsGetIdenticalStreamsAndALeavingClientIsRemoved) {
  const std::uint16_t port = start_listening();

  auto a = netpeers::tcp_connect(port);
  ASSERT_TRUE(a.valid());
  ASSERT_TRUE(lists.wait_for("[" + local_entry(a) + "]", 2s));
  auto b = netpeers::tcp_connect(port);
  ASSERT_TRUE(b.valid());
  ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 2; }, 2s));
  const std::string both = lists.lines().back();
  EXPECT_NE(both.find(local_entry(a)), std::string::npos);
  EXPECT_NE(both.find(local_entry(b)), std::string::npos);

  // Frames of several sizes, around and far above 64 KiB.
  std::string expected;
  for (std::size_t size : {1u, 20u, 65536u, 65537u, 200000u}) {
    const std::string frame = pattern(size, static_cast<char>(size));
    server->write(frame);
    expected += frame;
  }
  EXPECT_EQ(a.read_exact(expected.size(), 5s), expected);
  EXPECT_EQ(b.read_exact(expected.size(), 5s), expected);

  // A client that leaves is noticed at the first failed write.
  a.close();
  std::string after;
  for (int i = 0; i < 100 && lists.lines().size() < 3; ++i) {
    const std::string frame = "frame " + std::to_string(i) + ";";
    server->write(frame);
    after += frame;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(lists.lines().size(), 3u);
  EXPECT_EQ(lists.lines().back(), "[" + local_entry(b) + "]");
  ASSERT_EQ(logs.count_prefix("Error in interface write: "), 1u);
  for (const auto& line : logs.lines()) {
    if (line.rfind("Error in interface write: ", 0) != 0) continue;
    EXPECT_NE(line.find(". Code: system:"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
  }
  // The remaining client still gets every frame, in order.
  EXPECT_EQ(b.read_exact(after.size(), 5s), after);
}

// What a client that never reads can hold in kernel buffers: the server's
// send buffer (twice wmem_max at most) and its own receive buffer, kept small.
std::size_t kernel_capacity() { return 2 * max_send_buffer() + 64 * 1024; }

netpeers::tcp_stream non_reader(std::uint16_t port) {
  auto s = netpeers::tcp_connect(port);
  s.set_receive_buffer(4096);
  return s;
}

// A frame that names its place in the stream.
std::string numbered_frame(std::size_t i, std::size_t size) {
  std::string frame = pattern(size, static_cast<char>(i));
  const std::string tag = "#" + std::to_string(i) + "#";
  frame.replace(0, tag.size(), tag);
  return frame;
}

TEST_F(ServerFixture, ClientThatStopsReadingIsDroppedAtTheDeadline) {
  const std::uint16_t port = start_listening();
  auto stalled = non_reader(port);
  ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 1; }, 2s));

  // Enough to fill its buffers and a little more, never much in the queue.
  constexpr std::size_t kFrameSize = 64 * 1024;
  const std::size_t frames = (kernel_capacity() + 2 * 1024 * 1024) / kFrameSize;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < frames && lists.lines().size() == 1; ++i) {
    server->write(pattern(kFrameSize, static_cast<char>(i)));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(lists.wait_for("[]", wexa::pusocktcp::kClientSendDeadline + 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, wexa::pusocktcp::kClientSendDeadline);
  EXPECT_EQ(logs.lines().back(), "Error in interface write: Connection timed out. Code: system:110\n");
  EXPECT_EQ(logs.count_prefix("Error in interface write: "), 1u);
  EXPECT_TRUE(stalled.wait_closed(5s));
}

TEST_F(ServerFixture, ClientWhoseQueueOverflowsIsDroppedAtOnce) {
  const std::uint16_t port = start_listening();
  auto stalled = non_reader(port);
  ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 1; }, 2s));

  constexpr std::size_t kFrameSize = 512 * 1024;
  const std::size_t frames = (kernel_capacity() + wexa::pusocktcp::kClientQueueLimit + kFrameSize) / kFrameSize + 1;
  for (std::size_t i = 0; i < frames; ++i) server->write(pattern(kFrameSize, static_cast<char>(i)));
  ASSERT_TRUE(lists.wait_for("[]", 2s));
  EXPECT_EQ(logs.lines().back(), "Error in interface write: No buffer space available. Code: system:105\n");
  EXPECT_EQ(logs.count_prefix("Error in interface write: "), 1u);
  EXPECT_TRUE(stalled.wait_closed(5s));
}

// Beside a client that reads normally: one that trickles (about 20 kB/s) and
// three that never read. The writer is never held up, the four are dropped,
// and the normal client gets every frame in order. The normal client keeps
// up however busy the machine: frames go out at most kAhead frames ahead of
// what it has read (on two busy processors a reader that fell 16 MiB behind
// was rightly dropped too).
TEST_F(ServerFixture, SlowClientsCostNeitherTheWriterNorTheOtherClients) {
  const std::uint16_t port = start_listening();
  auto reader = netpeers::tcp_connect(port);
  ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 1; }, 2s));
  const std::string reader_entry = "[" + local_entry(reader) + "]";
  std::vector<netpeers::tcp_stream> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(non_reader(port));
  auto trickle = non_reader(port);
  ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 5; }, 2s));

  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop && trickle.read_exact(2048, 100ms).size() > 0) std::this_thread::sleep_for(100ms);
  });

  constexpr std::size_t kFrameSize = 32 * 1024;
  constexpr std::size_t kFrames = 1200;  // 6 s at 200 frames a second
  constexpr std::size_t kAhead = 64;     // 2 MiB, far below the queue limit
  std::atomic<std::size_t> read_so_far{0};
  auto received = std::async(std::launch::async, [&] {
    std::string all;
    while (all.size() < kFrames * kFrameSize) {
      const std::string part = reader.read_exact(std::min(kFrameSize, kFrames * kFrameSize - all.size()), 60s);
      if (part.empty()) break;
      all += part;
      read_so_far = all.size();
    }
    return all;
  });
  // Written on the I/O thread, as the datagram callback does.
  std::chrono::steady_clock::duration longest{};
  bool kept_up = true;
  for (std::size_t i = 0; i < kFrames; ++i) {
    if (i >= kAhead &&
        !netpeers::wait_until([&] { return read_so_far.load() >= (i - kAhead) * kFrameSize; }, 60s, 1ms)) {
      kept_up = false;
      break;
    }
    boost::asio::post(io.io, [&, i] {
      std::string frame = numbered_frame(i, kFrameSize);
      const auto t = std::chrono::steady_clock::now();
      server->write(std::move(frame));
      longest = std::max(longest, std::chrono::steady_clock::now() - t);
    });
    std::this_thread::sleep_for(5ms);
  }
  std::promise<void> written;
  boost::asio::post(io.io, [&] { written.set_value(); });
  ASSERT_EQ(written.get_future().wait_for(10s), std::future_status::ready);
  const std::string all = received.get();
  stop = true;
  trickler.join();

  ASSERT_TRUE(kept_up) << "the normal client stopped reading at " << read_so_far.load() << " bytes";
  ASSERT_EQ(all.size(), kFrames * kFrameSize);
  for (std::size_t i = 0; i < kFrames; ++i)
    ASSERT_EQ(all.compare(i * kFrameSize, kFrameSize, numbered_frame(i, kFrameSize)), 0) << "frame " << i;
  EXPECT_LT(longest, 1s);  // a write that waited for a client would hold the I/O thread 3 s
  EXPECT_TRUE(lists.wait_for(reader_entry, 5s));
  EXPECT_EQ(logs.count_prefix("Error in interface write: "), 4u);
  for (auto& s : silent) EXPECT_TRUE(s.wait_closed(5s));
}

// Many clients leaving at once are removed together: one report of the list.
TEST_F(ServerFixture, ClientsThatLeftTogetherAreRemovedInOnePass) {
  const std::uint16_t port = start_listening();
  std::vector<netpeers::tcp_stream> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(netpeers::tcp_connect(port));
    ASSERT_TRUE(lists.wait([&](const auto& l) { return l.size() == clients.size(); }, 2s));
  }
  const std::string last = "[" + local_entry(clients.back()) + "]";
  for (int i = 0; i < 49; ++i) clients[i].reset();
  std::this_thread::sleep_for(100ms);  // the resets have arrived
  server->write("frame");
  ASSERT_TRUE(lists.wait_for(last, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(lists.lines().size(), 51u);
  EXPECT_EQ(logs.count_prefix("Error in interface write: "), 49u);
  EXPECT_EQ(clients.back().read_exact(5, 2s), "frame");
}

// Out of descriptors, accepting fails at once every time: the server pauses
// between tries instead of spinning, logs the failure once, and accepts the
// waiting clients as soon as descriptors are free again.
TEST_F(ServerFixture, AcceptFailuresBackOffAndAreLoggedOnce) {
  const std::uint16_t port = start_listening();
  // Client sockets made while descriptors are still free.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  // Take every descriptor up to one above the highest in use, then forbid more.
  std::vector<int> fillers;
  int highest = 0;
  for (const int fd : clients) highest = std::max(highest, fd);
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd > highest) break;
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(fillers.back() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const int fd : clients) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(1s);
  const auto used = cpu() - before;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const int fd : fillers) ::close(fd);

  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(used).count(), 300);
  EXPECT_EQ(logs.count("Server accept failed: Too many open files"), 1u);
  EXPECT_TRUE(lists.wait([](const auto& l) { return !l.empty() && std::count(l.back().begin(), l.back().end(), ',') == 2; },
                         2s));
  for (const int fd : clients) ::close(fd);
}

TEST_F(ServerFixture, ListeningIsRetriedEveryFiveSecondsUntilThePortIsFree) {
  auto holder = std::make_unique<netpeers::tcp_listener>();
  const std::string address = "127.0.0.1:" + std::to_string(holder->port());

  // A second server on an address without a port retries as well.
  recorder bad_logs;
  tcp_server bad(io.io);
  bad.set_log_callback([&](const std::string& t) { bad_logs.add(t); });

  const auto t0 = std::chrono::steady_clock::now();
  server->start(address);
  bad.start("127.0.0.1");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"Server try to listen: bind: Address already in use"});
  EXPECT_EQ(bad_logs.lines(), std::vector<std::string>{"Server try to listen: address: Invalid argument"});

  std::this_thread::sleep_for(1s);
  holder.reset();
  ASSERT_TRUE(logs.wait_for("Server listening on: " + address, 8s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  EXPECT_EQ(logs.lines().size(), 2u);

  auto client = netpeers::tcp_connect(static_cast<std::uint16_t>(std::stoi(address.substr(10))));
  EXPECT_TRUE(client.valid());
  EXPECT_TRUE(lists.wait_for("[" + local_entry(client) + "]", 2s));
  EXPECT_TRUE(bad_logs.wait_for("Server try to listen: address: Invalid argument", 3s, 2));
}

TEST_F(ServerFixture, WriteRules) {
  // No client: nothing happens.
  EXPECT_NO_THROW(server->write("abc"));
  start_listening();
  EXPECT_NO_THROW(server->write("abc"));
  try {
    server->write("");
    FAIL() << "empty write accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid datagram in client_connection::write()");
  }
  EXPECT_EQ(logs.lines().size(), 1u);  // only the listening line
}

TEST_F(ServerFixture, StopClosesOnlyTheListeningSocket) {
  const std::uint16_t port = start_listening();
  auto a = netpeers::tcp_connect(port);
  ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 1; }, 2s));
  server->stop();
  EXPECT_TRUE(logs.wait_for("Server: Stopped by a signal", 2s));
  EXPECT_FALSE(netpeers::tcp_connect(port).valid());
  server->write("still here");
  EXPECT_EQ(a.read_exact(10, 2s), "still here");
}

// SIGINT and SIGTERM belong to the process's owner (its ordered shutdown):
// the server takes neither, and serves on when one comes.
TEST(ServerSignals, SignalsAreLeftToTheOwner) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    io_thread io;
    // The owner's handler, as the process has one.
    boost::asio::signal_set owner(io.io, signal_number);
    std::promise<int> taken;
    owner.async_wait([&taken](const boost::system::error_code&, int n) { taken.set_value(n); });
    recorder logs, lists;
    tcp_server server(io.io);
    server.set_connections_callback([&](std::vector<std::string> l) { lists.add(joined(l)); });
    server.set_log_callback([&](const std::string& t) { logs.add(t); });
    const std::uint16_t port = netpeers::free_tcp_port();
    server.start("127.0.0.1:" + std::to_string(port));
    auto a = netpeers::tcp_connect(port);
    ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 1; }, 2s));

    ::kill(::getpid(), signal_number);
    auto owner_took = taken.get_future();
    ASSERT_EQ(owner_took.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(owner_took.get(), signal_number);
    // Still listening and writing: a second client joins and both get the frame.
    auto b = netpeers::tcp_connect(port);
    ASSERT_TRUE(b.valid());
    ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 2; }, 2s));
    server.write("after the signal");
    EXPECT_EQ(a.read_exact(16, 2s), "after the signal");
    EXPECT_EQ(b.read_exact(16, 2s), "after the signal");
    EXPECT_EQ(lists.count("[]"), 0u);
    EXPECT_EQ(logs.count("Server: Stopped by a signal"), 0u);
    boost::system::error_code ignored;
    owner.cancel(ignored);
  }
}

// The owner's shutdown closes the server: the listening socket and every
// client, for good (a pending retry does not open it again).
TEST_F(ServerFixture, CloseEndsTheServerAndAllClients) {
  const std::uint16_t port = start_listening();
  auto a = netpeers::tcp_connect(port);
  auto b = netpeers::tcp_connect(port);
  ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 2; }, 2s));
  server->close();
  EXPECT_TRUE(lists.wait_for("[]", 2s));
  EXPECT_TRUE(logs.wait_for("Server: Stopped by a signal", 2s));
  EXPECT_TRUE(a.wait_closed(2s));
  EXPECT_TRUE(b.wait_closed(2s));
  EXPECT_FALSE(netpeers::tcp_connect(port).valid());
  EXPECT_NO_THROW(server->write("nobody"));
  server->close();  // twice is harmless
  EXPECT_EQ(lists.count("[]"), 1u);

  // Closed while it waits to retry a taken port: it never listens.
  auto holder = std::make_unique<netpeers::tcp_listener>();
  const std::string address = "127.0.0.1:" + std::to_string(holder->port());
  recorder retry_logs;
  tcp_server waiting(io.io);
  waiting.set_log_callback([&](const std::string& t) { retry_logs.add(t); });
  waiting.start(address);
  ASSERT_EQ(retry_logs.count("Server try to listen: bind: Address already in use"), 1u);
  waiting.close();
  holder.reset();
  std::this_thread::sleep_for(wexa::pusocktcp::kAcceptRetryDelay + 5500ms);
  EXPECT_EQ(retry_logs.count_prefix("Server listening on: "), 0u);
  EXPECT_EQ(retry_logs.lines().size(), 1u);
}

TEST(ServerLifetime, PeerResetBeforeAcceptAndDestructionWhileRunning) {
  io_thread io;
  recorder lists;
  auto server = std::make_unique<tcp_server>(io.io);
  server->set_connections_callback([&](std::vector<std::string> l) { lists.add(joined(l)); });
  const std::uint16_t port = netpeers::free_tcp_port();

  // Hold the I/O thread so that both clients wait in the accept queue, the
  // first one already reset when the server gets to it.
  std::promise<void> release;
  auto held = release.get_future().share();
  boost::asio::post(io.io, [held] { held.wait(); });
  server->start("127.0.0.1:" + std::to_string(port));
  auto gone = netpeers::tcp_connect(port);
  ASSERT_TRUE(gone.valid());
  gone.reset();
  auto b = netpeers::tcp_connect(port);
  ASSERT_TRUE(b.valid());
  release.set_value();
  ASSERT_TRUE(lists.wait(
      [&](const auto& l) { return !l.empty() && l.back().find(local_entry(b)) != std::string::npos; }, 3s));
  // The reset peer's address can no longer be read: it is listed as unknown.
  EXPECT_EQ(lists.lines().front(), "[unknown:unknown]");
  // Writing drops it and serves the other.
  server->write("x");
  server->write("y");
  EXPECT_EQ(b.read_exact(2, 2s), "xy");
  EXPECT_TRUE(lists.wait_for("[" + local_entry(b) + "]", 2s));

  // Destroyed while its I/O context runs, with an accept pending.
  server.reset();
  std::promise<void> ran;
  boost::asio::post(io.io, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(b.wait_closed(2s));
}

TEST(SplitTrimmed, Cases) {
  using V = std::vector<std::string>;
  const struct {
    std::string text;
    char delimiter;
    V expected;
  } cases[] = {
      {" 127.0.0.1 : 25123 ", ':', {"127.0.0.1", "25123"}},
      {"a::b", ':', {"a", "", "b"}},
      {"a,b,", ',', {"a", "b"}},
      {"a,b,,", ',', {"a", "b", ""}},
      {"\tx\r\n", ',', {"x"}},
      {"", ',', {}},
      {",", ',', {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wexa::pusocktcp::split_trimmed(c.text, c.delimiter), c.expected) << "'" << c.text << "'";
  }
}

}  // namespace
