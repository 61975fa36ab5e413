#include "vuzoZER_RT/sidescan/SideScan.h"

#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/depths/makeDepths.h"

#include <SurveyDb/StringHelpers.h>
#include <vhall/le_bytes.h>
#include <vhall/udp_out.h>

#include <QDebug>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace {

log4cplus::Logger sideScanLogger() { return log4cplus::Logger::getInstance("SideScan"); }

// A file changed this close to its parse may change again within the same
// time stamp: its parse is not trusted until it is older.
constexpr long long kRacyWindowNs = 100LL * 1000 * 1000;
// Larger "gui.ini" files are read only this far.
constexpr size_t kMaxIniBytes = 1 << 20;

long long toNs(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool sameNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A whole decimal number that fits the type, else false.
bool parseDecimal(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < low || v > high) return false;
  value = v;
  return true;
}

// Sounder models whose two heads arrive as two pings of one counter.
bool isDualHeadModel(int sounderId) { return sounderId == 50 || sounderId == 51 || sounderId == 52 || sounderId == 55; }

// Rounding of the automatic range after it has changed.
int64_t roundRangeDown(int64_t c) {
  if (c < 1000) return c;
  if (c < 20000) return c / 1000 * 1000;
  if (c < 200000) return c / 10000 * 10000;
  if (c < 1000000) return c / 100000 * 100000;
  return c;
}
int64_t roundRangeNearest(int64_t c) {
  if (c < 1000) return c;
  if (c < 20000) return (c + 500) / 1000 * 1000;
  if (c < 200000) return (c + 5000) / 10000 * 10000;
  if (c < 1000000) return (c + 50000) / 100000 * 100000;
  return c;
}

// Across-track position of the first usable beam, and of the last usable
// beam at index 1 or above.
bool firstUsable(const SideScanBeam* records, int count, int32_t& position) {
  for (int i = 0; i < count; ++i) {
    if (records[i].noSamples == 0) {
      position = records[i].acrossTrackCm;
      return true;
    }
  }
  return false;
}
bool lastUsable(const SideScanBeam* records, int count, int32_t& position) {
  for (int i = count - 1; i >= 1; --i) {
    if (records[i].noSamples == 0) {
      position = records[i].acrossTrackCm;
      return true;
    }
  }
  return false;
}

// The usable beams of the records, in order, as the builder reads them.
template <class Beam>
int compactBeams(const SideScanBeam* records, int count, Beam* out) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const SideScanBeam& r = records[i];
    if (r.noSamples != 0) continue;
    Beam& b = out[n++];
    b.sampleOffset = r.sampleOffset;
    b.acrossTrackCm = r.acrossTrackCm;
    b.numSamples = r.numSamples;
    b.centreSample = r.centreSample;
    b.samplesBeforeCentre = r.centreSample2;
    b.samplesAfterCentre = r.samplesAfterCentre;
    b.acrossStepFromPrev = r.acrossStepFromPrev;
    b.acrossStepToNext = r.acrossStepToNext;
  }
  return n;
}

