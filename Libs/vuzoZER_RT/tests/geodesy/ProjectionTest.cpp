// CProjection against cs2cs (PROJ's command-line tool) as the oracle.

#include "vuzoZER_RT/geodesy/Projection.h"
#include "vuzoZER_RT/geodesy/ProjectionAhead.h"
#include "vuzoZER_RT/common/HelperThread.h"

#include <gtest/gtest.h>
#include <log_capture/log_capture.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kMercatorCm = "+proj=merc +units=cm +ellps=WGS84";
const char* const kDefaultFile = "<QEL_Projection>\nEPSG:4326\n+proj=merc +units=cm +ellps=WGS84\n";

struct LatLon {
  double lat;
  double lon;
};

// Positions around the survey areas the system meets, both hemispheres.
const std::vector<LatLon> kPositions = {
    {0.0, 0.0}, {54.0, 10.0}, {53.5432101, 8.1234567}, {-33.9, 18.4}, {60.0, 5.0}, {47.123, 9.987},
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string runCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, got);
  return out;
}

// cs2cs with geographic input in latitude, longitude order; the output is
// easting, northing for the projected CRSs used here.
std::vector<std::pair<double, double>> cs2cs(const std::string& source, const std::string& target,
                                             const std::vector<LatLon>& points, const fs::path& dir) {
  const std::string input = (dir / "cs2cs_in.txt").string();
  {
    std::ofstream out(input);
    out.precision(12);
    for (const auto& p : points) out << p.lat << ' ' << p.lon << '\n';
  }
  std::string command = "cs2cs -f %.6f '" + source + "' ";
  command += target.rfind('+', 0) == 0 ? "+to " + target : "'" + target + "'";
  command += " < '" + input + "'";
  std::istringstream lines(runCommand(command));
  std::vector<std::pair<double, double>> result;
  double e, n, z;
  while (lines >> e >> n >> z) result.emplace_back(e, n);
  return result;
}

// A data folder of its own for each test: ProgramData points at a fresh
// temporary folder holding "Varnholt/vqel/".
class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/geodesy_projXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    dataFolder = root / "Varnholt" / "vqel";
    fs::create_directories(dataFolder);
    ::setenv("ProgramData", root.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string projectionFileIn(const fs::path& folder, const std::string& content) {
    const std::string path = (folder / CProjection::kProjectionFileName).string();
    writeFile(path, content);
    return path;
  }

  // Every position transforms and matches the oracle to 1e-4 of a unit.
  void expectMatchesOracle(CProjection& proj, const std::string& source, const std::string& target) {
    const auto expected = cs2cs(source, target, kPositions, root);
    ASSERT_EQ(expected.size(), kPositions.size()) << "cs2cs gave no result for " << target;
    for (size_t i = 0; i < kPositions.size(); ++i) {
      double northing = 0, easting = 0;
      ASSERT_EQ(proj.transform(kPositions[i].lat, kPositions[i].lon, northing, easting), 0) << i;
      EXPECT_NEAR(easting, expected[i].first, 1e-4) << "position " << i;
      EXPECT_NEAR(northing, expected[i].second, 1e-4) << "position " << i;
    }
  }

  fs::path root;
  fs::path dataFolder;
};

TEST_F(ProjectionTest, EmptyDataFolderGetsTheDefaultMercatorInCentimetres) {
  CProjection proj;
  EXPECT_FALSE(proj.isValid());
  proj.ensureProjectionFile();

  const std::string path = (dataFolder / "qel_projv6.txt").string();
  EXPECT_EQ(readFile(path), kDefaultFile);
  EXPECT_EQ(proj.projectionFilePath(), path);
  EXPECT_EQ(proj.sourceCrs(), "EPSG:4326");
  EXPECT_EQ(proj.targetCrs(), kMercatorCm);
  ASSERT_TRUE(proj.isValid());

  double northing = -1, easting = -1;
  ASSERT_EQ(proj.transform(0.0, 0.0, northing, easting), 0);
  EXPECT_NEAR(northing, 0.0, 1e-6);
  EXPECT_NEAR(easting, 0.0, 1e-6);
  ASSERT_EQ(proj.transform(54.0, 10.0, northing, easting), 0);
  EXPECT_NEAR(easting, 111319490.79, 0.005);
  EXPECT_NEAR(northing, 713556256.75, 0.005);
  expectMatchesOracle(proj, "EPSG:4326", kMercatorCm);
}

TEST_F(ProjectionTest, ExistingFileWrittenOnWindowsIsLeftAloneAndUsed) {
  const std::string content = "<QEL_Projection>\r\nEPSG:4326\r\n+proj=utm +zone=32 +ellps=WGS84 +units=m\r\n";
  const std::string path = projectionFileIn(dataFolder, content);
  CProjection proj;
  proj.ensureProjectionFile();
  EXPECT_EQ(readFile(path), content);
  EXPECT_EQ(proj.targetCrs(), "+proj=utm +zone=32 +ellps=WGS84 +units=m");
  ASSERT_TRUE(proj.isValid());
  expectMatchesOracle(proj, "EPSG:4326", "+proj=utm +zone=32 +ellps=WGS84 +units=m");
}

