#pragma once
// Side scan: the first processing module of the chain. After every ping it
// turns the seabed-image samples that the depth computation laid out per beam
// into one across-track line of a sonar image, `cellCount` cells between a
// port and a starboard limit, each the mean amplitude (dB) of the samples in
// it, and sends the line as one 3036-byte datagram by UDP to the survey
// system on the local host and, when "gui.ini" [RUNTIME] SideIPPort names
// one, to a second address.
//
// Side-scan datagram (little-endian):
//   0  0x02, 0x7F          18 number of cells n (uint16)
//   2  sounder id (uint16) 20 port limit of the line (int32)
//   4  date YYYYMMDD (UTC) 24 starboard limit of the line (int32)
//   8  ms since midnight   32 n cells, port to starboard, int8 dB, 127 = no data
//   12 ping counter        (bytes 16..17, 28..31 and after the cells are 0)
//   14 system id
//
// The decisions that depend on the order of the pings (which line a ping
// starts or continues, the image range, whether it is sent) are taken on the
// processing feed thread under the processing lock, where the control object
// also changes the parameters, the output port and the seabed-image flag.
// The rest of a ping's line (its samples into the cells, the datagram, the
// send) is done on the feed thread while the lines come far apart, and by a
// thread of the side scan's own while they come close after each other (the
// feed is busy), in ping order, from a copy of the ping's records and
// samples; the feed thread then goes on at once and waits only when several
// lines are still in work. The tries after a failed send are always made by
// the side scan's thread, never by the feed.

#include "vuzoZER_RT/chain/BaseProcessing.h"
#include "vuzoZER_RT/sidescan/SonarImageParams.h"

#include <netinet/in.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct SideScanBeam;

// The side scan's own copy of the sonar image parameters (same nine values).
class CSonarImageParams2 : public CSonarImageParams {
 public:
  ~CSonarImageParams2() override = default;
};

class CSideScan : public CBaseProcessing {
  Q_OBJECT

 public:
  static constexpr int kDatagramSize = 3036;
  static constexpr int kMaxCells = 3000;
  static constexpr int kCellsOffset = 32;
  static constexpr int8_t kNoData = 127;

  CSideScan();
  ~CSideScan() override;

  // A copy of the parameters (made with the defaults on first use). A null
  // record changes nothing.
  void setSonarImageParams(const CSonarImageParams& params);
  void setSonarImageParams(const CSonarImageParams* params);

  int datagramArrived() override;  // 0
  // Decides the line of the owner's current ping and hands it to the side
  // scan's thread, which builds and sends it; 0.
  int depthsReady() override;
  // Waits until every line handed over has been built and sent; the line
  // state and `sideScanDatagram` may be read after it. With a time limit:
  // false when lines were still in work when it ran out (a destination that
  // keeps failing holds a line for up to `sendAttempts` tries).
  void flushLines();
  bool flushLines(std::chrono::milliseconds limit);
  // Every line handed to the side scan's thread, which then also looks for
  // the next every little while rather than being woken for it, however far
  // apart they come (for tests and benchmarks).
  void handOverEveryLine(bool always);

  // The mean of a cell after one more value: (mean · count + value) ÷
  // (count + 1) truncated toward zero, as an int8 (mean and value within
  // -128..127, count below INT32_MAX). In 32 bits while that holds the sum.
  static int32_t runningMean(int32_t mean, int32_t count, int32_t value) {
    if (count < (1 << 23)) return static_cast<int8_t>((mean * count + value) / (count + 1));
    return static_cast<int8_t>((static_cast<int64_t>(mean) * count + value) / (static_cast<int64_t>(count) + 1));
  }

  // Builds the line from the records of one ping (samples: `samples`,
  // `sampleCount`) on the calling thread, after the lines handed over. True
  // when it is to be sent.
  bool accumulateSideScanCells(const SideScanBeam* records, int beamCount, int pingCounter, int swathPosition);
  // The image range after a ping with the given port and starboard extents
  // (across-track positions, as the records), starting from range c.
  int64_t autoScaleRange(int32_t portExtent, int32_t starboardExtent, int64_t c);
  // Sends `sideScanDatagram` to the output port on 127.0.0.1 (and to the
  // SideIPPort destination), after the lines handed over; nothing while the
  // port is 0 or before a line has been built.
  void sendSideScanDatagram();

  // Set by the control object: the main application's port (0: none), and
  // whether seabed-image processing is on (telegram 356 "ON").
  uint16_t outputPort = 0;
  bool seabedImageProcessing = false;

  int sendAttempts = 50;
  int retryDelayMs = 500;

