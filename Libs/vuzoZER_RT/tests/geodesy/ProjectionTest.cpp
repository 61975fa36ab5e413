// CProjection against cs2cs (PROJ's command-line tool) as the oracle.

#include "vuzoZER_RT/Projection.h"

#include <gtest/gtest.h>
#include <log_capture/log_capture.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
  CProjection proj;
  proj.readProjectionFile(projectionFileIn(root, kDefaultFile));
  ASSERT_EQ(proj.createTransform(), 0);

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

  std::vector<double> north(beams.size()), east(beams.size());
  EXPECT_EQ(proj.transformMany(&beams[0].lat, sizeof(Beam), &beams[0].lon, sizeof(Beam), beams.size(),
                               north.data(), sizeof(double), east.data(), sizeof(double)),
            2);
  for (size_t i = 0; i < beams.size(); ++i) {
    double n = 0, e = 0;
    const int single = proj.transform(beams[i].lat, beams[i].lon, n, e);
    if (i == 17 || i == 300) {
      EXPECT_EQ(single, -1) << i;
      EXPECT_EQ(north[i], HUGE_VAL) << i;
      EXPECT_EQ(east[i], HUGE_VAL) << i;
    } else {
      ASSERT_EQ(single, 0) << i;
      EXPECT_EQ(north[i], n) << i;
      EXPECT_EQ(east[i], e) << i;
    }
  }
  EXPECT_EQ(proj.transformMany(nullptr, nullptr, 0, nullptr, nullptr), 0);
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

  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> n(lat.size()), e(lat.size());
      for (int round = 0; round < 10; ++round) {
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
  for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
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