// The forms a survey's projection file may take; each one against the oracle.
TEST_F(ProjectionTest, DefinitionFormsMatchTheOracle) {
  const std::string wkt = runCommand("projinfo EPSG:32632 -o WKT2_2019 --single-line -q");
  ASSERT_GT(wkt.size(), 1000u) << "projinfo gave no WKT";
  const std::string wktLine = wkt.substr(0, wkt.find_last_not_of("\r\n") + 1);

  struct Case {
    const char* name;
    std::string source;
    std::string target;
    const char* lineEnd;
    bool finalLineEnd;
  };
  const std::vector<Case> cases = {
      {"EPSG codes", "EPSG:4326", "EPSG:32632", "\n", true},
      {"ETRS89 to UTM 32N", "EPSG:4258", "EPSG:25832", "\n", true},
      {"long WKT line, CRLF", "EPSG:4326", wktLine, "\r\n", true},
      {"proj string, no final line end", "EPSG:4326",
       "+proj=tmerc +lon_0=9 +k=0.9996 +x_0=500000 +ellps=GRS80 +units=m", "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        projectionFileIn(root, std::string("<QEL_Projection>") + c.lineEnd + c.source + c.lineEnd +
                                   c.target + (c.finalLineEnd ? c.lineEnd : ""));
    CProjection proj;
    proj.readProjectionFile(path);
    EXPECT_EQ(proj.targetCrs(), c.target);
    ASSERT_EQ(proj.createTransform(), 0);
    expectMatchesOracle(proj, c.source, c.target);
  }
}

// Where the pipeline only turns degrees into radians around one conversion,
// positions go through that conversion alone: the results are still PROJ's
// pipeline's bit for bit, over the globe, beyond it and on values that are not
// finite. A pipeline with more steps, or one whose conversion alone would
// differ, runs as it is.
TEST_F(ProjectionTest, SingleStepGivesThePipelineResultsBitForBit) {
  struct Case {
    const char* source;
    const char* target;
    bool single;
  };
  const std::vector<Case> cases = {
      {"EPSG:4326", kMercatorCm, true},
      {"EPSG:4326", "EPSG:32632", true},
      {"EPSG:4258", "EPSG:25832", true},
      {"EPSG:4326", "+proj=tmerc +lon_0=9 +k=0.9996 +x_0=500000 +ellps=GRS80 +units=cm", true},
      // The conversion alone reaches feet by another factor than the
      // pipeline's last step, off in the last bit: the pipeline runs.
      {"EPSG:4326", "+proj=utm +zone=31 +ellps=WGS84 +units=us-ft", false},
      {"EPSG:4326", "EPSG:2056", false},  // a datum shift before the projection
  };
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> globeLat(-90.0, 90.0), globeLon(-180.0, 180.0);
  std::uniform_real_distribution<double> surveyLat(45.0, 62.0), surveyLon(-5.0, 20.0);
  std::vector<double> lat, lon;
  for (int i = 0; i < 100000; ++i) {
    lat.push_back(i % 2 ? globeLat(random) : surveyLat(random));
    lon.push_back(i % 2 ? globeLon(random) : surveyLon(random));
  }
  const double special[][2] = {{90, 0}, {-90, 0}, {0, 180}, {0, -180}, {90.0001, 0}, {0, 180.0001},
                               {45, 720}, {1e9, 0}, {std::nan(""), 1}, {1, std::nan("")},
                               {HUGE_VAL, 1}, {-std::numeric_limits<double>::infinity(), 1}};
  for (const auto& p : special) {
    lat.push_back(p[0]);
    lon.push_back(p[1]);
  }
  const size_t n = lat.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    CProjection proj(0);
    proj.readProjectionFile(projectionFileIn(root, std::string("<QEL_Projection>\n") + c.source + "\n" + c.target + "\n"));
    ASSERT_EQ(proj.createTransform(), 0);
    EXPECT_EQ(!proj.singleStep().empty(), c.single) << proj.singleStep();

    // PROJ's own pipeline, as the process built it before, on every position.
    PJ_CONTEXT* ctx = proj_context_create();
    proj_log_level(ctx, PJ_LOG_NONE);
    PJ* raw = proj_create_crs_to_crs(ctx, c.source, c.target, nullptr);
    ASSERT_NE(raw, nullptr);
    PJ* pipeline = proj_normalize_for_visualization(ctx, raw);
    proj_destroy(raw);
    ASSERT_NE(pipeline, nullptr);
    std::vector<double> x = lon, y = lat;
    double z = 0.0, t = 0.0;
    proj_trans_generic(pipeline, PJ_FWD, x.data(), sizeof(double), n, y.data(), sizeof(double), n, &z, 0, 1, &t,
                       0, 1);
    proj_destroy(pipeline);
    proj_context_destroy(ctx);
    int failed = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
        x[i] = y[i] = HUGE_VAL;
        ++failed;
      }
    }

    std::vector<double> north(n), east(n);
    EXPECT_EQ(proj.transformMany(lat.data(), lon.data(), n, north.data(), east.data()), failed);
    EXPECT_EQ(std::memcmp(east.data(), x.data(), n * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(north.data(), y.data(), n * sizeof(double)), 0);
    for (size_t i = 0; i < n; i += 997) {
      double northing = 0, easting = 0;
      proj.transform(lat[i], lon[i], northing, easting);
      EXPECT_EQ(std::memcmp(&easting, &x[i], sizeof(double)), 0) << i;
      EXPECT_EQ(std::memcmp(&northing, &y[i], sizeof(double)), 0) << i;
    }
  }
}

