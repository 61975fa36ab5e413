#pragma once
// The HTTP sender of the edge link: wraps a data item in a CBOR record, wraps
// the record in a JSON envelope with a topic chosen from the item's kind and
// posts it to the cloud edge gateway; keeps an error score that it reports as
// a status text.
//
// Threads: sendDataToLumarix may be called on any thread. It builds the
// request on the caller's thread and hands the post itself to the thread the
// connector lives on, which must run a Qt event loop: replies, progress and
// errors arrive there.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <log4cplus/logger.h>

#include <atomic>
#include <mutex>
#include <vector>

// The inner record of one item.
struct QelData {
  QString MessageType;
  QString VesselID;
  QString SourcePath;
  QString MetaData;  // always empty
  QByteArray Data;
};

class CEdgeConnector : public QObject {
  Q_OBJECT

 public:
  explicit CEdgeConnector(QObject* parent = nullptr);
  ~CEdgeConnector() override;

  // The CBOR record of an item (empty after a warning when it cannot be encoded).
  QByteArray makeQelData(const QString& fileName, const QString& vesselId, const QByteArray& data);
  // The JSON envelope around a record.
  QByteArray makeEdgeBody(const QByteArray& record, const QString& topic);
  // The topic of an item ("" for kinds without one).
  QString getEdgeTopic(const QString& fileName, const QString& vesselId);
  // Moves the error score and emits the status text with its level.
  void updateConnectorStatus(bool ok, const QString& error);

  // The path part of the post address, given by the component that configures the connector.
  void setUrlPath(const QString& path);
  // The post address: "http://<host>:<port>/<URL path>".
  QUrl postUrl() const;

  int errorScore() const { return m_errorScore; }
  bool hasError() const { return m_hasError.load(); }
  QString edgePath() const;
  QHash<QString, QString> edgeAttributes() const;

  // Class-wide state shared by all connectors.
  static quint16 partCounter();
  static int terrainCounter();
  static QString lastErrorText();

 Q_SIGNALS:
  void edgeTransferProgress(qlonglong sent, qlonglong total, QString fileName);
  void edgeFileTransfered(QString fileName, qlonglong iProgress);
  void edgeUploadFinished(QString fileName);
  void edgeConnectorStatus(QString strStatus, int);

 public Q_SLOTS:
  bool sendFileToLumarix(QString filePath, QString vesselId, QByteArray data, qlonglong iSeek);
  bool sendFileToLumarix(QString filePath, QString vesselId, QByteArray data);
  bool sendDataToLumarix(QString fileName, int numFiles, QString vesselId, QByteArray data, qlonglong iSeek);
  bool sendDataToLumarix(QString fileName, int numFiles, QString vesselId, QByteArray data);
  void setHost(QHostAddress host);
  void setHostPort(int port);
  void setEdgePath(QString path);
  void setEdgeAttribute(QString id, QString value);
  void clearEdgeAttributes();
  void setKillNetworkTraffic(bool kill);
  bool getKillNetworkTraffic();
  void managerFinished(QNetworkReply* reply);
  void uploadProgress(qlonglong bytesSent, qlonglong bytesTotal);
  void networkError(QNetworkReply::NetworkError code);
  void resetHasError();

 private:
  // Runs on the connector's own thread: posts what sendDataToLumarix queued.
  Q_INVOKABLE void postPending();
  void post(const QUrl& url, const QByteArray& body, const QString& name);

  // Posts on their way from the calling thread to the connector's: handed
  // over under this lock, not in the queued call's captured values.
  struct PendingPost {
    QUrl url;
    QByteArray body;
    QString name;
  };
  std::mutex m_postMutex;
  std::vector<PendingPost> m_pendingPosts;

  mutable QMutex m_configMutex;  // host, port, paths and attributes
  QHostAddress m_host;
  int m_port = 0;
  QString m_urlPath;
  QString m_edgePath;
  QNetworkAccessManager m_manager;
  QHash<QString, QString> m_edgeAttributes;
  qint16 m_errorScore = 0;
  std::atomic<bool> m_killNetworkTraffic{false};
  std::atomic<bool> m_hasError{false};
  log4cplus::Logger m_logger;
};
