#include "vuzoZER_RT/geodesy/Geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

constexpr double kVerticalSlope = 9999999.0;

enum class SegmentKind { Ordinary, Horizontal, Vertical };

SegmentKind classify(double x1, double y1, double x2, double y2) {
  if (std::fabs(y2 - y1) < 1e-6) return SegmentKind::Horizontal;
  if (std::fabs(x2 - x1) < 1e-6) return SegmentKind::Vertical;
  return SegmentKind::Ordinary;
}

bool within(double value, double a, double b) { return value >= std::min(a, b) && value <= std::max(a, b); }

// Distance of (l, o) from the origin, guarded against very unequal parts.
double guardedLength(double l, double o) {
  if (std::fabs(o) < 1e-4) return std::fabs(l);
  if (std::fabs(l) < 1e-4) return std::fabs(o);
  const double r = l / o;
  if (std::fabs(r) > 1e8) return std::fabs(l);
  if (std::fabs(r) < 1e-9) return std::fabs(o);
  return std::fabs(o) * std::sqrt(1.0 + r * r);
}

}  // namespace

SPointList* NewPointList(int32_t n) {
  if (n <= 0) return nullptr;
  auto* list = static_cast<SPointList*>(std::calloc(1, sizeof(SPointList)));
  if (!list) return nullptr;
  list->points = static_cast<SPoint2D*>(std::calloc(static_cast<size_t>(n), sizeof(SPoint2D)));
  if (!list->points) {
    std::free(list);
    return nullptr;
  }
  list->n = n;
  return list;
}

SSegmentList* NewSegmentList(int32_t n) {
  if (n <= 0) return nullptr;
  auto* list = static_cast<SSegmentList*>(std::calloc(1, sizeof(SSegmentList)));
  if (!list) return nullptr;
  list->segments = static_cast<SSegment*>(std::calloc(static_cast<size_t>(n), sizeof(SSegment)));
  if (!list->segments) {
    std::free(list);
    return nullptr;
  }
  list->n = n;
  return list;
}

int FreePointList(SPointList* list) {
  if (!list) return -1;
  std::free(list->points);
  std::free(list);
  return 0;
}

int FreePointList(SSegmentList* list) {
  if (!list) return -1;
  std::free(list->segments);
  std::free(list);
  return 0;
}

SSegmentList* SegmentIntersection(SSegmentList* segments, bool split) {
  if (!segments || !segments->segments || segments->n < 2) return nullptr;
  const SSegment& A = segments->segments[0];
  const SSegment& B = segments->segments[1];
  const double x1 = A.x1, y1 = A.y1, x2 = A.x2, y2 = A.y2;
  const double x3 = B.x1, y3 = B.y1, x4 = B.x2, y4 = B.y2;

  const SegmentKind kindA = classify(x1, y1, x2, y2);
  const SegmentKind kindB = classify(x3, y3, x4, y4);
  double u = 0.0;
  double v = 0.0;

  if (kindA == kindB && kindA != SegmentKind::Ordinary) return nullptr;
  if (kindA == SegmentKind::Horizontal && kindB == SegmentKind::Vertical) {
    u = x4;
    v = y2;
  } else if (kindA == SegmentKind::Vertical && kindB == SegmentKind::Horizontal) {
    u = x2;
    v = y4;
  } else {
    auto slope = [](SegmentKind kind, double xa, double ya, double xb, double yb) {
      if (kind == SegmentKind::Vertical) return kVerticalSlope;
      if (kind == SegmentKind::Horizontal) return 0.0;
      return (yb - ya) / (xb - xa);
    };
    const double mA = slope(kindA, x1, y1, x2, y2);
    const double mB = slope(kindB, x3, y3, x4, y4);
    if (std::fabs(mA - mB) < 1e-5) return nullptr;
    const double cA = y2 - mA * x2;
    const double cB = y4 - mB * x4;
    if (kindB == SegmentKind::Vertical) {
      u = x4;
      v = cA + mA * x4;
    } else if (kindA == SegmentKind::Horizontal) {
      u = (y2 - cB) / mB;
      v = y2;
    } else if (kindB == SegmentKind::Horizontal) {
      u = (y4 - cA) / mA;
      v = y4;
    } else if (kindA == SegmentKind::Vertical) {
      u = x2;
      v = cB + mB * x2;
    } else {
      u = (cB - cA) / (mA - mB);
      v = mA * u + cA;
    }
  }

  if (!within(u, x1, x2) || !within(v, y1, y2) || !within(u, x3, x4) || !within(v, y3, y4))
    return nullptr;
  if (!split) return segments;

  SSegmentList* parts = NewSegmentList(2);
  if (!parts) return nullptr;
  parts->segments[0] = {x1, y1, u, v};
  parts->segments[1] = {u, v, x4, y4};
  return parts;
}

