#pragma once
// Geoid undulation and vertical reference for a projected position, interpolated
// in a model of stations on cross lines ("geoidmodel.geoid").
//
// A loaded model never changes: readGeoidModel builds a new one and swaps it in
// under a mutex, and readers take a snapshot (one lock) and then search it
// without locks. The search state (the area found last and the scratch lists of
// the polygon tests) belongs to each caller (CGeoidSearch), so the processing
// feed thread and the status-record timer never share it.

#include "vuzoZER_RT/geodesy/Geometry.h"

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
  SPreparedPolygon shape;  // the polygon prepared for the point tests
  // The triangles (CGeoidModel::triangles), made at load: their stations
  // (indices into the sorted stations), corners and prepared shapes.
  int32_t triangleCount = 0;
  int32_t triangleStations[4][3] = {};
  SPointList* trianglePoints[4] = {nullptr, nullptr, nullptr, nullptr};
  SPreparedPolygon triangleShapes[4];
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
  std::vector<int32_t> holders;      // scratch of the indexed search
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

  // Builds the grid of area boxes that the search takes its candidates
  // from (after the areas are made, before the model is shared).
  void buildAreaIndex();

  const uint64_t id;  // unique per model built
  std::vector<GeoidStation> stations;
  std::vector<GeoidArea> areas;

 private:
  // The areas whose polygons hold the point, in table order, into holders:
  // those of the point's grid cell tested (every area for a point that is
  // not finite).
  void areasHolding(double north, double east, CGeoidSearch& search) const;
  // Index of the area whose centroid is nearest (the first of equals).
  int nearestCentroid(double north, double east) const;

  // Uniform grid over the areas' boxes: for each cell, the areas whose box
  // reaches into it, in table order (cellStart[c] .. cellStart[c + 1] in cellAreas).
  double m_gridMinX = 0.0, m_gridMinY = 0.0, m_gridMaxX = 0.0, m_gridMaxY = 0.0;
  double m_cellWidth = 1.0, m_cellHeight = 1.0;
  int m_columns = 0, m_rows = 0;
  std::vector<int32_t> m_cellStart;
  std::vector<int32_t> m_cellAreas;
  int gridColumn(double x) const;  // of a finite x within the grid's range
  int gridRow(double y) const;
};

// The model in use (null before the first successful load and after a failed one).
std::shared_ptr<const CGeoidModel> currentGeoidModel();

// Whether the search prints each area it finds (the DEBUG environment variable).
bool geoidDebugOutput();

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
