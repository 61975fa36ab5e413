#include "vuzoZER_RT/chain/PingInterpolation.h"

#include "vuzoZER_RT/common/MrzOffsets.h"

#include "vuzoZER_RT/common/AngleInterpolation.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/le_bytes.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <limits>
#include <cmath>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <utility>

namespace {

log4cplus::Logger interpolationLogger() { return log4cplus::Logger::getInstance("CPAVR_Main"); }

using vhall::le::f64;
using vhall::le::u16;
using vhall::le::u32;
using vhall::le::u8;

namespace cp = mrz::cp;
namespace pi = mrz::pi;
static_assert(CPingInterpolation::kFixBytes == spo::longitude + 8, "a kept fix ends with its longitude");
constexpr int kTrailer = 4;

// Buffers kept for reuse, and the largest one kept.
constexpr std::size_t kMaxSpare = 8;
constexpr std::size_t kMaxSpareCapacity = 1024 * 1024;

// A repeated warning is written the first time and then every this many times.
constexpr uint64_t kWarnEvery = 1000;
bool warnNow(uint64_t count) { return count == 1 || count % kWarnEvery == 0; }

uint64_t absDiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

CPingInterpolation::CPingInterpolation(PassOn passOn) : m_passOn(std::move(passOn)) {
  m_queuedIds.reserve(kMaxPings + 1);
}

CPingInterpolation::~CPingInterpolation() = default;

uint64_t CPingInterpolation::headerTimeNs(const char* dgm) {
  return static_cast<uint64_t>(u32(dgm + 12)) * 1000000000ULL + u32(dgm + 16);
}

CPingInterpolation::Bytes CPingInterpolation::takeBuffer(const char* data, std::size_t length) {
  Bytes bytes;
  if (!m_spare.empty()) {
    bytes = std::move(m_spare.back());
    m_spare.pop_back();
  }
  bytes.assign(data, data + length);
  return bytes;
}

void CPingInterpolation::giveBack(Bytes&& bytes) {
  if (m_spare.size() < kMaxSpare && bytes.capacity() <= kMaxSpareCapacity) m_spare.push_back(std::move(bytes));
}

void CPingInterpolation::queueDatagram(const char* dgm, int32_t length) {
  const uint32_t own = u32(dgm);
  if (std::memcmp(dgm + 4, "#MRZ", 4) == 0) {
    queuePing(dgm, own);
  } else if (std::memcmp(dgm + 4, "#SPO", 4) == 0) {
    queueFix(dgm, own, length);
  } else {
    m_passOn(dgm, length);
  }
}

namespace {

// The common part of a "#MRZ" whose fields used here lie before its trailing
// length (`length` its own), else null.
const char* readableCommonPart(const char* dgm, uint32_t length, const char** pingInfoOut) {
  if (length < 24 || std::memcmp(dgm + 4, "#MRZ", 4) != 0) return nullptr;
  const char* common = CVhallUtils::getCommonPart(dgm);
  const char* pingInfo = CVhallUtils::getPingInfo(dgm);
  if (common == nullptr || pingInfo == nullptr || mrz::commonPart + cp::fixedBytes + kTrailer > length ||
      static_cast<uint64_t>(pingInfo - dgm) + pi::longitude + 8 + kTrailer > length) {
    return nullptr;
  }
  if (pingInfoOut != nullptr) *pingInfoOut = pingInfo;
  return common;
}

// A datagram whose own length field lies within the bytes held: that length.
uint32_t ownLength(const char* dgm, int32_t held) {
  if (dgm == nullptr || held < 24) return 0;
  const uint32_t own = u32(dgm);
  return own <= static_cast<uint32_t>(held) ? own : 0;
}

}  // namespace

bool CPingInterpolation::predictPosition(const char* ping, int32_t pingLength, const char* following,
                                         int32_t followingLength, const ComingFix* coming, std::size_t comingCount,
                                         double* latitude, double* longitude) const {
  const uint32_t length = ownLength(ping, pingLength);
  const char* common = readableCommonPart(ping, length, nullptr);
  if (common == nullptr || length > kMaxPingLength) return false;
  // A first head leaves with its second head, at that one's position.
  const char* timed = ping;
  const bool dual = u8(common + cp::numRxTransducers) == 2;
  if (dual && u8(common + cp::rxTransducerIndex) == 0) {
    const char* partner = readableCommonPart(following, ownLength(following, followingLength), nullptr);
    if (partner == nullptr || u8(partner + cp::numRxTransducers) != 2 || u8(partner + cp::rxTransducerIndex) != 1 ||
        u16(partner + cp::pingCounter) != u16(common + cp::pingCounter)) {
      return false;
    }
    timed = following;
  }
  // The usable coming fixes whose times are not queued yet (a repeated time
  // keeps the queued fix; the first of the coming ones with a time counts).
  const char* added[kMaxComingFixes];
  uint64_t addedTime[kMaxComingFixes];
  std::size_t addedCount = 0;
  for (std::size_t k = 0; k < comingCount && addedCount < kMaxComingFixes; ++k) {
    const char* fix = coming[k].datagram;
    if (ownLength(fix, coming[k].length) < static_cast<uint32_t>(kSpoMinLength) ||
        std::memcmp(fix + 4, "#SPO", 4) != 0 || (u16(fix + spo::sensorStatus) & 1) == 0) {
      continue;
    }
    const uint64_t time = headerTimeNs(fix);
    const auto same = firstFixFrom(time);
    if (same != m_fixes.end() && same->timeNs == time) continue;
    if (std::find(addedTime, addedTime + addedCount, time) != addedTime + addedCount) continue;
    added[addedCount] = fix;
    addedTime[addedCount] = time;
    ++addedCount;
  }
  if (m_fixes.size() + addedCount < 2) return false;
  // As the release pass takes them from all the fixes: the first after the
  // ping's time, the first at or after it, and the one before that (that one
  // itself when none is).
  const uint64_t t = headerTimeNs(timed);
  // A queued fix and its time; none and the latest time at the end.
  auto queued = [this](FixQueue::const_iterator it) {
    return it != m_fixes.end() ? std::make_pair(it->bytes.data(), it->timeNs)
                               : std::make_pair(static_cast<const char*>(nullptr), UINT64_MAX);
  };
  auto [afterFix, afterTime] = queued(firstFixAfter(t));
  auto [fromFix, fromTime] = queued(firstFixFrom(t));
  for (std::size_t k = 0; k < addedCount; ++k) {
    if (addedTime[k] > t && (afterFix == nullptr || addedTime[k] < afterTime)) {
      afterFix = added[k];
      afterTime = addedTime[k];
    }
    if (addedTime[k] >= t && (fromFix == nullptr || addedTime[k] < fromTime)) {
      fromFix = added[k];
      fromTime = addedTime[k];
    }
  }
  if (afterFix == nullptr) return false;
  const char* beforeFix = nullptr;
  uint64_t beforeTime = 0;
  const auto below = firstFixFrom(fromTime);
  if (below != m_fixes.begin()) {
    beforeFix = std::prev(below)->bytes.data();
    beforeTime = std::prev(below)->timeNs;
  }
  for (std::size_t k = 0; k < addedCount; ++k) {
    if (addedTime[k] < fromTime && (beforeFix == nullptr || addedTime[k] > beforeTime)) {
      beforeFix = added[k];
      beforeTime = addedTime[k];
    }
  }
  if (beforeFix == nullptr) beforeFix = fromFix;
  return interpolatePingPosition(timed, beforeFix, afterFix, latitude, longitude) == 0;
}

void CPingInterpolation::queuePing(const char* dgm, uint32_t length) {
  // The fields used here must lie before the trailing length; a ping that
  // cannot be read is passed on as it is (the depth computation reports it).
  const char* pingInfo = nullptr;
  const char* common = readableCommonPart(dgm, length, &pingInfo);
  if (common == nullptr) {
    m_passOn(dgm, static_cast<int32_t>(length));
    return;
  }
  if (length > kMaxPingLength) {
    LOG4CPLUS_WARN(interpolationLogger(), "CPAVR_Main: #MRZ of " << length << " bytes (ping "
                                              << u16(common + cp::pingCounter) << ") longer than "
                                              << kMaxPingLength << " bytes dropped");
    return;
  }
  const uint64_t time = headerTimeNs(dgm);
  passOnStale(time);

  const uint16_t counter = u16(common + cp::pingCounter);
  const uint8_t fan = u8(common + cp::fanIndex);
  const auto found = m_queuedIds.find(idOf(counter, fan));
  if (found != m_queuedIds.end()) {
    // The same ping again is dropped; an entry far from this ping's time is
    // left over from before the source stopped and came back with the same
    // counter: it goes on as it came.
    if (absDiff(found->second->second.timeNs, time) <= kWindowNs) return;
    passOnPing(found->second);
  }
  if (m_pings.size() >= kMaxPings || m_pingBytes + length > kMaxPingBytes) passOnOldest();

  QueuedPing ping;
  ping.bytes = takeBuffer(dgm, length);
  ping.timeNs = time;
  ping.pingInfoOffset = static_cast<uint32_t>(pingInfo - dgm);
  const bool dual = u8(common + cp::numRxTransducers) == 2;
  ping.firstHead = dual && u8(common + cp::rxTransducerIndex) == 0;
  ping.secondHead = dual && u8(common + cp::rxTransducerIndex) == 1;
  m_pingBytes += length;
  // No queued ping has this identity, so no queued ping has this key.
  const auto queued = m_pings.emplace(PingKey{time, counter, fan}, std::move(ping)).first;
  m_queuedIds.emplace(idOf(counter, fan), queued);
}

CPingInterpolation::PingMap::iterator CPingInterpolation::firstHeadOf(PingMap::iterator second) {
  const auto found = m_queuedIds.find(idOf(std::get<1>(second->first), 0));
  return found != m_queuedIds.end() && found->second != second ? found->second : m_pings.end();
}

void CPingInterpolation::noteFixTime(uint64_t time) {
  if (time >= m_newestFixNs) {
    m_newestFixNs = time;
    m_fixesFarBehind = 0;
  } else if (m_newestFixNs - time <= kWindowNs) {
    m_fixesFarBehind = 0;  // a late fix
  } else if (++m_fixesFarBehind >= 2) {
    // One fix far behind the newest is a late one; a second in a row means
    // the source's clock went back (a replay started again): follow it, or
    // every fix from now on would be pruned at once.
    m_newestFixNs = time;
    m_fixesFarBehind = 0;
  }
}

void CPingInterpolation::queueFix(const char* dgm, uint32_t length, int32_t held) {
  if (length < static_cast<uint32_t>(kSpoMinLength)) {
    LOG4CPLUS_WARN(interpolationLogger(), "CPAVR_Main: #SPO of " << length << " bytes too short, dropped");
    return;
  }
  if ((u16(dgm + spo::sensorStatus) & 1) == 0) return;  // not a usable fix
  const uint64_t time = headerTimeNs(dgm);
  // The queue is pruned around the newest fix: a late fix must not move that
  // back, or the pass after it would empty the queue.
  noteFixTime(time);
  // Fixes come in time order as a rule: the new one goes at the end; a late
  // one is put in its place.
  const auto at = (m_fixes.empty() || m_fixes.back().timeNs < time) ? m_fixes.end() : firstFixFrom(time);
  const bool newTime = at == m_fixes.end() || at->timeNs != time;
  if (newTime) {
    Fix fix;
    fix.timeNs = time;
    std::memcpy(fix.bytes.data(), dgm, fix.bytes.size());
    if (m_fixes.size() < kMaxFixes) {
      m_fixes.insert(at, fix);
    } else {
      // Full: the oldest fix gives way (a fix older than all is the one dropped).
      if (at != m_fixes.begin()) {
        m_fixes.pop_front();
        m_fixes.insert(firstFixFrom(time), fix);
      }
      if (warnNow(++m_droppedFixes)) {
        LOG4CPLUS_WARN(interpolationLogger(), "CPAVR_Main: position queue full (" << kMaxFixes
                                                  << " fixes): oldest fix dropped (" << m_droppedFixes
                                                  << " so far)");
      }
    }
  }
  releaseInterpolatedPings();
  // The fix itself goes on to the depth computation and the modules (the
  // depth tail's ship track, the distributor's status record), after the
  // pings that it released, as the stream had it; a repeated time does not.
  if (newTime) m_passOn(dgm, held);
}

CPingInterpolation::FixQueue::const_iterator CPingInterpolation::firstFixFrom(uint64_t time) const {
  return std::lower_bound(m_fixes.begin(), m_fixes.end(), time,
                          [](const Fix& f, uint64_t t) { return f.timeNs < t; });
}

CPingInterpolation::FixQueue::const_iterator CPingInterpolation::firstFixAfter(uint64_t time) const {
  return std::upper_bound(m_fixes.begin(), m_fixes.end(), time,
                          [](uint64_t t, const Fix& f) { return t < f.timeNs; });
}

CPingInterpolation::FixQueue::iterator CPingInterpolation::firstFixFrom(uint64_t time) {
  return m_fixes.begin() + (std::as_const(*this).firstFixFrom(time) - m_fixes.cbegin());
}

CPingInterpolation::FixQueue::iterator CPingInterpolation::firstFixAfter(uint64_t time) {
  return m_fixes.begin() + (std::as_const(*this).firstFixAfter(time) - m_fixes.cbegin());
}

CPingInterpolation::PingMap::iterator CPingInterpolation::passOnPing(PingMap::iterator it) {
  Bytes bytes = std::move(it->second.bytes);
  m_pingBytes -= bytes.size();
  m_queuedIds.erase(idOf(std::get<1>(it->first), std::get<2>(it->first)));
  auto next = m_pings.erase(it);
  m_passOn(bytes.data(), static_cast<int32_t>(bytes.size()));
  giveBack(std::move(bytes));
  return next;
}

void CPingInterpolation::passOnStale(uint64_t reference) {
  if (reference <= kWindowNs) return;
  const uint64_t limit = reference - kWindowNs;
  // In time order: the stale pings are the first ones.
  for (auto it = m_pings.begin(); it != m_pings.end() && it->second.timeNs < limit;) {
    // A second head takes its waiting first head along, first.
    if (it->second.secondHead) {
      const auto partner = firstHeadOf(it);
      if (partner != m_pings.end()) passOnPing(partner);
    }
    it = passOnPing(it);
  }
}

std::size_t CPingInterpolation::passOnAll() {
  const std::size_t queued = m_pings.size();
  passOnStale(std::numeric_limits<uint64_t>::max());
  return queued - m_pings.size();
}

void CPingInterpolation::passOnOldest() {
  if (m_pings.empty()) return;
  const auto oldest = m_pings.begin();
  if (warnNow(++m_forcedPings)) {
    LOG4CPLUS_WARN(interpolationLogger(), "CPAVR_Main: ping queue full: ping " << std::get<1>(oldest->first)
                                              << " passed on without interpolation (" << m_forcedPings
                                              << " so far)");
  }
  passOnPing(oldest);
}

void CPingInterpolation::writePosition(QueuedPing& ping, double latitude, double longitude) {
  char* info = ping.bytes.data() + ping.pingInfoOffset;
  info[pi::latLongInfo] = 2;
  vhall::le::put_f64(info + pi::latitude, latitude);
  vhall::le::put_f64(info + pi::longitude, longitude);
}

void CPingInterpolation::releaseInterpolatedPings() {
  try {
    if (m_fixes.size() >= 2) {
      for (auto it = m_pings.begin(); it != m_pings.end();) {
        QueuedPing& ping = it->second;
        if (ping.firstHead) {  // leaves with its partner
          ++it;
          continue;
        }
        const uint64_t t = ping.timeNs;
        const auto after = firstFixAfter(t);
        // The pings after it in the queue are not earlier: none has a later fix.
        if (after == m_fixes.end()) break;
        const auto atOrAfter = firstFixFrom(t);
        const auto before = atOrAfter == m_fixes.begin() ? atOrAfter : std::prev(atOrAfter);
        double latitude = 0.0;
        double longitude = 0.0;
        const bool ok = interpolatePingPosition(ping.bytes.data(), before->bytes.data(), after->bytes.data(),
                                                &latitude, &longitude) == 0;
        if (ok) writePosition(ping, latitude, longitude);
        if (ping.secondHead) {
          // The first head leaves just before, with the same position (or as
          // it came when there is none).
          const auto partner = firstHeadOf(it);
          if (partner != m_pings.end()) {
            if (ok) writePosition(partner->second, latitude, longitude);
            if (m_announce) m_announce(ping.bytes.data(), static_cast<int32_t>(ping.bytes.size()));
            passOnPing(partner);
          }
        }
        m_lastReleasedNs = t;
        it = passOnPing(it);
      }
    }
    passOnStale(m_newestFixNs);
    pruneSpoQueue(m_newestFixNs);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    LOG4CPLUS_ERROR(interpolationLogger(), "CPAVR_Main: release of interpolated pings ended: " << e.what());
  } catch (...) {
    LOG4CPLUS_ERROR(interpolationLogger(), "CPAVR_Main: release of interpolated pings ended: unknown exception");
  }
}

void CPingInterpolation::pruneSpoQueue(uint64_t reference) {
  if (m_fixes.empty()) return;
  const uint64_t low = reference > kWindowNs ? reference - kWindowNs : 0;
  const uint64_t high = reference < UINT64_MAX - kWindowNs ? reference + kWindowNs : UINT64_MAX;
  if (m_fixes.front().timeNs >= low && m_fixes.back().timeNs <= high) return;
  // The last fix at or before the oldest queued ping stays, so that the ping
  // can still be interpolated when its later fix comes.
  bool keep = false;
  uint64_t keepTime = 0;
  if (!m_pings.empty()) {
    const auto later = firstFixAfter(m_pings.begin()->second.timeNs);
    if (later != m_fixes.begin()) {
      keep = true;
      keepTime = std::prev(later)->timeNs;
    }
  }
  const auto prunable = [&](const Fix& f) {
    return (f.timeNs < low || f.timeNs > high) && !(keep && f.timeNs == keepTime);
  };
  while (!m_fixes.empty() && prunable(m_fixes.front())) m_fixes.pop_front();
  while (!m_fixes.empty() && prunable(m_fixes.back())) m_fixes.pop_back();
  // A kept fix at either end may shield others behind it.
  if (!m_fixes.empty() && (m_fixes.front().timeNs < low || m_fixes.back().timeNs > high)) {
    m_fixes.erase(std::remove_if(m_fixes.begin(), m_fixes.end(), prunable), m_fixes.end());
  }
}

int CPingInterpolation::interpolatePingPosition(const char* ping, const char* before, const char* after,
                                                double* latitude, double* longitude) {
  if (latitude == nullptr || longitude == nullptr || ping == nullptr || before == nullptr || after == nullptr) return -1;
  const uint64_t a = headerTimeNs(before);
  const uint64_t c = headerTimeNs(after);
  const uint64_t d = headerTimeNs(ping);
  if (a == 0 || c == 0 || d == 0 || a > c) return -1;
  if (std::memcmp(before + 4, "#SPO", 4) != 0 || std::memcmp(after + 4, "#SPO", 4) != 0) return -1;
  if (c - a > kGapLimitNs) return -1;
  const double latBefore = f64(before + spo::latitude);
  const double lonBefore = f64(before + spo::longitude);
  const double latAfter = f64(after + spo::latitude);
  const double lonAfter = f64(after + spo::longitude);
  if (!std::isfinite(latBefore) || !std::isfinite(lonBefore) || !std::isfinite(latAfter) || !std::isfinite(lonAfter)) {
    return -1;
  }
  const uint64_t toBefore = absDiff(d, a);
  const uint64_t toAfter = absDiff(c, d);
  if (toBefore > kGapLimitNs || toAfter > kGapLimitNs) return -1;
  const double weight = (toBefore == 0 && toAfter == 0)
                            ? 1.0
                            : static_cast<double>(toAfter) / (static_cast<double>(toBefore) + static_cast<double>(toAfter));
  *latitude = angles::interpolateLinear(latBefore, latAfter, weight);
  *longitude = angles::interpolateLongitude(lonBefore, lonAfter, weight);
  return 0;
}
