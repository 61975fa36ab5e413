#pragma once
// One IPv4 UDP socket that any thread may send from: a send is one sendto()
// on a datagram socket, which the kernel carries out whole, so concurrent
// senders need no lock. Used by every part of processing that writes
// sentences and records to local ports from threads without a Qt event loop.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vhall {

class udp_out {
 public:
  udp_out();
  ~udp_out();
  udp_out(const udp_out&) = delete;
  udp_out& operator=(const udp_out&) = delete;

  // The process-wide sender (made on first use, never destroyed).
  static udp_out& shared();

  // A numeric IPv4 host and a port as a socket address; false when the host
  // is not a dotted IPv4 address or the port is 0.
  static bool make_address(const std::string& host, std::uint16_t port, sockaddr_in& out);

  // One datagram of the bytes; false when the address does not parse, the
  // socket is not open or the kernel refuses the send (no listener is not
  // an error for UDP).
  bool send(const sockaddr_in& to, const char* data, std::size_t size) const;
  bool send(const std::string& host, std::uint16_t port, const char* data, std::size_t size) const;
  bool send(const std::string& host, std::uint16_t port, const std::string& bytes) const {
    return send(host, port, bytes.data(), bytes.size());
  }

  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

}  // namespace vhall
