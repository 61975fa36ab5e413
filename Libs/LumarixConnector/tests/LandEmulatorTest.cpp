// The land emulators with real loopback clients: command and telnet clients
// of the processing-unit emulator, UDP telegrams to the survey-system relay,
// and the edge copies at a loopback HTTP capture server (python3 json/cbor2
// as the oracle). The fixed local ports (1999, 2012) are tested in a network
// namespace of their own.

#include "LandEmulator/LandDatagrams.h"
#include "LandEmulator/PuLandEmulator.h"
#include "LandEmulator/QelLandEmulator.h"
#include "LumarixConnector/EdgeConnector.h"
#include "LumarixConnector/LumarixConnector.h"

#include "EdgeTestSupport.h"
#include "netpeers/netpeers.h"
#include "netpeers/test_support.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

using edgetest::EdgeSide;
using edgetest::spinUntil;
using namespace std::chrono_literals;

namespace {

// ---- log lines

std::mutex gLogMutex;
// Lines caught by recordMessage while a fixture's handler is installed. The mutex is there because
// Qt can call a message handler from any thread.
QStringList gLog;

// Installed by the PuFixture and LandNetns set-ups in place of the previous handler. It keeps only
// the text and drops type and context, so tests can look for a substring with logged().
void recordMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog << text;
}

// Called in each set-up before the handler goes in, so logged() sees only lines from the current
// test.
void clearLog() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.clear();
}

// True on the first captured line that contains the part as a substring. Tests often poll it
// through spinUntil, because some lines appear only after the event loop has delivered the bytes.
bool logged(const QString& part) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  for (const QString& line : gLog)
    if (line.contains(part)) return true;
  return false;
}

// ---- bytes

quint32 le32(const QByteArray& b, int at) { return qFromLittleEndian<quint32>(b.constData() + at); }
// No bounds check: the caller must make sure that at + 2 does not pass the end, as le32 needs at +
// 4.
quint16 le16(const QByteArray& b, int at) { return qFromLittleEndian<quint16>(b.constData() + at); }
// Builds the four little-endian bytes of v, used as the length prefix of hand-made datagrams.
QByteArray le32(quint32 v) {
  QByteArray b(4, '\0');
  qToLittleEndian(v, b.data());
  return b;
}

// A datagram as a command client sends it: length, type, body.
QByteArray datagram(const char* type, const QByteArray& body = QByteArray(22, 'x')) {
  // The length counts the whole datagram, including its own 4 bytes and the 4-byte type. The
  // default 22-byte body gives 30; an empty body gives 8, the shortest datagram the emulator
  // acknowledges.
  return le32(static_cast<quint32>(8 + body.size())) + QByteArray(type, 4) + body;
}

// A "#P99" with its text at byte 26 and the zero byte after it.
QByteArray p99(const QByteArray& latin1Text) {
  // The 18 zero bytes put the text at offset 4 + 4 + 18 = 26. The zero byte ends the text, and 4
  // more bytes are left for the trailer.
  const QByteArray body = QByteArray(18, '\0') + latin1Text + QByteArray(1, '\0') + QByteArray(4, '\0');
  QByteArray d = datagram("#P99", body);
  // The trailer is overwritten with the total size, so the datagram ends with its own length as
  // textOf expects. For "GAIN=5 \xe9" (8 bytes) the body is 18 + 8 + 1 + 4 = 31 and the datagram
  // 39.
  qToLittleEndian(static_cast<quint32>(d.size()), d.data() + d.size() - 4);
  return d;
}

// Written into the broadcast record by broadcastRecord and expected back at byte 9 and bytes 10-11
// of every acknowledgement and text datagram.
constexpr quint8 kSystemId = 3;
constexpr quint16 kSounderId = 101;

// Each field is written only when the size leaves room for it, so short records such as the
// 27-byte one can be built without writing past the end. The port at offset 24 needs 28 bytes.
QByteArray broadcastRecord(quint32 port, int size = 40) {
  std::string b(static_cast<std::size_t>(size), '\0');
  if (size >= 4) qToLittleEndian(static_cast<quint32>(size), &b[0]);
  if (size >= 8) b.replace(4, 4, "#IBR");
  if (size >= 12) {
    b[9] = static_cast<char>(kSystemId);
    qToLittleEndian(kSounderId, &b[10]);
  }
  if (size >= 28) qToLittleEndian(port, &b[24]);
  return QByteArray::fromStdString(b);
}

