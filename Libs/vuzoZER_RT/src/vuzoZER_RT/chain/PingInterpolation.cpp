#include "vuzoZER_RT/chain/PingInterpolation.h"

#include "vuzoZER_RT/common/MrzOffsets.h"

#include "vuzoZER_RT/common/AngleInterpolation.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/le_bytes.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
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

// Buffers kept for reuse, and the largest one kept. A ping takes one that
// holds at most twice its bytes, so that the memory the queued pings hold,
// which the byte bound counts, stays close to their own size.
constexpr std::size_t kMaxSpare = 8;
constexpr std::size_t kMaxSpareCapacity = 1024 * 1024;

// A repeated warning is written the first time and then every this many times.
constexpr uint64_t kWarnEvery = 1000;
bool warnNow(uint64_t count) { return count == 1 || count % kWarnEvery == 0; }

double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// The first fix at or after the time in a queue of fixes ordered by time.
template <typename Fixes>
auto fixAtOrAfter(Fixes& fixes, uint64_t time) {
  return std::lower_bound(fixes.begin(), fixes.end(), time, [](const auto& f, uint64_t t) { return f.timeNs < t; });
}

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
  const auto fits = std::find_if(m_spare.rbegin(), m_spare.rend(), [length](const Bytes& b) {
    return b.capacity() >= length && b.capacity() / 2 <= length;
  });
  if (fits != m_spare.rend()) {
    bytes = std::move(*fits);
    m_spare.erase(std::next(fits).base());
  }
  bytes.assign(data, data + length);
  return bytes;
}

void CPingInterpolation::giveBack(Bytes&& bytes) {
  if (bytes.capacity() > kMaxSpareCapacity) return;
  if (m_spare.size() >= kMaxSpare) m_spare.erase(m_spare.begin());  // the one given back longest ago
  m_spare.push_back(std::move(bytes));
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
  const bool other = offClock(time, false);
  if (!other) passOnStale(time);

  const uint16_t counter = u16(common + cp::pingCounter);
  const uint8_t fan = u8(common + cp::fanIndex);
  const auto found = m_queuedIds.find(idOf(counter, fan));
  if (found != m_queuedIds.end()) {
    // The same ping again is dropped; an entry far from this ping's time is
    // left over from before the source stopped and came back with the same
    // counter: it goes on as it came.
    if (absDiff(found->second->second.timeNs, time) <= kWindowNs) {
      if (other) followIfItGoesOn();
      return;
    }
    passOnPing(found->second);
  }
  QueuedPing ping;
  ping.bytes = takeBuffer(dgm, length);
  // The bytes counted are those the ping holds.
  while (!m_pings.empty() &&
         (m_pings.size() >= kMaxPings || m_pingBytes + ping.bytes.capacity() > kMaxPingBytes)) {
    passOnOldest(time);
  }
  ping.timeNs = time;
  ping.pingInfoOffset = static_cast<uint32_t>(pingInfo - dgm);
  const bool dual = u8(common + cp::numRxTransducers) == 2;
  ping.firstHead = dual && u8(common + cp::rxTransducerIndex) == 0;
  ping.secondHead = dual && u8(common + cp::rxTransducerIndex) == 1;
  ping.other = other;
  m_pingBytes += ping.bytes.capacity();
  m_otherPings += other;
  // No queued ping has this identity, so no queued ping has this key.
  const auto queued = m_pings.emplace(PingKey{time, counter, fan}, std::move(ping)).first;
  m_queuedIds.emplace(idOf(counter, fan), queued);
  if (other) followIfItGoesOn();
}

CPingInterpolation::PingMap::iterator CPingInterpolation::firstHeadOf(PingMap::iterator second) {
  const auto found = m_queuedIds.find(idOf(std::get<1>(second->first), 0));
  return found != m_queuedIds.end() && found->second != second ? found->second : m_pings.end();
}

CPingInterpolation::PingMap::iterator CPingInterpolation::secondHeadOf(PingMap::iterator first) {
  const auto found = m_queuedIds.find(idOf(std::get<1>(first->first), 1));
  return found != m_queuedIds.end() && found->second != first && found->second->second.secondHead ? found->second
                                                                                                   : m_pings.end();
}

void CPingInterpolation::Run::note(uint64_t time, bool fix) {
  uint32_t& count = fix ? fixes : pings;
  uint64_t& last = fix ? lastFixNs : lastPingNs;
  if (count == 0 || time != last) ++count;
  last = time;
  lowNs = std::min(lowNs, time);
  highNs = std::max(highNs, time);
}

