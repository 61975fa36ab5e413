// The ship-track and GeoJSON writers on their own: mean course and speed in
// the header, positions that cannot be computed, the no-replace rename, the
// checks of the index path, the index on a full disk and over what exists,
// the temporary files an earlier run left, the GeoJSON features and the
// user-object database (each case of the database in a process of its own).

#include "DepthTailTestSupport.h"

#include "vuzoZER_RT/depthtail/ShipTrack.h"
#include "vuzoZER_RT/depthtail/UserObjs.h"

#include <Platform/SafeFile.h>
#include <flock_holder/flock_holder.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <QtGlobal>

#include <log4cplus/initializer.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace depthtail_test;

namespace {

// Set up at file scope, so log4cplus is initialised before any test runs and shut down only when
// the process ends; the log captures the tests create rely on it.
log4cplus::Initializer gLogInit;

// ---- captured Qt messages ----
std::mutex gQtMutex;
// Filled by the handler and read by QtCapture. Both go through gQtMutex because Qt may call the
// handler from any thread.
std::vector<std::string> gQtMessages;
// Drops the message type and context and keeps only the text, so count() matches a message by its
// exact text at any level.
void captureQt(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> lock(gQtMutex);
  gQtMessages.push_back(text.toStdString());
}
// Captures Qt messages for as long as it lives. The constructor clears what earlier tests left
// before it installs the handler, so their messages never count. The destructor puts the previous
// handler back.
struct QtCapture {
  QtCapture() {
    std::lock_guard<std::mutex> lock(gQtMutex);
    gQtMessages.clear();
    previous = qInstallMessageHandler(captureQt);
  }
  ~QtCapture() { qInstallMessageHandler(previous); }
  // Counts only messages exactly equal to the text; each comparison adds its bool as 0 or 1.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(gQtMutex);
    int n = 0;
    for (const auto& m : gQtMessages) n += m == text;
    return n;
  }
  QtMessageHandler previous = nullptr;
};

// Scales that keep the arithmetic exact: 2^-14 degree of latitude is 100 cm.
constexpr double kStep = 1.0 / 16384;

// With 1638400 cm per degree of latitude, one kStep of latitude is 1638400 / 16384 = 100 cm
// exactly. The track of raw/line.vhall lands at grid/tracks/line.shipstrack, which is the path
// header() reads.
SShipTrackJob job(const TempFolder& tmp, const std::vector<STrackPoint>& points) {
  SShipTrackJob j;
  j.points = points;
  j.cmPerDegLat = 1638400;
  j.cmPerDegLon = 1e7;
  j.gridPath = tmp.file("grid");
  j.rawFileName = QString::fromStdString(tmp.file("raw/line.vhall"));
  return j;
}
// The time is in milliseconds. The third field is fixed at 10.0 for every point.
STrackPoint at(int64_t timeMs, double lat, int32_t speed, int32_t course) {
  return STrackPoint{timeMs, lat, 10.0, speed, course};
}
// Keeps the first four int32 values of the track file; the tests read [2] as the mean course and
// [3] as the mean speed. resize pads with zeros if the file is shorter, so a short file fails the
// comparison instead of reading out of range.
std::vector<int32_t> header(const TempFolder& tmp) {
  std::vector<int32_t> v = int32sOf(readText(tmp.file("grid/tracks/line.shipstrack")));
  v.resize(4);
  return v;
}

