// The ping position interpolation (CPingInterpolation) fed whole datagrams as
// the main object's entry lets them through, with a model of what must come
// out:
// - a "#SPO" comes out only as itself, unchanged, after the pings it
//   released, and only when it is a usable fix; any type other than "#MRZ"
//   comes out at once, unchanged, and nothing else with it;
// - every "#MRZ" comes out at most once: each one that leaves is one that came
//   in and has not left yet, changed at most in its position fields;
// - a position written into a ping (lat_long_info 2) lies between the
//   latitudes of the usable fixes given, and within ±180° of longitude when
//   they are;
// - both queues stay within their bounds.
//
// Input: one flags byte (bit 0: each datagram's length fields are set to its
// size), then framed datagrams (2-byte size, bytes).
#include "FuzzSupport.h"
#include "PingModel.h"

#include "vuzoZER_RT/chain/PingInterpolation.h"

#include <vhall/le_bytes.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  if (size == 0) return 0;
  const bool fixLengths = (data[0] & 1) != 0;

  std::vector<std::string> out;
  CPingInterpolation interpolation([&](const char* dgm, int32_t length) {
    fuzz::check(length >= 0);
    out.emplace_back(dgm, static_cast<size_t>(length));
  });
  fuzz::PingModel model;

  for (std::vector<char>& item : fuzz::framedItems(data + 1, size - 1)) {
    fuzz::shapeDatagram(item, nullptr, fixLengths);
    // What the entry lets through: a header, an own length within the bytes.
    if (item.size() < 20) continue;
    const uint32_t own = vhall::le::u32(item.data());
    if (own < 20 || own > item.size()) continue;
    const std::string type(item.data() + 4, 4);
    model.in(std::string(item.data(), own));

    out.clear();
    interpolation.queueDatagram(item.data(), static_cast<int32_t>(item.size()));

    if (type != "#MRZ" && type != "#SPO") {
      fuzz::check(out.size() == 1 && out[0] == std::string(item.begin(), item.end()));
      continue;
    }
    if (!out.empty() && out.back().compare(4, 4, "#SPO") == 0) {
      fuzz::check(type == "#SPO" && out.back() == std::string(item.begin(), item.end()));
      fuzz::check(own >= static_cast<uint32_t>(CPingInterpolation::kSpoMinLength) &&
                  (vhall::le::u16(item.data() + 24) & 1) != 0);
      out.pop_back();
    }
    for (const std::string& d : out) {
      fuzz::check(d.size() >= 8 && d.compare(4, 4, "#MRZ") == 0);
      model.left(d);
    }
    fuzz::check(interpolation.queuedPings() <= CPingInterpolation::kMaxPings);
    fuzz::check(interpolation.queuedFixes() <= CPingInterpolation::kMaxFixes);
  }
  return 0;
}
