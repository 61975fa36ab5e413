#include "vuzoZER_RT/geodesy/Projection.h"

#include "vuzoZER_RT/common/FeedLoad.h"

#include "Platform/Paths.h"
#include "SurveyDb/IntSetting.h"
#include "SurveyDb/StringHelpers.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

const char* const CProjection::kProjectionFileName = "qel_projv6.txt";

namespace {

// The process-wide instance, published once it is complete. A set-up that
// raised (memory exhausted, say) is not published, and the next call tries
// again; this
// does not rely on std::call_once retrying after an exception, which some
// runtimes (ThreadSanitizer's among them) do not do.
std::atomic<CProjection*> gProjection{nullptr};

// Positions per chunk of a batch; smaller batches are not shared.
constexpr std::size_t kChunk = 64;
constexpr std::size_t kSharedFrom = 4 * kChunk;
// Batches are shared while they start less than this apart on average, and
// the workers spin for the next one (up to kSpinNs) while they start less
// than kSpinBelowNs apart: then the feed is busy and a wake-up would cost it.
// The spin covers the gaps within a ping's work; a longer one would only
// take processor time from the threads that have work.
constexpr long long kShareBelowNs = 1000000;
constexpr long long kSpinBelowNs = 600000;
constexpr long long kSpinNs = 60000;
constexpr int kMaxWorkers = 16;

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

double* advanced(double* values, std::size_t stride, std::size_t count) {
  return reinterpret_cast<double*>(reinterpret_cast<unsigned char*>(values) + count * stride);
}

// Worker threads: one for every two processors the process may run on,
// less one (the caller takes its share), at most 2; or the setting.
int defaultWorkerThreads() {
  int processors = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return EnvIntSetting("PAVR_PROJECTION_THREADS", std::clamp(processors / 2 - 1, 0, 2), 0, kMaxWorkers);
}

}  // namespace

// How every PROJ context of an instance is set up: the same search path and
// database for all, so that every lane builds the same transformation.
struct CProjection::ContextSetup {
  std::vector<std::string> searchPaths;
  std::string database;

  PJ_CONTEXT* newContext() const {
    PJ_CONTEXT* ctx = proj_context_create();
    if (ctx == nullptr) return nullptr;
    proj_context_set_enable_network(ctx, 0);
    std::vector<const char*> paths;
    for (const auto& f : searchPaths) paths.push_back(f.c_str());
    proj_context_set_search_paths(ctx, static_cast<int>(paths.size()), paths.data());
    if (!database.empty()) proj_context_set_database_path(ctx, database.c_str(), nullptr, nullptr);
    return ctx;
  }
};

namespace {

// PROJ turns degrees into radians by this factor (its unit "deg").
constexpr double kRadiansPerDegree = 0.017453292519943296;

// The conversion of a pipeline that does nothing but turn degrees into
// radians before it and, perhaps, metres into another unit after it (a map
// projection on the source's datum), written to run on its own in that unit;
// empty for any other pipeline. PROJ spends more time passing a position
// through the two unit steps of such a pipeline than projecting it.
std::string singleStepOf(const std::string& pipeline) {
  static const std::string head = "+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad +step ";
  static const std::string tail = " +step +proj=unitconvert +xy_in=m +xy_out=";
  if (pipeline.compare(0, head.size(), head) != 0) return {};
  std::string step = pipeline.substr(head.size());
  std::string unit;
  const std::size_t t = step.find(tail);
  if (t != std::string::npos) {
    unit = step.substr(t + tail.size());
    step.resize(t);
    if (unit.empty() || unit.find(' ') != std::string::npos) return {};
  }
  if (step.compare(0, 6, "+proj=") != 0) return {};
  for (const char* word : {"+step", "+inv", "+proj=pipeline", "+proj=push", "+proj=pop", "+units=", "+to_meter=",
                           "+axis=", "+init="}) {
    if (step.find(word) != std::string::npos) return {};
  }
  return unit.empty() ? step : step + " +units=" + unit;
}

}  // namespace

