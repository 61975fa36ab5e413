// Corridor control: route sentences (APB, XTE) to the controller telegram on
// 127.0.0.1:14002 and the status lines on 4811, with the settings as tokens in
// a test survey database. Runs in a network namespace of its own (see
// StatusSentencesTest.cpp).

#include "SentencesTestSupport.h"
#include "vuzoZER_RT/common/NumberText.h"

#include <netpeers/netpeers.h>
#include <netpeers/test_support.h>

#include <log_capture/log_capture.h>

#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <chrono>
#include <cstdio>

using namespace std::chrono_literals;
using namespace sentences_test;

namespace {

// "$" + body + "*" + two upper-case hex digits.
std::string nmea(const std::string& body) {
  int sum = 0;
  for (char c : body) sum ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", sum);
  return "$" + body + tail;
}

const std::string kXte = "$GPXTE,A,A,0.01,L,N*6F";
const std::string kTelegram118 =
    "$VTQEL,262,,RUNT_PARAM_PU_COVERAGE_PORT=118.5,RUNT_PARAM_PU_COVERAGE_STARB=81.5,"
    "RUNT_PARAM_PU_ANGLE_PORT_RX1=70,RUNT_PARAM_PU_ANGLE_STARB_RX1=70\n\r";
const std::string kNa = "0_0,CORR_ADJ,N/A,0$0_0,CORR_DEV,N/A,0";
const std::string kOn5 = "0_0,CORR_ENAB,On,0$0_0,CORR_INT_SEC,5,0";
const std::string kOff5 = "0_0,CORR_ENAB,Off,0$0_0,CORR_INT_SEC,5,0";

class CorridorPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
    status = std::make_unique<netpeers::udp_listener>(4811);
    vctrl = std::make_unique<netpeers::udp_listener>(14002);
    static log4cplus::Initializer initializer;  // once per process
    log4cplus::Logger logger = log4cplus::Logger::getInstance("CORRIDOR");
    logger.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    log = std::make_unique<log_capture::LogCapture>(logger);  // messages of logger "CORRIDOR"
  }
  // A corridor enabled with widths 100/100 and angles 70/70 (one receiver).
  void enable(int port = 100, int starb = 100) {
    tokens.set("CORRIDOR_ENABLE", 1);
    tokens.set("CORRIDOR_WIDTH_PORT", port);
    tokens.set("CORRIDOR_WIDTH_STARB", starb);
    tokens.set("CORRIDOR_MAX_ANGLE_PORT", 70);
    tokens.set("CORRIDOR_MAX_ANGLE_STARB", 70);
  }
  // The depth computation on a clock of the test's own, started at its first read.
  void make() {
    depths = std::make_unique<TestDepths>();
    depths->clockMs = depths->llLastDbReadMs;
    startStatus = drain(*status);
  }
  void advance(int64_t ms) { depths->clockMs += ms; }
  void route(const std::string& sentence) { depths->route(sentence); }

  TokenDb tokens;
  std::unique_ptr<netpeers::udp_listener> status, vctrl;
  std::unique_ptr<TestDepths> depths;
  std::vector<std::string> startStatus;
  std::unique_ptr<log_capture::LogCapture> log;
};

TEST_F(CorridorPorts, DisabledCorridorReportsOffAndNothingElse) {
  make();
  EXPECT_EQ(startStatus, (std::vector<std::string>{kOff5, kNa}));
  route(kXte);
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOff5, kNa}));
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());
}

