// The thinned depth sentence "$TVRDS": settings from tokens, the interval of
// ping time, the selection of soundings around nadir, the entry format and
// the checksum.

#include "SentencesTestSupport.h"

#include "vuzoZER_RT/sentences/RdsSentence.h"

#include <cmath>
#include <regex>

using namespace sentences_test;

namespace {

// A ping of n soundings whose depth tells their index: 10 m + index cm; the
// nadir (smallest |y|) at `nadir`.
vhall_writer::mrz_datagram indexedPing(int n, int nadir, int64_t timeNs = kPingTimeNs) {
  vhall_writer::mrz_datagram m = ping(timeNs, 59.9, 10.7);
  for (int i = 0; i < n; ++i) {
    auto s = sounding(0.25f * (i - nadir), 10.0f + 0.01f * i, 0.02f);
    s.delta_longitude = 1e-6f * (i - nadir);
    s.delta_latitude = 1e-6f * (i % 2);  // not on one line: the slope pass gets a plane
    m.soundings.push_back(s);
  }
  return m;
}

// Indices of the entries of a sentence (from their depths) and the count field.
std::vector<int> entryIndices(const std::string& s, int& count) {
  std::vector<std::string> f;
  size_t from = 0;
  for (size_t c; (c = s.find(',', from)) != std::string::npos; from = c + 1) f.push_back(s.substr(from, c - from));
  count = std::stoi(f.at(2));
  std::vector<int> out;
  for (size_t k = 3; k + 4 < f.size(); k += 5) {
    out.push_back(static_cast<int>(std::lround((std::stod(f[k + 4]) - 10.0) * 100.0)));
  }
  return out;
}

void expectChecksum(const std::string& s) {
  static const std::regex form(R"(\$TVRDS,0\.0,\d+,(\d+\.\d{4},[NS],\d+\.\d{4},[EW],-?\d+\.\d{2},)+\*[0-9a-f]{2}\r\n)");
  EXPECT_TRUE(std::regex_match(s, form)) << s;
  const size_t star = s.find('*');
  int sum = 0;
  for (size_t i = 1; i < star; ++i) sum ^= static_cast<unsigned char>(s[i]);
  char expected[4];
  std::snprintf(expected, sizeof expected, "%02x", sum);
  EXPECT_EQ(s.substr(star + 1, 2), expected);
}

class RdsSentence : public ::testing::Test {
 protected:
  void SetUp() override {
    proj = makeTestProjection(tmp);
    ASSERT_NE(proj, nullptr);
  }
  std::unique_ptr<TestDepths> make() {
    auto d = std::make_unique<TestDepths>();
    d->setProjection(proj.get());
    return d;
  }
  TempFolder tmp;
  std::unique_ptr<CProjection> proj;
};

TEST_F(RdsSentence, ElevenSoundingsAroundNadirAndTheOuterMost) {
  auto depths = make();
  depths->feed(vhall_writer::write_mrz(indexedPing(400, 200)));
  const auto rds = depths->relaysOf("$TVRDS");
  ASSERT_EQ(rds.size(), 1u);
  expectChecksum(rds[0]);
  int count = 0;
  // d = 0, c = 200, e = 399: step 39, from 44 to 356, then the last.
  EXPECT_EQ(entryIndices(rds[0], count), (std::vector<int>{0, 44, 83, 122, 161, 200, 239, 278, 317, 356, 399}));
  EXPECT_EQ(count, 11);

  // Soundings without a detection between the ends are left out; the ends are always taken.
  depths = make();
  auto m = indexedPing(400, 200);
  m.soundings[83].detection_method = 0;  // no beam result: marked rejected
  depths->feed(vhall_writer::write_mrz(m));
  ASSERT_EQ(depths->relaysOf("$TVRDS").size(), 1u);
  EXPECT_EQ(entryIndices(depths->relaysOf("$TVRDS")[0], count),
            (std::vector<int>{0, 44, 122, 161, 200, 239, 278, 317, 356, 399}));
  EXPECT_EQ(count, 10);
}

TEST_F(RdsSentence, OnlySoundingsWithBeamResultsAreTaken) {
  // 1300 soundings: beam results exist for the first 1200 only.
  auto depths = make();
  depths->feed(vhall_writer::write_mrz(indexedPing(1300, 650)));
  const auto rds = depths->relaysOf("$TVRDS");
  ASSERT_EQ(rds.size(), 1u);
  int count = 0;
  const auto idx = entryIndices(rds[0], count);
  ASSERT_FALSE(idx.empty());
  EXPECT_EQ(idx.front(), 0);
  EXPECT_EQ(idx.back(), 1199);
  for (int i : idx) EXPECT_LT(i, 1200);

  // Nadir at the first detected sounding: no step, no sentence.
  depths = make();
  depths->feed(vhall_writer::write_mrz(indexedPing(400, 0)));
  EXPECT_TRUE(depths->relaysOf("$TVRDS").empty());
  // No projection: no beam results, no sentence.
  depths = make();
  depths->projection = nullptr;
  depths->feed(vhall_writer::write_mrz(indexedPing(400, 200)));
  EXPECT_TRUE(depths->relaysOf("$TVRDS").empty());
}

TEST_F(RdsSentence, OneSentencePerIntervalOfPingTime) {
  // Interval 5000 ms compared with "at most": 1 s pings give t0, +6, +12, +18 s.
  auto depths = make();
  std::vector<int> seconds;
  for (int k = 0; k < 20; ++k) {
    const size_t before = depths->relaysOf("$TVRDS").size();
    depths->feed(vhall_writer::write_mrz(indexedPing(100, 50, kPingTimeNs + k * 1000000000LL)));
    if (depths->relaysOf("$TVRDS").size() > before) seconds.push_back(k);
  }
  EXPECT_EQ(seconds, (std::vector<int>{0, 6, 12, 18}));
  // A ping from before the last sentence by more than the interval qualifies too.
  const size_t before = depths->relaysOf("$TVRDS").size();
  depths->feed(vhall_writer::write_mrz(indexedPing(100, 50, kPingTimeNs)));
  EXPECT_EQ(depths->relaysOf("$TVRDS").size(), before + 1);
}

TEST_F(RdsSentence, SettingsFromTokens) {
  TokenDb tokens;
  struct Case {
    int beamsToken, intervalToken;  // 0: not set
    int beams, interval;
  };
  const std::vector<Case> cases = {
      {0, 0, 11, 5000}, {40, 1000, 30, 5000}, {7, 1001, 7, 1001}, {30, 999, 30, 5000}, {2, 20000, 2, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.beamsToken) + "/" + std::to_string(c.intervalToken));
    if (c.beamsToken) tokens.set("MDM_NMEA_NO_BEAMS", c.beamsToken);
    if (c.intervalToken) tokens.set("MDM_NMEA_TIMEINTERVAL_MS", c.intervalToken);
    CNmea_MDM_thinData thin(&CmakeDepths::readTokenInt);
    EXPECT_EQ(thin.rdsBeamCount, c.beams);
    EXPECT_EQ(thin.rdsIntervalMs, c.interval);
    EXPECT_EQ(thin.rdsLastTimeMs, 0);
  }
}

