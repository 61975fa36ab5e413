/*
 * Serves token values from a JSON cache file, building that file from the survey SQLite database
 * only when it does not exist. The constructor runs initTokens, which loads the three value tables
 * and each token's description into m_tokens and writes them out through saveJson. Every later
 * getTokValueInt or getTokValueStr rereads the file through readJson, so a rewrite by another
 * process is seen. Reads and writes of the cache hold a range lock on a separate lock file:
 * takeLock acquires it, and the caller releases it. Tokens not found are appended once each to a
 * missing-token list file.
 */
#include "SurveyDb/GetToken.h"

#include "Platform/Paths.h"
#include "Platform/SafeFile.h"
#include "Platform/SurveyDbSetup.h"
#include "SurveyDb/DebugOutput.h"
#include "SurveyDb/StringHelpers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Every lock and unlock call in this file uses this same range of the lock file.
constexpr off_t kLockStart = 0;
constexpr off_t kLockLength = 256;

// Process-wide retry settings for takeLock, changed by setLockRetry; with the defaults a lookup
// waits up to about 100 × 100 ms = 10 s for the lock.
std::atomic<int> gLockTries{100};
std::atomic<int> gLockPauseMs{100};

// Gives each object its own Qt connection name, since addDatabase with a name already in use would
// replace another object's connection.
std::atomic<unsigned> gConnectionCounter{0};

// Reads to end of file, retrying reads cut short by a signal; on any other error it returns false,
// with out holding what was read so far.
bool readWhole(int fd, QByteArray& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<int>(n));
  }
}

// Loops because write may take fewer bytes than asked; on the first error other than EINTR it
// returns false, with part of the data possibly written.
bool writeWhole(int fd, const QByteArray& data) {
  const char* p = data.constData();
  qint64 left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

// Affects every CGetToken in the process; tries of 0 or less make every takeLock fail at once.
void CGetToken::setLockRetry(int tries, int pauseMs) {
  gLockTries = tries;
  gLockPauseMs = pauseMs;
}

// Each path is resolved anew at every call, so a changed folder takes effect on the next lookup.
std::string CGetToken::cacheFile() { return platform::dataFolder() + "QELTokens.json"; }
std::string CGetToken::lockFile() { return platform::mapWindowsPath("c:\\temp\\token.lck"); }
std::string CGetToken::missingListFile() { return platform::mapWindowsPath("c:/temp/missingtokens.txt"); }

CGetToken::CGetToken() {
  m_connectionName = QString("CGetToken_%1").arg(++gConnectionCounter);
  // The second call is the only retry and its result is not checked; lookups still call readJson
  // each time, so a cache written later by another process is picked up.
  if (initTokens() == -1) initTokens();
}

CGetToken::~CGetToken() {
  if (m_db.isValid()) {
    m_db.close();
    // The handle is reset before removeDatabase because Qt warns about and keeps a connection that
    // a QSqlDatabase object still refers to.
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connectionName);
  }
  if (m_missingFd >= 0) ::close(m_missingFd);
  if (m_lockFd >= 0) ::close(m_lockFd);
}

// Returns 0 when the cache file reads back with at least one token, else -1.
int CGetToken::initTokens() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The missing list is opened once per object; a failed open is tried again at the next call.
  if (m_missingFd < 0) openMissingList();

  // Only existence decides: a cache that is present but unreadable or empty is never rebuilt here,
  // and the call then fails in readJson.
  if (!platform::existsNoFollow(cacheFile())) {
    if (!m_db.isValid()) m_db = QSqlDatabase::addDatabase("QSQLITE", m_connectionName);
    m_db.setDatabaseName(QString::fromStdString(platform::surveyDbFile()));
    m_db.setConnectOptions("QSQLITE_OPEN_READONLY");  // only read: never creates an empty database
    if (!m_db.open()) return -1;
    // Loading only into an empty map keeps the constructor's retry from querying the database
    // again when the first pass filled the map but the save or the read failed.
    if (m_tokens.empty()) {
      SURVEYDB_DEBUG("Init tokens. Empty list");
      if (loadTokensFromDb() == 0) {
        qWarning() << "No tokens in database";
        return -1;
      }
      saveJson();
    }
  }
  // Even right after a save the tokens come from the file, and readJsonLocked replaces the map
  // loaded from the database with them.
  return readJson() ? 0 : -1;
}

