#pragma once
// The pair of callbacks that every socket class of the transport carries:
// first the event callback (connections list, or a received datagram), then
// the log callback. An unset callback is skipped. Both run on the thread that
// runs the socket's I/O context.

#include <functional>
#include <string>
#include <utility>

namespace wexa::pusocktcp {

using log_callback = std::function<void(const std::string&)>;

template <class EventCallback>
struct socket_callbacks {
  EventCallback event_callback;
  log_callback log_cb;

  // Hands the text to the log callback when it is set.
  void log(const std::string& text) const {
    if (log_cb) log_cb(text);
  }

  bool has_event_callback() const { return static_cast<bool>(event_callback); }
};

}  // namespace wexa::pusocktcp