// The survey's "proj4" folder is on the search path, and the PROJ database is
// still found beside it (the source is an EPSG code).
TEST_F(ProjectionTest, SurveyProj4FolderIsSearchedBesideThePROJDatabase) {
  fs::create_directories(dataFolder / "proj4");
  writeFile((dataFolder / "proj4" / "qelinit").string(), "<cm> +proj=merc +units=cm +ellps=WGS84 <>\n");
  const std::string path =
      projectionFileIn(root, "<QEL_Projection>\nEPSG:4326\n+init=qelinit:cm +type=crs\n");
  CProjection proj;
  proj.readProjectionFile(path);
  ASSERT_EQ(proj.createTransform(), 0);
  expectMatchesOracle(proj, "EPSG:4326", kMercatorCm);
}

TEST_F(ProjectionTest, BadDefinitionFailsSetUpAndEveryTransform) {
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"third line not a CRS", "<QEL_Projection>\nEPSG:4326\n+proj=nonsense +units=cm\n"},
      {"source not a CRS", "<QEL_Projection>\nEPSG:99999999\n+proj=merc +units=cm +ellps=WGS84\n"},
      {"third line missing", "<QEL_Projection>\nEPSG:4326\n"},
      {"empty file", ""},
  };
  for (const auto& [name, content] : bad) {
    SCOPED_TRACE(name);
    CProjection proj;
    // First a working set-up, so that a failed rebuild must not leave the
    // old transformation behind nor hand back latitude and longitude.
    proj.readProjectionFile(projectionFileIn(root, kDefaultFile));
    ASSERT_EQ(proj.createTransform(), 0);

    proj.readProjectionFile(projectionFileIn(root, content));
    EXPECT_EQ(proj.createTransform(), -1);
    EXPECT_FALSE(proj.isValid());

    double northing = 0, easting = 0;
    EXPECT_EQ(proj.transform(54.0, 10.0, northing, easting), -1);
    EXPECT_EQ(northing, HUGE_VAL);
    EXPECT_EQ(easting, HUGE_VAL);

    const double lat[2] = {54.0, 0.0}, lon[2] = {10.0, 0.0};
    double north[2] = {0, 0}, east[2] = {0, 0};
    EXPECT_EQ(proj.transformMany(lat, lon, 2, north, east), -1);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(north[i], HUGE_VAL);
      EXPECT_EQ(east[i], HUGE_VAL);
    }
  }
}

TEST_F(ProjectionTest, UnreadableFileKeepsTheTexts) {
  writeFile((root / "plain.txt").string(), "not a folder\n");
  fs::create_directories(root / "folder");
  const std::vector<std::pair<const char*, fs::path>> unreadable = {
      {"missing", root / "no_such_file.txt"},
      {"a directory", root / "folder"},
      {"below a plain file", root / "plain.txt" / CProjection::kProjectionFileName},
  };
  for (const auto& [name, path] : unreadable) {
    SCOPED_TRACE(name);
    CProjection proj;
    proj.readProjectionFile(projectionFileIn(root, "<QEL_Projection>\nEPSG:4326\nEPSG:32632\n"));
    proj.readProjectionFile(path.string());
    EXPECT_EQ(proj.sourceCrs(), "EPSG:4326");
    EXPECT_EQ(proj.targetCrs(), "EPSG:32632");
    EXPECT_EQ(proj.createTransform(), 0);
  }
}

