#pragma once
// The start of a helper thread that takes work off the processing feed or
// the jobs (the status lines, the strands of the tails and of the XYZ
// records, the projection ahead). Each starts when it is first given work,
// on the thread that gives it. When the system cannot start a thread then,
// that thread must not see an exception for it (the rest of its ping's work
// would be skipped): the caller does the work itself, and the helper tries
// again the next time it is given work.

#include <log4cplus/logger.h>

#include <functional>
#include <string>
#include <thread>

// Starts `thread` on `body` unless it has been started. True when the thread
// runs; false when it could not be started, which is logged the first time
// the helper (its own `logged` flag, kept under the helper's lock) meets it.
bool startHelperThread(std::thread& thread, std::function<void()> body, const log4cplus::Logger& logger,
                       const std::string& name, bool& logged);

// For tests: while set, no helper thread can be started, as when the system
// has none to give.
void failHelperThreadStarts(bool fail);
