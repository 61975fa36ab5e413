// The depth computation of whole pings written by the datagram writer:
// positions (against cs2cs), depths, the limits, nadir and summary, side scan,
// tide, geoid and vertical reference, and damaged datagrams.

#include "TestPing.h"
#include "TestProjection.h"

#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/depths/Tide.h"
#include "vuzoZER_RT/depths/makeDepths.h"
#include "vuzoZER_RT/geodesy/ProjectionAhead.h"

#include <vhall_writer/vhall_writer.h>

#include <QtGlobal>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using vhall_writer::mrz_datagram;
using vhall_writer::mrz_sounding;

// ---- captured debug output ----
std::mutex gMessagesMutex;
std::vector<std::string> gMessages;
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> lock(gMessagesMutex);
  gMessages.push_back(text.toStdString());
}
int countMessages(const std::string& text) {
  std::lock_guard<std::mutex> lock(gMessagesMutex);
  int n = 0;
  for (const auto& m : gMessages) n += m == text;
  return n;
}

class TestDepths : public CmakeDepths {
 public:
  int depthsReady() override {
    ++readyCount;
    return CmakeDepths::depthsReady();
  }
  int readyCount = 0;

  void feed(const std::string& dgm) {
    ASSERT_LE(dgm.size(), static_cast<size_t>(kDatagramBufferSize));
    std::memcpy(datagram, dgm.data(), dgm.size());
    datagramLength = static_cast<int32_t>(dgm.size());
    datagramArrived();
  }
};

constexpr int64_t kPingTimeNs = 1700000000LL * 1000000000LL + 123456789LL;  // 2023-11-14 22:13:20.123 UTC

mrz_datagram basePing() {
  mrz_datagram m;
  m.header = vhall_writer::make_header("#MRZ", kPingTimeNs, 1, 7, 2040);
  m.ping_counter = 4711;
  m.fans_per_ping = 2;
  m.fan_index = 0;
  m.swaths_per_ping = 2;
  m.swath_position = 0;
  m.tx_transducer_index = 1;
  m.rx_transducer_index = 2;
  m.num_rx_transducers = 1;
  m.latitude = 59.9;
  m.longitude = 10.7;
  m.heading_vessel = 123.45f;
  m.sound_speed_at_tx_depth = 1490.25f;
  m.tx_transducer_depth = 4.5f;
  m.z_water_level_re_ref_point = 0.0f;
  m.ellipsoid_height_re_ref_point = 40.0f;
  return m;
}

// n soundings across the swath, each with `samples` seabed-image samples.
mrz_datagram widePing(int n, int extras, int samples) {
  mrz_datagram m = basePing();
  for (int i = 0; i < n + extras; ++i) {
    mrz_sounding s = sounding(-100.0f + 0.1f * i, 50.0f, 0.05f + 0.0001f * std::abs(i - n / 2));
    s.sounding_index = static_cast<uint16_t>(i);
    s.delta_latitude = 1e-5f * i;
    s.si_centre_sample = static_cast<uint16_t>(samples / 2);
    s.samples.assign(static_cast<size_t>(samples), static_cast<int16_t>(i));
    (i < n ? m.soundings : m.extra_detections).push_back(s);
  }
  m.num_valid_soundings = static_cast<uint16_t>(n);
  return m;
}

class DepthsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gMessages.clear();
    previousHandler = qInstallMessageHandler(captureMessages);
    realtimeTides.clear();
    predictedTides.clear();
    proj = makeTestProjection(tmp);
    ASSERT_NE(proj, nullptr);
    depths = std::make_unique<TestDepths>();
    depths->setProjection(proj.get());
  }
  void TearDown() override {
    qInstallMessageHandler(previousHandler);
    realtimeTides.clear();
    predictedTides.clear();
    readGeoidModel(tmp.file("none").c_str(), proj.get());
  }

  TempFolder tmp;
  std::unique_ptr<CProjection> proj;
  std::unique_ptr<TestDepths> depths;
  QtMessageHandler previousHandler = nullptr;
};

int32_t halfUp(double v) {
  double fl = std::floor(v);
  if (v - fl >= 0.5) fl += 1;
  return static_cast<int32_t>(fl);
}