TEST_F(RdsSentence, FewerThanThreeBeamsSendNothing) {
  TokenDb tokens;
  for (int beams : {1, 2, -4}) {
    SCOPED_TRACE(beams);
    tokens.set("MDM_NMEA_NO_BEAMS", beams);
    auto depths = make();
    for (int k = 0; k < 3; ++k)
      depths->feed(vhall_writer::write_mrz(indexedPing(400, 200, kPingTimeNs + k * 10000000000LL)));
    EXPECT_TRUE(depths->relaysOf("$TVRDS").empty());
  }
  // Three beams: the ends and the nadir.
  tokens.set("MDM_NMEA_NO_BEAMS", 3);
  auto depths = make();
  depths->feed(vhall_writer::write_mrz(indexedPing(400, 200)));
  ASSERT_EQ(depths->relaysOf("$TVRDS").size(), 1u);
  int count = 0;
  EXPECT_EQ(entryIndices(depths->relaysOf("$TVRDS")[0], count), (std::vector<int>{0, 200, 399}));
}

TEST(RdsEntry, DegreesMinutesAndHemispheres) {
  struct Case {
    double lat, lon, depth;
    const char* text;
  };
  const std::vector<Case> cases = {
      {59.5020567, 10.5094633, 123.454, "5930.1234,N,1030.5677,E,123.45,"},
      {-33.5, -0.25, 7.0, "3330.0000,S,015.0000,W,7.00,"},
      {100.0, 190.25, 0.005, "8000.0000,N,16945.0000,W,0.01,"},
      {-100.0, -190.5, -1.5, "8000.0000,S,16930.0000,E,-1.50,"},
      {0.0, 0.0, 0.0, "000.0000,N,000.0000,E,0.00,"},
  };
  for (const Case& c : cases) {
    S_oneDepth_RT r{};
    r.beamLatitude = c.lat;
    r.beamLongitude = c.lon;
    r.depth = c.depth;
    std::string out = "x";
    CNmea_MDM_thinData::formatRdsEntry(r, out);
    EXPECT_EQ(out, std::string("x") + c.text);
  }
  // Values no datagram should hold still give text, never undefined arithmetic.
  S_oneDepth_RT r{};
  r.beamLatitude = std::nan("");
  r.beamLongitude = 1e300;
  r.depth = std::nan("");
  std::string out;
  CNmea_MDM_thinData::formatRdsEntry(r, out);
  EXPECT_FALSE(out.empty());
}

}  // namespace
