/*
 * Assembles a fixed-length "#MND" status record in a caller's byte buffer from the latest kept
 * datagrams, either in mode zero (ping data from #MRZ with a ping summary, sound speed and depth
 * sensor) or in mode one (sensors, clock, position and parameter datagrams). Each section is
 * copied at a fixed size with a flag byte set beside it, and not-known markers fill what is
 * absent. The record's time comes from the first datagram copied while its seconds still hold
 * kNoTime, so the order of the fill calls decides which source stamps it. Sections found too short
 * are tracked as bits in the caller's badSections, which limits warnings to one per section until
 * it reads well again.
 */
#include "vuzoZER_RT/distributor/StatusRecord.h"

#include "vuzoZER_RT/distributor/DistributorFields.h"
#include "vuzoZER_RT/common/NumericCast.h"

#include <QDebug>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

using vhall::le::f32;
using vhall::le::f64;
using vhall::le::put_u16;
using vhall::le::put_u32;
using vhall::le::u16;
using vhall::le::u32;
using vhall::le::u8;

namespace mnd {

namespace {

// Marker for a value that is not known; written as float32 and float64, and as an integer in
// writeNoSummary.
constexpr float kNoValue = -99999.0f;

}  // namespace

// The first 12 bytes: the record length kLength, the "#MND" tag, a zero byte at 8, then systemId
// and sounderId.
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

// Puts not-known markers in the ping_info, common_part and rx_info areas before any #MRZ is copied
// over them, so a section the datagram lacks (rx_info may be absent) keeps these values.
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
  // Seventeen 4-byte slots: slots 3, 4, 14 and 15 are integers set to -99999, slots 12 and 13
  // together hold one float64, and the rest are float32; i is stepped past 13 inside the loop.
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

// Interpolates the sound speed at depth x from an #SVP datagram: sample count at byte 22, 20-byte
// samples from byte 48, each a depth then a speed as float32. A sample with negative depth is
// skipped and makes the next one the base. Example: samples (0, 1500) and (10, 1520) at x = 5 give
// (5-0)*(1520-1500)/(10-0)+1500 = 1510. A profile ending above x returns its last speed; a
// malformed one returns kNoValue.
float soundSpeedAtTransducer(const char* svp, uint32_t length, float x, bool& previousSampleNegative) {
  if (svp == nullptr || length < 28) return kNoValue;
  const uint32_t n = u16(svp + 22);
  // 48 + 20n bytes must fit before the last four; 64-bit arithmetic keeps a large n from wrapping.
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
    // When this sample already lies at or below x, b becomes its own speed if it is the first
    // sample deeper than 0.01 or follows negative depths, so the interpolation then yields v
    // itself.
    if ((i == 0 && d > 0.01) || p) b = v;
    p = false;
    previousSampleNegative = p;
    if (d >= x) {
      // A sample within 0.0001 of x, or a layer at most 0.01 thick, gives its speed as it stands,
      // which also keeps the division off a near-zero span.
      if (std::fabs(static_cast<double>(x) - d) < 0.0001 || std::fabs(static_cast<double>(d) - c) <= 0.01) return v;
      return (x - c) * (v - b) / (d - c) + b;
    }
    c = d;
    b = v;
  }
  return v;
}

// ---------------------------------------------------------------------------
// Assembly from the kept datagrams

