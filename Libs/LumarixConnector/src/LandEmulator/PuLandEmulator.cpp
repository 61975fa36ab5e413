#include "LandEmulator/PuLandEmulator.h"

#include "LandEmulator/LandDatagrams.h"
#include "LumarixConnector/EdgeTypes.h"
#include "LumarixConnector/LumarixConnector.h"
#include "vhall/DatagramType.h"
#include "vhall/udp_out.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// Bytes of the broadcast record that are read here: up to the command port at 24..27.
constexpr int kBroadcastMinSize = 28;
// The text of a "#P99" starts here.
constexpr int kTextOffset = 26;
// A command client that leaves this much unread is dropped.
constexpr qint64 kMaxPendingWrite = 16 * 1024 * 1024;
// The command port search tries at most this many ports.
constexpr int kPortSearchSpan = 100;

}  // namespace

// Both servers are children of this object, so Qt deletes them with it; the listen address is read
// only once, here.
CPuLandEmulator::CPuLandEmulator(QObject* parent)
    : QObject(parent),
      m_commandServer(new QTcpServer(this)),
      m_telnetServer(new QTcpServer(this)),
      m_edgeTypes(makeEdgeTypeTable()),
      m_listenAddress(landemu::listenAddressSetting()) {
  connect(m_commandServer, &QTcpServer::newConnection, this, &CPuLandEmulator::newTcpConnection);
  connect(m_telnetServer, &QTcpServer::newConnection, this, &CPuLandEmulator::newTelnetConnection);
}

CPuLandEmulator::~CPuLandEmulator() = default;

void CPuLandEmulator::sendLocal(const QByteArray& bytes) {
  // UDP send results are of no interest: nobody listening is no error.
  vhall::udp_out::shared().send("127.0.0.1", landemu::kLocalBroadcastPort, bytes.constData(),
                                static_cast<std::size_t>(bytes.size()));
}

void CPuLandEmulator::setBroadcastBinary(QByteArray bytes) {
  // A record too short to hold the port at 24..27 is ignored whole; the previous record, ids and
  // ports stay.
  if (bytes.size() < kBroadcastMinSize) {
    qWarning() << "CPuLandEmulator::setBroadcastBinary - WARNING -" << objectName()
               << "broadcast record too short:" << bytes.size() << "bytes";
    return;
  }
  m_broadcast = bytes;
  m_systemId = static_cast<quint8>(m_broadcast.at(9));
  m_sounderId = qFromLittleEndian<quint16>(m_broadcast.constData() + 10);
  setTcpServerPort(qFromLittleEndian<qint32>(m_broadcast.constData() + 24));
  char port[4];
  // The port actually open (0 when none) is written back, so the broadcast advertises it. Example:
  // the record asks for 2012 while 2012 and 2013 are in use, so 2014 goes into bytes 24..27 and
  // telnet listens on 3314. For a later record the server already listens, so the earlier port is
  // written again.
  qToLittleEndian<qint32>(m_tcpPort, port);
  m_broadcast.replace(24, 4, port, 4);
}

void CPuLandEmulator::setTcpServerPort(int port) {
  // Runs at most once: after the command server listens, later calls change nothing.
  if (!m_commandServer || m_commandServer->isListening()) return;
  if (port == 0) {
    qDebug() << "::setTcpServerPort - INFO -" << objectName() << " setting default cmdPort"
             << landemu::kDefaultCommandPort;
    port = landemu::kDefaultCommandPort;
  }
  if (port < 1 || port > 65535) {
    qDebug() << "::setTcpServerPort - WARNING" << objectName() << "port:" << port << "is no port number";
    return;
  }
  // The search goes up from the port, over a bounded span and never past 65535.
  const int last = std::min(65535, port + kPortSearchSpan - 1);
  // Example: a start port of 65500 gives last = 65535, so at most 36 ports are tried.
  while (!m_commandServer->listen(m_listenAddress, static_cast<quint16>(port))) {
    qDebug() << "::setTcpServerPort - WARNING" << objectName() << "port:" << port << "in use retrying"
             << m_commandServer->errorString();
    // Only a busy port moves the search on; any other error ends it at once.
    if (m_commandServer->serverError() != QAbstractSocket::AddressInUseError || port >= last) {
      qWarning() << "::setTcpServerPort - WARNING" << objectName() << "no command port opened, last tried:" << port
                 << m_commandServer->errorString();
      // setBroadcastBinary then writes this 0 into the record.
      m_tcpPort = 0;
      return;
    }
    ++port;
  }
  qDebug() << "::setTcpServerPort - INFO -" << objectName() << "TCP listening on port" << port << "ZQ" << m_sounderId
           << "_" << m_systemId;
  m_tcpPort = port;
  // Telnet is opened only after a command port is open.
  setTelnetServerPort(port);
}