// Lines handed over less than this apart on average (the feed is busy): the
// side scan's thread is not woken for each line, which would cost the feed
// thread as much as a good part of a line; it looks for more every kLookNs
// instead, for as long as it finds some.
constexpr long long kCloseBelowNs = 600000;
constexpr long long kLookNs = 400000;

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The side scan's own thread and the lines handed to it, in ping order. A
// few lines may wait; the feed thread waits only when all places are taken
// (a send that keeps failing holds the thread for up to its retries).
class CSideScan::LineQueue {
 public:
  explicit LineQueue(CSideScan& side) : m_side(side), m_thread([this] { loop(); }) {}
  ~LineQueue() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;  // the lines already handed over are still done
    }
    m_ready.notify_one();
    m_thread.join();
  }

  // Hands over a line with a copy of what it reads of the records; the
  // samples it reads in the owner's buffer, which the line holds. One thread
  // hands over at a time (the feed thread, under the processing lock).
  void post(const LineWork& work) {
    std::unique_lock<std::mutex> lock(m_mutex);
    waitForSpace(lock, [this] { return m_count < kSlots; });
    Slot& slot = m_slots[(m_head + m_count) % kSlots];
    lock.unlock();  // the thread reads only the slots handed over
    slot.work = work;
    slot.work.records = nullptr;  // not the thread's to read
    slot.work.beamCount = 0;
    if (work.build) {
      if (!slot.beams) slot.beams = std::make_unique<UsableBeam[]>(kMaxBeams);
      slot.work.usableBeams = compactBeams(work.records, std::clamp(work.beamCount, 0, kMaxBeams), slot.beams.get());
      slot.work.beams = slot.beams.get();
    }
    lock.lock();
    ++m_count;
    const bool asleep = m_threadWaiting;
    lock.unlock();
    if (asleep) m_ready.notify_one();
  }

  // Notes the next line of the handing-over thread. True when it is best
  // built there at once: no line is in work (none can be overtaken) and the
  // lines come far apart, so that waking the side scan's thread would cost
  // more than it saves; else the line is to be handed over.
  bool nextLineHere() {
    const long long now = nowNs();
    m_gapNs = m_lastLineNs == 0 ? 4 * kCloseBelowNs : m_gapNs + (std::max(0LL, now - m_lastLineNs) - m_gapNs) / 4;
    m_lastLineNs = now;
    const bool busy =
        m_gapNs < kCloseBelowNs || m_alwaysHandOver.load(std::memory_order_relaxed) || feedload::behind();
    m_linesClose.store(busy, std::memory_order_relaxed);
    if (busy) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count == 0;
  }

  void handOverEveryLine(bool always) { m_alwaysHandOver.store(always, std::memory_order_relaxed); }

  void flush() {
    std::unique_lock<std::mutex> lock(m_mutex);
    waitForSpace(lock, [this] { return m_count == 0; });
  }
  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_spaceWaiters;
    const bool done = m_space.wait_for(lock, limit, [this] { return m_count == 0; });
    --m_spaceWaiters;
    return done;
  }

 private:
  struct Slot {
    LineWork work;
    std::unique_ptr<UsableBeam[]> beams;
  };
  static constexpr int kSlots = 8;

  // Waking a thread costs a system call: only those that wait are woken.
  template <class Done>
  void waitForSpace(std::unique_lock<std::mutex>& lock, Done done) {
    ++m_spaceWaiters;
    m_space.wait(lock, done);
    --m_spaceWaiters;
  }

  void loop() {
    pthread_setname_np(pthread_self(), "PAVR sidescan");
    feedload::runAsHelper();
    std::unique_lock<std::mutex> lock(m_mutex);
    bool looking = false;  // lines came a moment ago
    for (;;) {
      if (m_count == 0) {
        if (m_stopping) return;  // nothing left
        if (looking && m_linesClose.load(std::memory_order_relaxed)) {
          m_ready.wait_for(lock, std::chrono::nanoseconds(kLookNs));
          looking = m_count > 0;  // a look that finds none ends them
          continue;
        }
        m_threadWaiting = true;
        m_ready.wait(lock, [this] { return m_stopping || m_count > 0; });
        m_threadWaiting = false;
        continue;
      }
      LineWork& work = m_slots[m_head].work;
      lock.unlock();
      try {
        m_side.buildLine(work);
        if (work.send) m_side.sendLine(work.outputPort, work.attempts, work.retryDelayMs, work.resend);
      } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(sideScanLogger(), "CSideScan: side-scan line of ping not sent: " << e.what());
      } catch (...) {
        LOG4CPLUS_ERROR(sideScanLogger(), "CSideScan: side-scan line of ping not sent");
      }
      work.heldSamples.reset();  // the owner's next pings may use the buffer again
      lock.lock();
      looking = true;
      m_head = (m_head + 1) % kSlots;
      --m_count;
      if (m_spaceWaiters > 0) m_space.notify_all();
    }
  }

  CSideScan& m_side;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::condition_variable m_space;
  Slot m_slots[kSlots];
  int m_head = 0;
  int m_count = 0;
  int m_spaceWaiters = 0;        // threads waiting for a place or for the lines to be out
  bool m_threadWaiting = false;  // the side scan's thread sleeps until a line comes
  bool m_stopping = false;
  std::atomic<bool> m_linesClose{false};  // lines come close together: the thread looks, unwoken
  std::atomic<bool> m_alwaysHandOver{false};
  long long m_lastLineNs = 0;  // the handing-over thread's own
  long long m_gapNs = 0;
  std::thread m_thread;  // last: starts once the rest is built
};

