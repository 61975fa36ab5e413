// Corridor control of the depth computation: the cross-track error of the
// route sentences (APB, XTE) sets the sonar's port and starboard coverage
// through the "$VTQEL,262" telegram to the sonar controller, and the state is
// reported on the status port. Also the token lookups of the depth computation.
#include "vuzoZER_RT/depths/makeDepths.h"

#include "vuzoZER_RT/common/NmeaChecksum.h"
#include "vuzoZER_RT/common/NumberText.h"
#include "vuzoZER_RT/common/NumericCast.h"
#include "vuzoZER_RT/sentences/LocalUdpQueue.h"

#include <SurveyDb/StringHelpers.h>
#include <vhall/le_bytes.h>
#include <vhall/udp_split.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

log4cplus::Logger corridorLogger() { return log4cplus::Logger::getInstance("CORRIDOR"); }

// Stored as the cross-track error when a route sentence reports invalid data.
constexpr int32_t kNoDeviation = -99999;
// A prefetched settings read older than this is not used.
constexpr int64_t kPrefetchMaxAgeMs = 2000;

// The attribute lets the compiler check the arguments against the printf format.
std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

// Field k of the comma-separated sentence, "" when it is not there.
std::string field(const std::vector<std::string>& fields, size_t k) { return k < fields.size() ? fields[k] : ""; }

// A value for the status items, which are separated by '$' in a datagram.
std::string statusSafe(std::string text) {
  // Line ends, NUL and '$' become spaces, so a value can neither end a status item nor split the
  // datagram.
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\0' || c == '$') c = ' ';
  return text;
}

