/*
 * Computes ellipsoid formulas in closed form: centimetres per degree and earth radii from a
 * semi-major axis and an inverse flattening, plus a guarded hypotenuse. UnitScaleAtLatitude takes
 * its ellipsoid from a row of EllipsoidTable and applies the same scale formulas to integer angle
 * units. DegreeScaleAtLatitude only forwards to CCommonUtils::metresPerDegree.
 */
#include "vuzoZER_RT/geodesy/CommonUtils.h"

#include <cmath>

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;

}  // namespace

const SEllipsoid EllipsoidTable[21] = {
    {6378135.0, 298.26},          {6378206.4, 294.978698},       {6378388.0, 297.0},
    {6377397.155, 299.1528128},   {6378160.0, 298.25},           {6377563.396, 299.3249646},
    {6378200.0, 298.3},           {6378155.0, 298.3},            {6378249.145, 293.465},
    {6377276.345, 300.8017},      {6378137.0, 298.257223563},    {6378165.0, 298.3},
    {6378145.0, 298.25},          {6377340.189, 299.3249646},    {6377304.063, 300.8017},
    {6377492.018, 299.15281},     {6378160.0, 298.247167427},    {6378137.0, 298.257222101},
    {6378270.0, 297.0},           {6378245.0, 298.3},            {6378388.0, 297.0},
};

int CCommonUtils::metresPerDegree(double latitudeDeg, double /*unused*/, double a, double invF,
                                  double& latScale, double& lonScale) {
  const double phi = latitudeDeg * kDegToRad;
  const double f = 1.0 / invF;
  // e2 = (2 - f) f is the squared eccentricity, and w = 1 - e2 sin²φ feeds both radii of
  // curvature.
  const double e2 = (2.0 - f) * f;
  const double s = std::sin(phi);
  const double w = 1.0 - e2 * s * s;
  // Dividing the meridional radius (1 - e2) a / w^1.5 by kRadToDeg gives metres per degree, and
  // dividing by 0.01 gives centimetres. On row 10 at the equator: 6378137 × 0.99330562 / 57.29578
  // ≈ 110574 m, so latScale ≈ 11057400.
  latScale = (1.0 - e2) * a / (std::pow(w, 1.5) * kRadToDeg * 0.01);
  lonScale = std::cos(phi) * a / (std::sqrt(w) * kRadToDeg * 0.01);
  return 0;
}

int CCommonUtils::earthRadius(int kind, double latitudeDeg, double a, double invF, double& radius) {
  // This is the same e2 as (2 - f) f, written in 1/f.
  const double e2 = 2.0 / invF - 1.0 / (invF * invF);
  const double b = a * std::sqrt(1.0 - e2);
  const double s = std::sin(latitudeDeg * kDegToRad);
  const double w = 1.0 - e2 * s * s;
  switch (kind) {
    case 0:
      radius = a * (1.0 - e2 * (1.0 / 6.0 + e2 * (0.04722222222222222 + e2 * 0.022156084656084655)));
      return 0;
    case 1:
      radius = a * (1.0 - e2 * (1.0 / 6.0 + e2 * (0.06944444444444445 + e2 * 0.04243827160493827)));
      return 0;
    case 2:
      radius = (a + b) / 2.0;
      return 0;
    case 3:
      radius = std::sqrt(a * b);
      return 0;
    case 4:
      radius = 2.0 * a * b / (a + b);
      return 0;
    case 5:
      radius = a * ((1.0 - e2) + w) / (2.0 * w * std::sqrt(w));
      return 0;
    case 6:
      radius = a * std::sqrt(1.0 - e2) / w;
      return 0;
    default:
      return -1;
  }
}

double CCommonUtils::safeHypot(double p, double q) {
  // A zero q returns |p| before the division by q.
  if (q == 0.0) return std::fabs(p);
  const double r = std::fabs(p / q);
  // Ratios beyond 1e-4 or 1e4 drop the smaller part. For p = 1 and q = 2e4, r = 5e-5, so the
  // result is 20000.
  if (r < 1e-4) return std::fabs(q);
  if (r > 1e4) return std::fabs(p);
  return std::fabs(q) * std::sqrt(r * r + 1.0);
}

int DegreeScaleAtLatitude(double latitudeDeg, double unused, double a, double invF, double& latScale,
                          double& lonScale) {
  return CCommonUtils::metresPerDegree(latitudeDeg, unused, a, invF, latScale, lonScale);
}

int UnitScaleAtLatitude(int ellipsoidRow, int32_t latitudeUnits, double /*unused*/, double& latScale,
                        double& lonScale) {
  // The row is checked before EllipsoidTable is indexed.
  if (ellipsoidRow < 0 || ellipsoidRow >= kEllipsoidCount) return -1;
  const double a = EllipsoidTable[ellipsoidRow].a;
  const double invF = EllipsoidTable[ellipsoidRow].invFlattening;
  // One unit is 5e-8 degree, so 20000000 units make 1 degree.
  const double phi = latitudeUnits * 5e-8 * kDegToRad;
  const double e2 = 2.0 / invF - 1.0 / (invF * invF);
  const double s = std::sin(phi);
  const double w = 1.0 - e2 * s * s;
  // The extra 2e7 and 1e7 turn per-degree centimetres into per-unit centimetres. On row 10 at the
  // equator, latScale ≈ 11057400 / 2e7 ≈ 0.553.
  latScale = (1.0 - e2) * a / (std::pow(w, 1.5) * kRadToDeg * 2e7 * 0.01);
  lonScale = std::cos(phi) * a / (std::sqrt(w) * kRadToDeg * 1e7 * 0.01);
  return 0;
}
