// The ping position calculator: the position and course between two fixes,
// the refusals, the release pass and the ageing of waiting pings.

#include "TestSupport.h"

#include "vuzoZER_RT/pingpos/CalcPingPos.h"
#include "vuzoZER_RT/geodesy/CommonUtils.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/le_bytes.h>
#include <vhall_writer/vhall_writer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using pingpos_test::LogCapture;

// Datagram times are in nanoseconds, so one second is 1e9, and every test time is built as a
// multiple or fraction of it.
constexpr std::int64_t kSecond = 1000000000LL;

// Copies the writer's byte string into a QByteArray of the same length, the form the calculator
// takes.
QByteArray bytes(const std::string& s) { return QByteArray(s.data(), static_cast<int>(s.size())); }

// Builds a position datagram tagged #SPO at the given time. The default status 1 has bit 0 set,
// which the queueing test shows a fix needs in order to be accepted.
QByteArray fix(std::int64_t timeNs, double lat, double lon, std::uint16_t status = 1) {
  vhall_writer::spo_fields f;
  f.sensor_status = status;
  f.latitude_deg = lat;
  f.longitude_deg = lon;
  f.text = "$GPGGA";
  return bytes(vhall_writer::write_spo(vhall_writer::make_header("#SPO", timeNs), f));
}

// Builds a ping that carries its own position of 1.0, 2.0. Those values stay in any ping whose
// position is not rewritten, which lets tests tell unchanged pings apart.
QByteArray ping(std::uint16_t counter, std::int64_t timeNs, std::size_t soundings = 4, std::size_t samples = 2,
                std::uint8_t latLongInfo = 0) {
  vhall_writer::synthetic_ping p;
  p.time_ns = timeNs;
  p.ping_counter = counter;
  p.num_soundings = soundings;
  p.samples_per_sounding = samples;
  p.latitude_deg = 1.0;
  p.longitude_deg = 2.0;
  vhall_writer::mrz_datagram m = vhall_writer::synthetic_mrz(p);
  m.lat_long_info = latLongInfo;
  return bytes(vhall_writer::write_mrz(m));
}

// A ping longer than the release limit.
QByteArray longPing(std::uint16_t counter, std::int64_t timeNs) { return ping(counter, timeNs, 1000, 400); }

// Fields read back from a released ping. The tests expect latLongInfo to be 2 after interpolation,
// 1 when the ping already had a position and 0 when it is passed on unprocessed.
struct PingPosition {
  int latLongInfo;
  int positionSensorStatus;
  double latitude;
  double longitude;
};
// Reads the fields as little-endian values at fixed offsets inside the ping info block that
// getPingInfo locates.
PingPosition positionOf(const QByteArray& mrz) {
  const char* info = CVhallUtils::getPingInfo(mrz.constData());
  return {vhall::le::u8(info + 120), vhall::le::u8(info + 121), vhall::le::f64(info + 124),
          vhall::le::f64(info + 132)};
}
// Reads the ping counter at a fixed offset; tests use it to identify released pings and their
// order.
int counterOf(const QByteArray& mrz) { return vhall::le::u16(mrz.constData() + 26); }

class CalcPingPosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every released datagram is recorded in order. The reported length must match the bytes, and
    // the queue size is bounded even while the signal is being handled.
    QObject::connect(&calc, &CCalcPingPos::processFinished, [this](const QByteArray& d, int length) {
      EXPECT_EQ(length, d.size());
      released.push_back(d);
      // A receiver may call back into the calculator.
      EXPECT_LE(calc.queuedPings(), 100u);
    });
  }
  // Passes the fixture's out values to calcPingPos, which returns 0 on success and -1 on refusal.
  int calc3(const QByteArray& p, const QByteArray& before, const QByteArray& after) {
    return calc.calcPingPos(p, before, after, &lat, &lon, &heading);
  }
  std::vector<int> releasedCounters() const {
    std::vector<int> out;
    for (const auto& d : released) out.push_back(counterOf(d));
    return out;
  }

  // Captures the calculator's log so that tests can compare exact messages at each level.
  LogCapture log{"CCalcPingPos"};
  CCalcPingPos calc;
  std::vector<QByteArray> released;
  // -1 is a sentinel: a refusal must leave all three out values untouched.
  double lat = -1;
  double lon = -1;
  double heading = -1;
};