// One PROJ context with a transformation object built in it; used by one
// thread at a time.
struct CProjection::Lane {
  PJ_CONTEXT* ctx = nullptr;
  PJ* pj = nullptr;
  // The pipeline's one conversion on its own, when it gives the pipeline's
  // results bit for bit (see singleStepOf); positions then go through it in
  // radians.
  PJ* step = nullptr;

  Lane() = default;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    if (step != nullptr) proj_destroy(step);
    if (pj != nullptr) proj_destroy(pj);
    if (ctx != nullptr) proj_context_destroy(ctx);
  }

  // The transformation from the source to the target CRS with the axis order
  // of visualisation (longitude, latitude in; easting, northing out), with
  // the given single step (empty: the pipeline alone); null when it cannot
  // be built.
  static std::unique_ptr<Lane> build(const ContextSetup& setup, const std::string& source, const std::string& target,
                                     const std::string& singleStep) {
    auto lane = std::make_unique<Lane>();
    lane->ctx = setup.newContext();
    if (lane->ctx == nullptr) return nullptr;
    PJ* raw = proj_create_crs_to_crs(lane->ctx, source.c_str(), target.c_str(), nullptr);
    if (raw == nullptr) return nullptr;
    lane->pj = proj_normalize_for_visualization(lane->ctx, raw);
    proj_destroy(raw);
    if (lane->pj == nullptr) return nullptr;
    if (!singleStep.empty()) lane->step = proj_create(lane->ctx, singleStep.c_str());
    return lane;
  }

  // Builds the pipeline's single step when it has one and, over positions
  // across the whole globe, beyond it and not finite, gives what the
  // pipeline gives bit for bit (else the lane keeps the pipeline alone); its
  // definition, or empty.
  std::string findSingleStep() {
    const char* text = proj_as_proj_string(ctx, pj, PJ_PROJ_5, nullptr);
    const std::string definition = singleStepOf(text != nullptr ? text : "");
    if (definition.empty()) return {};
    PJ* candidate = proj_create(ctx, definition.c_str());
    if (candidate == nullptr) return {};
    if (!proj_angular_input(candidate, PJ_FWD) || proj_angular_output(candidate, PJ_FWD) ||
        !agrees(candidate)) {
      proj_destroy(candidate);
      return {};
    }
    step = candidate;
    return definition;
  }

  // Transforms n positions in place (x = longitude, y = latitude in), height
  // and time 0 as in a single transform.
  void run(double* x, std::size_t sx, double* y, std::size_t sy, std::size_t n) {
    if (step != nullptr) {
      runStep(step, x, sx, y, sy, n);
    } else {
      trans(pj, x, sx, y, sy, n);
    }
  }

 private:
  // A single step takes radians.
  static void runStep(PJ* op, double* x, std::size_t sx, double* y, std::size_t sy, std::size_t n) {
    toRadians(x, sx, n);
    toRadians(y, sy, n);
    trans(op, x, sx, y, sy, n);
  }

  static void trans(PJ* op, double* x, std::size_t sx, double* y, std::size_t sy, std::size_t n) {
    double z = 0.0;
    double t = 0.0;
    proj_trans_generic(op, PJ_FWD, x, sx, n, y, sy, n, &z, 0, 1, &t, 0, 1);
  }

  static void toRadians(double* values, std::size_t stride, std::size_t n) {
    auto* bytes = reinterpret_cast<unsigned char*>(values);
    for (std::size_t i = 0; i < n; ++i) *reinterpret_cast<double*>(bytes + i * stride) *= kRadiansPerDegree;
  }

  // The candidate and the pipeline on the same positions: a grid over the
  // globe at uneven steps, scattered positions, the poles and the date line
  // and positions beyond them, and values that are not finite.
  bool agrees(PJ* candidate) {
    std::vector<double> lon, lat;
    for (double la = -90.0; la <= 90.0; la += 1.37) {
      for (double lo = -180.0; lo <= 180.0; lo += 2.71) {
        lon.push_back(lo);
        lat.push_back(la);
      }
    }
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
    };
    for (int i = 0; i < 4096; ++i) {
      lon.push_back(-180.0 + 360.0 * next());
      lat.push_back(-90.0 + 180.0 * next());
    }
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double edges[][2] = {{0, 90},    {0, -90},   {180, 0},    {-180, 0},   {180, 90},     {-180, -90},
                               {0, 90.5},  {0, -91},   {181, 10},   {-540, 10},  {1e6, 45},     {7, 1e6},
                               {inf, 0},   {0, -inf},  {nan, 0},    {0, nan},    {HUGE_VAL, 0}, {0, 0}};
    for (const auto& e : edges) {
      lon.push_back(e[0]);
      lat.push_back(e[1]);
    }
    std::vector<double> x1 = lon, y1 = lat, x2 = lon, y2 = lat;
    const std::size_t n = lon.size();
    // Positions PROJ cannot transform are expected here: not logged.
    const PJ_LOG_LEVEL level = proj_log_level(ctx, PJ_LOG_TELL);
    proj_log_level(ctx, PJ_LOG_NONE);
    trans(pj, x1.data(), sizeof(double), y1.data(), sizeof(double), n);
    runStep(candidate, x2.data(), sizeof(double), y2.data(), sizeof(double), n);
    proj_log_level(ctx, level);
    return std::memcmp(x1.data(), x2.data(), n * sizeof(double)) == 0 &&
           std::memcmp(y1.data(), y2.data(), n * sizeof(double)) == 0;
  }
};