void CPuLandEmulator::setTelnetServerPort(int port) {
  if (!m_telnetServer || m_telnetServer->isListening()) return;
  // Only one try is made, at command port + 1300, so a command port above 64235 gives no telnet
  // port at all.
  const int telnetPort = port + landemu::kTelnetPortOffset;
  if (telnetPort < 1 || telnetPort > 65535 ||
      !m_telnetServer->listen(m_listenAddress, static_cast<quint16>(telnetPort))) {
    qDebug() << "::setTelnetServerPort - WARNING " << objectName() << "port:" << telnetPort << "in use!"
             << m_telnetServer->errorString();
    return;
  }
  qDebug() << "::setTelnetServerPort - INFO -" << objectName() << " TCP listening on port" << telnetPort << "ZQ"
           << m_sounderId << "_" << m_systemId;
}

void CPuLandEmulator::setIpuBinary(QByteArray bytes) {
  // Empty bytes are ignored, and the previous status stays.
  if (bytes.isEmpty()) return;
  m_ipu = bytes;
  if (m_xml.isNull()) qDebug() << "CPuLandEmulator::setIpuBinary - WARNING - XML missing!" << objectName();
  // With no command client yet, but XML and a broadcast known, a copy of the broadcast with type
  // "#FRC" goes to the local UDP port.
  if (m_commandClients.isEmpty() && !m_xml.isNull() && !m_broadcast.isEmpty()) {
    QByteArray forced = m_broadcast;
    forced.replace(4, 4, "#FRC");
    sendLocal(forced);
  }
  // emplace restarts the age that onBroadcastTimeout reports as Status age.
  m_statusTimer.emplace();
  m_statusTimer->start();
}

void CPuLandEmulator::writeText(const char* type, const QString& text) {
  writeDatagram(makeTextDatagram(m_sounderId, m_systemId, QString::fromLatin1(type), text));
}

void CPuLandEmulator::setXml(QString xml) {
  // Parsed aside first: a text that does not parse leaves the document as it was.
  CDomDocument parsed;
  QString error;
  int line = 0;
  int column = 0;
  if (!parsed.setContent(xml, &error, &line, &column)) {
    qDebug() << "::setXml - WARNING " << error << "line:" << line << "Col:" << column;
    return;
  }
  // m_xml is replaced only after a successful parse; clients receive the raw text as #P40, not a
  // re-serialised document.
  m_xml = parsed;
  writeText("#P40", xml);
  // Each full XML restarts the FullXml age.
  m_fullXmlTimer.emplace();
  m_fullXmlTimer->start();
}

void CPuLandEmulator::updateXml(QString xml) {
  QString error;
  int line = 0;
  int column = 0;
  // mergeContent parses the update separately and sanitises it, so a rejected update leaves m_xml
  // unchanged and sends nothing; while m_xml is still null, the update becomes the whole document.
  if (!m_xml.mergeContent(xml, &error, &line, &column, true)) {
    qDebug() << "::updateXml - WARNING " << error << "line:" << line << "Col:" << column;
    return;
  }
  // Clients receive the update text, not the merged document; they receive the whole document only
  // on a #P22 request.
  writeText("#P40", xml);
  m_updateXmlTimer.emplace();
  m_updateXmlTimer->start();
}

qint64 CPuLandEmulator::writeDatagram(const QByteArray& bytes) {
  // Returns -1 when there is nothing to send; otherwise the result of the last write tried, or 0
  // when no client was written to.
  if (bytes.isEmpty()) return -1;
  qint64 result = 0;
  // A copy: a client dropped here leaves the list at once.
  const QList<QTcpSocket*> clients = m_commandClients;
  for (QTcpSocket* socket : clients) {
    // Clients that are still connecting or are closing are skipped without a write.
    if (socket->state() != QAbstractSocket::ConnectedState) continue;
    // A client more than 16 MiB behind is aborted rather than given more data to queue.
    if (socket->bytesToWrite() > kMaxPendingWrite) {
      qWarning() << "CPuLandEmulator::writeDatagram - WARNING - client does not read, dropped:"
                 << socket->peerAddress().toString() << socket->bytesToWrite() << "bytes pending";
      socket->abort();
      continue;
    }
    result = socket->write(bytes);
    if (result == -1)
      qDebug() << "CPuLandEmulator::writeDatagram - WARNING - failed -1 to write to"
               << socket->peerAddress().toString() << socket->errorString();
    else if (result == 0)
      qDebug() << "CPuLandEmulator::writeDatagram - WARNING - failed to write to" << socket->peerAddress().toString()
               << socket->errorString();
  }
  return result;
}

