#pragma once
// Positions projected ahead: while the processing feed computes one ping, a
// thread of its own projects the positions of the ping it will take next.
// When that ping comes, the feed takes the results instead of projecting
// them itself, but only when the positions it would project are exactly
// those projected ahead (byte for byte) on the same projection and set-up:
// a result taken here is always the one the feed would have computed. A
// guess that turns out wrong costs the feed one comparison.
//
// Up to kBatches batches can be ahead at once: those of the next pings and
// one the caller has just taken and still reads beside.
// Used by one caller thread (prepare, post, take); the projection must
// outlive every batch posted on it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CProjection;

class CProjectionAhead {
 public:
  static constexpr int kBatches = 5;

  // Batches of up to `capacity` positions.
  explicit CProjectionAhead(std::size_t capacity);
  // Waits for the batch being projected, drops the others and ends the thread.
  ~CProjectionAhead();
  CProjectionAhead(const CProjectionAhead&) = delete;
  CProjectionAhead& operator=(const CProjectionAhead&) = delete;

  // Work of the caller's that follows the projection of each batch on the
  // thread, before the batch counts as projected: the batch's slot (0 to
  // kBatches - 1, as prepare and take give it), the projection it was posted
  // on and its results. Set before the first post.
  using FollowUp = std::function<void(int slot, CProjection* projection, const double* northings,
                                      const double* eastings, std::size_t count)>;
  void setFollowUp(FollowUp followUp) { m_followUp = std::move(followUp); }

  // Arrays for the positions of the next batch (the caller writes `count`
  // values into each, then posts them), or false when `count` is above the
  // capacity or every batch is still waiting or being projected. With
  // `slot`, the batch's slot is written there: what the caller keeps for the
  // batch under that slot stays its own until the next prepare.
  bool prepare(std::size_t count, double*& latitudes, double*& longitudes, int* slot = nullptr);
  // Hands the prepared batch to the thread (started with the first batch).
  // False when the thread could not be started (the batch is dropped; logged
  // once, and tried again with the next batch).
  bool post(CProjection* projection);

  // The results for exactly these positions on this projection's current
  // set-up, written as CProjection::transformMany writes them, with its
  // return value in `result`; waits while they are being projected. False
  // (nothing written) when no batch ahead has these positions, when its
  // set-up is no longer the current one, or when its thread has not begun it
  // (it is then dropped: the caller is quicker with the projection's own
  // worker threads).
  // With `slot`, the slot of the batch taken is written there (the follow-up
  // of that batch has ended).
  bool take(CProjection* projection, const double* latitudes, const double* longitudes, std::size_t count,
            double* northings, double* eastings, int& result, int* slot = nullptr);

  // Batches posted and not yet taken (waiting, being projected or projected).
  int pending() const;

  // Batches the thread has begun to project, batches whose results were
  // taken, and posted batches that were not.
  long begun() const { return m_begun.load(std::memory_order_relaxed); }
  long taken() const { return m_taken.load(std::memory_order_relaxed); }
  long missed() const { return m_missed.load(std::memory_order_relaxed); }

 private:
  enum class State { Free, Filling, Posted, Running, Done };
  struct Batch {
    State state = State::Free;
    std::uint64_t sequence = 0;  // order of posting
    CProjection* projection = nullptr;
    std::size_t count = 0;
    std::uint64_t setup = 0;
    int result = 0;
    std::vector<double> latitudes, longitudes, northings, eastings;
  };

  void loop();
  // The posted batch posted first, or null. Under m_mutex.
  Batch* nextPosted();

  const std::size_t m_capacity;
  FollowUp m_followUp;
  Batch m_batches[kBatches];
  // Batches posted so far: written under m_mutex, read by the spinning thread without it.
  std::atomic<std::uint64_t> m_posted{0};
  Batch* m_filling = nullptr;
  mutable std::mutex m_mutex;
  std::condition_variable m_work;  // a batch posted, or the end
  std::condition_variable m_done;  // a batch projected
  std::atomic<int> m_finished{0};                // for the waiting caller
  bool m_stopping = false;
  bool m_sleeping = false;
  bool m_waiting = false;  // the caller waits for a batch
  bool m_startFailureLogged = false;
  std::atomic<long> m_begun{0}, m_taken{0}, m_missed{0};
  std::thread m_thread;
};
