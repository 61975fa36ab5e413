// Tide lines, predicted tide files and the interpolation in both lists.

#include "TestFiles.h"

#include "vuzoZER_RT/depths/Tide.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <thread>

namespace {

constexpr int64_t kHour = 3600000;

class TideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    realtimeTides.clear();
    predictedTides.clear();
  }
  void TearDown() override {
    realtimeTides.clear();
    predictedTides.clear();
  }
  TempFolder tmp;
};

int64_t key(int32_t date, int32_t time) { return tideTimeMs(date, time, 0); }

TEST_F(TideTest, TimeKeysAreUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(tideTimeMs(19700101, 0, 5), 5);
  EXPECT_EQ(tideTimeMs(20240101, 100000, 0), 1704103200000LL);
  // Hour 24 and minute 60 roll over as calendar arithmetic does.
  EXPECT_EQ(tideTimeMs(20240101, 246000, 0), tideTimeMs(20240102, 10000, 0));
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

struct LineCase {
  const char* line;
  bool accepted;
  int64_t key;  // when accepted
  int32_t cm;
};

TEST_F(TideTest, TideLinesAreCheckedAndKept) {
  const LineCase cases[] = {
      {"$GPTIDE,202401011000,1.00*4A", true, key(20240101, 100000), 100},
      {"$GPTIDE,20240101100030,1.234*00", true, key(20240101, 100030), 123},
      {"$IITIDE,202401012460,0.5*00", true, key(20240102, 10000), 50},  // hour 24, minute 60
      {"$GPTIDE,202401011000,-0.255*00", true, key(20240101, 100000), -26},
      // The floor of the tide as written, not of the nearest double times 100.
      {"$GPTIDE,202401011000,0.29*00", true, key(20240101, 100000), 29},
      {"$GPTIDE,202401011000,0.295*00", true, key(20240101, 100000), 29},
      {"$GPTIDE,202401011000,-0.29*00", true, key(20240101, 100000), -29},
      {"$GPTIDE,202401011000,-0.291*00", true, key(20240101, 100000), -30},
      {"$GPTIDE,202401011000,1.9999999999999999*00", true, key(20240101, 100000), 199},
      {"$GPTIDE,202401011000,29e-2*00", true, key(20240101, 100000), 29},
      {"$GPTIDE,202401011000,0.0057e2*00", true, key(20240101, 100000), 57},
      {"$GPTIDE,202401011000,2.9E+1*00", true, key(20240101, 100000), 2900},
      {"$GPTIDE,202401011000,-0.00*00", true, key(20240101, 100000), 0},
      {"$GPTIDE,202401011000,+2*00", true, key(20240101, 100000), 200},
      {"$GPTIDE,2024010110001,1.0*00", false, 0, 0},   // 13 characters
      {"$GPTIDE,20240101ab00,1.0*00", false, 0, 0},    // not all digits
      {"$GPTIDE,2024-1-11000,1.0*00", false, 0, 0},    // not all digits
      {"$GPTIDE,202401011000,abc*00", false, 0, 0},    // tide not numeric
      {"$GPTIDE,202401011000,1.5x*00", false, 0, 0},   // tide not numeric
      {"$GPTIDE,202401011000,*00", false, 0, 0},       // empty tide
      {"$GPTIDE,202401011000,1.0", false, 0, 0},       // no '*'
      {"GPTIDE,202401011000,1.0*00", false, 0, 0},     // no '$'
      {"$GPXTE,202401011000,1.0*00", false, 0, 0},     // not TIDE
      {"$GPTIDE,202413011000,1.0*00", false, 0, 0},    // month 13
      {"$GPTIDE,196912311000,1.0*00", false, 0, 0},    // before 1970
      {"$GPTIDE,202401012561,1.0*00", false, 0, 0},    // hour 25
      {"$GPTIDE,202401001000,1.0*00", false, 0, 0},    // day 0
      {"$GPTIDEXXXXXXXXXXXXXXXX,202401011000,1.0*00", false, 0, 0},  // first ',' too far
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    realtimeTides.clear();
    EXPECT_EQ(parseTideSentence(c.line, nullptr), c.accepted ? 0 : -1);
    std::lock_guard<std::mutex> lock(realtimeTides.mutex());
    if (c.accepted) {
      ASSERT_NE(realtimeTides.first, nullptr);
      EXPECT_EQ(realtimeTides.first->timeMs, c.key);
      EXPECT_EQ(realtimeTides.first->tideCm, c.cm);
      EXPECT_EQ(realtimeTides.first, realtimeTides.last);
    } else {
      EXPECT_EQ(realtimeTides.first, nullptr);
    }
  }
}

TEST_F(TideTest, AcceptedLinesAreLoggedUnderAHeading) {
  const std::string log = tmp.file("realtimetide.tide");
  EXPECT_EQ(parseTideSentence("$GPTIDE,202401011000,1*00", log.c_str()), 0);
  EXPECT_EQ(parseTideSentence("$GPTIDE,bad,1*00", log.c_str()), -1);
  EXPECT_EQ(parseTideSentence("$GPTIDE,20240101103005,-2.346*00", log.c_str()), 0);
  EXPECT_EQ(readText(log), "( Tide )\n20240101100000 1.00\n20240101103005 -2.35\n");
  // An unwritable log does not stop the record.
  EXPECT_EQ(parseTideSentence("$GPTIDE,202401011100,1*00", "/nonexistent/dir/realtimetide.tide"), 0);
  EXPECT_EQ(realtimeTides.size(), 3);
}

// Every two-decimal tide from -5.00 m to 5.00 m, in tide lines and in a
// predicted tide file, keeps its centimetres (0.29 m is 29 cm, not 28).
TEST_F(TideTest, TwoDecimalTidesKeepTheirCentimetres) {
  std::string file = "Predicted tide\n";
  for (int cm = -500; cm <= 500; ++cm) {
    char metres[16];
    std::snprintf(metres, sizeof metres, "%s%d.%02d", cm < 0 ? "-" : "", std::abs(cm) / 100, std::abs(cm) % 100);
    realtimeTides.clear();
    ASSERT_EQ(parseTideSentence(std::string("$GPTIDE,202401011000,") + metres + "*00", nullptr), 0) << metres;
    int32_t got = 0;
    ASSERT_EQ(tideFromRealtime(20240101, 100000, got), 0);
    EXPECT_EQ(got, cm) << metres;
    char line[64];
    std::snprintf(line, sizeof line, "2024010110%02d%02d %s\n", (cm + 500) / 60 % 60, (cm + 500) % 60, metres);
    file += line;
  }
  realtimeTides.clear();
  ASSERT_EQ(readPredictedTide(tmp.write("predictedtide.tide", file).c_str()), 0);
  std::lock_guard<std::mutex> lock(predictedTides.mutex());
  int32_t cm = -500;
  for (const CTideRec* r = predictedTides.first; r != nullptr; r = r->next) EXPECT_EQ(r->tideCm, cm++);
  EXPECT_EQ(cm, 501);
}

// Where the line between two records crosses a whole centimetre at a whole
// second, the ping there gets that centimetre exactly, at the records too.
TEST_F(TideTest, WholeCentimetrePointsOfTheLineAreExact) {
  const int64_t t0 = key(20240101, 100000);
  int wrong = 0;
  int points = 0;
  for (const int64_t gap : {int64_t{5 * 60000}, int64_t{30 * 60000}, 2 * kHour}) {
    for (int32_t c1 = -120; c1 <= 120; c1 += 7) {
      for (int32_t delta = -40; delta <= 40; ++delta) {
        if (delta == 0) continue;
        realtimeTides.clear();
        realtimeTides.add(t0, c1);
        realtimeTides.add(t0 + gap, c1 + delta);
        realtimeTides.add(t0 + 2 * gap, 0);  // the record at t0 + gap ends the first pair
        std::lock_guard<std::mutex> lock(realtimeTides.mutex());
        const int32_t steps = std::abs(delta);
        for (int32_t j = 0; j <= steps; ++j) {
          if (j * gap % steps != 0 || j * gap / steps % 1000 != 0) continue;  // not at a whole second
          const int32_t expected = c1 + (delta > 0 ? j : -j);
          int32_t cm = 0;
          ++points;
          if (interpolateTide(t0 + j * gap / steps, realtimeTides, cm) != 0 || cm != expected) {
            if (++wrong <= 5) ADD_FAILURE() << "records " << c1 << " and " << c1 + delta << " cm " << gap
                                            << " ms apart: " << cm << " cm at the point of " << expected;
          }
        }
      }
    }
  }
  EXPECT_GT(points, 10000);
  EXPECT_EQ(wrong, 0);
}

struct InterpCase {
  const char* what;
  int64_t offset;  // from the first record
  int expectResult;
  int32_t cm;
};

TEST_F(TideTest, InterpolationBridgesGapsUpToTwoHours) {
  // 10:00 1.00 m, 10:30 2.00 m, then 13:30 3.00 m (a 3-hour gap).
  const int64_t t0 = key(20240101, 100000);
  realtimeTides.add(t0, 100);
  realtimeTides.add(t0 + kHour / 2, 200);
  realtimeTides.add(t0 + 7 * kHour / 2, 300);
  const InterpCase cases[] = {
      {"half-way", kHour / 4, 0, 150},
      {"at a record", kHour / 2, 0, 200},
      {"one third", kHour / 6, 0, 133},
      {"1 h into the 3 h gap", kHour / 2 + kHour, 0, 200},
      {"2.5 h into the 3 h gap", kHour / 2 + 5 * kHour / 2, 0, 300},
      {"1.5 h into the 3 h gap", kHour / 2 + 3 * kHour / 2, 0, 200},
      {"2 h before the first", -2 * kHour, 0, 100},
      {"2 h 1 ms before the first", -2 * kHour - 1, kNoTideValue, 0},
      {"2 h after the last", 7 * kHour / 2 + 2 * kHour, 0, 300},
      {"2 h 1 ms after the last", 7 * kHour / 2 + 2 * kHour + 1, kNoTideValue, 0},
      {"back to half-way (cursor ahead)", kHour / 4, 0, 150},
  };
  for (const InterpCase& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t cm = -1;
    std::lock_guard<std::mutex> lock(realtimeTides.mutex());
    EXPECT_EQ(interpolateTide(t0 + c.offset, realtimeTides, cm), c.expectResult);
    if (c.expectResult == 0) {
      EXPECT_EQ(cm, c.cm);
    }
  }
}

// A predicted tide file found by fuzzing: at 23:40:39 (the record written as
// 22:99:99, 1.10 m), 6038 s after 0.00 m at 22:00:01, the value came out 1 cm
// short in floating point. A time of a record gives its value, and between two
// records the value is the exact floor of the line.
TEST_F(TideTest, RecordTimeGivesTheRecordsValue) {
  const std::string file = tmp.write("predictedtide.tide",
                                     "Pred~cted tide, Oslo\n00001433478272 1.20\n202311142200010 .35\n"
                                     "20231114229999 1.10\n20231115000000 0.85\n");
  ASSERT_EQ(readPredictedTide(file.c_str()), 0);
  const int64_t t1 = key(20231114, 220001);
  const int64_t t2 = key(20231114, 234039);
  std::lock_guard<std::mutex> lock(predictedTides.mutex());
  const struct {
    int64_t at;
    int32_t cm;
  } cases[] = {{t2, 110}, {t1, 0}, {t1 + 1, 0}, {t2 - 1, 109}, {t1 + 3019000, 55}, {t1 + 3018999, 54}};
  for (const auto& c : cases) {
    int32_t cm = -1;
    ASSERT_EQ(interpolateTide(c.at, predictedTides, cm), 0);
    EXPECT_EQ(cm, c.cm) << c.at - t1;
  }
}

// A predicted tide file found by fuzzing: two records at 03:10:08 (310080 m
// and 0.4 m). After a look-up at 04:00 had left the cursor on the second of
// them (and one far before the first record the cache empty), a look-up at
// 03:10:08 gave 0.4 m where a first look-up gives 310080 m: the value must not
// depend on the look-ups before it.
TEST_F(TideTest, SharedRecordTimeGivesOneValueWhateverCameBefore) {
  const std::string file = tmp.write("predictedtide.tide",
                                     "g\n2024010101241030000 0.40\n20240101031008310080 0.4\n"
                                     "202401010935000000 0.40\n2024010103100800.4\x15" "1010\n");
  ASSERT_EQ(readPredictedTide(file.c_str()), 0);
  std::lock_guard<std::mutex> lock(predictedTides.mutex());
  int32_t first = 0, again = 0, after = 0;
  ASSERT_EQ(interpolateTide(key(20240101, 31008), predictedTides, first), 0);
  EXPECT_EQ(first, 31008000);
  ASSERT_EQ(interpolateTide(key(20240101, 40000), predictedTides, after), 0);  // 50 min after: the second record
  EXPECT_EQ(after, 40);
  ASSERT_EQ(interpolateTide(key(20231231, 120000), predictedTides, after), kNoTideValue);
  ASSERT_EQ(interpolateTide(key(20240101, 31008), predictedTides, again), 0);
  EXPECT_EQ(again, first);
}

TEST_F(TideTest, RecordsAddedOutOfOrderAreKeptInTime) {
  const int64_t t0 = key(20240101, 100000);
  int32_t cm = 0;
  realtimeTides.add(t0 + kHour, 300);
  realtimeTides.add(t0, 100);
  {
    std::lock_guard<std::mutex> lock(realtimeTides.mutex());
    ASSERT_EQ(interpolateTide(t0 + kHour / 2, realtimeTides, cm), 0);  // cached
  }
  EXPECT_EQ(cm, 200);
  realtimeTides.add(t0 + kHour / 2, 1000);  // a late line in the middle: the cache goes
  std::lock_guard<std::mutex> lock(realtimeTides.mutex());
  EXPECT_EQ(interpolateTide(t0 + kHour / 2, realtimeTides, cm), 0);
  EXPECT_EQ(cm, 1000);
  EXPECT_EQ(interpolateTide(t0 + kHour / 4, realtimeTides, cm), 0);
  EXPECT_EQ(cm, 550);
  int64_t prev = INT64_MIN;
  for (const CTideRec* r = realtimeTides.first; r != nullptr; r = r->next) {
    EXPECT_LE(prev, r->timeMs);
    prev = r->timeMs;
  }
}

TEST_F(TideTest, PredictedFileReplacesTheListAndSkipsBadLines) {
  const std::string file = tmp.write("predictedtide.tide",
                                     "Predicted tide\n"
                                     "20240101100000 1.00\n"
                                     "garbage line\n"
                                     "20240101110000\n"
                                     "\n"
                                     "20240101120000 3.00\r\n");
  ASSERT_EQ(readPredictedTide(file.c_str()), 0);
  EXPECT_EQ(predictedTides.size(), 2);
  int32_t cm = 0;
  EXPECT_EQ(tideFromPredicted(20240101, 110000, cm), 0);
  EXPECT_EQ(cm, 200);

  // A missing file leaves the list as it was.
  EXPECT_EQ(readPredictedTide(tmp.file("missing.tide").c_str()), -1);
  EXPECT_EQ(predictedTides.size(), 2);

  // Reloading resets cursor and cache: the next look-ups use the new records only.
  const std::string second = tmp.write("second.tide", "x\n20240101100000 5.00\n20240101120000 7.00\n");
  ASSERT_EQ(readPredictedTide(second.c_str()), 0);
  EXPECT_EQ(tideFromPredicted(20240101, 110000, cm), 0);
  EXPECT_EQ(cm, 600);
  {
    std::lock_guard<std::mutex> lock(predictedTides.mutex());
    EXPECT_EQ(predictedTides.cursor, predictedTides.first);
  }
}

TEST_F(TideTest, RealtimeValueFirstThenPredicted) {
  // Predicted tide all day, real-time only around 10:00.
  const std::string file =
      tmp.write("predictedtide.tide",
                "h\n20240101080000 4.00\n20240101100000 4.00\n20240101120000 4.00\n20240101140000 4.00\n"
                "20240101160000 4.00\n20240101180000 4.00\n");
  ASSERT_EQ(readPredictedTide(file.c_str()), 0);
  int32_t cm = 0;
  EXPECT_EQ(tideForTime(20240101, 101500, cm), 0);
  EXPECT_EQ(cm, 400);  // only predicted so far

  ASSERT_EQ(parseTideSentence("$GPTIDE,202401011000,1.00*00", nullptr), 0);
  ASSERT_EQ(parseTideSentence("$GPTIDE,202401011030,2.00*00", nullptr), 0);
  EXPECT_EQ(tideForTime(20240101, 101500, cm), 0);
  EXPECT_EQ(cm, 150);  // real-time wins
  EXPECT_EQ(tideForTime(20240101, 160000, cm), 0);
  EXPECT_EQ(cm, 400);  // real-time has no value: predicted

  predictedTides.clear();
  EXPECT_EQ(tideForTime(20240101, 160000, cm), kNoTideValue);
  EXPECT_EQ(tideFromRealtime(20240101, 101500, cm), 0);
  EXPECT_EQ(cm, 150);
}

TEST_F(TideTest, ReloadWhileReading) {
  // Readers on one thread, reloads and new lines on another: every access is
  // under the list locks (AddressSanitizer reports a freed record at once).
  const std::string a = tmp.write("a.tide", "h\n20240101100000 1.00\n20240101110000 2.00\n");
  const std::string b = tmp.write("b.tide", "h\n20240101100000 3.00\n20240101103000 3.50\n20240101110000 4.00\n");
  ASSERT_EQ(readPredictedTide(a.c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    int32_t cm = 0;
    int n = 0;
    while (!stop.load()) {
      tideForTime(20240101, 100000 + (n++ % 60) * 100, cm);
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(readPredictedTide((i % 2 ? a : b).c_str()), 0);
    parseTideSentence("$GPTIDE,20240101" + std::to_string(100000 + (i % 60) * 100) + ",1.0*00", nullptr);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(realtimeTides.size(), 200);
}

}  // namespace
