#pragma once
// The cloud connector: forwards single data items to its edge connector with
// the vessel's identifier, reads its two settings of "gui.ini", and sends
// whole files: new files of watched folders, terrain images and transfer
// files collected from the survey's folders, and batches one file per tick.
//
// Created and configured by the proxy layer (QELProxy/QELProxy.h), which also
// owns the edge connector and the thread both live on. The file-transfer
// slots run on the thread their signals are delivered on; one connector is
// driven from one thread at a time.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <log4cplus/logger.h>

class CEdgeConnector;
class QTimer;

// One entry of a folder listing.
struct tagDirEntry {
  QString path;          // absolute
  qint64 size = 0;       // bytes
  qint64 listedMs = 0;   // ms since 1970 UTC at the time of the listing
};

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

  // File-transfer configuration, by the component that creates the connector.
  // Kinds: 3 sends the terrain images of the terrain folder, 4 all files of
  // the transfer folder (whose parent holds the grid index and projection files).
  void setEnabledKinds(const QSet<int>& kinds) { m_enabledKinds = kinds; }
  void setTerrainFolder(const QString& folder) { m_terrainFolder = folder; }
  void setTransferFolder(const QString& folder) { m_transferFolder = folder; }
  // Hands out the files one per tick of the batch timer (interval in ms), in
  // path order, as the parts of one batch of files.size() items.
  void startBatch(const QMap<QString, QByteArray>& files, int intervalMs);
  const QMap<QString, QByteArray>& pendingBatch() const { return m_pendingBatch; }
  QTimer* batchTimer() const { return m_batchTimer; }

  // The folder's files and sub-folders matching the name filter, in name
  // order; symbolic links are left out.
  static QList<tagDirEntry> listDirectory(const QString& folder, const QString& nameFilter);
  // The entries of the new listing whose path and size the old one lacks.
  static QList<tagDirEntry> changedFiles(const QList<tagDirEntry>& oldList, const QList<tagDirEntry>& newList);
  // Files below the folder matching the name filter, path -> content; see the
  // source for the quarantine, the terrain rules and the size limit.
  QMap<QString, QByteArray> getAllFileData(const QString& folder, const QString& nameFilter, bool applyQuarantine,
                                           bool terrainMedianOnly, unsigned minutes);

 public Q_SLOTS:
  // Collects and sends the files of every enabled kind.
  void transferFileDataInternal();
  // A watched folder changed: sends its new ".7z", ".shipstrack" or ".asvp" files.
  void pathChanged(QString path);
  // Sends the next file of the pending batch, as a part of a batch of num items.
  void sendBatch(int num);

 Q_SIGNALS:
  void relayedEdgeConnectorStatus(QString strStatus, int);

 private:
  // Sends one file; true when the edge connector took it.
  bool sendFile(const QString& path, int numFiles, const QByteArray& content);

  QSet<int> m_enabledKinds;
  CEdgeConnector* m_edgeConnector = nullptr;  // not owned
  // Absolute path -> modification time (s since 1970) at its last collection.
  QHash<QString, qint64> m_recordedTimes;
  QString m_vesselId;
  QString m_terrainFolder;
  QString m_transferFolder;
  QTimer* m_batchTimer = nullptr;  // child of the connector
  QMap<QString, QByteArray> m_pendingBatch;
  int m_batchSize = 0;
  log4cplus::Logger m_logger;
};
