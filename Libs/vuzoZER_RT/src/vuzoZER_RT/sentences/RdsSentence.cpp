/*
 * Builds the thinned "$TVRDS" depth sentence for a ping from its beam results. The constructor
 * reads the thinning settings through the token function and opens a survey-database connection
 * whose version it logs. buildRdsSentence rate-limits by the datagram's header time in
 * rdsLastTimeMs, which is kept across calls. It then finds the first and last detected soundings
 * and picks evenly stepped soundings around nadir. Each pick is formatted by formatRdsEntry as
 * degrees-and-minutes positions plus a depth, and the sentence ends with an NMEA checksum.
 */
#include "vuzoZER_RT/sentences/RdsSentence.h"

#include "vuzoZER_RT/common/MrzOffsets.h"
#include "vuzoZER_RT/common/NmeaChecksum.h"
#include "vuzoZER_RT/common/NumberText.h"
#include "vuzoZER_RT/common/NumericCast.h"
#include "vuzoZER_RT/depths/PingRecords.h"
#include "vuzoZER_RT/depths/vuzoZER_Qt.h"

#include <Platform/SurveyDbSetup.h>
#include <SurveyDb/DBoperations.h>
#include <vhall/le_bytes.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

log4cplus::Logger depthsLogger() { return log4cplus::Logger::getInstance("CmakeDepths"); }

bool detected(const tagPingInput& input, int32_t i) {
  const char* s = soundingAt(input, i);
  // A sounding counts as detected when it exists and its detection-type byte is 0.
  return s != nullptr && vhall::le::u8(s + mrz::sd::detectionType) == 0;
}

// Whole degrees, two-digit minutes and four-digit ten-thousandths of a minute.
void appendDegreesMinutes(double value, std::string& out) {
  double a = std::fabs(value);
  // The sign is dropped here; the caller adds the hemisphere letter. Example: -12.5 gives degrees
  // 12, minutesExact 30.0, minutes 30 and 0 ten-thousandths, so "1230.0000".
  if (!(a <= 1e6)) a = 0.0;  // not a number, or no position at all: keeps the arithmetic defined
  int32_t degrees = static_cast<int32_t>(a);
  const double minutesExact = (a - degrees) * 60.0;
  int32_t minutes = numcast::saturate<int32_t>(minutesExact);
  int32_t tenThousandths = numcast::saturate<int32_t>((minutesExact - minutes) * 10000.0);
  // Carries keep each field within its width if the fraction reaches 10000 or the minutes reach
  // 60.
  if (tenThousandths >= 10000) {
    tenThousandths = 0;
    ++minutes;
  }
  if (minutes >= 60) {
    minutes = 0;
    ++degrees;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%d%02d.%04d", degrees, minutes, tenThousandths);
  out += text;
}

}  // namespace

CNmea_MDM_thinData::CNmea_MDM_thinData(ReadToken readToken)
    : m_readToken(readToken), m_db(std::make_unique<CDBoperations>("Unknown")) {
  if (m_db->OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser, platform::surveyDbPassword().c_str(),
                         nullptr) == 0) {
    int version = 0;
    char* process = nullptr;
    m_db->GetDbVersion(version, process);
    qDebug().noquote().nospace() << "CNmea_MDM_thinData using database ver.: " << version
                                 << " proc: " << (process != nullptr ? process : "");
    // process is released here with delete[], so the code treats GetDbVersion's string as the
    // caller's to free.
    delete[] process;
  }
  readThinSettings();
}

CNmea_MDM_thinData::~CNmea_MDM_thinData() = default;

void CNmea_MDM_thinData::readThinSettings() {
  // Without a readToken every token reads as 0, that is, as missing.
  const auto token = [this](const char* name) { return m_readToken != nullptr ? m_readToken(name) : 0; };
  beamSpacing = token("MDM_NMEA_BEAMSPACE");
  // 0 is what the token store gives for a missing token: keep the default then.
  const int beams = token("MDM_NMEA_NO_BEAMS");
  // Examples: 0 gives 11 and 40 gives 30. beamSpacing, by contrast, takes the token as it comes, 0
  // included.
  rdsBeamCount = beams == 0 ? 11 : std::min(beams, 30);
  const int interval = token("MDM_NMEA_TIMEINTERVAL_MS");
  // Examples: 0 or 1000 give 5000, and 1500 stays 1500.
  rdsIntervalMs = interval <= 1000 ? 5000 : interval;
}

