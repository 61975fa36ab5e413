#pragma once
// Real-time depth computation: every "#MRZ" becomes georeferenced soundings
// (position, projected coordinates, depths below the water line, the geoid and
// the vertical reference), per-beam side-scan records with their samples, the
// nadir sounding and swath extent, the tide of the ping and the per-ping
// summary; the ping is then announced with depthsReady.
//
// Everything runs on the processing feed thread, inside the main object's
// datagram entry. All per-ping storage is part of the object.

#include "vuzoZER_RT/Geoid.h"
#include "vuzoZER_RT/vuzoZER_Qt.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class CCommonUtils;
class CProjection;

constexpr int32_t kNoValue = -999999;     // "no value" of the per-ping results
constexpr int32_t kNotComputed = -99999;  // summary values that are not computed
constexpr int kMaxBeams = 1200;           // beam results and side-scan records per ping
constexpr int kMaxSideScanSamples = 60000;

// One computed sounding of the current ping, indexed like the records of the "#MRZ".
struct S_oneDepth_RT {
  uint32_t timeSeconds;
  uint32_t timeNanoseconds;
  int32_t reserved0;
  double beamLatitude;   // degrees
  double beamLongitude;  // degrees
  int32_t northing;      // projected, nearest integer (cm with the default projection file)
  int32_t easting;
  uint8_t detectionType;
  uint8_t detectionMethod;
  uint8_t detectionClass;
  uint8_t quality;
  double reflectivity;
  int32_t travelTimeMs;
  double beamAngle;              // 90 − beam angle re rx, degrees
  double depth;                  // metres below the water line
  double depthBelowVref;         // 0 without geoid/vref areas
  double depthBelowGeoid;        // 0 without geoid/vref areas
  double seabedEllipsoidHeight;  // 0 without an ellipsoid height
  double depthPlusTide;
  uint16_t soundingIndex;
  uint16_t pingCounter;
  uint8_t fansPerPing;
  uint8_t fanIndex;
  uint8_t swathsPerPing;
  uint8_t swathPosition;
  uint8_t txTransducerIndex;
  uint8_t rxTransducerIndex;
  uint8_t numRxTransducers;
  uint8_t reserved1[9];
  uint16_t detectionWindow;
  uint8_t rejected;  // 132 in a no-detection record
  uint8_t reserved2;
};

// The summary of one ping: 17 four-byte values (12–13 together one float64
// 0, held as its two four-byte halves so that every field stays aligned), 68 bytes.
struct SPingSummary {
  float nadirDepth = 0;         // 0
  float minDepth = 0;           // 1
  float maxDepth = 0;           // 2
  int32_t numSoundings = 0;     // 3
  int32_t numValidSoundings = 0;  // 4
  float tide = 0;               // 5
  float geoid = 0;              // 6
  float vref = 0;               // 7
  float portExtent = 0;         // 8: smallest across-track distance, negated
  float starboardExtent = 0;    // 9: largest across-track distance
  float value10 = kNotComputed;  // 10
  float nadirAbsorption = 0;    // 11
  uint32_t value12[2] = {0, 0};  // 12–13: float64 0
  int32_t value14 = kNotComputed;  // 14
  int32_t value15 = kNotComputed;  // 15
  float maxTravelTime = 0;      // 16: largest two-way travel time of the ping, seconds
};
static_assert(sizeof(SPingSummary) == 68, "SPingSummary is 17 four-byte values");

