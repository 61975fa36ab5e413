#pragma once
// The records of one ping computation: its input and the layout of its
// "#MRZ", the computed soundings, the per-beam side-scan records and the
// per-ping summary. Plain data, shared by the depth computation, the
// sentences built from its results and the modules that read them.

#include <cstddef>
#include <cstdint>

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

// Input of one ping computation. Only the two vhall pointers are used; the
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

// Sounding record i of the input's "#MRZ", or null outside its soundings.
inline const char* soundingAt(const tagPingInput& input, int i) {
  const SMrzLayout& l = input.layout;
  if (i < 0 || i >= l.numSoundings || l.soundings == nullptr) return nullptr;
  return l.soundings + static_cast<ptrdiff_t>(i) * l.soundingStride;
}