bool CPingInterpolation::offClock(uint64_t time, bool fix) {
  const uint64_t clock = std::max(m_newestFixNs, m_newestPingNs);
  uint64_t& newest = fix ? m_newestFixNs : m_newestPingNs;
  const bool behind = newest > time && newest - time > kWindowNs;
  const bool ahead = clock != 0 && time > clock && time - clock > kWindowNs;
  if (!behind && !ahead) {
    newest = std::max(newest, time);
    // One within the window of the newest of both kinds is the current
    // timeline going on; fixes that lag behind the pings (or pings the
    // fixes) by more than the window count for neither.
    if (m_other.seen && (time > clock || clock - time <= kWindowNs)) {
      m_other.run = Run{};
      m_currentRun.note(time, fix);
      if (goesOn(m_currentRun)) leaveOtherAsStrays();
    }
    return false;
  }
  // Off the clock: another timeline, the one seen already when it lies
  // within the window of that one.
  if (m_other.seen && absDiff(time, std::max(m_other.newestFixNs, m_other.newestPingNs)) > kWindowNs) {
    leaveOtherAsStrays();
  }
  m_other.seen = true;
  uint64_t& otherNewest = fix ? m_other.newestFixNs : m_other.newestPingNs;
  otherNewest = std::max(otherNewest, time);
  m_other.run.note(time, fix);
  ++m_other.datagrams;
  m_currentRun = Run{};
  return true;
}

bool CPingInterpolation::goesOn(const Run& run) const {
  // The kinds the current timeline carries: those it had within its last
  // window. A timeline with fixes and pings goes on only when it shows both:
  // two late fixes, two pings from the past or a late fix and a late ping
  // are strays.
  const uint64_t clock = std::max(m_newestFixNs, m_newestPingNs);
  const bool fixes = m_newestFixNs != 0 && clock - m_newestFixNs <= kWindowNs;
  const bool pings = m_newestPingNs != 0 && clock - m_newestPingNs <= kWindowNs;
  if ((!fixes || run.fixes >= 2) && (!pings || run.pings >= 2)) return true;
  // A kind that comes seldom (a ping every few seconds in deep water) holds
  // up no step longer than the window.
  return run.highNs >= run.lowNs && run.highNs - run.lowNs >= kWindowNs;
}

bool CPingInterpolation::followIfItGoesOn() {
  if (!m_other.seen || !goesOn(m_other.run)) return false;
  const uint64_t from = std::max(m_newestFixNs, m_newestPingNs);
  const uint64_t to = std::max(m_other.newestFixNs, m_other.newestPingNs);
  // The pings from before the step leave at once, in their order, each
  // with a position of its own timeline: interpolated between the fixes
  // around it when there are, else as it came.
  const std::size_t waiting = m_pings.size() - m_otherPings;
  passOnRange(0, UINT64_MAX, true);
  LOG4CPLUS_INFO(interpolationLogger(), "CPAVR_Main: the sounder's clock went "
                                            << (to < from ? "back " : "forward ") << seconds(absDiff(from, to))
                                            << " s: " << waiting << " ping(s) waiting from before it passed on");
  // The queue follows: no fix from before the step positions a ping after
  // it, and the other timeline's fixes and pings are the queue's now.
  m_fixes = std::move(m_other.fixes);
  m_newestFixNs = m_other.newestFixNs;
  m_newestPingNs = m_other.newestPingNs;
  takeOtherPings();
  m_other = Other{};
  m_currentRun = Run{};
  releaseInterpolatedPings();
  return true;
}

void CPingInterpolation::leaveOtherAsStrays() {
  if (warnNow(++m_strayRuns)) {
    LOG4CPLUS_WARN(interpolationLogger(), "CPAVR_Main: " << m_other.datagrams
                                              << " datagram(s) more than " << seconds(kWindowNs)
                                              << " s off the sounder's clock, which went on: taken for strays ("
                                              << m_strayRuns << " such run(s) so far)");
  }
  // Their fixes are not queued (they went on as they came). Their pings
  // wait as late pings of the current timeline; one ahead of its clock
  // would wait for a fix that does not come: it leaves as it came.
  const uint64_t clock = std::max(m_newestFixNs, m_newestPingNs);
  takeOtherPings();
  m_other = Other{};
  m_currentRun = Run{};
  if (clock < UINT64_MAX) passOnRange(clock + 1, UINT64_MAX);
}

