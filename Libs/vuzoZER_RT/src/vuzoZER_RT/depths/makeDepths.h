#pragma once
// Real-time depth computation: every "#MRZ" becomes georeferenced soundings
// (position, projected coordinates, depths below the water line, the geoid and
// the vertical reference), per-beam side-scan records with their samples, the
// nadir sounding and swath extent, the tide of the ping and the per-ping
// summary; the ping is then announced with depthsReady.
//
// Everything runs on the processing feed thread, inside the main object's
// datagram entry. All per-ping storage is part of the object.

#include "vuzoZER_RT/depths/Geoid.h"
#include "vuzoZER_RT/depths/PingRecords.h"
#include "vuzoZER_RT/depths/vuzoZER_Qt.h"
#include "vuzoZER_RT/geodesy/ProjectionAhead.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CCommonUtils;
class CProjection;
class CNmea_MDM_thinData;
class CLocalUdpQueue;
struct SlopeState;

// The corridor settings as the eleven CORRIDOR_* tokens give them (0 for a
// missing token), in the order they are read.
struct SCorridorSettings {
  int32_t enable = 0;
  int32_t adjustInterval = 0;
  int32_t depthAdjust = 0;
  int32_t maxDeviation = 0;
  int32_t widthPort = 0;
  int32_t widthStarb = 0;
  int32_t maxAnglePort = 0;
  int32_t maxAngleStarb = 0;
  int32_t debugPort = 0;
  int32_t offset = 0;
  int32_t startupDelay = 0;
};

class CmakeDepths : public vuzoZER_Qt {
  Q_OBJECT

 public:
  explicit CmakeDepths(QObject* parent = nullptr);
  ~CmakeDepths() override;

  // Dispatch of the current datagram: "#MRZ" is computed, "#IIP" handed to
  // parseInstallation.
  int datagramArrived() override;
  // Debug dump of the ping (no dump stream is open in the running system).
  virtual int depthsReady();
  // The current ping's side-scan samples, for a module that reads them after
  // the ping on a thread of its own (the side scan's): the later pings'
  // samples go elsewhere until the holder lets go. Feed thread.
  std::shared_ptr<const int16_t> holdSideScanSamples();
  // Waits until the status lines of the pings so far have been sent; false
  // when the time ran out first.
  bool flushStatusLines(std::chrono::milliseconds limit);
  // Every status line handed to the sending thread (for tests).
  void handOverStatusLines(bool always);

  // Checks the datagram's layout against the bytes held and fills the input.
  // False when the datagram is not a readable "#MRZ"; logged unless report
  // is false (a second look at a datagram whose first look was logged).
  bool makeInput(tagPingInput& input, const char* dgm, int32_t heldBytes, bool report = true);
  void releaseInput(tagPingInput& input);

  // All per-ping work. 0, or -1 when no beam positions are computed.
  int computePing(tagPingInput& input);
  // The ping results to "no value", the beam results and their counts cleared.
  void resetPingResults();
  // A "#MRZ" that cannot be read: the ping results reset and no side-scan beams.
  void refusePing();
  // Beam results of the ping. 0, or -1 (no projection, no rx_info, no soundings).
  int depthsTo_onePing_NDF(double a, double invF, double latitude, double longitude, tagPingInput& input,
                           S_oneDepth_RT* results, double& transducerDepth, double& maxTravelTime);
  void createSideScan(const tagPingInput& input);
  void findNadirBeam(const tagPingInput& input, double& minAcross, double& maxAcross, int32_t& nadir,
                     double& minDepth, double& maxDepth);

  // Beam accessors on an input.
  const char* soundingAt(const tagPingInput& input, int i) const { return ::soundingAt(input, i); }
  double acrossTrackOf(const tagPingInput& input, int i) const;
  double depthOf(const tagPingInput& input, int i) const;
  int soundingCount(const tagPingInput& input) const;
  int validSoundingCount(const tagPingInput& input) const;
  const char* pingDatagramType(const tagPingInput& input);

  // The tide for the ping in metres (0 when none); sets depthPlusTide of the
  // first beamCount results when results are given.
  double getTideForPing(const char* dgm, S_oneDepth_RT* results, int64_t& timeKey);