namespace {

// Process-wide flag of the sound-speed interpolation.
std::atomic<bool> gPreviousSampleNegative{false};

// Bytes 12 to 19 of the datagram are taken as seconds and nanoseconds.
void copyTimeIfUnknown(char* r, const QByteArray& dgm) {
  if (u32(r + kTimeSeconds) == kNoTime) std::memcpy(r + kTimeSeconds, dgm.constData() + 12, 8);
}

// Copies the first `size` bytes of the datagram into the section when it has
// that many; whether it did.
bool copySection(char* r, const Section& s, const QByteArray* dgm, int size) {
  if (dgm == nullptr || dgm->size() < size) return false;
  std::memcpy(r + s.data, dgm->constData(), static_cast<size_t>(size));
  r[s.flag] = 1;
  return true;
}

// (maxTravelTime*1.5 + 2) seconds in milliseconds, capped by maxAgeMs: 0.2 gives 2300, or 2000
// under a cap of 2000. Zero, negative and NaN results give 0.
int32_t mrzAgeLimitMs(float maxTravelTime, int32_t maxAgeMs) {
  const double ms = (maxTravelTime * 1.5 + 2.0) * 1000.0;
  if (!(ms > 0.0)) return 0;  // NaN too
  return static_cast<int32_t>(std::min<double>(ms, maxAgeMs));
}

void fillMrz(char* r, QByteArray* mrz, const Heads& heads, uint8_t systemId, uint16_t sounderId,
             uint32_t& badSections) {
  const dist::MrzView v =
      mrz != nullptr ? dist::viewMrz(mrz->constData(), static_cast<uint32_t>(mrz->size())) : dist::MrzView();
  // A missing #MRZ leaves its section bit as it was; only a kept one is reported.
  if (mrz != nullptr) reportSection(badSections, kBadMrz, v.readable(), "kept #MRZ too short for its ping info");
  writeMrzDefaults(r);
  // Without a readable #MRZ the record still gets its header and the kNoTime stamp, which later
  // datagrams can replace.
  if (!v.readable()) {
    writeHeader(r, systemId, sounderId);
    writeTime(r, kNoTime, kNoTime);
    return;
  }
  copyTimeIfUnknown(r, *mrz);
  // Only when both heads belong to the kept ping. Comparing first means data(), which detaches a
  // shared QByteArray, is called only when the bytes differ; the change stays in the kept datagram
  // for later records.
  if (heads.dualHead && heads.bothHeads && heads.head0Counter == v.pingCounter()) {
    // The kept fan-0 datagram takes head 1's starboard coverage angle.
    const int at = static_cast<int>(v.pingInfo - mrz->constData()) + dist::kStarboardCoverageAngle;
    if (std::memcmp(mrz->constData() + at, heads.head1CoverageAngle, 4) != 0)
      std::memcpy(mrz->data() + at, heads.head1CoverageAngle, 4);
  }
  // Viewed again because data() may have moved the bytes, leaving v's pointers into the old
  // buffer.
  const dist::MrzView kept = dist::viewMrz(mrz->constData(), static_cast<uint32_t>(mrz->size()));
  std::memcpy(r + kCommonPart.data, kept.commonPart, kCommonPart.size);
  r[kCommonPart.flag] = 1;
  std::memcpy(r + kPingInfo.data, kept.pingInfo, kPingInfo.size);
  r[kPingInfo.flag] = 1;
  // rx_info is optional in the view; without it the defaults stay and its flag is not set here.
  if (kept.rxInfo != nullptr) {
    std::memcpy(r + kRxInfo.data, kept.rxInfo, kRxInfo.size);
    r[kRxInfo.flag] = 1;
  }
}

// Copies the sensor info and only the last sample, samples being 132 bytes apart from byte 32.
// Example: three samples put the last at 32 + 132*2 = 296, which needs 296 + kSensorSampleSize <=
// length - 4. Zero samples give the info with no flag and count as good.
void fillSensor(char* r, int sensor, const QByteArray* dgm, uint32_t& badSections) {
  if (dgm == nullptr || sensor < 0 || sensor > 5) return;
  const SensorSection& s = kSensors[sensor];
  copyTimeIfUnknown(r, *dgm);
  const uint32_t length = static_cast<uint32_t>(dgm->size());
  bool good = length >= 32 + 4;
  if (good) {
    std::memcpy(r + s.info, dgm->constData() + 20, kSensorInfoSize);
    const uint32_t samples = u16(dgm->constData() + 26);
    if (samples != 0) {
      const uint64_t at = 32 + 132ull * (samples - 1);
      good = at + kSensorSampleSize <= length - 4;
      if (good) {
        std::memcpy(r + s.sample, dgm->constData() + at, kSensorSampleSize);
        r[s.flag] = 1;
      }
    }
  }
  reportSection(badSections, kBadSensor0 + sensor, good, "kept sensor datagram shorter than its samples");
}

}  // namespace

