#pragma once
// The process is a background service: on a machine without a display it
// selects Qt's offscreen platform itself, before the application object is
// made. A platform chosen by QT_QPA_PLATFORM is kept.

#include <cstdlib>

namespace platform {

// True when it selected the offscreen platform.
inline bool selectDisplayPlatform() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return false;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return true;
}

}  // namespace platform