void CPuLandEmulator::setBist(QByteArray bist) { writeDatagram(bist); }

// Raw bytes, without framing; clients that are not connected are skipped.
void CPuLandEmulator::updateTelnet(QByteArray bytes) {
  for (QTcpSocket* socket : m_telnetClients)
    if (socket->state() == QAbstractSocket::ConnectedState) socket->write(bytes);
}

void CPuLandEmulator::onBroadcastTimeout() {
  // The broadcast goes out on every call; nothing else is sent until setIpuBinary has given status
  // bytes.
  if (!m_broadcast.isEmpty()) sendLocal(m_broadcast);
  if (m_ipu.isEmpty()) return;
  writeDatagram(m_ipu);
  const auto sendAge = [this](const QString& text) {
    sendLocal(makeTextDatagram(m_sounderId, m_systemId, QStringLiteral("#AGE"), text));
  };
  // Each age is reported only after the matching setter has started its timer. Example: status set
  // 45 s ago gives "Status age=45 seconds;Y".
  if (m_statusTimer) sendAge(QStringLiteral("Status age=%1").arg(ageText(m_statusTimer->elapsed(), false)));
  // The full XML age is always marked ";G", since fresh is passed as true.
  if (m_fullXmlTimer) sendAge(QStringLiteral("FullXml age=%1").arg(ageText(m_fullXmlTimer->elapsed(), true)));
  if (m_updateXmlTimer)
    sendAge(QStringLiteral(" Xml update age=%1").arg(ageText(m_updateXmlTimer->elapsed(), false)));
}

void CPuLandEmulator::newTcpConnection() {
  // sender() is null when the slot is called directly; the command server is then used.
  auto* server = qobject_cast<QTcpServer*>(sender());
  if (!server) server = m_commandServer;
  // Drains every pending connection, since one newConnection signal may stand for several.
  while (QTcpSocket* socket = server->nextPendingConnection()) {
    // The descriptor number serves as the socket's name in the logs.
    socket->setObjectName(QString::number(socket->socketDescriptor()));
    connect(socket, &QTcpSocket::readyRead, this, &CPuLandEmulator::socketReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &CPuLandEmulator::socketdisconnected);
    // No buffer is made here; m_rxBuffers gains an entry only when a read ends Done or Waiting.
    m_commandClients.append(socket);
    qDebug() << "::newTcpConnection - " << objectName() << "socket:" << socket->objectName();
  }
}

void CPuLandEmulator::socketReadyRead() {
  auto* socket = qobject_cast<QTcpSocket*>(sender());
  // A socket no longer in the list, because it was already dropped, is ignored.
  if (!socket || !m_commandClients.contains(socket)) return;
  // Taken out while datagrams are handled: a client dropped on the way leaves no buffer behind.
  QByteArray buffer = m_rxBuffers.take(socket);
  // Every whole datagram that has arrived is handled now, however many came in one read.
  quint32 length = 0;
  const landemu::StreamRead read = landemu::readDatagrams(
      *socket, buffer,
      [this, socket](const QByteArray& datagram) {
        processTheDatagram(socket, datagram);
        // Once handling a datagram leaves the socket disconnected, for example aborted by
        // writeDatagram, its remaining bytes are not read.
        return socket->state() == QAbstractSocket::ConnectedState;
      },
      length);
  switch (read) {
    case landemu::StreamRead::BadLength:
      qWarning() << "CPuLandEmulator::readyRead - " << objectName() << "datagram length" << length
                 << "out of range, client dropped:" << socket->peerAddress().toString();
      // A bad length leaves no way to find the next datagram's start, so the client is dropped and
      // its buffer is not put back.
      socket->abort();
      return;
    case landemu::StreamRead::Stopped:
      // A socket that went away keeps no buffer.
      return;
    case landemu::StreamRead::Waiting:
      qDebug() << "CPuLandEmulator::readyRead - " << objectName() << "waiting for aditional bytes";
      break;
    case landemu::StreamRead::Done:
      break;
  }
  // After Done or Waiting, the partial datagram is kept for the next readyRead.
  m_rxBuffers.insert(socket, buffer);
}

