// Geoid model files, the area search and the interpolation in its triangles.

#include "TestProjection.h"

#include "vuzoZER_RT/depths/Geoid.h"
#include "vuzoZER_RT/geodesy/Geometry.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iomanip>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

class GeoidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proj = makeTestProjection(tmp);
    ASSERT_NE(proj, nullptr);
  }
  void TearDown() override { readGeoidModel(tmp.file("missing").c_str(), proj.get()); }  // clears the model

  // Cross lines at latitudes 0 and 0.01 degrees, the given numbers of stations
  // spread from longitude 0 to 0.01 degrees. Values of the plane
  // geoid = 10 + 2u + 4v, vref = 1 + v (u across 0..1 in longitude, v 0..1 between the lines).
  std::string crossLines(const std::vector<int>& counts) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(5);
    for (size_t line = 0; line < counts.size(); ++line) {
      for (int k = 0; k < counts[line]; ++k) {
        const double u = static_cast<double>(k) / (counts[line] - 1);
        const double v = static_cast<double>(line);
        text << (k + 1) << " " << 0.01 * v << " " << 0.01 * u << " " << 10 + 2 * u + 4 * v << " " << 1 + v
             << "\n";
      }
    }
    return text.str();
  }
  int load(const std::string& text) {
    return readGeoidModel(tmp.write("geoidmodel.geoid", text).c_str(), proj.get());
  }
  // Projected position (north, east in metres) of (u, v) in the strip between lines 0 and 1.
  void position(double u, double v, double& north, double& east) {
    double n0, e0, n1, e1;
    ASSERT_EQ(proj->transform(0.0, 0.0, n0, e0), 0);
    ASSERT_EQ(proj->transform(0.01, 0.01, n1, e1), 0);
    north = (std::floor(n0) + v * (std::floor(n1) - std::floor(n0))) / 100.0;
    east = (std::floor(e0) + u * (std::floor(e1) - std::floor(e0))) / 100.0;
  }

  // Cross lines drawn in a plane of units of 0.001 degree (about 111 m) near
  // (0, 0): x east, y north, the stations of a line in ascending type.
  struct Pt {
    double x, y, geoid;
  };
  std::string drawnLines(const std::vector<std::vector<Pt>>& lines) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(6);  // (a line of 10 characters or fewer separates)
    for (const auto& line : lines) {
      int type = 1;
      for (const Pt& p : line) text << type++ << " " << p.y * 0.001 << " " << p.x * 0.001 << " " << p.geoid << " 0\n";
    }
    return text.str();
  }
  // Projected position (north, east in metres) of a drawn point.
  void at(double x, double y, double& north, double& east) {
    double n, e;
    ASSERT_EQ(proj->transform(y * 0.001, x * 0.001, n, e), 0);
    north = n / 100.0;
    east = e / 100.0;
  }

  TempFolder tmp;
  std::unique_ptr<CProjection> proj;
};

TEST_F(GeoidTest, EveryLineShapeCoversItsStripWithThePlane) {
  const std::vector<std::vector<int>> shapes = {{2, 2}, {2, 3}, {3, 2}, {3, 3}};
  const double points[][2] = {{0.1, 0.1}, {0.9, 0.2}, {0.5, 0.5}, {0.2, 0.9}, {0.8, 0.95}, {0.45, 0.05}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape[0] << " and " << shape[1] << " stations");
    ASSERT_EQ(load(crossLines(shape)), 0);
    ASSERT_EQ(areasEnabled(), 1);
    for (const auto& p : points) {
      double north, east, geoid = -1, vref = -1;
      position(p[0], p[1], north, east);
      ASSERT_EQ(findGeoidArea(north, east, geoid, vref), 0) << p[0] << " " << p[1];
      EXPECT_NEAR(geoid, 10 + 2 * p[0] + 4 * p[1], 1e-4);
      EXPECT_NEAR(vref, 1 + p[1], 1e-4);
    }
  }
}

