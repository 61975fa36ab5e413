/*
 * Turns each "#MRZ" ping datagram into per-beam depth results, side-scan beam records and a ping
 * summary, and passes "#IIP" datagrams to parseInstallation. datagramArrived checks the header and
 * then hands the datagram to makeInput. makeInput maps the datagram's parts into an SMrzLayout in
 * place, without copying. computePing then fills beams through depthsTo_onePing_NDF, builds the
 * side scan, adds tide and geoid corrections, and sends the slope and RDS sentences. Projection
 * and the geoid-area search can run ahead on a CProjectionAhead worker: projectAhead posts a later
 * ping into a slot, searchGeoidAhead fills it, and computePing uses it only when geoidAheadFor
 * finds it equal to an in-place search.
 */
#include "vuzoZER_RT/depths/makeDepths.h"

#include "vuzoZER_RT/geodesy/CommonUtils.h"
#include "vuzoZER_RT/common/MrzOffsets.h"
#include "vuzoZER_RT/common/NumericCast.h"
#include "vuzoZER_RT/geodesy/Projection.h"
#include "vuzoZER_RT/geodesy/ProjectionAhead.h"
#include "vuzoZER_RT/sentences/LocalUdpQueue.h"
#include "vuzoZER_RT/sentences/RdsSentence.h"
#include "vuzoZER_RT/sentences/SeabedSlope.h"
#include "vuzoZER_RT/depths/Tide.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/le_bytes.h>

#include <QDebug>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <limits>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

log4cplus::Logger depthsLogger() { return log4cplus::Logger::getInstance("CmakeDepths"); }

// Records per part of the searches ahead, at least.
constexpr int kGeoidPartFrom = 128;

// Little-endian fields read in place.
using vhall::le::f32;
using vhall::le::f64;
using vhall::le::u16;
using vhall::le::u32;
using vhall::le::u8;

// Offsets within the parts of an "#MRZ".
namespace cp = mrz::cp;
namespace pi = mrz::pi;
namespace rx = mrz::rx;
namespace sd = mrz::sd;

using numcast::saturate;
using numcast::toInt32;

// Clamps into 0..65535, so a negative centre arithmetic result becomes 0 rather than wrapping to a
// large sample index.
inline uint16_t clampU16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

// Nearest integer with halves upward: the floor, plus 1 when the first decimal
// of the fraction is 5 or more. False when the value is not a finite int32.
inline bool roundHalfUp(double v, int32_t& out) {
  // NaN and infinities are refused here, because converting them to int32 would be undefined.
  if (!std::isfinite(v)) return false;
  double fl = std::floor(v);
  // Only the first decimal is looked at. For example, 2.5 gives floor 2 and digit 5, so 3; 2.49
  // gives digit 4, so 2; -2.5 gives floor -3 and fraction 0.5, so -2.
  const int digit = static_cast<int>((v - fl) * 10.0);
  if (digit >= 5) fl += 1.0;
  if (fl < static_cast<double>(INT32_MIN) || fl > static_cast<double>(INT32_MAX)) return false;
  out = static_cast<int32_t>(fl);
  return true;
}

// Splits a header time in seconds since 1970 into YYYYMMDD, hhmmss and seconds of the day, all in
// UTC. For example, 3661 seconds into a day gives hhmmss 10101 and secondsOfDay 3661.
void utcDateTime(uint32_t seconds, uint32_t& date, uint32_t& hhmmss, uint32_t& secondsOfDay) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tmv {};
  gmtime_r(&t, &tmv);
  date = static_cast<uint32_t>((tmv.tm_year + 1900) * 10000 + (tmv.tm_mon + 1) * 100 + tmv.tm_mday);
  hhmmss = static_cast<uint32_t>(tmv.tm_hour * 10000 + tmv.tm_min * 100 + tmv.tm_sec);
  secondsOfDay = static_cast<uint32_t>((tmv.tm_hour * 60 + tmv.tm_min) * 60 + tmv.tm_sec);
}

// The geographic positions of the first `records` soundings: the ping's
// position plus each sounding's offsets (single precision, as the sounder
// gives them). With `noDetection`, in the same pass, whether each record has
// no detection (its results are cleared).
void soundingPositions(const SMrzLayout& l, double latitude, double longitude, int records, double* latitudes,
                       double* longitudes, uint8_t* noDetection = nullptr) {
  // The records are read at soundingStride steps from the first sounding, so the stride from
  // makeInput must already be checked to fit the datagram.
  for (int i = 0; i < records; ++i) {
    const char* s = l.soundings + static_cast<ptrdiff_t>(i) * l.soundingStride;
    latitudes[i] = latitude + f32(s + sd::deltaLatitude);
    longitudes[i] = longitude + f32(s + sd::deltaLongitude);
    // A detection method of 0 is what depthsTo_onePing_NDF treats as "no detection" when it clears
    // a record, so the ahead search skips the same records.
    if (noDetection != nullptr) noDetection[i] = u8(s + sd::detectionMethod) == 0;
  }
}

// The soundings and extra detections a ping's results hold, the soundings first.
int heldRecords(const SMrzLayout& l, int32_t& numSoundings, int32_t& numExtra) {
  // Soundings are cut only when they alone exceed kMaxBeams. Extra detections then take whatever
  // room is left up to kMaxBeams, which may be none.
  numSoundings = l.numSoundings;
  numExtra = l.numExtraDetections;
  int32_t records = numSoundings + numExtra;
  if (records > kMaxBeams) {
    records = kMaxBeams;
    numSoundings = std::min(numSoundings, kMaxBeams);
    numExtra = records - numSoundings;
  }
  return records;
}

}  // namespace

// ---------------------------------------------------------------------------

CmakeDepths::CmakeDepths(QObject* parent)
    : vuzoZER_Qt(parent),
      thinData(std::make_unique<CNmea_MDM_thinData>(&CmakeDepths::readTokenInt)),
      m_statusLines(std::make_unique<CLocalUdpQueue>("PAVR status")) {
  // Besides the corridor start, the earth ellipsoid defaults to WGS84 until something sets
  // semiMajorAxis and inverseFlattening.
  startCorridor();
  commonUtils = new CCommonUtils();
  semiMajorAxis = kWgs84A;
  inverseFlattening = kWgs84InvF;
  // Only the presence of SKIP_SW2 matters, not its value. With it set, createSideScan ignores
  // pings whose swath position is 1.
  skipSecondSwath = std::getenv("SKIP_SW2") != nullptr;
  // Beam and side-scan results start zeroed. After that they are cleared only over the records a
  // ping used (resetPingResults, useFreeSampleBuffer), which keeps the rest zero.
  std::memset(beams, 0, sizeof beams);
  std::memset(sideScanBeams, 0, sizeof sideScanBeams);
  m_samples = std::make_shared<SSampleBuffer>();
  // The first buffer of the pool that useFreeSampleBuffer chooses from; sideScanSamples always
  // points into the current m_samples.
  m_sampleBuffers.push_back(m_samples);
  sideScanSamples = m_samples->samples.get();
  std::memset(m_northings, 0, sizeof m_northings);
  std::memset(m_eastings, 0, sizeof m_eastings);
}