// Courses are in hundredths of a degree and the header mean is in whole degrees. Later courses are
// shifted by 360 toward the first. For 350 then 10, the 10 becomes 370 and the mean is (350 + 370)
// / 2 = 360. For 10 then 350, the 350 becomes -10 and the mean is 0.
TEST(ShipTrackHeader, MeanCourseAcrossNorth) {
  struct Case {
    std::vector<int32_t> courses;
    int32_t mean;
  };
  const Case cases[] = {
      {{35000, 1000}, 360},             // 10 is moved to 370
      {{1000, 35000}, 0},               // 350 is moved to -10
      {{kTrackCourseMissing, 9000}, 90},  // a missing course does not count
      {{kTrackCourseMissing, kTrackCourseMissing}, 0},
      {{9000, 18000, 27000}, 180},
  };
  for (const Case& c : cases) {
    TempFolder tmp;
    std::vector<STrackPoint> points;
    // Points are one second and 1e-3 degree apart with a stored speed of 100; only the course
    // varies between cases.
    for (size_t i = 0; i < c.courses.size(); ++i) points.push_back(at(1000 * i, 50.0 + 1e-3 * i, 100, c.courses[i]));
    ASSERT_EQ(shiptrack::writeShipTrack(job(tmp, points)), 0);
    // Only the first two courses are printed, which is enough to tell the cases apart.
    EXPECT_EQ(header(tmp)[2], c.mean) << c.courses[0] << " " << c.courses[1];
  }
}

// Speeds are in cm/s and 65535 marks an unknown speed. In the computed case the steps of 100 cm
// and 200 cm, each over 1 s, give 100 and 200, and the last point repeats 200: (100 + 200 + 200) /
// 3 truncates to 166. When the first step has no time, that point counts 0: (0 + 100 + 100) / 3 =
// 66.
TEST(ShipTrackHeader, MeanSpeedFillsUnknownSpeedsFromTheTrack) {
  const int32_t unknown = 65535;
  struct Case {
    const char* what;
    std::vector<int64_t> timesMs;
    std::vector<double> lats;
    std::vector<int32_t> speeds;
    int32_t mean;
  };
  const Case cases[] = {
      {"stored", {0, 1000, 2000}, {50.0, 50 + kStep, 50 + 2 * kStep}, {300, 400, 65000}, 21900},
      {"computed, the last repeats", {0, 1000, 2000}, {50.0, 50 + kStep, 50 + 3 * kStep}, {unknown, unknown, unknown},
       166},
      {"equal times keep the speed before", {0, 1000, 1000, 2000}, {50.0, 50 + kStep, 50 + kStep, 50 + 2 * kStep},
       {unknown, unknown, unknown, unknown}, 100},
      {"a first fix without a time step", {0, 0, 1000}, {50.0, 50 + kStep, 50 + 2 * kStep},
       {unknown, unknown, unknown}, 66},
  };
  // Each case writes into a fresh TempFolder, so no case finds the previous case's track file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder tmp;
    std::vector<STrackPoint> points;
    for (size_t i = 0; i < c.timesMs.size(); ++i) points.push_back(at(c.timesMs[i], c.lats[i], c.speeds[i], 0));
    ASSERT_EQ(shiptrack::writeShipTrack(job(tmp, points)), 0);
    // The mean is an integer, so 21900 is exactly (300 + 400 + 65000) / 3.
    EXPECT_EQ(header(tmp)[3], c.mean);
  }
}

// Two points give 12 int32 values: a header of 4, then 4 per point. With both scales zero, every
// point value is expected to be -1.
TEST(ShipTrackPoints, PositionsThatCannotBeComputedAreMinusOne) {
  TempFolder tmp;
  SShipTrackJob j = job(tmp, {at(0, 50.0, 100, 0), at(1000, 50.001, 100, 0)});
  j.cmPerDegLat = 0;  // no scale
  j.cmPerDegLon = 0;
  ASSERT_EQ(shiptrack::writeShipTrack(j), 0);
  const std::vector<int32_t> v = int32sOf(readText(tmp.file("grid/tracks/line.shipstrack")));
  ASSERT_EQ(v.size(), 12u);
  EXPECT_EQ(std::vector<int32_t>(v.begin() + 4, v.end()), std::vector<int32_t>(8, -1));

  // Scales but no projection: the geographic fields stay, the projected are -1.
  SShipTrackJob k = job(tmp, {at(0, 50.0, 100, 0), at(1000, 50.001, 100, 0)});
  // A second raw name writes other.shipstrack, so this check reads a file apart from the first
  // case's.
  k.rawFileName = QString::fromStdString(tmp.file("raw/other.vhall"));
  ASSERT_EQ(shiptrack::writeShipTrack(k), 0);
  const std::vector<int32_t> w = int32sOf(readText(tmp.file("grid/tracks/other.shipstrack")));
  ASSERT_EQ(w.size(), 12u);
  // Only the first point's four values are checked: the two geographic ones are filled and the two
  // projected ones stay -1.
  EXPECT_EQ(std::vector<int32_t>(w.begin() + 4, w.begin() + 8), (std::vector<int32_t>{1000000000, 100000000, -1, -1}));
}