TEST_F(CorridorPorts, CrossTrackErrorSetsTheCoverage) {
  enable();
  make();
  EXPECT_EQ(startStatus, std::vector<std::string>{kOn5});
  EXPECT_TRUE(log->contains("Corridor adjustment is active.\nInterval time for reading database is set to 30000 msec.\n"));
  route(kXte);
  EXPECT_EQ(drain(*vctrl), std::vector<std::string>{kTelegram118});
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, "0_0,CORR_ADJ,-118.5/81.5,0", "0_0,CORR_DEV,18.5L/0,0"}));

  // Within the adjust interval: only the settings status.
  advance(4999);
  route(kXte);
  EXPECT_EQ(drain(*status), std::vector<std::string>{kOn5});
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());

  // The receiver count and name of the installation datagram.
  depths->feed(vhall_writer::write_iip(vhall_writer::make_header("#IIP", 0, 0, 3, 60),
                                       "OSCV:Empty,ZQXV:Seaworthy-2.1,TRAI_HD2:X=1;Y=2,"));
  EXPECT_EQ(depths->strSounderName, "Seaworthy-2.1_3");
  EXPECT_EQ(depths->iRxCount, 2);
  advance(2);
  route(nmea("GPAPB,A,A,0.01,R,N,V,V,011,M,DEST,011,M,011,M"));
  EXPECT_EQ(drain(*vctrl), std::vector<std::string>{
                               "$VTQEL,262,Seaworthy-2.1_3,RUNT_PARAM_PU_COVERAGE_PORT=81.5,RUNT_PARAM_PU_COVERAGE_"
                               "STARB=118.5,RUNT_PARAM_PU_ANGLE_PORT_RX1=70,RUNT_PARAM_PU_ANGLE_STARB_RX2=70\n\r"});
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, "0_0,CORR_ADJ,-81.5/118.5,0", "0_0,CORR_DEV,18.5R/0,0"}));
}

TEST_F(CorridorPorts, BadSentencesAreReportedAndChangeNothing) {
  enable();
  make();
  // Wrong checksum: the error, nothing sent but the settings status.
  route("$GPXTE,A,A,0.01,L,N*12");
  EXPECT_TRUE(log->contains("XTE Checksum error:\n$GPXTE,A,A,0.01,L,N*12\nReceived/calculated: 0X12/0X6F\n"));
  EXPECT_EQ(drain(*status), std::vector<std::string>{kOn5});
  // No checksum digits at all count as wrong.
  route("$GPXTE,A,A,0.01,L,N\r\n");
  EXPECT_TRUE(log->contains("Received/calculated: 00/0X"));
  // No end mark: silently ignored.
  route("$GPXTE,A,A,0.01,L,N");
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, kOn5}));
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());

  // Status V: invalid data, the stored deviation is cleared.
  depths->dXteNm = 1.0;
  route(nmea("GPXTE,V,A,0.01,L,N"));
  EXPECT_TRUE(log->contains("XTE Invalid data error or warning:\n$GPXTE,V,A,0.01,L,N*"));
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, kNa}));
  EXPECT_EQ(depths->dXteNm, -99999.0);
  EXPECT_EQ(depths->strXteUnits, "");

  // Too few fields: read as empty, never beyond the sentence.
  route(nmea("GPXTE,A,A,0.01"));
  EXPECT_EQ(drain(*status), std::vector<std::string>{kOn5});
  EXPECT_EQ(depths->dXteNm, 0.0);  // "0.01*.." is no number
  EXPECT_EQ(depths->strXteUnits, "");
  route(nmea("GPXTE,A"));
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, kNa}));

  // A 2000-byte sentence: only the bytes held are read.
  std::string longApb = "$GPAPB,A,A,0.01,L,N," + std::string(1980, '7');
  route(longApb);
  route("$GP" + std::string(1100, 'X'));
  route(std::string("$GPXTE") + std::string(3000, '\0'));
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());
  depths->nmeaLength = -5;
  depths->fnUpdateNMEA();
  depths->nmeaLength = 1 << 30;
  depths->fnUpdateNMEA();

  // The sentence's bytes cannot start a log line of their own.
  route("$GPXTE,A,A,0.01,L,N\nERROR CORRIDOR - forged*12");
  EXPECT_TRUE(log->contains("XTE Checksum error:\n$GPXTE,A,A,0.01,L,N\\nERROR CORRIDOR - forged*12\nReceived"));
  EXPECT_FALSE(log->contains("\nERROR CORRIDOR - forged"));
}

