#pragma once
// The process-wide map projection: geographic latitude and longitude (degrees)
// to the survey's projected coordinates, through PROJ.
//
// The projection file "qel_projv6.txt" holds three lines: a tag line (not
// interpreted), the source CRS and the target CRS, each in any form that
// proj_create_crs_to_crs accepts. The default file in the data folder
// transforms EPSG:4326 to Mercator in centimetres on WGS 84.
//
// PROJ objects may not be used by two threads at once, so every thread that
// transforms works with a PROJ context and transformation object of its own
// (a "lane"), all built from the same definitions and therefore giving the
// same results bit for bit; no lock is held while PROJ computes. A batch of
// many positions is split into chunks that a small pool of worker threads
// shares with the caller. Typical use by the start-wait job:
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
// Building the transformation again (a new survey) while other threads
// transform is safe: each call works wholly with the set-up that was current
// when it began, and the old one is released when its last call has ended.
//
// The constructor is public so that tests and tools can build an instance of
// their own from a file of their choosing; the running system uses getInstance.

#include <proj.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // transformation. The batch transform's worker threads (started on its
  // first large batch): the setting PAVR_PROJECTION_THREADS when it holds a
  // number from 0 to 16, else one for every two processors this process may
  // run on, less one, at most 2 (0: the caller transforms every batch alone).
  CProjection();
  // The same with the given number of worker threads (clamped to 0..16).
  explicit CProjection(int workerThreads);
  // Stops the worker threads; no transform may run on the instance any more.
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

  // Projects one position (height and time 0). 0 on success; -1 when there
  // is no transformation, the result is not finite or PROJ raised an
  // exception: then both outputs are HUGE_VAL. Allocates nothing once there
  // are as many lanes as threads transforming at the same time.
  int transform(double latitude, double longitude, double& northing, double& easting);

  // Projects count positions, each exactly as `transform` projects it (height
  // and time 0). Large batches that follow each other closely (a backlog)
  // are shared with the worker threads, which then also wait for the next
  // batch by spinning a little; one now and then is transformed by the
  // caller alone, which costs less processor time in all.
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
  // The same, with the number of the set-up that transformed them (see
  // setupNumber) in `setup`.
  int transformMany(const double* latitudes, const double* longitudes, std::size_t count,
                    double* northings, double* eastings, std::uint64_t& setup);

  // Number of the current set-up: it changes with every build of the
  // transformation (successful or not), so that results computed earlier can
  // be told from those a call beginning now would give.
  std::uint64_t setupNumber() const;

  // A transformation exists.
  bool isValid() const { return valid.load(); }

  // Where PROJ's pipeline for the two CRSs only turns degrees into radians
  // around one conversion (a map projection on the source's datum) and that
  // conversion alone gives the pipeline's results bit for bit, positions go
  // through it alone, in radians, at half the cost: its definition, else
  // empty (the pipeline runs).
  std::string singleStep() const;

  // Runs part(0) ... part(parts - 1), shared with the worker threads while
  // the processing feed is behind or every batch is shared (else, or when
  // they are busy or not yet started, on the caller alone), and returns once
  // all have run. Parts may run in any order and at the same time; one that
  // throws is reported and the others go on.
  void runShared(std::size_t parts, const std::function<void(std::size_t)>& part);

  // The number of worker threads of the batch transform, and how many
  // batches they have shared so far.
  int workerThreads() const { return workerCount.load(); }
  long sharedBatches() const { return sharedCount.load(); }
  // Every large batch shared, and the workers spinning for the next, however
  // far apart the batches come (for tests and benchmarks of the shared path).
  void shareEveryBatch(bool always) { alwaysShare = always; }

  // The projection file path; the start-wait job sets it to the survey's
  // projection file before it reads the file.
  void setProjectionFilePath(const std::string& path);
  std::string projectionFilePath() const;

  // The CRS texts as read from the projection file.
  std::string sourceCrs() const;
  std::string targetCrs() const;

 private:
  struct ContextSetup;
  struct Lane;
  class Transformation;
  class Workers;
  struct Batch;

  // The set-up that calls beginning now work with (null: none), and its number.
  std::shared_ptr<Transformation> currentTransformation(std::uint64_t* number = nullptr) const;
  int transformWith(const double* latitudes, std::size_t latitudeStride, const double* longitudes,
                    std::size_t longitudeStride, std::size_t count, double* northings,
                    std::size_t northingStride, double* eastings, std::size_t eastingStride,
                    std::uint64_t* setup);
  void setTransformation(std::shared_ptr<Transformation> t);
  // One batch through the lanes of one set-up; 0, or -1 when PROJ raised an exception.
  int transformBatch(Transformation& t, Batch& batch);
  // The worker threads (started here with `start`), or null when there are none.
  Workers* workerPool(bool start);

  // Guards the texts, the path and `transformation`; never held while PROJ works.
  mutable std::mutex stateMutex;
  // Serialises the builds of the transformation.
  std::mutex setupMutex;

  // The instance's own context; every lane's context is set up as it is.
  PJ_CONTEXT* context = nullptr;
  std::shared_ptr<Transformation> transformation;
  std::uint64_t setupCount = 0;  // number of `transformation`
  std::string projFilePath;
  std::atomic<bool> valid{false};
  std::string sourceText;
  std::string targetText;
  // How every context of this instance is set up (search paths, database).
  std::shared_ptr<const ContextSetup> contextSetup;
  std::atomic<int> workerCount{0};  // 0 after the threads could not be started
  std::mutex workersMutex;  // guards the creation of `workers`
  std::unique_ptr<Workers> workers;
  std::atomic<long> sharedCount{0};
  std::atomic<bool> alwaysShare{false};
  // Start of the last large batch and the mean gap between their starts (ns).
  std::atomic<long long> lastBatchNs{0};
  std::atomic<long long> batchGapNs{0};
};
