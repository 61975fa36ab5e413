/*
 * Loads a model of stations grouped into cross lines and interpolates geoid undulation and
 * vertical reference at a projected position. readGeoidModel parses and projects the stations,
 * sorts them by group and then type, and builds one area for each pair of adjacent groups. Each
 * area is a polygon with up to four triangles and a centroid. After the areas, a grid index is
 * built and the finished model is swapped in under a mutex. Readers take a shared_ptr snapshot and
 * search it without locks, using a per-caller CGeoidSearch. The model id tells that search state
 * when the model has been replaced.
 */
#include "vuzoZER_RT/depths/Geoid.h"

#include "vuzoZER_RT/common/NumberText.h"
#include "vuzoZER_RT/geodesy/Projection.h"

#include <Platform/Paths.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace {

log4cplus::Logger geoidLogger() { return log4cplus::Logger::getInstance("CmakeDepths"); }

// Function-local statics, so the mutex and the slot exist on first use whatever the order of
// static initialisation.
std::mutex& modelMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const CGeoidModel>& modelSlot() {
  static std::shared_ptr<const CGeoidModel> model;
  return model;
}
// Starts at 1, so a fresh CGeoidSearch with modelId 0 never matches a real model.
std::atomic<uint64_t> nextModelId{1};
// Only ever set to true, by readGeoidModel when the DEBUG environment variable exists.
std::atomic<bool> geoidDebug{false};

// Readers that already hold a snapshot keep the replaced model alive until they drop their
// shared_ptr.
void setModel(std::shared_ptr<const CGeoidModel> model) {
  std::lock_guard<std::mutex> lock(modelMutex());
  modelSlot().swap(model);
}  // the old model goes here, outside no lock of the readers

// Clears the model in use, so a failed load never leaves an earlier survey's model active.
int failLoad() {
  setModel(nullptr);
  return -1;
}

// Up to `count` numbers separated by blanks (or commas); the number read.
int readNumbers(std::string_view text, double* values, int count) {
  // Blanks, tabs and commas all separate fields and runs of them count as one, so "1, 2,,3" gives
  // 3. Reading stops at the first field that does not parse.
  int n = 0;
  size_t i = 0;
  while (n < count) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != ',') ++j;
    if (!parseNumber(text.substr(i, j - i), values[n], true)) break;
    ++n;
    i = j;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------

CGeoidSearch::CGeoidSearch() : segments(NewSegmentList(2)) {}

CGeoidSearch::~CGeoidSearch() { FreePointList(segments); }

// Each model takes the next id, which findArea compares with CGeoidSearch::modelId.
CGeoidModel::CGeoidModel() : id(nextModelId.fetch_add(1)) {}

// The areas' polygon and triangle point lists belong to the model, so a model discarded after a
// partial load still frees every area already pushed.
CGeoidModel::~CGeoidModel() {
  for (GeoidArea& a : areas) {
    FreePointList(a.polygon);
    for (SPointList* t : a.trianglePoints) FreePointList(t);
  }
}

bool geoidDebugOutput() { return geoidDebug.load(std::memory_order_relaxed); }

std::shared_ptr<const CGeoidModel> currentGeoidModel() {
  std::lock_guard<std::mutex> lock(modelMutex());
  return modelSlot();
}

int areasEnabled() {
  const auto model = currentGeoidModel();
  return model ? model->areaCount() : 0;
}

int findGeoidArea(double north, double east, double& geoid, double& vref) {
  // One search state per thread, so concurrent callers never share scratch lists or the last-found
  // area.
  thread_local CGeoidSearch search;
  geoid = 0.0;
  vref = 0.0;
  const auto model = currentGeoidModel();
  if (!model) return -1;
  return model->findArea(north, east, geoid, vref, search);
}

// Equals sqrt(a² + b²) computed as a·sqrt(1 + (b/a)²). For a = 3 and b = 4, the ratio is 4/3 and
// the result is 3·5/3 = 5. Components under 1e-4 and extreme ratios return the larger value
// directly.
double stationDistance(double a, double b) {
  a = std::fabs(a);
  b = std::fabs(b);
  if (a < 1e-4) return b;
  if (b < 1e-4) return a;
  const double ratio = b / a;
  if (ratio > 1e8) return b;
  if (ratio < 1e-9) return a;
  return a * std::sqrt(1.0 + ratio * ratio);
}

