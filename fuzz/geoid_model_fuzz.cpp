// A geoid model file ("geoidmodel.geoid") loaded by readGeoidModel with the
// default projection, then the model searched as the depth computation does:
// - the load succeeds or fails, and a failed load leaves no model;
// - every area refers to stations of the model, its polygon holds the
//   stations of its two cross lines and its triangles are those that
//   CGeoidModel::triangles gives;
// - the boxed polygon test used for the areas agrees with PointInPolygon;
// - a search at the stations, between them and at the centroids gives a
//   value or none (both 0), finite for stations of moderate values.
#include "FuzzSupport.h"
#include "MercatorProjection.h"

#include "vuzoZER_RT/depths/Geoid.h"
#include "vuzoZER_RT/geodesy/Geometry.h"
#include "vuzoZER_RT/geodesy/Projection.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

bool moderate(const CGeoidModel& model) {
  for (const GeoidStation& s : model.stations) {
    if (std::fabs(s.geoid) > 1e6 || std::fabs(s.vref) > 1e6 || std::fabs(s.east) > 1e9 || std::fabs(s.north) > 1e9)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  CProjection& proj = fuzz::mercatorProjection();
  static const std::string path = fuzz::dataFolder() + "geoidmodel.geoid";
  fuzz::writeFile(path, data, size);

  const int result = readGeoidModel(path.c_str(), &proj);
  fuzz::check(result == 0 || result == -1);
  const std::shared_ptr<const CGeoidModel> model = currentGeoidModel();
  fuzz::check((result == 0) == (model != nullptr));
  if (!model) {
    double g = 1, v = 1;
    fuzz::check(findGeoidArea(0, 0, g, v) == -1 && g == 0 && v == 0);
    return 0;
  }

  const int stations = static_cast<int>(model->stations.size());
  std::vector<SPoint2D> points;
  for (const GeoidArea& a : model->areas) {
    fuzz::check(a.firstStation1 >= 0 && a.stationCount1 > 0 && a.firstStation1 + a.stationCount1 <= stations);
    fuzz::check(a.firstStation2 >= 0 && a.stationCount2 > 0 && a.firstStation2 + a.stationCount2 <= stations);
    fuzz::check(a.polygon != nullptr && a.polygon->n == a.stationCount1 + a.stationCount2);
    const GeoidStation* tri[4][3];
    fuzz::check(model->triangles(a, tri) == a.triangleCount);
    for (int k = 0; k < a.triangleCount; ++k) {
      fuzz::check(a.trianglePoints[k] != nullptr && a.trianglePoints[k]->n == 3);
      for (int j = 0; j < 3; ++j) {
        fuzz::check(tri[k][j] >= model->stations.data() && tri[k][j] < model->stations.data() + stations);
        fuzz::check(&model->stations[a.triangleStations[k][j]] == tri[k][j]);
        fuzz::check(a.trianglePoints[k]->points[j].x == tri[k][j]->east &&
                    a.trianglePoints[k]->points[j].y == tri[k][j]->north);
      }
    }
    points.push_back({a.centroidEast, a.centroidNorth});
  }
  for (int i = 0; i < stations; ++i) {
    const GeoidStation& s = model->stations[i];
    points.push_back({s.east, s.north});
    if (i + 1 < stations) {
      const GeoidStation& t = model->stations[i + 1];
      points.push_back({(s.east + t.east) / 2, (s.north + t.north) / 2});
    }
  }
  if (points.size() > 64) points.resize(64);

  SSegmentList* scratch = NewSegmentList(2);
  for (const SPoint2D& p : points) {
    for (const GeoidArea& a : model->areas) {
      fuzz::check(a.shape.polygon == a.polygon);
      fuzz::check(PointInPreparedPolygon(a.shape, p.x, p.y, scratch) == PointInPolygon(a.polygon, p.x, p.y, scratch));
      for (int k = 0; k < a.triangleCount; ++k) {
        fuzz::check(PointInPreparedPolygon(a.triangleShapes[k], p.x, p.y, scratch) ==
                    PointInPolygon(a.trianglePoints[k], p.x, p.y, scratch));
      }
    }
  }
  FreePointList(scratch);

  const bool finite = moderate(*model);
  for (const SPoint2D& p : points) {
    double geoid = 1, vref = 1;
    const int found = findGeoidArea(p.y, p.x, geoid, vref);
    fuzz::check(found == 0 || found == -1);
    if (found != 0) fuzz::check(geoid == 0 && vref == 0);
    if (finite) fuzz::check(std::isfinite(geoid) && std::isfinite(vref));
  }
  return 0;
}
