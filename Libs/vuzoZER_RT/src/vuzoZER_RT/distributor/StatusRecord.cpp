#include "vuzoZER_RT/distributor/StatusRecord.h"

#include "vuzoZER_RT/distributor/DataDistributor.h"
#include "vuzoZER_RT/distributor/DistributorFields.h"
#include "vuzoZER_RT/common/NumericCast.h"

#include <QDebug>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>

using vhall::le::f32;
using vhall::le::f64;
using vhall::le::put_u16;
using vhall::le::put_u32;
using vhall::le::u16;
using vhall::le::u32;
using vhall::le::u8;

namespace mnd {

namespace {

constexpr float kNoValue = -99999.0f;

}  // namespace

void writeHeader(char* r, uint8_t systemId, uint16_t sounderId) {
  put_u32(r, kLength);
  std::memcpy(r + 4, "#MND", 4);
  r[8] = 0;
  r[9] = static_cast<char>(systemId);
  put_u16(r + 10, sounderId);
}

void writeTime(char* r, uint32_t seconds, uint32_t nanoseconds) {
  put_u32(r + kTimeSeconds, seconds);
  put_u32(r + kTimeNanoseconds, nanoseconds);
}

void writeMrzDefaults(char* r) {
  // ping_info
  put_u16(r + 32, 152);
  vhall::le::put_f32(r + 36, kNoValue);
  std::memset(r + 40, 0xFF, 6);
  for (int off : {48, 52, 56, 60, 64, 68, 76, 80, 84, 88, 104, 108, 112, 120, 128, 132, 136, 140, 144, 148, 172})
    vhall::le::put_f32(r + off, kNoValue);
  put_u16(r + 92, static_cast<uint16_t>(-9999));
  put_u16(r + 94, static_cast<uint16_t>(-9999));
  r[96] = r[97] = static_cast<char>(0xFF);
  put_u16(r + 98, 255);
  put_u32(r + 100, 99999);
  put_u16(r + 116, 9999);
  put_u16(r + 124, 9999);
  put_u16(r + 126, 9999);
  std::memset(r + 152, 0xFF, 3);
  vhall::le::put_f64(r + 156, kNoValue);
  vhall::le::put_f64(r + 164, kNoValue);
  // common_part
  put_u16(r + 186, 12);
  put_u16(r + 188, 9999);
  std::memset(r + 190, 0xFF, 8);
  // rx_info
  put_u16(r + 1360, 32);
  for (int off : {1362, 1364, 1366, 1384, 1386, 1388, 1390}) put_u16(r + off, 9999);
  for (int off : {1368, 1372, 1376, 1380}) vhall::le::put_f32(r + off, kNoValue);
}

void writeNoSummary(char* r) {
  char* s = r + kSummary.data;
  for (int i = 0; i < 17; ++i) {
    if (i == 3 || i == 4 || i == 14 || i == 15) {
      put_u32(s + 4 * i, static_cast<uint32_t>(-99999));
    } else if (i == 12) {
      vhall::le::put_f64(s + 4 * i, kNoValue);  // values 12 and 13 hold one float64
      ++i;
    } else {
      vhall::le::put_f32(s + 4 * i, kNoValue);
    }
  }
}

float soundSpeedAtTransducer(const char* svp, uint32_t length, float x, bool& previousSampleNegative) {
  if (svp == nullptr || length < 28) return kNoValue;
  const uint32_t n = u16(svp + 22);
  if (n == 0 || 48 + 20ull * n > length - 4) return kNoValue;
  float b = kNoValue;
  float c = 0.0f;
  bool p = previousSampleNegative;
  float v = kNoValue;
  for (uint32_t i = 0; i < n; ++i) {
    const float d = f32(svp + 48 + 20 * i);
    v = f32(svp + 48 + 20 * i + 4);
    if (d < 0) {
      p = true;
      previousSampleNegative = p;
      continue;
    }
    if ((i == 0 && d > 0.01) || p) b = v;
    p = false;
    previousSampleNegative = p;
    if (d >= x) {
      if (std::fabs(static_cast<double>(x) - d) < 0.0001 || std::fabs(static_cast<double>(d) - c) <= 0.01) return v;
      return (x - c) * (v - b) / (d - c) + b;
    }
    c = d;
    b = v;
  }
  return v;
}

}  // namespace mnd