void CPingInterpolation::takeOtherPings() {
  for (auto it = m_pings.begin(); m_otherPings > 0 && it != m_pings.end(); ++it) {
    m_otherPings -= it->second.other;
    it->second.other = false;
  }
}

bool CPingInterpolation::insertFix(FixQueue& fixes, uint64_t time, const char* dgm) {
  // Fixes come in time order as a rule: the new one goes at the end; a late
  // one is put in its place.
  const auto at = (fixes.empty() || fixes.back().timeNs < time) ? fixes.end() : fixAtOrAfter(fixes, time);
  if (at != fixes.end() && at->timeNs == time) return false;
  Fix fix;
  fix.timeNs = time;
  std::memcpy(fix.bytes.data(), dgm, fix.bytes.size());
  if (fixes.size() < kMaxFixes) {
    fixes.insert(at, fix);
  } else {
    // Full: the oldest fix gives way (a fix older than all is the one dropped).
    if (at != fixes.begin()) {
      fixes.pop_front();
      fixes.insert(fixAtOrAfter(fixes, time), fix);
    }
    if (warnNow(++m_droppedFixes)) {
      LOG4CPLUS_WARN(interpolationLogger(), "CPAVR_Main: position queue full (" << kMaxFixes
                                                << " fixes): oldest fix dropped (" << m_droppedFixes << " so far)");
    }
  }
  return true;
}

void CPingInterpolation::queueFix(const char* dgm, uint32_t length, int32_t held) {
  if (length < static_cast<uint32_t>(kSpoMinLength)) {
    LOG4CPLUS_WARN(interpolationLogger(), "CPAVR_Main: #SPO of " << length << " bytes too short, dropped");
    return;
  }
  if ((u16(dgm + spo::sensorStatus) & 1) == 0) return;  // not a usable fix
  const uint64_t time = headerTimeNs(dgm);
  if (offClock(time, true)) {
    // Of another timeline: kept with it, apart from this timeline's fixes.
    const bool newTime = insertFix(m_other.fixes, time, dgm);
    followIfItGoesOn();
    if (newTime) m_passOn(dgm, held);
    return;
  }
  const bool newTime = insertFix(m_fixes, time, dgm);
  releaseInterpolatedPings();
  tellBoundPassed(time, false);
  // The fix itself goes on to the depth computation and the modules (the
  // depth tail's ship track, the distributor's status record), after the
  // pings that it released, as the stream had it; a repeated time does not.
  if (newTime) m_passOn(dgm, held);
}

CPingInterpolation::FixQueue::const_iterator CPingInterpolation::firstFixFrom(uint64_t time) const {
  return fixAtOrAfter(m_fixes, time);
}

CPingInterpolation::FixQueue::const_iterator CPingInterpolation::firstFixAfter(uint64_t time) const {
  return std::upper_bound(m_fixes.begin(), m_fixes.end(), time,
                          [](uint64_t t, const Fix& f) { return t < f.timeNs; });
}

bool CPingInterpolation::fixesAround(uint64_t time, const Fix*& before, const Fix*& after) const {
  const auto later = firstFixAfter(time);
  if (later == m_fixes.end()) return false;
  const auto atOrAfter = firstFixFrom(time);
  before = &*(atOrAfter == m_fixes.begin() ? atOrAfter : std::prev(atOrAfter));
  after = &*later;
  return true;
}

CPingInterpolation::FixQueue::iterator CPingInterpolation::firstFixFrom(uint64_t time) {
  return m_fixes.begin() + (std::as_const(*this).firstFixFrom(time) - m_fixes.cbegin());
}

CPingInterpolation::FixQueue::iterator CPingInterpolation::firstFixAfter(uint64_t time) {
  return m_fixes.begin() + (std::as_const(*this).firstFixAfter(time) - m_fixes.cbegin());
}

CPingInterpolation::PingMap::iterator CPingInterpolation::passOnPing(PingMap::iterator it) {
  Bytes bytes = std::move(it->second.bytes);
  m_pingBytes -= bytes.capacity();
  m_otherPings -= it->second.other;
  m_queuedIds.erase(idOf(std::get<1>(it->first), std::get<2>(it->first)));
  auto next = m_pings.erase(it);
  m_passOn(bytes.data(), static_cast<int32_t>(bytes.size()));
  giveBack(std::move(bytes));
  return next;
}

