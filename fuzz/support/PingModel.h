#pragma once
// The model of what the ping position interpolation lets out, shared by the
// targets that feed it (directly, and through the main object's entry):
// every "#MRZ" that leaves is one that came in and has not left yet, changed
// at most in its position fields; a position written into it (lat_long_info
// 2) lies between the latitudes of the usable fixes given, and within ±180° of
// longitude when they are.

#include "FuzzSupport.h"

#include "vuzoZER_RT/chain/PingInterpolation.h"
#include "vuzoZER_RT/common/MrzOffsets.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/le_bytes.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace fuzz {

using vhall::le::f64;
using vhall::le::u16;
using vhall::le::u32;
using vhall::le::u8;

constexpr int kPositionFrom = mrz::pi::latLongInfo;
constexpr int kPositionTo = mrz::pi::longitude + 8;

// Where the position fields of a ping lie (from the ping info), or 0 when they
// do not lie before the trailing length.
inline size_t positionAt(const std::string& ping) {
  const char* pi = CVhallUtils::getPingInfo(ping.data());
  if (pi == nullptr) return 0;
  const size_t at = static_cast<size_t>(pi - ping.data());
  return at + kPositionTo + 4 <= ping.size() ? at : 0;
}

// The ping without its position fields.
inline std::string withoutPosition(std::string ping) {
  if (const size_t at = positionAt(ping)) std::memset(&ping[at + kPositionFrom], 0, kPositionTo - kPositionFrom);
  return ping;
}

struct PingModel {
  // A datagram given to the interpolation (its own length of bytes).
  void in(const std::string& dgm) {
    if (dgm.compare(4, 4, "#MRZ") == 0) waiting.emplace(withoutPosition(dgm), dgm);
    if (dgm.compare(4, 4, "#SPO") == 0) fix(dgm);
  }

  std::multimap<std::string, std::string> waiting;  // pings in, by their bytes without position
  bool anyFix = false;
  double minLat = 0, maxLat = 0;
  bool longitudesInRange = true;

  void fix(const std::string& spo) {
    if (spo.size() < static_cast<size_t>(CPingInterpolation::kSpoMinLength) ||
        (u16(spo.data() + spo::sensorStatus) & 1) == 0)
      return;
    const double lat = f64(spo.data() + spo::latitude);
    const double lon = f64(spo.data() + spo::longitude);
    if (!std::isfinite(lat) || !std::isfinite(lon)) return;
    minLat = anyFix ? std::min(minLat, lat) : lat;
    maxLat = anyFix ? std::max(maxLat, lat) : lat;
    anyFix = true;
    longitudesInRange = longitudesInRange && lon >= -180.0 && lon <= 180.0;
  }

  void left(const std::string& ping) {
    auto range = waiting.equal_range(withoutPosition(ping));
    check(range.first != range.second);  // came in, not out yet
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == ping) {  // unchanged
        waiting.erase(it);
        return;
      }
    }
    // Its position was written.
    const size_t at = positionAt(ping);
    check(at != 0 && anyFix);
    const char* pi = ping.data() + at;
    check(u8(pi + mrz::pi::latLongInfo) == 2);
    const double lat = f64(pi + mrz::pi::latitude);
    const double lon = f64(pi + mrz::pi::longitude);
    const double slack = 1e-9 * std::max({1.0, std::fabs(minLat), std::fabs(maxLat)});
    check(std::isfinite(lat) && lat >= minLat - slack && lat <= maxLat + slack);
    if (longitudesInRange) check(std::isfinite(lon) && lon >= -180.0 - 1e-9 && lon <= 180.0 + 1e-9);
    waiting.erase(range.first);
  }
};

}  // namespace fuzz
