// Texts and bytes of the depth sentences, "$VTQEL,31", the XYZ record and
// "#MPD", and the sound speed of the status record: pure functions, no sends.

#include "DistributorTestSupport.h"

#include "vuzoZER_RT/distributor/DepthSentences.h"
#include "vuzoZER_RT/distributor/StatusRecord.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <regex>

using namespace distributor_test;
namespace ds = depth_sentences;

namespace {

// Checksum of an NMEA-style sentence: XOR of every byte from index 1 (past the leading '$') up to
// the first `end` or the end of the string, so for "$AB*" it is 0x41 ^ 0x42 = 3.
int xorAfterDollar(const std::string& s, char end) {
  int sum = 0;
  for (size_t i = 1; i < s.size() && s[i] != end; ++i) sum ^= static_cast<unsigned char>(s[i]);
  return sum;
}

// Two lowercase hex digits, zero padded, so a checksum of 10 gives "0a"; the sentences' checksums
// must match this form.
std::string hex2(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", v);
  return buf;
}

// Formats one value with a printf format, giving the text the sentences' numbers are compared
// with; it relies on the C numeric locale set in the loop test.
std::string cFormat(const char* format, double v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// ---- DPT and DBS

TEST(DepthSentenceText, WorkedExample) {
  // S[0] = 25.0, txDepth = 5.0, waterLevel = 0.5, sounder type 60.
  const float depth = 25.0f - (5.0f + 0.5f);
  // Type 60 with an empty token gives "VA", as in the talker table below.
  const std::string talker = ds::talker(60, "");
  // 25.0 - (5.0 + 0.5) = 19.5 m below the transducer; DPT prints it and the offset with two
  // decimals, and 12000.0 is the fixed last field. DBS uses 19.5 + 5.0 = 24.5 m below the surface:
  // 24.5 / 0.3048 = 80.3806 ft and 24.5 * 0.5468066492 = 13.3968 fathoms, at printf %g's six
  // significant digits.
  EXPECT_EQ(ds::dpt(talker, depth, 5.0f), "$VADPT,19.50,5.00,12000.0*6e\r\n");
  EXPECT_EQ(ds::dbs(talker, depth, 5.0f), "$VADBS,80.3806,f,24.5,M,13.3968,F*31\r\n");
}

// Each type maps to a talker, and unknown type 0 falls back to "VH". A token of exactly two
// characters replaces it; tokens of other lengths are ignored. Control characters in a
// two-character token become spaces.
TEST(DepthSentenceText, TalkerBySounderTypeAndToken) {
  const struct {
    int type;
    const char* token;
    const char* talker;
  } cases[] = {{80, "", "VB"},   {70, "", "VB"},   {60, "", "VA"},    {85, "", "VD"},     {50, "", "VE"},
               {51, "", "VE"},   {55, "", "VF"},   {52, "", "VH"},    {0, "", "VH"},      {60, "GP", "GP"},
               {52, "GP", "GP"}, {60, "GPS", "VA"}, {60, "G", "VA"},  {70, "G\r", "G "}, {60, "\n\n", "  "}};
  for (const auto& c : cases)
    EXPECT_EQ(ds::talker(static_cast<uint16_t>(c.type), c.token), c.talker) << c.type << " '" << c.token << "'";
}

TEST(DepthSentenceText, TwoDigitChecksumsAndPrintfNumbersOverManyDepths) {
  // Without the C locale a comma decimal separator would break both the regexes and the cFormat
  // comparison.
  std::setlocale(LC_NUMERIC, "C");
  // The fixed seed makes the 20000 depths the same on every run.
  std::mt19937 rng(7);
  // Negative depths are drawn too, hence the optional minus in the DPT pattern.
  std::uniform_real_distribution<float> depths(-50.0f, 12000.0f);
  const std::regex dptForm(R"(^\$VEDPT,-?\d+\.\d\d,-?\d+\.\d\d,12000\.0\*[0-9a-f]{2}\r\n$)");
  const std::regex dbsForm(R"(^\$VEDBS,[^,]+,f,[^,]+,M,[^,]+,F\*[0-9a-f]{2}\r\n$)");
  int belowSixteen = 0;
  for (int i = 0; i < 20000; ++i) {
    const float depth = depths(rng);
    // Transducer offsets span -0.05 to 12 m.
    const float tx = depths(rng) / 1000.0f;
    const std::string dpt = ds::dpt("VE", depth, tx);
    const std::string dbs = ds::dbs("VE", depth, tx);
    ASSERT_TRUE(std::regex_match(dpt, dptForm)) << dpt;
    ASSERT_TRUE(std::regex_match(dbs, dbsForm)) << dbs;
    for (const std::string& s : {dpt, dbs}) {
      const int sum = xorAfterDollar(s, '*');
      // The checksum sits in the two characters before the closing "\r\n".
      ASSERT_EQ(s.substr(s.size() - 4, 2), hex2(sum)) << s;
      // Counts checksums below 16, the ones that need a leading zero.
      belowSixteen += sum < 16;
    }
    // The numbers are those of printf in the C locale.
    ASSERT_EQ(dpt, "$VEDPT," + cFormat("%.2f", depth) + "," + cFormat("%.2f", tx) + ",12000.0" +
                       dpt.substr(dpt.find('*')));
    // The sum is taken in float, as the sentence builder is expected to take it, then widened; the
    // unit conversions are done in double.
    const double below = static_cast<float>(tx + depth);
    ASSERT_EQ(dbs, "$VEDBS," + cFormat("%g", below / 0.3048) + ",f," + cFormat("%g", below) + ",M," +
                       cFormat("%g", below * 0.5468066492) + ",F" + dbs.substr(dbs.find('*')));
  }
  // Over 40000 sentences at least one checksum needed its leading zero, so that path was
  // exercised.
  EXPECT_GT(belowSixteen, 0);  // the leading zero case was met
  // Past six digits %g switches to exponent form: 1e6 m becomes "1e+06", 3.28084e+06 ft and 546807
  // fathoms.
  EXPECT_EQ(ds::dbs("VE", 999999.0f, 1.0f), ds::withChecksum("$VEDBS,3.28084e+06,f,1e+06,M,546807,F"));
}

// ---- "$VTQEL,31"

ds::HeadValues head(float nadir, float tx, float wl) {
  // These fixed values show up in the expected text: 256 and 250 soundings, 20 and 30 m become
  // 2000 and 3000 cm, and the 60 and 55.5 m extents become 6000 and 5550 cm.
  ds::HeadValues h;
  h.summary.nadirDepth = nadir;
  h.summary.minDepth = 20.0f;
  h.summary.maxDepth = 30.0f;
  h.summary.numSoundings = 256;
  h.summary.numValidSoundings = 250;
  h.summary.tide = 1.25f;
  h.summary.geoid = 40.5f;
  h.summary.vref = -0.75f;
  h.summary.portExtent = 60.0f;
  h.summary.starboardExtent = 55.5f;
  h.txDepth = tx;
  h.waterLevel = wl;
  return h;
}

TEST(Vtqel31Text, SingleHeadSentence) {
  // The nadir field is nadir less water level: 25.0 - 0.5 = 24.5 m = 2450 cm.
  const ds::Vtqel31Fields f = ds::singleHeadFields(head(25.0f, 5.0f, 0.5f));
  EXPECT_EQ(f.nadirCm, 2450);
  EXPECT_EQ(f.txDepthCm, 500);
  const std::string s = ds::vtqel31(60, 101, f);
  // Fields in order: sounder type, 101, soundings, valid soundings, nadir, transducer depth, swath
  // (6000 + 5550 = 11550), port, starboard, tide, geoid, vref, minimum and maximum depth, and then
  // a trailing comma before '*'.
  const std::string body = "$VTQEL,31,60,101,256,250,2450,500,11550,6000,5550,1.25,40.50,-0.75,2000,3000,*";
  ASSERT_EQ(s.substr(0, body.size()), body);
  // This sentence ends in "\n\r", the reverse of the DPT and DBS ending.
  EXPECT_EQ(s.substr(body.size()), hex2(xorAfterDollar(s, '*')) + "\n\r");
  // The distributor's builder takes the same fields one by one and must give byte-identical text.
  EXPECT_EQ(CDataDistributor::buildVtqel31(60, 101, 256, 250, 2450, 500, 11550, 6000, 5550, 1.25f, 40.5f, -0.75f,
                                           2000, 3000)
                .toStdString(),
            s);
}

// Port and starboard extents below zero print as 0. The swath is taken from the unclamped sum:
// 10.0 - 0.3 = 9.7 m gives 970, and 1 - 2 = -1 m gives -99. Tide, geoid and vref print 0.00 when
// NaN, infinite or out of range. The bounds that are still kept are 12000, -10000 and 10000, while
// -10000.5 for vref is out.
TEST(Vtqel31Text, RangesOfTheFields) {
  struct Case {
    float port, starboard, tide, geoid, vref;
    const char* expected;  // fields 7 to 12
  } cases[] = {
      {-0.3f, 10.0f, 0.0f, 0.0f, 0.0f, ",970,0,1000,0.00,0.00,0.00,"},        // port clamped, width not
      {1.0f, -2.0f, 15000.0f, -10500.0f, 0.0f, ",-99,100,0,0.00,0.00,0.00,"},  // out-of-range tide and geoid
      {1.0f, 1.0f, 12000.0f, -10000.0f, 10000.0f, ",200,100,100,12000.00,-10000.00,10000.00,"},
      {1.0f, 1.0f, std::nanf(""), std::numeric_limits<float>::infinity(), -10000.5f, ",200,100,100,0.00,0.00,0.00,"},
  };
  for (const Case& c : cases) {
    ds::HeadValues h = head(25.0f, 5.0f, 0.5f);
    h.summary.portExtent = c.port;
    h.summary.starboardExtent = c.starboard;
    h.summary.tide = c.tide;
    h.summary.geoid = c.geoid;
    h.summary.vref = c.vref;
    const std::string s = ds::vtqel31(60, 1, ds::singleHeadFields(h));
    // Anchoring on the nadir and transducer fields ",2450,500" pins the expected text to fields 7
    // to 12.
    EXPECT_NE(s.find(std::string(",2450,500") + c.expected), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - 5), "*" + hex2(xorAfterDollar(s, '*')) + "\n\r");
  }
}

// The pair sums the soundings (256 + 200 and 250 + 190) and takes the lower minimum (18.5 m) and
// the higher maximum (30 m). Nadir is (24 + 26) / 2 - 0.5 = 24.5 m.
TEST(Vtqel31Text, PairOfHeads) {
  ds::HeadValues h0 = head(24.0f, 5.0f, 0.5f), h1 = head(26.0f, 9.0f, 3.0f);
  h1.summary.numSoundings = 200;
  h1.summary.numValidSoundings = 190;
  h1.summary.minDepth = 18.5f;
  h1.summary.maxDepth = 29.0f;
  h1.summary.starboardExtent = 70.0f;
  h1.summary.tide = 9.0f;
  const ds::Vtqel31Fields f = ds::pairFields(h0, h1);
  EXPECT_EQ(f.soundings, 456);
  EXPECT_EQ(f.validSoundings, 440);
  EXPECT_EQ(f.nadirCm, 2450);    // mean of the heads less head 0's water level
  EXPECT_EQ(f.txDepthCm, 500);   // head 0
  EXPECT_EQ(f.swathCm, 13000);   // port of head 0 + starboard of head 1
  EXPECT_EQ(f.portCm, 6000);
  EXPECT_EQ(f.starboardCm, 7000);
  EXPECT_FLOAT_EQ(f.tide, 1.25f);  // head 0
  EXPECT_EQ(f.minDepthCm, 1850);
  EXPECT_EQ(f.maxDepthCm, 3000);
}

// centimetres adds half a centimetre and truncates toward zero. So 0.125 gives 12.5 + 0.5, which
// is 13; -0.3 gives -30 + 0.5, which truncates to -29. NaN and values beyond the int range give 0.
TEST(Vtqel31Text, CentimetresTruncateAfterHalfAndStayDefined) {
  EXPECT_EQ(ds::centimetres(0.125), 13);
  EXPECT_EQ(ds::centimetres(24.5), 2450);
  EXPECT_EQ(ds::centimetres(-0.3), -29);
  EXPECT_EQ(ds::centimetres(std::nan("")), 0);
  EXPECT_EQ(ds::centimetres(1e20), 0);
  EXPECT_EQ(ds::centimetres(-1e20), 0);
}

// Times are in milliseconds. A sentence is due only when more than 1000 ms separate the two times
// in either direction. settled gives 0 when its second time lies ahead of the first, and otherwise
// the second time as given.
TEST(SentenceTiming, DueMoreThanASecondApartEitherWay) {
  EXPECT_TRUE(ds::isDue(1001, 0));
  EXPECT_FALSE(ds::isDue(1000, 0));
  EXPECT_FALSE(ds::isDue(400, 0));
  EXPECT_TRUE(ds::isDue(0, 10000));  // the clock went back 10 s
  EXPECT_EQ(ds::settled(5000, 15000), 0);
  EXPECT_EQ(ds::settled(15000, 5000), 5000);
}

// ---- XYZ record

TEST(XyzRecord, AcceptedSoundingsInOrder) {
  // Zeroing first makes every field not set below 0. A sounding is taken when its detection type
  // is 0 or 1, its northing and easting are non-zero, and its depth is not 0; NaN and negative
  // depths pass.
  std::vector<S_oneDepth_RT> r(7);
  std::memset(r.data(), 0, sizeof(S_oneDepth_RT) * r.size());
  const auto set = [&](int i, uint8_t type, int32_t n, int32_t e, double depth) {
    r[i].detectionType = type;
    r[i].northing = n;
    r[i].easting = e;
    r[i].depth = depth;
    r[i].beamLatitude = 59.0 + i;
    r[i].beamLongitude = 10.0 + i;
  };
  set(0, 0, 1, 1, 12.5);            // taken
  set(1, 2, 1, 1, 12.5);            // no detection
  set(2, 0, 0, 1, 12.5);            // no northing
  set(3, 1, 1, 0, 12.5);            // no easting
  set(4, 1, 1, 1, 0.0);             // depth 0
  set(5, 1, -5, 7, std::nan(""));   // NaN counts as a depth
  set(6, 0, 1, 1, -3.0);            // taken
  // Records 0, 5 and 6 are taken, each as three doubles (latitude, longitude, depth) in 24 bytes.
  // Their latitudes are therefore 59, 64 and 65, at offsets 0, 24 and 48.
  const QByteArray x = ds::xyzRecord(r.data(), r.size());
  ASSERT_EQ(x.size(), 3 * 24);
  const std::string s = x.toStdString();
  EXPECT_EQ(f64At(s, 0), 59.0);
  EXPECT_EQ(f64At(s, 8), 10.0);
  EXPECT_EQ(f64At(s, 16), 12.5);
  EXPECT_EQ(f64At(s, 24), 64.0);
  EXPECT_TRUE(std::isnan(f64At(s, 40)));
  EXPECT_EQ(f64At(s, 48), 65.0);
  EXPECT_EQ(f64At(s, 64), -3.0);
  // A count of zero gives an empty array.
  EXPECT_TRUE(ds::xyzRecord(r.data(), 0).isEmpty());
}

// ---- "#MPD"

vhall_writer::mrz_datagram mpdPing(size_t soundings, size_t extra) {
  // Each value shifts with the index, and detection types cycle 0, 1, 2, so every output record
  // can be told apart. The first `soundings` go to the soundings and the rest to the extra
  // detections.
  vhall_writer::mrz_datagram m = mrzOf(Ping{});
  m.header = vhall_writer::make_header("#MRZ", kBaseTime + 123456789, 3, 7, 60);
  m.soundings.clear();
  for (size_t i = 0; i < soundings + extra; ++i) {
    vhall_writer::mrz_sounding s;
    s.detection_type = static_cast<uint8_t>(i % 3);
    s.detection_method = 1;
    s.detection_class = 4;
    s.quality_factor = 0.5f + i;
    s.reflectivity1_db = -20.0f - i;
    s.reflectivity2_db = -21.0f;
    s.delta_latitude = 0.001f * i;
    s.delta_longitude = 0.002f * i;
    s.z_re_ref_point_m = 30.0f + i;
    s.y_re_ref_point_m = -10.0f + i;
    s.x_re_ref_point_m = 0.25f;
    s.realtime_clean_info = static_cast<uint16_t>(i);
    s.wc_range_samples = 77;
    s.wc_nominal_beam_angle_across = -45.0f;
    (i < soundings ? m.soundings : m.extra_detections).push_back(s);
  }
  m.num_valid_soundings = static_cast<uint16_t>(soundings);
  m.wc_sample_rate = 12345.0f;
  m.ping_counter = static_cast<uint16_t>(900 + soundings);
  return m;
}

TEST(PingDisplayDatagram, HeaderAndBeamRecords) {
  const vhall_writer::mrz_datagram m = mpdPing(3, 1);
  const std::string bytes = vhall_writer::write_mrz(m);
  std::vector<char> buffer;
  const QByteArray out = ds::mpd(bytes.data(), static_cast<uint32_t>(bytes.size()), buffer);
  // 68 header bytes plus 44 per record; the 3 soundings and 1 extra detection give 4 records.
  ASSERT_EQ(out.size(), 68 + 44 * 4);
  // The record reads start at 80, 12 bytes past the header, so 12 zero bytes are appended to keep
  // the last record's reads inside the string.
  const std::string d = out.toStdString() + std::string(12, '\0');
  EXPECT_EQ(u32At(d, 0), 68u + 44 * 4);
  EXPECT_EQ(d.substr(4, 4), "#MPD");
  // Bytes 8 to 19 come from the same place in "#MRZ"; bytes 20 to 31 come from its bytes 24 to 35.
  EXPECT_EQ(d.substr(8, 12), bytes.substr(8, 12));
  EXPECT_EQ(d.substr(20, 12), bytes.substr(24, 12));
  EXPECT_EQ(f32At(d, 32), 5.0f);
  EXPECT_EQ(f32At(d, 36), 0.5f);
  EXPECT_EQ(u16At(d, 40), 3);
  EXPECT_EQ(u16At(d, 42), 3);
  EXPECT_EQ(u16At(d, 44), 1);
  EXPECT_EQ(f32At(d, 48), 1500.0f);
  EXPECT_EQ(f32At(d, 52), 12345.0f);
  EXPECT_EQ(f64At(d, 56), 59.9);
  EXPECT_EQ(f64At(d, 64), 10.7);
  for (int i = 0; i < 4; ++i) {
    const size_t r = 80 + 44 * i;
    if (r + 44 > out.size() + 12u) break;
    EXPECT_EQ(static_cast<uint8_t>(d[r]), i % 3);
    EXPECT_EQ(static_cast<uint8_t>(d[r + 2]), 4);
    EXPECT_EQ(f32At(d, r + 4), 0.5f + i);
    EXPECT_EQ(f32At(d, r + 8), -20.0f - i);
    EXPECT_EQ(f32At(d, r + 24), 30.0f + i);
    EXPECT_EQ(f32At(d, r + 28), -10.0f + i);
  }
  // At these offsets sounding 0 gives 0, the wc_range_samples value 77 and the -45 nominal beam
  // angle.
  EXPECT_EQ(u16At(d, 80 + 36), 0);
  EXPECT_EQ(u16At(d, 80 + 38), 77);
  EXPECT_EQ(f32At(d, 80 + 40), -45.0f);
}

TEST(PingDisplayDatagram, BoundedByTheBufferAndTheBytesHeld) {
  std::vector<char> buffer;
  const std::string big = vhall_writer::write_mrz(mpdPing(2100, 0));
  // 2100 soundings are cut to 2048 records, and the buffer grows to its fixed size.
  EXPECT_EQ(ds::mpd(big.data(), static_cast<uint32_t>(big.size()), buffer).size(), 68 + 44 * 2048);
  EXPECT_EQ(buffer.size(), ds::kMpdBufferSize);

  // A count larger than the records held reads only the records held.
  std::string cut = vhall_writer::write_mrz(mpdPing(10, 0));
  const char* rx = CVhallUtils::getRxInfo(cut.data());
  // The 16-bit field 2 bytes into the rx info is raised to 60000, and still only the 10 records
  // present are read.
  vhall::le::put_u16(&cut[static_cast<size_t>(rx - cut.data()) + 2], 60000);
  EXPECT_EQ(ds::mpd(cut.data(), static_cast<uint32_t>(cut.size()), buffer).size(), 68 + 44 * 10);

  const std::string none = vhall_writer::write_mrz(mpdPing(0, 0));
  // No soundings, or a length of 30 bytes, gives an empty datagram.
  EXPECT_TRUE(ds::mpd(none.data(), static_cast<uint32_t>(none.size()), buffer).isEmpty());
  EXPECT_TRUE(ds::mpd(none.data(), 30, buffer).isEmpty());
}

// ---- sound speed at the transducer

std::string profile(const std::vector<std::pair<float, float>>& samples) { return svp(samples); }

// `previous` goes in and comes out, carrying the negative-depth flag from one call to the next.
float speedAt(const std::string& p, float depth, bool& previous) {
  return mnd::soundSpeedAtTransducer(p.data(), static_cast<uint32_t>(p.size()), depth, previous);
}

// Speeds are linear between samples: 7.5 m lies halfway from 5 to 10 m, giving 1515. Depths past
// the last sample take its speed, and an empty profile gives -99999.
TEST(SoundSpeedAtTransducer, InterpolatesBetweenSamples) {
  const std::string p = profile({{0, 1500}, {5, 1510}, {10, 1520}});
  const struct {
    float depth;
    float speed;
  } cases[] = {{7.5f, 1515.0f}, {4.99995f, 1510.0f}, {20.0f, 1520.0f}, {5.0f, 1510.0f}, {2.5f, 1505.0f}};
  for (const auto& c : cases) {
    bool previous = false;
    EXPECT_FLOAT_EQ(speedAt(p, c.depth, previous), c.speed) << c.depth;
  }
  bool previous = false;
  EXPECT_FLOAT_EQ(speedAt(profile({}), 5.0f, previous), -99999.0f);
  // Shallower than the first sample, which lies deeper than 0.01 m.
  EXPECT_FLOAT_EQ(speedAt(profile({{3, 1490}, {8, 1500}}), 1.0f, previous), 1490.0f);
}

// A negative-depth sample is passed over. A profile ending on one returns that sample's speed and
// sets the flag, and the next ordinary profile clears it. The distributor's version keeps such a
// flag between its own calls.
TEST(SoundSpeedAtTransducer, NegativeDepthsAndTheCarriedFlag) {
  bool previous = false;
  // The negative sample is skipped; the next one becomes the lower speed.
  EXPECT_FLOAT_EQ(speedAt(profile({{-2, 1400}, {5, 1510}, {10, 1520}}), 3.0f, previous), 1510.0f);
  EXPECT_FALSE(previous);
  // A profile that ends on a negative depth: the last sample's speed, and the
  // flag carries into the next call.
  EXPECT_FLOAT_EQ(speedAt(profile({{0, 1500}, {-2, 1400}}), 50.0f, previous), 1400.0f);
  EXPECT_TRUE(previous);
  EXPECT_FLOAT_EQ(speedAt(profile({{0, 1490}, {10, 1510}}), 5.0f, previous), 1500.0f);
  EXPECT_FALSE(previous);
  // Process-wide in the distributor: the same sequence through its own flag.
  CDataDistributor::soundSpeedAtTransducer(QByteArray::fromStdString(profile({{0, 1500}})), 1.0f);
  EXPECT_FLOAT_EQ(
      CDataDistributor::soundSpeedAtTransducer(QByteArray::fromStdString(profile({{-2, 1400}, {5, 1510}})), 3.0f),
      1510.0f);
}

TEST(SoundSpeedAtTransducer, ProfileLongerThanItsBytesIsNotRead) {
  std::string p = profile({{0, 1500}, {5, 1510}, {10, 1520}});
  // The 16-bit field at byte 22, set to 4000, claims more samples than the bytes hold. That
  // profile, like one cut to 20 bytes, gives -99999, and the distributor's version agrees.
  vhall::le::put_u16(&p[22], 4000);
  bool previous = false;
  EXPECT_FLOAT_EQ(speedAt(p, 7.5f, previous), -99999.0f);
  EXPECT_FLOAT_EQ(speedAt(p, 7.5f, previous), CDataDistributor::soundSpeedAtTransducer(QByteArray::fromStdString(p), 7.5f));
  EXPECT_FLOAT_EQ(speedAt(p.substr(0, 20), 7.5f, previous), -99999.0f);
}

}  // namespace
