/*
 * Packs data into QEL records, wraps each in a JSON envelope with a topic, and posts it by HTTP to
 * the edge gateway. sendDataToLumarix builds the record name, part suffix and topic under a
 * class-wide mutex. That mutex guards the part counter, the terrain counter and the last error
 * text shared by all connectors. The post is then queued under m_postMutex and handed to
 * postPending, which runs on the connector's thread. Reply signals report progress, finish and
 * errors. A network error sets m_hasError, which blocks later sends until resetHasError. An error
 * score from 0 to 10 picks the status level emitted.
 */
#include "LumarixConnector/EdgeConnector.h"

#include "LumarixConnector/EdgeTypes.h"

#include <QCborValue>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QMutexLocker>
#include <QNetworkRequest>

#include <log4cplus/loggingmacros.h>

#include <algorithm>

namespace {

// Class-wide state of all connectors, under one lock: sends may come from
// several threads.
QMutex& classMutex() {
  // A function-local static is initialised once even when several threads call this first.
  static QMutex mutex;
  return mutex;
}
// The two counters are shared by every connector and touched only under classMutex.
quint16 gPartCounter = 0;
int gTerrainCounter = 0;
QString& lastError() {
  static QString* text = new QString();  // kept for the process's life
  return *text;
}

// The terrain counter runs 0 to 511 and then restarts at 0.
constexpr int kTerrainCounterWrap = 512;

// Topic names of the kinds that have one.
QString topicName(int id) {
  // A kind without a topic yields an empty string, and getEdgeTopic then returns empty. The
  // sidescan, water-column and ping-display kinds share one topic.
  switch (id) {
    case EDGE_NUM_DISP_BRQ: return QStringLiteral("NUM_DISP_D");
    case EDGE_NUM_DISP_PAVR: return QStringLiteral("NUM_DISP_H");
    case EDGE_MAIN_APP: return QStringLiteral("QEL_Status");
    case EDGE_MAIN_CONFIG: return QStringLiteral("GuiConfig");
    case EDGE_ZQ_POS: return QStringLiteral("Position");
    case EDGE_SIDESCAN:
    case EDGE_WCOL:
    case EDGE_PING_DISP: return QStringLiteral("PING_DISP");
    case EDGE_DEPTH_TAIL: return QStringLiteral("RT_Depth");
    case EDGE_TERRAIN: return QStringLiteral("Terrain");
    case EDGE_TERRAIN_PROP: return QStringLiteral("Terrain_Prop");
    case EDGE_TERRAIN_PROJ: return QStringLiteral("Terrain_Proj");
    case EDGE_ASVP: return QStringLiteral("asvp");
    case EDGE_XYZ_7Z: return QStringLiteral("XYZ7z");
    case EDGE_SHIPTRACK: return QStringLiteral("shiptrack");
    case EDGE_PU_BROADCAST: return QStringLiteral("PU_Bcast");
    case EDGE_PU_STATUS: return QStringLiteral("PU_Status");
    case EDGE_PU_FULL_XML: return QStringLiteral("PU_Full");
    case EDGE_PU_UPDATE_XML: return QStringLiteral("PU_UpdXML");
    default: return QString();
  }
}

// Position of the last "/" or "\" (-1 when none).
int lastSeparator(const QString& path) {
  // The later of the two separators wins, so "a/b\c" gives 3. Both searches return -1 when neither
  // separator occurs, giving -1.
  return std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
}

// A drive letter with ":/" or two slashes anywhere in the name make it a path,
// and so does (on this host) a leading "/"; backslashes alone do not.
bool isPathName(const QString& name) {
  // For example, "C:/data/x" and "/data/x" are paths, while "C:\data\x" is not.
  if (name.startsWith(QLatin1Char('/')) || name.contains(QLatin1String("//"))) return true;
  // i + 2 < size keeps the letter, colon and slash in range. The drive letter may sit anywhere, so
  // "xC:/a" also counts.
  for (int i = 0; i + 2 < name.size(); ++i) {
    const char16_t c = name.at(i).unicode();
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (letter && name.at(i + 1) == QLatin1Char(':') && name.at(i + 2) == QLatin1Char('/')) return true;
  }
  return false;
}

}  // namespace

CEdgeConnector::CEdgeConnector(QObject* parent)
    : QObject(parent), m_manager(this), m_logger(log4cplus::Logger::getInstance("CEdgeConnector")) {
  // Every reply is released when it ends, whoever started it.
  connect(&m_manager, &QNetworkAccessManager::finished, this, &CEdgeConnector::managerFinished);
}

CEdgeConnector::~CEdgeConnector() = default;

quint16 CEdgeConnector::partCounter() {
  QMutexLocker lock(&classMutex());
  return gPartCounter;
}