int32_t CNmea_MDM_thinData::firstDetectedBeam(const tagPingInput& input, int32_t start, int32_t count) {
  // A negative start is clamped to 0.
  for (int32_t i = std::max(start, 0); i < count; ++i)
    if (detected(input, i)) return i;
  return count;
}

int32_t CNmea_MDM_thinData::lastDetectedBeam(const tagPingInput& input, int32_t count) {
  // The loop stops at 1, so sounding 0 is never tested, and 0 also means none was found.
  for (int32_t i = count - 1; i >= 1; --i)
    if (detected(input, i)) return i;
  return 0;
}

void CNmea_MDM_thinData::formatRdsEntry(const S_oneDepth_RT& r, std::string& out) {
  double lat = r.beamLatitude;
  // Latitudes past a pole are folded back (95 becomes 85, -95 becomes -85). Longitudes are wrapped
  // by one turn (190 becomes -170).
  if (lat > 90.0) lat = 180.0 - lat;
  if (lat < -90.0) lat = -180.0 - lat;
  double lon = r.beamLongitude;
  if (lon > 180.0) lon -= 360.0;
  if (lon < -180.0) lon += 360.0;
  appendDegreesMinutes(lat, out);
  out += lat >= 0.0 ? ",N," : ",S,";
  appendDegreesMinutes(lon, out);
  out += lon >= 0.0 ? ",E," : ",W,";
  out += fixedText(r.depth, 2);
  out += ',';
}

QByteArray CNmea_MDM_thinData::buildRdsSentence(const tagPingInput& input, const S_oneDepth_RT* results,
                                                int32_t beamCount, int32_t nadirIndex) {
  if (input.datagram == nullptr || results == nullptr) return QByteArray();
  const int64_t t = vuzoZER_Qt::headerTimeMs(input.datagram);
  // Both directions count, so a jump back in time by more than the interval also lets a sentence
  // through. The first ping passes unless its time lies within the interval of 0.
  if (std::llabs(t - rdsLastTimeMs) <= rdsIntervalMs) return QByteArray();
  // The time is stored before the checks below, so a ping that yields no sentence still uses up
  // the interval.
  rdsLastTimeMs = t;

  const int32_t n = rdsBeamCount;
  if (n < 3) {
    if (!m_tooFewLogged) {
      LOG4CPLUS_WARN(depthsLogger(), "CNmea_MDM_thinData::buildRdsSentence(): MDM_NMEA_NO_BEAMS is "
                                         << n << ", fewer than 3 beams: no $TVRDS sentences");
      m_tooFewLogged = true;
    }
    return QByteArray();
  }
  // Only soundings with beam results can be taken.
  const int32_t count = std::min(input.layout.numSoundings, beamCount);
  const int32_t c = nadirIndex;
  if (count <= 0 || c < 0 || c >= count) return QByteArray();
  const int32_t d = firstDetectedBeam(input, 0, count);
  const int32_t e = lastDetectedBeam(input, count);
  // Example: n 11, c 100, d 20 and e 170 give min(70, 80) / 5 = 14. When nothing is detected, d is
  // count and e is 0, so c − d is negative and the step is below 1.
  const int32_t step = std::min(e - c, c - d) / ((n - 1) / 2);
  if (step < 1) return QByteArray();

  std::string entries;
  entries.reserve(static_cast<size_t>(n) * 32);
  formatRdsEntry(results[d], entries);
  int32_t entryCount = 1;
  // In the example, half is 8·14/2 = 56, so i runs 44, 58, …, 156: nine entries. Then i becomes
  // 170 ≤ e, so e is added for 11 entries in all.
  const int32_t half = ((n - 3) * step) / 2;
  const int32_t from = std::max(c - half, d);
  const int32_t to = c + half;
  int32_t i = from;
  for (; i <= to; i += step) {
    if (i >= e) break;
    // Rejected beams are skipped, so a sentence can hold fewer than n entries; entryCount counts
    // those actually written.
    if (results[i].rejected == 0) {
      formatRdsEntry(results[i], entries);
      ++entryCount;
    }
  }
  if (i <= e) {
    formatRdsEntry(results[e], entries);
    ++entryCount;
  }

  std::string text = "$TVRDS,0.0," + std::to_string(entryCount) + "," + entries;
  char tail[8];
  // The checksum covers the text after '$' and is written as two lowercase hex digits.
  std::snprintf(tail, sizeof tail, "*%02x\r\n", NmeaChecksum(text.c_str() + 1));
  text += tail;
  return QByteArray(text.data(), static_cast<int>(text.size()));
}