TEST_F(GeoidTest, EachTriangleOfEveryLineShapeHasItsOwnPlane) {
  // Every station has a value of its own, so the strip is no plane: a point
  // inside a triangle must get the values of the plane through that
  // triangle's three stations, weighted by its barycentric coordinates in
  // projected metres (A = first cross line, B = second, ascending type).
  struct Shape {
    int first, second;
    std::vector<std::array<const char*, 3>> triangles;
  };
  const Shape shapes[] = {
      {2, 2, {{"A0", "A1", "B0"}, {"A1", "B0", "B1"}}},
      {2, 3, {{"A0", "B0", "B1"}, {"A0", "B1", "A1"}, {"A1", "B1", "B2"}}},
      {3, 2, {{"A0", "B0", "A1"}, {"A1", "B0", "B1"}, {"A1", "B1", "A2"}}},
      {3, 3, {{"A0", "B0", "A1"}, {"A1", "B0", "B1"}, {"A1", "B1", "A2"}, {"A2", "B1", "B2"}}},
  };
  const double weights[][3] = {{1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.7, 0.2, 0.1}, {0.1, 0.15, 0.75}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << shape.first << " and " << shape.second << " stations");
    struct Station {
      double lat, lon, geoid, vref, north, east;
    };
    std::map<std::string, Station> stations;
    std::ostringstream text;
    text << std::setprecision(10);
    int n = 0;
    for (int line = 0; line < 2; ++line) {
      const int count = line == 0 ? shape.first : shape.second;
      for (int k = 0; k < count; ++k, ++n) {
        Station st;
        st.lat = 0.01 * line;
        st.lon = 0.01 * k / (count - 1);
        // Values far from any plane: squares and alternating signs.
        st.geoid = 5.0 + n * n * 0.75 - (n % 2) * 3.0;
        st.vref = -2.0 + n * 1.25 + (n % 3) * 0.5;
        double pn, pe;
        ASSERT_EQ(proj->transform(st.lat, st.lon, pn, pe), 0);
        st.north = std::floor(pn) / 100.0;
        st.east = std::floor(pe) / 100.0;
        stations[std::string(line == 0 ? "A" : "B") + std::to_string(k)] = st;
        text << (k + 1) << " " << st.lat << " " << st.lon << " " << st.geoid << " " << st.vref << "\n";
      }
    }
    ASSERT_EQ(load(text.str()), 0);
    ASSERT_EQ(areasEnabled(), 1);
    for (size_t t = 0; t < shape.triangles.size(); ++t) {
      for (const auto& w : weights) {
        SCOPED_TRACE(testing::Message() << "triangle " << t << " weights " << w[0] << "," << w[1] << "," << w[2]);
        double north = 0, east = 0, geoid = 0, vref = 0;
        for (int c = 0; c < 3; ++c) {
          const Station& st = stations.at(shape.triangles[t][c]);
          north += w[c] * st.north;
          east += w[c] * st.east;
          geoid += w[c] * st.geoid;
          vref += w[c] * st.vref;
        }
        double gotGeoid = -1, gotVref = -1;
        ASSERT_EQ(findGeoidArea(north, east, gotGeoid, gotVref), 0);
        EXPECT_NEAR(gotGeoid, geoid, 1e-6);
        EXPECT_NEAR(gotVref, vref, 1e-6);
      }
    }
  }
}

TEST_F(GeoidTest, PointsOutsideEveryAreaAreNotFound) {
  ASSERT_EQ(load(crossLines({2, 2, 3})), 0);
  EXPECT_EQ(areasEnabled(), 2);
  double north, east, geoid = 5, vref = 5;
  position(0.5, 3.5, north, east);
  EXPECT_EQ(findGeoidArea(north, east, geoid, vref), -1);
  EXPECT_EQ(geoid, 0.0);
  EXPECT_EQ(vref, 0.0);
  position(-0.5, 0.5, north, east);
  EXPECT_EQ(findGeoidArea(north, east, geoid, vref), -1);
  // The second strip is found after a miss and after a hit in the first one.
  position(0.5, 1.5, north, east);
  EXPECT_EQ(findGeoidArea(north, east, geoid, vref), 0);
  EXPECT_NEAR(geoid, 10 + 1 + 6, 1e-4);
  position(0.5, 0.5, north, east);
  EXPECT_EQ(findGeoidArea(north, east, geoid, vref), 0);
  EXPECT_NEAR(geoid, 10 + 1 + 2, 1e-4);
}

