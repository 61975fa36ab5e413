#pragma once
// Ship tracks and GeoJSON index of one raw-data file.
//
// The ship track "<grid>/tracks/<base>.shipstrack" (little-endian int32):
//   1, 1, mean course (degrees, floored), mean speed (cm/s, floored),
//   then 16 bytes per point of the thinned track: latitude in 5e-8 degree,
//   longitude in 1e-7 degree, northing and easting (projection units, floored).
// The GeoJSON index "<raw folder>/index/<base>.json": one MultiPoint feature
// with the coverage edge points of the file.
//
// Both are written as "<name>.locked" (created afresh, links not followed,
// readable by no other user until complete, under a lock held until the
// rename), synced, and then renamed, so that a failed write leaves no part of
// a file. A "<name>.locked" that another process is writing is left to it,
// and a lock the writer cannot have at once is not waited for: that file is
// not written (an ERROR).
// The rename never replaces an existing track of that name; it replaces the
// index of that name (the index is rewritten for each raw file of its name),
// and a link at the index's name is replaced itself, not written through.
// The first write of the process into a folder removes the ".locked" files
// there that no process is writing (left by a run killed between a write and
// its rename), whatever their times.
//
// <base> is the raw file's name without folder and without everything from
// its first ".".

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

class CProjection;

// One accepted vessel fix.
struct STrackPoint {
  int64_t timeMs = 0;          // header seconds × 1000 + nanoseconds ÷ 1e6
  double latitude = 0;         // degrees
  double longitude = 0;        // degrees
  int32_t speedCms = 0;        // cm/s; above kTrackMaxSpeed: missing
  int32_t courseCentideg = 0;  // hundredths of a degree; kTrackCourseMissing: missing
};

constexpr int32_t kTrackMaxSpeed = 65000;  // a stored speed above it is missing
constexpr int32_t kTrackCourseMissing = 65535;
constexpr int32_t kTrackValueMissing = 65535;  // stored for a speed or course that is not known

// Everything one ship-track write needs, taken from the depth tail at the end
// of a raw-data file.
struct SShipTrackJob {
  std::vector<STrackPoint> points;
  double cmPerDegLat = 0;  // at the last valid fix
  double cmPerDegLon = 0;
  int32_t tolerance = 500;   // simplification tolerance, cm
  std::string gridPath;      // folder below which "tracks/" is written
  QString rawFileName;       // "/" separators
  CProjection* projection = nullptr;
};

namespace shiptrack {

// The file name without folder and without everything from its first ".".
QString baseName(const QString& rawFileName);

// Mean of the per-point speeds (cm/s): the stored speed unless it is missing,
// else the distance to the next point (x, y in cm) over the time to it; the
// last point, and a point whose time step is not positive, take the speed
// value of the point before (0 for the first).
double meanSpeed(const std::vector<STrackPoint>& points, const std::vector<double>& x,
                 const std::vector<double>& y);
// Running mean of the known courses in degrees, each course first moved next
// to the mean (below 90 against above 270: -360; the other way: +360); 0
// without a course. Not brought back into 0..360.
double meanCourse(const std::vector<STrackPoint>& points);

// Moves from to to unless something exists at to (platform::renameNoReplace).
// 0 on success, else the errno (EEXIST when to exists).
int renameNoReplace(const std::string& from, const std::string& to);

// Writes the ship track. 0 when written, or when a track of that name exists
// (kept, with a warning; the new one is deleted); -1 when there are no points,
// or when a step fails: then the points are dropped with an ERROR line. A
// position that cannot be computed (zero scale, no projection) is written as
// -1 in each field concerned.
int writeShipTrack(const SShipTrackJob& job);

// Writes the index of the edge points (longitude, latitude pairs) beside the
// raw file. Nothing without points. The raw file name must be absolute and
// normalised, without "..": otherwise a warning and no file. An index of that
// name that exists is replaced; a failed write is an ERROR and leaves what
// existed. Whether a file was written.
bool writeGeoJsonIndex(const std::vector<float>& edgePoints, const QString& rawFileName);

}  // namespace shiptrack
