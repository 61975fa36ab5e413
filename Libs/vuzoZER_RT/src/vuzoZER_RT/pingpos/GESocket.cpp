/*
 * Keeps one process-wide QTcpSocket pointer behind a mutex, plus CTCPCommThread, a sender. Its
 * process() loop sleeps on a condition variable until addPackage queues bytes or stop is called,
 * then drains the queue front first through sendPackage. Each package is written once, then waited
 * on in short slices. A retry delay shared by every sender grows on failure and drops to 25 ms on
 * success. CGECommThread and CGridEngine take sockets over as children and record their error,
 * host-found and connected signals as flags; CGridEngineTCP only keeps such flags.
 */
#include "vuzoZER_RT/pingpos/GESocket.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QString>
#include <QTcpSocket>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

std::mutex gGESocketMutex;
QTcpSocket* gGESocket = nullptr;

// Global, so one sender's failures lengthen the retry wait of every sender and one success
// shortens it for all.
std::atomic<int> gRetryDelayMs{500};

// Slice of a write wait: a stop is seen within this time.
constexpr int kWaitSliceMs = 50;

void debugText(const QString& text) { qDebug().noquote() << text; }

// Takes `socket` over as `held` (child of the owner; an earlier one is
// deleted) and connects its state signals to the owner's slots.
template <class Owner, class ConnectedSlot>
void adoptSocket(Owner* owner, QTcpSocket*& held, QTcpSocket* socket, ConnectedSlot onConnected) {
  // Passing the held socket again changes nothing. Passing null deletes the held one and leaves
  // none.
  if (held == socket) return;
  delete held;
  held = socket;
  if (!socket) return;
  // As a child, the socket is deleted along with its owner.
  socket->setParent(owner);
  QObject::connect(socket, &QAbstractSocket::errorOccurred, owner, &Owner::error);
  QObject::connect(socket, &QAbstractSocket::hostFound, owner, &Owner::hostFound);
  QObject::connect(socket, &QAbstractSocket::connected, owner, onConnected);
}

}  // namespace

// ---- the process-wide grid-engine socket ----

void releaseGESocket() {
  QTcpSocket* socket = nullptr;
  {
    std::lock_guard<std::mutex> lock(gGESocketMutex);
    // Cleared under the lock and deleted outside it, so geSocket callers do not wait on the
    // deletion.
    socket = std::exchange(gGESocket, nullptr);
  }
  delete socket;
}

void setGESocket(QTcpSocket* socket) {
  QTcpSocket* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(gGESocketMutex);
    previous = std::exchange(gGESocket, socket);
  }
  // Setting the same pointer again must not delete the socket now held.
  if (previous != socket) delete previous;
}

QTcpSocket* geSocket() {
  std::lock_guard<std::mutex> lock(gGESocketMutex);
  // The lock covers only reading the pointer, not later use of the socket.
  return gGESocket;
}

// ---- CTCPCommThread ----

CTCPCommThread::CTCPCommThread(QObject* parent) : QObject(parent) {}

CTCPCommThread::~CTCPCommThread() {
  stop();
  // A descriptor still owned was never handed to a QTcpSocket, so it is closed here. Once handed
  // over, the socket object closes it.
  if (m_descriptorOwned) ::close(static_cast<int>(m_descriptor));
}

int CTCPCommThread::retryDelayMs() { return gRetryDelayMs.load(); }
void CTCPCommThread::setRetryDelayMs(int milliseconds) { gRetryDelayMs.store(milliseconds); }

void CTCPCommThread::setSocketDescriptor(qintptr descriptor) {
  // Replacing an owned descriptor closes the old one. A negative value means none and is never
  // closed.
  if (m_descriptorOwned && descriptor != m_descriptor) ::close(static_cast<int>(m_descriptor));
  m_descriptor = descriptor;
  m_descriptorOwned = descriptor >= 0;
}

void CTCPCommThread::addPackage(const QByteArray& package) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_packages.push_back(package);
  // Each package adds one wake-up. send_data drains the whole queue, so later wake-ups find it
  // empty and return at once.
  ++m_work;
  m_wake.notify_all();
}

