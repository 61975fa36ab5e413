#pragma once
// Stands in, on land, for the echosounder's processing unit: offers the
// unit's command port and telnet port to local clients, broadcasts the unit's
// broadcast record and age texts by UDP to the local host, acknowledges every
// datagram a command client sends, answers an XML request with the unit's XML
// settings, keeps those settings up to date from full and partial XML texts,
// and passes copy-parameter messages and telnet traffic to the cloud edge
// gateway through the cloud connector.
//
// The object name is the sounder name (the sounder part of the edge file
// names). The servers listen on 127.0.0.1 unless PAVR_LANDEMU_ADDRESS says
// otherwise (LandDatagrams.h). The creator connects its broadcast timer to
// onBroadcastTimeout. All slots run on the object's thread.

#include "LandEmulator/DomDocument.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class CLumarixConnector;
class QTcpServer;
class QTcpSocket;

class CPuLandEmulator : public QObject {
  Q_OBJECT

 public:
  explicit CPuLandEmulator(QObject* parent = nullptr);
  ~CPuLandEmulator() override;

  void setConnector(CLumarixConnector* connector) { m_connector = connector; }
  // The address the servers listen on; takes effect when they open.
  void setListenAddress(const QHostAddress& address) { m_listenAddress = address; }

  // Acknowledges one whole datagram of a command client and acts on its type.
  void processTheDatagram(QTcpSocket* socket, const QByteArray& datagram);
  // Writes the bytes to every connected command client: the last write's
  // result, -1 for empty bytes, 0 when no client took them.
  qint64 writeDatagram(const QByteArray& bytes);
  // Opens the command server at the port or the next free one up (0: 2012), then telnet.
  void setTcpServerPort(int port);
  // Opens the telnet server at port + 1300.
  void setTelnetServerPort(int port);

  QByteArray broadcastRecord() const { return m_broadcast; }
  int tcpPort() const { return m_tcpPort; }
  quint16 sounderId() const { return m_sounderId; }
  quint8 systemId() const { return m_systemId; }
  QTcpServer* commandServer() const { return m_commandServer; }
  QTcpServer* telnetServer() const { return m_telnetServer; }
  int commandClientCount() const { return m_commandClients.size(); }
  int telnetClientCount() const { return m_telnetClients.size(); }
  const CDomDocument& xml() const { return m_xml; }

 public Q_SLOTS:
  void setBroadcastBinary(QByteArray bytes);
  void setIpuBinary(QByteArray bytes);
  void setXml(QString xml);
  void updateXml(QString xml);
  void setBist(QByteArray bist);
  void updateTelnet(QByteArray bytes);
  void newTcpConnection();
  void socketReadyRead();
  void socketdisconnected();
  void onBroadcastTimeout();
  void newTelnetConnection();
  void socketTelnetReadyRead();
  void socketTelnetdisconnected();

 private:
  // A text datagram of this unit through writeDatagram.
  void writeText(const char* type, const QString& text);
  // The edge copy of a telnet event (nothing without connector or file name).
  void sendTelnetToEdge(const QString& telegram);
  static void sendLocal(const QByteArray& bytes);

  QByteArray m_broadcast;
  QByteArray m_ipu;
  int m_tcpPort = 0;
  // One receive buffer per command client: the part of its next datagram read so far.
  QHash<QTcpSocket*, QByteArray> m_rxBuffers;
  quint16 m_sounderId = 0;
  quint8 m_systemId = 0;
  QTcpServer* m_commandServer = nullptr;  // children of this object
  QTcpServer* m_telnetServer = nullptr;
  QList<QTcpSocket*> m_commandClients;
  QList<QTcpSocket*> m_telnetClients;
  CLumarixConnector* m_connector = nullptr;  // not owned
  CDomDocument m_xml;
  QHash<int, QString> m_edgeTypes;
  // Ages of the last status record, full XML and XML update (monotonic; none before the first).
  std::optional<QElapsedTimer> m_statusTimer;
  std::optional<QElapsedTimer> m_fullXmlTimer;
  std::optional<QElapsedTimer> m_updateXmlTimer;
  QHostAddress m_listenAddress;
};