// An ephemeral command port whose telnet port (+1300) is free as well.
quint16 freeCommandPort() {
  // Up to 50 tries. Each free command port is checked for a telnet port at +1300, which the
  // emulator opens next to it. The probe server closes on leaving scope, so the pair is free again
  // when returned.
  for (int i = 0; i < 50; ++i) {
    const quint16 port = netpeers::free_tcp_port();
    // Skip ports whose telnet port would pass 65535.
    if (port + 1300 > 65535) continue;
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port + 1300))) return port;
  }
  // After the failure 0 is returned, and the caller's port checks fail.
  ADD_FAILURE() << "no free pair of ports";
  return 0;
}

// Waits for n bytes on a client socket; fewer after the time limit.
QByteArray readBytes(QTcpSocket& socket, int n, int timeoutMs = 5000) {
  // The wait's result is ignored. read(n) returns whatever has arrived, maybe fewer bytes, so
  // callers catch a timeout through the size or content they compare.
  spinUntil([&] { return socket.bytesAvailable() >= n; }, timeoutMs);
  return socket.read(n);
}

// Lets the event loop run for a while, for things that must not happen.
void settle(int ms = 150) {
  // The predicate is never true, so the event loop runs for the full time. Used before asserting
  // that nothing arrived.
  spinUntil([] { return false; }, ms);
}

// The acknowledgement is a fixed 40-byte "#IAR". It holds the length at both ends, the ids of the
// record, a seconds field within 5 s of now, a field below 10^9 and a multiple of 10^6, a 1, the
// echoed type and two zero fields.
void expectAck(const QByteArray& ack, const char* type) {
  ASSERT_EQ(ack.size(), 40);
  EXPECT_EQ(le32(ack, 0), 40u);
  EXPECT_EQ(ack.mid(4, 4), "#IAR");
  EXPECT_EQ(ack.at(8), 0);
  EXPECT_EQ(static_cast<quint8>(ack.at(9)), kSystemId);
  EXPECT_EQ(le16(ack, 10), kSounderId);
  EXPECT_LE(std::llabs(static_cast<qint64>(le32(ack, 12)) - QDateTime::currentSecsSinceEpoch()), 5);
  EXPECT_LT(le32(ack, 16), 1000000000u);
  EXPECT_EQ(le32(ack, 16) % 1000000u, 0u);
  EXPECT_EQ(le32(ack, 20), 1u);
  EXPECT_EQ(ack.mid(24, 4), QByteArray(type, 4));
  EXPECT_EQ(le32(ack, 28), 0u);
  EXPECT_EQ(le32(ack, 32), 0u);
  EXPECT_EQ(le32(ack, 36), 40u);
}

// The text of a text datagram of the given type, after checking its frame.
QString textOf(const QByteArray& d, const char* type) {
  // 31 bytes is the frame of an empty text: 26 header bytes, the zero byte and the 4-byte trailer.
  EXPECT_GE(d.size(), 31);
  if (d.size() < 31) return QString();
  EXPECT_EQ(le32(d, 0), static_cast<quint32>(d.size()));
  EXPECT_EQ(d.mid(4, 4), QByteArray(type, 4));
  EXPECT_EQ(static_cast<quint8>(d.at(9)), kSystemId);
  EXPECT_EQ(le16(d, 10), kSounderId);
  EXPECT_EQ(d.mid(20, 6), QByteArray(6, '\0'));
  EXPECT_EQ(d.at(d.size() - 5), '\0');
  EXPECT_EQ(le32(d, d.size() - 4), static_cast<quint32>(d.size()));
  // The text lies between byte 26 and the zero byte, so it is size - 31 bytes long.
  return QString::fromUtf8(d.mid(26, d.size() - 31));
}

// Reads one whole text datagram from a client.
QByteArray readText(QTcpSocket& socket) {
  // Reads the length prefix first, then the rest it names. A short head is returned as is, so the
  // caller's size check fails instead of reading a garbage length.
  const QByteArray head = readBytes(socket, 4);
  if (head.size() < 4) return head;
  return head + readBytes(socket, static_cast<int>(le32(head, 0)) - 4);
}

// Two TOKEN entries. The first, "Gain", is the one the update test changes.
const char* const kSettings =
    "<PU><TOKEN><ID>Gain</ID><VALUE>1</VALUE></TOKEN><TOKEN><ID>Mode</ID><VALUE>auto</VALUE></TOKEN></PU>";