// A failure warns only when its bit goes from clear to set, and a good read clears it, so a
// section that stays short warns once until it recovers.
void reportSection(uint32_t& badSections, int section, bool good, const char* why) {
  const uint32_t bit = 1u << section;
  if (good) {
    badSections &= ~bit;
  } else if ((badSections & bit) == 0) {
    badSections |= bit;
    qWarning("CDataDistributor::reportTimeoutNewFmt(): %s: section left out", why);
  }
}

// Carries the negative-depth flag from one call to the next through a process-wide atomic; the
// load and the store are two separate steps.
float soundSpeedAtTransducer(const QByteArray& svp, float depth) {
  bool previous = gPreviousSampleNegative.load();
  const float speed = soundSpeedAtTransducer(svp.constData(), static_cast<uint32_t>(svp.size()), depth, previous);
  gPreviousSampleNegative = previous;
  return speed;
}

// Returns the age limit of the summary's ping in milliseconds, or -1 when no head summary was
// written.
int32_t fillModeZero(char* r, const FindKept& find, const Heads& heads, uint8_t systemId, uint16_t sounderId,
                     int32_t maxAgeMs, uint32_t& badSections) {
  int32_t ageLimitMs = -1;
  QByteArray* mrz = find(QStringLiteral("#MRZ"));
  fillMrz(r, mrz, heads, systemId, sounderId, badSections);
  const dist::MrzView kept =
      mrz != nullptr ? dist::viewMrz(mrz->constData(), static_cast<uint32_t>(mrz->size())) : dist::MrzView();

  char* summary = r + kSummary.data;
  if (!heads.dualHead) {
    std::memcpy(summary, &heads.current, sizeof(SPingSummary));
    ageLimitMs = mrzAgeLimitMs(heads.current.maxTravelTime, maxAgeMs);
  } else if (heads.bothHeads && kept.readable() && heads.head0Counter == kept.pingCounter()) {
    SPingSummary combined = heads.head0;
    const SPingSummary& h1 = heads.head1;
    combined.starboardExtent = h1.starboardExtent;
    // Summed through uint32 so a total beyond int32 wraps instead of overflowing a signed int.
    combined.numSoundings = static_cast<int32_t>(static_cast<uint32_t>(combined.numSoundings) + h1.numSoundings);
    combined.numValidSoundings =
        static_cast<int32_t>(static_cast<uint32_t>(combined.numValidSoundings) + h1.numValidSoundings);
    // Nadir values are the mean of both heads; fields other than these and starboardExtent keep
    // head 0's values.
    combined.nadirDepth = (combined.nadirDepth + h1.nadirDepth) * 0.5f;
    combined.nadirAbsorption = (combined.nadirAbsorption + h1.nadirAbsorption) * 0.5f;
    std::memcpy(summary, &combined, sizeof(SPingSummary));
    ageLimitMs = mrzAgeLimitMs(std::max(heads.head0.maxTravelTime, h1.maxTravelTime), maxAgeMs);
  } else {
    writeNoSummary(r);  // no pair of the kept ping: nothing of an older one
  }

  float soundSpeed = -99999.0f;
  const QByteArray* svp = find(QStringLiteral("#SVP"));
  // The speed stays -99999 without an #SVP or a readable #MRZ for the transducer depth; a short
  // #SVP is reported but still passed on, and the interpolation returns kNoValue for it.
  if (svp != nullptr && kept.readable()) {
    const uint32_t length = static_cast<uint32_t>(svp->size());
    const bool fits = length >= 28 && 48 + 20ull * u16(svp->constData() + 22) <= length - 4;
    reportSection(badSections, kBadSvp, fits, "kept #SVP shorter than its samples");
    soundSpeed = soundSpeedAtTransducer(*svp, kept.txDepth());
  }
  std::memcpy(r + kSoundSpeedValue, &soundSpeed, 4);

  const QByteArray* sde = find(QStringLiteral("#SDE"));
  if (sde != nullptr) {
    const bool copied = copySection(r, kDepthSensor, sde, kDepthSensor.size);
    reportSection(badSections, kBadSde, copied, "kept #SDE shorter than its section");
    if (copied) copyTimeIfUnknown(r, *sde);
  }
  // Mode zero sets the summary flag whether or not a head summary was written.
  r[kSummary.flag] = 1;
  return ageLimitMs;
}