CPingInterpolation::PingMap::iterator CPingInterpolation::releasePing(PingMap::iterator it, const Fix* before,
                                                                     const Fix* after) {
  QueuedPing& ping = it->second;
  double latitude = 0.0;
  double longitude = 0.0;
  const bool ok = before != nullptr && after != nullptr &&
                  interpolatePingPosition(ping.bytes.data(), before->bytes.data(), after->bytes.data(), &latitude,
                                          &longitude) == 0;
  if (ok) writePosition(ping, latitude, longitude);
  if (ping.secondHead) {
    // The first head leaves just before, with the same position (or as it
    // came when there is none).
    const auto partner = firstHeadOf(it);
    if (partner != m_pings.end()) {
      if (ok) writePosition(partner->second, latitude, longitude);
      if (m_announce) m_announce(ping.bytes.data(), static_cast<int32_t>(ping.bytes.size()));
      passOnPing(partner);
    }
  }
  return passOnPing(it);
}

void CPingInterpolation::passOnRange(uint64_t from, uint64_t to, bool interpolate, bool others) {
  for (auto it = m_pings.lower_bound(PingKey{from, 0, 0}); it != m_pings.end() && it->second.timeNs < to;) {
    if (it->second.other && !others) {
      ++it;
      continue;
    }
    if (it->second.firstHead) {
      // Leaves with its partner when that one follows in the range.
      const auto partner = secondHeadOf(it);
      if (partner != m_pings.end() && it->first < partner->first && partner->second.timeNs < to &&
          (others || !partner->second.other)) {
        ++it;
        continue;
      }
      it = passOnPing(it);
      continue;
    }
    const Fix* before = nullptr;
    const Fix* after = nullptr;
    if (!interpolate || !fixesAround(it->second.timeNs, before, after)) before = after = nullptr;  // as it came
    it = releasePing(it, before, after);
  }
}

void CPingInterpolation::passOnStale(uint64_t reference) {
  // In time order: the stale pings are the first ones.
  if (reference > kWindowNs) passOnRange(0, reference - kWindowNs);
}

std::size_t CPingInterpolation::passOnAll() {
  const std::size_t queued = m_pings.size();
  passOnRange(0, UINT64_MAX, false, true);  // no header time reaches it
  tellBoundPassed(0, true);
  return queued - m_pings.size();
}

void CPingInterpolation::passOnOldest(uint64_t now) {
  const auto oldest = m_pings.begin();
  ++m_forcedPings;
  if (m_forcedUntold++ == 0) {
    m_forcedFirstCounter = std::get<1>(oldest->first);
    m_forcedFirstNs = now;
  }
  passOnPing(oldest);
  // A long stretch without fixes is told while it lasts.
  if (absDiff(now, m_forcedFirstNs) >= kBoundWarningIntervalNs) tellBoundPassed(now, false);
}

CPingInterpolation::PingMap::const_iterator CPingInterpolation::oldestCurrent() const {
  auto it = m_pings.begin();
  if (m_otherPings == 0) return it;
  while (it != m_pings.end() && it->second.other) ++it;
  return it;
}

void CPingInterpolation::tellBoundPassed(uint64_t now, bool always) {
  if (m_forcedUntold == 0) return;
  if (!always && m_boundTold && absDiff(now, m_boundToldNs) < kBoundWarningIntervalNs) return;
  LOG4CPLUS_WARN(interpolationLogger(), "CPAVR_Main: ping queue full (" << kMaxPings << " pings or "
                                            << kMaxPingBytes / (1024 * 1024) << " MB): " << m_forcedUntold
                                            << " ping(s) passed on without interpolation from ping "
                                            << m_forcedFirstCounter << " on (" << m_forcedPings << " so far)");
  m_forcedUntold = 0;
  m_boundTold = true;
  m_boundToldNs = now;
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
        if (it->second.firstHead || it->second.other) {  // leaves with its partner; waits apart
          ++it;
          continue;
        }
        const uint64_t t = it->second.timeNs;
        const Fix* before = nullptr;
        const Fix* after = nullptr;
        // The pings after it in the queue are not earlier: none has a later fix.
        if (!fixesAround(t, before, after)) break;
        m_lastReleasedNs = t;
        it = releasePing(it, before, after);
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
  const auto oldest = oldestCurrent();
  if (oldest != m_pings.end()) {
    const auto later = firstFixAfter(oldest->second.timeNs);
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
