#include "vuzoZER_RT/depthtail/ShipTrack.h"

#include "vuzoZER_RT/geodesy/CommonUtils.h"
#include "vuzoZER_RT/geodesy/Geometry.h"
#include "vuzoZER_RT/common/NumericCast.h"
#include "vuzoZER_RT/geodesy/Projection.h"
#include "vuzoZER_RT/depthtail/UserObjs.h"

#include <Platform/Paths.h>
#include <Platform/SafeFile.h>
#include <vhall/le_bytes.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace shiptrack {

namespace {

// Both writers log under the depth tail's logger name, so their lines appear with the module's
// other output.
log4cplus::Logger trackLogger() { return log4cplus::Logger::getInstance("CDepthTail"); }

// The writers' temporary files: "<file>.locked" beside the file.
const char kTrackTemp[] = ".shipstrack.locked";
const char kIndexTemp[] = ".json.locked";
// The temporary name of a file; kTrackTemp and kIndexTemp are the endings this gives for the two
// file kinds, used to find leftovers.
std::string tempOf(const std::string& file) { return file + ".locked"; }

// Removes the temporary files that no process is writing (left by a run
// killed between its write and its rename; a writer holds the lock of its
// temporary file until the rename) from a folder the first time this process
// writes into it, with a warning for each.
void removeLeftoversOnce(const std::string& folder, const char* suffix) {
  static std::mutex mutex;
  // Shared by every writer and thread. The key joins folder and suffix with a newline, so a track
  // sweep and an index sweep of one folder are counted apart.
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // insert fails for a key already present, so each folder and suffix pair is swept at most once
    // per process, even when two writers reach it together.
    if (!swept.insert(folder + '\n' + suffix).second) return;
  }
  // Used only in the log text: it avoids a doubled slash when the folder already ends in '/', as
  // the track folder built by writeShipTrack does.
  const char* separator = !folder.empty() && folder.back() == '/' ? "" : "/";
  for (const std::string& name : platform::removeLeftovers(folder, suffix)) {
    LOG4CPLUS_WARN(trackLogger(), "CDepthTail: " << folder << separator << name
                                                 << ", a temporary file left by an earlier run, is removed");
  }
}

struct PointListDeleter {
  // Frees lists made by NewPointList and SimplifyLine through FreePointList, so every early return
  // in writeShipTrack releases them.
  void operator()(SPointList* list) const { FreePointList(list); }
};
using PointListPtr = std::unique_ptr<SPointList, PointListDeleter>;

// Truncation toward zero; false for a value that is not finite or does not fit.
bool truncToInt32(double v, int32_t& out) {
  // INT64_MIN lies outside the int32 range, so it can never be a real result and marks a NaN, an
  // infinity or an out-of-range value.
  constexpr int64_t kNoFit = INT64_MIN;
  const int64_t t = numcast::truncIn(v, INT32_MIN, INT32_MAX, kNoFit);
  if (t == kNoFit) return false;
  out = static_cast<int32_t>(t);
  return true;
}
// Floors before converting, so 12.9 gives 12 and -0.5 gives -1; the -1 passed in is also what a
// value that cannot convert gives back.
int32_t floorOrMinusOne(double v) { return numcast::toInt32(std::floor(v), -1); }

// "cannot <step> <file>: <reason>" for a failed safe write of file through temp.
std::string failureText(const platform::SafeWriteResult& r, const std::string& file, const std::string& temp) {
  // A failed rename concerns the final name and any earlier step the temporary one. EBUSY before
  // the rename means the temporary file's lock is held elsewhere.
  const bool renaming = std::strcmp(r.step, "rename") == 0;
  if (!renaming && r.error == EBUSY) return "cannot create " + temp + ": another process is writing it";
  return std::string("cannot ") + r.step + " " + (renaming ? file : temp) + ": " + std::strerror(r.error);
}