// A position outside the projection's domain fails alone; the batch gives
// exactly the single results for all others, read from strided records.
TEST_F(ProjectionTest, BatchMatchesSingleAndReportsFailedPositions) {
  struct Beam {
    double lat;
    double lon;
    int32_t other;
  };
  std::vector<Beam> beams;
  for (int i = 0; i < 1200; ++i)
    beams.push_back({53.0 + i * 1e-4 + (i % 7) * 1e-6, 8.0 - i * 2e-4, i});
  beams[17].lat = 91.0;     // outside Mercator's domain
  beams[300].lat = std::nan("");
  beams[1199].lon = std::nan("");  // in the last, short chunk

  // On the caller alone and shared with the workers (failures counted in
  // chunks on several threads); into other arrays and in place.
  for (const bool shared : {false, true}) {
    CProjection proj(2);
    proj.shareEveryBatch(shared);
    proj.readProjectionFile(projectionFileIn(root, kDefaultFile));
    ASSERT_EQ(proj.createTransform(), 0);
    std::vector<double> north(beams.size()), east(beams.size());
    EXPECT_EQ(proj.transformMany(&beams[0].lat, sizeof(Beam), &beams[0].lon, sizeof(Beam), beams.size(),
                                 north.data(), sizeof(double), east.data(), sizeof(double)),
              3);
    std::vector<double> inPlaceNorth, inPlaceEast;
    for (const Beam& b : beams) {
      inPlaceNorth.push_back(b.lat);
      inPlaceEast.push_back(b.lon);
    }
    EXPECT_EQ(proj.transformMany(inPlaceNorth.data(), inPlaceEast.data(), beams.size(), inPlaceNorth.data(),
                                 inPlaceEast.data()),
              3);
    for (size_t i = 0; i < beams.size(); ++i) {
      double n = 0, e = 0;
      const int single = proj.transform(beams[i].lat, beams[i].lon, n, e);
      if (i == 17 || i == 300 || i == 1199) {
        EXPECT_EQ(single, -1) << i;
        n = e = HUGE_VAL;
      } else {
        ASSERT_EQ(single, 0) << i;
      }
      EXPECT_EQ(north[i], n) << i << (shared ? ", shared" : "");
      EXPECT_EQ(east[i], e) << i << (shared ? ", shared" : "");
      EXPECT_EQ(inPlaceNorth[i], n) << i << (shared ? ", shared" : "");
      EXPECT_EQ(inPlaceEast[i], e) << i << (shared ? ", shared" : "");
    }
    EXPECT_EQ(proj.transformMany(nullptr, nullptr, 0, nullptr, nullptr), 0);
  }
}