CSideScan::CSideScan() : m_guiIniPath(GetGuiIniPath().toStdString()) {
  name = QStringLiteral("SideScan");
  m_lines = std::make_unique<LineQueue>(*this);
  vhall::udp_out::make_address("127.0.0.1", 1, m_firstDestination);
  const GuiIni& ini = guiIni();
  activeSounder = ini.activeSounder.empty() ? std::string("UNKNOWN") : ini.activeSounder;
}

CSideScan::~CSideScan() { m_lines.reset(); }

void CSideScan::flushLines() { m_lines->flush(); }

bool CSideScan::flushLines(std::chrono::milliseconds limit) { return m_lines->flush(limit); }

void CSideScan::handOverEveryLine(bool always) { m_lines->handOverEveryLine(always); }

void CSideScan::setSonarImageParams(const CSonarImageParams* params) {
  if (params != nullptr) setSonarImageParams(*params);
}

void CSideScan::setSonarImageParams(const CSonarImageParams& params) {
  if (!sonarImageParams) sonarImageParams = std::make_unique<CSonarImageParams2>();
  static_cast<CSonarImageParams&>(*sonarImageParams) = params;  // all nine values
}

int CSideScan::datagramArrived() { return 0; }

int CSideScan::depthsReady() {
  if (owner == nullptr || !owner->sideScanReady) return 0;
  if (sonarImageParams) {
    const CSonarImageParams2& p = *sonarImageParams;
    portLimit = p.portLimit;
    starboardLimit = p.starboardLimit;
    paramValue6 = p.value6;
    paramValue7 = p.value7;
    cellCount = effectiveCellCount();
    imageEnabled = p.imageEnabled && portLimit < 0 && 0 < starboardLimit;
  } else {
    imageEnabled = false;
  }
  if (!imageEnabled && !seabedImageProcessing) return 0;

  samples = owner->sideScanSamples;
  sampleCount = std::clamp(owner->sideScanSampleTotal, 0, kMaxSideScanSamples);
  const int beams = std::clamp(owner->sideScanBeamCount, 0, kMaxBeams);
  LineWork work;
  work.samples = samples;
  work.sampleCount = sampleCount;
  work.send = planLine(owner->sideScanBeams, beams, owner->lastPingCounter, owner->lastSwathPosition, work) &&
              outputPort != 0;
  if (!work.clear && !work.build && !work.send) return 0;
  if (work.send) openDestinations();
  work.outputPort = outputPort;
  work.attempts = sendAttempts;
  work.retryDelayMs = retryDelayMs;
  if (!m_lines->nextLineHere()) {
    // The thread reads the samples in the owner's buffer, which the next
    // pings leave alone until the line is built.
    if (work.build && work.samples != nullptr) work.heldSamples = owner->holdSideScanSamples();
    m_lines->post(work);
    return 0;
  }
  // Built here, sent once; further tries of a failed send go to the side
  // scan's thread (the lines after it follow it there, in order).
  if (work.build) {
    if (!m_usable) m_usable = std::make_unique<UsableBeam[]>(kMaxBeams);
    work.usableBeams = compactBeams(work.records, work.beamCount, m_usable.get());
    work.beams = m_usable.get();
  }
  buildLine(work);
  if (work.send && !sendLine(work.outputPort, 1, 0, false) && work.attempts > 1) {
    LineWork retry;
    retry.send = true;
    retry.resend = true;
    retry.outputPort = work.outputPort;
    retry.attempts = work.attempts - 1;
    retry.retryDelayMs = work.retryDelayMs;
    m_lines->post(retry);
  }
  return 0;
}

int32_t CSideScan::effectiveCellCount() {
  int32_t n = sonarImageParams ? sonarImageParams->numCells : cellCount;
  const GuiIni& ini = guiIni();
  if (ini.hasSonarCells) n = ini.sonarCells;
  const int32_t used = std::clamp(n, 1, kMaxCells);
  if (used != n && n != m_lastClampedCells) {
    LOG4CPLUS_WARN(sideScanLogger(), "CSideScan: cell count " << n << " outside 1.." << kMaxCells << ", using "
                                                              << used);
  }
  m_lastClampedCells = used != n ? n : 0;
  return used;
}

bool CSideScan::accumulateSideScanCells(const SideScanBeam* records, int beamCount, int pingCounter,
                                        int swathPosition) {
  flushLines();
  LineWork work;
  work.samples = samples;
  work.sampleCount = sampleCount;
  const bool send = planLine(records, beamCount, pingCounter, swathPosition, work);
  if (work.build) {
    if (!m_usable) m_usable = std::make_unique<UsableBeam[]>(kMaxBeams);
    work.usableBeams = compactBeams(work.records, work.beamCount, m_usable.get());
    work.beams = m_usable.get();
  }
  buildLine(work);
  return send;
}