  void setProjection(CProjection* projection);
  CProjection* getProjection() const { return projection; }

  // The datagram that will most likely be computed next: when it is a
  // readable "#MRZ" with soundings, the positions of its soundings are
  // projected on a thread of their own while the current datagram is
  // computed. The ping takes those results only if its positions and
  // projection turn out exactly the same (see CProjectionAhead); nothing else
  // changes. With `position` (latitude, longitude), the ping's position is
  // taken to be that one instead of its own (the position it will most
  // likely have when it comes). Feed thread, outside the datagram entry.
  void projectAhead(const char* dgm, int32_t heldBytes, const double* position = nullptr);
  // Pings posted ahead and not yet taken.
  int pingsAhead() const;
  // The projection ahead (null before the first projectAhead), for its counts.
  const CProjectionAhead* projectionAhead() const { return m_ahead.get(); }
  // Pings whose geoid searches were taken from those made ahead.
  long geoidSearchedAhead() const { return m_geoidAheadTaken; }
  // Parts of the searches ahead made beside the part before them, and of
  // those made again after it (the part before ended in another area).
  long geoidPartsBeside() const { return m_partsKept.load() + m_partsRedone.load(); }
  long geoidPartsRedone() const { return m_partsRedone.load(); }

  // The value after the first ':' following the key, up to the next ','
  // (with a sub-key: the value for the sub-key inside it, up to ';' or ',').
  static bool findInstallationValue(const char* text, const char* key, const char* subKey,
                                    std::string& value);

  // Outlets of every ping (StatusSentences.cpp; the slope and the thinned
  // sentence are built by SeabedSlope.h and RdsSentence.h):
  // the vertical-reference status lines to the status port, the seabed-slope
  // sentence relayed as "#SRV", and the thinned depth sentence ("" when none is
  // due). A ping without soundings sends no status line and no slope sentence.
  virtual void sendVerticalRefStatus(const tagPingInput& input);
  virtual void sendSeabedSlope(const tagPingInput& input);
  virtual QByteArray buildRdsSentence(const tagPingInput& input);
  // Sounder name and receiver count of the corridor telegram from one "#IIP"
  // (its bytes, header first; heldBytes of them are held).
  virtual void parseInstallation(const char* dgm, int32_t heldBytes);

  // Integer token lookups of the corridor and the thinned sentence: the
  // process's token store, set once at start-up before the main object is
  // made (e.g. [](const char* n) { return gTokenStore.getTokValueInt(n); }).
  // Without a reader every token reads as missing (0), logged once.
  using TokenIntReader = std::function<int(const char* name)>;
  static void setTokenReader(TokenIntReader reader);
  static int readTokenInt(const char* name);

  // Corridor control (Corridor.cpp). fnUpdateNMEA evaluates the route
  // sentence held in nmeaText/nmeaLength; fnCorridorResetWidth restores the
  // full swath when route sentences stop; fndBRead re-reads the settings when
  // due (true when it read them in this call). All run under the processing
  // lock.
  void fnUpdateNMEA();
  void fnCorridorAdjustWidth();
  void fnCorridorResetWidth();
  bool fndBRead();
  // The eleven CORRIDOR_* tokens, read through readTokenInt.
  static SCorridorSettings readCorridorSettings();
  // Reads the corridor tokens ahead when a settings read is due, so that the
  // token store is not consulted under the processing lock: the control object
  // calls it on its dispatcher thread right before it takes gProcessingMutex
  // for updateNmea; the next fndBRead then only swaps the values in. Any
  // thread; a fndBRead without a fresh prefetch reads the tokens itself.
  void prefetchCorridorSettings();

 public Q_SLOTS:
  virtual void datagramSubscrArrived(QString qstrDgmType, QByteArray qarrDgm);

 Q_SIGNALS:
  void startDataDistributor(int iEchoSounderID, int iSystemID);
  void stopDataDistributor();
  void subscrDatagram(QString qstrDgmType, QByteArray qarrDgm);
  void subscrDPT(QString qstrDgmType, QByteArray qarrDgm);

