// The sockets of one sounder at their fixed ports, all on one I/O context:
// command socket, datagram-stream client and ping-frame server. Runs in a
// network namespace of its own.

#include <gtest/gtest.h>

#include <memory>

#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"
#include "pusocktcp/tcp_client.h"
#include "pusocktcp/tcp_server.h"
#include "vhall/udp_ports.h"
#include "vhall/udp_receiver.h"
#include "vhall/udp_sender.h"

using namespace std::chrono_literals;
using netpeers::recorder;

namespace {

// Reruns the SounderPorts tests inside a private network namespace and expects 0. Inside that
// namespace it skips itself, so the rerun does not recurse.
TEST(FixedPorts, RunInOwnNetworkNamespace) {
  if (netpeers::in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(netpeers::run_in_private_netns("SounderPorts.*"), 0);
}

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Skipped outside the namespace, where the fixed ports could clash with other processes.
TEST(SounderPorts, CommandSocketStreamClientAndPingFrameServerShareOneIoContext) {
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
  // Model 50, serial number 101.
  const std::uint16_t command_port = vhall::port_for_model(50, 101, vhall::kPortKindCommand);
  const std::uint16_t source_port = vhall::port_for_model(50, 101, vhall::kPortKindDatagramSource);
  ASSERT_EQ(command_port, 12103);
  ASSERT_EQ(source_port, 12107);

  netpeers::io_thread io;
  netpeers::tcp_listener source(source_port);
  // Holding 25123 makes the server's first bind fail, which the next expectation checks as a log
  // line.
  auto holder = std::make_unique<netpeers::tcp_listener>(25123);  // the ping-frame port is taken at first

  recorder telegrams, server_logs, lists, client_logs;
  vhall::udp_receiver_handle command(io.io);
  command.set_datagram_callback(
      [&](vhall::udp_datagram bytes, std::size_t count, const boost::asio::ip::udp::endpoint& sender) {
        telegrams.add(sender.address().to_string() + "|" + std::string(bytes.data(), count));
      });
  command.start(command_port);

  wexa::pusocktcp::tcp_server server(io.io);
  server.set_log_callback([&](const std::string& t) { server_logs.add(t); });
  server.set_connections_callback([&](std::vector<std::string> l) { lists.add(std::to_string(l.size())); });
  server.start("127.0.0.1:25123");
  EXPECT_EQ(server_logs.lines(), std::vector<std::string>{"Server try to listen: bind: Address already in use"});

  // Every datagram of the stream goes out to the ping-frame clients as it came.
  wexa::pusocktcp::tcp_client_handle client(io.io);
  client.set_log_callback([&](const std::string& t) { client_logs.add(t); });
  // The callback owns the string it receives: it forwards the string to every connected viewer,
  // then deletes it.
  client.set_datagram_callback([&](std::string* d) {
    server.write(*d);
    delete d;
  });
  client.connect("127.0.0.1:" + std::to_string(source_port));
  auto peer = source.accept(3s);
  ASSERT_TRUE(peer.valid());
  EXPECT_TRUE(client_logs.wait_for("Client: Connected to 127.0.0.1:12107", 2s));

  // The telegram reaches the command socket, and the recorder keeps it with the sender's address.
  EXPECT_TRUE(vhall::send_datagram("$VTQEL,33,\n\r", "127.0.0.1:" + std::to_string(command_port), 0));
  EXPECT_TRUE(telegrams.wait_for("127.0.0.1|$VTQEL,33,\n\r", 2s));

  holder.reset();
  // Once the holder is released, the server comes up on 25123 by itself; the 8 s allows for its
  // retry.
  ASSERT_TRUE(server_logs.wait_for("Server listening on: 127.0.0.1:25123", 8s));
  auto viewer = netpeers::tcp_connect(25123);
  ASSERT_TRUE(viewer.valid());
  // The connections callback reports a list size of 1 once the viewer is connected.
  ASSERT_TRUE(lists.wait_for("1", 2s));

  // Bytes written by the stream source must reach the viewer unchanged and in the same order.
  const std::string stream = le32(12) + "#SPO" + le32(12) + le32(8) + "#MRZ";
  ASSERT_TRUE(peer.send_all(stream));
  EXPECT_EQ(viewer.read_exact(stream.size(), 3s), stream);
  client.stop();
  command.stop();
}

}  // namespace
