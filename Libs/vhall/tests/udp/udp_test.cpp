/*
 * Tests the vhall UDP helpers against real loopback sockets. The receiver tests check that each
 * datagram is delivered with its byte count and sender, that stop lets the io thread finish, and
 * that a taken port makes start throw. send_datagram is tested on how it parses addresses and
 * ports. Table tests cover port_for_model, split and read_telegram_number. The shared udp_out
 * sender is tested on concurrent sends and address checks, and in a child process on how it
 * recovers once no file descriptor was free.
 */
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log_capture/log_capture.h>
#include <log4cplus/loggingmacros.h>
#include <thread>

#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"
#include "vhall/udp_ports.h"
#include "vhall/udp_receiver.h"
#include "vhall/udp_out.h"
#include "vhall/udp_sender.h"
#include "vhall/udp_split.h"
#include "vhall/telegram_number.h"

#include <climits>

using namespace std::chrono_literals;
using netpeers::io_thread;
using netpeers::recorder;

namespace {

// Records each delivery as "<sender port>|<count>|<bytes>".
void record_into(vhall::udp_receiver_handle& handle, recorder& out) {
  handle.set_datagram_callback(
      [&out](vhall::udp_datagram bytes, std::size_t count, const boost::asio::ip::udp::endpoint& sender) {
        out.add(sender.address().to_string() + ":" + std::to_string(sender.port()) + "|" +
                std::to_string(count) + "|" + std::string(bytes.data(), count));
      });
}

TEST(UdpReceiver, DeliversEachDatagramWithCountAndSender) {
  io_thread io;
  recorder logs, got;
  vhall::udp_receiver_handle receiver(io.io);
  receiver.set_log_callback([&](const std::string& t) { logs.add(t); });
  const std::uint16_t port = netpeers::free_udp_port();
  record_into(receiver, got);  // both callbacks are set before the first completion can run
  receiver.start(port);
  // A successful start logs these four lines in this order before it returns; the failing case
  // below stops after the second line.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Set reuse_address to true",
                                                    "Bind to input port " + std::to_string(port),
                                                    "Bound to input port", "UDP receive starting"}));

  // The peer has its own socket, so the expected sender port is the peer's port, not the
  // receiver's.
  netpeers::udp_listener peer;
  const std::string from = "127.0.0.1:" + std::to_string(peer.port()) + "|";
  const std::string largest(65507, 'L');  // the largest IPv4 UDP payload
  // The empty datagram goes first, to show that it produces no callback and no line.
  ASSERT_TRUE(peer.send_to(port, ""));
  ASSERT_TRUE(peer.send_to(port, "$VTQE"));
  ASSERT_TRUE(peer.send_to(port, largest));
  ASSERT_TRUE(peer.send_to(port, "ab"));
  // Waits up to 2 s for three lines, one per non-empty datagram.
  ASSERT_TRUE(got.wait([](const auto& l) { return l.size() >= 3; }, 2s));
  // The pause gives an unexpected fourth line, such as one for the empty datagram, time to arrive
  // before the exact comparison.
  std::this_thread::sleep_for(100ms);
  // The empty datagram is not delivered; a short one after a long one
  // carries its own count.
  EXPECT_EQ(got.lines(), (std::vector<std::string>{from + "5|$VTQE", from + "65507|" + largest, from + "2|ab"}));
}

TEST(UdpReceiver, NoCallbackAfterStopAndTheIoThreadIsFreed) {
  // A bare io_context is used, so the test itself owns run() and can see when it returns.
  boost::asio::io_context io;
  recorder got;
  vhall::udp_receiver_handle receiver(io);
  record_into(receiver, got);
  const std::uint16_t port = netpeers::free_udp_port();
  receiver.start(port);
  std::thread runner([&] { io.run(); });  // no work guard: runs while the socket has work

  netpeers::udp_listener peer;
  ASSERT_TRUE(peer.send_to(port, "one"));
  ASSERT_TRUE(got.wait([](const auto& l) { return l.size() == 1; }, 2s));

  // After stop no receive is pending, so run() runs out of work and returns. The join finishing
  // within 2 s shows this.
  receiver.stop();
  // The result of the send is not checked: what matters is that "two" is never recorded.
  peer.send_to(port, "two");
  const auto t0 = std::chrono::steady_clock::now();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(got.lines().size(), 1u);
}