TEST_F(DepthsTest, PositionsMatchCs2csAndFieldsComeFromTheSounding) {
  mrz_datagram m = basePing();
  const float deltas[][2] = {{0.0f, 0.0f}, {1.234e-4f, -2.5e-4f}, {-3.3e-4f, 4.4e-4f}, {7.7e-3f, 9.1e-3f}};
  for (int i = 0; i < 4; ++i) {
    mrz_sounding s = sounding(10.0f * i, 30.0f + i);
    s.sounding_index = static_cast<uint16_t>(100 + i);
    s.delta_latitude = deltas[i][0];
    s.delta_longitude = deltas[i][1];
    s.quality_factor = 7.9f;
    s.reflectivity1_db = -21.5f;
    s.two_way_travel_time = 0.0456f;
    s.beam_angle_re_rx = 30.0f;
    s.detection_window_length = 17.8f;
    s.detection_class = 3;
    s.detection_type = 1;
    m.soundings.push_back(s);
  }
  depths->feed(vhall_writer::write_mrz(m));
  ASSERT_EQ(depths->readyCount, 1);
  ASSERT_EQ(depths->beamCount, 4);

  std::vector<std::pair<double, double>> latLon;
  for (const auto& d : deltas) latLon.emplace_back(59.9 + static_cast<double>(d[0]), 10.7 + static_cast<double>(d[1]));
  const auto oracle = cs2cs(latLon);
  ASSERT_EQ(oracle.size(), 4u) << "cs2cs (proj-bin) must be installed";
  for (int i = 0; i < 4; ++i) {
    const S_oneDepth_RT& b = depths->beams[i];
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(b.beamLatitude, latLon[i].first);
    EXPECT_DOUBLE_EQ(b.beamLongitude, latLon[i].second);
    EXPECT_EQ(b.easting, halfUp(oracle[i].first));
    EXPECT_EQ(b.northing, halfUp(oracle[i].second));
    EXPECT_EQ(b.timeSeconds, 1700000000u);
    EXPECT_EQ(b.timeNanoseconds, 123456789u);
    EXPECT_EQ(b.detectionType, 1);
    EXPECT_EQ(b.detectionMethod, 1);
    EXPECT_EQ(b.detectionClass, 3);
    EXPECT_EQ(b.quality, 7);
    EXPECT_DOUBLE_EQ(b.reflectivity, -21.5);
    EXPECT_EQ(b.travelTimeMs, 45);
    EXPECT_DOUBLE_EQ(b.beamAngle, 60.0);
    EXPECT_DOUBLE_EQ(b.depth, 30.0 + i);
    EXPECT_EQ(b.soundingIndex, 100 + i);
    EXPECT_EQ(b.pingCounter, 4711);
    EXPECT_EQ(b.fansPerPing, 2);
    EXPECT_EQ(b.swathsPerPing, 2);
    EXPECT_EQ(b.txTransducerIndex, 1);
    EXPECT_EQ(b.rxTransducerIndex, 2);
    EXPECT_EQ(b.numRxTransducers, 1);
    EXPECT_EQ(b.detectionWindow, 17);
    EXPECT_EQ(b.rejected, 0);
  }
  EXPECT_DOUBLE_EQ(depths->pingLatitude, 59.9);
  EXPECT_EQ(depths->headingCentideg, 12345);
  EXPECT_EQ(depths->soundSpeedCms, 149025);
  EXPECT_EQ(depths->transducerDepthCm, 450);
  EXPECT_EQ(depths->speedValue, kNoValue);
  EXPECT_EQ(depths->pingSounderId, 2040);
  EXPECT_EQ(depths->pingSystemId, 7);
  EXPECT_EQ(depths->lastPingCounter, 4711);
}

