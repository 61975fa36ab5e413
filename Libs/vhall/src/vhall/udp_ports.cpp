/*
 * Derives a sounder's local port from its model, serial number and port kind: model 50, serial 3,
 * kind 2 gives 10 x 1200 + 3 + 2 = 12005.
 */
#include "vhall/udp_ports.h"

namespace vhall {

std::uint16_t port_for_model(int model_id, int serial_number, int kind) {
  std::int64_t m = model_id;
  switch (model_id) {
    case 50:
    case 51:
      m = 200;
      break;
    case 55:
      m = 400;
      break;
    case 52:
      m = 500;
      break;
    default:
      break;
  }
  const std::int64_t port = 10 * (m + 1000) + serial_number + kind;
  return static_cast<std::uint16_t>(static_cast<std::uint64_t>(port) & 0xFFFFu);
}

std::uint16_t main_app_telegram_port() { return 25035; }

}  // namespace vhall
