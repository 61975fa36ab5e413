#pragma once
// The projection the benchmarks compute with: latitude and longitude on
// WGS84 to Mercator in centimetres, read from a projection file written into
// the given folder, as the process reads its own.

#include "vuzoZER_RT/geodesy/Projection.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

inline std::unique_ptr<CProjection> mercatorProjection(const std::string& folder) {
  const std::string file = folder + "/qel_projv6.txt";
  std::ofstream(file) << "<QEL_Projection>\nEPSG:4326\n+proj=merc +units=cm +ellps=WGS84\n";
  auto projection = std::make_unique<CProjection>();
  projection->readProjectionFile(file);
  if (projection->createTransform() != 0) std::abort();
  return projection;
}