// Returns the caller's step number when the connection is not open, -1 when the last error is set,
// and 0 otherwise; any non-zero value stops getTokDescription.
int CGetToken::checkDbError(QSqlDatabase& database, int step) {
  if (!database.isOpen()) return step;
  const QSqlError error = database.lastError();
  if (error.type() != QSqlError::NoError) {
    SURVEYDB_DEBUG(error.text());
    return -1;
  }
  return 0;
}

int CGetToken::getTokDescription(const char* name, int language, std::string& description, int& result) {
  result = -1;
  // Runs one query with bound values and keeps the first column of its last row; it returns false
  // when the query fails or yields no row.
  auto lastValue = [&](const QString& sql, const QVariantList& values, int step, QVariant& out) -> bool {
    if (checkDbError(m_db, step) != 0) return false;
    QSqlQuery query(m_db);
    query.prepare(sql);
    for (const QVariant& v : values) query.addBindValue(v);
    if (!query.exec()) {
      SURVEYDB_DEBUG(query.lastError().text());
      return false;
    }
    bool any = false;
    while (query.next()) {
      out = query.value(0);
      any = true;
    }
    return any;
  };
  QVariant descriptionId, textId, text;
  // Three chained lookups: token to description id, then id and language to a text id, then text
  // id to text. The argument is upper-cased, so "depth" matches a row stored as "DEPTH"; the first
  // lookup that finds nothing returns -1 with result still -1.
  if (!lastValue("select description_id from token_value where token=upper(?)", {QString::fromUtf8(name)}, 1,
                 descriptionId))
    return -1;
  if (!lastValue("select description_id from descriptions_language where id=? and language=?",
                 {descriptionId.toInt(), language}, 2, textId))
    return -1;
  if (!lastValue("select description from descriptions where id=?", {textId.toInt()}, 3, text)) return -1;
  QByteArray bytes = text.toString().toUtf8();
  if (bytes.size() > 299) bytes.truncate(299);
  // For language 3 the UTF-8 bytes are kept; for any other language each byte is read as one
  // Latin-1 character and encoded to UTF-8 again.
  description = language == 3 ? bytes.toStdString() : QString::fromLatin1(bytes).toUtf8().toStdString();
  result = 0;
  return 0;
}

// Returns the map's size afterwards. A kind whose query fails is skipped, and a name present in
// several kinds keeps the last one's value, so string wins over integer over float.
int CGetToken::loadTokensFromDb() {
  struct Kind {
    const char* sql;
    int type;
  };
  static const Kind kinds[] = {
      {"select value_id, token, float_values.value from token_value inner join float_values on "
       "token_value.value_id = float_values.id",
       TOKEN_FLOAT},
      {"select value_id, token, integer_values.value from token_value inner join integer_values on "
       "token_value.value_id = integer_values.id",
       TOKEN_INTEGER},
      {"select value_id, token, varchar_values.value from token_value inner join varchar_values on "
       "token_value.value_id = varchar_values.id",
       TOKEN_STRING},
  };
  // m_tokens no longer matches the last parse, so the next readJson must parse even byte-identical
  // file contents.
  m_parsedValid = false;
  for (const Kind& kind : kinds) {
    QSqlQuery query(m_db);
    if (!query.exec(kind.sql)) {
      SURVEYDB_DEBUG(query.lastError().text());
      continue;
    }
    while (query.next()) {
      const std::string name = query.value(1).toString().toUtf8().toStdString();
      tagToken token;
      token.type = kind.type;
      // Float values pass through single precision, so 0.1 is stored as 0.100000001490116.
      if (kind.type == TOKEN_FLOAT)
        token.floatValue = static_cast<double>(static_cast<float>(query.value(2).toDouble()));
      else if (kind.type == TOKEN_INTEGER)
        token.intValue = query.value(2).toInt();
      else
        token.stringValue = query.value(2).toString().toLocal8Bit().toStdString();
      int result = -1;
      std::string description;
      // Descriptions are always fetched in language 3, with one three-query chain per token; when
      // none is found the token gets no description.
      if (getTokDescription(name.c_str(), 3, description, result) == 0) token.description = description;
      m_tokens[name] = token;
    }
  }
  return static_cast<int>(m_tokens.size());
}

