#include "vuzoZER_RT/depthtail/DepthTail.h"

#include "vuzoZER_RT/common/MrzOffsets.h"
#include "vuzoZER_RT/common/NumericCast.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/geodesy/Projection.h"
#include "vuzoZER_RT/depths/makeDepths.h"

#include <Platform/Paths.h>
#include <SurveyDb/IntSetting.h>
#include <SurveyDb/PlainIni.h>
#include <SurveyDb/StringHelpers.h>
#include <vhall/fan_pairing.h>
#include <vhall/le_bytes.h>
#include <vhall/udp_out.h>

#include <QSettings>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace {

using vhall::le::f32;
using vhall::le::f64;
using vhall::le::u16;
using vhall::le::u32;
using vhall::le::u8;

// Fields of the common part read at fixed offsets, and the lengths that hold
// what is read: "#SPO" up to the course, "#MRZ" up to the end of the common
// part and the trailing length.
constexpr int kMrzPingCounter = mrz::commonPart + mrz::cp::pingCounter,
              kMrzFanIndex = mrz::commonPart + mrz::cp::fanIndex,
              kMrzNumRx = mrz::commonPart + mrz::cp::numRxTransducers;
constexpr uint32_t kSpoMinLength = spo::course + 4, kMrzMinLength = mrz::commonPart + mrz::cp::fixedBytes + 4;

// Process-wide values.
std::atomic<int64_t> gLastTailMs{0};
std::atomic<uint32_t> gLastEdgeSec{0};
constexpr int64_t kNoEdgeCopy = INT64_MIN;
std::atomic<int64_t> gLastEdgeCopyMs{kNoEdgeCopy};

// Whether an edge copy is due at `now`: one every `alongMs` (none for 0).
bool edgeCopyDue(int64_t alongMs, int64_t now) {
  if (alongMs == 0) return false;
  const int64_t last = gLastEdgeCopyMs.load();
  return last == kNoEdgeCopy || now - last > alongMs;
}

constexpr int kUnread = INT_MIN;
std::atomic<int> gExtDetDisplay{kUnread};
std::mutex gExtDetMutex;

// RUNT_PARAM_PU_EXT_DET_DISPLAY_ENABLE, read on first use.
int extDetDisplay() {
  int v = gExtDetDisplay.load();
  if (v != kUnread) return v;
  std::lock_guard<std::mutex> lock(gExtDetMutex);
  v = gExtDetDisplay.load();
  if (v == kUnread) {
    v = CmakeDepths::readTokenInt("RUNT_PARAM_PU_EXT_DET_DISPLAY_ENABLE");
    gExtDetDisplay.store(v);
  }
  return v;
}

// Metres to whole centimetres, truncated; 0 for a value that is not finite,
// saturated at the int32 limits.
int32_t centimetres(double metres) {
  const double v = metres * 100.0;
  return std::isfinite(v) ? numcast::saturate<int32_t>(v) : 0;
}

SProjCoord projCoord(const S_oneDepth_RT& r) {
  return SProjCoord{r.easting,
                    r.northing,
                    centimetres(r.depth),
                    centimetres(r.depthPlusTide),
                    centimetres(r.depthBelowVref),
                    centimetres(r.depthBelowGeoid),
                    centimetres(r.seabedEllipsoidHeight)};
}

// A float32 field × 100 (in float), truncated; `missing` for NaN or a value outside int32.
int32_t hundredths(float value, int32_t missing) { return numcast::toInt32(value * 100.0f, missing); }

// Header time of a datagram: wire seconds × 10^9 + wire nanoseconds.
int64_t headerTimeNs(const char* dgm) { return static_cast<int64_t>(u32(dgm + 12)) * 1000000000LL + u32(dgm + 16); }

