// The TCP relay server against loopback peers: the bind address, the message
// size limit, messages by value, the relay both ways, and a client that never
// reads, which is dropped without ever blocking the server.

#include "TestSupport.h"

#include "vuzoZER_RT/pingpos/TCPServer.h"

#include <netpeers/netpeers.h>

#include <QHostAddress>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pingpos_test::pumpUntil;
using pingpos_test::QtMessages;

// Reads n bytes on another thread while the event loop runs.
std::string readWhilePumping(netpeers::tcp_stream& peer, std::size_t n) {
  // read_exact blocks, so it runs on another thread while this one pumps the Qt loop the server
  // needs in order to write. get() still waits for the read if the pumping times out first.
  auto reading = std::async(std::launch::async, [&] { return peer.read_exact(n, 10000ms); });
  pumpUntil([&] { return reading.wait_for(0ms) == std::future_status::ready; }, 15000ms);
  return reading.get();
}

TEST(TCPServerTest, ListensOnLoopbackOnly) {
  TCPServer server;
  // listen() takes no address here; the test expects loopback and a nonzero port chosen by the
  // system.
  ASSERT_TRUE(server.listen());
  EXPECT_EQ(server.serverAddress(), QHostAddress(QHostAddress::LocalHost));
  EXPECT_NE(server.serverPort(), 0);
}

TEST(TCPServerTest, SendDataTakesMessagesShorterThanTheLimitByValue) {
  QtMessages messages;
  TCPServer server;
  std::vector<int> sizes;
  QObject::connect(&server, &TCPServer::writeData, [&](const QByteArray& d) { sizes.push_back(d.size()); });
  // A message of 16777184 bytes is dropped with one warning and no writeData. A message one byte
  // shorter is emitted unchanged.
  server.SendData(QByteArray(16777184, 'x'));
  EXPECT_TRUE(sizes.empty());
  EXPECT_EQ(QtMessages::count("TCPServer::SendData - WARNING - message of 16777184 bytes dropped"), 1);
  server.SendData(QByteArray(16777183, 'y'));
  EXPECT_EQ(sizes, std::vector<int>{16777183});

  // A queued receiver gets the bytes of each call, not those of the latest.
  QObject context;
  std::vector<QByteArray> queued;
  // A queued receiver gets the data only after the loop runs. Getting "first" and then "second"
  // shows each emission carries its own bytes, not a buffer that the next call overwrites.
  QObject::connect(
      &server, &TCPServer::writeData, &context, [&](const QByteArray& d) { queued.push_back(d); },
      Qt::QueuedConnection);
  server.SendData("first");
  server.SendData("second");
  ASSERT_TRUE(pumpUntil([&] { return queued.size() == 2; }, 2000ms));
  EXPECT_EQ(queued, (std::vector<QByteArray>{"first", "second"}));
}

TEST(TCPServerTest, RelaysToEveryClientAndFromEachClient) {
  QtMessages messages;
  TCPServer server;
  ASSERT_TRUE(server.listen());
  std::vector<std::pair<int, QByteArray>> relayed;
  QObject::connect(&server, &TCPServer::relaySocketData,
                   [&](int descriptor, const QByteArray& d) { relayed.emplace_back(descriptor, d); });

  netpeers::tcp_stream a = netpeers::tcp_connect(server.serverPort());
  netpeers::tcp_stream b = netpeers::tcp_connect(server.serverPort());
  // Both connects complete before the server accepts them, so the loop is pumped until the server
  // has registered both clients.
  ASSERT_TRUE(pumpUntil([&] { return server.clientCount() == 2; }, 5000ms));
  EXPECT_EQ(QtMessages::countPrefix("::newTcpConnection - socket:"), 2);
  EXPECT_EQ(QtMessages::countPrefix("CTcpClient::process - INFO - Connectet to "), 2);

  server.SendData("hello");
  EXPECT_EQ(readWhilePumping(a, 5), "hello");
  EXPECT_EQ(readWhilePumping(b, 5), "hello");

  ASSERT_TRUE(a.send_all("abc"));
  ASSERT_TRUE(pumpUntil([&] { return !relayed.empty(); }, 5000ms));
  EXPECT_EQ(relayed[0].second, "abc");
  // The descriptor reported with the relayed data must match the one logged when that connection
  // was accepted.
  EXPECT_EQ(QtMessages::count("::newTcpConnection - socket:" + std::to_string(relayed[0].first)), 1);

  a.close();
  // Closing a brings the count to 1, and b must still receive later messages.
  ASSERT_TRUE(pumpUntil([&] { return server.clientCount() == 1; }, 5000ms));
  EXPECT_EQ(QtMessages::countPrefix("CTcpClient::disconnected - INFO - tcp"), 1);
  server.SendData("still");
  EXPECT_EQ(readWhilePumping(b, 5), "still");
}

TEST(TCPServerTest, ClientThatNeverReadsIsDroppedWithoutBlocking) {
  QtMessages messages;
  TCPServer server;
  ASSERT_TRUE(server.listen());
  netpeers::tcp_stream stalled = netpeers::tcp_connect(server.serverPort());
  ASSERT_TRUE(pumpUntil([&] { return server.clientCount() == 1; }, 5000ms));

  // Each message is one byte under the limit, so SendData accepts it. Six of them are more than a
  // client that never reads can absorb.
  const QByteArray big(TCPServer::kMaxMessageBytes - 1, 'z');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) {
    server.SendData(big);
    // Pumping between sends lets the server write and notice the stalled client while messages
    // keep coming.
    pingpos_test::pumpFor(20ms);
  }
  // Waiting for each message to be written would take 30 s per message.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(pumpUntil([&] { return server.clientCount() == 0; }, 5000ms));
  // The stalled client is dropped once, with a single warning, and its connection is closed.
  EXPECT_EQ(QtMessages::countPrefix("CTcpClient::writeData - WARNING - tcp"), 1);
  EXPECT_TRUE(stalled.wait_closed(5000ms));

  // The server goes on serving.
  netpeers::tcp_stream reader = netpeers::tcp_connect(server.serverPort());
  ASSERT_TRUE(pumpUntil([&] { return server.clientCount() == 1; }, 5000ms));
  server.SendData("tail");
  EXPECT_EQ(readWhilePumping(reader, 4), "tail");
}

}  // namespace