class PuFixture : public ::testing::Test {
 protected:
  // The connector is set before the record, because the record opens the servers. The assertion
  // checks that the emulator took the port written at offset 24.
  void SetUp() override {
    clearLog();
    previous = qInstallMessageHandler(recordMessage);
    pu.setObjectName("ZQ60_101");
    pu.setConnector(&side.connector);
    port = freeCommandPort();
    pu.setBroadcastBinary(broadcastRecord(port));
    ASSERT_EQ(pu.tcpPort(), port);
  }
  // Puts the earlier handler back so later tests are not captured.
  void TearDown() override { qInstallMessageHandler(previous); }

  // A command client, once the emulator has taken it.
  std::unique_ptr<QTcpSocket> connectClient(quint16 to) {
    // Counting both client kinds makes the wait end only once the emulator has accepted this
    // socket. A client can be connected before the server has taken it.
    auto socket = std::make_unique<QTcpSocket>();
    const int before = pu.commandClientCount() + pu.telnetClientCount();
    socket->connectToHost(QHostAddress::LocalHost, to);
    EXPECT_TRUE(spinUntil([&] {
      return socket->state() == QAbstractSocket::ConnectedState &&
             pu.commandClientCount() + pu.telnetClientCount() > before;
    }));
    return socket;
  }
  // Waits until the bytes have left the socket, so pieces written one after another really arrive
  // as separate pieces.
  static void send(QTcpSocket& socket, const QByteArray& bytes) {
    socket.write(bytes);
    spinUntil([&] { return socket.bytesToWrite() == 0; });
  }

  QtMessageHandler previous = nullptr;
  EdgeSide side;
  CPuLandEmulator pu;
  quint16 port = 0;
};