 public:
  // Geodesy.
  CCommonUtils* commonUtils = nullptr;
  double semiMajorAxis = 6378137.0;
  double inverseFlattening = 298.257223563;
  CProjection* projection = nullptr;

  // Ping results (kNoValue when not known).
  double pingLatitude = kNoValue;
  double pingLongitude = kNoValue;
  int32_t headingCentideg = kNoValue;
  int32_t speedValue = kNoValue;
  int32_t soundSpeedCms = kNoValue;
  int32_t nadirIndex = kNoValue;
  int32_t transducerDepthCm = kNoValue;

  // Beam results.
  S_oneDepth_RT beams[kMaxBeams];
  int32_t beamCount = 0;
  int32_t extraDetectionCount = 0;

  // Side scan. The samples of the current ping: kMaxSideScanSamples of them,
  // 0 beyond the total.
  SideScanBeam sideScanBeams[kMaxBeams];
  int16_t* sideScanSamples = nullptr;
  int32_t sideScanSampleTotal = 0;
  int32_t sideScanBeamCount = 0;
  bool sideScanReady = false;
  bool skipSecondSwath = false;

  // Identity of the last "#MRZ".
  int32_t pingSounderId = 0;
  int32_t pingSystemId = 0;
  int32_t lastPingCounter = 0;
  int32_t dualHeadPing = 0;
  int32_t lastSwathPosition = 0;

  // Vertical reference of the last ping.
  double lastTide = 0.0;
  double lastGeoid = 0.0;
  double lastVref = 0.0;
  int32_t areasActive = 0;

  SPingSummary pingSummary;

  // Thinned depth sentence ("$TVRDS").
  std::unique_ptr<CNmea_MDM_thinData> thinData;
  // Seabed-slope ring of the last pings and its work list, made by the first
  // slope pass and never reset.
  std::unique_ptr<SlopeState> slopeState;

  // Corridor state.
  bool bCorridorEnabled = false;
  bool bCorridorWasEnabled = false;
  int32_t iStartupSkipCount = 0;
  int32_t iStartupDelayMs = 0;
  std::string strSounderName;
  double dXteNm = -99999.0;
  int32_t iSteerDir = 0;
  std::string strXteUnits;
  int32_t iMaxDeviationM = 0;
  int32_t iWidthPortM = -1;
  int32_t iWidthStarbM = -1;
  int32_t iMaxAnglePortDeg = 70;
  int32_t iMaxAngleStarbDeg = 70;
  int32_t iOffsetM = 0;
  int32_t iDbReadIntervalMs = 30000;
  int64_t llLastDbReadMs = 0;
  int32_t iAdjustIntervalMs = 5000;
  int32_t iDebugPort = 0;
  bool bDepthAdjust = true;
  int32_t iRxCount = 1;
  // Time of the last route sentence that passed the rate limit (one main
  // object per process, so this is the process's one value).
  int64_t llLastCorridorEvalMs = 0;

  // Local status port of the status lines and the corridor controller port.
  static constexpr uint16_t kStatusPort = 4811;
  static constexpr uint16_t kVCtrlPort = 14002;

 protected:
  std::FILE* dumpStream = nullptr;  // debug dump of depthsReady; never opened here

  // UTC milliseconds since the epoch for the corridor's rate limit and settings reads.
  virtual int64_t corridorClockMs() const;
  // One Latin-1 status line to 127.0.0.1 at the status port (in the order
  // of the calls; see CLocalUdpQueue).
  void sendStatusLine(const std::string& text) const;