TEST_F(CorridorPorts, DeviationLimits) {
  enable();
  tokens.set("CORRIDOR_MAX_DEVIATION", 50);
  make();
  // 50 m is adjusted, 50.1 m is too big.
  route(nmea("GPXTE,A,A,0.0269978,R,N"));  // 49.99997 m
  EXPECT_EQ(drain(*vctrl).size(), 1u);
  EXPECT_EQ(drain(*status).back(), "0_0,CORR_DEV,50.0R/50,0");
  advance(5001);
  route(nmea("GPXTE,A,A,0.0270518,R,N"));  // 50.1 m
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());
  EXPECT_TRUE(log->contains("XTE deviation from planned line is too big. Not adjusting.\n"
                                 "Deviation measured/Max deviation allowed (m): 50/50.\n"));
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, "0_0,CORR_DEV,50.1R/50,0"}));

  // 0.2 m or less is not significant unless the settings were read in the same call.
  advance(5001);
  route(nmea("GPXTE,A,A,0.0001,L,N"));  // 0.19 m
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());
  EXPECT_TRUE(log->contains("XTE deviation from planned line is not significant (<= 0.2m). Not adjusting.\n"));
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, "0_0,CORR_DEV,0.2L/50,0"}));
  advance(30001);  // settings due again
  route(nmea("GPXTE,A,A,0.0001,L,N"));
  EXPECT_EQ(drain(*vctrl).size(), 1u);
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, "0_0,CORR_ADJ,-100.2/99.8,0", "0_0,CORR_DEV,0.2L/50,0"}));

  // Units other than nautical miles use the slot but adjust nothing.
  advance(5001);
  route(nmea("GPXTE,A,A,0.5,L,K"));
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());
  EXPECT_EQ(drain(*status), std::vector<std::string>{kOn5});
  EXPECT_EQ(depths->strXteUnits.substr(0, 2), "K*");  // the last field carries the checksum
}

// Found by fuzzing: a cross-track error whose metres overflow (1e306 nm) sent
// "RUNT_PARAM_PU_COVERAGE_PORT=inf" to the controller. It reads as 0, as a
// text that is no number does.
TEST_F(CorridorPorts, CrossTrackErrorBeyondAnyNumberReadsAsZero) {
  enable();
  make();
  route(nmea("GPXTE,A,A,1e306,L,N"));
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, "0_0,CORR_DEV,0.0L/0,0"}));
  EXPECT_EQ(depths->dXteNm, 0.0);
  advance(30001);  // settings read in the same call: adjusted as on the line
  route(nmea("GPAPB,A,A,-1e306,R,N,V,V,011,M,DEST,011,M,011,M"));
  EXPECT_EQ(drain(*vctrl), std::vector<std::string>{
                               "$VTQEL,262,,RUNT_PARAM_PU_COVERAGE_PORT=100.0,RUNT_PARAM_PU_COVERAGE_STARB=100.0,"
                               "RUNT_PARAM_PU_ANGLE_PORT_RX1=70,RUNT_PARAM_PU_ANGLE_STARB_RX1=70\n\r"});
}

// Found by fuzzing: a cross-track error of 6e71 nm (1.1e75 m, finite) was
// reported as "0" in the status line: its fixed text did not fit the number
// buffer. Every digit is written, as "%.1f" writes it.
TEST_F(CorridorPorts, HugeCrossTrackErrorIsReportedWithAllItsDigits) {
  enable();
  make();
  route(nmea("GPXTE,A,A,06e71,.L,N"));
  char expected[400];
  std::snprintf(expected, sizeof expected, "0_0,CORR_DEV,%.1f.L/0,0", 6e71 * 1852.0);
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, "0_0,CORR_ADJ,-100.0/100.0,0", expected}));
  for (const double v : {0.05, -2.25, 1e60, -1e75, 1.7976931348623157e308, 1e-300})
    for (const int decimals : {0, 1, 3, 80}) {
      std::snprintf(expected, sizeof expected, "%.*f", decimals, v);
      EXPECT_EQ(fixedText(v, decimals), expected) << v << " " << decimals;
    }
}