// A position that can stand in the track or the index: finite degrees
// within ±90 and ±180.
bool usablePosition(double latitude, double longitude) {
  return std::fabs(latitude) <= 90.0 && std::fabs(longitude) <= 180.0;  // false for NaN too
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A raw-data file name as the telegram gave it, with "/" separators and the
// fixed Windows roots mapped.
QString rawFileNameOf(const std::string& name) {
  return QString::fromLocal8Bit(platform::mapWindowsPath(name).c_str());
}

CProjection* projectionOf(CPAVR_Main* main) {
  if (main != nullptr && main->getProjection() != nullptr) return main->getProjection();
  try {
    return CProjection::getInstance();
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("CDepthTail"),
                    "CDepthTail: no projection for the ship track: " << e.what());
    return nullptr;
  }
}

}  // namespace

CDepthTail::CDepthTail(int32_t model, int32_t serial, bool subscribersOnly)
    : logger(log4cplus::Logger::getInstance("CDepthTail")),
      modelId(model),
      serialNumber(serial),
      bSubscribersOnly(subscribersOnly) {
  name = QStringLiteral("DepthTail");
  // Any whole number: a gap of 0 or less sends a tail for every ping, and
  // every gap is compared in 64 bits. Text that is not a number gives 0.
  iTailDelayMs = EnvIntSetting("TAILDELAY", 0, INT_MIN, INT_MAX);
  // The first read here, so that the settings hold from the first ping on;
  // the settings thread reads again every 10 s.
  readTailSettings();
  m_settingsTimer.start(kSettingsIntervalMs, [this] { readTailSettings(); }, false);
}

CDepthTail::~CDepthTail() {
  m_settingsTimer.stop();
  waitForTasks();
}

void CDepthTail::rereadTokens() {
  std::lock_guard<std::mutex> lock(gExtDetMutex);
  gExtDetDisplay.store(kUnread);
}

void CDepthTail::resetProcessTimes() {
  gLastTailMs.store(0);
  gLastEdgeSec.store(0);
  gLastEdgeCopyMs.store(kNoEdgeCopy);
}

void CDepthTail::setGridDataRoot(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  strGridPath = platform::mapWindowsPath(path);
}

void CDepthTail::readTailSettings() {
  QSettings ini(GetGuiIniPath(), plainIniFormat());
  ini.beginGroup(QStringLiteral("DECIMATIONS"));
  // Any whole number of each: the interval is taken in 64-bit milliseconds
  // (0 turns the edge copies off, less than 0 copies every ping) and the
  // percentage only chooses a step of at least 1 (edgeCopyStep). Warned once
  // per value, though read every 10 s.
  const int along =
      IniIntSetting(ini, QStringLiteral("RT_DEPTH_ALONG"), "DECIMATIONS/RT_DEPTH_ALONG", 0, INT_MIN, INT_MAX);
  const int across =
      IniIntSetting(ini, QStringLiteral("RT_DEPTH_ACROSS"), "DECIMATIONS/RT_DEPTH_ACROSS", 100, INT_MIN, INT_MAX);
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_depthAlongSec = along;
  m_depthAcrossPct = across;
}

int32_t CDepthTail::depthAcrossPct() const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_depthAcrossPct;
}

int32_t CDepthTail::depthAlongSec() const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_depthAlongSec;
}

// ---------------------------------------------------------------------------
// Datagrams of a logged raw-data file

int CDepthTail::datagramArrived() {
  if (mainObject == nullptr || !mainObject->rawFileActive.load()) return 0;
  // After the line's end (stop) nothing is collected until the next line
  // starts: its track and index take only the datagrams of that line.
  if (m_lineEnded.load()) return 0;
  const char* dgm = mainObject->datagram;
  const int32_t held = mainObject->datagramLength;
  if (held < 8) return 0;
  if (std::memcmp(dgm + 4, "#SPO", 4) == 0) {
    handleSpo(dgm, static_cast<uint32_t>(held));
  } else if (std::memcmp(dgm + 4, "#MRZ", 4) == 0) {
    handleMrz(dgm, static_cast<uint32_t>(held));
  }
  return 0;
}

