#pragma once
// A projection of the tests' own: geographic WGS 84 to Mercator in centimetres,
// as the default projection file of the system.

#include "TestFiles.h"

#include "vuzoZER_RT/Projection.h"

#include <memory>

inline const char* kTestTargetCrs = "+proj=merc +units=cm +ellps=WGS84";

inline std::unique_ptr<CProjection> makeTestProjection(const TempFolder& tmp) {
  const std::string file =
      tmp.write("qel_projv6.txt", std::string("<QEL_Projection>\nEPSG:4326\n") + kTestTargetCrs + "\n");
  auto proj = std::make_unique<CProjection>();
  proj->readProjectionFile(file);
  if (proj->createTransform() != 0) return nullptr;
  return proj;
}
