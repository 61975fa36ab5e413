#pragma once
// Depth sentences of the data distributor: the NMEA DPT and DBS sentences per
// head, the survey system's depth status sentence "$VTQEL,31", the binary XYZ
// record of a ping and the mode-1 ping-display datagram "#MPD". The texts and
// bytes are built here, and the senders at the end time them and hand them to
// the publishers (StatusSentences.h); the distributor calls the senders with
// its head slots.
//
// Numbers are printed locale-independently (the process runs with the user's
// locale); every checksum is two lower-case hexadecimal digits.

#include "vuzoZER_RT/sentences/StatusSentences.h"
#include "vuzoZER_RT/depths/PingRecords.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace depth_sentences {

// The talker of DPT and DBS for a sounder type; a token value of exactly two
// characters is the talker for every type.
std::string talker(uint16_t sounderType, const std::string& tokenValue);

// "*hh\r\n" appended to a sentence that begins with "$": the XOR of every
// character after the "$".
std::string withChecksum(const std::string& sentence);

// "$<talker>DPT,<depth>,<offset>,12000.0*hh\r\n", two decimals each.
std::string dpt(const std::string& talker, float depth, float txDepth);
// "$<talker>DBS,<feet>,f,<metres>,M,<fathoms>,F*hh\r\n" for the depth below
// the surface txDepth + depth, six significant digits each.
std::string dbs(const std::string& talker, float depth, float txDepth);

// x × 100 + 0.5 in double precision, truncated toward zero (centimetres of a
// metre value); 0 for a value that is not a finite int32.
int32_t centimetres(double metres);

// Fields 3 to 14 of "$VTQEL,31".
struct Vtqel31Fields {
  int32_t soundings = 0;
  int32_t validSoundings = 0;
  int32_t nadirCm = 0;
  int32_t txDepthCm = 0;
  int32_t swathCm = 0;
  int32_t portCm = 0;
  int32_t starboardCm = 0;
  float tide = 0;
  float geoid = 0;
  float vref = 0;
  int32_t minDepthCm = 0;
  int32_t maxDepthCm = 0;
};

// One head: its ping summary and the transducer depth and water level of its datagram.
struct HeadValues {
  SPingSummary summary;
  float txDepth = 0;
  float waterLevel = 0;
};
Vtqel31Fields singleHeadFields(const HeadValues& head);
Vtqel31Fields pairFields(const HeadValues& head0, const HeadValues& head1);

// The sentence, ending "\n\r": negative extents print 0, a tide outside
// ±12000 and a geoid or vertical reference outside ±10000 print 0.00.
std::string vtqel31(uint16_t sounderType, uint16_t sounderSerial, const Vtqel31Fields& fields);

// Whether a sentence is due at `now` after one at `last` (more than a second
// apart either way), and the last time once the call is done: a time in the
// future (the clock was set back) starts again from 0.
inline bool isDue(int64_t now, int64_t last) { return now - last > 1000 || last - now > 1000; }
inline int64_t settled(int64_t now, int64_t last) { return now < last ? 0 : last; }

// Latitude, longitude and depth (three little-endian float64) of every
// result that is not a non-detection (type 2), has a non-zero northing and
// easting and a depth other than 0.
QByteArray xyzRecord(const S_oneDepth_RT* results, size_t count);

// Mode 1: the "#MPD" datagram of one "#MRZ" built into buffer (90,192 bytes,
// at most 2048 beam records): length 68 + 44 × beams and that many bytes.
// Empty without rx_info or soundings.
constexpr size_t kMpdBufferSize = 90192;
constexpr size_t kMpdMaxBeams = 2048;
QByteArray mpd(const char* mrz, uint32_t length, std::vector<char>& buffer);

// ---------------------------------------------------------------------------
// Senders. The times of the last depth sentences, "$VTQEL,31" and XYZ record
// and the key of the last "#MPD" are process-wide: every distributor shares them.

// One head slot of the distributor: its datagram copy (empty: no fan) and the
// ping summary copy made with it.
struct HeadSlot {
  const QByteArray& datagram;
  const SPingSummary& summary;
};

// DBS and DPT of head 0 or 1 to publishDepthSentences when they are due at
// `now`; for a dual-head pair head 0 goes out first, then head 1 moves the
// time. readToken reads the talker token, once per process on the first
// sentence built.
void sendDepthSentences(CmakeDepths* owner, int64_t now, int head, bool dualHead, const HeadSlot& head0,
                        const HeadSlot& head1, uint16_t sounderType, std::string (*readToken)(const char* name));
// "$VTQEL,31" of head 0 or 1, or of the pair (2), to publishVtqel31 when it is due at `now`.
void sendVtqel31(CmakeDepths* owner, int64_t now, int head, const HeadSlot& head0, const HeadSlot& head1,
                 uint16_t sounderType, uint16_t sounderSerial);
// The XYZ record of the results to publishXyz (any thread).
void sendXyz(CmakeDepths* owner, const S_oneDepth_RT* results, size_t count);
// Mode 1: the "#MPD" of one "#MRZ", or an empty array for the ping counter and
// fan index of the last one built and for a "#MRZ" that cannot be read.
QByteArray mpdOfNewFan(const QByteArray& mrz, std::vector<char>& buffer);
// Tests: the times of the last sentences back to 0.
void resetTimes();

}  // namespace depth_sentences
