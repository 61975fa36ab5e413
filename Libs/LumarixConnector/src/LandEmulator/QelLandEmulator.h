#pragma once
// Relays survey-system telegrams that arrive by UDP to the vessel through the
// cloud edge gateway, as remote commands. Only telegrams from loopback or from
// the senders of PAVR_LANDEMU_SENDERS are relayed (LandDatagrams.h).
//
// The object name is the sounder name (the sounder part of the edge file
// names). The TCP server and the two UDP inputs listen on 127.0.0.1 unless
// PAVR_LANDEMU_ADDRESS says otherwise. All slots run on the object's thread.

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

class CLumarixConnector;
class QTcpServer;
class QUdpSocket;

class CQelLandEmulator : public QObject {
  Q_OBJECT

 public:
  explicit CQelLandEmulator(QObject* parent = nullptr);
  ~CQelLandEmulator() override;

  void setConnector(CLumarixConnector* connector) { m_connector = connector; }
  void setListenAddress(const QHostAddress& address) { m_listenAddress = address; }
  // Senders besides loopback whose telegrams are relayed.
  void setAllowedSenders(const QList<QHostAddress>& senders) { m_allowedSenders = senders; }

  // Opens the TCP server whose clients onWColClientConnected accepts (0: any free port).
  bool listenWCol(quint16 port);
  // Binds UDP input 0 or 1 (0: any free port).
  bool bindInput(int input, quint16 port);

  QTcpServer* server() const { return m_server; }
  QTcpSocket* clientSocket() const { return m_client; }
  QUdpSocket* input(int input) const { return input == 0 ? m_input0 : m_input1; }

 public Q_SLOTS:
  // Relays one telegram to the vessel (logged as sendToVessel).
  void processTheDatagram(QNetworkDatagram datagram);
  void onWColClientConnected();
  void readPendingInputDatagrams();
  void readPendingInputDatagrams1();

 private:
  void readInput(QUdpSocket* socket);

  QTcpServer* m_server = nullptr;  // children of this object
  QPointer<QTcpSocket> m_client;
  QUdpSocket* m_input0 = nullptr;
  QUdpSocket* m_input1 = nullptr;
  CLumarixConnector* m_connector = nullptr;  // not owned
  QHash<int, QString> m_edgeTypes;
  QHostAddress m_listenAddress;
  QList<QHostAddress> m_allowedSenders;
};