  unsigned char sideScanDatagram[kDatagramSize] = {};
  std::unique_ptr<CSonarImageParams2> sonarImageParams;
  int8_t sideScanCells[kMaxCells] = {};
  int32_t sideScanCellCounts[kMaxCells] = {};
  bool imageEnabled = false;
  const int16_t* samples = nullptr;  // the samples of the current ping
  int32_t sampleCount = 0;
  // Across-track centimetres, as the depth computation's side-scan records.
  // Limits both strictly inside -105..105 select the automatic range.
  int32_t portLimit = -5000;
  int32_t starboardLimit = 5000;
  int8_t paramValue6 = static_cast<int8_t>(0xFB);  // kept, not used
  int8_t paramValue7 = static_cast<int8_t>(0xBA);
  int32_t cellCount = 800;
  std::string activeSounder;  // "gui.ini" [RUNTIME] ActiveSounder, kept only

  // Line state.
  int64_t imageRange = 10000;  // the range of the last line
  int32_t linePort = -5000;     // its limits
  int32_t lineStarboard = 5000;
  int32_t growCount = 4;
  int32_t shrinkCount = 4;

 private:
  // What the builder reads of a usable beam's side-scan record.
  struct UsableBeam {
    int32_t sampleOffset;
    int32_t acrossTrackCm;
    uint16_t numSamples;
    uint16_t centreSample;
    uint16_t samplesBeforeCentre;
    uint16_t samplesAfterCentre;
    int16_t acrossStepFromPrev;
    int16_t acrossStepToNext;
  };
  // What is left of a ping's line once the in-order decisions are taken.
  struct LineWork {
    bool clear = false;  // a new line: cells and counts start empty
    bool build = false;  // the samples into the cells, then the datagram
    bool send = false;
    int n = 0;  // cells
    int32_t port = 0;
    int32_t starboard = 0;
    int64_t range = 0;
    // The ping's records (read where the line is planned) and what the line
    // repeats of the first one.
    const SideScanBeam* records = nullptr;
    int beamCount = 0;
    uint16_t sounderId = 0;
    uint32_t date = 0;
    uint32_t timeOfDayMs = 0;
    uint16_t pingCounter = 0;
    uint16_t systemId = 0;
    // What the builder reads.
    const UsableBeam* beams = nullptr;
    int usableBeams = 0;
    const int16_t* samples = nullptr;
    int32_t sampleCount = 0;
    // The owner's buffer of `samples`, held for a line handed to the side
    // scan's thread.
    std::shared_ptr<const int16_t> heldSamples;
    uint16_t outputPort = 0;
    int attempts = 0;
    int retryDelayMs = 0;
    bool resend = false;  // the tries after a failed send of the line built last
  };
  class LineQueue;

  // The in-order part of a line: the line state, the range and the limits.
  // Returns whether the line is to be sent; `work` says what is left to do.
  bool planLine(const SideScanBeam* records, int beamCount, int pingCounter, int swathPosition, LineWork& work);
  // The cells and the datagram of a planned line.
  void buildLine(const LineWork& work);
  // Sends `sideScanDatagram` (once a line has been built), up to `attempts`
  // times `delayMs` apart (and that long first after a failed send); true
  // when it went out.
  bool sendLine(uint16_t port, int attempts, int delayMs, bool afterFailure);
  void openDestinations();

  // The [RUNTIME] values of "gui.ini", parsed again only when the file changes.
  struct GuiIni {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool trusted = false;  // the file was older than the racy window when parsed
    bool hasSonarCells = false;
    int32_t sonarCells = 0;
    std::string sideIpPort;
    std::string activeSounder;
  };
  const GuiIni& guiIni();
  // The cell count to use: from the parameters, "gui.ini" SONAR_CELLS when
  // set, then limited to 1..kMaxCells (logged once per value).
  int32_t effectiveCellCount();
  void openSecondDestination();
  void fillGaps(int n);

  const std::string m_guiIniPath;
  GuiIni m_guiIni;
  sockaddr_in m_firstDestination{};
  sockaddr_in m_secondDestination{};
  bool m_secondDestinationUsed = false;
  bool m_destinationsOpen = false;
  bool m_lineBuilt = false;  // sideScanDatagram holds a line
  int32_t m_lastPingCounter = -1;
  int32_t m_lastSwathPosition = -1;
  bool m_havePortMost = false;
  bool m_haveStarboardMost = false;
  int32_t m_portMost = 0;
  int32_t m_starboardMost = 0;
  int32_t m_lastClampedCells = 0;  // last out-of-range cell count logged
  bool m_skipLogged = false;
  std::unique_ptr<UsableBeam[]> m_usable;  // for lines built on the caller's thread
  std::unique_ptr<LineQueue> m_lines;      // the side scan's thread
};
