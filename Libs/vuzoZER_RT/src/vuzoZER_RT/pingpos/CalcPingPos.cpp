/*
 * Queues "#MRZ" pings and "#SPO" fixes in two maps. On each release pass it writes into a ping's
 * ping_info a latitude and longitude interpolated between the fixes strictly before and strictly
 * after the ping's header time. addDatagram fills the maps, and doInterpol2 runs releasePass.
 * checkBuffers and freeDepthBuff drop old fixes and hand on pings that waited too long. One
 * function-local mutex, shared by every instance, guards both maps and the settings; pings to hand
 * on are gathered under it and emitted as processFinished only after it is released.
 */
#include "vuzoZER_RT/pingpos/CalcPingPos.h"

#include "vuzoZER_RT/common/AngleInterpolation.h"
#include "vuzoZER_RT/geodesy/CommonUtils.h"
#include "vuzoZER_RT/common/MrzOffsets.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/dgm_header.h>
#include <vhall/le_bytes.h>

#include <QDebug>

#include <log4cplus/loggingmacros.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

namespace {

// A "#SPO" up to its longitude.
constexpr int kSpoFieldsEnd = spo::longitude + 8;
namespace pi = mrz::pi;

constexpr double kRadToDeg = 57.29577951308232;

// Serialises the queue work of every calculator.
std::mutex& passMutex() {
  // A function-local static, so every CCalcPingPos in the process shares this one mutex and no two
  // queue operations overlap.
  static std::mutex mutex;
  return mutex;
}

// A header time of 0 is refused by calcPingPos as invalid.
std::uint64_t headerTime(const QByteArray& dgm) {
  return static_cast<std::uint64_t>(CVhallUtils::getDgmTimeNs(dgm.constData()));
}

// The length field in the first four bytes. It is compared with the bytes held and with
// kMaxReleaseLength.
std::uint32_t leadingLength(const QByteArray& dgm) { return vhall::le::u32(dgm.constData()); }

bool isType(const QByteArray& dgm, const char* type) {
  return dgm.size() >= 8 && std::memcmp(dgm.constData() + 4, type, 4) == 0;
}

// A "#SPO" that holds its latitude and longitude.
bool isFix(const QByteArray& dgm) { return isType(dgm, "#SPO") && dgm.size() >= kSpoFieldsEnd; }

std::int32_t pingCounter(const QByteArray& mrz) { return vhall::le::u16(mrz.constData() + mrz::commonPart + mrz::cp::pingCounter); }
std::int32_t fanIndex(const QByteArray& mrz) { return vhall::le::u8(mrz.constData() + mrz::commonPart + mrz::cp::fanIndex); }

// ping_info of a queued (checked) "#MRZ", writable in place.
char* pingInfo(QByteArray& mrz) {
  // The offset is taken from the const buffer and applied to data(), because data() may detach a
  // QByteArray whose bytes are shared; a pointer into the old buffer would then write to the wrong
  // copy.
  const char* info = CVhallUtils::getPingInfo(mrz.constData());
  return mrz.data() + (info - mrz.constData());
}

std::uint64_t absDiff(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Eastward longitude difference from `from` to `to`, the short way round,
// in [-180, 180): the same wrap as the interpolation of longitudes.
double eastDifference(double from, double to) { return angles::interpolateLongitude(to - from, 0.0, 1.0); }

}  // namespace

CCalcPingPos::CCalcPingPos(QObject* parent)
    : QObject(parent),
      m_logger(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("CCalcPingPos"))),
      m_semiMajorAxis(kWgs84A),
      m_inverseFlattening(kWgs84InvF) {}

CCalcPingPos::~CCalcPingPos() = default;

void CCalcPingPos::setEllipsoid(double semiMajorAxis, double inverseFlattening) {
  std::lock_guard<std::mutex> lock(passMutex());
  m_semiMajorAxis = semiMajorAxis;
  m_inverseFlattening = inverseFlattening;
}

void CCalcPingPos::setGapLimitSeconds(quint64 seconds) {
  std::lock_guard<std::mutex> lock(passMutex());
  m_gapLimitSeconds = seconds;
}

void CCalcPingPos::setAgeLimitNs(quint64 nanoseconds) {
  std::lock_guard<std::mutex> lock(passMutex());
  m_ageLimitNs = nanoseconds;
}