// Pings whose positions were projected ahead (while the ping before them was
// computed) get exactly the positions of pings computed alone; a ping that
// changed after it was announced is computed alone.
TEST_F(DepthsTest, PingsProjectedAheadGetTheSamePositions) {
  TestDepths plain;
  plain.setProjection(proj.get());
  std::vector<mrz_datagram> pings;
  for (int k = 0; k < 5; ++k) {
    mrz_datagram m = widePing(1200, 30, 0);
    m.latitude = 59.9 + 0.0013 * k;
    m.longitude = 10.7 - 0.0007 * k;
    m.ping_counter = static_cast<uint16_t>(k);
    pings.push_back(m);
  }
  // The last one is changed on its way (as the position interpolation would).
  const std::string announcedLast = vhall_writer::write_mrz(pings.back());
  pings.back().latitude += 1e-9;
  auto expectSamePositions = [&] {
    ASSERT_EQ(depths->beamCount, plain.beamCount);
    ASSERT_EQ(depths->extraDetectionCount, plain.extraDetectionCount);
    for (int i = 0; i < plain.beamCount + plain.extraDetectionCount; ++i) {
      ASSERT_EQ(depths->beams[i].northing, plain.beams[i].northing) << i;
      ASSERT_EQ(depths->beams[i].easting, plain.beams[i].easting) << i;
      ASSERT_EQ(depths->beams[i].beamLatitude, plain.beams[i].beamLatitude) << i;
    }
  };
  for (size_t k = 0; k < pings.size(); ++k) {
    SCOPED_TRACE(k);
    if (k + 1 < pings.size()) {
      const std::string next = k + 2 == pings.size() ? announcedLast : vhall_writer::write_mrz(pings[k + 1]);
      depths->projectAhead(next.data(), static_cast<int32_t>(next.size()));
      // Begun before this ping is computed, as while the feed is behind.
      const CProjectionAhead* ahead = depths->projectionAhead();
      ASSERT_NE(ahead, nullptr);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ahead->begun() < static_cast<long>(k + 1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string dgm = vhall_writer::write_mrz(pings[k]);
    depths->feed(dgm);
    plain.feed(dgm);
    expectSamePositions();
  }
  EXPECT_EQ(depths->projectionAhead()->taken(), 3);
  // Announced with the position it will leave with (the interpolation's)
  // instead of the one it carries: taken.
  mrz_datagram moved = pings.back();
  moved.ping_counter = 9;
  const std::string announcedMoved = vhall_writer::write_mrz(moved);
  moved.latitude += 2e-9;
  moved.longitude -= 3e-9;
  const double position[2] = {moved.latitude, moved.longitude};
  depths->projectAhead(announcedMoved.data(), static_cast<int32_t>(announcedMoved.size()), position);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (depths->projectionAhead()->begun() < 5 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string movedDgm = vhall_writer::write_mrz(moved);
  depths->feed(movedDgm);
  plain.feed(movedDgm);
  expectSamePositions();
  EXPECT_EQ(depths->projectionAhead()->taken(), 4);
  // Nothing is projected ahead for what is not a readable ping with soundings.
  const std::string empty = vhall_writer::write_mrz(basePing());
  depths->projectAhead(empty.data(), static_cast<int32_t>(empty.size()));
  depths->projectAhead(empty.data(), 30);
  EXPECT_EQ(depths->projectionAhead()->begun(), 5);
}

// With the position interpolation, the heads of a pair announced with the
// fixes around them (as the feed announces them while behind) are taken when
// their fix releases them, and the second head is not announced again as
// it leaves: nothing passed over, nothing left ahead.
TEST_F(DepthsTest, InterpolatedPairAnnouncedAheadIsTakenOnce) {
  struct Behind {
    Behind() { feedload::noteWaiting(feedload::kBehindBytes + 1); }
    ~Behind() { feedload::noteWaiting(0); }
  } behind;
  CPAVR_Main main(QStringLiteral("PAVR_ZQ60_101"));
  main.setProjection(proj.get());
  ASSERT_TRUE(main.interpolatesPositions());
  auto fix = [](int64_t t, double lat, double lon) {
    vhall_writer::spo_fields f;
    f.sensor_status = 1;
    f.latitude_deg = lat;
    f.longitude_deg = lon;
    f.text = "$GPGGA";
    return vhall_writer::write_spo(vhall_writer::make_header("#SPO", t, 1, 7, 2040), f);
  };
  std::string heads[2];
  for (int h = 0; h < 2; ++h) {
    mrz_datagram m = widePing(600, 0, 0);
    m.header = vhall_writer::make_header("#MRZ", kPingTimeNs, 1, 7, 2040);
    m.fan_index = static_cast<uint8_t>(h);
    m.rx_transducer_index = static_cast<uint8_t>(h);
    m.num_rx_transducers = 2;
    heads[h] = vhall_writer::write_mrz(m);
  }
  const std::string before = fix(kPingTimeNs - 300000000, 59.91, 10.71);
  const std::string after = fix(kPingTimeNs + 700000000, 59.92, 10.69);
  main.handleDatagram(before.data(), static_cast<int>(before.size()));
  const CPingInterpolation::ComingFix coming[] = {{after.data(), static_cast<int32_t>(after.size())}};
  main.expectRelease(heads[0].data(), static_cast<int>(heads[0].size()), heads[1].data(),
                     static_cast<int>(heads[1].size()), coming, 1);
  main.expectRelease(heads[1].data(), static_cast<int>(heads[1].size()), nullptr, 0, coming, 1);
  const CProjectionAhead* ahead = main.projectionAhead();
  ASSERT_NE(ahead, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ahead->begun() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const std::string& d : {heads[0], heads[1], after}) main.handleDatagram(d.data(), static_cast<int>(d.size()));
  EXPECT_EQ(ahead->taken(), 2);
  EXPECT_EQ(ahead->missed(), 0);
  EXPECT_EQ(ahead->pending(), 0);
}

TEST_F(DepthsTest, DepthBelowTheWaterLineWithEarthCurvature) {
  struct Case {
    float y, z, waterLevel;
    double depth;
  };
  // R = sqrt(a·b) = 6367435.68 m: y²/(2R) beyond 350 m across track.
  const Case cases[] = {
      {400.0f, 50.0f, 0.0f, 49.98744},  {-400.0f, 50.0f, 0.0f, 49.98744}, {300.0f, 50.0f, 0.0f, 50.0},
      {350.0f, 50.0f, 0.0f, 50.0},      {1000.0f, 50.0f, 0.0f, 49.9214755}, {0.0f, 50.5f, 0.25f, 50.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.y << " " << c.z << " " << c.waterLevel);
    mrz_datagram m = basePing();
    m.z_water_level_re_ref_point = c.waterLevel;
    m.soundings.push_back(sounding(c.y, c.z));
    depths->feed(vhall_writer::write_mrz(m));
    EXPECT_NEAR(depths->beams[0].depth, c.depth, 5e-6);
  }
}

TEST_F(DepthsTest, NoDetectionRecord) {
  mrz_datagram m = basePing();
  mrz_sounding s = sounding(12.0f, 40.0f);
  s.detection_method = 0;
  s.detection_type = 1;
  s.sounding_index = 9;
  s.quality_factor = 5;
  m.soundings.push_back(s);
  depths->feed(vhall_writer::write_mrz(m));
  const S_oneDepth_RT& b = depths->beams[0];
  S_oneDepth_RT expected;
  std::memset(&expected, 0, sizeof expected);
  expected.detectionType = 2;
  expected.rejected = 132;
  expected.pingCounter = 4711;
  expected.timeSeconds = 1700000000u;
  expected.timeNanoseconds = 123456789u;
  // Tide 0 and the ellipsoid-height pass fill these two as for every beam.
  expected.depthPlusTide = 0.0;
  expected.seabedEllipsoidHeight = 40.0;
  EXPECT_EQ(std::memcmp(&b, &expected, sizeof b), 0);
}

TEST_F(DepthsTest, PingBeforeTheProjectionStillFillsSummaryAndSideScan) {
  auto freshObject = std::make_unique<TestDepths>();
  TestDepths& fresh = *freshObject;
  mrz_datagram m = basePing();
  m.soundings.push_back(sounding(-5.0f, 20.0f));
  m.soundings.back().samples = {1, 2, 3};
  m.num_valid_soundings = 1;
  fresh.feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(fresh.readyCount, 0);
  EXPECT_EQ(fresh.beamCount, 0);
  EXPECT_EQ(fresh.pingSummary.numSoundings, 1);
  EXPECT_FLOAT_EQ(fresh.pingSummary.nadirDepth, 20.0f);
  EXPECT_TRUE(fresh.sideScanReady);
  EXPECT_EQ(fresh.sideScanBeamCount, 1);
  EXPECT_EQ(fresh.sideScanSampleTotal, 3);
  // setProjection ignores null.
  fresh.setProjection(nullptr);
  EXPECT_EQ(fresh.getProjection(), nullptr);
}

TEST_F(DepthsTest, PingOverTheBeamLimitIsCutAndLogged) {
  depths->feed(vhall_writer::write_mrz(widePing(1201, 0, 2)));
  EXPECT_EQ(countMessages("CmakeDepths::depthsTo_onePing_NDF: Invalid beams read from datagram. Read 1201 beams"), 1);
  EXPECT_EQ(countMessages("CmakeDepths::createSideScan(): Too many beams read from datagram. Read 1201 beams"), 1);
  EXPECT_EQ(depths->beamCount, 1200);
  EXPECT_EQ(depths->extraDetectionCount, 0);
  EXPECT_EQ(depths->sideScanBeamCount, 1200);
  EXPECT_EQ(depths->beams[1199].soundingIndex, 1199);
  EXPECT_EQ(depths->readyCount, 1);
  EXPECT_LT(depths->nadirIndex, 1200);
  EXPECT_EQ(depths->pingSummary.numSoundings, 1201);
}

TEST_F(DepthsTest, ExtraDetectionsAndSamplesCountTowardsTheLimits) {
  // 1200 soundings + 5 extra detections, 60 samples each (72000 samples).
  depths->feed(vhall_writer::write_mrz(widePing(1200, 5, 60)));
  EXPECT_EQ(countMessages("CmakeDepths::depthsTo_onePing_NDF: Invalid beams read from datagram. Read 1205 beams"), 1);
  EXPECT_EQ(countMessages("CmakeDepths::createSideScan(): Too many samples read from datagram. Read 72000 samples"),
            1);
  EXPECT_EQ(depths->beamCount, 1200);
  EXPECT_EQ(depths->extraDetectionCount, 0);
  EXPECT_EQ(depths->sideScanBeamCount, 1200);
  EXPECT_EQ(depths->sideScanSampleTotal, 60000);
  EXPECT_EQ(depths->sideScanBeams[999].noSamples, 0);
  EXPECT_EQ(depths->sideScanBeams[999].sampleOffset, 59940);
  EXPECT_EQ(depths->sideScanSamples[59999], 999);
  EXPECT_EQ(depths->sideScanBeams[1000].noSamples, 1);

  // 1100 soundings + 150 extras: the extras that fit follow the soundings.
  gMessages.clear();
  depths->feed(vhall_writer::write_mrz(widePing(1100, 150, 1)));
  EXPECT_EQ(countMessages("CmakeDepths::depthsTo_onePing_NDF: Invalid beams read from datagram. Read 1250 beams"), 1);
  EXPECT_EQ(depths->beamCount, 1100);
  EXPECT_EQ(depths->extraDetectionCount, 100);
  EXPECT_EQ(depths->beams[1199].soundingIndex, 1199);
  EXPECT_EQ(depths->sideScanBeamCount, 1100);
  EXPECT_EQ(depths->sideScanSampleTotal, 1100);
}

// Samples held for a later reader (the side scan's thread) stay as they were
// while the next pings are computed into another buffer; a buffer used again
// is clear beyond its new ping's samples, whatever it held before.
TEST_F(DepthsTest, HeldSideScanSamplesStayWhileLaterPingsAreComputed) {
  auto samplesNow = [this] {
    return std::vector<int16_t>(depths->sideScanSamples, depths->sideScanSamples + kMaxSideScanSamples);
  };
  depths->feed(vhall_writer::write_mrz(widePing(100, 0, 6)));
  ASSERT_EQ(depths->sideScanSampleTotal, 600);
  const std::vector<int16_t> wide = samplesNow();
  std::shared_ptr<const int16_t> held = depths->holdSideScanSamples();
  const int16_t* const first = held.get();
  EXPECT_EQ(first, depths->sideScanSamples);

  depths->feed(vhall_writer::write_mrz(widePing(10, 0, 2)));
  ASSERT_EQ(depths->sideScanSampleTotal, 20);
  const int16_t* const second = depths->sideScanSamples;
  EXPECT_NE(second, first);
  EXPECT_TRUE(std::equal(wide.begin(), wide.end(), first));
  const std::vector<int16_t> narrow = samplesNow();
  EXPECT_TRUE(std::all_of(narrow.begin() + 20, narrow.end(), [](int16_t v) { return v == 0; }));
  held.reset();

  // The second buffer is free: used again, and held; the first, free again,
  // takes the next ping and is cleared of the 600 samples it held.
  depths->feed(vhall_writer::write_mrz(widePing(100, 0, 6)));
  EXPECT_EQ(depths->sideScanSamples, second);
  held = depths->holdSideScanSamples();
  depths->feed(vhall_writer::write_mrz(widePing(10, 0, 2)));
  EXPECT_EQ(depths->sideScanSamples, first);
  EXPECT_EQ(samplesNow(), narrow);
  EXPECT_TRUE(std::equal(wide.begin(), wide.end(), second));
}

TEST_F(DepthsTest, NadirExtentAndSummary) {
  mrz_datagram m = basePing();
  const struct {
    uint8_t type;
    float y, z, twtt;
  } rows[] = {{0, -50.0f, 40.0f, 0.07f}, {0, 10.0f, 45.0f, 0.06f}, {0, -10.0f, 46.0f, 0.06f},
              {1, 5.0f, 10.0f, 0.2f},    {0, 60.0f, 0.0f, 0.09f}};
  for (const auto& r : rows) {
    mrz_sounding s = sounding(r.y, r.z, r.twtt);
    s.detection_type = r.type;
    s.mean_absorption_coefficient = r.y == 10.0f ? 1.5f : 9.0f;
    m.soundings.push_back(s);
  }
  m.num_valid_soundings = 4;
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->nadirIndex, 1);  // |10| = |-10|: the lower index
  const SPingSummary& s = depths->pingSummary;
  EXPECT_FLOAT_EQ(s.nadirDepth, 45.0f);
  EXPECT_FLOAT_EQ(s.minDepth, 40.0f);
  EXPECT_FLOAT_EQ(s.maxDepth, 46.0f);
  EXPECT_EQ(s.numSoundings, 5);
  EXPECT_EQ(s.numValidSoundings, 4);
  EXPECT_FLOAT_EQ(s.portExtent, 50.0f);
  EXPECT_FLOAT_EQ(s.starboardExtent, 60.0f);
  EXPECT_FLOAT_EQ(s.value10, -99999.0f);
  EXPECT_FLOAT_EQ(s.nadirAbsorption, 1.5f);
  EXPECT_EQ(s.value12[0], 0u);
  EXPECT_EQ(s.value12[1], 0u);
  EXPECT_EQ(s.value14, -99999);
  EXPECT_EQ(s.value15, -99999);
  EXPECT_FLOAT_EQ(s.maxTravelTime, 0.2f);
  EXPECT_FLOAT_EQ(s.tide, 0.0f);

  // Fan index 2: beam results and depthsReady as usual, the summary stays.
  SPingSummary before = depths->pingSummary;
  m.fan_index = 2;
  m.soundings[0].z_re_ref_point_m = 10.0f;
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->readyCount, 2);
  EXPECT_DOUBLE_EQ(depths->beams[0].depth, 10.0);
  EXPECT_EQ(std::memcmp(&before, &depths->pingSummary, sizeof before), 0);
}

TEST_F(DepthsTest, PingWithoutSoundings) {
  depths->feed(vhall_writer::write_mrz(widePing(10, 0, 0)));
  ASSERT_EQ(depths->beamCount, 10);
  mrz_datagram m = basePing();
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->readyCount, 1);
  EXPECT_EQ(depths->beamCount, 0);
  EXPECT_EQ(depths->sideScanBeamCount, 0);
  EXPECT_EQ(depths->nadirIndex, 0);
  EXPECT_FLOAT_EQ(depths->pingSummary.nadirAbsorption, -999999.0f);
  EXPECT_FLOAT_EQ(depths->pingSummary.nadirDepth, 0.0f);
  EXPECT_EQ(depths->pingSummary.numSoundings, 0);
}

