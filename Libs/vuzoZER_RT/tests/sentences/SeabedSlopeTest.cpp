// The seabed-slope sentence: the plane fit, the slope of a known seabed
// against a fit of cs2cs-projected points, the ring of the last pings and the
// sentence's form.

#include "SentencesTestSupport.h"

#include "vuzoZER_RT/sentences/SeabedSlope.h"

#include <array>
#include <cmath>
#include <functional>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>

using namespace sentences_test;

namespace {

constexpr double kLat0 = 59.9;
constexpr double kLon0 = 10.7;
constexpr double kMetresPerDegLat = 111320.0;
const double kMetresPerDegLon = 111320.0 * std::cos(kLat0 * M_PI / 180.0);

// Least squares by the normal equations, solved by Cramer's rule: depth = a·e + b·n + c.
struct Fit3 {
  double a, b, c;
};
Fit3 normalEquations(const std::vector<std::array<double, 3>>& p) {  // {e, n, depth}
  double s[3][3] = {}, r[3] = {};
  for (const auto& q : p) {
    const double v[3] = {q[0], q[1], 1.0};
    for (int i = 0; i < 3; ++i) {
      r[i] += v[i] * q[2];
      for (int j = 0; j < 3; ++j) s[i][j] += v[i] * v[j];
    }
  }
  auto det = [](double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  const double d = det(s);
  double x[3];
  for (int k = 0; k < 3; ++k) {
    double m[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] = j == k ? r[i] : s[i][j];
    x[k] = det(m) / d;
  }
  return {x[0], x[1], x[2]};
}

TEST(PlaneFit, SweepingGivesTheLeastSquaresPlane) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(0.0, 5000.0);
  std::normal_distribution<double> noise(0.0, 3.0);
  for (int trial = 0; trial < 20; ++trial) {
    const double a = (trial - 10) * 0.013, b = (7 - trial) * 0.009, c = 3000.0 + trial;
    std::vector<SlopePoint> pts;
    std::vector<std::array<double, 3>> plain;
    for (int i = 0; i < 40 + trial * 10; ++i) {
      const double e = std::round(pos(rng)), n = std::round(pos(rng));
      const double z = std::floor(a * e + b * n + c + noise(rng));
      pts.push_back({e, n, z, 12.0});
      plain.push_back({e, n, z});
    }
    PlaneFit fit;
    fitPlane(pts.data(), static_cast<int32_t>(pts.size()), fit);
    const Fit3 ref = normalEquations(plain);
    EXPECT_NEAR(fit.slopeEast, ref.a, 1e-9);
    EXPECT_NEAR(fit.slopeNorth, ref.b, 1e-9);
    EXPECT_NEAR(fit.offset, ref.c, 1e-6);
    // Residuals are signed distances from the plane; their spread gives the deviation.
    double sum = 0.0;
    for (size_t j = 0; j < pts.size(); ++j) {
      const double dist = (plain[j][0] * ref.a + plain[j][1] * ref.b + ref.c - plain[j][2]) /
                          std::sqrt(ref.a * ref.a + 1.0 + ref.b * ref.b);
      EXPECT_NEAR(pts[j].travelTimeMs, dist, 1e-6);
      sum += dist * dist;
    }
    EXPECT_NEAR(fit.residualStdDev, std::sqrt(sum / (pts.size() - 3)), 1e-6);
  }

  // The numbers of the points with the smallest and largest residual, 1-based.
  std::vector<SlopePoint> pts = {{0, 0, 100, 0}, {10, 0, 100, 0}, {0, 10, 100, 0}, {10, 10, 150, 0}, {5, 5, 60, 0}};
  PlaneFit fit;
  fitPlane(pts.data(), 5, fit);
  auto byResidual = [](const SlopePoint& x, const SlopePoint& y) { return x.travelTimeMs < y.travelTimeMs; };
  EXPECT_EQ(fit.minResidualPoint, std::min_element(pts.begin(), pts.end(), byResidual) - pts.begin() + 1);
  EXPECT_EQ(fit.maxResidualPoint, std::max_element(pts.begin(), pts.end(), byResidual) - pts.begin() + 1);
  EXPECT_NE(fit.minResidualPoint, fit.maxResidualPoint);

  // Exactly three points lie on their plane; fewer give no plane at all.
  std::vector<SlopePoint> three = {{0, 0, 100, 9}, {10, 0, 110, 9}, {0, 10, 95, 9}};
  fitPlane(three.data(), 3, fit);
  EXPECT_NEAR(fit.slopeEast, 1.0, 1e-12);
  EXPECT_NEAR(fit.slopeNorth, -0.5, 1e-12);
  EXPECT_EQ(fit.residualStdDev, 0.0);
  for (const auto& p : three) EXPECT_EQ(p.travelTimeMs, 0.0);
  fitPlane(three.data(), 2, fit);
  EXPECT_EQ(fit.maxResidualPoint, -1);
  EXPECT_EQ(fit.slopeEast, 0.0);
}

TEST(PlaneFit, CellDistance) {
  EXPECT_FLOAT_EQ(slopeCellDistance(0, 0, 0, 500), 500.0f);
  EXPECT_FLOAT_EQ(slopeCellDistance(0, 0, -500, 0), 500.0f);
  EXPECT_FLOAT_EQ(slopeCellDistance(0, 0, 300, 400), 500.0f);
  EXPECT_FLOAT_EQ(slopeCellDistance(INT32_MIN, 0, INT32_MAX, 0), 4294967295.0f);  // no overflow
}

double halfUp(double v) {
  double fl = std::floor(v);
  if (static_cast<int>((v - fl) * 10.0) >= 5) fl += 1;
  return fl;
}

struct Srv {
  double bsx, bsy, qef, sst, ssa;
  long bir, nir, zqx;
};
Srv parseSrv(const std::string& s) {
  Srv r{};
  std::sscanf(s.c_str(), "$VTSRV,BSX=%lf,BSY=%lf,QEF=%lf,BIR=%ld,NIR=%ld,SST=%lf,SSA=%lf,SSB=1500.0,ZQX=%ld", &r.bsx,
              &r.bsy, &r.qef, &r.bir, &r.nir, &r.sst, &r.ssa, &r.zqx);
  return r;
}

// The sentence's form and its checksum (space-padded upper-case hex).
void expectWellFormed(const std::string& s) {
  static const std::regex form(
      R"(\$VTSRV,BSX=-?\d+\.\d{3},BSY=-?\d+\.\d{3},QEF=-?\d+\.\d{2},BIR=-?\d+,NIR=-?\d+,SST=\d+\.\d,SSA=-?\d+\.\d{2},SSB=1500\.0,ZQX=\d+,ZQD=0\.000\*[ 0-9A-F][0-9A-F]\r\n)");
  EXPECT_TRUE(std::regex_match(s, form)) << s;
  const size_t star = s.find('*');
  ASSERT_NE(star, std::string::npos);
  int sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  char expected[4];
  std::snprintf(expected, sizeof expected, "%2X", sum);
  EXPECT_EQ(s.substr(star + 1, 2), expected) << s;
}

class SeabedSlope : public ::testing::Test {
 protected:
  void SetUp() override {
    proj = makeTestProjection(tmp);
    ASSERT_NE(proj, nullptr);
    depths = std::make_unique<TestDepths>();
    depths->setProjection(proj.get());
  }
  // A ping at (north, east) metres from the origin with 21 soundings across
  // it, every other one 0.3 m ahead or behind; the depth of a sounding is
  // depthAt(its east in metres).
  vhall_writer::mrz_datagram acrossPing(double northM, double eastM, float heading,
                                        const std::function<float(double)>& depthAt, int64_t timeNs = kPingTimeNs) {
    vhall_writer::mrz_datagram m = ping(timeNs, kLat0 + northM / kMetresPerDegLat, kLon0 + eastM / kMetresPerDegLon);
    m.heading_vessel = heading;
    const double h = heading * M_PI / 180.0;
    for (int i = 0; i <= 20; ++i) {
      const float y = -5.0f + 0.5f * i;  // starboard positive
      const double x = i % 2 ? 0.3 : -0.3;
      const double east = std::cos(h) * y + std::sin(h) * x;
      const double north = -std::sin(h) * y + std::cos(h) * x;
      vhall_writer::mrz_sounding s = sounding(y, depthAt(eastM + east), 0.0625f + 0.001f * std::fabs(y));
      s.x_re_ref_point_m = static_cast<float>(x);
      s.delta_latitude = static_cast<float>(north / kMetresPerDegLat);
      s.delta_longitude = static_cast<float>(east / kMetresPerDegLon);
      m.soundings.push_back(s);
    }
    return m;
  }
  void feed(const vhall_writer::mrz_datagram& m) { depths->feed(vhall_writer::write_mrz(m)); }
  std::vector<std::string> srv() { return depths->relaysOf("#SRV"); }