std::size_t CCalcPingPos::queuedPings() const {
  std::lock_guard<std::mutex> lock(passMutex());
  return m_pings.size();
}

std::size_t CCalcPingPos::queuedFixes() const {
  std::lock_guard<std::mutex> lock(passMutex());
  return m_fixes.size();
}

quint64 CCalcPingPos::lastReleasedTime() const {
  std::lock_guard<std::mutex> lock(m_releaseTimeMutex);
  return m_lastReleasedTime;
}

std::uint64_t CCalcPingPos::gapLimitNs() const {
  constexpr std::uint64_t kNsPerSecond = 1000000000ULL;
  // Saturates instead of overflowing: 10 s gives 10,000,000,000 ns, while any setting above
  // max/1e9 (about 1.8e10 s) gives the largest uint64.
  if (m_gapLimitSeconds > std::numeric_limits<std::uint64_t>::max() / kNsPerSecond) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return m_gapLimitSeconds * kNsPerSecond;
}

bool CCalcPingPos::addDatagram(const QByteArray& datagram) {
  const auto size = static_cast<std::size_t>(datagram.size());
  // The length field must equal the bytes held, so truncated or joined data is refused before the
  // lock is taken.
  if (size < 8 || leadingLength(datagram) != size || !CVhallUtils::isDgmLengthValid(datagram.constData(), size)) {
    LOG4CPLUS_WARN(m_logger, "CCalcPingPos::addDatagram(): Invalid datagram: " << size << " bytes held");
    return false;
  }
  std::lock_guard<std::mutex> lock(passMutex());
  if (isType(datagram, "#MRZ")) {
    if (!CVhallUtils::isMrzValid(datagram.constData(), size)) {
      LOG4CPLUS_WARN(m_logger, "CCalcPingPos::addDatagram(): Invalid datagram: #MRZ layout exceeds its "
                                   << size << " bytes");
      return false;
    }
    // emplace leaves an existing entry untouched, so a repeated (ping counter, fan index) returns
    // false and the first copy stays.
    return m_pings.emplace(PingKey(pingCounter(datagram), fanIndex(datagram)), datagram).second;
  }
  if (isType(datagram, "#SPO")) {
    // The trailer is included so that reading up to the longitude never runs past the datagram.
    if (size < kSpoFieldsEnd + vhall::dgm_trailer_size) {
      LOG4CPLUS_WARN(m_logger, "CCalcPingPos::addDatagram(): Invalid datagram: #SPO of " << size << " bytes");
      return false;
    }
    // A fix whose status bit 0 is clear is dropped without a log line.
    if ((vhall::le::u16(datagram.constData() + spo::sensorStatus) & 1U) == 0) return false;
    return m_fixes.emplace(headerTime(datagram), datagram).second;
  }
  LOG4CPLUS_WARN(m_logger, "CCalcPingPos::addDatagram(): Not a #MRZ or #SPO datagram");
  return false;
}