// An empty point list and an empty grid path both return -1. With the empty path, nothing is
// created, not even the test's grid folder.
TEST(ShipTrackPoints, NothingToWriteOrNoGridFolder) {
  TempFolder tmp;
  EXPECT_EQ(shiptrack::writeShipTrack(job(tmp, {})), -1);
  SShipTrackJob j = job(tmp, {at(0, 50.0, 100, 0), at(1000, 50.001, 100, 0)});
  j.gridPath.clear();  // never "/tracks/" at the root
  EXPECT_EQ(shiptrack::writeShipTrack(j), -1);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp.file("grid"))));
}

// Returns an errno value rather than throwing. With EEXIST both files keep their bytes; with 0 the
// source name is gone and its bytes are at the target.
TEST(ShipTrackFile, RenameNeverReplaces) {
  TempFolder tmp;
  const std::string from = tmp.write("new", "new bytes");
  const std::string to = tmp.write("old", "old bytes");
  EXPECT_EQ(shiptrack::renameNoReplace(from, to), EEXIST);
  EXPECT_EQ(readText(to), "old bytes");
  EXPECT_EQ(readText(from), "new bytes");
  const std::string free = tmp.file("free");
  EXPECT_EQ(shiptrack::renameNoReplace(from, free), 0);
  EXPECT_EQ(readText(free), "new bytes");
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(from)));
}

// The folders are dropped and the name is cut at its first dot, not its last; a bare name without
// a dot comes back as it is.
TEST(ShipTrackFile, BaseNameEndsAtTheFirstDot) {
  EXPECT_EQ(shiptrack::baseName("/data/raw/a.b.c"), "a");
  EXPECT_EQ(shiptrack::baseName("/data/raw/0001_line.vhall"), "0001_line");
  EXPECT_EQ(shiptrack::baseName("0001_line"), "0001_line");
}

// ---- the GeoJSON index ----

TEST(GeoJsonIndex, RawFileNameMustBeAbsoluteAndNormalised) {
  TempFolder tmp;
  // The edge is a flat list of float pairs; this single pair is read back as the point [10.5,
  // 59.5].
  const std::vector<float> edge{10.5f, 59.5f};
  // raw/sub exists, so the ".." name points to a real place; it is refused for its form, not
  // because a folder is missing.
  QDir().mkpath(QString::fromStdString(tmp.file("raw/sub")));
  const std::string refused[] = {"raw/line.vhall", tmp.path() + "/raw/sub/../line.vhall",
                                 tmp.path() + "/raw//line.vhall", tmp.path() + "/raw/./line.vhall", ""};
  for (const std::string& name : refused) {
    EXPECT_FALSE(shiptrack::writeGeoJsonIndex(edge, QString::fromStdString(name))) << name;
  }
  // None of the refused names may create the index folder beside the raw file.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp.file("raw/index"))));
  EXPECT_FALSE(shiptrack::writeGeoJsonIndex({}, QString::fromStdString(tmp.file("raw/line.vhall"))));
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp.file("raw/index")))) << "no points, no folder";
  EXPECT_TRUE(shiptrack::writeGeoJsonIndex(edge, QString::fromStdString(tmp.file("raw/line.vhall"))));
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(tmp.file("raw/index/line.json"))));
}