void CDepthTail::handleSpo(const char* dgm, uint32_t held) {
  const uint32_t length = u32(dgm);
  if (length < kSpoMinLength || length > held) {
    LOG4CPLUS_WARN(logger, "CDepthTail: #SPO of length " << length << " (" << held
                                                          << " bytes held) has no whole fix: skipped");
    return;
  }
  if ((u16(dgm + spo::sensorStatus) & 1) == 0) return;
  const double latitude = f64(dgm + spo::latitude);
  const double longitude = f64(dgm + spo::longitude);
  if (!usablePosition(latitude, longitude)) {
    LOG4CPLUS_WARN(logger, "CDepthTail: #SPO with position " << latitude << ", " << longitude << ": skipped");
    return;
  }
  STrackPoint p;
  p.timeMs = static_cast<int64_t>(u32(dgm + 12)) * 1000 + u32(dgm + 16) / 1000000;
  p.latitude = latitude;
  p.longitude = longitude;
  p.speedCms = hundredths(f32(dgm + spo::speed), kTrackValueMissing);
  p.courseCentideg = hundredths(f32(dgm + spo::course), kTrackValueMissing);

  double latScale = 0, lonScale = 0;
  const bool scaled =
      UnitScaleAtLatitude(kEllipsoidWgs84, static_cast<int32_t>(latitude * 2e7), 0.0, latScale, lonScale) == 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (scaled) {
    dCmPerDegLat = latScale * 2e7;
    dCmPerDegLon = lonScale * 1e7;
  }
  trackPoints.push_back(p);
}

void CDepthTail::handleMrz(const char* dgm, uint32_t held) {
  const uint32_t length = u32(dgm);
  if (length != held || length < kMrzMinLength) {
    LOG4CPLUS_WARN(logger, "CDepthTail: #MRZ of length " << length << " (" << held
                                                          << " bytes held) cannot be read: no edge points");
    return;
  }
  const uint32_t seconds = u32(dgm + 12);
  const uint16_t pingCounter = u16(dgm + kMrzPingCounter);
  if (u8(dgm + kMrzNumRx) < 2) {
    if (seconds - gLastEdgeSec.load() > kEdgeIntervalSec) {
      tagFanInfo one;
      one.pingCounter = pingCounter;
      one.edgeFound = edgeSounding(dgm, length, true, one.edgeLatitude, one.edgeLongitude);
      tagFanInfo other;
      other.pingCounter = pingCounter;
      other.edgeFound = edgeSounding(dgm, length, false, other.edgeLatitude, other.edgeLongitude);
      addEdgePoints(one, other);
      gLastEdgeSec.store(seconds);
    }
    return;
  }

  const int64_t timeNs = headerTimeNs(dgm);
  // A fan that waited too long has lost its partner: once the ping counter
  // has come round it must not pair with a fan of a much later ping.
  pendingFans.erase(std::remove_if(pendingFans.begin(), pendingFans.end(),
                                   [&](const tagFanInfo& f) {
                                     return !vhall::fans_may_pair(pingCounter, timeNs, f.pingCounter, f.timeNs);
                                   }),
                    pendingFans.end());
  const uint8_t fanIndex = u8(dgm + kMrzFanIndex);
  tagFanInfo fan;
  fan.held = true;
  fan.pingCounter = pingCounter;
  fan.fanIndex = fanIndex;
  fan.timeNs = timeNs;
  // The fan with index 0 gives the pair its port point, the other its
  // starboard point. Its first look (the depth computation's) logged a
  // datagram that cannot be read.
  fan.edgeFound = edgeSounding(dgm, length, fanIndex == 0, fan.edgeLatitude, fan.edgeLongitude);
  if (pendingFans.empty()) {
    pendingFans.push_back(std::move(fan));
    return;
  }
  const uint8_t partnerIndex = fanIndex == 0 ? 1 : 0;
  auto partner = std::find_if(pendingFans.begin(), pendingFans.end(), [&](const tagFanInfo& f) {
    return f.pingCounter == pingCounter && f.fanIndex == partnerIndex;
  });
  if (partner == pendingFans.end()) {
    if (static_cast<int>(pendingFans.size()) >= kMaxPendingFans) pendingFans.pop_back();
    pendingFans.push_back(std::move(fan));
    return;
  }
  tagFanInfo found = std::move(*partner);
  pendingFans.erase(partner);
  if (fanIndex == 0) {
    fan0 = std::move(fan);
    fan1 = std::move(found);
  } else {
    fan0 = std::move(found);
    fan1 = std::move(fan);
  }
  if (seconds - gLastEdgeSec.load() > kEdgeIntervalSec) {
    addEdgePoints(fan0, fan1);
    gLastEdgeSec.store(seconds);
  }
}