int CCalcPingPos::calcPingPos(const QByteArray& ping, const QByteArray& fixBefore, const QByteArray& fixAfter,
                              double* latitude, double* longitude, double* heading) {
  const int header = static_cast<int>(vhall::dgm_header_size);
  if (!latitude || !longitude || !heading || ping.size() < header || fixBefore.size() < header ||
      fixAfter.size() < header) {
    LOG4CPLUS_WARN(m_logger, "Bad input.");
    return -1;
  }
  const std::uint64_t pingTime = headerTime(ping);
  const std::uint64_t beforeTime = headerTime(fixBefore);
  const std::uint64_t afterTime = headerTime(fixAfter);
  if (pingTime == 0 || beforeTime == 0 || afterTime == 0) {
    LOG4CPLUS_WARN(m_logger, "Invalid time");
    return -1;
  }
  if (beforeTime > afterTime) {
    LOG4CPLUS_WARN(m_logger, "formPosTime > toPosTime");
    return -1;
  }
  if (!isFix(fixBefore) || !isFix(fixAfter)) {
    LOG4CPLUS_WARN(m_logger, "Invalid pos-datagram");
    return -1;
  }
  const std::uint64_t gap = gapLimitNs();
  // Fixes too far apart fail here with -1 and no log line, before any field is read.
  if (afterTime - beforeTime > gap) return -1;

  const double latBefore = vhall::le::f64(fixBefore.constData() + spo::latitude);
  const double lonBefore = vhall::le::f64(fixBefore.constData() + spo::longitude);
  const double latAfter = vhall::le::f64(fixAfter.constData() + spo::latitude);
  const double lonAfter = vhall::le::f64(fixAfter.constData() + spo::longitude);
  if (std::isnan(latBefore) || std::isnan(lonBefore) || std::isnan(latAfter) || std::isnan(lonAfter)) {
    LOG4CPLUS_WARN(m_logger, "Pos-datagram is NaN");
    return -1;
  }

  double latScale = 0;
  double lonScale = 0;
  // Per-degree scales at the before fix's latitude, for the set ellipsoid, turn the degree
  // differences into comparable north and east distances for the heading.
  DegreeScaleAtLatitude(latBefore, 0.0, m_semiMajorAxis, m_inverseFlattening, latScale, lonScale);
  const double north = latScale * (latAfter - latBefore);
  const double east = lonScale * eastDifference(lonBefore, lonAfter);
  // atan2 gives the angle counterclockwise from east, and 450 minus it gives a clockwise bearing
  // from north in (0, 360]. Due east: atan2 is 0, and 450 wraps to 90. Due north: atan2 is 90, and
  // 360 is kept, since only values above 360 are reduced.
  double course = 450.0 - std::atan2(north, east) * kRadToDeg;
  if (course < 0) {
    course += 360.0;
  } else if (course > 360.0) {
    course -= 360.0;
  }

  // absDiff also accepts a ping outside the fix interval in a direct call, but each side must
  // still lie within the gap limit.
  const std::uint64_t sinceBefore = absDiff(pingTime, beforeTime);
  const std::uint64_t untilAfter = absDiff(afterTime, pingTime);
  if (sinceBefore > gap || untilAfter > gap) return -1;
  const double total = static_cast<double>(sinceBefore) + static_cast<double>(untilAfter);
  // The share of the span still to go until the after fix. Before at 0 s, ping at 2 s and after at
  // 10 s give 8/10 = 0.8. Identical times give a total of 0 and a weight of 1.
  const double weight = total == 0 ? 1.0 : static_cast<double>(untilAfter) / total;

  *latitude = angles::interpolateLinear(latBefore, latAfter, weight);
  *longitude = angles::interpolateLongitude(lonBefore, lonAfter, weight);
  *heading = course;
  return 0;
}

void CCalcPingPos::releasePass(std::vector<QByteArray>& released) {
  // With fewer than two fixes no ping can have fixes on both sides.
  if (m_fixes.size() < 2 || m_pings.empty()) return;
  std::vector<PingKey> keys;
  keys.reserve(m_pings.size());
  // Keys are copied first so entries can be erased during the walk. The walk follows (ping
  // counter, fan index) order, not time order.
  for (const auto& entry : m_pings) keys.push_back(entry.first);

  for (const PingKey& key : keys) {
    const auto it = m_pings.find(key);
    QByteArray& ping = it->second;
    const std::uint64_t time = headerTime(ping);
    // prev(atOrAfter) is the last fix strictly earlier and `after` the first strictly later, so a
    // fix exactly at the ping time serves as neither side.
    const auto atOrAfter = m_fixes.lower_bound(time);
    const auto after = m_fixes.upper_bound(time);
    const bool tooLarge = leadingLength(ping) > kMaxReleaseLength;

    // No earlier fix: the ping is handed on without a position and m_lastReleasedTime is left as
    // it is. A too large ping here ends the whole pass and stays queued.
    if (atOrAfter == m_fixes.begin()) {
      LOG4CPLUS_WARN(m_logger, QString("Could not find older pos for %1. Storing unprocessed")
                                   .arg(key.first)
                                   .toStdString());
      if (tooLarge) {
        LOG4CPLUS_WARN(m_logger, "Message is too large");
        return;
      }
      released.push_back(ping);
      m_pings.erase(it);
      continue;
    }
    // No later fix yet: the ping waits for a later pass or for ageing out.
    if (after == m_fixes.end()) {
      LOG4CPLUS_DEBUG(m_logger, QString("Could not find newer pos for %1").arg(key.first).toStdString());
      continue;
    }

    bool interpolated = true;
    char* info = pingInfo(ping);
    // Only a ping whose latLongInfo byte is 0 gets a computed position; others are handed on as
    // they are.
    if (vhall::le::u8(info + pi::latLongInfo) == 0) {
      double latitude = 0;
      double longitude = 0;
      double heading = 0;
      if (calcPingPos(ping, std::prev(atOrAfter)->second, after->second, &latitude, &longitude, &heading) == 0) {
        vhall::le::put_f64(info + pi::latitude, latitude);
        vhall::le::put_f64(info + pi::longitude, longitude);
        // Once this byte is 2, a ping kept in the queue is not computed again on later passes.
        info[pi::latLongInfo] = 2;
      } else {
        LOG4CPLUS_WARN(m_logger,
                       QString("WARNING - ccalcPingPos failed %1/%2").arg(key.first).arg(key.second).toStdString());
        interpolated = false;
      }
    }
    // A too large ping with its position written stays queued and the pass goes on. One whose
    // calculation failed ends the pass, leaving it and all later keys queued.
    if (tooLarge) {
      LOG4CPLUS_WARN(m_logger, "Message is too large");
      if (interpolated) continue;
      return;
    }
    // A failed calculation that is not too large is still handed on, without a position.
    released.push_back(ping);
    m_pings.erase(it);
    // Taken inside the pass mutex. lastReleasedTime takes only this one, so it can be read during
    // a pass.
    std::lock_guard<std::mutex> lock(m_releaseTimeMutex);
    m_lastReleasedTime = time;
  }
}

