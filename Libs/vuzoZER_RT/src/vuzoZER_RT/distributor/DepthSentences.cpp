/*
 * Builds the per-ping outputs of the distributor: the DPT and DBS depth sentences, the "$VTQEL,31"
 * summary, the binary XYZ record and the "#MPD" ping-display datagram. Head values come from a
 * head slot's copy of a "#MRZ", read through dist::viewMrz, together with the ping summary stored
 * beside it. A slot whose datagram is empty or unreadable yields nothing. The senders keep their
 * last times in process-wide atomics, so every distributor shares one pacing. isDue decides
 * whether a sentence goes out, and settled rewrites the stored time after every call, whether or
 * not anything was sent.
 */
#include "vuzoZER_RT/distributor/DepthSentences.h"

#include "vuzoZER_RT/distributor/DistributorFields.h"
#include "vuzoZER_RT/common/NmeaChecksum.h"
#include "vuzoZER_RT/common/NumberText.h"
#include "vuzoZER_RT/common/NumericCast.h"

#include <QDateTime>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

using vhall::le::f32;
using vhall::le::u16;

namespace {

// Process-wide times (ms since the epoch) of the last depth sentences, the
// last "$VTQEL,31" and the last XYZ record; shared by every distributor.
std::atomic<int64_t> gLastDepthSentenceMs{0};
std::atomic<int64_t> gLastVtqel31Ms{0};
std::atomic<int64_t> gLastXyzMs{0};

// Process-wide key (ping counter, fan index) of the last "#MPD" built.
int32_t gLastMpdCounter = -1;
// Plain integers, unlike the times above; only mpdOfNewFan reads and writes them.
int32_t gLastMpdFan = -1;

const char kHex[] = "0123456789abcdef";

// Two lowercase hex digits of the low byte; bits above it are masked off. For example, 0x15A gives
// "5a".
std::string hexByte(int value) {
  return std::string{kHex[(value >> 4) & 0xF], kHex[value & 0xF]};
}

// printf "%g": six significant digits, shortest form, in the C locale.
std::string generalText(double value) {
  char buf[64];
  // std::to_chars does not depend on the locale. For example, 12.3456789 gives "12.3457" and 1e7
  // gives "1e+07". A failed conversion yields "0".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
  return res.ec == std::errc() ? std::string(buf, res.ptr) : std::string("0");
}

std::string decimalText(int64_t value) { return std::to_string(value); }

// The talker of the token, read once per process on the first depth sentence.
const std::string& tokenTalker(std::string (*readToken)(const char*)) {
  static std::once_flag once;
  static std::string value;
  // The token is read on the first call only, and later callers' readToken is ignored. A null
  // readToken on that first call leaves the talker empty for the life of the process.
  std::call_once(once, [readToken] {
    if (readToken != nullptr) value = readToken("VUZOZER_NMEA_TID");
  });
  return value;
}

// Returns false, leaving out untouched, when the slot holds no datagram or viewMrz finds it
// unreadable.
bool readHead(const depth_sentences::HeadSlot& slot, depth_sentences::HeadValues& out) {
  if (slot.datagram.isEmpty()) return false;
  const dist::MrzView v = dist::viewMrz(slot.datagram.constData(), static_cast<uint32_t>(slot.datagram.size()));
  if (!v.readable()) return false;
  out.summary = slot.summary;
  out.txDepth = v.txDepth();
  out.waterLevel = v.waterLevel();
  return true;
}

}  // namespace

