#pragma once
// Local port numbers of a sounder's sockets.

#include <cstdint>

namespace vhall {

// Port kinds used by the system.
constexpr int kPortKindCommand = 2;         // UDP command socket
constexpr int kPortKindMainAppBase = 4;     // base of MainAppPort
constexpr int kPortKindDatagramSource = 6;  // TCP datagram source
constexpr int kPortKindPingDisplay = 7;     // ping-display server

// 10 x (m + 1000) + serial + kind, kept to its low 16 bits, where m is 200
// for sounder models 50 and 51, 400 for 55, 500 for 52 and otherwise the
// model id itself.
std::uint16_t port_for_model(int model_id, int serial_number, int kind);

// The UDP port of the survey system's main application: 25035.
std::uint16_t main_app_telegram_port();

}  // namespace vhall