TEST_F(PuFixture, ServersListenOnLoopbackAndTheRecordHoldsThePort) {
  EXPECT_EQ(pu.commandServer()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
  ASSERT_TRUE(pu.telnetServer()->isListening());
  EXPECT_EQ(pu.telnetServer()->serverPort(), port + 1300);
  EXPECT_EQ(pu.telnetServer()->serverAddress(), QHostAddress(QHostAddress::LocalHost));
  EXPECT_EQ(le32(pu.broadcastRecord(), 24), port);
  EXPECT_EQ(pu.sounderId(), kSounderId);
  EXPECT_EQ(pu.systemId(), kSystemId);

  // A second record keeps the open port.
  pu.setBroadcastBinary(broadcastRecord(port + 7));
  EXPECT_EQ(le32(pu.broadcastRecord(), 24), port);

  // A record shorter than 28 bytes is refused.
  CPuLandEmulator shortRecord;
  shortRecord.setBroadcastBinary(broadcastRecord(0, 27));
  EXPECT_TRUE(shortRecord.broadcastRecord().isEmpty());
  EXPECT_FALSE(shortRecord.commandServer()->isListening());

  // The listen address is a setting.
  ::setenv("PAVR_LANDEMU_ADDRESS", "::1", 1);
  CPuLandEmulator v6;
  ::unsetenv("PAVR_LANDEMU_ADDRESS");
  v6.setTcpServerPort(freeCommandPort());
  ASSERT_TRUE(v6.commandServer()->isListening());
  EXPECT_EQ(v6.commandServer()->serverAddress(), QHostAddress(QHostAddress::LocalHostIPv6));
}

// First only 2 bytes, so not even the length is known. Then up to byte 10, so the length and type
// are known but the body is missing, which gives the waiting log line and no acknowledgement. The
// rest yields exactly one acknowledgement and nothing more.
TEST_F(PuFixture, ADatagramInPiecesGetsOneAcknowledgement) {
  auto client = connectClient(port);
  const QByteArray d = datagram("#P20");
  send(*client, d.left(2));  // not even the whole length
  settle();
  send(*client, d.mid(2, 8));
  EXPECT_TRUE(spinUntil([] { return logged("waiting for aditional bytes"); }));
  settle();
  EXPECT_EQ(client->bytesAvailable(), 0);
  send(*client, d.mid(10));
  expectAck(readBytes(*client, 40), "#P20");
  settle();
  EXPECT_EQ(client->bytesAvailable(), 0);
}

TEST_F(PuFixture, DatagramsInOneWriteGetAnAcknowledgementEach) {
  auto client = connectClient(port);
  // Lengths 30, 8 and 508 in a single write. Each datagram is cut by its own length, and the
  // acknowledgements come back in order.
  send(*client, datagram("#P40") + datagram("#PU0", "") + datagram("#P20", QByteArray(500, 'y')));
  expectAck(readBytes(*client, 40), "#P40");
  expectAck(readBytes(*client, 40), "#PU0");
  expectAck(readBytes(*client, 40), "#P20");
  settle();
  EXPECT_EQ(client->bytesAvailable(), 0);
}

// A's first 10 bytes stay buffered while B's whole datagram is answered, so pieces from different
// clients never mix.
TEST_F(PuFixture, EachClientHasItsOwnReceiveBuffer) {
  auto a = connectClient(port);
  auto b = connectClient(port);
  const QByteArray fromA = datagram("#PA1");
  send(*a, fromA.left(10));
  settle();
  send(*b, datagram("#PB1"));
  expectAck(readBytes(*b, 40), "#PB1");
  send(*a, fromA.mid(10));
  expectAck(readBytes(*a, 40), "#PA1");
}

TEST_F(PuFixture, ALengthOutOfRangeDropsOnlyThatClient) {
  auto good = connectClient(port);
  // 0, 3 and 7 are below the 8-byte minimum, and 0x50000 and 0xFFFFFFFF are refused as too long.
  // Each closes only the sending client; the count returns to the one good client.
  for (quint32 length : {0u, 3u, 7u, 0x50000u, 0xFFFFFFFFu}) {
    auto bad = connectClient(port);
    send(*bad, le32(length) + "#P20");
    EXPECT_TRUE(spinUntil([&] { return bad->state() == QAbstractSocket::UnconnectedState; })) << length;
  }
  EXPECT_TRUE(spinUntil([&] { return pu.commandClientCount() == 1; }));
  send(*good, datagram("#P20", ""));  // 8 bytes: the shortest datagram
  expectAck(readBytes(*good, 40), "#P20");
}

TEST_F(PuFixture, AnXmlRequestIsAnsweredToEveryClient) {
  // The request type is lowercase. The answer goes to both clients as "#P40", with the XML laid
  // out as xml().toString(1).
  pu.setXml(kSettings);
  auto a = connectClient(port);
  auto b = connectClient(port);
  send(*a, datagram("#p22"));  // types compare without case
  expectAck(readBytes(*a, 40), "#p22");
  const QString expected = pu.xml().toString(1);
  EXPECT_EQ(textOf(readText(*a), "#P40"), expected);
  EXPECT_EQ(textOf(readText(*b), "#P40"), expected);

  // An update goes out as its own text; a refused one changes and sends nothing.
  const QString update = "<U><TOKEN><ID>gain</ID><VALUE>7</VALUE></TOKEN></U>";
  // The ID "gain" matches the "Gain" token, as the value check shows, and the update text goes out
  // unchanged.
  pu.updateXml(update);
  EXPECT_EQ(textOf(readText(*a), "#P40"), update);
  EXPECT_EQ(textOf(readText(*b), "#P40"), update);
  EXPECT_EQ(pu.xml().documentElement().firstChildElement("TOKEN").firstChildElement("VALUE").text(), "7");
  // An update with an empty ID and unparsable XML both leave the document at 7 and send nothing.
  // Only the second is shown to log the warning.
  pu.updateXml("<U><TOKEN><ID></ID><VALUE>8</VALUE></TOKEN></U>");
  pu.setXml("<broken>");
  settle();
  EXPECT_EQ(a->bytesAvailable(), 0);
  EXPECT_EQ(pu.xml().documentElement().firstChildElement("TOKEN").firstChildElement("VALUE").text(), "7");
  EXPECT_TRUE(logged("::setXml - WARNING "));
}

TEST_F(PuFixture, CopyParametersGoToTheVesselsRemoteCommandTopic) {
  auto client = connectClient(port);
  // The first datagram has no zero byte after its text, and the second is only 13 bytes. Both are
  // acknowledged, but posts(1) shows that only the well-formed third one is posted.
  send(*client, datagram("#P99", QByteArray(18, '\0') + "no end"));  // no zero byte after the text
  send(*client, datagram("#P99", "short"));
  send(*client, p99("GAIN=5 \xe9"));
  for (int i = 0; i < 3; ++i) expectAck(readBytes(*client, 40), "#P99");
  const auto posts = side.posts(1);
  EXPECT_EQ(posts[0]["topic"].toString(), "/V1/QELBinary/VCONT_REMOTE_CMD");
  EXPECT_EQ(posts[0]["MessageType"].toString(), "edgeCopyParams_ZQ60_101.dat");
  EXPECT_EQ(posts[0]["data_hex"].toString(), "4741494e3d3520c3a9");  // the Latin-1 text in UTF-8
}

TEST_F(PuFixture, TelnetTrafficGoesToTheEdge) {
  // The command port + 1300 is the telnet port. Waiting for two requests makes sure the connection
  // and the typed line have been posted before the reply is pushed.
  auto telnet = std::make_unique<QTcpSocket>();
  telnet->connectToHost(QHostAddress::LocalHost, port + 1300);
  ASSERT_TRUE(spinUntil([&] { return pu.telnetClientCount() == 1; }));
  send(*telnet, "status\r\n");
  ASSERT_TRUE(spinUntil([&] { return side.capture.requests().size() >= 2; }));
  pu.updateTelnet("prompt> ");
  EXPECT_EQ(readBytes(*telnet, 8), "prompt> ");
  telnet->disconnectFromHost();
  ASSERT_TRUE(spinUntil([&] { return pu.telnetClientCount() == 0; }));
  // A multiset, because only the set of three payloads is checked, not their order. The line with
  // "status" is the one for the typed text.
  std::multiset<QString> got;
  for (const auto& post : side.posts(3)) {
    EXPECT_EQ(post["MessageType"].toString(), "edgeLandTelnet_ZQ60_101.dat");
    EXPECT_EQ(post["topic"].toString(), "");
    got.insert(EdgeSide::payload(post));
  }
  EXPECT_EQ(got, (std::multiset<QString>{"$VTQEL,820,ZQ60_101", "$VTQEL,821,ZQ60_101,status\r\n",
                                          "$VTQEL,819,ZQ60_101"}));
}

TEST_F(PuFixture, WritesReachEveryClientAndAClientThatDoesNotReadIsDropped) {
  // -1 for an empty datagram; 0 bytes written when no client is connected.
  EXPECT_EQ(pu.writeDatagram(QByteArray()), -1);
  EXPECT_EQ(pu.writeDatagram("abc"), 0);
  auto reader = connectClient(port);
  // A raw socket with a 4 KiB receive buffer that never reads, so its data backs up in the
  // emulator quickly.
  netpeers::tcp_stream stalled = netpeers::tcp_connect(port);
  ASSERT_TRUE(stalled.valid());
  stalled.set_receive_buffer(4096);
  ASSERT_TRUE(spinUntil([&] { return pu.commandClientCount() == 2; }));
  // Goes to every command client as is, so the reader sees the 4 bytes.
  pu.setBist("BIST");
  EXPECT_EQ(readBytes(*reader, 4), "BIST");

  // The stalled client never reads: once 16 MiB wait for it, it is dropped.
  const QByteArray chunk(1 << 20, 'z');
  // Up to 64 MiB in 1 MiB writes. The reader is drained twice a round so only the stalled client
  // builds up. The loop ends as soon as the stalled one is dropped.
  for (int i = 0; i < 64 && pu.commandClientCount() == 2; ++i) {
    EXPECT_EQ(pu.writeDatagram(chunk), chunk.size());
    reader->readAll();
    settle(20);
    reader->readAll();
  }
  EXPECT_EQ(pu.commandClientCount(), 1);
  EXPECT_TRUE(logged("client does not read, dropped"));
}

// ---- the fixed local ports, in a network namespace of their own

TEST(LandFixedPorts, RunInOwnNetworkNamespace) {
  // Inside the private namespace this test skips, so the child does not start itself again.
  if (netpeers::in_private_netns()) GTEST_SKIP();
  // Runs only the LandNetns tests in a child in its own network namespace; 0 means they all
  // passed.
  EXPECT_EQ(netpeers::run_in_private_netns("LandNetns.*"), 0);
}

class LandNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only inside the private namespace, where the fixed ports cannot clash with the host.
    if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
    clearLog();
    previous = qInstallMessageHandler(recordMessage);
  }
  void TearDown() override {
    if (previous) qInstallMessageHandler(previous);
  }
  QtMessageHandler previous = nullptr;
};