TEST_F(ProjectionTest, ConcurrentTransformsGiveTheSameResults) {
  CProjection proj;
  proj.readProjectionFile(projectionFileIn(root, "<QEL_Projection>\nEPSG:4326\nEPSG:32632\n"));
  ASSERT_EQ(proj.createTransform(), 0);
  std::vector<double> lat, lon, north0, east0;
  for (int i = 0; i < 500; ++i) {
    lat.push_back(50.0 + i * 0.01);
    lon.push_back(6.0 + i * 0.005);
  }
  north0.resize(lat.size());
  east0.resize(lat.size());
  ASSERT_EQ(proj.transformMany(lat.data(), lon.data(), lat.size(), north0.data(), east0.data()), 0);

  // More threads than the lanes one set-up builds: the others wait for a lane.
  constexpr int kThreads = 40;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> n(lat.size()), e(lat.size());
      for (int round = 0; round < (t < 4 ? 10 : 2); ++round) {
        if (proj.transformMany(lat.data(), lon.data(), lat.size(), n.data(), e.data()) != 0) ++mismatches[t];
        for (size_t i = 0; i < lat.size(); ++i) {
          double sn = 0, se = 0;
          if (proj.transform(lat[i], lon[i], sn, se) != 0 || sn != north0[i] || se != east0[i] ||
              n[i] != north0[i] || e[i] != east0[i])
            ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// Positions of every kind the depth computation may hand over: a survey
// area, the whole globe, and what a damaged datagram gives (not a number,
// infinite, beyond the poles and the date line, huge, tiny, negative zero,
// the "no value" mark).
std::vector<LatLon> manyPositions(std::size_t count, unsigned seed) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<LatLon> edges = {
      {nan, 10.0},       {54.0, nan},       {inf, 0.0},          {-inf, 0.0},      {0.0, inf},
      {90.0, 0.0},       {-90.0, 0.0},      {90.0000001, 0.0},   {-90.0000001, 0.0}, {89.9999999, 179.9999999},
      {0.0, 180.0},      {0.0, -180.0},     {0.0, 180.0000001},  {0.0, 540.0},     {0.0, -720.5},
      {1e300, 1e300},    {-1e300, 5.0},     {5e-324, -5e-324},   {-0.0, -0.0},     {-999999.0, -999999.0},
      {54.0, -999999.0}, {1e-9, 1e-9},      {-33.9, 18.4},       {59.9, 10.7},     {0.0, 0.0},
  };
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> lat(-89.9, 89.9), lon(-180.0, 180.0), near(-0.02, 0.02);
  std::vector<LatLon> out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 11 == 5) {
      out.push_back(edges[(i / 11) % edges.size()]);
    } else if (i % 3 == 0) {
      out.push_back({lat(rng), lon(rng)});
    } else {
      out.push_back({53.5 + near(rng), 8.1 + near(rng)});
    }
  }
  return out;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Each batch position gives exactly the single transform's result (the same
// bits, the same failures), whether the batch is transformed by its caller
// alone or shared with worker threads, whatever its size, for definitions
// whose pipelines pass the height through and for one that does not.
TEST_F(ProjectionTest, BatchesGiveExactlyTheSingleResultsAloneAndShared) {
  const std::vector<std::string> targets = {
      kMercatorCm,
      "EPSG:32632",
      "+proj=tmerc +lat_0=0 +lon_0=9 +k=0.9996 +x_0=500000 +y_0=0 +ellps=bessel "
      "+towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7 +units=m +type=crs",
      "+proj=geocent +datum=WGS84 +units=m +type=crs",
  };
  const std::vector<std::size_t> sizes = {1, 63, 255, 256, 1200, 1201, 2500};
  for (const std::string& target : targets) {
    for (const int workers : {0, 3}) {
      SCOPED_TRACE(target + ", " + std::to_string(workers) + " worker threads");
      CProjection proj(workers);
      ASSERT_EQ(proj.workerThreads(), workers);
      proj.shareEveryBatch(true);
      proj.readProjectionFile(projectionFileIn(root, "<QEL_Projection>\nEPSG:4326\n" + target + "\n"));
      ASSERT_EQ(proj.createTransform(), 0);
      for (const std::size_t size : sizes) {
        const std::vector<LatLon> positions = manyPositions(size, static_cast<unsigned>(size));
        std::vector<double> singleNorth(size), singleEast(size);
        int singleFailed = 0;
        for (std::size_t i = 0; i < size; ++i)
          if (proj.transform(positions[i].lat, positions[i].lon, singleNorth[i], singleEast[i]) != 0) ++singleFailed;
        for (int round = 0; round < 3; ++round) {
          std::vector<double> north(size, 1.0), east(size, 1.0);
          ASSERT_EQ(proj.transformMany(&positions[0].lat, sizeof(LatLon), &positions[0].lon, sizeof(LatLon), size,
                                       north.data(), sizeof(double), east.data(), sizeof(double)),
                    singleFailed)
              << size;
          for (std::size_t i = 0; i < size; ++i) {
            ASSERT_TRUE(sameBits(north[i], singleNorth[i]) && sameBits(east[i], singleEast[i]))
                << "size " << size << " position " << i << " (" << positions[i].lat << ", " << positions[i].lon
                << "): " << north[i] << " " << east[i] << " against " << singleNorth[i] << " " << singleEast[i];
          }
        }
      }
      if (workers > 0) {
        EXPECT_GT(proj.sharedBatches(), 0);
      } else {
        EXPECT_EQ(proj.sharedBatches(), 0);
      }
    }
  }
}

// A new survey's set-up while other threads transform: every call works
// wholly with one set-up, the old or the new, and after the last set-up
// every call gives its results.
TEST_F(ProjectionTest, SetUpAgainWhileOtherThreadsTransform) {
  const std::string files[2] = {projectionFileIn(root, kDefaultFile),
                                projectionFileIn(dataFolder, "<QEL_Projection>\nEPSG:4326\nEPSG:32632\n")};
  const std::vector<LatLon> positions = manyPositions(1200, 3);
  struct Results {
    std::vector<double> north, east;
  };
  Results expected[2];
  for (int k = 0; k < 2; ++k) {
    CProjection alone(0);
    alone.readProjectionFile(files[k]);
    ASSERT_EQ(alone.createTransform(), 0);
    expected[k].north.resize(positions.size());
    expected[k].east.resize(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i)
      alone.transform(positions[i].lat, positions[i].lon, expected[k].north[i], expected[k].east[i]);
  }
  auto matches = [&](const Results& r, int k) {
    for (std::size_t i = 0; i < positions.size(); ++i)
      if (!sameBits(r.north[i], expected[k].north[i]) || !sameBits(r.east[i], expected[k].east[i])) return false;
    return true;
  };

  CProjection proj(3);
  proj.shareEveryBatch(true);
  proj.readProjectionFile(files[0]);
  ASSERT_EQ(proj.createTransform(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      Results r{std::vector<double>(positions.size()), std::vector<double>(positions.size())};
      while (!stop) {
        if (t < 2) {
          proj.transformMany(&positions[0].lat, sizeof(LatLon), &positions[0].lon, sizeof(LatLon), positions.size(),
                             r.north.data(), sizeof(double), r.east.data(), sizeof(double));
          if (!matches(r, 0) && !matches(r, 1)) ++mixed;
        } else {
          const std::size_t i = static_cast<std::size_t>(calls.load()) % positions.size();
          double n = 0, e = 0;
          proj.transform(positions[i].lat, positions[i].lon, n, e);
          if (!(sameBits(n, expected[0].north[i]) && sameBits(e, expected[0].east[i])) &&
              !(sameBits(n, expected[1].north[i]) && sameBits(e, expected[1].east[i])))
            ++mixed;
        }
        ++calls;
      }
    });
  }
  for (int round = 1; round <= 20; ++round) {
    proj.readProjectionFile(files[round % 2]);
    ASSERT_EQ(proj.createTransform(), 0);
    const int before = calls.load();
    ASSERT_TRUE(WaitFor([&] { return calls.load() >= before + 6; }));
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(proj.sharedBatches(), 0);
  Results last{std::vector<double>(positions.size()), std::vector<double>(positions.size())};
  proj.transformMany(&positions[0].lat, sizeof(LatLon), &positions[0].lon, sizeof(LatLon), positions.size(),
                     last.north.data(), sizeof(double), last.east.data(), sizeof(double));
  EXPECT_TRUE(matches(last, 0));
}

// The worker threads end with their projection, also right after a shared
// batch, and a failed set-up leaves no transformation to share.
TEST_F(ProjectionTest, WorkerThreadsEndWithTheirProjection) {
  const std::vector<LatLon> positions = manyPositions(1200, 5);
  std::vector<double> north(positions.size()), east(positions.size());
  for (int round = 0; round < 10; ++round) {
    CProjection proj(3);
    proj.shareEveryBatch(round % 3 != 2);  // a third of them sleep between batches
    proj.readProjectionFile(projectionFileIn(root, kDefaultFile));
    ASSERT_EQ(proj.createTransform(), 0);
    for (int k = 0; k < 8; ++k)
      proj.transformMany(&positions[0].lat, sizeof(LatLon), &positions[0].lon, sizeof(LatLon), positions.size(),
                         north.data(), sizeof(double), east.data(), sizeof(double));
    if (round % 2 == 1) {
      proj.readProjectionFile(projectionFileIn(root, "<QEL_Projection>\nEPSG:4326\n+proj=nonsense\n"));
      EXPECT_EQ(proj.createTransform(), -1);
      EXPECT_EQ(proj.transformMany(&positions[0].lat, sizeof(LatLon), &positions[0].lon, sizeof(LatLon),
                                   positions.size(), north.data(), sizeof(double), east.data(), sizeof(double)),
                -1);
      EXPECT_EQ(north[600], HUGE_VAL);
    }
  }
}

// Other work shared with the worker threads: every part runs exactly once,
// also when one of them throws; without a set-up (no lanes) or while nothing
// is behind, all on the caller. While one part holds up the thread that took
// it, the others are taken by another thread: the first part to begin waits
// until a second one has begun, which only another thread can begin, so a
// worker takes part however the processors are shared.
TEST_F(ProjectionTest, WorkSharedInPartsRunsEachPartOnce) {
  CProjection idle(2);
  std::vector<std::thread::id> ran(5);
  idle.runShared(ran.size(), [&](std::size_t k) { ran[k] = std::this_thread::get_id(); });
  for (const std::thread::id& id : ran) EXPECT_EQ(id, std::this_thread::get_id());

  CProjection proj(2);
  proj.shareEveryBatch(true);
  proj.readProjectionFile(projectionFileIn(root, kDefaultFile));
  ASSERT_EQ(proj.createTransform(), 0);
  const std::vector<LatLon> positions = manyPositions(1200, 7);
  std::vector<double> north(positions.size()), east(positions.size());
  proj.transformMany(&positions[0].lat, sizeof(LatLon), &positions[0].lon, sizeof(LatLon), positions.size(),
                     north.data(), sizeof(double), east.data(), sizeof(double));  // starts the workers
  for (int round = 0; round < 6; ++round) {
    std::vector<std::atomic<int>> runs(3);
    std::vector<std::thread::id> where(3);
    std::atomic<int> begun{0};
    std::atomic<bool> handedOver{true};
    proj.runShared(3, [&](std::size_t k) {
      runs[k].fetch_add(1);
      where[k] = std::this_thread::get_id();
      if (begun.fetch_add(1) == 0 && !WaitFor([&] { return begun.load() >= 2; })) handedOver = false;
      if (k == 1 && round % 2 == 0) throw std::runtime_error("a part that fails");
    });
    for (std::size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), 1) << "round " << round << " part " << k;
    ASSERT_TRUE(handedOver) << "round " << round << ": no other thread took a part";
    EXPECT_TRUE(std::any_of(where.begin(), where.end(),
                            [](const std::thread::id& id) { return id != std::this_thread::get_id(); }))
        << "round " << round;
  }
}