int CEdgeConnector::terrainCounter() {
  QMutexLocker lock(&classMutex());
  return gTerrainCounter;
}

QString CEdgeConnector::lastErrorText() {
  QMutexLocker lock(&classMutex());
  return lastError();
}

void CEdgeConnector::setUrlPath(const QString& path) {
  QMutexLocker lock(&m_configMutex);
  m_urlPath = path;
}

QUrl CEdgeConnector::postUrl() const {
  QMutexLocker lock(&m_configMutex);
  // Built from its parts: an IPv6 host gets its brackets, a path its escapes.
  QString path = QStringLiteral("/") + m_urlPath;
  QString query;
  const int mark = path.indexOf(QLatin1Char('?'));
  if (mark >= 0) {
    query = path.mid(mark + 1);
    path.truncate(mark);
  }
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(m_host.toString());
  url.setPort(m_port);
  url.setPath(path);
  if (mark >= 0) url.setQuery(query);
  return url;
}

QString CEdgeConnector::edgePath() const {
  QMutexLocker lock(&m_configMutex);
  return m_edgePath;
}

QHash<QString, QString> CEdgeConnector::edgeAttributes() const {
  QMutexLocker lock(&m_configMutex);
  return m_edgeAttributes;
}

void CEdgeConnector::setHost(QHostAddress host) {
  QMutexLocker lock(&m_configMutex);
  m_host = host;
}

void CEdgeConnector::setHostPort(int port) {
  QMutexLocker lock(&m_configMutex);
  m_port = port;
}

void CEdgeConnector::setEdgePath(QString path) {
  QMutexLocker lock(&m_configMutex);
  m_edgePath = path;
}

void CEdgeConnector::setEdgeAttribute(QString id, QString value) {
  QMutexLocker lock(&m_configMutex);
  m_edgeAttributes.insert(id, value);
}

void CEdgeConnector::clearEdgeAttributes() {
  QMutexLocker lock(&m_configMutex);
  m_edgeAttributes.clear();
}

void CEdgeConnector::setKillNetworkTraffic(bool kill) { m_killNetworkTraffic = kill; }

bool CEdgeConnector::getKillNetworkTraffic() { return m_killNetworkTraffic; }

void CEdgeConnector::resetHasError() { m_hasError = false; }

QByteArray CEdgeConnector::makeQelData(const QString& fileName, const QString& vesselId, const QByteArray& data) {
  QelData qel;
  qel.VesselID = vesselId;
  qel.Data = data;
  // A path name is split at its last separator. "C:/data/a.tiff" gives MessageType "a.tiff" and
  // SourcePath "C:/data", and "/a.txt" gives SourcePath "/". A non-path name such as "d\a.txt"
  // keeps the whole name as MessageType and leaves SourcePath as QelData holds it.
  if (isPathName(fileName)) {
    const int sep = lastSeparator(fileName);
    qel.MessageType = fileName.mid(sep + 1);
    qel.SourcePath = sep == 0 ? QStringLiteral("/") : fileName.left(sep);
  } else {
    qel.MessageType = fileName;
  }

  QJsonObject object;
  // The payload is base64 so that binary survives the JSON object, which is then encoded as CBOR
  // without transformation.
  object.insert(QStringLiteral("Data"), QString::fromLatin1(qel.Data.toBase64()));
  object.insert(QStringLiteral("MessageType"), qel.MessageType);
  object.insert(QStringLiteral("MetaData"), qel.MetaData);
  object.insert(QStringLiteral("SourcePath"), qel.SourcePath);
  object.insert(QStringLiteral("VesselID"), qel.VesselID);
  const QByteArray cbor = QCborValue::fromJsonValue(object).toCbor(QCborValue::NoTransformation);
  if (cbor.isEmpty()) {
    LOG4CPLUS_WARN(m_logger, "CEdgeConnector::makeQelData(): Qeldata is empty");
    return QByteArray();
  }
  return cbor;
}

