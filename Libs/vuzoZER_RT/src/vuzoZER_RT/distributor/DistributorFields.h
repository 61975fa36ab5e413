#pragma once
// Where the fields of a kept "#MRZ" lie, checked against the datagram's own
// length (the distributor's copies hold exactly that many bytes), and the
// bounded lock of the kept datagrams.

#include "vuzoZER_RT/common/MrzOffsets.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/le_bytes.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace dist {

// Holds the mutex when it could be taken within the wait; the caller skips
// its work otherwise. Polls with plain try-locks (which every tool sees).
class TryLock {
 public:
  TryLock(std::mutex& m, std::chrono::milliseconds wait) : m_mutex(m) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!(m_owns = m_mutex.try_lock()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ~TryLock() {
    if (m_owns) m_mutex.unlock();
  }
  TryLock(const TryLock&) = delete;
  TryLock& operator=(const TryLock&) = delete;
  bool owns_lock() const { return m_owns; }

 private:
  std::mutex& m_mutex;
  bool m_owns = false;
};

// Fields of the "#MRZ" parts that MrzOffsets.h does not name: the starboard
// mean coverage angle in the ping info, the water-column sample rate in the
// rx info.
constexpr int kStarboardCoverageAngle = 56;
constexpr int kWcSampleRate = 8;
constexpr int kNumPartitions = 20;  // uint16 of the partition, "#MRZ" and "#MWC"

// Whether the datagram (its `size` bytes) says it is the only partition.
inline bool singlePartition(const char* dgm, int size) {
  return size >= kNumPartitions + 2 && vhall::le::u16(dgm + kNumPartitions) == 1;
}

// The parts of one "#MRZ" that lie wholly before its trailing length; null
// for a part that does not.
struct MrzView {
  const char* commonPart = nullptr;
  const char* pingInfo = nullptr;
  const char* rxInfo = nullptr;
  const char* end = nullptr;  // the trailing length

  bool readable() const { return commonPart != nullptr && pingInfo != nullptr; }
  uint16_t pingCounter() const { return vhall::le::u16(commonPart + mrz::cp::pingCounter); }
  uint8_t fanIndex() const { return vhall::le::u8(commonPart + mrz::cp::fanIndex); }
  uint8_t numRxTransducers() const { return vhall::le::u8(commonPart + mrz::cp::numRxTransducers); }
  float txDepth() const { return vhall::le::f32(pingInfo + mrz::pi::txDepth); }
  float waterLevel() const { return vhall::le::f32(pingInfo + mrz::pi::waterLevel); }
};

inline MrzView viewMrz(const char* dgm, uint32_t length) {
  MrzView v;
  if (dgm == nullptr || length < static_cast<uint32_t>(mrz::commonPart + mrz::cp::fixedBytes + 4)) return v;
  v.end = dgm + length - 4;
  v.commonPart = dgm + mrz::commonPart;
  const char* pingInfo = CVhallUtils::getPingInfo(dgm);
  if (pingInfo == nullptr || pingInfo + mrz::pi::fixedBytes > v.end) return v;
  v.pingInfo = pingInfo;
  const char* rxInfo = CVhallUtils::getRxInfo(dgm);
  if (rxInfo != nullptr && rxInfo + mrz::rx::fixedBytes <= v.end) v.rxInfo = rxInfo;
  return v;
}

}  // namespace dist