// positionX, positionY and positionTide are kept by the caller between records: the projected
// position changes only when project succeeds, and the tide becomes -9999 whenever an #SPO is
// used.
void fillModeOne(char* r, const FindKept& find, int clients, const ProjectPosition& project, double& positionX,
                 double& positionY, double& positionTide, uint32_t& badSections) {
  put_u32(r + kMode, 1);
  put_u32(r + kClientCount, static_cast<uint32_t>(clients));

  for (int n = 0; n < 6; ++n) fillSensor(r, n, find(QStringLiteral("#TV%1").arg(n)), badSections);

  struct Whole {
    const char* type;
    Section section;
    int size;
    int bad;
  };
  // Fixed byte counts per type; a datagram shorter than its count is left out and reported.
  for (const Whole& w : {Whole{"#SVT", kSoundVelocity, 64, kBadSvt}, Whole{"#SCL", kClock, 100, kBadScl},
                         Whole{"#SDE", kDepthSensor, 92, kBadSde}}) {
    const QByteArray* d = find(QLatin1String(w.type));
    if (d == nullptr) continue;
    const bool copied = copySection(r, w.section, d, w.size);
    reportSection(badSections, w.bad, copied, "kept datagram shorter than its section");
    if (copied) copyTimeIfUnknown(r, *d);
  }

  bool positionFilled = false;
  const QByteArray* spo = find(QStringLiteral("#SPO"));
  // Used only when bit 0 of byte 24 is set; otherwise the position section is neither filled nor
  // reported.
  if (spo != nullptr && spo->size() > 24 && (u8(spo->constData() + 24) & 1) != 0) {
    const bool readable = spo->size() >= 72;
    reportSection(badSections, kBadSpo, readable, "kept #SPO shorter than its fixed part");
    if (readable) {
      copyTimeIfUnknown(r, *spo);
      copySection(r, kPosition, spo, kPosition.size);
      const int textLength = spo->size() - 72;
      // Text longer than kPositionTextMax is left out while the fixed part is kept.
      if (textLength <= kPositionTextMax)
        std::memcpy(r + kPositionText, spo->constData() + 68, static_cast<size_t>(textLength));
      double x = 0.0, y = 0.0;
      // project converts the float64 values at bytes 40 and 48; an empty function or a failed call
      // leaves the previous projected position.
      if (project && project(f64(spo->constData() + 40), f64(spo->constData() + 48), x, y)) {
        positionX = x;
        positionY = y;
      }
      positionTide = -9999.0;
      positionFilled = true;
    }
  }

  // The whole "#IIP" and "#IOP"; one longer than its section is left out.
  for (const Whole& w : {Whole{"#IIP", kInstallation, 0, kBadIip}, Whole{"#IOP", kRuntime, 0, kBadIop}}) {
    const QByteArray* d = find(QLatin1String(w.type));
    if (d == nullptr) continue;
    // The size field of Whole is unused here: the whole datagram is copied when it fits the
    // section.
    const bool fits = d->size() <= w.section.size;
    reportSection(badSections, w.bad, fits, "kept parameter datagram longer than its section");
    if (fits) copySection(r, w.section, d, d->size());
  }

  char* s = r + kSummary.data;
  // Summary slots 14 and 15 get the projected position as int32 and slot 5 the tide, written even
  // when no #SPO was used in this record.
  put_u32(s + 14 * 4, static_cast<uint32_t>(numcast::toInt32(positionX, 0)));
  put_u32(s + 15 * 4, static_cast<uint32_t>(numcast::toInt32(positionY, 0)));
  const float tide = static_cast<float>(positionTide);
  std::memcpy(s + 5 * 4, &tide, 4);
  // Unlike mode zero, the summary flag is set only with a position from this record.
  if (positionFilled) r[kSummary.flag] = 1;
}

}  // namespace mnd
