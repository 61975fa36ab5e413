// The grid-engine socket classes against loopback peers: the package sender
// (order, no duplicate bytes after a failed attempt, prompt stop under a peer
// that never reads, no spinning without a connection, one owner per
// descriptor), the socket state wrappers and the process-wide socket.

#include "TestSupport.h"

#include "vuzoZER_RT/pingpos/GESocket.h"

#include <netpeers/netpeers.h>

#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using pingpos_test::QtMessages;

// Byte i is (i * 7 + seed) & 0xFF, so seed 1 gives 1, 8, 15, ... and packages with different seeds
// differ. A shifted, lost or repeated byte therefore shows up when the bytes read are compared
// with the package.
QByteArray pattern(int size, int seed) {
  QByteArray b(size, Qt::Uninitialized);
  char* p = b.data();
  for (int i = 0; i < size; ++i) p[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return b;
}

// More than the kernel buffers of both ends of a loopback connection hold.
constexpr int kLargePackage = 32 * 1024 * 1024;

// fcntl with F_GETFD returns -1 on a closed descriptor, so this tells whether anything still holds
// fd open without reading or writing on it.
bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A sender on a thread of its own, connected on a descriptor to a peer.
class SenderRun {
 public:
  // A negative descriptor, either a failed rawConnect or a deliberate -1, leaves the sender
  // without one, and the no-connection test relies on that.
  explicit SenderRun(int descriptor) {
    sender = new CTCPCommThread;
    if (descriptor >= 0) sender->setSocketDescriptor(descriptor);
    // The sender moves before the thread starts. The two queued calls then run on that thread in
    // order: connectToServer first, then process.
    sender->moveToThread(&thread);
    // The thread's finished signal deletes the sender, so neither stop() nor the destructor
    // deletes it here.
    QObject::connect(&thread, &QThread::finished, sender, &QObject::deleteLater);
    thread.start();
    QMetaObject::invokeMethod(sender, &CTCPCommThread::connectToServer, Qt::QueuedConnection);
    QMetaObject::invokeMethod(sender, &CTCPCommThread::process, Qt::QueuedConnection);
  }
  // Stops the sender and its thread; the time it took.
  std::chrono::milliseconds stop() {
    // The time runs from before sender->stop() until the thread has ended. If wait gives up after
    // 20 s, the failed EXPECT records it and the longer time is still returned.
    const auto start = std::chrono::steady_clock::now();
    sender->stop();
    thread.quit();
    EXPECT_TRUE(thread.wait(20000));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  // Only a thread still running is stopped, so a test that already called stop() does not stop it
  // a second time.
  ~SenderRun() {
    if (thread.isRunning()) stop();
  }

  QThread thread;
  CTCPCommThread* sender;  // deleted when the thread ends
};

class GESocketTest : public ::testing::Test {
 protected:
  // The retry delay is set through a static setter shared by every sender, so it is put back to
  // 500 ms after each test.
  void TearDown() override { CTCPCommThread::setRetryDelayMs(500); }
  // Starts a sender connected to `peer`.
  void connectSender() {
    // The connected descriptor goes to the sender and accept returns the listener's end as peer.
    // ASSERT_TRUE here only leaves this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    run = std::make_unique<SenderRun>(pingpos_test::rawConnect(listener.port()));
    peer = listener.accept(5000ms);
    ASSERT_TRUE(peer.valid());
  }

  QtMessages messages;
  netpeers::tcp_listener listener;
  netpeers::tcp_stream peer;
  std::unique_ptr<SenderRun> run;
};

TEST_F(GESocketTest, SenderDeliversPackagesInOrderOnce) {
  ASSERT_NO_FATAL_FAILURE(connectSender());
  run->sender->setSuccessReporting(true);

  const QByteArray a = pattern(100, 1), b = pattern(300000, 2), c = pattern(7, 3);
  for (const QByteArray& p : {a, b, c}) run->sender->addPackage(p);
  // The peer reads exactly the total of the three sizes, and the bytes must equal a + b + c in
  // that order.
  const std::string got = peer.read_exact(a.size() + b.size() + c.size(), 10000ms);
  EXPECT_EQ(QByteArray::fromStdString(got), a + b + c);
  // The queue count can lag the bytes on the wire, so the loop is pumped until it reaches zero
  // before the sender stops.
  EXPECT_TRUE(pingpos_test::pumpUntil([&] { return run->sender->queuedPackages() == 0; }, 5000ms));
  run->stop();
  // An empty string means no byte beyond a + b + c arrived within 200 ms, so nothing was sent
  // twice.
  EXPECT_EQ(peer.read_exact(1, 200ms), "");  // nothing more
  EXPECT_EQ(CTCPCommThread::retryDelayMs(), 25);
  // A single log line for the 300000-byte package means it was reported as written once.
  EXPECT_EQ(QtMessages::count("CTCPCommThread::send_data(): Wrote 300000 bytes of data"), 1);
}

TEST_F(GESocketTest, FailedAttemptsDoNotSendThePackageTwice) {
  ASSERT_NO_FATAL_FAILURE(connectSender());
  // The 100 ms retry delay and 200 ms write wait make attempts fail within seconds. During that
  // time the 32 MiB package fills both kernel buffers and the peer reads nothing.
  CTCPCommThread::setRetryDelayMs(100);
  run->sender->setWriteWaitMs(200);
  run->sender->setProgressCharacters(true);

  const QByteArray package = pattern(kLargePackage, 9);
  run->sender->addPackage(package);
  // The peer reads nothing until attempts have failed.
  ASSERT_TRUE(pingpos_test::pumpUntil([] { return QtMessages::count("+") >= 2; }, 10000ms));
  const std::string got = peer.read_exact(static_cast<std::size_t>(package.size()), 20000ms);
  // Full byte equality means no retry resent bytes that had already been written. On a mismatch
  // the number of bytes read is printed.
  EXPECT_TRUE(QByteArray::fromStdString(got) == package) << got.size() << " bytes read";
  EXPECT_TRUE(pingpos_test::pumpUntil([&] { return run->sender->queuedPackages() == 0; }, 10000ms));
  EXPECT_EQ(peer.read_exact(1, 300ms), "");
  // Exactly one "-" line is expected for the one package.
  EXPECT_EQ(QtMessages::count("-"), 1);
}

TEST_F(GESocketTest, StopIsPromptUnderAPeerThatNeverReads) {
  ASSERT_NO_FATAL_FAILURE(connectSender());
  // The peer never reads, so the large package cannot complete and the small one stays queued
  // behind it.
  run->sender->addPackage(pattern(kLargePackage, 4));
  run->sender->addPackage(pattern(10, 5));
  std::this_thread::sleep_for(300ms);  // the first attempt waits for the peer
  EXPECT_LT(run->stop(), 2000ms);      // an attempt alone may wait 30 s
  // The peer seeing the connection close shows that the socket ended with the sender.
  EXPECT_TRUE(peer.wait_closed(5000ms));  // the socket is closed with the sender
}

TEST_F(GESocketTest, WithoutConnectionPackagesWaitAndNothingSpins) {
  // With -1, connectToServer only logs its error, so every package stays queued.
  run = std::make_unique<SenderRun>(-1);
  for (int i = 0; i < 3; ++i) run->sender->addPackage(pattern(10, i));
  pingpos_test::pumpFor(300ms);
  EXPECT_EQ(run->sender->queuedPackages(), 3u);
  EXPECT_EQ(QtMessages::count(
                "CTCPCommThread::connectToServer - ERROR - Socket descriptor not set. Unable to connect."),
            1);
  // One try per package queued, not a loop.
  EXPECT_LE(QtMessages::count("CTCPCommThread::send_data(): Problem transferring data. TCP socket not conneted."), 3);
  EXPECT_LT(run->stop(), 2000ms);
}

TEST_F(GESocketTest, PeerClosingEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(connectSender());
  // Waiting for the connect line makes sure the sender's socket exists before the peer closes.
  ASSERT_TRUE(pingpos_test::pumpUntil(
      [] { return QtMessages::countPrefix("CTCPCommThread::connectToServer - INFO - Connectet to ") == 1; }, 5000ms));
  std::atomic<bool> finished{false};
  // The lambda has no context object, so it runs on the sender's thread, which is why the flag is
  // atomic.
  QObject::connect(run->sender, &CTCPCommThread::finished, [&] { finished = true; });
  peer.close();
  // The sender sees the end when it next sends.
  ASSERT_TRUE(pingpos_test::pumpUntil(
      [&] {
        // A package is added whenever the queue is empty, so sends keep happening until one meets
        // the closed connection and logs the error.
        if (run->sender->queuedPackages() == 0) run->sender->addPackage(pattern(10, 1));
        return QtMessages::count(
                   "CTCPCommThread::send_data(): Problem transferring data. TCP socket not conneted.") >= 1;
      },
      10000ms));
  EXPECT_LT(run->stop(), 2000ms);
  EXPECT_TRUE(finished);
  EXPECT_EQ(QtMessages::countPrefix("CTCPCommThread::disconnected - INFO - tcp"), 1);
}

TEST_F(GESocketTest, DescriptorHasOneOwner) {
  // Never connected: the sender closes the descriptor it was given.
  const int unused = pingpos_test::rawConnect(listener.port());
  ASSERT_GE(unused, 0);
  netpeers::tcp_stream peer1 = listener.accept(5000ms);
  {
    CTCPCommThread sender;
    sender.setSocketDescriptor(unused);
    EXPECT_TRUE(descriptorOpen(unused));
  }
  EXPECT_FALSE(descriptorOpen(unused));
  EXPECT_TRUE(peer1.wait_closed(5000ms));

  // Connected: its socket object closes it, once.
  const int used = pingpos_test::rawConnect(listener.port());
  ASSERT_GE(used, 0);
  netpeers::tcp_stream peer2 = listener.accept(5000ms);
  {
    CTCPCommThread sender;
    sender.setSocketDescriptor(used);
    sender.connectToServer();
    // The second call must not create a second socket object on the same descriptor. A single
    // connect line shows this, and after the scope the descriptor is closed.
    sender.connectToServer();  // no second socket object on the same descriptor
    EXPECT_EQ(QtMessages::countPrefix("CTCPCommThread::connectToServer - INFO - Connectet to "), 1);
  }
  EXPECT_FALSE(descriptorOpen(used));
  EXPECT_TRUE(peer2.wait_closed(5000ms));
}

TEST_F(GESocketTest, ReleaseGESocketDeletesOnceAndOtherwiseDoesNothing) {
  // Releasing while no socket is set must do nothing, even twice.
  releaseGESocket();
  releaseGESocket();
  EXPECT_EQ(geSocket(), nullptr);

  auto* socket = new QTcpSocket;
  int destroyed = 0;
  QObject::connect(socket, &QObject::destroyed, [&] { ++destroyed; });
  setGESocket(socket);
  EXPECT_EQ(geSocket(), socket);
  releaseGESocket();
  // Deletion is checked right after the call without pumping, so the release deletes the socket at
  // once. The second release deletes nothing more.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(geSocket(), nullptr);
  releaseGESocket();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(GESocketTest, StateWrappersFollowTheirSocket) {
  CGECommThread thread;
  auto* good = new QTcpSocket;
  thread.setSocket(good);
  good->connectToHost(QHostAddress::LocalHost, listener.port());
  ASSERT_TRUE(good->waitForConnected(5000));
  EXPECT_TRUE(thread.isSocketConnected());
  EXPECT_FALSE(thread.hasError());
  // The connected socket is expected to carry LowDelayOption 1.
  EXPECT_EQ(good->socketOption(QAbstractSocket::LowDelayOption).toInt(), 1);

  CGECommThread refused;
  auto* bad = new QTcpSocket;
  refused.setSocket(bad);
  // The free port has no listener, so the connect is refused and the wrapper's error path runs.
  bad->connectToHost(QHostAddress::LocalHost, netpeers::free_tcp_port());
  EXPECT_FALSE(bad->waitForConnected(5000));
  EXPECT_TRUE(refused.hasError());
  EXPECT_FALSE(refused.isSocketConnected());
  // The logged line is the fixed text followed directly by the socket's errorString, with no
  // separator.
  EXPECT_EQ(QtMessages::count("VuzoZer_Qt::CGECommThread():error(): Socket error occured" +
                              bad->errorString().toStdString()),
            1);

  CGridEngine engine;
  auto* own = new QTcpSocket;
  engine.setSocket(own);
  own->connectToHost(QHostAddress::LocalHost, netpeers::free_tcp_port());
  EXPECT_FALSE(own->waitForConnected(5000));
  EXPECT_TRUE(engine.hasError());
  EXPECT_EQ(engine.lastError(), QAbstractSocket::ConnectionRefusedError);

  CGridEngineTCP tcp;
  QTcpSocket watched;
  // This wrapper is never given a socket; its state follows only the slots connected here to a
  // separate socket's signals.
  QObject::connect(&watched, &QAbstractSocket::connected, &tcp, &CGridEngineTCP::connected);
  QObject::connect(&watched, &QAbstractSocket::errorOccurred, &tcp, &CGridEngineTCP::error);
  watched.connectToHost(QHostAddress::LocalHost, listener.port());
  ASSERT_TRUE(watched.waitForConnected(5000));
  EXPECT_TRUE(tcp.isSocketConnected());
  EXPECT_FALSE(tcp.hasError());
}

TEST_F(GESocketTest, ShutdownGEReleasesEachSocketOnce) {
  CGridEngine engine;
  // QPointer becomes null when the socket is deleted, so the test can check the deletion without a
  // dangling pointer.
  QPointer<QTcpSocket> own = new QTcpSocket;
  engine.setSocket(own);
  int finished = 0;
  QObject::connect(&engine, &CGridEngine::GEFinished, [&] { ++finished; });
  engine.ShutdownGE();
  engine.ShutdownGE();
  EXPECT_EQ(engine.socket(), nullptr);
  // Deletion here may be deferred, so the loop is pumped, including DeferredDelete events. The log
  // line appears once per ShutdownGE call, but the socket goes once.
  EXPECT_TRUE(pingpos_test::pumpUntil([&] { return own.isNull(); }, 2000ms));
  EXPECT_EQ(QtMessages::count("Shutting down GE Socket"), 2);

  // Through the process-wide socket.
  CGridEngine shared;
  shared.setUsesSharedSocket(true);
  QPointer<QTcpSocket> process = new QTcpSocket;
  setGESocket(process);
  shared.ShutdownGE();
  // The shared socket is checked without pumping, so it is deleted during ShutdownGE. The second
  // call then finds nothing to release.
  EXPECT_TRUE(process.isNull());
  EXPECT_EQ(geSocket(), nullptr);
  shared.ShutdownGE();

  engine.GEFinishedCannon();
  // The count covers every GEFinished emitted since the connect, including during both ShutdownGE
  // calls on engine, and exactly one is expected.
  EXPECT_EQ(finished, 1);
}

}  // namespace
