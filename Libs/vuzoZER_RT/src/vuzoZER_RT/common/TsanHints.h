#pragma once
// Hand-overs that ThreadSanitizer cannot see by itself, for the ThreadSanitizer
// build (PAVR_TSAN); no-ops in every other build. Qt's event queue and
// oneTBB's allocator are shown to the tool for every program of that build
// (TsanSupport.cpp); what is left is ordered here by hand.
//
// Qt runs its threads detached and reports their end (QThread::wait) through
// futex locks inside the uninstrumented library: a class that joins its
// QThread calls release(&thread) as the thread's last act of ours and
// acquire(&thread) after wait(), so that its destruction is ordered after
// everything the thread did.

#if defined(__SANITIZE_THREAD__)
#define PAVR_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PAVR_UNDER_TSAN 1
#endif
#endif

#ifdef PAVR_UNDER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace tsan {

#ifdef PAVR_UNDER_TSAN
inline void release(void* address) { __tsan_release(address); }
inline void acquire(void* address) { __tsan_acquire(address); }
#else
inline void release(void*) {}
inline void acquire(void*) {}
#endif

}  // namespace tsan