void CCalcPingPos::ageOutPings(quint64 time, std::vector<QByteArray>& released) {
  for (auto it = m_pings.begin(); it != m_pings.end();) {
    QByteArray& ping = it->second;
    // Counts in both directions, so a ping whose header lies far after `time` is aged out too.
    if (absDiff(headerTime(ping), time) <= m_ageLimitNs) {
      ++it;
      continue;
    }
    // Too large pings are erased without being handed on.
    if (leadingLength(ping) > kMaxReleaseLength) {
      LOG4CPLUS_WARN(m_logger, "Message is too large");
    } else {
      // The sensor-status byte is set to 3 before the copy is handed on unprocessed.
      pingInfo(ping)[pi::positionSensorStatus] = 3;
      LOG4CPLUS_INFO(m_logger, QString("Store unprocessed depth %1/%2")
                                   .arg(it->first.first)
                                   .arg(it->first.second)
                                   .toStdString());
      released.push_back(ping);
    }
    it = m_pings.erase(it);
  }
}

void CCalcPingPos::emitReleased(const std::vector<QByteArray>& released) {
  // Runs with no lock held, so a receiver connected directly may call back into the calculator.
  for (const QByteArray& datagram : released) Q_EMIT processFinished(datagram, datagram.size());
}

void CCalcPingPos::freeDepthBuff(quint64 time) {
  std::vector<QByteArray> released;
  {
    std::lock_guard<std::mutex> lock(passMutex());
    ageOutPings(time, released);
  }
  emitReleased(released);
}

void CCalcPingPos::checkBuffers(qulonglong time) {
  std::vector<QByteArray> released;
  {
    std::lock_guard<std::mutex> lock(passMutex());
    try {
      for (auto it = m_fixes.begin(); it != m_fixes.end();) {
        // Keeps only fixes within kFixKeepNs of `time` on either side. erase returns the next
        // iterator, so the walk goes on.
        it = absDiff(it->first, time) > kFixKeepNs ? m_fixes.erase(it) : std::next(it);
      }
      ageOutPings(time, released);
    } catch (const std::exception& e) {
      qCritical().noquote() << QString("CCalcPingPos::checkBuffers(): Standard exception: ") + e.what();
    } catch (...) {
      qCritical("CCalcPingPos::checkBuffers(): Unknown exception");
    }
  }
  emitReleased(released);
}

void CCalcPingPos::doInterpol() {}

void CCalcPingPos::doInterpol2() {
  std::vector<QByteArray> released;
  {
    std::lock_guard<std::mutex> lock(passMutex());
    try {
      releasePass(released);
    } catch (const std::exception& e) {
      qCritical().noquote() << QString("::doInterpol - Standard exception: ") + e.what();
    } catch (...) {
      qCritical("::doInterpol - Unknown exception");
    }
  }
  emitReleased(released);
}
