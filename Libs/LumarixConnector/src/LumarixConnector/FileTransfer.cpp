// The file-transfer side of the cloud connector: watched folders, collected
// terrain and transfer files, and batches handed out one file per tick.

#include "LumarixConnector/EdgeConnector.h"
#include "LumarixConnector/LumarixConnector.h"

#include "Platform/SafeFile.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

#include <log4cplus/loggingmacros.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace {

// A collection stops once it has read more than this many bytes.
constexpr qint64 kCollectionLimitBytes = 51200000;

// The last listing of every watched folder, shared by all connectors.
QMutex& listingsMutex() {
  static QMutex mutex;
  return mutex;
}
QMap<QString, QList<tagDirEntry>>& lastListings() {
  static auto* listings = new QMap<QString, QList<tagDirEntry>>();  // kept for the process's life
  return *listings;
}

// Reads a regular file whole without following a symbolic link as its last
// component. False with the reason when it cannot.
bool readRegularFile(const QString& path, QByteArray& content, QString& error) {
  const int fd = platform::openNoFollow(QFile::encodeName(path).toStdString(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = QStringLiteral("not a regular file");
    ::close(fd);
    return false;
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    error = file.errorString();
    ::close(fd);
    return false;
  }
  content = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    error = file.errorString();
    return false;
  }
  return true;
}

// A plain read of a file named by the configuration.
bool readFile(const QString& path, QByteArray& content) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  content = file.readAll();
  return file.error() == QFileDevice::NoError;
}

}  // namespace

void CLumarixConnector::startBatch(const QMap<QString, QByteArray>& files, int intervalMs) {
  m_pendingBatch = files;
  m_batchSize = files.size();
  m_batchTimer->start(intervalMs);
}