TEST_F(GeoidTest, LinesOfOtherThanTwoOrThreeStationsGiveNoValue) {
  ASSERT_EQ(load(crossLines({2, 4})), 0);
  EXPECT_EQ(areasEnabled(), 1);
  double north, east, geoid = 5, vref = 5;
  position(0.5, 0.5, north, east);
  EXPECT_EQ(findGeoidArea(north, east, geoid, vref), -1);
  EXPECT_EQ(geoid, 0.0);
  EXPECT_EQ(vref, 0.0);
}

TEST_F(GeoidTest, ASeparatorLeavesNoAreaBetweenTwoLines) {
  const std::string lines = crossLines({2, 2});
  const size_t second = lines.find("\n1 ") + 1;
  ASSERT_EQ(load(lines.substr(0, second) + "\n" + lines.substr(second)), 0);
  EXPECT_EQ(areasEnabled(), 0);
  // A short line of text is a separator as well; a third line gives one area again.
  ASSERT_EQ(load(lines.substr(0, second) + "9\n" + crossLines({2, 2, 2}).substr(second)), 0);
  EXPECT_EQ(areasEnabled(), 1);
}

TEST_F(GeoidTest, FailedLoadsClearTheModel) {
  struct Case {
    const char* what;
    std::string text;
    int result;
  };
  const Case cases[] = {
      {"two stations of one type on a line",
       "1 0.0 0.00 1.0 1.0\n2 0.0 0.01 1.0 1.0\n2 0.0 0.02 1.0 1.0\n1 0.01 0.0 1.0 1.0\n2 0.01 0.01 1.0 1.0\n", -1},
      {"fewer than two lines", "1 0.0 0.0 1.0 1.0\n", -1},
      {"a station the projection cannot take",
       "1 0.0 0.00 1.0 1.0\n2 100.0 0.01 1.0 1.0\n1 0.01 0.0 1.0 1.0\n2 0.01 0.01 1.0 1.0\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(load(crossLines({2, 2})), 0);
    ASSERT_EQ(areasEnabled(), 1);
    EXPECT_EQ(load(c.text), c.result);
    EXPECT_EQ(areasEnabled(), 0);
    EXPECT_EQ(currentGeoidModel(), nullptr);
  }
  ASSERT_EQ(load(crossLines({2, 2})), 0);
  EXPECT_EQ(readGeoidModel(tmp.file("none.geoid").c_str(), proj.get()), -1);
  EXPECT_EQ(areasEnabled(), 0);
  // Without a projection the earlier survey's model is not kept either.
  ASSERT_EQ(load(crossLines({2, 2})), 0);
  EXPECT_EQ(readGeoidModel(tmp.write("geoidmodel.geoid", crossLines({2, 2})).c_str(), nullptr), -2);
  EXPECT_EQ(areasEnabled(), 0);
  EXPECT_EQ(currentGeoidModel(), nullptr);
  double north, east, geoid = 5, vref = 5;
  position(0.5, 0.5, north, east);
  EXPECT_EQ(findGeoidArea(north, east, geoid, vref), -1);
}

TEST_F(GeoidTest, TheAreaAfterTheRememberedOneIsTriedOnlyBeforeTheLastTwo) {
  // Areas 0 (y 0..10), 1 (10..100), 2 (100..200) and 3, which reaches from
  // y = 200 back down to y = 2 and so overlaps area 0; area 4 lies apart.
  const std::vector<std::vector<Pt>> lines = {
      {{0, 0, 1}, {10, 0, 1}},    {{0, 10, 1}, {10, 10, 1}},   {{0, 100, 1}, {10, 100, 1}},
      {{0, 200, 50}, {10, 200, 50}}, {{2, 2, 50}, {8, 2, 50}}, {{2, -100, 50}, {8, -100, 50}},
  };
  struct Case {
    size_t lines;
    int area;      // found for (4, 4) with area 2 remembered
    double geoid;
  };
  const Case cases[] = {
      // Area 2 is one of the last two: the nearest centroid (area 0) decides.
      {5, 0, 1.0},
      // With a fifth area the one after area 2 is tried first.
      {6, 3, 50.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines - 1 << " areas");
    ASSERT_EQ(load(drawnLines({lines.begin(), lines.begin() + c.lines})), 0);
    const auto model = currentGeoidModel();
    ASSERT_EQ(model->areaCount(), static_cast<int>(c.lines) - 1);
    CGeoidSearch search;
    double north, east, geoid, vref;
    at(0.2, 150, north, east);
    ASSERT_EQ(model->findArea(north, east, geoid, vref, search), 0);
    ASSERT_EQ(search.lastAreaIndex, 2);
    at(4, 4, north, east);
    ASSERT_EQ(model->findArea(north, east, geoid, vref, search), 0);
    EXPECT_EQ(search.lastAreaIndex, c.area);
    EXPECT_NEAR(geoid, c.geoid, 1e-9);
  }
}

TEST_F(GeoidTest, TheAreaIsTestedBeforeItsTriangles) {
  // A strip whose first station (7, 6) bends into it: the first triangle
  // (7,6)-(10,0)-(0,10) lies outside the strip, inside the second one.
  ASSERT_EQ(load(drawnLines({{{7, 6, 1}, {10, 0, 2}}, {{0, 10, 3}, {10, 10, 4}}})), 0);
  const auto model = currentGeoidModel();
  CGeoidSearch search;
  double north, east, geoid = 5, vref = 5;
  // Within the strip: second triangle, the plane through (10,0) 2, (0,10) 3, (10,10) 4.
  at(9, 9, north, east);
  ASSERT_EQ(model->findArea(north, east, geoid, vref, search), 0);
  EXPECT_NEAR(geoid, 3.7, 1e-3);
  // In the notch: the triangle that held the point before holds this one
  // too, but the strip does not.
  at(17.0 / 3, 16.0 / 3, north, east);
  EXPECT_EQ(model->findArea(north, east, geoid, vref, search), -1);
  EXPECT_EQ(geoid, 0.0);
  EXPECT_EQ(vref, 0.0);
}

TEST_F(GeoidTest, DebugOutputOfTheAreaFound) {
  ASSERT_EQ(load(crossLines({2, 2})), 0);
  double north, east;
  position(0.25, 0.5, north, east);
  const GeoidArea& area = currentGeoidModel()->areas[0];
  char text[512];
  std::string expected;
  std::snprintf(text, sizeof text, "POSITION: %lf %lf AREAFOUND: km1 %d km2 %d Point %.3lf %.3lf Points: ", east,
                north, area.group1, area.group2, area.centroidEast, area.centroidNorth);
  expected = text;
  for (int i = 0; i < area.polygon->n; ++i) {
    std::snprintf(text, sizeof text, "%.3lf %.3lf ", area.polygon->points[i].x, area.polygon->points[i].y);
    expected += text;
  }
  // DEBUG stays in force once a load has seen it: only a child process sets it.
  const std::string out = tmp.file("stdout.txt");
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("DEBUG", "1", 1);
    int status = 1;
    if (std::freopen(out.c_str(), "w", stdout) != nullptr &&
        readGeoidModel(tmp.file("geoidmodel.geoid").c_str(), proj.get()) == 0) {
      std::printf("<search>");
      double geoid, vref;
      status = findGeoidArea(north, east, geoid, vref) == 0 ? 0 : 2;
    }
    std::fflush(stdout);
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string printed = readText(out);
  const size_t from = printed.find("<search>");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(printed.substr(from + 8), expected);  // nothing after the last point
}

TEST_F(GeoidTest, StationLinesWithoutFiveNumbersAreSkipped) {
  const std::string lines = crossLines({3, 2});
  ASSERT_EQ(load("2 0.000 0.005 garbage\n" + lines), 0);
  auto model = currentGeoidModel();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->stations.size(), 5u);
  EXPECT_EQ(model->areaCount(), 1);
}

