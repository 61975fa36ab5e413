#pragma once
// Captured Qt and log4cplus messages, waits that keep the Qt event loop
// running, and a raw loopback connection whose descriptor the test hands over.

#include <QCoreApplication>
#include <QString>
#include <QtGlobal>

#include <log_capture/log_capture.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pingpos_test {

// Qt debug, warning and critical messages while in scope.
class QtMessages {
 public:
  QtMessages() { m_previous = qInstallMessageHandler(&QtMessages::handler); }
  ~QtMessages() {
    qInstallMessageHandler(m_previous);
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
  }
  static std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex());
    return lines();
  }
  static int count(const std::string& text) {
    int n = 0;
    for (const auto& l : all()) n += l == text;
    return n;
  }
  static int countPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& l : all()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

 private:
  static void handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().push_back(text.toStdString());
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  QtMessageHandler m_previous = nullptr;
};

// The events of one log4cplus logger while in scope.
using log_capture::LogCapture;

// Runs the event loop until the condition holds; false after the timeout.
inline bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the event loop for a while.
inline void pumpFor(std::chrono::milliseconds duration) {
  pumpUntil([] { return false; }, duration);
}

// A connected descriptor to 127.0.0.1:port that nothing in the test owns
// (the object it is handed to does), or -1.
inline int rawConnect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace pingpos_test
