#include "vhall/udp_out.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vhall {

udp_out::udp_out() { m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

udp_out::~udp_out() {
  if (m_fd >= 0) ::close(m_fd);
}

udp_out& udp_out::shared() {
  static udp_out* instance = new udp_out();  // never destroyed: senders may run until exit
  return *instance;
}

bool udp_out::make_address(const std::string& host, std::uint16_t port, sockaddr_in& out) {
  if (port == 0) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

bool udp_out::send(const sockaddr_in& to, const char* data, std::size_t size) const {
  if (m_fd < 0 || (data == nullptr && size != 0)) return false;
  ssize_t sent;
  do {
    sent = ::sendto(m_fd, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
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