// Side-scan record of one beam of the current ping.
struct SideScanBeam {
  uint16_t sounderId;
  uint16_t reserved0;
  uint32_t date;         // YYYYMMDD
  uint32_t timeOfDayMs;  // milliseconds since midnight UTC
  uint16_t pingCounter;
  uint16_t systemId;
  uint16_t beamIndex;
  uint16_t numSamples;
  uint16_t centreSample;
  int16_t eastStepFromPrev;  // tenths of a projected unit per sample
  int16_t northStepFromPrev;
  int16_t eastStepToNext;
  int16_t northStepToNext;
  uint16_t reserved1;
  uint16_t numSamples2;
  uint16_t centreSample2;
  uint16_t samplesAfterCentre;
  uint16_t sampleOffset;  // first sample in sideScanSamples
  int16_t acrossStepFromPrev;  // centimetres per sample
  int16_t acrossStepToNext;
  int32_t acrossTrackCm;
  uint8_t noSamples;  // 1: the beam has no samples
  uint8_t reserved2[3];
};
static_assert(sizeof(SideScanBeam) == 52, "SideScanBeam is 52 bytes");

// Where the parts of one "#MRZ" lie, checked against the bytes held.
struct SMrzLayout {
  bool valid = false;         // header, common part and ping info are within the datagram
  uint32_t length = 0;
  const char* commonPart = nullptr;
  const char* pingInfo = nullptr;
  const char* rxInfo = nullptr;     // null: no rx_info
  const char* soundings = nullptr;  // null: no soundings
  int32_t numSoundings = 0;         // 0 unless every record lies within the datagram
  int32_t numValidSoundings = 0;
  int32_t numExtraDetections = 0;
  int32_t soundingStride = 0;
  const char* samples = nullptr;    // first seabed-image sample
  int32_t samplesAvailable = 0;     // int16 samples between `samples` and the trailing length
};

// Input of one ping computation. Only the two vhall pointers are used here; the
// members of the second datagram format stay null and nothing is owned.
struct tagPingInput {
  void* altBeams = nullptr;
  const char* datagram = nullptr;
  void* altHeader = nullptr;
  const char* vhallDatagram = nullptr;
  int32_t beamCountFlag = 0;
  void* altBeams2 = nullptr;
  bool ownsArrays = false;
  SMrzLayout layout;  // filled by makeInput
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

  // Checks the datagram's layout against the bytes held and fills the input.
  // False (logged) when the datagram is not a readable "#MRZ".
  bool makeInput(tagPingInput& input, const char* dgm, int32_t heldBytes);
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
  const char* soundingAt(const tagPingInput& input, int i) const {
    const SMrzLayout& l = input.layout;
    if (i < 0 || i >= l.numSoundings || l.soundings == nullptr) return nullptr;
    return l.soundings + static_cast<ptrdiff_t>(i) * l.soundingStride;
  }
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

  // The value after the first ':' following the key, up to the next ','
  // (with a sub-key: the value for the sub-key inside it, up to ';' or ',').
  static bool findInstallationValue(const char* text, const char* key, const char* subKey,
                                    std::string& value);

  // Hooks filled by the status, sentence, corridor and main-object code.
  virtual void sendVerticalRefStatus() {}
  virtual void sendSeabedSlope(const char* /*dgm*/) {}
  virtual QByteArray buildRdsSentence(const tagPingInput& /*input*/) { return QByteArray(); }
  virtual void parseInstallation(const char* /*dgm*/) {}

  // Corridor control: evaluates the route sentence held in nmeaText/nmeaLength,
  // and restores the full swath when route sentences stop.
  void fnUpdateNMEA();
  void fnCorridorResetWidth();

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

  // Side scan.
  SideScanBeam sideScanBeams[kMaxBeams];
  int16_t sideScanSamples[kMaxSideScanSamples];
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

 protected:
  std::FILE* dumpStream = nullptr;  // debug dump of depthsReady; never opened here

 private:
  std::string m_firstInputType;
  int32_t m_recordsUsed = 0;  // beam results written by the last ping (the rest are clear)
  tagPingInput m_input;
  std::shared_ptr<const CGeoidModel> m_geoidModel;  // snapshot for the current datagram
  CGeoidSearch m_geoidSearch;
  int32_t m_sampledBeams[kMaxBeams];  // side scan: beams with samples, in order
  double m_latitudes[kMaxBeams];  // positions of the records, projected in one call
  double m_longitudes[kMaxBeams];
  double m_northings[kMaxBeams];
  double m_eastings[kMaxBeams];
};