TEST_F(DepthsTest, SideScanRecordsAndSamples) {
  mrz_datagram m = basePing();
  // Beam 0 forward; beams 1 and 2 reversed (travel time not rising); beam 3
  // has no samples; beam 4 is of detection type 1 with samples, which are
  // skipped; beam 5 is the last one, reversed against beam 4.
  struct Row {
    float y, twtt;
    uint8_t type;
    uint16_t centre;
    std::vector<int16_t> samples;
  };
  const Row rows[] = {{-10.0f, 0.10f, 0, 1, {1, 2, 3}},    {0.0f, 0.30f, 0, 1, {4, 5, 6, 7}},
                      {10.0f, 0.20f, 0, 0, {8, 9}},        {15.0f, 0.15f, 0, 0, {}},
                      {20.0f, 0.40f, 1, 0, {50, 51}},      {30.0f, 0.40f, 0, 3, {10, 11, 12, 13, 14}}};
  for (const Row& r : rows) {
    mrz_sounding s = sounding(r.y, 40.0f, r.twtt);
    s.detection_type = r.type;
    s.si_centre_sample = r.centre;
    s.samples = r.samples;
    m.soundings.push_back(s);
  }
  depths->feed(vhall_writer::write_mrz(m));
  ASSERT_EQ(depths->sideScanBeamCount, 6);
  EXPECT_TRUE(depths->sideScanReady);
  const int16_t expectedSamples[] = {1, 2, 3, 7, 6, 5, 4, 9, 8, 14, 13, 12, 11, 10};
  ASSERT_EQ(depths->sideScanSampleTotal, 14);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(depths->sideScanSamples[i], expectedSamples[i]) << i;

  const SideScanBeam* r = depths->sideScanBeams;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].sounderId, 2040);
    EXPECT_EQ(r[i].systemId, 7);
    EXPECT_EQ(r[i].date, 20231114u);
    EXPECT_EQ(r[i].timeOfDayMs, ((22u * 60 + 13) * 60 + 20) * 1000 + 123);
    EXPECT_EQ(r[i].pingCounter, 4711);
  }
  struct Expect {
    uint8_t noSamples;
    uint16_t num, centre, after, offset;
  };
  const Expect e[] = {{0, 3, 1, 1, 0},  // forward: after = 3 − 1 − 1
                      {0, 4, 4, 0, 3},  // reversed, centre 1: centre 4 − 1 + 1, after 0 (not 1 − 2)
                      {0, 2, 3, 0, 7},  // reversed, centre 0
                      {1, 0, 0, 0, 0},
                      {1, 0, 0, 0, 0},
                      {0, 5, 3, 1, 9}};  // reversed last beam: centre 5 − 3 + 1, after 3 − 2
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].noSamples, e[i].noSamples);
    EXPECT_EQ(r[i].numSamples, e[i].num);
    EXPECT_EQ(r[i].numSamples2, e[i].num);
    EXPECT_EQ(r[i].centreSample, e[i].centre);
    EXPECT_EQ(r[i].centreSample2, e[i].centre);
    EXPECT_EQ(r[i].samplesAfterCentre, e[i].after);
    if (!e[i].noSamples) {
      EXPECT_EQ(r[i].sampleOffset, e[i].offset);
    }
  }
  // Across-track steps: G(0→1) = 4 + 1 + 1 = 6, G(1→2) = 3 + 1 + 0 = 4, G(2→5) = 3 + 1 + 0 = 4.
  EXPECT_EQ(r[0].acrossStepToNext, 166);
  EXPECT_EQ(r[0].acrossStepFromPrev, 166);
  EXPECT_EQ(r[1].acrossStepFromPrev, 166);
  EXPECT_EQ(r[1].acrossStepToNext, 250);
  EXPECT_EQ(r[2].acrossStepFromPrev, 250);
  EXPECT_EQ(r[2].acrossStepToNext, 500);
  EXPECT_EQ(r[5].acrossStepFromPrev, 500);
  EXPECT_EQ(r[5].acrossStepToNext, 500);
  EXPECT_EQ(r[0].acrossTrackCm, -1000);
  EXPECT_EQ(r[1].acrossTrackCm, 0);
  EXPECT_EQ(r[2].acrossTrackCm, 1000);
  EXPECT_EQ(r[5].acrossTrackCm, 3000);
  // Easting and northing steps in tenths per sample from the beam results.
  const S_oneDepth_RT* b = depths->beams;
  EXPECT_EQ(r[0].eastStepToNext, static_cast<int16_t>((b[1].easting - b[0].easting) / 6.0 * 10.0));
  EXPECT_EQ(r[1].northStepToNext, static_cast<int16_t>((b[2].northing - b[1].northing) / 4.0 * 10.0));
}