// The lanes of one set-up: idle ones wait here for the next thread; a thread
// that finds none builds one more from the same definitions, up to a limit
// (each holds a PROJ context with its own database connection), beyond
// which it waits for one to come back.
class CProjection::Transformation {
 public:
  Transformation(std::shared_ptr<const ContextSetup> setup, std::string source, std::string target,
                 std::string singleStep, std::unique_ptr<Lane> first)
      : m_setup(std::move(setup)),
        m_source(std::move(source)),
        m_target(std::move(target)),
        m_singleStep(std::move(singleStep)) {
    m_idle.push_back(std::move(first));
    m_lanes = 1;
  }

  std::unique_ptr<Lane> take() {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (!m_idle.empty()) return pop();
      if (m_lanes >= kMaxLanes) {
        m_returned.wait(lock, [this] { return !m_idle.empty(); });
        return pop();
      }
      ++m_lanes;
    }
    if (auto lane = Lane::build(*m_setup, m_source, m_target, m_singleStep)) return lane;
    // No lane could be built (memory short): wait for one in use.
    std::unique_lock<std::mutex> lock(m_mutex);
    --m_lanes;
    m_returned.wait(lock, [this] { return !m_idle.empty(); });
    return pop();
  }

  const std::string& singleStep() const { return m_singleStep; }

  void give(std::unique_ptr<Lane> lane) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_idle.push_back(std::move(lane));
    }
    m_returned.notify_one();
  }

 private:
  std::unique_ptr<Lane> pop() {
    std::unique_ptr<Lane> lane = std::move(m_idle.back());
    m_idle.pop_back();
    return lane;
  }

  const std::shared_ptr<const ContextSetup> m_setup;
  const std::string m_source;
  const std::string m_target;
  const std::string m_singleStep;
  static constexpr int kMaxLanes = kMaxWorkers + 8;

  std::mutex m_mutex;
  std::condition_variable m_returned;
  std::vector<std::unique_ptr<Lane>> m_idle;
  int m_lanes = 0;  // built or being built
};

// One batch: x = eastings, y = northings, each chunk of them first taken
// from the longitudes and latitudes (PROJ transforms in place) and, once
// transformed, a position with a value that is not finite made HUGE_VAL in
// both; cut into chunks that any thread may take.
struct CProjection::Batch {
  const double* latitudes = nullptr;
  std::size_t latitudeStride = 0;
  const double* longitudes = nullptr;
  std::size_t longitudeStride = 0;
  double* x = nullptr;
  std::size_t sx = 0;
  double* y = nullptr;
  std::size_t sy = 0;
  std::size_t count = 0;
  std::size_t chunks = 0;
  std::shared_ptr<Transformation> transformation;
  // Parts of other work in place of chunks of positions (runShared).
  const std::function<void(std::size_t)>* parts = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<int> notFinite{0};