void CTCPCommThread::stop() {
  // Notified under the lock: the owner may destroy the object as soon as
  // the waiting thread has seen the stop.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stop = true;
  m_wake.notify_all();
}

std::size_t CTCPCommThread::queuedPackages() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_packages.size();
}

void CTCPCommThread::connectToServer() {
  if (m_descriptor < 0) {
    debugText("CTCPCommThread::connectToServer - ERROR - Socket descriptor not set. Unable to connect.");
    return;
  }
  // Also returns when an earlier waitForConnected failed, since that socket was still kept as
  // m_socket.
  if (m_socket) return;  // the descriptor has its socket object already
  auto* socket = new QTcpSocket(this);
  // On failure the descriptor stays owned, so the destructor or the next setSocketDescriptor
  // closes it.
  if (!socket->setSocketDescriptor(m_descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
    delete socket;
    debugText("CTCPCommThread::connectToServer - WARNING - socket desc failed");
    return;
  }
  m_descriptorOwned = false;  // the socket object closes it from now on
  m_socket = socket;
  if (!socket->waitForConnected(1000)) {
    debugText("CTCPCommThread::connectToServer - ERROR - Could not connect to socket");
    return;
  }
  debugText("CTCPCommThread::connectToServer - INFO - Connectet to " + QString::number(m_descriptor));
  // The disconnected relay is connected only after a successful connection wait.
  connect(socket, &QTcpSocket::disconnected, this, &CTCPCommThread::disconnected);
}

void CTCPCommThread::process() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // Stop is checked before work, so packages still queued at a stop are not sent.
      m_wake.wait(lock, [this] { return m_stop || m_work > 0; });
      if (m_stop) return;
      --m_work;
    }
    send_data();
  }
}

void CTCPCommThread::send_data() {
  for (;;) {
    QByteArray package;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop || m_packages.empty()) return;
      package = m_packages.front();
    }
    switch (sendPackage(package)) {
      case SendResult::Sent: {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_packages.pop_front();
        // The next package is written fresh. On NotConnected or Stopped the flag keeps its value,
        // so a head already written is only waited on next time.
        m_headWritten = false;
        break;
      }
      case SendResult::Failed:
        break;  // stays first and is tried again
      case SendResult::NotConnected:
      case SendResult::Stopped:
        return;
    }
  }
}

bool CTCPCommThread::socketConnected() const {
  return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

CTCPCommThread::SendResult CTCPCommThread::sendPackage(const QByteArray& package) {
  if (!socketConnected()) {
    debugText("CTCPCommThread::send_data(): Problem transferring data. TCP socket not conneted.");
    return SendResult::NotConnected;
  }
  // The bytes go into the socket once; a failed attempt waits for the same
  // bytes again instead of queueing a second copy behind the first.
  if (!m_headWritten) {
    // A short write counts as not connected, and the whole head is written again on the next send.
    if (m_socket->write(package) != package.size()) return SendResult::NotConnected;
    m_headWritten = true;
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (m_stop) return SendResult::Stopped;
    if (!socketConnected()) return SendResult::NotConnected;
    const bool written = waitWritten();
    if (socketConnected()) m_socket->flush();
    if (written) {
      // A success resets the shared delay to 25 ms. Each failed wait multiplies it by 1.75, up to
      // kMaxRetryDelayMs: 25, 43, 75, 131 ms.
      gRetryDelayMs = 25;
      debugText("CTCPCommThread::send_data(): Wrote " + QString::number(package.size()) + " bytes of data");
      // Post-increment: after a reset to 0, the message appears again on the 1002nd success.
      if (m_successReporting && m_successCount++ > 1000) {
        debugText("VuzoZer_Qt::CTCPCommThread(): Transmit of data to Grid Engine successful.");
        m_successCount = 0;
      }
      // Progress characters: "-" for a sent package, "+" for a failed wait, "S" for a delay held
      // at its cap.
      progress("-");
      return SendResult::Sent;
    }
    progress("+");
    if (m_stop || !sleepUnlessStopped(gRetryDelayMs)) return SendResult::Stopped;
    int delay = static_cast<int>(static_cast<float>(gRetryDelayMs) * 1.75f);
    if (delay > kMaxRetryDelayMs) {
      delay = kMaxRetryDelayMs;
      progress("S");
    }
    gRetryDelayMs = delay;
  }
  debugText("CTCPCommThread::send_data(): Problem transferring data. Max failed transmit attempts for package reached.");
  return SendResult::Failed;
}

bool CTCPCommThread::waitWritten() {
  QElapsedTimer timer;
  timer.start();
  while (m_socket->bytesToWrite() > 0) {
    // The whole wait is bounded by m_writeWaitMs, and each slice by kWaitSliceMs. Returns true
    // only once every byte has left the socket buffer.
    const qint64 left = m_writeWaitMs - timer.elapsed();
    if (m_stop || !socketConnected() || left <= 0) return false;
    m_socket->waitForBytesWritten(static_cast<int>(std::min<qint64>(left, kWaitSliceMs)));
  }
  return true;
}

bool CTCPCommThread::sleepUnlessStopped(int milliseconds) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // wait_for with a predicate returns true when the stop was seen, so the result is negated: false
  // means stopped. Wake-ups from addPackage do not end the sleep early.
  return !m_wake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stop.load(); });
}

