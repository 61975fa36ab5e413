/*
 * Sends UDP datagrams from one IPv4 socket shared by all callers. socket_fd returns the descriptor
 * without locking once it is open. When none is open, it opens one under m_open, so a failed open
 * is tried again by every later send. send takes a prepared sockaddr_in or builds one with
 * make_address.
 */
#include "vhall/udp_out.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cerrno>
#include <cstring>

namespace vhall {

namespace {

log4cplus::Logger logger() { return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("PAVR")); }

}  // namespace

udp_out::udp_out() { socket_fd(); }

udp_out::~udp_out() {
  const int fd = m_fd.load();
  if (fd >= 0) ::close(fd);
}

udp_out& udp_out::shared() {
  static udp_out* instance = new udp_out();  // never destroyed: senders may run until exit
  return *instance;
}

int udp_out::socket_fd() const {
  const int fd = m_fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  std::lock_guard<std::mutex> lock(m_open);
  // Checked again under the lock: another thread may have opened the socket while this one waited,
  // and a second open would leak a descriptor.
  if (m_fd.load(std::memory_order_relaxed) >= 0) return m_fd.load(std::memory_order_relaxed);
  const int opened = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (opened < 0) {
    const int error = errno;
    if (!m_failure_logged) {
      m_failure_logged = true;
      LOG4CPLUS_ERROR(logger(), "udp_out::send(): ERROR: cannot open a UDP socket: "
                                    << std::strerror(error) << "; sends fail until one opens");
    }
    return -1;
  }
  if (m_failure_logged) {
    m_failure_logged = false;
    LOG4CPLUS_INFO(logger(), "udp_out::send(): UDP socket open again");
  }
  // The release store pairs with the acquire load at the top, so a thread that sees the descriptor
  // without locking sees a socket that is fully opened.
  m_fd.store(opened, std::memory_order_release);
  return opened;
}

bool udp_out::make_address(const std::string& host, std::uint16_t port, sockaddr_in& out) {
  if (port == 0) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

bool udp_out::send(const sockaddr_in& to, const char* data, std::size_t size) const {
  if (data == nullptr && size != 0) return false;
  const int fd = socket_fd();
  if (fd < 0) return false;
  ssize_t sent;
  do {
    // Retried while a signal interrupts it; MSG_NOSIGNAL keeps a failing send from raising
    // SIGPIPE.
    sent = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  // A refused port reported from an earlier send is not this send's failure.
  if (sent < 0 && errno == ECONNREFUSED) return true;
  return sent == static_cast<ssize_t>(size);
}

bool udp_out::send(const std::string& host, std::uint16_t port, const char* data, std::size_t size) const {
  sockaddr_in to;
  if (!make_address(host, port, to)) return false;
  return send(to, data, size);
}

}  // namespace vhall