 private:
  std::string m_firstInputType;
  std::string m_statusLine;  // the vertical-reference status line of the ping
  std::unique_ptr<CLocalUdpQueue> m_statusLines;
  int32_t m_recordsUsed = 0;  // beam results written by the last ping (the rest are clear)
  tagPingInput m_input;
  std::shared_ptr<const CGeoidModel> m_geoidModel;  // snapshot for the current datagram
  CGeoidSearch m_geoidSearch;
  int32_t m_sampledBeams[kMaxBeams];  // side scan: beams with samples, in order
  // Buffers of side-scan samples: the current ping's, and those still held
  // for earlier pings (as many as lines wait for the side scan's thread).
  struct SSampleBuffer {
    std::unique_ptr<int16_t[]> samples{new int16_t[kMaxSideScanSamples]()};
    int32_t written = 0;               // samples written since it was last cleared
    std::atomic<int> holders{0};
  };
  std::vector<std::shared_ptr<SSampleBuffer>> m_sampleBuffers;
  std::shared_ptr<SSampleBuffer> m_samples;
  // The current ping's samples into a buffer that nobody holds, cleared.
  void useFreeSampleBuffer();
  double m_latitudes[kMaxBeams];  // positions of the records, projected in one call
  double m_longitudes[kMaxBeams];
  double m_northings[kMaxBeams];
  double m_eastings[kMaxBeams];
  std::unique_ptr<CProjectionAhead> m_ahead;  // made with the first projectAhead
  // The geoid searches of a ping projected ahead, made on the projection
  // ahead's thread right after its projection, in ping order, with a search
  // state of that thread's own. The ping takes them only where its own
  // search would have started from the same area, on the same model, for the
  // same points: then they are the results its own search gives.
  struct SGeoidAhead {
    // Written by projectAhead.
    int beamCount = 0;
    bool wanted = false;              // the ping gives its ellipsoid height
    std::vector<uint8_t> noDetection;  // records whose results are cleared (points 0, 0)
    // Written on the thread.
    bool valid = false;
    std::shared_ptr<const CGeoidModel> model;
    int startArea = -1, endArea = -1;  // the search state before and after
    std::vector<int32_t> north, east;  // the points searched (centimetres)
    std::vector<int8_t> found;         // findArea's result, 0 when an area holds the point
    std::vector<double> geoid, vref;
  };
  SGeoidAhead m_geoidAhead[CProjectionAhead::kBatches];
  CGeoidSearch m_aheadSearch;  // the projection ahead's thread's
  // The searches of a ping are cut into parts, made side by side (with the
  // projection's worker threads) each from the state where the ping's search
  // starts; a part is kept when the part before it ends in that state (as it
  // does while the ping lies in one area): it is then the search that would
  // follow. Other parts are made again after the one before.
  static constexpr int kMaxGeoidParts = 4;
  struct alignas(64) SGeoidPart {  // each on lines of its own: written side by side
    CGeoidSearch search;
    bool positioned = false;  // its points are rounded from the projected positions
    bool done = false;
  };
  SGeoidPart m_geoidParts[kMaxGeoidParts];
  std::atomic<long> m_partsKept{0}, m_partsRedone{0};
  void searchGeoidRange(SGeoidAhead& g, const CGeoidModel& model, int first, int end, CGeoidSearch& search);
  int m_aheadSlot = -1;        // the current ping's batch projected ahead, -1: none
  long m_geoidAheadTaken = 0;
  // On the projection ahead's thread, the parts shared with the workers of
  // the projection the batch was posted on.
  void searchGeoidAhead(int slot, CProjection& workers, const double* northings, const double* eastings,
                        size_t count);
  // The searches made ahead for the current ping, when they are what its own
  // search gives; else null.
  const SGeoidAhead* geoidAheadFor(const CGeoidModel* model) const;

  // Corridor helpers.
  void startCorridor();  // start lines and the first settings read (constructor)
  void applyCorridorSettings(const SCorridorSettings& settings);
  // The full-swath telegram when restore is set, then the "N/A" status line.
  void corridorReset(bool restore);
  // "$VTQEL,262" with the name, the coverage part and the angle part to the
  // controller; the telegram is appended to logText, which is logged and sent
  // to the debug port.
  void sendCorridorTelegram(const std::string& coverage, std::string& logText);
  void sendCorridorDebug(const std::string& text) const;
  std::string statusPrefix() const;  // "<model>_<system id>"
  // Corridor tokens read ahead by prefetchCorridorSettings (under m_prefetchMutex).
  std::mutex m_prefetchMutex;
  bool m_prefetchValid = false;
  int64_t m_prefetchTimeMs = 0;
  SCorridorSettings m_prefetched;
  // Copies of llLastDbReadMs and iDbReadIntervalMs for the prefetch's due test.
  std::atomic<int64_t> m_lastDbReadShadow{0};
  std::atomic<int32_t> m_dbReadIntervalShadow{30000};
};
