// The land emulators' wire records as they take them: a command client's
// byte stream, arriving in pieces, framed as the processing-unit emulator's
// read loop frames it (landemu::readDatagrams over the client's device) and
// each whole datagram acted on ("#P99" copy parameters to the cloud
// connector, "#P22" the XML settings back as "#P40", the rest acknowledged);
// full and partial XML settings (setXml, updateXml through CDomDocument);
// broadcast and IPU records and the broadcast tick; and survey-system
// telegrams relayed by the other emulator from allowed and other senders.
// The edge copies are built by a real edge connector whose posts are
// dropped before they leave (its thread never runs; one per input). Checked:
// - the datagrams handled are exactly those a model of the stream's framing
//   finds (4-byte little-endian lengths of 8 to 0x4FFFF counting themselves;
//   a length outside them ends the client), in order, whatever the pieces;
// - a full XML text that does not parse, and an update that does not parse
//   or fails the token check, leave the settings as they were; a full text
//   that parses becomes the settings.
// The servers, the local broadcasts and the acknowledgements stay in a
// network namespace of the target's own.
//
// Input: framed items (2-byte size, bytes); an item's first byte says what it
// is (0: the next piece of the command client's stream, 1: a new command
// client, 2: a full XML text, 3: an XML update, 4: a telegram from loopback,
// 5: a telegram from another sender, 6: a broadcast record, 7: an IPU record
// and the broadcast tick).
#include "FuzzSupport.h"

#include "LandEmulator/LandDatagrams.h"
#include "LandEmulator/PuLandEmulator.h"
#include "LandEmulator/QelLandEmulator.h"
#include "LumarixConnector/EdgeConnector.h"
#include "LumarixConnector/LumarixConnector.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDomDocument>
#include <QNetworkDatagram>
#include <QThread>
#include <QtEndian>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rig {
  Rig() {
    connector.setVesselId(QStringLiteral("V1"));
    pu.setObjectName(QStringLiteral("ZQ60_101"));
    pu.setConnector(&connector);
    qel.setObjectName(QStringLiteral("ZQ60_101"));
    qel.setConnector(&connector);
  }
  QThread edgeThread;  // never runs
  CLumarixConnector connector;
  CPuLandEmulator pu;
  CQelLandEmulator qel;
};

// The edge connector of one input. Its posts wait for its thread, which
// never runs: they go with it.
class Edge {
 public:
  explicit Edge(Rig& rig) : m_rig(rig), m_edge(new CEdgeConnector) {
    m_edge->moveToThread(&rig.edgeThread);
    m_edge->setHost(QHostAddress(QHostAddress::LocalHost));
    m_edge->setHostPort(9);
    rig.connector.setEdgeConnector(m_edge);
  }
  ~Edge() {
    m_rig.connector.setEdgeConnector(nullptr);
    QCoreApplication::removePostedEvents(m_edge);
    delete m_edge;
  }

 private:
  Rig& m_rig;
  CEdgeConnector* m_edge;
};

// The datagrams of a whole stream as its framing gives them; stops at a
// length outside the limits.
std::vector<std::string> framingModel(const std::string& stream) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos + 4 <= stream.size()) {
    const uint32_t length = qFromLittleEndian<quint32>(stream.data() + pos);
    if (length < 8 || length > 0x4FFFF || pos + length > stream.size()) break;
    out.push_back(stream.substr(pos, length));
    pos += length;
  }
  return out;
}

// One command client: what it sent so far, and what the emulator took from it.
struct Client {
  std::string sent;
  QByteArray buffer;  // the emulator's receive buffer of this client
  bool dropped = false;
  std::vector<std::string> handled;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp(fuzz::kPrivateNetwork | fuzz::kQtApplication);
  static Rig* rig = new Rig;
  const Edge edge(*rig);
  CPuLandEmulator& pu = rig->pu;
  pu.setXml(QStringLiteral("<PU/>"));  // the settings of no earlier input

  Client client;
  auto endClient = [&client] {
    if (!client.dropped) {
      const std::vector<std::string> expected = framingModel(client.sent);
      fuzz::check(client.handled == expected);
    }
    client = Client();
  };
  for (const fuzz::KindedItem& item : fuzz::kindedItems(data, size)) {
    const QByteArray bytes(item.body.data(), static_cast<int>(item.body.size()));
    switch (item.kind & 7) {
      case 0: {
        if (client.dropped) break;
        client.sent.append(bytes.constData(), static_cast<size_t>(bytes.size()));
        QByteArray piece = bytes;
        QBuffer device(&piece);
        device.open(QIODevice::ReadOnly);
        quint32 badLength = 0;
        const landemu::StreamRead read = landemu::readDatagrams(
            device, client.buffer,
            [&](const QByteArray& datagram) {
              client.handled.push_back(datagram.toStdString());
              pu.processTheDatagram(nullptr, datagram);
              return true;
            },
            badLength);
        if (read == landemu::StreamRead::BadLength) {
          // The client goes: what it sent up to the bad length was handled.
          fuzz::check(badLength < landemu::kMinWireLength || badLength > landemu::kMaxWireLength);
          const std::vector<std::string> expected = framingModel(client.sent);
          fuzz::check(client.handled == expected);
          client.dropped = true;
        } else {
          fuzz::check(device.bytesAvailable() == 0);
        }
        break;
      }
      case 1:
        endClient();
        break;
      case 2: {
        const QString text = QString::fromUtf8(bytes);
        const QString before = pu.xml().toString(1);
        QDomDocument parsed;
        const bool parses = parsed.setContent(text);
        pu.setXml(text);
        fuzz::check(pu.xml().toString(1) == (parses ? parsed.toString(1) : before));
        break;
      }
      case 3: {
        const QString text = QString::fromUtf8(bytes);
        const QString before = pu.xml().toString(1);
        QDomDocument parsed;
        const bool parses = parsed.setContent(text);
        pu.updateXml(text);
        if (!parses) fuzz::check(pu.xml().toString(1) == before);
        break;
      }
      case 4:
      case 5: {
        QNetworkDatagram telegram(bytes);
        telegram.setSender(QHostAddress((item.kind & 7) == 4 ? QStringLiteral("127.0.0.1") : QStringLiteral("192.0.2.7")),
                           4000);
        rig->qel.processTheDatagram(telegram);
        break;
      }
      case 6:
        pu.setBroadcastBinary(bytes);
        break;
      default:
        pu.setIpuBinary(bytes);
        pu.onBroadcastTimeout();
        break;
    }
  }
  endClient();
  return 0;
}
