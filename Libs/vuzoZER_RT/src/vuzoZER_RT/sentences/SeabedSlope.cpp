/*
 * Estimates the seabed slope from near-nadir soundings collected over recent pings and formats it
 * as "$VTSRV". slopePass projects the ping position and stores the ping's near-nadir points in the
 * current ring cell. It walks back through earlier cells while they lie within a depth-based
 * radius, shifts the gathered points to the smallest easting and northing, and calls fitPlane.
 * fitPlane sums the 4×4 packed normal matrix and solves it with eleme3's sweep. The plane's slopes
 * are turned by the heading into along- and across-track angles; SlopeState carries the ring, the
 * work list and the sentence buffer from ping to ping.
 */
#include "vuzoZER_RT/sentences/SeabedSlope.h"

#include "vuzoZER_RT/common/MrzOffsets.h"
#include "vuzoZER_RT/common/NmeaChecksum.h"
#include "vuzoZER_RT/common/NumberText.h"
#include "vuzoZER_RT/common/NumericCast.h"
#include "vuzoZER_RT/geodesy/Projection.h"
#include "vuzoZER_RT/depths/PingRecords.h"

#include <vhall/le_bytes.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using vhall::le::f32;
using vhall::le::f64;
using vhall::le::u16;
using vhall::le::u8;

// Position of element (i, j), j ≤ i, in the packed lower triangle.
inline int packed(int i, int j) { return i * (i - 1) / 2 + j; }

// Example of packed: (3, 2) is 3·2/2 + 2 = 5, and (4, 4) is 10, the matrix size used for four
// unknowns.
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kStart = 2147483647.0;  // start value of the smallest |y| and travel time

}  // namespace

int eleme3(int32_t weightPos, int32_t m, int32_t size, int32_t mode, double* row, double* matrix) {
  if (mode == 2) {
    // Elements with value 0 are skipped below because they would add nothing.
    const double g = m < weightPos ? row[weightPos] : 1.0;
    for (int i = 1; i <= m; ++i) {
      if (row[i] == 0.0) continue;
      for (int j = 1; j <= i; ++j) matrix[packed(i, j)] += row[j] * row[i] * g;
    }
    return 0;
  }
  if (mode != 3) return 0;
  bool replaced = false;
  // Each pass pivots on the last diagonal element matrix[size], copies the last row into row, and
  // rewrites the triangle shifted down one row and column with that pivot eliminated. For m 4 that
  // is three passes, one for each unknown.
  for (int step = 0; step < m - 1; ++step) {
    double p = matrix[size];
    // A pivot this close to zero is replaced so the division stays defined, and the result is
    // flagged with -1.
    if (std::fabs(p) <= 1e-16) {
      matrix[size] = p = 1e-16;
      std::fputs("\n\t\t!! Deling paa NULL i rutine eleme3() !!\n", stderr);
      replaced = true;
    }
    for (int k = 1; k < m; ++k) row[k] = matrix[packed(m, k)];
    for (int r = m - 1; r >= 1; --r) {
      const double c = -row[r] / p;
      for (int q = r; q >= 1; --q) matrix[packed(r + 1, q + 1)] = matrix[packed(r, q)] + c * row[q];
      matrix[packed(r + 1, 1)] = -c;
    }
    matrix[1] = -1.0 / p;
  }
  // The last position is left unnegated; the coefficients read from the last row get their final
  // sign here.
  for (int k = 1; k < size; ++k) matrix[k] = -matrix[k];
  return replaced ? -1 : 0;
}

