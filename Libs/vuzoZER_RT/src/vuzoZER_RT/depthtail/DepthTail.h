#pragma once
// Depth tail: the second processing module of the chain.
//
// For every computed ping it sends the depth tail, the "$VTQEL,30" telegram
// with the projected position and the depths of every usable sounding as
// 28-byte SProjCoord records, to the subscribers (relayed through the main
// object as "$VTQEL_30"). While a raw-data file is logged it collects the
// vessel track from "#SPO" and, about every 10 s, the coverage edge (outermost
// good soundings) of the "#MRZ" pings; when the file ends both are written as
// ship track and GeoJSON index (ShipTrack.h).
//
// Threads: datagramArrived, depthsReady and the file calls run on the feed or
// dispatcher thread under the processing lock. depthsReady decides on that
// thread whether a ping gets a tail (TAILDELAY) and hands the tasks a copy of
// what they read of the ping's results (tail records, converted once for both
// tasks, and the detection fields); the tails are built and relayed one after
// the other, in ping order, on a thread of the module's own ("PAVR tails").
// The track and index of a finished file are written on another
// ("PAVR tail files"), from lists taken out under the module's lock.
// "gui.ini" [DECIMATIONS] is read at construction and again every 10 s by a
// settings thread. The
// destructor stops the settings thread at once and waits for the tasks.

#include "vuzoZER_RT/chain/BaseProcessing.h"
#include "vuzoZER_RT/geodesy/CommonUtils.h"
#include "vuzoZER_RT/depthtail/ShipTrack.h"
#include "vuzoZER_RT/common/TaskStrand.h"

#include <QByteArray>
#include <QString>

#include <log4cplus/logger.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CPAVR_Main;

// One sounding of the depth tail: seven little-endian int32.
struct SProjCoord {
  int32_t easting;
  int32_t northing;
  int32_t depth;         // cm below the water level
  int32_t tideDepth;     // depth plus tide, cm
  int32_t reducedDepth;  // below the vertical reference, cm
  int32_t geoidDepth;    // below the geoid, cm
  int32_t seabedHeight;  // ellipsoid height of the seabed, cm
};
static_assert(sizeof(SProjCoord) == 28, "SProjCoord is 28 bytes");

// What the tasks of a ping read of one of its results.
struct STailSounding {
  SProjCoord record;
  uint8_t detectionType;
  uint8_t detectionMethod;
};

class CDepthTail : public CBaseProcessing {
  Q_OBJECT

 public:
  // One "#MRZ" of a dual-head sounder waiting for, or paired with, the other
  // head's: what pairing reads of it, and the one coverage edge point it can
  // give the pair (the port point of the fan with index 0, the starboard
  // point of the other), taken when it arrives. Nothing else of a fan is ever
  // read, so its bytes are not kept.
  class tagFanInfo {
   public:
    tagFanInfo() = default;
    virtual ~tagFanInfo() = default;
    tagFanInfo(tagFanInfo&&) = default;
    tagFanInfo& operator=(tagFanInfo&&) = default;
    bool held = false;  // false: none
    uint16_t pingCounter = 0;
    uint8_t fanIndex = 0;
    int64_t timeNs = 0;  // header time
    // The edge sounding's position (degrees), not yet checked for use.
    bool edgeFound = false;
    double edgeLatitude = 0;
    double edgeLongitude = 0;
  };

  static constexpr int kSettingsIntervalMs = 10000;
  static constexpr uint32_t kEdgeIntervalSec = 10;
  static constexpr int kMaxPendingFans = 8;
  static constexpr uint16_t kEdgeCopyPort = 4002;

  CDepthTail(int32_t modelId, int32_t serialNumber, bool bSubscribersOnly);
  ~CDepthTail() override;

  // RUNT_PARAM_PU_EXT_DET_DISPLAY_ENABLE is read through the depth
  // computation's token reader on first use and kept; this reads it again.
  static void rereadTokens();
  // Tests and fuzzing: the process-wide times of the last tail, the last edge
  // sample and the last edge copy back to none.
  static void resetProcessTimes();

  // The survey's grid folder ("\" and the fixed Windows roots are mapped).
  void setGridDataRoot(const std::string& path);