// Writes that would make a file larger than the limit fail while the guard
// lives (EFBIG, as a full disk fails them).
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored, so a write past the limit fails with EFBIG instead of killing the process.
  // Only the soft limit is lowered, and the old limits are kept for the destructor.
  explicit FileSizeLimit(rlim_t bytes) {
    m_handler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_previous);
    rlimit limited = m_previous;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Restores the limit and then the signal handler, the reverse of the constructor.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_previous);
    std::signal(SIGXFSZ, m_handler);
  }

 private:
  rlimit m_previous{};
  void (*m_handler)(int) = SIG_DFL;
};

// Each run has 400 points of two floats, far more than the 1024-byte limit allows, so the write
// must fail. It runs once with an earlier index at the name and once without.
TEST(GeoJsonIndex, FailedWriteLeavesWhatExistedAndNoPartOfAFile) {
  std::vector<float> edge;
  for (int i = 0; i < 400; ++i) edge.insert(edge.end(), {10.5f + i * 1e-4f, 59.5f});  // well over 1 kB
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "an earlier index of the name" : "no index yet");
    TempFolder tmp;
    chain_test::LogCapture log("CDepthTail");
    QDir().mkpath(QString::fromStdString(tmp.file("raw/index")));
    const std::string index = tmp.file("raw/index/line.json");
    const std::string before = "{\"features\": [], \"type\": \"FeatureCollection\"}";
    // The earlier index is a valid, empty FeatureCollection whose exact text must survive the
    // failed write.
    if (earlier) tmp.write("raw/index/line.json", before);
    bool written = true;
    {
      // The limit lives only around the write, so the test's own reads and the TempFolder cleanup
      // are not limited.
      FileSizeLimit full(1024);
      written = shiptrack::writeGeoJsonIndex(edge, QString::fromStdString(tmp.file("raw/line.vhall")));
    }
    EXPECT_FALSE(written);
    if (earlier) {
      EXPECT_EQ(readText(index), before);
    } else {
      EXPECT_FALSE(platform::existsNoFollow(index));
    }
    EXPECT_FALSE(platform::existsNoFollow(index + ".locked"));
    // The ERROR counts the dropped edge points (400), not the floats (800).
    EXPECT_EQ(log.count(log4cplus::ERROR_LOG_LEVEL, "400 edge points dropped"), 1);
  }
}

// The index is rewritten: an index of that name (an earlier raw file of the
// base name) is replaced, and a link planted at its name is replaced itself,
// its target untouched.
TEST(GeoJsonIndex, WhatExistsAtTheIndexPathIsReplacedNeverWrittenThrough) {
  // In the link case, the index name is a symlink to a file outside the index folder.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link planted at the index path" : "the index of an earlier file of that name");
    TempFolder tmp;
    chain_test::LogCapture log("CDepthTail");
    QDir().mkpath(QString::fromStdString(tmp.file("raw/index")));
    const std::string target = tmp.write("elsewhere", "not an index");
    const std::string index = tmp.file("raw/index/line.json");
    if (link) {
      ASSERT_EQ(::symlink(target.c_str(), index.c_str()), 0);
    } else {
      tmp.write("raw/index/line.json", "earlier index");
    }
    EXPECT_TRUE(shiptrack::writeGeoJsonIndex({10.5f, 59.5f}, QString::fromStdString(tmp.file("raw/line.vhall"))));
    // The link's target keeps its text, so the index was not written through the link.
    EXPECT_EQ(readText(target), "not an index");
    struct stat st {};
    // lstat, not stat, so the entry at the index path is examined and not what a link points to.
    ASSERT_EQ(::lstat(index.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(indexPoints(index), (QJsonArray{QJsonArray{10.5, 59.5}}));
    EXPECT_FALSE(platform::existsNoFollow(index + ".locked"));
    EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, ""), 0);
  }
}