void fitPlane(SlopePoint* points, int32_t count, PlaneFit& fit) {
  double matrix[11] = {};  // positions 1..10
  double row[5] = {};      // elements 1..4
  fit.minResidualPoint = 0;
  fit.maxResidualPoint = 0;
  // Each point's observation row (-depth, easting, northing, 1) added as
  // eleme3's mode 2 adds it with weight 1, the ten sums kept in registers:
  // the same products in the same order, a row element of 0 adding nothing.
  double m1 = 0, m2 = 0, m3 = 0, m4 = 0, m5 = 0, m6 = 0, m7 = 0, m8 = 0, m9 = 0, m10 = 0;
  for (int j = 0; j < count; ++j) {
    const double r1 = -points[j].depthCm;
    const double r2 = points[j].easting;
    const double r3 = points[j].northing;
    if (r1 != 0.0) m1 += r1 * r1;
    if (r2 != 0.0) {
      m2 += r1 * r2;
      m3 += r2 * r2;
    }
    if (r3 != 0.0) {
      m4 += r1 * r3;
      m5 += r2 * r3;
      m6 += r3 * r3;
    }
    m7 += r1;  // r1 · 1
    m8 += r2;
    m9 += r3;
    m10 += 1.0;
  }
  const double sums[11] = {0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10};
  std::copy(sums, sums + 11, matrix);
  // With fewer than three points there is no plane; the matrix is filled but not solved.
  if (count < 3) {
    fit.slopeEast = fit.slopeNorth = fit.offset = fit.residualStdDev = 0.0;
    for (int j = 0; j < count; ++j) points[j].travelTimeMs = 0.0;
    fit.maxResidualPoint = -1;
    return;
  }
  // Near-singular cells, such as points on one line, still produce numbers through the replaced
  // pivot; the points are printed for inspection.
  if (eleme3(4, 4, 10, 3, row, matrix) == -1) {
    std::fputs("~Kan ikkje laga plan, punkta i cella er som foljer:\n", stdout);
    std::fputs("    z        x       y \n", stdout);
    for (int j = 0; j < count; ++j)
      std::printf("%f  %f  %f\n", points[j].depthCm, points[j].easting, points[j].northing);
  }
  // Positions 7, 8 and 9 are elements (4, 1), (4, 2) and (4, 3), in the order of the row's
  // easting, northing and constant terms.
  const double a = matrix[7];
  const double b = matrix[8];
  const double c = matrix[9];
  fit.slopeEast = a;
  fit.slopeNorth = b;
  fit.offset = c;
  // Three points fix the plane exactly, and count − 3 would be zero in the deviation below.
  if (count == 3) {
    for (int j = 0; j < 3; ++j) points[j].travelTimeMs = 0.0;
    fit.residualStdDev = 0.0;
    return;
  }
  // Dividing by the normal's length turns a vertical difference into a perpendicular distance.
  // Example: a 0.75 and b 0 give 1.25, so a vertical difference of 5 becomes 4.
  fit.normalLength = std::sqrt(a * a + 1.0 + b * b);
  double smallest = 9999999.0;
  double largest = -9999999.0;
  double sum = 0.0;
  for (int j = 0; j < count; ++j) {
    SlopePoint& p = points[j];
    const double residual = (p.easting * a + p.northing * b + c - p.depthCm) / fit.normalLength;
    p.travelTimeMs = residual;
    if (residual < smallest) {
      smallest = residual;
      fit.minResidualPoint = static_cast<int16_t>(j + 1);
    }
    if (residual > largest) {
      largest = residual;
      fit.maxResidualPoint = static_cast<int16_t>(j + 1);
    }
    sum += residual * residual;
  }
  // Three parameters were fitted, hence count − 3 degrees of freedom. Example: residual squares
  // summing to 8 over 5 points give 2.
  fit.residualStdDev = std::sqrt(sum / (count - 3));
}

// Computes the Euclidean distance as dy·√(r² + 1) with r = dx/dy, returning one difference alone
// when the other is tiny or the ratio extreme. Example: dx 3 and dy 4 give r 0.75 and 4·1.25 = 5.
// Differences are taken in long long, so extreme int32 values do not overflow.
float slopeCellDistance(int32_t e1, int32_t n1, int32_t e2, int32_t n2) {
  const float dx = static_cast<float>(std::llabs(static_cast<long long>(e1) - e2));
  const float dy = static_cast<float>(std::llabs(static_cast<long long>(n1) - n2));
  if (dx <= 1e-6f) return dy;
  if (dy <= 1e-6f) return dx;
  const float r = dx / dy;
  if (r < 1e-6f) return dy;
  if (r > 1e6f) return dx;
  return static_cast<float>(dy * std::sqrt(static_cast<double>(r) * r + 1.0));
}

