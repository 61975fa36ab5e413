#pragma once
// Socket wrappers that carry depth data to a grid engine over TCP, and the
// process-wide grid-engine socket.
//
// Ownership: a descriptor handed to CTCPCommThread belongs to it until its
// socket object takes it over (and closes it); every socket object is a child
// of the wrapper that holds it, so it is deleted exactly once.

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

class QTcpSocket;

// Releases the process-wide grid-engine socket: deletes it when there is one
// and clears the pointer; does nothing otherwise, however often it is called.
// The control object calls it on shut-down. Call it on the socket's thread.
void releaseGESocket();

// Installs a socket object as the process-wide grid-engine socket; it then
// belongs to the process-wide pointer (a socket installed earlier is
// released first). Nothing in the running process installs one.
void setGESocket(QTcpSocket* socket);
// The process-wide grid-engine socket, or null.
QTcpSocket* geSocket();

// Sends queued packages, in order, over a connected TCP socket built on a
// descriptor. `process` blocks until `stop` and so runs on a thread of its
// own; `connectToServer` must run on that same thread first.
class CTCPCommThread : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxAttempts = 50;
  static constexpr int kMaxRetryDelayMs = 500000;

  explicit CTCPCommThread(QObject* parent = nullptr);
  ~CTCPCommThread() override;

  // The connected descriptor to send on; the object owns it from here on.
  void setSocketDescriptor(qintptr descriptor);
  // Queues one package and wakes the sender (any thread).
  void addPackage(const QByteArray& package);
  // Ends `process`, an attempt in progress and a retry wait at once (any thread).
  void stop();

  // Sends every queued package while the socket is connected and no stop is
  // asked for. Returns when the list is empty, on stop, or at once (one debug
  // message) when there is no connected socket: the packages then stay
  // queued and the next package queued tries again.
  void send_data();

  std::size_t queuedPackages() const;
  void setSuccessReporting(bool on) { m_successReporting = on; }
  void setProgressCharacters(bool on) { m_progressCharacters = on; }
  // Longest wait for one attempt's bytes to leave (default 30000 ms).
  void setWriteWaitMs(int milliseconds) { m_writeWaitMs = milliseconds; }

  // The process-wide retry delay (500 ms at start, 25 ms after a success).
  static int retryDelayMs();
  static void setRetryDelayMs(int milliseconds);

 Q_SIGNALS:
  void finished();

 public Q_SLOTS:
  void connectToServer();
  void process();
  void disconnected();
  void socketError(QAbstractSocket::SocketError code);

 private:
  enum class SendResult { Sent, Failed, NotConnected, Stopped };
  SendResult sendPackage(const QByteArray& package);
  bool socketConnected() const;
  // Waits up to the write wait for the socket's pending bytes to leave;
  // false on time-out, disconnection or stop.
  bool waitWritten();
  // Sleeps up to `milliseconds`; false when a stop ended the sleep.
  bool sleepUnlessStopped(int milliseconds);
  void progress(const char* character) const;

  qintptr m_descriptor = -1;
  bool m_descriptorOwned = false;  // still ours: not yet taken over by m_socket
  QTcpSocket* m_socket = nullptr;  // child of this object
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;     // guards the list and the work count
  std::condition_variable m_wake;  // new work or stop
  std::deque<QByteArray> m_packages;
  int m_work = 0;
  bool m_headWritten = false;  // the first package is already in the socket's buffer
  int m_successCount = 0;
  bool m_successReporting = false;
  bool m_progressCharacters = false;
  int m_writeWaitMs = 30000;
};

// A thread object with a grid-engine socket and its state flags.
class CGECommThread : public QThread {
  Q_OBJECT

 public:
  explicit CGECommThread(QObject* parent = nullptr);
  // Takes the socket over (child of this object) and follows its signals.
  void setSocket(QTcpSocket* socket);
  QTcpSocket* socket() const { return m_socket; }
  bool isHostFound() const { return m_hostFound; }
  bool isSocketConnected() const { return m_connected; }
  bool hasError() const { return m_error; }

 public Q_SLOTS:
  void error(QAbstractSocket::SocketError code);
  void hostFound();
  void isConnected();

 private:
  QTcpSocket* m_socket = nullptr;
  bool m_hostFound = false;
  bool m_connected = false;
  bool m_error = false;
};

// Grid-engine socket of a processing module.
class CGridEngine : public QObject {
  Q_OBJECT

 public:
  explicit CGridEngine(QObject* parent = nullptr);
  // Takes the socket over (child of this object) and follows its signals.
  void setSocket(QTcpSocket* socket);
  QTcpSocket* socket() const { return m_socket; }
  // The module sends through the process-wide grid-engine socket.
  void setUsesSharedSocket(bool on) { m_usesSharedSocket = on; }
  bool isHostFound() const { return m_hostFound; }
  bool isSocketConnected() const { return m_connected; }
  bool hasError() const { return m_error; }
  QAbstractSocket::SocketError lastError() const { return m_lastError; }

 Q_SIGNALS:
  void GEFinished();

 public Q_SLOTS:
  void ShutdownGE();
  void error(QAbstractSocket::SocketError code);
  void hostFound();
  void isConnected();
  void GEFinishedCannon();

 private:
  QTcpSocket* m_socket = nullptr;
  bool m_usesSharedSocket = false;
  bool m_hostFound = false;
  bool m_connected = false;
  bool m_error = false;
  QAbstractSocket::SocketError m_lastError = QAbstractSocket::UnknownSocketError;
};

// State flags of a grid-engine TCP connection.
class CGridEngineTCP : public QObject {
  Q_OBJECT

 public:
  explicit CGridEngineTCP(QObject* parent = nullptr);
  bool isHostFound() const { return m_hostFound; }
  bool isSocketConnected() const { return m_connected; }
  bool hasError() const { return m_error; }
  QAbstractSocket::SocketError lastError() const { return m_lastError; }

 public Q_SLOTS:
  void error(QAbstractSocket::SocketError code);
  void hostFound();
  void connected();

 private:
  bool m_hostFound = false;
  bool m_connected = false;
  bool m_error = false;
  QAbstractSocket::SocketError m_lastError = QAbstractSocket::UnknownSocketError;
};