// ---------------------------------------------------------------------------
// The status slot of CDataDistributor

namespace {

// Process-wide flag of the sound-speed interpolation.
std::atomic<bool> gPreviousSampleNegative{false};

// Sections whose unreadable datagrams are logged once.
enum BadSection { kBadMrz, kBadSvp, kBadSde, kBadScl, kBadSvt, kBadSpo, kBadIip, kBadIop, kBadSensor0 };

void copyTimeIfUnknown(char* r, const QByteArray& dgm) {
  if (u32(r + mnd::kTimeSeconds) == mnd::kNoTime) std::memcpy(r + mnd::kTimeSeconds, dgm.constData() + 12, 8);
}

// Copies the first `size` bytes of the datagram into the section when it has
// that many; whether it did.
bool copySection(char* r, const mnd::Section& s, const QByteArray* dgm, int size) {
  if (dgm == nullptr || dgm->size() < size) return false;
  std::memcpy(r + s.data, dgm->constData(), static_cast<size_t>(size));
  r[s.flag] = 1;
  return true;
}

int32_t mrzAgeLimitMs(float maxTravelTime) {
  const double ms = (maxTravelTime * 1.5 + 2.0) * 1000.0;
  if (!(ms > 0.0)) return 0;  // NaN too
  return static_cast<int32_t>(std::min<double>(ms, CDataDistributor::kMaxMrzAgeMs));
}

}  // namespace

struct CDataDistributor::SlotSnapshot {
  bool dualHead = false;
  bool bothHeads = false;  // both heads hold a readable datagram
  uint16_t head0Counter = 0;
  char head1CoverageAngle[4] = {};
  SPingSummary head0;
  SPingSummary head1;
  SPingSummary current;
};

CDataDistributor::SlotSnapshot CDataDistributor::takeSlotSnapshot() {
  SlotSnapshot s;
  std::lock_guard<std::mutex> lock(m_slotMutex);
  s.dualHead = dualHead;
  s.current = m_lastSummary;
  const auto v0 = dist::viewMrz(fanSlot0.datagram.constData(), static_cast<uint32_t>(fanSlot0.datagram.size()));
  const auto v1 = dist::viewMrz(fanSlot1.datagram.constData(), static_cast<uint32_t>(fanSlot1.datagram.size()));
  s.bothHeads = v0.readable() && v1.readable();
  if (s.bothHeads) {
    s.head0Counter = v0.pingCounter();
    std::memcpy(s.head1CoverageAngle, v1.pingInfo + dist::kStarboardCoverageAngle, 4);
    s.head0 = fanSlot0.summary;
    s.head1 = fanSlot1.summary;
  }
  return s;
}

void CDataDistributor::reportSection(int section, bool good, const char* why) {
  const uint32_t bit = 1u << section;
  if (good) {
    m_badSections &= ~bit;
  } else if ((m_badSections & bit) == 0) {
    m_badSections |= bit;
    qWarning("CDataDistributor::reportTimeoutNewFmt(): %s: section left out", why);
  }
}