void CPuLandEmulator::processTheDatagram(QTcpSocket* socket, const QByteArray& datagram) {
  if (datagram.isEmpty()) return;
  const QString type = DatagramType(datagram);
  // Every datagram is acknowledged first, with its type as Latin-1 bytes, which makeAckDatagram
  // cuts or pads to 4.
  if (socket && socket->state() == QAbstractSocket::ConnectedState)
    socket->write(makeAckDatagram(m_sounderId, m_systemId, type.toLatin1()));
  qDebug() << "CPuLandEmulator::processTheDatagram - INPUT" << objectName() << type << datagram.size() << "bytes";

  if (type.compare(QLatin1String("#P99"), Qt::CaseInsensitive) == 0 && m_connector) {
    // The text runs from byte 26 to its zero byte, within the datagram.
    const char* begin = datagram.constData() + kTextOffset;
    // memchr searches only within the datagram, so a datagram of 26 bytes or fewer, or one with no
    // zero byte after byte 26, is dropped. Example: a 40-byte datagram whose first zero is at byte
    // 30 gives a 4-character text.
    const void* end = datagram.size() > kTextOffset ? std::memchr(begin, '\0', datagram.size() - kTextOffset) : nullptr;
    if (!end) {
      qWarning() << "CPuLandEmulator::processTheDatagram -" << objectName() << "#P99 without a terminated text, dropped";
      return;
    }
    // Decoded as Latin-1, then sent on as UTF-8.
    const QString text = QString::fromLatin1(begin, static_cast<int>(static_cast<const char*>(end) - begin));
    qDebug() << "::#P99 -" << objectName() << text;
    // Nothing is sent when edgeFileName gives no name for this emulator; a missing connector was
    // already excluded above.
    const QString name = edgeFileName(m_edgeTypes, EDGE_COPY_PARAMS, objectName());
    if (!name.isEmpty()) m_connector->sendData(name, m_connector->getVesselId(), text.toUtf8());
  } else if (type.compare(QLatin1String("#P22"), Qt::CaseInsensitive) == 0) {
    // The whole current document, at indent 1, goes to every command client, not only to the one
    // that asked.
    writeText("#P40", m_xml.toString(1));
  }
}

void CPuLandEmulator::socketdisconnected() {
  auto* socket = qobject_cast<QTcpSocket*>(sender());
  if (!socket) return;
  qDebug() << "::inSocketdisconnected - " << objectName() << "socket:" << socket->objectName();
  // Both the list entry and any partial buffer are removed, so writeDatagram and socketReadyRead
  // no longer see the socket.
  m_commandClients.removeAll(socket);
  m_rxBuffers.remove(socket);
  // deleteLater is used because this slot runs from the socket's own disconnected signal.
  socket->deleteLater();
}

void CPuLandEmulator::sendTelnetToEdge(const QString& telegram) {
  const QString name = edgeFileName(m_edgeTypes, EDGE_LAND_TELNET, objectName());
  // Does nothing when there is no telnet name or no connector.
  if (!name.isEmpty() && m_connector) m_connector->sendData(name, m_connector->getVesselId(), telegram.toUtf8());
}

void CPuLandEmulator::newTelnetConnection() {
  auto* server = qobject_cast<QTcpServer*>(sender());
  if (!server) server = m_telnetServer;
  while (QTcpSocket* socket = server->nextPendingConnection()) {
    socket->setObjectName(QString::number(socket->socketDescriptor()));
    connect(socket, &QTcpSocket::readyRead, this, &CPuLandEmulator::socketTelnetReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &CPuLandEmulator::socketTelnetdisconnected);
    m_telnetClients.append(socket);
    if (edgeFileName(m_edgeTypes, EDGE_LAND_TELNET, objectName()).isEmpty()) return;
    sendTelnetToEdge(QStringLiteral("$VTQEL,%1,%2").arg(820).arg(objectName()));
    qDebug() << "::newTelnetConnection - " << objectName() << "socket:" << socket->objectName();
  }
}

void CPuLandEmulator::socketTelnetReadyRead() {
  auto* socket = qobject_cast<QTcpSocket*>(sender());
  if (!socket || socket->bytesAvailable() <= 0) return;
  // Whatever bytes this read holds go on as one telegram; there is no line framing, so TCP may
  // split a line over two telegrams.
  const QString text = QString::fromUtf8(socket->readAll());
  sendTelnetToEdge(QStringLiteral("$VTQEL,%1,%2,%3").arg(821).arg(objectName(), text));
}

void CPuLandEmulator::socketTelnetdisconnected() {
  auto* socket = qobject_cast<QTcpSocket*>(sender());
  if (!socket) return;
  qDebug() << "::socketTelnetdisconnected - " << objectName() << "socket:" << socket->objectName();
  m_telnetClients.removeAll(socket);
  socket->deleteLater();
  sendTelnetToEdge(QStringLiteral("$VTQEL,%1,%2").arg(819).arg(objectName()));
}