TEST(UdpReceiver, StartRaisesWhenThePortIsTaken) {
  io_thread io;
  recorder logs;
  netpeers::udp_listener holder;  // bound without address reuse
  vhall::udp_receiver_handle receiver(io.io);
  receiver.set_log_callback([&](const std::string& t) { logs.add(t); });
  try {
    // On a bind failure start throws boost::system::system_error.
    receiver.start(holder.port());
    FAIL() << "bind to a taken port succeeded";
  } catch (const boost::system::system_error& e) {
    EXPECT_STREQ(e.what(), "bind: Address already in use");
  }
  // The log ends at the bind attempt: "Bound to input port" and the receive start never appear.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Set reuse_address to true",
                                                    "Bind to input port " + std::to_string(holder.port())}));
}

TEST(SendDatagram, SendsTheTextAsOneDatagram) {
  netpeers::udp_listener listener;
  const std::string p = std::to_string(listener.port());
  const std::string telegram = "$VTQEL,33,\n\r";
  // Twelve bytes: the trailing "\n\r" must arrive unchanged.
  ASSERT_EQ(telegram.size(), 12u);

  const struct {
    std::string address;
    std::uint16_t port;
    bool sent;
  } cases[] = {
      {"127.0.0.1:" + p, 0, true},
      {" 127.0.0.1 :\t" + p + " ", 0, true},
      {"127.0.0.1", listener.port(), true},
      {"localhost:" + p, 0, false},          // no name lookup
      {"localhost", listener.port(), false},
      {"127.0.0.1:" + p, listener.port(), false},  // a port is given: the whole text is the host
      {"", listener.port(), false},
  };
  // Each successful case reads exactly one datagram, so a duplicate would surface in a later read
  // or in the final check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(vhall::send_datagram(telegram, c.address, c.port), c.sent);
    if (c.sent) {
      EXPECT_EQ(listener.receive(2s), telegram);
    }
  }
  // After all the cases, nothing else may be waiting.
  EXPECT_FALSE(listener.receive(100ms).has_value());
}

TEST(SendDatagram, PortTextMustBeAWholeNumberFrom1To65535) {
  netpeers::udp_listener listener;
  // Text that is not a whole non-negative number throws invalid_argument; 0 and anything above
  // 65535 throw out_of_range.
  EXPECT_THROW(vhall::send_datagram("x", "127.0.0.1:abc", 0), std::invalid_argument);
  EXPECT_THROW(vhall::send_datagram("x", "127.0.0.1:" + std::to_string(listener.port()) + "x", 0),
               std::invalid_argument);
  EXPECT_THROW(vhall::send_datagram("x", "127.0.0.1:", 0), std::invalid_argument);
  EXPECT_THROW(vhall::send_datagram("x", "127.0.0.1:-1", 0), std::invalid_argument);
  EXPECT_THROW(vhall::send_datagram("x", "127.0.0.1:0", 0), std::out_of_range);
  // 65536 + the listener's port would reach the listener if it wrapped.
  EXPECT_THROW(vhall::send_datagram("x", "127.0.0.1:" + std::to_string(65536 + listener.port()), 0),
               std::out_of_range);
  // A number too long for any integer type still throws out_of_range, not invalid_argument.
  EXPECT_THROW(vhall::send_datagram("x", "127.0.0.1:99999999999999999999", 0), std::out_of_range);
  EXPECT_FALSE(listener.receive(100ms).has_value());
}