TEST_F(CalcPingPosTest, PositionIsWeightedByTimeBetweenTheFixes) {
  const QByteArray first = fix(1 * kSecond, 59.0, 10.0);
  const QByteArray second = fix(2 * kSecond, 59.4, 10.8);
  // Worked example: the ping at 1.25 s lies a quarter of the way from the 1 s fix to the 2 s fix.
  // Latitude is therefore 44.25 + 14.85 = 59.1, and longitude is 7.5 + 2.7 = 10.2.
  ASSERT_EQ(calc3(ping(1, kSecond + kSecond / 4), first, second), 0);
  EXPECT_DOUBLE_EQ(lat, 0.75 * 59.0 + 0.25 * 59.4);
  EXPECT_DOUBLE_EQ(lon, 0.75 * 10.0 + 0.25 * 10.8);

  // At the time of a fix, the ping gets that fix's position.
  ASSERT_EQ(calc3(ping(1, kSecond), first, second), 0);
  EXPECT_EQ(lat, 59.0);
  EXPECT_EQ(lon, 10.0);
  ASSERT_EQ(calc3(ping(1, 2 * kSecond), first, second), 0);
  EXPECT_EQ(lat, 59.4);
  EXPECT_EQ(lon, 10.8);
  // Successful calculations log no warnings.
  EXPECT_TRUE(log.texts(log4cplus::WARN_LOG_LEVEL).empty());
}

TEST_F(CalcPingPosTest, LongitudeTakesTheShortWayAcrossTheAntimeridian) {
  // The fixes are 0.2 degrees apart going east across 180. A quarter of that step from 179.9 gives
  // 179.95, and the course is due east.
  ASSERT_EQ(calc3(ping(1, kSecond + kSecond / 4), fix(kSecond, -20.0, 179.9), fix(2 * kSecond, -20.0, -179.9)), 0);
  EXPECT_NEAR(lon, 179.95, 1e-9);  // straight interpolation gives 89.95
  EXPECT_DOUBLE_EQ(lat, -20.0);
  EXPECT_NEAR(heading, 90.0, 1e-9);

  // Swapping the fixes moves west across 180: -179.9 minus 0.05 gives -179.95, with a course of
  // 270.
  ASSERT_EQ(calc3(ping(1, kSecond + kSecond / 4), fix(kSecond, -20.0, -179.9), fix(2 * kSecond, -20.0, 179.9)), 0);
  EXPECT_NEAR(lon, -179.95, 1e-9);
  EXPECT_NEAR(heading, 270.0, 1e-9);
}

