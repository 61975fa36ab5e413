/*
 * Accepts local TCP connections, gives each accepted descriptor to a new CTcpClient, broadcasts
 * every message to all clients and relays what they send back out with their descriptor.
 * `incomingConnection` only queues the raw descriptor, and `newTcpConnection` drains that queue.
 * It wires each client to the server's `writeData` signal, its `socketData` back to `SocketData`,
 * and its `finished` to the client count and to `deleteLater`. Messages of `kMaxMessageBytes` or
 * more are dropped before the broadcast. Each client buffers its writes without blocking and is
 * dropped once its backlog would pass `kMaxPendingBytes`.
 */
#include "vuzoZER_RT/pingpos/TCPServer.h"

#include <QDebug>
#include <QHostAddress>
#include <QMetaType>
#include <QString>
#include <QTcpSocket>

#include <unistd.h>

namespace {

void debugText(const QString& text) { qDebug().noquote() << text; }

}  // namespace

// ---- CTcpClient ----

CTcpClient::CTcpClient(QObject* parent) : QObject(parent) {
  // Registering the socket enums lets them travel in queued signal connections between threads.
  qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
  qRegisterMetaType<QAbstractSocket::SocketState>("QAbstractSocket::SocketState");
}

CTcpClient::~CTcpClient() {
  // Cuts the socket's signals to this object first, so nothing the socket emits while it is
  // deleted as a child reaches a half-destroyed client.
  if (m_socket) m_socket->disconnect(this);
  // Only a descriptor no socket object has taken over is closed here; once taken over, the socket
  // closes it.
  if (m_descriptorOwned) ::close(static_cast<int>(m_descriptor));
}

void CTcpClient::setSocketDescriptor(qintptr descriptor) {
  // Setting the same descriptor again keeps it open; a different one closes the old owned
  // descriptor first.
  if (m_descriptorOwned && descriptor != m_descriptor) ::close(static_cast<int>(m_descriptor));
  m_descriptor = descriptor;
  // A descriptor of 0 or less is not owned, so `process` refuses it: -1 gives owned false, a
  // warning and `finish`.
  m_descriptorOwned = descriptor > 0;
}

void CTcpClient::process() {
  if (m_socket) return;  // the descriptor has its socket object already
  auto* socket = new QTcpSocket(this);
  // On failure the socket object is deleted without having taken the descriptor, which stays owned
  // and is closed by the destructor.
  if (!m_descriptorOwned ||
      !socket->setSocketDescriptor(m_descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
    delete socket;
    debugText("CTcpClient::process - WARNING - socket desc failed");
    finish();
    return;
  }
  m_descriptorOwned = false;  // the socket object closes it from now on
  m_socket = socket;
  // The socket was set in ConnectedState; a failure still leaves `m_socket` set, so the descriptor
  // closes with the child socket.
  if (!socket->waitForConnected(1000)) {
    debugText("CTcpClient::process - ERROR - Could not connect to socket");
    finish();
    return;
  }
  debugText("CTcpClient::process - INFO - Connectet to " + QString::number(m_descriptor) + "- Thread started");
  // Connected only after the checks, so a client that already finished never reads or reports a
  // disconnect.
  connect(socket, &QTcpSocket::readyRead, this, &CTcpClient::readSocketData);
  connect(socket, &QTcpSocket::disconnected, this, &CTcpClient::disconnected);
}

void CTcpClient::readSocketData() {
  if (!m_socket) return;
  // `readAll` takes whatever is buffered, possibly part of a message or several; no framing is
  // done here.
  const QByteArray data = m_socket->readAll();
  Q_EMIT socketData(m_socket->socketDescriptor(), data);
}

// Any disconnect ends the client through `finish`.
void CTcpClient::disconnected() {
  debugText("CTcpClient::disconnected - INFO - tcp" + QString::number(m_descriptor) + " is closing");
  finish();
}

void CTcpClient::connected() { debugText("CTcpClient::connected"); }

void CTcpClient::socketError(QAbstractSocket::SocketError code) {
  debugText("CTcpClient::socketError -" + QString::number(code) + " " +
            (m_socket ? m_socket->errorString() : QString()));
  finish();
}

void CTcpClient::socketStateChanged(QAbstractSocket::SocketState state) {
  debugText("CTcpClient::socketStateChanged - INFO -" + QString::number(m_descriptor) + "new socket state" +
            QString::number(state));
}

void CTcpClient::writeData(const QByteArray& data) {
  // With no socket, or one not connected (before `process`, after a disconnect), the data is
  // dropped without a message.
  if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) return;
  // Example: 60 MiB still unsent plus a 5 MiB message makes 65 MiB, over the 64 MiB limit, so the
  // client is dropped instead of buffering without bound.
  if (m_socket->bytesToWrite() + data.size() > kMaxPendingBytes) {
    qWarning().noquote() << "CTcpClient::writeData - WARNING - tcp" + QString::number(m_descriptor) +
                                " does not read: " + QString::number(m_socket->bytesToWrite()) +
                                " bytes unsent, client dropped";
    // `abort` discards the unsent bytes and closes at once.
    m_socket->abort();
    finish();
    return;
  }
  // `write` only buffers; the event loop sends the bytes, so this never blocks.
  m_socket->write(data);
}