CmakeDepths::~CmakeDepths() {
  m_ahead.reset();  // its thread ends before the searches it writes go
  // commonUtils is owned by this object and made in the constructor.
  delete commonUtils;
}

int CmakeDepths::pingsAhead() const { return m_ahead ? m_ahead->pending() : 0; }

// Prepares a datagram that has not been computed yet: its sounding positions go into a
// CProjectionAhead slot, to be projected and geoid-searched on the worker while the feed computes
// earlier pings.
void CmakeDepths::projectAhead(const char* dgm, int32_t heldBytes, const double* position) {
  // Needs a projection, a whole 24-byte header and the "#MRZ" type; anything else is ignored
  // without a log.
  if (projection == nullptr || dgm == nullptr || heldBytes < 24 || std::memcmp(dgm + 4, "#MRZ", 4) != 0) return;
  tagPingInput input;
  // Parsed with report false, so the warnings of a bad datagram come only once, from the feed's
  // own makeInput.
  if (!makeInput(input, dgm, heldBytes, false)) return;
  const SMrzLayout& l = input.layout;
  if (l.rxInfo == nullptr || l.soundings == nullptr || l.numSoundings == 0) return;
  int32_t numSoundings = 0, numExtra = 0;
  const int records = heldRecords(l, numSoundings, numExtra);
  try {
    // The worker and its per-slot buffers are made on the first ping that gets this far. Every
    // buffer holds kMaxBeams entries, so any slot can take any ping.
    if (!m_ahead) {
      for (SGeoidAhead& g : m_geoidAhead) {
        g.noDetection.resize(kMaxBeams);
        g.north.resize(kMaxBeams);
        g.east.resize(kMaxBeams);
        g.found.resize(kMaxBeams);
        g.geoid.resize(kMaxBeams);
        g.vref.resize(kMaxBeams);
      }
      m_ahead = std::make_unique<CProjectionAhead>(static_cast<size_t>(kMaxBeams));
      // After the worker projects a slot, it runs the geoid search for that slot on the same
      // thread.
      m_ahead->setFollowUp([this](int slot, CProjection* batchProjection, const double* northings,
                                  const double* eastings, size_t count) {
        searchGeoidAhead(slot, *batchProjection, northings, eastings, count);
      });
    }
  } catch (const std::exception& e) {
    // When making the worker throws, no ahead work exists. A later call tries again, and in the
    // meantime depthsTo_onePing_NDF projects in place.
    LOG4CPLUS_WARN(depthsLogger(), "CmakeDepths::projectAhead(): " << e.what());
    m_ahead.reset();
    return;
  }
  double* latitudes = nullptr;
  double* longitudes = nullptr;
  int slot = 0;
  // When prepare refuses, nothing is posted and the ping is later projected in place.
  if (!m_ahead->prepare(static_cast<size_t>(records), latitudes, longitudes, &slot)) return;
  SGeoidAhead& g = m_geoidAhead[slot];
  // A position passed in replaces the ping info's latitude and longitude, for both the ahead
  // projection and the sounding positions.
  const double latitude = position != nullptr ? position[0] : f64(l.pingInfo + pi::latitude);
  const double longitude = position != nullptr ? position[1] : f64(l.pingInfo + pi::longitude);
  soundingPositions(l, latitude, longitude, records, latitudes, longitudes, g.noDetection.data());
  // Only soundings are searched ahead, which matches computePing looping over beamCount.
  g.beamCount = numSoundings;
  // The geoid search is wanted only when the ellipsoid height converts to a value. This is the
  // same test computePing uses before it applies any geoid.
  g.wanted = toInt32(f32(l.pingInfo + pi::ellipsoidHeight) * 100.0f, kNoValue) != kNoValue;
  m_ahead->post(projection);
}

// Searches beams first..end-1 with the given search state. The integer positions are divided by
// 100, as computePing does with b.northing. found is 0 on success and -1 otherwise.
void CmakeDepths::searchGeoidRange(SGeoidAhead& g, const CGeoidModel& model, int first, int end,
                                   CGeoidSearch& search) {
  for (int i = first; i < end; ++i) {
    const size_t k = static_cast<size_t>(i);
    double geoid = 0.0, vref = 0.0;
    const int found = model.findArea(g.north[k] / 100.0, g.east[k] / 100.0, geoid, vref, search);
    g.found[k] = static_cast<int8_t>(found == 0 ? 0 : -1);
    g.geoid[k] = geoid;
    g.vref[k] = vref;
  }
}

