#pragma once
// The "#MND" status record of the data distributor: a 5788-byte datagram in
// vhall framing, made of sections that each follow a one-byte valid flag. The
// distributor builds it from its kept datagrams every 500 ms
// (CDataDistributor::reportTimeoutNewFmt gathers them and sends the record).
// Little-endian; offsets are from the start of the record.

#include "vuzoZER_RT/depths/PingRecords.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

namespace mnd {

constexpr int kLength = 5788;

// Header.
constexpr int kTimeSeconds = 12;
constexpr int kTimeNanoseconds = 16;
constexpr int kMode = 20;
constexpr int kClientCount = 24;
// -99999 as a 32-bit value: time not known.
constexpr uint32_t kNoTime = static_cast<uint32_t>(-99999);

// Sections: flag offset, data offset, data size.
struct Section {
  int flag;
  int data;
  int size;
};
constexpr Section kPingInfo{28, 32, 152};       // "#MRZ" ping_info
constexpr Section kCommonPart{184, 186, 12};    // "#MRZ" common_part
constexpr Section kSummary{1084, 1088, 68};     // SPingSummary
constexpr Section kClock{1156, 1160, 100};      // "#SCL" bytes 0..99
constexpr Section kDepthSensor{1260, 1264, 92}; // "#SDE" bytes 0..91
constexpr Section kRxInfo{1356, 1360, 32};      // "#MRZ" rx_info
constexpr Section kPosition{1392, 1396, 68};    // "#SPO" bytes 0..67
constexpr int kPositionText = 1464;             // 252 bytes: the "#SPO" text, at most 250 of them
constexpr int kPositionTextMax = 250;
constexpr Section kSoundVelocity{1716, 1720, 64};  // "#SVT" bytes 0..63
constexpr Section kInstallation{1784, 1785, 2000};  // the whole "#IIP"
constexpr Section kRuntime{3785, 3786, 2002};        // the whole "#IOP"

// Sensors "#TV0" ... "#TV5": flag, info (bytes 20..31 of the datagram) and
// the last 132-byte sample.
struct SensorSection {
  int flag;
  int info;
  int sample;
};
constexpr SensorSection kSensors[6] = {{198, 200, 212}, {344, 346, 360}, {492, 494, 508},
                                       {640, 642, 656}, {788, 790, 804}, {936, 938, 952}};
constexpr int kSensorInfoSize = 12;
constexpr int kSensorSampleSize = 132;

// The sixteen valid flags.
constexpr int kFlags[16] = {28, 184, 198, 344, 492, 640, 788, 936, 1084, 1156, 1260, 1356, 1392, 1716, 1784, 3785};

// Value 10 of the ping summary: the sound speed at the transducer.
constexpr int kSoundSpeedValue = kSummary.data + 10 * 4;

// The header: length, "#MND", version 0, system id, sounder id.
void writeHeader(char* record, uint8_t systemId, uint16_t sounderId);
void writeTime(char* record, uint32_t seconds, uint32_t nanoseconds);
// The ping info, common part and receiver information that stand in for a
// missing "#MRZ" (their flags are left alone).
void writeMrzDefaults(char* record);
// Every value of the ping summary -99999, in its own type.
void writeNoSummary(char* record);

// Sound speed of a "#SVP" (its `length` bytes) at the depth, interpolated
// between the samples around it; -99999.0 for a profile without samples or
// whose samples do not fit its length. previousSampleNegative carries over
// from one call to the next.
float soundSpeedAtTransducer(const char* svp, uint32_t length, float depth, bool& previousSampleNegative);
// The same for a kept "#SVP", with the process-wide flag.
float soundSpeedAtTransducer(const QByteArray& svp, float depth);

// ---------------------------------------------------------------------------
// Assembly from the kept datagrams, which the distributor hands in under its
// buffer lock (worker thread).

// The kept datagram of a type, or null.
using FindKept = std::function<QByteArray*(const QString& type)>;
// Mode 1: map coordinates of a position (degrees); false when it cannot be projected.
using ProjectPosition = std::function<bool(double latitude, double longitude, double& x, double& y)>;

// The head slots as the record reads them, copied under the distributor's slot lock.
struct Heads {
  bool dualHead = false;
  bool bothHeads = false;  // both heads hold a readable datagram
  uint16_t head0Counter = 0;
  char head1CoverageAngle[4] = {};
  SPingSummary head0;
  SPingSummary head1;
  SPingSummary current;  // the depth computation's summary after the last "#MRZ"
};

// Sections whose kept datagram cannot fill them. Each is logged once until it
// reads well again; badSections holds a bit per section logged.
enum BadSection { kBadMrz, kBadSvp, kBadSde, kBadScl, kBadSvt, kBadSpo, kBadIip, kBadIop, kBadSensor0 };
void reportSection(uint32_t& badSections, int section, bool good, const char* why);

// Mode 0, into a record whose header and time are written: the ping info,
// common part and rx info of the kept "#MRZ" (their defaults without one; the
// kept fan 0 of a dual-head pair takes head 1's starboard coverage angle), the
// ping summary of the head or of the pair, the sound speed at the transducer
// and the depth sensor. Returns the age limit of the kept "#MRZ" that the
// summary gives (at most maxAgeMs), or -1 when it stays as it is.
int32_t fillModeZero(char* record, const FindKept& find, const Heads& heads, uint8_t systemId, uint16_t sounderId,
                     int32_t maxAgeMs, uint32_t& badSections);

// Mode 1, into a record whose header and time are written: the mode and the
// ping display's client count, the sensor, sound velocity, clock, depth
// sensor, position, installation and runtime sections. The kept position is
// projected through `project` (when given) and kept, with its tide, in
// positionX, positionY and positionTide.
void fillModeOne(char* record, const FindKept& find, int clients, const ProjectPosition& project, double& positionX,
                 double& positionY, double& positionTide, uint32_t& badSections);

}  // namespace mnd