int compareStations(const GeoidStation& a, const GeoidStation& b) {
  // Group decides first and type only within a group, so after sorting each cross line is
  // contiguous and ordered by type.
  if (a.group != b.group) return a.group < b.group ? -1 : 1;
  if (a.type != b.type) return a.type < b.type ? -1 : 1;
  return 0;
}

double interpolatePlane(double x1, double y1, double z1, double x2, double y2, double z2, double x3,
                        double y3, double z3, double x, double y) {
  const double dx2 = x2 - x1, dy2 = y2 - y1, dx3 = x3 - x1, dy3 = y3 - y1;
  const double dz2 = z2 - z1, dz3 = z3 - z1;
  const double r = x - x1, t = y - y1;
  // d is twice the signed area of the triangle. With (0,0,0), (1,0,1), (0,1,2) at (0.5,0.5): d = 1
  // and z = 0 + 0.5 + 1 = 1.5, which matches the plane z = x + 2y.
  const double d = dy3 * dx2 - dx3 * dy2;
  if (d != 0.0) {
    return z1 - (dz3 * dy2 - dy3 * dz2) * r / d - (dx3 * dz2 - dz3 * dx2) * t / d;
  }
  // Collinear: linear along the line, measured from the first point towards
  // the farther of the other two.
  const double l2 = dx2 * dx2 + dy2 * dy2;
  const double l3 = dx3 * dx3 + dy3 * dy3;
  // Projects the point onto the longer of the two edges from the first point. If all three points
  // coincide, z1 is returned.
  if (l2 >= l3 && l2 > 0.0) return z1 + (r * dx2 + t * dy2) / l2 * dz2;
  if (l3 > 0.0) return z1 + (r * dx3 + t * dy3) / l3 * dz3;
  return z1;
}

// a and b point into the sorted stations at the two lines. The triangles tile the polygon
// a[0]..a[n], b[n]..b[0] by zigzagging across the strip.
int CGeoidModel::triangles(const GeoidArea& area, const GeoidStation* tri[4][3]) const {
  const int na = area.stationCount1;
  const int nb = area.stationCount2;
  const GeoidStation* a = &stations[area.firstStation1];
  const GeoidStation* b = &stations[area.firstStation2];
  auto set = [&](int k, const GeoidStation* p, const GeoidStation* q, const GeoidStation* r) {
    tri[k][0] = p;
    tri[k][1] = q;
    tri[k][2] = r;
  };
  if (na == 2 && nb == 2) {
    set(0, &a[0], &a[1], &b[0]);
    set(1, &a[1], &b[0], &b[1]);
    return 2;
  }
  if (na == 2 && nb == 3) {
    set(0, &a[0], &b[0], &b[1]);
    set(1, &a[0], &b[1], &a[1]);
    set(2, &a[1], &b[1], &b[2]);
    return 3;
  }
  if (na == 3 && nb == 2) {
    set(0, &a[0], &b[0], &a[1]);
    set(1, &a[1], &b[0], &b[1]);
    set(2, &a[1], &b[1], &a[2]);
    return 3;
  }
  if (na == 3 && nb == 3) {
    set(0, &a[0], &b[0], &a[1]);
    set(1, &a[1], &b[0], &b[1]);
    set(2, &a[1], &b[1], &a[2]);
    set(3, &a[2], &b[1], &b[2]);
    return 4;
  }
  // An area with 0 triangles can never yield values in findArea.
  return 0;  // warned at load time
}

namespace {

// Interpolates in triangle k of the area when it holds the point.
bool inTriangle(const CGeoidModel& model, const GeoidArea& area, int k, double north, double east, double& geoid,
                double& vref, CGeoidSearch& search) {
  // east is passed as x and north as y, matching the polygon corners built at load. Only a result
  // of 1 counts as a hit.
  if (PointInPreparedPolygon(area.triangleShapes[k], east, north, search.segments) != 1) return false;
  const GeoidStation& p1 = model.stations[area.triangleStations[k][0]];
  const GeoidStation& p2 = model.stations[area.triangleStations[k][1]];
  const GeoidStation& p3 = model.stations[area.triangleStations[k][2]];
  // interpolatePlane for both values, the geometry computed once.
  const double dx2 = p2.east - p1.east, dy2 = p2.north - p1.north;
  const double dx3 = p3.east - p1.east, dy3 = p3.north - p1.north;
  const double d = dy3 * dx2 - dx3 * dy2;
  if (d != 0.0) {
    const double r = east - p1.east, t = north - p1.north;
    auto plane = [&](double z1, double z2, double z3) {
      const double dz2 = z2 - z1, dz3 = z3 - z1;
      return z1 - (dz3 * dy2 - dy3 * dz2) * r / d - (dx3 * dz2 - dz3 * dx2) * t / d;
    };
    geoid = plane(p1.geoid, p2.geoid, p3.geoid);
    vref = plane(p1.vref, p2.vref, p3.vref);
    return true;
  }
  geoid = interpolatePlane(p1.east, p1.north, p1.geoid, p2.east, p2.north, p2.geoid, p3.east, p3.north, p3.geoid,
                           east, north);
  vref = interpolatePlane(p1.east, p1.north, p1.vref, p2.east, p2.north, p2.vref, p3.east, p3.north, p3.vref,
                          east, north);
  return true;
}

// Cells of the area grid: about two per area along each side, within bounds.
constexpr int kMaxGridSide = 512;

}  // namespace

