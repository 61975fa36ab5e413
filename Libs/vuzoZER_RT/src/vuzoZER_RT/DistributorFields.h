#pragma once
// Where the fields of a kept "#MRZ" lie, checked against the datagram's own
// length (the distributor's copies hold exactly that many bytes), and the
// bounded lock of the kept datagrams.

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

// Offsets within the parts (vhall "#MRZ" layout).
namespace cp {
constexpr int pingCounter = 2, fanIndex = 5, numRxTransducers = 10, size = 12;
}
namespace pi {
constexpr int starboardCoverageAngle = 56, soundSpeed = 100, txDepth = 104, waterLevel = 108, latLongInfo = 120,
              latitude = 124, longitude = 132, size = 152;
}
namespace rx {
constexpr int numSoundings = 2, numValid = 4, wcSampleRate = 8, numExtra = 26, size = 32;
}
constexpr int kNumPartitions = 20;  // uint16 of the partition, "#MRZ" and "#MWC"
constexpr int kCommonPart = 24;

// The parts of one "#MRZ" that lie wholly before its trailing length; null
// for a part that does not.
struct MrzView {
  const char* commonPart = nullptr;
  const char* pingInfo = nullptr;
  const char* rxInfo = nullptr;
  const char* end = nullptr;  // the trailing length

  bool readable() const { return commonPart != nullptr && pingInfo != nullptr; }
  uint16_t pingCounter() const { return vhall::le::u16(commonPart + cp::pingCounter); }
  uint8_t fanIndex() const { return vhall::le::u8(commonPart + cp::fanIndex); }
  uint8_t numRxTransducers() const { return vhall::le::u8(commonPart + cp::numRxTransducers); }
  float txDepth() const { return vhall::le::f32(pingInfo + pi::txDepth); }
  float waterLevel() const { return vhall::le::f32(pingInfo + pi::waterLevel); }
};

inline MrzView viewMrz(const char* dgm, uint32_t length) {
  MrzView v;
  if (dgm == nullptr || length < static_cast<uint32_t>(kCommonPart + cp::size + 4)) return v;
  v.end = dgm + length - 4;
  v.commonPart = dgm + kCommonPart;
  const char* pingInfo = CVhallUtils::getPingInfo(dgm);
  if (pingInfo == nullptr || pingInfo + pi::size > v.end) return v;
  v.pingInfo = pingInfo;
  const char* rxInfo = CVhallUtils::getRxInfo(dgm);
  if (rxInfo != nullptr && rxInfo + rx::size <= v.end) v.rxInfo = rxInfo;
  return v;
}

}  // namespace dist