int PointInPolygon(const SPointList* polygon, double x, double y, SSegmentList* scratch) {
  if (!polygon || !polygon->points || polygon->n < 1) return 0;
  const SPoint2D* p = polygon->points;
  const int n = polygon->n;

  const SBox box = PolygonBox(p, n);
  const double maxX = box.maxX, maxY = box.maxY;
  if (y < box.minY || y > maxY || x < box.minX || x > maxX) return 0;

  bool onVertexY = false;
  for (int i = 0; i < n; ++i) {
    if (p[i].x == x && p[i].y == y) return 1;
    if (p[i].y == y) onVertexY = true;
  }

  SSegment localSegments[2];
  SSegmentList local{2, localSegments};
  SSegmentList* work = (scratch && scratch->segments && scratch->n >= 2) ? scratch : &local;

  const SSegment ray = onVertexY ? SSegment{x, y, maxX + 1.0, maxY + 1.0} : SSegment{x, y, maxX + 1.0, y};
  int crossings = 0;
  for (int i = 0; i < n; ++i) {
    // First the closing edge, which runs from the first to the last point (its
    // intercept is taken at the last point), then the edges i-1 -> i.
    const SPoint2D& a = p[i == 0 ? 0 : i - 1];
    const SPoint2D& b = p[i == 0 ? n - 1 : i];
    work->segments[0] = ray;
    work->segments[1] = {a.x, a.y, b.x, b.y};
    if (SegmentIntersection(work, false)) ++crossings;
  }
  return (crossings % 2) ? 1 : 0;
}

SBox PolygonBox(const SPoint2D* p, int n) {
  SBox b{p[0].x, p[0].x, p[0].y, p[0].y};
  for (int i = 1; i < n; ++i) {
    b.minX = std::min(b.minX, p[i].x);
    b.maxX = std::max(b.maxX, p[i].x);
    b.minY = std::min(b.minY, p[i].y);
    b.maxY = std::max(b.maxY, p[i].y);
  }
  return b;
}

namespace {

inline bool outsideBox(const SBox& b, double x, double y) {
  return y < b.minY || y > b.maxY || x < b.minX || x > b.maxX;
}

}  // namespace