// Positions projected ahead are taken only for exactly the positions asked
// for, on the same projection and its current set-up, and then give exactly
// what the caller's own batch gives; anything else is left to the caller,
// with nothing written.
TEST_F(ProjectionTest, ProjectedAheadOnlyForTheSamePositionsOnTheSameSetUp) {
  const std::vector<LatLon> positions = manyPositions(1200, 11);
  const std::size_t n = positions.size();
  std::vector<double> lat(n), lon(n);
  for (std::size_t i = 0; i < n; ++i) {
    lat[i] = positions[i].lat;
    lon[i] = positions[i].lon;
  }
  CProjection proj(2), other(0);
  for (CProjection* p : {&proj, &other}) {
    p->readProjectionFile(projectionFileIn(root, kDefaultFile));
    ASSERT_EQ(p->createTransform(), 0);
  }
  std::vector<double> wantNorth(n), wantEast(n);
  const int wantResult = proj.transformMany(lat.data(), lon.data(), n, wantNorth.data(), wantEast.data());
  ASSERT_GT(wantResult, 0);  // some cannot be projected

  CProjectionAhead ahead(n);
  // Posts the positions and waits until the thread has begun them, as it has
  // while the feed is behind.
  auto post = [&](CProjection& p, const std::vector<double>& la, const std::vector<double>& lo) {
    double* a = nullptr;
    double* o = nullptr;
    ASSERT_TRUE(ahead.prepare(la.size(), a, o));
    std::copy(la.begin(), la.end(), a);
    std::copy(lo.begin(), lo.end(), o);
    const long begun = ahead.begun();
    ASSERT_TRUE(ahead.post(&p));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ahead.begun() == begun && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(ahead.begun(), begun);
  };
  std::vector<double> north(n), east(n);
  auto take = [&](CProjection& p, const std::vector<double>& la, const std::vector<double>& lo, int& result) {
    std::fill(north.begin(), north.end(), 1.0);
    std::fill(east.begin(), east.end(), 1.0);
    result = 12345;
    return ahead.take(&p, la.data(), lo.data(), la.size(), north.data(), east.data(), result);
  };
  auto expectWanted = [&](int result) {
    EXPECT_EQ(result, wantResult);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(sameBits(north[i], wantNorth[i]) && sameBits(east[i], wantEast[i])) << i;
  };
  auto expectUntouched = [&](int result) {
    EXPECT_EQ(result, 12345);
    EXPECT_TRUE(std::all_of(north.begin(), north.end(), [](double v) { return v == 1.0; }));
    EXPECT_TRUE(std::all_of(east.begin(), east.end(), [](double v) { return v == 1.0; }));
  };
  int result = 0;
  EXPECT_FALSE(take(proj, lat, lon, result));  // nothing ahead
  expectUntouched(result);

  // The next batch and the one after it, taken in turn; each only once.
  std::vector<double> lat2 = lat;
  for (double& v : lat2) v = -v;
  std::vector<double> north2(n), east2(n);
  const int wantResult2 = proj.transformMany(lat2.data(), lon.data(), n, north2.data(), east2.data());
  post(proj, lat, lon);
  post(proj, lat2, lon);
  ASSERT_TRUE(take(proj, lat, lon, result));
  expectWanted(result);
  ASSERT_TRUE(take(proj, lat2, lon, result));
  EXPECT_EQ(result, wantResult2);
  EXPECT_TRUE(sameBits(north[5], north2[5]) && sameBits(east[600], east2[600]));
  EXPECT_FALSE(take(proj, lat, lon, result));

  // Not the same: one position a bit apart, one position fewer, another
  // projection instance. The batch stays ahead for the right caller.
  post(proj, lat, lon);
  std::vector<double> lonApart = lon;
  lonApart[600] = std::nextafter(lonApart[600], 180.0);
  EXPECT_FALSE(take(proj, lat, lonApart, result));
  expectUntouched(result);
  const std::vector<double> latShort(lat.begin(), lat.end() - 1), lonShort(lon.begin(), lon.end() - 1);
  EXPECT_FALSE(take(proj, latShort, lonShort, result));
  EXPECT_FALSE(take(other, lat, lon, result));
  expectUntouched(result);
  ASSERT_TRUE(take(proj, lat, lon, result));
  expectWanted(result);

  // The set-up built again, to another projection, after the batch was
  // begun: the caller's projection uses the new set-up, so the batch is taken
  // only if it was projected with that one.
  post(proj, lat, lon);
  proj.readProjectionFile(projectionFileIn(root, "<QEL_Projection>\nEPSG:4326\nEPSG:32632\n"));
  ASSERT_EQ(proj.createTransform(), 0);
  std::vector<double> again(n), againEast(n);
  const int againResult = proj.transformMany(lat.data(), lon.data(), n, again.data(), againEast.data());
  ASSERT_FALSE(sameBits(again[600], wantNorth[600]));
  const bool taken = take(proj, lat, lon, result);
  if (taken) {
    EXPECT_EQ(result, againResult);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(sameBits(north[i], again[i]) && sameBits(east[i], againEast[i])) << i;
  } else {
    expectUntouched(result);
  }
  EXPECT_EQ(ahead.taken(), 3 + (taken ? 1 : 0));

  // Too many positions for the batches; a batch posted and never taken is
  // recycled for the next one (back on the first set-up).
  proj.readProjectionFile(projectionFileIn(root, kDefaultFile));
  ASSERT_EQ(proj.createTransform(), 0);
  double* a = nullptr;
  double* o = nullptr;
  EXPECT_FALSE(ahead.prepare(n + 1, a, o));
  for (int k = 0; k < 5; ++k) post(proj, lat2, lon);
  post(proj, lat, lon);
  ASSERT_TRUE(take(proj, lat, lon, result));
  expectWanted(result);
  EXPECT_GT(ahead.missed(), 0);

  // Batches are taken in the order they were posted: one projected before the
  // batch taken and never taken itself is dropped; pending() counts those
  // still ahead.
  EXPECT_EQ(ahead.pending(), 0);
  post(proj, lat2, lon);
  post(proj, lat, lon);
  EXPECT_EQ(ahead.pending(), 2);
  const long missed = ahead.missed();
  ASSERT_TRUE(take(proj, lat, lon, result));
  expectWanted(result);
  EXPECT_EQ(ahead.pending(), 0);
  EXPECT_EQ(ahead.missed(), missed + 1);
  EXPECT_FALSE(take(proj, lat2, lon, result));
}