QByteArray CEdgeConnector::makeEdgeBody(const QByteArray& record, const QString& topic) {
  QJsonObject properties;
  properties.insert(QStringLiteral("Topic"), topic);
  QJsonObject envelope;
  // The CBOR record is base64-encoded again inside the envelope, and the topic goes under
  // properties.Topic.
  envelope.insert(QStringLiteral("data"), QString::fromLatin1(record.toBase64()));
  envelope.insert(QStringLiteral("properties"), properties);
  return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

QString CEdgeConnector::getEdgeTopic(const QString& fileName, const QString& vesselId) {
  // Only the last path component is classified.
  const QString name = fileName.mid(lastSeparator(fileName) + 1);
  QString sounder;
  int id = edgeTypeFromFileName(makeEdgeTypeTable(), name, sounder);
  if (id == EDGE_UNKNOWN) {
    // A name without a second dot-part has no extension to compare.
    const QStringList parts = name.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    const QString extension = parts.size() > 1 ? parts.at(1) : QString();
    if (extension == QLatin1String("shipstrack"))
      id = EDGE_SHIPTRACK;
    else if (extension == QLatin1String("7z"))
      id = EDGE_XYZ_7Z;
    else if (extension == QLatin1String("asvp"))
      id = EDGE_ASVP;
    else if (extension == QLatin1String("asciiplan"))
      id = EDGE_ASCII_PLAN;
    else if (name == QLatin1String("qel_projv6.txt"))
      id = EDGE_TERRAIN_PROJ;
    else if (extension == QLatin1String("properties"))
      id = EDGE_TERRAIN_PROP;
    else if (extension == QLatin1String("tiff"))
      id = EDGE_TERRAIN;
  }
  // Only remote-command kinds carry the vessel id. For example, copy parameters for vessel "V1"
  // give "/V1/QELBinary/VCONT_REMOTE_CMD", and without a vessel id they give
  // "/QELBinary/VCONT_REMOTE_CMD".
  if (id == EDGE_ZQ_EXEC || id == EDGE_ASCII_PLAN || id == EDGE_COPY_PARAMS) {
    const QString command = id == EDGE_COPY_PARAMS ? QStringLiteral("VCONT_REMOTE_CMD") : QStringLiteral("QEL_REMOTE_CMD");
    if (!vesselId.isEmpty()) return QStringLiteral("/%1/QELBinary/%2").arg(vesselId, command);
    return QStringLiteral("/QELBinary/") + command;
  }
  const QString topic = topicName(id);
  if (topic.isEmpty()) return QString();
  qDebug() << "/QELBinary/" << topic;
  return QStringLiteral("/QELBinary/") + topic;
}

void CEdgeConnector::updateConnectorStatus(bool ok, const QString& error) {
  // The score drops by one on success and rises by one on error, clamped to 0..10. Four errors and
  // one success leave 3. Level 1 means score 0, level 2 means 1 to 4, and level 3 means 5 to 10.
  m_errorScore = static_cast<qint16>(std::clamp(m_errorScore + (ok ? -1 : 1), 0, 10));
  QString latest;
  {
    QMutexLocker lock(&classMutex());
    // An empty error keeps the previous text, so later success reports still show the last real
    // error.
    if (!error.isEmpty()) lastError() = error;
    latest = lastError();
  }
  if (m_errorScore == 0) {
    Q_EMIT edgeConnectorStatus(tr("Connected and sending data to Skyrill Connector."), 1);
    return;
  }
  Q_EMIT edgeConnectorStatus(tr("Skyrill Connector are experiencing some errors.\nLatest error.\n%1").arg(latest),
                             m_errorScore >= 5 ? 3 : 2);
}

bool CEdgeConnector::sendDataToLumarix(QString fileName, int numFiles, QString vesselId, QByteArray data,
                                       qlonglong iSeek) {
  if (m_hasError) return false;
  // Once traffic is killed, the caller is told of success while nothing is queued or posted.
  if (m_killNetworkTraffic) return true;
  const QUrl url = postUrl();

  QString name = fileName;
  QString recordName;
  QString topic;
  {
    // The name and the topic of a terrain image carry the same counter value.
    QMutexLocker lock(&classMutex());
    const bool terrain = name.contains(QLatin1String(".tiff"));
    // With counter 7, "/x/map.tiff" becomes "/x/map_7.tiff", its topic gains "/p7", and the
    // counter moves to 8.
    if (terrain)
      name = name.left(name.lastIndexOf(QLatin1Char('.'))) + QLatin1Char('_') + QString::number(gTerrainCounter) +
             QStringLiteral(".tiff");
    recordName = name;
    // Multi-part items get suffixes "@1:3", "@2:3" and "@3:3" across three calls, and the counter
    // returns to 0 after the last one. A count below 1 means a single item and resets the counter.
    if (numFiles < 1) {
      gPartCounter = 0;
      LOG4CPLUS_DEBUG(m_logger, "Sending " << recordName.toStdString());
    } else {
      ++gPartCounter;
      recordName += QStringLiteral("@%1:%2").arg(gPartCounter).arg(numFiles);
      LOG4CPLUS_INFO(m_logger, "Sending " << recordName.toStdString());
      if (gPartCounter == numFiles) gPartCounter = 0;
    }
    // The topic is computed from the name without the part suffix, while the record below carries
    // the suffixed name.
    topic = getEdgeTopic(name, vesselId);
    if (terrain) {
      topic += QStringLiteral("/p") + QString::number(gTerrainCounter);
      if (++gTerrainCounter >= kTerrainCounterWrap) gTerrainCounter = 0;
    }
  }

  const QByteArray record = makeQelData(recordName, vesselId, data);
  if (record.isEmpty()) LOG4CPLUS_WARN(m_logger, "CEdgeConnector::sendDataToLumarix(): Sending empty body");
  const QByteArray body = makeEdgeBody(record, topic);
  // The post belongs to the connector's thread, whose event loop carries the reply.
  {
    std::lock_guard<std::mutex> lock(m_postMutex);
    // The queued name, without part suffix, becomes the reply's object name, which the progress
    // and finish signals report.
    m_pendingPosts.push_back({url, body, name});
  }
  // invokeMethod uses the automatic connection, so postPending runs directly when called on the
  // connector's thread and is queued otherwise.
  QMetaObject::invokeMethod(this, "postPending");
  // This is emitted when the post is queued, before any upload, with offset plus size. An offset
  // of 1000 and 500 bytes gives 1500.
  Q_EMIT edgeFileTransfered(name, iSeek + data.size());
  return true;
}

bool CEdgeConnector::sendDataToLumarix(QString fileName, int numFiles, QString vesselId, QByteArray data) {
  return sendDataToLumarix(fileName, numFiles, vesselId, data, 0);
}

void CEdgeConnector::postPending() {
  std::vector<PendingPost> posts;
  {
    std::lock_guard<std::mutex> lock(m_postMutex);
    // The swap takes every queued post at once, so post runs without holding m_postMutex.
    posts.swap(m_pendingPosts);
  }
  for (const PendingPost& p : posts) post(p.url, p.body, p.name);
}

void CEdgeConnector::post(const QUrl& url, const QByteArray& body, const QString& name) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QNetworkReply* reply = m_manager.post(request, body);
  reply->setObjectName(name);
  connect(reply, &QNetworkReply::uploadProgress, this, &CEdgeConnector::uploadProgress);
  connect(reply, &QNetworkReply::errorOccurred, this, &CEdgeConnector::networkError);
}