bool CDataDistributor::fillMnd(char* r, QByteArray* mrz, const SlotSnapshot& heads) {
  const dist::MrzView v =
      mrz != nullptr ? dist::viewMrz(mrz->constData(), static_cast<uint32_t>(mrz->size())) : dist::MrzView();
  if (mrz != nullptr) reportSection(kBadMrz, v.readable(), "kept #MRZ too short for its ping info");
  mnd::writeMrzDefaults(r);
  if (!v.readable()) {
    mnd::writeHeader(r, static_cast<uint8_t>(sounderSerial.load()), sounderType.load());
    mnd::writeTime(r, mnd::kNoTime, mnd::kNoTime);
    return true;
  }
  copyTimeIfUnknown(r, *mrz);
  if (heads.dualHead && heads.bothHeads && heads.head0Counter == v.pingCounter()) {
    // The kept fan-0 datagram takes head 1's starboard coverage angle.
    const int at = static_cast<int>(v.pingInfo - mrz->constData()) + dist::kStarboardCoverageAngle;
    if (std::memcmp(mrz->constData() + at, heads.head1CoverageAngle, 4) != 0)
      std::memcpy(mrz->data() + at, heads.head1CoverageAngle, 4);
  }
  const dist::MrzView kept = dist::viewMrz(mrz->constData(), static_cast<uint32_t>(mrz->size()));
  std::memcpy(r + mnd::kCommonPart.data, kept.commonPart, mnd::kCommonPart.size);
  r[mnd::kCommonPart.flag] = 1;
  std::memcpy(r + mnd::kPingInfo.data, kept.pingInfo, mnd::kPingInfo.size);
  r[mnd::kPingInfo.flag] = 1;
  if (kept.rxInfo != nullptr) {
    std::memcpy(r + mnd::kRxInfo.data, kept.rxInfo, mnd::kRxInfo.size);
    r[mnd::kRxInfo.flag] = 1;
  }
  return true;
}

bool CDataDistributor::fillMndSensors(char* r, int sensor, const QByteArray* dgm) {
  if (dgm == nullptr || sensor < 0 || sensor > 5) return true;
  const mnd::SensorSection& s = mnd::kSensors[sensor];
  copyTimeIfUnknown(r, *dgm);
  const uint32_t length = static_cast<uint32_t>(dgm->size());
  bool good = length >= 32 + 4;
  if (good) {
    std::memcpy(r + s.info, dgm->constData() + 20, mnd::kSensorInfoSize);
    const uint32_t samples = u16(dgm->constData() + 26);
    if (samples != 0) {
      const uint64_t at = 32 + 132ull * (samples - 1);
      good = at + mnd::kSensorSampleSize <= length - 4;
      if (good) {
        std::memcpy(r + s.sample, dgm->constData() + at, mnd::kSensorSampleSize);
        r[s.flag] = 1;
      }
    }
  }
  reportSection(kBadSensor0 + sensor, good, "kept sensor datagram shorter than its samples");
  return true;
}

float CDataDistributor::soundSpeedAtTransducer(const QByteArray& svp, float depth) {
  bool previous = gPreviousSampleNegative.load();
  const float speed = mnd::soundSpeedAtTransducer(svp.constData(), static_cast<uint32_t>(svp.size()), depth, previous);
  gPreviousSampleNegative = previous;
  return speed;
}

