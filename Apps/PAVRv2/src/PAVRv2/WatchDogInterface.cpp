/*
 * Sends heartbeat and status lines over UDP to a watchdog on the local host. init creates the
 * socket and a repeating timer, and each timeout resends the join line as the heartbeat. The wd_
 * calls send lines tagged by kind, and the destructor sends a leave line once a socket exists.
 * Every line starts with "$VHWDG", its kind and a run id drawn anew at each init.
 */
#include "PAVRv2/WatchDogInterface.h"

#include <QHostAddress>
#include <QTimer>
#include <QUdpSocket>

#include <random>

namespace {

const QString kWatchdogPrefix = QStringLiteral("$VHWDG");

}  // namespace

CWatchDogInterface::CWatchDogInterface(QObject* parent) : QObject(parent) {}

CWatchDogInterface::~CWatchDogInterface() {
  // Without a socket there is nobody to tell: nothing was ever sent.
  if (m_socket) send(leaveLine());
  stopTimer();
}

void CWatchDogInterface::init(QString name) {
  // A repeated call keeps the socket and timer but takes a new run id and name, restarting the
  // heartbeat.
  if (!m_socket) m_socket = new QUdpSocket(this);
  if (!m_timer) {
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &CWatchDogInterface::timerTimeout);
  }
  m_timer->setInterval(m_intervalMs);
  m_timer->start();
  m_runId = makeRunId();
  m_name = name;
}

void CWatchDogInterface::setHeartbeatInterval(int ms) {
  m_intervalMs = ms;
  // Without a timer the interval takes effect at the next init.
  if (m_timer) m_timer->setInterval(ms);
}

QString CWatchDogInterface::joinArguments(int argc, char** argv) {
  QString joined;
  // Stops at the first null argument; {"pavr", "-name", "A"} gives "pavr~-name~A".
  for (int i = 0; i < argc && argv && argv[i]; ++i) joined += QString::fromLocal8Bit(argv[i]) + "~";
  joined.chop(1);
  return joined.trimmed();
}

int CWatchDogInterface::makeRunId() {
  std::random_device device;
  std::mt19937 engine(device());
  std::uniform_real_distribution<double> uniform(0.0, 2147483647.0);
  const double value = uniform(engine);
  // The distribution may round up to its upper end.
  return value >= 2147483647.0 ? 2147483646 : static_cast<int>(value);
}

QString CWatchDogInterface::joinLine() const {
  // One multi-argument substitution: a "%" in the name or command line stays text.
  return QStringLiteral("%1,1,%2,20,%3,%4,%5,Running*aa\n")
      .arg(kWatchdogPrefix, QString::number(static_cast<uint>(m_runId)), m_name, m_commandLine,
           QString::number(m_enabled));
}

QString CWatchDogInterface::leaveLine() const {
  return QStringLiteral("%1,2,%2\n").arg(kWatchdogPrefix, QString::number(static_cast<uint>(m_runId)));
}

QString CWatchDogInterface::line(int kind, const QString& text) const {
  // Unlike the join and leave lines, these lines get no line feed.
  return QStringLiteral("%1,%2,%3,%4")
      .arg(kWatchdogPrefix, QString::number(kind), QString::number(static_cast<uint>(m_runId)), text);
}

void CWatchDogInterface::send(QString text) {
  // Without a socket this message is dropped; init("Unknown") creates the socket and starts the
  // heartbeat instead.
  if (!m_socket) {
    init("Unknown");
    return;
  }
  // A send that fails (no listener, socket error) is not reported: the next heartbeat follows as usual.
  m_socket->writeDatagram(text.toLocal8Bit(), QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(m_port));
  m_socket->flush();
}

void CWatchDogInterface::stopTimer() {
  if (!m_timer) return;
  m_timer->stop();
  // The timer is deleted, so a later init builds a new one.
  delete m_timer;
  m_timer = nullptr;
}

void CWatchDogInterface::wd_join() { send(joinLine()); }

void CWatchDogInterface::wd_leave() {
  // The socket stays, so the destructor sends a second leave line.
  send(leaveLine());
  stopTimer();
}

// Kinds 3 to 6 are info, warning, error and all sensors.
void CWatchDogInterface::wd_allSensors(QString text) { send(line(6, text)); }
void CWatchDogInterface::wd_warning(QString text) { send(line(4, text)); }
void CWatchDogInterface::wd_error(QString text) { send(line(5, text)); }
void CWatchDogInterface::wd_info(QString text) { send(line(3, text)); }

void CWatchDogInterface::timerTimeout() { send(joinLine()); }