TEST_F(DepthsTest, SideScanStepsAreClampedAndASingleBeamStandsAlone) {
  mrz_datagram m = basePing();
  mrz_sounding a = sounding(2.5f, 40.0f, 0.1f);
  a.samples = {1};
  a.si_centre_sample = 0;
  mrz_sounding b = sounding(1.0f, 40.0f, 0.2f);
  b.samples = {2};
  b.si_centre_sample = 0;
  b.delta_longitude = 0.5f;  // ~28 km east: far beyond an int16 step
  m.soundings = {a, b};
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->sideScanBeams[0].eastStepToNext, 32767);
  EXPECT_EQ(depths->sideScanBeams[1].eastStepFromPrev, 32767);

  m.soundings = {a};
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->sideScanBeamCount, 1);
  EXPECT_EQ(depths->sideScanBeams[0].eastStepToNext, 0);
  EXPECT_EQ(depths->sideScanBeams[0].acrossTrackCm, 250);
}

TEST_F(DepthsTest, SecondSwathSkippedWithSkipSw2) {
  setenv("SKIP_SW2", "", 1);
  auto skippingObject = std::make_unique<TestDepths>();
  TestDepths& skipping = *skippingObject;
  unsetenv("SKIP_SW2");
  ASSERT_TRUE(skipping.skipSecondSwath);
  skipping.setProjection(proj.get());
  mrz_datagram m = basePing();
  m.soundings.push_back(sounding(0.0f, 40.0f));
  m.soundings.back().samples = {1, 2};
  skipping.feed(vhall_writer::write_mrz(m));
  ASSERT_EQ(skipping.sideScanSampleTotal, 2);
  m.swath_position = 1;
  m.soundings.back().samples = {5, 6, 7};
  skipping.feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(skipping.readyCount, 2);
  EXPECT_EQ(skipping.sideScanSampleTotal, 2);
  EXPECT_EQ(skipping.sideScanSamples[0], 1);
  EXPECT_EQ(skipping.lastSwathPosition, 1);
  // Without SKIP_SW2 the second swath has side scan as well.
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->sideScanSampleTotal, 3);
}