  void runChunk(Lane& lane, std::size_t first, std::size_t n) {
    const auto* lat = reinterpret_cast<const unsigned char*>(latitudes);
    const auto* lon = reinterpret_cast<const unsigned char*>(longitudes);
    auto* north = reinterpret_cast<unsigned char*>(y);
    auto* east = reinterpret_cast<unsigned char*>(x);
    for (std::size_t i = first; i < first + n; ++i) {
      *reinterpret_cast<double*>(north + i * sy) = *reinterpret_cast<const double*>(lat + i * latitudeStride);
      *reinterpret_cast<double*>(east + i * sx) = *reinterpret_cast<const double*>(lon + i * longitudeStride);
    }
    lane.run(advanced(x, sx, first), sx, advanced(y, sy, first), sy, n);
    int bad = 0;
    for (std::size_t i = first; i < first + n; ++i) {
      auto& nv = *reinterpret_cast<double*>(north + i * sy);
      auto& ev = *reinterpret_cast<double*>(east + i * sx);
      if (!std::isfinite(nv) || !std::isfinite(ev)) {
        nv = HUGE_VAL;
        ev = HUGE_VAL;
        ++bad;
      }
    }
    if (bad != 0) notFinite.fetch_add(bad, std::memory_order_relaxed);
  }

  void runChunks(Lane& lane) {
    for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < chunks;
         k = next.fetch_add(1, std::memory_order_relaxed)) {
      const std::size_t first = k * kChunk;
      try {
        if (parts != nullptr)
          (*parts)(k);
        else
          runChunk(lane, first, std::min(kChunk, count - first));
      } catch (const std::exception& e) {
        reportException(e.what());
        failed = true;
      } catch (...) {
        reportException("unknown exception");
        failed = true;
      }
    }
  }
};

// The worker threads that share a batch with its caller. One batch at a
// time; a caller that finds the pool busy transforms its batch alone. Waking
// a sleeping thread costs tens of microseconds of processor time (more on a
// virtual machine), as much as a good part of the batch: while batches come
// close after each other the workers wait for the next one by spinning a
// short while before they sleep; otherwise the caller wakes one worker, and
// each worker that joins wakes the next while chunks are left. The caller
// waits for the last chunks in work by spinning briefly rather than sleeping.
class CProjection::Workers {
 public:
  explicit Workers(int count) {
    try {
      for (int i = 0; i < count; ++i) m_threads.emplace_back([this, i] { loop(i); });
    } catch (...) {
      stop();  // the threads that started end again
      throw;
    }
  }
  ~Workers() { stop(); }

  // How long an idle worker waits for the next batch before it sleeps (0: not at all).
  void setSpin(std::chrono::nanoseconds spin) { m_spinNs.store(spin.count(), std::memory_order_relaxed); }

