// The corridor control of the depth computation, driven as the main object
// drives it: route sentences (APB, XTE) through fnUpdateNMEA with
// nmeaText/nmeaLength, "#IIP" datagrams through parseInstallation, the clock
// and the corridor settings (the CORRIDOR_* tokens) changing in between. What
// leaves on the loopback (in a network namespace of the target's own) is
// checked after every step:
// - each controller telegram is "$VTQEL,262,<name>,...\n\r" with a plain
//   sounder name and finite coverage values, nothing after its line end;
// - each status datagram holds "<prefix>,<key>,<value>,0" items joined by '$',
//   with no line end, NUL or non-finite number in them.
//
// Input: framed items (2-byte size, bytes); the first byte of an item says
// what it is: 0 a route sentence (as given, or with its checksum put right
// when bit 2 is set), 1 a "#IIP" datagram, 2 the clock moves on, 3 new
// settings.
#include "FuzzSupport.h"

#include "vuzoZER_RT/common/NmeaChecksum.h"
#include "vuzoZER_RT/depths/makeDepths.h"

#include "netpeers/netpeers.h"


#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The corridor tokens the reader hands out (an enabled corridor of 100 m to
// either side unless the input sets others).
SCorridorSettings gSettings;

int token(const char* name) {
  const std::pair<const char*, int32_t> values[] = {
      {"CORRIDOR_ENABLE", gSettings.enable},
      {"CORRIDOR_ADJUST_INTERVAL", gSettings.adjustInterval},
      {"CORRIDOR_DEPTH_ADJUST", gSettings.depthAdjust},
      {"CORRIDOR_MAX_DEVIATION", gSettings.maxDeviation},
      {"CORRIDOR_WIDTH_PORT", gSettings.widthPort},
      {"CORRIDOR_WIDTH_STARB", gSettings.widthStarb},
      {"CORRIDOR_MAX_ANGLE_PORT", gSettings.maxAnglePort},
      {"CORRIDOR_MAX_ANGLE_STARB", gSettings.maxAngleStarb},
      {"CORRIDOR_DEBUG_PORT", gSettings.debugPort},
      {"CORRIDOR_OFFSET", gSettings.offset},
      {"CORRIDOR_INIT_STARTUP_DELAY", gSettings.startupDelay}};
  for (const auto& v : values)
    if (std::strcmp(name, v.first) == 0) return v.second;
  return 0;
}

class Corridor : public CmakeDepths {
 public:
  int64_t clockMs = 0;

 protected:
  int64_t corridorClockMs() const override { return clockMs; }
};

// Everything of the depth computation that the corridor control keeps, as a
// new object has it before its first settings read (which sets every value
// that comes from the settings). A new object per input would cost the 30 MiB
// datagram buffer each time (slow under the address sanitizer): one object
// lives for the process and gets this state back before each input.
struct CorridorState {
  bool enabled, wasEnabled, depthAdjust;
  int32_t skipCount, startupDelay, steerDir, maxDeviation, widthPort, widthStarb, anglePort, angleStarb, offset,
      readInterval, adjustInterval, debugPort, rxCount;
  double xte;
  std::string name, units;
  int64_t lastRead, lastEval;

  explicit CorridorState(const CmakeDepths& d)
      : enabled(d.bCorridorEnabled), wasEnabled(d.bCorridorWasEnabled), depthAdjust(d.bDepthAdjust),
        skipCount(d.iStartupSkipCount), startupDelay(d.iStartupDelayMs), steerDir(d.iSteerDir),
        maxDeviation(d.iMaxDeviationM), widthPort(d.iWidthPortM), widthStarb(d.iWidthStarbM),
        anglePort(d.iMaxAnglePortDeg), angleStarb(d.iMaxAngleStarbDeg), offset(d.iOffsetM),
        readInterval(d.iDbReadIntervalMs), adjustInterval(d.iAdjustIntervalMs), debugPort(d.iDebugPort),
        rxCount(d.iRxCount), xte(d.dXteNm), name(d.strSounderName), units(d.strXteUnits),
        lastRead(0), lastEval(d.llLastCorridorEvalMs) {}  // no settings read yet