// Port 0 in the record means the default 2012. With it taken, 2013 is opened, and the record and
// the telnet port (3313) follow.
TEST_F(LandNetns, PortZeroOpensTheDefaultPortOrTheNextFreeOne) {
  netpeers::tcp_listener taken(2012);
  CPuLandEmulator pu;
  pu.setBroadcastBinary(broadcastRecord(0));
  EXPECT_EQ(pu.tcpPort(), 2013);
  EXPECT_EQ(le32(pu.broadcastRecord(), 24), 2013u);
  EXPECT_EQ(pu.telnetServer()->serverPort(), 2013 + 1300);
  EXPECT_TRUE(logged("setting default cmdPort"));
}

// The record asks for 3000 and every port up to 3099 is taken. The search ends with no server,
// port 0 in the emulator and the record, and a log naming 3099.
TEST_F(LandNetns, ThePortSearchEnds) {
  // Every port of the search span is taken.
  std::vector<std::unique_ptr<netpeers::tcp_listener>> taken;
  for (int p = 3000; p < 3100; ++p) taken.push_back(std::make_unique<netpeers::tcp_listener>(p));
  CPuLandEmulator pu;
  pu.setBroadcastBinary(broadcastRecord(3000));
  EXPECT_FALSE(pu.commandServer()->isListening());
  EXPECT_EQ(pu.tcpPort(), 0);
  EXPECT_EQ(le32(pu.broadcastRecord(), 24), 0u);
  EXPECT_TRUE(logged("no command port opened, last tried: 3099"));

  // At the top of the port range.
  netpeers::tcp_listener top(65535);
  CPuLandEmulator high;
  high.setBroadcastBinary(broadcastRecord(65535));
  EXPECT_FALSE(high.commandServer()->isListening());
  EXPECT_TRUE(logged("no command port opened, last tried: 65535"));
}

