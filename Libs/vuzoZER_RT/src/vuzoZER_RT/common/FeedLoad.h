#pragma once
// Whether the processing feed is behind: the feed thread notes before each
// datagram how much received data waits for it, and the helpers that can
// take work off it (the projection's worker threads, the side scan's thread)
// read the note. While data waits, handing work over pays, with helpers that
// need no wake-up for the next piece: those the feed waits for spin for it,
// the others (side-scan lines, status lines) look for more every little
// while. At the sounder's usual rate nothing waits beyond the ping in hand,
// and waking a helper for each piece would cost more processor time than it
// saves.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace feedload {

// More than this many bytes received and not yet processed (about three
// dual-head pings of 1200 soundings): the feed is behind.
constexpr std::int64_t kBehindBytes = 1 << 20;

inline std::atomic<bool> gBehind{false};

// The feed thread, before each datagram: the bytes received and not yet
// processed, the datagram in hand included.
inline void noteWaiting(std::int64_t bytes) {
  const bool behind = bytes > kBehindBytes;
  if (gBehind.load(std::memory_order_relaxed) != behind) gBehind.store(behind, std::memory_order_relaxed);
}

// Any thread.
inline bool behind() { return gBehind.load(std::memory_order_relaxed); }

// Called by a thread that takes work off the feed (and others), as its first
// act: it is woken for each piece, and a woken thread may otherwise take the
// processor of the thread that woke it at once, leaving the feed waiting
// while it works. As a batch thread it waits for a free processor or the end
// of the waker's time slice instead; it gets its fair share all the same.
inline void runAsHelper() {
  sched_param none{};
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none);
}

// One step of a short wait for another thread, spun rather than slept (a
// wake-up costs the feed more than the wait): a pause, and every 64th step a
// look at the clock, which also offers the processor to a thread that waits
// for one (the spinning helpers can be more than the processors). False
// once `until` has passed.
inline bool spinStep(int step, std::chrono::steady_clock::time_point until) {
  if ((step & 63) == 63) {
    if (std::chrono::steady_clock::now() >= until) return false;
    sched_yield();
    return true;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
  return true;
}

}  // namespace feedload