TEST_F(CorridorPorts, UnknownDirectionNegativeWidthsAndOffset) {
  enable(100, 60);
  tokens.set("CORRIDOR_OFFSET", 10);
  make();
  // Direction "X": d = 0, coverage |offset − width| and |width + offset|; APB side "R".
  route(nmea("GPAPB,A,A,0.02,X,N,V,V,011,M,DEST,011,M,011,M"));
  EXPECT_EQ(drain(*vctrl), std::vector<std::string>{
                               "$VTQEL,262,,RUNT_PARAM_PU_COVERAGE_PORT=90.0,RUNT_PARAM_PU_COVERAGE_STARB=70.0,"
                               "RUNT_PARAM_PU_ANGLE_PORT_RX1=70,RUNT_PARAM_PU_ANGLE_STARB_RX1=70\n\r"});
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, "0_0,CORR_ADJ,-90.0/70.0,0", "0_0,CORR_DEV,37.0R/0,0"}));
  EXPECT_TRUE(log->contains("NMEACrossTrackZQ: 37.0 (m). Steer to Unknown.\n"));

  // On the XTE path the side is the field as sent (separators blanked).
  advance(5001);
  route(nmea("GPXTE,A,A,0.02,$X,N"));
  EXPECT_EQ(drain(*status).back(), "0_0,CORR_DEV,37.0 X/0,0");
  EXPECT_EQ(drain(*vctrl).size(), 1u);

  // Both widths negative: no telegram and no CORR_ADJ, CORR_DEV still.
  tokens.set("CORRIDOR_WIDTH_PORT", -1);
  tokens.set("CORRIDOR_WIDTH_STARB", -1);
  advance(30001);
  route(nmea("GPXTE,A,A,0.02,L,N"));
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kOn5, "0_0,CORR_DEV,37.0L/0,0"}));
}

TEST_F(CorridorPorts, StartupDelaySuppressesTheFirstAdjustments) {
  enable();
  tokens.set("CORRIDOR_INIT_STARTUP_DELAY", 12000);
  make();
  std::vector<size_t> sent;
  for (int k = 0; k < 5; ++k) {
    advance(5001);
    route(kXte);
    sent.push_back(drain(*vctrl).size());
  }
  EXPECT_EQ(sent, (std::vector<size_t>{0, 0, 0, 1, 1}));
  drain(*status);

  // An interval of zero or less means 5000 ms, so the delay ends as well.
  tokens.set("CORRIDOR_ADJUST_INTERVAL", -3);
  make();
  EXPECT_EQ(depths->iAdjustIntervalMs, 5000);
  EXPECT_EQ(startStatus, std::vector<std::string>{kOn5});
  sent.clear();
  for (int k = 0; k < 4; ++k) {
    advance(5001);
    route(kXte);
    sent.push_back(drain(*vctrl).size());
  }
  EXPECT_EQ(sent, (std::vector<size_t>{0, 0, 0, 1}));
}

TEST_F(CorridorPorts, ResetAfterSilenceAndOnSwitchOff) {
  enable();
  make();
  route(kXte);
  drain(*vctrl);
  drain(*status);
  // 20 s without route sentences: full coverage and "N/A".
  const std::string full =
      "$VTQEL,262,,RUNT_PARAM_PU_COVERAGE_PORT=1000,RUNT_PARAM_PU_COVERAGE_STARB=1000,"
      "RUNT_PARAM_PU_ANGLE_PORT_RX1=70,RUNT_PARAM_PU_ANGLE_STARB_RX1=70\n\r";
  depths->fnCorridorResetWidth();
  EXPECT_EQ(drain(*vctrl), std::vector<std::string>{full});
  EXPECT_EQ(drain(*status), std::vector<std::string>{kNa});
  EXPECT_TRUE(log->contains("No corridor adjustment: Corridor parameter are set to initial values:\n"
                                 "Max Angles(deg),    left/right: 70/70 \nCorridor width (m), left/right: 100/100 \n"
                                 "Send update to VCtrl on port: 14002\n" + full));

  // Switched off: the full swath once, then never again while off.
  tokens.set("CORRIDOR_ENABLE", 0);
  advance(30001);
  route(kXte);
  EXPECT_EQ(drain(*vctrl), std::vector<std::string>{full});
  EXPECT_EQ(drain(*status), (std::vector<std::string>{kNa, kOff5, kNa}));
  EXPECT_EQ(depths->iDbReadIntervalMs, 60000);
  advance(60001);
  route(kXte);
  depths->fnCorridorResetWidth();
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());

  // Switched on again: nothing until the next evaluated sentence.
  tokens.set("CORRIDOR_ENABLE", 1);
  advance(60001);
  depths->fnCorridorResetWidth();  // not read yet: still off
  EXPECT_TRUE(drain(*vctrl, 50ms).empty());
  route(kXte);
  EXPECT_EQ(drain(*vctrl), std::vector<std::string>{kTelegram118});
}