void CTcpClient::finish() {
  // Disconnect, error and overflow can each call this; the flag makes `finished` fire once, so
  // `removeClient` and `deleteLater` run once per client.
  if (m_finished) return;
  m_finished = true;
  Q_EMIT finished();
}

// ---- TCPServer ----

TCPServer::TCPServer(QObject* parent) : QTcpServer(parent) {
  connect(this, &QTcpServer::newConnection, this, &TCPServer::newTcpConnection);
}

TCPServer::~TCPServer() {
  // Descriptors not yet handed to a client still belong to the server, so they are closed here.
  for (const qintptr descriptor : m_pendingDescriptors) ::close(static_cast<int>(descriptor));
}

bool TCPServer::listen(quint16 port) { return QTcpServer::listen(QHostAddress::LocalHost, port); }

// The descriptor never enters QTcpServer's own pending list, so `nextPendingConnection` yields
// nothing for these connections.
void TCPServer::incomingConnection(qintptr descriptor) { m_pendingDescriptors.append(descriptor); }

void TCPServer::SendData(const QByteArray& data) {
  // Example: a message of exactly 16777184 bytes is dropped; one of 16777183 bytes is sent.
  if (data.size() >= kMaxMessageBytes) {
    qWarning().noquote() << "TCPServer::SendData - WARNING - message of " + QString::number(data.size()) +
                                " bytes dropped";
    return;
  }
  Q_EMIT writeData(data);
}

void TCPServer::SocketData(int descriptor, const QByteArray& data) { Q_EMIT relaySocketData(descriptor, data); }

void TCPServer::addClient() { ++m_clientCount; }

void TCPServer::removeClient() { --m_clientCount; }

void TCPServer::newTcpConnection() {
  // Drains every queued descriptor, so a later emission that finds the list already empty does
  // nothing.
  while (!m_pendingDescriptors.isEmpty()) {
    const qintptr descriptor = m_pendingDescriptors.takeFirst();
    auto* client = new CTcpClient(this);
    connect(this, &TCPServer::writeData, client, &CTcpClient::writeData);
    connect(client, &CTcpClient::socketData, this, &TCPServer::SocketData);
    // Connected before `process`, so a client that fails at once is still uncounted and deleted.
    connect(client, &CTcpClient::finished, this, &TCPServer::removeClient);
    connect(client, &CTcpClient::finished, client, &QObject::deleteLater);
    // Counted before `process`, so the `removeClient` that a failing `process` triggers balances
    // it.
    addClient();
    client->setSocketDescriptor(descriptor);
    client->process();
    const QString name = QString::number(descriptor);
    // `socket()` is null when `process` failed.
    if (client->socket()) client->socket()->setObjectName(name);
    debugText("::newTcpConnection - socket:" + name);
  }
}