  void restore(CmakeDepths& d) const {
    d.bCorridorEnabled = enabled;
    d.bCorridorWasEnabled = wasEnabled;
    d.bDepthAdjust = depthAdjust;
    d.iStartupSkipCount = skipCount;
    d.iStartupDelayMs = startupDelay;
    d.iSteerDir = steerDir;
    d.iMaxDeviationM = maxDeviation;
    d.iWidthPortM = widthPort;
    d.iWidthStarbM = widthStarb;
    d.iMaxAnglePortDeg = anglePort;
    d.iMaxAngleStarbDeg = angleStarb;
    d.iOffsetM = offset;
    d.iDbReadIntervalMs = readInterval;
    d.iAdjustIntervalMs = adjustInterval;
    d.iDebugPort = debugPort;
    d.iRxCount = rxCount;
    d.dXteNm = xte;
    d.strSounderName = name;
    d.strXteUnits = units;
    d.llLastDbReadMs = lastRead;
    d.llLastCorridorEvalMs = lastEval;
  }
};

bool plainChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// "-12.5", "7": a number as the outlets write it (never "inf" or "nan").
size_t decimalLength(const std::string& s, size_t from = 0) {
  size_t i = from;
  if (i < s.size() && s[i] == '-') ++i;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return 0;
  if (i < s.size() && s[i] == '.') {
    const size_t fraction = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == fraction) return 0;
  }
  return i - from;
}
bool decimal(const std::string& s) { return !s.empty() && decimalLength(s) == s.size(); }