// ---------------------------------------------------------------------------
// The slope pass of one ping

bool slopePass(std::unique_ptr<SlopeState>& state, const tagPingInput& input, const S_oneDepth_RT* beams,
               int32_t beamCount, CProjection* projection) {
  namespace pi = mrz::pi;
  namespace sd = mrz::sd;
  const SMrzLayout& l = input.layout;
  if (input.datagram == nullptr || !l.valid) return false;
  // The state is made only once the datagram and layout have passed their checks.
  if (!state) state = std::make_unique<SlopeState>();
  // Without soundings there is no nearest sounding to measure the ping by.
  if (projection == nullptr || l.numSoundings == 0) return false;

  const char* pInfo = l.pingInfo;
  double northing = 0.0, easting = 0.0;
  if (projection->transform(f64(pInfo + pi::latitude), f64(pInfo + pi::longitude), northing, easting) != 0)
    return false;
  const int64_t cellE = numcast::truncIn(easting, INT32_MIN, INT32_MAX, INT64_MIN);
  const int64_t cellN = numcast::truncIn(northing, INT32_MIN, INT32_MAX, INT64_MIN);
  if (cellE == INT64_MIN || cellN == INT64_MIN) return false;

  SlopeState& st = *state;
  // The current cell is overwritten with this ping's position and points.
  const int current = st.slopeRingIndex;
  SlopeCell& cell = st.slopeRing[current];
  cell.cellEasting = static_cast<int32_t>(cellE);
  cell.cellNorthing = static_cast<int32_t>(cellN);
  cell.valid = 1;

  // Near-nadir points; the beam results exist for the first beamCount soundings.
  int nearest = 0;
  double nearestAbsY = kStart;
  double smallestTwtt = kStart;
  int points = 0;
  const int scanned = std::min(l.numSoundings, beamCount);
  for (int i = 0; i < scanned; ++i) {
    const char* s = soundingAt(input, i);
    if (u8(s + sd::detectionType) != 0) continue;
    const double absY = std::fabs(f32(s + sd::y));
    // nearest is the detected sounding with the smallest |y|; with none detected it stays 0.
    if (absY < nearestAbsY) {
      nearestAbsY = absY;
      nearest = i;
    }
    smallestTwtt = std::min(smallestTwtt, static_cast<double>(f32(s + sd::travelTime)));
    // Example: y 1.5 and z 10 give 0.15 and the point is taken, while y 2 gives 0.2 and is
    // skipped. nearest and smallestTwtt are updated before this test, so they include soundings
    // that are not taken.
    if (absY / f32(s + sd::z) > 0.18) continue;
    const S_oneDepth_RT& b = beams[i];
    SlopePoint& p = cell.points[points++];
    p.easting = b.easting;
    p.northing = b.northing;
    // Example: a depth of 12.345 becomes 1234 whole centimetres.
    p.depthCm = numcast::toInt32(std::floor(b.depth * 100.0), 0);
    p.travelTimeMs = static_cast<uint32_t>(b.travelTimeMs);
    // After 200 points the scan stops, so later soundings are not considered for nearest or
    // smallestTwtt either.
    if (points == SlopeCell::kMaxPoints) break;
  }
  cell.pointCount = points;

  const char* n = soundingAt(input, nearest);
  const float nearestTwtt = f32(n + sd::travelTime);
  const double nearestZ = f32(n + sd::z);
  const int32_t bir = numcast::saturate<int32_t>(nearestTwtt * 1000.0f);
  const int32_t nir = static_cast<int32_t>(
      static_cast<uint32_t>(static_cast<uint64_t>(numcast::saturate<int64_t>(smallestTwtt * 1000.0))));
  // A travel time of zero (or none at all) gives no sound speed.
  const double ssa = (nearestTwtt > 0.0f && std::isfinite(nearestTwtt)) ? 2.0 * nearestZ / nearestTwtt : 0.0;
  // Twice the depth below the water line, in centimetres.
  const double radius = 200.0 * (nearestZ - f32(pInfo + pi::waterLevel));

  SlopePoint* work = st.slopeWork;
  std::memcpy(work, cell.points, sizeof(SlopePoint) * static_cast<size_t>(points));
  int workCount = points;
  // The walk goes backward from the cell before the current one, for example 7, 6, … when current
  // is 0. It stops at an invalid cell or on wrapping back to current.
  const int before = (current + SlopeState::kCells - 1) % SlopeState::kCells;
  for (int k = before; st.slopeRing[k].valid && k != current; k = (k + SlopeState::kCells - 1) % SlopeState::kCells) {
    SlopeCell& other = st.slopeRing[k];
    const float d = slopeCellDistance(cell.cellEasting, cell.cellNorthing, other.cellEasting, other.cellNorthing);
    // A cell farther than the radius is invalidated and ends the walk, so older cells are not used
    // even when still valid. The early return skips the index advance below, so the next ping
    // refills the same cell.
    if (d > radius) {
      other.valid = 0;
      if (k == before) return false;  // the ping moved away: it fills this cell again
      break;
    }
    std::memcpy(work + workCount, other.points, sizeof(SlopePoint) * static_cast<size_t>(other.pointCount));
    workCount += other.pointCount;
  }
  // The ring index moves on only here, after a successful walk.
  st.slopeRingIndex = (current + 1) % SlopeState::kCells;
  if (workCount <= 2) return false;

  // Coordinates become offsets from the smallest easting and northing, so the normal sums work
  // with small values; offset is relative to that origin.
  double minE = work[0].easting, minN = work[0].northing;
  for (int j = 1; j < workCount; ++j) {
    minE = std::min(minE, work[j].easting);
    minN = std::min(minN, work[j].northing);
  }
  for (int j = 0; j < workCount; ++j) {
    work[j].easting -= minE;
    work[j].northing -= minN;
  }
  PlaneFit fit;
  fitPlane(work, workCount, fit);

  const double h = f32(pInfo + pi::heading) * kDegToRad;
  const double a = fit.slopeEast;
  const double b = fit.slopeNorth;
  // The plane gradient is rotated by the heading and converted to angles. Example: with h 0, bsx
  // is atan(−b) and bsy is atan(a); with h 90° they become atan(−a) and atan(−b).
  const double bsx = std::atan(-std::cos(h) * b - std::sin(h) * a) * kRadToDeg;
  const double bsy = std::atan(std::cos(h) * a - std::sin(h) * b) * kRadToDeg;
  const double birSsa = static_cast<double>(static_cast<uint32_t>(bir)) * ssa;
  // When bir·ssa is under 0.01, for instance when there is no travel time and ssa is 0, QEF is set
  // to 1.0 instead of dividing.
  const double qef = std::fabs(birSsa) < 0.01 ? 1.0 : fit.residualStdDev * 2000.0 / birSsa;

  std::string& text = st.sentence;
  text.assign("$VTSRV,BSX=").append(fixedText(bsx, 3)).append(",BSY=").append(fixedText(bsy, 3));
  text.append(",QEF=").append(fixedText(qef, 2)).append(",BIR=").append(std::to_string(bir));
  text.append(",NIR=").append(std::to_string(nir)).append(",SST=").append(fixedText(f32(pInfo + pi::soundSpeed), 1));
  text.append(",SSA=").append(fixedText(ssa, 2)).append(",SSB=1500.0,ZQX=").append(std::to_string(u16(input.datagram + 10)));
  text.append(",ZQD=0.000");
  char tail[8];
  // The checksum covers the text after '$' and is written in uppercase hex.
  std::snprintf(tail, sizeof tail, "*%2X\r\n", NmeaChecksum(text.c_str() + 1));
  text += tail;
  return true;
}