void CDataDistributor::fillMndModeOne(char* r, const SlotSnapshot& heads) {
  const int clients = pingDisplayClients != nullptr ? pingDisplayClients->clientCount() : 0;
  pingDisplayClientCount = clients;
  put_u32(r + mnd::kMode, 1);
  put_u32(r + mnd::kClientCount, static_cast<uint32_t>(clients));

  // Relays to the ping display.
  if (!heads.dualHead) {
    QByteArray* mrz = findDatagram(QStringLiteral("#MRZ"));
    const dist::MrzView v =
        mrz != nullptr ? dist::viewMrz(mrz->constData(), static_cast<uint32_t>(mrz->size())) : dist::MrzView();
    if (clients != 0 && v.readable() && v.pingCounter() != lastPingDisplayCounter) {
      lastPingDisplayCounter = v.pingCounter();
      sendMessageMainApp(*mrz, PROTOCOL_PINGDISPLAY_TCP);
    }
  } else {
    const QByteArray* mst = findDatagram(QStringLiteral("#MST"));
    const auto counterOf = [](const QByteArray& d) { return d.size() >= 28 ? int32_t{u16(d.constData() + 26)} : -1; };
    if (mst != nullptr && !stave0.datagram.isEmpty() && !stave1.datagram.isEmpty()) {
      const int32_t c0 = counterOf(stave0.datagram), c1 = counterOf(stave1.datagram), m = counterOf(*mst);
      if (c0 >= 0 && c0 == c1 && c0 == m && c0 != lastPingDisplayCounter) {
        lastPingDisplayCounter = c0;
        sendMessageMainApp(stave0.datagram, PROTOCOL_PINGDISPLAY_TCP);
        sendMessageMainApp(stave1.datagram, PROTOCOL_PINGDISPLAY_TCP);
      }
    }
  }
  const QByteArray* msc = findDatagram(QStringLiteral("#MSC"));
  if (msc != nullptr && clients != 0) sendMessageMainApp(*msc, PROTOCOL_UDP);

  for (int n = 0; n < 6; ++n) fillMndSensors(r, n, findDatagram(QStringLiteral("#TV%1").arg(n)));

  struct Whole {
    const char* type;
    mnd::Section section;
    int size;
    int bad;
  };
  for (const Whole& w : {Whole{"#SVT", mnd::kSoundVelocity, 64, kBadSvt}, Whole{"#SCL", mnd::kClock, 100, kBadScl},
                         Whole{"#SDE", mnd::kDepthSensor, 92, kBadSde}}) {
    const QByteArray* d = findDatagram(QLatin1String(w.type));
    if (d == nullptr) continue;
    const bool copied = copySection(r, w.section, d, w.size);
    reportSection(w.bad, copied, "kept datagram shorter than its section");
    if (copied) copyTimeIfUnknown(r, *d);
  }

  bool positionFilled = false;
  const QByteArray* spo = findDatagram(QStringLiteral("#SPO"));
  if (spo != nullptr && spo->size() > 24 && (u8(spo->constData() + 24) & 1) != 0) {
    const bool readable = spo->size() >= 72;
    reportSection(kBadSpo, readable, "kept #SPO shorter than its fixed part");
    if (readable) {
      copyTimeIfUnknown(r, *spo);
      copySection(r, mnd::kPosition, spo, mnd::kPosition.size);
      const int textLength = spo->size() - 72;
      if (textLength <= mnd::kPositionTextMax)
        std::memcpy(r + mnd::kPositionText, spo->constData() + 68, static_cast<size_t>(textLength));
      double x = 0.0, y = 0.0;
      if (pingDisplayClients != nullptr &&
          pingDisplayClients->projectPosition(f64(spo->constData() + 40), f64(spo->constData() + 48), x, y)) {
        positionX = x;
        positionY = y;
      }
      positionTide = -9999.0;
      positionFilled = true;
    }
  }

  // The whole "#IIP" and "#IOP"; one longer than its section is left out.
  for (const Whole& w : {Whole{"#IIP", mnd::kInstallation, 0, kBadIip}, Whole{"#IOP", mnd::kRuntime, 0, kBadIop}}) {
    const QByteArray* d = findDatagram(QLatin1String(w.type));
    if (d == nullptr) continue;
    const bool fits = d->size() <= w.section.size;
    reportSection(w.bad, fits, "kept parameter datagram longer than its section");
    if (fits) copySection(r, w.section, d, d->size());
  }

  char* s = r + mnd::kSummary.data;
  put_u32(s + 14 * 4, static_cast<uint32_t>(numcast::toInt32(positionX, 0)));
  put_u32(s + 15 * 4, static_cast<uint32_t>(numcast::toInt32(positionY, 0)));
  const float tide = static_cast<float>(positionTide);
  std::memcpy(s + 5 * 4, &tide, 4);
  if (positionFilled) r[mnd::kSummary.flag] = 1;
  mrzMaxAgeMs = 60000;
}