  int datagramArrived() override;
  int depthsReady() override;
  // Keeps the raw file's name ("\" becomes "/", fixed Windows roots mapped)
  // and collects again.
  int fileStarted(const char* name) override;
  // Takes the track and edge points of the file out and writes them on a
  // worker: ship track, then GeoJSON index. Collection stops until the next
  // fileStarted.
  int fileFinished() override;

  // The two follow-up tasks of a ping, on its own copy of the results.
  void makeDepthTail(const std::vector<STailSounding>& soundings);
  void makeDepthtailToLumarix(const std::vector<STailSounding>& soundings);
  // The telegram: "$VTQEL,30,<model>,<serial>,0,<n>," + 28 bytes per record + 2C 0A 0D 00.
  QByteArray buildVTQEL_30(const std::vector<SProjCoord>& records) const;
  // Relays a tail to the subscribers (and, without bSubscribersOnly, to outputPort).
  void sendVTQEL_30(const std::vector<SProjCoord>& records);
  // The edge copy keeps every step-th result of `count`: count ÷ the whole
  // part of acrossPct % of count (0 % reads as 100 %), its size taken, at
  // least 1.
  static int edgeCopyStep(int32_t acrossPct, int count);
  // Sends an edge copy to 127.0.0.1:4002; bytes sent, or -1.
  int64_t sendVTQEL_30ToEdge(const std::vector<SProjCoord>& records);
  // "gui.ini" [DECIMATIONS] RT_DEPTH_ALONG and RT_DEPTH_ACROSS.
  void readTailSettings();

  // Synchronous forms of the file-end writers on the module's own lists
  // (fileFinished runs the same writers on a worker): write false only
  // clears the track points.
  int writeShipstrack(bool write);
  void writeGeoJsonIndex(const QString& rawFileName);

  // Waits until every tail, edge copy and file write posted so far is done.
  void waitForTasks();

  // Settings as last read.
  int32_t depthAcrossPct() const;
  int32_t depthAlongSec() const;

  // Members (as the control object and the tests see them).
  log4cplus::Logger logger;
  int32_t modelId = 0;
  int32_t serialNumber = 0;
  bool bSubscribersOnly = true;
  CPAVR_Main* mainObject = nullptr;
  int32_t iTailDelayMs = 0;       // TAILDELAY, read at construction (0 or less: a tail for every ping)
  uint16_t outputPort = 0;        // direct tail send without bSubscribersOnly; 0: none
  CCommonUtils utils;
  int32_t iTrackTolerance = 500;  // cm

  // Collected while a raw-data file is logged (guarded by the module's lock;
  // read them in tests only while no datagram is fed).
  std::vector<STrackPoint> trackPoints;
  double dCmPerDegLat = 0;
  double dCmPerDegLon = 0;
  std::vector<float> edgePoints;  // longitude, latitude
  QString strRawFileName;
  std::string strGridPath;

  // Dual head: fans waiting for their partner (oldest first), and the last pair.
  std::deque<tagFanInfo> pendingFans;
  tagFanInfo fan0;
  tagFanInfo fan1;

 private:
  void handleSpo(const char* dgm, uint32_t length);
  void handleMrz(const char* dgm, uint32_t length);
  // The position of the port (first good) or starboard (last good, else
  // sounding 0) edge sounding; false when the datagram has no soundings.
  bool edgeSounding(const char* dgm, uint32_t length, bool port, double& lat, double& lon);
  // The position as an edge point; false (logged) when it cannot stand in the index.
  bool edgePoint(bool found, double la, double lo, uint16_t pingCounter, bool port, float& lon, float& lat);
  void addEdgePoints(const tagFanInfo& portFan, const tagFanInfo& starboardFan);
  SShipTrackJob takeTrackJob();

  IntervalTimer m_settingsTimer;
  mutable std::mutex m_settingsMutex;
  int32_t m_depthAcrossPct = 100;
  int32_t m_depthAlongSec = 0;

  std::mutex m_mutex;  // the collected lists, scales and names
  // Set by fileFinished, cleared by fileStarted: between the end of a line
  // and the start of the next nothing is collected.
  std::atomic<bool> m_lineEnded{false};
  TaskStrand m_tails{"CDepthTail tails", "PAVR tails"};
  TaskStrand m_files{"CDepthTail files", "PAVR tail files"};
};