TEST_F(GeoidTest, ReloadGivesTheNewModelToEverySearch) {
  ASSERT_EQ(load(crossLines({2, 2, 2})), 0);
  CGeoidSearch search;
  double north, east, geoid, vref;
  position(0.5, 1.5, north, east);
  ASSERT_EQ(currentGeoidModel()->findArea(north, east, geoid, vref, search), 0);
  EXPECT_EQ(search.lastAreaIndex, 1);
  // One area only now: the remembered index is not used with the new model.
  std::string shifted = crossLines({2, 2});
  ASSERT_EQ(load(shifted), 0);
  position(0.5, 0.5, north, east);
  ASSERT_EQ(currentGeoidModel()->findArea(north, east, geoid, vref, search), 0);
  EXPECT_EQ(search.lastAreaIndex, 0);
  EXPECT_NEAR(geoid, 13.0, 1e-4);
}

TEST_F(GeoidTest, ReloadWhileSearching) {
  ASSERT_EQ(load(crossLines({2, 3, 2})), 0);
  double north, east;
  position(0.5, 0.5, north, east);
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::thread reader([&] {
    double geoid, vref;
    while (!stop.load()) {
      if (findGeoidArea(north, east, geoid, vref) == 0) ++found;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_EQ(load(crossLines(i % 2 ? std::vector<int>{2, 2} : std::vector<int>{3, 3, 2})), 0);
  stop = true;
  reader.join();
  EXPECT_GT(found.load(), 0);
}

// The search as it was first written, on the plain polygon test: the area
// found last and its neighbours, the nearest centroid, the twelve around it,
// then every area in table order; the first triangle of the area that holds
// the point.
struct ReferenceSearch {
  int lastAreaIndex = -1;
  long multipleHolders = 0;  // full searches with more than one area holding the point
  int find(const CGeoidModel& model, double north, double east, double& geoid, double& vref) {
    geoid = vref = 0.0;
    const int n = model.areaCount();
    if (n == 0) return -1;
    auto holds = [&](int i) { return PointInPolygon(model.areas[i].polygon, east, north, nullptr) == 1; };
    int hit = -1;
    const int last = lastAreaIndex;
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
      int holders = 0;
      for (int i = 0; i < n; ++i) holders += holds(i);
      multipleHolders += holders > 1;
      int nearest = 0;
      double best = 0.0;
      for (int i = 0; i < n; ++i) {
        const double d = stationDistance(north - model.areas[i].centroidNorth, east - model.areas[i].centroidEast);
        if (i == 0 || d < best) {
          best = d;
          nearest = i;
        }
      }
      if (holds(nearest)) {
        hit = nearest;
      } else {
        lastAreaIndex = -1;
        const int start = std::max(nearest - 6, 0);
        const int end = std::min(n, start + 12);
        for (int i = start; i < end && hit < 0; ++i)
          if (holds(i)) hit = i;
        for (int i = 0; i < n && hit < 0; ++i)
          if ((i < start || i >= end) && holds(i)) hit = i;
      }
    }
    if (hit < 0) return -1;
    lastAreaIndex = hit;
    const GeoidArea& area = model.areas[hit];
    const GeoidStation* tri[4][3];
    const int count = model.triangles(area, tri);
    for (int k = 0; k < count; ++k) {
      if (PointInPolygon(area.trianglePoints[k], east, north, nullptr) != 1) continue;
      const GeoidStation &a = *tri[k][0], &b = *tri[k][1], &c = *tri[k][2];
      geoid = interpolatePlane(a.east, a.north, a.geoid, b.east, b.north, b.geoid, c.east, c.north, c.geoid, east, north);
      vref = interpolatePlane(a.east, a.north, a.vref, b.east, b.north, b.vref, c.east, c.north, c.vref, east, north);
      return 0;
    }
    return -1;
  }
};

TEST_F(GeoidTest, TheSearchFindsWhatTheFullSearchFinds) {
  // 120 cross lines of 2 to 4 stations, tilted against each other so that
  // neighbouring strips overlap and cross, with separators; points in
  // runs across the swath (as the soundings of a ping come), jumps, every
  // station, edge midpoints, points outside and points that are not finite.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::vector<Pt>> lines;
  std::ostringstream text;
  text << std::fixed << std::setprecision(6);
  for (int line = 0; line < 120; ++line) {
    if (line % 41 == 40) text << "9\n";
    const int stations = line % 29 == 7 ? 4 : 2 + static_cast<int>(unit(rng) * 2.0);
    const double tilt = (unit(rng) - 0.5) * 6.0;
    int type = 1;
    for (int k = 0; k < stations; ++k) {
      const double x = -10.0 + 20.0 * k / (stations - 1);
      const double y = line * 1.0 + tilt * x / 10.0;
      text << type++ << " " << y * 0.001 << " " << x * 0.001 << " " << 30.0 + 0.01 * line + 0.3 * k << " "
           << 0.5 - 0.002 * line + 0.01 * k << "\n";
    }
  }
  ASSERT_EQ(load(text.str()), 0);
  const auto model = currentGeoidModel();
  ASSERT_GT(model->areaCount(), 100);

  std::vector<std::pair<double, double>> points;  // north, east
  double north = 0, east = 0;
  for (int run = 0; run < 400; ++run) {
    double x0 = -12.0 + 24.0 * unit(rng), y0 = -3.0 + 126.0 * unit(rng);
    for (int i = 0; i < 150; ++i) {
      at(x0 + 0.02 * i, y0 + 0.004 * i, north, east);
      // Whole centimetres, as the beams give them.
      points.emplace_back(std::round(north * 100.0) / 100.0, std::round(east * 100.0) / 100.0);
    }
  }
  for (const GeoidStation& s : model->stations) {
    points.emplace_back(s.north, s.east);
    points.emplace_back(s.north, s.east + 0.5);
  }
  for (const GeoidArea& a : model->areas) {
    for (int i = 0; i < a.polygon->n; ++i) {
      const SPoint2D& p = a.polygon->points[i];
      const SPoint2D& q = a.polygon->points[(i + 1) % a.polygon->n];
      points.emplace_back((p.y + q.y) / 2, (p.x + q.x) / 2);
      points.emplace_back(p.y, (p.x + q.x) / 2);
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& odd : std::vector<std::pair<double, double>>{
           {std::nan(""), east}, {north, std::nan("")}, {inf, east}, {north, -inf}, {-1e9, 1e9}}) {
    points.push_back(odd);
  }
  std::shuffle(points.end() - 2000, points.end(), rng);

  CGeoidSearch search;
  ReferenceSearch reference;
  long found = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const auto [n, e] = points[i];
    double g = -1, v = -1, rg = -1, rv = -1;
    const int r = model->findArea(n, e, g, v, search);
    const int rr = reference.find(*model, n, e, rg, rv);
    ASSERT_EQ(r, rr) << "point " << i << std::setprecision(17) << " " << n << " " << e;
    ASSERT_EQ(search.lastAreaIndex, reference.lastAreaIndex) << "point " << i;
    ASSERT_EQ(std::memcmp(&g, &rg, sizeof g), 0) << "point " << i << " geoid " << g << " for " << rg;
    ASSERT_EQ(std::memcmp(&v, &rv, sizeof v), 0) << "point " << i << " vref " << v << " for " << rv;
    found += r == 0;
  }
  // Every way through the search was taken.
  EXPECT_GT(found, 20000);
  EXPECT_GT(static_cast<long>(points.size()) - found, 1000);
  EXPECT_GT(reference.multipleHolders, 50);
}

TEST(GeoidPlane, CollinearPointsInterpolateAlongTheirLine) {
  // Along x, away from the origin.
  EXPECT_NEAR(interpolatePlane(100, 0, 0, 110, 0, 10, 120, 0, 20, 105, 0), 5.0, 1e-12);
  // Along y, the third point the farther one.
  EXPECT_NEAR(interpolatePlane(0, 50, 1, 0, 50, 1, 0, 60, 3, 0, 55), 2.0, 1e-12);
  // All three the same point.
  EXPECT_NEAR(interpolatePlane(7, 7, 4, 7, 7, 4, 7, 7, 4, 9, 9), 4.0, 1e-12);
  // An ordinary triangle: z = 1 + 2x + 3y.
  EXPECT_NEAR(interpolatePlane(0, 0, 1, 1, 0, 3, 0, 1, 4, 0.25, 0.5), 1 + 0.5 + 1.5, 1e-12);
}

TEST(GeoidPlane, StationDistance) {
  EXPECT_DOUBLE_EQ(stationDistance(3, 4), 5.0);
  EXPECT_DOUBLE_EQ(stationDistance(0, -4), 4.0);
  EXPECT_DOUBLE_EQ(stationDistance(-3, 0), 3.0);
}

}  // namespace
