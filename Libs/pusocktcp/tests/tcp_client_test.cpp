/*
 * Tests tcp_client_handle against a local source that sends length-prefixed datagrams. They cover
 * cutting the stream into datagrams, reconnecting every five seconds, rejecting bad lengths,
 * pausing at water marks, counting outstanding bytes, stopping, and rejecting bad addresses. Each
 * client_under_test routes the handle's datagram and log callbacks into two recorders, so a test
 * can wait for expected lines. datagram() builds frames whose leading four-byte field holds the
 * whole frame's length, field included.
 */
#include "pusocktcp/tcp_client.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>

#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"

using namespace std::chrono_literals;
using netpeers::io_thread;
using netpeers::recorder;
using wexa::pusocktcp::tcp_client_handle;

namespace {

// Little-endian bytes of v, lowest first: le32(20) gives 0x14 0x00 0x00 0x00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A datagram of the given length: its length field, "#TST", a byte pattern
// and the repeated length at the end.
std::string datagram(std::uint32_t length, char seed) {
  // Worked for length 20: 4 length bytes, "#TST" (8), pattern bytes up to 16, then the trailing
  // length makes 20. For 8 the pattern loop and trailer are skipped. For 10 the resize pads two
  // zero bytes. For 4 only the field remains.
  std::string d = le32(length);
  if (length >= 8) d += "#TST";
  while (d.size() + 4 < length) d += static_cast<char>(seed + d.size() * 13);
  if (length >= 12) d += le32(length);
  d.resize(length);
  return d;
}

// One client with its own log and delivered datagrams.
struct client_under_test {
  // The callback owns the string it is handed; it either gives the string back to the handle or
  // deletes it, never both.
  explicit client_under_test(boost::asio::io_context& io) : handle(std::make_unique<tcp_client_handle>(io)) {
    // recycle_strings is read on every delivery, so a test may set it after construction but
    // before any data arrives.
    handle->set_datagram_callback([this](std::string* d) {
      datagrams.add(*d);
      if (recycle_strings)
        handle->recycle(std::unique_ptr<std::string>(d));  // read into again, whatever its length was
      else
        delete d;
    });
    handle->set_log_callback([this](const std::string& t) { logs.add(t); });
  }
  // On an I/O thread that the client stops before its recorders go: a
  // callback may still be running when the handle is destroyed (the owner
  // stops the I/O context first).
  explicit client_under_test(io_thread& thread) : client_under_test(thread.io) { this->thread = &thread; }
  // The body runs before the members are destroyed, so the I/O thread stops while the recorders
  // the callbacks write to still exist.
  ~client_under_test() {
    if (thread) thread->stop();
  }
  // Null when built on a bare io_context; that owner must then stop the context itself.
  io_thread* thread = nullptr;
  bool recycle_strings = false;
  recorder logs;
  recorder datagrams;
  std::unique_ptr<tcp_client_handle> handle;
};

std::string address_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Each round sends the four datagrams twice, first in one send and then byte by byte. The eight
// deliveries are then checked against expected[i % 4].
TEST(TcpClient, CutsTheStreamByLengthWhetherSentAtOnceOrByteByByte) {
  for (const bool recycle : {false, true}) {
    SCOPED_TRACE(recycle ? "strings given back" : "strings kept");
    io_thread io;
    netpeers::tcp_listener source;
    client_under_test c(io);
    c.recycle_strings = recycle;
    c.handle->connect(address_of(source.port()));
    auto peer = source.accept(3s);
    ASSERT_TRUE(peer.valid());
    EXPECT_TRUE(c.logs.wait_for("Client: Connected to " + address_of(source.port()), 2s));

    // 327679 is one byte below the 327680 that the bad-length test sees rejected; 4 is a datagram
    // of only its length field.
    const std::vector<std::string> expected = {datagram(20, 'a'), datagram(1000, 'b'), datagram(327679, 'c'),
                                               datagram(4, 'd')};
    std::string stream;
    for (const auto& d : expected) stream += d;

    ASSERT_TRUE(peer.send_all(stream));
    ASSERT_TRUE(c.datagrams.wait([](const auto& l) { return l.size() == 4; }, 5s));
    ASSERT_TRUE(peer.send_bytewise(stream));
    ASSERT_TRUE(c.datagrams.wait([](const auto& l) { return l.size() == 8; }, 30s));

    const auto got = c.datagrams.lines();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size(), expected[i % 4].size()) << i;
      EXPECT_TRUE(got[i] == expected[i % 4]) << i;
    }
    // Only the connect line: neither sending pattern produced an error.
    EXPECT_EQ(c.logs.lines().size(), 1u);
  }
}