// A ".locked" file that no process is writing (an earlier run was killed
// between its write and its rename) goes when this process first writes
// into that folder, whatever its time; one that another process holds (its
// write on its way), a link of that name and other files stay.
TEST(LeftoverTemporaries, RemovedAtTheFirstWriteIntoTheFolder) {
  TempFolder tmp;
  chain_test::LogCapture log("CDepthTail");
  QDir().mkpath(QString::fromStdString(tmp.file("grid/tracks")));
  QDir().mkpath(QString::fromStdString(tmp.file("raw/index")));
  const std::time_t now = std::time(nullptr);
  // Writes "left" into the file and sets both its access and modification times. Entry [0] of the
  // timespec array is the access time and [1] the modification time.
  const auto plant = [&](const std::string& name, std::time_t modified) {
    const std::string path = tmp.write(name, "left");
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  };
  // One leftover is an hour old and the other an hour in the future; both must go, so age plays no
  // part.
  const std::string leftovers[] = {plant("grid/tracks/0001_line.shipstrack.locked", now - 3600),
                                   plant("raw/index/0001_line.json.locked", now + 3600)};
  const std::string held[] = {plant("grid/tracks/0002_line.shipstrack.locked", now - 3600),
                              plant("raw/index/0002_line.json.locked", now + 3600)};
  // Also kept are a track suffix in the index folder, an index suffix in the tracks folder, and a
  // plain .json file.
  const std::string kept[] = {held[0], held[1], plant("raw/index/0003_line.shipstrack.locked", now - 3600),
                              plant("grid/tracks/0003_line.json.locked", now - 3600),
                              plant("raw/index/0003_line.json", now - 3600)};
  const std::string target = plant("elsewhere", now - 3600);
  const std::string link = tmp.file("raw/index/0004_line.json.locked");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The holders put an flock on the 0002 files. A lock taken on a separate open of the file
  // conflicts with the writer's own lock even within one process.
  flock_holder::Holder trackWriter(held[0]), indexWriter(held[1]);
  ASSERT_TRUE(trackWriter.holding() && indexWriter.holding());

  // One write into each folder is what triggers the cleanup of that folder.
  ASSERT_EQ(shiptrack::writeShipTrack(job(tmp, {at(0, 50.0, 100, 0), at(1000, 50.001, 100, 0)})), 0);
  EXPECT_TRUE(shiptrack::writeGeoJsonIndex({10.5f, 59.5f}, QString::fromStdString(tmp.file("raw/line.vhall"))));
  for (const std::string& path : leftovers) {
    EXPECT_FALSE(platform::existsNoFollow(path)) << path;
    EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, path + ", a temporary file left by an earlier run, is removed"), 1)
        << path;
  }
  for (const std::string& path : kept) EXPECT_TRUE(platform::existsNoFollow(path)) << path;
  // The held files keep their bytes, so they were not emptied or rewritten.
  for (const std::string& path : held) EXPECT_EQ(readText(path), "left") << path;
  EXPECT_TRUE(platform::existsNoFollow(link));
  EXPECT_EQ(readText(target), "left");
  EXPECT_TRUE(platform::existsNoFollow(tmp.file("grid/tracks/line.shipstrack")));
  EXPECT_TRUE(platform::existsNoFollow(tmp.file("raw/index/line.json")));
}