// One 16-byte point of the file from plane coordinates (cm).
void appendPoint(std::string& out, const SPoint2D& p, const SShipTrackJob& job) {
  // The plane coordinates were made as degrees times the job's scale, so dividing restores
  // degrees. Latitude 60.5 gives 60.5 × 2e7 = 1.21e9 units, inside int32; longitude uses 1e7
  // units, so 180 degrees gives 1.8e9. A zero scale makes the quotient infinite or NaN, and the
  // field becomes -1.
  const double latUnits = p.x / job.cmPerDegLat * 2e7;
  const double lonUnits = p.y / job.cmPerDegLon * 1e7;
  int32_t lat = -1, lon = -1, northing = -1, easting = -1;
  const bool latOk = truncToInt32(latUnits, lat);
  const bool lonOk = truncToInt32(lonUnits, lon);
  if (!latOk) lat = -1;
  if (!lonOk) lon = -1;
  double n = 0, e = 0;
  // The projection is given the truncated angles converted back to degrees, so northing and
  // easting match the stored latitude and longitude. Without both angles, a projection and a
  // transform returning 0, they stay -1.
  if (latOk && lonOk && job.projection != nullptr &&
      job.projection->transform(lat / 2e7, lon / 1e7, n, e) == 0) {
    northing = floorOrMinusOne(n);
    easting = floorOrMinusOne(e);
  }
  char b[16];
  // Each int32 is written as its unsigned bit pattern, little-endian, so -1 becomes FF FF FF FF.
  vhall::le::put_u32(b, static_cast<uint32_t>(lat));
  vhall::le::put_u32(b + 4, static_cast<uint32_t>(lon));
  vhall::le::put_u32(b + 8, static_cast<uint32_t>(northing));
  vhall::le::put_u32(b + 12, static_cast<uint32_t>(easting));
  out.append(b, sizeof b);
}

}  // namespace

// QFileInfo::baseName cuts at the first dot: "/raw/0002_line.v1.raw" gives "0002_line".
QString baseName(const QString& rawFileName) { return QFileInfo(rawFileName).baseName(); }

double meanSpeed(const std::vector<STrackPoint>& points, const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = points.size();
  if (n == 0) return 0.0;
  double sum = 0.0;
  double previous = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // A missing speed with no usable next fix keeps the previous point's value (0 for the first).
    // Example: stored speeds 100, missing and 200 at 0, 1 and 2 s, with 300 cm between the last
    // two fixes, give (100 + 300 + 200) / 3 = 200 cm/s.
    double speed = previous;
    if (points[i].speedCms <= kTrackMaxSpeed) {
      speed = points[i].speedCms;
    } else if (i + 1 < n) {
      const double dt = (points[i + 1].timeMs - points[i].timeMs) / 1000.0;
      // Two fixes of one time (or out of order) give no speed: keep the one before.
      if (dt > 0.0) speed = CCommonUtils::safeHypot(x[i + 1] - x[i], y[i + 1] - y[i]) / dt;
    }
    sum += speed;
    previous = speed;
  }
  return sum / static_cast<double>(n);
}

double meanCourse(const std::vector<STrackPoint>& points) {
  double mean = 0.0;
  int count = 0;
  for (const STrackPoint& p : points) {
    // A missing course is skipped and does not count toward the divisor.
    if (p.courseCentideg == kTrackCourseMissing) continue;
    double c = p.courseCentideg / 100.0;
    ++count;
    if (count == 1) {
      mean = c;
      continue;
    }
    // Moves the course onto the same side of the 0/360 seam as the mean. A mean of 350 and a
    // course of 10 become 350 and 370, which average to 360 instead of 180.
    if (mean < 90.0 && c > 270.0) c -= 360.0;
    if (mean > 270.0 && c < 90.0) c += 360.0;
    mean = (mean * (count - 1) + c) / count;
  }
  return mean;
}

int renameNoReplace(const std::string& from, const std::string& to) { return platform::renameNoReplace(from, to); }