// Takes the fixed local broadcast port so the test can read what the emulator sends there.
TEST_F(LandNetns, RecordsAndAgesGoToTheLocalBroadcastPort) {
  netpeers::udp_listener local(1999);
  CPuLandEmulator pu;
  pu.setObjectName("ZQ60_101");
  pu.setBroadcastBinary(broadcastRecord(0));
  const QByteArray record = pu.broadcastRecord();

  // No XML yet: no forced record.
  pu.setIpuBinary("IPU-1");
  EXPECT_TRUE(logged("CPuLandEmulator::setIpuBinary - WARNING - XML missing!"));
  EXPECT_FALSE(local.receive(200ms).has_value());
  // XML and no command client: the broadcast record as "#FRC".
  pu.setXml(kSettings);
  // With XML and no command client, the broadcast record goes out with its type replaced by
  // "#FRC".
  pu.setIpuBinary("IPU-2");
  QByteArray forced = record;
  forced.replace(4, 4, "#FRC");
  EXPECT_EQ(local.receive(2s).value_or(""), forced.toStdString());

  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(pu.tcpPort()));
  ASSERT_TRUE(spinUntil([&] { return pu.commandClientCount() == 1; }));
  // With a client connected the IPU data goes to that client (read later as "IPU-3"). A timeout
  // sends the plain record and then the Status and FullXml age texts.
  pu.setIpuBinary("IPU-3");  // a client is connected: nothing forced
  pu.onBroadcastTimeout();
  EXPECT_EQ(local.receive(2s).value_or(""), record.toStdString());
  const auto ageOf = [](const std::optional<std::string>& d) {
    return d ? textOf(QByteArray::fromStdString(*d), "#AGE") : QString("(none)");
  };
  EXPECT_EQ(ageOf(local.receive(2s)), "Status age=Now;G");
  EXPECT_EQ(ageOf(local.receive(2s)), "FullXml age=Now;G");
  EXPECT_FALSE(local.receive(200ms).has_value());  // no update yet
  EXPECT_EQ(readBytes(client, 5), "IPU-3");

  // After an update, the next timeout adds a third age text for it.
  pu.updateXml("<U><TOKEN><ID>Gain</ID><VALUE>2</VALUE></TOKEN></U>");
  pu.onBroadcastTimeout();
  EXPECT_EQ(local.receive(2s).value_or(""), record.toStdString());
  EXPECT_EQ(ageOf(local.receive(2s)), "Status age=Now;G");
  EXPECT_EQ(ageOf(local.receive(2s)), "FullXml age=Now;G");
  EXPECT_EQ(ageOf(local.receive(2s)), " Xml update age=Now;G");
}