bool CEdgeConnector::sendFileToLumarix(QString filePath, QString vesselId, QByteArray /*data*/, qlonglong iSeek) {
  if (m_hasError) return false;
  if (m_killNetworkTraffic) return true;
  QFile file(filePath);
  // A missing or empty file has size 0, so even offset 0 returns false here.
  if (iSeek >= file.size()) return false;  // nothing beyond the offset
  if (!file.open(QIODevice::ReadOnly)) {
    qDebug() << "CEdgeConnector::sendFileToLumarix - WARNING - unable to open file" << file.errorString();
    return false;
  }
  // A freshly opened file is already at 0, so seeking is needed only for a nonzero offset.
  if (iSeek != 0 && !file.seek(iSeek)) {
    qDebug() << "CEdgeConnector::sendFileToLumarix - WARNING - could not seek in" << filePath << iSeek
             << file.errorString();
    return false;
  }
  const QByteArray content = file.readAll();
  // The offset goes with the item, so that the progress counts from it.
  return sendDataToLumarix(filePath, 0, vesselId, content, iSeek);
}

bool CEdgeConnector::sendFileToLumarix(QString filePath, QString vesselId, QByteArray data) {
  return sendFileToLumarix(filePath, vesselId, data, 0);
}

void CEdgeConnector::managerFinished(QNetworkReply* reply) {
  if (!reply) return;
  Q_EMIT edgeUploadFinished(reply->objectName());
  // deleteLater is used because the reply is still inside its own finished signal. This runs for
  // failed replies too.
  reply->deleteLater();
}

void CEdgeConnector::uploadProgress(qlonglong bytesSent, qlonglong bytesTotal) {
  // A zero total would divide by zero below.
  if (bytesTotal == 0) return;
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  const QString name = reply->objectName();
  Q_EMIT edgeTransferProgress(bytesSent, bytesTotal, name);
  // Integer percent stays 99 until the last byte, so 999 of 1000 gives 99. Only complete uploads
  // count as success.
  const qint64 percent = bytesSent * 100 / bytesTotal;
  qDebug() << "CEdgeConnector::uploadProgress - INFO - file:" << name << "sent:" << bytesSent
           << "of total:" << bytesTotal << "P:" << percent << "%";
  if (percent == 100) updateConnectorStatus(true, QString());
}

void CEdgeConnector::networkError(QNetworkReply::NetworkError code) {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  // The flag stays set until resetHasError, and every send returns false until then.
  m_hasError = true;
  qDebug() << "::networkError" << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code)
           << reply->errorString();
  updateConnectorStatus(false, reply->errorString());
}
