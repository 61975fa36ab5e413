// Ellipsoid scales, earth radii, the guarded hypotenuse and the NMEA checksum.

#include "vuzoZER_RT/geodesy/CommonUtils.h"
#include "vuzoZER_RT/common/NmeaChecksum.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(DegreeScale, MatchesTheKnownLengthsOfADegree) {
  struct Case {
    double lat;
    double latCm;
    double lonCm;
    double tolCm;
  };
  // Latitude 0 as stated for the system; 60 degrees from the series
  // 111132.954 - 559.822 cos 2phi + 1.175 cos 4phi and
  // 111412.84 cos phi - 93.5 cos 3phi + 0.118 cos 5phi (metres).
  const Case cases[] = {
      {0.0, 11057427.58, 11131949.08, 0.01},
      {60.0, 11141228.0, 5579998.0, 10.0},
      {-60.0, 11141228.0, 5579998.0, 10.0},
  };
  CCommonUtils utils;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lat);
    double lat = 0, lon = 0;
    EXPECT_EQ(utils.metresPerDegree(c.lat, 12345.0, kWgs84A, kWgs84InvF, lat, lon), 0);
    EXPECT_NEAR(lat, c.latCm, c.tolCm);
    EXPECT_NEAR(lon, c.lonCm, c.tolCm);
    double lat2 = 0, lon2 = 0;
    EXPECT_EQ(DegreeScaleAtLatitude(c.lat, 0.0, kWgs84A, kWgs84InvF, lat2, lon2), 0);
    EXPECT_EQ(lat2, lat);
    EXPECT_EQ(lon2, lon);
  }
}

TEST(DegreeScale, DatagramUnitsFollowTheEllipsoidRow) {
  // Latitude 54 degrees = 54 / 5e-8 units; WGS 84 is row 10.
  const int32_t units = 1080000000;
  double latDeg = 0, lonDeg = 0, latUnit = 0, lonUnit = 0;
  CCommonUtils::metresPerDegree(54.0, 0.0, kWgs84A, kWgs84InvF, latDeg, lonDeg);
  ASSERT_EQ(UnitScaleAtLatitude(kEllipsoidWgs84, units, 0.0, latUnit, lonUnit), 0);
  EXPECT_NEAR(latUnit, latDeg / 2e7, 1e-12);
  EXPECT_NEAR(lonUnit, lonDeg / 1e7, 1e-12);

  // The International 1924 rows (2 and 20) are the same ellipsoid; Clarke 1866 differs.
  double a2 = 0, b2 = 0, a20 = 0, b20 = 0, a1 = 0, b1 = 0;
  ASSERT_EQ(UnitScaleAtLatitude(2, units, 0.0, a2, b2), 0);
  ASSERT_EQ(UnitScaleAtLatitude(20, units, 0.0, a20, b20), 0);
  ASSERT_EQ(UnitScaleAtLatitude(1, units, 0.0, a1, b1), 0);
  EXPECT_EQ(a2, a20);
  EXPECT_EQ(b2, b20);
  EXPECT_GT(std::fabs(a1 - a2) / a2, 1e-6);

  for (int row : {-1, -1000, 21, 1 << 30}) {
    SCOPED_TRACE(row);
    double lat = 7.0, lon = 8.0;
    EXPECT_EQ(UnitScaleAtLatitude(row, units, 0.0, lat, lon), -1);
    EXPECT_EQ(lat, 7.0);
    EXPECT_EQ(lon, 8.0);
  }
}

