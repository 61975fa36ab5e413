#pragma once
// The cloud connector: forwards single data items to its edge connector with
// the vessel's identifier, and reads its two settings of "gui.ini".
//
// Created and configured by the proxy layer (QELProxy/QELProxy.h), which also
// owns the edge connector and the thread both live on.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <log4cplus/logger.h>

class CEdgeConnector;

class CLumarixConnector : public QObject {
  Q_OBJECT

 public:
  explicit CLumarixConnector(QObject* parent = nullptr);
  ~CLumarixConnector() override;

  // Configuration, before the connector is handed out.
  void setEdgeConnector(CEdgeConnector* edge) { m_edgeConnector = edge; }
  CEdgeConnector* edgeConnector() const { return m_edgeConnector; }
  void setVesselId(const QString& vesselId) { m_vesselId = vesselId; }

  QString getVesselId() const { return m_vesselId; }
  // One item to the edge connector (none set: dropped); may be called on any thread.
  void sendData(const QString& fileName, const QString& vesselId, const QByteArray& data);

  // "gui.ini" [RUNTIME] GRIDENGINE, written as 1 when absent: the grid-engine type.
  static int getGEType();
  // "gui.ini" [REMOTESETTINGS] SENDFILE_QUARANTINE_SEC, written as 30 when absent.
  static int getSendfileQuarantine();

 Q_SIGNALS:
  void relayedEdgeConnectorStatus(QString strStatus, int);

 private:
  CEdgeConnector* m_edgeConnector = nullptr;  // not owned
  QString m_vesselId;
  log4cplus::Logger m_logger;
};