// Opens the lock file at m_lockPath, creating or emptying it, and records its device and inode for
// lockFileIsCurrent.
bool CGetToken::openLockFile() {
  if (m_lockFd >= 0) ::close(m_lockFd);
  // O_TRUNC empties the file; only its locks are used, never its contents.
  m_lockFd = platform::openNoFollow(m_lockPath, O_RDWR | O_CREAT | O_TRUNC, 0600);
  struct stat st {};
  if (m_lockFd >= 0 && ::fstat(m_lockFd, &st) != 0) {
    ::close(m_lockFd);
    m_lockFd = -1;
  }
  if (m_lockFd < 0) {
    qWarning() << "Error creating handle to new file.";
    return false;
  }
  m_lockDev = st.st_dev;
  m_lockIno = st.st_ino;
  return true;
}

// False when the path no longer exists or names another file, e.g. after the lock file was deleted
// and created again by another process.
bool CGetToken::lockFileIsCurrent() const {
  struct stat st {};
  return ::lstat(m_lockPath.c_str(), &st) == 0 && st.st_dev == m_lockDev && st.st_ino == m_lockIno;
}

int CGetToken::takeLock() {
  // The handle is kept between lookups, but a lock counts only on the file
  // that the lock path names now: when the file was deleted or replaced
  // (temp clean-up, another process) the handle is opened anew. The check
  // follows the lock, so a replacement just before it is seen as well.
  const std::string path = lockFile();
  if (path != m_lockPath) {
    m_lockPath = path;
    if (m_lockFd >= 0) ::close(m_lockFd);
    m_lockFd = -1;
  }
  if (m_lockFd < 0 && !openLockFile()) return -1;
  // The try count is read once per call and the pause at each sleep, so a setLockRetry during a
  // wait changes only the pause.
  const int tries = gLockTries;
  for (int i = 0; i < tries; ++i) {
    // On success the returned handle holds the lock, and the caller must release the same range.
    if (platform::tryLockRange(m_lockFd, kLockStart, kLockLength)) {
      if (lockFileIsCurrent()) return m_lockFd;
      // The lock is on a file the path no longer names, so it is dropped, the handle is reopened
      // on the current file and one more try is made at once.
      platform::unlockRange(m_lockFd, kLockStart, kLockLength);  // a lock on a file nobody else sees
      if (!openLockFile()) return -1;
      if (platform::tryLockRange(m_lockFd, kLockStart, kLockLength)) {
        if (lockFileIsCurrent()) return m_lockFd;
        platform::unlockRange(m_lockFd, kLockStart, kLockLength);
      }
    }
    SURVEYDB_DEBUG("File lock failed. Sleep some");
    std::this_thread::sleep_for(std::chrono::milliseconds(gLockPauseMs.load()));
    // A lock file replaced during the sleep is reopened before the next try; if reopening fails,
    // the wait ends with -1.
    if (!lockFileIsCurrent() && !openLockFile()) return -1;
  }
  qWarning().noquote().nospace() << "File lock failed. Giving up after " << tries << " tries";
  return -1;
}

// True when the cache holds at least one token. The lock is released on every path, including when
// parsing throws, and a throw also forces a fresh parse next time.
bool CGetToken::readJson() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const int fd = takeLock();
  if (fd < 0) return false;
  bool result = false;
  try {
    result = readJsonLocked();
  } catch (const std::exception& e) {
    SURVEYDB_DEBUG(e.what());
    m_parsedValid = false;
  } catch (...) {
    SURVEYDB_DEBUG("Unknown exception");
    m_parsedValid = false;
  }
  platform::unlockRange(fd, kLockStart, kLockLength);
  return result;
}

