/*
 * Receives survey-system telegrams on two UDP inputs and forwards the ones meant for the vessel to
 * the connector as the sounder's remote-command edge file. Each input's readyRead slot drains its
 * socket through readInput into processTheDatagram. That method drops a telegram if its sender is
 * not allowed, if its number marks it as land-only, if it is empty, if no connector is set, or if
 * no edge file name results. The TCP server's accepted sockets delete themselves on disconnect,
 * and m_client points at the most recent one.
 */
#include "LandEmulator/QelLandEmulator.h"

#include "LandEmulator/LandDatagrams.h"
#include "LumarixConnector/EdgeTypes.h"
#include "LumarixConnector/LumarixConnector.h"
#include "vhall/telegram_number.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <cstddef>
#include <string>

namespace {

// Field `index` of the telegram as the vessel's classifier reads numbers, so
// that a text it takes for telegram 24 ("$VTQEL,24x,", "$VTQEL,24.0,") is
// the same telegram here. False when the field is missing or not a number.
bool numberField(const QByteArray& bytes, std::size_t index, int& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  std::string error;
  // read_leading_int runs only when telegram_field succeeds, so it never parses the null begin and
  // end pointers.
  return vhall::telegram_field(bytes.constData(), static_cast<std::size_t>(bytes.size()), index, begin, end) &&
         vhall::read_leading_int(begin, end, value, error);
}

// Telegrams that stay on land.
bool staysOnLand(const QByteArray& bytes) {
  int number = 0;
  // Field 0 is the talker field such as "$VTQEL" and field 1 is the telegram number. A telegram
  // without a readable number is relayed.
  if (!numberField(bytes, 1, number)) return false;
  switch (number) {
    case 1: case 12: case 24: case 401: case 455: case 499: case 616:
    case 812: case 813: case 814: case 815: case 817: case 818: case 998:
      return true;
    // Telegram 451 stays on land only when field 2 reads 479. For example, "$VTQEL,451,479,..."
    // stays and "$VTQEL,451,480,..." is relayed.
    case 451: {
      int third = 0;
      return numberField(bytes, 2, third) && third == 479;
    }
    default:
      return false;
  }
}

}  // namespace

// The listen address and allowed senders are read from the settings here. A setListenAddress call
// must therefore come before listenWCol or bindInput to take effect.
CQelLandEmulator::CQelLandEmulator(QObject* parent)
    : QObject(parent),
      m_server(new QTcpServer(this)),
      m_input0(new QUdpSocket(this)),
      m_input1(new QUdpSocket(this)),
      m_edgeTypes(makeEdgeTypeTable()),
      m_listenAddress(landemu::listenAddressSetting()),
      m_allowedSenders(landemu::allowedSendersSetting()) {
  connect(m_server, &QTcpServer::newConnection, this, &CQelLandEmulator::onWColClientConnected);
  connect(m_input0, &QUdpSocket::readyRead, this, &CQelLandEmulator::readPendingInputDatagrams);
  connect(m_input1, &QUdpSocket::readyRead, this, &CQelLandEmulator::readPendingInputDatagrams1);
}

CQelLandEmulator::~CQelLandEmulator() = default;

bool CQelLandEmulator::listenWCol(quint16 port) { return m_server->listen(m_listenAddress, port); }

bool CQelLandEmulator::bindInput(int input, quint16 port) {
  // Any number other than 0 selects input 1, so bindInput(2, p) binds m_input1.
  QUdpSocket* socket = this->input(input);
  return socket && socket->bind(m_listenAddress, port);
}

void CQelLandEmulator::processTheDatagram(QNetworkDatagram datagram) {
  if (!landemu::isAllowedSender(datagram.senderAddress(), m_allowedSenders)) {
    qWarning() << "CQelLandEmulator::sendToVessel - WARNING -" << objectName()
               << "telegram from a sender that is not allowed, dropped:" << datagram.senderAddress().toString();
    return;
  }
  const QByteArray bytes = datagram.data();
  // An empty datagram has no number field, so staysOnLand returns false and the check below drops
  // it.
  if (staysOnLand(bytes)) return;
  if (bytes.isEmpty() || !m_connector) return;
  const QString name = edgeFileName(m_edgeTypes, EDGE_ZQ_EXEC, objectName());
  if (name.isEmpty()) return;
  qDebug() << "CQelLandEmulator::sendToVessel - " << objectName() << name << bytes.size() << "bytes";
  m_connector->sendData(name, m_connector->getVesselId(), bytes);
}

void CQelLandEmulator::onWColClientConnected() {
  QTcpSocket* socket = m_server->nextPendingConnection();
  if (!socket) return;
  // m_client is a QPointer, so it becomes null once the deleteLater below destroys the socket.
  m_client = socket;
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void CQelLandEmulator::readInput(QUdpSocket* socket) {
  while (socket->hasPendingDatagrams()) processTheDatagram(socket->receiveDatagram());
}

void CQelLandEmulator::readPendingInputDatagrams() { readInput(m_input0); }

void CQelLandEmulator::readPendingInputDatagrams1() { readInput(m_input1); }