bool CSideScan::planLine(const SideScanBeam* records, int beamCount, int pingCounter, int swathPosition,
                         LineWork& work) {
  if (records == nullptr || beamCount <= 0) return false;
  beamCount = std::min(beamCount, kMaxBeams);
  const int n = std::clamp(cellCount, 1, kMaxCells);
  const bool samePing = pingCounter == m_lastPingCounter && swathPosition == m_lastSwathPosition;
  const bool newCounter = pingCounter != m_lastPingCounter;
  m_lastPingCounter = pingCounter;
  m_lastSwathPosition = swathPosition;

  // A dual-head sounder sends its two heads as two pings of one counter:
  // the first clears the line, the second adds to it and sends both.
  bool send = true;
  const bool dual = owner != nullptr && owner->dualHeadPing == 1 && isDualHeadModel(records[0].sounderId);
  if (!dual || !samePing) {
    work.clear = true;
    send = !dual;
  }

  if (newCounter) {
    m_havePortMost = firstUsable(records, beamCount, m_portMost);
    m_haveStarboardMost = lastUsable(records, beamCount, m_starboardMost);
  }

  // Range: fixed by the limits, or following the swath.
  int32_t port = linePort;
  int32_t starboard = lineStarboard;
  int64_t range = imageRange;
  if (portLimit <= -105 || starboardLimit >= 105) {
    port = portLimit;
    starboard = starboardLimit;
    range = static_cast<int64_t>(starboard) - port;
  } else if (send) {
    int32_t first = 0, last = 0;
    const bool haveFirst = firstUsable(records, beamCount, first);
    const bool haveLast = lastUsable(records, beamCount, last);
    if ((!m_havePortMost && !haveFirst) || (!m_haveStarboardMost && !haveLast)) {
      if (!m_skipLogged) {
        LOG4CPLUS_DEBUG(sideScanLogger(), "CSideScan: ping " << pingCounter
                                                             << " has no usable beam for the automatic range; "
                                                                "no side-scan line");
        m_skipLogged = true;
      }
      return false;
    }
    const int32_t portExtent = !haveFirst ? m_portMost : !m_havePortMost ? first : std::min(m_portMost, first);
    const int32_t starboardExtent =
        !haveLast ? m_starboardMost : !m_haveStarboardMost ? last : std::max(m_starboardMost, last);
    int64_t current = imageRange;
    if (current == 0) current = roundRangeNearest(static_cast<int64_t>(starboardExtent) - portExtent);
    // Limits of the line are int32: the range stops growing where they end.
    range = std::min<int64_t>(autoScaleRange(portExtent, starboardExtent, current), 2LL * INT32_MAX);
    port = static_cast<int32_t>(-(range / 2));
    starboard = static_cast<int32_t>(range / 2);
  }
  if (range <= 0) {
    if (!m_skipLogged) {
      LOG4CPLUS_DEBUG(sideScanLogger(), "CSideScan: image range " << range << " (" << port << " to " << starboard
                                                                  << "); no side-scan line");
      m_skipLogged = true;
    }
    return false;
  }
  m_skipLogged = false;
  linePort = port;
  lineStarboard = starboard;
  imageRange = range;

  if (!imageEnabled) return send;
  work.build = true;
  work.n = n;
  work.port = port;
  work.starboard = starboard;
  work.range = range;
  work.records = records;
  work.beamCount = beamCount;
  const SideScanBeam& head = records[0];
  work.sounderId = head.sounderId;
  work.date = head.date;
  work.timeOfDayMs = head.timeOfDayMs;
  work.pingCounter = head.pingCounter;
  work.systemId = head.systemId;
  return send;
}