TEST_F(DepthsTest, TideOfThePing) {
  mrz_datagram m = basePing();
  m.soundings.push_back(sounding(0.0f, 40.0f));
  m.soundings.push_back(sounding(5.0f, 41.0f));
  m.extra_detections.push_back(sounding(5.0f, 42.0f));
  // Real-time tides around the ping (22:13:20): 22:00 1.00 m, 22:30 2.00 m.
  ASSERT_EQ(parseTideSentence("$GPTIDE,202311142200,1.00*00", nullptr), 0);
  ASSERT_EQ(parseTideSentence("$GPTIDE,202311142230,2.00*00", nullptr), 0);
  depths->feed(vhall_writer::write_mrz(m));
  const double tide = std::floor(100 + 800.0 / 1800.0 * 100) / 100.0;  // 1.44 m
  EXPECT_DOUBLE_EQ(depths->lastTide, tide);
  EXPECT_FLOAT_EQ(depths->pingSummary.tide, static_cast<float>(tide));
  EXPECT_DOUBLE_EQ(depths->beams[0].depthPlusTide, 40.0 + tide);
  EXPECT_DOUBLE_EQ(depths->beams[1].depthPlusTide, 41.0 + tide);
  EXPECT_DOUBLE_EQ(depths->beams[2].depthPlusTide, 0.0);  // the extra detection is not corrected

  // Both lists: the real-time list has nothing 3 hours later, the predicted one has.
  const std::string file = tmp.write("predictedtide.tide", "h\n20231115010000 3.00\n20231115020000 3.00\n");
  ASSERT_EQ(readPredictedTide(file.c_str()), 0);
  m.header.time_ns = kPingTimeNs + 3LL * 3600 * 1000000000LL;
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_DOUBLE_EQ(depths->lastTide, 3.0);
  EXPECT_DOUBLE_EQ(depths->beams[0].depthPlusTide, 43.0);

  // An implausible tide counts as none, for the ping and for its beams.
  ASSERT_EQ(parseTideSentence("$GPTIDE,202311142240,15000.00*00", nullptr), 0);
  m.header.time_ns = kPingTimeNs + 40LL * 60 * 1000000000LL;
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_DOUBLE_EQ(depths->lastTide, 0.0);
  EXPECT_DOUBLE_EQ(depths->beams[0].depthPlusTide, 40.0);

  // No value anywhere: tide 0, depthPlusTide = depth.
  m.header.time_ns = kPingTimeNs + 30LL * 3600 * 1000000000LL;
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_DOUBLE_EQ(depths->lastTide, 0.0);
  EXPECT_DOUBLE_EQ(depths->beams[1].depthPlusTide, 41.0);
}