// Runs on the worker thread after the slot's positions are projected. It turns them into the
// integer positions the feed will compute, then finds each beam's geoid area, in parts when the
// ping is large enough.
void CmakeDepths::searchGeoidAhead(int slot, CProjection& workers, const double* northings, const double* eastings,
                                   size_t count) {
  SGeoidAhead& g = m_geoidAhead[slot];
  // The slot is marked invalid first, so a skipped or early-ended search can never be taken by
  // geoidAheadFor.
  g.valid = false;
  g.model.reset();
  // Debug output of the search is printed by the feed alone, in ping order.
  if (!g.wanted || g.beamCount <= 0 || static_cast<size_t>(g.beamCount) > count || geoidDebugOutput()) return;
  std::shared_ptr<const CGeoidModel> model = currentGeoidModel();
  if (!model || model->areaCount() == 0) return;
  CGeoidSearch& search = m_aheadSearch;
  // The worker's own running search state carries on from ping to ping. startArea records where
  // this ping's search begins, so the feed can check that its own state would begin there too.
  g.startArea = search.modelId == model->id ? search.lastAreaIndex : -1;
  const int n = g.beamCount;
  // The beams' projected positions as their results hold them, part by part.
  auto positions = [&g, northings, eastings](int first, int end) {
    for (int i = first; i < end; ++i) {
      const size_t k = static_cast<size_t>(i);
      int32_t north = 0, east = 0;
      if (g.noDetection[k] || !roundHalfUp(northings[k], north) || !roundHalfUp(eastings[k], east))
        north = east = 0;
      g.north[k] = north;
      g.east[k] = east;
    }
  };
  // The parts side by side, each from the state the ping's search starts in.
  const int parts = std::clamp(std::min(workers.workerThreads() + 1, n / kGeoidPartFrom), 1, kMaxGeoidParts);
  // Splits n beams evenly in 64-bit arithmetic. For example, n 600 with 4 parts starts at 0, 150,
  // 300 and 450 and ends at 600.
  auto partStart = [n, parts](int p) { return static_cast<int>(static_cast<int64_t>(n) * p / parts); };
  for (int p = 0; p < parts; ++p) {
    m_geoidParts[p].search.modelId = model->id;
    m_geoidParts[p].search.lastAreaIndex = g.startArea;
    m_geoidParts[p].positioned = false;
    m_geoidParts[p].done = false;
  }
  const CGeoidModel* m = model.get();
  if (parts > 1) {
    // Each part positions and searches its own range with its own search state, and all of them
    // start from startArea. The flags record how far each part got.
    workers.runShared(static_cast<size_t>(parts), [&](size_t k) {
      const int p = static_cast<int>(k);
      positions(partStart(p), partStart(p + 1));
      m_geoidParts[p].positioned = true;
      searchGeoidRange(g, *m, partStart(p), partStart(p + 1), m_geoidParts[p].search);
      m_geoidParts[p].done = true;
    });
  }
  // In order: a part that did not start where the one before ended is made again from there.
  search.modelId = model->id;
  search.lastAreaIndex = g.startArea;
  for (int p = 0; p < parts; ++p) {
    SGeoidPart& part = m_geoidParts[p];
    // A part's results are kept only when the running state before it still equals startArea,
    // which is the state the part began from. Then its results are the ones a sequential search
    // gives, and the running state jumps to where the part ended.
    if (part.done && search.lastAreaIndex == g.startArea) {
      search.lastAreaIndex = part.search.lastAreaIndex;
      // These counters only tally parts beyond the first, since part 0 always starts from
      // startArea.
      if (p > 0) m_partsKept.fetch_add(1, std::memory_order_relaxed);
    } else {
      // A part that never ran in parallel gets its positions first. Then it is searched again
      // sequentially from the running state, overwriting its results.
      if (!part.positioned) positions(partStart(p), partStart(p + 1));
      searchGeoidRange(g, *m, partStart(p), partStart(p + 1), search);
      if (p > 0) m_partsRedone.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // endArea is where a single sequential search of the whole ping would have ended. computePing
  // moves m_geoidSearch there when it takes this slot.
  g.endArea = search.lastAreaIndex;
  g.model = std::move(model);
  g.valid = true;
}

// Gives the ahead slot of the current ping only when using it gives the same results as
// computePing's own search. This means the same model object, the same beam count, the feed's
// search state equal to startArea, and every beam's rounded position equal.
const CmakeDepths::SGeoidAhead* CmakeDepths::geoidAheadFor(const CGeoidModel* model) const {
  if (m_aheadSlot < 0 || model == nullptr) return nullptr;
  const SGeoidAhead& g = m_geoidAhead[m_aheadSlot];
  if (!g.valid || g.model.get() != model || g.beamCount != beamCount) return nullptr;
  const int startArea = m_geoidSearch.modelId == model->id ? m_geoidSearch.lastAreaIndex : -1;
  if (startArea != g.startArea) return nullptr;
  for (int i = 0; i < beamCount; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (beams[i].northing != g.north[k] || beams[i].easting != g.east[k]) return nullptr;
  }
  return &g;
}

void CmakeDepths::setProjection(CProjection* proj) {
  // A null projection is ignored, so the last one set stays in use.
  if (proj != nullptr) projection = proj;
}

void CmakeDepths::datagramSubscrArrived(QString, QByteArray) {}

// ---------------------------------------------------------------------------
// Dispatch

int CmakeDepths::datagramArrived() {
  // The type is read from 8 bytes on, so even a datagram too short for a header can be recognised
  // as a ping and refused.
  const bool ping = datagramLength >= 8 && std::memcmp(datagram + 4, "#MRZ", 4) == 0;
  // Short datagrams that are not pings are dropped silently. A short ping is logged and its
  // results cleared.
  if (datagramLength < 24) {  // not even a header
    if (ping) {
      LOG4CPLUS_WARN(depthsLogger(), "CmakeDepths::datagramArrived(): Invalid datagram: " << datagramLength
                                                                                          << " bytes");
      refusePing();
    }
    return 0;
  }
  // The model is held for the whole datagram, so a model swapped meanwhile cannot change between
  // the ahead check and the per-beam search.
  m_geoidModel = currentGeoidModel();  // one look at the model per datagram
  areasActive = (m_geoidModel && m_geoidModel->areaCount() > 0) ? 1 : 0;
  // A length field of 0 is refused the same way.
  if (u32(datagram) < 1) {
    if (ping) {
      LOG4CPLUS_WARN(depthsLogger(), "CmakeDepths::datagramArrived(): Invalid datagram: length 0");
      refusePing();
    }
    return 0;
  }
  const char* type = datagram + 4;
  if (ping) {
    // Sounder id at bytes 10..11 and system id at byte 9 of the header; side-scan records read
    // them at the same offsets.
    pingSounderId = u16(datagram + 10);
    pingSystemId = u8(datagram + 9);
    tagPingInput& input = m_input;
    // A refused ping clears every result, so nothing of the last good ping passes for it.
    if (!makeInput(input, datagram, datagramLength)) {
      refusePing();
    } else if (computePing(input) == 0) {
      // These values of the last ping change only when computePing succeeds, and only then does
      // depthsReady run.
      const char* common = input.layout.commonPart;
      lastPingCounter = u16(common + cp::pingCounter);
      dualHeadPing = u8(common + cp::numRxTransducers) == 2 ? 1 : 0;
      lastSwathPosition = u8(common + cp::swathPosition);
      depthsReady();
    }
    // The input is released whatever the outcome.
    releaseInput(input);
  } else if (std::memcmp(type, "#IIP", 4) == 0) {
    parseInstallation(datagram, datagramLength);
  }
  return 0;
}

bool CmakeDepths::makeInput(tagPingInput& input, const char* dgm, int32_t heldBytes, bool report) {
  // The input is reset first, so a refused datagram leaves no layout from an earlier one.
  input = tagPingInput();
  input.datagram = dgm;
  input.vhallDatagram = dgm;
  SMrzLayout& l = input.layout;
  if (dgm == nullptr || heldBytes < 24) return false;
  const uint32_t length = u32(dgm);
  // The minimum is the 24-byte header, 12 bytes of common part, the fixed ping info and the
  // trailing 4-byte length. A length beyond the bytes held is refused too.
  if (length < 24 + 12 + pi::fixedBytes + 4 || length > static_cast<uint32_t>(heldBytes)) {
    if (report) {
      LOG4CPLUS_WARN(depthsLogger(), "CmakeDepths::makeInput(): Invalid datagram: length "
                                         << length << " for " << heldBytes << " bytes held");
    }
    return false;
  }
  const char* end = dgm + length - 4;  // the trailing length is not part of the body
  l.length = length;
  l.commonPart = CVhallUtils::getCommonPart(dgm);
  l.pingInfo = CVhallUtils::getPingInfo(dgm);
  if (l.commonPart == nullptr || l.commonPart + 12 > end || l.pingInfo == nullptr ||
      l.pingInfo + pi::fixedBytes > end) {
    if (report) {
      LOG4CPLUS_WARN(depthsLogger(), "CmakeDepths::makeInput(): Invalid datagram: ping info beyond the length "
                                         << length);
    }
    return false;
  }
  // From here on the ping is usable. A missing or misfitting rx info or sounding block still
  // returns true, just with no soundings in the layout.
  l.valid = true;

  const char* rxInfo = CVhallUtils::getRxInfo(dgm);
  if (rxInfo == nullptr || rxInfo + rx::fixedBytes > end) return true;  // no rx_info
  l.rxInfo = rxInfo;
  l.numValidSoundings = u16(rxInfo + rx::numValid);
  const int32_t numSoundings = u16(rxInfo + rx::numSoundings);
  const int32_t numExtra = u16(rxInfo + rx::numExtra);
  const int32_t stride = u16(rxInfo + rx::soundingLength);
  const char* soundings = CVhallUtils::getSoundings(dgm);
  const int64_t records = static_cast<int64_t>(numSoundings) + numExtra;
  if (records == 0) return true;
  if (soundings == nullptr || stride < sd::fixedBytes ||
      (soundings - dgm) + (records - 1) * stride + sd::fixedBytes > (end - dgm)) {
    if (report) {
      LOG4CPLUS_WARN(depthsLogger(), "CmakeDepths::makeInput(): Invalid datagram: "
                                         << records << " soundings of " << stride
                                         << " bytes do not fit the length " << length);
    }
    // The ping is still computed, but l.soundings stays null, so depthsTo_onePing_NDF and
    // createSideScan find nothing.
    return true;  // no soundings
  }
  l.soundings = soundings;
  l.numSoundings = numSoundings;
  l.numExtraDetections = numExtra;
  l.soundingStride = stride;
  // Seabed-image samples follow the last record as 16-bit values. For example, a body end at
  // offset 1000 with samples at 900 gives 50 samples available.
  const int64_t samplesAt = (soundings - dgm) + records * stride;
  if (samplesAt <= end - dgm) {
    l.samples = dgm + samplesAt;
    l.samplesAvailable = static_cast<int32_t>(((end - dgm) - samplesAt) / 2);
  }
  if (report) {
    // Seabed-image samples counted beyond the datagram are not there: the
    // ping goes on with those it holds (the side scan takes the beams whose
    // samples are all there). Said once here, for every output of the ping.
    int64_t counted = 0;
    // Adds every record's numSamples, extra detections included, against the samples actually
    // held.
    for (int64_t i = 0; i < records; ++i) counted += u16(soundings + i * stride + sd::numSamples);
    if (counted > l.samplesAvailable) {
      LOG4CPLUS_WARN(depthsLogger(), "CmakeDepths::makeInput(): Invalid datagram: seabed-image samples of ping "
                                         << u16(l.commonPart + cp::pingCounter)
                                         << " reach beyond the datagram length " << length << " (" << counted
                                         << " counted, " << l.samplesAvailable
                                         << " held): the ping goes on with the samples it holds");
    }
  }
  return true;
}

void CmakeDepths::releaseInput(tagPingInput& input) {
  // The input owns nothing in this system.
  input.datagram = nullptr;
  input.vhallDatagram = nullptr;
  input.layout = SMrzLayout();
}

// ---------------------------------------------------------------------------
// Accessors

double CmakeDepths::acrossTrackOf(const tagPingInput& input, int i) const {
  // soundingAt gives null for an index it does not hold, which counts as 0 across track.
  const char* s = soundingAt(input, i);
  return s != nullptr ? f32(s + sd::y) : 0.0;
}

double CmakeDepths::depthOf(const tagPingInput& input, int i) const {
  const char* s = soundingAt(input, i);
  return s != nullptr ? f32(s + sd::z) : 0.0;
}

int CmakeDepths::soundingCount(const tagPingInput& input) const {
  // Not an "#MRZ" datagram counts as no soundings. Otherwise the count is the layout's, which can
  // exceed kMaxBeams; findNadirBeam limits it.
  if (input.datagram == nullptr || std::memcmp(input.datagram + 4, "#MRZ", 4) != 0) return 0;
  return input.layout.numSoundings;
}

int CmakeDepths::validSoundingCount(const tagPingInput& input) const {
  return input.layout.rxInfo != nullptr ? input.layout.numValidSoundings : 0;
}

const char* CmakeDepths::pingDatagramType(const tagPingInput& input) {
  if (input.datagram == nullptr) return nullptr;
  // The type string is taken from the first input only. Every later call returns that same cached
  // text, whatever the datagram.
  if (m_firstInputType.empty()) m_firstInputType.assign(input.datagram + 4, 4);
  return m_firstInputType.c_str();
}

// ---------------------------------------------------------------------------
// One ping

void CmakeDepths::resetPingResults() {
  pingLatitude = kNoValue;
  pingLongitude = kNoValue;
  headingCentideg = kNoValue;
  speedValue = kNoValue;
  soundSpeedCms = kNoValue;
  nadirIndex = kNoValue;
  transducerDepthCm = kNoValue;
  // Clear all beam results: those beyond the last ping's records are clear already.
  std::memset(beams, 0, sizeof(S_oneDepth_RT) * static_cast<size_t>(m_recordsUsed));
  m_recordsUsed = 0;
  beamCount = 0;
  extraDetectionCount = 0;
  // -1 means no ahead slot, so geoidAheadFor refuses until depthsTo_onePing_NDF takes one for this
  // ping.
  m_aheadSlot = -1;
}

void CmakeDepths::refusePing() {
  // Nothing of the last good ping may pass for this one.
  resetPingResults();
  // The side scan is cleared only on refusal. An accepted ping's side scan is whatever
  // createSideScan sets.
  sideScanBeamCount = 0;
}

// Computes one parsed ping. It clears the results, fills the beams and side scan, and finds the
// nadir. Then it applies tide and, with an ellipsoid height, geoid and vertical reference, before
// it builds the summary and the sentences. It returns depthsTo_onePing_NDF's result, or -1 for an
// invalid layout.
int CmakeDepths::computePing(tagPingInput& input) {
  resetPingResults();

  const SMrzLayout& l = input.layout;
  if (!l.valid) return -1;
  const char* pInfo = l.pingInfo;
  pingLatitude = f64(pInfo + pi::latitude);
  pingLongitude = f64(pInfo + pi::longitude);
  // An ellipsoid height that is not a finite number counts as missing.
  const int32_t ellipsoidCm = toInt32(f32(pInfo + pi::ellipsoidHeight) * 100.0f, kNoValue);
  headingCentideg = toInt32(f32(pInfo + pi::heading) * 100.0f, kNoValue);

  int result = 0;
  double maxTravelTime = 0.0;
  const char* type = pingDatagramType(input);
  if (type != nullptr && std::strstr(type, "#MRZ") != nullptr) {
    // NaN marks "not set", so transducerDepthCm stays kNoValue when no beams are computed.
    double txDepth = std::nan("");
    result = depthsTo_onePing_NDF(semiMajorAxis, inverseFlattening, pingLatitude, pingLongitude, input, beams,
                                  txDepth, maxTravelTime);
    if (!std::isnan(txDepth)) transducerDepthCm = toInt32(static_cast<float>(txDepth) * 100.0f, kNoValue);
    createSideScan(input);
  }
  soundSpeedCms = toInt32(f32(pInfo + pi::soundSpeed) * 100.0f, kNoValue);

  // The nadir defaults to index 0 when findNadirBeam finds no candidate.
  nadirIndex = 0;
  double minAcross = 0.0, maxAcross = 0.0, minDepth = 0.0, maxDepth = 0.0;
  findNadirBeam(input, minAcross, maxAcross, nadirIndex, minDepth, maxDepth);
  const char* nadir = soundingAt(input, nadirIndex);
  const float nadirAbsorption = nadir != nullptr ? f32(nadir + sd::absorption) : static_cast<float>(kNoValue);

  int64_t tideKey = 0;
  // The tide also sets each sounding's depthPlusTide, so it must come after the beams are filled.
  lastTide = getTideForPing(input.datagram, beams, tideKey);

  // Without a finite ellipsoid height, no beam gets any geoid or ellipsoid value.
  if (ellipsoidCm != kNoValue) {
    const double e = ellipsoidCm;
    const CGeoidModel* model = areasActive ? m_geoidModel.get() : nullptr;
    // Searched ahead, with the thread's search state where this ping's starts.
    const SGeoidAhead* ahead = beamCount > 0 ? geoidAheadFor(model) : nullptr;
    for (int i = 0; i < beamCount; ++i) {
      S_oneDepth_RT& b = beams[i];
      double geoid = 0.0, vref = 0.0;
      if (areasActive) {
        if (ahead != nullptr) {
          const size_t k = static_cast<size_t>(i);
          geoid = ahead->geoid[k];
          vref = ahead->vref[k];
          // A beam outside every area keeps its cleared seabedEllipsoidHeight and depthBelow
          // values of 0.
          if (ahead->found[k] != 0) continue;
        } else if (model == nullptr ||
                   model->findArea(b.northing / 100.0, b.easting / 100.0, geoid, vref, m_geoidSearch) != 0) {
          continue;
        }
      }
      // lastGeoid and lastVref end as the last corrected beam's values, with anything beyond
      // ±10000 taken as 0. The beam arithmetic below uses the unlimited values.
      lastGeoid = (geoid > 10000.0 || geoid < -10000.0) ? 0.0 : geoid;
      lastVref = (vref > 10000.0 || vref < -10000.0) ? 0.0 : vref;
      // Geoid and vref are floored to centimetres. For example, 23.456 m gives 2345.
      const double g = std::floor(geoid * 100.0);
      const double v = std::floor(vref * 100.0);
      // Ellipsoid height 4500 cm and depth 20 m give a seabed at 45 - 20 = 25 m above the
      // ellipsoid.
      b.seabedEllipsoidHeight = e / 100.0 - b.depth;
      if (areasActive) {
        // With e 4500, g 4000 and v 100, (4500 - 4000 - 100)/100 = 4 m. A depth of 20 m then gives
        // 16 m below the vertical reference and 40 - 45 + 20 = 15 m below the geoid.
        b.depthBelowVref = b.depth - (e - g - v) / 100.0;
        b.depthBelowGeoid = g / 100.0 - e / 100.0 + b.depth;
      }
    }
    if (ahead != nullptr) {
      ++m_geoidAheadTaken;
      // Where this ping's own search would have ended.
      m_geoidSearch.modelId = model->id;
      m_geoidSearch.lastAreaIndex = ahead->endArea;
    }
  }

  sendVerticalRefStatus(input);

  const int count = soundingCount(input);
  const int validCount = validSoundingCount(input);
  const double nadirDepth = depthOf(input, nadirIndex);
  const uint8_t fanIndex = u8(l.commonPart + cp::fanIndex);
  // The summary is updated only for fan index 0 or 1; other fans leave the last one in place.
  if (fanIndex == 0 || fanIndex == 1) {
    SPingSummary& s = pingSummary;
    s.nadirDepth = static_cast<float>(nadirDepth);
    s.minDepth = static_cast<float>(minDepth);
    s.maxDepth = static_cast<float>(maxDepth);
    s.numSoundings = count;
    s.numValidSoundings = validCount;
    s.tide = static_cast<float>(lastTide);
    s.geoid = static_cast<float>(lastGeoid);
    s.vref = static_cast<float>(lastVref);
    s.portExtent = static_cast<float>(-minAcross);
    s.starboardExtent = static_cast<float>(maxAcross);
    s.value10 = kNotComputed;
    s.nadirAbsorption = nadirAbsorption;
    s.value12[0] = s.value12[1] = 0;
    s.value14 = kNotComputed;
    s.value15 = kNotComputed;
    s.maxTravelTime = static_cast<float>(maxTravelTime);
  }

  sendSeabedSlope(input);

  const QByteArray rds = buildRdsSentence(input);
  // An empty sentence, for example without thinData, is not passed on.
  if (!rds.isEmpty()) datagramSubscrArrived(QStringLiteral("$TVRDS"), rds);
  return result;
}

// Fills results for every held record from the sounding block. Positions come projected from the
// ahead slot or in place, depths are corrected for water level and earth curvature, and each
// record carries the ping's header fields. Returns -1 with no beams when there is no projection or
// no sounding.
int CmakeDepths::depthsTo_onePing_NDF(double a, double invF, double latitude, double longitude,
                                      tagPingInput& input, S_oneDepth_RT* results, double& transducerDepth,
                                      double& maxTravelTime) {
  beamCount = 0;
  extraDetectionCount = 0;
  const SMrzLayout& l = input.layout;
  if (projection == nullptr || l.rxInfo == nullptr || l.soundings == nullptr || l.numSoundings == 0) return -1;

  int32_t numSoundings = 0, numExtra = 0;
  const int32_t records = heldRecords(l, numSoundings, numExtra);
  if (l.numSoundings + l.numExtraDetections > kMaxBeams) {
    // Cut to the records that the results hold; the soundings come first.
    qDebug("CmakeDepths::depthsTo_onePing_NDF: Invalid beams read from datagram. Read %d beams",
           l.numSoundings + l.numExtraDetections);
  }
  beamCount = numSoundings;
  extraDetectionCount = numExtra;
  // m_recordsUsed only grows here, so resetPingResults clears every record this ping wrote.
  m_recordsUsed = std::max(m_recordsUsed, records);

  double radius = 0.0;
  // The radius only serves the curvature term below.
  CCommonUtils::earthRadius(3, 0.0, a, invF, radius);
  const double twoR = 2.0 * radius;
  const char* pInfo = l.pingInfo;
  const char* common = l.commonPart;
  transducerDepth = f32(pInfo + pi::txDepth);
  const float waterLevel = f32(pInfo + pi::waterLevel);
  const uint32_t seconds = u32(input.datagram + 12);
  const uint32_t nanoseconds = u32(input.datagram + 16);
  const uint16_t pingCounter = u16(common + cp::pingCounter);
  const uint8_t fansPerPing = u8(common + cp::fansPerPing);
  const uint8_t fanIndex = u8(common + cp::fanIndex);
  const uint8_t swathsPerPing = u8(common + cp::swathsPerPing);
  const uint8_t swathPosition = u8(common + cp::swathPosition);
  const uint8_t txTransducerIndex = u8(common + cp::txTransducerIndex);
  const uint8_t rxTransducerIndex = u8(common + cp::rxTransducerIndex);
  const uint8_t numRxTransducers = u8(common + cp::numRxTransducers);

  // Positions of all records, projected with one call (or ahead, while the
  // ping before was computed).
  soundingPositions(l, latitude, longitude, records, m_latitudes, m_longitudes);
  int projected = 0;
  // take gives this ping's projections when the worker already made them and reports the slot
  // used. Otherwise the positions are projected here and no slot counts for this ping.
  if (!m_ahead || !m_ahead->take(projection, m_latitudes, m_longitudes, static_cast<size_t>(records), m_northings,
                                 m_eastings, projected, &m_aheadSlot)) {
    m_aheadSlot = -1;
    projection->transformMany(m_latitudes, m_longitudes, static_cast<size_t>(records), m_northings, m_eastings);
  }

  float maxTwtt = 0.0f;
  for (int i = 0; i < records; ++i) {
    const char* s = l.soundings + static_cast<ptrdiff_t>(i) * l.soundingStride;
    S_oneDepth_RT& b = results[i];
    // A record without detection is cleared and marked with fixed type and rejection codes,
    // keeping only the ping counter and time.
    if (u8(s + sd::detectionMethod) == 0) {
      std::memset(&b, 0, sizeof b);
      b.detectionType = 2;
      b.rejected = 132;
      b.pingCounter = pingCounter;
      b.timeSeconds = seconds;
      b.timeNanoseconds = nanoseconds;
      continue;
    }
    b.timeSeconds = seconds;
    b.timeNanoseconds = nanoseconds;
    b.reserved0 = 0;
    b.beamLatitude = m_latitudes[i];
    b.beamLongitude = m_longitudes[i];
    int32_t north = 0, east = 0;
    // Projections that are not finite or do not fit int32 give 0,0 for both.
    if (!roundHalfUp(m_northings[i], north) || !roundHalfUp(m_eastings[i], east)) north = east = 0;
    b.northing = north;
    b.easting = east;
    b.detectionType = u8(s + sd::detectionType);
    b.detectionMethod = u8(s + sd::detectionMethod);
    b.detectionClass = u8(s + sd::detectionClass);
    b.quality = saturate<uint8_t>(f32(s + sd::quality));
    b.reflectivity = f32(s + sd::reflectivity);
    const float twtt = f32(s + sd::travelTime);
    b.travelTimeMs = toInt32(twtt * 1000.0f, 0);
    b.beamAngle = 90.0 - f32(s + sd::beamAngle);
    const float y = f32(s + sd::y);
    double depth = f32(s + sd::z) - waterLevel;  // single precision, as the sounder gives it
    // Applied only beyond 350 m across. For example, y = 1000 m with twoR about 12742000 m
    // subtracts about 0.078 m.
    if (std::fabs(y) > 350.0f) depth -= static_cast<double>(y) * y / twoR;  // earth curvature
    b.depth = depth;
    b.depthBelowVref = 0.0;
    b.depthBelowGeoid = 0.0;
    b.soundingIndex = u16(s + sd::index);
    b.pingCounter = pingCounter;
    b.fansPerPing = fansPerPing;
    b.fanIndex = fanIndex;
    b.swathsPerPing = swathsPerPing;
    b.swathPosition = swathPosition;
    b.txTransducerIndex = txTransducerIndex;
    b.rxTransducerIndex = rxTransducerIndex;
    b.numRxTransducers = numRxTransducers;
    b.detectionWindow = saturate<uint16_t>(f32(s + sd::detectionWindow));
    b.rejected = 0;
    // The largest travel time over records with a detection becomes the summary's maxTravelTime.
    if (twtt > maxTwtt) maxTwtt = twtt;
  }
  maxTravelTime = maxTwtt;
  return 0;
}

void CmakeDepths::findNadirBeam(const tagPingInput& input, double& minAcross, double& maxAcross,
                                int32_t& nadir, double& minDepth, double& maxDepth) {
  // Only soundings that have beam results can be the nadir.
  const int count = std::min(soundingCount(input), kMaxBeams);
  int i = 0;
  while (i < count && u8(soundingAt(input, i) + sd::detectionType) != 0) ++i;
  if (i >= count) return;
  const char* s = soundingAt(input, i);
  nadir = i;
  double bestAbs = std::fabs(f32(s + sd::y));
  minAcross = maxAcross = f32(s + sd::y);
  minDepth = maxDepth = f32(s + sd::z);
  for (int j = i + 1; j < count; ++j) {
    s = soundingAt(input, j);
    if (u8(s + sd::detectionType) != 0) continue;
    const double y = f32(s + sd::y);
    const double z = f32(s + sd::z);
    // The smallest absolute across-track distance wins, and on a tie the earlier sounding stays.
    if (std::fabs(y) < bestAbs) {
      bestAbs = std::fabs(y);
      nadir = j;
    }
    minAcross = std::min(minAcross, y);
    maxAcross = std::max(maxAcross, y);
    // Zero depths do not widen the range after the first candidate, although the first one's depth
    // seeds it even when it is 0.
    if (z != 0.0) {
      minDepth = std::min(minDepth, z);
      maxDepth = std::max(maxDepth, z);
    }
  }
}

// ---------------------------------------------------------------------------
// Side scan

void CmakeDepths::createSideScan(const tagPingInput& input) {
  const SMrzLayout& l = input.layout;
  if (!l.valid) return;
  const char* dgm = input.datagram;
  // With SKIP_SW2, a second-swath ping leaves the side scan and sideScanReady as they were.
  if (u8(l.commonPart + cp::swathPosition) == 1 && skipSecondSwath) return;
  sideScanReady = true;
  if (l.rxInfo == nullptr || l.soundings == nullptr || l.numSoundings == 0) {
    sideScanBeamCount = 0;
    return;
  }
  int count = l.numSoundings;
  if (count > kMaxBeams) {
    qDebug("CmakeDepths::createSideScan(): Too many beams read from datagram. Read %d beams", count);
    count = kMaxBeams;
  }
  sideScanBeamCount = count;

  uint32_t date = 0, hhmmss = 0, secondsOfDay = 0;
  utcDateTime(u32(dgm + 12), date, hhmmss, secondsOfDay);
  // Milliseconds of the day. For example, 3661 s and 500000000 ns give 3661500.
  const uint32_t timeOfDay = secondsOfDay * 1000 + u32(dgm + 16) / 1000000;
  const uint16_t sounderId = u16(dgm + 10);
  const uint16_t systemId = u8(dgm + 9);
  const uint16_t pingCounter = u16(l.commonPart + cp::pingCounter);

  useFreeSampleBuffer();
  sideScanSampleTotal = 0;
  int32_t cursor = 0;  // in samples from l.samples
  bool overLimit = false;
  // From the first beam whose samples are not all in the datagram on, no
  // beam has samples (makeInput has told of it).
  bool beyondDatagram = false;

  const char* const first = l.soundings;
  const ptrdiff_t stride = l.soundingStride;
  int sampledCount = 0;  // beams with samples, in order, in m_sampledBeams
  for (int i = 0; i < count; ++i) {
    const char* s = first + i * stride;
    const float twtt = f32(s + sd::travelTime);
    bool reversed = false;
    // A beam's samples count as reversed when travel time does not rise toward the next sounding,
    // and the last beam is compared with the one before it. NaN travel times count as reversed,
    // since the comparison fails.
    if (i + 1 < l.numSoundings) {
      reversed = !(twtt < f32(s + stride + sd::travelTime));
    } else if (i > 0) {
      reversed = !(f32(s - stride + sd::travelTime) < twtt);
    }
    const int32_t numSamples = u16(s + sd::numSamples);
    SideScanBeam& r = sideScanBeams[i];
    std::memset(&r, 0, sizeof r);
    r.sounderId = sounderId;
    r.systemId = systemId;
    r.date = date;
    r.timeOfDayMs = timeOfDay;
    r.pingCounter = pingCounter;
    r.beamIndex = static_cast<uint16_t>(i);

    bool copied = false;
    // Beams of detection type 1, beams without samples and every beam after a limit or the
    // datagram's end get noSamples = 1.
    if (numSamples > 0 && u8(s + sd::detectionType) != 1 && !overLimit && !beyondDatagram) {
      if (cursor + numSamples > l.samplesAvailable) {
        beyondDatagram = true;
      } else if (sideScanSampleTotal + numSamples > kMaxSideScanSamples) {
        overLimit = true;
      } else {
        const int32_t centre = u16(s + sd::centreSample);
        int16_t* dst = sideScanSamples + sideScanSampleTotal;
        std::memcpy(dst, l.samples + static_cast<ptrdiff_t>(cursor) * 2, static_cast<size_t>(numSamples) * 2);
        if (reversed) {
          std::reverse(dst, dst + numSamples);
          // Reversing mirrors the centre. With 10 samples and centre 3, reversed gives centre 8
          // with 1 after it; unreversed gives centre 3 with 10 - 3 - 1 = 6 after it.
          r.centreSample = clampU16(numSamples - centre + 1);
          r.samplesAfterCentre = clampU16(centre - 2);  // 0 for a centre below 2
        } else {
          r.centreSample = clampU16(centre);
          r.samplesAfterCentre = clampU16(numSamples - centre - 1);
        }
        r.numSamples = static_cast<uint16_t>(numSamples);
        r.numSamples2 = r.numSamples;
        r.centreSample2 = r.centreSample;
        // The offset fits 16 bits only while kMaxSideScanSamples does.
        r.sampleOffset = static_cast<uint16_t>(sideScanSampleTotal);
        r.noSamples = 0;
        sideScanSampleTotal += numSamples;
        m_sampledBeams[sampledCount++] = i;
        copied = true;
      }
    }
    if (!copied) r.noSamples = 1;
    // The cursor moves past every beam's samples, copied or not, because they lie back to back in
    // the datagram.
    cursor += numSamples;  // the samples of every sounding follow each other
  }
  // written tells useFreeSampleBuffer how much to clear when this buffer is next used.
  m_samples->written = sideScanSampleTotal;
  if (overLimit) {
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += u16(first + i * stride + sd::numSamples);
    qDebug("CmakeDepths::createSideScan(): Too many samples read from datagram. Read %lld samples",
           static_cast<long long>(total));
  }
  if (sampledCount == 0) return;

  // Steps between consecutive beams with samples.
  auto acrossOf = [&](int i) { return static_cast<double>(f32(first + i * stride + sd::y)); };
  for (int k = 0; k + 1 < sampledCount; ++k) {
    const int p = m_sampledBeams[k];
    const int n = m_sampledBeams[k + 1];
    SideScanBeam& rp = sideScanBeams[p];
    SideScanBeam& rn = sideScanBeams[n];
    const double yp = acrossOf(p);
    // g is the sample steps from one beam's centre to the next one's. The steps are per sample:
    // eastings differing by 500 over g 50 give 10 × 500/50 = 100. Across-track positions differing
    // by 2.5 m give 250/50 = 5.
    const double g = static_cast<double>(rn.centreSample) + 1.0 + rp.samplesAfterCentre;
    int16_t eastStep = 0, northStep = 0, acrossStep = 0;
    if (g > 0.0) {
      eastStep = saturate<int16_t>(static_cast<double>(static_cast<int64_t>(beams[n].easting) - beams[p].easting) /
                                   g * 10.0);
      northStep = saturate<int16_t>(
          static_cast<double>(static_cast<int64_t>(beams[n].northing) - beams[p].northing) / g * 10.0);
      acrossStep = saturate<int16_t>((acrossOf(n) - yp) * 100.0 / g);
    }
    rn.eastStepFromPrev = eastStep;
    rn.northStepFromPrev = northStep;
    rn.acrossStepFromPrev = acrossStep;
    rp.eastStepToNext = eastStep;
    rp.northStepToNext = northStep;
    rp.acrossStepToNext = acrossStep;
    // acrossTrackCm is set here for every sampled beam but the last, which gets it below;
    // unsampled beams keep 0.
    rp.acrossTrackCm = toInt32(yp * 100.0, 0);
  }
  // The first beam with samples has no previous one, the last none after it.
  SideScanBeam& rf = sideScanBeams[m_sampledBeams[0]];
  // The end beams copy their one known step to the missing side. With a single sampled beam, both
  // stay 0.
  rf.eastStepFromPrev = rf.eastStepToNext;
  rf.northStepFromPrev = rf.northStepToNext;
  rf.acrossStepFromPrev = rf.acrossStepToNext;
  const int lastBeam = m_sampledBeams[sampledCount - 1];
  SideScanBeam& rl = sideScanBeams[lastBeam];
  rl.eastStepToNext = rl.eastStepFromPrev;
  rl.northStepToNext = rl.northStepFromPrev;
  rl.acrossStepToNext = rl.acrossStepFromPrev;
  rl.acrossTrackCm = toInt32(acrossOf(lastBeam) * 100.0, 0);
}

void CmakeDepths::useFreeSampleBuffer() {
  // Still held (a line waits for the side scan's thread): another one, made
  // when none is free.
  if (m_samples->holders.load(std::memory_order_acquire) != 0) {
    std::shared_ptr<SSampleBuffer> free;
    for (const auto& b : m_sampleBuffers) {
      if (b->holders.load(std::memory_order_acquire) == 0) {
        free = b;
        break;
      }
    }
    if (!free) {
      free = std::make_shared<SSampleBuffer>();
      m_sampleBuffers.push_back(free);
    }
    m_samples = std::move(free);
  }
  // Clear what the buffer's last ping wrote (beyond it, it is clear already).
  SSampleBuffer& b = *m_samples;
  // Only the samples its last ping wrote are cleared, which keeps the whole buffer zero before
  // writing.
  std::memset(b.samples.get(), 0, sizeof(int16_t) * static_cast<size_t>(b.written));
  b.written = 0;
  sideScanSamples = b.samples.get();
}

std::shared_ptr<const int16_t> CmakeDepths::holdSideScanSamples() {
  std::shared_ptr<SSampleBuffer> b = m_samples;
  b->holders.fetch_add(1, std::memory_order_relaxed);
  const int16_t* samples = b->samples.get();
  // The returned pointer shares ownership of the buffer, and its deleter lowers holders. The
  // buffer stays alive and unused by new pings until every copy is gone.
  return std::shared_ptr<const int16_t>(samples, [b = std::move(b)](const int16_t*) {
    b->holders.fetch_sub(1, std::memory_order_release);  // its reads come before the buffer's next use
  });
}

// ---------------------------------------------------------------------------
// Tide for the ping

double CmakeDepths::getTideForPing(const char* dgm, S_oneDepth_RT* results, int64_t& timeKey) {
  if (dgm == nullptr) return 0.0;
  uint32_t date = 0, hhmmss = 0, secondsOfDay = 0;
  utcDateTime(u32(dgm + 12), date, hhmmss, secondsOfDay);
  int32_t cm = 0;
  // When neither tide list has a value, the tide is 0.
  if (tideForTime(static_cast<int32_t>(date), static_cast<int32_t>(hhmmss), cm) != 0) cm = 0;
  double tide = cm / 100.0;
  // An implausible tide counts as none, for the beams as for the ping.
  if (tide > 12000.0 || tide < -12000.0) tide = 0.0;
  if (results != nullptr && std::memcmp(dgm + 4, "#MRZ", 4) == 0) {
    // Only soundings get depthPlusTide, not extra detections, and only for "#MRZ" datagrams.
    for (int i = 0; i < beamCount; ++i) results[i].depthPlusTide = results[i].depth + tide;
  }
  // The key is the header time rounded down to whole seconds, in milliseconds.
  timeKey = tideTimeMs(static_cast<int32_t>(date), static_cast<int32_t>(hhmmss), 0);
  return tide;
}

// ---------------------------------------------------------------------------

int CmakeDepths::depthsReady() {
  // Prints only when a dump stream is set, listing soundings and extra detections with one header
  // time.
  if (dumpStream == nullptr) return 0;
  std::fputs("Depth Ready:\n", dumpStream);
  const int64_t ms = headerTimeMs(datagram);
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm tmv {};
  gmtime_r(&seconds, &tmv);
  char when[32];
  std::strftime(when, sizeof when, "%d.%m.%Y %H:%M:%S", &tmv);
  for (int i = 0; i < beamCount + extraDetectionCount; ++i) {
    const S_oneDepth_RT& b = beams[i];
    std::fprintf(dumpStream, "Beam: %i Lat: %.8f Lon: %.8f Depth: %.2f Timestamp: %" PRId64 "(%s) %s\n",
                 b.soundingIndex, b.beamLatitude, b.beamLongitude, b.depth, ms, when,
                 b.rejected ? "REJECT" : "VALID");
  }
  std::fputs("\n", dumpStream);
  std::fflush(dumpStream);
  return 0;
}

// Finds key's first occurrence, then takes the text between the next colon and the next comma.
// With subKey it keeps what follows subKey up to ';' or ','. For example, "K:a=1;b=2,x" with key
// "K" and subKey "b=" gives "2". An empty value returns false and leaves value untouched.
bool CmakeDepths::findInstallationValue(const char* text, const char* key, const char* subKey,
                                        std::string& value) {
  if (text == nullptr || key == nullptr || key[0] == '\0') return false;
  const char* at = std::strstr(text, key);
  if (at == nullptr) return false;
  const char* colon = std::strchr(at, ':');
  if (colon == nullptr) return false;
  const char* comma = std::strchr(colon + 1, ',');
  if (comma == nullptr || comma == colon + 1) return false;
  std::string found(colon + 1, comma);
  if (subKey != nullptr && subKey[0] != '\0') {
    const size_t pos = found.find(subKey);
    if (pos == std::string::npos) return false;
    const size_t from = pos + std::strlen(subKey);
    const size_t to = found.find_first_of(";,", from);
    found = found.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (found.empty()) return false;
  }
  value = found;
  return true;
}

// ---------------------------------------------------------------------------
// Seabed slope and thinned depth sentence of the ping (built in SeabedSlope.h
// and RdsSentence.h from the results above)

void CmakeDepths::sendSeabedSlope(const tagPingInput& input) {
  // slopePass decides whether this ping produces a sentence and leaves it in slopeState.
  if (!slopePass(slopeState, input, beams, beamCount, projection)) return;
  const std::string& text = slopeState->sentence;
  datagramSubscrArrived(QStringLiteral("#SRV"), QByteArray(text.data(), static_cast<int>(text.size())));
}

QByteArray CmakeDepths::buildRdsSentence(const tagPingInput& input) {
  // Without thinData, no sentence is built and computePing sends nothing.
  return thinData ? thinData->buildRdsSentence(input, beams, beamCount, nadirIndex) : QByteArray();
}