TEST_F(LandNetns, TelegramsFromOtherSendersAreNotRelayed) {
  // Adds a non-loopback address on lo inside the private namespace, so a disallowed sender can be
  // made locally.
  ASSERT_EQ(std::system("ip addr add 10.99.0.1/32 dev lo"), 0);
  EdgeSide side;
  CQelLandEmulator qel;
  qel.setObjectName("ZQ60_101");
  qel.setConnector(&side.connector);
  ASSERT_TRUE(qel.bindInput(0, 0));
  const quint16 input = qel.input(0)->localPort();
  QUdpSocket other;
  ASSERT_TRUE(other.bind(QHostAddress("10.99.0.1"), 0));
  // Dropped with a log line naming the sender, and nothing is posted.
  other.writeDatagram("$VTQEL,33,from afar", QHostAddress::LocalHost, input);
  ASSERT_TRUE(spinUntil([] { return logged("telegram from a sender that is not allowed, dropped: \"10.99.0.1\""); }));
  settle();
  EXPECT_TRUE(side.capture.requests().empty());

  // A configured sender is relayed.
  qel.setAllowedSenders({QHostAddress("10.99.0.1")});
  other.writeDatagram("$VTQEL,33,configured", QHostAddress::LocalHost, input);
  EXPECT_EQ(EdgeSide::payload(side.posts(1)[0]), "$VTQEL,33,configured");
}

// ---- the survey-system relay

TEST(QelLandEmulator, TelegramsFromLoopbackGoToTheVessel) {
  EdgeSide side;
  CQelLandEmulator qel;
  qel.setObjectName("ZQ60_101");
  qel.setConnector(&side.connector);
  // Port 0 gives each input an ephemeral port; both are bound to loopback.
  ASSERT_TRUE(qel.bindInput(0, 0));
  ASSERT_TRUE(qel.bindInput(1, 0));
  EXPECT_EQ(qel.input(0)->localAddress(), QHostAddress(QHostAddress::LocalHost));
  netpeers::udp_listener sender;
  ASSERT_TRUE(sender.send_to(qel.input(0)->localPort(), "$VTQEL,33,a,b\n\r"));
  ASSERT_TRUE(sender.send_to(qel.input(1)->localPort(), "$VTQEL,40,c"));
  // Telegram 24 stays on land, so exactly two posts arrive.
  ASSERT_TRUE(sender.send_to(qel.input(0)->localPort(), "$VTQEL,24,stays"));
  const auto posts = side.posts(2);
  std::multiset<QString> got;
  for (const auto& post : posts) {
    EXPECT_EQ(post["topic"].toString(), "/V1/QELBinary/QEL_REMOTE_CMD");
    EXPECT_EQ(post["MessageType"].toString(), "edgeZqExec_ZQ60_101.dat");
    got.insert(EdgeSide::payload(post));
  }
  EXPECT_EQ(got, (std::multiset<QString>{"$VTQEL,33,a,b\n\r", "$VTQEL,40,c"}));
}

TEST(QelLandEmulator, TelegramsThatStayOnLand) {
  EdgeSide side;
  CQelLandEmulator qel;
  qel.setObjectName("ZQ60_101");
  qel.setConnector(&side.connector);
  edgetest::Spy transfered(&side.edge, &CEdgeConnector::edgeFileTransfered);
  // Feeds processTheDatagram directly with a chosen sender and counts transfer signals, so no
  // socket is needed.
  const auto relayed = [&](const QByteArray& telegram, const char* from = "127.0.0.1") {
    const int before = transfered.size();
    QNetworkDatagram d(telegram);
    d.setSender(QHostAddress(QString::fromLatin1(from)), 4000);
    qel.processTheDatagram(d);
    return transfered.size() > before;
  };
  for (int n : {1, 12, 24, 401, 455, 499, 616, 812, 813, 814, 815, 817, 818, 998})
    EXPECT_FALSE(relayed(QStringLiteral("$VTQEL,%1,x").arg(n).toUtf8())) << n;
  // For 451 the next field decides: 479 stays and 480 goes out.
  EXPECT_FALSE(relayed("$VTQEL,451,479,x"));
  EXPECT_TRUE(relayed("$VTQEL,451,480,x"));
  // Read as the vessel's classifier reads the number: these are telegram 24.
  for (const char* t : {"$VTQEL,24x,", "$VTQEL,24.0,", "$VTQEL, 24,", "$VTQEL,+24", "$VTQEL,451,479.0,x"})
    EXPECT_FALSE(relayed(t)) << t;
  // An unlisted number and text that is no telegram both go out; an empty datagram does not.
  EXPECT_TRUE(relayed("$VTQEL,2"));
  EXPECT_TRUE(relayed("not a telegram"));
  EXPECT_FALSE(relayed(""));
  // Senders: loopback in every form, nothing else unless configured.
  EXPECT_TRUE(relayed("$VTQEL,2", "::1"));
  EXPECT_TRUE(relayed("$VTQEL,2", "::ffff:127.0.0.1"));
  EXPECT_TRUE(relayed("$VTQEL,2", "127.1.2.3"));
  EXPECT_FALSE(relayed("$VTQEL,2", "192.0.2.7"));
  EXPECT_FALSE(relayed("$VTQEL,2", "::ffff:192.0.2.7"));
  EXPECT_FALSE(relayed("$VTQEL,2", ""));
  qel.setAllowedSenders({QHostAddress("192.0.2.7")});
  // A configured sender also matches in its IPv4-mapped form.
  EXPECT_TRUE(relayed("$VTQEL,2", "::ffff:192.0.2.7"));
  // Without a sounder name or connector nothing goes out.
  qel.setObjectName("");
  EXPECT_FALSE(relayed("$VTQEL,2"));
  qel.setObjectName("ZQ60_101");
  qel.setConnector(nullptr);
  EXPECT_FALSE(relayed("$VTQEL,2"));
  // Seven relayed: 451,480, "$VTQEL,2", the non-telegram, the three loopback forms and the
  // configured sender.
  side.posts(7);
}