SPreparedPolygon PreparePolygon(const SPointList* polygon) {
  SPreparedPolygon prepared;
  prepared.polygon = polygon;
  if (polygon == nullptr || polygon->points == nullptr || polygon->n < 1) return prepared;
  const SPoint2D* p = polygon->points;
  const int n = polygon->n;
  prepared.box = PolygonBox(p, n);
  prepared.edges.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The closing edge first, from the first to the last point, then i-1 -> i.
    const SPoint2D& a = p[i == 0 ? 0 : i - 1];
    const SPoint2D& b = p[i == 0 ? n - 1 : i];
    SPreparedEdge e{SPreparedEdge::Skipped, std::min(a.x, b.x), std::max(a.x, b.x), std::min(a.y, b.y),
                    std::max(a.y, b.y), 0.0, 0.0, 0.0};
    // As SegmentIntersection takes a horizontal first segment: no crossing
    // with a horizontal edge (|dy| < 1e-6) or one of |slope| < 1e-5; a
    // vertical edge (|dx| < 1e-6) is met at its end's x.
    if (std::fabs(b.y - a.y) < 1e-6) {
      e.kind = SPreparedEdge::Skipped;
    } else if (std::fabs(b.x - a.x) < 1e-6) {
      e.kind = SPreparedEdge::Vertical;
      e.x = b.x;
    } else {
      const double slope = (b.y - a.y) / (b.x - a.x);
      if (std::fabs(0.0 - slope) < 1e-5) {
        e.kind = SPreparedEdge::Skipped;
      } else {
        e.kind = SPreparedEdge::Sloped;
        e.slope = slope;
        e.intercept = b.y - slope * b.x;
      }
    }
    prepared.edges.push_back(e);
  }
  return prepared;
}

int PointInPreparedPolygon(const SPreparedPolygon& prepared, double x, double y, SSegmentList* scratch) {
  const SPointList* polygon = prepared.polygon;
  if (polygon == nullptr || polygon->points == nullptr || polygon->n < 1) return 0;
  const SBox& box = prepared.box;
  if (outsideBox(box, x, y)) return 0;
  if (!std::isfinite(x) || !std::isfinite(y)) return PointInPolygon(polygon, x, y, scratch);
  const SPoint2D* p = polygon->points;
  const int n = polygon->n;
  if (prepared.edges.size() != static_cast<size_t>(n)) return PointInPolygon(polygon, x, y, scratch);
  // The horizontal ray (x, y)-(maxX + 1, y) against every edge: it meets an
  // edge whose y range holds y where the edge's line reaches y, if that lies
  // within the ray's and the edge's x ranges. Edge i ends at point i, so one
  // pass also finds the first point at the height of the ray, which decides
  // alone: the point itself, or a ray that is not horizontal.
  const double rayEnd = box.maxX + 1.0;
  const double rayMin = std::min(x, rayEnd), rayMax = std::max(x, rayEnd);
  const SPreparedEdge* edges = prepared.edges.data();
  int crossings = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i].y == y) return p[i].x == x ? 1 : PointInPolygon(polygon, x, y, scratch);
    const SPreparedEdge& e = edges[i];
    if (e.kind == SPreparedEdge::Skipped || !(y >= e.minY && y <= e.maxY)) continue;
    const double u = e.kind == SPreparedEdge::Vertical ? e.x : (y - e.intercept) / e.slope;
    if (u >= rayMin && u <= rayMax && u >= e.minX && u <= e.maxX) ++crossings;
  }
  return (crossings % 2) ? 1 : 0;
}

int PolygonAreaCentroid(const SPointList* polygon, double* centroidX, double* centroidY, double* area) {
  if (!polygon || !polygon->points || !centroidX || !centroidY || !area) return -1;
  const int n = polygon->n;
  if (n < 1) return -1;
  const SPoint2D* p = polygon->points;
  const bool closed = p[n - 1].x == p[0].x && p[n - 1].y == p[0].y;
  const long ringSize = closed ? n : static_cast<long>(n) + 1;
  if (ringSize < 3) return -1;

  // The sums run over the closed ring, starting with the edge from its last
  // point to its first (of zero length). An open ring is closed with a copy of
  // the first point, so its real closing edge comes last: the order fixes the
  // last bits of the sums.
  double S = 0.0, X = 0.0, Y = 0.0;
  auto addEdge = [&](const SPoint2D& pj, const SPoint2D& pi) {
    const double t = pj.x * pi.y - pi.x * pj.y;
    S += t;
    X += (pj.x + pi.x) * t;
    Y += (pj.y + pi.y) * t;
  };
  addEdge(closed ? p[n - 1] : p[0], p[0]);
  for (int i = 1; i < n; ++i) addEdge(p[i - 1], p[i]);
  if (!closed) addEdge(p[n - 1], p[0]);
  *area = S / 2.0;
  if (S == 0.0) return -1;
  *centroidX = X / (3.0 * S);
  *centroidY = Y / (3.0 * S);
  return 0;
}