TEST_F(CalcPingPosTest, CourseFromTheFixBeforeToTheFixAfter) {
  const double latBefore = 59.0;
  const double lonBefore = 10.0;
  double latScale = 0;
  double lonScale = 0;
  // Gets the metres per degree of latitude and of longitude at 59 degrees on the WGS84 ellipsoid,
  // so the north-east case can use equal metric steps.
  DegreeScaleAtLatitude(latBefore, 0, kWgs84A, kWgs84InvF, latScale, lonScale);
  const double dLat = 0.001;
  // Scaling dLat by the ratio of metres per degree makes the east step as long as the north step,
  // so the course comes out at exactly 45.
  const double dLonSameDistance = dLat * latScale / lonScale;
  struct Case {
    const char* name;
    double latAfter;
    double lonAfter;
    double heading;
  };
  // Due north is expected as 360, not 0, and two fixes at the same place give 90.
  const Case cases[] = {
      {"north-east, equal metric differences", latBefore + dLat, lonBefore + dLonSameDistance, 45.0},
      {"due north", latBefore + dLat, lonBefore, 360.0},
      {"the same place", latBefore, lonBefore, 90.0},
      {"due south", latBefore - dLat, lonBefore, 180.0},
      {"due west", latBefore, lonBefore - dLat, 270.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(calc3(ping(1, kSecond + kSecond / 2), fix(kSecond, latBefore, lonBefore),
                    fix(2 * kSecond, c.latAfter, c.lonAfter)),
              0);
    EXPECT_NEAR(heading, c.heading, 1e-9);
  }
}

// Each refusal returns -1, leaves the out values unchanged, and logs exactly the listed warning,
// or no warning at all.
TEST_F(CalcPingPosTest, RefusalsLeaveTheOutValuesAndSayWhy) {
  const QByteArray p = ping(1, kSecond + kSecond / 2);
  const QByteArray before = fix(kSecond, 59.0, 10.0);
  const QByteArray after = fix(2 * kSecond, 59.1, 10.1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    QByteArray ping;
    QByteArray before;
    QByteArray after;
    std::string warning;  // empty: refused without a message
  };
  // The second fix 11 s after the first, and the ping 28 s after the second fix, both exceed the
  // default gap limit. These refusals log nothing.
  const Case cases[] = {
      {"before later than after", p, after, before, "formPosTime > toPosTime"},
      {"ping time 0", ping(1, 0), before, after, "Invalid time"},
      {"fix time 0", p, fix(0, 59.0, 10.0), after, "Invalid time"},
      {"a ping as the fix", p, before, ping(2, 2 * kSecond), "Invalid pos-datagram"},
      {"latitude before NaN", p, fix(kSecond, nan, 10.0), after, "Pos-datagram is NaN"},
      {"longitude after NaN", p, before, fix(2 * kSecond, 59.1, nan), "Pos-datagram is NaN"},
      {"truncated ping", p.left(10), before, after, "Bad input."},
      {"fixes farther apart than the gap limit", p, before, fix(12 * kSecond, 59.1, 10.1), ""},
      {"ping farther than the gap limit from a fix", ping(1, 30 * kSecond), before, after, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The sentinels are reset for each case so that a write by an earlier case cannot hide a write
    // by this one.
    lat = lon = heading = -1;
    EXPECT_EQ(calc3(c.ping, c.before, c.after), -1);
    EXPECT_EQ(lat, -1);
    EXPECT_EQ(lon, -1);
    EXPECT_EQ(heading, -1);
    const auto warnings = log.texts(log4cplus::WARN_LOG_LEVEL);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
  }
  log.clear();
  // A null out pointer is refused as bad input, just like a truncated ping.
  EXPECT_EQ(calc.calcPingPos(p, before, after, &lat, nullptr, &heading), -1);
  EXPECT_EQ(log.texts(log4cplus::WARN_LOG_LEVEL), std::vector<std::string>{"Bad input."});
}

TEST_F(CalcPingPosTest, QueueingKeepsTheFirstOfAKeyAndOnlyUsableFixes) {
  // addDatagram returns true when it queues a datagram and false when it refuses one.
  EXPECT_TRUE(calc.addDatagram(ping(1, kSecond)));
  EXPECT_FALSE(calc.addDatagram(ping(1, 2 * kSecond)));  // same ping counter and fan
  EXPECT_TRUE(calc.addDatagram(fix(kSecond, 1, 2)));
  EXPECT_FALSE(calc.addDatagram(fix(kSecond, 3, 4)));     // same time
  EXPECT_FALSE(calc.addDatagram(fix(2 * kSecond, 3, 4, 0)));  // status bit 0 clear
  EXPECT_EQ(calc.queuedPings(), 1u);
  EXPECT_EQ(calc.queuedFixes(), 1u);
  // Neither accepting a datagram nor refusing a duplicate logs anything.
  EXPECT_TRUE(log.events().empty());

  // Damaged datagrams are logged and refused.
  const QByteArray whole = ping(2, kSecond);
  QByteArray lying = whole;
  lying[0] = static_cast<char>(lying[0] + 4);  // length larger than the bytes held
  // The fix is cut to 40 bytes. Writing 40 at its start and into its last four bytes makes the
  // declared length agree with the bytes held.
  QByteArray shortFix = fix(kSecond * 3, 1, 2).left(40);
  vhall::le::put_u32(shortFix.data(), 40);
  vhall::le::put_u32(shortFix.data() + 36, 40);
  // The damaged forms are a truncated ping, a ping claiming more bytes than it holds, a too-short
  // fix and a bare four-byte tag. Each is refused with exactly one warning and leaves both queues
  // as they were.
  for (const QByteArray& bad : {whole.left(whole.size() - 8), lying, shortFix, QByteArray("#MRZ")}) {
    log.clear();
    EXPECT_FALSE(calc.addDatagram(bad));
    EXPECT_EQ(log.texts(log4cplus::WARN_LOG_LEVEL).size(), 1u);
  }
  EXPECT_EQ(calc.queuedPings(), 1u);
  EXPECT_EQ(calc.queuedFixes(), 1u);
}

TEST_F(CalcPingPosTest, PassReleasesPingsBetweenFixesWithTheirPositionWritten) {
  calc.addDatagram(fix(1 * kSecond, 59.0, 10.0));
  calc.addDatagram(fix(2 * kSecond, 59.4, 10.8));
  calc.addDatagram(ping(7, kSecond + kSecond / 4));
  // The last argument sets latLongInfo to 1, so the pass keeps this ping's own position.
  calc.addDatagram(ping(8, kSecond + kSecond / 2, 4, 2, 1));  // has a position of its own already
  calc.doInterpol2();

  // Both pings lie between the fixes and are released in queue order.
  ASSERT_EQ(releasedCounters(), (std::vector<int>{7, 8}));
  const PingPosition seven = positionOf(released[0]);
  EXPECT_EQ(seven.latLongInfo, 2);
  EXPECT_DOUBLE_EQ(seven.latitude, 0.75 * 59.0 + 0.25 * 59.4);
  EXPECT_DOUBLE_EQ(seven.longitude, 0.75 * 10.0 + 0.25 * 10.8);
  const PingPosition eight = positionOf(released[1]);
  EXPECT_EQ(eight.latLongInfo, 1);
  EXPECT_EQ(eight.latitude, 1.0);
  EXPECT_EQ(eight.longitude, 2.0);
  // Apart from the position the bytes are those queued.
  QByteArray expected = ping(7, kSecond + kSecond / 4);
  const int infoOffset = static_cast<int>(CVhallUtils::getPingInfo(expected.constData()) - expected.constData());
  expected.replace(infoOffset + 120, 1, released[0].mid(infoOffset + 120, 1));
  expected.replace(infoOffset + 124, 16, released[0].mid(infoOffset + 124, 16));
  EXPECT_EQ(released[0], expected);

  // lastReleasedTime is the time of the latest released ping, 1.5 s. The queue is then empty, so a
  // second pass releases nothing.
  EXPECT_EQ(calc.lastReleasedTime(), static_cast<quint64>(kSecond + kSecond / 2));
  EXPECT_EQ(calc.queuedPings(), 0u);
  calc.doInterpol2();
  EXPECT_EQ(released.size(), 2u);
}

TEST_F(CalcPingPosTest, PingWithoutFixBeforeGoesOnUnchangedAndWithoutFixAfterWaits) {
  calc.addDatagram(fix(2 * kSecond, 59.0, 10.0));
  calc.addDatagram(fix(3 * kSecond, 59.4, 10.8));
  calc.addDatagram(ping(3, kSecond));          // before every fix
  calc.addDatagram(ping(4, 4 * kSecond));      // after every fix
  // Five passes show that the waiting ping is retried on each pass, with one debug message each
  // time, rather than dropped.
  for (int pass = 0; pass < 5; ++pass) calc.doInterpol2();

  ASSERT_EQ(releasedCounters(), std::vector<int>{3});
  EXPECT_EQ(positionOf(released[0]).latLongInfo, 0);
  // A ping passed on for lack of an earlier fix does not advance lastReleasedTime, which stays 0.
  EXPECT_EQ(calc.lastReleasedTime(), 0u);
  EXPECT_EQ(log.texts(log4cplus::WARN_LOG_LEVEL),
            std::vector<std::string>{"Could not find older pos for 3. Storing unprocessed"});
  EXPECT_EQ(log.texts(log4cplus::DEBUG_LOG_LEVEL),
            std::vector<std::string>(5, "Could not find newer pos for 4"));
  EXPECT_EQ(calc.queuedPings(), 1u);

  // Within the age limit it stays; beyond it, it goes on unprocessed.
  log.clear();
  // The waiting ping is at 4 s, so at 14 s it is exactly 10 s old and checkBuffers keeps it.
  calc.checkBuffers(4 * kSecond + 10 * kSecond);
  EXPECT_EQ(calc.queuedPings(), 1u);
  // One nanosecond past the 10 s age, the ping is released unprocessed, with sensor status 3 and
  // no position written.
  calc.freeDepthBuff(4 * kSecond + 10 * kSecond + 1);
  ASSERT_EQ(releasedCounters(), (std::vector<int>{3, 4}));
  EXPECT_EQ(positionOf(released[1]).positionSensorStatus, 3);
  EXPECT_EQ(positionOf(released[1]).latLongInfo, 0);
  EXPECT_EQ(log.texts(log4cplus::INFO_LOG_LEVEL), std::vector<std::string>{"Store unprocessed depth 4/0"});
  EXPECT_EQ(calc.queuedPings(), 0u);
}

TEST_F(CalcPingPosTest, FailedInterpolationGoesOnUnchanged) {
  // A gap limit of 1 s makes the 2 s spacing of the fixes too wide, so calcPingPos fails for ping
  // 5.
  calc.setGapLimitSeconds(1);
  calc.addDatagram(fix(1 * kSecond, 59.0, 10.0));
  calc.addDatagram(fix(3 * kSecond, 59.4, 10.8));  // 2 s apart
  calc.addDatagram(ping(5, 2 * kSecond));
  calc.doInterpol2();
  ASSERT_EQ(releasedCounters(), std::vector<int>{5});
  EXPECT_EQ(positionOf(released[0]).latLongInfo, 0);
  EXPECT_EQ(positionOf(released[0]).latitude, 1.0);
  EXPECT_EQ(log.texts(log4cplus::WARN_LOG_LEVEL), std::vector<std::string>{"WARNING - ccalcPingPos failed 5/0"});
  // Unlike a ping with no earlier fix, a ping whose interpolation failed still advances
  // lastReleasedTime, here to its time of 2 s.
  EXPECT_EQ(calc.lastReleasedTime(), static_cast<quint64>(2 * kSecond));
}

TEST_F(CalcPingPosTest, OverlongPingIsNeverHandedOnAndNothingIsHandedOnTwice) {
  calc.addDatagram(fix(2 * kSecond, 59.0, 10.0));
  calc.addDatagram(fix(3 * kSecond, 59.4, 10.8));
  // Ping 3 shares ping 1's time but has a different counter, so it is queued as well.
  calc.addDatagram(ping(1, 2 * kSecond + kSecond / 2));
  calc.addDatagram(longPing(2, kSecond));  // no fix before: the pass ends here
  calc.addDatagram(ping(3, 2 * kSecond + kSecond / 2));
  ASSERT_EQ(calc.queuedPings(), 3u);

  // The first pass releases ping 1 and stops at the long ping. The second pass gets no further and
  // releases nothing twice.
  calc.doInterpol2();
  EXPECT_EQ(releasedCounters(), std::vector<int>{1});
  calc.doInterpol2();
  EXPECT_EQ(releasedCounters(), std::vector<int>{1});
  EXPECT_EQ(calc.queuedPings(), 2u);

  // Ageing removes the long ping without handing it on; the pass then reaches the rest.
  log.clear();
  // The long ping is at 1 s, so 10 s plus one nanosecond later it has aged out. It is removed with
  // a warning instead of being released.
  calc.freeDepthBuff(kSecond + 10 * kSecond + 1);
  EXPECT_EQ(log.texts(log4cplus::WARN_LOG_LEVEL), std::vector<std::string>{"Message is too large"});
  calc.doInterpol2();
  EXPECT_EQ(releasedCounters(), (std::vector<int>{1, 3}));
  EXPECT_EQ(calc.queuedPings(), 0u);
}

TEST_F(CalcPingPosTest, OverlongPingBetweenFixesStaysAndThePassGoesOn) {
  calc.addDatagram(fix(1 * kSecond, 59.0, 10.0));
  calc.addDatagram(fix(2 * kSecond, 59.4, 10.8));
  // A ping of 1000 soundings with 400 samples each exceeds the release limit. Lying between fixes,
  // it is kept with a warning while ping 2 behind it is released.
  calc.addDatagram(longPing(1, kSecond + kSecond / 2));
  calc.addDatagram(ping(2, kSecond + kSecond / 2));
  calc.doInterpol2();
  EXPECT_EQ(releasedCounters(), std::vector<int>{2});
  EXPECT_EQ(log.texts(log4cplus::WARN_LOG_LEVEL), std::vector<std::string>{"Message is too large"});
  EXPECT_EQ(calc.queuedPings(), 1u);
}

TEST_F(CalcPingPosTest, CheckBuffersKeepsFixesWithinTenSecondsEitherWay) {
  const std::int64_t t = 100 * kSecond;
  // The fixes sit one nanosecond outside and exactly at 10 s either side of t. The limits are
  // inclusive, so three fixes remain.
  for (const std::int64_t at : {t - 10 * kSecond - 1, t - 10 * kSecond, t, t + 10 * kSecond, t + 10 * kSecond + 1}) {
    ASSERT_TRUE(calc.addDatagram(fix(at, 59.0, 10.0)));
  }
  calc.checkBuffers(t);
  EXPECT_EQ(calc.queuedFixes(), 3u);
}

TEST_F(CalcPingPosTest, DoInterpolDoesNothing) {
  calc.addDatagram(fix(1 * kSecond, 59.0, 10.0));
  calc.addDatagram(fix(2 * kSecond, 59.4, 10.8));
  calc.addDatagram(ping(1, kSecond + kSecond / 2));
  // doInterpol leaves the queued ping in place and releases nothing, even though the ping lies
  // between two fixes.
  calc.doInterpol();
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(calc.queuedPings(), 1u);
}

}  // namespace
