/*
 * Implements the process-wide alert service. PostAlert and the receive paths clean the texts, and
 * FormatAlert builds the sentence and keeps it in the gate hash when its level awaits an answer.
 * The sendAlert signal then runs SocketSendAlert at once, which sends over UDP and may copy to the
 * edge gateway. SocketReceive turns "$VTQEL,499" telegrams into alerts and "$VTQEL,32" requests
 * into database checks, which onVTQEL32CheckDatabase runs through ReloadMessages over a moving
 * time window. HandleAlertResponse looks a response's key up in the gate hash, may disable the
 * popup in the survey database and calls the callbacks CallbackObserver holds for that key.
 */
#include "MessageSystem/MessageSystem.h"

#include "MessageSystem/CallbackObserver.h"

#include "LumarixConnector/EdgeTypes.h"
#include "LumarixConnector/LumarixConnector.h"
#include "QELProxy/QELProxy.h"
#include "SurveyDb/DBoperations.h"
#include "SurveyDb/Messages.h"
#include "SurveyDb/PlainIni.h"
#include "SurveyDb/StringHelpers.h"
#include "vhall/udp_out.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QMutexLocker>
#include <QSettings>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// The user whose disabled popups are cleared at start, read by the checks and written by kind-1
// responses.
constexpr const char* kPopupUser = "VT user";
constexpr const char* kAlertHost = "127.0.0.1";
// Each sentence goes to both ports on the loopback host, the main application's port first.
constexpr std::uint16_t kMainAppPort = 25035;
constexpr std::uint16_t kAlertPort = 4817;

// The survey database and message logger of the process.
std::mutex gDataMutex;
CDBoperations* gDb = nullptr;
CMessages* gMessageLog = nullptr;
// The database whose disabled popups were last cleared, compared by pointer: attaching a different
// database clears again, reattaching the same one does not.
CDBoperations* gPopupsClearedFor = nullptr;
// Set by the constructor, so a database attached before the service exists has its popups cleared
// only when instance() first runs.
bool gInstanceMade = false;

CDBoperations* surveyDb() {
  std::lock_guard<std::mutex> lock(gDataMutex);
  return gDb;
}

CMessages* messageLog() {
  std::lock_guard<std::mutex> lock(gDataMutex);
  return gMessageLog;
}

// Under gDataMutex: removes the disabled popups of the popup user once per
// database, as soon as the service exists.
void clearDisabledPopupsLocked() {
  if (!gInstanceMade || !gDb || gPopupsClearedFor == gDb) return;
  gDb->DeleteDisabledPopups(kPopupUser);
  gPopupsClearedFor = gDb;
}

// The value of a "name=value" item: the text after its first "=", or all of it.
QString itemValue(const QString& item) {
  // "key=1234" gives "1234", a bare "1234" stays "1234", and "a=b=c" gives "b=c".
  const int eq = item.indexOf(QLatin1Char('='));
  return eq < 0 ? item : item.mid(eq + 1);
}

// A time in milliseconds from a telegram's number text, cut to an integer;
// 0 (now) when it is not a finite number in range.
qint64 telegramTime(const QString& text) {
  const double value = text.toDouble();
  if (!std::isfinite(value) || std::fabs(value) >= 9.0e18) return 0;
  return static_cast<qint64>(value);
}

}  // namespace

MessageSystem* MessageSystem::instance() {
  static MessageSystem* const service = new MessageSystem();  // never destroyed
  return service;
}

void MessageSystem::AttachSurveyData(CDBoperations* db, CMessages* messages) {
  std::lock_guard<std::mutex> lock(gDataMutex);
  gDb = db;
  gMessageLog = messages;
  // With the service already made, a newly attached database has its popups cleared here.
  clearDisabledPopupsLocked();
}

