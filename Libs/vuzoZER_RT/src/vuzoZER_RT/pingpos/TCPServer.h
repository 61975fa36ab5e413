#pragma once
// A small TCP relay server on 127.0.0.1: every message given to `SendData`
// goes to all connected clients, and the bytes a client sends come back out
// of `relaySocketData` with the client's descriptor.
//
// Each accepted descriptor has one owner at a time: the server's list of
// pending descriptors, then its CTcpClient, whose socket object closes it.
// Clients are children of the server and delete themselves when their
// connection ends; writes never block: a client whose unsent bytes would pass
// kMaxPendingBytes is dropped.

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QVector>

class QTcpSocket;

class CTcpClient : public QObject {
  Q_OBJECT

 public:
  // Unsent bytes a client may hold before it is dropped.
  static constexpr qint64 kMaxPendingBytes = 64LL * 1024 * 1024;

  explicit CTcpClient(QObject* parent = nullptr);
  ~CTcpClient() override;

  // The accepted descriptor; the client owns it from here on.
  void setSocketDescriptor(qintptr descriptor);
  qintptr socketDescriptor() const { return m_descriptor; }
  QTcpSocket* socket() const { return m_socket; }

 Q_SIGNALS:
  void finished();
  void socketData(qintptr descriptor, const QByteArray& data);

 public Q_SLOTS:
  void process();
  void disconnected();
  void readSocketData();
  void connected();
  void socketError(QAbstractSocket::SocketError code);
  void socketStateChanged(QAbstractSocket::SocketState state);
  void writeData(const QByteArray& data);

 private:
  void finish();

  QTcpSocket* m_socket = nullptr;  // child of this object
  qintptr m_descriptor = 0;
  bool m_descriptorOwned = false;  // still ours: not yet taken over by m_socket
  bool m_finished = false;
};

class TCPServer : public QTcpServer {
  Q_OBJECT

 public:
  // Messages must be shorter than this.
  static constexpr int kMaxMessageBytes = 16777184;  // 0xFFFFE0

  explicit TCPServer(QObject* parent = nullptr);
  ~TCPServer() override;

  // Listens on 127.0.0.1 only (port 0: an ephemeral one). Hides
  // QTcpServer::listen so that no other address can be chosen.
  bool listen(quint16 port = 0);

  int clientCount() const { return m_clientCount; }

 Q_SIGNALS:
  void writeData(const QByteArray& data);
  void relaySocketData(int descriptor, const QByteArray& data);

 public Q_SLOTS:
  void SendData(const QByteArray& data);
  void SocketData(int descriptor, const QByteArray& data);
  void addClient();
  void removeClient();
  void newTcpConnection();

 protected:
  void incomingConnection(qintptr descriptor) override;

 private:
  QVector<qintptr> m_pendingDescriptors;  // accepted, not yet given to a client
  int m_clientCount = 0;
};