TEST_F(DepthsTest, GeoidAndVerticalReferenceInsideAndOutsideTheModel) {
  mrz_datagram m = basePing();
  m.soundings.push_back(sounding(0.0f, 40.0f));
  m.soundings.back().delta_latitude = 0.002f;  // off the diagonal of the model's two triangles
  m.soundings.back().delta_longitude = 0.001f;
  m.soundings.push_back(sounding(5.0f, 41.0f));
  m.soundings.back().delta_latitude = 1.0f;  // far outside the model

  // Without a model: only the ellipsoid height of the seabed.
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->areasActive, 0);
  EXPECT_DOUBLE_EQ(depths->beams[0].seabedEllipsoidHeight, 0.0);
  EXPECT_DOUBLE_EQ(depths->beams[0].depthBelowVref, 0.0);
  EXPECT_DOUBLE_EQ(depths->beams[0].depthBelowGeoid, 0.0);
  EXPECT_DOUBLE_EQ(depths->beams[1].seabedEllipsoidHeight, -1.0);

  // A model around the ping: geoid 35.255 m, vertical reference 0.5 m everywhere.
  const std::string model = tmp.write("geoidmodel.geoid",
                                      "1 59.890 10.690 35.255 0.5\n2 59.890 10.710 35.255 0.5\n"
                                      "1 59.910 10.690 35.255 0.5\n2 59.910 10.710 35.255 0.5\n");
  ASSERT_EQ(readGeoidModel(model.c_str(), proj.get()), 0);
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->areasActive, 1);
  const S_oneDepth_RT& in = depths->beams[0];
  // E = 4000 cm, G = floor(3525.5) = 3525 cm, V = 50 cm.
  EXPECT_NEAR(in.seabedEllipsoidHeight, 40.0 - 40.0, 1e-9);
  EXPECT_NEAR(in.depthBelowVref, 40.0 - 4.25, 1e-9);
  EXPECT_NEAR(in.depthBelowGeoid, 40.0 - 4.75, 1e-9);
  const S_oneDepth_RT& out = depths->beams[1];
  EXPECT_EQ(out.seabedEllipsoidHeight, 0.0);
  EXPECT_EQ(out.depthBelowVref, 0.0);
  EXPECT_EQ(out.depthBelowGeoid, 0.0);
  EXPECT_DOUBLE_EQ(depths->lastGeoid, 35.255);
  EXPECT_DOUBLE_EQ(depths->lastVref, 0.5);
  EXPECT_FLOAT_EQ(depths->pingSummary.geoid, 35.255f);

  // Values beyond ±10000 m are kept out of the ping's figures but used for the beams.
  const std::string wild = tmp.write("wild.geoid",
                                     "1 59.890 10.690 20000.0 0.5\n2 59.890 10.710 20000.0 0.5\n"
                                     "1 59.910 10.690 20000.0 0.5\n2 59.910 10.710 20000.0 0.5\n");
  ASSERT_EQ(readGeoidModel(wild.c_str(), proj.get()), 0);
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->lastGeoid, 0.0);
  EXPECT_NEAR(depths->beams[0].depthBelowGeoid, 20000.0 - 40.0 + 40.0, 1e-6);
  ASSERT_EQ(readGeoidModel(model.c_str(), proj.get()), 0);

  // A missing or non-finite ellipsoid height leaves the referred depths alone.
  m.ellipsoid_height_re_ref_point = std::nanf("");
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->beams[0].seabedEllipsoidHeight, 0.0);
  EXPECT_EQ(depths->beams[0].depthBelowVref, 0.0);
  m.ellipsoid_height_re_ref_point = 1e30f;
  depths->feed(vhall_writer::write_mrz(m));
  EXPECT_EQ(depths->beams[0].seabedEllipsoidHeight, 0.0);
  EXPECT_EQ(depths->readyCount, 5);
}