// A writer that finds its ".locked" name held by another process writes no
// file and logs an ERROR; the other process's file stays as it is.
TEST(LeftoverTemporaries, AFileAnotherProcessWritesIsLeftToIt) {
  // The writer's own ".locked" name is held: the track writer returns -1 and the index writer
  // returns false.
  for (const bool track : {true, false}) {
    SCOPED_TRACE(track ? "ship track" : "GeoJSON index");
    TempFolder tmp;
    chain_test::LogCapture log("CDepthTail");
    const std::string file = tmp.file(track ? "grid/tracks/line.shipstrack" : "raw/index/line.json");
    // Creates the final file's folder, so the writer fails on the held name and not on a missing
    // folder.
    QDir().mkpath(QFileInfo(QString::fromStdString(file)).absolutePath());
    const std::string temp = tmp.write(track ? "grid/tracks/line.shipstrack.locked" : "raw/index/line.json.locked",
                                       "theirs");
    flock_holder::Holder writer(temp);
    ASSERT_TRUE(writer.holding());
    if (track) {
      EXPECT_EQ(shiptrack::writeShipTrack(job(tmp, {at(0, 50.0, 100, 0), at(1000, 50.001, 100, 0)})), -1);
    } else {
      EXPECT_FALSE(shiptrack::writeGeoJsonIndex({10.5f, 59.5f}, QString::fromStdString(tmp.file("raw/line.vhall"))));
    }
    EXPECT_EQ(log.count(log4cplus::ERROR_LOG_LEVEL, "cannot create " + temp + ": another process is writing it"), 1);
    EXPECT_EQ(readText(temp), "theirs");
    EXPECT_FALSE(platform::existsNoFollow(file));
  }
}

// Coordinates are a flat list of floats. A polygon becomes one ring of pairs, a point keeps only
// its first pair (the 9, 9 is dropped), and a feature without a geometry is left out and logs
// "Unsupported type".
TEST(UserObjs, FeaturesOfEveryGeometry) {
  QtCapture qt;
  CUserObjs objects;
  CQELGeoJSON polygon;
  polygon.geometryType = CQELGeoJSON::Polygon;
  polygon.coordinates = {1, 2, 3, 4, 5, 6};
  polygon.colour = "#ff0000";
  polygon.COGS_ID = 7;
  CQELGeoJSON point;
  point.geometryType = CQELGeoJSON::Point;
  point.coordinates = {1.5f, 2.5f, 9, 9};
  point.colour = "#00ff00";
  point.timestamp = "2024-01-02T03:04:05";
  point.extraProperties = {{"name", "buoy"}};
  CQELGeoJSON line;
  line.geometryType = CQELGeoJSON::LineString;
  line.coordinates = {1, 2, 3, 4, 5};  // a trailing single value is not a pair
  CQELGeoJSON none;  // no geometry
  for (const CQELGeoJSON* f : {&polygon, &point, &line, &none}) objects.add(*f);
  EXPECT_TRUE(objects.modified());

  const QJsonArray features = QJsonDocument::fromJson(objects.toGeoJson()).object().value("features").toArray();
  // Four features were added; only three have a geometry that can be written.
  ASSERT_EQ(features.size(), 3);
  EXPECT_EQ(qt.count("Unsupported type"), 1);
  auto geometryOf = [&](int i) { return features[i].toObject().value("geometry").toObject(); };
  auto propertiesOf = [&](int i) { return features[i].toObject().value("properties").toObject(); };
  EXPECT_EQ(geometryOf(0), (QJsonObject{{"type", "Polygon"}, {"coordinates", QJsonArray{QJsonArray{
                                                                              QJsonArray{1, 2}, QJsonArray{3, 4},
                                                                              QJsonArray{5, 6}}}}}));
  // COGS_ID is written as a string. The polygon's colour goes under "stroke" and the point's under
  // "marker-color"; the polygon has no timestamp key.
  EXPECT_EQ(propertiesOf(0), (QJsonObject{{"COGS_ID", "7"}, {"stroke", "#ff0000"}}));
  EXPECT_EQ(geometryOf(1), (QJsonObject{{"type", "Point"}, {"coordinates", QJsonArray{1.5, 2.5}}}));
  // The point's COGS_ID was never set and comes out as "0". Its extra properties sit beside the
  // fixed ones.
  EXPECT_EQ(propertiesOf(1), (QJsonObject{{"COGS_ID", "0"},
                                          {"marker-color", "#00ff00"},
                                          {"timestamp", "2024-01-02T03:04:05"},
                                          {"name", "buoy"}}));
  EXPECT_EQ(geometryOf(2), (QJsonObject{{"type", "LineString"}, {"coordinates", QJsonArray{QJsonArray{1, 2},
                                                                                         QJsonArray{3, 4}}}}));
}

