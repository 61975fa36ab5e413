#include "vuzoZER_RT/Projection.h"

#include "Platform/Paths.h"
#include "SurveyDb/StringHelpers.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <vector>

const char* const CProjection::kProjectionFileName = "qel_projv6.txt";

namespace {

// The process-wide instance, published once it is complete. A set-up that
// raised (memory exhausted, say) is not published, and the next call tries
// again; this
// does not rely on std::call_once retrying after an exception, which some
// runtimes (ThreadSanitizer's among them) do not do.
std::atomic<CProjection*> gProjection{nullptr};

void reportException(const char* what) { std::cerr << "Exeption in proj " << what << std::endl; }

std::string directoryOf(const std::string& file) {
  const auto slash = file.find_last_of('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// Strips every trailing CR and LF.
void stripLineEnd(std::string& line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
}

// Writes HUGE_VAL to count strided values.
void fillError(double* values, std::size_t stride, std::size_t count) {
  auto* bytes = reinterpret_cast<unsigned char*>(values);
  for (std::size_t i = 0; i < count; ++i)
    *reinterpret_cast<double*>(bytes + i * stride) = HUGE_VAL;
}

}  // namespace

std::mutex& CProjection::projectionMutex() {
  static std::mutex m;
  return m;
}

CProjection* CProjection::getInstance() {
  if (CProjection* ready = gProjection.load(std::memory_order_acquire)) return ready;
  static std::mutex creation;  // not the projection mutex: the set-up takes that one
  static CProjection* instance = nullptr;
  std::lock_guard<std::mutex> lock(creation);
  if (CProjection* ready = gProjection.load(std::memory_order_relaxed)) return ready;
  if (!instance) instance = new CProjection();
  instance->ensureProjectionFile();
  gProjection.store(instance, std::memory_order_release);
  return instance;
}

CProjection::CProjection() {
  std::lock_guard<std::mutex> lock(projectionMutex());
  context = proj_context_create();
  if (!context) return;
  proj_context_set_enable_network(context, 0);

  // Once a search path is set PROJ looks only there: keep the folder of the
  // PROJ database beside the survey's "proj4" folder and name the database
  // explicitly.
  const char* dbPath = proj_context_get_database_path(context);
  const std::string database = dbPath ? dbPath : "";
  const std::string surveyFolder = platform::toSlashes(GetProgramDataPath().toStdString()) + "proj4";
  std::vector<std::string> folders{surveyFolder};
  if (!database.empty()) folders.push_back(directoryOf(database));
  std::vector<const char*> paths;
  for (const auto& f : folders) paths.push_back(f.c_str());
  proj_context_set_search_paths(context, static_cast<int>(paths.size()), paths.data());
  if (!database.empty()) proj_context_set_database_path(context, database.c_str(), nullptr, nullptr);
}

CProjection::~CProjection() {
  std::lock_guard<std::mutex> lock(projectionMutex());
  dropTransformLocked();
  if (context) proj_context_destroy(context);
  context = nullptr;
}

void CProjection::dropTransformLocked() {
  if (transformation) proj_destroy(transformation);
  transformation = nullptr;
  valid = false;
}

void CProjection::ensureProjectionFile() {
  const std::string path = platform::toSlashes(GetProgramDataPath().toStdString()) + kProjectionFileName;
  // A file that cannot even be tested (a link loop, a folder that cannot be
  // searched, a path too long) is not written over: it is unusable, as a
  // file of a bad projection is, and the survey's own file decides later.
  std::error_code ec;
  const bool present = std::filesystem::exists(std::filesystem::path(path), ec);
  if (ec) {
    LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("PAVR"), "CProjection::ensureProjectionFile(): ERROR: cannot test "
                                                                << path << ": " << ec.message());
  } else if (!present) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<QEL_Projection>\n"
        << "EPSG:4326\n"
        << "+proj=merc +units=cm +ellps=WGS84\n";
    out.close();
    if (!out) std::cerr << "CProjection::ensureProjectionFile(): cannot write " << path << std::endl;
  }
  setProjectionFilePath(path);
  readProjectionFile(path);
  createTransform();
}

void CProjection::readProjectionFile(const std::string& path) {
  const std::string file = platform::mapWindowsPath(path);
  // A directory opens but cannot be read, and a FIFO may block the open: only
  // a regular file is read; for anything else the texts keep their values.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(file), ec)) return;
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return;
  std::string lines[3];
  for (auto& line : lines) {
    if (!std::getline(in, line)) {
      if (in.bad()) return;  // a read error, not the end of the file
      line.clear();
      break;
    }
    stripLineEnd(line);
  }
  std::lock_guard<std::mutex> lock(projectionMutex());
  sourceText = lines[1];
  targetText = lines[2];
}

