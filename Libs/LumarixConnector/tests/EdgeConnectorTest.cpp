// The edge connector against a loopback HTTP capture server, with python3
// json/cbor2 as the oracle for the posted envelope; the cloud connector's
// "gui.ini" settings; the proxy layer built from settings.

#include "LumarixConnector/EdgeConnector.h"
#include "LumarixConnector/LumarixConnector.h"
#include "QELProxy/QELProxy.h"

#include "EdgeTestSupport.h"
#include "SurveyDbFixture.h"
#include "netpeers/http_capture.h"

#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <memory>
#include <thread>

using edgetest::decodeEdgeBody;
using edgetest::spinUntil;
using namespace std::chrono_literals;

namespace {

// Lowercase hex of the raw bytes, the same form the oracle gives in its data_hex field, so
// payloads compare byte for byte.
std::string hex(const QByteArray& bytes) { return bytes.toHex().toStdString(); }

// A connector on this thread posting to a capture server.
class EdgeFixture : public ::testing::Test {
 protected:
  // The capture server picks its own loopback port, so the connector is pointed at it before each
  // test; the path gives the request target "/edge/post".
  void SetUp() override {
    edge.setHost(QHostAddress::LocalHost);
    edge.setHostPort(capture.port());
    edge.setUrlPath("edge/post");
  }
  // Waits until n requests arrived and their replies were released.
  bool waitPosts(std::size_t n) {
    // A request reaches the server before the connector has handled its reply, so waiting on
    // finished as well lets every reply be handled before the test goes on.
    return spinUntil([&] { return capture.requests().size() >= n && finished >= static_cast<int>(n); });
  }
  netpeers::http_capture capture;
  CEdgeConnector edge;
  int finished = 0;
  // Declared after edge and finished so both exist when this member initialiser connects; the
  // lambda counts every finished upload, whatever its reply.
  QMetaObject::Connection counter =
      QObject::connect(&edge, &CEdgeConnector::edgeUploadFinished, [this](const QString&) { ++finished; });
};

TEST_F(EdgeFixture, AlertItemIsPostedAsIndentedJsonAroundAFivePairCborRecord) {
  edgetest::Spy transfered(&edge, &CEdgeConnector::edgeFileTransfered);
  edgetest::Spy status(&edge, &CEdgeConnector::edgeConnectorStatus);
  // The explicit length 39 is the 38 characters plus the literal's terminating zero byte, so the
  // payload carries a line break, a carriage return, a byte that is not UTF-8 and a NUL, all of
  // which must come back unchanged in data_hex.
  const QByteArray payload("$VTQEL,470,abc,1,3,QEL Message,a, b\n\r\xe9", 39);
  // A single send (part count 0) returns true before any reply, which waitPosts then spins for.
  ASSERT_TRUE(edge.sendDataToLumarix("edgeMainApp_ZQ60_101.dat", 0, "V1", payload));
  ASSERT_TRUE(waitPosts(1));

  const auto request = capture.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/edge/post");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const QJsonObject got = decodeEdgeBody(request.body);
  ASSERT_FALSE(got.isEmpty());
  EXPECT_EQ(got["keys"].toVariant().toStringList(), QStringList({"data", "properties"}));
  EXPECT_TRUE(got["indented"].toBool());
  EXPECT_EQ(got["property_keys"].toVariant().toStringList(), QStringList({"Topic"}));
  EXPECT_EQ(got["topic"].toString(), "/QELBinary/QEL_Status");
  // 0xA5 is the CBOR head of a map with five pairs, one for each of the record keys checked next.
  EXPECT_EQ(got["first_byte"].toInt(), 0xA5);
  EXPECT_EQ(got["record_keys"].toVariant().toStringList(),
            QStringList({"Data", "MessageType", "MetaData", "SourcePath", "VesselID"}));
  EXPECT_TRUE(got["all_text"].toBool());
  EXPECT_TRUE(got["canonical"].toBool());
  EXPECT_EQ(got["MessageType"].toString(), "edgeMainApp_ZQ60_101.dat");
  // A bare file name has no folder, so SourcePath is empty text.
  EXPECT_EQ(got["SourcePath"].toString(), "");
  EXPECT_EQ(got["MetaData"].toString(), "");
  EXPECT_EQ(got["VesselID"].toString(), "V1");
  EXPECT_EQ(got["data_hex"].toString().toStdString(), hex(payload));

  ASSERT_EQ(transfered.size(), 1);
  EXPECT_EQ(transfered[0][0].toString(), "edgeMainApp_ZQ60_101.dat");
  // The transfer signal carries the name as given and the number of payload bytes, 39 here.
  EXPECT_EQ(transfered[0][1].toLongLong(), payload.size());
  // The whole upload went out: the status says so.
  ASSERT_TRUE(spinUntil([&] { return !status.isEmpty(); }));
  EXPECT_EQ(status.last()[0].toString(), "Connected and sending data to Skyrill Connector.");
  // Level 1 is the healthy status; failures give 2 or 3, as ErrorScoreLevels shows.
  EXPECT_EQ(status.last()[1].toInt(), 1);
}

TEST_F(EdgeFixture, BatchPartsCarryTheirSuffixAndSingleSendsResetTheCounter) {
  // Part count 3 numbers the sends 1, 2, 3 and then starts at 1 again, so from a counter at 0 the
  // four names get @1:3, @2:3, @3:3 and @1:3 and the counter ends at 1.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(edge.sendDataToLumarix("track.shipstrack", 3, "", "x"));
  EXPECT_EQ(CEdgeConnector::partCounter(), 1);
  ASSERT_TRUE(edge.sendDataToLumarix("track.shipstrack", 0, "", "x"));
  // A send with part count 0 gets no suffix and sets the counter back to 0.
  EXPECT_EQ(CEdgeConnector::partCounter(), 0);
  ASSERT_TRUE(waitPosts(5));
  QStringList names;
  for (const auto& r : capture.requests()) {
    const QJsonObject got = decodeEdgeBody(r.body);
    // The @n:m suffix leaves the topic alone: all five go to the ship-track topic.
    EXPECT_EQ(got["topic"].toString(), "/QELBinary/shiptrack");
    names << got["MessageType"].toString();
  }
  // Requests may arrive over several connections: compare as a set of counts.
  names.sort();
  EXPECT_EQ(names, QStringList({"track.shipstrack", "track.shipstrack@1:3", "track.shipstrack@1:3",
                                "track.shipstrack@2:3", "track.shipstrack@3:3"}));
}

TEST_F(EdgeFixture, TerrainImagesAreNumberedInNameAndTopicAndTheCounterWraps) {
  edgetest::Spy transfered(&edge, &CEdgeConnector::edgeFileTransfered);
  // The terrain counter is static and keeps running across tests, so the expected numbers are read
  // from it, not assumed; it takes the values 0 to 511.
  const int first = CEdgeConnector::terrainCounter();
  const int second = (first + 1) % 512;
  // The number goes between stem and extension and also ends the topic: with the counter at 5,
  // "t.tiff" becomes "t_5.tiff" and the topic ends in "/p5".
  ASSERT_TRUE(edge.sendDataToLumarix("C:/grids/t.tiff", 0, "", "II*"));
  ASSERT_TRUE(waitPosts(1));
  ASSERT_TRUE(edge.sendDataToLumarix("C:/grids/t.tiff", 0, "", "II*"));
  ASSERT_TRUE(waitPosts(2));
  EXPECT_EQ(transfered[0][0].toString(), QString("C:/grids/t_%1.tiff").arg(first));
  EXPECT_EQ(transfered[1][0].toString(), QString("C:/grids/t_%1.tiff").arg(second));
  const auto requests = capture.requests();
  const QJsonObject a = decodeEdgeBody(requests[0].body);
  EXPECT_EQ(a["topic"].toString(), QString("/QELBinary/Terrain/p%1").arg(first));
  EXPECT_EQ(a["MessageType"].toString(), QString("t_%1.tiff").arg(first));
  // A forward-slash path splits into SourcePath "C:/grids" and MessageType "t_N.tiff".
  EXPECT_EQ(a["SourcePath"].toString(), "C:/grids");
  EXPECT_EQ(decodeEdgeBody(requests[1].body)["topic"].toString(), QString("/QELBinary/Terrain/p%1").arg(second));

  // Up to the 512th image from the start the counter runs on, then it is 0 again.
  const int left = 512 - CEdgeConnector::terrainCounter();
  // Worked: with the counter at 7 after the two sends, left is 505 and the images take the numbers
  // 7 to 511, the last named g_511.tiff, after which the counter is 0.
  for (int i = 0; i < left; ++i) ASSERT_TRUE(edge.sendDataToLumarix("g.tiff", 0, "", "x"));
  EXPECT_EQ(CEdgeConnector::terrainCounter(), 0);
  EXPECT_EQ(transfered.last()[0].toString(), "g_511.tiff");
  // The loop does not wait between sends, so all replies are awaited here at once.
  ASSERT_TRUE(waitPosts(2 + static_cast<std::size_t>(left)));
}

TEST_F(EdgeFixture, ANetworkErrorLatchesUntilReset) {
  // A 500 reply counts as a network error.
  capture.set_reply(500, "{\"code\":1}");
  edgetest::Spy status(&edge, &CEdgeConnector::edgeConnectorStatus);
  ASSERT_TRUE(edge.sendDataToLumarix("edgeMainApp_A.dat", 0, "", "x"));
  // The latch is set when the reply is handled, so the event loop is spun until it shows.
  ASSERT_TRUE(spinUntil([&] { return edge.hasError(); }));
  ASSERT_TRUE(waitPosts(1));
  ASSERT_FALSE(status.isEmpty());
  EXPECT_EQ(status.last()[1].toInt(), 2);
  // Only the prefix is fixed: the latest error text follows it.
  EXPECT_TRUE(status.last()[0].toString().startsWith("Skyrill Connector are experiencing some errors.\nLatest error.\n"));
  // The last error text is static, held on the class rather than the instance.
  EXPECT_FALSE(CEdgeConnector::lastErrorText().isEmpty());

  // Nothing goes out while the latch holds; the kill flag does not lift it.
  EXPECT_FALSE(edge.sendDataToLumarix("edgeMainApp_A.dat", 0, "", "x"));
  // While latched, a send returns false and posts nothing, with or without the kill flag.
  edge.setKillNetworkTraffic(true);
  EXPECT_FALSE(edge.sendDataToLumarix("edgeMainApp_A.dat", 0, "", "x"));
  // Once the latch is cleared the kill flag acts: the send reports success but makes no request,
  // which the count of two requests below confirms.
  edge.resetHasError();
  EXPECT_TRUE(edge.sendDataToLumarix("edgeMainApp_A.dat", 0, "", "x"));  // killed: success, nothing sent
  edge.setKillNetworkTraffic(false);
  capture.set_reply(200);
  EXPECT_TRUE(edge.sendDataToLumarix("edgeMainApp_A.dat", 0, "", "x"));
  ASSERT_TRUE(waitPosts(2));
  // One more pass of the event loop, so that a post from the killed send would have arrived before
  // the count is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(capture.requests().size(), 2u);
  EXPECT_FALSE(edge.hasError());
}

TEST_F(EdgeFixture, FileSendStartsAtTheOffsetAndReturnsTheSendsResult) {
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  // Ten bytes, flushed so that a reader opening the file by name sees them.
  file.write("0123456789");
  file.flush();
  edgetest::Spy transfered(&edge, &CEdgeConnector::edgeFileTransfered);
  // Offset 4 sends bytes 4 to 9, "456789", and the transfer signal reports 4 + 6 = 10, the end
  // position rather than the bytes posted.
  EXPECT_TRUE(edge.sendFileToLumarix(file.fileName(), "V1", QByteArray(), 4));
  ASSERT_TRUE(waitPosts(1));
  ASSERT_EQ(transfered.size(), 1);
  EXPECT_EQ(transfered[0][1].toLongLong(), 10);  // offset plus the bytes sent
  const QJsonObject got = decodeEdgeBody(capture.requests().at(0).body);
  EXPECT_EQ(got["data_hex"].toString().toStdString(), hex("456789"));
  // A temporary file lives below "/tmp": a path on this host.
  EXPECT_EQ(got["SourcePath"].toString() + "/" + got["MessageType"].toString(), file.fileName());

  // Without an offset the whole file is sent.
  EXPECT_TRUE(edge.sendFileToLumarix(file.fileName(), "V1", QByteArray()));
  // An offset equal to the size leaves nothing to send, and a missing file fails too; neither
  // posts, so the requests stay at two.
  EXPECT_FALSE(edge.sendFileToLumarix(file.fileName(), "V1", QByteArray(), 10));  // nothing past the end
  EXPECT_FALSE(edge.sendFileToLumarix(file.fileName() + ".missing", "V1", QByteArray()));
  ASSERT_TRUE(waitPosts(2));
  EXPECT_EQ(decodeEdgeBody(capture.requests().at(1).body)["data_hex"].toString().toStdString(), hex("0123456789"));
}

TEST(EdgeConnector, TopicFollowsTheKindOfTheName) {
  CEdgeConnector edge;
  struct Case {
    const char* name;
    const char* vessel;
    const char* topic;
  } cases[] = {
      {"edgeMainApp_ZQ60_101.dat", "", "/QELBinary/QEL_Status"},
      {"C:\\data\\edgeMainApp_ZQ60_101.dat", "", "/QELBinary/QEL_Status"},
      {"edgeZqExec_ZQ60_101.dat", "V1", "/V1/QELBinary/QEL_REMOTE_CMD"},
      {"edgeZqExec_ZQ60_101.dat", "", "/QELBinary/QEL_REMOTE_CMD"},
      {"C:/plans/line_1.asciiplan", "V1", "/V1/QELBinary/QEL_REMOTE_CMD"},
      {"edgeCopyParams_ZQ60_101.dat", "V1", "/V1/QELBinary/VCONT_REMOTE_CMD"},
      {"edgeCopyParams_ZQ60_101.dat", "", "/QELBinary/VCONT_REMOTE_CMD"},
      {"edgeMainApp31_ZQ60_101.dat", "V1", ""},
      {"edgeZQRT_X.dat", "", ""},
      {"edgeBoatTelnet_X.xml", "", ""},
      {"edgePUFullXml_X.xml", "", "/QELBinary/PU_Full"},
      {"edgeSidescan_X.dat", "", "/QELBinary/PING_DISP"},
      {"track.shipstrack", "", "/QELBinary/shiptrack"},
      {"/survey/tracks/line_2.shipstrack", "", "/QELBinary/shiptrack"},
      {"profile.asvp", "", "/QELBinary/asvp"},
      {"grid_a.7z", "", "/QELBinary/XYZ7z"},
      {"qel_projv6.txt", "", "/QELBinary/Terrain_Proj"},
      {"GridIndex.properties", "", "/QELBinary/Terrain_Prop"},
      {"t_0.tiff", "", "/QELBinary/Terrain"},
      {"a.b.asvp", "", ""},  // the second dot-part is the extension
      // No second dot-part: no extension, no topic.
      {"noextension", "", ""},
      {"trailingdot.", "", ""},
      {".", "", ""},
      {"", "", ""},
  };
  // The topic comes from the name without its folder, with forward or back slashes alike; a
  // non-empty vessel id is put in front only of the two remote-command topics, and a name of no
  // known kind gives empty text.
  for (const Case& c : cases) EXPECT_EQ(edge.getEdgeTopic(c.name, c.vessel), c.topic) << c.name;
}

TEST(EdgeConnector, RecordNamesThatArePaths) {
  CEdgeConnector edge;
  struct Case {
    const char* name;
    const char* type;
    const char* folder;
  } cases[] = {
      {"edgeMainApp_ZQ60_101.dat", "edgeMainApp_ZQ60_101.dat", ""},
      {"C:/grids/t_0.tiff", "t_0.tiff", "C:/grids"},
      {"//server/share/a.7z", "a.7z", "//server/share"},
      {"C:\\grids\\t.tiff", "C:\\grids\\t.tiff", ""},  // backslashes alone make no path
      {"/x/a.7z", "a.7z", "/x"},                       // a path on this host
      {"/a.7z", "a.7z", "/"},
      {"C:/t.tiff", "t.tiff", "C:"},
      {"a:b/c.dat", "a:b/c.dat", ""},
  };
  for (const Case& c : cases) {
    // The record is built and wrapped without posting; "/a.7z" keeps the root "/" as folder, "C:"
    // and "//server/share" count as folders before a forward slash, while backslash names and
    // "a:b/c.dat" stay whole as MessageType.
    const QByteArray body = edge.makeEdgeBody(edge.makeQelData(c.name, "V", "d"), "");
    const QJsonObject got = decodeEdgeBody(body.toStdString());
    EXPECT_EQ(got["MessageType"].toString(), c.type) << c.name;
    EXPECT_EQ(got["SourcePath"].toString(), c.folder) << c.name;
  }
}

TEST(EdgeConnector, ErrorScoreLevels) {
  CEdgeConnector edge;
  edgetest::Spy status(&edge, &CEdgeConnector::edgeConnectorStatus);
  // Each failure adds one to the score and each success takes one off; five failures give levels
  // 2, 2, 2, 2 and 3 (level 3 at a score of 5), and one success, back to 4, gives 2 again.
  for (int i = 0; i < 5; ++i) edge.updateConnectorStatus(false, "down");
  edge.updateConnectorStatus(true, "");
  QList<int> levels;
  for (const auto& s : status.calls()) levels << s[1].toInt();
  EXPECT_EQ(levels, QList<int>({2, 2, 2, 2, 3, 2}));
  EXPECT_EQ(status.last()[0].toString(), "Skyrill Connector are experiencing some errors.\nLatest error.\ndown");

  // From 4, eleven failures would reach 15, but the score stops at 10; an empty error text keeps
  // the last message, "down".
  for (int i = 0; i < 11; ++i) edge.updateConnectorStatus(false, "");
  EXPECT_EQ(edge.errorScore(), 10);
  EXPECT_EQ(status.last()[0].toString(), "Skyrill Connector are experiencing some errors.\nLatest error.\ndown");
  // Ten successes take 10 down to 0 and level 1; one more success leaves the score at 0, not
  // below.
  for (int i = 0; i < 10; ++i) edge.updateConnectorStatus(true, "");
  EXPECT_EQ(edge.errorScore(), 0);
  EXPECT_EQ(status.last()[1].toInt(), 1);
  edge.updateConnectorStatus(true, "");
  EXPECT_EQ(edge.errorScore(), 0);
}

TEST(EdgeConnector, PostAddressIsBuiltFromItsParts) {
  CEdgeConnector edge;
  // An IPv6 host is put in brackets in the URL.
  edge.setHost(QHostAddress("::1"));
  edge.setHostPort(8080);
  edge.setUrlPath("edge/post");
  EXPECT_EQ(edge.postUrl().toString(), "http://[::1]:8080/edge/post");
  edge.setHost(QHostAddress("10.1.2.3"));
  edge.setUrlPath("api/items?site=a b");
  // toEncoded percent-encodes the space in the query, "a b" becoming "a%20b".
  EXPECT_EQ(edge.postUrl().toEncoded(), "http://10.1.2.3:8080/api/items?site=a%20b");
}

// ---- the cloud connector's settings

class GuiIniFixture : public ::testing::Test {
 protected:
  surveydb_fixture::SurveyDb fx{false};
  QString iniPath() const { return QString::fromStdString(fx.dataFolder()) + "gui.ini"; }
};

TEST_F(GuiIniFixture, GridEngineTypeIsWrittenWhenMissing) {
  // With no GRIDENGINE key the getter writes the default 1 under [RUNTIME] and returns it; the
  // quarantine getter does the same with 30 under [REMOTESETTINGS].
  EXPECT_EQ(CLumarixConnector::getGEType(), 1);
  const QString written = QString::fromStdString(surveydb_fixture::SurveyDb::readFile(iniPath().toStdString()));
  EXPECT_TRUE(written.contains("[RUNTIME]\nGRIDENGINE=1")) << written.toStdString();
  EXPECT_EQ(CLumarixConnector::getSendfileQuarantine(), 30);
  EXPECT_EQ(QSettings(iniPath(), QSettings::IniFormat).value("REMOTESETTINGS/SENDFILE_QUARANTINE_SEC").toInt(), 30);

  // An existing value is read, not replaced, and the other keys of the section survive.
  surveydb_fixture::SurveyDb::writeFile(iniPath().toStdString(),
                                        "[RUNTIME]\nActiveSounder=ZQ60_101\nGRIDENGINE=2\n");
  EXPECT_EQ(CLumarixConnector::getGEType(), 2);
  EXPECT_EQ(QSettings(iniPath(), QSettings::IniFormat).value("RUNTIME/ActiveSounder").toString(), "ZQ60_101");
}

// Both keys as their integer value: any whole number as it is (only 1 means
// the grid-engine gateway; a negative quarantine collects an unchanged file
// again), one beyond int held to its limits, a text that is not a number 0.
TEST_F(GuiIniFixture, ValuesAreTakenAsTheyAre) {
  const struct {
    const char* text;
    int value;
  } cases[] = {{"1", 1},         {"0", 0},         {"-1", -1},
               {"2", 2},         {"-5", -5},       {"86401", 86401},
               {"2147483647", INT_MAX},             {"-2147483648", INT_MIN},
               {"99999999999", INT_MAX},            {"-99999999999", INT_MIN},
               {"1e3", 0},       {"yes", 0},       {"", 0}};
  // Both keys get the same text in each case, so one file checks both getters: "99999999999" reads
  // as INT_MAX, "1e3" as 0.
  for (const auto& c : cases) {
    surveydb_fixture::SurveyDb::writeFile(iniPath().toStdString(),
                                          std::string("[REMOTESETTINGS]\nSENDFILE_QUARANTINE_SEC=") + c.text +
                                              "\n[RUNTIME]\nGRIDENGINE=" + c.text + "\n");
    EXPECT_EQ(CLumarixConnector::getSendfileQuarantine(), c.value) << c.text;
    EXPECT_EQ(CLumarixConnector::getGEType(), c.value) << c.text;
  }
}

// A crafted "gui.ini" (values QSettings::IniFormat could not read without
// ending the process): its values read as text, and the default written
// beside them keeps them as they were.
TEST_F(GuiIniFixture, CraftedValuesReadAsTextAndSurviveTheDefaultsWrite) {
  const std::string crafted = surveydb_fixture::SurveyDb::craftedGuiIni();
  surveydb_fixture::SurveyDb::writeFile(iniPath().toStdString(), crafted);
  EXPECT_EQ(CLumarixConnector::getGEType(), 0);  // a text that is no number: its integer value
  EXPECT_EQ(CLumarixConnector::getSendfileQuarantine(), 0);

  // Removing only the GRIDENGINE line makes the getter write its default into a file that still
  // holds the other crafted lines.
  const std::string line = std::string("GRIDENGINE=") + surveydb_fixture::kCraftedIniValue + "\n";
  std::string withoutType = crafted;
  withoutType.erase(withoutType.find(line), line.size());
  surveydb_fixture::SurveyDb::writeFile(iniPath().toStdString(), withoutType);
  EXPECT_EQ(CLumarixConnector::getGEType(), 1);
  const std::string written = surveydb_fixture::SurveyDb::readFile(iniPath().toStdString());
  EXPECT_NE(written.find("GRIDENGINE=1\n"), std::string::npos) << written;
  // The crafted geometry value is still there, unchanged, after that write.
  EXPECT_NE(written.find(std::string("geometry=") + surveydb_fixture::kCraftedIniValue + "\n"), std::string::npos)
      << written;
}

// ---- the proxy layer

class ProxyFixture : public ::testing::Test {
 protected:
  // The proxy reads the environment only at first use, so each test clears every setting and
  // resets the proxy, leaving no state for the next test.
  void TearDown() override {
    for (const char* name : {"PAVR_EDGE_ENABLED", "PAVR_EDGE_HOST", "PAVR_EDGE_PORT", "PAVR_EDGE_PATH",
                             "PAVR_EDGE_VESSEL", "PAVR_EDGE_RESET_SEC"})
      ::unsetenv(name);
    CQELProxy::reset();
  }
  netpeers::http_capture capture;
};

TEST_F(ProxyFixture, DisabledByDefault) {
  // Reset first, so that a proxy made earlier in the process cannot answer.
  CQELProxy::reset();
  EXPECT_FALSE(CQELProxy::isEnabled());
  EXPECT_EQ(CQELProxy::instance(0), nullptr);
}

TEST_F(ProxyFixture, EnabledWithoutAPortGivesNoInstance) {
  ::setenv("PAVR_EDGE_ENABLED", "1", 1);
  // Enabled but without a port the settings are unusable: instance gives null while isEnabled is
  // still true.
  CQELProxy::reset();
  EXPECT_TRUE(CQELProxy::isEnabled());
  EXPECT_EQ(CQELProxy::instance(0), nullptr);
}

TEST_F(ProxyFixture, ConnectorPostsFromAThreadWithoutEventLoopAndTheLatchIsLifted) {
  ::setenv("PAVR_EDGE_ENABLED", "yes", 1);
  ::setenv("PAVR_EDGE_PORT", std::to_string(capture.port()).c_str(), 1);
  ::setenv("PAVR_EDGE_PATH", "gateway", 1);
  ::setenv("PAVR_EDGE_VESSEL", "V7", 1);
  ::setenv("PAVR_EDGE_RESET_SEC", "1", 1);
  // The reset makes the proxy read these settings; "yes" counts as enabled, and the reset period
  // is one second.
  CQELProxy::reset();
  CQELProxy* proxy = CQELProxy::instance(0);
  ASSERT_NE(proxy, nullptr);
  // Id 0 gives the same object each time; any other id gives null.
  EXPECT_EQ(CQELProxy::instance(0), proxy);
  EXPECT_EQ(CQELProxy::instance(1), nullptr);
  const auto connector = proxy->getLumarixConnectorInstance();
  ASSERT_TRUE(connector);
  // The vessel setting reaches the cloud connector.
  EXPECT_EQ(connector->getVesselId(), "V7");
  CEdgeConnector* edge = connector->edgeConnector();
  ASSERT_NE(edge, nullptr);

  // Whether the latch was set when the error was reported (on the connector's thread).
  auto latchedAtError = std::make_shared<std::atomic<bool>>(false);
  // Without a context object the lambda runs on the emitting thread, the connector's own; the flag
  // is atomic for the test thread, and the lambda holds it shared so it stays valid for as long as
  // the connection lives.
  QObject::connect(edge, &CEdgeConnector::edgeConnectorStatus, [edge, latchedAtError](const QString&, int level) {
    if (level > 1) *latchedAtError = edge->hasError();
  });

  // This thread never runs its event loop: the reply is handled on the connector's thread.
  capture.set_reply(503);
  // The sending thread ends at once and never runs an event loop, yet the 503 reply is still
  // handled, on the connector's thread.
  std::thread([&] { connector->sendData("edgeMainApp_Z.dat", connector->getVesselId(), "one"); }).join();
  ASSERT_TRUE(capture.wait_requests(1, 5s));
  EXPECT_EQ(capture.requests()[0].target, "/gateway");
  // One five-second deadline covers both waits below.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!*latchedAtError && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*latchedAtError);
  // Within the reset period of one second the latch is lifted again.
  capture.set_reply(200);
  while (edge->hasError() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The latch clears through the reset period alone, with no call to resetHasError.
  ASSERT_FALSE(edge->hasError());
  std::thread([&] { connector->sendData("edgeMainApp_Z.dat", connector->getVesselId(), "two"); }).join();
  ASSERT_TRUE(capture.wait_requests(2, 5s));
  // The posted vessel id is the one from PAVR_EDGE_VESSEL.
  EXPECT_EQ(decodeEdgeBody(capture.requests()[1].body)["VesselID"].toString(), "V7");
}

}  // namespace
