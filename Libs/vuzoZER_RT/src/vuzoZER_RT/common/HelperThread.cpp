/*
 * Starts a helper's thread once and turns a failed start into a false return with a one-time
 * warning, so the caller runs the work itself; a test switch makes every start fail.
 */
#include "vuzoZER_RT/common/HelperThread.h"

#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

namespace {

// Set only through failHelperThreadStarts and read before each start attempt.
std::atomic<bool> gFailStarts{false};

}  // namespace

bool startHelperThread(std::thread& thread, std::function<void()> body, const log4cplus::Logger& logger,
                       const std::string& name, bool& logged) {
  if (thread.joinable()) return true;
  try {
    if (gFailStarts.load(std::memory_order_relaxed)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    thread = std::thread(std::move(body));
    return true;
  } catch (const std::exception& e) {
    if (!logged) {
      logged = true;
      LOG4CPLUS_WARN(logger, name << ": thread cannot be started (" << e.what()
                                  << "): its work is done by the calling thread");
    }
  }
  return false;
}

void failHelperThreadStarts(bool fail) { gFailStarts.store(fail, std::memory_order_relaxed); }