TEST(PortForModel, Cases) {
  // Two cases show 16-bit truncation: 70000 − 65536 = 4464, and 65536 becomes 0.
  const struct {
    int model, serial, kind;
    std::uint16_t port;
  } cases[] = {
      {50, 101, 2, 12103}, {50, 101, 6, 12107}, {51, 101, 4, 12105}, {55, 3, 2, 14005},
      {52, 10, 4, 15014},  {60, 101, 2, 10703}, {124, 7, 6, 11253},
      {6000, 0, 0, 4464},  // 70 000 kept to 16 bits
      {5500, 1, 2, 65003}, {5500, 536, 0, 0},  // 65 536 wraps to 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vhall::port_for_model(c.model, c.serial, c.kind), c.port)
        << c.model << " " << c.serial << " " << c.kind;
  }
  EXPECT_EQ(vhall::main_app_telegram_port(), 25035);
}

TEST(Split, Cases) {
  using V = std::vector<std::string>;
  const struct {
    std::string text;
    V expected;
  } cases[] = {
      {"a,b,,c", {"a", "b", "", "c"}},
      {"a,b,", {"a", "b"}},
      {" a , b ", {" a ", " b "}},
      {"$VTQEL,33,\n\r", {"$VTQEL", "33", "\n\r"}},
      {"", {}},
      {",", {""}},
  };
  // A trailing empty field is dropped but inner ones are kept. "," gives one empty field, "" gives
  // none, and fields are not trimmed.
  for (const auto& c : cases) EXPECT_EQ(vhall::split(c.text, ','), c.expected) << "'" << c.text << "'";
}

// The one reading of telegram numbers: as stoi reads the second field.
TEST(TelegramNumber, Cases) {
  // Leading whitespace is skipped and trailing text is ignored. INT_MIN fits but 2147483648 does
  // not. On failure number stays 0 and error holds stoi's exception text.
  const struct {
    std::string text;
    bool ok;
    int number;
    const char* error;
  } cases[] = {
      {"$VTQEL,24,", true, 24, ""},
      {"$VTQEL,24x,", true, 24, ""},
      {"$VTQEL,24.0,", true, 24, ""},
      {"$VTQEL, \t-5,", true, -5, ""},
      {"$VTQEL,-2147483648", true, INT_MIN, ""},
      {"$VTQEL,2147483648", false, 0, "stoi argument out of range"},
      {"$VTQEL,000000000000000000000000000000000000007", true, 7, ""},
      {"$VTQEL,,24", false, 0, "invalid stoi argument"},
      {"$VTQEL", false, 0, "invalid stoi argument"},
      {"$VTQEL,x24", false, 0, "invalid stoi argument"},
  };
  for (const auto& c : cases) {
    int number = 0;
    std::string error;
    EXPECT_EQ(vhall::read_telegram_number(c.text.data(), c.text.size(), number, error), c.ok) << c.text;
    EXPECT_EQ(number, c.number) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace

TEST(UdpOut, SendsFromManyThreadsWholeDatagrams) {
  netpeers::udp_listener peer;
  vhall::udp_out& out = vhall::udp_out::shared();
  ASSERT_TRUE(out.valid());
  std::vector<std::thread> senders;
  // Four threads send 50 datagrams each. Thread t sends 100+t copies of 'a'+t, so a datagram's
  // length names its thread and mixed content would show interleaved writes.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(out.send("127.0.0.1", peer.port(), std::string(100 + t, char('a' + t))));
    });
  }
  for (auto& s : senders) s.join();
  int counts[4] = {0, 0, 0, 0};
  // 200 = 4 threads × 50 datagrams.
  for (int i = 0; i < 200; ++i) {
    const auto got = peer.receive(2s);
    ASSERT_TRUE(got.has_value());
    const int t = static_cast<int>(got->size()) - 100;
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(*got, std::string(100 + t, char('a' + t)));
    ++counts[t];
  }
  for (int c : counts) EXPECT_EQ(c, 50);
}