bool CDepthTail::edgeSounding(const char* dgm, uint32_t length, bool port, double& la, double& lo) {
  tagPingInput input;
  if (!mainObject->makeInput(input, dgm, static_cast<int32_t>(length), false)) return false;
  const SMrzLayout& l = input.layout;
  if (l.soundings == nullptr || l.numSoundings < 1) return false;
  auto typeOf = [&](int i) { return u8(l.soundings + static_cast<ptrdiff_t>(i) * l.soundingStride + mrz::sd::detectionType); };
  int index = -1;
  if (port) {
    for (int i = 0; i < l.numSoundings && index < 0; ++i) {
      if (typeOf(i) == 0) index = i;
    }
  } else {
    for (int i = l.numSoundings - 1; i >= 1 && index < 0; --i) {
      if (typeOf(i) == 0) index = i;
    }
    if (index < 0) index = 0;
  }
  if (index < 0) return false;
  const char* s = l.soundings + static_cast<ptrdiff_t>(index) * l.soundingStride;
  la = f64(l.pingInfo + mrz::pi::latitude) + f32(s + mrz::sd::deltaLatitude);
  lo = f64(l.pingInfo + mrz::pi::longitude) + f32(s + mrz::sd::deltaLongitude);
  return true;
}

bool CDepthTail::edgePoint(bool found, double la, double lo, uint16_t pingCounter, bool port, float& lon,
                           float& lat) {
  if (!found) return false;
  if (!usablePosition(la, lo)) {
    LOG4CPLUS_WARN(logger, "CDepthTail: #MRZ of ping " << pingCounter << " with " << (port ? "port" : "starboard")
                                                        << " edge position " << la << ", " << lo << ": skipped");
    return false;
  }
  lat = static_cast<float>(la);
  lon = static_cast<float>(lo);
  return true;
}

void CDepthTail::addEdgePoints(const tagFanInfo& portFan, const tagFanInfo& starboardFan) {
  float lon[2], lat[2];
  const bool found[2] = {edgePoint(portFan.edgeFound, portFan.edgeLatitude, portFan.edgeLongitude,
                                   portFan.pingCounter, true, lon[0], lat[0]),
                         edgePoint(starboardFan.edgeFound, starboardFan.edgeLatitude, starboardFan.edgeLongitude,
                                   starboardFan.pingCounter, false, lon[1], lat[1])};
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int k = 0; k < 2; ++k) {
    if (!found[k]) continue;
    edgePoints.push_back(lon[k]);
    edgePoints.push_back(lat[k]);
  }
}

// ---------------------------------------------------------------------------
// The tail of a ping