// A thread ahead that cannot be started drops the batches (the caller
// projects them itself), says so once, and starts with a later batch.
TEST_F(ProjectionTest, ProjectionAheadWithoutAThreadLeavesTheBatchesToTheCaller) {
  CProjection proj(0);
  proj.readProjectionFile(projectionFileIn(root, kDefaultFile));
  ASSERT_EQ(proj.createTransform(), 0);
  log_capture::LogCapture log("CProjection");
  CProjectionAhead ahead(1);
  const double lat = 54.0, lon = 10.0;
  const auto post = [&] {
    double* a = nullptr;
    double* o = nullptr;
    if (!ahead.prepare(1, a, o)) return false;
    *a = lat;
    *o = lon;
    return ahead.post(&proj);
  };
  failHelperThreadStarts(true);
  EXPECT_FALSE(post());
  EXPECT_FALSE(post());
  failHelperThreadStarts(false);
  EXPECT_EQ(ahead.pending(), 0);
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "CProjectionAhead: thread cannot be started"), 1);
  ASSERT_TRUE(post());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ahead.begun() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double north = 0, east = 0;
  int result = -1;
  EXPECT_TRUE(ahead.take(&proj, &lat, &lon, 1, &north, &east, result));
  EXPECT_EQ(result, 0);
}