  // Shares the batch; false (nothing done) when another batch is running.
  bool run(Batch& batch, Lane& callerLane) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_open != nullptr || m_stopping) return false;
      m_open = &batch;
      ++m_sequence;
      m_published.store(m_sequence, std::memory_order_release);
      wake = m_sleepers > 0 && m_spinners.load(std::memory_order_relaxed) == 0;
    }
    if (wake) m_wake.notify_one();
    batch.runChunks(callerLane);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = nullptr;  // no worker joins from here on
    }
    // A chunk takes some microseconds: wait so long without sleeping.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    for (int i = 0; m_busy.load(std::memory_order_acquire) != 0; ++i) {
      if (!feedload::spinStep(i, until)) break;
    }
    if (m_busy.load(std::memory_order_acquire) != 0) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_done.wait(lock, [this] { return m_busy.load(std::memory_order_acquire) == 0; });
    }
    return true;
  }

 private:
  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
      m_stopFlag.store(true, std::memory_order_relaxed);
    }
    m_wake.notify_all();
    for (auto& t : m_threads)
      if (t.joinable()) t.join();
  }

  // Spins until a batch after `seen` is published; false when the spin
  // time runs out (or is 0) or the pool stops.
  bool spinFor(std::uint64_t seen) {
    const long long spin = m_spinNs.load(std::memory_order_relaxed);
    if (spin <= 0) return false;
    m_spinners.fetch_add(1, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(spin);
    bool published = false;
    for (int i = 0;; ++i) {
      if (m_published.load(std::memory_order_acquire) != seen) {
        published = true;
        break;
      }
      if (m_stopFlag.load(std::memory_order_relaxed)) break;
      if (!feedload::spinStep(i, until)) break;
    }
    m_spinners.fetch_sub(1, std::memory_order_relaxed);
    return published;
  }

  void loop(int index) {
    const std::string name = "PAVR proj " + std::to_string(index + 1);
    pthread_setname_np(pthread_self(), name.c_str());
    feedload::runAsHelper();
    std::uint64_t seen = 0;  // the last batch this worker joined or saw end
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_stopping) return;
      if (m_open == nullptr || m_sequence == seen) {
        seen = m_sequence;  // a batch that ended meanwhile is over for this worker too
        lock.unlock();
        const bool published = spinFor(seen);
        lock.lock();
        if (published || m_stopping || (m_open != nullptr && m_sequence != seen)) continue;
        ++m_sleepers;
        m_wake.wait(lock, [&] { return m_stopping || (m_open != nullptr && m_sequence != seen); });
        --m_sleepers;
        continue;
      }
      seen = m_sequence;
      Batch* batch = m_open;
      // The batch lives while it is open; its set-up is kept for the lane.
      const std::shared_ptr<Transformation> transformation = batch->transformation;
      lock.unlock();
      std::unique_ptr<Lane> lane;
      try {
        lane = transformation->take();  // may build the lane: not while joined
      } catch (...) {
      }
      lock.lock();
      if (lane == nullptr || m_open != batch || m_sequence != seen) {
        // Too late, or no lane: the others do the chunks.
        if (lane != nullptr) {
          lock.unlock();
          transformation->give(std::move(lane));
          lock.lock();
        }
        continue;
      }
      m_busy.fetch_add(1, std::memory_order_relaxed);  // under the mutex: the caller sees it
      const bool wakeNext = m_sleepers > 0 && batch->next.load(std::memory_order_relaxed) + 1 < batch->chunks;
      lock.unlock();
      if (wakeNext) m_wake.notify_one();
      batch->runChunks(*lane);
      transformation->give(std::move(lane));
      if (m_busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        lock.lock();
        m_done.notify_all();  // under the mutex: the caller cannot miss it
      } else {
        lock.lock();
      }
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  Batch* m_open = nullptr;
  std::uint64_t m_sequence = 0;
  bool m_stopping = false;
  int m_sleepers = 0;                       // workers waiting on m_wake
  std::atomic<std::uint64_t> m_published{0};  // m_sequence, for spinning workers
  std::atomic<bool> m_stopFlag{false};
  std::atomic<int> m_spinners{0};
  std::atomic<long long> m_spinNs{0};
  std::atomic<int> m_busy{0};  // workers joined to the open or last batch
  std::vector<std::thread> m_threads;
};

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

CProjection::CProjection() : CProjection(defaultWorkerThreads()) {}

CProjection::CProjection(int workerThreads) : workerCount(std::clamp(workerThreads, 0, kMaxWorkers)) {
  context = proj_context_create();
  if (!context) return;
  // Once a search path is set PROJ looks only there: keep the folder of the
  // PROJ database beside the survey's "proj4" folder and name the database
  // explicitly.
  const char* dbPath = proj_context_get_database_path(context);
  auto setup = std::make_shared<ContextSetup>();
  setup->database = dbPath ? dbPath : "";
  setup->searchPaths.push_back(platform::toSlashes(GetProgramDataPath().toStdString()) + "proj4");
  if (!setup->database.empty()) setup->searchPaths.push_back(directoryOf(setup->database));
  proj_context_destroy(context);
  context = setup->newContext();
  contextSetup = std::move(setup);
}