int writeShipTrack(const SShipTrackJob& job) {
  const size_t count = job.points.size();
  // With no fixes nothing is written and nothing is logged.
  if (count == 0) return -1;
  LOG4CPLUS_INFO(trackLogger(), "WriteShipstrack size " << count << " ");
  // Every failure after this point logs its reason with the number of fixes lost and returns -1.
  auto fail = [&](const std::string& why) {
    LOG4CPLUS_ERROR(trackLogger(), "CDepthTail::writeShipstrack(): " << why << ": " << count
                                                                     << " track points dropped");
    return -1;
  };
  if (job.gridPath.empty()) return fail("no grid folder is set");

  PointListPtr line(NewPointList(static_cast<int32_t>(count)));
  if (!line) return fail("no memory for the point list");
  // The whole track in plane cm, with latitude on x and longitude on y. x and y keep an unthinned
  // copy, which meanSpeed needs for distances.
  std::vector<double> x(count), y(count);
  for (size_t i = 0; i < count; ++i) {
    x[i] = line->points[i].x = job.points[i].latitude * job.cmPerDegLat;
    y[i] = line->points[i].y = job.points[i].longitude * job.cmPerDegLon;
  }
  // Speed and course come from every fix before thinning, so the header does not depend on the
  // tolerance.
  const double speed = meanSpeed(job.points, x, y);
  const double course = meanCourse(job.points);
  PointListPtr thin(SimplifyLine(line.get(), job.tolerance));
  if (!thin) return fail("the track cannot be simplified");

  // cleanPath removes doubled separators and any trailing slash, so the added '/' ends the folder
  // exactly once.
  const QString folder = QDir::cleanPath(QString::fromStdString(job.gridPath) + QStringLiteral("/tracks")) + '/';
  // A folder that cannot be made is only warned about here; the write below then reports its own
  // failure.
  if (!platform::makePath(folder.toStdString())) qWarning().noquote() << "Failed to create " + folder;
  removeLeftoversOnce(folder.toStdString(), kTrackTemp);
  const std::string finalName = (folder + baseName(job.rawFileName) + QStringLiteral(".shipstrack")).toStdString();
  const std::string lockedName = tempOf(finalName);
  qDebug().noquote() << "Create track " + QString::fromStdString(lockedName);

  std::string bytes;
  // Room for the header of four int32 plus 16 bytes per kept point.
  bytes.reserve(16 + 16 * static_cast<size_t>(thin->n));
  char head[16];
  vhall::le::put_u32(head, 1);
  vhall::le::put_u32(head + 4, 1);
  // Two fixed values of 1, then the course in whole degrees and the speed in cm/s, both floored.
  vhall::le::put_u32(head + 8, static_cast<uint32_t>(floorOrMinusOne(course)));
  vhall::le::put_u32(head + 12, static_cast<uint32_t>(floorOrMinusOne(speed)));
  bytes.append(head, sizeof head);
  for (int32_t i = 0; i < thin->n; ++i) appendPoint(bytes, thin->points[i], job);

  const platform::SafeWriteResult written =
      platform::writeFileNoReplace(finalName, lockedName, bytes.data(), bytes.size());
  // A track of that name that already exists is kept and the call still returns 0; the new bytes
  // are not stored.
  if (written.error == EEXIST) {
    LOG4CPLUS_WARN(trackLogger(), "CDepthTail::writeShipstrack(): the ship track " << finalName
                                                                                    << " exists and is kept");
  } else if (!written) {
    return fail(failureText(written, finalName, lockedName));
  }
  return 0;
}

bool writeGeoJsonIndex(const std::vector<float>& edgePoints, const QString& rawFileName) {
  if (edgePoints.empty()) return false;
  // Only an absolute path that cleanPath leaves unchanged passes. The added ".." check also
  // rejects any ".." that cleaning leaves in place.
  const bool normalised = QDir::isAbsolutePath(rawFileName) && QDir::cleanPath(rawFileName) == rawFileName &&
                          !rawFileName.split(QLatin1Char('/')).contains(QStringLiteral(".."));
  if (!normalised) {
    LOG4CPLUS_WARN(trackLogger(), "CDepthTail::writeGeoJsonIndex(): raw file name \""
                                      << rawFileName.toStdString()
                                      << "\" is not an absolute normalised path: no index written");
    return false;
  }
  // The index goes in an "index" folder beside the raw file; mkdir creates only that last level.
  const QString folder = QFileInfo(rawFileName).absolutePath() + QStringLiteral("/index");
  if (!QFileInfo::exists(folder)) QDir().mkdir(folder);
  removeLeftoversOnce(folder.toStdString(), kIndexTemp);
  const std::string file = (folder + '/' + baseName(rawFileName) + QStringLiteral(".json")).toStdString();

  // One MultiPoint feature whose coordinates are the longitude, latitude pairs in the order they
  // were collected.
  CQELGeoJSON feature;
  feature.geometryType = CQELGeoJSON::MultiPoint;
  feature.coordinates = edgePoints;
  CUserObjs objects;
  objects.add(feature);
  const QByteArray document = objects.toGeoJson();
  const std::string temp = tempOf(file);
  // The index is rewritten whenever a raw file of its base name ends again
  // (a restart, 0002_line.raw after 0002_line.vhall): the new one replaces
  // it in one rename, and a link at its name is replaced, not written through.
  const platform::SafeWriteResult written =
      platform::writeFileReplace(file, temp, document.constData(), static_cast<size_t>(document.size()));
  if (!written) {
    // The additional Qt warning is issued only when the temporary file could not be created.
    if (std::strcmp(written.step, "create") == 0) qWarning("Couldn't open save file.");
    LOG4CPLUS_ERROR(trackLogger(), "CDepthTail::writeGeoJsonIndex(): " << failureText(written, file, temp) << ": "
                                                                         << edgePoints.size() / 2
                                                                         << " edge points dropped");
    return false;
  }
  return true;
}

}  // namespace shiptrack
