// Plane geometry on point and segment lists.

#include "vuzoZER_RT/geodesy/Geometry.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <random>
#include <sstream>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Lets unique_ptr own lists from NewPointList and NewSegmentList; both overloads call
// FreePointList, which takes a segment list as well as a point list.
struct ListDeleter {
  void operator()(SPointList* l) const { FreePointList(l); }
  void operator()(SSegmentList* l) const { FreePointList(l); }
};
using PointListPtr = std::unique_ptr<SPointList, ListDeleter>;
using SegmentListPtr = std::unique_ptr<SSegmentList, ListDeleter>;

// Allocates exactly points.size() entries and copies them in order. An empty list yields null from
// NewPointList, and the loop then never touches it.
PointListPtr makePoints(std::initializer_list<SPoint2D> points) {
  PointListPtr list(NewPointList(static_cast<int32_t>(points.size())));
  int i = 0;
  for (const auto& p : points) list->points[i++] = p;
  return list;
}

// Pairs are compared with EXPECT_EQ, so the tests demand the same coordinate values as the input
// points, not merely close ones.
std::vector<std::pair<double, double>> toVector(const SPointList* list) {
  std::vector<std::pair<double, double>> out;
  for (int i = 0; i < list->n; ++i) out.emplace_back(list->points[i].x, list->points[i].y);
  return out;
}