// Geoid searches made ahead on overlapping areas, where the area a beam gets
// depends on the area found before it: every ping's referred depths are those
// of the pings computed alone, also after a ping that was not announced (the
// searches ahead then started from another area than the ping's own), and
// with the searches cut into parts made side by side, of which those that
// start on a line between areas are made again.
TEST_F(DepthsTest, GeoidSearchedAheadGivesTheSameReferredDepths) {
  proj = makeTestProjection(tmp, 2);
  ASSERT_NE(proj, nullptr);
  proj->shareEveryBatch(true);
  depths->setProjection(proj.get());
  // Lines of two stations across the swath; the fourth area reaches from the
  // fourth line back down over the first three areas, with other values.
  const double lineLatitudes[] = {59.880, 59.895, 59.905, 59.920, 59.885, 59.870};
  const double lineGeoids[] = {30.0, 31.0, 32.0, 50.0, 51.0, 52.0};
  std::ostringstream text;
  text.precision(10);
  for (int line = 0; line < 6; ++line) {
    text << "1 " << lineLatitudes[line] << " 10.6 " << lineGeoids[line] << " 0.5\n";
    text << "2 " << lineLatitudes[line] << " 10.8 " << lineGeoids[line] << " " << 0.5 + line << "\n";
  }
  ASSERT_EQ(readGeoidModel(tmp.write("overlapping.geoid", text.str()).c_str(), proj.get()), 0);
  TestDepths plain;
  plain.setProjection(proj.get());
  std::vector<std::string> pings;
  for (int k = 0; k < 8; ++k) {
    mrz_datagram m = widePing(1200, 0, 0);
    m.latitude = 59.872 + 0.0021 * k;
    m.ping_counter = static_cast<uint16_t>(k);
    if (k == 2) m.soundings[600].detection_method = 0;  // a record without detection: its point is 0, 0
    pings.push_back(vhall_writer::write_mrz(m));
  }
  mrz_datagram stray = widePing(1200, 0, 0);
  stray.latitude = 59.918;
  const std::string strayPing = vhall_writer::write_mrz(stray);
  int compared = 0;
  auto feedBoth = [&](const std::string& dgm) {
    depths->feed(dgm);
    plain.feed(dgm);
    ASSERT_EQ(depths->beamCount, plain.beamCount);
    for (int i = 0; i < plain.beamCount; ++i) {
      ASSERT_EQ(depths->beams[i].depthBelowGeoid, plain.beams[i].depthBelowGeoid) << i;
      ASSERT_EQ(depths->beams[i].depthBelowVref, plain.beams[i].depthBelowVref) << i;
      ASSERT_EQ(depths->beams[i].seabedEllipsoidHeight, plain.beams[i].seabedEllipsoidHeight) << i;
    }
    EXPECT_EQ(depths->lastGeoid, plain.lastGeoid);
    EXPECT_EQ(depths->lastVref, plain.lastVref);
    ++compared;
  };
  std::set<double> geoids;
  for (size_t k = 0; k < pings.size(); ++k) {
    SCOPED_TRACE(k);
    if (k + 1 < pings.size()) {
      depths->projectAhead(pings[k + 1].data(), static_cast<int32_t>(pings[k + 1].size()));
      const CProjectionAhead* ahead = depths->projectionAhead();
      ASSERT_NE(ahead, nullptr);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ahead->begun() < static_cast<long>(k + 1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    feedBoth(pings[k]);
    for (int i = 0; i < plain.beamCount; ++i) geoids.insert(plain.beams[i].depthBelowGeoid - plain.beams[i].depth);
    if (k == 4) feedBoth(strayPing);  // between a ping and the one announced after it
  }
  EXPECT_EQ(compared, 9);
  // Both the lower and the overlapping areas were found.
  EXPECT_LT(*geoids.begin(), -9.0);
  EXPECT_GT(*geoids.rbegin(), 9.0);
  EXPECT_GE(depths->geoidSearchedAhead(), 4);
  EXPECT_LT(depths->geoidSearchedAhead(), 7);
  EXPECT_GT(depths->geoidPartsRedone(), 0);
  EXPECT_GT(depths->geoidPartsBeside(), depths->geoidPartsRedone());
}

TEST_F(DepthsTest, DamagedDatagramsAreRefusedWithoutReadingPastThem) {
  const std::string good = vhall_writer::write_mrz(widePing(3, 0, 4));
  // The ping before each damaged one: more records, so that what it leaves
  // behind shows.
  const std::string before = vhall_writer::write_mrz(widePing(4, 2, 4));
  // Offsets of a ping without tx sectors or extra-detection classes.
  constexpr size_t kTxCount = 24 + 12 + 92;
  constexpr size_t kRxInfo = 24 + 12 + 152;
  constexpr size_t kNumSoundings = kRxInfo + 2;
  constexpr size_t kSoundingLength = kRxInfo + 6;
  constexpr size_t kFirstSamples = kRxInfo + 32 + 118;
  auto patch16 = [](std::string d, size_t at, uint16_t v) {
    std::memcpy(&d[at], &v, 2);
    return d;
  };
  auto patch32 = [](std::string d, size_t at, uint32_t v) {
    std::memcpy(&d[at], &v, 4);
    return d;
  };
  struct Case {
    const char* what;
    std::string dgm;
    bool refused;    // not computed at all: the ping results say "no value"
    int ready;       // depthsReady calls for it
    int beams;       // beamCount afterwards
    int sideScan;    // sideScanBeamCount afterwards
    int samples;     // side-scan samples afterwards (alone, or when computed)
  };
  const Case cases[] = {
      {"intact", good, false, 1, 3, 3, 12},
      {"length beyond the bytes held", patch32(good, 0, static_cast<uint32_t>(good.size() + 100)), true, 0, 0, 0, 0},
      {"length below a ping info", patch32(good, 0, 40), true, 0, 0, 0, 0},
      {"length 0", patch32(good, 0, 0), true, 0, 0, 0, 0},
      {"a short datagram", good.substr(0, 20), true, 0, 0, 0, 0},
      {"more soundings than bytes", patch16(good, kNumSoundings, 1000), false, 0, 0, 0, 0},
      {"sounding records shorter than their fields", patch16(good, kSoundingLength, 8), false, 0, 0, 0, 0},
      {"tx sectors beyond the length", patch16(good, kTxCount, 60000), false, 0, 0, 0, 0},
      {"samples beyond the length", patch16(good, kFirstSamples, 9000), false, 1, 3, 3, 0},
  };
  static const char clear[sizeof(S_oneDepth_RT)] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Alone, and after a good ping into the same object.
    for (bool afterGood : {false, true}) {
      SCOPED_TRACE(afterGood ? "after a good ping" : "alone");
      auto object = std::make_unique<TestDepths>();
      TestDepths& d = *object;
      d.setProjection(proj.get());
      if (afterGood) {
        d.feed(before);
        ASSERT_EQ(d.readyCount, 1);
        ASSERT_EQ(d.beamCount, 4);
        ASSERT_EQ(d.extraDetectionCount, 2);
        d.readyCount = 0;
      }
      d.feed(c.dgm);
      EXPECT_EQ(d.readyCount, c.ready);
      EXPECT_EQ(d.beamCount, c.beams);
      EXPECT_EQ(d.extraDetectionCount, 0);
      EXPECT_EQ(d.sideScanBeamCount, c.sideScan);
      // (A ping without soundings leaves the samples of the one before.)
      if (!afterGood || c.ready > 0) {
        EXPECT_EQ(d.sideScanSampleTotal, c.samples);
      }
      for (int i = c.beams; i < 6; ++i) {
        EXPECT_EQ(std::memcmp(&d.beams[i], clear, sizeof clear), 0) << "beam result " << i;
      }
      if (c.refused) {
        EXPECT_EQ(d.pingLatitude, -999999.0);
        EXPECT_EQ(d.pingLongitude, -999999.0);
        EXPECT_EQ(d.headingCentideg, -999999);
        EXPECT_EQ(d.soundSpeedCms, -999999);
        EXPECT_EQ(d.nadirIndex, -999999);
        EXPECT_EQ(d.transducerDepthCm, -999999);
      } else {
        EXPECT_DOUBLE_EQ(d.pingLatitude, 59.9);
        EXPECT_EQ(d.nadirIndex, c.beams > 0 ? 2 : 0);  // the smallest |y|, else none found
      }
    }
  }
}

TEST(DepthsHelpers, InstallationValues) {
  const char* text = "OSCV:Empty,EMXV:ZQ60,ZQXV:ZQ60_B,TRAI_HD1:X=1;Y=2;Z=3,TRAI_RX2:,SERIAL:101";
  struct Case {
    const char* key;
    const char* sub;
    bool found;
    const char* value;
  } cases[] = {
      {"ZQXV:", "", true, "ZQ60_B"},   {"EMXV", "", true, "ZQ60"},     {"TRAI_RX2:", "", false, ""},
      {"SERIAL:", "", false, ""},      {"MISSING:", "", false, ""},    {"TRAI_HD1:", "Y=", true, "2"},
      {"TRAI_HD1:", "Z=", true, "3"},  {"TRAI_HD1:", "Q=", false, ""}, {"zqxv:", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string value = "unchanged";
    EXPECT_EQ(CmakeDepths::findInstallationValue(text, c.key, c.sub, value), c.found);
    EXPECT_EQ(value, c.found ? c.value : "unchanged");
  }
}

TEST(DepthsHelpers, HeaderTimeInMilliseconds) {
  const std::string dgm = vhall_writer::write_mrz(basePing());
  EXPECT_EQ(vuzoZER_Qt::headerTimeMs(dgm.data()), 1700000000123LL);
}

}  // namespace