void CTCPCommThread::progress(const char* character) const {
  if (m_progressCharacters) debugText(character);
}

void CTCPCommThread::disconnected() {
  debugText("CTCPCommThread::disconnected - INFO - tcp" + QString::number(m_descriptor) + " is closing");
  // Both a closing connection and a socket error end the sender through finished.
  Q_EMIT finished();
}

void CTCPCommThread::socketError(QAbstractSocket::SocketError code) {
  debugText("CTCPCommThread::socketError -" + QString::number(code) + " " +
            (m_socket ? m_socket->errorString() : QString()));
  Q_EMIT finished();
}

// ---- CGECommThread ----

CGECommThread::CGECommThread(QObject* parent) : QThread(parent) {}

void CGECommThread::setSocket(QTcpSocket* socket) {
  adoptSocket(this, m_socket, socket, &CGECommThread::isConnected);
}

void CGECommThread::error(QAbstractSocket::SocketError) {
  m_error = true;
  debugText("VuzoZer_Qt::CGECommThread():error(): Socket error occured" +
            (m_socket ? m_socket->errorString() : QString()));
}

void CGECommThread::hostFound() { m_hostFound = true; }

void CGECommThread::isConnected() {
  m_connected = true;
  // LowDelayOption disables Nagle's algorithm so small packages go out at once.
  if (m_socket) m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

// ---- CGridEngine ----

CGridEngine::CGridEngine(QObject* parent) : QObject(parent) {}

void CGridEngine::setSocket(QTcpSocket* socket) { adoptSocket(this, m_socket, socket, &CGridEngine::isConnected); }

void CGridEngine::ShutdownGE() {
  debugText("Shutting down GE Socket");
  if (m_usesSharedSocket) {
    releaseGESocket();
  } else if (m_socket) {
    m_socket->close();
    // The pointer is cleared first, and deleteLater leaves the deletion to the event loop, so a
    // signal of this socket being handled now does not meet a deleted object.
    std::exchange(m_socket, nullptr)->deleteLater();
  }
}

void CGridEngine::error(QAbstractSocket::SocketError code) {
  m_error = true;
  m_lastError = code;
}

void CGridEngine::hostFound() { m_hostFound = true; }

void CGridEngine::isConnected() {
  m_connected = true;
  if (m_socket) m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

// Relays the finish as GEFinished.
void CGridEngine::GEFinishedCannon() { Q_EMIT GEFinished(); }

// ---- CGridEngineTCP ----

CGridEngineTCP::CGridEngineTCP(QObject* parent) : QObject(parent) {}

void CGridEngineTCP::error(QAbstractSocket::SocketError code) {
  m_error = true;
  m_lastError = code;
}

void CGridEngineTCP::hostFound() { m_hostFound = true; }

void CGridEngineTCP::connected() { m_connected = true; }