bool CDataDistributor::buildStatusRecord(char* r) {
  std::memset(r, 0, mnd::kLength);
  mnd::writeHeader(r, static_cast<uint8_t>(sounderSerial.load()), sounderType.load());
  const dist::TryLock lock(bufferMutex, kBufferWait);
  if (!lock.owns_lock()) return false;

  const QByteArray* scl = findDatagram(QStringLiteral("#SCL"));
  if (scl != nullptr) {
    std::memcpy(r + mnd::kTimeSeconds, scl->constData() + 12, 8);
  } else {
    mnd::writeTime(r, mnd::kNoTime, mnd::kNoTime);
  }
  const SlotSnapshot heads = takeSlotSnapshot();
  if (distributorMode == 1) {
    fillMndModeOne(r, heads);
    return true;
  }

  QByteArray* mrz = findDatagram(QStringLiteral("#MRZ"));
  fillMnd(r, mrz, heads);
  const dist::MrzView kept =
      mrz != nullptr ? dist::viewMrz(mrz->constData(), static_cast<uint32_t>(mrz->size())) : dist::MrzView();

  char* summary = r + mnd::kSummary.data;
  if (!heads.dualHead) {
    std::memcpy(summary, &heads.current, sizeof(SPingSummary));
    mrzMaxAgeMs = mrzAgeLimitMs(heads.current.maxTravelTime);
  } else if (heads.bothHeads && kept.readable() && heads.head0Counter == kept.pingCounter()) {
    SPingSummary combined = heads.head0;
    const SPingSummary& h1 = heads.head1;
    combined.starboardExtent = h1.starboardExtent;
    combined.numSoundings = static_cast<int32_t>(static_cast<uint32_t>(combined.numSoundings) + h1.numSoundings);
    combined.numValidSoundings =
        static_cast<int32_t>(static_cast<uint32_t>(combined.numValidSoundings) + h1.numValidSoundings);
    combined.nadirDepth = (combined.nadirDepth + h1.nadirDepth) * 0.5f;
    combined.nadirAbsorption = (combined.nadirAbsorption + h1.nadirAbsorption) * 0.5f;
    std::memcpy(summary, &combined, sizeof(SPingSummary));
    mrzMaxAgeMs = mrzAgeLimitMs(std::max(heads.head0.maxTravelTime, h1.maxTravelTime));
  } else {
    mnd::writeNoSummary(r);  // no pair of the kept ping: nothing of an older one
  }

  float soundSpeed = -99999.0f;
  const QByteArray* svp = findDatagram(QStringLiteral("#SVP"));
  if (svp != nullptr && kept.readable()) {
    const uint32_t length = static_cast<uint32_t>(svp->size());
    const bool fits = length >= 28 && 48 + 20ull * u16(svp->constData() + 22) <= length - 4;
    reportSection(kBadSvp, fits, "kept #SVP shorter than its samples");
    soundSpeed = soundSpeedAtTransducer(*svp, kept.txDepth());
  }
  std::memcpy(r + mnd::kSoundSpeedValue, &soundSpeed, 4);

  const QByteArray* sde = findDatagram(QStringLiteral("#SDE"));
  if (sde != nullptr) {
    const bool copied = copySection(r, mnd::kDepthSensor, sde, mnd::kDepthSensor.size);
    reportSection(kBadSde, copied, "kept #SDE shorter than its section");
    if (copied) copyTimeIfUnknown(r, *sde);
  }
  r[mnd::kSummary.flag] = 1;
  return true;
}

void CDataDistributor::reportTimeoutNewFmt() {
  if (distributorMode != 0 && distributorMode != 1) return;
  try {
    if (!buildStatusRecord(m_record.data()) || !distributionStarted || distributionStopped) return;
    const QByteArray record = QByteArray::fromRawData(m_record.data(), mnd::kLength);
    sendUdp(localAddress, statusPort, record);
    sendMessageEdge(record, DATA_OTHER);
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::reportTimeoutNewFmt(): Standard exception: %s", e.what());
  } catch (...) {
    qCritical("CDataDistributor::reportTimeoutNewFmt(): Unknown exception.");
  }
}