TEST(QelLandEmulator, TheLastClientIsKeptUntilItLeaves) {
  CQelLandEmulator qel;
  // Port 0: the server takes an ephemeral port, read back through serverPort().
  ASSERT_TRUE(qel.listenWCol(0));
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, qel.server()->serverPort());
  // Set once the client is accepted, and cleared again only after that client disconnects.
  ASSERT_TRUE(spinUntil([&] { return qel.clientSocket() != nullptr; }));
  client.disconnectFromHost();
  EXPECT_TRUE(spinUntil([&] { return qel.clientSocket() == nullptr; }));
}

// ---- texts and datagrams

TEST(LandTexts, AgeText) {
  // The rows pin the bounds. Below 2000 ms it is "Now". Seconds are truncated (119999 gives 119).
  // Past 32000 ms it turns Y, minutes start at 120000 and R is added past it. The fresh flag gives
  // G even at 2 hours.
  struct Case {
    qint64 ms;
    bool fresh;
    const char* text;
  } cases[] = {
      {0, false, "Now;G"},          {1999, false, "Now;G"},         {2000, false, "2 seconds;G"},
      {31000, false, "31 seconds;G"}, {32000, false, "32 seconds;G"}, {32001, false, "32 seconds;Y"},
      {119999, false, "119 seconds;Y"}, {120000, false, "2 minutes;Y"}, {120001, false, "2 minutes;R;Y"},
      {3599999, false, "59 minutes;R;Y"}, {3600000, false, "1 hours;R;Y"}, {7200000, true, "2 hours;G"},
      {100LL * 3600000, false, "100 hours;R;Y"},
  };
  for (const Case& c : cases) EXPECT_EQ(ageText(c.ms, c.fresh), c.text) << c.ms;
}

TEST(LandTexts, TextDatagramLayout) {
  // "x\xc3\xa9" is 3 UTF-8 bytes, so 3 + 31 = 34.
  const QByteArray d = makeTextDatagram(kSounderId, kSystemId, "#P40", QString::fromUtf8("x\xc3\xa9"));
  ASSERT_EQ(d.size(), 3 + 31);
  EXPECT_EQ(textOf(d, "#P40"), QString::fromUtf8("x\xc3\xa9"));
  EXPECT_EQ(d.at(8), 0);
  EXPECT_LE(std::llabs(static_cast<qint64>(le32(d, 12)) - QDateTime::currentSecsSinceEpoch()), 5);
  EXPECT_EQ(le32(d, 16) % 1000000u, 0u);
  // A type shorter than 4 is padded with 'X' and a longer one is cut to 4.
  EXPECT_EQ(makeTextDatagram(1, 2, "#P", "").mid(4, 4), "#PXX");
  EXPECT_EQ(makeTextDatagram(1, 2, "#AGEX", "").mid(4, 4), "#AGE");
  // An empty text leaves only the 31-byte frame.
  EXPECT_EQ(makeTextDatagram(1, 2, "#AGE", "").size(), 31);
}

}  // namespace
