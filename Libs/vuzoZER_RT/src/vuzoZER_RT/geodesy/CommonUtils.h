#pragma once
// Ellipsoid scale and earth-radius formulas.
//
// All operations are closed formulas without state; CCommonUtils keeps them as
// static members so that they can be called on an instance (as the depth
// computation and the depth tail do) or on the class. Out-values are written
// only on success.

#include <cstdint>

// One reference ellipsoid: semi-major axis a in metres and inverse flattening 1/f.
struct SEllipsoid {
  double a;
  double invFlattening;
};

// The 21 reference ellipsoids, rows 0 to 20. Row 10 is WGS 84, row 17 GRS 80.
extern const SEllipsoid EllipsoidTable[21];
constexpr int kEllipsoidCount = 21;
constexpr int kEllipsoidWgs84 = 10;
constexpr int kEllipsoidGrs80 = 17;

// WGS 84, used directly everywhere in processing.
constexpr double kWgs84A = 6378137.0;
constexpr double kWgs84InvF = 298.257223563;

class CCommonUtils {
 public:
  CCommonUtils() = default;
  virtual ~CCommonUtils() = default;

  // Centimetres per degree of latitude and per degree of longitude at the
  // given latitude (degrees) on the ellipsoid (a in metres, 1/f). The second
  // argument is not used. Returns 0.
  static int metresPerDegree(double latitudeDeg, double unused, double a, double invF,
                             double& latScale, double& lonScale);

  // An earth radius in the unit of a:
  //   0 equal-area sphere, 1 equal-volume sphere, 2 (a+b)/2, 3 sqrt(a*b),
  //   4 2ab/(a+b), 5 mean of the meridional and prime-vertical radii at the
  //   latitude, 6 their geometric mean.
  // Returns 0, or -1 for any other kind (radius untouched).
  static int earthRadius(int kind, double latitudeDeg, double a, double invF, double& radius);

  // sqrt(p*p + q*q) with shortcuts for very unequal magnitudes.
  static double safeHypot(double p, double q);
};

// The same as CCommonUtils::metresPerDegree. Returns 0.
int DegreeScaleAtLatitude(double latitudeDeg, double unused, double a, double invF, double& latScale,
                          double& lonScale);

// Centimetres per latitude unit of 5e-8 degree and per longitude unit of 1e-7
// degree at the latitude (in units of 5e-8 degree) on the ellipsoid of the
// given row of EllipsoidTable. The third argument is not used.
// Returns 0, or -1 when the row is not 0 to 20 (outputs untouched).
int UnitScaleAtLatitude(int ellipsoidRow, int32_t latitudeUnits, double unused, double& latScale,
                        double& lonScale);