int CDepthTail::depthsReady() {
  const int n = mainObject != nullptr ? mainObject->beamCount : 0;
  if (n < 1) {
    LOG4CPLUS_INFO(logger, "CDepthTail::depthsReady(): Cannot create depth tail because there is no depths");
    return -1;
  }
  int count = n;
  if (extDetDisplay() > 0) count = std::min(n + mainObject->extraDetectionCount, kMaxBeams);

  // Decided here, in ping order: whether this ping gets a tail.
  const S_oneDepth_RT& first = mainObject->beams[0];
  const int64_t pingMs = static_cast<int64_t>(first.timeSeconds) * 1000 + first.timeNanoseconds / 1000000;
  const bool tail = std::llabs(pingMs - gLastTailMs.load()) > static_cast<int64_t>(iTailDelayMs);
  if (tail) gLastTailMs.store(pingMs);
  // RT_DEPTH_ALONG 0: no edge copies, and no task for one. Else the
  // soundings are copied for one only once it is due (the task checks again:
  // the pings before it ran may have been copied too).
  const int64_t along = bSubscribersOnly ? 0 : static_cast<int64_t>(depthAlongSec()) * 1000;
  const bool edgeCopy = edgeCopyDue(along, nowMs());
  if (!tail && !edgeCopy) return 0;

  // The next ping is computed into the same results: the tasks get a copy.
  std::shared_ptr<std::vector<STailSounding>> results;
  try {
    results = std::make_shared<std::vector<STailSounding>>(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    LOG4CPLUS_INFO(logger, "CDepthTail::depthsReady(): Bad alloc. pProjCoords");
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    const S_oneDepth_RT& r = mainObject->beams[i];
    (*results)[static_cast<size_t>(i)] = STailSounding{projCoord(r), r.detectionType, r.detectionMethod};
  }
  if (tail) m_tails.post([this, results] { makeDepthTail(*results); });
  if (edgeCopy) m_tails.post([this, results] { makeDepthtailToLumarix(*results); });
  return 0;
}

void CDepthTail::makeDepthTail(const std::vector<STailSounding>& soundings) {
  if (soundings.empty()) return;
  std::vector<SProjCoord> records;
  try {
    records.reserve(soundings.size());
  } catch (const std::bad_alloc&) {
    LOG4CPLUS_INFO(logger, "CDepthTail::depthsReady(): Bad alloc. pProjCoords");
    return;
  }
  for (const STailSounding& s : soundings) {
    const SProjCoord& r = s.record;
    if (s.detectionType != 2 && r.easting != 0 && r.northing != 0 && r.depth != 0) records.push_back(r);
  }
  sendVTQEL_30(records);
}

QByteArray CDepthTail::buildVTQEL_30(const std::vector<SProjCoord>& records) const {
  char head[96];
  const int headLength = std::snprintf(head, sizeof head, "$VTQEL,30,%d,%d,%d,%d,", modelId, serialNumber, 0,
                                       static_cast<int>(records.size()));
  // Sized once and written in place.
  QByteArray bytes(headLength + 28 * static_cast<int>(records.size()) + 4, Qt::Uninitialized);
  char* out = bytes.data();
  std::memcpy(out, head, static_cast<size_t>(headLength));
  out += headLength;
  for (const SProjCoord& r : records) {
    const int32_t fields[7] = {r.easting,    r.northing,     r.depth,       r.tideDepth,
                               r.reducedDepth, r.geoidDepth, r.seabedHeight};
    for (int k = 0; k < 7; ++k) vhall::le::put_u32(out + 4 * k, static_cast<uint32_t>(fields[k]));
    out += 28;
  }
  std::memcpy(out, "\x2C\x0A\x0D\x00", 4);
  return bytes;
}

void CDepthTail::sendVTQEL_30(const std::vector<SProjCoord>& records) {
  if (modelId == 0 || serialNumber == 0) {
    LOG4CPLUS_INFO(logger, "CRealtimeDepths::sendVTQEL_30(): warning: sounder model is null or serial is null");
  }
  QByteArray bytes;
  try {
    bytes = buildVTQEL_30(records);
  } catch (const std::bad_alloc&) {
    LOG4CPLUS_INFO(logger, "CRealtimeDepths::sendVTQEL_30(): Bad alloc. pRealtimeDepthsBuf");
    return;
  }
  if (!bSubscribersOnly && outputPort != 0) {
    vhall::udp_out::shared().send("127.0.0.1", outputPort, bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  if (mainObject != nullptr) mainObject->datagramSubscrArrived(QStringLiteral("$VTQEL_30"), bytes);
}

void CDepthTail::makeDepthtailToLumarix(const std::vector<STailSounding>& soundings) {
  try {
    int64_t along = 0;
    int32_t across = 0;
    {
      std::lock_guard<std::mutex> lock(m_settingsMutex);
      along = static_cast<int64_t>(m_depthAlongSec) * 1000;
      across = m_depthAcrossPct;
    }
    const int count = static_cast<int>(soundings.size());
    if (along == 0 || count < 1) return;
    const int64_t now = nowMs();
    if (!edgeCopyDue(along, now)) return;
    const int step = edgeCopyStep(across, count);
    std::vector<SProjCoord> records;
    for (int i = 0; i < count; ++i) {
      const STailSounding& s = soundings[static_cast<size_t>(i)];
      if (s.detectionMethod != 0 && i % step == 0) records.push_back(s.record);
    }
    sendVTQEL_30ToEdge(records);
    gLastEdgeCopyMs.store(now);
  } catch (const std::exception& e) {
    LOG4CPLUS_INFO(logger, "CRealtimeDepths::makeAndSendRealtimeDepths(): Exception encountered: " << e.what());
  }
}

int CDepthTail::edgeCopyStep(int32_t acrossPct, int count) {
  const int32_t across = acrossPct == 0 ? 100 : acrossPct;
  // count ÷ (whole part of across ÷ 100 × count). The share in 64 bits: no
  // percentage overflows it. A negative share gives a negative step, which
  // picks the same results as its size does.
  const long long share = static_cast<long long>(across / 100.0 * count);
  if (share == 0) return 1;  // less than one result: no step to divide by
  const long long step = std::llabs(count / share);
  return step >= 1 ? static_cast<int>(step) : 1;  // a share above all results keeps every one
}

int64_t CDepthTail::sendVTQEL_30ToEdge(const std::vector<SProjCoord>& records) {
  if (modelId == 0 || serialNumber == 0) {
    LOG4CPLUS_INFO(logger,
                   "CRealtimeDepths::sendVTQEL_30ToEdge(): warning: sounder model is null or serial is null");
  }
  const QByteArray bytes = buildVTQEL_30(records);
  const bool sent =
      vhall::udp_out::shared().send("127.0.0.1", kEdgeCopyPort, bytes.constData(), static_cast<size_t>(bytes.size()));
  return sent ? bytes.size() : -1;
}

// ---------------------------------------------------------------------------
// Raw-data files

int CDepthTail::fileStarted(const char* fileName) {
  const QString mapped = rawFileNameOf(fileName != nullptr ? fileName : "");
  std::lock_guard<std::mutex> lock(m_mutex);
  strRawFileName = mapped;
  m_lineEnded = false;
  return 0;
}

SShipTrackJob CDepthTail::takeTrackJob() {
  SShipTrackJob job;
  std::lock_guard<std::mutex> lock(m_mutex);
  job.points.swap(trackPoints);
  job.cmPerDegLat = dCmPerDegLat;
  job.cmPerDegLon = dCmPerDegLon;
  job.tolerance = iTrackTolerance;
  job.gridPath = strGridPath;
  job.rawFileName = strRawFileName;
  return job;
}

int CDepthTail::fileFinished() {
  m_lineEnded = true;
  SShipTrackJob job = takeTrackJob();
  std::vector<float> edges;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    edges.swap(edgePoints);
  }
  if (job.points.empty() && edges.empty()) return 0;
  if (!job.points.empty()) job.projection = projectionOf(mainObject);
  m_files.post([job = std::move(job), edges = std::move(edges)] {
    shiptrack::writeShipTrack(job);
    shiptrack::writeGeoJsonIndex(edges, job.rawFileName);
  });
  return 0;
}

int CDepthTail::writeShipstrack(bool write) {
  if (!write) {
    std::lock_guard<std::mutex> lock(m_mutex);
    trackPoints.clear();
    return 0;
  }
  SShipTrackJob job = takeTrackJob();
  if (job.points.empty()) return -1;
  job.projection = projectionOf(mainObject);
  return shiptrack::writeShipTrack(job);
}

void CDepthTail::writeGeoJsonIndex(const QString& rawFileName) {
  std::vector<float> edges;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    edges.swap(edgePoints);
  }
  shiptrack::writeGeoJsonIndex(edges, rawFileNameOf(rawFileName.toLocal8Bit().toStdString()));
}

void CDepthTail::waitForTasks() {
  m_tails.drain();
  m_files.drain();
}