CProjection::~CProjection() {
  workers.reset();  // joins the worker threads
  setTransformation(nullptr);
  if (context) proj_context_destroy(context);
  context = nullptr;
}

std::shared_ptr<CProjection::Transformation> CProjection::currentTransformation(std::uint64_t* number) const {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (number != nullptr) *number = setupCount;
  return transformation;
}

std::string CProjection::singleStep() const {
  const std::shared_ptr<Transformation> t = currentTransformation();
  return t != nullptr ? t->singleStep() : std::string();
}

std::uint64_t CProjection::setupNumber() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return setupCount;
}

void CProjection::setTransformation(std::shared_ptr<Transformation> t) {
  std::shared_ptr<Transformation> old;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    old = std::move(transformation);
    transformation = std::move(t);
    ++setupCount;
    valid = transformation != nullptr;
  }
  // The old set-up's lanes go with its last user (perhaps here).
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
  std::lock_guard<std::mutex> lock(stateMutex);
  sourceText = lines[1];
  targetText = lines[2];
}

int CProjection::createTransform() {
  std::lock_guard<std::mutex> setup(setupMutex);
  std::string source, target;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    source = sourceText;
    target = targetText;
  }
  std::shared_ptr<Transformation> built;
  try {
    if (context && contextSetup) {
      if (auto lane = Lane::build(*contextSetup, source, target, {})) {
        std::string singleStep = lane->findSingleStep();
        LOG4CPLUS_DEBUG(log4cplus::Logger::getInstance("PAVR"),
                        "CProjection: \"" << source << "\" to \"" << target << "\" runs "
                                         << (singleStep.empty() ? std::string("as PROJ's pipeline")
                                                                : "as the single step \"" + singleStep + "\""));
        built = std::make_shared<Transformation>(contextSetup, source, target, std::move(singleStep),
                                                 std::move(lane));
      }
    }
  } catch (const std::exception& e) {
    reportException(e.what());
    built.reset();
  } catch (...) {
    reportException("unknown exception");
    built.reset();
  }
  setTransformation(std::move(built));
  return valid ? 0 : -1;
}

int CProjection::transform(double latitude, double longitude, double& northing, double& easting) {
  northing = HUGE_VAL;
  easting = HUGE_VAL;
  const std::shared_ptr<Transformation> t = currentTransformation();
  if (!t) return -1;
  try {
    std::unique_ptr<Lane> lane = t->take();
    double x = longitude;
    double y = latitude;
    lane->run(&x, sizeof x, &y, sizeof y, 1);
    t->give(std::move(lane));
    if (!std::isfinite(x) || !std::isfinite(y)) return -1;
    northing = y;
    easting = x;
    return 0;
  } catch (const std::exception& e) {
    reportException(e.what());
  } catch (...) {
    reportException("unknown exception");
  }
  return -1;
}

int CProjection::transformBatch(Transformation& t, Batch& batch) {
  std::unique_ptr<Lane> lane = t.take();
  bool shared = false;
  bool backlog = false;
  if (batch.count >= kSharedFrom) {
    // Waking a worker costs processor time: worth it only when batches come
    // close after each other, not at a sounder's usual rate.
    const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    const long long last = lastBatchNs.exchange(now, std::memory_order_relaxed);
    long long gap = batchGapNs.load(std::memory_order_relaxed);
    gap = last == 0 ? 4 * kShareBelowNs : gap + (std::max(0LL, now - last) - gap) / 4;
    batchGapNs.store(gap, std::memory_order_relaxed);
    backlog = gap < kShareBelowNs || alwaysShare || feedload::behind();
  }
  if (backlog) {
    Workers* pool = workerPool(true);
    if (pool != nullptr) {
      const bool spin =
          batchGapNs.load(std::memory_order_relaxed) < kSpinBelowNs || alwaysShare || feedload::behind();
      pool->setSpin(std::chrono::nanoseconds(spin ? kSpinNs : 0));
      shared = pool->run(batch, *lane);
    }
    if (shared) sharedCount.fetch_add(1, std::memory_order_relaxed);
  }
  if (!shared) batch.runChunks(*lane);
  t.give(std::move(lane));
  return batch.failed ? -1 : 0;
}

