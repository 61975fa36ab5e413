/*
 * Sends one UDP datagram through a socket made for the call, and splits a "host:port" address when
 * no port is given.
 */
#include "vhall/udp_sender.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <stdexcept>

#include "pusocktcp/split_trimmed.h"
#include "vhall/udp_split.h"

namespace vhall {

namespace {

// The whole text as a decimal port, 1 to 65535.
std::uint16_t parse_port(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("send_datagram: no port number");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("send_datagram: port is not a number: " + text);
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits fails before value can overflow; "0" and
    // "00" fail just below.
    if (value > 65535) throw std::out_of_range("send_datagram: port out of range: " + text);
  }
  if (value == 0) throw std::out_of_range("send_datagram: port out of range: " + text);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool send_datagram(const std::string& text, const std::string& address, std::uint16_t port) {
  std::string host = address;
  if (port == 0 && address.find(':') != std::string::npos) {
    const std::vector<std::string> parts = split(address, ':');
    host = wexa::pusocktcp::trim(parts.empty() ? std::string() : parts[0]);
    port = parse_port(wexa::pusocktcp::trim(parts.size() > 1 ? parts[1] : std::string()));
  }
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return false;

  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  socket.open(boost::asio::ip::udp::v4(), ec);
  if (ec) return false;
  // The error-code overloads report failure through ec instead of throwing; the result of the
  // close does not change the return value.
  socket.send_to(boost::asio::buffer(text), boost::asio::ip::udp::endpoint(ip, port), 0, ec);
  const bool sent = !ec;
  socket.close(ec);
  return sent;
}

}  // namespace vhall
