#include "vuzoZER_RT/geodesy/ProjectionAhead.h"

#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/common/HelperThread.h"
#include "vuzoZER_RT/geodesy/Projection.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <exception>

namespace {

// Batches are posted while the feed is behind, a ping's time apart: the
// thread spins so long for the next one before it sleeps (a wake-up would
// cost the feed more than the batch saves).
constexpr std::chrono::microseconds kSpin{1000};

bool sameBytes(const double* a, const double* b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(double)) == 0;
}

}  // namespace

CProjectionAhead::CProjectionAhead(std::size_t capacity) : m_capacity(capacity) {
  for (Batch& b : m_batches) {
    b.latitudes.resize(capacity);
    b.longitudes.resize(capacity);
    b.northings.resize(capacity);
    b.eastings.resize(capacity);
  }
}

CProjectionAhead::~CProjectionAhead() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_work.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

bool CProjectionAhead::prepare(std::size_t count, double*& latitudes, double*& longitudes, int* slot) {
  if (count == 0 || count > m_capacity) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  // A free batch, else the older of those projected and never taken.
  Batch* pick = nullptr;
  for (Batch& b : m_batches) {
    if (b.state == State::Filling) b.state = State::Free;  // prepared and never posted
  }
  for (Batch& b : m_batches) {
    if (b.state == State::Free) {
      pick = &b;
      break;
    }
    if (b.state == State::Done && (pick == nullptr || b.sequence < pick->sequence)) pick = &b;
  }
  if (pick == nullptr) return false;
  if (pick->state == State::Done) m_missed.fetch_add(1, std::memory_order_relaxed);
  pick->state = State::Filling;
  pick->count = count;
  m_filling = pick;
  if (slot != nullptr) *slot = static_cast<int>(pick - m_batches);
  latitudes = pick->latitudes.data();
  longitudes = pick->longitudes.data();
  return true;
}

bool CProjectionAhead::post(CProjection* projection) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Batch* b = m_filling;
    m_filling = nullptr;
    if (b == nullptr || b->state != State::Filling) return false;
    if (projection == nullptr) {
      b->state = State::Free;
      return false;
    }
    // Without the thread the feed projects the ping itself when it comes.
    if (!startHelperThread(m_thread, [this] { loop(); }, log4cplus::Logger::getInstance("CProjection"),
                           "CProjectionAhead", m_startFailureLogged)) {
      b->state = State::Free;
      return false;
    }
    b->projection = projection;
    b->state = State::Posted;
    b->sequence = m_posted.fetch_add(1, std::memory_order_release) + 1;
    wake = m_sleeping;
  }
  if (wake) m_work.notify_one();
  return true;
}

bool CProjectionAhead::take(CProjection* projection, const double* latitudes, const double* longitudes,
                            std::size_t count, double* northings, double* eastings, int& result, int* slot) {
  std::unique_lock<std::mutex> lock(m_mutex);
  Batch* found = nullptr;
  for (Batch& b : m_batches) {
    // A batch being projected or posted is only read here, as by the thread.
    if ((b.state == State::Posted || b.state == State::Running || b.state == State::Done) &&
        b.projection == projection && b.count == count && sameBytes(b.latitudes.data(), latitudes, count) &&
        sameBytes(b.longitudes.data(), longitudes, count)) {
      found = &b;
      break;
    }
  }
  if (found == nullptr) return false;
  if (found->state == State::Posted) {
    // Not begun: the caller projects it sooner itself.
    found->state = State::Free;
    m_missed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (found->state == State::Running) {
    // A batch takes about a hundred microseconds: wait without sleeping first.
    const int seen = m_finished.load(std::memory_order_acquire);
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0; m_finished.load(std::memory_order_acquire) == seen; ++i) {
      if (!feedload::spinStep(i, until)) break;
    }
    lock.lock();
    m_waiting = true;
    m_done.wait(lock, [found] { return found->state == State::Done; });
    m_waiting = false;
  }
  found->state = State::Free;
  // Batches are taken in the order they were posted: a projected one posted
  // before this one is a guess that went wrong and is never taken.
  for (Batch& b : m_batches) {
    if (b.state == State::Done && b.sequence < found->sequence) {
      b.state = State::Free;
      m_missed.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (found->setup != projection->setupNumber()) {
    m_missed.fetch_add(1, std::memory_order_relaxed);
    return false;  // built again meanwhile: the caller's projection uses the new set-up
  }
  std::memcpy(northings, found->northings.data(), count * sizeof(double));
  std::memcpy(eastings, found->eastings.data(), count * sizeof(double));
  result = found->result;
  if (slot != nullptr) *slot = static_cast<int>(found - m_batches);
  m_taken.fetch_add(1, std::memory_order_relaxed);
  return true;
}

int CProjectionAhead::pending() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  int n = 0;
  for (const Batch& b : m_batches) {
    if (b.state == State::Posted || b.state == State::Running || b.state == State::Done) ++n;
  }
  return n;
}

CProjectionAhead::Batch* CProjectionAhead::nextPosted() {
  Batch* next = nullptr;
  for (Batch& b : m_batches) {
    if (b.state == State::Posted && (next == nullptr || b.sequence < next->sequence)) next = &b;
  }
  return next;
}

void CProjectionAhead::loop() {
  pthread_setname_np(pthread_self(), "PAVR ahead");
  feedload::runAsHelper();
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    Batch* b = nextPosted();
    if (b == nullptr) {
      if (m_stopping) return;
      // Spin for the next batch while the feed is behind, else sleep.
      const std::uint64_t seen = m_posted.load(std::memory_order_relaxed);
      lock.unlock();
      if (feedload::behind()) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (int i = 0; m_posted.load(std::memory_order_acquire) == seen; ++i) {
          if (!feedload::spinStep(i, until)) break;
        }
      }
      lock.lock();
      if (m_posted.load(std::memory_order_relaxed) != seen || m_stopping) continue;
      m_sleeping = true;
      m_work.wait(lock, [&] { return m_stopping || m_posted.load(std::memory_order_relaxed) != seen; });
      m_sleeping = false;
      continue;
    }
    b->state = State::Running;
    m_begun.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    int result = -1;
    std::uint64_t setup = 0;
    try {
      // Shared with the projection's worker threads as the feed's own batches are.
      result = b->projection->transformMany(b->latitudes.data(), b->longitudes.data(), b->count,
                                            b->northings.data(), b->eastings.data(), setup);
    } catch (const std::exception& e) {
      // transformMany reports PROJ's own failures; anything else leaves the
      // batch without results (taken by nobody).
      LOG4CPLUS_WARN(log4cplus::Logger::getInstance("CProjection"),
                     "CProjectionAhead: batch not projected: " << e.what());
      setup = ~std::uint64_t{0};
    }
    if (m_followUp && setup != ~std::uint64_t{0}) {
      try {
        m_followUp(static_cast<int>(b - m_batches), b->projection, b->northings.data(), b->eastings.data(),
                   b->count);
      } catch (const std::exception& e) {
        LOG4CPLUS_WARN(log4cplus::Logger::getInstance("CProjection"),
                       "CProjectionAhead: follow-up of a batch failed: " << e.what());
      }
    }
    lock.lock();
    b->result = result;
    b->setup = setup;
    b->state = State::Done;
    m_finished.fetch_add(1, std::memory_order_release);
    if (m_waiting) m_done.notify_all();
  }
}
