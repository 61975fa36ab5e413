// A projection file ("qel_projv6.txt") read by the process's kind of
// CProjection and built into a transformation, then positions projected as
// the depth computation (transformMany over strided records) and the geoid
// loader (transform) do:
// - the CRS texts are lines 2 and 3 of the file without their line ends;
// - a failed build leaves no transformation, and then every output is HUGE_VAL;
// - one position at a time and many at once give the same results, bit for
//   bit, and a position that cannot be projected gives HUGE_VAL for both axes.
#include "FuzzSupport.h"

#include "vuzoZER_RT/geodesy/Projection.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Line n (from 0) of the text without CR and LF at its end; "" when missing.
std::string lineOf(const std::string& text, int n) {
  size_t from = 0;
  for (int i = 0; i < n; ++i) {
    const size_t nl = text.find('\n', from);
    if (nl == std::string::npos) return std::string();
    from = nl + 1;
  }
  if (from >= text.size()) return std::string();
  std::string line = text.substr(from, text.find('\n', from) - from);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A record as the depth computation lays out its positions.
struct Record {
  double latitude;
  int32_t other;
  double longitude;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  static CProjection* projection = new CProjection;  // for the life of the process, as the process's own
  static const std::string path = fuzz::dataFolder() + "qel_projv6.txt";
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::writeFile(path, text);

  projection->readProjectionFile(path);
  fuzz::check(projection->sourceCrs() == lineOf(text, 1) && projection->targetCrs() == lineOf(text, 2));
  const int built = projection->createTransform();
  fuzz::check(built == 0 || built == -1);
  fuzz::check((built == 0) == projection->isValid());

  static const Record kPositions[] = {{59.9, 0, 10.7}, {0.0, 0, 0.0},      {-33.9, 0, 151.2}, {89.999, 0, 179.999},
                                      {-90.0, 0, -180.0}, {45.0, 0, 720.0}, {NAN, 0, 1.0},     {1.0, 0, INFINITY}};
  constexpr size_t n = sizeof kPositions / sizeof kPositions[0];
  Record many[n];
  std::memcpy(many, kPositions, sizeof many);
  double north[n], east[n];
  const int failed = projection->transformMany(&many[0].latitude, sizeof(Record), &many[0].longitude,
                                               sizeof(Record), n, north, sizeof(double), east, sizeof(double));
  fuzz::check(built == 0 ? (failed >= 0 && failed <= static_cast<int>(n)) : failed == -1);

  int counted = 0;
  for (size_t i = 0; i < n; ++i) {
    fuzz::check(many[i].other == 0);  // the fields between are left alone
    double northing = 0, easting = 0;
    const int one = projection->transform(kPositions[i].latitude, kPositions[i].longitude, northing, easting);
    if (one != 0) {
      fuzz::check(northing == HUGE_VAL && easting == HUGE_VAL);
    } else {
      fuzz::check(std::isfinite(northing) && std::isfinite(easting));
    }
    if (failed == -1) {
      fuzz::check(north[i] == HUGE_VAL && east[i] == HUGE_VAL);
      continue;
    }
    fuzz::check(sameBits(north[i], northing) && sameBits(east[i], easting));
    counted += north[i] == HUGE_VAL;
  }
  if (failed != -1) fuzz::check(counted == failed);
  return 0;
}
