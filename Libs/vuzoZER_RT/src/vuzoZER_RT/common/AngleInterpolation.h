#pragma once
// Linear interpolation of angles that wrap: a longitude across ±180° and a
// heading across 0°/360° take the short way round. Away from the wrap the
// result is exactly (before − after)·weight + after, bit for bit.

#include <cmath>

namespace angles {

// Value between two positions or headings with the weight of `before`
// (1: before, 0: after). The result lies in [low, low + 360) when it has to
// be brought back into that range, otherwise it is the plain formula.
inline double interpolateWrapped(double before, double after, double weightBefore, double low) {
  double diff = before - after;
  if (diff > 180.0) {
    diff -= 360.0;
  } else if (diff < -180.0) {
    diff += 360.0;
  }
  double value = diff * weightBefore + after;
  if (value < low) {
    value += 360.0;
  } else if (value >= low + 360.0) {
    value -= 360.0;
  }
  return value;
}

// Longitude in degrees, result in [-180, 180).
inline double interpolateLongitude(double before, double after, double weightBefore) {
  return interpolateWrapped(before, after, weightBefore, -180.0);
}

// Heading in degrees, result in [0, 360).
inline double interpolateHeading(double before, double after, double weightBefore) {
  return interpolateWrapped(before, after, weightBefore, 0.0);
}

// Plain linear interpolation (latitudes and other values that do not wrap).
inline double interpolateLinear(double before, double after, double weightBefore) {
  return (before - after) * weightBefore + after;
}

}  // namespace angles
