#pragma once
// One IPv4 UDP socket that any thread may send from: a send is one sendto()
// on a datagram socket, which the kernel carries out whole, so concurrent
// senders need no lock. Used by every part of processing that writes
// sentences and records to local ports from threads without a Qt event loop.
//
// A socket that cannot be opened (no descriptor left, say) is opened again
// by a later send: the sender is never lost for the rest of the process. The
// failure is logged once, and again only after a socket has opened since.

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

  // One datagram of the bytes; false when the address does not parse, no
  // socket is open and none opens now, or the kernel refuses the send (no
  // listener is not an error for UDP).
  bool send(const sockaddr_in& to, const char* data, std::size_t size) const;
  bool send(const std::string& host, std::uint16_t port, const char* data, std::size_t size) const;
  bool send(const std::string& host, std::uint16_t port, const std::string& bytes) const {
    return send(host, port, bytes.data(), bytes.size());
  }

  bool valid() const { return m_fd.load(std::memory_order_acquire) >= 0; }

 private:
  // The open socket, opening it when there is none; -1 when that fails.
  int socket_fd() const;

  mutable std::atomic<int> m_fd{-1};
  mutable std::mutex m_open;         // one opener at a time
  mutable bool m_failure_logged = false;  // under m_open
};

}  // namespace vhall