// Names the sounder may give itself: nothing that could end a key or value of
// the controller command.
bool plainName(const std::string& name) {
  // Example: "ZQ_1.a-b" passes; "ZQ,1", "a=b" and an empty name fail, and the numbered default
  // name is used instead.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

std::mutex& tokenReaderMutex() {
  static std::mutex m;
  return m;
}
// One reader shared by every CmakeDepths, built on first use; only access it under
// `tokenReaderMutex`.
CmakeDepths::TokenIntReader& tokenReader() {
  static CmakeDepths::TokenIntReader reader;
  return reader;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tokens

void CmakeDepths::setTokenReader(TokenIntReader reader) {
  std::lock_guard<std::mutex> lock(tokenReaderMutex());
  tokenReader() = std::move(reader);
}

int CmakeDepths::readTokenInt(const char* name) {
  TokenIntReader reader;
  {
    std::lock_guard<std::mutex> lock(tokenReaderMutex());
    // The reader is copied under the lock and called outside it, so a slow reader never blocks
    // `setTokenReader`, and a replacement made meanwhile does not affect this call.
    reader = tokenReader();
  }
  if (reader) return reader(name);
  // `exchange` lets only the first call without a reader log the warning; every later missing
  // token silently reads 0.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true))
    LOG4CPLUS_WARN(log4cplus::Logger::getInstance("CmakeDepths"),
                   "CmakeDepths::readTokenInt(): no token store set, tokens read as missing");
  return 0;
}

SCorridorSettings CmakeDepths::readCorridorSettings() {
  // With no reader every field reads 0, which `applyCorridorSettings` turns into corridor off and
  // a 5000 ms adjust interval.
  SCorridorSettings s;
  s.enable = readTokenInt("CORRIDOR_ENABLE");
  s.adjustInterval = readTokenInt("CORRIDOR_ADJUST_INTERVAL");
  s.depthAdjust = readTokenInt("CORRIDOR_DEPTH_ADJUST");
  s.maxDeviation = readTokenInt("CORRIDOR_MAX_DEVIATION");
  s.widthPort = readTokenInt("CORRIDOR_WIDTH_PORT");
  s.widthStarb = readTokenInt("CORRIDOR_WIDTH_STARB");
  s.maxAnglePort = readTokenInt("CORRIDOR_MAX_ANGLE_PORT");
  s.maxAngleStarb = readTokenInt("CORRIDOR_MAX_ANGLE_STARB");
  s.debugPort = readTokenInt("CORRIDOR_DEBUG_PORT");
  s.offset = readTokenInt("CORRIDOR_OFFSET");
  s.startupDelay = readTokenInt("CORRIDOR_INIT_STARTUP_DELAY");
  return s;
}

void CmakeDepths::prefetchCorridorSettings() {
  // Reads only the atomic shadows of the last read time and the read interval plus the prefetch
  // mutex, never the plain members `fndBRead` uses.
  const int64_t now = corridorClockMs();
  const int64_t last = m_lastDbReadShadow.load();
  // Example: last read at 10000 ms, interval 30000, now 35000 gives 25000 ≤ 30000, so not due; a
  // last time of 0 means never read, so it always fetches.
  if (last != 0 && std::llabs(now - last) <= m_dbReadIntervalShadow.load()) return;  // not due
  const SCorridorSettings settings = readCorridorSettings();
  std::lock_guard<std::mutex> lock(m_prefetchMutex);
  m_prefetched = settings;
  // Stamped, so `fndBRead` can refuse a prefetch older than 2000 ms.
  m_prefetchTimeMs = now;
  m_prefetchValid = true;
}

int64_t CmakeDepths::corridorClockMs() const {
  // Wall clock: a step backwards gives a negative difference, which the callers' `llabs` turns
  // positive, so a jump larger than the interval in either direction counts as due.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------
// Settings

void CmakeDepths::startCorridor() {
  LOG4CPLUS_INFO(corridorLogger(), "################# Corridor started #################");
  LOG4CPLUS_INFO(log4cplus::Logger::getInstance("CmakeDepths"),
                 "Logged to file Corridor.log4. Remember to set debug level for CORRIDOR in "
                 "log4cplus_configurePAVR.ini");
  // Reads the settings when due and sends the corridor status items.
  fndBRead();
}

void CmakeDepths::applyCorridorSettings(const SCorridorSettings& s) {
  // Zero or a negative token means off.
  bCorridorEnabled = s.enable > 0;
  // Zero or less would let the start-up delay suppress adjustments for ever.
  iAdjustIntervalMs = s.adjustInterval <= 0 ? 5000 : s.adjustInterval;
  bDepthAdjust = s.depthAdjust > 0;
  iMaxDeviationM = s.maxDeviation;
  iWidthPortM = s.widthPort;
  iWidthStarbM = s.widthStarb;
  iMaxAnglePortDeg = s.maxAnglePort;
  iMaxAngleStarbDeg = s.maxAngleStarb;
  iDebugPort = s.debugPort;
  iOffsetM = s.offset;
  iStartupDelayMs = s.startupDelay;
}

bool CmakeDepths::fndBRead() {
  const int64_t now = corridorClockMs();
  bool readNow = false;
  // Example: read interval 30000, last read at 100000, now 131000 gives 31000 > 30000, so the
  // settings are read again.
  if (llLastDbReadMs == 0 || std::llabs(now - llLastDbReadMs) > iDbReadIntervalMs) {
    readNow = true;
    llLastDbReadMs = now;
    SCorridorSettings settings;
    bool prefetched = false;
    {
      std::lock_guard<std::mutex> lock(m_prefetchMutex);
      // Example: prefetched at 99000 and read at 100500 is 1500 ms apart, so the prefetch is used
      // instead of a fresh token read.
      if (m_prefetchValid && std::llabs(now - m_prefetchTimeMs) <= kPrefetchMaxAgeMs) {
        settings = m_prefetched;
        prefetched = true;
      }
      // Cleared either way, so one prefetch serves at most one read and a stale one is discarded.
      m_prefetchValid = false;
    }
    if (!prefetched) settings = readCorridorSettings();
    // The reset on a switch-off restores what the adjustments used.
    const bool hadWidth = iWidthPortM >= 0 || iWidthStarbM >= 0;
    applyCorridorSettings(settings);

    std::string text = "**************\n";
    text += "Reading database:\n";
    text += formatted("Corridor enabled:                 %s\n", bCorridorEnabled ? "true" : "false");
    text += formatted("Corridor adjust interval (msec):  %d\n", iAdjustIntervalMs);
    text += formatted("Min initial startup delay (msec): %d\n", iStartupDelayMs);
    text += formatted("Max deviation allowed (m):        %d\n", iMaxDeviationM);
    text += formatted("Corridor width port (m):          %d\n", iWidthPortM);
    text += formatted("Corridor width starb (m):         %d\n", iWidthStarbM);
    text += formatted("Max angle port (deg.):            %d\n", iMaxAnglePortDeg);
    text += formatted("Max angle starb (deg.):           %d\n", iMaxAngleStarbDeg);
    text += formatted("Debug output port (0=not used):   %d\n", iDebugPort);
    LOG4CPLUS_INFO(corridorLogger(), text);

    // The read interval changes only on a switch: 30000 ms once enabled, 60000 ms once disabled.
    if (bCorridorEnabled != bCorridorWasEnabled) {
      if (bCorridorEnabled) {
        iDbReadIntervalMs = 30000;
        text = formatted(
            "Corridor adjustment is active.\nInterval time for reading database is set to %d msec.\n", 30000);
      } else {
        iDbReadIntervalMs = 60000;
        text = formatted(
            "Corridor adjustment not active.\nInterval time for reading database is prolonged to %d msec.\n",
            60000);
        // The corridor is off from now on: give the sonar its full swath back once.
        corridorReset(hadWidth);
      }
      LOG4CPLUS_INFO(corridorLogger(), text);
    }
    bCorridorWasEnabled = bCorridorEnabled;
    // Published for `prefetchCorridorSettings`, which reads only these atomics.
    m_dbReadIntervalShadow.store(iDbReadIntervalMs);
    m_lastDbReadShadow.store(llLastDbReadMs);
    // After a switch, `text` holds only the switch message, so that goes to the debug port;
    // otherwise the full settings dump does.
    sendCorridorDebug(text);
  }

  const std::string p = statusPrefix();
  // Sent on every call, read or not; the interval goes out in whole seconds, so 5500 ms shows as
  // 5.
  sendStatusLine(p + ",CORR_ENAB," + (bCorridorEnabled ? "On" : "Off") + ",0$" + p + ",CORR_INT_SEC," +
                 std::to_string(iAdjustIntervalMs / 1000) + ",0");
  // While off, every call sets the adjustment and deviation items to N/A, without a telegram.
  if (!bCorridorEnabled) corridorReset(false);
  return readNow;
}

// ---------------------------------------------------------------------------
// Route sentences

void CmakeDepths::fnUpdateNMEA() {
  // The sentence as held: the length given with it, never beyond the buffer.
  const int32_t held = std::clamp<int32_t>(nmeaLength, 0, kNmeaTextSize);
  const std::string text(nmeaText, static_cast<size_t>(held));
  // A sentence not starting with '$' is ignored before it is logged or any setting is read.
  if (text.empty() || text[0] != '$') return;
  // The sentence as it goes into the log: its bytes come from the command socket.
  const std::string shown = LogSafeText(text);
  LOG4CPLUS_DEBUG(corridorLogger(), shown);

  // Settings are refreshed on every '$' sentence, whatever its type, before the type check.
  const bool readNow = fndBRead();
  // Example: "$GPAPB,..." gives "APB"; the two characters after '$' are not checked.
  const std::string name = text.size() >= 6 ? text.substr(3, 3) : std::string();
  if (!bCorridorEnabled || (name != "APB" && name != "XTE")) return;
  const bool apb = name == "APB";

  // Digits are read after the first '*'; if a CR or LF comes first, the characters after it are
  // read instead, which normally are not hex, so `digits` stays 0 and the sentence fails.
  const size_t mark = text.find_first_of("*\r\n");
  if (mark == std::string::npos) return;
  int received = 0;
  int digits = 0;
  // Up to two hex digits in either case: "*3a" gives 3*16+10 = 58; a non-hex character ends the
  // read early.
  for (size_t i = mark + 1; i < text.size() && digits < 2; ++i, ++digits) {
    const char c = text[i];
    const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) break;
    received = received * 16 + v;
  }
  // Computed over the text after the leading '$'.
  const int computed = NmeaChecksum(text.c_str() + 1);
  // No checksum digits at all count as a wrong checksum.
  if (digits == 0 || received != computed) {
    LOG4CPLUS_ERROR(corridorLogger(), name + " Checksum error:\n" +
                                          formatted("%s\nReceived/calculated: %#2.2X/%#2.2X\n", shown.c_str(),
                                                    received, computed));
    return;
  }

  const std::vector<std::string> fields = vhall::split(text, ',');
  // Fields 1 and 2 are the sentence's two status flags; anything but "A" in either clears the
  // stored deviation and sets the status items to N/A, without a telegram.
  if (field(fields, 1) != "A" || field(fields, 2) != "A") {
    LOG4CPLUS_ERROR(corridorLogger(), name + " Invalid data error or warning:\n" + shown + "\n");
    dXteNm = kNoDeviation;
    iSteerDir = 0;
    strXteUnits.clear();
    corridorReset(false);
    return;
  }

  const int64_t now = corridorClockMs();
  // Example: adjust interval 5000, last evaluation at 20000; a sentence at 24000 is skipped, one
  // at 25001 is evaluated.
  if (std::llabs(now - llLastCorridorEvalMs) <= iAdjustIntervalMs) return;
  llLastCorridorEvalMs = now;

  // A cross-track error that is not a number reads as 0, and so does one
  // whose metres are beyond any number (the coverage sent would be "inf").
  double xte = 0.0;
  if (!parseNumber(field(fields, 3), xte, true) || !std::isfinite(xte * 1852.0)) xte = 0.0;
  dXteNm = xte;
  const std::string direction = field(fields, 4);
  // "L" gives -1 and "R" gives 1; anything else gives 0, which zeroes the signed offset in
  // `fnCorridorAdjustWidth`.
  iSteerDir = direction == "L" ? -1 : direction == "R" ? 1 : 0;
  strXteUnits = field(fields, 5);
  // Only nautical miles are handled; any other unit keeps the stored values but sends no
  // adjustment and no status line.
  if (strXteUnits.empty() || strXteUnits[0] != 'N') return;

  // Nautical miles to metres: 0.05 nm gives 92.6 m.
  const double deviation = dXteNm * 1852.0;
  // A maximum of 0 means no limit; with a limit of 50 m, a deviation of 92.6 m is only warned
  // about.
  if (iMaxDeviationM != 0 && deviation > iMaxDeviationM) {
    LOG4CPLUS_WARN(corridorLogger(),
                   name + " deviation from planned line is too big. Not adjusting.\n" +
                       formatted("Deviation measured/Max deviation allowed (m): %d/%d.\n",
                                 numcast::toInt32(deviation + 0.5, 0), iMaxDeviationM) +
                       shown + "\n");
  } else if (deviation > 0.2 || readNow) {
    fnCorridorAdjustWidth();
  } else {
    LOG4CPLUS_WARN(corridorLogger(),
                   name + " deviation from planned line is not significant (<= 0.2m). Not adjusting.\n" + shown +
                       "\n");
  }
  // For APB anything but "L" shows as "R"; for XTE the direction field is shown as given, made
  // status-safe.
  const std::string side = apb ? (direction == "L" ? "L" : "R") : statusSafe(direction);
  sendStatusLine(statusPrefix() + ",CORR_DEV," + fixedText(deviation, 1) + side + "/" +
                 std::to_string(iMaxDeviationM) + ",0");
}

// ---------------------------------------------------------------------------
// Coverage

void CmakeDepths::sendCorridorTelegram(const std::string& coverage, std::string& logText) {
  // `strSounderName` comes from `parseInstallation`, and `coverage` starts with its own comma.
  std::string telegram = "$VTQEL,262," + strSounderName + coverage;
  // With two receivers the starboard angle goes to the key for the second receiver.
  telegram += formatted(iRxCount == 2 ? ",RUNT_PARAM_PU_ANGLE_PORT_RX1=%d,RUNT_PARAM_PU_ANGLE_STARB_RX2=%d\n\r"
                                      : ",RUNT_PARAM_PU_ANGLE_PORT_RX1=%d,RUNT_PARAM_PU_ANGLE_STARB_RX1=%d\n\r",
                        iMaxAnglePortDeg, iMaxAngleStarbDeg);
  sendLocalUdp(kVCtrlPort, telegram.data(), telegram.size());
  logText += "Send update to VCtrl on port: ";
  logText += formatted("%d\n", static_cast<int>(kVCtrlPort));
  logText += telegram;
  LOG4CPLUS_DEBUG(corridorLogger(), logText);
  sendCorridorDebug(logText);
}

void CmakeDepths::sendCorridorDebug(const std::string& text) const {
  // Ports outside 1..65535, including 0 for unused, send no debug output.
  if (iDebugPort > 0 && iDebugPort <= 65535) sendLocalUdp(static_cast<uint16_t>(iDebugPort), text.data(), text.size());
}

void CmakeDepths::fnCorridorAdjustWidth() {
  // With both widths negative there is no corridor to set.
  if (iWidthPortM < 0 && iWidthStarbM < 0) return;
  if (strXteUnits.empty() || strXteUnits[0] != 'N') return;
  // Example: delay 12000, interval 5000; calls with the count at 0, 1 and 2 (0, 5000 and 10000 <
  // 12000) are skipped, and every later call adjusts, because the count grows only while skipping.
  if (iStartupDelayMs != 0 && static_cast<int64_t>(iStartupSkipCount) * iAdjustIntervalMs < iStartupDelayMs) {
    ++iStartupSkipCount;
    return;
  }
  // Example: 0.01 nm steering R gives d = 18.52; with widths 100/100 and offset 0, port = -81.48
  // and starb = 118.52. The telegram carries their magnitudes, and the status keeps the signs.
  const double d = iSteerDir * dXteNm * 1852.0;
  const double port = d - iWidthPortM + iOffsetM;
  const double starb = iWidthStarbM + d + iOffsetM;

  std::string text = "**************\n";
  text += "Calc input:\n";
  text += "NMEACrossTrackZQ: " + fixedText(dXteNm * 1852.0, 1) + " (m). Steer to " +
          (iSteerDir == -1 ? "L" : iSteerDir == 1 ? "R" : "Unknown") + ".\n";
  text += formatted("Required corridor width (m), left/right: %d/%d. Offset is %d\n", iWidthPortM, iWidthStarbM,
                    iOffsetM);
  text += formatted("Max Angles set (deg),        left/right: %d/%d \n", iMaxAnglePortDeg, iMaxAngleStarbDeg);
  text += "Calc output:\n";
  text += "Adjusted corridor width (m), left/right: " + fixedText(std::fabs(port), 1) + "/" +
          fixedText(std::fabs(starb), 1) + " \n";
  sendCorridorTelegram(",RUNT_PARAM_PU_COVERAGE_PORT=" + fixedText(std::fabs(port), 1) +
                           ",RUNT_PARAM_PU_COVERAGE_STARB=" + fixedText(std::fabs(starb), 1),
                       text);
  sendStatusLine(statusPrefix() + ",CORR_ADJ," + fixedText(port, 1) + "/" + fixedText(starb, 1) + ",0");
}

void CmakeDepths::corridorReset(bool restore) {
  if (restore) {
    std::string text = "**************\n";
    text += "No corridor adjustment: Corridor parameter are set to initial values:\n";
    text += formatted("Max Angles(deg),    left/right: %d/%d \n", iMaxAnglePortDeg, iMaxAngleStarbDeg);
    text += formatted("Corridor width (m), left/right: %d/%d \n", iWidthPortM, iWidthStarbM);
    // Restoring sends 1000 for both sides.
    sendCorridorTelegram(formatted(",RUNT_PARAM_PU_COVERAGE_PORT=%d,RUNT_PARAM_PU_COVERAGE_STARB=%d", 1000, 1000),
                         text);
  }
  const std::string p = statusPrefix();
  // The N/A status items go out whether or not a telegram was sent.
  sendStatusLine(p + ",CORR_ADJ,N/A,0$" + p + ",CORR_DEV,N/A,0");
}

// A telegram goes out only while enabled and when at least one width is set.
void CmakeDepths::fnCorridorResetWidth() { corridorReset(bCorridorEnabled && (iWidthPortM >= 0 || iWidthStarbM >= 0)); }

// ---------------------------------------------------------------------------
// Installation

void CmakeDepths::parseInstallation(const char* dgm, int32_t heldBytes) {
  // Fewer than 24 bytes cannot hold the length and the id fields read below.
  if (dgm == nullptr || heldBytes < 24) return;
  const uint32_t length = vhall::le::u32(dgm);
  // The first four bytes, little-endian, give the length; 26 or less leaves no text.
  if (26 >= length) return;
  // The text ends before the trailing length and within the bytes held.
  const int64_t end = std::min<int64_t>(static_cast<int64_t>(length) - 4, heldBytes);
  // Example: length 100 with 80 bytes held gives end 80 and text bytes 26..79; with 200 held, end
  // 96 and text bytes 26..95.
  const std::string text = end > 26 ? std::string(dgm + 26, static_cast<size_t>(end - 26)) : std::string();
  const uint32_t sounderId = vhall::le::u16(dgm + 10);
  const uint32_t systemId = vhall::le::u8(dgm + 9);

  std::string value;
  const bool named = findInstallationValue(text.c_str(), "ZQXV:", "", value);
  if (named && plainName(value)) {
    // Example: value "ABC" with system id 3 gives "ABC_3".
    strSounderName = value + "_" + std::to_string(systemId);
  } else {
    if (named)
      LOG4CPLUS_WARN(corridorLogger(), "CmakeDepths::parseInstallation(): sounder name in ZQXV: refused, "
                                       "it holds characters other than letters, digits, '_', '.' and '-'");
    // Example: sounder 55 on system 2 gives "ZQ50C_2"; sounder 302 on system 1 gives "ZQ302_1".
    strSounderName = sounderId == 55 ? formatted("ZQ50C_%u", systemId) : formatted("ZQ%u_%u", sounderId, systemId);
  }
  // Either key present means two receivers; the value found is not used.
  iRxCount = (findInstallationValue(text.c_str(), "TRAI_RX2:", "", value) ||
              findInstallationValue(text.c_str(), "TRAI_HD2:", "", value))
                 ? 2
                 : 1;
}
