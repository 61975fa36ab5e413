#include "pusocktcp/split_trimmed.h"
#include "pusocktcp/tcp_server.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

  // Frames of several sizes, one above the 64 KiB send piece.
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

TEST_F(ServerFixture, ClientThatStopsReadingIsDroppedAfterTheSendDeadline) {
  const std::uint16_t port = start_listening();
  auto stalled = netpeers::tcp_connect(port);
  ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 1; }, 2s));
  auto reader = netpeers::tcp_connect(port);
  ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 2; }, 2s));

  // More than the stalled client's socket buffers can take in: the server's
  // send buffer (twice wmem_max at most) and the client's untouched receive buffer.
  constexpr std::size_t kFrameSize = 512 * 1024;
  const std::size_t kFrames = (2 * max_send_buffer() + 16 * 1024 * 1024) / kFrameSize;
  std::string expected;
  for (std::size_t i = 0; i < kFrames; ++i) expected += pattern(kFrameSize, static_cast<char>(i));
  auto received = std::async(std::launch::async, [&] { return reader.read_exact(expected.size(), 30s); });

  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kFrames; ++i) server->write(expected.substr(i * kFrameSize, kFrameSize));
  const auto elapsed = std::chrono::steady_clock::now() - t0;

  EXPECT_EQ(received.get(), expected);
  EXPECT_LT(elapsed, wexa::pusocktcp::kClientSendDeadline + 10s);
  EXPECT_EQ(logs.count("Error in interface write: Connection timed out. Code: system:110\n"), 1u);
  EXPECT_EQ(lists.lines().back(), "[" + local_entry(reader) + "]");
  EXPECT_TRUE(stalled.wait_closed(5s));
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

TEST(ServerSignals, SigintAndSigtermCloseTheServerAndAllClients) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    io_thread io;
    recorder logs, lists;
    tcp_server server(io.io);
    server.set_connections_callback([&](std::vector<std::string> l) { lists.add(joined(l)); });
    server.set_log_callback([&](const std::string& t) { logs.add(t); });
    const std::uint16_t port = netpeers::free_tcp_port();
    server.start("127.0.0.1:" + std::to_string(port));
    auto a = netpeers::tcp_connect(port);
    ASSERT_TRUE(lists.wait([](const auto& l) { return l.size() == 1; }, 2s));

    ::kill(::getpid(), signal_number);
    EXPECT_TRUE(lists.wait_for("[]", 2s));
    EXPECT_TRUE(logs.wait_for("Server: Stopped by a signal", 2s));
    EXPECT_TRUE(a.wait_closed(2s));
    EXPECT_FALSE(netpeers::tcp_connect(port).valid());
  }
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
  EXPECT_EQ(lists.lines().back(), "[" + local_entry(b) + "]");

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
