#pragma once
// Seabed slope from the near-nadir soundings of the last pings: a ring of the
// last eight pings' points, a least-squares plane through those close to the
// current ping, and the "$VTSRV" sentence built from it (relayed as "#SRV").

#include <cstdint>
#include <memory>
#include <string>

class CProjection;
struct S_oneDepth_RT;
struct tagPingInput;

// One near-nadir point of a ping, from its beam result.
struct SlopePoint {
  double easting;       // projected units (cm with the default projection file)
  double northing;
  double depthCm;       // whole centimetres below the water line
  double travelTimeMs;  // in the work list the plane fit puts the residual here
};

// The near-nadir points of one ping.
struct SlopeCell {
  static constexpr int kMaxPoints = 200;
  int32_t cellEasting = 0;  // ping position, truncated toward zero
  int32_t cellNorthing = 0;
  int32_t pointCount = 0;
  int32_t valid = 0;  // 1 while the cell holds a ping's points
  SlopePoint points[kMaxPoints];
};

// The ring and the work list, allocated once at their largest size.
struct SlopeState {
  static constexpr int kCells = 8;
  SlopeCell slopeRing[kCells];
  int32_t slopeRingIndex = 0;  // the cell the next ping fills
  SlopePoint slopeWork[kCells * SlopeCell::kMaxPoints];
  std::string sentence;  // the last "$VTSRV" built (its buffer kept)
};

// depthCm = slopeEast · easting + slopeNorth · northing + offset.
struct PlaneFit {
  double slopeEast = 0;
  double slopeNorth = 0;
  double offset = 0;
  double residualStdDev = 0;
  double normalLength = 0;
  int16_t minResidualPoint = 0;  // 1-based
  int16_t maxResidualPoint = 0;  // 1-based; -1 with fewer than three points
};

// Least squares by sweeping on a packed normal matrix (lower triangle, row by
// row, element (i, j) at i(i − 1)/2 + j). row and matrix are numbered from 1:
// row has m + 1 elements, matrix size + 1. Mode 2 adds the observation row
// (observed value first, negated; weight row[weightPos] when m < weightPos);
// mode 3 solves in place: the last row then holds the unknowns' coefficients
// and the last position the residual sum of squares. -1 when a pivot had to
// be replaced (near-singular), else 0.
int eleme3(int32_t weightPos, int32_t m, int32_t size, int32_t mode, double* row, double* matrix);

// Plane through count points; each point's fourth value becomes its signed
// distance from the plane (with four or more points).
void fitPlane(SlopePoint* points, int32_t count, PlaneFit& fit);

// Distance between two cell positions as the slope pass measures it.
float slopeCellDistance(int32_t e1, int32_t n1, int32_t e2, int32_t n2);

// The slope pass of one ping, from the depth computation's results (beamCount
// of them, for the first soundings of the input): the ping's near-nadir points
// join the ring, which is made on first use; with enough points close to the
// ping the "$VTSRV" sentence is built into the state's sentence. Whether one
// was built.
bool slopePass(std::unique_ptr<SlopeState>& state, const tagPingInput& input, const S_oneDepth_RT* beams,
               int32_t beamCount, CProjection* projection);