void CSideScan::buildLine(const LineWork& work) {
  if (work.clear) {
    std::memset(sideScanCells, 0, sizeof sideScanCells);
    std::memset(sideScanCellCounts, 0, sizeof sideScanCellCounts);
  }
  if (!work.build) return;
  const int n = work.n;
  const int32_t port = work.port;
  const int32_t starboard = work.starboard;
  const int64_t range = work.range;
  const int16_t* const samples = work.samples;

  // Every usable beam's samples into the cells.
  const double w = static_cast<double>(range) / n;
  const double offset = std::clamp(-static_cast<double>(port) / static_cast<double>(range) * n,
                                   static_cast<double>(INT16_MIN), static_cast<double>(INT16_MAX));
  const int16_t o = static_cast<int16_t>(offset);
  const int64_t held = std::max(work.sampleCount, 0);
  auto addSamples = [&](int64_t from, int64_t to, double x0, double step, int64_t lo, int64_t hi) {
    // Samples from..to inclusive, the first at x0; only those in lo..hi-1 exist.
    // Neighbouring samples mostly fall into one cell: its mean and count stay
    // in registers until a sample falls elsewhere (each new mean waits for the
    // one before it, so a round trip through memory would add to every one).
    int cell = -1;
    int32_t mean = 0, count = 0;
    for (int64_t k = std::max(from, lo); k <= to && k < hi; ++k) {
      const double x = x0 + step * static_cast<double>(k - from);
      const double at = x / w + o;
      if (!(at > -1.0 && at < n)) continue;
      const int i = static_cast<int>(at);
      const int v = std::clamp(samples[k] / 10, -128, kNoData - 1);
      if (i != cell) {
        if (cell >= 0) {
          sideScanCells[cell] = static_cast<int8_t>(mean);
          sideScanCellCounts[cell] = count;
        }
        cell = i;
        mean = sideScanCells[i];
        count = sideScanCellCounts[i];
      }
      if (count == INT32_MAX) continue;
      mean = runningMean(mean, count, v);
      ++count;
    }
    if (cell >= 0) {
      sideScanCells[cell] = static_cast<int8_t>(mean);
      sideScanCellCounts[cell] = count;
    }
  };
  if (samples != nullptr) {
    for (int b = 0; b < work.usableBeams; ++b) {
      const UsableBeam& r = work.beams[b];
      // The beam's own samples, within those held.
      const int64_t lo = r.sampleOffset;
      const int64_t hi = std::min<int64_t>(lo + r.numSamples, held);
      const int64_t centre = lo + r.centreSample;
      const int64_t before = r.samplesBeforeCentre;
      const double position = r.acrossTrackCm;
      addSamples(centre - before, centre - 1, position - static_cast<double>(r.acrossStepFromPrev) * before,
                 r.acrossStepFromPrev, lo, hi);
      addSamples(centre, centre + r.samplesAfterCentre, position, r.acrossStepToNext, lo, hi);
    }
  }

  unsigned char* d = sideScanDatagram;
  d[0] = 0x02;
  d[1] = 0x7F;
  vhall::le::put_u16(d + 2, work.sounderId);
  vhall::le::put_u32(d + 4, work.date);
  vhall::le::put_u32(d + 8, work.timeOfDayMs);
  vhall::le::put_u16(d + 12, work.pingCounter);
  vhall::le::put_u16(d + 14, work.systemId);
  vhall::le::put_u16(d + 18, static_cast<uint16_t>(n));
  vhall::le::put_u32(d + 20, static_cast<uint32_t>(port));
  vhall::le::put_u32(d + 24, static_cast<uint32_t>(starboard));
  fillGaps(n);
  std::memcpy(d + kCellsOffset, sideScanCells, static_cast<size_t>(n));
  std::memset(d + kCellsOffset + n, 0, static_cast<size_t>(kDatagramSize - kCellsOffset - n));
  m_lineBuilt = true;
}

void CSideScan::fillGaps(int n) {
  for (int i = 0; i < n; ++i) {
    if (sideScanCellCounts[i] != 0) continue;
    if (sideScanCells[i] == 0) sideScanCells[i] = kNoData;
    if (i > 0 && i < n - 1 && sideScanCellCounts[i - 1] != 0 && sideScanCellCounts[i + 1] != 0) {
      sideScanCells[i] = sideScanCells[i + 1];
    }
  }
}

int64_t CSideScan::autoScaleRange(int32_t portExtent, int32_t starboardExtent, int64_t c) {
  const int64_t a = std::llabs(static_cast<int64_t>(portExtent));
  const int64_t b = starboardExtent;
  const int64_t h = c / 2;
  if (a < h && b < h) {
    growCount = 0;
    const int64_t u = h - h / 3;
    if (std::max(a, b) >= u - u / 4) {
      shrinkCount = 0;
      return c;
    }
    if (++shrinkCount >= 5) {
      shrinkCount = 0;
      c = roundRangeDown(c - c / 3);
    }
    return c;
  }
  if (++growCount >= 5) {
    growCount = 0;
    c = roundRangeNearest(c + h);
  }
  return c;
}