MessageSystem::MessageSystem() {
  {
    std::lock_guard<std::mutex> lock(gDataMutex);
    gInstanceMade = true;
    // Clears at once when a database was attached before the first instance() call.
    clearDisabledPopupsLocked();
  }
  int date = 0, ms = 0;
  CurrentDateTime(date, ms);
  // All window ends start at now, so the first check covers only messages logged after the service
  // was made.
  m_startDate = m_endDate = m_fallbackDate = date;
  m_startMs = m_endMs = m_fallbackMs = ms;
  pendingChecks = 0;

  // Direct: each slot runs on the emitting thread, which need not run an event loop.
  connect(this, &MessageSystem::socketMessage, this, &MessageSystem::SocketReceive, Qt::DirectConnection);
  connect(this, &MessageSystem::sendAlert, this, &MessageSystem::SocketSendAlert, Qt::DirectConnection);
  connect(this, &MessageSystem::alertRespons, this, &MessageSystem::HandleAlertResponse, Qt::DirectConnection);
  connect(this, &MessageSystem::VTQEL32checkDB, this, &MessageSystem::onVTQEL32CheckDatabase, Qt::DirectConnection);
}

QString MessageSystem::MessageKey(const QString& text) {
  // The hex form of the digest is always 32 ASCII characters, so the Latin-1 conversion is exact.
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString MessageSystem::GetActiveSounder() {
  // A new QSettings on every call, so a changed gui.ini takes effect with the next alert.
  QSettings settings(GetGuiIniPath(), plainIniFormat());
  return settings.value(QStringLiteral("RUNTIME/ActiveSounder"), QStringLiteral("UNKNOWN")).toString();
}

void MessageSystem::CurrentDateTime(int& date, int& msOfDay) {
  // The second and its milliseconds from one reading of the clock: read
  // apart, a second that ticks between the two readings (or a seconds clock
  // that lags the precise one by a tick) gave a time almost a second in the
  // past, so that a check's window ended before messages it should hold and
  // the next window went back over messages already raised.
  CMessages* log = messageLog();
  // The message log's corrected time when a log is attached, so the window ends follow the log's
  // clock; the system clock otherwise.
  const int64_t nowMs = log ? log->GetCorrectedTimeMs()
                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  // Milliseconds within the second, kept in 0..999 also before the epoch: nowMs -1 gives within
  // 999 and seconds -1, that is date 19691231 and msOfDay 86399999.
  const int64_t within = ((nowMs % 1000) + 1000) % 1000;
  const std::time_t seconds = static_cast<std::time_t>((nowMs - within) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  date = (utc.tm_year + 1900) * 10000 + (utc.tm_mon + 1) * 100 + utc.tm_mday;
  msOfDay = ((utc.tm_hour * 60 + utc.tm_min) * 60 + utc.tm_sec) * 1000 + static_cast<int>(within);
}

QString MessageSystem::CleanText(const QString& text, int maxLength) {
  QString out;
  out.reserve(std::min(text.size(), maxLength));
  for (const QChar c : text) {
    // The limit counts kept characters only, so dropped "$" and "*" do not use it up: "$$**x" with
    // limit 1 gives "x".
    if (out.size() >= maxLength) break;
    const char16_t u = c.unicode();
    if (u == u'$' || u == u'*') continue;
    out += (u == u'\r' || u == u'\n' || u == 0) ? QChar(u' ') : c;
  }
  return out;
}

QString MessageSystem::PostAlert(int level, QString title, QString text, Callback callback, QString key) {
  // Cleaned before the key is derived, so an MD5 key is that of the text actually sent.
  text = CleanText(text, kMaxTextLength);
  key = CleanText(key, kMaxKeyLength);
  if (key.isEmpty()) key = MessageKey(text);
  // Registered before the send, so a response that arrives while the sentence goes out finds its
  // callback; several callbacks under one key are kept in order.
  if (callback) CallbackObserver::instance()->observer().add(key.toStdString(), std::move(callback));
  // Time 0: FormatAlert stamps the sentence with the current time.
  const QString sentence = FormatAlert(level, title, text, 0, key);
  Q_EMIT sendAlert(sentence);
  return key;
}

QString MessageSystem::FormatAlert(int level, QString title, QString text, qint64 ms, QString key) {
  title = CleanText(title, kMaxTitleLength);
  text = CleanText(text, kMaxTextLength);
  key = CleanText(key, kMaxKeyLength);
  if (ms == 0) ms = QDateTime::currentMSecsSinceEpoch();
  if (title.isEmpty()) title = QStringLiteral("QEL Message");
  // One pass over the pattern: a "%n" inside the texts stays as it is.
  const QString sentence = QStringLiteral("$VTQEL,470,") +
                           QStringLiteral("%1,%2,%3,%4,%5").arg(key, QString::number(ms), QString::number(level), title,
                                                                text) +
                           QStringLiteral("\n\r");
  // Levels 4 to 100 and from 104 up are gated; 3 and below and 101 to 103 are not. A later alert
  // with the same key replaces the kept sentence.
  if ((level >= 4 && level <= 100) || level >= 104) {
    QMutexLocker lock(&m_gateMutex);
    gateHash.insert(key, sentence);
  }
  return sentence;
}

QString MessageSystem::gatedSentence(const QString& key) const {
  QMutexLocker lock(&m_gateMutex);
  return gateHash.value(key);
}

int MessageSystem::gatedCount() const {
  QMutexLocker lock(&m_gateMutex);
  return gateHash.size();
}

void MessageSystem::SocketSendAlert(QString sentence) {
  // Held over both UDP sends and the edge copy, so alerts raised on different threads leave in the
  // same order on every path.
  QMutexLocker lock(&m_sendMutex);
  const QByteArray bytes = sentence.toLatin1();
  const vhall::udp_out& udp = vhall::udp_out::shared();
  udp.send(kAlertHost, kMainAppPort, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  udp.send(kAlertHost, kAlertPort, bytes.constData(), static_cast<std::size_t>(bytes.size()));

  // The edge copy ("gui.ini" is read only when copies are on).
  if (!CQELProxy::isEnabled()) return;
  const QString name = edgeFileName(makeEdgeTypeTable(), EDGE_MAIN_APP, GetActiveSounder());
  // No file name: no edge copy for this alert.
  if (name.isEmpty()) return;
  CQELProxy* proxy = CQELProxy::instance(0);
  if (!proxy) {
    qWarning() << "MessageSystem::SocketSendAlert(): No instance for CQELProxy";
    return;
  }
  const std::shared_ptr<CLumarixConnector> connector = proxy->getLumarixConnectorInstance();
  if (!connector) {
    qWarning() << "MessageSystem::SocketSendAlert(): No cloud connector from CQELProxy";
    return;
  }
  connector->sendData(name, connector->getVesselId(), bytes);
}

void MessageSystem::SocketReceive(QByteArray bytes) {
  // Anything not starting with "$VTQEL," is ignored, a bare "$VTQEL" too.
  if (!bytes.startsWith("$VTQEL,")) return;
  // The number comes from the first 12 bytes only: "$VTQEL,32\n\r" splits into "$VTQEL" and
  // "32\n\r", trimmed to 32; "$VTQEL,499,ZQ,..." gives "$VTQEL", "499", "Z".
  const QList<QByteArray> head = bytes.left(12).split(',');
  if (head.size() < 2) return;
  const int number = head.at(1).trimmed().toInt();

  if (number == 32) {
    int old = 0;
    {
      QMutexLocker lock(&m_pendingMutex);
      // Only a request finding the count at 0 starts a check on this thread; later ones while it
      // runs just raise the count, which the check compares after each pass.
      old = pendingChecks++;
    }
    // A check under way picks the request up in its next pass.
    if (old <= 0) Q_EMIT VTQEL32checkDB();
    return;
  }
  if (number != 499) return;

  // Trimming removes a trailing CR LF before the split.
  const QString t = QString::fromUtf8(bytes).trimmed();
  const QStringList parts = t.split(QLatin1Char(','), Qt::KeepEmptyParts);
  // A telegram with "ZQ" anywhere is read as name=value items; any other as positional fields.
  if (!t.contains(QLatin1String("ZQ"))) {
    // time, level, text, title and an optional key follow the number.
    if (parts.size() < 6) {
      qDebug().noquote() << "PU Message format not correct. Msg is:" << t;
      return;
    }
    const qint64 time = telegramTime(parts.at(2));
    const int level = parts.at(3).toInt();
    const QString text = CleanText(parts.at(4), kMaxTextLength);
    // A given key is taken raw and cleaned in FormatAlert, so "K$1" becomes "K1"; without one the
    // key is the MD5 of the cleaned text.
    const QString key = parts.size() >= 7 ? parts.at(6) : MessageKey(text);
    Q_EMIT sendAlert(FormatAlert(level, parts.at(5), text, time, key));
    return;
  }

  // Items without "=" (prefix, number, "ZQ") are skipped; the values keep the telegram's order and
  // are read as time, level and text.
  QStringList values;
  for (QString part : parts) {
    const int eq = part.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    if (part.contains(QLatin1String("LEVEL="))) {
      // The unit counts its levels from 0: levels 0 to 2 move up by one.
      const int level = part.mid(eq + 1).toInt();
      // Replaces the one digit after "=": LEVEL=0 gives 1 and 2 gives 3, while 3 and above stay,
      // so 2 and 3 both arrive as level 3.
      if (level <= 2) part.replace(eq + 1, 1, QString::number(level + 1));
      values << part.mid(eq + 1);
    } else if (part.contains(QLatin1String("MSG="))) {
      values << QStringLiteral("(V-Controller) ") + part.mid(eq + 1);
    } else {
      values << part.mid(eq + 1);
    }
  }
  // Fewer than three values, for instance no LEVEL item, and the telegram is logged and dropped.
  if (values.size() < 3) {
    qDebug().noquote() << "PU Message format not correct. Msg is:" << t;
    return;
  }
  const QString text = CleanText(values.at(2), kMaxTextLength);
  // No title: FormatAlert puts in "QEL Message".
  Q_EMIT sendAlert(FormatAlert(values.at(1).toInt(), QString(), text, telegramTime(values.at(0)), MessageKey(text)));
}

void MessageSystem::onVTQEL32CheckDatabase() {
  int date = 0, ms = 0;
  CurrentDateTime(date, ms);
  // Passes repeat until none saw a new request; the first uses the time read above, later ones a
  // fresh reading.
  for (;;) {
    int snapshot = 0;
    {
      QMutexLocker lock(&m_pendingMutex);
      // The count before the pass; a request during the pass, also one made from a slot connected
      // to sendAlert, changes it.
      snapshot = pendingChecks;
    }
    ++m_checkPasses;
    ReloadMessages(date, ms);
    // A window with nothing to raise, also when all its messages were disabled popups, has its end
    // set back to its start, so the next window begins one millisecond after that start.
    if (m_messageList.empty()) {
      m_endDate = m_fallbackDate;
      m_endMs = m_fallbackMs;
    }
    for (const CMessageList& record : m_messageList) {
      // strnlen bounds the read by the array size, so a text that fills the whole field without a
      // terminator is still read in range.
      const QString message = QString::fromLatin1(record.text, static_cast<int>(strnlen(record.text, sizeof record.text)));
      const QString text = QStringLiteral("%1 (%2)").arg(message, QString::number(record.number));
      // The record number is the key and its type the level, so a level-4 record such as 586 is
      // kept in the gate hash under "586".
      Q_EMIT sendAlert(FormatAlert(record.type, QString(), text, 0, QString::number(record.number)));
    }
    m_messageList.clear();
    {
      QMutexLocker lock(&m_pendingMutex);
      // Unchanged: no request came during the pass, the count goes back to 0 and the next request
      // starts a new check. Changed: one further pass, however many requests came.
      if (pendingChecks == snapshot) {
        pendingChecks = 0;
        return;
      }
    }
    CurrentDateTime(date, ms);
  }
}

void MessageSystem::ReloadMessages(int nowDate, int nowMs) {
  // The new window starts 1 ms after the previous end and ends at now; its start is also kept as
  // the fallback end for a pass that finds nothing.
  m_startDate = m_endDate;
  m_startMs = m_endMs + 1;
  m_fallbackDate = m_startDate;
  m_fallbackMs = m_startMs;
  m_endDate = nowDate;
  m_endMs = nowMs;

  CMessages* log = messageLog();
  // Without a message log there is nothing to raise.
  m_messageList = log ? log->GetMessageList(m_startDate, m_startMs, m_endDate, m_endMs) : std::list<CMessageList>();

  CDBoperations* db = surveyDb();
  if (!db || m_messageList.empty()) return;
  tagDisabledPopup* rows = nullptr;
  int count = 0;
  // A disabled popup matches on both type and number; a failed lookup or no rows leaves the list
  // as it is.
  if (db->GetDisabledPopups(kPopupUser, rows, count) == 0 && rows && count > 0) {
    m_messageList.remove_if([&](const CMessageList& record) {
      for (int i = 0; i < count; ++i)
        if (rows[i].type == record.type && rows[i].number == record.number) return true;
      return false;
    });
  }
  // Freed after the call on every path, also when it failed or found nothing; free of a null
  // pointer does nothing.
  std::free(rows);
}

void MessageSystem::HandleAlertResponse(QStringList items) {
  // Three items are needed, key, response and kind, each "name=value" or a bare value.
  if (items.size() < 3) {
    qDebug() << "MessageSystem::HandleAlertResponse(): response without key, answer and kind:" << items;
    return;
  }
  const QString key = itemValue(items.at(0));
  const int response = itemValue(items.at(1)).toInt();
  const int kind = itemValue(items.at(2)).toInt();

  QString sentence;
  bool awaited = false;
  {
    QMutexLocker lock(&m_gateMutex);
    const auto it = gateHash.constFind(key);
    awaited = it != gateHash.cend();
    if (awaited) sentence = it.value();
  }
  // A response to a key not, or no longer, awaited is reported as a level-2 alert, which is not
  // gated itself.
  if (!awaited) {
    const QString text = QStringLiteral("Message does not exist inn gate hash. Callback not registered.");
    qDebug().noquote() << "MessageSystem::HandleAlertResponse(): Warning: " + text;
    PostAlert(2, QStringLiteral("ZqExec"), text, Callback(), QString());
    return;
  }

  // Fields of the kept sentence: [2] key, [3] time, [4] level, [5] title, [6] the text up to its
  // first comma, with the trailing LF CR when the text has no comma.
  const QStringList parts = sentence.split(QLatin1Char(','), Qt::KeepEmptyParts);
  CDBoperations* db = surveyDb();
  if (kind == 1 && db) {
    tagDisabledPopup popup{};
    popup.type = parts.value(4).toInt();
    popup.number = key.toInt();  // 0 when the key is not a number
    // One byte is left for the terminator; popup was zero-initialised, so the copied bytes stay
    // terminated.
    const QByteArray message = parts.value(6).toLatin1().left(int(sizeof popup.message) - 1);
    std::memcpy(popup.message, message.constData(), static_cast<std::size_t>(message.size()));
    db->DisablePopup(kPopupUser, popup);
  }
  // Outside every lock: a callback may raise an alert of its own.
  for (const Callback& callback : CallbackObserver::instance()->observer().take(key.toStdString()))
    if (callback) callback(response);
  // Removed only after the callbacks ran and were taken out of the registry, so a second response
  // to this key finds it no longer awaited.
  QMutexLocker lock(&m_gateMutex);
  gateHash.remove(key);
}