CProjection::Workers* CProjection::workerPool(bool start) {
  if (workerCount <= 0) return nullptr;
  std::lock_guard<std::mutex> lock(workersMutex);
  if (!workers && start) {
    try {
      workers = std::make_unique<Workers>(workerCount);
    } catch (const std::exception& e) {
      std::cerr << "CProjection: no worker threads (" << e.what() << "); batches are transformed alone" << std::endl;
      workerCount = 0;
    }
  }
  return workers.get();
}

void CProjection::runShared(std::size_t parts, const std::function<void(std::size_t)>& part) {
  Batch batch;
  batch.chunks = parts;
  batch.parts = &part;
  bool shared = false;
  // The workers hold a lane of the current set-up while they take part.
  std::shared_ptr<Transformation> t =
      parts > 1 && (feedload::behind() || alwaysShare) ? currentTransformation() : nullptr;
  Workers* pool = t != nullptr ? workerPool(false) : nullptr;  // started by the batches of positions
  if (pool != nullptr) {
    batch.transformation = t;
    std::unique_ptr<Lane> lane = t->take();
    pool->setSpin(std::chrono::nanoseconds(kSpinNs));
    shared = pool->run(batch, *lane);
    t->give(std::move(lane));
  }
  if (!shared) {
    Lane none;
    batch.runChunks(none);
  }
}

int CProjection::transformMany(const double* latitudes, std::size_t latitudeStride,
                               const double* longitudes, std::size_t longitudeStride,
                               std::size_t count, double* northings, std::size_t northingStride,
                               double* eastings, std::size_t eastingStride) {
  return transformWith(latitudes, latitudeStride, longitudes, longitudeStride, count, northings, northingStride,
                       eastings, eastingStride, nullptr);
}

int CProjection::transformWith(const double* latitudes, std::size_t latitudeStride, const double* longitudes,
                               std::size_t longitudeStride, std::size_t count, double* northings,
                               std::size_t northingStride, double* eastings, std::size_t eastingStride,
                               std::uint64_t* setup) {
  if (count == 0) {
    if (setup != nullptr) *setup = setupNumber();
    return 0;
  }
  bool ok = false;
  int failed = 0;
  if (std::shared_ptr<Transformation> t = currentTransformation(setup)) {
    Batch batch;
    batch.latitudes = latitudes;
    batch.latitudeStride = latitudeStride;
    batch.longitudes = longitudes;
    batch.longitudeStride = longitudeStride;
    batch.x = eastings;
    batch.sx = eastingStride;
    batch.y = northings;
    batch.sy = northingStride;
    batch.count = count;
    batch.chunks = (count + kChunk - 1) / kChunk;
    batch.transformation = t;
    try {
      ok = transformBatch(*t, batch) == 0;
    } catch (const std::exception& e) {
      reportException(e.what());
    } catch (...) {
      reportException("unknown exception");
    }
    failed = batch.notFinite.load(std::memory_order_relaxed);
  }
  if (!ok) {
    fillError(northings, northingStride, count);
    fillError(eastings, eastingStride, count);
    return -1;
  }
  return failed;
}

int CProjection::transformMany(const double* latitudes, const double* longitudes, std::size_t count,
                               double* northings, double* eastings) {
  return transformWith(latitudes, sizeof(double), longitudes, sizeof(double), count, northings, sizeof(double),
                       eastings, sizeof(double), nullptr);
}

int CProjection::transformMany(const double* latitudes, const double* longitudes, std::size_t count,
                               double* northings, double* eastings, std::uint64_t& setup) {
  return transformWith(latitudes, sizeof(double), longitudes, sizeof(double), count, northings, sizeof(double),
                       eastings, sizeof(double), &setup);
}

void CProjection::setProjectionFilePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(stateMutex);
  projFilePath = path;
}

std::string CProjection::projectionFilePath() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return projFilePath;
}

std::string CProjection::sourceCrs() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return sourceText;
}

std::string CProjection::targetCrs() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return targetText;
}