void CSideScan::openSecondDestination() {
  const GuiIni& ini = guiIni();
  if (ini.sideIpPort.empty()) return;
  const std::string& text = ini.sideIpPort;
  const size_t colon = text.find(':');
  long long port = 0;
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos ||
      !parseDecimal(text.substr(colon + 1), 0, UINT16_MAX, port) || port == 0 ||
      !vhall::udp_out::make_address(text.substr(0, colon), static_cast<uint16_t>(port), m_secondDestination)) {
    LOG4CPLUS_WARN(sideScanLogger(), "CSideScan: \"gui.ini\" SideIPPort \""
                                         << text << "\" is not <IPv4 address>:<port>; no second destination");
    return;
  }
  m_secondDestinationUsed = true;
  LOG4CPLUS_INFO(sideScanLogger(), "CSideScan: side-scan lines also go to " << text);
}

// The second destination is read once, on the thread that takes the
// decisions, before the first line that is sent.
void CSideScan::openDestinations() {
  if (m_destinationsOpen) return;
  m_destinationsOpen = true;
  openSecondDestination();
}

void CSideScan::sendSideScanDatagram() {
  flushLines();
  if (outputPort == 0 || !m_lineBuilt) return;
  openDestinations();
  sendLine(outputPort, sendAttempts, retryDelayMs, false);
}

bool CSideScan::sendLine(uint16_t port, int attempts, int delayMs, bool afterFailure) {
  if (port == 0 || !m_lineBuilt) return false;
  sockaddr_in first = m_firstDestination;
  first.sin_port = htons(port);
  const vhall::udp_out& out = vhall::udp_out::shared();
  const char* bytes = reinterpret_cast<const char*>(sideScanDatagram);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0 || afterFailure) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      qDebug("J");
    }
    const bool sent = out.send(first, bytes, kDatagramSize);
    if (m_secondDestinationUsed) out.send(m_secondDestination, bytes, kDatagramSize);
    if (sent) return true;
  }
  return false;
}

const CSideScan::GuiIni& CSideScan::guiIni() {
  struct stat st {};
  if (::stat(m_guiIniPath.c_str(), &st) != 0) {
    m_guiIni = GuiIni();
    return m_guiIni;
  }
  GuiIni& c = m_guiIni;
  if (c.present && c.trusted && st.st_dev == c.dev && st.st_ino == c.ino && st.st_size == c.size &&
      st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec) {
    return c;
  }

  c = GuiIni();
  const int fd = ::open(m_guiIniPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return c;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(std::min<size_t>(static_cast<size_t>(st.st_size), kMaxIniBytes));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t r = ::read(fd, &text[got], text.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    text.resize(got);
    c.present = true;
  }
  ::close(fd);
  if (!c.present) return c;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = st.st_size;
  c.mtime = st.st_mtim;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  c.trusted = toNs(now) - toNs(st.st_mtim) > kRacyWindowNs;

  // [RUNTIME]: sections and keys without regard to case, the first of a key counts.
  bool inRuntime = false;
  bool haveCells = false, haveIpPort = false, haveSounder = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      inRuntime = close != std::string::npos && sameNoCase(trimmed(line.substr(1, close - 1)), "RUNTIME");
      continue;
    }
    const size_t eq = line.find('=');
    if (!inRuntime || eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    std::string value = trimmed(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!haveCells && sameNoCase(key, "SONAR_CELLS")) {
      haveCells = true;
      long long cells = 0;
      if (parseDecimal(value, INT32_MIN, INT32_MAX, cells)) {
        c.hasSonarCells = true;
        c.sonarCells = static_cast<int32_t>(cells);
      } else if (!value.empty()) {
        LOG4CPLUS_WARN(sideScanLogger(), "CSideScan: \"gui.ini\" SONAR_CELLS \"" << value
                                                                                 << "\" is not a number; ignored");
      }
    } else if (!haveIpPort && sameNoCase(key, "SideIPPort")) {
      haveIpPort = true;
      c.sideIpPort = value;
    } else if (!haveSounder && sameNoCase(key, "ActiveSounder")) {
      haveSounder = true;
      c.activeSounder = value;
    }
  }
  return c;
}
