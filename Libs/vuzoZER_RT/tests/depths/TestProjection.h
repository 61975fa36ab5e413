#pragma once
// A projection of the tests' own: geographic WGS 84 to Mercator in centimetres,
// as the default projection file of the system.

#include "TestFiles.h"

#include "vuzoZER_RT/geodesy/Projection.h"

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

inline const char* kTestTargetCrs = "+proj=merc +units=cm +ellps=WGS84";

inline std::unique_ptr<CProjection> makeTestProjection(const TempFolder& tmp, int workerThreads = -1) {
  const std::string file =
      tmp.write("qel_projv6.txt", std::string("<QEL_Projection>\nEPSG:4326\n") + kTestTargetCrs + "\n");
  auto proj = workerThreads < 0 ? std::make_unique<CProjection>() : std::make_unique<CProjection>(workerThreads);
  proj->readProjectionFile(file);
  if (proj->createTransform() != 0) return nullptr;
  return proj;
}

// The oracle: cs2cs on "lat lon" lines to the test projection; easting and
// northing per line.
inline std::vector<std::pair<double, double>> cs2cs(const std::vector<std::pair<double, double>>& latLon) {
  TempFolder t;
  std::ostringstream in;
  in.precision(17);
  for (const auto& p : latLon) in << p.first << " " << p.second << "\n";
  const std::string input = t.write("in.txt", in.str());
  const std::string cmd = std::string("cs2cs -f %.6f EPSG:4326 +to ") + kTestTargetCrs + " < '" + input + "'";
  std::vector<std::pair<double, double>> out;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  double e, n, z;
  while (std::fscanf(pipe, "%lf %lf %lf", &e, &n, &z) == 3) out.emplace_back(e, n);
  pclose(pipe);
  return out;
}
