#pragma once
// Life reports to the watchdog service on this computer: one UDP text line
// per report to 127.0.0.1 at the service's port, each beginning "$VHWDG".
// The join line goes out when the owner calls wd_join and then every 10 s as
// the heartbeat; the leave line goes out from wd_leave and from the destructor.
//
//   auto* wd = new CWatchDogInterface(window);
//   wd->init("PAVR");
//   wd->setGroupAddress("234.234.1.1");
//   wd->setPort(33455);
//   wd->setCommandLine(CWatchDogInterface::joinArguments(argc, argv));
//   wd->setEnabled(1);
//   QTimer::singleShot(500, wd, SLOT(wd_join()));
//
// The object lives on the thread of its event loop (the main thread); its
// slots and its timer run there.

#include <QObject>
#include <QString>

class QTimer;
class QUdpSocket;

class CWatchDogInterface : public QObject {
  Q_OBJECT

 public:
  explicit CWatchDogInterface(QObject* parent = nullptr);
  ~CWatchDogInterface() override;

  // Creates the socket and the heartbeat timer (started at once), draws the
  // run id and keeps the name.
  void init(QString name);

  void setGroupAddress(QString address) { m_groupAddress = address; }
  void setPort(int port) { m_port = port; }
  void setCommandLine(QString commandLine) { m_commandLine = commandLine; }
  void setEnabled(quint8 enabled) { m_enabled = enabled; }

  // Heartbeat period, 10000 ms; a running heartbeat takes the new period at once.
  void setHeartbeatInterval(int ms);

  QString groupAddress() const { return m_groupAddress; }
  int port() const { return m_port; }
  QString name() const { return m_name; }
  int runId() const { return m_runId; }
  QString commandLine() const { return m_commandLine; }
  quint8 enabled() const { return m_enabled; }

  // Every argument followed by "~", the last "~" removed, trimmed at both ends.
  static QString joinArguments(int argc, char** argv);
  // A random id in [0, 2147483646].
  static int makeRunId();

  // The join (and heartbeat) line and the leave line of this run.
  QString joinLine() const;
  QString leaveLine() const;

  // Sends the text as one datagram to 127.0.0.1 at the port. Before init it
  // makes the object ready (as init("Unknown")) and sends nothing.
  void send(QString text);

 Q_SIGNALS:
  void debugSignal(QString text);

 public Q_SLOTS:
  void wd_join();
  void wd_leave();
  void wd_allSensors(QString text);
  void wd_warning(QString text);
  void wd_error(QString text);
  void wd_info(QString text);
  void timerTimeout();

 private:
  QString line(int kind, const QString& text) const;
  void stopTimer();

  QUdpSocket* m_socket = nullptr;
  QTimer* m_timer = nullptr;
  QString m_groupAddress;
  int m_port = 0;
  QString m_name;
  int m_runId = 0;
  QString m_commandLine;
  quint8 m_enabled = 0;
  int m_intervalMs = 10000;
};
