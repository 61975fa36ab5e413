#pragma once
// Plane geometry on point and segment lists: segment intersection, point in
// polygon, polygon area and centroid, line simplification (Douglas-Peucker).
//
// Lists are allocated zeroed by NewPointList / NewSegmentList and freed by
// FreePointList; they belong to the caller.

#include <cstdint>
#include <vector>

struct SPoint2D {
  double x;
  double y;
};

struct SSegment {
  double x1;
  double y1;
  double x2;
  double y2;
};

struct SPointList {
  int32_t n;
  SPoint2D* points;
};

struct SSegmentList {
  int32_t n;
  SSegment* segments;
};

// A zeroed list of n points (segments); null when n <= 0 or memory is short.
SPointList* NewPointList(int32_t n);
SSegmentList* NewSegmentList(int32_t n);

// Frees a list and its items. 0, or -1 for null.
int FreePointList(SPointList* list);
int FreePointList(SSegmentList* list);

// Intersection of the first two segments of the list (A, B).
// Null when they do not meet (or the list holds fewer than two segments).
// Without the split flag the list itself is returned; with it a new list of
// two segments: (x1, y1)-(u, v) and (u, v)-(x4, y4), (u, v) the intersection.
SSegmentList* SegmentIntersection(SSegmentList* segments, bool split);

// 1 when (x, y) lies inside the polygon (the points in order, the closing edge
// running from the first to the last point) or on one of its vertices, else 0. The scratch list
// of two segments is used for the ray tests (a local one when null or short).
int PointInPolygon(const SPointList* polygon, double x, double y, SSegmentList* scratch);

// Bounding box of a point list.
struct SBox {
  double minX, maxX, minY, maxY;
};

// Box of n >= 1 points, computed as PointInPolygon computes it.
SBox PolygonBox(const SPoint2D* points, int n);

// A polygon made ready once for many point tests: its PolygonBox and, per
// edge in the order PointInPolygon takes them, the terms of its horizontal
// ray test. The point list is not copied and must outlive it.
struct SPreparedEdge {
  enum Kind : int32_t { Skipped, Vertical, Sloped };
  Kind kind;  // Skipped: |dy| < 1e-6 or |slope| < 1e-5, never met by a horizontal ray
  double minX, maxX, minY, maxY;
  double slope, intercept;  // Sloped: y = slope * x + intercept, as SegmentIntersection has them
  double x;                 // Vertical: met at its end's x
};
struct SPreparedPolygon {
  const SPointList* polygon = nullptr;
  SBox box{0.0, 0.0, 0.0, 0.0};
  std::vector<SPreparedEdge> edges;
};
SPreparedPolygon PreparePolygon(const SPointList* polygon);

// PointInPolygon for a prepared polygon: the same result, with the usual
// case of a horizontal ray worked out from the prepared edges instead of
// through SegmentIntersection (edges out of the ray's reach are passed over
// before any division). Any change to PointInPolygon or SegmentIntersection
// must be matched here.
int PointInPreparedPolygon(const SPreparedPolygon& prepared, double x, double y, SSegmentList* scratch);

// Signed area (positive for counter-clockwise order) and centroid of the
// polygon; an open ring is closed with a copy of the first point.
// 0, or -1 for null arguments, fewer than 3 points in the closed ring or a
// zero area (the area out-value is written all the same, the centroid not).
int PolygonAreaCentroid(const SPointList* polygon, double* centroidX, double* centroidY,
                        double* area);

// Douglas-Peucker simplification: a new list of the kept points in their
// order; the first and last point are always kept; a point is kept when its
// distance to the chord exceeds the tolerance. Null for a negative tolerance,
// a null list or fewer than 2 points.
SPointList* SimplifyLine(const SPointList* line, double tolerance);

// The point strictly between first and last farthest from the chord
// first-last (the first one on ties) when its distance exceeds the tolerance;
// -1 otherwise or when last - first < 2 or the range is outside the list.
// A near-horizontal chord (|slope| < 1e-5) measures the difference in y from
// its first point; a near-vertical one (|dx| < 1e-5 or |slope| > 1e5) the
// perpendicular distance, or the distance to its first point when the chord
// has almost no length.
int FarthestPoint(const SPointList* line, int first, int last, double tolerance);

// Marks in keep (one flag per point) the points that the simplification keeps
// between first and last (not first and last themselves). Iterative: the depth
// of a long track costs no stack.
void SimplifyRecursive(const SPointList* line, int first, int last, double tolerance, bool* keep);
