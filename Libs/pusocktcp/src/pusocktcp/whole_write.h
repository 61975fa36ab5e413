#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>

namespace wexa::pusocktcp {

// Completion condition of an asio::async_write that sends all of its
// buffers, each send offering the socket everything still to go. Asio's own
// transfer_all offers 64 KiB a send, so a frame or request of 180 kB took
// three sends, each pushing its part through the loopback and waking the
// reader once more. A socket that takes less still gets the rest as it drains.
struct whole_write {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::size_t{1} << 30;
  }
};

}  // namespace wexa::pusocktcp