// Runs only under the lock taken by readJson.
bool CGetToken::readJsonLocked() {
  SURVEYDB_DEBUG("File lock secured");
  SURVEYDB_DEBUG("Read json file");
  // The path is resolved now: a settings folder replaced since the last
  // lookup is seen. The bytes are always read (time stamps may be too coarse
  // to tell a same-size rewrite); only their parse is skipped when they are
  // those parsed last time.
  const std::string path = cacheFile();
  const int fd = platform::openNoFollow(path, O_RDONLY);
  if (fd < 0) {
    qWarning() << "Couldn't open file.";
    return false;
  }
  QByteArray bytes;
  const bool read = readWhole(fd, bytes);
  ::close(fd);
  if (!read) {
    qWarning() << "Couldn't open file.";
    return false;
  }
  // Unchanged bytes return the previous result and leave m_tokens as it is, which is the usual
  // path for repeated lookups.
  if (m_parsedValid && bytes == m_parsedBytes) return m_parsedResult;
  // Cleared before parsing so that a failed or thrown parse is never taken as the cached one.
  m_parsedValid = false;
  const QJsonDocument document = QJsonDocument::fromJson(bytes);
  // A file that is not a JSON object is deleted, so the next initTokens (in a new CGetToken)
  // rebuilds it from the database; lookups fail until then.
  if (!document.isObject()) {
    qWarning() << "CGetToken - isObject is false";
    ::unlink(path.c_str());
    return false;
  }
  // The map is replaced as a whole. Items that are not objects or are empty are skipped, and a
  // repeated name keeps its last entry.
  m_tokens.clear();
  const QJsonArray tokens = document.object().value("tokens").toArray();
  for (const QJsonValue& item : tokens) {
    if (!item.isObject()) continue;
    const QJsonObject object = item.toObject();
    if (object.isEmpty()) continue;
    tagToken token;
    const std::string name = object.value("Name").toString().toUtf8().toStdString();
    token.description = object.value("Descr").toString().toUtf8().toStdString();
    token.type = object.value("Type").toInt();
    const QString value = object.value("Value").toString();
    if (token.type == TOKEN_FLOAT) {
      token.floatValue = value.toDouble();
    } else if (token.type == TOKEN_INTEGER) {
      bool ok = false;
      // A value such as "12a" gives 0. A Type outside 1–3 keeps the token with no value, and
      // lookups then report it as missing.
      token.intValue = value.toInt(&ok, 10);
      if (!ok) token.intValue = 0;
    } else if (token.type == TOKEN_STRING) {
      token.stringValue = value.toLocal8Bit().toStdString();
    }
    m_tokens[name] = token;
  }

  // An empty token list counts as failure but is still cached, so the same file keeps failing
  // without a new parse.
  m_parsedResult = !m_tokens.empty();
  m_parsedBytes = bytes;
  m_parsedValid = true;
  if (m_parsedResult)
    SURVEYDB_DEBUG("CGetToken - read OK");
  else
    SURVEYDB_DEBUG("token size is 0");
  return m_parsedResult;
}