  TempFolder tmp;
  std::unique_ptr<CProjection> proj;
  std::unique_ptr<TestDepths> depths;
};

TEST_F(SeabedSlope, SlopeOfASeabedDeepeningEastwardMatchesAFitOfCs2csPoints) {
  for (const float heading : {0.0f, 90.0f}) {
    SCOPED_TRACE(heading);
    depths = std::make_unique<TestDepths>();
    depths->setProjection(proj.get());
    const double h = heading * M_PI / 180.0;
    std::vector<vhall_writer::mrz_datagram> pings;
    for (int k = 0; k < 5; ++k) {
      // The vessel moves 2 m a ping along its heading.
      const double north = 2.0 * k * std::cos(h), east = 2.0 * k * std::sin(h);
      // 5 cm deeper per metre east; the east of a sounding is the ping's plus its own.
      pings.push_back(acrossPing(north, east, heading, [](double e) { return static_cast<float>(30.0 + 0.05 * e); }));
      feed(pings.back());
    }
    const auto sentences = srv();
    ASSERT_EQ(sentences.size(), 5u);
    for (const auto& s : sentences) expectWellFormed(s);

    // The oracle: every point of the five pings through cs2cs, rounded as the
    // system stores positions, depths in whole centimetres.
    std::vector<std::pair<double, double>> latLon;
    std::vector<double> depthCm;
    for (const auto& m : pings) {
      for (const auto& s : m.soundings) {
        latLon.emplace_back(m.latitude + s.delta_latitude, m.longitude + s.delta_longitude);
        depthCm.push_back(std::floor(static_cast<double>(s.z_re_ref_point_m) * 100.0));
      }
    }
    const auto en = cs2cs(latLon);
    ASSERT_EQ(en.size(), latLon.size());
    std::vector<std::array<double, 3>> pts;
    // Relative to the first point, which keeps the normal equations well conditioned.
    const double e0 = halfUp(en[0].first), n0 = halfUp(en[0].second);
    for (size_t i = 0; i < en.size(); ++i)
      pts.push_back({halfUp(en[i].first) - e0, halfUp(en[i].second) - n0, depthCm[i]});
    const Fit3 ref = normalEquations(pts);
    const double bsx = std::atan(-std::cos(h) * ref.b - std::sin(h) * ref.a) * 180.0 / M_PI;
    const double bsy = std::atan(std::cos(h) * ref.a - std::sin(h) * ref.b) * 180.0 / M_PI;
    const Srv r = parseSrv(sentences.back());
    EXPECT_NEAR(r.bsx, bsx, 0.0015);
    EXPECT_NEAR(r.bsy, bsy, 0.0015);
    // 5 cm per ground metre is about 1.44° on the projected plane at 59.9° N (Mercator scale 1.99).
    if (heading == 0.0f) {
      EXPECT_NEAR(r.bsy, 1.44, 0.05);
      EXPECT_NEAR(r.bsx, 0.0, 0.05);
    } else {
      EXPECT_NEAR(r.bsx, -1.44, 0.05);
      EXPECT_NEAR(r.bsy, 0.0, 0.05);
    }
    // Nearest-nadir sounding: y = 0, travel time 0.0625 s (also the smallest).
    const auto& nadir = pings.back().soundings[10];
    EXPECT_EQ(r.bir, 62);
    EXPECT_EQ(r.nir, 62);
    EXPECT_DOUBLE_EQ(r.sst, 1500.0);
    EXPECT_NEAR(r.ssa, 2.0 * nadir.z_re_ref_point_m / 0.0625, 0.01);
    EXPECT_EQ(r.zqx, 60);
  }
}

TEST_F(SeabedSlope, AJumpBeyondTheRadiusSendsNothingAndTheNextPingReusesTheCell) {
  auto flat = [](double) { return 30.0f; };  // radius 200 × 30 = 6000 projected cm
  feed(acrossPing(0, 0, 0, flat));
  ASSERT_EQ(srv().size(), 1u);
  EXPECT_EQ(depths->slopeState->slopeRingIndex, 1);

  feed(acrossPing(1000, 0, 0, flat));
  EXPECT_EQ(srv().size(), 1u);  // nothing for the jump
  EXPECT_EQ(depths->slopeState->slopeRingIndex, 1);
  EXPECT_EQ(depths->slopeState->slopeRing[0].valid, 0);

  feed(acrossPing(1001, 0, 0, flat));  // its own points alone
  EXPECT_EQ(srv().size(), 2u);
  EXPECT_EQ(depths->slopeState->slopeRingIndex, 2);

  // Round the ring to cell 0, then jump: cell 7 is emptied, cell 0 filled again.
  for (int k = 0; k < 6; ++k) feed(acrossPing(1002 + k, 0, 0, flat));
  ASSERT_EQ(depths->slopeState->slopeRingIndex, 0);
  ASSERT_EQ(depths->slopeState->slopeRing[7].valid, 1);
  const size_t before = srv().size();
  feed(acrossPing(5000, 0, 0, flat));
  EXPECT_EQ(srv().size(), before);
  EXPECT_EQ(depths->slopeState->slopeRingIndex, 0);
  EXPECT_EQ(depths->slopeState->slopeRing[7].valid, 0);
  feed(acrossPing(5001, 0, 0, flat));
  EXPECT_EQ(srv().size(), before + 1);
  EXPECT_EQ(depths->slopeState->slopeRingIndex, 1);
}

TEST_F(SeabedSlope, ACellFurtherBackOutsideTheRadiusEndsTheMerge) {
  auto flat = [](double) { return 30.0f; };
  feed(acrossPing(0, 0, 0, flat));
  feed(acrossPing(20, 0, 0, flat));  // about 40 m projected: merged
  feed(acrossPing(40, 0, 0, flat));  // the first is now about 80 m away
  ASSERT_EQ(srv().size(), 3u);
  EXPECT_EQ(depths->slopeState->slopeRing[0].valid, 0);
  EXPECT_EQ(depths->slopeState->slopeRing[1].valid, 1);
}

TEST_F(SeabedSlope, TheRadiusIsTwiceTheDepthBelowTheWaterLine) {
  // Depth 50 m re the reference point, water level 10 m: radius 8000 projected cm.
  auto deep = [](double) { return 50.0f; };
  for (const auto& c : std::vector<std::pair<double, size_t>>{{45.0, 1u}, {35.0, 2u}}) {  // ~8970 cm, ~6980 cm
    depths = std::make_unique<TestDepths>();
    depths->setProjection(proj.get());
    auto first = acrossPing(0, 0, 0, deep);
    first.z_water_level_re_ref_point = 10.0f;
    auto second = acrossPing(c.first, 0, 0, deep);
    second.z_water_level_re_ref_point = 10.0f;
    feed(first);
    feed(second);
    EXPECT_EQ(srv().size(), c.second) << c.first << " m north";
  }
}

TEST_F(SeabedSlope, NearestSoundingAndTravelTimesOfPingsWithoutUsablePoints) {
  auto flat = [](double) { return 30.0f; };
  feed(acrossPing(0, 0, 0, flat));
  // No sounding of detection type 0: no points, sounding 0 for BIR and SSA.
  auto none = acrossPing(1, 0, 0, flat);
  for (auto& s : none.soundings) s.detection_type = 1;
  none.soundings[0].two_way_travel_time = 0.05f;
  feed(none);
  ASSERT_EQ(srv().size(), 2u);
  Srv r = parseSrv(srv().back());
  EXPECT_EQ(r.nir, -1000);
  EXPECT_EQ(r.bir, 50);
  EXPECT_NEAR(r.ssa, 2.0 * 30.0 / 0.05, 0.01);

  // All far off nadir: no points of its own, the nearest still measures the ping.
  auto wide = acrossPing(2, 0, 0, flat);
  for (auto& s : wide.soundings) s.y_re_ref_point_m += 20.0f;  // 15 m and more across at 30 m
  feed(wide);
  ASSERT_EQ(srv().size(), 3u);
  r = parseSrv(srv().back());
  EXPECT_EQ(r.bir, static_cast<long>(wide.soundings[0].two_way_travel_time * 1000.0f));

  // A travel time of zero gives no sound speed and QEF 1, never inf or nan.
  auto zero = acrossPing(3, 0, 0, flat);
  for (auto& s : zero.soundings) s.two_way_travel_time = 0.0f;
  feed(zero);
  ASSERT_EQ(srv().size(), 4u);
  expectWellFormed(srv().back());
  r = parseSrv(srv().back());
  EXPECT_EQ(r.ssa, 0.0);
  EXPECT_EQ(r.qef, 1.0);
  EXPECT_EQ(r.bir, 0);
}

TEST_F(SeabedSlope, ThreePointsGiveAPerfectFit) {
  vhall_writer::mrz_datagram m = ping(kPingTimeNs, kLat0, kLon0);
  const float d[3][2] = {{0, 0}, {2e-5f, 0}, {0, 3e-5f}};
  for (int i = 0; i < 3; ++i) {
    auto s = sounding(0.5f * i, 30.0f + i, 0.04f);
    s.delta_latitude = d[i][0];
    s.delta_longitude = d[i][1];
    m.soundings.push_back(s);
  }
  m.soundings.push_back(sounding(20.0f, 30.0f, 0.05f));  // off nadir: no point
  feed(m);
  ASSERT_EQ(srv().size(), 1u);
  EXPECT_EQ(parseSrv(srv()[0]).qef, 0.0);
  EXPECT_NE(srv()[0].find(",QEF=0.00,"), std::string::npos);
}

TEST_F(SeabedSlope, NoProjectionOrNoSoundingsLeavesTheRingAlone) {
  auto flat = [](double) { return 30.0f; };
  depths->projection = nullptr;
  feed(acrossPing(0, 0, 0, flat));
  EXPECT_TRUE(srv().empty());
  depths->setProjection(proj.get());
  feed(ping(kPingTimeNs, kLat0, kLon0));  // no soundings
  EXPECT_TRUE(srv().empty());
  ASSERT_NE(depths->slopeState, nullptr);
  EXPECT_EQ(depths->slopeState->slopeRingIndex, 0);
  EXPECT_EQ(depths->slopeState->slopeRing[0].valid, 0);
}

}  // namespace