// The port starts with no listener, so the first connect fails. The 8 s waits cover one
// five-second retry.
TEST(TcpClient, ReconnectsEveryFiveSecondsUntilTheSourceAcceptsAndAfterItGoes) {
  io_thread io;
  const std::uint16_t port = netpeers::free_tcp_port();
  const std::string address = address_of(port);
  client_under_test c(io);

  c.handle->connect(address);
  ASSERT_TRUE(c.logs.wait_for("Client: Failed to connect to " + address, 2s));

  auto source = std::make_unique<netpeers::tcp_listener>(port);
  ASSERT_TRUE(c.logs.wait_for("Client: Connected to " + address, 8s));
  const auto lines = c.logs.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "Reconnecting to server: " + address);
  auto peer = source->accept(1s);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.send_all(datagram(64, 'x')));
  ASSERT_TRUE(c.datagrams.wait_for(datagram(64, 'x'), 2s));

  // The source goes away and comes back on the same port.
  peer.close();
  source.reset();
  // Closing the peer surfaces as end of file on the header read, which starts the reconnect cycle
  // again.
  ASSERT_TRUE(c.logs.wait_for("Client: Error in do_read_header End of file", 2s));
  source = std::make_unique<netpeers::tcp_listener>(port);
  ASSERT_TRUE(c.logs.wait_for("Client: Connected to " + address, 8s, 2));
  peer = source->accept(1s);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.send_all(datagram(100, 'y')));
  EXPECT_TRUE(c.datagrams.wait_for(datagram(100, 'y'), 2s));
}

// Every bad case follows one good datagram, which must still be delivered before the connection
// drops.
TEST(TcpClient, BadLengthOrCutDatagramClosesTheConnectionAndReconnects) {
  const struct {
    std::string bytes;  // sent after one good datagram
    bool peer_closes;
    std::string log;
  } cases[] = {
      {le32(0) + "garbage", false, "Client: Error in do_read_header Invalid datagram length: 0"},
      {le32(3) + "garbage", false, "Client: Error in do_read_header Invalid datagram length: 3"},
      {le32(0xFFFFFFFFu) + "garbage", false, "Client: Error in do_read_header Invalid datagram length: -1"},
      {le32(0x50000) + "garbage", false, "Client: Error in do_read_header Invalid datagram length: 327680"},
      {le32(0x7FFFFFFF) + "garbage", false, "Client: Error in do_read_header Invalid datagram length: 2147483647"},
      {le32(1000) + "only ten b", true, "Client: Error in do_read_body(): End of file"},
      {std::string("\x14\x00", 2), true, "Client: Error in do_read_header End of file"},
  };
  // All cases at once, one source and client each, so that they share the
  // wait for the reconnect timer.
  io_thread io;
  // Clients are held by pointer because their callbacks capture this, so they must not move when
  // the vector grows.
  std::vector<std::unique_ptr<netpeers::tcp_listener>> sources;
  std::vector<std::unique_ptr<client_under_test>> clients;
  std::vector<netpeers::tcp_stream> peers;
  const std::string good = datagram(20, 'g');
  for (const auto& c : cases) {
    sources.push_back(std::make_unique<netpeers::tcp_listener>());
    clients.push_back(std::make_unique<client_under_test>(io));
    clients.back()->handle->connect(address_of(sources.back()->port()));
    peers.push_back(sources.back()->accept(3s));
    ASSERT_TRUE(peers.back().valid());
    ASSERT_TRUE(peers.back().send_all(good + c.bytes));
    // The two cut cases close the sending side, so the client meets end of file mid-body or
    // mid-header. In the others the client must close the connection itself.
    if (c.peer_closes) peers.back().close();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].log);
    EXPECT_TRUE(clients[i]->datagrams.wait_for(good, 2s));
    EXPECT_TRUE(clients[i]->logs.wait_for(cases[i].log, 2s));
    // 0xFFFFFFFF is logged as -1, so the length is read as a signed 32-bit value. Lengths 0 and 3
    // are shorter than the field itself.
    if (!cases[i].peer_closes) {
      EXPECT_TRUE(peers[i].wait_closed(2s));
    }
  }
  // Each client reconnects to its own source. Exactly two datagrams shows nothing from the
  // rejected bytes was delivered.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].log);
    auto again = sources[i]->accept(8s);
    ASSERT_TRUE(again.valid());
    ASSERT_TRUE(again.send_all(datagram(30, 'n')));
    EXPECT_TRUE(clients[i]->datagrams.wait_for(datagram(30, 'n'), 2s));
    EXPECT_EQ(clients[i]->datagrams.lines().size(), 2u);
  }
}

