#pragma once
// The thinned depth sentence "$TVRDS": at most once per configured interval of
// ping time, the first and last detected soundings of a ping and an evenly
// spaced selection of soundings around nadir, as positions and depths.

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <memory>
#include <string>

class CDBoperations;
struct S_oneDepth_RT;
struct tagPingInput;

class CNmea_MDM_thinData : public QObject {
 public:
  // Integer token lookup of the settings; 0 stands for a missing token.
  using ReadToken = int (*)(const char* name);

  // Reads its settings through readToken (without one every token reads as
  // missing) and opens its own survey-database connection (a failure to open
  // is ignored).
  explicit CNmea_MDM_thinData(ReadToken readToken);
  ~CNmea_MDM_thinData() override;

  // MDM_NMEA_BEAMSPACE, MDM_NMEA_NO_BEAMS (at most 30; missing keeps 11) and
  // MDM_NMEA_TIMEINTERVAL_MS (up to 1000, or missing, gives 5000).
  void readThinSettings();

  // The sentence for the ping, or "" when none is due or possible. results
  // are the depth computation's beam results (beamCount of them hold values)
  // and nadirIndex the nadir sounding it found.
  QByteArray buildRdsSentence(const tagPingInput& input, const S_oneDepth_RT* results, int32_t beamCount,
                              int32_t nadirIndex);

  // One entry: "DDMM.mmmm,N,DDDMM.mmmm,E,depth," appended to out.
  static void formatRdsEntry(const S_oneDepth_RT& result, std::string& out);

  // First sounding from start on with detection type 0 (count when none);
  // last such sounding below count, down to 1 (0 when none).
  static int32_t firstDetectedBeam(const tagPingInput& input, int32_t start, int32_t count);
  static int32_t lastDetectedBeam(const tagPingInput& input, int32_t count);

  int32_t beamSpacing = 10;
  int32_t rdsBeamCount = 11;
  int32_t rdsIntervalMs = 5000;
  int64_t rdsLastTimeMs = 0;

 private:
  ReadToken m_readToken = nullptr;
  bool m_tooFewLogged = false;
  std::unique_ptr<CDBoperations> m_db;
};