// Returns false when the lock cannot be taken, the map is empty or the write fails; the old cache
// then stays as it was.
bool CGetToken::saveJson() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  SURVEYDB_DEBUG("saveJson");
  const int lockFd = takeLock();
  if (lockFd < 0) return false;
  SURVEYDB_DEBUG("File lock secured");
  bool result = false;
  // Never replace the cache by an empty one.
  if (!m_tokens.empty()) {
    QJsonArray tokens;
    for (const auto& entry : m_tokens) {
      const tagToken& t = entry.second;
      QString value;
      // Floats are written with %g, six significant digits, so 3.14159265 is saved and read back
      // as 3.14159.
      if (t.type == TOKEN_FLOAT)
        value = QString::asprintf("%g", t.floatValue);
      else if (t.type == TOKEN_INTEGER)
        value = QString::number(t.intValue);
      else if (t.type == TOKEN_STRING)
        value = QString::fromLocal8Bit(t.stringValue.c_str());
      QJsonObject object;
      object.insert("Descr", QString::fromUtf8(t.description.c_str()));
      object.insert("Name", QString::fromUtf8(entry.first.c_str()));
      object.insert("Type", t.type);
      object.insert("Value", value);
      tokens.append(object);
    }
    QJsonObject root;
    // lastsave and version are only written; readJsonLocked reads nothing but "tokens".
    root.insert("lastsave", QDateTime::currentDateTime().toString("yyyyMMdd_hhmmss"));
    root.insert("tokens", tokens);
    root.insert("version", QString("1"));
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);

    // Written aside and renamed over the cache: readers never see half a file.
    const std::string path = cacheFile();
    const std::string temp = path + ".tmp";
    const int fd = platform::openNoFollow(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      qWarning() << "Couldn't open save file.";
    } else {
      // The fsync comes before the rename so the renamed file holds all its bytes; on any failure
      // the temporary file is removed and the old cache is kept.
      const bool written = writeWhole(fd, bytes) && ::fsync(fd) == 0;
      ::close(fd);
      if (written && ::rename(temp.c_str(), path.c_str()) == 0) {
        result = true;
      } else {
        qWarning() << "Couldn't open save file.";
        ::unlink(temp.c_str());
      }
    }
  }
  platform::unlockRange(lockFd, kLockStart, kLockLength);
  return result;
}

// Each line kept in m_missingListed includes its trailing newline, so it compares equal to lines
// built by reportMissing; a last line without a newline is not taken.
void CGetToken::openMissingList() {
  m_missingFd = platform::openNoFollow(missingListFile(), O_RDWR | O_APPEND | O_CREAT, 0600);
  if (m_missingFd < 0) return;
  // The list is kept across runs: the lines already in it are not added
  // again, or it would grow by the same lines at every start. A list larger
  // than this is read only in part (its later lines may then come again).
  constexpr size_t kMostRead = 1 << 20;
  std::string text;
  char buffer[4096];
  // The limit is checked before each read, so up to 4095 bytes beyond kMostRead may be read.
  while (text.size() < kMostRead) {
    const ssize_t n = ::pread(m_missingFd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    m_missingListed.insert(text.substr(start, end + 1 - start));
}

// Warns on every call, but writes a line only the first time a function and name pair appears in
// this run or at open; the set records the line even when the list could not be opened.
void CGetToken::reportMissing(const char* function, const char* name) {
  qWarning().noquote().nospace() << "CGetToken - Not found " << name;
  // Each line once in the list: a token asked for on every ping, or at every
  // start, would grow it without end. The caller holds m_mutex.
  const std::string line = std::string(function) + " missing token " + name + "\n";
  if (!m_missingListed.insert(line).second) return;
  if (m_missingFd >= 0) writeWhole(m_missingFd, QByteArray(line.data(), static_cast<int>(line.size())));
}

// Returns 0 for an unknown or null name, a token of another kind, or an unreadable cache; only a
// failed read skips the missing report.
int CGetToken::getTokValueInt(const char* name) {
  if (!name) name = "";
  SURVEYDB_DEBUG(QString("Get token ") + QString::fromLocal8Bit(name));
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The cache file is read on every lookup under the file lock, and unchanged bytes skip the
  // parse.
  if (!readJson()) return 0;
  auto it = m_tokens.find(name);
  if (it != m_tokens.end() && it->second.type == TOKEN_INTEGER) return it->second.intValue;
  reportMissing("getTokValueInt", name);
  return 0;
}

// Works as getTokValueInt does, for string tokens, returning an empty string where that returns 0;
// a failed read also logs a warning.
std::string CGetToken::getTokValueStr(const char* name) {
  if (!name) name = "";
  SURVEYDB_DEBUG(QString("Get token ") + QString::fromLocal8Bit(name));
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!readJson()) {
    qWarning() << "CGetToken - read failed";
    return std::string();
  }
  auto it = m_tokens.find(name);
  if (it != m_tokens.end() && it->second.type == TOKEN_STRING) return it->second.stringValue;
  reportMissing("getTokValueStr", name);
  return std::string();
}