// New lists come back zero-filled with n set to the count. A count of zero or less gives null, and
// freeing null returns -1 for either list type.
TEST(PointLists, AllocateZeroedAndRefuseBadCounts) {
  PointListPtr points(NewPointList(3));
  ASSERT_NE(points, nullptr);
  EXPECT_EQ(points->n, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(points->points[i].x + points->points[i].y, 0.0);
  SegmentListPtr segments(NewSegmentList(2));
  ASSERT_NE(segments, nullptr);
  EXPECT_EQ(segments->n, 2);
  EXPECT_EQ(segments->segments[1].y2, 0.0);

  EXPECT_EQ(NewPointList(0), nullptr);
  EXPECT_EQ(NewPointList(-5), nullptr);
  EXPECT_EQ(NewSegmentList(0), nullptr);
  EXPECT_EQ(FreePointList(static_cast<SPointList*>(nullptr)), -1);
  EXPECT_EQ(FreePointList(static_cast<SSegmentList*>(nullptr)), -1);
}

// Each case runs both modes. With false, SegmentIntersection hands back the input list itself when
// the segments meet and null otherwise. With true, it returns a new two-segment list: A's start to
// the crossing, then the crossing to B's end. For example, (0,0)-(2,2) against (0,2)-(2,0) gives
// (0,0)-(1,1) and (1,1)-(2,0). Parallel and overlapping collinear segments count as not meeting; a
// shared end point counts as meeting.
TEST(SegmentIntersection, MeetsWithinBothSegmentsOnly) {
  struct Case {
    const char* name;
    SSegment a;
    SSegment b;
    bool meets;
    double u, v;
  };
  const Case cases[] = {
      {"crossing diagonals", {0, 0, 2, 2}, {0, 2, 2, 0}, true, 1, 1},
      {"horizontal and vertical", {0, 1, 4, 1}, {2, 0, 2, 3}, true, 2, 1},
      {"vertical and horizontal", {2, 0, 2, 3}, {0, 1, 4, 1}, true, 2, 1},
      {"ordinary and vertical", {0, 0, 4, 2}, {2, -1, 2, 5}, true, 2, 1},
      {"vertical and ordinary", {2, -1, 2, 5}, {0, 0, 4, 2}, true, 2, 1},
      {"horizontal and ordinary", {0, 1, 4, 1}, {0, 0, 4, 2}, true, 2, 1},
      {"ordinary and horizontal", {0, 0, 4, 2}, {0, 1, 4, 1}, true, 2, 1},
      {"touching at an end point", {0, 0, 2, 2}, {2, 2, 4, 0}, true, 2, 2},
      {"parallel", {0, 0, 2, 2}, {0, 1, 2, 3}, false, 0, 0},
      {"two horizontal", {0, 0, 2, 0}, {1, 0, 3, 0}, false, 0, 0},
      {"two vertical", {0, 0, 0, 2}, {0, 1, 0, 3}, false, 0, 0},
      {"lines meet beyond A", {0, 0, 1, 1}, {0, 4, 4, 0}, false, 0, 0},
      {"vertical B beside horizontal A", {0, 1, 4, 1}, {5, 0, 5, 3}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentListPtr list(NewSegmentList(2));
    list->segments[0] = c.a;
    list->segments[1] = c.b;
    SSegmentList* plain = SegmentIntersection(list.get(), false);
    EXPECT_EQ(plain, c.meets ? list.get() : nullptr);

    // This result is owned here because it is a fresh list; the false-mode result at 88 is not,
    // since it is the input list.
    SegmentListPtr parts(SegmentIntersection(list.get(), true));
    ASSERT_EQ(parts != nullptr, c.meets);
    if (!c.meets) continue;
    ASSERT_NE(parts.get(), list.get());
    ASSERT_EQ(parts->n, 2);
    const SSegment& p0 = parts->segments[0];
    const SSegment& p1 = parts->segments[1];
    EXPECT_EQ(p0.x1, c.a.x1);
    EXPECT_EQ(p0.y1, c.a.y1);
    EXPECT_NEAR(p0.x2, c.u, 1e-9);
    EXPECT_NEAR(p0.y2, c.v, 1e-9);
    EXPECT_NEAR(p1.x1, c.u, 1e-9);
    EXPECT_NEAR(p1.y1, c.v, 1e-9);
    EXPECT_EQ(p1.x2, c.b.x2);
    EXPECT_EQ(p1.y2, c.b.y2);
  }
  // A list of one segment, or no list at all, never meets.
  SegmentListPtr one(NewSegmentList(1));
  EXPECT_EQ(SegmentIntersection(one.get(), false), nullptr);
  EXPECT_EQ(SegmentIntersection(nullptr, true), nullptr);
}

// PointInPolygon returns 1 inside and 0 outside, and vertices count as inside. Every answer must
// be the same with and without the scratch list.
TEST(PointInPolygon, ConcavePolygon) {
  // An L: the square 0..4 without its upper right quarter.
  auto poly = makePoints({{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}});
  SegmentListPtr scratch(NewSegmentList(2));
  struct Case {
    double x, y;
    int inside;
  };
  const Case cases[] = {
      {1, 1, 1}, {3, 1, 1}, {1, 3, 1},
      {3, 3, 0},              // the missing quarter
      {4, 2, 1}, {0, 0, 1},   // vertices
      {5, 0, 0}, {-1, 4, 0},  // on the y extent's edge, outside the x extent
      {1, 5, 0}, {1, -0.1, 0},
      {1, 2, 1}, {0.5, 2, 1},  // level with vertices: the ray is tilted
      {3.5, 2.5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PointInPolygon(poly.get(), c.x, c.y, scratch.get()), c.inside) << c.x << "," << c.y;
    EXPECT_EQ(PointInPolygon(poly.get(), c.x, c.y, nullptr), c.inside) << c.x << "," << c.y << " no scratch";
  }
  // A null polygon is reported as outside.
  EXPECT_EQ(PointInPolygon(nullptr, 1, 1, scratch.get()), 0);
}

// Points on the closing edge, where the outcome rests on the last bits of the
// intercept: the closing edge runs from the first to the last point.
TEST(PointInPolygon, ClosingEdgeRunsFromTheFirstToTheLastPoint) {
  struct Case {
    SPoint2D last;
    double x, y;
    int inside;
  };
  const Case cases[] = {
      {{2.4, 3.6}, 1.39, 2.085, 1},
      {{-1.4, 1.7}, -0.098, 0.119, 1},
      {{-2.7, 1.5}, -1.71, 0.95, 0},
      {{-2.5, 3.4}, -1.525, 2.074, 0},
  };
  // Each point lies, in decimal, exactly on the line from the origin to c.last (for example 2.085
  // = 1.5 × 1.39 with last (2.4, 3.6)). The expected 1 or 0 therefore records the rounding of that
  // edge's computation, not a geometric answer.
  for (const auto& c : cases) {
    auto poly = makePoints({{0, 0}, {10, 0}, {10, 10}, c.last});
    EXPECT_EQ(PointInPolygon(poly.get(), c.x, c.y, nullptr), c.inside) << c.x << "," << c.y;
  }
}

// The result is 0 on success and -1 when the ring has zero area or an argument is null; on failure
// cx and cy keep their sentinel -7. The area is signed, positive for counter-clockwise rings. The
// L shape works out as the 4×4 square (16 at (2,2)) minus the 2×2 quarter (4 at (3,3)): area 12,
// centroid (32 − 12) / 12 = 5/3 on each axis.
TEST(PolygonAreaCentroid, SignedAreaAndCentroid) {
  struct Case {
    const char* name;
    std::vector<SPoint2D> points;
    int result;
    double area, cx, cy;
  };
  const std::vector<Case> cases = {
      {"open unit square, counter-clockwise", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0, 1, 0.5, 0.5},
      {"clockwise", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, 0, -1, 0.5, 0.5},
      {"closed ring", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, 0, 1, 0.5, 0.5},
      {"triangle", {{0, 0}, {4, 0}, {0, 3}}, 0, 6, 4.0 / 3.0, 1},
      {"L shape", {{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, 4}, {0, 4}}, 0, 12, 5.0 / 3.0, 5.0 / 3.0},
      {"collinear", {{0, 0}, {1, 1}, {2, 2}}, -1, 0, 0, 0},
      {"two points", {{0, 0}, {1, 1}}, -1, 0, 0, 0},
      {"closed two-point ring", {{0, 0}, {1, 1}, {0, 0}}, -1, 0, 0, 0},
      {"one point", {{3, 3}}, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointListPtr list(NewPointList(static_cast<int32_t>(c.points.size())));
    for (size_t i = 0; i < c.points.size(); ++i) list->points[i] = c.points[i];
    double cx = -7, cy = -7, area = -7;
    EXPECT_EQ(PolygonAreaCentroid(list.get(), &cx, &cy, &area), c.result);
    if (c.result == 0) {
      EXPECT_NEAR(area, c.area, 1e-12);
      EXPECT_NEAR(cx, c.cx, 1e-12);
      EXPECT_NEAR(cy, c.cy, 1e-12);
    } else {
      EXPECT_EQ(cx, -7);
      EXPECT_EQ(cy, -7);
    }
  }
  // An open ring is closed with a copy of its first point: the same sums in
  // the same order as the closed ring, to the last bit.
  auto open = makePoints({{1.3, 1.0}, {-3.7, 1.1}, {0.6, -2.4}, {1.9, -1.0}});
  auto closed = makePoints({{1.3, 1.0}, {-3.7, 1.1}, {0.6, -2.4}, {1.9, -1.0}, {1.3, 1.0}});
  double openX = 0, openY = 0, openArea = 0, closedX = 0, closedY = 0, closedArea = 0;
  ASSERT_EQ(PolygonAreaCentroid(open.get(), &openX, &openY, &openArea), 0);
  ASSERT_EQ(PolygonAreaCentroid(closed.get(), &closedX, &closedY, &closedArea), 0);
  // Exact equality: the shoelace sum of these decimal inputs must land on 10.255 to the last bit.
  EXPECT_EQ(openArea, 10.255);
  EXPECT_EQ(openArea, closedArea);
  EXPECT_EQ(openX, closedX);
  EXPECT_EQ(openY, closedY);

  auto square = makePoints({{0, 0}, {1, 0}, {1, 1}});
  double x, y, a;
  EXPECT_EQ(PolygonAreaCentroid(nullptr, &x, &y, &a), -1);
  // A null output pointer alone is enough to fail.
  EXPECT_EQ(PolygonAreaCentroid(square.get(), nullptr, &y, &a), -1);
}

// Tracks of n points along a straight line with one point pushed off it.
PointListPtr track(int n, double dx, double dy, int bumped, double bumpX, double bumpY) {
  // Point i lies at (100 + i·dx, −50 + i·dy). A negative bumped leaves the line straight;
  // otherwise that one point is shifted by (bumpX, bumpY).
  PointListPtr list(NewPointList(n));
  for (int i = 0; i < n; ++i) list->points[i] = {100.0 + i * dx, -50.0 + i * dy};
  if (bumped >= 0) {
    list->points[bumped].x += bumpX;
    list->points[bumped].y += bumpY;
  }
  return list;
}

// SimplifyLine returns a new list that keeps both ends plus every point farther than the tolerance
// from its chord. With tolerance 0, exactly collinear points are dropped.
TEST(SimplifyLine, StraightTracksKeepTheirEndsAndOnlyTheOutliers) {
  // The components (−s, s) scaled by 1.5 move a point 1.5 across the 45° line, so it is kept at
  // tolerance 1.4 and dropped at 1.6.
  const double s = std::sqrt(0.5);
  struct Case {
    const char* name;
    int n;
    double dx, dy;
    int bumped;
    double bumpX, bumpY;
    double tolerance;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      {"three collinear, tolerance 0", 3, 1, 1, -1, 0, 0, 0, {0, 2}},
      {"vertical, tolerance 0", 3, 0, 5, -1, 0, 0, 0, {0, 2}},
      {"horizontal, tolerance 0", 3, 5, 0, -1, 0, 0, 0, {0, 2}},
      // Next to a spike the chords to it are oblique: its neighbours stay too.
      {"vertical, point 10 across", 50, 0, 100, 20, 10, 0, 5, {0, 19, 20, 21, 49}},
      {"vertical, point 3 across", 50, 0, 100, 20, 3, 0, 5, {0, 49}},
      {"vertical, point moved along", 50, 0, 100, 20, 0, 60, 5, {0, 49}},
      {"near-vertical drift", 50, 1e-8, 100, 20, 10, 0, 5, {0, 19, 20, 21, 49}},
      {"horizontal, point 10 across", 50, 100, 0, 30, 0, -10, 5, {0, 29, 30, 31, 49}},
      {"horizontal, point 3 across", 50, 100, 0, 30, 0, 3, 5, {0, 49}},
      {"diagonal, 1.5 off, tolerance 1.4", 11, 1, 1, 5, -s * 1.5, s * 1.5, 1.4, {0, 5, 10}},
      {"diagonal, 1.5 off, tolerance 1.6", 11, 1, 1, 5, -s * 1.5, s * 1.5, 1.6, {0, 10}},
      {"diagonal, point moved along", 11, 1, 1, 5, 0.3, 0.3, 0.1, {0, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = track(c.n, c.dx, c.dy, c.bumped, c.bumpX, c.bumpY);
    PointListPtr result(SimplifyLine(line.get(), c.tolerance));
    ASSERT_NE(result, nullptr);
    std::vector<std::pair<double, double>> expected;
    for (int i : c.kept) expected.emplace_back(line->points[i].x, line->points[i].y);
    EXPECT_EQ(toVector(result.get()), expected);
  }
}

// Against the first chord, (0,0)-(4,0), points 1 and 3 are both 1 away. The expected {0, 1, 4}
// shows that the earlier index wins the tie: taking point 3 first would leave {0, 3, 4}.
TEST(SimplifyLine, ZigZagMeasuresPerpendicularDistance) {
  // The chord from point 1 to point 4 has points 2 and 3 at 2/sqrt(10) = 0.632.
  auto zig = makePoints({{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}});
  PointListPtr coarse(SimplifyLine(zig.get(), 0.7));
  EXPECT_EQ(toVector(coarse.get()), (std::vector<std::pair<double, double>>{{0, 0}, {1, 1}, {4, 0}}));
  PointListPtr fine(SimplifyLine(zig.get(), 0.6));
  EXPECT_EQ(fine->n, 5);
}

// Steep chords are measured across, not by x alone; a chord of almost no
// length (a track back at its start) by the distance to its first point.
TEST(SimplifyLine, NearVerticalChordsMeasureAcross) {
  // In the "point 6 across" cases the steep chord passes x = 3 at y = 1e6/3, so the point at x =
  // −3 lies about 6 across it. The two start-point cases show that a point exactly at the
  // tolerance (the 3-4-5 distance of 5) is dropped and only a larger distance keeps it.
  struct Case {
    const char* name;
    std::vector<SPoint2D> points;
    double tolerance;
    std::vector<int> kept;
  };
  std::vector<SPoint2D> steepTrack;
  for (int i = 0; i < 50; ++i) steepTrack.push_back({0.5 * i, 1e5 * i});
  const std::vector<Case> cases = {
      {"three collinear, slope 2e5, tolerance 0", {{0, 0}, {0.5, 1e5}, {1, 2e5}}, 0, {0, 2}},
      {"fifty collinear, slope 2e5, tolerance 5", steepTrack, 5, {0, 49}},
      // 3 off in x, 6 across the chord.
      {"point 6 across, tolerance 4", {{0, 0}, {-3, 1e6 / 3}, {9, 1e6}}, 4, {0, 1, 2}},
      {"point 6 across, tolerance 6.1", {{0, 0}, {-3, 1e6 / 3}, {9, 1e6}}, 6.1, {0, 2}},
      {"vertical chord, point 2 across", {{7, 0}, {9, 50}, {7, 100}}, 1.9, {0, 1, 2}},
      {"back at the start, point 5 away", {{0, 0}, {3, 4}, {0, 0}}, 4.9, {0, 1, 2}},
      {"back at the start, tolerance 5", {{0, 0}, {3, 4}, {0, 0}}, 5, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointListPtr line(NewPointList(static_cast<int32_t>(c.points.size())));
    // The list was allocated with c.points.size() entries, so the copy fills it exactly.
    std::copy(c.points.begin(), c.points.end(), line->points);
    PointListPtr result(SimplifyLine(line.get(), c.tolerance));
    ASSERT_NE(result, nullptr);
    std::vector<std::pair<double, double>> expected;
    for (int i : c.kept) expected.emplace_back(c.points[i].x, c.points[i].y);
    EXPECT_EQ(toVector(result.get()), expected);
  }
}

// Carries the arguments into the thread and the result out; after the join the caller owns result.
struct SimplifyJob {
  const SPointList* line;
  double tolerance;
  SPointList* result;
};

// Matches the pthread start-routine signature and returns nothing through it.
void* runSimplify(void* arg) {
  auto* job = static_cast<SimplifyJob*>(arg);
  job->result = SimplifyLine(job->line, job->tolerance);
  return nullptr;
}

// Simplifies on a thread with a small stack (a recursion as deep as the track
// would overflow it).
PointListPtr simplifyOnSmallStack(const SPointList* line, double tolerance) {
  SimplifyJob job{line, tolerance, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack is 128 KiB.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, runSimplify, &job);
  pthread_attr_destroy(&attr);
  // If the thread cannot be created the result is null, and the caller's ASSERT_NE fails.
  if (created != 0) return nullptr;
  // Joining before reading job.result makes the thread's write visible and keeps job, which lives
  // on this stack, alive for the whole run.
  pthread_join(thread, nullptr);
  return PointListPtr(job.result);
}

// With tolerance 0, all 20000 points of the widening swing must come back unchanged.
TEST(SimplifyLine, LongNorthSouthTrackCostsNoDepth) {
  // A north-south track swinging further out with every point: the farthest
  // point from each chord is the one next to its end, so every point is kept
  // and the ranges nest as deep as the track is long.
  const int nested = 20000;
  PointListPtr swinging(NewPointList(nested));
  for (int i = 0; i < nested; ++i) swinging->points[i] = {((i % 2) ? -1e-5 : 1e-5) * (i + 1), 10.0 * i};
  PointListPtr all = simplifyOnSmallStack(swinging.get(), 0.0);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(toVector(all.get()), toVector(swinging.get()));

  // Each point a little off the vertical line, alternately, far below the
  // tolerance: the ends remain.
  const int n = 300000;
  PointListPtr line(NewPointList(n));
  // The x offsets are 0 or ±0.5·(i % 3), at most 1 against a tolerance of 500. Point 0 has offset
  // 0, and resetting the last point's x makes the chord exactly vertical at x = 5000.
  for (int i = 0; i < n; ++i) line->points[i] = {5000.0 + ((i % 2) ? 0.5 : -0.5) * (i % 3), 10.0 * i};
  line->points[n - 1].x = 5000.0;
  PointListPtr result = simplifyOnSmallStack(line.get(), 500.0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->n, 2);
}

// Two points are copied into a new list even under a large tolerance. One point, a negative
// tolerance or a null list gives null. FarthestPoint returns -1 for the argument pairs 0 and 1, -3
// and 1, and 0 and 9 on the two-point list.
TEST(SimplifyLine, RefusesBadInputAndCopiesTwoPoints) {
  auto two = makePoints({{1, 2}, {3, 4}});
  PointListPtr copy(SimplifyLine(two.get(), 10));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), two.get());
  EXPECT_EQ(toVector(copy.get()), toVector(two.get()));

  auto one = makePoints({{1, 2}});
  EXPECT_EQ(SimplifyLine(one.get(), 1), nullptr);
  EXPECT_EQ(SimplifyLine(two.get(), -0.1), nullptr);
  EXPECT_EQ(SimplifyLine(nullptr, 1), nullptr);
  EXPECT_EQ(FarthestPoint(two.get(), 0, 1, 0), -1);
  EXPECT_EQ(FarthestPoint(two.get(), -3, 1, 0), -1);
  EXPECT_EQ(FarthestPoint(two.get(), 0, 9, 0), -1);
}

// PointInPreparedPolygon must give PointInPolygon's answer for every probe. The fixed seed makes
// any failure reproducible.
TEST(PointInPolygon, PreparedTestGivesWhatPointInPolygonGives) {
  // Random polygons of 3 to 6 points with exactly and nearly horizontal and
  // vertical edges and slopes about the 1e-5 limit; points at random, on
  // vertices, level with vertices, on edges and just beside them.
  std::mt19937_64 rng(20261212);
  std::uniform_real_distribution<double> coord(-1000.0, 1000.0);
  std::uniform_int_distribution<int> pick(0, 9);
  SSegmentList* scratch = NewSegmentList(2);
  long compared = 0;
  for (int round = 0; round < 3000; ++round) {
    // n cycles through 3, 4, 5 and 6, one value per round in turn.
    const int n = 3 + round % 4;
    SPointList* poly = NewPointList(n);
    for (int i = 0; i < n; ++i) {
      SPoint2D& q = poly->points[i];
      // Rounding to hundredths makes many coordinates coincide exactly with ones produced by the
      // cases below.
      q = {std::round(coord(rng) * 100.0) / 100.0, std::round(coord(rng) * 100.0) / 100.0};
      if (i > 0) {
        const SPoint2D& prev = poly->points[i - 1];
        switch (pick(rng)) {
          case 0: q.y = prev.y; break;                          // horizontal
          case 1: q.x = prev.x; break;                          // vertical
          case 2: q.y = prev.y + 5e-7; break;                   // nearly horizontal
          case 3: q.x = prev.x + 5e-7; break;                   // nearly vertical
          case 4: q.y = prev.y + (q.x - prev.x) * 0.99e-5; break;  // slope just below the limit
          case 5: q.y = prev.y + (q.x - prev.x) * 1.01e-5; break;  // and just above
          default: break;
        }
      }
    }
    const SPreparedPolygon prepared = PreparePolygon(poly);
    const SBox& box = prepared.box;
    std::vector<SPoint2D> points;
    for (int k = 0; k < 20; ++k) points.push_back({coord(rng), coord(rng)});
    for (int i = 0; i < n; ++i) {
      const SPoint2D& a = poly->points[i];
      const SPoint2D& b = poly->points[(i + 1) % n];
      const SPoint2D mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
      points.push_back(a);
      points.push_back({coord(rng), a.y});
      // This probe sits level with the vertex, halfway from it to the bounding box's right edge.
      points.push_back({(a.x + box.maxX) / 2, a.y});
      points.push_back(mid);
      points.push_back({mid.x + 1e-9, mid.y});
      points.push_back({mid.x - 1e-7, mid.y + 1e-7});
    }
    for (const SPoint2D& q : points) {
      const int fast = PointInPreparedPolygon(prepared, q.x, q.y, scratch);
      const int plain = PointInPolygon(poly, q.x, q.y, scratch);
      // The first mismatch ends this polygon's probes, so one bad polygon reports once; the
      // mismatched probe is not counted.
      if (fast != plain) {
        std::ostringstream corners;
        // Seventeen significant digits let the reported doubles be read back exactly.
        corners << std::setprecision(17);
        for (int i = 0; i < n; ++i) corners << " (" << poly->points[i].x << " " << poly->points[i].y << ")";
        ADD_FAILURE() << "round " << round << " point " << std::setprecision(17) << q.x << " " << q.y << ": " << fast
                      << " for " << plain << " in" << corners.str();
        break;
      }
      ++compared;
    }
    FreePointList(poly);
  }
  FreePointList(scratch);
  // Each round probes 20 + 6n points, 47 on average over the n cycle. That makes about 141000 over
  // 3000 rounds, so the bound fails only if many rounds stop early.
  EXPECT_GT(compared, 100000);
}

}  // namespace
