#pragma once

#include <cstdint>
#include <string>

namespace vhall {

// Sends the text (all its bytes, no terminator) as one UDP datagram over
// IPv4, with an I/O context and a socket of its own; nothing is kept between
// calls, and calls from several threads are independent.
//
// With port 0 and an address that contains ':', the address is split there,
// both pieces trimmed: the host, then the port as a whole decimal number from
// 1 to 65535 (std::invalid_argument when the text is not such a number,
// std::out_of_range when it is outside that range). Otherwise the address is
// the host and the given port is used. The host must be a numeric IP address
// (no name lookup).
//
// True when sent; false when the host does not parse or the socket cannot
// open or send.
bool send_datagram(const std::string& text, const std::string& address, std::uint16_t port);

}  // namespace vhall
