#pragma once
// The projection the targets compute with: latitude and longitude on WGS84 to
// Mercator in centimetres, read from a projection file in the data folder as
// the process reads its own. One for the life of the process.

#include "FuzzSupport.h"

#include "vuzoZER_RT/geodesy/Projection.h"

namespace fuzz {

inline CProjection& mercatorProjection() {
  static CProjection* projection = [] {
    auto* p = new CProjection;  // for the life of the process, as the process's own
    p->readProjectionFile(writeFile(dataFolder() + "qel_projv6.txt",
                                    "<QEL_Projection>\nEPSG:4326\n+proj=merc +units=cm +ellps=WGS84\n"));
    check(p->createTransform() == 0);
    return p;
  }();
  return *projection;
}

}  // namespace fuzz