TEST(UdpOut, RefusesAddressesThatAreNotNumericIpv4) {
  sockaddr_in to;
  // Only numeric IPv4 text with a nonzero port is accepted; a port inside the host text is
  // refused.
  EXPECT_TRUE(vhall::udp_out::make_address("127.0.0.1", 4002, to));
  EXPECT_FALSE(vhall::udp_out::make_address("localhost", 4002, to));
  EXPECT_FALSE(vhall::udp_out::make_address("127.0.0.1", 0, to));
  EXPECT_FALSE(vhall::udp_out::make_address("127.0.0.1:4002", 4002, to));
  // An empty host makes send return false rather than throw.
  EXPECT_FALSE(vhall::udp_out::shared().send("", 4002, "x", 1));
}

// Runs in a process of its own, whose descriptors it may exhaust: with no
// descriptor left when the shared sender is first used, its sends fail (one
// ERROR); once a descriptor is free again a later send opens the socket and
// gets through. The exit code names the check that failed.
[[noreturn]] void SendWithoutDescriptorsThenWithOne() {
  const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at;
  socklen_t size = sizeof at;
  // make_address refuses port 0, so the address is built with port 1 and the port is then set to 0
  // to bind an ephemeral port. getsockname writes the chosen port back into at.
  if (receiver < 0 || !vhall::udp_out::make_address("127.0.0.1", 1, at)) _exit(10);
  at.sin_port = 0;
  if (::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &size) != 0)
    _exit(11);
  log_capture::LogCapture log("PAVR");
  // One line first: the run-time checks of a sanitizer build look at each
  // kind of object once, and cannot while no descriptor is free.
  LOG4CPLUS_INFO(log4cplus::Logger::getInstance("PAVR"), "descriptors to be exhausted");
  // Lower the limit just above the descriptors in use, then fill it.
  int highest = receiver;
  // Finds the highest open descriptor number, so the new limit leaves four free numbers for the
  // fillers to take.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(highest) + 4;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(12);
  std::vector<int> fillers;
  // Opens /dev/null until open fails, so after this loop no descriptor is free.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  if (fillers.empty()) _exit(13);

  const vhall::udp_out& out = vhall::udp_out::shared();
  // With no descriptor free, the shared sender cannot open its socket: it stays invalid and both
  // sends fail.
  if (out.valid() || out.send(at, "lost", 4) || out.send(at, "lost", 4)) _exit(20);
  // Two failed sends must produce exactly one ERROR line.
  if (log.count(log4cplus::ERROR_LOG_LEVEL, "cannot open a UDP socket") != 1) _exit(21);

  ::close(fillers.back());
  fillers.pop_back();
  if (!out.send(at, "sent", 4) || !out.valid()) _exit(30);
  pollfd ready{receiver, POLLIN, 0};
  char got[8] = {};
  // Waits up to 2000 ms, then expects exactly the 4 bytes "sent".
  if (::poll(&ready, 1, 2000) != 1 || ::recv(receiver, got, sizeof got, 0) != 4 || std::string(got, 4) != "sent")
    _exit(31);
  // The successful open adds no further ERROR line.
  if (log.count(log4cplus::ERROR_LOG_LEVEL, "cannot open a UDP socket") != 1) _exit(32);
  for (int fd : fillers) ::close(fd);
  // _exit ends the child without running gtest or static destructors; only code 0 counts as a
  // pass.
  _exit(0);
}

TEST(UdpOut, SharedSenderOpensItsSocketOnceDescriptorsAreFree) {
  // The threadsafe style re-executes the test binary for the child. The child's shared sender is
  // therefore first used after exhaustion, and the lowered limit stays in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendWithoutDescriptorsThenWithOne(), ::testing::ExitedWithCode(0), "");
}