// Uses a strict < so the earliest of equal distances wins. Returns 0 when there are no areas; it
// is only called with at least two holders.
int CGeoidModel::nearestCentroid(double north, double east) const {
  int nearest = 0;
  double best = 0.0;
  for (int i = 0; i < areaCount(); ++i) {
    const double d = stationDistance(north - areas[i].centroidNorth, east - areas[i].centroidEast);
    if (i == 0 || d < best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}

int CGeoidModel::gridColumn(double x) const {
  // The clamp maps the upper bound into the last cell. With min 0, width 25 and 4 columns, x = 100
  // gives floor(4) = 4, which becomes 3.
  return std::min(static_cast<int>(std::floor((x - m_gridMinX) / m_cellWidth)), m_columns - 1);
}

int CGeoidModel::gridRow(double y) const {
  return std::min(static_cast<int>(std::floor((y - m_gridMinY) / m_cellHeight)), m_rows - 1);
}

// Covers the union of all area boxes with side×side cells, where side = ceil(2·sqrt(n)). For n =
// 10 that is ceil(6.32) = 7, giving 49 cells.
void CGeoidModel::buildAreaIndex() {
  m_columns = m_rows = 0;
  m_cellStart.clear();
  m_cellAreas.clear();
  const int n = areaCount();
  if (n == 0) return;
  SBox all = areas[0].shape.box;
  for (const GeoidArea& a : areas) {
    all.minX = std::min(all.minX, a.shape.box.minX);
    all.maxX = std::max(all.maxX, a.shape.box.maxX);
    all.minY = std::min(all.minY, a.shape.box.minY);
    all.maxY = std::max(all.maxY, a.shape.box.maxY);
  }
  const int side = std::clamp(static_cast<int>(std::ceil(2.0 * std::sqrt(static_cast<double>(n)))), 1, kMaxGridSide);
  // m_columns stays 0 here, which areasHolding treats as having no grid.
  if (!std::isfinite(all.minX) || !std::isfinite(all.maxX) || !std::isfinite(all.minY) || !std::isfinite(all.maxY))
    return;  // no grid: every search goes through all areas
  m_gridMinX = all.minX;
  m_gridMaxX = all.maxX;
  m_gridMinY = all.minY;
  m_gridMaxY = all.maxY;
  m_columns = m_rows = side;
  // A flat extent gets cell size 1.0, so every coordinate still maps to cell 0 without a division
  // by zero.
  m_cellWidth = all.maxX > all.minX ? (all.maxX - all.minX) / side : 1.0;
  m_cellHeight = all.maxY > all.minY ? (all.maxY - all.minY) / side : 1.0;
  // A point's cell lies between the cells of its box's corners (the cell
  // of a coordinate never decreases as the coordinate grows), so listing an
  // area in every cell of its box's corner range lists it wherever its
  // polygon can hold a point.
  std::vector<std::vector<int32_t>> cells(static_cast<size_t>(side) * side);
  for (int i = 0; i < n; ++i) {
    const SBox& b = areas[i].shape.box;
    for (int r = gridRow(b.minY); r <= gridRow(b.maxY); ++r)
      for (int c = gridColumn(b.minX); c <= gridColumn(b.maxX); ++c) cells[static_cast<size_t>(r) * side + c].push_back(i);
  }
  // Compressed layout: m_cellStart has side·side + 1 entries. Cell c's areas are
  // m_cellAreas[m_cellStart[c]] up to, but not including, m_cellStart[c + 1].
  m_cellStart.reserve(cells.size() + 1);
  m_cellStart.push_back(0);
  for (const auto& cell : cells) {
    m_cellAreas.insert(m_cellAreas.end(), cell.begin(), cell.end());
    m_cellStart.push_back(static_cast<int32_t>(m_cellAreas.size()));
  }
}

void CGeoidModel::areasHolding(double north, double east, CGeoidSearch& search) const {
  search.holders.clear();
  auto consider = [&](int32_t i) {
    if (PointInPreparedPolygon(areas[i].shape, east, north, search.segments) == 1) search.holders.push_back(i);
  };
  // Non-finite coordinates cannot be floored into a cell index, so they fall back to testing every
  // area.
  if (m_columns == 0 || !std::isfinite(north) || !std::isfinite(east)) {
    for (int32_t i = 0; i < areaCount(); ++i) consider(i);  // no cell to look in
    return;
  }
  // Outside the grid no box reaches the point.
  if (east < m_gridMinX || east > m_gridMaxX || north < m_gridMinY || north > m_gridMaxY) return;
  // Row-major index, matching the layout used in buildAreaIndex.
  const size_t cell = static_cast<size_t>(gridRow(north)) * m_columns + gridColumn(east);
  for (int32_t k = m_cellStart[cell]; k < m_cellStart[cell + 1]; ++k) consider(m_cellAreas[k]);
}

int CGeoidModel::findArea(double north, double east, double& geoid, double& vref,
                          CGeoidSearch& search) const {
  geoid = 0.0;
  vref = 0.0;
  const int n = areaCount();
  if (n == 0) return -1;
  // Area indices of another model mean nothing, so the remembered area is dropped when the model
  // changes.
  if (search.modelId != id) {
    search.modelId = id;
    search.lastAreaIndex = -1;
  }

  auto holds = [&](int i) { return PointInPreparedPolygon(areas[i].shape, east, north, search.segments) == 1; };
  // The area found last, the one before it and the one after it (unless the
  // area found last is one of the last two); then the area of the nearest
  // centroid, the twelve areas around it, and all of them. The first area
  // that holds the point is taken, then the first of its triangles.
  int hit = -1;
  const int last = search.lastAreaIndex;
  if (last >= 0 && last < n) {
    if (holds(last)) {
      hit = last;
    } else if (last > 0 && holds(last - 1)) {
      hit = last - 1;
    } else if (last < n - 2 && holds(last + 1)) {
      hit = last + 1;
    }
  }
  if (hit < 0) {
    // Every area that holds the point (from the grid): the order above
    // decides between them, and the nearest centroid is needed only when
    // more than one does.
    areasHolding(north, east, search);
    const std::vector<int32_t>& h = search.holders;
    if (h.size() == 1) {
      hit = h[0];
    } else if (h.size() > 1) {
      // The window holds twelve indices starting six before the nearest. For nearest = 3 it is
      // [0,12); for nearest = 20 with n = 22 it is [14,22).
      const int nearest = nearestCentroid(north, east);
      const int start = std::max(nearest - 6, 0);
      const int end = std::min(n, start + 12);
      if (std::find(h.begin(), h.end(), nearest) != h.end()) {
        hit = nearest;
      } else {
        const auto inTwelve = std::find_if(h.begin(), h.end(), [&](int32_t i) { return i >= start && i < end; });
        hit = inTwelve != h.end() ? *inTwelve : h[0];  // else the first of all
      }
    }
  }
  if (hit < 0) {
    search.lastAreaIndex = -1;
    return -1;
  }
  // Kept even when no triangle of the area holds the point and -1 is returned below.
  search.lastAreaIndex = hit;

  const GeoidArea& area = areas[hit];
  // Debug output goes to stdout with no trailing newline.
  if (geoidDebug.load(std::memory_order_relaxed)) {
    std::printf("POSITION: %lf %lf AREAFOUND: km1 %d km2 %d Point %.3lf %.3lf Points: ", east, north,
                area.group1, area.group2, area.centroidEast, area.centroidNorth);
    for (int i = 0; i < area.polygon->n; ++i) {
      std::printf("%.3lf %.3lf ", area.polygon->points[i].x, area.polygon->points[i].y);
    }
  }
  for (int k = 0; k < area.triangleCount; ++k) {
    if (inTriangle(*this, area, k, north, east, geoid, vref, search)) return 0;
  }
  return -1;  // lines of other than 2 or 3 stations, or in no triangle
}

// ---------------------------------------------------------------------------

int readGeoidModel(const char* path, CProjection* projection) {
  // Returns -2 without a projection, but the model in use is still cleared.
  if (projection == nullptr) {
    LOG4CPLUS_WARN(geoidLogger(), "readGeoidModel(): no projection");
    setModel(nullptr);  // no model of an earlier survey stays in use
    return -2;
  }
  if (std::getenv("DEBUG") != nullptr) geoidDebug = true;
  const bool debug = geoidDebug.load();
  // A null path is treated as an empty one, which then fails to open.
  const std::string hostPath = platform::mapWindowsPath(path != nullptr ? path : "");
  std::ifstream in(hostPath, std::ios::binary);
  if (!in.is_open()) {
    LOG4CPLUS_WARN(geoidLogger(), "readGeoidModel(): cannot open " << hostPath);
    return failLoad();
  }

  struct Line {
    std::string text;
    bool terminated;
  };
  std::vector<Line> lines;
  {
    std::string text;
    while (std::getline(in, text)) {
      // True when getline stopped at a newline rather than at end of file. This counts toward the
      // length test below.
      const bool terminated = !in.eof();
      if (!text.empty() && text.back() == '\r') text.pop_back();
      lines.push_back({std::move(text), terminated});
    }
  }
  // Failing with fewer than two lines also clears the model in use.
  if (lines.size() < 2) {
    LOG4CPLUS_WARN(geoidLogger(), "readGeoidModel(): fewer than two lines in " << hostPath);
    return failLoad();
  }

  auto model = std::make_shared<CGeoidModel>();
  model->stations.reserve(lines.size());
  int32_t group = 0;
  // A group starts whenever a station's type is lower than the previous one. Types 1,2,3,1,2 give
  // groups 1,1,1,2,2; starting at 1000 opens group 1 for the first station.
  int prevType = 1000;
  int lineNo = 0;
  for (const Line& line : lines) {
    ++lineNo;
    if (debug) std::printf("%s\n", line.text.c_str());
    // The newline counts, so a line of 10 characters or fewer including it is a separator, not a
    // station.
    const size_t length = line.text.size() + (line.terminated ? 1 : 0);
    if (length > 10) {
      double v[5];
      // v[0] must fit int16_t because it becomes the station type.
      if (readNumbers(line.text, v, 5) < 5 || v[0] < -32768.0 || v[0] > 32767.0) {
        LOG4CPLUS_WARN(geoidLogger(), "readGeoidModel(): line " << lineNo << " of " << hostPath
                                                                << " skipped: not five numbers");
        continue;
      }
      GeoidStation st;
      st.type = static_cast<int16_t>(v[0]);
      if (st.type < prevType) ++group;
      double northing = 0.0, easting = 0.0;
      if (projection->transform(v[1], v[2], northing, easting) != 0) {
        LOG4CPLUS_WARN(geoidLogger(), "readGeoidModel(): station of line " << lineNo
                                                                           << " cannot be projected");
        return failLoad();
      }
      // Floored to whole projected units before dividing by 100, so 123456.7 becomes 1234.56.
      st.north = std::floor(northing) / 100.0;
      st.east = std::floor(easting) / 100.0;
      st.group = group;
      st.geoid = v[3];
      st.vref = v[4];
      if (debug) {
        std::printf("station %d typ %hd east %lf north %lf geoid %lf vref %lf\n",
                    static_cast<int>(model->stations.size()), st.type, st.east, st.north, st.geoid, st.vref);
      }
      prevType = st.type;
      model->stations.push_back(st);
    } else {
      // A separator takes a group of its own with a type-9 entry. Resetting prevType makes the
      // next station open yet another group, so no area spans a separator.
      ++group;
      GeoidStation sep;
      sep.group = group;
      sep.type = 9;
      prevType = 1000;
      model->stations.push_back(sep);
    }
  }

  auto& st = model->stations;
  // Stable sort by group and then type; equal pairs are rejected next anyway.
  std::stable_sort(st.begin(), st.end(),
                   [](const GeoidStation& a, const GeoidStation& b) { return compareStations(a, b) < 0; });
  for (size_t i = 1; i < st.size(); ++i) {
    // Two stations with the same type on one line would make the polygon and triangles ambiguous,
    // so the whole load fails.
    if (compareStations(st[i - 1], st[i]) == 0) {
      LOG4CPLUS_WARN(geoidLogger(), "readGeoidModel(): two stations of type " << st[i].type << " on cross line "
                                                                              << st[i].group);
      return failLoad();
    }
  }
  if (debug) {
    for (size_t i = 0; i < st.size(); ++i) {
      std::printf("sorted: station %d typ %hd east %lf north %lf geoid %lf vref %lf\n", static_cast<int>(i),
                  st[i].type, st[i].east, st[i].north, st[i].geoid, st[i].vref);
    }
  }

  // Groups in sorted order: first station and count of each.
  struct Group {
    int first;
    int count;
  };
  std::vector<Group> groups;
  // Groups are contiguous after sorting, so one pass records each group's first index and count.
  for (size_t i = 0; i < st.size(); ++i) {
    if (i == 0 || st[i].group != st[i - 1].group) {
      groups.push_back({static_cast<int>(i), 1});
    } else {
      ++groups.back().count;
    }
  }
  for (size_t g = 0; g + 1 < groups.size(); ++g) {
    const Group& ga = groups[g];
    const Group& gb = groups[g + 1];
    // Skips any pair touching a separator group.
    if (st[ga.first].type == 9 || st[gb.first].type == 9) continue;
    GeoidArea area;
    // First line in ascending type, second descending, so the ring runs around the strip.
    area.polygon = NewPointList(ga.count + gb.count);
    if (area.polygon == nullptr) return failLoad();
    int k = 0;
    for (int i = 0; i < ga.count; ++i, ++k) {
      area.polygon->points[k] = {st[ga.first + i].east, st[ga.first + i].north};
    }
    for (int i = gb.count - 1; i >= 0; --i, ++k) {
      area.polygon->points[k] = {st[gb.first + i].east, st[gb.first + i].north};
    }
    area.group1 = st[ga.first].group;
    area.group2 = st[gb.first].group;
    area.firstStation1 = ga.first;
    area.firstStation2 = gb.first;
    area.stationCount1 = ga.count;
    area.stationCount2 = gb.count;
    area.shape = PreparePolygon(area.polygon);
    {
      const GeoidStation* tri[4][3];
      area.triangleCount = model->triangles(area, tri);
      for (int k = 0; k < area.triangleCount; ++k) {
        SPointList* corners = NewPointList(3);
        if (corners == nullptr) {
          for (int j = 0; j < k; ++j) FreePointList(area.trianglePoints[j]);
          FreePointList(area.polygon);
          return failLoad();
        }
        for (int j = 0; j < 3; ++j) {
          corners->points[j] = {tri[k][j]->east, tri[k][j]->north};
          // Stored as an index into the sorted stations, computed from the pointer that
          // triangles() returned.
          area.triangleStations[k][j] = static_cast<int32_t>(tri[k][j] - st.data());
        }
        area.trianglePoints[k] = corners;
        area.triangleShapes[k] = PreparePolygon(corners);
      }
    }
    double cx = 0.0, cy = 0.0, surface = 0.0;
    // On failure the centroid stays at 0,0, and nearestCentroid still uses that value.
    if (PolygonAreaCentroid(area.polygon, &cx, &cy, &surface) != 0) {
      std::fputs("WARNING: could not make point in polygon.\n", stderr);
    } else {
      area.centroidEast = cx;
      area.centroidNorth = cy;
    }
    // The area is still kept, but with 0 triangles it always yields -1.
    if ((ga.count != 2 && ga.count != 3) || (gb.count != 2 && gb.count != 3)) {
      LOG4CPLUS_WARN(geoidLogger(), "readGeoidModel(): the area between cross lines "
                                        << area.group1 << " (" << ga.count << " stations) and " << area.group2
                                        << " (" << gb.count
                                        << " stations) gives no values: only lines of 2 or 3 stations are "
                                           "interpolated");
    }
    model->areas.push_back(area);
  }
  if (debug) {
    for (size_t i = 0; i < model->areas.size(); ++i) {
      const GeoidArea& a = model->areas[i];
      std::printf("MADE: %d %d\n", static_cast<int>(i), a.polygon->n);
      std::printf("AREA: km1 %d km2 %d Point %.3lf %.3lf Points: ", a.group1, a.group2, a.centroidEast,
                  a.centroidNorth);
      for (int p = 0; p < a.polygon->n; ++p) std::printf("%.3lf %.3lf ", a.polygon->points[p].x, a.polygon->points[p].y);
      std::printf("%.3lf %.3lf\n", a.polygon->points[0].x, a.polygon->points[0].y);
    }
  }
  // Must run after every area is pushed and before the model is shared, because readers treat the
  // model as constant.
  model->buildAreaIndex();
  setModel(std::move(model));
  return 0;
}