void checkTelegram(const std::string& t) {
  const std::string head = "$VTQEL,262,";
  fuzz::check(t.compare(0, head.size(), head) == 0);
  fuzz::check(t.size() >= 2 && t.compare(t.size() - 2, 2, "\n\r") == 0);
  const std::string body = t.substr(0, t.size() - 2);
  fuzz::check(body.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  const size_t nameEnd = body.find(",RUNT_PARAM_PU_COVERAGE_PORT=", head.size());
  fuzz::check(nameEnd != std::string::npos);
  fuzz::check(std::all_of(body.begin() + head.size(), body.begin() + nameEnd, plainChar));
  // ",KEY=<number>" four times.
  size_t from = nameEnd;
  for (int k = 0; k < 4; ++k) {
    fuzz::check(from < body.size() && body[from] == ',');
    const size_t eq = body.find('=', from);
    const size_t end = std::min(body.find(',', from + 1), body.size());
    fuzz::check(eq != std::string::npos && eq < end && decimal(body.substr(eq + 1, end - eq - 1)));
    from = end;
  }
  fuzz::check(from == body.size());
}

void checkStatus(const std::string& d) {
  fuzz::check(d.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  size_t from = 0;
  for (;;) {
    const size_t end = std::min(d.find('$', from), d.size());
    // "<prefix>,<key>,<value>,0"
    const std::string item = d.substr(from, end - from);
    fuzz::check(std::count(item.begin(), item.end(), ',') == 3);
    fuzz::check(item.size() >= 2 && item.compare(item.size() - 2, 2, ",0") == 0);
    const size_t c1 = item.find(','), c2 = item.find(',', c1 + 1);
    const std::string key = item.substr(c1 + 1, c2 - c1 - 1);
    const std::string value = item.substr(c2 + 1, item.size() - 2 - c2 - 1);
    if (key == "CORR_ENAB") {
      fuzz::check(value == "On" || value == "Off");
    } else if (key == "CORR_INT_SEC") {
      fuzz::check(decimal(value));
    } else if (key == "CORR_ADJ") {
      const size_t slash = value.find('/');
      fuzz::check(value == "N/A" || (slash != std::string::npos && decimal(value.substr(0, slash)) &&
                                      decimal(value.substr(slash + 1))));
    } else {
      // The deviation, the side as the sentence gives it, "/", the largest
      // deviation allowed.
      fuzz::check(key == "CORR_DEV");
      fuzz::check(value == "N/A" || decimalLength(value) > 0);
    }
    if (end == d.size()) return;
    from = end + 1;
  }
}

int32_t i32(const char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp(fuzz::kPrivateNetwork);
  static auto* controller = new netpeers::udp_listener(CmakeDepths::kVCtrlPort);
  static auto* status = new netpeers::udp_listener(CmakeDepths::kStatusPort);
  static Corridor* object = [] {
    CmakeDepths::setTokenReader(token);
    return new Corridor;
  }();
  static const CorridorState fresh(*object);

  gSettings = SCorridorSettings{};
  gSettings.enable = 1;
  gSettings.widthPort = gSettings.widthStarb = 100;
  gSettings.maxAnglePort = gSettings.maxAngleStarb = 70;
  Corridor& depths = *object;
  fresh.restore(depths);
  depths.clockMs = 1700000000000;
  auto drain = [&] {
    for (const std::string& t : controller->drain()) checkTelegram(t);
    for (const std::string& s : status->drain()) checkStatus(s);
  };
  drain();
  depths.fndBRead();  // the first settings read, as the constructor makes it
  drain();

  for (const std::vector<char>& item : fuzz::framedItems(data, size)) {
    if (item.empty()) continue;
    const char* body = item.data() + 1;
    const size_t n = item.size() - 1;
    switch (item[0] & 3) {
      case 0: {
        std::string sentence(body, n);
        if ((item[0] & 4) != 0) {
          char sum[4];
          std::snprintf(sum, sizeof sum, "*%02X", NmeaChecksum(sentence.c_str() + (sentence.empty() ? 0 : 1)));
          sentence = sentence.substr(0, sentence.find('*')) + sum;
        }
        // As the main object's updateNmea hands it over, but with the length
        // as given (which fnUpdateNMEA bounds by the buffer).
        std::memset(depths.nmeaText, 0, sizeof depths.nmeaText);
        std::memcpy(depths.nmeaText, sentence.data(), std::min(sentence.size(), sizeof depths.nmeaText));
        depths.nmeaLength = static_cast<int32_t>(sentence.size());
        depths.fnUpdateNMEA();
        break;
      }
      case 1: {
        const std::vector<char> dgm(body, body + n);  // exact size
        depths.parseInstallation(dgm.data(), static_cast<int32_t>(dgm.size()));
        break;
      }
      case 2: {
        uint16_t step = 0;
        std::memcpy(&step, body, std::min<size_t>(n, 2));
        depths.clockMs += static_cast<int64_t>(step) * ((item[0] & 4) != 0 ? 1000 : 1);
        break;
      }
      default: {
        int32_t* fields[] = {&gSettings.enable,       &gSettings.adjustInterval, &gSettings.depthAdjust,
                             &gSettings.maxDeviation, &gSettings.widthPort,      &gSettings.widthStarb,
                             &gSettings.maxAnglePort, &gSettings.maxAngleStarb,  &gSettings.debugPort,
                             &gSettings.offset,       &gSettings.startupDelay};
        for (size_t k = 0; k < sizeof fields / sizeof fields[0] && 4 * k + 4 <= n; ++k)
          *fields[k] = i32(body + 4 * k);
        // A debug port on one of the ports listened to would mix its text in.
        if (gSettings.debugPort == CmakeDepths::kVCtrlPort || gSettings.debugPort == CmakeDepths::kStatusPort)
          gSettings.debugPort = 0;
        break;
      }
    }
    drain();
  }
  depths.fnCorridorResetWidth();
  drain();
  return 0;
}