// outstanding() counts bytes handed to the callback and not yet released; the test expects reading
// to pause at kHigh and resume below kLow.
TEST(TcpClient, WaitsAtTheHighWaterMarkAndReadsOnBelowTheLowWaterMark) {
  // A source that sends as fast as TCP lets it, an owner that works slowly
  // through what it was handed: the bytes it holds stay within the mark
  // (plus the datagram that reached it), and every datagram comes, in order.
  constexpr std::size_t kHigh = 64 * 1024, kLow = 32 * 1024, kSize = 4000, kCount = 600;
  io_thread io;
  netpeers::tcp_listener source;
  tcp_client_handle client(io.io);
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::string> held;
  std::int64_t most = 0;
  // Runs on the I/O thread; most records the outstanding count at each delivery, which the bounds
  // at the end check.
  client.set_datagram_callback([&](std::string* d) {
    std::unique_ptr<std::string> own(d);
    std::lock_guard<std::mutex> lock(mutex);
    most = std::max(most, client.outstanding());
    held.push_back(std::move(*own));
    arrived.notify_one();
  });
  client.set_water_marks(kHigh, kLow);
  client.connect(address_of(source.port()));
  auto peer = source.accept(3s);
  ASSERT_TRUE(peer.valid());

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    std::string stream;
    for (std::size_t i = 0; i < kCount; ++i) {
      std::string d = datagram(kSize, 'a');
      // The sequence number overwrites pattern bytes right after "#TST", so order can be checked
      // on arrival.
      std::memcpy(&d[8], &i, sizeof i);  // the sequence number after "#TST"
      stream += d;
    }
    sent = peer.send_all(stream);
  });
  std::size_t next = 0;
  bool inOrder = true;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (next < kCount && std::chrono::steady_clock::now() < until) {
    std::string d;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // A timed-out wait loops back to check the 30 s deadline instead of blocking forever.
      if (!arrived.wait_for(lock, 100ms, [&] { return !held.empty(); })) continue;
      d = std::move(held.front());
      held.pop_front();
    }
    std::size_t i = 0;
    std::memcpy(&i, &d[8], sizeof i);
    inOrder = inOrder && i == next && d.size() == kSize;
    ++next;
    // Pausing every 50 datagrams lets the held bytes climb to the high mark while the sender keeps
    // pushing.
    if (next % 50 == 0) std::this_thread::sleep_for(20ms);  // the owner falls behind
    // Releasing only after processing is what lets the count fall below kLow; never releasing
    // would leave reading paused.
    client.release(d.size());
  }
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(kCount, next);
  EXPECT_TRUE(inOrder);
  // The upper bound allows the mark plus the one datagram already being delivered when it was
  // reached.
  EXPECT_LE(most, static_cast<std::int64_t>(kHigh + kSize));
  EXPECT_GE(most, static_cast<std::int64_t>(kHigh));  // it did wait
  EXPECT_EQ(0, client.outstanding());
  // The callback captures locals, so the handle is stopped before the I/O thread and before those
  // locals go.
  client.stop();
  io.stop();
}