int CProjection::createTransform() {
  std::lock_guard<std::mutex> lock(projectionMutex());
  try {
    dropTransformLocked();
    if (!context) return -1;
    PJ* raw = proj_create_crs_to_crs(context, sourceText.c_str(), targetText.c_str(), nullptr);
    if (!raw) return -1;
    transformation = proj_normalize_for_visualization(context, raw);
    proj_destroy(raw);
    valid = transformation != nullptr;
  } catch (const std::exception& e) {
    reportException(e.what());
    dropTransformLocked();
  } catch (...) {
    reportException("unknown exception");
    dropTransformLocked();
  }
  return valid ? 0 : -1;
}

int CProjection::transform(double latitude, double longitude, double& northing, double& easting) {
  std::lock_guard<std::mutex> lock(projectionMutex());
  northing = HUGE_VAL;
  easting = HUGE_VAL;
  if (!transformation) return -1;
  try {
    const PJ_COORD result = proj_trans(transformation, PJ_FWD, proj_coord(longitude, latitude, 0, 0));
    if (!std::isfinite(result.xy.x) || !std::isfinite(result.xy.y)) return -1;
    northing = result.xy.y;
    easting = result.xy.x;
    return 0;
  } catch (const std::exception& e) {
    reportException(e.what());
  } catch (...) {
    reportException("unknown exception");
  }
  return -1;
}

int CProjection::transformMany(const double* latitudes, std::size_t latitudeStride,
                               const double* longitudes, std::size_t longitudeStride,
                               std::size_t count, double* northings, std::size_t northingStride,
                               double* eastings, std::size_t eastingStride) {
  if (count == 0) return 0;
  // PROJ transforms in place: the outputs take the inputs first (x = longitude, y = latitude).
  {
    const auto* lat = reinterpret_cast<const unsigned char*>(latitudes);
    const auto* lon = reinterpret_cast<const unsigned char*>(longitudes);
    auto* north = reinterpret_cast<unsigned char*>(northings);
    auto* east = reinterpret_cast<unsigned char*>(eastings);
    for (std::size_t i = 0; i < count; ++i) {
      *reinterpret_cast<double*>(north + i * northingStride) =
          *reinterpret_cast<const double*>(lat + i * latitudeStride);
      *reinterpret_cast<double*>(east + i * eastingStride) =
          *reinterpret_cast<const double*>(lon + i * longitudeStride);
    }
  }
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(projectionMutex());
    if (transformation) {
      try {
        // z and t are broadcast as 0, as in the single transform (PROJ writes
        // the last result back into them).
        double z = 0.0;
        double t = 0.0;
        proj_trans_generic(transformation, PJ_FWD, eastings, eastingStride, count, northings,
                           northingStride, count, &z, 0, 1, &t, 0, 1);
        ok = true;
      } catch (const std::exception& e) {
        reportException(e.what());
      } catch (...) {
        reportException("unknown exception");
      }
    }
  }
  if (!ok) {
    fillError(northings, northingStride, count);
    fillError(eastings, eastingStride, count);
    return -1;
  }
  int failed = 0;
  auto* north = reinterpret_cast<unsigned char*>(northings);
  auto* east = reinterpret_cast<unsigned char*>(eastings);
  for (std::size_t i = 0; i < count; ++i) {
    auto& n = *reinterpret_cast<double*>(north + i * northingStride);
    auto& e = *reinterpret_cast<double*>(east + i * eastingStride);
    if (!std::isfinite(n) || !std::isfinite(e)) {
      n = HUGE_VAL;
      e = HUGE_VAL;
      ++failed;
    }
  }
  return failed;
}

int CProjection::transformMany(const double* latitudes, const double* longitudes, std::size_t count,
                               double* northings, double* eastings) {
  return transformMany(latitudes, sizeof(double), longitudes, sizeof(double), count, northings,
                       sizeof(double), eastings, sizeof(double));
}

void CProjection::setProjectionFilePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(projectionMutex());
  projFilePath = path;
}

std::string CProjection::projectionFilePath() const {
  std::lock_guard<std::mutex> lock(projectionMutex());
  return projFilePath;
}

std::string CProjection::sourceCrs() const {
  std::lock_guard<std::mutex> lock(projectionMutex());
  return sourceText;
}

std::string CProjection::targetCrs() const {
  std::lock_guard<std::mutex> lock(projectionMutex());
  return targetText;
}