int FarthestPoint(const SPointList* line, int first, int last, double tolerance) {
  if (!line || !line->points || first < 0 || last >= line->n || last - first < 2) return -1;
  const SPoint2D* p = line->points;
  const double xf = p[first].x, yf = p[first].y;
  const double dx = p[last].x - xf;
  const double dy = p[last].y - yf;

  int farthest = -1;
  double farthestDistance = 0.0;
  auto consider = [&](int i, double distance) {
    if (farthest < 0 || distance > farthestDistance) {
      farthest = i;
      farthestDistance = distance;
    }
  };

  const double m = (std::fabs(dx) < 1e-5) ? 0.0 : dy / dx;
  const bool nearVertical = std::fabs(dx) < 1e-5 || std::fabs(m) > 100000.0;
  const bool nearHorizontal = !nearVertical && std::fabs(m) < 1e-5;
  if (nearVertical && std::fabs(dy) < 1e-5) {
    // A chord of (almost) no length, as where a track returns to its start:
    // the distance to its first point.
    for (int i = first + 1; i < last; ++i) consider(i, guardedLength(p[i].x - xf, p[i].y - yf));
  } else if (nearVertical) {
    // Across the chord, not along x alone: the cross product with the chord
    // over its length (zero for collinear points whose products are exact).
    const double length = std::hypot(dx, dy);
    for (int i = first + 1; i < last; ++i)
      consider(i, std::fabs((p[i].x - xf) * dy - (p[i].y - yf) * dx) / length);
  } else if (nearHorizontal) {
    // The difference in y from the chord's first point.
    for (int i = first + 1; i < last; ++i) consider(i, std::fabs(p[i].y - yf));
  } else {
    const double c = yf - m * xf;
    const double e = -1.0 / m;
    for (int i = first + 1; i < last; ++i) {
      const double x = p[i].x, y = p[i].y;
      const double xm = (y - e * x - c) / (m - e);
      const double l = x - xm;
      const double o = y - (m * xm + c);
      consider(i, guardedLength(l, o));
    }
  }
  return (farthest >= 0 && farthestDistance > tolerance) ? farthest : -1;
}

void SimplifyRecursive(const SPointList* line, int first, int last, double tolerance, bool* keep) {
  if (!line || !keep) return;
  std::vector<std::pair<int, int>> pending;
  pending.emplace_back(first, last);
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    const int index = FarthestPoint(line, from, to, tolerance);
    if (index > 0) {
      keep[index] = true;
      pending.emplace_back(index, to);
      pending.emplace_back(from, index);
    }
  }
}

SPointList* SimplifyLine(const SPointList* line, double tolerance) {
  if (tolerance < 0.0 || !line || !line->points || line->n < 2) return nullptr;
  const int n = line->n;
  if (n == 2) {
    SPointList* copy = NewPointList(2);
    if (copy) std::copy(line->points, line->points + 2, copy->points);
    return copy;
  }
  bool* keep = static_cast<bool*>(std::calloc(static_cast<size_t>(n), sizeof(bool)));
  if (!keep) return nullptr;
  keep[0] = true;
  keep[n - 1] = true;
  SimplifyRecursive(line, 0, n - 1, tolerance, keep);

  const int kept = static_cast<int>(std::count(keep, keep + n, true));
  SPointList* result = NewPointList(kept);
  if (result) {
    int k = 0;
    for (int i = 0; i < n; ++i)
      if (keep[i]) result->points[k++] = line->points[i];
  }
  std::free(keep);
  return result;
}