// Without water marks the bytes handed over and not released are counted
// all the same (the owner reads from them how far behind it is).
TEST(TcpClient, OutstandingBytesAreCountedWithoutWaterMarks) {
  io_thread io;
  netpeers::tcp_listener source;
  tcp_client_handle client(io.io);
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  client.set_datagram_callback([&](std::string* d) {
    std::unique_ptr<std::string> own(d);
    std::lock_guard<std::mutex> lock(mutex);
    sizes.push_back(own->size());
  });
  client.connect(address_of(source.port()));
  auto peer = source.accept(3s);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.send_all(datagram(100, 'a') + datagram(3000, 'b') + datagram(20, 'c')));
  ASSERT_TRUE(netpeers::wait_until([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size() == 3;
  }, 3s));
  // With the three datagrams above this is 100 + 3000 + 20 = 3120, counted though no water marks
  // were set.
  EXPECT_EQ(client.outstanding(), static_cast<std::int64_t>(sizes[0] + sizes[1] + sizes[2]));
  for (std::size_t s : sizes) client.release(s);
  EXPECT_EQ(0, client.outstanding());
  client.stop();
  io.stop();
}

// A bare io_context whose run() returns only when no work is left, so the join below proves
// nothing is still pending.
TEST(TcpClient, NoCallbackAfterStopAndTheTimerEnds) {
  netpeers::tcp_listener source;
  boost::asio::io_context io;
  auto c = std::make_unique<client_under_test>(io);
  std::thread runner([&] { io.run(); });  // runs for as long as the handle holds work

  c->handle->connect(address_of(source.port()));
  auto peer = source.accept(3s);
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(peer.send_all(datagram(20, 'a')));
  ASSERT_TRUE(c->datagrams.wait([](const auto& l) { return l.size() == 1; }, 2s));

  c->handle->stop();
  ASSERT_TRUE(peer.send_all(datagram(20, 'b') + datagram(30, 'c')));
  // After stop the source sees the connection closed, and the two datagrams sent after it are
  // never delivered.
  EXPECT_TRUE(peer.wait_closed(2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->datagrams.lines().size(), 1u);

  // With the handle gone nothing is left pending: no reconnect timer.
  const auto t0 = std::chrono::steady_clock::now();
  c->handle.reset();
  runner.join();
  // A reconnect timer left pending would hold run() for about five seconds, beyond this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(TcpClient, StopAfterAReadErrorIsHarmless) {
  io_thread io;
  netpeers::tcp_listener source;
  client_under_test c(io);
  c.handle->connect(address_of(source.port()));
  auto peer = source.accept(3s);
  ASSERT_TRUE(peer.valid());
  peer.close();
  ASSERT_TRUE(c.logs.wait_for("Client: Error in do_read_header End of file", 2s));
  c.handle->stop();
  c.handle->stop();
  std::this_thread::sleep_for(100ms);
  // The connect and end-of-file lines only: neither stop adds a log line.
  EXPECT_EQ(c.logs.lines().size(), 2u);
}

TEST(TcpClient, ConnectRaisesBadAddresses) {
  io_thread io;
  tcp_client_handle handle(io.io);
  // A missing port raises invalid_argument, while a port that is not a number fails during
  // resolution with system_error.
  EXPECT_THROW(handle.connect("127.0.0.1"), std::invalid_argument);
  EXPECT_THROW(handle.connect("127.0.0.1:notaport"), boost::system::system_error);
}

}  // namespace