TEST(DegreeScale, EveryEllipsoidRowAgainstTheRadiiOfCurvature) {
  // The 21 reference ellipsoids {a in metres, 1/f}, rows 0 to 20.
  const SEllipsoid rows[kEllipsoidCount] = {
      {6378135.0, 298.26},        {6378206.4, 294.978698},   {6378388.0, 297.0},          {6377397.155, 299.1528128},
      {6378160.0, 298.25},        {6377563.396, 299.3249646}, {6378200.0, 298.3},         {6378155.0, 298.3},
      {6378249.145, 293.465},     {6377276.345, 300.8017},   {6378137.0, 298.257223563},  {6378165.0, 298.3},
      {6378145.0, 298.25},        {6377340.189, 299.3249646}, {6377304.063, 300.8017},    {6377492.018, 299.15281},
      {6378160.0, 298.247167427}, {6378137.0, 298.257222101}, {6378270.0, 297.0},          {6378245.0, 298.3},
      {6378388.0, 297.0},
  };
  // Latitudes in datagram units of 5e-8 degree: 0, 30, -45, 54, 89.9 degrees
  // and the unit next to the equator.
  const int32_t latitudes[] = {0, 600000000, -900000000, 1080000000, 1798000000, 1};
  for (int row = 0; row < kEllipsoidCount; ++row) {
    SCOPED_TRACE(testing::Message() << "row " << row);
    EXPECT_EQ(EllipsoidTable[row].a, rows[row].a);
    EXPECT_EQ(EllipsoidTable[row].invFlattening, rows[row].invFlattening);
    const double a = rows[row].a;
    const double f = 1.0 / rows[row].invFlattening;
    for (int32_t units : latitudes) {
      SCOPED_TRACE(units);
      // Meridional and prime-vertical radii of curvature (metres), written
      // with b/a = 1 - f; one unit is 5e-8 degree of latitude and 1e-7
      // degree of longitude; the scales are centimetres per unit.
      const double phi = units * 5e-8 * kPi / 180.0;
      const double s = std::sin(phi);
      const double d = 1.0 - f * (2.0 - f) * s * s;
      const double meridional = a * (1.0 - f) * (1.0 - f) / (d * std::sqrt(d));
      const double primeVertical = a / std::sqrt(d);
      const double latCm = meridional * 100.0 * (kPi / 180.0) * 5e-8;
      const double lonCm = primeVertical * std::cos(phi) * 100.0 * (kPi / 180.0) * 1e-7;
      double lat = 0, lon = 0;
      ASSERT_EQ(UnitScaleAtLatitude(row, units, 123.0, lat, lon), 0);
      EXPECT_NEAR(lat, latCm, 1e-12 * latCm);
      EXPECT_NEAR(lon, lonCm, 1e-12 * lonCm);
    }
  }
}

TEST(EarthRadius, KindsMatchIndependentFormulas) {
  const double a = kWgs84A;
  const double f = 1.0 / kWgs84InvF;
  const double e2 = f * (2.0 - f);
  const double b = a * (1.0 - f);
  const double phi = 45.0 * kPi / 180.0;
  const double w = 1.0 - e2 * std::sin(phi) * std::sin(phi);
  const double M = a * (1.0 - e2) / std::pow(w, 1.5);  // meridional
  const double N = a / std::sqrt(w);                    // prime vertical

  struct Case {
    int kind;
    double expected;
    double tol;
  };
  const Case cases[] = {
      {0, 6371007.181, 0.01},  // authalic radius of WGS 84
      {1, 6371000.790, 0.01},  // volumetric radius of WGS 84
      {2, (a + b) / 2.0, 1e-6},
      {3, 6367435.68, 0.005},
      {4, 2.0 * a * b / (a + b), 1e-6},
      {5, (M + N) / 2.0, 1e-6},
      {6, std::sqrt(M * N), 1e-6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    double r = 0;
    ASSERT_EQ(CCommonUtils::earthRadius(c.kind, 45.0, a, kWgs84InvF, r), 0);
    EXPECT_NEAR(r, c.expected, c.tol);
    if (c.kind <= 4) {
      double atPole = 0;
      CCommonUtils::earthRadius(c.kind, 89.0, a, kWgs84InvF, atPole);
      EXPECT_EQ(atPole, r);
    }
  }
  for (int kind : {-1, 7, 100}) {
    double r = 42.0;
    EXPECT_EQ(CCommonUtils::earthRadius(kind, 45.0, a, kWgs84InvF, r), -1);
    EXPECT_EQ(r, 42.0);
  }
}

TEST(SafeHypot, ShortcutsForVeryUnequalSides) {
  struct Case {
    double p, q, expected;
    bool exact;  // a shortcut: exactly one side, where std::hypot differs
  };
  const Case cases[] = {
      {-5, 0, 5, true}, {0, -7, 7, true},  // q = 0
      {5e-5, 1, 1, true}, {-3, 2e5, 2e5, true}, {1e-9, -2, 2, true},  // |p / q| < 1e-4
      {1, 5e-5, 1, true}, {3e4, -2, 3e4, true}, {1e6, 1e-3, 1e6, true},  // |p / q| > 1e4
      {3, 4, 5, false}, {-3, -4, 5, false}, {1, 1, std::sqrt(2.0), false},
      {2e-4, 1, std::sqrt(1.0 + 4e-8), false}, {1, 2e-4, std::sqrt(1.0 + 4e-8), false},
  };
  for (const auto& c : cases) {
    const double got = CCommonUtils::safeHypot(c.p, c.q);
    if (c.exact)
      EXPECT_EQ(got, c.expected) << c.p << "," << c.q;
    else
      EXPECT_NEAR(got, c.expected, 1e-15 * c.expected) << c.p << "," << c.q;
  }
}

TEST(NmeaChecksum, CoversTheTextUpToTheStar) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 0x47},
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", 0x47},
      {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n", 0x47},
      {"", 0},
      {"*ABC", 0},
      {"\xff", 0xff},
      {"AA", 0},
      {nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NmeaChecksum(c.text), c.expected) << (c.text ? c.text : "(null)");
}

}  // namespace
