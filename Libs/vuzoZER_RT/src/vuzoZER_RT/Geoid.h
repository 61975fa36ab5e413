#pragma once
// Geoid undulation and vertical reference for a projected position, interpolated
// in a model of stations on cross lines ("geoidmodel.geoid").
//
// A loaded model never changes: readGeoidModel builds a new one and swaps it in
// under a mutex, and readers take a snapshot (one lock) and then search it
// without locks. The search state (the area found last and the scratch lists of
// the polygon tests) belongs to each caller (CGeoidSearch), so the processing
// feed thread and the status-record timer never share it.

#include "vuzoZER_RT/Geometry.h"

#include <cstdint>
#include <memory>
#include <vector>

class CProjection;

struct GeoidStation {
  int16_t type = 0;
  double east = 0.0;   // projected easting ÷ 100 (metres with the default projection file)
  double north = 0.0;  // projected northing ÷ 100
  int32_t group = 0;   // the cross line the station belongs to
  double geoid = 0.0;  // geoid undulation, metres
  double vref = 0.0;   // vertical reference, metres
};

// The strip between two consecutive cross lines.
struct GeoidArea {
  SPointList* polygon = nullptr;  // first line ascending, second line descending
  int32_t group1 = 0;
  int32_t group2 = 0;
  int32_t firstStation1 = 0;  // index of the first station of each line in the sorted stations
  int32_t firstStation2 = 0;
  int32_t stationCount1 = 0;  // stations of each line
  int32_t stationCount2 = 0;
  double centroidNorth = 0.0;
  double centroidEast = 0.0;
  SBox box{0.0, 0.0, 0.0, 0.0};  // of the polygon
  // Corners and boxes of the triangles (CGeoidModel::triangles), made at load.
  int32_t triangleCount = 0;
  SPointList* trianglePoints[4] = {nullptr, nullptr, nullptr, nullptr};
  SBox triangleBox[4] = {};
};

class CGeoidModel;

// Search state of one caller.
class CGeoidSearch {
 public:
  CGeoidSearch();
  ~CGeoidSearch();
  CGeoidSearch(const CGeoidSearch&) = delete;
  CGeoidSearch& operator=(const CGeoidSearch&) = delete;

  uint64_t modelId = 0;    // model that lastAreaIndex refers to
  int lastAreaIndex = -1;  // -1: none
  SSegmentList* segments = nullptr;  // scratch of the polygon tests
};

class CGeoidModel {
 public:
  CGeoidModel();
  ~CGeoidModel();
  CGeoidModel(const CGeoidModel&) = delete;
  CGeoidModel& operator=(const CGeoidModel&) = delete;

  int areaCount() const { return static_cast<int>(areas.size()); }

  // 0 with the interpolated values when an area and one of its triangles hold
  // the point; -1 otherwise (both values 0).
  int findArea(double north, double east, double& geoid, double& vref, CGeoidSearch& search) const;

  // The triangles of an area in the order they are tested; their number (0
  // for lines of other than 2 or 3 stations).
  int triangles(const GeoidArea& area, const GeoidStation* tri[4][3]) const;

  const uint64_t id;  // unique per model built
  std::vector<GeoidStation> stations;
  std::vector<GeoidArea> areas;
};

// The model in use (null before the first successful load and after a failed one).
std::shared_ptr<const CGeoidModel> currentGeoidModel();

// Loads the model file, projecting the stations with the projection.
// 0; -1 on any failure (the model in use is then cleared); -2 without a projection.
int readGeoidModel(const char* path, CProjection* projection);

// Number of areas of the model in use.
int areasEnabled();

// findArea on the model in use with the calling thread's own search state.
int findGeoidArea(double north, double east, double& geoid, double& vref);

// The plane through three points at (x, y); for collinear points the line
// through them.
double interpolatePlane(double x1, double y1, double z1, double x2, double y2, double z2, double x3,
                        double y3, double z3, double x, double y);

// Distance from its absolute components, guarded against very unequal sizes.
double stationDistance(double a, double b);

// Order of stations: group, then type. <0, 0, >0.
int compareStations(const GeoidStation& a, const GeoidStation& b);
