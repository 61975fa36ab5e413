#pragma once
// The process-wide operator alert service. An alert is formatted as one alert
// sentence ("$VTQEL,470,<key>,<ms>,<level>,<title>,<text>" LF CR), sent by UDP
// to 127.0.0.1 ports 25035 and 4817 and copied to the cloud edge gateway
// through the proxy layer's cloud connector. Alerts of the levels that await an
// operator's answer are kept under their key until a response comes.
//
// The receiving side turns "$VTQEL,32" check requests into alerts for the
// operator messages logged since the last check, turns processing-unit
// messages ("$VTQEL,499,...") into alerts and applies operator responses.
//
// Threads: alerts are raised from any thread, most of them without a Qt event
// loop. Every signal of the service runs its slot at once on the emitting
// thread (direct connections), so nothing waits for an event loop; the sends
// go through the process-wide UDP sender and are serialised by one mutex, and
// the gate hash and callback registry are locked.

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include "SurveyDb/Messages.h"

#include <atomic>
#include <functional>
#include <list>

class CDBoperations;

class MessageSystem : public QObject {
  Q_OBJECT

 public:
  using Callback = std::function<void(int)>;

  // Longest title and text of an alert sentence (characters), and of a key.
  static constexpr int kMaxTitleLength = 100;
  static constexpr int kMaxTextLength = 1000;
  static constexpr int kMaxKeyLength = 64;

  // The single instance, made on first use and never destroyed.
  static MessageSystem* instance();

  // The survey database and message logger the service works with. Start-up
  // sets them before the first alert; the disabled popups of "VT user" are
  // removed as soon as both the service and a database exist.
  static void AttachSurveyData(CDBoperations* db, CMessages* messages);

  // Raises an alert; returns the key used (an empty key: the MD5 of the text).
  QString PostAlert(int level, QString title, QString text, Callback callback = Callback(), QString key = QString());
  // The alert sentence; ms 0 means now. Keeps the sentence in the gate hash
  // when the level awaits a response (4 to 100, 104 and above).
  QString FormatAlert(int level, QString title, QString text, qint64 ms, QString key);
  // Lower-case hexadecimal MD5 of the text's UTF-8 bytes.
  static QString MessageKey(const QString& text);
  // "gui.ini" [RUNTIME] ActiveSounder, "UNKNOWN" when absent.
  static QString GetActiveSounder();
  // Date (yyyymmdd, UTC) and milliseconds of the day.
  static void CurrentDateTime(int& date, int& msOfDay);

  // A text made fit for the line-framed sentence: CR, LF and NUL become a
  // blank, "$" and "*" are dropped, and it is cut to maxLength characters.
  static QString CleanText(const QString& text, int maxLength);

  // Inspection (diagnostics and tests).
  QString gatedSentence(const QString& key) const;
  int gatedCount() const;
  quint64 checkPasses() const { return m_checkPasses.load(); }

 Q_SIGNALS:
  void socketMessage(QByteArray bytes);
  void sendAlert(QString sentence);
  void alertRespons(QStringList items);
  void VTQEL32checkDB();

 private Q_SLOTS:
  void SocketReceive(QByteArray bytes);
  void SocketSendAlert(QString sentence);
  void HandleAlertResponse(QStringList items);
  void onVTQEL32CheckDatabase();

 private:
  MessageSystem();
  void ReloadMessages(int nowDate, int nowMs);
  void DeleteDisabledPopupsOnce();

  mutable QMutex m_gateMutex;
  QHash<QString, QString> gateHash;
  int pendingChecks = 0;
  QMutex m_pendingMutex;  // pendingChecks alone
  QMutex m_sendMutex;     // one alert's sends at a time, in order
  // The database check window; used by one check at a time (pendingChecks).
  int m_startDate = 0, m_startMs = 0;
  int m_endDate = 0, m_endMs = 0;
  int m_fallbackDate = 0, m_fallbackMs = 0;
  std::list<CMessageList> m_messageList;
  std::atomic<quint64> m_checkPasses{0};
};