QList<tagDirEntry> CLumarixConnector::listDirectory(const QString& folder, const QString& nameFilter) {
  QList<tagDirEntry> entries;
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const QFileInfoList infos =
      QDir(folder).entryInfoList(QStringList{nameFilter},
                                 QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
  entries.reserve(infos.size());
  for (const QFileInfo& info : infos) entries.append(tagDirEntry{info.absoluteFilePath(), info.size(), now});
  return entries;
}

QList<tagDirEntry> CLumarixConnector::changedFiles(const QList<tagDirEntry>& oldList,
                                                   const QList<tagDirEntry>& newList) {
  QHash<QString, qint64> oldSizes;
  oldSizes.reserve(oldList.size());
  for (const tagDirEntry& e : oldList) oldSizes.insert(e.path, e.size);
  QList<tagDirEntry> changed;
  for (const tagDirEntry& e : newList) {
    const auto it = oldSizes.constFind(e.path);
    if (it == oldSizes.cend() || it.value() != e.size) changed.append(e);
  }
  return changed;
}

bool CLumarixConnector::sendFile(const QString& path, int numFiles, const QByteArray& content) {
  return m_edgeConnector && m_edgeConnector->sendDataToLumarix(path, numFiles, m_vesselId, content, 0);
}

void CLumarixConnector::pathChanged(QString path) {
  QString filter = QStringLiteral("*.asvp");
  if (path.contains(QLatin1String("XYZ"), Qt::CaseInsensitive))
    filter = QStringLiteral("*.7z");
  else if (path.endsWith(QLatin1String("tracks"), Qt::CaseInsensitive))
    filter = QStringLiteral("*.shipstrack");

  QList<tagDirEntry> listing = listDirectory(path, filter);
  QList<tagDirEntry> changed;
  {
    QMutexLocker lock(&listingsMutex());
    changed = changedFiles(lastListings().value(path), listing);
  }

  // A file that was not sent is left out of the kept listing, so that the
  // next change of the folder offers it again.
  QSet<QString> unsent;
  for (const tagDirEntry& entry : changed) {
    if (entry.path.contains(QLatin1String("_sent.7z"))) continue;
    LOG4CPLUS_DEBUG(m_logger, "New file: " << entry.path.toStdString());
    bool sent = false;
    if (m_edgeConnector) {
      QByteArray content;
      QString error;
      if (readRegularFile(entry.path, content, error)) sent = sendFile(entry.path, 0, content);
    }
    if (!sent) {
      unsent.insert(entry.path);
      continue;
    }
    // A sent ".7z" carries "_sent.7z" from now on, and is passed over by its name.
    const QFileInfo info(entry.path);
    if (info.suffix() == QLatin1String("7z"))
      QFile::rename(entry.path, info.path() + QLatin1Char('/') + info.baseName() + QStringLiteral("_sent.7z"));
  }
  if (!unsent.isEmpty()) {
    QList<tagDirEntry> kept;
    kept.reserve(listing.size());
    for (const tagDirEntry& entry : listing)
      if (!unsent.contains(entry.path)) kept.append(entry);
    listing.swap(kept);
  }
  QMutexLocker lock(&listingsMutex());
  lastListings().insert(path, listing);
}

QMap<QString, QByteArray> CLumarixConnector::getAllFileData(const QString& folder, const QString& nameFilter,
                                                            bool applyQuarantine, bool terrainMedianOnly,
                                                            unsigned minutes) {
  QMap<QString, QByteArray> files;
  if (folder.isEmpty()) return files;

  const bool isTerrain = nameFilter.contains(QLatin1String(".tiff"));
  LOG4CPLUS_INFO(m_logger, "Get all terrain files");
  const QDateTime limit = QDateTime::currentDateTime().addSecs(-static_cast<qint64>(minutes) * 60);
  qDebug() << "Getting files newer than " << limit.toString();

  // The walk stays below the folder: links are neither listed nor descended,
  // and every file's real path must lie under the folder's real path.
  const QString root = QFileInfo(folder).canonicalFilePath();
  if (root.isEmpty()) return files;
  const QString rootPrefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');

  qint64 total = 0;
  // Read from "gui.ini" once per collection, at the first file (any value, a
  // negative one included).
  std::optional<int> quarantine;
  QDirIterator walk(folder, QStringList{nameFilter}, QDir::Files | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (walk.hasNext()) {
    walk.next();
    const QFileInfo info = walk.fileInfo();
    const QString path = info.absoluteFilePath();
    if (!info.canonicalFilePath().startsWith(rootPrefix)) continue;
    if (terrainMedianOnly && isTerrain && path.contains(QLatin1String("/terrain/"), Qt::CaseInsensitive) &&
        !path.contains(QLatin1String("/zMedian/")))
      continue;
    const QDateTime modified = info.lastModified();
    if (minutes != 0 && modified < limit) continue;

    const qint64 modifiedSec = modified.toSecsSinceEpoch();
    const qint64 recorded = m_recordedTimes.value(path, 0);
    if (!quarantine) quarantine = getSendfileQuarantine();
    // 64-bit difference: a file never collected and modified after 2038 is collected.
    if (!applyQuarantine || modifiedSec - recorded > *quarantine) {
      QByteArray content;
      QString error;
      if (readRegularFile(path, content, error)) {
        total += content.size();
        files.insert(path, content);
        m_recordedTimes.insert(path, modifiedSec);
        LOG4CPLUS_INFO(m_logger, "Getting " << path.toStdString());
      } else {
        LOG4CPLUS_DEBUG(m_logger, QStringLiteral("CLumarixConnector::getAllFileData(): Could not open file: %1 (%2)")
                                      .arg(info.fileName(), error)
                                      .toStdString());
      }
    }
    if (total > kCollectionLimitBytes) {
      qWarning() << "CLumarixConnector::getAllFileData - WARNING - collected too much data from files:"
                 << total / 1000 << "kB";
      return files;
    }
  }

  if (minutes == 0 && isTerrain && !m_transferFolder.isEmpty()) {
    const QString parent = QFileInfo(QDir::cleanPath(m_transferFolder)).absolutePath();
    for (const char* name : {"GridIndex.properties", "qel_projv6.txt"}) {
      const QString path = parent + QLatin1Char('/') + QLatin1String(name);
      QByteArray content;
      if (!readFile(path, content)) continue;
      files.insert(path, content);
      LOG4CPLUS_INFO(m_logger, "Sending " << path.toStdString());
    }
  }
  LOG4CPLUS_INFO(m_logger, "Sending " << files.size() << " terrain files");
  return files;
}

void CLumarixConnector::transferFileDataInternal() {
  if (!m_edgeConnector) return;
  QList<int> kinds = m_enabledKinds.values();
  std::sort(kinds.begin(), kinds.end());
  for (const int kind : kinds) {
    QMap<QString, QByteArray> files;
    const QHash<QString, qint64> recordedBefore = m_recordedTimes;
    if (kind == 3)
      files = getAllFileData(m_terrainFolder, QStringLiteral("*.tiff"), true, false, 0);
    else if (kind == 4)
      // All files of the folder ("*.*" on the system the folder names come from).
      files = getAllFileData(m_transferFolder, QStringLiteral("*"), true, false, 0);
    else
      continue;
    // Every collection is sent; a file the connector refused counts as not
    // collected, so that the next call collects it again.
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
      if (sendFile(it.key(), 0, it.value())) continue;
      const auto before = recordedBefore.constFind(it.key());
      if (before != recordedBefore.cend())
        m_recordedTimes.insert(it.key(), before.value());
      else
        m_recordedTimes.remove(it.key());
    }
  }
}

void CLumarixConnector::sendBatch(int num) {
  if (!m_pendingBatch.isEmpty() && m_edgeConnector) {
    const auto first = m_pendingBatch.begin();
    // A refused file stays first in the batch and is offered again on the next tick.
    if (sendFile(first.key(), num, first.value())) m_pendingBatch.erase(first);
  }
  if (m_pendingBatch.isEmpty()) m_batchTimer->stop();
}