TEST_F(CorridorPorts, SounderNameFromTheInstallationDatagram) {
  make();
  struct Case {
    std::string text;
    uint32_t sounder;
    std::string name;
    int rx;
  };
  const std::vector<Case> cases = {
      {"ZQXV:ZQ2040_A,TRAI_RX2:X=1,", 60, "ZQ2040_A_3", 2},
      {"OSCV:1,", 60, "ZQ60_3", 1},
      {"OSCV:1,", 55, "ZQ50C_3", 1},
      {"TRAI_HD2:X=1,", 60, "ZQ60_3", 2},
      // A name that could end a key or value of the controller command is refused.
      {"ZQXV:EVIL=1\r\n$VTQEL;24,", 60, "ZQ60_3", 1},
      {"ZQXV:a b,", 71, "ZQ71_3", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    depths->feed(vhall_writer::write_iip(vhall_writer::make_header("#IIP", 0, 0, 3, c.sounder), c.text));
    EXPECT_EQ(depths->strSounderName, c.name);
    EXPECT_EQ(depths->iRxCount, c.rx);
  }
  // The text ends before the trailing length and within the bytes held.
  std::string iip = vhall_writer::write_iip(vhall_writer::make_header("#IIP", 0, 0, 3, 60), "ZQXV:NAME");
  iip.replace(iip.size() - 4, 4, ",,,,");  // would end the value if it were read
  depths->parseInstallation(iip.data(), static_cast<int32_t>(iip.size()));
  EXPECT_EQ(depths->strSounderName, "ZQ60_3");
  // Held bytes that end before the value's comma: no value.
  iip = vhall_writer::write_iip(vhall_writer::make_header("#IIP", 0, 0, 3, 60), "ZQXV:NAME,");
  depths->parseInstallation(iip.data(), 26 + 9);
  EXPECT_EQ(depths->strSounderName, "ZQ60_3");
  depths->parseInstallation(iip.data(), static_cast<int32_t>(iip.size()));
  EXPECT_EQ(depths->strSounderName, "NAME_3");
  depths->parseInstallation(iip.data(), 20);
  depths->parseInstallation(nullptr, 0);
}

TEST_F(CorridorPorts, TokensAreReadAheadOutsideTheProcessingLock) {
  enable();
  make();
  // Not due: the read-ahead looks nothing up.
  int before = tokens.lookups.load();
  depths->prefetchCorridorSettings();
  EXPECT_EQ(tokens.lookups.load(), before);

  // Due: the read-ahead does the eleven lookups, the sentence none, and the values apply.
  tokens.set("CORRIDOR_WIDTH_PORT", 200);
  advance(30001);
  before = tokens.lookups.load();
  depths->prefetchCorridorSettings();
  EXPECT_EQ(tokens.lookups.load(), before + 11);
  route(kXte);
  EXPECT_EQ(tokens.lookups.load(), before + 11);
  EXPECT_EQ(depths->iWidthPortM, 200);
  EXPECT_EQ(drain(*vctrl).size(), 1u);

  // Without a read-ahead, or with a stale one, the read looks the tokens up itself.
  advance(30001);
  depths->prefetchCorridorSettings();
  tokens.set("CORRIDOR_WIDTH_PORT", 300);
  advance(3000);
  before = tokens.lookups.load();
  route(kXte);
  EXPECT_EQ(tokens.lookups.load(), before + 11);
  EXPECT_EQ(depths->iWidthPortM, 300);
}

}  // namespace