namespace depth_sentences {

std::string talker(uint16_t sounderType, const std::string& tokenValue) {
  // A two-character token wins. CR, LF and NUL become spaces so the sentence stays on one line.
  // Any other length, including empty, falls back to the sounder type, and unknown types give
  // "VH".
  if (tokenValue.size() == 2) {
    std::string t = tokenValue;
    for (char& c : t)
      if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return t;
  }
  switch (sounderType) {
    case 80:
    case 70: return "VB";
    case 60: return "VA";
    case 85: return "VD";
    case 50:
    case 51: return "VE";
    case 55: return "VF";
    default: return "VH";
  }
}

std::string withChecksum(const std::string& sentence) {
  unsigned char sum = 0;
  // XOR of every byte after the leading '$'. For example, "$A" sums to 0x41 and becomes
  // "$A*41\r\n".
  for (size_t i = 1; i < sentence.size(); ++i) sum ^= static_cast<unsigned char>(sentence[i]);
  return sentence + "*" + hexByte(sum) + "\r\n";
}

std::string dpt(const std::string& talker, float depth, float txDepth) {
  return withChecksum("$" + talker + "DPT," + fixedText(depth, 2) + "," + fixedText(txDepth, 2) + ",12000.0");
}

std::string dbs(const std::string& talker, float depth, float txDepth) {
  // The sum is rounded to float first, then printed three ways. For 10 m below the surface the
  // fields are "32.8084,f,10,M,5.46807,F".
  const double below = static_cast<float>(txDepth + depth);
  return withChecksum("$" + talker + "DBS," + generalText(below / 0.3048) + ",f," + generalText(below) + ",M," +
                      generalText(below * 0.5468066492) + ",F");
}

// Half a centimetre is added before the conversion. For example, 12.345 m becomes 1235.0 before
// numcast::toInt32.
int32_t centimetres(double metres) { return numcast::toInt32(metres * 100.0 + 0.5, 0); }

Vtqel31Fields singleHeadFields(const HeadValues& h) {
  const SPingSummary& s = h.summary;
  Vtqel31Fields f;
  f.soundings = s.numSoundings;
  f.validSoundings = s.numValidSoundings;
  // The nadir depth is reported relative to the water level.
  f.nadirCm = centimetres(s.nadirDepth - h.waterLevel);
  f.txDepthCm = centimetres(h.txDepth);
  f.swathCm = centimetres(s.portExtent + s.starboardExtent);
  f.portCm = centimetres(s.portExtent);
  f.starboardCm = centimetres(s.starboardExtent);
  f.tide = s.tide;
  f.geoid = s.geoid;
  f.vref = s.vref;
  f.minDepthCm = centimetres(s.minDepth);
  f.maxDepthCm = centimetres(s.maxDepth);
  return f;
}

Vtqel31Fields pairFields(const HeadValues& h0, const HeadValues& h1) {
  const SPingSummary& a = h0.summary;
  const SPingSummary& b = h1.summary;
  Vtqel31Fields f;
  // The counts are summed in double and saturated, so two large counts cannot overflow int32.
  f.soundings = numcast::saturate<int32_t>(static_cast<double>(a.numSoundings) + b.numSoundings);
  f.validSoundings = numcast::saturate<int32_t>(static_cast<double>(a.numValidSoundings) + b.numValidSoundings);
  const float nadirSum = a.nadirDepth + b.nadirDepth;
  // Both heads' nadirs are averaged, minus head 0's water level. For example, (20 + 22) / 2 - 0.5
  // = 20.5 m, which gives 2050. The swath runs from head 0's port extent to head 1's starboard
  // extent. Tide, geoid and vref come from head 0.
  f.nadirCm = centimetres(nadirSum * 0.5 - h0.waterLevel);
  f.txDepthCm = centimetres(h0.txDepth);
  f.swathCm = centimetres(a.portExtent + b.starboardExtent);
  f.portCm = centimetres(a.portExtent);
  f.starboardCm = centimetres(b.starboardExtent);
  f.tide = a.tide;
  f.geoid = a.geoid;
  f.vref = a.vref;
  f.minDepthCm = centimetres(std::min(a.minDepth, b.minDepth));
  f.maxDepthCm = centimetres(std::max(a.maxDepth, b.maxDepth));
  return f;
}

std::string vtqel31(uint16_t sounderType, uint16_t sounderSerial, const Vtqel31Fields& f) {
  // Ranges: NaN counts as outside.
  const auto within = [](float v, float limit) { return v >= -limit && v <= limit; };
  const int32_t port = f.portCm < 0 ? 0 : f.portCm;
  const int32_t starboard = f.starboardCm < 0 ? 0 : f.starboardCm;
  const double tide = within(f.tide, 12000.0f) ? f.tide : 0.0;
  const double geoid = within(f.geoid, 10000.0f) ? f.geoid : 0.0;
  const double vref = within(f.vref, 10000.0f) ? f.vref : 0.0;
  std::string s = "$VTQEL,31,";
  // Nine integer fields, each followed by a comma. Then come the three two-decimal fields, the
  // minimum and maximum depths, and "*" with the checksum that NmeaChecksum computes over the text
  // after '$'.
  for (int64_t v : {int64_t{sounderType}, int64_t{sounderSerial}, int64_t{f.soundings}, int64_t{f.validSoundings},
                    int64_t{f.nadirCm}, int64_t{f.txDepthCm}, int64_t{f.swathCm}, int64_t{port},
                    int64_t{starboard}}) {
    s += decimalText(v) + ",";
  }
  s += fixedText(tide, 2) + "," + fixedText(geoid, 2) + "," + fixedText(vref, 2) + ",";
  s += decimalText(f.minDepthCm) + "," + decimalText(f.maxDepthCm) + ",*";
  s += hexByte(NmeaChecksum(s.c_str() + 1));
  s += "\n\r";
  return s;
}

// Writes 24 bytes per kept result: latitude, longitude and depth as doubles. Results of detection
// type 2, or with zero northing, easting or depth, are skipped. A null array gives an empty
// record. The reserve is capped at kMaxBeams records, but more results are still appended.
QByteArray xyzRecord(const S_oneDepth_RT* results, size_t count) {
  QByteArray out;
  if (results == nullptr) return out;
  out.reserve(static_cast<int>(std::min<size_t>(count, kMaxBeams) * 24));
  for (size_t i = 0; i < count; ++i) {
    const S_oneDepth_RT& r = results[i];
    if (r.detectionType == 2 || r.northing == 0 || r.easting == 0 || r.depth == 0.0) continue;
    for (double v : {r.beamLatitude, r.beamLongitude, r.depth}) {
      uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      char le[8];
      // The bytes are written lowest first, so the record is little-endian on any host.
      for (int k = 0; k < 8; ++k) le[k] = static_cast<char>(bits >> (8 * k));
      out.append(le, 8);
    }
  }
  return out;
}

QByteArray mpd(const char* m, uint32_t length, std::vector<char>& buffer) {
  // The buffer is zeroed on every call, so bytes the header does not set, such as 73 to 79, are
  // zero.
  buffer.assign(kMpdBufferSize, 0);
  const dist::MrzView v = dist::viewMrz(m, length);
  if (!v.readable() || v.rxInfo == nullptr) return QByteArray();
  const char* soundings = CVhallUtils::getSoundings(m);
  const uint16_t numSoundings = u16(v.rxInfo + mrz::rx::numSoundings);
  const uint16_t numExtra = u16(v.rxInfo + mrz::rx::numExtra);
  // The 16-bit cast wraps the sum of soundings and extra detections.
  size_t beams = static_cast<uint16_t>(numSoundings + numExtra);
  // Records are read at a fixed stride of 120 bytes; a record needs its
  // first 116 bytes, and the buffer holds 2048 records.
  constexpr ptrdiff_t kStride = mrz::sd::fixedBytes, kNeeded = 116;
  if (soundings == nullptr || soundings + kNeeded > v.end) return QByteArray();
  // Beams are limited by the datagram's count, kMpdMaxBeams and the room left. For example, 356
  // bytes after the soundings gives (356 - 116) / 120 + 1 = 3 records, the last starting at 240
  // and ending exactly at 356.
  beams = std::min<size_t>({beams, kMpdMaxBeams, static_cast<size_t>((v.end - soundings - kNeeded) / kStride + 1)});
  if (beams == 0) return QByteArray();

  char* b = buffer.data();
  const uint32_t mpdLength = static_cast<uint32_t>(68 + 44 * beams);
  vhall::le::put_u32(b, mpdLength);
  std::memcpy(b + 4, "#MPD", 4);
  std::memcpy(b + 8, m + 8, 12);               // version, system id, sounder id, time
  std::memcpy(b + 20, v.commonPart, 12);       // common part fields
  std::memcpy(b + 32, v.pingInfo + mrz::pi::txDepth, 8);  // tx depth, water level
  std::memcpy(b + 40, v.rxInfo + mrz::rx::numSoundings, 4);  // num_soundings, num_valid_soundings
  std::memcpy(b + 44, v.rxInfo + mrz::rx::numExtra, 2);
  std::memcpy(b + 48, v.pingInfo + mrz::pi::soundSpeed, 4);
  std::memcpy(b + 52, v.rxInfo + dist::kWcSampleRate, 4);
  std::memcpy(b + 56, v.pingInfo + mrz::pi::latitude, 16);  // latitude, longitude
  b[72] = v.pingInfo[mrz::pi::latLongInfo];
  for (size_t i = 0; i < beams; ++i) {
    const char* s = soundings + static_cast<ptrdiff_t>(i) * kStride;
    char* r = b + 80 + 44 * i;
    r[0] = s[mrz::sd::detectionType];
    r[1] = s[mrz::sd::detectionMethod];
    r[2] = s[mrz::sd::detectionClass];
    std::memcpy(r + 4, s + mrz::sd::quality, 4);         // quality_factor
    std::memcpy(r + 8, s + mrz::sd::reflectivity, 8);    // reflectivity1_db, reflectivity2_db
    std::memcpy(r + 16, s + mrz::sd::deltaLatitude, 8);  // delta_latitude, delta_longitude
    std::memcpy(r + 24, s + mrz::sd::z, 12);             // z, y, x re reference point
    std::memcpy(r + 36, s + 112, 2); // realtime_clean_info
    std::memcpy(r + 38, s + 38, 2);  // wc_range_samples
    std::memcpy(r + 40, s + 40, 4);  // wc_nominal_beam_angle_across
  }
  return QByteArray(b, static_cast<int>(mpdLength));
}

// ---------------------------------------------------------------------------
// Senders

void resetTimes() {
  gLastDepthSentenceMs = 0;
  gLastVtqel31Ms = 0;
  gLastXyzMs = 0;
}

void sendDepthSentences(CmakeDepths* owner, int64_t now, int head, bool dualHead, const HeadSlot& head0,
                        const HeadSlot& head1, uint16_t sounderType, std::string (*readToken)(const char*)) {
  if (isDue(now, gLastDepthSentenceMs.load())) {
    // For a dual-head pair head 0 goes out first, then head 1 moves the time.
    if (!dualHead || head == 1) gLastDepthSentenceMs = now;
    HeadValues h;
    // Head values other than 0 and 1 send no sentences, but the time is still settled below.
    if ((head == 0 || head == 1) && readHead(head == 0 ? head0 : head1, h)) {
      // Depth below the transducer. For example, a nadir of 25.4 with txDepth 1.2 and waterLevel
      // 0.2 gives 24.0.
      const float depth = h.summary.nadirDepth - (h.txDepth + h.waterLevel);
      const std::string talker = depth_sentences::talker(sounderType, tokenTalker(readToken));
      const std::string dbs = depth_sentences::dbs(talker, depth, h.txDepth);
      const std::string dpt = depth_sentences::dpt(talker, depth, h.txDepth);
      publishDepthSentences(owner, head, QByteArray::fromStdString(dbs), QByteArray::fromStdString(dpt));
    }
  }
  gLastDepthSentenceMs = settled(now, gLastDepthSentenceMs.load());
}

void sendVtqel31(CmakeDepths* owner, int64_t now, int head, const HeadSlot& head0, const HeadSlot& head1,
                 uint16_t sounderType, uint16_t sounderSerial) {
  if (isDue(now, gLastVtqel31Ms.load())) {
    // The time moves before the heads are read, so an unreadable slot still uses up the interval.
    gLastVtqel31Ms = now;
    HeadValues h0, h1;
    Vtqel31Fields f;
    bool ready = false;
    if (head == 0 || head == 1) {
      ready = readHead(head == 0 ? head0 : head1, h0);
      if (ready) f = singleHeadFields(h0);
    } else if (head == 2) {
      ready = readHead(head0, h0) && readHead(head1, h1);
      if (ready) f = pairFields(h0, h1);
    }
    if (ready) publishVtqel31(owner, QByteArray::fromStdString(vtqel31(sounderType, sounderSerial, f)));
  }
  gLastVtqel31Ms = settled(now, gLastVtqel31Ms.load());
}

void sendXyz(CmakeDepths* owner, const S_oneDepth_RT* results, size_t count) {
  // Takes the wall clock, not the distributor's currentTimeMs, and publishes the record even when
  // every result was skipped.
  gLastXyzMs = QDateTime::currentMSecsSinceEpoch();
  const QByteArray record = xyzRecord(results, count);
  publishXyz(owner, record.constData(), static_cast<uint32_t>(record.size()));
}

QByteArray mpdOfNewFan(const QByteArray& mrz, std::vector<char>& buffer) {
  const uint32_t length = static_cast<uint32_t>(mrz.size());
  const dist::MrzView v = dist::viewMrz(mrz.constData(), length);
  if (!v.readable()) return QByteArray();
  // A fan with the same ping counter and fan index as the last one gives an empty array. The key
  // is stored before mpd runs, so a fan whose build fails is not tried again.
  if (v.pingCounter() == gLastMpdCounter && v.fanIndex() == gLastMpdFan) return QByteArray();
  gLastMpdCounter = v.pingCounter();
  gLastMpdFan = v.fanIndex();
  return mpd(mrz.constData(), length, buffer);
}

}  // namespace depth_sentences