TEST(UserObjs, SaveChecksBeforeItEmptiesTheFile) {
  QtCapture qt;
  TempFolder tmp;
  const std::string existing = tmp.write("index.json", "kept");
  CUserObjs empty;
  // Saving no features fails, and the existing file keeps its text, so the check comes before the
  // file is opened for writing.
  EXPECT_FALSE(empty.save(QString::fromStdString(existing)));
  EXPECT_EQ(readText(existing), "kept");

  CUserObjs objects;
  CQELGeoJSON f;
  f.geometryType = CQELGeoJSON::MultiPoint;
  f.coordinates = {1, 2};
  objects.add(f);
  // The folder does not exist, so the open fails with the Qt message, and the objects stay
  // modified.
  EXPECT_FALSE(objects.save(QString::fromStdString(tmp.file("missing/index.json"))));
  EXPECT_EQ(qt.count("Couldn't open save file."), 1);
  EXPECT_TRUE(objects.modified());
  // A successful save clears modified.
  EXPECT_TRUE(objects.save(QString::fromStdString(existing)));
  EXPECT_FALSE(objects.modified());
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(readText(existing))).object().value("type").toString(),
            "FeatureCollection");
}

// ---- the user-object database: its first open is once per process ----

// 0 when open() gives `expected` twice, the second time after the file's
// presence changed.
int openTwiceResult(bool fileAtFirst, bool expected) {
  // Exit codes: 3 when the setup fails, 1 or 2 when the first or second open differs from
  // expected, 4 when foreign keys are off, 5 when a failed open created the file.
  TempFolder tmp;
  // The database path is built from ProgramData, so it is pointed into the temporary folder.
  setenv("ProgramData", tmp.path().c_str(), 1);
  const std::string folder = tmp.path() + "/Varnholt/vqel/";
  QDir().mkpath(QString::fromStdString(folder));
  const std::string file = folder + "userobjects.sqlite";
  if (fileAtFirst) {
    // Built on its own connection name, so the connection that CUserObjDB opens, queried below as
    // "vtgpl", is not this one.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "maker");
    db.setDatabaseName(QString::fromStdString(file));
    if (!db.open() || !QSqlQuery(db).exec("create table t(x integer)")) return 3;
  }
  CUserObjDB userObjects;
  if (userObjects.open() != expected) return 1;
  if (fileAtFirst) {
    // Passing false to database() looks up the existing connection without opening it again.
    QSqlQuery query(QSqlDatabase::database("vtgpl", false));
    if (!query.exec("PRAGMA foreign_keys") || !query.next() || query.value(0).toInt() != 1) return 4;
    std::remove(file.c_str());
  } else {
    if (QFileInfo::exists(QString::fromStdString(file))) return 5;  // never created
    // An empty file now sits at the path, yet the second open must still report the first result.
    tmp.write("Varnholt/vqel/userobjects.sqlite", "");
  }
  return userObjects.open() != expected ? 2 : 0;
}
// _Exit ends the child without running atexit handlers or static destructors, so only the exit
// code carries the result.
void openTwice(bool fileAtFirst, bool expected) { std::_Exit(openTwiceResult(fileAtFirst, expected)); }

TEST(UserObjDB, OpenReportsTheFirstAttemptEveryTime) {
  // The threadsafe style runs each death test in a freshly started process, so each first open
  // really is the first in its process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any stderr; only the exit code is checked.
  EXPECT_EXIT(openTwice(false, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(openTwice(true, true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
