#pragma once
// Test support for the subscription sender: one QCoreApplication for the
// program, a capture of the Qt log lines, UDP receivers that drain their
// socket on a thread of their own, and a sender with its lock and jobs in
// reach of the test.

#include "vuzoZER_RT/subscribe/DatagramSubscribe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace subscribe_test {

using namespace std::chrono_literals;

// One QCoreApplication for the whole program, as the process has one.
class QtApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "subscribe_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
  }
};

// Collects the Qt log lines of every thread while it exists.
class QtLogCapture {
 public:
  QtLogCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    current() = this;
    m_previous = qInstallMessageHandler(&QtLogCapture::handler);
  }
  ~QtLogCapture() {
    qInstallMessageHandler(m_previous);
    std::lock_guard<std::mutex> lock(mutex());
    current() = nullptr;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex());
    return m_lines;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines()) n += l == text;
    return n;
  }
  int countPrefix(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : lines()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  bool waitFor(const std::string& text, int times = 1, std::chrono::milliseconds timeout = 10s) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (count(text) < times) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static QtLogCapture*& current() {
    static QtLogCapture* c = nullptr;
    return c;
  }
  static void handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> lock(mutex());
    if (current() != nullptr) current()->m_lines.push_back(text.toStdString());
  }

  QtMessageHandler m_previous = nullptr;
  std::vector<std::string> m_lines;
};

// One received datagram.
struct Received {
  std::string bytes;
  std::string to;  // destination address (with any-address receivers)
};

// A UDP socket with a large receive buffer, drained by its own thread so that
// bursts do not overflow it. Bound to 127.0.0.1 on an ephemeral port, or to
// the any-address (then each datagram's destination address is kept).
class UdpCollector {
 public:
  explicit UdpCollector(bool anyAddress = false) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    int size = 4 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int on = 1;
    ::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
  }
  ~UdpCollector() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  UdpCollector(const UdpCollector&) = delete;
  UdpCollector& operator=(const UdpCollector&) = delete;

  uint16_t port() const { return m_port; }
  std::vector<Received> all() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  std::vector<std::string> bytes() const {
    std::vector<std::string> out;
    for (const Received& r : all()) out.push_back(r.bytes);
    return out;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
  }
  // Waits until at least n datagrams are in.
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_received.size() >= n; });
  }
  // Whatever arrives within the time (for "nothing more comes").
  std::vector<std::string> settle(std::chrono::milliseconds quiet = 150ms) const {
    std::this_thread::sleep_for(quiet);
    return bytes();
  }

 private:
  void run() {
    std::vector<char> buf(70000);
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char control[256];
      iovec io{buf.data(), buf.size()};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(m_fd, &m, 0);
      if (n < 0) continue;
      Received r;
      r.bytes.assign(buf.data(), static_cast<size_t>(n));
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          const auto* info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
          char text[INET_ADDRSTRLEN] = {};
          ::inet_ntop(AF_INET, &info->ipi_addr, text, sizeof text);
          r.to = text;
        }
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      m_received.push_back(std::move(r));
      m_cv.notify_all();
    }
  }

  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<Received> m_received;
  std::thread m_thread;
};

// The sender with its lock and jobs in reach of the test.
class TestSender : public CDatagramSubscribe {
 public:
  TestSender(uint16_t type, uint16_t serial, QObject* owner = nullptr) : CDatagramSubscribe(type, serial, owner) {}
  using CDatagramSubscribe::subscriptionLock;
  using CDatagramSubscribe::workerThread;

  // initJob on the sender's own thread, waited for.
  void start() { QMetaObject::invokeMethod(this, &CDatagramSubscribe::initJob, Qt::BlockingQueuedConnection); }
  // stopJob on the sender's own thread, waited for: no repeat tick after it.
  void stopTimer() { QMetaObject::invokeMethod(this, &CDatagramSubscribe::stopJob, Qt::BlockingQueuedConnection); }
  // Runs on the sender's thread and waits: every job queued before it is done.
  void sync() { QMetaObject::invokeMethod(this, [] {}, Qt::BlockingQueuedConnection); }
};

// Holds a lock on a thread of its own (a timed mutex must not be tried by
// the thread that holds it) until destroyed or released.
class LockHolder {
 public:
  explicit LockHolder(std::timed_mutex& m) : m_thread([this, &m] {
    std::unique_lock<std::timed_mutex> held(m);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_held = true;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_release; });
  }) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_held; });
  }
  ~LockHolder() { release(); }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_release = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_held = false;
  bool m_release = false;
  std::thread m_thread;
};

inline QByteArray bytesOf(const std::string& s) { return QByteArray(s.data(), static_cast<int>(s.size())); }

}  // namespace subscribe_test
