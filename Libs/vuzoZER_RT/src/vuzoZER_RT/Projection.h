#pragma once
// The process-wide map projection: geographic latitude and longitude (degrees)
// to the survey's projected coordinates, through PROJ.
//
// The projection file "qel_projv6.txt" holds three lines: a tag line (not
// interpreted), the source CRS and the target CRS, each in any form that
// proj_create_crs_to_crs accepts. The default file in the data folder
// transforms EPSG:4326 to Mercator in centimetres on WGS 84.
//
// Every use of the PROJ context and transformation is serialised by one
// process-wide mutex. Typical use by the start-wait job:
//
//   CProjection* proj = CProjection::getInstance();
//   proj->setProjectionFilePath(file);
//   proj->readProjectionFile(file);
//   if (proj->createTransform() != 0) { ... report ... }
//
// and by the depth computation, once per ping (one lock, one PROJ call):
//
//   proj->transformMany(lat, sizeof(S), lon, sizeof(S), n, north, 8, east, 8);
//
// The constructor is public so that tests and tools can build an instance of
// their own from a file of their choosing; the running system uses getInstance.

#include <proj.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

class CProjection {
 public:
  // The process-wide instance. The first call creates it (PROJ context with the
  // data folder's "proj4" folder on the search path), writes the default
  // projection file into the data folder when none is there, reads it and
  // builds the transformation. Thread-safe; the instance is never destroyed.
  // A file that cannot be tested (other than for its absence) is logged as an
  // ERROR and left as it is; the instance then has no transformation until
  // the start-wait job builds one from the survey's file.
  static CProjection* getInstance();

  // Name of the projection file in the data folder and in each survey folder.
  static const char* const kProjectionFileName;  // "qel_projv6.txt"

  // Creates the PROJ context (network access off) with an empty set-up and no
  // transformation.
  CProjection();
  virtual ~CProjection();

  CProjection(const CProjection&) = delete;
  CProjection& operator=(const CProjection&) = delete;

  // Writes the default projection file into the data folder when none is
  // there (an existing file, and one that cannot be tested, is left
  // untouched; the latter is logged as an ERROR), sets the projection file path
  // to it, reads it and builds the transformation. The outcome of the build is
  // not passed on (see isValid).
  void ensureProjectionFile();

  // Reads the source and target CRS texts from lines 2 and 3 of the file.
  // Whole lines are read; a trailing CR and LF are stripped, so long WKT
  // definitions and files written on Windows work. A line missing from the
  // file gives an empty text. When the path is not a regular file that can be
  // opened and read, both texts keep their values. Windows-style paths go
  // through the platform path mapping.
  void readProjectionFile(const std::string& path);

  // Builds the transformation from the source CRS to the target CRS (axis
  // order longitude, latitude in; easting, northing out), replacing the
  // previous one. 0 on success, -1 otherwise (then there is no transformation
  // until the next successful build).
  int createTransform();

  // Projects one position. 0 on success; -1 when there is no transformation,
  // the result is not finite or PROJ raised an exception: then both outputs
  // are HUGE_VAL. Holds the mutex for one proj_trans call; allocates nothing.
  int transform(double latitude, double longitude, double& northing, double& easting);

  // Projects count positions with one lock and one proj_trans_generic call.
  // Inputs and outputs are read and written with the given byte strides (so
  // the fields of an array of records can be passed directly); an output may
  // be the same array as the input of its own axis (northings = latitudes,
  // eastings = longitudes), never of the other one.
  // Returns the number of positions that could not be transformed (0 when all
  // were); their outputs are HUGE_VAL. Returns -1 when there is no
  // transformation or PROJ raised an exception: then every output is HUGE_VAL.
  int transformMany(const double* latitudes, std::size_t latitudeStride, const double* longitudes,
                    std::size_t longitudeStride, std::size_t count, double* northings,
                    std::size_t northingStride, double* eastings, std::size_t eastingStride);

  // Contiguous arrays of count values each.
  int transformMany(const double* latitudes, const double* longitudes, std::size_t count,
                    double* northings, double* eastings);

  // A transformation exists.
  bool isValid() const { return valid.load(); }

  // The projection file path; the start-wait job sets it to the survey's
  // projection file before it reads the file.
  void setProjectionFilePath(const std::string& path);
  std::string projectionFilePath() const;

  // The CRS texts as read from the projection file.
  std::string sourceCrs() const;
  std::string targetCrs() const;

 private:
  static std::mutex& projectionMutex();
  // Destroys the transformation; the caller holds the mutex.
  void dropTransformLocked();

  PJ_CONTEXT* context = nullptr;
  PJ* transformation = nullptr;
  std::string projFilePath;
  std::atomic<bool> valid{false};
  std::string sourceText;
  std::string targetText;
};