// The thread ends with its batches still being projected or waiting.
TEST_F(ProjectionTest, ProjectionAheadEndsWithBatchesInFlight) {
  const std::vector<LatLon> positions = manyPositions(1200, 13);
  CProjection proj(0);
  proj.readProjectionFile(projectionFileIn(root, kDefaultFile));
  ASSERT_EQ(proj.createTransform(), 0);
  for (int round = 0; round < 20; ++round) {
    CProjectionAhead ahead(positions.size());
    for (int k = 0; k < 2; ++k) {
      double* a = nullptr;
      double* o = nullptr;
      ASSERT_TRUE(ahead.prepare(positions.size(), a, o));
      for (std::size_t i = 0; i < positions.size(); ++i) {
        a[i] = positions[i].lat;
        o[i] = positions[i].lon + k;
      }
      ASSERT_TRUE(ahead.post(&proj));
    }
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
  }
}

// A projection file that cannot be tested is neither taken for an absent one
// (nothing is written over it) nor an error that escapes: it is unusable, with
// an ERROR, and the instance has no transformation.
TEST_F(ProjectionTest, FileThatCannotBeTestedIsUnusable) {
  struct Case {
    const char* what;
    std::function<void()> damage;
  } const cases[] = {
      {"a link loop at the file", [&] { fs::create_symlink("qel_projv6.txt", dataFolder / "qel_projv6.txt"); }},
      {"a path too long", [&] { ::setenv("ProgramData", (root / std::string(300, 'x')).c_str(), 1); }},
      {"a folder that cannot be searched", [&] { fs::permissions(dataFolder, fs::perms::owner_read); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "Varnholt");
    fs::create_directories(dataFolder);
    ::setenv("ProgramData", root.c_str(), 1);
    c.damage();
    if (::geteuid() == 0 && std::string(c.what).find("searched") != std::string::npos) {
      fs::permissions(dataFolder, fs::perms::owner_all);
      continue;  // permissions do not stop the superuser
    }
    log_capture::LogCapture log("PAVR");
    CProjection proj;
    EXPECT_NO_THROW(proj.ensureProjectionFile());
    EXPECT_FALSE(proj.isValid());
    EXPECT_EQ(log.count(log4cplus::ERROR_LOG_LEVEL, "CProjection::ensureProjectionFile(): ERROR: cannot test "), 1);
    fs::permissions(dataFolder, fs::perms::owner_all);
  }
}

// The only test that touches the process-wide instance. A damaged data
// folder (a link loop in place of it) does not stop the instance: it is
// created once, without a transformation, and the start-wait job builds one
// from the survey's file.
TEST_F(ProjectionTest, InstanceIsCreatedOnceAcrossThreads) {
  fs::remove_all(root / "Varnholt");
  fs::create_directory_symlink("Varnholt", root / "Varnholt");
  std::vector<CProjection*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = CProjection::getInstance(); });
  for (auto& th : threads) th.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_FALSE(seen[0]->isValid());
  EXPECT_EQ(CProjection::getInstance(), seen[0]);

  fs::remove(root / "Varnholt");
  fs::create_directories(dataFolder);
  const std::string survey = projectionFileIn(dataFolder, kDefaultFile);
  seen[0]->setProjectionFilePath(survey);
  seen[0]->readProjectionFile(survey);
  ASSERT_EQ(seen[0]->createTransform(), 0);
  double northing = 1, easting = 1;
  EXPECT_EQ(seen[0]->transform(0.0, 0.0, northing, easting), 0);
  EXPECT_NEAR(northing, 0.0, 1e-6);
  EXPECT_NEAR(easting, 0.0, 1e-6);
}

}  // namespace
